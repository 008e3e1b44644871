// threadCache<T, Tag>(): the calling thread's own T, made at its first use there and destroyed
// when the thread ends; Tag tells apart caches of one type.
#pragma once

namespace vesnaro {

#ifdef _WIN32
namespace detail {
// mingw-w64 emulates thread_local storage and frees a thread's block before it runs the
// destructors of the objects inside it, which then work on freed memory. So on Windows the
// object lives on the heap, held by a fiber-local slot whose callback gets the pointer itself
// when the thread ends.
unsigned long allocThreadSlot(void (*destroy)(void*));
void* threadSlotValue(unsigned long slot);
void setThreadSlotValue(unsigned long slot, void* value);
}  // namespace detail

template <class T, class Tag = T>
T& threadCache() {
  static const unsigned long slot =
      detail::allocThreadSlot([](void* value) { delete static_cast<T*>(value); });
  void* value = detail::threadSlotValue(slot);
  if (value == nullptr) {
    value = new T();
    detail::setThreadSlotValue(slot, value);
  }
  return *static_cast<T*>(value);
}
#else
template <class T, class Tag = T>
T& threadCache() {
  thread_local T value;
  return value;
}
#endif

}  // namespace vesnaro
