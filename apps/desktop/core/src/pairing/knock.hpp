#pragma once
// The joiner's knock on the nearby LAN devices.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace korvexa {
struct Inner;
}

namespace korvexa::pairing {

// Knocks on each device of the nearby map in turn with the code, giving each
// 3 s (60 checks 50 ms apart) to answer; ends as soon as the pairing stops
// looking for its creator, and fails it with "offline" (nobody nearby) or
// "pair-invalid" when nobody took the code. It serves only the pairing
// `serial` names: once the slot holds another, it binds no link and fails
// nothing.
[[nodiscard]] boost::asio::awaitable<void> knock_task(std::shared_ptr<Inner> engine,
                                                      std::string code, std::uint64_t serial);

}  // namespace korvexa::pairing
