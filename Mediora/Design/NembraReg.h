// Design-time registration: the pack's components on the palette page
// "FFmpeg" of the design environment, and the logger's selection editor,
// which makes a form that holds a logger use the loader's unit (its header
// brings the process-wide loader and the log worker).
//
// Each registered class has a palette picture: 24 x 24 pixels, 8 bits per
// pixel, named after the class in capital letters. The pictures are drawn
// here and written as BMP files at build time (program mediora-palette).
#pragma once

#include <string>
#include <vector>

#include "Mediora/Platform/DesignIntf.h"
#include "Mediora/Platform/Graphics.h"

namespace Mediora {

inline constexpr const char* CPackageDescription = "Nembrakit";
inline constexpr const char* CPalettePage = "FFmpeg";

class TQxSelectionEditor : public TSelectionEditor {
public:
  void RequiresUnits(const TGetStrProc& Proc) override;
};

// What the design environment calls when it loads the pack.
void Register();

// The registered classes, in palette order.
std::vector<TComponentClass> PaletteClasses();
// "TQXENCODER" for "TQxEncoder".
std::string PaletteResourceName(const std::string& AClassName);
// The class's palette picture.
void MakePaletteBitmap(const std::string& AClassName, TBitmap& ABitmap);

} // namespace Mediora
