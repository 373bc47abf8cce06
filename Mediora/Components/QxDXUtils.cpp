/*
 * Lists the machine's capture devices as text by asking the platform's device list for one kind
 * and appending a line per device; the two-argument form does this for video, then audio, into the
 * same list.
 */
#include "Mediora/Components/QxDXUtils.h"

#include "Mediora/Platform/DeviceList.h"

namespace Mediora {

namespace {

// Indexed by TDeviceType, so its order must follow dtVideo, dtAudio.
const char* const kDevicePrefix[] = {"video", "audio"};

} // namespace

bool EnumDirectShowInputDevices(TStrings& List, TDeviceType DeviceType, bool WithPrefix, bool DisplayName)
{
  std::vector<TCaptureDevice> devices;
  const bool found = DeviceType == dtVideo ? ListVideoCaptureDevices(devices) : ListAudioCaptureDevices(devices);
  if (!found) return false;
  for (const auto& device : devices) {
    const std::string& name = DisplayName ? device.DisplayName : device.FriendlyName;
    List.Add(WithPrefix ? std::string(kDevicePrefix[DeviceType]) + "=" + name : name);
  }
  return true;
}

bool EnumDirectShowInputDevices(TStrings& List, bool DisplayName)
{
  const bool video = EnumDirectShowInputDevices(List, dtVideo, true, DisplayName);
  const bool audio = EnumDirectShowInputDevices(List, dtAudio, true, DisplayName);
  return video || audio;
}

} // namespace Mediora
