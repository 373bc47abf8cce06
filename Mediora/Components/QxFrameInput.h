// The frame input adapter: application code supplies raw video pictures,
// one per request, to anything that opens an input.
//
// register_frameinput adds the input format "frameinput" to the pack's
// registry. An input names it and gives the adapter's address in decimal as
// its URL; the options "input_type" (canvas, bmp, dc, yuv; default yuv),
// "video_size" (required), "framerate" (ntsc) and "pixel_format" (yuv420p;
// gray8, pal8, rgb555le, bgr24 or bgra for the bitmap types) describe the
// pictures. The number is looked up in the object registry (kind
// okFrameInput), never dereferenced; the input holds a lease on the adapter
// from its header until it is closed, so destroying the adapter waits for an
// input still using it.
//
// For each picture the demuxer raises the event of the input type: draw on
// the canvas of the adapter's bitmap, fill that bitmap's pixel memory (rows
// bottom-up), draw through a memory device context, or fill the packet with
// one packed picture. Each picture becomes one rawvideo packet whose
// timestamp (microseconds) follows the frame rate; a handler may move it
// forward.
//
// With TriggerEventInMainThread on (the default) every event runs on the GUI
// thread and the demuxer waits for it; otherwise on the callback's thread,
// the canvas handler then under the canvas's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxObjectRegistry.h"

namespace Mediora {

struct TInputFrameInfo {
  int64_t TimeStamp;      // of the picture requested; a handler may set a later one
  int64_t LastTimeStamp;  // of the previous packet; AV_NOPTS_VALUE before the first
  int FrameNumber;        // 1 for the first picture
  int Width, Height;
  int BitsPerPixel;       // 0 for yuv
  int BytesPerLine;       // rounded up to 32 bits; 0 for yuv
  int BytesPerFrame;      // size of one packet
  int PixelFormat;        // AVPixelFormat of the packets
  uint8_t* Palette;       // 1024 bytes for pal8 with the bitmap types, else nil
};
using PInputFrameInfo = TInputFrameInfo*;

// A frame event returns 0 or more for a picture delivered, or a negative
// library error code (AVERROR(EAGAIN), AVERROR_EOF, ...) that the reader gets
// unchanged.
using TReadFrameCanvasEvent = TDelegate<int(TObject* Sender, TCanvas* ACanvas, PInputFrameInfo AFrameInfo)>;
using TReadFrameDataEvent = TDelegate<int(TObject* Sender, void* AData, PInputFrameInfo AFrameInfo)>;
using TReadFrameDCEvent = TDelegate<int(TObject* Sender, HDC ADC, PInputFrameInfo AFrameInfo)>;

class TFrameInputAdapter : public TQxBaseComponent {
public:
  explicit TFrameInputAdapter(TComponent* AOwner);
  ~TFrameInputAdapter() override;

  void* UserData() const { return FData; }
  void SetUserData(void* v) { FData = v; }
  // Valid only while an input is open on the adapter.
  PInputFrameInfo FrameInfo() const { return FFrameInfo.load(); }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool v) { FTriggerEventInMainThread = v; }

  TNotifyEvent OnReadHeader() const { return FOnReadHeader; }
  void SetOnReadHeader(const TNotifyEvent& v) { FOnReadHeader = v; }
  TNotifyEvent OnReadClose() const { return FOnReadClose; }
  void SetOnReadClose(const TNotifyEvent& v) { FOnReadClose = v; }
  TReadFrameCanvasEvent OnReadFrameCanvas() const { return FOnReadFrameCanvas; }
  void SetOnReadFrameCanvas(const TReadFrameCanvasEvent& v) { FOnReadFrameCanvas = v; }
  TReadFrameDataEvent OnReadFrameBMP() const { return FOnReadFrameBMP; }
  void SetOnReadFrameBMP(const TReadFrameDataEvent& v) { FOnReadFrameBMP = v; }
  TReadFrameDCEvent OnReadFrameDC() const { return FOnReadFrameDC; }
  void SetOnReadFrameDC(const TReadFrameDCEvent& v) { FOnReadFrameDC = v; }
  TReadFrameDataEvent OnReadFrameYUV() const { return FOnReadFrameYUV; }
  void SetOnReadFrameYUV(const TReadFrameDataEvent& v) { FOnReadFrameYUV = v; }

  // Called by the demuxer. The frame readers return -1 without a handler.
  void ReadHeader();
  void ReadClose();
  int ReadFrameCanvas(TCanvas* ACanvas, PInputFrameInfo AFrameInfo);
  int ReadFrameBMP(void* AData, PInputFrameInfo AFrameInfo);
  int ReadFrameDC(HDC ADC, PInputFrameInfo AFrameInfo);
  int ReadFrameYUV(void* AData, PInputFrameInfo AFrameInfo);

  // The demuxer's hold on FrameInfo, from the header to the close.
  void AttachFrameInfo(PInputFrameInfo AInfo) { FFrameInfo.store(AInfo); }
  void DetachFrameInfo(PInputFrameInfo AInfo) { FFrameInfo.compare_exchange_strong(AInfo, nullptr); }

protected:
  void CallReadHeader();
  void CallReadClose();
  void CallReadFrameCanvas(TCanvas* ACanvas, PInputFrameInfo AFrameInfo);
  void CallReadFrameBMP(void* AData, PInputFrameInfo AFrameInfo);
  void CallReadFrameDC(HDC ADC, PInputFrameInfo AFrameInfo);
  void CallReadFrameYUV(void* AData, PInputFrameInfo AFrameInfo);

private:
  // Runs Method on the GUI thread when asked to, else here.
  template <typename F> void Run(F&& Method);

  TObjectRegistration FRegistration;
  void* FData = nullptr;
  int FResult = 0;
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<PInputFrameInfo> FFrameInfo{nullptr};
  TNotifyEvent FOnReadHeader;
  TNotifyEvent FOnReadClose;
  TReadFrameCanvasEvent FOnReadFrameCanvas;
  TReadFrameDataEvent FOnReadFrameBMP;
  TReadFrameDCEvent FOnReadFrameDC;
  TReadFrameDataEvent FOnReadFrameYUV;
};

// Installs the library's default item name in the format's class and adds
// "frameinput" to the pack's input-format registry; a second call adds
// nothing. avutil must be bound (asserted).
void register_frameinput();

} // namespace Mediora
