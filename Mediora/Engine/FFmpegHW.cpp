/*
 * Keeps a task's list of hardware devices: creates them from text specifications or from a bare
 * type, finds them again, and frees them together. Both creation routes settle a name first, then
 * have the library open the device, and only then add a filled entry through AddDevice, so a
 * failure on the way adds nothing. FindByName and Append expect the caller to hold the device
 * lock; the public functions take it themselves, and the mutex is not recursive.
 */
#include "Mediora/Engine/FFmpegHW.h"

#include <cstdio>
#include <cstring>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"

namespace Mediora {
using namespace Mediora::Bound;

// The list's array moves when it grows, so every walk and every growth
// holds the task's device lock. Entries themselves stay where they are
// until hw_device_free_all, which runs after the task's threads have ended,
// so a device found under the lock may be used after it is released. No
// device is created and nothing is logged under the lock.
namespace {

using TDevicesLock = std::lock_guard<std::mutex>;

PHWDevice FindByName(TBaseFFmpeg* task, const char* name)
{
  for (int i = 0; i < task->Fnb_hw_devices; i++)
    if (std::strcmp(task->Fhw_devices[i]->name, name) == 0) return task->Fhw_devices[i];
  return nullptr;
}

PHWDevice Append(TBaseFFmpeg* task)
{
  // A failed grow keeps the old array, so no device is lost with it.
  void* grown = av_realloc_array(task->Fhw_devices, task->Fnb_hw_devices + 1, sizeof(PHWDevice));
  if (!grown) return nullptr;
  // Stored before the entry is allocated, because the grow may have released the old array. If
  // that allocation fails, the count still excludes the spare slot, so no walk reads it.
  task->Fhw_devices = static_cast<PPHWDevice>(grown);
  auto* dev = static_cast<PHWDevice>(av_mallocz(sizeof(THWDevice)));
  if (!dev) return nullptr;
  task->Fhw_devices[task->Fnb_hw_devices++] = dev;
  return dev;
}

} // namespace

PHWDevice hw_device_get_by_type(TBaseFFmpeg* task, AVHWDeviceType type)
{
  TDevicesLock lock(task->Fhw_devices_lock);
  PHWDevice found = nullptr;
  for (int i = 0; i < task->Fnb_hw_devices; i++) {
    if (task->Fhw_devices[i]->type_ != type) continue;
    // A second match makes the choice ambiguous, so it gives nil: with devices of types A, B, A, a
    // lookup of A finds none and a lookup of B finds the middle one.
    if (found) return nullptr;
    found = task->Fhw_devices[i];
  }
  return found;
}

PHWDevice hw_device_get_by_name(TBaseFFmpeg* task, const char* name)
{
  TDevicesLock lock(task->Fhw_devices_lock);
  return FindByName(task, name);
}

PHWDevice hw_device_append(TBaseFFmpeg* task)
{
  TDevicesLock lock(task->Fhw_devices_lock);
  return Append(task);
}

char* hw_device_make_name(TBaseFFmpeg* task, AVHWDeviceType type)
{
  const char* type_name = av_hwdevice_get_type_name(type);
  if (!type_name) return nullptr;
  size_t size = std::strlen(type_name) + 4;   // up to three digits and the zero
  auto* name = static_cast<char*>(av_malloc(size));
  if (!name) return nullptr;
  TDevicesLock lock(task->Fhw_devices_lock);
  // Stopping at 999 keeps the index within the three digits the buffer has room for. With vaapi0
  // and vaapi2 in the list, the result is vaapi1, owned by the caller.
  for (int index = 0; index < 1000; index++) {
    std::snprintf(name, size, "%s%d", type_name, index);
    if (!FindByName(task, name)) return name;
  }
  av_free(name);
  return nullptr;
}

namespace {

// Everything one specification asks for, owned until it becomes a device.
struct TDeviceSpec {
  char* type_name = nullptr;
  char* name = nullptr;
  char* device = nullptr;
  AVDictionary* options = nullptr;
  AVBufferRef* device_ref = nullptr;
  // Runs on every return path of the two init functions, so their early exits need no cleanup;
  // members that are still nil, or were handed on, are skipped by the library calls.
  ~TDeviceSpec()
  {
    av_freep(&type_name);
    av_freep(&name);
    av_freep(&device);
    av_dict_free(&options);
    av_buffer_unref(&device_ref);
  }
};

int Invalid(const char* arg, const char* reason)
{
  av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", arg, reason);
  return AVERROR(EINVAL);
}

int CreationFailed(int err)
{
  av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
  return err;
}

// Filled before the lock is released, so no lookup meets a blank entry.
int AddDevice(TBaseFFmpeg* task, char*& name, AVHWDeviceType type, AVBufferRef*& device_ref,
              PHWDevice* dev_out)
{
  TDevicesLock lock(task->Fhw_devices_lock);
  PHWDevice dev = Append(task);
  if (!dev) return AVERROR(ENOMEM);
  dev->name = name;
  dev->type_ = type;
  dev->device_ref = device_ref;
  // The list owns both now; clearing the caller's pointers through the references keeps
  // ~TDeviceSpec from releasing them. When Append fails they are left set, and the spec frees
  // them.
  name = nullptr;
  device_ref = nullptr;
  if (dev_out) *dev_out = dev;
  return 0;
}

} // namespace

int hw_device_init_from_string(TBaseFFmpeg* task, const char* arg, PHWDevice* dev_out)
{
  TDeviceSpec spec;
  // The first separator ends the type. For "vaapi=va:dev0,a=1", k is 5 and p stands on '='; the
  // name part then reads "va" and moves p to ':', leaving dev0 as device and a=1 as options.
  size_t k = std::strcspn(arg, ":=@,");
  const char* p = arg + k;

  spec.type_name = av_strndup(arg, k);
  if (!spec.type_name) return AVERROR(ENOMEM);
  AVHWDeviceType type = av_hwdevice_find_type_by_name(spec.type_name);
  if (type == AV_HWDEVICE_TYPE_NONE) return Invalid(arg, "unknown device type");

  if (*p == '=') {
    // A name ends where the device string, the source or the options begin.
    k = std::strcspn(p + 1, ":@,");
    spec.name = av_strndup(p + 1, k);
    if (!spec.name) return AVERROR(ENOMEM);
    if (hw_device_get_by_name(task, spec.name)) return Invalid(arg, "named device already exists");
    p += 1 + k;
  } else {
    spec.name = hw_device_make_name(task, type);
    if (!spec.name) return AVERROR(ENOMEM);
  }

  int err;
  if (!*p) {
    err = av_hwdevice_ctx_create(&spec.device_ref, type, nullptr, nullptr, 0);
  } else if (*p == ':') {
    ++p;
    const char* q = std::strchr(p, ',');
    if (q) {
      if (q > p) {
        spec.device = av_strndup(p, q - p);
        if (!spec.device) return AVERROR(ENOMEM);
      }
      if (av_dict_parse_string(&spec.options, q + 1, "=", ",", 0) < 0)
        return Invalid(arg, "failed to parse options");
    }
    // With options the device text had to be copied, as a comma and not a zero ends it; without
    // them the rest of arg serves directly. An empty device, as in ":" or ":,a=1", becomes nil,
    // which leaves the choice to the library.
    const char* device = q ? spec.device : (*p ? p : nullptr);
    err = av_hwdevice_ctx_create(&spec.device_ref, type, device, spec.options, 0);
  } else if (*p == '@') {
    PHWDevice src = hw_device_get_by_name(task, p + 1);
    if (!src) return Invalid(arg, "invalid source device name");
    err = av_hwdevice_ctx_create_derived(&spec.device_ref, type, src->device_ref, 0);
  } else if (*p == ',') {
    if (av_dict_parse_string(&spec.options, p + 1, "=", ",", 0) < 0)
      return Invalid(arg, "failed to parse options");
    err = av_hwdevice_ctx_create(&spec.device_ref, type, nullptr, spec.options, 0);
  } else {
    return Invalid(arg, "parse error");
  }
  if (err < 0) return CreationFailed(err);

  return AddDevice(task, spec.name, type, spec.device_ref, dev_out);
}

int hw_device_init_from_type(TBaseFFmpeg* task, AVHWDeviceType type, const char* device,
                             PHWDevice* dev_out)
{
  TDeviceSpec spec;
  spec.name = hw_device_make_name(task, type);
  if (!spec.name) return AVERROR(ENOMEM);
  int err = av_hwdevice_ctx_create(&spec.device_ref, type, device, nullptr, 0);
  if (err < 0) return CreationFailed(err);
  return AddDevice(task, spec.name, type, spec.device_ref, dev_out);
}

void hw_device_free_all(TBaseFFmpeg* task)
{
  TDevicesLock lock(task->Fhw_devices_lock);
  for (int i = 0; i < task->Fnb_hw_devices; i++) {
    PHWDevice dev = task->Fhw_devices[i];
    av_freep(&dev->name);
    av_buffer_unref(&dev->device_ref);
    av_freep(&task->Fhw_devices[i]);
  }
  av_freep(&task->Fhw_devices);
  task->Fnb_hw_devices = 0;
  // This points to an entry just freed, so it must not outlive the list. With the count at 0 and
  // the array nil, a second call does nothing.
  task->Ffilter_hw_device = nullptr;
}

AVBufferRef* hw_device_for_filter(TBaseFFmpeg* task, PHWDevice dev)
{
  // The result is borrowed from the list entry: a caller that keeps it longer than the list must
  // take its own reference.
  if (dev) return dev->device_ref;
  PHWDevice last;
  int count;
  {
    TDevicesLock lock(task->Fhw_devices_lock);
    count = task->Fnb_hw_devices;
    if (count == 0) return nullptr;
    last = task->Fhw_devices[count - 1];
  }
  if (count > 1)
    av_log(nullptr, AV_LOG_WARNING,
           "There are %d hardware devices. device %s of type %s is picked for filters by default. "
           "Set hardware device explicitly with the filter_hw_device option if device %s is not "
           "usable for filters.\n",
           count, last->name, av_hwdevice_get_type_name(last->type_), last->name);
  return last->device_ref;
}

} // namespace Mediora
