// Change signals, events and the status words of the network tasks.

#include "engine/inner.hpp"

namespace korvexa {

void Inner::changed() {
  changes.bump();
}

void Inner::history_changed() {
  history_rev.fetch_add(1);
  changed();
}

void Inner::emit(Event event) {
  // Nobody listening: the event is dropped.
  (void)event_sender.send(std::move(event));
}

void Inner::toast(std::string_view level, std::string_view code) {
  emit(Event::toast(level, code));
}

void Inner::set_signaling(std::string_view word) {
  *signaling_status.lock() = word;
  changed();
}

void Inner::set_lan(std::string_view word) {
  *lan_status.lock() = word;
  changed();
}

std::string_view Inner::lan_state() {
  return *lan_status.lock();
}

std::string_view Inner::signaling_state() {
  return *signaling_status.lock();
}

}  // namespace korvexa
