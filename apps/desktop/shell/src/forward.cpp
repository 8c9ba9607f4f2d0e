/*
 * Runs two endless loops on the runtime, one woken by state changes and one by events, and passes
 * what they bring to the App. Each task holds its own copy of the engine but a plain reference to
 * the App, which must therefore outlive both.
 */
#include "forward.hpp"

#include <optional>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace korvexa::shell {

void spawn_background_tasks(App& app, const Engine& engine) {
  rt::spawn(state_forwarder_task(app, engine, engine.inner().changes.subscribe()));
  rt::spawn(event_forwarder_task(app, engine, engine.events()));
}

// A service already in the wanted state is left alone. When its state cannot be read, only a wish
// to enable is carried out; a wish to disable does nothing.
void apply_launch_at_login(LaunchAtLogin& service, bool want) {
  Result<bool> now = service.is_enabled();
  if (now && *now == want) return;
  if (!now && !want) return;
  Result<> done = want ? service.enable() : service.disable();
  if (!done) log::target("korvexa").warn("autostart: {}", done.error().code);
}

boost::asio::awaitable<void> state_forwarder_task(App& app, Engine engine,
                                                  rt::WatchReceiver<std::uint64_t> changes) {
  std::optional<bool> applied;  // the startOnBoot value last pushed
  while (co_await changes.changed()) {
    StateView state = engine.state();
    const bool want = state.settings.start_on_boot;
    // The empty optional differs from both true and false, so the first pass always asks the
    // service; later passes do so only when the setting differs from the last one.
    if (applied != want) {
      apply_launch_at_login(app.launch_at_login(), want);
      applied = want;  // also after a failure: tried again on the next change
    }
    app.set_auto_tick(state.settings.auto_receive);
    app.emit("state", state.to_value());
    co_await rt::sleep(kStatePause);
  }
}

boost::asio::awaitable<void> event_forwarder_task(App& app, Engine engine,
                                                  rt::BroadcastReceiver<Event> events) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      if (next.error().kind == rt::RecvError::Kind::closed) co_return;
      continue;  // lagged: the lost events are neither shown nor logged
    }
    if (const auto* toast = std::get_if<Event::Toast>(&next->value)) {
      app.emit("toast", json::Value{{"level", toast->level}, {"code", toast->code}});
    } else if (const auto* n = std::get_if<Event::Notify>(&next->value)) {
      Settings settings = engine.settings();
      // Comes before the preference check in notify_event, so a pairing request opens the window
      // even with its notification turned off.
      if (n->kind == "pairRequest") app.show_main_window();
      notify::notify_event(app, settings, n->kind, n->subject, n->detail);
    }
  }
}

}  // namespace korvexa::shell
