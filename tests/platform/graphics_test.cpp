// Bitmaps and canvases: row layout, pixel formats, palettes, resizing, drawing, text and copying.
#include <gtest/gtest.h>

#include "Mediora/Platform/Graphics.h"

using namespace Mediora;

namespace {

// The caller owns the result; the tests put it straight into a unique_ptr.
TBitmap* MakeBitmap(TPixelFormat f, int w, int h)
{
  auto* b = new TBitmap;
  b->SetPixelFormat(f);
  b->SetSize(w, h);
  return b;
}

} // namespace

TEST(TBitmap, RowsAreBottomUpAndPaddedToFourBytes)
{
  struct Case {
    TPixelFormat format;
    int width;
    int bytesPerLine;
    int bits;
  };
  // The stride is the row's bytes rounded up to a multiple of four: five 24-bit pixels take 15
  // bytes, so 16, and three 15-bit pixels take 6, so 8. The 15-bit format still stores 16 bits per
  // pixel.
  const Case cases[] = {
    {TPixelFormat::pf8bit, 5, 8, 8},    {TPixelFormat::pf15bit, 3, 8, 16}, {TPixelFormat::pf16bit, 2, 4, 16},
    {TPixelFormat::pf24bit, 5, 16, 24}, {TPixelFormat::pf32bit, 3, 12, 32}, {TPixelFormat::pfDevice, 3, 12, 32},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TBitmap> b(MakeBitmap(c.format, c.width, 4));
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_EQ(b->BytesPerLine(), c.bytesPerLine);
    EXPECT_EQ(b->BitsPerPixel(), c.bits);
    // Row 0 is the top row and sits last in memory; the bottom row is the
    // lowest address, and rows are one stride apart.
    EXPECT_EQ(b->ScanLine(0) - b->ScanLine(3), 3 * c.bytesPerLine);
    EXPECT_EQ(b->ScanLine(1) - b->ScanLine(2), c.bytesPerLine);
    // With a height of 4 the valid rows are 0 to 3, so both neighbours of that range must raise.
    EXPECT_THROW(b->ScanLine(4), EInvalidGraphicOperation);
    EXPECT_THROW(b->ScanLine(-1), EInvalidGraphicOperation);
  }
}

TEST(TBitmap, PixelsLandWhereTheFormatSays)
{
  std::unique_ptr<TBitmap> b(MakeBitmap(TPixelFormat::pf24bit, 4, 3));
  b->Canvas()->SetPixels(1, 0, RGB(0x11, 0x22, 0x33));
  // Pixel 1 starts at byte 3, since each pixel takes three bytes.
  const uint8_t* top = b->ScanLine(0);
  EXPECT_EQ((std::vector<int>{top[3], top[4], top[5]}), (std::vector<int>{0x33, 0x22, 0x11})) << "B, G, R";

  b->SetPixelFormat(TPixelFormat::pf32bit);
  // The row address is fetched again because changing the format changes the pixel layout. Pixel 1
  // now starts at byte 4.
  top = b->ScanLine(0);
  EXPECT_EQ((std::vector<int>{top[4], top[5], top[6]}), (std::vector<int>{0x33, 0x22, 0x11}))
      << "a format change keeps the picture";

  std::unique_ptr<TBitmap> w(MakeBitmap(TPixelFormat::pf16bit, 2, 1));
  w->Canvas()->SetPixels(0, 0, clRed);
  w->Canvas()->SetPixels(1, 0, clLime);
  const uint8_t* p = w->ScanLine(0);
  // The low byte comes first in memory. Red fills the top five bits, 0xF800, and green the six
  // below, 0x07E0.
  EXPECT_EQ(p[0] | (p[1] << 8), 0xF800) << "5-6-5";
  EXPECT_EQ(p[2] | (p[3] << 8), 0x07E0);
  w->SetPixelFormat(TPixelFormat::pf15bit);
  p = w->ScanLine(0);
  // With five bits for each colour, red moves down one bit to 0x7C00 and green shrinks to 0x03E0.
  EXPECT_EQ(p[0] | (p[1] << 8), 0x7C00) << "5-5-5";
  EXPECT_EQ(p[2] | (p[3] << 8), 0x03E0);
  // The five-bit maximum, 31, must read back as a full 255, or red would come out darker than
  // clRed.
  EXPECT_EQ(w->Canvas()->Pixels(0, 0), clRed);
}

