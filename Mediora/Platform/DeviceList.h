// Capture devices of the machine: V4L2 video capture nodes and ALSA capture
// PCMs. Nothing here keeps state between calls; each listing asks the
// system afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Mediora {

struct TCaptureDevice {
  std::string FriendlyName;  // what people read: the V4L2 card name, the ALSA description
  std::string DisplayName;   // what an input device opens: /dev/videoN, an ALSA PCM name
};

// Appends the video capture nodes under /dev (video0, video1, ... in number
// order) that report a capture capability. False when there are none.
bool ListVideoCaptureDevices(std::vector<TCaptureDevice>& Devices);

// Appends ALSA's capture PCMs from its "pcm" name hints. libasound is loaded
// at run time, so a machine without it just has no audio devices. False when
// there are none or ALSA cannot be asked.
bool ListAudioCaptureDevices(std::vector<TCaptureDevice>& Devices);

// The decisions behind the listings, kept apart so they can be checked
// without hardware.

// A node captures when the capabilities of the node itself (device_caps,
// when the driver fills them) say so; the card-wide capabilities would also
// match a camera's metadata node.
bool IsV4L2CaptureNode(uint32_t Capabilities, uint32_t DeviceCaps);

// A PCM hint is a capture device when its direction is Input or not given
// (both directions). "null" discards and produces silence: no device.
bool IsALSACaptureHint(const char* Name, const char* IOID);

// The first line of ALSA's description (the rest explains the plugin), or
// the PCM name when there is no description.
std::string ALSAFriendlyName(const char* Name, const char* Desc);

} // namespace Mediora
