// An owning pointer for process-wide objects. It is constant-initialised, so it can be used before
// the static initialisers of its file have run, and it reads as null from the moment its object
// starts being destroyed. The deleter is taken where the object is stored, so the pointee may be
// an incomplete type where the global is defined.
#pragma once

#include <atomic>

namespace scframework::core {

template <typename T>
class GlobalPtr {
 public:
  constexpr GlobalPtr() noexcept = default;
  GlobalPtr(const GlobalPtr&) = delete;
  GlobalPtr& operator=(const GlobalPtr&) = delete;
  ~GlobalPtr() { reset(); }

  T* get() const noexcept { return m_ptr.load(std::memory_order_acquire); }
  T* operator->() const noexcept { return get(); }
  T& operator*() const noexcept { return *get(); }
  operator T*() const noexcept { return get(); }

  // Deletes the held object (after the global already reads as null) and holds the new one.
  template <typename U>
  void reset(U* object) {
    T* old = m_ptr.exchange(nullptr, std::memory_order_acq_rel);
    void (*oldDeleter)(T*) = m_deleter;
    if (old != nullptr && oldDeleter != nullptr) oldDeleter(old);
    m_deleter = [](T* p) { delete static_cast<U*>(p); };
    m_ptr.store(object, std::memory_order_release);
  }
  void reset() noexcept {
    T* old = m_ptr.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr && m_deleter != nullptr) m_deleter(old);
  }
  // Gives the held object to the caller, who deletes it as the type it was stored as; reads null.
  T* release() noexcept { return m_ptr.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  std::atomic<T*> m_ptr{nullptr};
  void (*m_deleter)(T*) = nullptr;
};

}  // namespace scframework::core
