// The format converter: converting back, refused depths, transfers, the kept buffer, scan lines from a worker.
#include "Mediora/Runtime/QxFormatConvert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <tuple>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Platform/Threads.h"
#include "Watchdog.h"

// Inside the namespace, the library's names are the pack's procedure variables.
namespace Mediora {
using namespace Mediora::Bound;

namespace {

using namespace std::chrono_literals;

struct TFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;

TFramePtr MakeFrame(AVPixelFormat format, int width, int height)
{
  TFramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 32) < 0) return nullptr;
  return f;
}

// A yuv420p picture with gradients in every plane.
TFramePtr TestPicture(int width, int height)
{
  TFramePtr f = MakeFrame(AV_PIX_FMT_YUV420P, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(16 + (x * 7 + y * 11) % 220);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < (height + 1) / 2; ++y)
      for (int x = 0; x < (width + 1) / 2; ++x)
        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(p == 1 ? 40 + x * 9 % 180 : 200 - y * 13 % 170);
  return f;
}

// The reference buffers are made like the converter's: from the library's
// allocator (the scaler picks its code paths by alignment) with a zeroed pad
// behind the picture (at odd widths the scaler reads one pixel past the last
// row).
struct TAVFree {
  void operator()(uint8_t* p) const { av_free(p); }
};
struct TPacked {
  std::unique_ptr<uint8_t, TAVFree> Data;
  size_t Size = 0;
  const uint8_t* data() const { return Data.get(); }
  size_t size() const { return Size; }
};

// What the library itself makes of the same conversion into a packed buffer.
TPacked DirectToPacked(const AVFrame* src, AVPixelFormat to)
{
  TPacked out;
  out.Size = static_cast<size_t>(av_image_get_buffer_size(to, src->width, src->height, 1));
  out.Data.reset(static_cast<uint8_t*>(av_mallocz(out.Size + 1024)));
  uint8_t* data[4];
  int linesize[4];
  av_image_fill_arrays(data, linesize, out.Data.get(), to, src->width, src->height, 1);
  SwsContext* ctx = sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format), src->width,
                                   src->height, to, SWS_BICUBIC, nullptr, nullptr, nullptr);
  sws_scale(ctx, src->data, src->linesize, 0, src->height, data, linesize);
  sws_freeContext(ctx);
  return out;
}

TFramePtr DirectFromPacked(const TPacked& packed, AVPixelFormat from, int width, int height)
{
  uint8_t* data[4];
  int linesize[4];
  av_image_fill_arrays(data, linesize, packed.data(), from, width, height, 1);
  TFramePtr out = MakeFrame(AV_PIX_FMT_YUV420P, width, height);
  SwsContext* ctx =
    sws_getContext(width, height, from, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  sws_scale(ctx, data, linesize, 0, height, out->data, out->linesize);
  sws_freeContext(ctx);
  return out;
}

bool SamePlanes(const AVFrame* a, const AVFrame* b)
{
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (a->width + 1) / 2 : a->width;
    const int h = p ? (a->height + 1) / 2 : a->height;
    for (int y = 0; y < h; ++y)
      if (std::memcmp(a->data[p] + y * a->linesize[p], b->data[p] + y * b->linesize[p], static_cast<size_t>(w)) != 0)
        return false;
  }
  return true;
}

} // namespace

class FormatConverter : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
  }
};

struct TDepth {
  int bits;
  TPixelFormat bitmapFormat;
  AVPixelFormat packed;
  int bytesPerPixel;
};

void PrintTo(const TDepth& d, std::ostream* os) { *os << d.bits << " bits"; }

struct TGeometry {
  int width, height;
};

class FormatConverterDepth : public FormatConverter,
                             public ::testing::WithParamInterface<std::tuple<TDepth, TGeometry>> {};

