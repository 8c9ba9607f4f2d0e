#pragma once
// The transfer scheduler.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvexa {
struct Inner;
}

namespace korvexa::queue {

// Starts due outgoing transfers under the concurrency limit.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

}  // namespace korvexa::queue
