/*
 * Starts a runtime task per page call, awaits the command there and posts the answer to the main
 * thread, as JSON text on success or as the short error text.
 */
#include "platform/bridge.hpp"

#include "commands.hpp"
#include "platform/main_thread.hpp"
#include "rt/runtime.hpp"

namespace korvexa::shell::platform {
namespace {

// The arguments are taken by value because the coroutine runs on after answer_call has returned;
// the App is a pointer and must stay alive until the reply.
boost::asio::awaitable<void> run_call(std::string cmd, json::Value args, Engine engine, App* app,
                                      WebView::Done done) {
  commands::Reply reply = co_await commands::call(std::move(cmd), std::move(args), engine, *app);
  post_main([reply = std::move(reply), done = std::move(done)] {
    if (reply) {
      // Compact output; invalid UTF-8 is replaced, where the default handler would throw inside
      // the main thread's callback.
      done(true, reply->dump(-1, ' ', false, json::Value::error_handler_t::replace));
    } else {
      done(false, reply.error());
    }
  });
}

}  // namespace

void answer_call(const Engine& engine, App& app, std::string cmd, json::Value args,
                 WebView::Done done) {
  rt::spawn(run_call(std::move(cmd), std::move(args), engine, &app, std::move(done)));
}

}  // namespace korvexa::shell::platform
