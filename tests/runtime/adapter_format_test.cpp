// The scaffolding of the formats whose URL names a component: the lease of
// the named object with its error texts, the lease kept in zero-filled
// private data and ended by the format's close, and the one-stream check of
// the output formats.
#include "Mediora/Runtime/QxAdapterFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "LibraryLog.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace std::chrono_literals;

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

// An output context of the library's null muxer, with streams of the given
// types and a URL.
class TContext {
public:
  explicit TContext(std::vector<AVMediaType> types = {}, const char* url = nullptr)
  {
    EXPECT_GE(avformat_alloc_output_context2(&S, nullptr, "null", nullptr), 0);
    for (AVMediaType t : types) avformat_new_stream(S, nullptr)->codecpar->codec_type = t;
    if (url) S->url = av_strdup(url);
  }
  ~TContext() { avformat_free_context(S); }
  TContext(const TContext&) = delete;
  TContext& operator=(const TContext&) = delete;
  AVFormatContext* S = nullptr;
};

std::vector<std::string> Errors(TestSupport::TLibraryLog& log)
{
  std::vector<std::string> texts;
  for (const auto& [level, text] : log.Lines()) texts.push_back(text);
  return texts;
}

TEST(AdapterFormat, TheUrlNamesALiveObjectOfTheFormatsKind)
{
  TestSupport::TWatchdog watchdog(60s);
  int joiner = 0, other = 0;
  TObjectRegistration joinerListed(&joiner, TObjectKind::okJoiner);
  TObjectRegistration otherListed(&other, TObjectKind::okFrameInput);
  struct TCase {
    const char* url;  // nil: the context has none
    std::string text;
  };
  const TCase cases[] = {
      {nullptr, "Could not parse QxJoiner: \"\", it should be address of QxJoiner\n"},
      {"joiner", "Could not parse QxJoiner: \"joiner\", it should be address of QxJoiner\n"},
      {"-1", "Could not parse QxJoiner: \"-1\", it should be address of QxJoiner\n"},
      {"0", "Invalid QxJoiner\n"},
      {"8", "Invalid QxJoiner\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(nil)");
    TestSupport::TLibraryLog log;
    TContext ctx({}, c.url);
    TObjectLease lease;
    EXPECT_EQ(LeaseUrlObject(ctx.S, TObjectKind::okJoiner, "QxJoiner", lease), AVERROR(EINVAL));
    EXPECT_FALSE(lease);
    EXPECT_EQ(Errors(log), std::vector<std::string>{c.text});
  }

  // An object of another kind is no object of this one.
  {
    TestSupport::TLibraryLog log;
    TContext ctx({}, ObjectNumberText(&other).c_str());
    TObjectLease lease;
    EXPECT_EQ(LeaseUrlObject(ctx.S, TObjectKind::okJoiner, "QxJoiner", lease), AVERROR(EINVAL));
    EXPECT_EQ(Errors(log), std::vector<std::string>{"Invalid QxJoiner\n"});
  }

  TestSupport::TLibraryLog log;
  TContext ctx({}, ObjectNumberText(&joiner).c_str());
  TObjectLease lease;
  EXPECT_EQ(LeaseUrlObject(ctx.S, TObjectKind::okJoiner, "QxJoiner", lease), 0);
  EXPECT_EQ(lease.As<int>(), &joiner);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(AdapterFormat, PrivateDataKeepsTheLeaseUntilTheCloseEndsIt)
{
  TestSupport::TWatchdog watchdog(60s);
  int adapter = 0;
  RegisterObject(&adapter, TObjectKind::okWaveOutput);
  TContext ctx({}, ObjectNumberText(&adapter).c_str());

  // As the library hands it over: zero-filled, holding nothing.
  struct TPriv {
    int field;
    TUrlObject<int> adapter;
  };
  TPriv* priv = static_cast<TPriv*>(av_mallocz(sizeof(TPriv)));
  ASSERT_NE(priv, nullptr);
  EXPECT_FALSE(priv->adapter);
  priv->adapter.End();  // a close after a failed header

  TestSupport::TLibraryLog log;
  EXPECT_EQ(priv->adapter.Take(ctx.S, TObjectKind::okFrameOutput, "FrameOutputAdapter"), AVERROR(EINVAL));
  EXPECT_FALSE(priv->adapter);
  EXPECT_EQ(Errors(log), std::vector<std::string>{"Invalid FrameOutputAdapter\n"});

  ASSERT_EQ(priv->adapter.Take(ctx.S, TObjectKind::okWaveOutput, "WaveOutputAdapter"), 0);
  EXPECT_TRUE(priv->adapter);
  EXPECT_EQ(priv->adapter.Object, &adapter);
  EXPECT_EQ(priv->adapter.operator->(), &adapter);

  priv->adapter.End();
  EXPECT_FALSE(priv->adapter);
  EXPECT_EQ(priv->adapter.Object, nullptr);
  av_free(priv);
  // Leaving the registry waits for every lease: none is left.
  UnregisterObject(&adapter, TObjectKind::okWaveOutput);
  EXPECT_FALSE(IsObjectRegistered(&adapter, TObjectKind::okWaveOutput));
}

TEST(AdapterFormat, AnOutputTakesExactlyOneStreamOfItsKind)
{
  constexpr AVMediaType V = AVMEDIA_TYPE_VIDEO, A = AVMEDIA_TYPE_AUDIO, S = AVMEDIA_TYPE_SUBTITLE;
  struct TCase {
    AVMediaType wanted;
    std::vector<AVMediaType> streams;
    const char* text;  // nil: accepted
  };
  const TCase cases[] = {
      {V, {V}, nullptr},
      {A, {A}, nullptr},
      {V, {}, "null muxer needs one video stream.\n"},
      {A, {}, "null muxer needs one audio stream.\n"},
      {V, {A}, "null muxer does not support any stream of type audio.\n"},
      {A, {V, A}, "null muxer does not support any stream of type video.\n"},
      {V, {V, V}, "null muxer does not support more than one stream of type video.\n"},
      {A, {A, S}, "null muxer does not support any stream of type subtitle.\n"},
      {V, {AVMEDIA_TYPE_UNKNOWN}, "null muxer does not support any stream of type unknown.\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "accepted");
    TestSupport::TLibraryLog log;
    TContext ctx(c.streams);
    EXPECT_EQ(CheckSingleStream(ctx.S, c.wanted), c.text ? AVERROR(EINVAL) : 0);
    EXPECT_EQ(Errors(log), c.text ? std::vector<std::string>{c.text} : std::vector<std::string>{});
  }
}

} // namespace
} // namespace Mediora
