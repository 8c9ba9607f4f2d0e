#pragma once
// The page's `call` as a task of the runtime: each call runs on its own, so
// one waiting for a dialog holds back no other; its answer goes back to the
// page on the main thread.

#include <string>

#include "app.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "platform/web_view.hpp"

namespace korvexa::shell::platform {

void answer_call(const Engine& engine, App& app, std::string cmd, json::Value args,
                 WebView::Done done);

}  // namespace korvexa::shell::platform
