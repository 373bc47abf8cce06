/*
 * Turns values into text and back: class names, integers, floating point and printf-like
 * templates. The Format overloads all end in FormatImpl, which parses each specifier into a TSpec,
 * takes the next argument and lets ArgText pick the conversion by type letter; padding to the
 * width comes last. The floating-point helpers work on digits with '.' and put in the wanted
 * separator at the end, so their rounding does not depend on the locale. The user's separators are
 * read once and kept. Malformed templates and mismatched arguments throw EConvertError.
 */
#include "Mediora/Platform/SysCore.h"

#include <cxxabi.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace Mediora {

std::string TObject::ClassName() const
{
  // TObject has virtual functions, so typeid looks at the object itself and a derived object
  // reports its own class.
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. If it fails, the
  // raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop namespaces, but not template arguments.
  size_t cut = name.find('<');
  // The search runs backwards from the first '<', so "Mediora::TList<Mediora::TItem>" becomes
  // "TList<Mediora::TItem>" and the "::" inside the argument is not taken for the cut.
  size_t sep = name.rfind("::", cut == std::string::npos ? std::string::npos : cut);
  return sep == std::string::npos ? name : name.substr(sep + 2);
}

int64_t TVarRec::AsInt() const
{
  switch (FKind) {
    case Kind::Int: case Kind::Char: return FInt;
    // A value above INT64_MAX keeps its bits and comes back negative.
    case Kind::UInt: return static_cast<int64_t>(FUInt);
    case Kind::Ptr: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(FPtr));
    default: throw EConvertError("Format: argument is not an integer");
  }
}

uint64_t TVarRec::AsUInt() const
{
  switch (FKind) {
    // A negative value wraps to 64 bits, -1 giving sixteen F digits in hexadecimal; IntegerText
    // narrows it where the 32-bit form is wanted.
    case Kind::Int: case Kind::Char: return static_cast<uint64_t>(FInt);
    case Kind::UInt: return FUInt;
    case Kind::Ptr: return reinterpret_cast<uintptr_t>(FPtr);
    default: throw EConvertError("Format: argument is not an integer");
  }
}

double TVarRec::AsFloat() const
{
  // Integers are accepted for the floating-point types, though beyond 2^53 they may lose their
  // lowest digits. Characters and pointers are refused here, unlike in AsInt.
  switch (FKind) {
    case Kind::Float: return FFloat;
    case Kind::Int: return static_cast<double>(FInt);
    case Kind::UInt: return static_cast<double>(FUInt);
    default: throw EConvertError("Format: argument is not a number");
  }
}

// Format settings -------------------------------------------------------------

namespace {

TFormatSettings ReadUserSettings()
{
  TFormatSettings s;
  // A locale object of its own leaves the process-wide locale alone. When the environment names a
  // locale that is not installed, this returns null and the defaults '.' and ',' stay.
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (loc) {
    const char* radix = nl_langinfo_l(RADIXCHAR, loc);
    const char* thousands = nl_langinfo_l(THOUSEP, loc);
    // A separator is stored as one char, so one that takes several bytes, such as a no-break space
    // in UTF-8, is passed over. The characters are copied before freelocale, because the strings
    // belong to the locale.
    if (radix && radix[0] && !radix[1]) s.DecimalSeparator = radix[0];
    if (thousands && thousands[0] && !thousands[1]) s.ThousandSeparator = thousands[0];
    freelocale(loc);
  }
  // The two must differ or grouped numbers become ambiguous. With a decimal ',' and a skipped
  // multi-byte thousands separator both would be ',', so the latter becomes '.'.
  if (s.ThousandSeparator == s.DecimalSeparator)
    s.ThousandSeparator = s.DecimalSeparator == ',' ? '.' : ',';
  return s;
}

} // namespace

const TFormatSettings& FormatSettings()
{
  // Initialised on the first call, which the language makes thread-safe; later changes to the
  // environment have no effect.
  static const TFormatSettings settings = ReadUserSettings();
  return settings;
}

