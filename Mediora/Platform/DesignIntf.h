// The design environment's registry: palette pages with the component
// classes registered on them, in order, and selection editors that name the
// units a form needs for the components it holds. The pack's registration
// unit fills it; a designer (or a test) reads it back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Mediora/Platform/Classes.h"

namespace Mediora {

// A component class as the design environment handles it: its name and a
// way to make one.
struct TComponentClass {
  std::string ClassName;
  std::function<TComponent*(TComponent* AOwner)> Create;
};

template <typename T> TComponentClass ComponentClass(const char* AClassName)
{
  return {AClassName, [](TComponent* AOwner) -> TComponent* { return new T(AOwner); }};
}

// Shows read-only published properties in the object inspector.
inline bool GShowReadOnlyProps = false;

using TGetStrProc = std::function<void(const std::string& S)>;

class TSelectionEditor : public TObject {
public:
  ~TSelectionEditor() override = default;
  // Names the units a form that holds the selected components must use.
  virtual void RequiresUnits(const TGetStrProc& /*Proc*/) {}
};

using TSelectionEditorFactory = std::function<std::unique_ptr<TSelectionEditor>()>;

void RegisterComponents(const std::string& APage, const std::vector<TComponentClass>& AClasses);
void RegisterSelectionEditor(const std::string& AComponentClassName, TSelectionEditorFactory AEditor);

std::vector<std::string> PalettePages();
// The class names on a page, in registration order.
std::vector<std::string> PaletteComponents(const std::string& APage);
// The registered class of that name; false when there is none.
bool FindComponentClass(const std::string& AClassName, TComponentClass& AClass);
// The units that saving a form with these components adds to its uses list,
// in the order the editors name them, each once.
std::vector<std::string> RequiredUnits(const std::vector<TComponent*>& AFormComponents);
// Empties the registry (a designer unloading the package).
void ClearDesignRegistry();

} // namespace Mediora
