/*
 * Converts text between UTF-8 and UTF-16, undoes double UTF-8 encoding, and wraps environment and
 * file access. DecodeUtf8 is the strict check behind utf8towchar, the environment functions and
 * the final test of my_utf8_decode. Both UTF-16 conversions build their result in a container and
 * copy it to library memory last, so the out pointer stays nil on failure; a buffer they return
 * must be released with the library's av_free. Library functions are reached through pointers that
 * are tested before use.
 */
#include "Mediora/Runtime/QxUTF8.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// Decodes one UTF-8 sequence strictly; false on any invalid form.
bool DecodeUtf8(const unsigned char*& p, const unsigned char* end, char32_t& code)
{
  const unsigned char c = *p;
  int extra;
  char32_t min;
  if (c < 0x80) { code = c; ++p; return true; }
  // C0 and C1 could only start overlong forms and F5 upward would pass 0x10FFFF, so none of them
  // is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) { extra = 1; code = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { extra = 2; code = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { extra = 3; code = c & 0x07; min = 0x10000; }
  else return false;
  // The lead byte counts in end - p, so a sequence of extra + 1 bytes must fit before p[i] is
  // read.
  if (end - p <= extra) return false;
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    code = (code << 6) | (p[i] & 0x3F);
  }
  // min catches overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, below 0x800.
  // Surrogates such as ED A0 80 (0xD800) are refused as well. p has not moved on failure.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  p += extra + 1;
  return true;
}

bool IsValidUtf8(const char* s, size_t len)
{
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const auto* end = p + len;
  char32_t code;
  while (p < end)
    if (!DecodeUtf8(p, end, code)) return false;
  return true;
}

} // namespace

std::string sarnik2ffmpeg(const std::string& S) { return S; }
std::string ffmpeg2sarnik(const char* S) { return S ? std::string(S) : std::string(); }
std::string ffmpeg2sarnik(const std::string& S) { return S; }
std::string sarnik_filename(const char* S) { return ffmpeg2sarnik(S); }

const char* ffmpeg_filename(const std::string& Name)
{
  // A C reader would stop at the embedded zero and use a different, shorter name. The pointer
  // returned below is valid only while Name lives unchanged.
  if (Name.find('\0') != std::string::npos) return "";
  return Name.c_str();
}

std::string my_utf8_decode(const char* P)
{
  if (!P) return {};
  const size_t len = std::strlen(P);
  // Each decoded code consumes at least one byte, so 255 bytes of input cannot overrun bytes;
  // longer text is returned as it is.
  if (av_utf8_decode && len <= 255) {
    char bytes[256] = {};
    size_t n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(P);
    const auto* end = p + len;
    bool narrow = true;
    while (p < end) {
      int32_t code = 0;
      if (av_utf8_decode(&code, &p, end, 0) < 0 || code >= 256 || code <= 0) {
        narrow = false;
        break;
      }
      bytes[n++] = static_cast<char>(code);
    }
    // Codes below 256 are taken as bytes of an inner UTF-8 text: C3 83 C2 A9 gives C3 A9, valid,
    // so that is returned. Text encoded once, C3 A9, gives the lone byte E9, which is invalid, and
    // the original is kept.
    if (narrow && IsValidUtf8(bytes, n)) return std::string(bytes, n);
  }
  return std::string(P, len);
}

int utf8towchar(const char* Text, char16_t*& Wide)
{
  Wide = nullptr;
  if (!Text) return -1;
  std::vector<char16_t> units;
  const auto* p = reinterpret_cast<const unsigned char*>(Text);
  const auto* end = p + std::strlen(Text);
  while (p < end) {
    char32_t code;
    if (!DecodeUtf8(p, end, code)) return -1;
    if (code < 0x10000) {
      units.push_back(static_cast<char16_t>(code));
    } else {
      // U+1F600 leaves 0xF600: the upper bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    }
  }
  if (!av_calloc) return -1;
  // The extra unit is the terminator, already zero from av_calloc.
  auto* out = static_cast<char16_t*>(av_calloc(units.size() + 1, sizeof(char16_t)));
  if (!out) return -1;
  if (!units.empty()) std::memcpy(out, units.data(), units.size() * sizeof(char16_t));
  Wide = out;
  return 0;
}

int wchartoutf8(const char16_t* Wide, char*& Text)
{
  // Nil input and unpaired surrogates return 0 with Text nil; -1 means that no memory was had. A
  // caller must therefore test Text as well as the result.
  Text = nullptr;
  if (!Wide) return 0;
  std::string utf8;
  for (const char16_t* p = Wide; *p; ++p) {
    char32_t code = *p;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // Reading p[1] stays within the text: after a last unit it is the terminator, which fails
      // this range test.
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return 0;
      code = 0x10000 + ((code - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return 0;
    }
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | (code >> 6));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (code >> 12));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (code >> 18));
      utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  if (!av_malloc_array) return -1;
  auto* out = static_cast<char*>(av_malloc_array(utf8.size() + 1, 1));
  if (!out) return -1;
  std::memcpy(out, utf8.c_str(), utf8.size() + 1);
  Text = out;
  return 0;
}

char* getenv_utf8(const char* Name)
{
  if (!Name || !IsValidUtf8(Name, std::strlen(Name))) return nullptr;
  const char* value = std::getenv(Name);
  if (!value || !IsValidUtf8(value, std::strlen(value)) || !av_strdup) return nullptr;
  // The copy outlives later changes to the environment; the caller owns it and releases it with
  // freeenv_utf8.
  return av_strdup(value);
}

void freeenv_utf8(char* Value)
{
  if (Value && av_free) av_free(Value);
}

FILE* fopen_utf8(const char* Path, const char* Mode)
{
  if (!Path || !Mode) return nullptr;
  return std::fopen(Path, Mode);
}

} // namespace Mediora
