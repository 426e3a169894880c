// A mutex that owns its data and becomes poisoned when a holder unwinds.
//
// C++ mutexes do not poison: this one marks itself poisoned when a guard is released while an
// exception is propagating through its holder, so the data it guards may be half-changed. From
// then on every lock answers none (the mutex is released again at once) and each user reports
// its own sentence instead of touching the data. It never un-poisons.
//
//   auto inner = state.inner->lock();
//   if (!inner) return Answer::error(kDataLockUnavailable);
//   (*inner)->settings ...
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quill_nest_app {

template <class T>
class DataMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class DataMutex;
    explicit Guard(DataMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    DataMutex* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit DataMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  DataMutex(const DataMutex&) = delete;
  DataMutex& operator=(const DataMutex&) = delete;

  // Waits for the mutex; none when it is poisoned.
  std::optional<Guard> lock() {
    mutex_.lock();
    return checked();
  }

  // Does not wait; none when anyone holds it or it is poisoned.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return checked();
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::optional<Guard> checked() {
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A mutex without data that poisons the same way (the settings lock, the recognition lock).
using PoisonLock = DataMutex<std::monostate>;

}  // namespace quill_nest_app