TEST(TBitmap, EightBitsUseThePaletteOfTheBgr8Format)
{
  std::unique_ptr<TBitmap> b(MakeBitmap(TPixelFormat::pf8bit, 4, 1));
  // Index bits bbgggrrr, as the library's BGR8 pictures have them.
  b->ScanLine(0)[0] = 0x07;
  b->ScanLine(0)[1] = 0x38;
  b->ScanLine(0)[2] = 0xC0;
  EXPECT_EQ(b->Canvas()->Pixels(0, 0), clRed);
  EXPECT_EQ(b->Canvas()->Pixels(1, 0), clLime);
  EXPECT_EQ(b->Canvas()->Pixels(2, 0), clBlue);
  // Writing goes the other way, from colour to index: white has all the bits of bbgggrrr set, so
  // 0xFF.
  b->Canvas()->SetPixels(3, 0, clWhite);
  EXPECT_EQ(b->ScanLine(0)[3], 0xFF);

  TRGBQuad grey{0x80, 0x80, 0x80, 0};
  // The stored byte stays 0x07; only the colour it stands for changes, so the pixel reads grey
  // without being written.
  b->SetPaletteEntries(0x07, 1, &grey);
  EXPECT_EQ(b->Canvas()->Pixels(0, 0), RGB(0x80, 0x80, 0x80));
  const TRGBQuad black{0, 0, 0, 0};
  b->SetPaletteEntries(0xFF, 1, &black);
  // Entry 0xFF is black now, so white must find another index. A colour lookup kept from the old
  // palette would still give 0xFF.
  b->Canvas()->SetPixels(3, 0, clWhite);
  EXPECT_NE(b->ScanLine(0)[3], 0xFF) << "a changed palette is used at once";
}

TEST(TBitmap, ResizeKeepsTheTopLeftPicture)
{
  std::unique_ptr<TBitmap> b(MakeBitmap(TPixelFormat::pf24bit, 3, 3));
  b->Canvas()->SetPixels(0, 0, clRed);
  b->Canvas()->SetPixels(2, 2, clBlue);
  // Wider but shorter: columns 3 and 4 are new, while row 2 goes and takes the blue pixel with it.
  b->SetSize(5, 2);
  EXPECT_EQ(b->Canvas()->Pixels(0, 0), clRed);
  EXPECT_EQ(b->Canvas()->Pixels(4, 1), clBlack) << "new pixels are black";
  EXPECT_EQ(b->Canvas()->Pixels(2, 2), -1) << "outside the bitmap";
  // A size of zero is allowed and leaves no valid row, not even row 0.
  b->SetSize(0, 0);
  EXPECT_TRUE(b->Empty());
  EXPECT_THROW(b->ScanLine(0), EInvalidGraphicOperation);
}

TEST(TCanvas, FillRectangleAndLinesFollowTheFrameworksEdges)
{
  std::unique_ptr<TBitmap> b(MakeBitmap(TPixelFormat::pf32bit, 8, 8));
  TCanvas& c = *b->Canvas();
  c.Brush.Color = clWhite;
  c.FillRect(Rect(0, 0, 8, 8));
  c.Brush.Color = clRed;
  // Paints columns and rows 2 and 3 only.
  c.FillRect(Rect(2, 2, 4, 4));
  EXPECT_EQ(c.Pixels(2, 2), clRed);
  EXPECT_EQ(c.Pixels(3, 3), clRed);
  EXPECT_EQ(c.Pixels(4, 4), clWhite) << "right and bottom are exclusive";

  c.Brush.Style = TBrushStyle::bsClear;
  c.FillRect(Rect(0, 0, 8, 8));
  EXPECT_EQ(c.Pixels(2, 2), clRed) << "a clear brush paints nothing";
  c.Pen.Color = clBlue;
  // The outline runs through 1 and 6, because 7 is exclusive here as well.
  c.Rectangle(1, 1, 7, 7);
  EXPECT_EQ(c.Pixels(1, 1), clBlue);
  EXPECT_EQ(c.Pixels(6, 6), clBlue);
  EXPECT_EQ(c.Pixels(7, 7), clWhite);
  EXPECT_EQ(c.Pixels(3, 3), clRed) << "a clear brush keeps the inside";

  c.Pen.Color = clGreen;
  c.MoveTo(0, 7);
  // The points on this diagonal have x + y = 7, so it passes through (3, 4).
  c.LineTo(7, 0);
  EXPECT_EQ(c.Pixels(0, 7), clGreen);
  EXPECT_EQ(c.Pixels(3, 4), clGreen);
  EXPECT_EQ(c.Pixels(7, 0), clWhite) << "a line leaves out its end point";
  // The pen still moves to the end point that was not painted, so a following LineTo would start
  // there.
  EXPECT_EQ(c.PenPos().X, 7);

  // Clipped drawing stays inside the bitmap.
  c.Brush.Style = TBrushStyle::bsSolid;
  // Only row 0 of this area lies inside the bitmap. It turns (7, 0), white until now, red.
  c.FillRect(Rect(-100, -100, 100, 1));
  c.MoveTo(-50, 3);
  // The line starts and ends outside, yet must cross the whole of row 3.
  c.LineTo(50, 3);
  EXPECT_EQ(c.Pixels(7, 0), clRed);
  EXPECT_EQ(c.Pixels(0, 3), clGreen);
}

