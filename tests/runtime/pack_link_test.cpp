// The pack's link: it needs no media library and references none of their symbols.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "MediaFixtures.h"

namespace {

// The pack itself, next to the tests' build folder.
const std::string kPack = std::string(MEDIORA_TEST_BINARY_DIR) + "/../libMediora.so";

// No media library may be linked in: the pack binds them at run time.
const std::regex kMediaLibrary(R"((libav(util|codec|format|filter|device)|libsw(scale|resample)|SDL2|SoundTouch))");

TEST(PackLinkTest, ThePackNeedsNoMediaLibrary)
{
  ASSERT_TRUE(std::filesystem::exists(kPack)) << "build the target Mediora";
  std::string dynamic;
  ASSERT_EQ(MediaFixtures::Run({"readelf", "-d", kPack}, &dynamic), 0) << dynamic;
  EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  std::smatch m;
  EXPECT_FALSE(std::regex_search(dynamic, m, kMediaLibrary)) << "needs " << m.str();
}

TEST(PackLinkTest, ThePackReferencesNoSymbolOfAMediaLibrary)
{
  ASSERT_TRUE(std::filesystem::exists(kPack)) << "build the target Mediora";
  std::string undefined;
  ASSERT_EQ(MediaFixtures::Run({"nm", "-D", "--undefined-only", kPack}, &undefined), 0) << undefined;
  const std::regex mediaSymbol(R"(\b(av_|avcodec_|avformat_|avio_|avfilter_|avdevice_|sws_|swr_|SDL_|soundtouch_)\w+)");
  std::smatch m;
  EXPECT_FALSE(std::regex_search(undefined, m, mediaSymbol)) << "references " << m.str();
}

} // namespace
