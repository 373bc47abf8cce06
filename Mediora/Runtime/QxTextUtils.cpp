/*
 * Splits command lines into an argv block, finds the running program through /proc, and converts
 * sizes, times, numbers and C strings. Splitting has two stages: the arguments are first collected
 * as strings, then parse_cmdline packs them into one malloc block held by the caller's Buf and
 * runs the callback on it. The local-time functions shift by the standard-time offset and leave
 * the rest to their UTC counterparts. The previous clock reading of CountTimeTickEx is the one
 * value kept here between calls.
 */
#include "Mediora/Runtime/QxTextUtils.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Mediora {

namespace {

bool IsArgBlank(char c) { return c == ' ' || c == '\t'; }

// One argument starting at s[i] (not a blank); i ends after it.
std::string NextArgument(const std::string& s, size_t& i)
{
  const size_t n = s.size();
  std::string arg;
  bool quoted = false;
  while (i < n && (quoted || !IsArgBlank(s[i]))) {
    if (s[i] == '\\') {
      size_t first = i;
      while (i < n && s[i] == '\\') ++i;
      // Three backslashes and a quote give one backslash and a literal quote; two and a quote give
      // one backslash, and control falls through to the quote handling below. A run with no quote
      // after it is copied unhalved, so paths keep their backslashes.
      size_t count = i - first;
      if (i >= n || s[i] != '"') {
        arg.append(count, '\\');
        continue;
      }
      arg.append(count / 2, '\\');
      if (count % 2 == 1) {
        arg += '"';
        ++i;
        continue;
      }
      // An even run: the quote that follows is an ordinary quote.
    }
    if (s[i] == '"') {
      // For "a""b c" the pair adds a quote and ends the quoted part, so the blank after b
      // separates: the arguments are a"b and c. A bare "" is no such pair, since its first quote
      // finds quoted false; it opens, the second closes, and an empty argument results.
      if (quoted && i + 1 < n && s[i + 1] == '"') {
        arg += '"';
        i += 2;
        quoted = false;
      } else {
        quoted = !quoted;
        ++i;
      }
      continue;
    }
    arg += s[i++];
  }
  return arg;
}

std::vector<std::string> SplitCmdLine(const std::string& s)
{
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsArgBlank(s[i])) ++i;
    if (i >= s.size()) break;
    args.push_back(NextArgument(s, i));
  }
  return args;
}

} // namespace

void TCmdLineBufFree::operator()(char** Block) const noexcept { std::free(Block); }

int parse_cmdline(const std::string& CmdLine, TCmdLineBuf& Buf, const Tparse_cmdline_callback& Callback)
{
  MEDIORA_ASSERT_MSG(Callback.Assigned(), "parse_cmdline: no callback");
  const std::vector<std::string> args = SplitCmdLine(CmdLine);
  // One slot more than the arguments, for the closing nil. With 8-byte pointers, -i and "a b" need
  // 3 * 8 = 24 bytes of table and 3 + 4 of text, 31 in all.
  const size_t table = (args.size() + 1) * sizeof(char*);
  size_t bytes = table;
  for (const auto& a : args) bytes += a.size() + 1;
  // Options from an earlier parse that point into the old block dangle from here on. If the
  // allocation then fails, Buf stays empty.
  Buf.reset();
  auto* block = static_cast<char**>(std::malloc(bytes));
  if (!block) throw EOutOfMemory("Out of memory");
  Buf.reset(block);
  char* text = reinterpret_cast<char*>(block) + table;
  for (size_t k = 0; k < args.size(); ++k) {
    block[k] = text;
    std::memcpy(text, args[k].c_str(), args[k].size() + 1);
    text += args[k].size() + 1;
  }
  block[args.size()] = nullptr;
  return Callback(static_cast<int>(args.size()), block);
}

std::string ExeName()
{
  std::vector<char> buf(256);
  for (;;) {
    ssize_t len = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (len < 0) return std::string();
    // readlink adds no terminator and cuts a long name silently, so a length equal to the buffer
    // size may be a cut name and is tried again with twice the room.
    if (static_cast<size_t>(len) < buf.size()) return std::string(buf.data(), static_cast<size_t>(len));
    buf.resize(buf.size() * 2);
  }
}

std::string ExePath()
{
  std::string name = ExeName();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0: an empty name yields an empty
  // folder here, and ExeFile would return the name whole.
  return name.substr(0, name.rfind('/') + 1);
}

std::string ExeFile()
{
  std::string name = ExeName();
  return name.substr(name.rfind('/') + 1);
}

