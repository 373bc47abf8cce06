/*
 * Turns pictures made by application handlers into rawvideo packets for libavformat. Reading the
 * header settles the input type and picture layout, creates a bitmap or memory DC unless the type
 * is yuv, adds the stream and attaches the picture record to the adapter. Each read then allocates
 * a packet, raises the matching event through the adapter and, for the bitmap types, copies the
 * rows across. Tframe_input carries the state between these calls, and FResult brings a handler's
 * answer back to the demuxer's thread. Closing frees the bitmap or DC and detaches the record.
 */
#include "Mediora/Components/QxFrameInput.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxAdapterFormat.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

TFrameInputAdapter::TFrameInputAdapter(TComponent* AOwner)
    : TQxBaseComponent(AOwner), FRegistration(this, TObjectKind::okFrameInput)
{
  SetTriggerEventInMainThread(true);
}

TFrameInputAdapter::~TFrameInputAdapter()
{
  // Waits for an input that still holds the adapter, while it is whole.
  FRegistration.Release();
  // Cleared only after the wait above, because an input still running may be about to raise one of
  // these events.
  FOnReadHeader = nullptr;
  FOnReadClose = nullptr;
  FOnReadFrameCanvas = nullptr;
  FOnReadFrameBMP = nullptr;
  FOnReadFrameDC = nullptr;
  FOnReadFrameYUV = nullptr;
}

// Callers capture their arguments by reference and read FResult straight afterwards, so this must
// not return before Method has run. The flag is read on each call, so a change takes effect from
// the next event.
template <typename F> void TFrameInputAdapter::Run(F&& Method)
{
  if (FTriggerEventInMainThread) MySynchronize(TThreadMethod(std::forward<F>(Method)));
  else Method();
}

void TFrameInputAdapter::CallReadHeader()
{
  if (FOnReadHeader.Assigned()) FOnReadHeader(this);
}

void TFrameInputAdapter::CallReadClose()
{
  if (FOnReadClose.Assigned()) FOnReadClose(this);
}

void TFrameInputAdapter::CallReadFrameCanvas(TCanvas* ACanvas, PInputFrameInfo AFrameInfo)
{
  // The handler is tested again here because it may be cleared between the caller's test and the
  // moment this runs on the GUI thread; the picture then fails with -1.
  FResult = FOnReadFrameCanvas.Assigned() ? FOnReadFrameCanvas(this, ACanvas, AFrameInfo) : -1;
}

void TFrameInputAdapter::CallReadFrameBMP(void* AData, PInputFrameInfo AFrameInfo)
{
  FResult = FOnReadFrameBMP.Assigned() ? FOnReadFrameBMP(this, AData, AFrameInfo) : -1;
}

void TFrameInputAdapter::CallReadFrameDC(HDC ADC, PInputFrameInfo AFrameInfo)
{
  FResult = FOnReadFrameDC.Assigned() ? FOnReadFrameDC(this, ADC, AFrameInfo) : -1;
}

void TFrameInputAdapter::CallReadFrameYUV(void* AData, PInputFrameInfo AFrameInfo)
{
  FResult = FOnReadFrameYUV.Assigned() ? FOnReadFrameYUV(this, AData, AFrameInfo) : -1;
}

void TFrameInputAdapter::ReadHeader()
{
  // Testing first spares the demuxer a wait for the GUI thread when nobody listens.
  if (FOnReadHeader.Assigned()) Run([this] { CallReadHeader(); });
}

void TFrameInputAdapter::ReadClose()
{
  if (FOnReadClose.Assigned()) Run([this] { CallReadClose(); });
}

int TFrameInputAdapter::ReadFrameCanvas(TCanvas* ACanvas, PInputFrameInfo AFrameInfo)
{
  if (!FOnReadFrameCanvas.Assigned()) return -1;
  // Run is not used here because the lock belongs only to the branch that stays on the calling
  // thread.
  if (FTriggerEventInMainThread) {
    MySynchronize([&] { CallReadFrameCanvas(ACanvas, AFrameInfo); });
  } else {
    // Off the GUI thread the handler draws under the canvas's own lock.
    ACanvas->Lock();
    try {
      CallReadFrameCanvas(ACanvas, AFrameInfo);
    } catch (...) {
      // A handler that throws must not leave the canvas locked, so the lock is dropped before the
      // exception goes on.
      ACanvas->Unlock();
      throw;
    }
    ACanvas->Unlock();
  }
  return FResult;
}

