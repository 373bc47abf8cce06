// The window side's tables and maths: where a picture lands in the window
// for each aspect setting, which texture a pixel format gets, which formats
// the video filters may produce for a renderer, and the YUV conversion.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <vector>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"

using namespace Mediora;
using namespace Mediora::PlayEngine;

namespace {

// Reaches the protected helpers of the window side.
class TProbe : public TQxPlayer {
public:
  using TQxPlayer::TQxPlayer;
  using TCustomPlayer::calculate_display_rect;
  using TCustomPlayer::choose_sdl_yuv_mode;
  using TCustomPlayer::display_aspect;
  using TCustomPlayer::sdl_format_for_pix_fmt;
  using TCustomPlayer::target_formats_of;
};

class VideoDisplayTest : public ::testing::Test {
protected:
  // GoogleTest runs this once for each suite built on the fixture, before its first test. The
  // tests call library functions through Bound, which need the libraries loaded.
  static void SetUpTestSuite()
  {
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
};

struct TRectCase {
  const char* name;
  int scr_w, scr_h, pic_w, pic_h;
  AVRational sar;
  // 0 keeps the picture's own aspect, -1 takes the window's, and a positive value is forced in
  // place of both the picture's shape and its sample aspect.
  double aspect_ratio;   // the AspectRatio property
  SDL_Rect want;
};

void PrintTo(const TRectCase& c, std::ostream* os) { *os << c.name; }


// The picture takes the full height if the width that follows fits, otherwise the full width.
// 1280x720 at height 480 would be 853 wide, so it becomes 640x360 with bars of (480 - 360) / 2 =
// 60. A sample aspect of 16:11 makes 352 columns count as 512, and 512:288 is 16:9 again. In the
// 641x479 window the width comes to about 638.7 and ends as the even 638, while the height stays
// at the window's 479.
const TRectCase CRectCases[] = {
    {"own aspect fills", 640, 480, 320, 240, {1, 1}, 0, {0, 0, 640, 480}},
    {"wide picture letterboxed", 640, 480, 1280, 720, {1, 1}, 0, {0, 60, 640, 360}},
    {"tall picture pillarboxed", 640, 480, 240, 320, {1, 1}, 0, {140, 0, 360, 480}},
    {"sample aspect widens", 640, 480, 352, 288, {16, 11}, 0, {0, 60, 640, 360}},
    {"unknown sample aspect is square", 640, 480, 320, 240, {0, 1}, 0, {0, 0, 640, 480}},
    {"forced 16:9 on a 4:3 picture", 640, 480, 320, 240, {1, 1}, 1.7777, {0, 60, 640, 360}},
    {"forced aspect ignores the sample aspect", 640, 480, 352, 288, {16, 11}, 2.0, {0, 80, 640, 320}},
    {"window's aspect stretches", 640, 480, 1280, 720, {1, 1}, -1, {0, 0, 640, 480}},
    {"window's aspect in a wide window", 800, 200, 320, 240, {1, 1}, -1, {0, 0, 800, 200}},
    {"odd window keeps even sizes", 641, 479, 320, 240, {1, 1}, 0, {1, 0, 638, 479}},
    {"tiny window still one pixel", 1, 1, 1920, 1080, {1, 1}, 0, {0, 0, 1, 1}},
};

// The base already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DisplayRectTest : public VideoDisplayTest, public ::testing::WithParamInterface<TRectCase> {};

TEST_P(DisplayRectTest, PictureLandsWhereTheAspectSays)
{
  const TRectCase& c = GetParam();
  SDL_Rect r{};
  // The property is first turned into a plain ratio: -1 in an 800x200 window becomes 4, which then
  // fills that window.
  TProbe::calculate_display_rect(r, 0, 0, c.scr_w, c.scr_h, c.pic_w, c.pic_h, c.sar,
                                 TProbe::display_aspect(c.aspect_ratio, c.scr_w, c.scr_h));
  EXPECT_EQ(r.x, c.want.x);
  EXPECT_EQ(r.y, c.want.y);
  EXPECT_EQ(r.w, c.want.w);
  EXPECT_EQ(r.h, c.want.h);
  // Centred: the bars on both sides differ by at most one pixel.
  EXPECT_LE(std::abs((c.scr_w - r.x - r.w) - r.x), 1);
  EXPECT_LE(std::abs((c.scr_h - r.y - r.h) - r.y), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayRectTest, ::testing::ValuesIn(CRectCases),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "forced 16:9 on a 4:3 picture" becomes
                           // "forced_16_9_on_a_4_3_picture". Case names must still differ after
                           // this. The cast matters because isalnum is undefined for negative char
                           // values.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(VideoDisplayTest, DisplayRectHonoursTheWindowOrigin)
{
  SDL_Rect r{};
  // The letterbox bar of 60 is added to the origin: y is 20 + 60 = 80, while x stays at 10 because
  // the picture fills the width.
  TProbe::calculate_display_rect(r, 10, 20, 640, 480, 1280, 720, {1, 1}, 0);
  EXPECT_EQ(r.x, 10);
  EXPECT_EQ(r.y, 80);
}

TEST_F(VideoDisplayTest, WindowAspectWithoutAWindowSizeFallsBackToThePicture)
{
  // With no width there is no ratio to take, and 0 stands for the picture's own aspect.
  EXPECT_EQ(TProbe::display_aspect(-1, 0, 480), 0);
  EXPECT_EQ(TProbe::display_aspect(0, 640, 480), 0);
  EXPECT_DOUBLE_EQ(TProbe::display_aspect(2.35, 640, 480), 2.35);
}

TEST_F(VideoDisplayTest, EveryTableFormatGetsItsTextureAndAlphaBlends)
{
  // Pins the table's size, so adding or removing an entry fails here and leads to the list of
  // alpha formats below.
  ASSERT_EQ(std::size(sdl_texture_format_map), 19u);
  for (const TTextureFormatEntry& e : sdl_texture_format_map) {
    uint32_t fmt = 0;
    // Starts as a value no case expects, so a call that leaves blend unset fails.
    SDL_BlendMode blend = SDL_BLENDMODE_INVALID;
    TProbe::sdl_format_for_pix_fmt(e.format, fmt, blend);
    EXPECT_EQ(fmt, e.texture_fmt) << Mediora::Bound::av_get_pix_fmt_name(e.format);
    const bool alpha = e.format == AV_PIX_FMT_ARGB || e.format == AV_PIX_FMT_RGBA || e.format == AV_PIX_FMT_ABGR ||
                       e.format == AV_PIX_FMT_BGRA;
    EXPECT_EQ(blend, alpha ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE) << Mediora::Bound::av_get_pix_fmt_name(e.format);
  }
  // The table says which byte is which: the library names bytes in memory
  // order, SDL names bits of a native word (little-endian here).
  uint32_t fmt = 0;
  SDL_BlendMode blend;
  // The bytes B, G, R, A in memory read as the little-endian word 0xAARRGGBB, which SDL calls
  // ARGB8888.
  TProbe::sdl_format_for_pix_fmt(AV_PIX_FMT_BGRA, fmt, blend);
  EXPECT_EQ(fmt, uint32_t(SDL_PIXELFORMAT_ARGB8888));
  // NV12 has no texture here. fmt still holds ARGB8888 from the call above, so this also shows
  // that the outputs are reset for an unknown format.
  TProbe::sdl_format_for_pix_fmt(AV_PIX_FMT_NV12, fmt, blend);
  EXPECT_EQ(fmt, uint32_t(SDL_PIXELFORMAT_UNKNOWN));
  EXPECT_EQ(blend, SDL_BLENDMODE_NONE);
}

TEST_F(VideoDisplayTest, TargetFormatsFollowTheRendererOrderAndSkipUnknownOnes)
{
  SDL_RendererInfo info{};
  const uint32_t offered[] = {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_NV12, SDL_PIXELFORMAT_IYUV,
                              SDL_PIXELFORMAT_ABGR8888, SDL_PIXELFORMAT_YV12, SDL_PIXELFORMAT_RGB888};
  info.num_texture_formats = std::size(offered);
  std::copy(std::begin(offered), std::end(offered), info.texture_formats);
  // One place more than the formats themselves, for the closing AV_PIX_FMT_NONE.
  AVPixelFormat formats[TARGET_FORMAT_COUNT + 1];
  int n = TProbe::target_formats_of(info, formats);
  // n does not count the terminator, so n + 1 entries are copied to compare it too. Of the six
  // offered formats NV12 and YV12 drop out, and the other four keep the renderer's order.
  std::vector<AVPixelFormat> got(formats, formats + n + 1);
  EXPECT_EQ(got, (std::vector<AVPixelFormat>{AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGBA, AV_PIX_FMT_BGR0,
                                             AV_PIX_FMT_NONE}));

  // The array still holds the six entries, so only the count may decide; even an empty result must
  // be terminated.
  info.num_texture_formats = 0;
  EXPECT_EQ(TProbe::target_formats_of(info, formats), 0);
  EXPECT_EQ(formats[0], AV_PIX_FMT_NONE);
}

struct TYuvCase {
  AVPixelFormat format;
  AVColorRange range;
  AVColorSpace space;
  SDL_YUV_CONVERSION_MODE want;
};

// The pixel format comes before both: BGRA stays automatic despite its full range. For the YUV
// formats full range wins over BT709, and an unspecified range leaves the choice to the colour
// space.
TEST_F(VideoDisplayTest, YuvConversionFollowsRangeThenColourSpace)
{
  const TYuvCase cases[] = {
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, SDL_YUV_CONVERSION_JPEG},
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, SDL_YUV_CONVERSION_BT709},
      {AV_PIX_FMT_YUYV422, AVCOL_RANGE_MPEG, AVCOL_SPC_BT470BG, SDL_YUV_CONVERSION_BT601},
      {AV_PIX_FMT_UYVY422, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_SMPTE170M, SDL_YUV_CONVERSION_BT601},
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED, SDL_YUV_CONVERSION_AUTOMATIC},
      {AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, SDL_YUV_CONVERSION_AUTOMATIC},
  };
  for (const TYuvCase& c : cases) {
    AVFrame f{};
    f.format = c.format;
    f.color_range = c.range;
    f.colorspace = c.space;
    EXPECT_EQ(TProbe::choose_sdl_yuv_mode(&f), c.want)
        << Mediora::Bound::av_get_pix_fmt_name(c.format) << " " << c.range << " " << c.space;
  }
  EXPECT_EQ(TProbe::choose_sdl_yuv_mode(nullptr), SDL_YUV_CONVERSION_AUTOMATIC);
}

TEST_F(VideoDisplayTest, NothingOpenMapsToAnEmptyRectangle)
{
  TProbe player(nullptr);
  // No file was opened, so there is no picture to map onto. Only the size is checked, not the
  // position.
  TRect r = player.DisplayToActualRect(Rect(10, 10, 100, 100));
  EXPECT_EQ(r.Width(), 0);
  EXPECT_EQ(r.Height(), 0);
}

} // namespace

