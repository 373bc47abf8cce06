/*
 * Draws in software on bitmaps held in memory and writes them out as BMP data. A bitmap creates a
 * canvas that points back at it; the canvas clips shapes, text and copies to the bitmap's bounds
 * and hands the surviving pixels to PutPixel or FillSpan. Those encode a colour for the current
 * pixel format and find the row through ScanLine, while GetPixel is the way back from bytes to
 * colour. Rows lie bottom first and are padded to four bytes, the same arrangement a BMP file
 * uses, so saving copies them unchanged.
 */
#include "Mediora/Platform/Graphics.h"

#include "Mediora/Platform/Classes.h"

#include <algorithm>
#include <cstring>

namespace Mediora {

namespace {

// 5 x 7 glyphs of the printable ASCII characters, one byte per row, bit 4
// being the leftmost pixel.
const uint8_t kFont[95][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ' '
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // '!'
    {0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00},  // '"'
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // '#'
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04},  // '$'
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // '%'
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D},  // '&'
    {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00},  // '''
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02},  // '('
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // ')'
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00},  // '*'
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},  // '+'
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08},  // ','
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // '-'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // '.'
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // '/'
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // '0'
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // '1'
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // '2'
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // '3'
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // '4'
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // '5'
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // '6'
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // '7'
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // '8'
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // '9'
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // ':'
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // ';'
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // '<'
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // '='
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // '>'
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // '?'
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E},  // '@'
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // 'A'
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // 'B'
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // 'C'
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},  // 'D'
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // 'E'
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // 'F'
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // 'G'
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // 'H'
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 'I'
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // 'J'
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // 'K'
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // 'L'
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // 'M'
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // 'N'
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // 'O'
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // 'P'
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // 'Q'
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // 'R'
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // 'S'
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // 'T'
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // 'U'
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // 'V'
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // 'W'
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // 'X'
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04},  // 'Y'
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // 'Z'
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // '['
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // 'backslash'
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // ']'
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00},  // '^'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},  // '_'
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},  // '`'
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // 'a'
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E},  // 'b'
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // 'c'
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F},  // 'd'
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // 'e'
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08},  // 'f'
    {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // 'g'
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // 'h'
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // 'i'
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C},  // 'j'
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // 'k'
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 'l'
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},  // 'm'
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // 'n'
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // 'o'
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10},  // 'p'
    {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},  // 'q'
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // 'r'
    {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},  // 's'
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},  // 't'
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // 'u'
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04},  // 'v'
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // 'w'
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11},  // 'x'
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // 'y'
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F},  // 'z'
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},  // '{'
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // '|'
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // '}'
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},  // '~'
};

// A cell is the 5 x 7 glyph plus one blank column at the right and one blank row below, which keep
// neighbouring characters and lines apart.
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 8;

// One glyph per code point; bytes that continue a UTF-8 sequence belong to
// the character before them.
template <typename F>
void ForEachChar(const std::string& text, F f)
{
  // The callback gets values from 32 to 126 and nothing else, which is what makes kFont[c - 32] a
  // valid index. Control characters, line feeds included, and the lead byte of a longer UTF-8
  // sequence become '?': the two bytes C3 A9 give one '?'.
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    f(c >= 32 && c < 127 ? c : '?');
  }
}

// Repeating the top bits in the low ones stretches the range fully, so 0 stays 0 and 31 becomes
// 248 | 7 = 255; a plain shift would stop at 248. Shifting the result right by 3 gives the 5-bit
// value back, so repeated reads and writes do not drift.
uint8_t Expand5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
uint8_t Expand6(unsigned v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

} // namespace

// TBitmap --------------------------------------------------------------------------

TBitmap::TBitmap() : FCanvas(std::make_unique<TCanvas>(this))
{
  // The starting palette splits the index into three red bits (0-2), three green bits (3-5) and
  // two blue bits (6-7), each scaled to 0-255. Index 7 is pure red, 56 pure green, 192 pure blue
  // and 255 white.
  for (int i = 0; i < 256; ++i) {
    FPalette[i].rgbRed = static_cast<uint8_t>((i & 7) * 255 / 7);
    FPalette[i].rgbGreen = static_cast<uint8_t>(((i >> 3) & 7) * 255 / 7);
    FPalette[i].rgbBlue = static_cast<uint8_t>((i >> 6) * 255 / 3);
    FPalette[i].rgbReserved = 0;
  }
  FStride = StrideFor(0, BitsPerPixel());
}

