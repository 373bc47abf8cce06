// The frame input adapter: pictures with size, format and stamps, GUI-thread events, errors, the adapter's lease.
// Labels: tsan
#include "Mediora/Components/QxFrameInput.h"
#include "Mediora/Components/QxPacketInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/CmdUtilsTestSupport.h"
#include "AdapterTestSupport.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "GuiPump.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using CmdTest::TLogCapture;
using AdapterTest::GoneUrl;
using AdapterTest::TInput;
using AdapterTest::TOpts;

// Supplies pictures whose bytes tell frame and row apart, with scripted
// results and timestamp overrides per request.
struct TPictureSource : public TObject {
  std::vector<int> Results;             // by request; missing means deliver
  std::vector<int64_t> Overrides;       // by request; -1 leaves the timestamp
  // Requests count from 0 here while FrameNumber starts at 1, so Seen[i] describes frame i + 1.
  std::vector<TInputFrameInfo> Seen;
  // Filled with no lock on whichever thread runs the handler. A test that reads from another
  // thread looks at it only after that thread's future has delivered its result.
  std::vector<bool> OnMainThread;
  int Headers = 0, Closes = 0;

  // Every read handler ends here, so one call means one request, whatever kind of picture was
  // asked for. The return value goes back as the handler's result: 0 delivers, negative refuses.
  int Script(PInputFrameInfo AInfo)
  {
    // The copy is taken before the override below, so Seen keeps the timestamp the adapter
    // proposed and not the one the script answered with.
    Seen.push_back(*AInfo);
    OnMainThread.push_back(IsMainThread());
    const size_t i = Seen.size() - 1;
    // A list shorter than the number of requests is fine: requests past its end keep the proposed
    // timestamp.
    if (i < Overrides.size() && Overrides[i] != -1) AInfo->TimeStamp = Overrides[i];
    return i < Results.size() ? Results[i] : 0;
  }
  int Yuv(TObject*, void* AData, PInputFrameInfo AInfo)
  {
    // The byte wraps at 256, and the factor 7 shifts the pattern from frame to frame. Byte 100 of
    // frame 1 is 107, of frame 2 it is 114.
    for (int k = 0; k < AInfo->BytesPerFrame; ++k)
      static_cast<uint8_t*>(AData)[k] = static_cast<uint8_t>(AInfo->FrameNumber * 7 + k);
    return Script(AInfo);
  }
  // Row r counted from the top holds the byte FrameNumber + r; rows are
  // stored bottom-up from the lowest address.
  int Bmp(TObject*, void* AData, PInputFrameInfo AInfo)
  {
    auto* bits = static_cast<uint8_t*>(AData);
    // The whole stride is filled, padding included, so a test can tell whether padding bytes
    // travel too. With three rows the top one (r = 0) starts at 2 * BytesPerLine and the last one
    // at 0.
    for (int r = 0; r < AInfo->Height; ++r)
      std::memset(bits + (AInfo->Height - 1 - r) * AInfo->BytesPerLine, AInfo->FrameNumber + r, AInfo->BytesPerLine);
    // Only a paletted request brings a palette buffer to fill: 256 entries of four bytes. The
    // values repeat every 256 bytes, so the last byte, 1023, holds 255.
    if (AInfo->Palette)
      for (int k = 0; k < 1024; ++k) AInfo->Palette[k] = static_cast<uint8_t>(k);
    return Script(AInfo);
  }
  // The blue fill has to come before the red pixel, or it would cover it. One odd pixel in the
  // top-left corner is enough to show a flipped picture or swapped colour channels.
  int Canvas(TObject*, TCanvas* ACanvas, PInputFrameInfo AInfo)
  {
    ACanvas->Brush.Color = clBlue;
    ACanvas->FillRect(Rect(0, 0, AInfo->Width, AInfo->Height));
    ACanvas->SetPixels(0, 0, clRed);
    return Script(AInfo);
  }
  // Draws through the canvas of the device context, so dc and canvas input give the same picture
  // and share their expected pixels.
  int Dc(TObject* Sender, HDC ADC, PInputFrameInfo AInfo) { return Canvas(Sender, ADC->Canvas(), AInfo); }
  void Header(TObject*) { ++Headers; }
  void Close(TObject*) { ++Closes; }
  // All four read handlers are set at once; the input_type option of the opened input decides
  // which of them is called.
  void Attach(TFrameInputAdapter& A)
  {
    A.SetOnReadFrameDC(TReadFrameDCEvent(this, &TPictureSource::Dc));
    A.SetOnReadFrameYUV(TReadFrameDataEvent(this, &TPictureSource::Yuv));
    A.SetOnReadFrameBMP(TReadFrameDataEvent(this, &TPictureSource::Bmp));
    A.SetOnReadFrameCanvas(TReadFrameCanvasEvent(this, &TPictureSource::Canvas));
    A.SetOnReadHeader(TNotifyEvent(this, &TPictureSource::Header));
    A.SetOnReadClose(TNotifyEvent(this, &TPictureSource::Close));
  }
};