// The unit's exported helpers.
TEST(PlayerUnitHelpers, RoundDownBlendAndWrap)
{
  // Odd values move towards zero, also below it: -3 gives -2, where clearing the lowest bit would
  // give -4.
  struct {
    int a, want;
  } even[] = {{0, 0}, {1, 0}, {2, 2}, {7, 6}, {-3, -2}};
  for (const auto& c : even) EXPECT_EQ(ForceEven(c.a), c.want) << c.a;

  // Full alpha takes the new value, none keeps the old, half is between; s
  // scales the old value up first (chroma planes of subsampled pictures).
  EXPECT_EQ(ALPHA_BLEND(255, 10, 200, 0), 200);
  EXPECT_EQ(ALPHA_BLEND(0, 10, 200, 0), 10);
  EXPECT_EQ(ALPHA_BLEND(128, 0, 255, 0), 128);
  // The scaling by s has to cancel out again: with alpha 0 and s of 2 the old 10 comes back as 10.
  EXPECT_EQ(ALPHA_BLEND(0, 10, 0, 2), 10);

  // The result stays within 0 to b - 1 for a negative a as well: -9 mod 8 is 7, where the %
  // operator gives -1.
  struct {
    int a, b, want;
  } mods[] = {{5, 3, 2}, {-1, 8, 7}, {0, 8, 0}, {-9, 8, 7}};
  for (const auto& c : mods) EXPECT_EQ(compute_mod(c.a, c.b), c.want) << c.a << " mod " << c.b;
}
