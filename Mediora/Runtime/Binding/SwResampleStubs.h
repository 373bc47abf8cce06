// libswresample, bound at run time: one procedure variable per entry point,
// named like the C function and nil until the library is bound.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libswresample/swresample.h>
}

namespace Mediora {

// In binding order.
#define SWRESAMPLE_ENTRY_POINTS(X) \
  X(swresample_configuration) X(swresample_license) X(swresample_version) X(swr_alloc) \
  X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_get_class) X(swr_init) \
  X(swr_set_compensation) \
  /* used by the pack beyond the names above */ \
  X(swr_get_delay) X(swr_is_initialized) X(swr_close) X(swr_convert_frame) X(swr_config_frame) \
  X(swr_get_out_samples)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define SWRESAMPLE_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
SWRESAMPLE_ENTRY_POINTS(SWRESAMPLE_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef SWRESAMPLE_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void SwResampleFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void SwResampleUnfixStubs();

} // namespace Mediora
