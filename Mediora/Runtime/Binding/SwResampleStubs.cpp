/*
 * Points the libswresample procedure variables at a loaded library and resets them to nil,
 * expanding the same entry-point list for both so that neither pass misses a name.
 */
#include "Mediora/Runtime/Binding/SwResampleStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

void SwResampleFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define SWRESAMPLE_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  SWRESAMPLE_ENTRY_POINTS(SWRESAMPLE_BIND_ENTRY_POINT)
#undef SWRESAMPLE_BIND_ENTRY_POINT
}

void SwResampleUnfixStubs()
{
#define SWRESAMPLE_CLEAR_ENTRY_POINT(name) name = nullptr;
  SWRESAMPLE_ENTRY_POINTS(SWRESAMPLE_CLEAR_ENTRY_POINT)
#undef SWRESAMPLE_CLEAR_ENTRY_POINT
}

} // namespace Mediora