// An odd width leaves rows that are not a multiple of 4 bytes at every depth
// below 32 bits, so the bitmap's padded rows and the buffer's packed rows
// differ in length. Widths that are a multiple of 16 are scaled straight
// into the bitmap's rows; other even widths are where the scaler's vector
// code runs past a row's end, which must not reach a neighbouring row or leave
// the bitmap. Odd and even heights take different paths through the scaler.
TEST_P(FormatConverterDepth, PicturesGoToTheBitmapAndBackLikeTheLibraryConvertsThem)
{
  const auto [d, g] = GetParam();
  const int W = g.width, H = g.height;
  TFramePtr picture = TestPicture(W, H);
  TFormatConverter conv;
  conv.SetBitsPixel(d.bits);
  EXPECT_EQ(conv.AVPixFmt(), d.packed);
  EXPECT_EQ(conv.Bitmap()->PixelFormat(), d.bitmapFormat);

  ASSERT_TRUE(conv.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, W, H, true)) << conv.LastErrMsg();
  const TPacked expected = DirectToPacked(picture.get(), d.packed);
  const int rowBytes = W * d.bytesPerPixel;
  TBitmap* bmp = conv.Bitmap();
  ASSERT_EQ(bmp->Width(), W);
  ASSERT_EQ(bmp->Height(), H);
  for (int y = 0; y < H; ++y)
    EXPECT_EQ(std::memcmp(bmp->ScanLine(y), expected.data() + y * rowBytes, static_cast<size_t>(rowBytes)), 0)
        << "row " << y;

  ASSERT_EQ(conv.RGBPictureRef(), conv.RGBPicture());
  EXPECT_EQ(conv.DIB()->bmWidth, W);
  EXPECT_EQ(conv.DIB()->bmHeight, H);
  EXPECT_EQ(conv.DIB()->bmWidthBytes, rowBytes);
  EXPECT_EQ(conv.DIB()->bmBitsPixel, d.bytesPerPixel * 8);
  EXPECT_EQ(conv.DIB()->bmBits, conv.RGBPicture()->data[0]);
  EXPECT_EQ(std::memcmp(conv.RGBPicture()->data[0], expected.data(), expected.size()), 0);

  // Back from the bitmap into a cleared buffer, then into a picture.
  std::memset(conv.RGBPicture()->data[0], 0, expected.size());
  conv.BitmapToRGB();
  EXPECT_EQ(std::memcmp(conv.RGBPicture()->data[0], expected.data(), expected.size()), 0);
  TFramePtr back = MakeFrame(AV_PIX_FMT_YUV420P, W, H);
  ASSERT_TRUE(conv.RGBToPicture(back->data, back->linesize, AV_PIX_FMT_YUV420P, W, H)) << conv.LastErrMsg();
  TFramePtr direct = DirectFromPacked(expected, d.packed, W, H);
  EXPECT_TRUE(SamePlanes(back.get(), direct.get()));
}

INSTANTIATE_TEST_SUITE_P(
  Depths, FormatConverterDepth,
  ::testing::Combine(::testing::Values(TDepth{8, TPixelFormat::pf8bit, AV_PIX_FMT_BGR8, 1},
                                       TDepth{15, TPixelFormat::pf15bit, AV_PIX_FMT_BGR555LE, 2},
                                       TDepth{16, TPixelFormat::pf16bit, AV_PIX_FMT_BGR565LE, 2},
                                       TDepth{24, TPixelFormat::pf24bit, AV_PIX_FMT_BGR24, 3},
                                       TDepth{32, TPixelFormat::pf32bit, AV_PIX_FMT_BGRA, 4}),
                     ::testing::Values(TGeometry{33, 17}, TGeometry{40, 17}, TGeometry{40, 18}, TGeometry{48, 17},
                                       TGeometry{48, 18})),
  [](const auto& info) {
    const TDepth& d = std::get<0>(info.param);
    const TGeometry& g = std::get<1>(info.param);
    return "Bits" + std::to_string(d.bits) + "_" + std::to_string(g.width) + "x" + std::to_string(g.height);
  });

// After a conversion straight into the bitmap the buffer still holds an
// older picture; converting back must take the bitmap's, also when a handler
// resized the bitmap or changed its format.
TEST_F(FormatConverter, ConvertingBackUsesWhatTheBitmapHolds)
{
  constexpr int W = 48, H = 18;
  TFramePtr older = TestPicture(W, H);
  for (int y = 0; y < H; ++y) std::memset(older->data[0] + y * older->linesize[0], 200, W);
  TFramePtr picture = TestPicture(W, H);
  const TPacked expected = DirectToPacked(picture.get(), AV_PIX_FMT_BGRA);
  TFramePtr back = MakeFrame(AV_PIX_FMT_YUV420P, W, H);

  TFormatConverter conv;
  ASSERT_TRUE(conv.PictureToRGB(older->data, older->linesize, AV_PIX_FMT_YUV420P, W, H, false));
  ASSERT_TRUE(conv.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, W, H, true));
  ASSERT_TRUE(conv.RGBToPicture(back->data, back->linesize, AV_PIX_FMT_YUV420P, W, H));
  EXPECT_TRUE(SamePlanes(back.get(), DirectFromPacked(expected, AV_PIX_FMT_BGRA, W, H).get()));

  // A handler keeps the top-left 16 x 10 pixels: the rest reads back black.
  ASSERT_TRUE(conv.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, W, H, true));
  conv.Bitmap()->SetSize(16, 10);
  conv.BitmapToRGB();
  const uint8_t* rgb = conv.RGBPicture()->data[0];
  for (int y = 0; y < H; ++y) {
    SCOPED_TRACE(y);
    const size_t kept = y < 10 ? 16 * 4 : 0;
    EXPECT_EQ(std::memcmp(rgb + y * W * 4, expected.data() + y * W * 4, kept), 0);
    const std::vector<uint8_t> zeros(W * 4 - kept, 0);
    EXPECT_EQ(std::memcmp(rgb + y * W * 4 + kept, zeros.data(), zeros.size()), 0);
  }

  // An emptied bitmap reads back all black.
  ASSERT_TRUE(conv.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, W, H, true));
  conv.Bitmap()->SetSize(0, 0);
  ASSERT_TRUE(conv.RGBToPicture(back->data, back->linesize, AV_PIX_FMT_YUV420P, W, H));
  const TPacked zeros{std::unique_ptr<uint8_t, TAVFree>(static_cast<uint8_t*>(av_mallocz(W * H * 4 + 1024))),
                      static_cast<size_t>(W * H * 4)};
  EXPECT_TRUE(SamePlanes(back.get(), DirectFromPacked(zeros, AV_PIX_FMT_BGRA, W, H).get()));

  // A handler turned the bitmap into 24 bits: the next conversion must not
  // write 32-bit rows into it.
  conv.Bitmap()->SetSize(W, H);
  conv.Bitmap()->SetPixelFormat(TPixelFormat::pf24bit);
  ASSERT_TRUE(conv.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, W, H, true));
  EXPECT_EQ(conv.Bitmap()->BytesPerLine(), W * 3);
  for (int y = 0; y < H; ++y)
    EXPECT_EQ(std::memcmp(conv.Bitmap()->ScanLine(y), expected.data() + y * W * 4, W * 3), 0) << "row " << y;
}