TBitmap::~TBitmap() = default;

// pf15bit counts as 16 because its pixels fill two whole bytes; callers divide the result by 8 to
// get the bytes per pixel.
int TBitmap::BitsFor(TPixelFormat f)
{
  switch (f) {
    case TPixelFormat::pf8bit: return 8;
    case TPixelFormat::pf15bit: case TPixelFormat::pf16bit: return 16;
    case TPixelFormat::pf24bit: return 24;
    default: return 32;
  }
}

int TBitmap::BitsPerPixel() const { return BitsFor(FPixelFormat); }

// Bytes per row, rounded up to a multiple of four: 5 pixels at 24 bits are 120 bits, (120 + 31) /
// 32 = 4 words, so 16 bytes of which the last one is padding.
int TBitmap::StrideFor(int width, int bits) { return (width * bits + 31) / 32 * 4; }

// Resizes while keeping the overlapping top left part of the picture. Negative sizes count as 0,
// and an unchanged size returns early with the pixels untouched.
void TBitmap::SetSize(int AWidth, int AHeight)
{
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  if (AWidth == FWidth && AHeight == FHeight) return;
  const int bits = BitsPerPixel();
  const int stride = StrideFor(AWidth, bits);
  // The new buffer starts zeroed, so area gained by growing is all zero bytes, which in an 8-bit
  // bitmap means palette index 0.
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * static_cast<size_t>(AHeight));
  const size_t rowBytes = static_cast<size_t>(std::min(AWidth, FWidth)) * static_cast<size_t>(bits / 8);
  const int rows = std::min(AHeight, FHeight);
  // Rows are kept from the top, which is the end of the buffer.
  for (int r = 0; r < rows && rowBytes > 0; ++r)
    std::memcpy(pixels.data() + static_cast<size_t>(AHeight - 1 - r) * stride, ScanLine(r), rowBytes);
  // The fields change only after the copy, because ScanLine finds the old rows through FBits,
  // FHeight and FStride.
  FBits.swap(pixels);
  FWidth = AWidth;
  FHeight = AHeight;
  FStride = stride;
}

void TBitmap::SetPixelFormat(TPixelFormat v)
{
  if (v == FPixelFormat) return;
  // pfDevice and pf32bit store pixels alike.
  const bool sameLayout = BitsFor(v) == 32 && BitsPerPixel() == 32;
  // Nothing needs converting here. Between the two 32-bit formats the stride stays the same, so
  // the resize leaves every byte in place, the fourth of each pixel included. pf15bit and pf16bit
  // do not take this path: they are equally wide but divide their bits differently.
  if (Empty() || sameLayout) {
    FPixelFormat = v;
    FStride = StrideFor(FWidth, BitsPerPixel());
    FBits.resize(static_cast<size_t>(FStride) * static_cast<size_t>(FHeight));
    return;
  }
  // Convert pixel by pixel through their colours.
  std::vector<TColor> colors(static_cast<size_t>(FWidth) * static_cast<size_t>(FHeight));
  // All pixels are read before the format changes, since GetPixel decodes by the current
  // FPixelFormat and FStride. The way through TColor loses what the new format cannot hold: going
  // to 8 bits picks the nearest palette entry, and going to 32 bits sets the fourth byte to 0xFF.
  for (int y = 0; y < FHeight; ++y)
    for (int x = 0; x < FWidth; ++x) colors[static_cast<size_t>(y) * FWidth + x] = GetPixel(x, y);
  FPixelFormat = v;
  FStride = StrideFor(FWidth, BitsPerPixel());
  FBits.assign(static_cast<size_t>(FStride) * static_cast<size_t>(FHeight), 0);
  for (int y = 0; y < FHeight; ++y)
    for (int x = 0; x < FWidth; ++x) PutPixel(x, y, colors[static_cast<size_t>(y) * FWidth + x]);
}

// Row 0 is the top of the picture but the last row in memory: with a height of 4 it starts at 3 *
// FStride, and row 3 starts at 0. Going one row down therefore means stepping back by FStride. A
// row outside the picture throws.
uint8_t* TBitmap::ScanLine(int Row)
{
  if (Row < 0 || Row >= FHeight) throw EInvalidGraphicOperation("Scan line index out of range");
  return FBits.data() + static_cast<size_t>(FHeight - 1 - Row) * FStride;
}

