#include "Mediora/Platform/DynLib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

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

bool IsFile(const std::string& Path)
{
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& Path)
{
  const size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string JoinPath(const std::string& Folder, const std::string& Name)
{
  return !Folder.empty() && Folder.back() == '/' ? Folder + Name : Folder + "/" + Name;
}

// What the dynamic section of a library file names.
struct TDynamicNames {
  std::vector<std::string> Needed;
  std::string RunPath, RPath;
};

// An open file read at offsets; every read is checked against its size.
class TElfFile {
public:
  explicit TElfFile(const std::string& Path) : FFd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~TElfFile()
  {
    if (FFd >= 0) ::close(FFd);
  }
  TElfFile(const TElfFile&) = delete;
  TElfFile& operator=(const TElfFile&) = delete;

  bool Read(uint64_t Offset, void* Buffer, size_t Size) const
  {
    if (FFd < 0 || Offset > static_cast<uint64_t>(LLONG_MAX)) return false;
    return ::pread(FFd, Buffer, Size, static_cast<off_t>(Offset)) == static_cast<ssize_t>(Size);
  }

private:
  int FFd;
};

// Limits that no real library reaches; past them the file is not read.
constexpr size_t kMaxProgramHeaders = 4096;
constexpr size_t kMaxDynamicEntries = 65536;
constexpr size_t kMaxStringTable = 64u << 20;

// The file offset of a virtual address, through the loadable segments.
bool OffsetOf(const std::vector<ElfW(Phdr)>& Headers, uint64_t Address, uint64_t& Offset)
{
  for (const ElfW(Phdr)& ph : Headers) {
    if (ph.p_type == PT_LOAD && Address >= ph.p_vaddr && Address - ph.p_vaddr < ph.p_filesz) {
      Offset = Address - ph.p_vaddr + ph.p_offset;
      return true;
    }
  }
  return false;
}

bool ReadDynamicNames(const std::string& Path, TDynamicNames& Names)
{
  TElfFile file(Path);
  ElfW(Ehdr) eh;
  if (!file.Read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return false;
  if (eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum == 0 || eh.e_phnum > kMaxProgramHeaders) return false;

  std::vector<ElfW(Phdr)> headers(eh.e_phnum);
  if (!file.Read(eh.e_phoff, headers.data(), headers.size() * sizeof(ElfW(Phdr)))) return false;
  const ElfW(Phdr)* dynamic = nullptr;
  for (const ElfW(Phdr)& ph : headers) {
    if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
  }
  if (!dynamic) return true;   // a static file needs nothing

  const size_t count = dynamic->p_filesz / sizeof(ElfW(Dyn));
  if (count > kMaxDynamicEntries) return false;
  std::vector<ElfW(Dyn)> entries(count);
  if (!file.Read(dynamic->p_offset, entries.data(), count * sizeof(ElfW(Dyn)))) return false;

  uint64_t strtab = 0, strsz = 0;
  std::vector<uint64_t> needed;
  uint64_t runpath = UINT64_MAX, rpath = UINT64_MAX;
  for (const ElfW(Dyn)& d : entries) {
    if (d.d_tag == DT_NULL) break;
    switch (d.d_tag) {
      case DT_STRTAB: strtab = d.d_un.d_ptr; break;
      case DT_STRSZ: strsz = d.d_un.d_val; break;
      case DT_NEEDED: needed.push_back(d.d_un.d_val); break;
      case DT_RUNPATH: runpath = d.d_un.d_val; break;
      case DT_RPATH: rpath = d.d_un.d_val; break;
      default: break;
    }
  }
  uint64_t offset = 0;
  if (strsz == 0 || strsz > kMaxStringTable || !OffsetOf(headers, strtab, offset)) return false;
  std::string table(strsz, '\0');
  if (!file.Read(offset, table.data(), table.size())) return false;

  // Each name runs to its terminating zero inside the table.
  auto name = [&table](uint64_t at) -> std::string {
    if (at >= table.size()) return std::string();
    const size_t end = table.find('\0', at);
    return end == std::string::npos ? std::string() : table.substr(at, end - at);
  };
  for (uint64_t at : needed) {
    std::string n = name(at);
    if (!n.empty()) Names.Needed.push_back(std::move(n));
  }
  if (runpath != UINT64_MAX) Names.RunPath = name(runpath);
  if (rpath != UINT64_MAX) Names.RPath = name(rpath);
  return true;
}

void* OpenWith(const std::string& FileName, int Mode, int& ErrorCode, std::string& ErrorText)
{
  dlerror();
  void* handle = dlopen(FileName.c_str(), Mode | RTLD_GLOBAL | RTLD_NODELETE);
  if (handle) return handle;
  const char* text = dlerror();
  ErrorText = text ? text : "unknown error";
  ErrorCode = ErrorCodeOf(text);
  return nullptr;
}

// Whether a library of that name (file name or soname) is loaded already;
// the loader's own text of a miss is dropped.
bool AlreadyLoaded(const std::string& Name)
{
  void* handle = dlopen(Name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  dlerror();
  if (!handle) return false;
  dlclose(handle);
  return true;
}

// Path and its needs are opened with the binding Mode. A need that does
// not open on its own is tried once more after its siblings
// (some libraries leave a library they call out of their own needs and
// count on the library that needs them both: libtheoraenc on libtheoradec,
// through libavcodec); if it still fails, the dynamic loader finds it as it
// opens Path, and only Path's failure fails the call.
void* OpenBeside(const std::string& Path, int Mode, std::set<std::string>& Seen, int& ErrorCode,
                 std::string& ErrorText)
{
  const std::string folder = FolderOf(Path);
  std::vector<void*> needs;
  std::vector<std::string> retry;
  for (const std::string& need : DynLibNeeded(Path)) {
    if (need.find('/') != std::string::npos) continue;
    const std::string candidate = JoinPath(folder, need);
    if (!IsFile(candidate) || AlreadyLoaded(need) || !Seen.insert(candidate).second) continue;
    int code = 0;
    std::string text;
    if (void* dep = OpenBeside(candidate, RTLD_LAZY, Seen, code, text))
      needs.push_back(dep);
    else
      retry.push_back(candidate);
  }
  for (const std::string& candidate : retry) {
    int code = 0;
    std::string text;
    if (void* dep = OpenWith(candidate, RTLD_LAZY, code, text)) needs.push_back(dep);
  }
  void* handle = OpenWith(Path, Mode, ErrorCode, ErrorText);
  // Once the library is open it holds its needs itself.
  for (void* dep : needs) dlclose(dep);
  return handle;
}

// A folder named in a run path, with $ORIGIN (or ${ORIGIN}) replaced; empty
// for one that names another substitution, which is left out.
std::string ExpandRunPathEntry(std::string Entry, const std::string& Origin)
{
  for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
    for (size_t at = Entry.find(token); at != std::string::npos; at = Entry.find(token, at + Origin.size()))
      Entry.replace(at, std::strlen(token), Origin);
  }
  return Entry.find('$') == std::string::npos ? Entry : std::string();
}

std::vector<std::string> SplitFolders(const std::string& List)
{
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= List.size()) {
    size_t end = List.find(':', start);
    if (end == std::string::npos) end = List.size();
    if (end > start) folders.push_back(List.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::vector<std::string> ReadProgramRunPath()
{
  char exe[PATH_MAX];
  if (!::realpath("/proc/self/exe", exe)) return {};
  TDynamicNames names;
  if (!ReadDynamicNames(exe, names)) return {};
  const std::string origin = FolderOf(exe);
  std::vector<std::string> folders;
  for (const std::string& entry : SplitFolders(names.RunPath.empty() ? names.RPath : names.RunPath)) {
    std::string folder = ExpandRunPathEntry(entry, origin);
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  return folders;
}

} // namespace

void* DynLibOpen(const std::string& FileName, int& ErrorCode, std::string& ErrorText)
{
  return OpenWith(FileName, RTLD_NOW, ErrorCode, ErrorText);
}

void* DynLibOpenBeside(const std::string& Path, int& ErrorCode, std::string& ErrorText)
{
  std::set<std::string> seen{Path};
  return OpenBeside(Path, RTLD_LAZY, seen, ErrorCode, ErrorText);
}

void* DynLibOpenSearched(const std::string& Name, int& ErrorCode, std::string& ErrorText)
{
  if (Name.find('/') == std::string::npos && !AlreadyLoaded(Name)) {
    std::vector<std::string> folders;
    if (const char* list = ::secure_getenv("LD_LIBRARY_PATH")) folders = SplitFolders(list);
    const std::vector<std::string>& runPath = DynLibProgramRunPath();
    folders.insert(folders.end(), runPath.begin(), runPath.end());
    for (const std::string& folder : folders) {
      const std::string candidate = JoinPath(folder, Name);
      if (IsFile(candidate)) return DynLibOpenBeside(candidate, ErrorCode, ErrorText);
    }
  }
  return OpenWith(Name, RTLD_LAZY, ErrorCode, ErrorText);
}

std::vector<std::string> DynLibNeeded(const std::string& Path)
{
  TDynamicNames names;
  ReadDynamicNames(Path, names);
  return names.Needed;
}

const std::vector<std::string>& DynLibProgramRunPath()
{
  // The executable does not change while it runs.
  static const std::vector<std::string> folders = ReadProgramRunPath();
  return folders;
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

std::string DynLibFileOf(void* Handle)
{
  link_map* map = nullptr;
  if (!Handle || dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return "";
  return map->l_name;
}

std::string DynLibLoadedFile(const std::string& Name)
{
  void* loaded = dlopen(Name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!loaded) return "";
  std::string file = DynLibFileOf(loaded);
  dlclose(loaded);
  return file;
}

int DynLibClose(void* Handle)
{
  return Handle ? dlclose(Handle) : 0;
}

} // namespace Mediora
