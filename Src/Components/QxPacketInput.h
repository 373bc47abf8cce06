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

#include "Platform/Delegate.h"
#include "Runtime/QxBaseComponent.h"
#include "Runtime/QxObjectRegistry.h"

namespace Mediora {

// Writes at most Count bytes into Buffer and returns their number, 0, or a
// negative library error code.
using TReadPacketEvent = TDelegate<int(TObject* Sender, void* Buffer, int Count)>;

class TPacketInputAdapter : public TQxBaseComponent {
public:
  explicit TPacketInputAdapter(TComponent* AOwner);
  ~TPacketInputAdapter() override;

  void* UserData() const { return FData; }
  void SetUserData(void* v) { FData = v; }

  TNotifyEvent OnReadHeader() const { return FOnReadHeader; }
  void SetOnReadHeader(const TNotifyEvent& v) { FOnReadHeader = v; }
  TReadPacketEvent OnReadPacket() const { return FOnReadPacket; }
  void SetOnReadPacket(const TReadPacketEvent& v) { FOnReadPacket = v; }
  TNotifyEvent OnReadClose() const { return FOnReadClose; }
  void SetOnReadClose(const TNotifyEvent& v) { FOnReadClose = v; }

  // Called by the demuxer on its own thread.
  void ReadHeader();
  // -1 without a handler.
  int ReadPacket(void* Buffer, int Count);
  void ReadClose();

private:
  TObjectRegistration FRegistration;
  void* FData = nullptr;
  TNotifyEvent FOnReadHeader;
  TReadPacketEvent FOnReadPacket;
  TNotifyEvent FOnReadClose;
};

// Installs the library's default item name in the format's class and adds
// "packetinput" to the pack's input-format registry; a second call adds
// nothing. avutil must be bound (asserted).
void register_packetinput();

} // namespace Mediora
