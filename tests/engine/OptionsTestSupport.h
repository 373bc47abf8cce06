// Shared by the suites of the transcoder's options: the libraries loaded
// once per process and a task object with nothing but the option state.
#pragma once

#include <gtest/gtest.h>

#include "../runtime/CmdUtilsTestSupport.h"
#include "Mediora/Engine/FFmpegHeader.h"

namespace Mediora::OptionsTest {
using namespace Mediora::Bound;

class TLibrariesEnvironment : public ::testing::Environment {
public:
  void SetUp() override { CmdTest::LoadLibraries(); }
};

// The transcoder state of one task; the video hook depth checks its value
// as the task object does.
class TTask : public TBaseFFmpeg {
public:
  ~TTask() override
  {
    av_freep(&Fvstats_filename);
    av_freep(&Ffilter_nbthreads);
  }
  int GetVideoHookBitsPixel() override { return FBits; }
  void SetVideoHookBitsPixel(int Value) override
  {
    if (Value != 8 && Value != 15 && Value != 16 && Value != 24 && Value != 32)
      throw Exception(Format("Invalid BitsPixel %d", {Value}));
    FBits = Value;
  }
  int FBits = 32;
};

} // namespace Mediora::OptionsTest
