/*
 * Fills and clears the libavfilter variables by expanding the header's list twice.
 */
#include "Mediora/Runtime/Binding/AVFilterStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

void AVFilterFixupStubs(const std::string& LibName, uintptr_t Handle)
{
// #name passes the symbol as text, while the plain name is the variable in Bound, which hides the
// C function.
#define AVFILTER_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  AVFILTER_ENTRY_POINTS(AVFILTER_BIND_ENTRY_POINT)
#undef AVFILTER_BIND_ENTRY_POINT
}

void AVFilterUnfixStubs()
{
#define AVFILTER_CLEAR_ENTRY_POINT(name) name = nullptr;
  AVFILTER_ENTRY_POINTS(AVFILTER_CLEAR_ENTRY_POINT)
#undef AVFILTER_CLEAR_ENTRY_POINT
}

} // namespace Mediora
