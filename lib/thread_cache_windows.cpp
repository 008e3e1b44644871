#include <windows.h>

#include <cstdlib>

#include "thread_cache.hpp"

namespace vesnaro::detail {

// x86-64 has one calling convention, so a plain function is a fiber-local callback. Without a
// slot no cache can work: there is nothing better to do than stop.
unsigned long allocThreadSlot(void (*destroy)(void*)) {
  DWORD slot = ::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
  if (slot == FLS_OUT_OF_INDEXES) std::abort();
  return slot;
}

void* threadSlotValue(unsigned long slot) { return ::FlsGetValue(slot); }

void setThreadSlotValue(unsigned long slot, void* value) {
  if (!::FlsSetValue(slot, value)) std::abort();
}

}  // namespace vesnaro::detail
