// The input format "gdicapture": a window or the whole X screen, and live
// audio from a wave-in device, captured as one input.
//
// register_gdicapture adds the format to the pack's registry. The URL names
// the sources: "video=" and an X window id in decimal (empty or 0: the
// whole screen), "audio=" and a wave-in device id (empty: the default
// device), either alone or both joined by a colon in either order
// ("video=0:audio=-1", "audio=:video="). Options (given before "-i"):
// "video_size", "framerate" ("ntsc"), "capture_offset" ("x,y"),
// "capture_flags" (showframe, client, cursor, checkbound; showframe+client+
// cursor by default), "sample_rate" (44100), "channels" (2), "sample_fmt"
// ("u8" or "s16"), "wavebufsize" (65536 bytes) and "pause_pointer": the
// number of an application's pause flag (an int that pauses both sides
// while non-zero) registered in the object registry as okPauseFlag; the
// flag is leased from the header until the input closes.
//
// Video comes as rawvideo pictures of the screen's pixel layout, audio as
// PCM; timestamps are microseconds from the first video frame (or the first
// audio block without video), with paused time left out.
#pragma once

namespace Mediora {

class TStrings;

void register_gdicapture();

// Adds "id=name" for every wave-in device; the number of lines added.
int GetWaveInDevices(TStrings* AList);

} // namespace Mediora
