// The packet input adapter: application code feeds an input with an
// elementary video stream (H.264, H.263, MJPEG, MPEG-4 part 2, MPEG-1/2
// video or VC-1), packet by packet, through events.
//
// register_packetinput adds the input format "packetinput" to the pack's
// registry. An input names it and gives the adapter's address in decimal as
// its URL; the options "input_type" (h264, h263, mjpeg, m4v, mpegvideo, vc1),
// "video_size" (required), "framerate" (ntsc), "pixel_format" (yuv420p) and
// "max_packet_size" (65536) describe the stream. The number is looked up in
// the object registry (kind okPacketInput), never dereferenced; the input
// holds a lease on the adapter from its header until it is closed, so
// destroying the adapter waits for an input still using it.
//
// Packets reach the decoder unchanged (no parser runs), so each must hold
// whole frames; they carry no timestamps, which the reader derives from the
// stream's frame rate. All events run directly on the thread of the format's
// callback.
#pragma once

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Runtime/QxAdapterFormat.h"

namespace Mediora {

// Writes at most Count bytes into Buffer and returns their number, 0, or a
// negative library error code.
using TReadPacketEvent = TDelegate<int(TObject* Sender, void* Buffer, int Count)>;

class TPacketInputAdapter : public TPackInputAdapter {
public:
  explicit TPacketInputAdapter(TComponent* AOwner);
  ~TPacketInputAdapter() override;

  TReadPacketEvent OnReadPacket() const { return FOnReadPacket; }
  void SetOnReadPacket(const TReadPacketEvent& v) { FOnReadPacket = v; }

  // Called by the demuxer on its own thread; -1 without a handler.
  int ReadPacket(void* Buffer, int Count);

private:
  TReadPacketEvent FOnReadPacket;
};

// Installs the library's default item name in the format's class and adds
// "packetinput" to the pack's input-format registry; a second call adds
// nothing. avutil must be bound (asserted).
void register_packetinput();

} // namespace Mediora
