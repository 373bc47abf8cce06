// Writes the palette pictures of the registered components as BMP files
// named after their classes in capitals: mediora-palette <folder>.
#include <cstdio>
#include <exception>
#include <string>

#include "Mediora/Design/NembraReg.h"
#include "Mediora/Platform/Graphics.h"

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: mediora-palette <folder>\n");
    return 2;
  }
  try {
    for (const Mediora::TComponentClass& c : Mediora::PaletteClasses()) {
      Mediora::TBitmap bitmap;
      Mediora::MakePaletteBitmap(c.ClassName, bitmap);
      bitmap.SaveToFile(std::string(argv[1]) + "/" + Mediora::PaletteResourceName(c.ClassName) + ".bmp");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mediora-palette: %s\n", e.what());
    return 1;
  }
  return 0;
}
