/*
 * Points the libavcodec variables at a loaded library and later resets them, driving both passes
 * from the header's one list of names.
 */
#include "Mediora/Runtime/Binding/AVCodecStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

void AVCodecFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define AVCODEC_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  AVCODEC_ENTRY_POINTS(AVCODEC_BIND_ENTRY_POINT)
#undef AVCODEC_BIND_ENTRY_POINT
}

// Touches the variables only; it does not unload the library.
void AVCodecUnfixStubs()
{
#define AVCODEC_CLEAR_ENTRY_POINT(name) name = nullptr;
  AVCODEC_ENTRY_POINTS(AVCODEC_CLEAR_ENTRY_POINT)
#undef AVCODEC_CLEAR_ENTRY_POINT
}

} // namespace Mediora
