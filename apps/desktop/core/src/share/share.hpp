#pragma once
// The local share: staged files offered to browsers on the local network
// through a tokenised page, with single-file downloads, one streamed archive
// and optional uploads into the receive folder. This file holds the running
// share, its start, its addresses, the token check and the busy guard; the
// handlers live in page, download, zip and upload.

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "engine/seams.hpp"
#include "net/http_server.hpp"
#include "rt/notify.hpp"

namespace korvexa {
struct Inner;
}

namespace korvexa::share {

inline constexpr std::uint16_t kFirstPort = 48620;
inline constexpr std::uint16_t kPortCount = 10;
inline constexpr std::int64_t kIdleMs = 3600000;  // an hour without activity ends a share
inline constexpr std::size_t kChunk = 262144;     // download and archive pieces

// One shared file, as the scan saw it.
struct SharedFile {
  std::string name;  // relative path, "/"-separated
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // ms
};

// The one running share. Apart from its counters and last_activity nothing
// changes after it is built.
class Share final : public korvexa::Share {
 public:
  std::string token;  // 22 characters of base64url
  std::vector<SharedFile> files;
  std::vector<std::string> dirs;
  std::string name;
  std::shared_ptr<Inner> engine;
  std::uint64_t total = 0;
  std::atomic<std::int64_t> last_activity{0};
  rt::Notify stop;
  std::atomic<std::uint32_t> downloads{0};
  std::atomic<std::uint32_t> uploads{0};
  std::atomic<std::uint32_t> active{0};
  std::uint16_t port = 0;
  bool upload = false;

  [[nodiscard]] ShareView view() const override;
  void raise_stop() override { stop.notify_one(); }
  // last_activity = now.
  void touch() noexcept;
};

using SharePtr = std::shared_ptr<Share>;

// The guard of one request in progress: `active` counts it, and the share
// does not end by idleness while it lives.
class Busy {
 public:
  explicit Busy(SharePtr share);
  ~Busy();
  Busy(Busy&& other) noexcept = default;
  Busy& operator=(Busy&&) = delete;
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

  [[nodiscard]] const SharePtr& share() const noexcept { return share_; }

 private:
  SharePtr share_;
};

// Stops any running share, then scans the paths and starts a new one.
// Errors: "nothing-staged", the scan's codes, "share-port",
// "share-no-network", "random-unavailable", the listener's.
[[nodiscard]] boost::asio::awaitable<Result<>> start(std::shared_ptr<Inner> engine,
                                                     std::vector<std::filesystem::path> paths,
                                                     bool upload);

// True when no share runs or the running one is another share.
[[nodiscard]] bool stopped(const Share& share);

// The token check of every handler: the share is the running one and `t`
// equals its token, compared in constant time.
[[nodiscard]] bool admits(const Share& share, std::string_view t);

// The 404 answer of a request that fails the token check (or names nothing).
[[nodiscard]] net::http::Response not_found();

// Adds the security headers of the page and of file downloads.
net::http::Response& secure(net::http::Response& response);

// The share's routes, with the share as their state.
[[nodiscard]] net::http::Router router(const SharePtr& share);

// ---- addresses

struct InterfaceAddress {
  std::string name;           // the interface's name, or "LAN"
  std::uint32_t address = 0;  // IPv4, host byte order
  bool operator==(const InterfaceAddress&) const = default;
};

// Where the share can be reached, in display order.
[[nodiscard]] std::vector<InterfaceAddress> addresses();

// Sort key of one address: false before true, in order.
struct Rank {
  bool is_virtual = false;
  bool not_primary = false;
  bool not_private = false;
  bool not_192 = false;
  auto operator<=>(const Rank&) const = default;
};
[[nodiscard]] Rank interface_rank(const InterfaceAddress& a, std::optional<std::uint32_t> primary);

[[nodiscard]] std::string dotted(std::uint32_t address);

// Replaces the system's interface list and route probe (tests); empty
// functions bring back the real ones.
using InterfaceLister = std::function<std::vector<InterfaceAddress>()>;
using RouteProbe = std::function<std::optional<std::uint32_t>()>;
void set_network(InterfaceLister interfaces, RouteProbe probe);

// Replaces the random source of tokens (tests); empty brings back the
// system's.
using RandomSource = std::function<Result<>(std::span<std::uint8_t>)>;
void set_random_source(RandomSource source);

}  // namespace korvexa::share