// Casting const away lets both versions share one range check and formula; the other version
// changes nothing itself.
const uint8_t* TBitmap::ScanLine(int Row) const
{
  return const_cast<TBitmap*>(this)->ScanLine(Row);
}

// Slots outside 0-255 are skipped without shifting the others: with Start = -2, Entries[2] lands
// in slot 0. Pixels keep their indices, so an 8-bit picture changes colour at once.
void TBitmap::SetPaletteEntries(int Start, int Count, const TRGBQuad* Entries)
{
  for (int i = 0; i < Count; ++i)
    if (Start + i >= 0 && Start + i < 256) FPalette[Start + i] = Entries[i];
  // The remembered index was found in the old palette and may no longer be the nearest.
  FLastValid = false;
}

// Copies pixels, palette and formats but not the canvas, which goes on pointing at this bitmap
// with its own settings.
void TBitmap::Assign(const TBitmap& Source)
{
  if (&Source == this) return;
  FWidth = Source.FWidth;
  FHeight = Source.FHeight;
  FStride = Source.FStride;
  FPixelFormat = Source.FPixelFormat;
  FAlphaFormat = Source.FAlphaFormat;
  FBits = Source.FBits;
  std::memcpy(FPalette, Source.FPalette, sizeof FPalette);
  FLastValid = false;
}

// Finds the palette entry with the smallest squared RGB distance. On a tie the lowest index wins,
// and an exact match ends the search at once. The last answer is remembered, even though the
// method is const, so a run of pixels in one colour costs one search; whatever changes FPalette
// must clear FLastValid.
uint8_t TBitmap::NearestPaletteIndex(TColor c) const
{
  if (FLastValid && c == FLastColor) return FLastIndex;
  int best = 0;
  int bestDist = INT32_MAX;
  for (int i = 0; i < 256 && bestDist > 0; ++i) {
    int dr = FPalette[i].rgbRed - GetRValue(c);
    int dg = FPalette[i].rgbGreen - GetGValue(c);
    int db = FPalette[i].rgbBlue - GetBValue(c);
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDist) { bestDist = d; best = i; }
  }
  FLastValid = true;
  FLastColor = c;
  FLastIndex = static_cast<uint8_t>(best);
  return FLastIndex;
}

// ScanLine checks Y, but X is the caller's to keep within the width, as Pixels and CopyRect do.
TColor TBitmap::GetPixel(int X, int Y) const
{
  const uint8_t* row = ScanLine(Y);
  switch (FPixelFormat) {
    case TPixelFormat::pf8bit: {
      const TRGBQuad& q = FPalette[row[X]];
      return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
    }
    case TPixelFormat::pf15bit: {
      // The two bytes are joined low byte first, matching how EncodePixel splits them.
      unsigned v = row[2 * X] | (row[2 * X + 1] << 8);
      return RGB(Expand5((v >> 10) & 31), Expand5((v >> 5) & 31), Expand5(v & 31));
    }
    case TPixelFormat::pf16bit: {
      unsigned v = row[2 * X] | (row[2 * X + 1] << 8);
      // Red needs no mask: v has 16 bits, so v >> 11 is at most 31.
      return RGB(Expand5(v >> 11), Expand6((v >> 5) & 63), Expand5(v & 31));
    }
    case TPixelFormat::pf24bit: return RGB(row[3 * X + 2], row[3 * X + 1], row[3 * X]);
    default: return RGB(row[4 * X + 2], row[4 * X + 1], row[4 * X]);
  }
}

