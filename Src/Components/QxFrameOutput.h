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

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
}

#include "Platform/Delegate.h"
#include "Runtime/QxBaseComponent.h"
#include "Runtime/QxObjectRegistry.h"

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

class TFrameOutputAdapter : public TQxBaseComponent {
public:
  explicit TFrameOutputAdapter(TComponent* AOwner);
  ~TFrameOutputAdapter() override;

  void* UserData() const { return FData; }
  void SetUserData(void* v) { FData = v; }
  // Nil until an output has written its header through this adapter; then
  // the record in that output's private data, until the output is closed
  // (its trailer written or its context freed).
  POutputFrameInfo FrameInfo() const { return FFrameInfo.load(); }

  TNotifyEvent OnWriteHeader() const { return FOnWriteHeader; }
  void SetOnWriteHeader(const TNotifyEvent& v) { FOnWriteHeader = v; }
  TWriteFrameEvent OnWriteFrame() const { return FOnWriteFrame; }
  void SetOnWriteFrame(const TWriteFrameEvent& v) { FOnWriteFrame = v; }
  TNotifyEvent OnWriteClose() const { return FOnWriteClose; }
  void SetOnWriteClose(const TNotifyEvent& v) { FOnWriteClose = v; }

  // Called by the muxer; each raises its event when assigned, on the
  // calling thread.
  void WriteHeader();
  void WriteFrame(POutputFrameInfo AFrameInfo);
  void WriteClose();

  // The muxer's hold on FrameInfo: set at the header, cleared when that
  // output lets go (only while it still points at that output's record).
  void AttachFrameInfo(POutputFrameInfo AInfo) { FFrameInfo.store(AInfo); }
  void DetachFrameInfo(POutputFrameInfo AInfo) { FFrameInfo.compare_exchange_strong(AInfo, nullptr); }

private:
  TObjectRegistration FRegistration;
  void* FData = nullptr;
  std::atomic<POutputFrameInfo> FFrameInfo{nullptr};
  TNotifyEvent FOnWriteHeader;
  TWriteFrameEvent FOnWriteFrame;
  TNotifyEvent FOnWriteClose;
};

// Adds the five raw formats, in the order rawh263, rawh264, rawmjpeg, rawyuv,
// rawrgb, to the pack's output-format registry; a second call adds nothing.
// Needs nothing bound first.
void register_frameoutput();

} // namespace Mediora
