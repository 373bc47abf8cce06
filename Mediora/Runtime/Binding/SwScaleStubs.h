// libswscale, bound at run time: one procedure variable per entry point,
// named like the C function and nil until the library is bound.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

namespace Mediora {

// In binding order.
#define SWSCALE_ENTRY_POINTS(X) \
  X(swscale_configuration) X(swscale_license) X(swscale_version) X(sws_alloc_context) \
  X(sws_freeContext) X(sws_get_class) X(sws_getCachedContext) X(sws_getContext) \
  X(sws_isSupportedInput) X(sws_isSupportedOutput) X(sws_scale) \
  /* used by the pack beyond the names above */ \
  X(sws_scale_frame) X(sws_setColorspaceDetails) X(sws_getColorspaceDetails) X(sws_getCoefficients) \
  X(sws_init_context)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define SWSCALE_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
SWSCALE_ENTRY_POINTS(SWSCALE_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef SWSCALE_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void SwScaleFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void SwScaleUnfixStubs();

} // namespace Mediora
