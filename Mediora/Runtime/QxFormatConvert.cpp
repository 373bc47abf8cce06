#include "Mediora/Runtime/QxFormatConvert.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

struct TFormatRow {
  TPixelFormat Format;
  int BitsPixel;
  AVPixelFormat AVFormat;
};

constexpr TFormatRow kFormats[] = {
  {TPixelFormat::pf8bit, 8, AV_PIX_FMT_BGR8},
  {TPixelFormat::pf15bit, 16, AV_PIX_FMT_BGR555LE},
  {TPixelFormat::pf16bit, 16, AV_PIX_FMT_BGR565LE},
  {TPixelFormat::pf24bit, 24, AV_PIX_FMT_BGR24},
  {TPixelFormat::pf32bit, 32, AV_PIX_FMT_BGRA},
};

const TFormatRow* RowOf(TPixelFormat format)
{
  for (const TFormatRow& row : kFormats)
    if (row.Format == format) return &row;
  return nullptr;
}

} // namespace

TFormatConverter::TFormatConverter() : FBitmap(std::make_unique<TBitmap>())
{
  FBitmap->Canvas()->Brush.Style = TBrushStyle::bsClear;
  ResetFormat();
}

TFormatConverter::~TFormatConverter()
{
  if (FRGBBuffer && av_free) av_free(FRGBBuffer);
  if (FtoRGB_convert_ctx && sws_freeContext) sws_freeContext(FtoRGB_convert_ctx);
  if (FfromRGB_convert_ctx && sws_freeContext) sws_freeContext(FfromRGB_convert_ctx);
}

void TFormatConverter::SetBitsPixel(int Value)
{
  if (Value == FBitsPixel) return;
  TPixelFormat format;
  switch (Value) {
    case 8: format = TPixelFormat::pf8bit; break;
    case 15: format = TPixelFormat::pf15bit; break;
    case 16: format = TPixelFormat::pf16bit; break;
    case 24: format = TPixelFormat::pf24bit; break;
    case 32: format = TPixelFormat::pf32bit; break;
    default: throw Exception(Format("Invalid BitsPixel %d", {Value}));
  }
  FBMPPixFmt = format;
  ResetFormat();
}

void TFormatConverter::SetBMPPixFmt(TPixelFormat Value)
{
  if (Value == FBMPPixFmt) return;
  if (!RowOf(Value)) throw Exception(Format("Invalid PixelFormat %d", {static_cast<int>(Value)}));
  FBMPPixFmt = Value;
  ResetFormat();
}

void TFormatConverter::ResetFormat()
{
  FDIB = TBitmapRecord{};
  FRGBPicture = TAVPicture{};
  FRGBPictureRef = nullptr;
  FPictureInBitmap = false;
  const TFormatRow* row = RowOf(FBMPPixFmt);
  FBitsPixel = row->BitsPixel;
  FAVPixFmt = row->AVFormat;
  FBitmap->SetPixelFormat(FBMPPixFmt);
  if (FBitsPixel == 32) FBitmap->SetAlphaFormat(TAlphaFormat::afDefined);
}

bool TFormatConverter::ReserveBuffer(int ASize)
{
  if (FRGBBuffer && FRGBBufSize >= ASize) return true;
  if (FRGBBuffer) av_free(FRGBBuffer);
  // Zeroed: at odd widths the scaler reads a pixel past the last row, which
  // then lies in the pad instead of in stale memory.
  FRGBBuffer = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(ASize)));
  FRGBBufSize = FRGBBuffer ? ASize : 0;
  return FRGBBuffer != nullptr;
}

bool TFormatConverter::PictureToRGB(const uint8_t* const AData[], const int ALineSize[], AVPixelFormat APixFmt,
                                    int AWidth, int AHeight, bool AToBitmap)
{
  FBitmap->SetSize(AWidth, AHeight);
  // The scaler aborts the process on some formats it cannot read, so those
  // are refused before it sees them.
  const int needed = sws_isSupportedInput(APixFmt) ? avpicture_get_size(FAVPixFmt, AWidth, AHeight, 1024) : -1;
  if (needed >= 0 && !ReserveBuffer(needed)) throw EOutOfMemory("Out of memory");
  if (needed >= 0) {
    avpicture_fill(&FRGBPicture, FRGBBuffer, FAVPixFmt, AWidth, AHeight);
    FtoRGB_convert_ctx = sws_getCachedContext(FtoRGB_convert_ctx, AWidth, AHeight, APixFmt, AWidth, AHeight,
                                              FAVPixFmt, Fsws_flags, nullptr, nullptr, nullptr);
  }
  FPictureInBitmap = false;
  if (needed < 0 || !FtoRGB_convert_ctx) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  const bool inBitmap = AToBitmap && ScaleIntoBitmap(AData, ALineSize, AWidth, AHeight);
  if (!inBitmap)
    sws_scale(FtoRGB_convert_ctx, AData, ALineSize, 0, AHeight, FRGBPicture.data, FRGBPicture.linesize);
  FRGBPictureRef = &FRGBPicture;
  FPictureInBitmap = inBitmap;
  FDIB = TBitmapRecord{0,
                       AWidth,
                       AHeight,
                       FRGBPicture.linesize[0],
                       1,
                       static_cast<uint16_t>(FBitsPixel),
                       FRGBPicture.data[0]};
  if (AToBitmap && !inBitmap) RGBToBitmap();
  return true;
}

