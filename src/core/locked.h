// Locked<T>: a value behind one non-reentrant mutex with a poisoned mark.
//
// `with` runs a function while holding the lock. A CommandError thrown by the function is an ordinary
// failure and passes through; any other exception is a fault: the lock is marked poisoned before it is
// released and the exception goes on. Once poisoned, every later `with` throws db_error_poisoned()
// without running its function, until the program ends. This is the lock of `Db` and of every managed
// map that answers a poisoned lock with "db/error".
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "core/command_error.h"

namespace qm {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mu_);
    if (poisoned_) throw db_error_poisoned();
    try {
      return std::forward<F>(f)(value_);
    } catch (const CommandError&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace qm
