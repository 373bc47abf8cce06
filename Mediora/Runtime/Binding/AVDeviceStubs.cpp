#include "Mediora/Runtime/Binding/AVDeviceStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

void AVDeviceFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define AVDEVICE_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  AVDEVICE_ENTRY_POINTS(AVDEVICE_BIND_ENTRY_POINT)
#undef AVDEVICE_BIND_ENTRY_POINT
  // Device formats become known to the format lookups only once registered.
  avdevice_register_all();
}

void AVDeviceUnfixStubs()
{
#define AVDEVICE_CLEAR_ENTRY_POINT(name) name = nullptr;
  AVDEVICE_ENTRY_POINTS(AVDEVICE_CLEAR_ENTRY_POINT)
#undef AVDEVICE_CLEAR_ENTRY_POINT
}

} // namespace Mediora
