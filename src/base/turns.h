#pragma once
// Turns in order per key: work that must leave in the order it was asked for (the posts of one
// conversation) takes a turn at once, where the order is known, and waits for the turn before the
// part that must not overtake. Turns of different keys never wait for each other.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_mutex.h"

namespace ravik {

class OrderedTurns {
 public:
  class Turn {
   public:
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = default;
    // Completes once every earlier turn of the same key has ended.
    asio::awaitable<void> wait();
    // Lets the next turn go before this one is destroyed.
    void end() { held_.reset(); }

   private:
    friend class OrderedTurns;
    Turn() = default;
    std::shared_ptr<AsyncMutex> before_;
    std::shared_ptr<AsyncMutex> mine_;
    // Destroyed before `mine_`, which it unlocks.
    std::optional<AsyncMutex::Guard> held_;
  };

  // Any thread; never waits.
  Turn take(const std::string& key);

 private:
  std::mutex mu_;
  // The latest turn of each key; a turn that has ended is let go by its holders.
  std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> last_;
};

}  // namespace ravik
