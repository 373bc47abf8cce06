/*
 * Recomputes picture planes byte by byte, with fixed-point factors worked out once per call. Luma
 * values are scaled and shifted by an offset; each U/V pair is turned and scaled as a vector. The
 * in-place overloads pass the same plane as source and target, which works because a result
 * depends only on bytes at its own position.
 */
#include "Mediora/Components/QxFrameEffects.h"

#include <cmath>
#include <numbers>

namespace Mediora {

namespace {

uint8_t Clamp255(int64_t value) { return value < 0 ? 0 : value > 255 ? 255 : static_cast<uint8_t>(value); }

} // namespace

void adjust_eq(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width, int height,
               int brightness, int contrast)
{
  // Wide intermediates: arguments far outside -100..100 must not overflow.
  const int32_t gain = static_cast<int32_t>((int64_t{contrast} + 100) * 65536 / 100);
  // Taking off gain >> 9, which is 128 times the gain, holds mid-grey still while contrast
  // changes. Brightness 0 with contrast 100 gives a gain of 131072 and an offset of 255 - 128 -
  // 256 = -129, so 128 becomes 256 - 129 = 127.
  const int64_t offset =
      (int64_t{brightness} + 100) * 511 / 200 - 128 - static_cast<int64_t>(static_cast<uint32_t>(gain) >> 9);
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src;
    uint8_t* d = dst;
    for (int x = 0; x < width; ++x) {
      // The product keeps its low 32 bits and is shifted as unsigned, so a
      // negative gain (contrast below -100) saturates rather than goes dark.
      const uint32_t scaled = (static_cast<uint32_t>(*s++) * static_cast<uint32_t>(gain)) >> 16;
      *d++ = Clamp255(static_cast<int64_t>(scaled) + offset);
    }
    src += src_stride;
    dst += dst_stride;
  }
}

void adjust_eq(uint8_t* data, int stride, int width, int height, int brightness, int contrast)
{
  adjust_eq(data, stride, data, stride, width, height, brightness, contrast);
}

void adjust_hue(uint8_t* dst_u, uint8_t* dst_v, int dst_stride, const uint8_t* src_u, const uint8_t* src_v,
                int src_stride, int width, int height, int hue, int saturation)
{
  const long double angle = hue * std::numbers::pi_v<long double> / 100;
  const long double factor = (saturation + 100) / 100.0L;
  // Hue 100 at saturation 0 gives s = 0 and c = -65536, so a U of 228 becomes (-6553600 + 8421376)
  // / 65536 = 28.
  const int64_t s = static_cast<int64_t>(std::floor(std::sin(angle) * 65536 * factor + 0.5L));
  const int64_t c = static_cast<int64_t>(std::floor(std::cos(angle) * 65536 * factor + 0.5L));
  constexpr int64_t kBias = 128 * 65536 + 32768;  // back to 0..255, rounded
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Both values are read before either is written: in place, the V result still needs the old
      // U.
      const int64_t u = src_u[x] - 128;
      const int64_t v = src_v[x] - 128;
      // Integer division truncates toward zero, as the fixed-point rule wants.
      dst_u[x] = Clamp255((c * u - s * v + kBias) / 65536);
      dst_v[x] = Clamp255((s * u + c * v + kBias) / 65536);
    }
    src_u += src_stride;
    src_v += src_stride;
    dst_u += dst_stride;
    dst_v += dst_stride;
  }
}

void adjust_hue(uint8_t* u, uint8_t* v, int stride, int width, int height, int hue, int saturation)
{
  adjust_hue(u, v, stride, u, v, stride, width, height, hue, saturation);
}

} // namespace Mediora
