// Design-time registration: the palette's components in order, the logger's unit, each component's picture.
#include "Mediora/Design/NembraReg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Mediora/Components/QxEncode.h"
#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLog.h"

namespace Mediora {
namespace {

class Registration : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(UnitsInitialized());
    ClearDesignRegistry();
    GShowReadOnlyProps = false;
    Register();
  }
  void TearDown() override { ClearDesignRegistry(); }
};

TEST_F(Registration, ThePaletteListsTheComponentsInOrder)
{
  EXPECT_TRUE(GShowReadOnlyProps);
  EXPECT_EQ(PalettePages(), std::vector<std::string>{"FFmpeg"});
  const std::vector<std::string> expected = {
      "TQxDecoder",         "TQxEncoder",          "TQxPlayer",            "TMemoryAccessAdapter", "TFrameInputAdapter",
      "TPacketInputAdapter", "TWaveInputAdapter",  "TQxJoiner",            "TFrameOutputAdapter",
      "TWaveOutputAdapter", "TQxLogger"};
  EXPECT_EQ(PaletteComponents("FFmpeg"), expected);
  // Registering again keeps one entry each.
  Register();
  EXPECT_EQ(PaletteComponents("FFmpeg"), expected);
  // Each class makes a component of its own name.
  for (const std::string& name : expected) {
    if (name == "TQxLogger") continue;   // one logger at a time: made below
    TComponentClass cls;
    ASSERT_TRUE(FindComponentClass(name, cls)) << name;
    std::unique_ptr<TComponent> c(cls.Create(nullptr));
    EXPECT_EQ(c->ClassName(), name);
  }
}

TEST_F(Registration, AFormWithALoggerUsesTheLoadersUnit)
{
  TComponentClass logger, encoder;
  ASSERT_TRUE(FindComponentClass("TQxLogger", logger));
  ASSERT_TRUE(FindComponentClass("TQxEncoder", encoder));
  std::unique_ptr<TComponent> log(logger.Create(nullptr));
  std::unique_ptr<TComponent> enc(encoder.Create(nullptr));
  EXPECT_EQ(RequiredUnits({enc.get(), log.get()}), std::vector<std::string>{"QxLoad"});
  EXPECT_TRUE(RequiredUnits({enc.get()}).empty());
}

// The pictures: 24 x 24 at 8 bits, named after the class in capitals, as the
// build writes them.
TEST_F(Registration, EachComponentHasAPalettePicture)
{
  EXPECT_EQ(PaletteResourceName("TMemoryAccessAdapter"), "TMEMORYACCESSADAPTER");
  for (const TComponentClass& c : PaletteClasses()) {
    const std::string path =
        std::string(MEDIORA_TEST_BINARY_DIR) + "/../palette/" + PaletteResourceName(c.ClassName) + ".bmp";
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    unsigned char h[54] = {};
    ASSERT_EQ(std::fread(h, 1, sizeof h, f), sizeof h);
    std::fclose(f);
    EXPECT_EQ(h[0], 'B');
    EXPECT_EQ(h[1], 'M');
    EXPECT_EQ(h[18] | h[19] << 8, 24) << path;   // width
    EXPECT_EQ(h[22] | h[23] << 8, 24) << path;   // height
    EXPECT_EQ(h[28], 8) << path;                 // bits per pixel
  }
}

} // namespace
} // namespace Mediora
