// Long-lived closures (control actions, report loop, broker listener) must not
// keep their object alive: weakly() wraps a callback so it reaches the object
// only while the object still exists, and does nothing afterwards.
// Call the result on the object's own thread (the loop).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace pyx {

// A callable taking `args...` that calls f(object, args...) while `self`'s
// object lives, holding it for the call, and otherwise does nothing. For
// synchronous callbacks only: f must return void, so an awaitable cannot be
// made and silently dropped.
template <class T, class F>
auto weakly(const std::shared_ptr<T>& self, F f) {
  return [weak = std::weak_ptr<T>(self), f = std::move(f)](auto&&... args) mutable {
    static_assert(std::is_void_v<decltype(f(std::declval<T&>(), std::forward<decltype(args)>(args)...))>,
                  "weakly() wraps callbacks that return nothing");
    if (const std::shared_ptr<T> strong = weak.lock()) f(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace pyx
