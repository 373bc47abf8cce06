// Method pointers for events: an object with a member function, or any
// callable. Two delegates made from the same object and method compare
// equal; a delegate made from another callable equals its own copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

namespace Mediora {

// The identity of a delegate made from a callable: one counter in the
// library, not one per instantiation of a header (a function-local static
// of a template would be a unique symbol that keeps its user loaded).
uint64_t NextDelegateId();

template <typename Sig> class TDelegate;

template <typename R, typename... A>
class TDelegate<R(A...)> {
public:
  TDelegate() = default;
  TDelegate(std::nullptr_t) {}

  template <typename T>
  TDelegate(T* obj, R (T::*method)(A...))
      : FFn([obj, method](A... a) -> R { return (obj->*method)(std::forward<A>(a)...); }), FObject(obj)
  {
    static_assert(sizeof(method) <= sizeof(FMethod));
    std::memcpy(FMethod, &method, sizeof(method));
  }

  template <typename T>
  TDelegate(const T* obj, R (T::*method)(A...) const)
      : FFn([obj, method](A... a) -> R { return (obj->*method)(std::forward<A>(a)...); }), FObject(obj)
  {
    static_assert(sizeof(method) <= sizeof(FMethod));
    std::memcpy(FMethod, &method, sizeof(method));
  }

  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TDelegate> &&
                                        std::is_invocable_r_v<R, F&, A...>>>
  TDelegate(F&& f) : FFn(std::forward<F>(f)), FId(NextDelegateId()) {}

  bool Assigned() const { return static_cast<bool>(FFn); }
  explicit operator bool() const { return Assigned(); }
  // The object of a method delegate, or nil.
  const void* Data() const { return FObject; }

  R operator()(A... a) const { return FFn(std::forward<A>(a)...); }

  bool operator==(const TDelegate& o) const
  {
    if (!Assigned() || !o.Assigned()) return Assigned() == o.Assigned();
    if (FObject || o.FObject)
      return FObject == o.FObject && std::memcmp(FMethod, o.FMethod, sizeof FMethod) == 0;
    return FId == o.FId;
  }
  bool operator!=(const TDelegate& o) const { return !(*this == o); }

private:
  std::function<R(A...)> FFn;
  const void* FObject = nullptr;
  unsigned char FMethod[2 * sizeof(void*)] = {};
  uint64_t FId = 0;
};

// The framework's TNotifyEvent.
class TObject;
using TNotifyEvent = TDelegate<void(TObject* Sender)>;

// An event property that a component's own threads read while the
// application may set it, or the component clear it as it goes: a read
// takes a copy under a lock that is never held while a handler runs.
template <typename TEv> class TGuardedEvent {
public:
  TEv Get() const
  {
    std::lock_guard<std::mutex> lock(FLock);
    return FEvent;
  }
  void Set(TEv AValue)
  {
    {
      std::lock_guard<std::mutex> lock(FLock);
      std::swap(FEvent, AValue);
    }
    // The old handler goes here, outside the lock.
  }
  bool Assigned() const
  {
    std::lock_guard<std::mutex> lock(FLock);
    return FEvent.Assigned();
  }

private:
  mutable std::mutex FLock;
  TEv FEvent;
};

} // namespace Mediora
