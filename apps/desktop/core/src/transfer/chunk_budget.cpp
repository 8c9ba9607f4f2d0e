#include "transfer/chunk_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace korvexa::transfer {

BytePool::Permit::Permit(Permit&& o) noexcept
    : pool_(std::move(o.pool_)), bytes_(std::exchange(o.bytes_, 0)) {}

BytePool::Permit& BytePool::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void BytePool::Permit::release() noexcept {
  if (!pool_) return;
  pool_->give_back(bytes_);
  pool_.reset();
  bytes_ = 0;
}

namespace {

// glibc raises its mmap threshold to the size of every mapped block freed,
// so after the first chunk buffers come back, later ones are carved from
// the per-thread heaps, whose freed memory stays resident and is not shared
// between threads: a process moving chunks through many threads then holds
// far more than its budget. A fixed threshold keeps every buffer of 1 MiB
// or more a mapping of its own, returned to the system when freed.
constexpr int kMmapThreshold = 1048576;

void map_large_buffers() {
  static const bool done = [] { return ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1; }();
  (void)done;
}

}  // namespace

BytePool::BytePool(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {
  map_large_buffers();
}

std::shared_ptr<BytePool> BytePool::make(std::uint64_t capacity) {
  return std::make_shared<BytePool>(capacity);
}

std::uint64_t BytePool::fit(std::uint64_t bytes) const noexcept {
  return std::min(bytes, capacity_);
}

std::optional<BytePool::Permit> BytePool::try_take(std::uint64_t bytes) {
  bytes = fit(bytes);
  std::lock_guard lock(mutex_);
  if (capacity_ - used_ < bytes) return std::nullopt;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return Permit(shared_from_this(), bytes);
}

rt::awaitable<BytePool::Permit> BytePool::take(std::uint64_t bytes) {
  rt::WatchReceiver<std::uint64_t> released = released_.subscribe();
  for (;;) {
    (void)released.get_and_mark_seen();
    if (std::optional<Permit> p = try_take(bytes)) co_return std::move(*p);
    (void)co_await released.changed();
  }
}

std::optional<BytePool::Permit> BytePool::take_blocking(std::uint64_t bytes,
                                                        const std::function<bool()>& give_up) {
  bytes = fit(bytes);
  std::unique_lock lock(mutex_);
  while (capacity_ - used_ < bytes) {
    if (give_up && give_up()) return std::nullopt;
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return Permit(shared_from_this(), bytes);
}

void BytePool::give_back(std::uint64_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(used_, bytes);
  }
  freed_.notify_all();
  released_.bump();
}

std::uint64_t BytePool::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t BytePool::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace korvexa::transfer
