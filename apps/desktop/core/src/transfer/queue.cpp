#include "transfer/queue.hpp"

#include "engine/inner.hpp"

namespace korvexa::queue {

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  // Nothing is scheduled yet.
  (void)engine;
  co_return;
}

}  // namespace korvexa::queue
