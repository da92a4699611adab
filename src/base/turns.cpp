#include "base/turns.h"

namespace ravik {

asio::awaitable<void> OrderedTurns::Turn::wait() {
  if (!before_) co_return;
  // The earlier turn holds its mutex until it ends; taking it and letting go at once is the wait.
  auto passed = co_await before_->lock();
  passed.release();
  before_.reset();
}

OrderedTurns::Turn OrderedTurns::take(const std::string& key) {
  Turn turn;
  turn.mine_ = std::make_shared<AsyncMutex>();
  turn.held_ = turn.mine_->try_lock();  // a new mutex is always free
  std::lock_guard lock(mu_);
  auto& last = last_[key];
  turn.before_ = last.lock();
  last = turn.mine_;
  // Keys whose turns have all ended are dropped now and then, so the map holds live keys only.
  if (last_.size() > 64) std::erase_if(last_, [](const auto& kv) { return kv.second.expired(); });
  return turn;
}

}  // namespace ravik
