/*
 * Binds and resets the libavutil variables, expanding the header's one list for each.
 */
#include "Mediora/Runtime/Binding/AVUtilStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

void AVUtilFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define AVUTIL_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  AVUTIL_ENTRY_POINTS(AVUTIL_BIND_ENTRY_POINT)
#undef AVUTIL_BIND_ENTRY_POINT
}

void AVUtilUnfixStubs()
{
// Resets the variable itself; a pointer value copied from it earlier keeps the old address.
#define AVUTIL_CLEAR_ENTRY_POINT(name) name = nullptr;
  AVUTIL_ENTRY_POINTS(AVUTIL_CLEAR_ENTRY_POINT)
#undef AVUTIL_CLEAR_ENTRY_POINT
}

} // namespace Mediora
