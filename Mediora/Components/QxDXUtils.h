// Capture devices as names for the capture inputs: one line per device,
// optionally "video=" or "audio=" in front. Video devices are the machine's
// V4L2 capture nodes, audio devices its ALSA capture PCMs.
#pragma once

#include "Mediora/Platform/Classes.h"

namespace Mediora {

enum TDeviceType { dtVideo, dtAudio };

// Adds one line per capture device of the type to List (nothing is
// removed). With DisplayName the line is the name an input opens
// (/dev/videoN, an ALSA PCM name such as "hw:CARD=X,DEV=0"), otherwise the
// name people read (the V4L2 card name, ALSA's description). WithPrefix puts
// "video=" or "audio=" in front. False when the type has no devices.
bool EnumDirectShowInputDevices(TStrings& List, TDeviceType DeviceType, bool WithPrefix, bool DisplayName);

// The video devices, then the audio devices, both with prefix. True when
// either listing found a device; both always run.
bool EnumDirectShowInputDevices(TStrings& List, bool DisplayName);

} // namespace Mediora
