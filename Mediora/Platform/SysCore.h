// Core vocabulary of the pack: the root class, exceptions, always-on
// assertions and the framework's text formatting.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace Mediora {

// Root of the pack's classes. ClassName() gives the class's own name
// ("TQxEncoder"), without namespaces.
class TObject {
public:
  virtual ~TObject() = default;
  std::string ClassName() const;
};

// One argument of Format: integers of any width, floating point, text,
// pointers and single characters.
class TVarRec {
public:
  enum class Kind { Int, UInt, Float, Str, Ptr, Char };

  TVarRec(int v) : FKind(Kind::Int), FInt(v) {}
  TVarRec(long v) : FKind(Kind::Int), FInt(v) {}
  TVarRec(long long v) : FKind(Kind::Int), FInt(v) {}
  TVarRec(unsigned v) : FKind(Kind::UInt), FUInt(v) {}
  TVarRec(unsigned long v) : FKind(Kind::UInt), FUInt(v) {}
  TVarRec(unsigned long long v) : FKind(Kind::UInt), FUInt(v) {}
  TVarRec(bool v) : FKind(Kind::Int), FInt(v ? 1 : 0) {}
  TVarRec(double v) : FKind(Kind::Float), FFloat(v) {}
  TVarRec(float v) : FKind(Kind::Float), FFloat(v) {}
  TVarRec(char v) : FKind(Kind::Char), FInt(static_cast<unsigned char>(v)) {}
  TVarRec(const char* v) : FKind(Kind::Str), FStr(v ? v : "") {}
  TVarRec(char* v) : FKind(Kind::Str), FStr(v ? v : "") {}
  TVarRec(std::string_view v) : FKind(Kind::Str), FStr(v) {}
  TVarRec(const std::string& v) : FKind(Kind::Str), FStr(v) {}
  TVarRec(std::string&& v) : FKind(Kind::Str), FStr(std::move(v)) {}
  TVarRec(const void* v) : FKind(Kind::Ptr), FPtr(v) {}

  Kind kind() const { return FKind; }
  int64_t AsInt() const;
  uint64_t AsUInt() const;
  double AsFloat() const;
  std::string_view AsStr() const { return FStr; }

private:
  Kind FKind;
  int64_t FInt = 0;
  uint64_t FUInt = 0;
  double FFloat = 0;
  std::string FStr;
  const void* FPtr = nullptr;
};

using TVarRecs = std::initializer_list<TVarRec>;

// The decimal separator used by Format for %f, %e, %g, %n and %m.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
};

// The user's settings, taken from the locale named by the environment when
// the pack starts (LC_NUMERIC is never changed process-wide).
const TFormatSettings& FormatSettings();
// '.' and ',' whatever the locale: for filter arguments, option values and
// file contents.
const TFormatSettings& InvariantFormatSettings();

// The framework's formatting: %[index:][-][width][.precision]type with the
// types d u x e f g n m p s c and %%. %d takes 32- and 64-bit integers,
// %.6d pads with zeros, %x writes upper-case digits, %-16s pads on the right,
// %f without a precision writes two decimals, * takes width or precision
// from the arguments. A mismatch raises EConvertError.
std::string Format(std::string_view fmt, TVarRecs args);
std::string Format(const TFormatSettings& settings, std::string_view fmt, TVarRecs args);
std::string Format(std::string_view fmt, const std::vector<TVarRec>& args);
std::string Format(const TFormatSettings& settings, std::string_view fmt, const std::vector<TVarRec>& args);

std::string IntToStr(int64_t v);
// Whole text as a 64-bit integer: decimal, or hexadecimal after "$", "0x" or
// "0X", with an optional sign. False when the text does not convert.
bool TryStrToInt64(std::string_view s, int64_t& value);
int StrToIntDef(std::string_view s, int def);

std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);
std::string StringReplace(std::string_view s, std::string_view from, std::string_view to, bool all = true);

// Exceptions ---------------------------------------------------------------

class Exception : public std::exception, public TObject {
public:
  explicit Exception(std::string msg) : Message(std::move(msg)) {}
  Exception(std::string_view fmt, TVarRecs args) : Message(Format(fmt, args)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

class EConvertError : public Exception { public: using Exception::Exception; };
class EAssertionFailed : public Exception { public: using Exception::Exception; };
class EAbort : public Exception { public: using Exception::Exception; };
class EOutOfMemory : public Exception { public: using Exception::Exception; };
class EStreamError : public Exception { public: using Exception::Exception; };
class EFOpenError : public EStreamError { public: using EStreamError::EStreamError; };
class EListError : public Exception { public: using Exception::Exception; };
class EThread : public Exception { public: using Exception::Exception; };

// Raises EAssertionFailed "<message> (<unit file>, line <n>)"; the message
// is "Assertion failure" when none is given.
[[noreturn]] void AssertFailed(const char* message, const char* file, int line);

} // namespace Mediora

// Assertions are always on and name the unit and the line.
#define MEDIORA_ASSERT(cond) \
  do { if (!(cond)) ::Mediora::AssertFailed(nullptr, __FILE__, __LINE__); } while (0)
#define MEDIORA_ASSERT_MSG(cond, msg) \
  do { if (!(cond)) ::Mediora::AssertFailed((msg), __FILE__, __LINE__); } while (0)
