// Picture adjustments on the planes of a planar YUV picture, in place or
// into another buffer, in 16.16 fixed point. Brightness, contrast, hue and
// saturation are meant in -100..100, 0 leaving the picture unchanged (but
// see adjust_eq); hue 100 turns the chroma by half a circle. Strides are in
// bytes, sizes in pixels.
#pragma once

#include <cstdint>

namespace Mediora {

// Brightness and contrast of a luma plane. The neutral setting (0, 0) lowers
// every value by one, 0 staying 0.
void adjust_eq(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width, int height,
               int brightness, int contrast);
void adjust_eq(uint8_t* data, int stride, int width, int height, int brightness, int contrast);

// Hue (a turn of the U/V vector) and saturation (its length) of the two
// chroma planes.
void adjust_hue(uint8_t* dst_u, uint8_t* dst_v, int dst_stride, const uint8_t* src_u, const uint8_t* src_v,
                int src_stride, int width, int height, int hue, int saturation);
void adjust_hue(uint8_t* u, uint8_t* v, int stride, int width, int height, int hue, int saturation);

} // namespace Mediora