class FrameInput : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
    // Registration is repeated, so all the tests below run with the input registered twice.
    register_frameinput();
    register_frameinput();
    register_packetinput();
  }
  // gtest builds a fresh fixture for each test, so the 120 seconds count per test and not for the
  // whole suite.
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "frame input test"};
};

// A handler's later timestamp moves every following one; an earlier one is
// refused with a warning and the frame clock goes on.
TEST_F(FrameInput, YuvPicturesArriveWithTheirSizeFormatAndTimestamps)
{
  TFrameInputAdapter adapter(nullptr);
  TPictureSource source;
  // At 25 frames a second the step is 40000 microseconds. Request 2 is moved from 40000 to
  // 1000000, request 3 follows at 1040000, request 4 is proposed at 1080000 and answers 5, which
  // is refused, and request 5 continues at 1120000.
  source.Overrides = {-1, 1000000, -1, 5};
  source.Results = {0, 0, 0, 0, 0, AVERROR_EOF};
  source.Attach(adapter);
  TLogCapture capture;
  QxLogger()->SetLogLevel(llInfo);
  {
    // The inner block closes the input at its end, so the checks after it see the close event and
    // the cleared frame info while adapter and source still exist.
    TInput in;
    // Without input_type or pixel_format the input asks the YUV handler and delivers yuv420p.
    ASSERT_EQ(in.Open("frameinput", ObjectNumberText(&adapter), {{"video_size", "64x48"}, {"framerate", "25"}}), 0);
    EXPECT_EQ(source.Headers, 1);
    ASSERT_NE(adapter.FrameInfo(), nullptr);
    EXPECT_EQ(adapter.FrameInfo()->BytesPerFrame, 64 * 48 * 3 / 2);
    // Bits per pixel and bytes per line describe a packed bitmap. A planar picture has no single
    // row length, so both stay 0.
    EXPECT_EQ(adapter.FrameInfo()->BitsPerPixel, 0);
    EXPECT_EQ(adapter.FrameInfo()->BytesPerLine, 0);
    EXPECT_TRUE(in.Ctx->flags & AVFMT_FLAG_NOPARSE);
    EXPECT_EQ(in.Ctx->probesize, 0);
    ASSERT_EQ(in.Ctx->nb_streams, 1u);
    const AVStream* st = in.Ctx->streams[0];
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 1000000);
    EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(st->codecpar->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(st->codecpar->width, 64);
    EXPECT_EQ(st->codecpar->height, 48);
    // 4608 bytes a picture, 25 pictures a second, 8 bits a byte: 921600 bits a second.
    EXPECT_EQ(st->codecpar->bit_rate, int64_t{4608} * 25 * 8);
    // Compared as a value, so an equal fraction that is not reduced passes as well.
    EXPECT_EQ(av_cmp_q(st->avg_frame_rate, AVRational{25, 1}), 0);

    const int64_t expectPts[] = {0, 1000000, 1040000, 1080000, 1120000};
    AVCodecContext* dec = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_RAWVIDEO));
    ASSERT_GE(avcodec_parameters_to_context(dec, st->codecpar), 0);
    ASSERT_EQ(avcodec_open2(dec, nullptr, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0) << i;
      EXPECT_EQ(pkt->pts, expectPts[i]) << i;
      EXPECT_EQ(pkt->dts, expectPts[i]) << i;
      EXPECT_EQ(pkt->size, 4608);
      EXPECT_EQ(pkt->data[100], static_cast<uint8_t>((i + 1) * 7 + 100));
      // The packet is one whole picture to the raw decoder: the chroma
      // planes follow the luma plane.
      ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
      ASSERT_EQ(avcodec_receive_frame(dec, frame), 0);
      EXPECT_EQ(frame->width, 64);
      EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
      // The first byte of the second row of the V plane. Luma takes 3072 bytes and U 768, so V
      // starts at 3840 and its second row, 32 bytes on, at 3872. For frame 1 that is 3879, which
      // wraps to 39.
      EXPECT_EQ(frame->data[2][frame->linesize[2]], static_cast<uint8_t>((i + 1) * 7 + 64 * 48 * 5 / 4 + 32));
      av_frame_unref(frame);
      EXPECT_EQ(source.Seen[i].FrameNumber, i + 1);
      // The handler is told the timestamp that was really delivered before, an accepted override
      // included: the third request sees 1000000. The first has no predecessor and gets
      // AV_NOPTS_VALUE.
      EXPECT_EQ(source.Seen[i].LastTimeStamp, i == 0 ? AV_NOPTS_VALUE : expectPts[i - 1]);
      av_packet_unref(pkt);
    }
    // The refused override asked at 1080000, after 1040000.
    EXPECT_EQ(source.Seen[3].TimeStamp, 1080000);
    EXPECT_TRUE(capture.Has("invalid pts 5")) << capture.All();
    EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR_EOF);
    // Without a handler every read fails.
    adapter.SetOnReadFrameYUV(TReadFrameDataEvent());
    // The end of file before this is not remembered: the next read looks for a handler again and
    // fails with a plain -1.
    EXPECT_EQ(av_read_frame(in.Ctx, pkt), -1);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&dec);
  }
  EXPECT_EQ(source.Closes, 1);
  EXPECT_EQ(adapter.FrameInfo(), nullptr);
}

