// Conversion between decoded pictures of any pixel format, a packed BGR
// buffer and a bitmap.
//
// The layout of the packed buffer follows the bitmap's pixel format:
//   pf8bit  8 bits  AV_PIX_FMT_BGR8       pf24bit 24 bits AV_PIX_FMT_BGR24
//   pf15bit 16 bits AV_PIX_FMT_BGR555LE   pf32bit 32 bits AV_PIX_FMT_BGRA
//   pf16bit 16 bits AV_PIX_FMT_BGR565LE
// The buffer's rows are packed (alignment 1); the bitmap's rows are padded to
// 4 bytes and stored bottom-up, and each side is walked with its own row
// size. The buffer and the two scaler contexts (one toward the buffer, one
// back) are kept across calls; the buffer only grows.
//
// A conversion into the bitmap writes the bitmap's rows directly where the
// layouts allow it (16 bits or more, a width that is a multiple of 16 pixels,
// bitmap rows as long as the buffer's), top row first with a negative
// row size. The bitmap then holds the only copy of the picture: RGBToBitmap
// has nothing to copy, and the buffer is filled from the bitmap when it is
// next needed (BitmapToRGB, RGBToPicture, RGBPicture, DIB).
//
// A converter is used by one thread at a time. The bitmap's scan-line address
// is fetched on the GUI thread (MySynchronize) once per transfer between the
// buffer and the bitmap, or per conversion straight into the bitmap; the
// pixels are then written on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Mediora/Platform/Graphics.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/SysCore.h"

struct SwsContext;

namespace Mediora {

// pf8bit..pf32bit of the framework's pixel formats.
using TBMPPixelFormat = TPixelFormat;

// Describes the packed buffer as the system's bitmap record does.
struct TBitmapRecord {
  int32_t bmType = 0;
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0;
  uint16_t bmPlanes = 0;
  uint16_t bmBitsPixel = 0;
  void* bmBits = nullptr;
};

class TFormatConverter : public TObject {
public:
  TFormatConverter();
  ~TFormatConverter() override;
  TFormatConverter(const TFormatConverter&) = delete;
  TFormatConverter& operator=(const TFormatConverter&) = delete;

  TBitmap* Bitmap() const { return FBitmap.get(); }
  // 8, 16, 24 or 32 (15 reads back as 16).
  int BitsPixel() const { return FBitsPixel; }
  // 8, 15, 16, 24 or 32; anything else raises "Invalid BitsPixel %d" and
  // changes nothing.
  void SetBitsPixel(int Value);
  TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
  // pf8bit..pf32bit; anything else raises "Invalid PixelFormat %d".
  void SetBMPPixFmt(TPixelFormat Value);
  // Both describe the packed buffer, filling it from the bitmap first when
  // the last conversion went straight into the bitmap.
  const TBitmapRecord* DIB();
  TAVPicture* RGBPicture();
  // Nil until a conversion into the buffer succeeded, then RGBPicture.
  TAVPicture* RGBPictureRef() const { return FRGBPictureRef; }
  AVPixelFormat AVPixFmt() const { return FAVPixFmt; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int sws_flags() const { return Fsws_flags; }
  void Setsws_flags(int Value) { Fsws_flags = Value; }

  // Converts a picture into the buffer (and into the bitmap with AToBitmap).
  // False with LastErrMsg when no scaler context can be made.
  bool PictureToRGB(const uint8_t* const AData[], const int ALineSize[], AVPixelFormat APixFmt, int AWidth,
                    int AHeight, bool AToBitmap);
  // Copy between the buffer and the bitmap; a buffer that holds no picture
  // fails the assertion.
  void RGBToBitmap();
  void BitmapToRGB();
  // Converts the buffer into the caller's picture.
  bool RGBToPicture(uint8_t* const AData[], const int ALineSize[], AVPixelFormat APixFmt, int AWidth, int AHeight);

private:
  void ResetFormat();
  bool ReserveBuffer(int ASize);
  // Scales into the bitmap's rows when the layouts allow it; False leaves
  // the conversion to the buffer.
  bool ScaleIntoBitmap(const uint8_t* const AData[], const int ALineSize[], int AWidth, int AHeight);
  void FillBufferFromBitmap();
  // The bitmap's first (top) scan line and its row size, read on the GUI thread.
  void FetchScanLine(uint8_t*& AScanLine, int& AStride);

  AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  std::unique_ptr<TBitmap> FBitmap;
  TBMPPixelFormat FBMPPixFmt = TPixelFormat::pf32bit;
  TBitmapRecord FDIB;
  uint8_t* FRGBBuffer = nullptr;
  int FRGBBufSize = 0;
  TAVPicture FRGBPicture{};
  TAVPicture* FRGBPictureRef = nullptr;
  // The last conversion went straight into the bitmap; the buffer is stale.
  bool FPictureInBitmap = false;
  int Fsws_flags = 4;   // bicubic
  SwsContext* FtoRGB_convert_ctx = nullptr;
  SwsContext* FfromRGB_convert_ctx = nullptr;
  std::string FLastErrMsg;
};

} // namespace Mediora
