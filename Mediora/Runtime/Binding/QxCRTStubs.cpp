/*
 * Fills and clears the C runtime function pointers by expanding one macro list twice, so both
 * passes cover the same entries, and adds a byte comparison that needs no bound library.
 */
#include "Mediora/Runtime/Binding/QxCRTStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {

void MyUtilFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define MYUTIL_BIND_ENTRY_POINT(var, sym, sig) FixupStub(LibName, Handle, sym, my_##var);
  MYUTIL_ENTRY_POINTS(MYUTIL_BIND_ENTRY_POINT)
#undef MYUTIL_BIND_ENTRY_POINT
}

void MyUtilUnfixStubs()
{
#define MYUTIL_CLEAR_ENTRY_POINT(var, sym, sig) my_##var = nullptr;
  MYUTIL_ENTRY_POINTS(MYUTIL_CLEAR_ENTRY_POINT)
#undef MYUTIL_CLEAR_ENTRY_POINT
}

int my_memcmp(const void* lhs, const void* rhs, size_t len)
{
  MEDIORA_ASSERT(lhs && rhs && len != 0);
  const auto* a = static_cast<const unsigned char*>(lhs);
  const auto* b = static_cast<const unsigned char*>(rhs);
  for (size_t i = 0; i < len; ++i) {
    // The unsigned view decides the sign: 0x80 against 0x7F gives 1, where signed bytes would give
    // -1.
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

} // namespace Mediora
