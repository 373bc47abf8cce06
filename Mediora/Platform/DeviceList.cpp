/*
 * Lists capture devices: video from the /dev/videoN nodes through V4L2, audio from ALSA's PCM
 * hints. Each public list function appends to the caller's vector without clearing it and returns
 * whether it added an entry. Small predicates decide what counts as a capture device, apart from
 * the system calls that gather the data.
 */
#include "Mediora/Platform/DeviceList.h"

#include "Mediora/Platform/ALSALib.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Mediora {

bool IsV4L2CaptureNode(uint32_t Capabilities, uint32_t DeviceCaps)
{
  // Capabilities describes the whole physical device, device_caps just the opened node. A camera's
  // metadata node can thus report capture in the first but not in the second, so the node's own
  // set is preferred when present.
  const uint32_t caps = (Capabilities & V4L2_CAP_DEVICE_CAPS) ? DeviceCaps : Capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

bool IsALSACaptureHint(const char* Name, const char* IOID)
{
  if (!Name || !*Name || std::strcmp(Name, "null") == 0) return false;
  // ALSA gives no IOID for a device that works in both directions, so a null one counts as capture
  // too.
  return !IOID || std::strcmp(IOID, "Input") == 0;
}

std::string ALSAFriendlyName(const char* Name, const char* Desc)
{
  if (!Desc || !*Desc) return Name ? Name : "";
  // Descriptions can span lines and only the first is kept: "USB Mic\nFront" gives "USB Mic".
  return std::string(Desc, std::strcspn(Desc, "\n"));
}

namespace {

// The numbers N of the /dev/videoN entries, ascending.
std::vector<int> VideoNodeNumbers()
{
  std::vector<int> numbers;
  DIR* dir = opendir("/dev");
  if (!dir) return numbers;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, "video", 5) != 0 || !name[5]) continue;
    const char* digits = name + 5;
    // Refuses names such as "video1x", and the limit of six digits keeps atoi within the range of
    // int.
    if (std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 6) continue;
    numbers.push_back(std::atoi(digits));
  }
  closedir(dir);
  // readdir promises no order. Sorting numbers instead of names puts video2 before video10.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool QueryVideoNode(const std::string& path, TCaptureDevice& device)
{
  // Non-blocking: a busy or absent device answers at once instead of waiting.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_capability cap{};
  int r;
  // A signal can interrupt the call, which is then simply repeated.
  do r = ioctl(fd, VIDIOC_QUERYCAP, &cap); while (r < 0 && errno == EINTR);
  close(fd);
  if (r < 0 || !IsV4L2CaptureNode(cap.capabilities, cap.device_caps)) return false;
  const char* card = reinterpret_cast<const char*>(cap.card);
  // The length is bounded by the array, so a name that fills it without a terminating zero is not
  // read past its end.
  device.FriendlyName.assign(card, strnlen(card, sizeof cap.card));
  device.DisplayName = path;
  return true;
}

// A hint's field as text; ALSA hands out a copy the caller frees.
std::string TakeHint(const TALSALib& alsa, const void* hint, const char* id, bool& present)
{
  char* value = alsa.snd_device_name_get_hint(hint, id);
  // Tells a missing field from an empty one, which the returned text alone cannot; for IOID the
  // difference decides whether the device is listed.
  present = value != nullptr;
  std::string text = value ? value : "";
  std::free(value);
  return text;
}

bool ListALSAHints(const TALSALib& alsa, std::vector<TCaptureDevice>& Devices)
{
  void** hints = nullptr;
  // Card -1 asks for the hints of all cards. The list ends with a null pointer and must be
  // released as a whole after the loop.
  if (alsa.snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return false;
  bool found = false;
  for (void** h = hints; *h; ++h) {
    bool hasName, hasDesc, hasIOID;
    const std::string name = TakeHint(alsa, *h, "NAME", hasName);
    const std::string desc = TakeHint(alsa, *h, "DESC", hasDesc);
    const std::string ioid = TakeHint(alsa, *h, "IOID", hasIOID);
    if (!hasName || !IsALSACaptureHint(name.c_str(), hasIOID ? ioid.c_str() : nullptr)) continue;
    Devices.push_back({ALSAFriendlyName(name.c_str(), hasDesc ? desc.c_str() : nullptr), name});
    found = true;
  }
  alsa.snd_device_name_free_hint(hints);
  return found;
}

} // namespace

bool ListVideoCaptureDevices(std::vector<TCaptureDevice>& Devices)
{
  bool found = false;
  for (int n : VideoNodeNumbers()) {
    TCaptureDevice device;
    if (!QueryVideoNode("/dev/video" + std::to_string(n), device)) continue;
    Devices.push_back(std::move(device));
    found = true;
  }
  return found;
}

bool ListAudioCaptureDevices(std::vector<TCaptureDevice>& Devices)
{
  const TALSALib& alsa = ALSALib();
  // The ALSA functions are called only when Bound is true; otherwise the result is false and
  // Devices is unchanged.
  return alsa.Bound && ListALSAHints(alsa, Devices);
}

} // namespace Mediora
