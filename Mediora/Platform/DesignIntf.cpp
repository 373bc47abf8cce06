/*
 * Keeps one process-wide registry of palette pages and selection editors, created on first use.
 * Registration adds to it and the queries return copies, each under the same mutex, so callers
 * never hold references into it. RequiredUnits takes the lock only to collect editor factories and
 * runs them afterwards.
 */
#include "Mediora/Platform/DesignIntf.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace Mediora {

namespace {

struct TPage {
  std::string Name;
  std::vector<TComponentClass> Classes;
};

struct TRegistry {
  std::mutex Lock;
  std::vector<TPage> Pages;
  std::map<std::string, TSelectionEditorFactory> Editors;
};

TRegistry& Registry()
{
  static TRegistry registry;
  return registry;
}

// Finds the page or appends an empty one, so pages keep the order of first registration. The
// caller must hold the lock, and the reference is good only until another page is added.
TPage& PageOf(TRegistry& r, const std::string& name)
{
  for (TPage& p : r.Pages)
    if (p.Name == name) return p;
  r.Pages.push_back({name, {}});
  return r.Pages.back();
}

} // namespace

void RegisterComponents(const std::string& APage, const std::vector<TComponentClass>& AClasses)
{
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  TPage& page = PageOf(r, APage);
  for (const TComponentClass& c : AClasses) {
    auto same = [&c](const TComponentClass& o) { return o.ClassName == c.ClassName; };
    // A class name already on this page is skipped and the first registration stays. The same name
    // may still appear on another page.
    if (std::find_if(page.Classes.begin(), page.Classes.end(), same) == page.Classes.end()) page.Classes.push_back(c);
  }
}

void RegisterSelectionEditor(const std::string& AComponentClassName, TSelectionEditorFactory AEditor)
{
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  // A later registration for the same class replaces the earlier editor.
  r.Editors[AComponentClassName] = std::move(AEditor);
}

std::vector<std::string> PalettePages()
{
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  std::vector<std::string> names;
  for (const TPage& p : r.Pages) names.push_back(p.Name);
  return names;
}

std::vector<std::string> PaletteComponents(const std::string& APage)
{
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  std::vector<std::string> names;
  for (const TPage& p : r.Pages)
    if (p.Name == APage)
      for (const TComponentClass& c : p.Classes) names.push_back(c.ClassName);
  return names;
}

bool FindComponentClass(const std::string& AClassName, TComponentClass& AClass)
{
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  // If several pages hold the name, the earliest page wins. AClass is left alone when nothing
  // matches.
  for (const TPage& p : r.Pages)
    for (const TComponentClass& c : p.Classes)
      if (c.ClassName == AClassName) {
        AClass = c;
        return true;
      }
  return false;
}

std::vector<std::string> RequiredUnits(const std::vector<TComponent*>& AFormComponents)
{
  // Factories are copied here and called after the lock is released. The mutex is not recursive,
  // so an editor that called back into the registry under the lock would deadlock.
  std::vector<TSelectionEditorFactory> editors;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    for (TComponent* c : AFormComponents)
      if (auto it = r.Editors.find(c->ClassName()); it != r.Editors.end()) editors.push_back(it->second);
  }
  std::vector<std::string> units;
  for (const TSelectionEditorFactory& make : editors)
    make()->RequiresUnits([&units](const std::string& unit) {
      // A linear search instead of a set keeps the units in the order they were first named.
      if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
    });
  return units;
}

void ClearDesignRegistry()
{
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  r.Pages.clear();
  r.Editors.clear();
}

} // namespace Mediora