const TFormatSettings& InvariantFormatSettings()
{
  static const TFormatSettings settings{};
  return settings;
}

// Format ------------------------------------------------------------------------

namespace {

// One parsed specifier. A width or precision of -1 means it was not given, which differs from 0:
// "%.0f" writes no decimals, "%f" writes two.
struct TSpec {
  bool left = false;
  int width = -1;
  int precision = -1;
  char type = 0;
};

// Rounds the decimal digits of `digits` (no sign, may hold one '.') to
// `precision` places after the point, halves away from zero.
std::string RoundDecimal(std::string digits, int precision)
{
  size_t point = digits.find('.');
  if (point == std::string::npos) { point = digits.size(); digits += '.'; }
  // Length of the text to keep, counting the point, so digits[keep] is the first dropped digit and
  // alone decides the rounding.
  size_t keep = point + 1 + static_cast<size_t>(precision);
  if (digits.size() < keep) digits.append(keep - digits.size(), '0');
  bool up = digits.size() > keep && digits[keep] >= '5';
  digits.resize(keep);
  if (up) {
    // Carries leftwards through nines. For "9.995" at precision 2, "9.99" turns into "0.00", the
    // index runs past the front to size_t(-1), and a '1' is put before it: "10.00".
    size_t i = keep;
    while (i-- > 0) {
      if (digits[i] == '.') continue;
      if (digits[i] == '9') { digits[i] = '0'; continue; }
      ++digits[i];
      break;
    }
    if (i == size_t(-1)) digits.insert(digits.begin(), '1');
  }
  // With no decimals the point is the last character and goes too: "2.5" ends as "3".
  if (precision == 0) digits.pop_back();
  return digits;
}

// The framework's words for values that are not numbers, the same in every
// floating-point conversion; nil for a finite value.
const char* NonFiniteText(double v)
{
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  return nullptr;
}

// Fixed notation as the framework writes it: exact halves round away from zero.
std::string FixedText(double v, int precision, char decimal)
{
  if (const char* word = NonFiniteText(v)) return word;
  char buf[512];
  // Twenty digits past the wanted ones decide the rounding of any double.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, precision + 20);
  std::string s = RoundDecimal(std::string(buf, res.ec == std::errc() ? res.ptr : buf), precision);
  // The sign returns only if a non-zero digit survived rounding: -0.001 at precision 2 reads
  // "0.00", not "-0.00".
  bool zero = s.find_first_not_of("0.") == std::string::npos;
  if (v < 0 && !zero) s.insert(s.begin(), '-');
  if (decimal != '.') std::replace(s.begin(), s.end(), '.', decimal);
  return s;
}

// Scientific as the framework writes it: d.ddd...E+ddd with `digits` significant digits.
std::string ScientificText(double v, int digits, char decimal)
{
  if (const char* word = NonFiniteText(v)) return word;
  if (digits < 1) digits = 1;
  char buf[512];
  // One digit stands before the point, so `digits` significant digits need digits - 1 after it.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  std::string s(buf, res.ec == std::errc() ? res.ptr : buf);
  size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    // The exponent is rewritten with a sign and at least three digits: 1500 with three digits goes
    // from "1.50e+03" to "1.50E+003".
    int exp = std::atoi(s.c_str() + e + 1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "E%c%03d", exp < 0 ? '-' : '+', std::abs(exp));
    s = mant + eb;
  }
  if (decimal != '.') std::replace(s.begin(), s.end(), '.', decimal);
  return s;
}

