#pragma once
// The engine's one budget of chunk buffers in flight. A send takes its share
// before it reads a chunk from disk and gives it back once the chunk's
// frames are handed to the session; a receive takes its share before it
// accepts data, for the chunk it assembles, and for each further chunk whose
// check and write run while the next one arrives. So whatever the number of
// sessions and streams, the chunk buffers of an engine never hold more than
// kChunkBudget bytes.
//
// Sends and receives each have half of it. A send that waits for room blocks
// only on other sends, which give their share back as the session takes
// their frames; a receive that waits never holds a buffer meanwhile. Neither
// side can so fill the budget that the other side's progress, on which its
// own depends, stops.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace korvexa::transfer {

inline constexpr std::uint64_t kChunkBudget = 268435456;  // 256 MiB

// A number of bytes that callers take and give back, with waits for room.
class BytePool : public std::enable_shared_from_this<BytePool> {
 public:
  // Bytes taken from a pool; given back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] explicit operator bool() const noexcept { return pool_ != nullptr; }
    void release() noexcept;

   private:
    friend class BytePool;
    Permit(std::shared_ptr<BytePool> pool, std::uint64_t bytes) noexcept
        : pool_(std::move(pool)), bytes_(bytes) {}
    std::shared_ptr<BytePool> pool_;
    std::uint64_t bytes_ = 0;
  };

  [[nodiscard]] static std::shared_ptr<BytePool> make(std::uint64_t capacity);

  // A request above the capacity takes the whole capacity, so that one
  // buffer always fits.
  [[nodiscard]] std::optional<Permit> try_take(std::uint64_t bytes);
  // Waits on the runtime until the bytes are free.
  [[nodiscard]] rt::awaitable<Permit> take(std::uint64_t bytes);
  // Waits on the calling thread (a blocking task); none once `give_up`
  // holds, which is looked at every 50 ms.
  [[nodiscard]] std::optional<Permit> take_blocking(std::uint64_t bytes,
                                                    const std::function<bool()>& give_up);

  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::uint64_t in_use() const;
  // The most that was ever in use at once.
  [[nodiscard]] std::uint64_t peak() const;

  explicit BytePool(std::uint64_t capacity);

 private:
  void give_back(std::uint64_t bytes) noexcept;
  [[nodiscard]] std::uint64_t fit(std::uint64_t bytes) const noexcept;

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;  // under mutex_
  std::uint64_t peak_ = 0;  // under mutex_
  rt::ChangeCounter released_;
};

struct ChunkBudget {
  explicit ChunkBudget(std::uint64_t total = kChunkBudget)
      : sends(BytePool::make(total / 2)), receives(BytePool::make(total - total / 2)) {}
  std::shared_ptr<BytePool> sends;
  std::shared_ptr<BytePool> receives;
};

}  // namespace korvexa::transfer
