// UTF-8 helpers: wide round trips, refused text, the allocator, UTF-8 carried as Latin-1, file names, getenv, fopen.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Runtime/QxUTF8.h"

using namespace Mediora;

namespace {

// The wide-text and environment helpers allocate with libavutil.
class QxUTF8Test : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    if (Mediora::Bound::av_calloc) return;
    const std::string name = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
    int code = 0;
    std::string text;
    uintptr_t handle = MyLoadLibrary("", name, code, text);
    ASSERT_NE(handle, 0u) << text;
    AVUtilFixupStubs(name, handle);
  }
};

std::u16string Units(const char16_t* w) { return w ? std::u16string(w) : std::u16string(); }

// Swaps a bound entry point for nil while alive.
// (The variable is the template argument: its type, with the attributes of
// the library's declaration, would lose them as one.)
template <auto& Var>
struct Unbound {
  Unbound() : Saved(Var) { Var = nullptr; }
  ~Unbound() { Var = Saved; }
  std::remove_reference_t<decltype(Var)> Saved;
};

} // namespace

TEST_F(QxUTF8Test, WideRoundTrip)
{
  const std::pair<const char*, std::u16string> cases[] = {
    {"", u""},
    {"plain", u"plain"},
    {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
    {"\xE2\x82\xAC", u"\u20AC"},
    {"\xF0\x9F\x98\x80!", u"\U0001F600!"},   // a surrogate pair
    {"\xEF\xBF\xBF", u"\uFFFF"},
  };
  for (const auto& [utf8, utf16] : cases) {
    char16_t* wide = nullptr;
    ASSERT_EQ(utf8towchar(utf8, wide), 0) << utf8;
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(Units(wide), utf16) << utf8;
    char* back = nullptr;
    ASSERT_EQ(wchartoutf8(wide, back), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, utf8);
    Mediora::Bound::av_free(wide);
    Mediora::Bound::av_free(back);
  }
}

TEST_F(QxUTF8Test, InvalidTextIsRefused)
{
  const char* const badUtf8[] = {
    "\xC0\xAF",           // overlong '/'
    "\xE0\x80\xAF",       // overlong, three bytes
    "\xED\xA0\x80",       // a surrogate
    "\xF4\x90\x80\x80",   // past U+10FFFF
    "ok\xE2\x82",         // cut at the end
    "\x80",               // a lone continuation byte
    "\xFE",
  };
  for (const char* s : badUtf8) {
    char16_t* wide = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(utf8towchar(s, wide), -1) << testing::PrintToString(s);
    EXPECT_EQ(wide, nullptr);
  }
  char16_t* wide = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(utf8towchar(nullptr, wide), -1);
  EXPECT_EQ(wide, nullptr);

  const std::u16string badUtf16[] = {std::u16string(1, u'\xD83D') + u"x", std::u16string(1, u'\xDE00'),
                                     u"a" + std::u16string(1, u'\xD800')};
  for (const auto& s : badUtf16) {
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(wchartoutf8(s.c_str(), text), 0) << "nothing to convert is no failure";
    EXPECT_EQ(text, nullptr);
  }
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(wchartoutf8(nullptr, text), 0);
  EXPECT_EQ(text, nullptr);
}

TEST_F(QxUTF8Test, ConversionsFailWithoutTheAllocator)
{
  char16_t* wide = nullptr;
  {
    Unbound<Mediora::Bound::av_calloc> off;
    EXPECT_EQ(utf8towchar("abc", wide), -1);
    EXPECT_EQ(wide, nullptr);
  }
  char* text = nullptr;
  {
    Unbound<Mediora::Bound::av_malloc_array> off;
    EXPECT_EQ(wchartoutf8(u"abc", text), -1);
    EXPECT_EQ(text, nullptr);
  }
}

TEST_F(QxUTF8Test, MyUtf8DecodeRecoversUtf8CarriedAsLatin1)
{
  // "中" is E4 B8 AD; carried as three Latin-1 code points it arrives as
  // C3 A4 C2 B8 C2 AD.
  const std::string han = "\xE4\xB8\xAD";
  const std::string hanAsLatin1 = "\xC3\xA4\xC2\xB8\xC2\xAD";
  const std::string eAcute = "\xC3\xA9";
  const std::pair<std::string, std::string> cases[] = {
    {"plain ascii", "plain ascii"},
    {hanAsLatin1, han},
    {"\xC3\x83\xC2\xA9", eAcute},   // "Ã©" -> "é"
    {"caf" + eAcute, "caf" + eAcute},          // genuine Latin-1 stays
    {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},      // a code point of 256 or more
    {"\xFF\xFE", "\xFF\xFE"},                  // not UTF-8 at all
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(my_utf8_decode(in.c_str()), out) << in;

  std::string longText;
  while (longText.size() < 300) longText += hanAsLatin1;
  EXPECT_EQ(my_utf8_decode(longText.c_str()), longText) << "text past 255 bytes is decoded plainly";
  std::string limit = hanAsLatin1;
  while (limit.size() + hanAsLatin1.size() <= 255) limit += hanAsLatin1;
  EXPECT_EQ(my_utf8_decode(limit.c_str()).size(), limit.size() / 2);

  Unbound<Mediora::Bound::av_utf8_decode> off;
  EXPECT_EQ(my_utf8_decode(hanAsLatin1.c_str()), hanAsLatin1);
  EXPECT_EQ(my_utf8_decode(nullptr), "");
}

TEST_F(QxUTF8Test, FfmpegFilenameKeepsWholeNames)
{
  const std::string longName = "/tmp/" + std::string(5000, 'n');
  EXPECT_EQ(std::string(ffmpeg_filename(longName)), longName);
  EXPECT_STREQ(ffmpeg_filename(std::string("a\0b", 3)), "") << "a name that C would cut is refused";

  // Another thread's call leaves the text of this thread's name alone.
  const std::string mineName = "mine.mp4";
  const char* mine = ffmpeg_filename(mineName);
  std::promise<std::string> other;
  std::thread t([&] { other.set_value(ffmpeg_filename("theirs.mkv")); });
  t.join();
  EXPECT_EQ(other.get_future().get(), "theirs.mkv");
  EXPECT_STREQ(mine, "mine.mp4");
  EXPECT_EQ(ffmpeg2sarnik(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(sarnik_filename("x\xC3\xA9"), "x\xC3\xA9");
}

TEST_F(QxUTF8Test, GetenvUtf8)
{
  EXPECT_EQ(getenv_utf8("MEDIORA_SURELY_UNSET_VARIABLE"), nullptr);
  freeenv_utf8(nullptr);
  EXPECT_EQ(getenv_utf8(nullptr), nullptr);
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  char* copy = getenv_utf8("PATH");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, path);
  EXPECT_NE(copy, path) << "the caller gets a copy of its own";
  freeenv_utf8(copy);
}

TEST_F(QxUTF8Test, FopenUtf8TakesLongAndNonAsciiPaths)
{
  // Nest folders until the absolute name is far past the old 260-character
  // limit and past 2048 bytes.
  std::string path = MediaFixtures::TempDir("qxutf8_long");
  while (path.size() < 3000) {
    path += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  }
  const std::string file = path + "/\xC3\xA9t\xC3\xA9-\xE4\xB8\xAD.txt";
  ASSERT_LT(file.size(), static_cast<size_t>(PATH_MAX));
  FILE* f = fopen_utf8(file.c_str(), "wb");
  ASSERT_NE(f, nullptr) << std::strerror(errno);
  std::fputs("hello", f);
  std::fclose(f);
  EXPECT_EQ(GetFileSize(file), 5);

  // The same file by a relative name.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string base = std::string(cwd) + "/";
  if (file.compare(0, base.size(), base) == 0) {
    f = fopen_utf8(file.substr(base.size()).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
    std::fclose(f);
  }

  EXPECT_EQ(fopen_utf8((path + "/missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(fopen_utf8(nullptr, "rb"), nullptr);
  EXPECT_EQ(fopen_utf8(file.c_str(), nullptr), nullptr);
}
