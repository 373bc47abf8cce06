// Binding of the libraries' entry points: stubs and missing names, the C runtime's entry points, avio printing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/QxCRTStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

const std::string kPartialSoundTouch =
  std::string(MEDIORA_TEST_BINARY_DIR) + "/testlibs/libbinding_partial_soundtouch.so";

TEST(BindingTest, FixupStubAndLoadVariableFindExportedNamesAndReportMissingOnes)
{
  ASSERT_TRUE(std::filesystem::exists(kPartialSoundTouch)) << "build the target binding_partial_soundtouch";
  int code = 0;
  const uintptr_t handle = MyLoadLibrary("", kPartialSoundTouch, code);
  ASSERT_NE(handle, 0u) << code;

  void* address = nullptr;
  LoadVariable("st.so", handle, "binding_test_marker", address);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(*static_cast<int*>(address), 42);

  const char* (*version)() = nullptr;
  FixupStub("st.so", handle, "soundtouch_getVersionString", version);
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "0.0.0");

  void (*missing)() = reinterpret_cast<void (*)()>(&std::abort);
  FixupStub("st.so", handle, "soundtouch_setTempo", missing, true);
  EXPECT_EQ(missing, nullptr) << "an optional name stays nil";

  try {
    FixupStub("st.so", handle, "soundtouch_setTempo", missing);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message.rfind("Load function soundtouch_setTempo@st.so error: ", 0), 0u) << e.Message;
  }
  try {
    LoadVariable("st.so", handle, "no_such_variable", address);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message.rfind("Load variable no_such_variable@st.so error: ", 0), 0u) << e.Message;
  }
  EXPECT_TRUE(MyFreeLibrary(handle));
}

TEST(BindingTest, MyMemcmpComparesUnsignedBytes)
{
  unsigned char a[36], b[36];
  for (int i = 0; i < 36; ++i) a[i] = b[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(my_memcmp(a, b, sizeof a), 0);
  a[20] = 0x80;
  b[20] = 0x7F;
  a[30] = 0x00;   // after the first difference: not looked at
  b[30] = 0xFF;
  EXPECT_EQ(my_memcmp(a, b, sizeof a), 1);
  EXPECT_EQ(my_memcmp(b, a, sizeof a), -1);
  EXPECT_EQ(my_memcmp(a, b, 20), 0);
  EXPECT_THROW(my_memcmp(nullptr, b, 1), EAssertionFailed);
  EXPECT_THROW(my_memcmp(a, nullptr, 1), EAssertionFailed);
  EXPECT_THROW(my_memcmp(a, b, 0), EAssertionFailed);
}

TEST(BindingTest, CRuntimeEntryPointsServeTheirRoles)
{
  ASSERT_TRUE(UnitsInitialized());
  ASSERT_TRUE(QxLoader->Load(myUtil)) << QxLoader->LastErrMsg();
  char buf[16];
  EXPECT_EQ(my_snprintf(buf, sizeof buf, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(buf, "12-ab");
  EXPECT_EQ(my_strtol("-0x1F", nullptr, 16), -31);
  EXPECT_STREQ(my_strrchr("a/b/c", '/'), "/c");
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(my_wgetenv("PATH"), std::getenv("PATH"));
  QxLoader->Unload(myUtil);
  EXPECT_EQ(my_snprintf, nullptr);
}

TEST(BindingTest, AvioPrintfSarnikWritesTheFormattedTextWithoutATerminator)
{
  ASSERT_TRUE(UnitsInitialized());
  ASSERT_EQ(avio_write, nullptr);
  EXPECT_THROW(avio_printf_sarnik(nullptr, "x", {}), EAssertionFailed);
  ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
  AVIOContext* io = nullptr;
  ASSERT_GE(avio_open_dyn_buf(&io), 0);
  avio_printf_sarnik(io, "%s=%d;%.6d|%-4s|", {"gr\xC3\xBC\xC3\x9F", 7, int64_t(42), "ab"});
  uint8_t* data = nullptr;
  const int size = avio_close_dyn_buf(io, &data);
  const std::string expected = "gr\xC3\xBC\xC3\x9F=7;000042|ab  |";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), expected);
  av_free(data);
  QxLoader->Unload(CFFmpegLibraries);
}

} // namespace
} // namespace Mediora
