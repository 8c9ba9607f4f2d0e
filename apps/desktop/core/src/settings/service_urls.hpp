#pragma once
// Addresses of the signaling service that this build knows. A deployment
// changes them here and nowhere else.

#include <string_view>

namespace korvexa {

// The default of the signalingUrl setting.
inline constexpr std::string_view kDefaultSignalingUrl = "wss://signal.korvexa.example/ws";

// The default of earlier releases. A stored setting still holding exactly
// this address moves to the current default when it is loaded.
inline constexpr std::string_view kPreviousSignalingUrl = "wss://rendezvous.korvexa.example/ws";

}  // namespace korvexa