// Writes the bytes of one pixel in the current format, low byte or blue first. Bytes must have
// room for four. The 15 and 16-bit formats drop low bits, so red 200 is stored as 25 and read back
// as 206.
void TBitmap::EncodePixel(TColor Color, uint8_t* Bytes) const
{
  const unsigned r = GetRValue(Color), g = GetGValue(Color), b = GetBValue(Color);
  switch (FPixelFormat) {
    case TPixelFormat::pf8bit: Bytes[0] = NearestPaletteIndex(Color); break;
    case TPixelFormat::pf15bit: {
      unsigned v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
      Bytes[0] = static_cast<uint8_t>(v);
      Bytes[1] = static_cast<uint8_t>(v >> 8);
      break;
    }
    case TPixelFormat::pf16bit: {
      unsigned v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
      Bytes[0] = static_cast<uint8_t>(v);
      Bytes[1] = static_cast<uint8_t>(v >> 8);
      break;
    }
    case TPixelFormat::pf24bit:
      Bytes[0] = static_cast<uint8_t>(b);
      Bytes[1] = static_cast<uint8_t>(g);
      Bytes[2] = static_cast<uint8_t>(r);
      break;
    default:
      // Drawn pixels are opaque, so a picture drawn on a canvas keeps its
      // colours when its alpha is taken into account.
      Bytes[0] = static_cast<uint8_t>(b);
      Bytes[1] = static_cast<uint8_t>(g);
      Bytes[2] = static_cast<uint8_t>(r);
      Bytes[3] = 0xFF;
      break;
  }
}

// Expects X within the width; only the row is checked, by ScanLine. Plot and CopyRect clip before
// they call.
void TBitmap::PutPixel(int X, int Y, TColor Color)
{
  const int size = BitsPerPixel() / 8;
  uint8_t bytes[4];
  EncodePixel(Color, bytes);
  std::memcpy(ScanLine(Y) + static_cast<size_t>(X) * size, bytes, static_cast<size_t>(size));
}

// Fills X0 up to but not including X1, which must already be clipped to the row. The colour is
// encoded once for the whole span, so an 8-bit bitmap needs at most one palette search.
void TBitmap::FillSpan(int Y, int X0, int X1, TColor Color)
{
  const int size = BitsPerPixel() / 8;
  uint8_t bytes[4];
  EncodePixel(Color, bytes);
  uint8_t* p = ScanLine(Y) + static_cast<size_t>(X0) * size;
  for (int x = X0; x < X1; ++x, p += size) std::memcpy(p, bytes, static_cast<size_t>(size));
}

// TCanvas --------------------------------------------------------------------------

TRect TCanvas::ClipRect() const { return TRect{0, 0, FBitmap->Width(), FBitmap->Height()}; }

// The bounds test comes first because GetPixel would throw for a row outside the picture; such a
// point gives -1 instead.
TColor TCanvas::Pixels(int X, int Y) const
{
  if (X < 0 || Y < 0 || X >= FBitmap->Width() || Y >= FBitmap->Height()) return -1;
  return FBitmap->GetPixel(X, Y);
}

void TCanvas::SetPixels(int X, int Y, TColor Color) { Plot(X, Y, Color); }

// Clips one pixel at a time. Outlines, lines and text pass through here, so they may hang over any
// edge and the visible part is still drawn.
void TCanvas::Plot(int X, int Y, TColor Color)
{
  if (X < 0 || Y < 0 || X >= FBitmap->Width() || Y >= FBitmap->Height()) return;
  FBitmap->PutPixel(X, Y, Color);
}

// Right and Bottom are exclusive. Clipping happens before the spans are filled: on a 10 x 10
// bitmap, a rectangle with Left -5, Top 2, Right 3, Bottom 4 fills columns 0-2 of rows 2 and 3. A
// clear brush leaves the picture as it is.
void TCanvas::FillRect(const TRect& R)
{
  if (Brush.Style == TBrushStyle::bsClear) return;
  const int x0 = std::max(R.Left, 0), x1 = std::min(R.Right, FBitmap->Width());
  const int y0 = std::max(R.Top, 0), y1 = std::min(R.Bottom, FBitmap->Height());
  for (int y = y0; y < y1 && x0 < x1; ++y) FBitmap->FillSpan(y, x0, x1, Brush.Color);
}

