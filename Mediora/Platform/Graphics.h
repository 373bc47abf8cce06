// The framework's bitmaps and the canvas that draws on them.
//
// A TBitmap keeps device-independent pixels: rows bottom-up, each padded to
// a multiple of 4 bytes. ScanLine(0) is the top row, which is stored last, so
// ScanLine(Height - 1) is the lowest address of the pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mediora/Platform/SysCore.h"

namespace Mediora {

// 0x00BBGGRR as the framework has it.
using TColor = int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;

constexpr TColor RGB(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16); }
constexpr uint8_t GetRValue(TColor c) { return static_cast<uint8_t>(c); }
constexpr uint8_t GetGValue(TColor c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t GetBValue(TColor c) { return static_cast<uint8_t>(c >> 16); }

struct TPoint {
  int X = 0, Y = 0;
};

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
};

inline TRect Rect(int l, int t, int r, int b) { return TRect{l, t, r, b}; }

// One palette entry as stored in a 1024-byte palette.
struct TRGBQuad {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

// The ordinals are the framework's (pf1bit = 1 and pf4bit = 2 are not
// offered).
enum class TPixelFormat { pfDevice = 0, pf8bit = 3, pf15bit = 4, pf16bit = 5, pf24bit = 6, pf32bit = 7 };
enum class TAlphaFormat { afIgnored, afDefined, afPremultiplied };

enum class TBrushStyle { bsSolid, bsClear };

class EInvalidGraphicOperation : public Exception { public: using Exception::Exception; };

struct TPen {
  TColor Color = clBlack;
  int Width = 1;
};

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = TBrushStyle::bsSolid;
};

struct TFont {
  TColor Color = clBlack;
};

class TBitmap;

// Draws on the bitmap that owns it. Coordinates are clipped to the bitmap;
// right and bottom edges of rectangles are exclusive, and a line leaves out
// its end point, as the framework draws them. Text uses a built-in font of
// 6 x 8 pixel cells (ASCII; other characters show as '?').
class TCanvas : public TObject {
public:
  explicit TCanvas(TBitmap* Owner) : FBitmap(Owner) {}

  TPen Pen;
  TBrush Brush;
  TFont Font;

  TPoint PenPos() const { return FPenPos; }
  void SetPenPos(TPoint p) { FPenPos = p; }
  TRect ClipRect() const;

  TColor Pixels(int X, int Y) const;   // -1 outside the bitmap
  void SetPixels(int X, int Y, TColor Color);

  void FillRect(const TRect& R);       // with the brush; nothing when it is clear
  void Rectangle(int X1, int Y1, int X2, int Y2);
  void Rectangle(const TRect& R) { Rectangle(R.Left, R.Top, R.Right, R.Bottom); }
  void MoveTo(int X, int Y) { FPenPos = {X, Y}; }
  void LineTo(int X, int Y);
  // The text's background is filled with a solid brush, left alone with a
  // clear one. The pen position moves to the end of the text.
  void TextOut(int X, int Y, const std::string& Text);
  int TextWidth(const std::string& Text) const;
  int TextHeight(const std::string& Text) const;

  // Copies (stretching when the sizes differ) Source's SourceRect onto Dest.
  void CopyRect(const TRect& Dest, const TCanvas& Source, const TRect& SourceRect);
  void Draw(int X, int Y, const TBitmap& Graphic);
  void StretchDraw(const TRect& Dest, const TBitmap& Graphic);

  // The canvas's own lock, which handlers on other threads take while they
  // draw (re-entrant).
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  bool TryLock() { return FLock.try_lock(); }

private:
  void Plot(int X, int Y, TColor Color);
  TBitmap* FBitmap;
  TPoint FPenPos;
  std::recursive_mutex FLock;
};

class TBitmap : public TObject {
public:
  TBitmap();
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetWidth(int v) { SetSize(v, FHeight); }
  void SetHeight(int v) { SetSize(FWidth, v); }
  // Keeps the part of the picture that stays inside; new pixels are black.
  void SetSize(int AWidth, int AHeight);
  bool Empty() const { return FWidth == 0 || FHeight == 0; }

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Converts the existing pixels to the new format. pfDevice keeps 32 bits.
  void SetPixelFormat(TPixelFormat v);
  TAlphaFormat AlphaFormat() const { return FAlphaFormat; }
  void SetAlphaFormat(TAlphaFormat v) { FAlphaFormat = v; }
  int BitsPerPixel() const;
  // Bytes of one row, padded to a multiple of 4.
  int BytesPerLine() const { return FStride; }

  // Address of the row Row, 0 being the top row. Raises
  // EInvalidGraphicOperation "Scan line index out of range" outside 0..Height-1.
  uint8_t* ScanLine(int Row);
  const uint8_t* ScanLine(int Row) const;

  // 256 entries; used by pf8bit. A new bitmap's palette is the 3-3-2 colour
  // cube of the library's BGR8 format (index bits bbgggrrr), so pictures
  // converted to 8 bits show their colours.
  const TRGBQuad* Palette() const { return FPalette; }
  void SetPaletteEntries(int Start, int Count, const TRGBQuad* Entries);

  TCanvas* Canvas() { return FCanvas.get(); }
  const TCanvas* Canvas() const { return FCanvas.get(); }

  // Copies format, alpha format, size, palette and pixels.
  void Assign(const TBitmap& Source);

  // Writes the bitmap as a BMP file (Windows bitmap format, rows bottom up,
  // with the palette at 8 bits). pf15bit is written as 16-bit 5-5-5.
  void SaveToStream(class TStream& Dest) const;
  void SaveToFile(const std::string& FileName) const;

  // Colour of a pixel and setting it, in the bitmap's format (nearest palette
  // entry at 8 bits). Coordinates must be inside.
  TColor GetPixel(int X, int Y) const;
  void PutPixel(int X, int Y, TColor Color);

private:
  friend class TCanvas;
  static int BitsFor(TPixelFormat f);
  static int StrideFor(int width, int bits);
  uint8_t NearestPaletteIndex(TColor c) const;
  // The bytes of one pixel of Color in this format, and a row span of them.
  void EncodePixel(TColor Color, uint8_t* Bytes) const;
  void FillSpan(int Y, int X0, int X1, TColor Color);

  int FWidth = 0;
  int FHeight = 0;
  int FStride = 0;
  TPixelFormat FPixelFormat = TPixelFormat::pfDevice;
  TAlphaFormat FAlphaFormat = TAlphaFormat::afIgnored;
  std::vector<uint8_t> FBits;
  TRGBQuad FPalette[256];
  // Last colour looked up in the palette and its index, so runs of one
  // colour at 8 bits search the palette once.
  mutable bool FLastValid = false;
  mutable TColor FLastColor = 0;
  mutable uint8_t FLastIndex = 0;
  std::unique_ptr<TCanvas> FCanvas;
};

// A memory device context with a device-independent bitmap selected into
// it: code that draws through a device handle draws on Canvas(), and the
// pixels are read back from Bitmap().
class TMemoryDC : public TObject {
public:
  TMemoryDC(int AWidth, int AHeight, TPixelFormat AFormat)
  {
    FBitmap.SetPixelFormat(AFormat);
    FBitmap.SetSize(AWidth, AHeight);
  }
  TBitmap& Bitmap() { return FBitmap; }
  TCanvas* Canvas() { return FBitmap.Canvas(); }

private:
  TBitmap FBitmap;
};
using HDC = TMemoryDC*;

} // namespace Mediora
