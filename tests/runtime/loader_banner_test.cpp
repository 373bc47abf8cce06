// The loader's banner: shown once, the first time every library is loaded.
#include "Mediora/Runtime/QxLoad.h"

#include <gtest/gtest.h>

#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {
namespace {

// The banner is once per process, so this runs in its own test program.
TEST(LoaderBannerTest, ShownOnceTheFirstTimeEveryFFmpegLibraryIsLoaded)
{
  ASSERT_TRUE(UnitsInitialized());
  static int shown = 0;
  static bool completeWhenShown = false;
  const auto saved = LoaderHooks.show_banner;
  LoaderHooks.show_banner = [] {
    ++shown;
    completeWhenShown = QxLoader->Loaded(CFFmpegLibraries);
  };

  ASSERT_TRUE(QxLoader->Load(TLibraries{avUtil, swScale, avCodec})) << QxLoader->LastErrMsg();
  EXPECT_EQ(shown, 0);
  ASSERT_TRUE(QxLoader->Load(CPlayerLibraries)) << QxLoader->LastErrMsg();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(completeWhenShown);

  QxLoader->Unload(CAllLibraries);
  ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  EXPECT_EQ(shown, 1);

  QxLoader->Unload(CAllLibraries);
  LoaderHooks.show_banner = saved;
}

} // namespace
} // namespace Mediora
