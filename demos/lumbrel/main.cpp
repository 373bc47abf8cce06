// LumbrelDemo: the player/recorder demonstration program.
#include <QApplication>

#include "../common/QtPack.h"
#include "LumbrelFrm.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace {

// Mesa's GL driver, which SDL loads for the player's window, keeps a few
// blocks for the life of the process and is unloaded when SDL quits, before
// LeakSanitizer looks at the end: its blocks would then count as leaks of a
// library with no name, which no suppression can name. In sanitizer builds
// it stays mapped, so its blocks stay reachable from its own data, and what
// it does lose is told by its name (tests/lsan.supp).
void KeepGLDriversMapped()
{
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* list) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.size() > 7 && name.compare(name.size() - 7, 7, "_dri.so") == 0)
          static_cast<std::vector<std::string>*>(list)->push_back(name);
        return 0;
      },
      &drivers);
  for (const std::string& name : drivers) dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace
#else
namespace {
void KeepGLDriversMapped() {}
} // namespace
#endif

int main(int argc, char** argv)
{
  Demo::HoldEndingSignals();
  QApplication app(argc, argv);
  Demo::ServePackQueue(app);
  Demo::TfrmLumbrel form;
  Demo::CloseOnEndingSignals(form);
  form.show();
  const int result = app.exec();
  KeepGLDriversMapped();
  return result;
}