int64_t GetFileSize(const std::string& FileName)
{
  struct stat st;
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::string Fetch(std::string& Input, const std::string& Delim, bool Delete)
{
  const size_t pos = Delim.empty() ? std::string::npos : Input.find(Delim);
  if (pos == std::string::npos) {
    std::string all = Input;
    if (Delete) Input.clear();
    return all;
  }
  std::string head = Input.substr(0, pos);
  // The delimiter goes too, so repeated calls walk a list: "a=b=c" with "=" returns "a" and leaves
  // "b=c".
  if (Delete) Input.erase(0, pos + Delim.size());
  return head;
}

std::string FileSizeToStr(int64_t Size)
{
  // The limits belong to the smaller unit: 1024 gives "1024 Byte", while 1048576 still counts as
  // KB and gives 1024 of them.
  if (Size <= 1024) return Format("%d Byte", {Size});
  if (Size <= 1048576) return Format("%.2f KB", {static_cast<double>(Size) / 1024});
  if (Size <= 1073741824) return Format("%.2f MB", {static_cast<double>(Size) / 1048576});
  return Format("%.2f GB", {static_cast<double>(Size) / 1073741824});
}

std::string GetTimeZoneAbbreviation(int Bias)
{
  if (Bias == 0) return "UTC";
  const int magnitude = std::abs(Bias);
  return Format("%s%s%.2d:%.2d", {"UTC", Bias < 0 ? "-" : "+", magnitude / 60, magnitude % 60});
}

std::string GetTimeZoneAbbreviation() { return GetTimeZoneAbbreviation(LocalTimeZoneBias()); }

TDateTime DateTimeOffset() { return -LocalTimeZoneBias() / 1440.0; }

// A second is no exact binary fraction of a day, so truncating could lose one; rounding restores
// it.
int64_t DateTimeToUnix(TDateTime Value) { return std::llround((Value - UnixDateDelta) * SecsPerDay); }

TDateTime UnixToDateTime(int64_t Value) { return static_cast<double>(Value) / SecsPerDay + UnixDateDelta; }

int64_t DateTimeToUnixEx(TDateTime Value) { return DateTimeToUnix(Value - DateTimeOffset()); }

TDateTime UnixToDateTimeEx(int64_t Value) { return UnixToDateTime(Value) + DateTimeOffset(); }

std::string LogDateTime(TDateTime Value, const std::string& Format) { return FormatDateTime(Format, Value); }

namespace {
// Monotonic clock reading of the previous CountTimeTickEx, in nanoseconds.
std::atomic<int64_t> GLastTick{0};
} // namespace

std::string CountTimeTickEx()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  // Reading the old value and storing the new one is a single step, so two threads cannot both
  // take the same stored reading as their start.
  const int64_t last = GLastTick.exchange(now);
  return IntToStr((now - last) / 1000);
}

int64_t my_strtoll(const char* Text, char** EndPtr, int Base)
{
  if (!Text) {
    if (EndPtr) *EndPtr = nullptr;
    return 0;
  }
  const char* p = Text;
  while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
  if (*p == '-' || *p == '+') ++p;
  if ((Base == 0 || Base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) ++p;
  int64_t value = 0;
  // The scan above finds the end, this call the value, and it judges the whole Text: "42" gives 42
  // with the end after the 2, but "42,5" gives 0 with the end back at the start.
  const bool converted = TryStrToInt64(Text, value);
  if (EndPtr) *EndPtr = const_cast<char*>(converted ? p : Text);
  return converted ? value : 0;
}

int MyStrSpn(const char* S, const char* Accept)
{
  if (!S || !Accept) return 0;
  return static_cast<int>(std::strspn(S, Accept));
}

int MyStrLen(const char* S) { return S ? static_cast<int>(std::strlen(S)) : 0; }

int MySAR(int a, int s)
{
  if (s <= 0) return a;
  if (s >= 32) return 0;
  if (a >= 0) return a >> s;
  // Division rounds toward zero where a shift would round down: -5 by 1 gives -2, not -3. The
  // divisor is 64-bit because 2^31 does not fit an int. From 32 on the quotient is 0 for any int,
  // hence the early return.
  return static_cast<int>(static_cast<int64_t>(a) / (int64_t(1) << s));
}

// The median of three: for 3, 9, 5 the inner results are 3 and min(9, 5) = 5, and the larger, 5,
// is the middle value.
int mid_pred(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

int64_t mid_pred(int64_t a, int64_t b, int64_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

namespace Posix {

bool isprint(uint8_t c) { return c >= 32 && c <= 126; }

// The builtin is undefined for 0, so that case is answered first.
int stdc_trailing_zeros(uint32_t v) { return v == 0 ? 32 : __builtin_ctz(v); }

int stdc_count_ones(uint32_t v) { return __builtin_popcount(v); }

} // namespace Posix

} // namespace Mediora