// The fill goes first and covers the whole area, so the outline has to be drawn over it
// afterwards. Empty or reversed corners draw nothing.
void TCanvas::Rectangle(int X1, int Y1, int X2, int Y2)
{
  if (X2 <= X1 || Y2 <= Y1) return;
  FillRect(TRect{X1, Y1, X2, Y2});
  // The outline lies inside the rectangle, Pen.Width pixels thick.
  const int w = std::max(Pen.Width, 1);
  // Each pass draws a one-pixel frame, t pixels further in. For corners 0, 0, 4, 3 the first pass
  // marks rows 0 and 2 and columns 0 and 3, as X2 and Y2 are exclusive.
  for (int t = 0; t < w; ++t) {
    for (int x = X1; x < X2; ++x) {
      Plot(x, Y1 + t, Pen.Color);
      Plot(x, Y2 - 1 - t, Pen.Color);
    }
    for (int y = Y1; y < Y2; ++y) {
      Plot(X1 + t, y, Pen.Color);
      Plot(X2 - 1 - t, y, Pen.Color);
    }
  }
}

// Bresenham's line from the pen position up to but not including the end point; a line to the
// current position draws nothing. The pen then moves to the end, so a following LineTo starts by
// drawing that point and joined lines have no gap.
void TCanvas::LineTo(int X, int Y)
{
  int x = FPenPos.X, y = FPenPos.Y;
  const int dx = std::abs(X - x), sx = x < X ? 1 : -1;
  const int dy = -std::abs(Y - y), sy = y < Y ? 1 : -1;
  // The pen is a w x w square around the current point: width 3 reaches one pixel to each side,
  // while width 2 covers the point and the next pixel right and down.
  const int w = std::max(Pen.Width, 1), half = (w - 1) / 2;
  int err = dx + dy;
  while (x != X || y != Y) {
    for (int i = 0; i < w; ++i)
      for (int j = 0; j < w; ++j) Plot(x - half + i, y - half + j, Pen.Color);
    // Both tests use the same e2, so one step can move diagonally. From 0, 0 to 3, 1 err starts at
    // 3 - 1 = 2, and the points drawn are (0, 0), (1, 0) and (2, 1).
    const int e2 = 2 * err;
    if (e2 >= dy) { err += dy; x += sx; }
    if (e2 <= dx) { err += dx; y += sy; }
  }
  FPenPos = {X, Y};
}

// X, Y is the top left corner of the first cell. A solid brush paints the background of every
// cell, its blank column and row included; with other styles only the glyph pixels are set.
void TCanvas::TextOut(int X, int Y, const std::string& Text)
{
  int cx = X;
  ForEachChar(Text, [&](unsigned char c) {
    const uint8_t* glyph = kFont[c - 32];
    for (int row = 0; row < kCellHeight; ++row)
      for (int col = 0; col < kCellWidth; ++col) {
        // The order of the tests matters: row 7 must not read past the glyph's seven bytes, and
        // column 5 must not shift by a negative count.
        const bool on = row < 7 && col < 5 && (glyph[row] >> (4 - col)) & 1;
        if (on) Plot(cx + col, Y + row, Font.Color);
        else if (Brush.Style == TBrushStyle::bsSolid) Plot(cx + col, Y + row, Brush.Color);
      }
    cx += kCellWidth;
  });
  // The pen ends at the right of the text, so the next text can continue from there.
  FPenPos = {cx, Y};
}

// Counts through the same ForEachChar as TextOut, so the width equals the distance TextOut
// advances, even for multi-byte characters.
int TCanvas::TextWidth(const std::string& Text) const
{
  int n = 0;
  ForEachChar(Text, [&](unsigned char) { ++n; });
  return n * kCellWidth;
}

int TCanvas::TextHeight(const std::string&) const { return kCellHeight; }

