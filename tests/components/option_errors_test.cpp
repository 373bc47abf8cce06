// Bad option strings given to the encoder's AddTask, the decoder's LoadFile
// and the player's Open and TryOpen: each component keeps its own option
// set, but the same bad input fails with the same reason in LastErrMsg, and
// the reason reaches the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../player/PlayerTestSupport.h"
#include "../runtime/CmdUtilsTestSupport.h"
#include "MediaFixtures.h"
#include "Mediora/Components/QxDecode.h"
#include "Mediora/Components/QxEncode.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

namespace Mediora {
namespace {

using CmdTest::TLogCapture;

class TAllLibrariesEnvironment : public PlayerTest::TPlayerLibrariesEnvironment {
public:
  void SetUp() override
  {
    PlayerTest::TPlayerLibrariesEnvironment::SetUp();
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }
};

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TAllLibrariesEnvironment);

enum class TComponent { Task, Decoder, PlayerOpen, PlayerTryOpen };

const char* Name(TComponent c)
{
  switch (c) {
    case TComponent::Task: return "task";
    case TComponent::Decoder: return "decoder";
    case TComponent::PlayerOpen: return "player Open";
    case TComponent::PlayerTryOpen: return "player TryOpen";
  }
  return "?";
}

// The LastErrMsg of a failed parse of AOptions (empty when it succeeded).
std::string Failure(TComponent c, const std::string& AOptions)
{
  const std::string file = MediaFixtures::TestAV();
  switch (c) {
    case TComponent::Task: {
      TQxEncoder encoder(nullptr);
      if (encoder.AddTask(AOptions + " -i \"" + file + "\" -f null -") >= 0) return "";
      return encoder.LastErrMsg();
    }
    case TComponent::Decoder: {
      TQxDecoder decoder(nullptr);
      if (decoder.LoadFile(file, AOptions)) return "";
      return decoder.LastErrMsg();
    }
    case TComponent::PlayerOpen:
    case TComponent::PlayerTryOpen: {
      PlayerTest::THeadlessPlayer player;
      std::string error;
      if (c == TComponent::PlayerOpen) {
        if (!player.Open(file, 0, AOptions)) error = player.LastErrMsg();
      } else {
        player.TryOpen(file, 0, AOptions);
        error = player.LastErrMsg();
      }
      player.Stop(true);
      return error;
    }
  }
  return "?";
}

struct TBadOption {
  const char* Options;
  std::vector<const char*> Reason;   // texts LastErrMsg and the log hold, in order
  bool DecoderHasIt;                 // else the decoder knows no such option
};

TEST(OptionErrors, TheSameBadOptionFailsWithTheSameReasonEverywhere)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(300), "option errors");
  const TBadOption rows[] = {
    {"-ss abc", {"Invalid duration for option ss: abc", "Invalid argument"}, false},
    {"-loglevel nosuch",
     {"Invalid loglevel \"nosuch\". Possible levels are numbers or:", "\"quiet\"", "\"debug\"", "\"trace\"",
      "Possible flags are:", "Invalid argument"},
     true},
    {"-nosuchoption 1", {"Unrecognized option 'nosuchoption'", "Option not found"}, true},
  };
  // What the decoder, which has no -ss, says instead.
  const std::vector<const char*> unknownSs = {"Unrecognized option 'ss'", "Option not found"};
  for (const TBadOption& row : rows) {
    std::string taskError;
    for (TComponent c : {TComponent::Task, TComponent::Decoder, TComponent::PlayerOpen, TComponent::PlayerTryOpen}) {
      SCOPED_TRACE(std::string(row.Options) + " given to the " + Name(c));
      const bool known = c != TComponent::Decoder || row.DecoderHasIt;
      const auto& reason = known ? row.Reason : unknownSs;
      TLogCapture log;
      const std::string error = Failure(c, row.Options);
      size_t at = 0;
      for (const char* text : reason) {
        const size_t found = error.find(text, at);
        EXPECT_NE(found, std::string::npos) << "LastErrMsg lacks: " << text << "\n" << error;
        if (found != std::string::npos) at = found;
        EXPECT_TRUE(log.Has(text)) << "the log lacks: " << text << "\n" << log.All();
      }
      EXPECT_EQ(error.find(reason.front()), 0u) << "the reason comes first\n" << error;
      if (c == TComponent::Task) {
        taskError = error;
      } else if (known) {
        EXPECT_EQ(error, taskError) << "the task's text";
      }
    }
  }
}

} // namespace
} // namespace Mediora