// The scaler's vector code writes up to 16 pixels at a time and may run past
// a row's end. Walking a packed buffer top-down that lands on the next row,
// which is written afterwards; walking the bitmap's rows (bottom-up, so with
// a negative row size) it would land on the row above, already written, or
// past the top row, outside the bitmap. A width that is a multiple of 16
// pixels leaves nothing to run over. At 8 bits the scaler dithers, and its
// rows go through the buffer as they always did.
bool TFormatConverter::ScaleIntoBitmap(const uint8_t* const AData[], const int ALineSize[], int AWidth, int AHeight)
{
  if (FBitsPixel < 16 || AWidth % 16 != 0) return false;
  uint8_t* scanLine = nullptr;
  int stride = 0;
  FetchScanLine(scanLine, stride);
  // A handler may have changed the bitmap's format since the last call: its
  // rows must be as long as the buffer's.
  if (stride != FRGBPicture.linesize[0]) return false;
  uint8_t* const data[4] = {scanLine, nullptr, nullptr, nullptr};
  const int lineSize[4] = {-stride, 0, 0, 0};
  sws_scale(FtoRGB_convert_ctx, AData, ALineSize, 0, AHeight, data, lineSize);
  return true;
}

void TFormatConverter::FillBufferFromBitmap()
{
  if (FPictureInBitmap) BitmapToRGB();
}

const TBitmapRecord* TFormatConverter::DIB()
{
  FillBufferFromBitmap();
  return &FDIB;
}

TAVPicture* TFormatConverter::RGBPicture()
{
  FillBufferFromBitmap();
  return &FRGBPicture;
}

void TFormatConverter::FetchScanLine(uint8_t*& AScanLine, int& AStride)
{
  MySynchronize([&] {
    AScanLine = FBitmap->ScanLine(0);
    AStride = FBitmap->BytesPerLine();
  });
}

// The buffer's rows are packed and run top-down; the bitmap's are padded and
// run bottom-up, so ScanLine(r) lies r strides below ScanLine(0). A handler
// may have resized the bitmap: only what both sides hold is copied.
void TFormatConverter::RGBToBitmap()
{
  MEDIORA_ASSERT(FRGBPictureRef != nullptr);
  if (FPictureInBitmap) return;   // the bitmap holds the picture itself
  uint8_t* scanLine = nullptr;
  int stride = 0;
  FetchScanLine(scanLine, stride);
  const int lineSize = FRGBPicture.linesize[0];
  const int rows = std::min(FBitmap->Height(), FDIB.bmHeight);
  const size_t rowBytes = static_cast<size_t>(std::min(stride, lineSize));
  for (int r = 0; r < rows; ++r)
    std::memcpy(scanLine - static_cast<ptrdiff_t>(r) * stride,
                FRGBPicture.data[0] + static_cast<ptrdiff_t>(r) * lineSize, rowBytes);
}

void TFormatConverter::BitmapToRGB()
{
  MEDIORA_ASSERT(FRGBPictureRef != nullptr);
  uint8_t* scanLine = nullptr;
  int stride = 0;
  // A handler may have emptied the bitmap: then there is no row to fetch.
  const bool empty = FBitmap->Empty();
  if (!empty) FetchScanLine(scanLine, stride);
  const int lineSize = FRGBPicture.linesize[0];
  const int rows = empty ? 0 : std::min(FBitmap->Height(), FDIB.bmHeight);
  const size_t rowBytes = static_cast<size_t>(std::min(stride, lineSize));
  // The picture was only in the bitmap: what a handler cut off is black,
  // not a stale picture.
  if (FPictureInBitmap && (rows < FDIB.bmHeight || rowBytes < static_cast<size_t>(lineSize)))
    std::memset(FRGBPicture.data[0], 0, static_cast<size_t>(lineSize) * static_cast<size_t>(FDIB.bmHeight));
  for (int r = 0; r < rows; ++r)
    std::memcpy(FRGBPicture.data[0] + static_cast<ptrdiff_t>(r) * lineSize,
                scanLine - static_cast<ptrdiff_t>(r) * stride, rowBytes);
  FPictureInBitmap = false;
}

bool TFormatConverter::RGBToPicture(uint8_t* const AData[], const int ALineSize[], AVPixelFormat APixFmt, int AWidth,
                                    int AHeight)
{
  MEDIORA_ASSERT(FRGBPictureRef != nullptr);
  if (!sws_isSupportedOutput(APixFmt)) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  FfromRGB_convert_ctx = sws_getCachedContext(FfromRGB_convert_ctx, AWidth, AHeight, FAVPixFmt, AWidth, AHeight,
                                              APixFmt, Fsws_flags, nullptr, nullptr, nullptr);
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  FillBufferFromBitmap();
  sws_scale(FfromRGB_convert_ctx, FRGBPicture.data, FRGBPicture.linesize, 0, AHeight, AData, ALineSize);
  return true;
}

} // namespace Mediora
