/*
 * Binds and clears the libswscale procedure variables by expanding one entry-point list twice, so
 * a name added to that list takes part in both passes.
 */
#include "Mediora/Runtime/Binding/SwScaleStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

void SwScaleFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define SWSCALE_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  SWSCALE_ENTRY_POINTS(SWSCALE_BIND_ENTRY_POINT)
#undef SWSCALE_BIND_ENTRY_POINT
}

void SwScaleUnfixStubs()
{
#define SWSCALE_CLEAR_ENTRY_POINT(name) name = nullptr;
  SWSCALE_ENTRY_POINTS(SWSCALE_CLEAR_ENTRY_POINT)
#undef SWSCALE_CLEAR_ENTRY_POINT
}

} // namespace Mediora
