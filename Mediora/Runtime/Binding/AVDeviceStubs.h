// libavdevice, bound at run time: one procedure variable per entry point,
// named like the C function and nil until the library is bound.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavdevice/avdevice.h>
}

namespace Mediora {

// In binding order.
#define AVDEVICE_ENTRY_POINTS(X) \
  X(avdevice_configuration) X(avdevice_free_list_devices) X(avdevice_license) \
  X(avdevice_list_input_sources) X(avdevice_list_output_sinks) X(avdevice_version) \
  X(avdevice_register_all) X(av_input_audio_device_next) X(av_input_video_device_next) \
  X(av_output_audio_device_next) X(av_output_video_device_next)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define AVDEVICE_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
AVDEVICE_ENTRY_POINTS(AVDEVICE_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef AVDEVICE_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void AVDeviceFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void AVDeviceUnfixStubs();

} // namespace Mediora