// The framework's general format: at most `precision` significant digits,
// trailing zeros removed; fixed notation while the integer part has at most
// `precision` digits and the magnitude is at least 0.00001, else d.dddE<exp>.
std::string GeneralText(double v, int precision, char decimal)
{
  // A missing precision arrives as -1 and becomes 15, as does anything outside 1 to 15.
  if (precision < 1 || precision > 15) precision = 15;
  if (const char* word = NonFiniteText(v)) return word;
  if (v == 0) return "0";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, precision - 1);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  // The exponent is read after rounding, so a carry counts: 999.9 at precision 3 is "1.00e+03",
  // exponent 3, and is written "1E3" rather than in fixed notation.
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  // Without its point the mantissa is a plain digit string, and the exponent says where the point
  // goes back.
  mant.erase(std::remove(mant.begin(), mant.end(), '.'), mant.end());
  while (mant.size() > 1 && mant.back() == '0') mant.pop_back();
  std::string s;
  if (exp < precision && std::fabs(v) >= 0.00001) {
    if (exp >= 0) {
      // The digits may end before the units place: 1200 has mantissa "12" and exponent 3, so two
      // zeros are added. 1234.5 has "12345" and is split after four digits.
      if (static_cast<int>(mant.size()) <= exp + 1) s = mant + std::string(exp + 1 - mant.size(), '0');
      else s = mant.substr(0, exp + 1) + "." + mant.substr(exp + 1);
    } else {
      // For 0.00012 the exponent is -4, so three zeros go between the point and "12".
      s = "0." + std::string(-exp - 1, '0') + mant;
    }
  } else {
    s = mant.substr(0, 1);
    if (mant.size() > 1) s += "." + mant.substr(1);
    s += "E" + std::to_string(exp);
  }
  if (v < 0) s.insert(s.begin(), '-');
  if (decimal != '.') std::replace(s.begin(), s.end(), '.', decimal);
  return s;
}

// Expects the decimal separator already in place, since that marks the end of the integer part.
// Sign and decimals are copied unchanged: "-1234567.89" becomes "-1,234,567.89".
std::string GroupThousands(const std::string& fixed, char decimal, char thousands)
{
  size_t start = (fixed[0] == '-') ? 1 : 0;
  size_t point = fixed.find(decimal);
  size_t end = point == std::string::npos ? fixed.size() : point;
  std::string intpart = fixed.substr(start, end - start);
  std::string grouped;
  int count = 0;
  for (size_t i = intpart.size(); i-- > 0;) {
    grouped.insert(grouped.begin(), intpart[i]);
    // The test on i keeps a separator from appearing in front when the digit count is a multiple
    // of three, as in "123,456".
    if (++count % 3 == 0 && i > 0) grouped.insert(grouped.begin(), thousands);
  }
  return fixed.substr(0, start) + grouped + fixed.substr(end);
}

