#include "Mediora/Runtime/QxLibLoad.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "Mediora/Platform/DynLib.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/QxLogWorker.h"

namespace Mediora {

namespace {

// A folder given relative is taken from the working folder at the call.
std::string AbsoluteFolder(const std::string& Folder)
{
  if (Folder.empty() || Folder.front() == '/') return Folder;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return Folder;
  return std::string(cwd) + "/" + Folder;
}

bool LibraryFileIn(const std::string& Folder, const std::string& FileName, std::string& Path)
{
  if (Folder.empty()) return false;
  Path = AbsoluteFolder(Folder);
  if (Path.back() != '/') Path += '/';
  Path += FileName;
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace

namespace {

// An application that brought its own copy of a library (linked with the
// system's, say) and has the pack load from a folder ends up with two: say
// which one the pack's entry points go to.
void LogSecondCopy(const std::string& FileName, const std::string& Other, void* Handle)
{
  const std::string used = DynLibFileOf(Handle);
  if (Other.empty() || used.empty() || used == Other) return;
  if (TQxLogWorker* logger = QxLogger())
    logger->Log(nullptr, llWarning,
                Format("%s is loaded twice: the pack uses %s, the process also has %s", {FileName, used, Other}));
}

} // namespace

uintptr_t MyLoadLibrary(const std::string& Folder, const std::string& FileName, int& ErrorCode,
                        std::string& ErrorText)
{
  // A file in the folder is loaded by full path, the libraries it needs
  // that lie beside it first; anything else by name, through the folders of
  // LD_LIBRARY_PATH and the program's run path, then the system's search.
  std::string path;
  int code = 0;
  std::string text;
  const bool inFolder = LibraryFileIn(Folder, FileName, path);
  const std::string other = inFolder ? DynLibLoadedFile(FileName) : std::string();
  void* handle = inFolder ? DynLibOpenBeside(path, code, text) : DynLibOpenSearched(FileName, code, text);
  if (handle) LogSecondCopy(FileName, other, handle);
  if (!handle) {
    ErrorCode = code;
    ErrorText = std::move(text);
  }
  return reinterpret_cast<uintptr_t>(handle);
}

uintptr_t MyLoadLibrary(const std::string& Folder, const std::string& FileName, int& ErrorCode)
{
  std::string text;
  return MyLoadLibrary(Folder, FileName, ErrorCode, text);
}

bool MyFreeLibrary(uintptr_t Handle)
{
  return DynLibClose(reinterpret_cast<void*>(Handle)) == 0;
}

void FixupStub(const std::string& LibName, uintptr_t Handle, const std::string& ProcName, void*& Proc,
               bool Optional)
{
  std::string text;
  Proc = DynLibSymbol(reinterpret_cast<void*>(Handle), ProcName.c_str(), text);
  if (!Proc && !Optional)
    throw Exception("Load function %s@%s error: %s", {ProcName, LibName, text});
}

void LoadVariable(const std::string& LibName, uintptr_t Handle, const std::string& VarName, void*& Ptr,
                  bool Optional)
{
  std::string text;
  Ptr = DynLibSymbol(reinterpret_cast<void*>(Handle), VarName.c_str(), text);
  if (!Ptr && !Optional)
    throw Exception("Load variable %s@%s error: %s", {VarName, LibName, text});
}

} // namespace Mediora
