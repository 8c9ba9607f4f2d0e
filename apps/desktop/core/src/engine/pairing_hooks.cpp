// What the carriers hand to pairing. Nothing runs a pairing over them yet:
// messages are dropped and link ends change nothing.

#include "engine/inner.hpp"

namespace korvexa {

void Inner::on_pair_server(json::Value msg) {
  (void)msg;
}

void Inner::pairing_lost() {}

void Inner::on_pair_lan(json::Value msg, LinkQueue link) {
  (void)msg;
  (void)link;
}

void Inner::pairing_link_closed(const LinkQueue& link) {
  (void)link;
}

}  // namespace korvexa