std::string IntegerText(const TVarRec& arg, const TSpec& spec)
{
  std::string digits;
  bool negative = false;
  if (spec.type == 'd') {
    int64_t v = arg.AsInt();
    negative = v < 0;
    // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude does not fit in
    // int64_t.
    uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    digits = std::to_string(mag);
  } else if (spec.type == 'u') {
    uint64_t v = arg.kind() == TVarRec::Kind::Int && arg.AsInt() < 0
                     ? static_cast<uint32_t>(arg.AsInt())
                     : arg.AsUInt();
    digits = std::to_string(v);
  } else { // x
    uint64_t v = arg.AsUInt();
    // Negative values in the 32-bit range print as eight digits, -1 as FFFFFFFF; smaller ones keep
    // all sixteen. The argument no longer knows how wide its integer was.
    if (arg.kind() == TVarRec::Kind::Int && arg.AsInt() < 0 && arg.AsInt() >= INT32_MIN)
      v = static_cast<uint32_t>(arg.AsInt());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
    digits = buf;
  }
  // Precision is a minimum digit count and leaves the sign out: -5 with "%.3d" gives "-005".
  if (spec.precision > 0 && static_cast<int>(digits.size()) < spec.precision)
    digits.insert(0, spec.precision - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

std::string ArgText(const TVarRec& arg, const TSpec& spec, const TFormatSettings& fs)
{
  switch (spec.type) {
    case 'd': case 'u': case 'x':
      if (arg.kind() == TVarRec::Kind::Float || arg.kind() == TVarRec::Kind::Str)
        throw EConvertError(Format("Format '%%%s' invalid or incompatible with argument", {std::string(1, spec.type)}));
      return IntegerText(arg, spec);
    case 'f':
      // The cap of 18 decimals also bounds the text, so that even the largest double fits
      // FixedText's buffer.
      return FixedText(arg.AsFloat(), spec.precision < 0 ? 2 : std::min(spec.precision, 18), fs.DecimalSeparator);
    case 'n':
      return GroupThousands(
          FixedText(arg.AsFloat(), spec.precision < 0 ? 2 : std::min(spec.precision, 18), fs.DecimalSeparator),
          fs.DecimalSeparator, fs.ThousandSeparator);
    case 'm':
      return GroupThousands(
          FixedText(arg.AsFloat(), spec.precision < 0 ? 2 : std::min(spec.precision, 18), fs.DecimalSeparator),
          fs.DecimalSeparator, fs.ThousandSeparator);
    // For this type and 'g' the precision counts significant digits, not decimals.
    case 'e': return ScientificText(arg.AsFloat(), spec.precision < 0 ? 15 : spec.precision, fs.DecimalSeparator);
    case 'g': return GeneralText(arg.AsFloat(), spec.precision, fs.DecimalSeparator);
    case 'p': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(arg.AsUInt()));
      return buf;
    }
    case 'c':
      if (arg.kind() == TVarRec::Kind::Str) return std::string(arg.AsStr().substr(0, 1));
      return std::string(1, static_cast<char>(arg.AsInt()));
    case 's': {
      std::string s;
      switch (arg.kind()) {
        case TVarRec::Kind::Str: s = std::string(arg.AsStr()); break;
        case TVarRec::Kind::Char: s = std::string(1, static_cast<char>(arg.AsInt())); break;
        default: throw EConvertError("Format '%s' invalid or incompatible with argument");
      }
      // Precision is a maximum length for text and counts bytes, so a cut can fall inside a UTF-8
      // character.
      if (spec.precision >= 0 && static_cast<int>(s.size()) > spec.precision) s.resize(spec.precision);
      return s;
    }
    default:
      throw EConvertError(Format("Format '%%%s' invalid or incompatible with argument", {std::string(1, spec.type)}));
  }
}

template <typename Args>
std::string FormatImpl(const TFormatSettings& fs, std::string_view fmt, const Args& args)
{
  // Pointers let an initializer list and a vector share one path without copying; they stay valid
  // because the caller's arguments outlive the call.
  std::vector<const TVarRec*> list;
  for (const auto& a : args) list.push_back(&a);
  std::string out;
  out.reserve(fmt.size() + 16);
  size_t next = 0;
  auto take = [&](void) -> const TVarRec& {
    if (next >= list.size()) throw EConvertError("No argument for format '" + std::string(fmt) + "'");
    return *list[next++];
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') { out += c; continue; }
    if (++i >= fmt.size()) throw EConvertError("Format '" + std::string(fmt) + "' invalid");
    if (fmt[i] == '%') { out += '%'; continue; }
    TSpec spec;
    // Reads a number or '*' at i. With neither, dest keeps its value, which is how an absent width
    // stays -1. A '*' uses up an argument before the value itself is taken.
    auto number = [&](int& dest) {
      if (fmt[i] == '*') { dest = static_cast<int>(take().AsInt()); ++i; return; }
      int v = 0; bool any = false;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        v = v * 10 + (fmt[i] - '0');
        ++i;
        any = true;
      }
      if (any) dest = v;
    };
    // Optional index "n:".
    {
      // Looks ahead with j, because digits without a ':' are a width and must be read again from
      // i.
      size_t j = i;
      int v = 0; bool any = false;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) {
        v = v * 10 + (fmt[j] - '0');
        ++j;
        any = true;
      }
      // The index counts from 0 and moves the running position, so later specifiers go on from
      // there: "%1:s %s" with a, b, c gives "b c".
      if (any && j < fmt.size() && fmt[j] == ':') { next = static_cast<size_t>(v); i = j + 1; }
    }
    if (i < fmt.size() && fmt[i] == '-') { spec.left = true; ++i; }
    if (i < fmt.size()) number(spec.width);
    // A point without digits means precision 0, so "%.f" writes no decimals.
    if (i < fmt.size() && fmt[i] == '.') { ++i; spec.precision = 0; if (i < fmt.size()) number(spec.precision); }
    if (i >= fmt.size()) throw EConvertError("Format '" + std::string(fmt) + "' invalid");
    spec.type = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i])));
    std::string text = ArgText(take(), spec, fs);
    // Width only ever lengthens: longer text is kept whole, and a negative width from '*' adds
    // nothing.
    if (spec.width > static_cast<int>(text.size())) {
      size_t pad = spec.width - text.size();
      if (spec.left) text.append(pad, ' ');
      else text.insert(0, pad, ' ');
    }
    out += text;
  }
  return out;
}

} // namespace

