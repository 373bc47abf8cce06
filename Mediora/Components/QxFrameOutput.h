// The frame output adapter: hands every packet of one video stream of an
// output to application code instead of a file.
//
// register_frameoutput adds five output formats to the pack's registry:
// "rawh263", "rawh264", "rawmjpeg", "rawyuv" and "rawrgb". They differ only
// in name, description and default codec; the raw YUV and RGB ones carry
// rawvideo, one uncompressed picture per packet. An output names one of them
// and gives the adapter's address in decimal as its URL. That number is
// looked up in the object registry (kind okFrameOutput), never dereferenced;
// the output holds a lease on the adapter from its header until it is closed
// (trailer written or context freed), so destroying the adapter waits for an
// output still using it.
//
// The events run on the muxer's threads: OnWriteHeader where the header is
// written, OnWriteFrame for each packet on the muxing thread, OnWriteClose
// where the trailer is written. No lock is taken; the packet is valid during
// the event only.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
}

#include "Mediora/Components/QxOutputAdapter.h"

namespace Mediora {

struct TOutputFrameInfo {
  AVFormatContext* FormatContext;
  // The stream's pixel format (rawyuv, rawrgb: the layout of each picture).
  AVPixelFormat PixelFormat;
  int Width;
  int Height;
  // 1 for the first packet, then counting up.
  int FrameNumber;
  // The packet being delivered; valid during the event only.
  AVPacket* Packet;
};
using POutputFrameInfo = TOutputFrameInfo*;

using TWriteFrameEvent = TDelegate<void(TObject* Sender, POutputFrameInfo AFrameInfo)>;

// UserData, OnWriteHeader, OnWriteClose, WriteHeader and WriteClose come
// with TOutputAdapter.
class TFrameOutputAdapter : public TOutputAdapter<TOutputFrameInfo> {
public:
  explicit TFrameOutputAdapter(TComponent* AOwner);
  ~TFrameOutputAdapter() override;

  // Nil until an output has written its header through this adapter; then
  // the record in that output's private data, until the output is closed
  // (its trailer written or its context freed).
  POutputFrameInfo FrameInfo() const { return Info(); }

  TWriteFrameEvent OnWriteFrame() const { return FOnWritePacket; }
  void SetOnWriteFrame(const TWriteFrameEvent& v) { FOnWritePacket = v; }

  // Called by the muxer; raises OnWriteFrame when assigned, on the calling
  // thread.
  void WriteFrame(POutputFrameInfo AFrameInfo) { WritePacket(AFrameInfo); }

  // The muxer's hold on FrameInfo: set at the header, cleared when that
  // output lets go (only while it still points at that output's record).
  void AttachFrameInfo(POutputFrameInfo AInfo) { AttachInfo(AInfo); }
  void DetachFrameInfo(POutputFrameInfo AInfo) { DetachInfo(AInfo); }
};

// Adds the five raw formats, in the order rawh263, rawh264, rawmjpeg, rawyuv,
// rawrgb, to the pack's output-format registry; a second call adds nothing.
// Needs nothing bound first.
void register_frameoutput();

} // namespace Mediora
