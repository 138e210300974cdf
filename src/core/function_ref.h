// FunctionRef<R(A...)>: a non-owning reference to something callable, two pointers wide. It lets a
// function that takes a callback be compiled once, in a .cpp, instead of once per lambda that calls it.
//
// A FunctionRef does not own what it refers to: the callable must outlive every call through the
// reference (as a lambda passed straight to the call that runs it does). Copying one copies the
// reference. Calls go to the callable on whichever thread makes them; it is the callable's affair to be
// safe there.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qm {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: converts like a function pointer does
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&call_through<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  template <class F>
  static R call_through(void* callable, Args... args) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(*static_cast<F*>(callable), std::forward<Args>(args)...);
    } else {
      return std::invoke(*static_cast<F*>(callable), std::forward<Args>(args)...);
    }
  }

  void* callable_;
  R (*call_)(void*, Args...);
};

}  // namespace qm
