#pragma once
// A mutex that remembers being left by an exception. Whoever locks it afterwards would see a
// half-made change, so that is fatal: "<name> отравлен" on standard error, then abort.
#include <exception>
#include <mutex>
#include <string>

namespace ravik {

class PoisonMutex {
 public:
  explicit PoisonMutex(std::string name) : name_(std::move(name)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
      owner_.mutex_.unlock();
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex& owner_;
    int exceptions_;
  };

  // Locks, or ends the process when an earlier holder left by an exception.
  [[nodiscard]] Guard lock();

  const std::string& name() const { return name_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::string name_;
};

}  // namespace ravik
