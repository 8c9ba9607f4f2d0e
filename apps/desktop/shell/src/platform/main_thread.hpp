#pragma once
// Work for the GTK main thread, queued from any thread as an idle source.

#include <functional>

namespace korvexa::shell::platform {

// Runs fn on the main thread's loop, later, also when called on the main
// thread itself (never inline). fn is dropped unrun when the loop ends first.
void post_main(std::function<void()> fn);

}  // namespace korvexa::shell::platform
