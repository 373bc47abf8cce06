/*
 * Starts the desktop's opener for a web address and turns locale names into numeric language ids.
 * The opener runs as a child process that a detached thread waits for, so its exit status reaches
 * no caller. The language comes from environment variables, looked up in a fixed table.
 */
#include "Mediora/Platform/Shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "Mediora/Platform/Threads.h"

extern char** environ;

namespace Mediora {

bool OpenWebAddress(const std::string& AAddress)
{
  std::string address = AAddress;
  char* argv[] = {const_cast<char*>("xdg-open"), address.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  // xdg-open returns once the browser has the address; a waiter of its own
  // reaps it then, so the caller never waits and no zombie stays behind.
  std::thread([pid] {
    BlockPipeSignal();
    UseCLocale();
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

int PrimaryLanguageIDOf(const std::string& ALocale)
{
  static const std::map<std::string, int> ids = {
      {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
      {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E},
      {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"no", 0x14}, {"nb", 0x14},
      {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sv", 0x1D},
      {"th", 0x1E}, {"tr", 0x1F}, {"uk", 0x22}, {"vi", 0x2A}};
  // Cuts off territory, charset and modifier: "pt_BR.UTF-8" leaves "pt", which gives 0x16. A name
  // without these is looked up whole.
  const std::string lang = ALocale.substr(0, ALocale.find_first_of("_.@"));
  const auto it = ids.find(lang);
  return it == ids.end() ? 0 : it->second;
}

int PrimaryLanguageID()
{
  // The first non-empty variable decides alone: LC_ALL=C yields 0 even when LANG names a listed
  // language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value && *value) return PrimaryLanguageIDOf(value);
  return 0;
}

} // namespace Mediora
