#include "Mediora/Runtime/Binding/SoundTouchStubs.h"

#include <type_traits>

#include "Mediora/Runtime/QxSysUtils.h"

// The library's header, only to check the procedure types against it: kept
// in a namespace of its own, with C linkage as the library exports them, and
// its TRUE and FALSE dropped again.
namespace SoundTouchHeader {
extern "C" {
#include <SoundTouchDLL.h>
}
} // namespace SoundTouchHeader
#undef TRUE
#undef FALSE

namespace Mediora {
using namespace Mediora::Bound;

#define SOUNDTOUCH_CHECK_ENTRY_POINT(name, result, params)                        \
  static_assert(std::is_same_v<T##name##Proc, decltype(&SoundTouchHeader::name)>, \
                #name " does not match SoundTouchDLL.h");
SOUNDTOUCH_ENTRY_POINTS(SOUNDTOUCH_CHECK_ENTRY_POINT)
#undef SOUNDTOUCH_CHECK_ENTRY_POINT

void SoundTouchFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define SOUNDTOUCH_BIND_ENTRY_POINT(name, result, params) FixupStub(LibName, Handle, #name, name);
  SOUNDTOUCH_ENTRY_POINTS(SOUNDTOUCH_BIND_ENTRY_POINT)
#undef SOUNDTOUCH_BIND_ENTRY_POINT
  SoundTouchVersion = static_cast<int>(soundtouch_getVersionId());
}

void SoundTouchUnfixStubs()
{
  SoundTouchVersion = 0;
#define SOUNDTOUCH_CLEAR_ENTRY_POINT(name, result, params) name = nullptr;
  SOUNDTOUCH_ENTRY_POINTS(SOUNDTOUCH_CLEAR_ENTRY_POINT)
#undef SOUNDTOUCH_CLEAR_ENTRY_POINT
}

} // namespace Mediora
