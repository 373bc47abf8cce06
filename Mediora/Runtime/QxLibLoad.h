// Loading the media libraries and binding their entry points, for the
// binding units and the loader.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "Mediora/Platform/SysCore.h"

namespace Mediora {

// A loaded library: the dynamic loader's handle as a number, 0 for none.
// Bind routine of a binding unit: the library's file name (for messages)
// and its handle. Unbind routine: clears every entry point of the library.
using TFixupProc = void (*)(const std::string& LibName, uintptr_t Handle);
using TUnfixProc = void (*)();

// Loads FileName by full path when Folder (may be empty; a relative one is
// taken from the working folder) holds it, the libraries it needs that lie
// beside it being loaded from there first (DynLibOpenBeside); else by name:
// a library of that name already loaded, else the first of the folders of
// LD_LIBRARY_PATH and of the program's run path that holds the file (again
// with its needs beside it first), else the system's search
// (DynLibOpenSearched). The libraries it needs that are already loaded are
// used. The working folder and the environment stay unchanged.
// Returns 0 on failure with ErrorCode (ENOENT: missing, ENOEXEC: not a
// loadable library, ...) and ErrorText (the dynamic loader's text) set;
// on success both are left as they were.
uintptr_t MyLoadLibrary(const std::string& Folder, const std::string& FileName, int& ErrorCode,
                        std::string& ErrorText);
uintptr_t MyLoadLibrary(const std::string& Folder, const std::string& FileName, int& ErrorCode);
// Releases a handle of MyLoadLibrary; True on success.
bool MyFreeLibrary(uintptr_t Handle);

// Stores the address that the library exports under ProcName (or nil) into
// Proc; a missing required name raises Exception
// "Load function <name>@<library> error: <loader's text>".
void FixupStub(const std::string& LibName, uintptr_t Handle, const std::string& ProcName, void*& Proc,
               bool Optional = false);
// The same for an exported variable: Ptr receives its address; a missing
// required name raises "Load variable <name>@<library> error: <text>".
void LoadVariable(const std::string& LibName, uintptr_t Handle, const std::string& VarName, void*& Ptr,
                  bool Optional = false);

// FixupStub for a typed procedure variable. A failed required lookup leaves
// the variable as it was (nil before binding).
template <typename F>
  requires std::is_function_v<std::remove_pointer_t<F>>
void FixupStub(const std::string& LibName, uintptr_t Handle, const std::string& ProcName, F& Proc,
               bool Optional = false)
{
  void* address = nullptr;
  FixupStub(LibName, Handle, ProcName, address, Optional);
  Proc = reinterpret_cast<F>(address);
}

} // namespace Mediora
