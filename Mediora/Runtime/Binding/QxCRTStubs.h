// The C runtime (libc.so.6), bound at run time like the media libraries:
// one procedure variable per entry point, named after the C function with
// the prefix my_, nil until the library is bound. Their types are
// T<variable>Proc (Tmy_atoiProc).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace Mediora {

// In binding order: variable name without my_, exported name, C signature.
// Names with a leading underscore elsewhere are the plain C names here
// (snprintf, vsnprintf). The wide-character file and environment functions
// have no counterpart in this C runtime: file names and environment values
// are UTF-8 narrow text, so my_wfopen and my_wgetenv are bound to fopen and
// getenv and take narrow text.
#define MYUTIL_ENTRY_POINTS(X)                                     \
  X(atoi, "atoi", int(const char*))                               \
  X(fclose, "fclose", int(FILE*))                                 \
  X(ferror, "ferror", int(FILE*))                                 \
  X(fgets, "fgets", char*(char*, int, FILE*))                     \
  X(fflush, "fflush", int(FILE*))                                 \
  X(fopen, "fopen", FILE*(const char*, const char*))              \
  X(fprintf, "fprintf", int(FILE*, const char*, ...))             \
  X(fputc, "fputc", int(int, FILE*))                              \
  X(fputs, "fputs", int(const char*, FILE*))                      \
  X(fread, "fread", size_t(void*, size_t, size_t, FILE*))         \
  X(fseek, "fseek", int(FILE*, long, int))                        \
  X(ftell, "ftell", long(FILE*))                                  \
  X(fwrite, "fwrite", size_t(const void*, size_t, size_t, FILE*)) \
  X(snprintf, "snprintf", int(char*, size_t, const char*, ...))   \
  X(sscanf, "sscanf", int(const char*, const char*, ...))         \
  X(strchr, "strchr", char*(const char*, int))                    \
  X(strcmp, "strcmp", int(const char*, const char*))              \
  X(strcspn, "strcspn", size_t(const char*, const char*))         \
  X(strncmp, "strncmp", int(const char*, const char*, size_t))    \
  X(strpbrk, "strpbrk", char*(const char*, const char*))          \
  X(strrchr, "strrchr", char*(const char*, int))                  \
  X(strstr, "strstr", char*(const char*, const char*))            \
  X(strtod, "strtod", double(const char*, char**))                \
  X(strtok, "strtok", char*(char*, const char*))                  \
  X(strtol, "strtol", long(const char*, char**, int))             \
  X(strtoul, "strtoul", unsigned long(const char*, char**, int))  \
  X(vsprintf, "vsprintf", int(char*, const char*, va_list))       \
  X(vsnprintf, "vsnprintf", int(char*, size_t, const char*, va_list)) \
  X(wfopen, "fopen", FILE*(const char*, const char*))             \
  X(wgetenv, "getenv", char*(const char*))

#define MYUTIL_DECLARE_ENTRY_POINT(var, sym, sig) \
  using Tmy_##var##Proc = std::add_pointer_t<sig>; \
  inline Tmy_##var##Proc my_##var = nullptr;
MYUTIL_ENTRY_POINTS(MYUTIL_DECLARE_ENTRY_POINT)
#undef MYUTIL_DECLARE_ENTRY_POINT

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void MyUtilFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void MyUtilUnfixStubs();

// Compares len bytes as unsigned values: 1 at the first byte where lhs is
// greater, -1 where it is smaller, 0 when all are equal. Both blocks must be
// given and len must not be 0 (assertion).
int my_memcmp(const void* lhs, const void* rhs, size_t len);

} // namespace Mediora