TEST_F(FormatConverter, DepthsOutsideTheTableAreRefusedAndChangeNothing)
{
  TFormatConverter conv;
  EXPECT_EQ(conv.BitsPixel(), 32);
  EXPECT_EQ(conv.Bitmap()->AlphaFormat(), TAlphaFormat::afDefined);
  for (int bits : {12, 0, -8, 48}) {
    try {
      conv.SetBitsPixel(bits);
      ADD_FAILURE() << bits << " was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "Invalid BitsPixel " + std::to_string(bits));
    }
  }
  EXPECT_EQ(conv.BitsPixel(), 32);
  EXPECT_EQ(conv.BMPPixFmt(), TPixelFormat::pf32bit);
  try {
    conv.SetBMPPixFmt(TPixelFormat::pfDevice);
    ADD_FAILURE() << "pfDevice was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Invalid PixelFormat 0");
  }
  conv.SetBitsPixel(15);
  EXPECT_EQ(conv.BitsPixel(), 16);
  EXPECT_EQ(conv.BMPPixFmt(), TPixelFormat::pf15bit);
}

TEST_F(FormatConverter, TransfersNeedAConvertedPicture)
{
  TFormatConverter conv;
  EXPECT_THROW(conv.RGBToBitmap(), EAssertionFailed);
  EXPECT_THROW(conv.BitmapToRGB(), EAssertionFailed);
  TFramePtr picture = TestPicture(16, 16);
  // No format, a format the scaler cannot read, no size: no conversion.
  for (auto [format, width] : {std::pair{AV_PIX_FMT_NONE, 16}, std::pair{AV_PIX_FMT_VAAPI, 16},
                               std::pair{AV_PIX_FMT_YUV420P, 0}}) {
    EXPECT_FALSE(conv.PictureToRGB(picture->data, picture->linesize, format, width, 16, true));
    EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the toRGB conversion context");
    EXPECT_EQ(conv.RGBPictureRef(), nullptr);
  }
  EXPECT_THROW(conv.RGBToPicture(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, 16, 16), EAssertionFailed);
  ASSERT_TRUE(conv.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, 16, 16, true));
  EXPECT_FALSE(conv.RGBToPicture(picture->data, picture->linesize, AV_PIX_FMT_NONE, 16, 16));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the fromRGB conversion context");
}

TEST_F(FormatConverter, TheBufferIsKeptForSmallerPictures)
{
  TFormatConverter conv;
  TFramePtr big = TestPicture(640, 480);
  ASSERT_TRUE(conv.PictureToRGB(big->data, big->linesize, AV_PIX_FMT_YUV420P, 640, 480, false));
  EXPECT_EQ(conv.DIB()->bmWidthBytes, 2560);
  EXPECT_EQ(conv.DIB()->bmBitsPixel, 32);
  uint8_t* buffer = conv.RGBPicture()->data[0];
  TFramePtr small = TestPicture(320, 240);
  ASSERT_TRUE(conv.PictureToRGB(small->data, small->linesize, AV_PIX_FMT_YUV420P, 320, 240, true));
  EXPECT_EQ(conv.RGBPicture()->data[0], buffer);
  EXPECT_EQ(conv.DIB()->bmWidthBytes, 1280);
  EXPECT_EQ(conv.Bitmap()->Width(), 320);
}

// From a worker thread, the scan line is fetched on the GUI thread: the
// transfer waits until this thread serves its queue.
TEST_F(FormatConverter, AWorkerThreadFetchesTheScanLineOnTheGUIThread)
{
  TestSupport::TWatchdog watchdog(60s);
  ASSERT_TRUE(IsMainThread());
  TFormatConverter conv;
  TFramePtr picture = TestPicture(64, 48);
  auto worker = std::async(std::launch::async, [&] {
    return conv.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, 64, 48, true);
  });
  EXPECT_EQ(worker.wait_for(200ms), std::future_status::timeout);
  while (worker.wait_for(0ms) != std::future_status::ready) CheckSynchronize(10);
  EXPECT_TRUE(worker.get());
  const TPacked expected = DirectToPacked(picture.get(), AV_PIX_FMT_BGRA);
  EXPECT_EQ(std::memcmp(conv.Bitmap()->ScanLine(47), expected.data() + 47 * 256, 256), 0);
}

} // namespace Mediora
