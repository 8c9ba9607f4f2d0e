#pragma once
// The two background tasks that carry the engine's changes and events to the
// page: the state forwarder (one snapshot per cycle, and on the way launch at
// login and the tray's "auto" tick) and the event forwarder (toasts, and
// notifications through notify::notify_event).

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "app.hpp"
#include "engine/engine.hpp"
#include "rt/broadcast.hpp"
#include "rt/watch.hpp"

namespace korvexa::shell {

// The pause after each snapshot: a burst of changes gives one or two.
inline constexpr std::chrono::milliseconds kStatePause{80};

// Subscribes both at once, so that no change or event after this call is
// missed, and starts the state forwarder, then the event forwarder.
void spawn_background_tasks(App& app, const Engine& engine);

boost::asio::awaitable<void> state_forwarder_task(App& app, Engine engine,
                                                  rt::WatchReceiver<std::uint64_t> changes);
boost::asio::awaitable<void> event_forwarder_task(App& app, Engine engine,
                                                  rt::BroadcastReceiver<Event> events);

// Brings launch at login in line with `want`, asking the service first.
void apply_launch_at_login(LaunchAtLogin& service, bool want);

}  // namespace korvexa::shell
