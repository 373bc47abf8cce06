// The component base class: seek flags, defaults and the argument block, the banner text, the FPU exception switch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Mediora/Platform/FPU.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

using namespace Mediora;
using namespace std::chrono_literals;

// Covers the component base class: conversion between seek flag sets and integers, default
// timeouts, command line parsing into a block the component owns, the banner, and a nested switch
// that masks floating-point exceptions. The switch acts on state shared by the process, so its
// test records the starting control word and ends with that word back in force.
TEST(SeekFlags, MakeKeepsTheBitsAndIntTakesTheFirstFlag)
{
  EXPECT_EQ(MakeSeekFlags({}), 0);
  // The flags carry the bits 1, 2, 4 and 8 in the order backward, byte, any, frame, so backward
  // and frame give 1 + 8 = 9.
  EXPECT_EQ(MakeSeekFlags({TSeekFlag::sfBackward, TSeekFlag::sfFrame}), 9);
  EXPECT_EQ(MakeSeekFlags({TSeekFlag::sfByte, TSeekFlag::sfAny}), 6);
  EXPECT_EQ(MakeSeekFlags({TSeekFlag::sfBackward, TSeekFlag::sfByte, TSeekFlag::sfAny, TSeekFlag::sfFrame}), 15);

  struct {
    int Value;
    TSeekFlags Expected;
  } const cases[] = {
      {0, {}},
      {1, {TSeekFlag::sfBackward}},
      {2, {TSeekFlag::sfByte}},
      {4, {TSeekFlag::sfAny}},
      {8, {TSeekFlag::sfFrame}},
      {9, {TSeekFlag::sfBackward}},
      {5, {TSeekFlag::sfBackward}},
      {6, {TSeekFlag::sfByte}},
      {12, {TSeekFlag::sfAny}},
      {16, {}},
      {16 | 8, {TSeekFlag::sfFrame}},
  };
  // The way back keeps just the lowest known bit: 12 is 4 + 8 and yields sfAny alone. Unknown bits
  // are ignored, so 16 yields an empty set and 24 yields sfFrame.
  for (const auto& c : cases) EXPECT_EQ(IntToSeekFlags(c.Value), c.Expected) << "value " << c.Value;
}

namespace {

class TParsingComponent : public TQxBaseComponent {
public:
  using TQxBaseComponent::TQxBaseComponent;
  // Returns the argument count that parse_cmdline passes to the callback; the parsed block stays
  // in the component's FCmdLineBuf.
  int Parse(const std::string& options)
  {
    FCmdOptions = options;
    return parse_cmdline(options, FCmdLineBuf, [](int argc, char**) { return argc; });
  }
};

} // namespace

TEST(TQxBaseComponent, DefaultsAndTheArgumentBlockGoWithTheComponent)
{
  TComponent owner(nullptr);
  auto* c = new TParsingComponent(&owner);
  EXPECT_EQ(c->Version(), "11.0");
  EXPECT_EQ(c->ReadTimeout(), 30000);
  EXPECT_EQ(c->WriteTimeout(), 30000);
  c->SetReadTimeout(500);
  c->SetWriteTimeout(700);
  EXPECT_EQ(c->ReadTimeout(), 500);
  EXPECT_EQ(c->WriteTimeout(), 700);
  EXPECT_EQ(c->Parse("-i a.mp4 -f null -"), 5);
  EXPECT_EQ(c->Parse("-y out.mkv"), 2);
  // The owner destroys the component, which frees its argument block; the
  // leak checker reports a block left behind.
}

TEST(TQxBaseComponent, BannerTextIsSetAtStartUp)
{
  ASSERT_TRUE(UnitsInitialized());
  const std::string banner = Nembra_COMPONENT;
  // Without this guard, substr below would get a wrapped-around start position for a shorter text.
  ASSERT_GT(banner.size(), 5u);
  EXPECT_EQ(banner.substr(banner.size() - 5), " 11.0");
}

namespace {

class TProbeThread : public TThread {
public:
  uint16_t Word = 0;

protected:
  // Reads the word on the new thread itself, as each thread has its own control word.
  void Execute() override { Word = Get8087CW(); }
};

uint16_t WordOfANewThread()
{
  TProbeThread t;
  t.Start();
  t.WaitFor();
  return t.Word;
}

} // namespace

// $133F as the unit reads it back (its reserved bit 6 is always 1).
constexpr uint16_t kMaskedWord = 0x137F;

TEST(TQxBaseComponent, FPUExceptionSwitchNests)
{
  TestSupport::TWatchdog dog(60s);
  const uint16_t saved = Get8087CW();   // the word the pack started with
  // If the two words were equal, the checks below could not tell masked from restored.
  ASSERT_NE(saved, kMaskedWord);
  ASSERT_FALSE(TQxBaseComponent::FPUExceptionsDisabled());

  TQxBaseComponent::DisableFPUExceptions();
  TQxBaseComponent::DisableFPUExceptions();
  // Two disables and one restore leave one disable open, so the exceptions stay masked.
  TQxBaseComponent::RestoreFPUExceptions();
  EXPECT_TRUE(TQxBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(Get8087CW(), kMaskedWord);
  // The six low bits stand for the six SSE exceptions, all masked.
  EXPECT_EQ(GetMXCSRMasks(), 0x3F);
  EXPECT_EQ(WordOfANewThread(), kMaskedWord);

  TQxBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TQxBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(Get8087CW(), saved);
  EXPECT_EQ(WordOfANewThread(), saved);

  // One restore too many changes nothing.
  Set8087CW(0x027F);
  TQxBaseComponent::RestoreFPUExceptions();
  EXPECT_EQ(Get8087CW(), 0x027F);
  EXPECT_FALSE(TQxBaseComponent::FPUExceptionsDisabled());
  // A single disable takes effect again, so the surplus restore did not drive the count below
  // zero.
  TQxBaseComponent::DisableFPUExceptions();
  EXPECT_EQ(Get8087CW(), kMaskedWord);
  // Brings back the starting word, not the 0x027F that was in force when the exceptions were
  // disabled.
  TQxBaseComponent::RestoreFPUExceptions();
  EXPECT_EQ(Get8087CW(), saved);
}
