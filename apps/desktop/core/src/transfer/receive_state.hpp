#pragma once
// What the receiver's two phases share: the state of one incoming stream
// once it is admitted, how the data path ends, and the steps the admission
// hands the state to. Internal to the receiver (receiver.cpp, the admission;
// receive_data.cpp, the data path).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inner.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "session/session.hpp"
#include "transfer/chunk_budget.hpp"
#include "transfer/chunker.hpp"
#include "transfer/receive_plan.hpp"
#include "transfer/resume.hpp"
#include "transfer/verifier.hpp"

namespace korvexa::receiver {

namespace fs = std::filesystem;
using protocol::Control;
using protocol::Frame;
using session::ChannelSessionPtr;
using session::Incoming;
using transfer::Ctl;
using transfer::Status;
using transfer::Transfer;

inline constexpr std::uint32_t kNoFile = 4294967295u;

[[nodiscard]] spdlog::logger& receiver_log();
// A peer's name or path as it may be shown.
[[nodiscard]] std::string clean_name(std::string_view name);

struct End {
  enum Kind : std::uint8_t { Finished, Failed, PeerCancelled, CancelledHere, Broken } kind;
  std::string code;
};

// Failed with a code the task sends to the peer.
[[nodiscard]] End failed(std::string code);
// Broken off by an internal error, which is logged as "receive: ...".
[[nodiscard]] End broken(const Error& e);

// Chunk checks and writes that may run at once on the blocking pool. Kept
// below the chunks of the sender's window (at least four), so that a sender
// waiting for acknowledgements always has one more chunk end in flight that
// lets the oldest write be acknowledged.
inline constexpr std::size_t kWritesInFlight = 3;

// A chunk buffer with its share of the engine's budget.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  transfer::BytePool::Permit permit;
};

struct Written {
  std::uint64_t seq = 0;  // which write this is the result of
  std::vector<std::uint8_t> buffer;
  transfer::BytePool::Permit permit;
  bool match = false;
  int err = 0;
  std::optional<Error> record;
};

struct State {
  std::shared_ptr<Inner> engine;
  std::shared_ptr<Transfer> transfer;
  ChannelSessionPtr session;
  std::uint32_t stream = 0;
  std::uint32_t chunk_size = 0;
  bool paused = false;
  MonoClock::time_point last_item;  // when the stream last brought something
  fs::path receive_dir;
  fs::path partial_dir;
  UniqueFd partial_fd;  // partial_dir, opened by prepare without following links
  std::vector<PlanEntry> plan;
  Conflict conflict = Conflict::rename;
  resume::HeldChunks received;
  std::map<std::uint32_t, std::uint32_t> requests;
  std::vector<std::uint8_t> buffer;
  transfer::BytePool::Permit buffer_permit;  // the budget's share held by `buffer`
  std::uint32_t buf_file = kNoFile;
  std::uint32_t buf_chunk = 0;
  int fd = -1;
  std::uint32_t fd_file = kNoFile;
  // The chunks whose check and write run on the blocking pool, oldest
  // first, and where their results arrive (in any order: `early` keeps the
  // ones that came before an older write's).
  struct Write {
    std::uint64_t seq = 0;
    std::uint32_t file = 0;
    std::uint32_t chunk = 0;
    std::uint32_t length = 0;
    ChunkDigest digest{};
  };
  std::deque<Write> writing;
  std::uint64_t next_seq = 0;
  std::size_t outstanding = 0;  // posted writes whose result was not received
  std::vector<Written> early;
  std::vector<Buffer> spares;  // buffers back from their writes, with their shares
  rt::Sender<Written> written_tx;
  rt::Receiver<Written> written;

  State() {
    auto ends = rt::channel<Written>(kWritesInFlight);
    written_tx = std::move(ends.first);
    written = std::move(ends.second);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { close_file(); }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    fd_file = kNoFile;
  }
  [[nodiscard]] std::uint32_t count(std::uint32_t f) const {
    return chunker::chunk_count(plan[f].item.s, chunk_size);
  }
  [[nodiscard]] std::uint32_t length(std::uint32_t f, std::uint32_t c) const {
    return verifier::chunk_length(plan[f].item.s, chunk_size, c);
  }
  [[nodiscard]] bool receivable(std::uint32_t f) const {
    return f < plan.size() && plan[f].state == FileState::pending && !plan[f].item.is_dir();
  }
  // Files (not folders) that are not pending: counted in prepare, then
  // kept up to date as files are placed.
  std::uint32_t settled = 0;
  [[nodiscard]] std::uint32_t done_files() const { return settled; }
  void count_settled() {
    settled = static_cast<std::uint32_t>(std::count_if(plan.begin(), plan.end(), [](const auto& e) {
      return !e.item.is_dir() && e.state != FileState::pending;
    }));
  }
  rt::awaitable<Result<>> send(Control c) { return session->send_control(std::move(c)); }
};

template <class F>
rt::awaitable<Result<>> on_blocking(F fn) {
  try {
    auto r_ = co_await rt::blocking(std::move(fn));
    co_return r_;
  } catch (const std::exception& e) {
    co_return fail(std::string("blocking task: ") + e.what());
  }
}

inline void set_done_files(State& st) {
  std::uint32_t n = st.done_files();
  std::lock_guard lock(st.transfer->mutex);
  st.transfer->state.view.done_files = n;
}

// The share of the engine's budget for the first chunk buffer, taken
// before data is accepted while the stream is still read.
[[nodiscard]] rt::awaitable<std::optional<End>> take_buffer(State& st,
                                                            rt::Receiver<Incoming>& incoming);
// Makes the partial folder, settles what needs no data, sends "have" for
// what this side holds, then "accept".
[[nodiscard]] rt::awaitable<std::optional<End>> prepare(State& st);
// The frame loop, until the receive ends.
[[nodiscard]] rt::awaitable<End> receive_frames(State& st, rt::Receiver<Incoming>& incoming);

}  // namespace korvexa::receiver