TEST(TCanvas, TextOutDrawsGlyphsAndMovesThePen)
{
  std::unique_ptr<TBitmap> b(MakeBitmap(TPixelFormat::pf24bit, 40, 10));
  TCanvas& c = *b->Canvas();
  c.Brush.Color = clBlack;
  c.FillRect(c.ClipRect());
  c.Font.Color = clYellow;
  // The brush changes after the black fill, so navy marks the cells the text painted and black
  // what it left alone.
  c.Brush.Color = clNavy;
  c.TextOut(1, 1, "I-");
  EXPECT_EQ(c.TextWidth("I-"), 12);
  // The two bytes are one UTF-8 character, so counting bytes would give 12.
  EXPECT_EQ(c.TextWidth("\xC3\xA9"), 6) << "one cell per character";
  EXPECT_EQ(c.TextHeight("x"), 8);
  // The pen starts at 1 and moves on by two cells of six.
  EXPECT_EQ(c.PenPos().X, 13);
  // The I's stem is the middle column of its cell; its background is the brush.
  for (int y = 1; y <= 7; ++y) EXPECT_EQ(c.Pixels(3, y), clYellow) << y;
  EXPECT_EQ(c.Pixels(1, 4), clNavy);
  EXPECT_EQ(c.Pixels(13, 4), clBlack) << "nothing past the text";
  int lit = 0;
  // The second cell covers x from 7 to 12, so five lit pixels leave one column of spacing.
  for (int x = 7; x < 13; ++x) lit += c.Pixels(x, 4) == clYellow;
  EXPECT_EQ(lit, 5) << "the dash is one row of five";

  c.Brush.Style = TBrushStyle::bsClear;
  c.TextOut(20, 1, "I");
  EXPECT_EQ(c.Pixels(20, 4), clBlack) << "a clear brush leaves the background";
}

TEST(TCanvas, DrawAndStretchCopyPixels)
{
  std::unique_ptr<TBitmap> src(MakeBitmap(TPixelFormat::pf8bit, 2, 2));
  src->Canvas()->SetPixels(0, 0, clRed);
  src->Canvas()->SetPixels(1, 0, clLime);
  src->Canvas()->SetPixels(0, 1, clBlue);
  src->Canvas()->SetPixels(1, 1, clWhite);

  std::unique_ptr<TBitmap> dst(MakeBitmap(TPixelFormat::pf32bit, 6, 6));
  TCanvas& c = *dst->Canvas();
  // Only the source's top left pixel falls inside the 6x6 target; the other three are clipped.
  c.Draw(5, 5, *src);
  EXPECT_EQ(c.Pixels(5, 5), clRed) << "Draw clips at the edge";
  // Each source pixel becomes a 2x2 block, so (2, 1) comes from source pixel (1, 0).
  c.StretchDraw(Rect(0, 0, 4, 4), *src);
  EXPECT_EQ(c.Pixels(1, 1), clRed);
  EXPECT_EQ(c.Pixels(2, 1), clLime);
  EXPECT_EQ(c.Pixels(1, 3), clBlue);
  EXPECT_EQ(c.Pixels(3, 3), clWhite);

  // Copying within one bitmap reads the area as it was before.
  c.CopyRect(Rect(1, 0, 5, 4), c, Rect(0, 0, 4, 4));
  // Row 0 held red, red, lime, lime from x = 0 and now holds them from x = 1. Copying left to
  // right in place would read pixels already overwritten and spread the first red across the row.
  EXPECT_EQ(c.Pixels(1, 0), clRed);
  EXPECT_EQ(c.Pixels(2, 0), clRed);
  EXPECT_EQ(c.Pixels(3, 0), clLime);
  EXPECT_EQ(c.Pixels(4, 0), clLime);

  TBitmap copy;
  copy.Assign(*src);
  EXPECT_EQ(copy.PixelFormat(), TPixelFormat::pf8bit);
  EXPECT_EQ(copy.Canvas()->Pixels(1, 1), clWhite);
  // Changing the source after Assign shows whether the two bitmaps share their pixels.
  src->Canvas()->SetPixels(1, 1, clBlack);
  EXPECT_EQ(copy.Canvas()->Pixels(1, 1), clWhite) << "Assign copies the pixels";
}