// Bitmap rows are bottom-up in memory; packets are top row first, padded
// rows and all, and for pal8 carry the handler's palette.
TEST_F(FrameInput, BitmapPicturesArriveTopRowFirst)
{
  struct TCase {
    const char* type;
    const char* pixfmt;
    int width, bits, bytesPerLine;
  };
  // Rows are padded to a multiple of four bytes: two bgr24 pixels take 6 and become 8, three take
  // 9 and become 12, five pal8 pixels become 8. Four gray8 pixels and three bgra pixels need no
  // padding.
  const TCase cases[] = {
      {"bmp", "bgr24", 2, 24, 8},  {"bmp", "pal8", 5, 8, 8},     {"bmp", "rgb555le", 3, 16, 8},
      {"bmp", "gray8", 4, 8, 4},   {"canvas", "bgra", 3, 32, 12}, {"canvas", "bgr24", 3, 24, 12},
      {"dc", "bgra", 3, 32, 12},       {"dc", "rgb555le", 3, 16, 8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.pixfmt);
    TFrameInputAdapter adapter(nullptr);
    TPictureSource source;
    source.Attach(adapter);
    const std::string size = std::to_string(c.width) + "x3";
    // Declared after the adapter and the source, so it is destroyed first. An open input holds its
    // adapter, and the adapter's destructor would otherwise wait for a close that could not come.
    TInput in;
    ASSERT_EQ(in.Open("frameinput", ObjectNumberText(&adapter), {{"video_size", size.c_str()}, {"input_type", c.type},
                                                   {"pixel_format", c.pixfmt}}),
              0);
    EXPECT_EQ(in.Ctx->streams[0]->codecpar->format, av_get_pix_fmt(c.pixfmt));
    EXPECT_EQ(adapter.FrameInfo()->BitsPerPixel, c.bits);
    EXPECT_EQ(adapter.FrameInfo()->BytesPerLine, c.bytesPerLine);
    AVPacket* pkt = av_packet_alloc();
    for (int frame = 1; frame <= 2; ++frame) {
      ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0);
      ASSERT_EQ(pkt->size, c.bytesPerLine * 3);
      // ntsc: 1001000 / 30000 microseconds a frame, rounded.
      EXPECT_EQ(pkt->pts, frame == 1 ? 0 : 33367);
      if (std::string(c.type) == "bmp") {
        // The last byte of each row is looked at, which is padding wherever the row has any. In
        // frame 2 the three rows must end in 2, 3 and 4.
        for (int r = 0; r < 3; ++r)
          EXPECT_EQ(pkt->data[r * c.bytesPerLine + c.bytesPerLine - 1], frame + r) << "row " << r;
      } else if (std::string(c.pixfmt) == "rgb555le") {
        // 0RRRRRGG GGGBBBBB, little-endian: red top-left, blue after it.
        EXPECT_EQ(pkt->data[0] | pkt->data[1] << 8, 0x7C00);
        EXPECT_EQ(pkt->data[2] | pkt->data[3] << 8, 0x001F);
      } else {
        // Top-left red, the rest blue, in B G R order.
        const int bpp = c.bits / 8;
        EXPECT_EQ(pkt->data[0], 0);
        EXPECT_EQ(pkt->data[2], 255);
        EXPECT_EQ(pkt->data[bpp], 255);
        EXPECT_EQ(pkt->data[2 * c.bytesPerLine + bpp + 2], 0);
        // The first pixel of the bottom row must be blue: in an upside-down packet the red corner
        // would be here.
        EXPECT_EQ(pkt->data[2 * c.bytesPerLine], 255);
      }
      size_t palSize = 0;
      const uint8_t* pal = av_packet_get_side_data(pkt, AV_PKT_DATA_PALETTE, &palSize);
      EXPECT_EQ(pal != nullptr, std::string(c.pixfmt) == "pal8");
      if (pal) {
        EXPECT_EQ(palSize, 1024u);
        EXPECT_EQ(pal[1023], 255);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
}

// Read from another thread, the handlers run on the GUI thread while the
// switch is on, and on the reader's thread while it is off.
TEST_F(FrameInput, EventsCrossToTheGuiThreadWhenAsked)
{
  // The handlers' thread is the only thing expected to differ between the two rounds; pictures,
  // results and the close event stay the same.
  for (bool main : {true, false}) {
    SCOPED_TRACE(main);
    TFrameInputAdapter adapter(nullptr);
    adapter.SetTriggerEventInMainThread(main);
    TPictureSource source;
    source.Attach(adapter);
    auto reader = std::async(std::launch::async, [&] {
      // Lives inside the lambda, so the input is also closed on the reader's thread, before the
      // future becomes ready.
      TInput in;
      int ret = in.Open("frameinput", ObjectNumberText(&adapter), {{"video_size", "4x4"}, {"input_type", "canvas"},
                                                     {"pixel_format", "bgra"}});
      AVPacket* pkt = av_packet_alloc();
      // A failed open skips the loop and the first failed read ends it, so the value returned is
      // the first error, or 0.
      for (int i = 0; ret >= 0 && i < 2; ++i) {
        ret = av_read_frame(in.Ctx, pkt);
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      return ret;
    });
    // The GUI thread has to go on handling events here. Blocking in get() would leave a handler
    // sent to this thread waiting for ever, and the reader with it. The zero wait only asks
    // whether the reader has finished.
    ASSERT_TRUE(TestSupport::PumpUntil(
        [&] { return reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(reader.get(), 0);
    ASSERT_EQ(source.OnMainThread.size(), 2u);
    for (bool onMain : source.OnMainThread) EXPECT_EQ(onMain, main);
    EXPECT_EQ(source.Closes, 1);
  }
}

TEST_F(FrameInput, NegativeHandlerResultsReachTheReaderUnchanged)
{
  TFrameInputAdapter adapter(nullptr);
  TPictureSource source;
  // One result per read: try again, deliver, end of file.
  source.Results = {AVERROR(EAGAIN), 0, AVERROR_EOF};
  source.Attach(adapter);
  TInput in;
  ASSERT_EQ(in.Open("frameinput", ObjectNumberText(&adapter), {{"video_size", "8x8"}, {"input_type", "bmp"},
                                                 {"pixel_format", "bgr24"}, {"framerate", "10"}}),
            0);
  AVPacket* pkt = av_packet_alloc();
  EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR(EAGAIN));
  ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0);
  // The refused request took no time.
  EXPECT_EQ(pkt->pts, 0);
  av_packet_unref(pkt);
  EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR_EOF);
  av_packet_free(&pkt);
}

// A header that fails leaves the input closed and the named address unread.
TEST_F(FrameInput, BadInputsFailTheHeaderWithTheirMessage)
{
  TFrameInputAdapter adapter(nullptr);
  // A live object of another class: its number parses, but it must not be taken for a frame
  // adapter.
  TPacketInputAdapter packet(nullptr);
  const std::string goneUrl = GoneUrl<TFrameInputAdapter>();
  TPictureSource source;
  source.Attach(adapter);
  const std::string url = ObjectNumberText(&adapter);
  struct TCase {
    std::string url;
    TOpts options;
    int result;
    const char* message;
  };
  const int inval = AVERROR(EINVAL);
  // Text that is no plain number fails to parse; a number that names no live frame adapter is
  // invalid. For the huge sizes, 40000 * 40000 * 4 is 6.4 billion bytes and the YUV picture 2.4
  // billion, both above the 2147483647 an int packet size can hold.
  const TCase cases[] = {
      {"frames", {{"video_size", "8x8"}}, inval,
       "Could not parse FrameInputAdapter: \"frames\", it should be address of FrameInputAdapter"},
      {"-" + url, {{"video_size", "8x8"}}, inval, "Could not parse FrameInputAdapter"},
      {"0", {{"video_size", "8x8"}}, inval, "Invalid FrameInputAdapter"},
      {goneUrl, {{"video_size", "8x8"}}, inval, "Invalid FrameInputAdapter"},
      {ObjectNumberText(&packet), {{"video_size", "8x8"}}, inval, "Invalid FrameInputAdapter"},
      {url, {}, inval, "Invalid frame size"},
      {url, {{"video_size", "8x8"}, {"input_type", "Canvas"}}, inval,
       "Invalid frame input type: \"Canvas\", it should be one of canvas/bmp/dc/yuv"},
      {url, {{"video_size", "8x8"}, {"framerate", "fast"}}, inval, "Could not parse framerate \"fast\"."},
      {url, {{"video_size", "wide"}}, inval, "Couldn't parse video size."},
      {url, {{"video_size", "8x8"}, {"pixel_format", "nonesuch"}}, inval, "Unknown pixel format requested"},
      {url, {{"video_size", "8x8"}, {"input_type", "bmp"}}, inval,
       "Invalid pixel format for canvas/bmp/dc input, should be one of gray8/pal8/rgb555le/bgr24/bgra"},
      // Pictures that no packet can hold.
      {url, {{"video_size", "40000x40000"}, {"input_type", "bmp"}, {"pixel_format", "bgra"}}, inval,
       "Invalid frame size"},
      {url, {{"video_size", "40000x40000"}}, AVERROR(EIO), "avpicture_get_size() failed"},
      {url, {{"video_size", "8x8"}, {"input_type", "dc"}, {"pixel_format", "rgb24"}}, inval,
       "Invalid pixel format for canvas/bmp/dc input"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each case, so a message left by an earlier case cannot satisfy this one.
    TLogCapture capture;
    QxLogger()->SetLogLevel(llInfo);
    TInput in;
    EXPECT_EQ(in.Open("frameinput", c.url, c.options), c.result);
    EXPECT_TRUE(capture.Has(c.message)) << capture.All();
  }
  // The header event belongs to a header that succeeded: it does not fire even in the cases where
  // the adapter was found and only an option was wrong.
  EXPECT_EQ(source.Headers, 0);
  // The close after a failed header reaches only an adapter that was found.
  int found = 0;
  // Adds one for each case whose address is exactly the adapter's. That is nine of the fourteen;
  // the one with a minus sign in front does not count.
  for (const TCase& c : cases) found += c.url == url;
  EXPECT_EQ(source.Closes, found);
  EXPECT_TRUE(source.Seen.empty());
  EXPECT_EQ(adapter.FrameInfo(), nullptr);
}

// An open input holds its adapter: destroying the adapter waits until the
// input is closed, and the close event still reaches a whole adapter.
TEST_F(FrameInput, DestroyingTheAdapterWaitsForTheInputUsingIt)
{
  using namespace std::chrono_literals;
  // On the heap, because another thread deletes it while this one still holds the input open.
  auto* adapter = new TFrameInputAdapter(nullptr);
  TPictureSource source;
  source.Attach(*adapter);
  TInput in;
  ASSERT_EQ(in.Open("frameinput", ObjectNumberText(adapter), {{"video_size", "8x8"}}), 0);
  auto destroyed = std::async(std::launch::async, [adapter] { delete adapter; });
  // A timeout is the expected outcome: the destructor is still waiting for the input.
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  // Closes by hand instead of at the end of the scope, since the destructor can only finish after
  // this. The call also sets in.Ctx to null.
  avformat_close_input(&in.Ctx);
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  // Exactly one close event, raised while the destructor was waiting; the destruction itself adds
  // none.
  EXPECT_EQ(source.Closes, 1);
}

} // namespace
} // namespace Mediora
