#pragma once
// One incoming transfer stream, from the peer's offer to the outcome: the
// offer and manifest checks, the stored transfer or a new one, the receive
// policy and the user's approval, then the data path. Each chunk's SHA-256
// is checked before it is written into the file's partial file under
// ".korvexa-partial"/<transfer id>; its digest is recorded after the write
// and every chunk is acknowledged. At each file end the missing chunks are
// asked for (at most five times), or the whole partial file is re-read
// against the recorded digests and the root, moved into place and
// confirmed with "file-ok".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/control.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"

namespace korvexa::receiver {

inline constexpr std::chrono::seconds kManifestWait{60};
inline constexpr std::chrono::seconds kApprovalWait{120};
// Data phase: the longest a stream that is not paused may go without a
// message before the receive fails with "timeout".
inline constexpr std::chrono::seconds kDataIdle{120};
inline constexpr std::uint64_t kSpareBytes = 67108864;   // free space asked beyond the size
inline constexpr std::uint64_t kVerifyShown = 33554432;  // larger files show verifying
inline constexpr std::uint32_t kMaxMissingRequests = 5;
inline constexpr std::size_t kMissingListed = 4000;
inline constexpr std::size_t kHaveRuns = 1500;

// The body of the receive task that Session::on_offer starts.
[[nodiscard]] rt::awaitable<void> task(std::shared_ptr<Inner> engine,
                                       session::ChannelSessionPtr session,
                                       protocol::Control::Offer offer,
                                       rt::Receiver<session::Incoming> incoming);

// Whether a new transfer of `size` bytes from a trusted device is taken
// without asking the user.
[[nodiscard]] bool auto_accept(const Settings& settings, bool device_auto_receive,
                               bool has_conflicts, std::uint64_t size, bool approved_sender);

// size + 64 MiB, saturating.
[[nodiscard]] std::uint64_t space_needed(std::uint64_t size) noexcept;

// "no-space" for a full volume or quota, else "disk"; logged as a warning.
[[nodiscard]] std::string disk_error(int err);
[[nodiscard]] std::string disk_error(const Error& error);
// The codes a sender may report that mean something here; "peer-error" for
// any other.
[[nodiscard]] std::string known_code(std::string_view code);

// Bytes free at a folder, or none when unknown.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// Replaces the probe of every engine in the process (tests); an empty
// function brings back the file system's own figure.
void set_free_space_probe(FreeSpace probe);

}  // namespace korvexa::receiver
