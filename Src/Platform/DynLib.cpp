#include "Platform/DynLib.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace Mediora {

namespace {

// dlopen reports only text; its tail is the system's message for the errno
// that made the attempt fail, in the current locale.
int ErrorCodeOf(const char* text)
{
  if (!text) return ENOEXEC;
  for (int code : {ENOENT, EACCES, ENOMEM}) {
    if (std::strstr(text, std::strerror(code))) return code;
  }
  return ENOEXEC;
}

} // namespace

void* DynLibOpen(const std::string& FileName, int& ErrorCode, std::string& ErrorText)
{
  dlerror();
  void* handle = dlopen(FileName.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (handle) return handle;
  const char* text = dlerror();
  ErrorText = text ? text : "unknown error";
  ErrorCode = ErrorCodeOf(text);
  return nullptr;
}

void* DynLibSymbol(void* Handle, const char* Name, std::string& ErrorText)
{
  dlerror();
  void* address = dlsym(Handle, Name);
  if (address) return address;
  const char* text = dlerror();
  ErrorText = text ? text : "symbol has no address";
  return nullptr;
}

int DynLibClose(void* Handle)
{
  return Handle ? dlclose(Handle) : 0;
}

} // namespace Mediora
