// Loading shared libraries at run time: open, look up a symbol, close.
// Failures carry an errno-style code (ENOENT when the file or one of the
// libraries it needs is missing, ENOEXEC when it is not a loadable library)
// and the dynamic loader's own text.
#pragma once

#include <string>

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

// The address exported under Name, or nil with the loader's text in
// ErrorText.
void* DynLibSymbol(void* Handle, const char* Name, std::string& ErrorText);

// Drops one reference to the library; 0 on success.
int DynLibClose(void* Handle);

} // namespace Mediora
