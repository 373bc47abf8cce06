// Frame effects: the per-plane adjustment follows each stride and leaves the padding alone.
#include "Mediora/Components/QxFrameEffects.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Mediora;

namespace {

struct TEqCase {
  int Brightness, Contrast;
  uint8_t In, Out;
};

std::ostream& operator<<(std::ostream& os, const TEqCase& c)
{
  return os << "b=" << c.Brightness << " c=" << c.Contrast << " in=" << int(c.In) << " out=" << int(c.Out);
}

class AdjustEqTest : public ::testing::TestWithParam<TEqCase> {};

TEST_P(AdjustEqTest, MapsOneValue)
{
  const auto& c = GetParam();
  uint8_t src[1] = {c.In};
  uint8_t dst[1] = {0xAA};
  adjust_eq(dst, 1, src, 1, 1, 1, c.Brightness, c.Contrast);
  EXPECT_EQ(int(dst[0]), int(c.Out));
  adjust_eq(src, 1, 1, 1, c.Brightness, c.Contrast);
  EXPECT_EQ(int(src[0]), int(c.Out)) << "in place";
}

INSTANTIATE_TEST_SUITE_P(Table, AdjustEqTest, ::testing::Values(
    // Neutral: one lower, 0 stays 0.
    TEqCase{0, 0, 0, 0}, TEqCase{0, 0, 1, 0}, TEqCase{0, 0, 128, 127}, TEqCase{0, 0, 255, 254},
    // Contrast up doubles around the middle and clips at both ends.
    TEqCase{0, 100, 128, 127}, TEqCase{0, 100, 65, 1}, TEqCase{0, 100, 64, 0}, TEqCase{0, 100, 50, 0},
    TEqCase{0, 100, 200, 255},
    // Contrast down halves toward the middle; -100 flattens to grey.
    TEqCase{0, -50, 0, 63}, TEqCase{0, -50, 100, 113}, TEqCase{0, -50, 255, 190},
    TEqCase{0, -100, 0, 127}, TEqCase{0, -100, 255, 127},
    // Brightness lifts or lowers, clipping at 255 and 0.
    TEqCase{50, 0, 100, 227}, TEqCase{50, 0, 200, 255}, TEqCase{100, 0, 0, 255},
    TEqCase{-50, 0, 200, 71}, TEqCase{-50, 0, 100, 0}, TEqCase{-100, 0, 255, 0}));

struct THueCase {
  int Hue, Saturation;
  uint8_t U, V, OutU, OutV;
};

std::ostream& operator<<(std::ostream& os, const THueCase& c)
{
  return os << "hue=" << c.Hue << " sat=" << c.Saturation << " uv=" << int(c.U) << "," << int(c.V);
}

class AdjustHueTest : public ::testing::TestWithParam<THueCase> {};

TEST_P(AdjustHueTest, MapsOnePair)
{
  const auto& c = GetParam();
  uint8_t su[1] = {c.U}, sv[1] = {c.V};
  uint8_t du[1] = {0xAA}, dv[1] = {0xAA};
  adjust_hue(du, dv, 1, su, sv, 1, 1, 1, c.Hue, c.Saturation);
  EXPECT_EQ(int(du[0]), int(c.OutU));
  EXPECT_EQ(int(dv[0]), int(c.OutV));
  adjust_hue(su, sv, 1, 1, 1, c.Hue, c.Saturation);
  EXPECT_EQ(int(su[0]), int(c.OutU)) << "in place";
  EXPECT_EQ(int(sv[0]), int(c.OutV)) << "in place";
}

INSTANTIATE_TEST_SUITE_P(Table, AdjustHueTest, ::testing::Values(
    // Neutral leaves the chroma exactly as it was, the extremes included.
    THueCase{0, 0, 0, 255, 0, 255}, THueCase{0, 0, 255, 0, 255, 0}, THueCase{0, 0, 128, 128, 128, 128},
    THueCase{0, 0, 37, 201, 37, 201},
    // A quarter turn: (u, v) becomes (-v, u).
    THueCase{50, 0, 200, 128, 128, 200}, THueCase{50, 0, 128, 200, 56, 128},
    // Half a circle mirrors through the middle; -128 has no mirror and clips.
    THueCase{100, 0, 200, 60, 56, 196}, THueCase{100, 0, 0, 128, 255, 128},
    THueCase{-100, 0, 200, 60, 56, 196},
    // Saturation up doubles the distance from grey and clips at both ends.
    THueCase{0, 100, 138, 118, 148, 108}, THueCase{0, 100, 200, 56, 255, 0},
    // Saturation down shrinks toward grey, truncating; -100 is grey.
    THueCase{0, -50, 200, 56, 164, 92}, THueCase{0, -100, 0, 255, 128, 128}));

TEST(AdjustPlanes, RowsFollowEachStrideAndLeavePaddingAlone)
{
  constexpr int W = 3, H = 2, SrcStride = 5, DstStride = 4;
  const std::vector<uint8_t> src = {10, 20, 30, 99, 99, 40, 50, 60, 99, 99};
  std::vector<uint8_t> dst(DstStride * H, 0xEE);
  adjust_eq(dst.data(), DstStride, src.data(), SrcStride, W, H, 0, 0);
  EXPECT_EQ(dst, (std::vector<uint8_t>{9, 19, 29, 0xEE, 39, 49, 59, 0xEE}));

  std::vector<uint8_t> u = {200, 200, 200, 7, 56, 56, 56, 7}, v = {128, 128, 128, 7, 128, 128, 128, 7};
  adjust_hue(u.data(), v.data(), 4, W, H, 100, 0);
  EXPECT_EQ(u, (std::vector<uint8_t>{56, 56, 56, 7, 200, 200, 200, 7}));
  EXPECT_EQ(v, (std::vector<uint8_t>{128, 128, 128, 7, 128, 128, 128, 7}));
}

TEST(AdjustPlanes, EmptyAreaWritesNothing)
{
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  adjust_eq(a, 4, 0, 1, 0, 100);
  adjust_eq(a, 4, 4, 0, 0, 100);
  adjust_hue(a, b, 4, 0, 1, 50, 50);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{5, 6, 7, 8}));
}

} // namespace