std::string Format(std::string_view fmt, TVarRecs args) { return FormatImpl(FormatSettings(), fmt, args); }
std::string Format(const TFormatSettings& s, std::string_view fmt, TVarRecs args) { return FormatImpl(s, fmt, args); }
std::string Format(std::string_view fmt, const std::vector<TVarRec>& args)
{
  return FormatImpl(FormatSettings(), fmt, args);
}
std::string Format(const TFormatSettings& s, std::string_view fmt, const std::vector<TVarRec>& args)
{
  return FormatImpl(s, fmt, args);
}

// Conversions ------------------------------------------------------------------

std::string IntToStr(int64_t v) { return std::to_string(v); }

// Leading spaces are skipped, but anything after the number, even a space, makes it fail. `value`
// is written only on success.
bool TryStrToInt64(std::string_view s, int64_t& value)
{
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) { negative = s[i] == '-'; ++i; }
  int base = 10;
  if (i < s.size() && s[i] == '$') { base = 16; ++i; }
  else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) { base = 16; i += 2; }
  if (i >= s.size()) return false;
  uint64_t mag = 0;
  // Parsing into an unsigned type makes a second sign an error and reports values beyond 64 bits.
  auto res = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  if (base == 10) {
    // Decimal text must fit int64_t, with one more allowed below zero for INT64_MIN. Hexadecimal
    // is taken as a bit pattern, so "$FFFFFFFFFFFFFFFF" gives -1.
    if (negative ? mag > uint64_t(INT64_MAX) + 1 : mag > uint64_t(INT64_MAX)) return false;
  }
  value = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

int StrToIntDef(std::string_view s, int def)
{
  int64_t v;
  // Values up to UINT32_MAX pass so that 32-bit patterns convert: "$FFFFFFFF" returns -1, not def.
  if (!TryStrToInt64(s, v) || v < INT32_MIN || v > UINT32_MAX) return def;
  return static_cast<int>(v);
}

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass through intact. SameText
// therefore tells accented capitals from their small letters.
std::string UpperCase(std::string_view s)
{
  std::string r(s);
  for (auto& c : r) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCase(std::string_view s)
{
  std::string r(s);
  for (auto& c : r) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

bool SameText(std::string_view a, std::string_view b) { return UpperCase(a) == UpperCase(b); }

// Removes control characters such as tabs and line ends as well as spaces. The unsigned cast keeps
// UTF-8 bytes from 0x80 up from counting as below ' '.
std::string Trim(std::string_view s)
{
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string StringReplace(std::string_view s, std::string_view from, std::string_view to, bool all)
{
  // An empty pattern would match at the same position forever.
  if (from.empty()) return std::string(s);
  std::string r;
  size_t pos = 0;
  while (true) {
    size_t f = s.find(from, pos);
    if (f == std::string_view::npos) break;
    r.append(s.substr(pos, f - pos));
    r.append(to);
    // The search goes on in the source text after the match, so inserted text is not searched
    // again: replacing "a" with "aa" ends.
    pos = f + from.size();
    if (!all) break;
  }
  r.append(s.substr(pos));
  return r;
}

void AssertFailed(const char* message, const char* file, int line)
{
  // Keeps only the file name, so the message does not depend on the directory the build ran in.
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  throw EAssertionFailed(Format("%s (%s, line %d)", {message ? message : "Assertion failure", base, line}));
}

} // namespace Mediora
