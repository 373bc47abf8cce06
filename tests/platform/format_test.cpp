// Format: its rules, non-finite values, pointers, the decimal separator, mismatches; assertions and class names.
#include <gtest/gtest.h>

#include <limits>

#include "Mediora/Platform/SysCore.h"

using namespace Mediora;

// One table row. The arguments are a vector, so a row may hold none, as "100%%" does.
struct FormatCase {
  const char* fmt;
  std::vector<TVarRec> args;
  const char* expected;
};


TEST(Format, FrameworkRules)
{
  const std::string big = "x";
  // Exact ties round away from zero: 0.125 gives 0.13 and 2.5 gives 3, where C's printf in its
  // default rounding gives 0.12 and 2. A negative that rounds to zero loses its sign. Integer
  // precision counts digits only, so the minus comes on top of the six in -000042. A star takes
  // its width from the argument before the value: 5, then 42.
  const FormatCase cases[] = {
    {"%d", {int64_t(1) << 40}, "1099511627776"},
    {"%d", {-42}, "-42"},
    {"%.6d", {42}, "000042"},
    {"%.6d", {-42}, "-000042"},
    {"%x", {255}, "FF"},
    {"%.4x", {255}, "00FF"},
    {"%-16s|", {"abc"}, "abc             |"},
    {"%16s|", {"abc"}, "             abc|"},
    {"%f", {1.5}, "1.50"},
    {"%.3f", {2.0}, "2.000"},
    {"%.1f", {0.25}, "0.3"},
    {"%.2f", {0.125}, "0.13"},
    {"%.2f", {-0.125}, "-0.13"},
    {"%.2f", {-0.001}, "0.00"},
    {"%.0f", {2.5}, "3"},
    {"%.2f", {9.999}, "10.00"},
    {"%g", {1e20}, "1E20"},
    {"%g", {0.5}, "0.5"},
    {"%g", {1e-6}, "1E-6"},
    {"%g", {123456.0}, "123456"},
    {"%s and %s", {"a", std::string("b")}, "a and b"},
    {"100%%", {}, "100%"},
    {"%1:s %0:s", {"a", "b"}, "b a"},
    {"%*d", {5, 42}, "   42"},
    {"%u", {-1}, "4294967295"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Format(InvariantFormatSettings(), c.fmt, c.args), c.expected) << c.fmt;
}

// Every floating-point conversion writes the same words for values that are
// not numbers.
TEST(Format, NonFiniteValuesReadAlikeInEveryConversion)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Precision has no effect on these words: "%.3f" and "%f" must agree.
  for (const char* fmt : {"%e", "%.3e", "%f", "%.3f", "%g", "%n"}) {
    EXPECT_EQ(Format(InvariantFormatSettings(), fmt, {nan}), "NAN") << fmt;
    EXPECT_EQ(Format(InvariantFormatSettings(), fmt, {inf}), "INF") << fmt;
    EXPECT_EQ(Format(InvariantFormatSettings(), fmt, {-inf}), "-INF") << fmt;
  }
}

TEST(Format, PointerIsSixteenUpperHexDigits)
{
  // Six significant digits are filled up with ten leading zeros.
  EXPECT_EQ(Format("%p", {reinterpret_cast<const void*>(uintptr_t(0xABCDEF))}), "0000000000ABCDEF");
}

TEST(Format, DecimalSeparatorFollowsSettings)
{
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(Format(comma, "%.2f", {3.25}), "3,25");
}

TEST(Format, MismatchRaises)
{
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
  // The second specifier has no argument left, which must raise rather than print nothing.
  EXPECT_THROW(Format("%d %d", {1}), EConvertError);
}

TEST(Assertions, NameUnitAndLine)
{
  try {
    MEDIORA_ASSERT(1 == 2);
    // Reached only if the assertion did not throw.
    FAIL();
  } catch (const EAssertionFailed& e) {
    // The line number itself is left out of the search, so edits above the assertion don't break
    // the test.
    EXPECT_NE(std::string(e.Message).find("format_test.cpp, line"), std::string::npos) << e.Message;
  }
}

TEST(TObject, ClassNameHasNoNamespace)
{
  EXPECT_EQ(Exception("x").ClassName(), "Exception");
}