int TFrameInputAdapter::ReadFrameBMP(void* AData, PInputFrameInfo AFrameInfo)
{
  if (!FOnReadFrameBMP.Assigned()) return -1;
  Run([&] { CallReadFrameBMP(AData, AFrameInfo); });
  return FResult;
}

int TFrameInputAdapter::ReadFrameDC(HDC ADC, PInputFrameInfo AFrameInfo)
{
  if (!FOnReadFrameDC.Assigned()) return -1;
  Run([&] { CallReadFrameDC(ADC, AFrameInfo); });
  return FResult;
}

int TFrameInputAdapter::ReadFrameYUV(void* AData, PInputFrameInfo AFrameInfo)
{
  if (!FOnReadFrameYUV.Assigned()) return -1;
  Run([&] { CallReadFrameYUV(AData, AFrameInfo); });
  return FResult;
}

namespace {

enum TKind { kYuv = 0, kBmp = 1, kCanvas = 2, kDc = 3 };

// The demuxer's private data; the library zero-fills it, sets the class and
// writes the options into their fields.
struct Tframe_input {
  // Must stay the first member: the library's logging and option code finds the class through the
  // first pointer of the structure.
  const AVClass* av_class;
  TInputFrameInfo frame_info;
  // A TKind value, which decides whether dc, or bitmap and canvas, or none of them is set.
  int kind;
  // Owned, as is bitmap; frameinput_free_gdi deletes both.
  TMemoryDC* dc;
  TBitmap* bitmap;
  // Belongs to bitmap and is not deleted separately.
  TCanvas* canvas;
  // The packet being filled, null between reads.
  AVPacket* pkt;
  AVRational frame_rate;
  // Each picture adds 1000000, and the division by the rate happens only when a timestamp is
  // needed, so rounding does not pile up. At 30000/1001 the third picture has clock 2000000 and
  // timestamp 66733.
  int64_t clock;  // microseconds times the frame rate
  char* input_type;
  char* pixel_format;
  char* video_size;
  char* framerate;
  TUrlObject<TFrameInputAdapter> adapter;
};

Tframe_input* PrivOf(AVFormatContext* s) { return static_cast<Tframe_input*>(s->priv_data); }

constexpr int CDec = AV_OPT_FLAG_DECODING_PARAM;
#define QX_OFF(f) offsetof(Tframe_input, f)
// Each offset names a char* field in which the library stores the option's text; the texts are
// interpreted only when the header is read. The entry with a null name ends the table.
const AVOption GFrameInputOptions[] = {
    {"input_type", "one of {canvas, bmp, dc, yuv}, default yuv", QX_OFF(input_type), AV_OPT_TYPE_STRING,
     {.str = "yuv"}, 0, 0, CDec, nullptr},
    {"video_size", "A string describing frame size, such as 640x480 or hd720.", QX_OFF(video_size), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, CDec, nullptr},
    {"framerate", "", QX_OFF(framerate), AV_OPT_TYPE_STRING, {.str = "ntsc"}, 0, 0, CDec, nullptr},
    {"pixel_format", "gray8/pal8/rgb555le/bgr24/bgra for canvas/bmp/dc", QX_OFF(pixel_format), AV_OPT_TYPE_STRING,
     {.str = "yuv420p"}, 0, 0, CDec, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef QX_OFF

// Not const, because register_frameinput hands it over to be completed.
AVClass GFrameInputClass = PackFormatClass("FrameInputFormat", GFrameInputOptions);

// The match is exact, so "BMP" is refused with EINVAL and priv->kind stays as it was.
int ChooseInputType(AVFormatContext* s, Tframe_input* priv)
{
  const char* name = priv->input_type ? priv->input_type : "";
  struct TName {
    const char* name;
    int kind;
  };
  constexpr TName CNames[] = {{"", kYuv}, {"canvas", kCanvas}, {"bmp", kBmp}, {"yuv", kYuv}, {"dc", kDc}};
  for (const TName& n : CNames)
    if (std::strcmp(name, n.name) == 0) {
      priv->kind = n.kind;
      return 0;
    }
  av_log(s, AV_LOG_ERROR, "Invalid frame input type: \"%s\", it should be one of canvas/bmp/dc/yuv\n", name);
  return AVERROR(EINVAL);
}

int ParsePicture(AVFormatContext* s, Tframe_input* priv)
{
  TInputFrameInfo& info = priv->frame_info;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  const int ret = ParseVideoParams(s, priv->framerate, priv->video_size, priv->pixel_format, priv->frame_rate,
                                   info.Width, info.Height, pix_fmt);
  info.PixelFormat = pix_fmt;
  return ret;
}

// The bitmap format holding packets of the pixel format; false for one the
// bitmap types do not offer. rgb555le takes the 15-bit bitmap so that the
// copied bytes are the 5-5-5 pixels the stream declares.
bool BitmapFormatOf(int PixFmt, TPixelFormat& Format, int& Bits)
{
  // Bits is the storage per pixel, from which the row length is worked out, so rgb555le counts 16
  // although its colours use 15.
  switch (PixFmt) {
    case AV_PIX_FMT_GRAY8:
    case AV_PIX_FMT_PAL8: Format = TPixelFormat::pf8bit; Bits = 8; return true;
    case AV_PIX_FMT_RGB555LE: Format = TPixelFormat::pf15bit; Bits = 16; return true;
    case AV_PIX_FMT_BGR24: Format = TPixelFormat::pf24bit; Bits = 24; return true;
    case AV_PIX_FMT_BGRA: Format = TPixelFormat::pf32bit; Bits = 32; return true;
    default: return false;
  }
}

// Nulling the pointers makes a second call harmless, which happens when AddStream fails and the
// input is then closed.
void frameinput_free_gdi(Tframe_input* priv)
{
  delete priv->dc;
  priv->dc = nullptr;
  delete priv->bitmap;
  priv->bitmap = nullptr;
  priv->canvas = nullptr;
}

int PreparePictureStore(AVFormatContext* s, Tframe_input* priv)
{
  TInputFrameInfo& info = priv->frame_info;
  if (priv->kind == kYuv) {
    // Handlers write yuv pictures straight into the packet, so no bitmap is made, and BitsPerPixel
    // and BytesPerLine keep the zeros of the zero-filled data.
    info.BytesPerFrame = avpicture_get_size(static_cast<AVPixelFormat>(info.PixelFormat), info.Width, info.Height, 0);
    if (info.BytesPerFrame < 0) {
      av_log(s, AV_LOG_ERROR, "avpicture_get_size() failed\n");
      return AVERROR(EIO);
    }
    return 0;
  }
  TPixelFormat format;
  if (!BitmapFormatOf(info.PixelFormat, format, info.BitsPerPixel)) {
    av_log(s, AV_LOG_ERROR,
           "Invalid pixel format for canvas/bmp/dc input, should be one of gray8/pal8/rgb555le/bgr24/bgra\n");
    return AVERROR(EINVAL);
  }
  // A picture must fit in one packet, whose size is an int.
  const int64_t bytesPerLine = (int64_t{info.Width} * info.BitsPerPixel + 31) / 32 * 4;
  // The sum is done in 64 bits so that a huge size is caught before it is narrowed. Rows are
  // rounded up to 4 bytes: 5 pixels of bgr24 are 120 bits, (120 + 31) / 32 = 4 words, 16 bytes.
  // The padding is room the library adds behind packet data.
  if (bytesPerLine * info.Height > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    av_log(s, AV_LOG_ERROR, "Invalid frame size\n");
    return AVERROR(EINVAL);
  }
  info.BytesPerLine = static_cast<int>(bytesPerLine);
  if (priv->kind == kDc) {
    priv->dc = new TMemoryDC(info.Width, info.Height, format);
    // FillPicture copies BytesPerLine bytes out of each bitmap row, so the bitmap's own row length
    // has to agree.
    MEDIORA_ASSERT_MSG(priv->dc->Bitmap().BytesPerLine() == info.BytesPerLine, "QxFrameInput");
  } else {
    priv->bitmap = new TBitmap();
    priv->bitmap->SetPixelFormat(format);
    priv->bitmap->SetSize(info.Width, info.Height);
    priv->canvas = priv->bitmap->Canvas();
    MEDIORA_ASSERT_MSG(priv->bitmap->BytesPerLine() == info.BytesPerLine, "QxFrameInput");
  }
  // Fits an int because of the size check above.
  info.BytesPerFrame = info.BytesPerLine * info.Height;
  return 0;
}

int AddStream(AVFormatContext* s, Tframe_input* priv)
{
  const TInputFrameInfo& info = priv->frame_info;
  AVStream* st = NewPackStream(s);
  if (!st) {
    frameinput_free_gdi(priv);
    return AVERROR(ENOMEM);
  }
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->width = info.Width;
  par->height = info.Height;
  par->format = info.PixelFormat;
  // Multiplying by a double keeps large pictures from overflowing an int. For 640x480 yuv420p at
  // 25 frames a second this is 460800 * 25 * 8 = 92160000.
  par->bit_rate = static_cast<int64_t>(std::nearbyint(info.BytesPerFrame * av_q2d(priv->frame_rate) * 8));
  st->r_frame_rate = st->avg_frame_rate = priv->frame_rate;
  return 0;
}

int frameinput_read_header(AVFormatContext* s)
{
  Tframe_input* priv = PrivOf(s);
  auto setUp = [s, priv] {
    // The order matters: the store depends on the kind and the parsed size and format, and the
    // stream's bit rate on BytesPerFrame. The first failure skips the remaining steps.
    int ret = ChooseInputType(s, priv);
    if (ret >= 0) ret = ParsePicture(s, priv);
    if (ret >= 0) ret = PreparePictureStore(s, priv);
    if (ret >= 0) ret = AddStream(s, priv);
    if (ret < 0) return ret;
    priv->frame_info.LastTimeStamp = AV_NOPTS_VALUE;
    priv->frame_info.FrameNumber = 1;
    // Attached last, so that FrameInfo does not show the application a half-filled record.
    priv->adapter->AttachFrameInfo(&priv->frame_info);
    return 0;
  };
  return AdapterReadHeader(s, "FrameInputAdapter header", priv->adapter, TObjectKind::okFrameInput,
                           "FrameInputAdapter", setUp);
}

bool IsBitmapKind(int Kind) { return Kind != kYuv; }

// Asks the application for the picture and puts it into the packet.
int FillPicture(AVFormatContext* s, Tframe_input* priv, AVPacket* pkt)
{
  TInputFrameInfo& info = priv->frame_info;
  TFrameInputAdapter* adapter = priv->adapter.Object;
  int ret;
  if (priv->kind == kYuv) {
    ret = adapter->ReadFrameYUV(pkt->data, &info);
    if (ret < 0) av_log(s, AV_LOG_INFO, "reading frame (YUV) return %d\n", ret);
    return ret;
  }
  if (priv->kind == kBmp) {
    // With rows bottom-up, the last row lies at the lowest address, so this is the start of the
    // whole pixel memory.
    ret = adapter->ReadFrameBMP(priv->bitmap->ScanLine(info.Height - 1), &info);
    if (ret < 0) av_log(s, AV_LOG_ERROR, "reading frame (BMP) return %d\n", ret);
  } else if (priv->kind == kDc) {
    ret = adapter->ReadFrameDC(priv->dc, &info);
    if (ret < 0) av_log(s, AV_LOG_INFO, "reading frame (DC) return %d\n", ret);
  } else {
    ret = adapter->ReadFrameCanvas(priv->canvas, &info);
    if (ret < 0) av_log(s, AV_LOG_INFO, "reading frame (Canvas) return %d\n", ret);
  }
  // A refused picture is not copied. The store is not cleared between pictures here, so whatever a
  // handler leaves undrawn remains from before.
  if (ret < 0) return ret;
  // The bitmap keeps its rows bottom-up; packets carry them top row first.
  TBitmap* bitmap = priv->kind == kDc ? &priv->dc->Bitmap() : priv->bitmap;
  for (int row = 0; row < info.Height; ++row)
    std::memcpy(pkt->data + static_cast<ptrdiff_t>(row) * info.BytesPerLine, bitmap->ScanLine(row),
                static_cast<size_t>(info.BytesPerLine));
  // Raw pictures do not depend on one another, so each can be a starting point.
  pkt->flags |= AV_PKT_FLAG_KEY;
  return ret;
}

int ReadOne(AVFormatContext* s, AVPacket* pkt)
{
  Tframe_input* priv = PrivOf(s);
  TInputFrameInfo& info = priv->frame_info;
  // Allocated before the handler is asked, because a yuv handler writes directly into it.
  if (av_new_packet(pkt, info.BytesPerFrame) < 0) return AVERROR(ENOMEM);
  // The old pointer led into the previous packet's side data, which may be gone by now.
  info.Palette = nullptr;
  if (IsBitmapKind(priv->kind) && info.PixelFormat == AV_PIX_FMT_PAL8) {
    info.Palette = av_packet_new_side_data(pkt, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
    if (!info.Palette) {
      av_packet_unref(pkt);
      return AVERROR(ENOMEM);
    }
  }
  priv->pkt = pkt;
  const double rate = av_q2d(priv->frame_rate);
  // At 25 frames a second the second picture has clock 1000000, which gives 40000 microseconds.
  info.TimeStamp = static_cast<int64_t>(std::nearbyint(static_cast<double>(priv->clock) / rate));
  pkt->pts = pkt->dts = info.TimeStamp;
  pkt->stream_index = 0;

  const int ret = FillPicture(s, priv, pkt);
  priv->pkt = nullptr;
  // Clock and FrameNumber have not moved yet, so after an error such as AVERROR(EAGAIN) the next
  // read asks for the same picture again.
  if (ret < 0) {
    info.Palette = nullptr;
    av_packet_unref(pkt);
    return ret;
  }
  if (info.TimeStamp != pkt->pts) {
    // A changed timestamp counts only if it is later than the previous packet's; otherwise the
    // computed one stays. The clock follows the change: at 25 frames a second, moving 40000 to
    // 100000 sets it to 2500000, and the next picture falls at 140000.
    if (info.LastTimeStamp == AV_NOPTS_VALUE || info.TimeStamp > info.LastTimeStamp) {
      pkt->pts = pkt->dts = info.TimeStamp;
      priv->clock = static_cast<int64_t>(std::nearbyint(static_cast<double>(info.TimeStamp) * rate));
    } else {
      av_log(s, AV_LOG_WARNING, "invalid pts %" PRId64 "\n", info.TimeStamp);
    }
  }
  priv->clock += 1000000;
  info.FrameNumber += 1;
  info.LastTimeStamp = pkt->pts;
  return info.BytesPerFrame;
}

int frameinput_read_packet(AVFormatContext* s, AVPacket* pkt)
{
  const int ret = GuardedCall(s, "FrameInputAdapter read", [s, pkt] { return ReadOne(s, pkt); }, pkt);
  // An exception leaving ReadOne skips the reset made there, so the pointer is cleared here as
  // well.
  PrivOf(s)->pkt = nullptr;
  return ret;
}

// Also runs after a failed header; only a leased adapter hears of it.
int frameinput_read_close(AVFormatContext* s)
{
  Tframe_input* priv = PrivOf(s);
  frameinput_free_gdi(priv);
  // DetachFrameInfo clears the adapter's pointer only while it still leads to this record, so one
  // attached later by another input survives.
  AdapterReadClose(s, "FrameInputAdapter close", priv->adapter,
                   [priv] { priv->adapter->DetachFrameInfo(&priv->frame_info); });
  return 0;
}

const AVInputFormat GFrameInput =
    PackInputFormat("frameinput", "Frame input", &GFrameInputClass, sizeof(Tframe_input), frameinput_read_header,
                    frameinput_read_packet, frameinput_read_close);

} // namespace

void register_frameinput()
{
  RegisterPackInputFormat(GFrameInputClass, GFrameInput, "QxFrameInput");
}

} // namespace Mediora