// Copies with nearest-pixel scaling and no blending. Empty or reversed rectangles copy nothing,
// and target pixels whose source lies outside the source bitmap keep their colour.
void TCanvas::CopyRect(const TRect& Dest, const TCanvas& Source, const TRect& SourceRect)
{
  const int dw = Dest.Width(), dh = Dest.Height(), sw = SourceRect.Width(), sh = SourceRect.Height();
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  // Copying within one bitmap reads from a snapshot, so overlapping areas
  // come out as they were.
  std::unique_ptr<TBitmap> snapshot;
  const TBitmap* src = Source.FBitmap;
  if (src == FBitmap) {
    snapshot = std::make_unique<TBitmap>();
    snapshot->Assign(*src);
    src = snapshot.get();
  }
  // Only the loop range is clipped. The scaling below still counts from Dest.Left and Dest.Top, so
  // a target partly off the bitmap shows the right section of the source.
  const int x0 = std::max(Dest.Left, 0), x1 = std::min(Dest.Right, FBitmap->Width());
  const int y0 = std::max(Dest.Top, 0), y1 = std::min(Dest.Bottom, FBitmap->Height());
  for (int y = y0; y < y1; ++y) {
    // Each target pixel takes the source pixel under its centre.
    const int sy = SourceRect.Top + static_cast<int>((2LL * (y - Dest.Top) + 1) * sh / (2LL * dh));
    if (sy < 0 || sy >= src->Height()) continue;
    for (int x = x0; x < x1; ++x) {
      // Stretching 2 pixels to 4 takes source columns 0, 0, 1, 1 (1*2/8, 3*2/8, 5*2/8, 7*2/8);
      // with equal widths each column maps to itself. The 2LL makes the products 64-bit, so large
      // sizes do not overflow an int.
      const int sx = SourceRect.Left + static_cast<int>((2LL * (x - Dest.Left) + 1) * sw / (2LL * dw));
      if (sx < 0 || sx >= src->Width()) continue;
      // Going through a colour lets the two bitmaps differ in format, but the source's alpha byte
      // is not carried over: a 32-bit target gets 0xFF.
      FBitmap->PutPixel(x, y, src->GetPixel(sx, sy));
    }
  }
}

// Both rectangles have the same size, so pixels map one to one. A graphic drawn on its own canvas
// goes through CopyRect's snapshot.
void TCanvas::Draw(int X, int Y, const TBitmap& Graphic)
{
  CopyRect(TRect{X, Y, X + Graphic.Width(), Y + Graphic.Height()}, *Graphic.Canvas(),
           TRect{0, 0, Graphic.Width(), Graphic.Height()});
}

void TCanvas::StretchDraw(const TRect& Dest, const TBitmap& Graphic)
{
  CopyRect(Dest, *Graphic.Canvas(), TRect{0, 0, Graphic.Width(), Graphic.Height()});
}

// ---- BMP files ------------------------------------------------------------------

namespace {

// BMP numbers are little-endian, so the low byte goes first whatever the machine's own order:
// 0x1234 is written as 34 12.
void Put16(std::vector<uint8_t>& b, uint16_t v)
{
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

} // namespace

// Writes the 14-byte file header, the 40-byte info header, the palette for 8-bit pictures and then
// the rows. A 2 x 2 picture at 24 bits has a stride of 8, so the image takes 16 bytes, starts at
// offset 54 and the whole is 70 bytes long.
void TBitmap::SaveToStream(TStream& Dest) const
{
  const int bits = BitsPerPixel();
  const uint32_t palette = bits == 8 ? 256 * 4 : 0;
  const uint32_t offset = 14 + 40 + palette;
  const uint32_t image = static_cast<uint32_t>(FStride) * static_cast<uint32_t>(FHeight);
  std::vector<uint8_t> head;
  head.push_back('B');
  head.push_back('M');
  Put32(head, offset + image);
  Put32(head, 0);
  Put32(head, offset);
  Put32(head, 40);
  Put32(head, static_cast<uint32_t>(FWidth));
  Put32(head, static_cast<uint32_t>(FHeight));   // positive: bottom row first
  Put16(head, 1);
  Put16(head, static_cast<uint16_t>(bits == 15 ? 16 : bits));
  Put32(head, 0);                                // no compression
  Put32(head, image);
  Put32(head, 2835);                             // 72 dpi
  Put32(head, 2835);
  Put32(head, bits == 8 ? 256 : 0);
  Put32(head, 0);
  if (bits == 8)
    for (const TRGBQuad& q : FPalette) {
      // BMP palette entries are stored blue, green, red and a zero byte, so the fields are written
      // one by one in that order.
      head.push_back(q.rgbBlue);
      head.push_back(q.rgbGreen);
      head.push_back(q.rgbRed);
      head.push_back(0);
    }
  Dest.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
  // Starting from the last row gives the bottom-first order that the positive height announces.
  // Whole strides are written, since the file format wants each row padded to four bytes as well.
  for (int row = FHeight - 1; row >= 0; --row) Dest.WriteBuffer(ScanLine(row), FStride);
}

void TBitmap::SaveToFile(const std::string& FileName) const
{
  TFileStream file(FileName, fmCreate);
  SaveToStream(file);
}

} // namespace Mediora
