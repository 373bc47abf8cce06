// Hardware devices of a task: the devices that the options "init_hw_device",
// "filter_hw_device" and "qsv_device" and the decoders' "hwaccel" choices
// create, found again by name and type and handed to decoders, encoders and
// filter graphs.
//
// Each task keeps its own list (TBaseFFmpeg::Fhw_devices), so names, type
// lookups and the cleanup of one task never reach another task's devices.
// The parsing thread fills a list; while the task runs, its stage threads
// look devices up (encoders, filter graphs) and a decoder that opens on its
// own thread may add one, so every routine takes the task's device lock
// around the array. A device handed out stays valid until
// hw_device_free_all, which runs once the task's threads have ended.
// Entries are allocated zeroed with the library's allocator and own their
// name and device reference.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

#include "Mediora/Engine/FFmpegHeader.h"

namespace Mediora {

// The device of that type when the task has exactly one, else nil.
PHWDevice hw_device_get_by_type(TBaseFFmpeg* task, AVHWDeviceType type);
// The first device whose name equals `name` (byte comparison), else nil.
PHWDevice hw_device_get_by_name(TBaseFFmpeg* task, const char* name);

// Creates a device from a specification and appends it to the task's list:
//   type[=name]                      default device (name: type + lowest free index)
//   type[=name]:[device][,key=val…]  with a device string and options
//   type[=name],key=val…             with options only
//   type[=name]@source               derived from the existing device `source`
// An invalid specification logs "Invalid device specification \"%s\": %s\n"
// and gives AVERROR(EINVAL); a failed creation logs "Device creation failed:
// %d.\n" and gives the library's error. dev_out (may be nil) receives the
// new device.
int hw_device_init_from_string(TBaseFFmpeg* task, const char* arg, PHWDevice* dev_out);
// A default-named device of the type with an optional device string.
int hw_device_init_from_type(TBaseFFmpeg* task, AVHWDeviceType type, const char* device,
                             PHWDevice* dev_out);
// Frees every device of the task (name, reference, entry) and the list.
void hw_device_free_all(TBaseFFmpeg* task);
// The device context for a filter graph: the given device's, else the last
// device of the task (with a warning when it has several), else nil.
AVBufferRef* hw_device_for_filter(TBaseFFmpeg* task, PHWDevice dev);

// Grows the list by one zeroed entry and returns it; nil when memory runs
// out (the list stays as it was). The caller fills the entry before any
// other thread looks the task's devices up.
PHWDevice hw_device_append(TBaseFFmpeg* task);
// A new name "<type><n>" with the lowest n from 0 to 999 not yet used by the
// task (library allocator); nil when all are taken or memory runs out.
char* hw_device_make_name(TBaseFFmpeg* task, AVHWDeviceType type);

} // namespace Mediora
