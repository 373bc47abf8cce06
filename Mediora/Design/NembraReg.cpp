/*
 * Tells the design environment what the pack offers. Register puts the classes of PaletteClasses
 * on the palette page and ties the selection editor to the logger by its class name. The pictures
 * are a separate path: PaletteResourceName gives the name and MakePaletteBitmap draws a frame with
 * the initials of the class.
 */
#include "Mediora/Design/NembraReg.h"

#include <cctype>

#include "Mediora/Components/QxDecode.h"
#include "Mediora/Components/QxEncode.h"
#include "Mediora/Components/QxFrameInput.h"
#include "Mediora/Components/QxFrameOutput.h"
#include "Mediora/Components/QxJoin.h"
#include "Mediora/Components/QxMemoryAccess.h"
#include "Mediora/Components/QxPacketInput.h"
#include "Mediora/Components/QxWaveInput.h"
#include "Mediora/Components/QxWaveOutput.h"
#include "Mediora/Player/QxPlay.h"
#include "Mediora/Runtime/QxLog.h"

namespace Mediora {

void TQxSelectionEditor::RequiresUnits(const TGetStrProc& Proc)
{
  // The inherited call comes first, so the loader's unit is added to the base's units and does not
  // replace them.
  TSelectionEditor::RequiresUnits(Proc);
  Proc("QxLoad");
}

std::vector<TComponentClass> PaletteClasses()
{
  return {
      ComponentClass<TQxDecoder>("TQxDecoder"),
      ComponentClass<TQxEncoder>("TQxEncoder"),
      ComponentClass<TQxPlayer>("TQxPlayer"),
      ComponentClass<TMemoryAccessAdapter>("TMemoryAccessAdapter"),
      ComponentClass<TFrameInputAdapter>("TFrameInputAdapter"),
      ComponentClass<TPacketInputAdapter>("TPacketInputAdapter"),
      ComponentClass<TWaveInputAdapter>("TWaveInputAdapter"),
      ComponentClass<TQxJoiner>("TQxJoiner"),
      ComponentClass<TFrameOutputAdapter>("TFrameOutputAdapter"),
      ComponentClass<TWaveOutputAdapter>("TWaveOutputAdapter"),
      ComponentClass<TQxLogger>("TQxLogger"),
  };
}

void Register()
{
  GShowReadOnlyProps = true;
  RegisterComponents(CPalettePage, PaletteClasses());
  RegisterSelectionEditor("TQxLogger", [] { return std::make_unique<TQxSelectionEditor>(); });
}

std::string PaletteResourceName(const std::string& AClassName)
{
  std::string name = AClassName;
  // The cast to unsigned char is needed because toupper is undefined for a negative char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

namespace {

// The capitals of the name after its T (and the pack's Qx): "E" for
// TQxEncoder, "FIA" for TFrameInputAdapter; at most three.
std::string Initials(const std::string& AClassName)
{
  // The name needs at least one character, since substr(1) throws on an empty one.
  // TMemoryAccessAdapter becomes "MemoryAccessAdapter" here and "MAA" below.
  std::string rest = AClassName.rfind("TQx", 0) == 0 ? AClassName.substr(3) : AClassName.substr(1);
  std::string initials;
  for (char c : rest)
    if (std::isupper(static_cast<unsigned char>(c)) && initials.size() < 3) initials += c;
  return initials;
}

} // namespace

void MakePaletteBitmap(const std::string& AClassName, TBitmap& ABitmap)
{
  ABitmap.SetPixelFormat(TPixelFormat::pf8bit);
  ABitmap.SetSize(24, 24);
  TCanvas* canvas = ABitmap.Canvas();
  canvas->Brush.Color = 0xE0E0E0;
  canvas->Brush.Style = TBrushStyle::bsSolid;
  canvas->FillRect({0, 0, 24, 24});
  canvas->Pen.Color = 0x800000;
  // From here on the brush is clear, so the frame is drawn without filling over the background.
  canvas->Brush.Style = TBrushStyle::bsClear;
  canvas->Rectangle(1, 1, 23, 23);
  const std::string text = Initials(AClassName);
  canvas->Font.Color = 0x000080;
  // Centres the text: one 14 pixels wide starts at x = 5.
  canvas->TextOut((24 - canvas->TextWidth(text)) / 2, (24 - canvas->TextHeight(text)) / 2, text);
}

} // namespace Mediora
