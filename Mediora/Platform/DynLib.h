// Loading shared libraries at run time: open, look up a symbol, close.
// Failures carry an errno-style code (ENOENT when the file or one of the
// libraries it needs is missing, ENOEXEC when it is not a loadable library)
// and the dynamic loader's own text.
#pragma once

#include <string>
#include <vector>

namespace Mediora {

// Opens FileName (a path, or a bare name for the system's search) with
// RTLD_NOW | RTLD_GLOBAL, so that libraries loaded later find its symbols.
// Returns nil on failure and sets ErrorCode and ErrorText.
//
// The code stays mapped after the last DynLibClose (RTLD_NODELETE): the
// media libraries and what they pull in keep thread-key destructors and
// pointers to their own data that outlive an unload, and unmapping them
// would leave those dangling. Opening the same library again reuses it.
void* DynLibOpen(const std::string& FileName, int& ErrorCode, std::string& ErrorText);

// Opens the library file Path like DynLibOpen, after first opening every
// library it needs (directly or through those) that lies as a file of that
// name in Path's own folder and is not loaded yet, whatever it is called:
// the dynamic loader then matches those needs against the copies beside
// it instead of seeking them in the system's folders. Path and its needs
// are opened with lazy binding (RTLD_LAZY | RTLD_GLOBAL): a call is bound
// when it first runs, so a library's start-up does not bind the thousands
// of names its codecs and their libraries use; the names a caller looks up
// with DynLibSymbol are found (or reported missing) at once. A need that does
// not open on its own (it counts on a sibling it does not name) is tried
// again after the others, and else left to the dynamic loader; only the
// failure of Path itself fails the call, with the loader's text.
void* DynLibOpenBeside(const std::string& Path, int& ErrorCode, std::string& ErrorText);

// The file of the library loaded in the process under the bare name Name
// (its soname), or empty when none is; the file of an open library.
std::string DynLibLoadedFile(const std::string& Name);
std::string DynLibFileOf(void* Handle);

// Opens a library given by bare name: a library of that name already loaded
// is used; else the first folder that holds the file, among the folders of
// LD_LIBRARY_PATH and then those of the program's run path
// (DynLibProgramRunPath), gives it through DynLibOpenBeside; else the
// system's search (the linker cache, then /lib and /usr/lib) finds it.
// Lazy binding as DynLibOpenBeside.
void* DynLibOpenSearched(const std::string& Name, int& ErrorCode, std::string& ErrorText);

// The names a library file asks the dynamic loader for (its DT_NEEDED
// entries), read from the file; empty when it is not an ELF file of this
// machine's word size or cannot be read.
std::vector<std::string> DynLibNeeded(const std::string& Path);

// The folders of the running program's run path: the executable's
// DT_RUNPATH, else its DT_RPATH, with $ORIGIN standing for the program's
// own folder. The dynamic loader does not search them for libraries that
// the pack opens itself, so DynLibOpenSearched does.
const std::vector<std::string>& DynLibProgramRunPath();

// The address exported under Name, or nil with the loader's text in
// ErrorText.
void* DynLibSymbol(void* Handle, const char* Name, std::string& ErrorText);

// Drops one reference to the library; 0 on success.
int DynLibClose(void* Handle);

} // namespace Mediora
