// What the carriers hand to pairing. Nothing pairs over them yet: the
// messages are dropped and a closed link changes nothing.

#include "engine/inner.hpp"

namespace korvexa {

void Inner::on_pair_lan(json::Value, LinkQueue) {}

void Inner::pairing_link_closed(const LinkQueue&) {}

}  // namespace korvexa
