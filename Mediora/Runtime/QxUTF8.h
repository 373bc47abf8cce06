// Text between the component interface and the libraries. Both sides use
// UTF-8 here, so the conversions keep the text as it is; what remains is the
// C-string plumbing, strict UTF-8 / UTF-16 conversion for callers that need
// wide text, and environment and file access by UTF-8 names.
#pragma once

#include <cstdio>
#include <string>

namespace Mediora {

// Text for the libraries (UTF-8) and back; a nil C string gives "".
std::string sarnik2ffmpeg(const std::string& S);
std::string ffmpeg2sarnik(const char* S);
std::string ffmpeg2sarnik(const std::string& S);
std::string sarnik_filename(const char* S);

// The file name as a C string for the libraries, valid as long as Name is
// (no buffer of the calling thread: a thread-local string would pin the
// library in a host that unloads it). Any length is kept whole; a name
// holding a zero byte, which the C string would silently cut, gives "" instead,
// so the library refuses it rather than opening another file.
const char* ffmpeg_filename(const std::string& Name);

// Library text that may carry a legacy code page as Latin-1 code points.
// When av_utf8_decode is bound and the text is at most 255 bytes: if every
// code point is below 256, those code points taken as bytes are read in the
// system's narrow code page, which is UTF-8 here; they are used when they
// form valid UTF-8 (text that was UTF-8 carried as Latin-1 comes back
// whole), and otherwise the text is taken as it is, so genuine Latin-1
// characters are never turned into replacement characters.
std::string my_utf8_decode(const char* P);

// Strict UTF-8 to a new UTF-16 string with its terminator, allocated with
// av_calloc: 0 on success; -1 with nil for invalid UTF-8 (overlong forms,
// surrogates, values past U+10FFFF, cut sequences), a nil text, or when the
// allocation fails or av_calloc is not bound.
int utf8towchar(const char* Text, char16_t*& Wide);
// Strict UTF-16 to a new UTF-8 string allocated with av_malloc_array: 0 on
// success, also with nil when there is nothing to convert (nil text, an
// unpaired surrogate); -1 when the allocation fails or av_malloc_array is
// not bound.
int wchartoutf8(const char16_t* Wide, char*& Text);

// A new copy (av_strdup) of the variable's value, or nil when the name is
// nil or not UTF-8, the variable is unset, its value is not UTF-8 or
// av_strdup is not bound. Free it with freeenv_utf8 (av_free; nil is fine).
char* getenv_utf8(const char* Name);
void freeenv_utf8(char* Value);

// fopen of a UTF-8 path; paths of any length the system takes (PATH_MAX)
// need no prefix here. Nil on failure or for a nil path or mode.
FILE* fopen_utf8(const char* Path, const char* Mode);

} // namespace Mediora
