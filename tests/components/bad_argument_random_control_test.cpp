// The encoder, the decoder, the audio decoder and the joiner called as a
// careless application calls them: every public member with bad values
// (empty, null, negative, out of range, huge), in the wrong state, twice and
// from another thread. A call may refuse (an exception, a false or negative
// result with the reason in LastErrMsg), but never crash, overflow, read or
// write outside its memory or keep something held: the component still
// closes and frees, and the tasks of an encoder still end.
//
// The fixed cases first; then the seeded runs. A few fixed seeds run for a
// few seconds each by default. MEDIORA_STRESS_SEEDS=<n> runs seeds 1..n,
// MEDIORA_STRESS_SEED=<n> runs that seed alone, MEDIORA_STRESS_SECONDS=<s>
// gives each seed s seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/CmdUtilsTestSupport.h"
#include "AdapterTestSupport.h"
#include "GuiPump.h"
#include "MediaFixtures.h"
#include "Mediora/Components/QxDecode.h"
#include "Mediora/Components/QxEncode.h"
#include "Mediora/Components/QxJoin.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxObjectRegistry.h"
#include "Watchdog.h"
#include "StressPlan.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using TClock = std::chrono::steady_clock;

using TestSupport::TStressPlan;

// RunSeeds reads two things from the plan: Seeds, the numbers that start the generator, and
// PerSeed, the time each of them gets.
TStressPlan Plan() { return TestSupport::StressPlan(3, {1, 2}); }

// What a refused call said: the exception's text, or "" when it returned.
template <typename TCall> std::string Raised(TCall ACall)
{
  // Only exceptions derived from std::exception become text; anything else passes through to the
  // caller.
  try {
    ACall();
  } catch (const std::exception& e) {
    // The prefix keeps the result non-empty even when what() is empty, so callers can test for ""
    // alone to tell a refusal from a return.
    return std::string("raised: ") + e.what();
  }
  return "";
}

// One second of video and one second of audio in one file, so that the picture calls and the audio
// calls of the decoders both have a stream to work on.
std::string AVFile()
{
  return MediaFixtures::Make("bad-arguments-av.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1",
                                                      "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "mpeg4",
                                                      "-c:a", "pcm_s16le"});
}

// Two inputs and one output: file indexes 0 and 1 exist on the input side and only 0 on the output
// side, which is what the out-of-range cases build on. The quotes keep a path with spaces in one
// piece, and -y lets repeated tasks write over the same file.
std::string EncoderLine(const std::string& AOut)
{
  return "-y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1 -c:v mpeg4 -c:a aac "
         "-threads 1 \"" +
         AOut + "\"";
}

class BadArguments : public ::testing::Test {
protected:
  // A failed assertion leaves this function at once, so register_qxjoin is reached only with the
  // libraries loaded. The seeded suite inherits this set-up, so a run of both suites goes through
  // it twice in one process.
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
    register_qxjoin();
  }
  void SetUp() override { FDir = MediaFixtures::TempDir("bad-arguments"); }

  // Runs the encoder's tasks to their end on threads, serving the GUI thread.
  static bool RunToEnd(TQxEncoder& e, const std::atomic<int>& AFinals)
  {
    // The caller must have connected a handler that counts the final OnTerminate in AFinals, and
    // the count must still be 0; otherwise the wait below returns at once or runs into its 60
    // seconds.
    e.Start(2);
    return TestSupport::PumpUntil([&] { return AFinals.load() > 0; }, std::chrono::seconds(60));
  }

  std::string FDir;
  // The fixture is built anew for each test, so the 240 seconds count per test and not per suite.
  TestSupport::TWatchdog FWatchdog{std::chrono::seconds(240), "bad-argument test"};
};

// ---- Fixed cases --------------------------------------------------------------------------------

// A getter given a file index outside the task refuses, and gives back the
// task it held: the list still clears and the encoder still frees.
TEST_F(BadArguments, EncoderGettersOutsideTheTaskLetItGo)
{
  // Each case names its call for the failure message. The std::function returns void, so whatever
  // a getter gives back is dropped and only an exception counts as a refusal.
  const std::vector<std::pair<const char*, std::function<void(TQxEncoder&)>>> cases = {
      {"InputFiles(0, 5)", [](TQxEncoder& e) { e.InputFiles(0, 5); }},
      {"InputFiles(0, -1)", [](TQxEncoder& e) { e.InputFiles(0, -1); }},
      {"InputFilenames(0, 5)", [](TQxEncoder& e) { e.InputFilenames(0, 5); }},
      {"OutputFiles(0, 5)", [](TQxEncoder& e) { e.OutputFiles(0, 5); }},
      {"OutputFilenames(0, -2)", [](TQxEncoder& e) { e.OutputFilenames(0, -2); }},
      {"Decoders(0, -1)", [](TQxEncoder& e) { e.Decoders(0, -1); }},
      {"Decoders(0, 2)", [](TQxEncoder& e) { e.Decoders(0, 2); }},
      {"Decoders(0, INT_MAX)", [](TQxEncoder& e) { e.Decoders(0, INT_MAX); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // On the heap because the clearing thread deletes it: a destructor waiting for a held task
    // then blocks that thread and not the test.
    auto* e = new TQxEncoder(nullptr);
    // The first task of a new encoder gets index 0, so the task index 0 in the cases is valid and
    // the file index alone is wrong.
    ASSERT_EQ(e->AddTask(EncoderLine(FDir + "/getter.mp4")), 0) << e->LastErrMsg();
    EXPECT_NE(Raised([&] { call(*e); }), "") << "a file index outside the task is refused";
    std::atomic<bool> cleared{false};
    // A getter that kept its hold on the task would make ClearTasks wait without end, so the
    // clearing runs on its own thread. The flag is set last and thus covers both the clearing and
    // the delete.
    std::thread clearing([&] {
      e->ClearTasks();
      delete e;
      cleared = true;
    });
    // The pump serves the GUI-thread queue meanwhile, so a clearing thread that needs the GUI
    // thread is not held up by this wait.
    const bool done = TestSupport::PumpUntil([&] { return cleared.load(); }, std::chrono::seconds(20));
    if (!done) {
      std::fprintf(stderr, "%s: the task stays held, ClearTasks never returns\n", name);
      std::fflush(stderr);
      // A stuck thread can be neither joined nor left behind: it uses variables of this stack
      // frame, and destroying a joinable std::thread ends the program anyway. The message is
      // flushed first because abort need not flush streams.
      std::abort();
    }
    clearing.join();
  }
}

// The same getters from OnProgress: the task still ends, and the final
// OnTerminate still comes.
class TProgressGetter : public TObject {
public:
  void OnProgress(TObject*, PProgressInfo AInfo)
  {
    // The task index comes from the event and is valid; only the file index is wrong. Raised keeps
    // the exception from leaving the handler and turns it into a count, so one progress event adds
    // 2 when both getters refuse.
    Refusals += Raised([&] { Encoder->InputFiles(AInfo->TaskIndex, 5); }).empty() ? 0 : 1;
    Refusals += Raised([&] { Encoder->OutputFilenames(AInfo->TaskIndex, -2); }).empty() ? 0 : 1;
  }
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    if (AInfo.TaskIndex == -1) ++Finals;
  }
  // Not owned; it must be set before the encoder starts, since OnProgress uses it without a check.
  TQxEncoder* Encoder = nullptr;
  std::atomic<int> Refusals{0};
  std::atomic<int> Finals{0};
};

TEST_F(BadArguments, EncoderGettersOutsideTheTaskFromOnProgress)
{
  // Declared before the encoder and so destroyed after it: the handler outlives the component that
  // calls it.
  TProgressGetter handler;
  TQxEncoder e(nullptr);
  handler.Encoder = &e;
  // The task is only 25 small pictures long, so a short interval is needed for a progress event to
  // come before it ends.
  e.SetProgressInterval(10);
  e.SetOnProgress(TEncProgressEvent(&handler, &TProgressGetter::OnProgress));
  e.SetOnTerminate(TTerminateEvent(&handler, &TProgressGetter::OnTerminate));
  ASSERT_EQ(e.AddTask(EncoderLine(FDir + "/progress.mp4")), 0) << e.LastErrMsg();
  ASSERT_TRUE(RunToEnd(e, handler.Finals)) << "no final OnTerminate";
  // Zero would also mean that no progress event came at all, in which case the getters were never
  // tried.
  EXPECT_GT(handler.Refusals.load(), 0);
  // With a task still held by one of the refused getters this call would not return.
  e.ClearTasks();
}

// The decoder's members given values they cannot take refuse with a text:
// a setter raises, a call fails with the reason in LastErrMsg.
TEST_F(BadArguments, DecoderRefusesWithAText)
{
  std::vector<uint8_t> buf(4096);
  // The reason of a refused call; empty when the call was not refused.
  auto said = [](TQxDecoder& d, bool AFailed) { return AFailed ? "failed: " + d.LastErrMsg() : std::string(); };
  // A setter may refuse at once or take the value and let the next read fail.
  // SetDesireAudioChannels(-1), for example, gives "raised: ..." in the first case and "failed:
  // ..." with LastErrMsg in the second; the result is empty only when the read went through as
  // well.
  auto setting = [&](TQxDecoder& d, const std::function<void()>& ASet) {
    const std::string raised = Raised(ASet);
    return !raised.empty() ? raised : said(d, d.ReadAudio(buf.data(), 4096) < 0);
  };
  const std::vector<std::pair<const char*, std::function<std::string(TQxDecoder&)>>> cases = {
      {"CopyToBitmap(nullptr)",
       [&](TQxDecoder& d) { return d.Decode() ? said(d, !d.CopyToBitmap(nullptr)) : "no picture"; }},
      {"ReadAudio(buf, -1)", [&](TQxDecoder& d) { return said(d, d.ReadAudio(buf.data(), -1) < 0); }},
      {"ReadAudio(buf, INT_MIN)", [&](TQxDecoder& d) { return said(d, d.ReadAudio(buf.data(), INT_MIN) < 0); }},
      {"SetDesireAudioSampleRate(INT_MAX)", [&](TQxDecoder& d) { return setting(d, [&] { d.SetDesireAudioSampleRate(INT_MAX); }); }},
      {"SetDesireAudioSampleRate(-8000)", [&](TQxDecoder& d) { return setting(d, [&] { d.SetDesireAudioSampleRate(-8000); }); }},
      {"SetDesireAudioChannels(INT_MAX)", [&](TQxDecoder& d) { return setting(d, [&] { d.SetDesireAudioChannels(INT_MAX); }); }},
      {"SetDesireAudioChannels(-1)", [&](TQxDecoder& d) { return setting(d, [&] { d.SetDesireAudioChannels(-1); }); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // A new decoder for each case, so that LastErrMsg cannot hold the reason of the case before.
    TQxDecoder d(nullptr);
    ASSERT_TRUE(d.LoadFile(AVFile())) << d.LastErrMsg();
    const std::string reason = call(d);
    EXPECT_NE(reason, "") << "the call was not refused";
    // A call that failed with an empty LastErrMsg yields exactly "failed: ", which passes the
    // check above and is caught here.
    EXPECT_NE(reason, "failed: ") << "a refusal says why";
  }
}

// The audio decoder's reads and seeks with times at the ends of the range.
TEST_F(BadArguments, AudioDecoderTimesAtTheEndsOfTheRange)
{
  std::vector<uint8_t> buf(4096);
  // AV_NOPTS_VALUE has the value of INT64_MIN and stands for no time at all, so the lowest real
  // time a read can be given is INT64_MIN + 1.
  const std::vector<std::pair<const char*, std::function<void(TAudioDecoder&)>>> cases = {
      {"DoReadMixed(buf, n, INT64_MAX, INT64_MAX)",
       [&](TAudioDecoder& d) { d.DoReadMixed(buf.data(), 4096, INT64_MAX, INT64_MAX); }},
      {"DoReadCombined(buf, n, INT64_MIN + 1, INT64_MAX)",
       [&](TAudioDecoder& d) { d.DoReadCombined(buf.data(), 4096, INT64_MIN + 1, INT64_MAX); }},
      {"DoReadMixed(nullptr, INT_MAX, 0, INT64_MAX)",
       [&](TAudioDecoder& d) { d.DoReadMixed(nullptr, INT_MAX, 0, INT64_MAX); }},
      {"DoReadMixed(buf, -1)", [&](TAudioDecoder& d) { d.DoReadMixed(buf.data(), -1); }},
      {"Seek(INT64_MAX)", [](TAudioDecoder& d) { d.Seek(INT64_MAX, TSeekFlags{}); }},
      {"Seek(INT64_MIN)", [](TAudioDecoder& d) { d.Seek(INT64_MIN, TSeekFlags{TSeekFlag::sfBackward}); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    TAudioDecoder d(nullptr);
    ASSERT_TRUE(d.LoadFile(AVFile())) << d.LastErrMsg();
    // Reads and seeks are refused while the decoding thread is not running, so without the start
    // the extreme times would not get past that refusal.
    d.DoStart(true);
    // The answer is dropped because refusing and accepting are both allowed; what counts is that
    // the seek and the read below still work.
    Raised([&] { call(d); });
    // Still reads from the start afterwards.
    EXPECT_TRUE(d.Seek(0, TSeekFlags{})) << d.LastErrMsg();
    // A read at the end of the data returns 0 and a stopped decoder returns -1, so a positive
    // count shows that the seek brought the decoding back to life.
    EXPECT_GT(d.DoReadMixed(buf.data(), 4096), 0);
    d.DoStop();
  }
}

// A call that succeeds after one that failed leaves no earlier failure in
// LastErrMsg.
TEST_F(BadArguments, ASucceedingCallClearsAnEarlierFailure)
{
  {
    TQxEncoder e(nullptr);
    EXPECT_LT(e.AddTask("-i /nonexistent/x.mp4 " + FDir + "/x.mp4"), 0);
    EXPECT_NE(e.LastErrMsg(), "");
    // Index 0 also shows that the refused line before it left no task in the list.
    ASSERT_EQ(e.AddTask(EncoderLine(FDir + "/cleared.mp4")), 0) << e.LastErrMsg();
    EXPECT_EQ(e.LastErrMsg(), "") << "AddTask";
  }
  TQxDecoder d(nullptr);
  TAudioDecoder a(nullptr);
  // The audio decoder is a TQxDecoder too, so one loop checks both classes; the cast gives the
  // list a single element type.
  for (TQxDecoder* decoder : {&d, static_cast<TQxDecoder*>(&a)}) {
    SCOPED_TRACE(decoder->ClassName());
    EXPECT_FALSE(decoder->LoadFile("/nonexistent/x.mp4"));
    EXPECT_NE(decoder->LastErrMsg(), "");
    ASSERT_TRUE(decoder->LoadFile(AVFile())) << decoder->LastErrMsg();
    EXPECT_EQ(decoder->LastErrMsg(), "") << "LoadFile";
  }
}

// A library folder that does not exist: the libraries already loaded (or
// found by name) serve, and the log says which folder was not found.
TEST_F(BadArguments, LoadAVLibOfAMissingFolderSaysSo)
{
  const std::string folder = "/nonexistent/folder";
  TQxEncoder e(nullptr);
  TQxDecoder d(nullptr);
  for (const std::function<bool()>& load : {std::function<bool()>([&] { return e.LoadAVLib(folder); }),
                                            std::function<bool()>([&] { return d.LoadAVLib(folder); })}) {
    // A new capture for each turn, so that the encoder's log line cannot satisfy the check for the
    // decoder.
    CmdTest::TLogCapture log;
    EXPECT_TRUE(load());
    EXPECT_TRUE(log.Has("library folder " + folder + " not found")) << log.All();
  }
  // The loader is shared by the whole process, so the path is set again here and the nonexistent
  // folder is not left to later tests.
  QxLoader->SetLibraryPath("");
}

// ---- Seeded runs --------------------------------------------------------------------------------

// Bad values of each kind, picked at random.
class TBadValues {
public:
  // The same seed gives the same row of draws with the same build. Runs end by the clock, though,
  // so a repeated run may stop earlier or later in that row.
  explicit TBadValues(unsigned ASeed) : FRng(ASeed) {}
  int Int()
  {
    // Small indexes that may be valid stand beside the extremes; INT_MAX - 1 is there for code
    // that adds a little to its argument. Each of the twelve values is equally likely.
    static constexpr int values[] = {0, -1, -2, 1, 2, 5, 9, 1000, 100000, INT_MAX, INT_MIN, INT_MAX - 1};
    return values[Pick(std::size(values))];
  }
  int64_t Time()
  {
    // INT64_MIN and AV_NOPTS_VALUE are the same number, so it comes up in two draws of ten.
    static constexpr int64_t values[] = {0,         -1,        1,         1000000,   -1000000,
                                         INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, AV_NOPTS_VALUE};
    return values[Pick(std::size(values))];
  }
  std::string Text()
  {
    // One list serves file names, option strings, filters and colours alike, so a member often
    // gets text meant for another kind of argument. The lone quote and the -i without a value test
    // the splitting of a command line.
    static const char* values[] = {"",         "nosuch",        "-ss abc",       "-nosuchoption 1", "-f nosuch",
                                   "\"",       "-loglevel nosuch", "/nonexistent/x.mp4", "-threads -5", "-i"};
    return values[Pick(std::size(values))];
  }
  // Values inside the enumeration's range (others are the caller's
  // undefined behaviour), the bad ones included.
  AVSampleFormat SampleFormat()
  {
    // The enumerators run from -1 to AV_SAMPLE_FMT_NB, which takes five bits with the sign; -16
    // and 15 are therefore the outermost values the type can hold.
    static constexpr int values[] = {-1, 0, 1, 2, 5, 8, AV_SAMPLE_FMT_NB, 15, -16};
    return static_cast<AVSampleFormat>(values[Pick(std::size(values))]);
  }
  AVPixelFormat PixelFormat()
  {
    // AV_PIX_FMT_NB is the count and not a format, so it is the first value past the valid ones;
    // NB - 1 is the last valid one.
    static constexpr int values[] = {-1, 0, 2, 3, AV_PIX_FMT_NB - 1, AV_PIX_FMT_NB, 255, -2};
    return static_cast<AVPixelFormat>(values[Pick(std::size(values))]);
  }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(FRng) < p; }
  // n must be at least 1: with 0, n - 1 wraps round to the largest size_t and the index falls
  // outside the caller's array.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(FRng); }

private:
  // Not locked. CallAtRandom may draw from it on a second thread, but waits for that thread before
  // it draws again.
  std::mt19937 FRng;
};

// One member called with bad values; what it answers does not matter here,
// only that it answers.
template <typename TComponent> using TMember = std::function<void(TComponent&, TBadValues&)>;

// Calls random members; now and then one on another thread (the caller
// waits for it: a component belongs to one thread at a time).
template <typename TComponent>
int CallAtRandom(TComponent& AComponent, const std::vector<TMember<TComponent>>& AMembers, TBadValues& AValues,
                 TClock::time_point AEnd, int AMaxCalls)
{
  int calls = 0;
  // Both limits are looked at between calls only, so a long call can run past AEnd.
  while (TClock::now() < AEnd && calls < AMaxCalls) {
    const auto& member = AMembers[AValues.Pick(AMembers.size())];
    ++calls;
    if (AValues.Chance(0.1)) {
      // Served meanwhile: some calls wait for the GUI thread once.
      std::atomic<bool> done{false};
      // Raised is needed inside the thread as well: an exception leaving a thread's function ends
      // the whole program.
      std::thread other([&] {
        Raised([&] { member(AComponent, AValues); });
        done = true;
      });
      // The hour is far longer than the fixture's watchdog, so a call that never returns is ended
      // by the watchdog and not by this wait.
      TestSupport::PumpUntil([&] { return done.load(); }, std::chrono::hours(1));
      other.join();
    } else {
      Raised([&] { member(AComponent, AValues); });
    }
    // Serves what the call has queued for the GUI thread without waiting, so events of a running
    // component are handled between two calls.
    CheckSynchronize(0);
  }
  return calls;
}

// A template, so that the audio decoder gets the same calls on its own type. The returned
// functions outlive this call and therefore hold AFile by value.
template <typename TDecoderClass> std::vector<TMember<TDecoderClass>> DecoderMembers(const std::string& AFile)
{
  using D = TDecoderClass;
  // Static because the functions in the list use it after this one has returned; each decoder
  // class has a buffer of its own.
  static std::vector<uint8_t> buf(1 << 16);
  // Half of the counts come from the bad values, the other half from 0 to 65536, the full buffer
  // size included.
  auto count = [](TBadValues& v) { return v.Chance(0.5) ? v.Int() : static_cast<int>(v.Pick(buf.size() + 1)); };
  return {
      [AFile](D& d, TBadValues& v) { d.LoadFile(v.Chance(0.5) ? AFile : v.Text(), v.Chance(0.7) ? "" : v.Text()); },
      [](D& d, TBadValues&) { d.ReloadFile(); },
      [](D& d, TBadValues&) { d.CloseFile(); },
      [](D& d, TBadValues&) { d.SetFileHandle(nullptr); },
      [](D& d, TBadValues& v) { d.IsAudioStream(v.Int()), d.IsVideoStream(v.Int()), d.IsSubtitleStream(v.Int()); },
      [](D& d, TBadValues& v) {
        // The calls are joined by commas, so when the first one raises the others are skipped for
        // this turn, and so are their draws.
        d.AudioStreamInfos(v.Int()), d.VideoStreamInfos(v.Int()), d.SubtitleStreamInfos(v.Int());
      },
      [](D& d, TBadValues& v) { d.Programs(v.Int()); },
      [](D& d, TBadValues&) { d.FileInfoText(), d.FileName(), d.FormatName(), d.FileStreamInfo(); },
      [](D& d, TBadValues& v) { d.Decode(v.Int()); },
      [](D& d, TBadValues& v) { d.Decode(static_cast<TDecodeType>(v.Pick(3))); },
      [](D& d, TBadValues& v) { d.DecodeAudio(v.Int()); },
      [count](D& d, TBadValues& v) {
        int n = count(v);
        // The count is limited upwards only: INT_MAX becomes 65536, the true size of the buffer,
        // while INT_MIN and -1 go through as they are. A null buffer may come with a positive
        // count.
        d.ReadAudio(v.Chance(0.3) ? nullptr : buf.data(), std::min<int>(n, static_cast<int>(buf.size())), v.Int());
      },
      [](D& d, TBadValues& v) { d.Seek(v.Time(), v.Chance(0.5) ? TSeekFlags{} : TSeekFlags{TSeekFlag::sfBackward}); },
      [](D& d, TBadValues& v) { d.Seek(v.Time(), TSeekFlags{TSeekFlag::sfByte}); },
      [](D& d, TBadValues& v) { d.DecodeNextKeyFrame(v.Int()), d.DecodePreviousKeyFrame(v.Int()); },
      [](D& d, TBadValues& v) { d.DecodePreviousFrame(v.Int()); },
      [](D& d, TBadValues& v) {
        if (v.Chance(0.5)) {
          d.CopyToBitmap(nullptr);
        } else {
          TBitmap b;
          d.CopyToBitmap(&b);
        }
      },
      [](D& d, TBadValues&) { d.GetBitmapPtr(), d.FrameInfo(), d.Position(); },
      [](D& d, TBadValues& v) { d.SetBitmapBitsPixel(v.Int()); },
      [](D& d, TBadValues& v) { d.SetVideoFilters(v.Chance(0.5) ? v.Text() : "hue"); },
      [](D& d, TBadValues& v) { d.SetDesireAudioChannels(v.Chance(0.5) ? v.Int() : 2); },
      [](D& d, TBadValues& v) { d.SetDesireAudioSampleRate(v.Chance(0.5) ? v.Int() : 44100); },
      [](D& d, TBadValues& v) { d.SetDesireAudioSampleFormat(v.Chance(0.5) ? v.SampleFormat() : AV_SAMPLE_FMT_S16); },
      [](D& d, TBadValues&) { d.CloseAudioResampler(); },
  };
}

std::vector<TMember<TAudioDecoder>> AudioDecoderMembers(const std::string& AFile)
{
  using D = TAudioDecoder;
  // The plain decoder's calls stay in the list, so files are loaded, closed and sought while the
  // decoding thread started by DoStart may be running.
  std::vector<TMember<D>> members = DecoderMembers<D>(AFile);
  static std::vector<uint8_t> buf(1 << 16);
  auto read = [](D& d, TBadValues& v, bool AMixed) {
    // As in ReadAudio's case, a count never exceeds the buffer but may be negative, so a write
    // past the end would be the decoder's own doing.
    const int n =
        v.Chance(0.5) ? std::min(v.Int(), static_cast<int>(buf.size())) : static_cast<int>(v.Pick(buf.size()));
    uint8_t* b = v.Chance(0.3) ? nullptr : buf.data();
    if (v.Chance(0.5)) {
      AMixed ? d.DoReadMixed(b, n) : d.DoReadCombined(b, n);
    } else {
      // Start time and duration are drawn independently, so pairs such as INT64_MAX with INT64_MAX
      // - 1 occur, whose sum does not fit into 64 bits.
      AMixed ? d.DoReadMixed(b, n, v.Time(), v.Time()) : d.DoReadCombined(b, n, v.Time(), v.Time());
    }
  };
  members.push_back([](D& d, TBadValues& v) { d.DoStart(v.Chance(0.5)); });
  members.push_back([](D& d, TBadValues&) { d.DoStop(); });
  members.push_back([read](D& d, TBadValues& v) { read(d, v, true); });
  members.push_back([read](D& d, TBadValues& v) { read(d, v, false); });
  // The threshold stays set on this component, so an extreme one also affects the timed reads that
  // follow.
  members.push_back([](D& d, TBadValues& v) { d.SetPTSThreshold(v.Time()); });
  return members;
}

std::vector<TMember<TQxJoiner>> JoinerMembers(const std::string& AFile)
{
  using J = TQxJoiner;
  return {
      [AFile](J& j, TBadValues& v) { j.Add(v.Chance(0.6) ? AFile : v.Text(), v.Chance(0.7) ? "" : v.Text()); },
      [](J& j, TBadValues&) { j.Reset(); },
      [](J& j, TBadValues& v) { j.Exchange(v.Int(), v.Int()); },
      [](J& j, TBadValues& v) { j.Remove(v.Int()); },
      [](J& j, TBadValues& v) { j.IndexOf(v.Chance(0.5) ? nullptr : j.Files(v.Int())); },
      [](J& j, TBadValues& v) { j.Files(v.Int()), j.Handles(v.Int()); },
      [](J& j, TBadValues&) { j.Duration(), j.GetVideoFramteRate(), j.HasAudio(), j.HasVideo(); },
      [](J& j, TBadValues& v) { j.SetDisableAudio(v.Chance(0.3)), j.SetDisableVideo(v.Chance(0.3)); },
      [](J& j, TBadValues& v) { j.SetDesireVideoWidth(v.Chance(0.5) ? v.Int() : 0); },
      [](J& j, TBadValues& v) { j.SetDesireVideoHeight(v.Chance(0.5) ? v.Int() : 0); },
      [](J& j, TBadValues& v) { j.SetDesireVideoFormat(v.Chance(0.5) ? v.PixelFormat() : AV_PIX_FMT_NONE); },
      [](J& j, TBadValues& v) { j.SetDesireAudioChannels(v.Chance(0.5) ? v.Int() : 0); },
      [](J& j, TBadValues& v) { j.SetDesireAudioSampleRate(v.Chance(0.5) ? v.Int() : 0); },
      [](J& j, TBadValues& v) { j.SetDesireAudioSampleFormat(v.SampleFormat()); },
      [](J& j, TBadValues& v) { j.SetKeepAspect(v.Chance(0.5)), j.SetPadColor(v.Text()); },
      // Reading the join, a few packets and a seek, through its input format.
      [](J& j, TBadValues& v) {
        // Closed at the end of this function, so the input no longer refers to the joiner when a
        // later call changes it or RunSeeds deletes it.
        AdapterTest::TInput in;
        // The joiner is reached by its number as text. One time in five the address is bad text
        // instead; a failed open returns before the packet is allocated, so there is nothing to
        // free.
        if (in.Open("qxjoin", v.Chance(0.8) ? ObjectNumberText(&j) : v.Text()) != 0) return;
        AVPacket* pkt = av_packet_alloc();
        for (int i = 0; i < 5 && av_read_frame(in.Ctx, pkt) >= 0; ++i) av_packet_unref(pkt);
        // Stream -1 means that the time is in microseconds. The result is ignored, because the
        // read after it must cope with a failed seek as well.
        av_seek_frame(in.Ctx, -1, v.Time(), v.Chance(0.5) ? AVSEEK_FLAG_BACKWARD : 0);
        if (av_read_frame(in.Ctx, pkt) >= 0) av_packet_unref(pkt);
        av_packet_free(&pkt);
      },
  };
}

class TEncoderEnds : public TObject {
public:
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    if (AInfo.TaskIndex == -1) ++Finals;
  }
  std::atomic<int> Finals{0};
};

std::vector<TMember<TQxEncoder>> EncoderMembers(const std::string& ADir)
{
  using E = TQxEncoder;
  // Where a task and a file index are both needed, half of the calls use task 0, so that the bad
  // file index can reach an existing task instead of being stopped by the task index.
  return {
      [ADir](E& e, TBadValues& v) { e.AddTask(v.Chance(0.5) ? EncoderLine(ADir + "/seeded.mp4") : v.Text()); },
      [](E& e, TBadValues&) { e.ClearTasks(); },
      [](E& e, TBadValues& v) { e.Exchange(v.Int(), v.Int()); },
      [](E& e, TBadValues& v) { e.RemoveTask(v.Int()); },
      [](E& e, TBadValues& v) { e.GetTaskIndex(v.Chance(0.5) ? nullptr : e.FFmpegs(v.Int())); },
      [](E& e, TBadValues& v) { e.Start(v.Chance(0.5) ? v.Int() : 1); },
      [](E& e, TBadValues&) { e.Pause(), e.Resume(), e.Step(); },
      [](E& e, TBadValues& v) { e.Stop(v.Chance(0.5)); },
      [](E& e, TBadValues& v) { e.SendFilterCommand(v.Int(), v.Text(), v.Text(), v.Text(), v.Int()); },
      [](E& e, TBadValues& v) {
        // The cast reaches beyond the integer range: INT64_MAX has no exact double and becomes 2
        // to the power of 63, one more than an int64_t can hold.
        e.QueueFilterCommand(v.Int(), v.Text(), v.Text(), v.Text(), v.Int(), static_cast<double>(v.Time()));
      },
      [](E& e, TBadValues& v) { e.SetPreviewInterval(v.Int()), e.SetProgressInterval(v.Chance(0.5) ? v.Int() : 50); },
      [](E& e, TBadValues& v) { e.SetReadTimeout(v.Int()), e.SetWriteTimeout(v.Chance(0.5) ? v.Int() : 30000); },
      [](E& e, TBadValues& v) { e.SetFrameRateEmulation(v.Chance(0.5)), e.FrameRateEmulation(); },
      [](E& e, TBadValues& v) { e.FFmpegs(v.Int()), e.InputCount(v.Int()), e.OutputCount(v.Int()); },
      [](E& e, TBadValues& v) { e.Decoders(v.Chance(0.5) ? 0 : v.Int(), v.Int()); },
      [](E& e, TBadValues& v) { e.InputFiles(v.Chance(0.5) ? 0 : v.Int(), v.Int()); },
      [](E& e, TBadValues& v) { e.OutputFiles(v.Chance(0.5) ? 0 : v.Int(), v.Int()); },
      [](E& e, TBadValues& v) { e.InputFilenames(v.Chance(0.5) ? 0 : v.Int(), v.Int()); },
      [](E& e, TBadValues& v) { e.OutputFilenames(v.Chance(0.5) ? 0 : v.Int(), v.Int()); },
  };
}

class BadArgumentsSeeded : public BadArguments {
protected:
  // AMake hands over a new component that this function deletes; AEnd, when given, brings it to
  // rest before that. The member list is built by the caller, so making the media file takes no
  // time from a seed.
  template <typename TComponent, typename TMake>
  void RunSeeds(const char* AWhat, TMake AMake, const std::vector<TMember<TComponent>>& AMembers,
                const std::function<void(TComponent&)>& AEnd = {})
  {
    const TStressPlan plan = Plan();
    for (unsigned seed : plan.Seeds) {
      SCOPED_TRACE(std::string(AWhat) + " seed " + std::to_string(seed));
      // Printed before the run, so that the seed is known even when the process dies in the middle
      // of it.
      std::fprintf(stderr, "bad arguments: %s, seed %u\n", AWhat, seed);
      // One generator for the whole seed: each new component continues the row of draws where the
      // last one left it.
      TBadValues values(seed);
      const TClock::time_point end = TClock::now() + plan.PerSeed;
      int calls = 0;
      while (TClock::now() < end && !HasFailure()) {
        TComponent* c = AMake();
        // At most 60 calls for one component, so a seed covers many creations and frees, each from
        // whatever state the calls have led to.
        calls += CallAtRandom(*c, AMembers, values, end, 60);
        if (AEnd) AEnd(*c);
        delete c;
      }
      std::fprintf(stderr, "bad arguments: %s, seed %u: %d calls\n", AWhat, seed, calls);
      if (HasFailure()) {
        std::fprintf(stderr, "bad arguments: failed with seed %u (MEDIORA_STRESS_SEED=%u)\n", seed, seed);
        // A failure ends the test here, because HasFailure stays true and the remaining seeds
        // would do no calls.
        break;
      }
    }
  }
};

// Named after its file, so that `make stress` finds it.
using bad_argument_random_control = BadArgumentsSeeded;

TEST_F(bad_argument_random_control, Decoder)
{
  // No closing step is given, so the delete itself has to deal with a file that is still open.
  RunSeeds<TQxDecoder>("decoder", [] { return new TQxDecoder(nullptr); }, DecoderMembers<TQxDecoder>(AVFile()));
}

TEST_F(bad_argument_random_control, AudioDecoder)
{
  // The delete may meet a decoding thread that is still running, since nothing stops it
  // beforehand.
  RunSeeds<TAudioDecoder>("audio decoder", [] { return new TAudioDecoder(nullptr); }, AudioDecoderMembers(AVFile()));
}

TEST_F(bad_argument_random_control, Joiner)
{
  RunSeeds<TQxJoiner>("joiner", [] { return new TQxJoiner(nullptr); }, JoinerMembers(AVFile()));
}

// The tasks an encoder was given end, and the encoder clears and frees.
TEST_F(bad_argument_random_control, Encoder)
{
  // Outlives the encoders that call it, as RunSeeds deletes each one before it returns.
  TEncoderEnds ends;
  RunSeeds<TQxEncoder>(
      "encoder",
      [&] {
        auto* e = new TQxEncoder(nullptr);
        e->SetOnTerminate(TTerminateEvent(&ends, &TEncoderEnds::OnTerminate));
        ends.Finals = 0;
        return e;
      },
      EncoderMembers(FDir),
      [&](TQxEncoder& e) {
        // The random calls may have left the encoder paused, so it is resumed before it is told to
        // stop.
        e.Resume();
        e.Stop(true);
        // An encoder that was never started or has already ended has nothing to wait for.
        if (e.Working()) {
          // A plain wait could hang, because the encoder's events are served on this thread; the
          // pump lets them through while the tasks end.
          const bool ended = TestSupport::PumpUntil([&] { return e.Terminated(); }, std::chrono::seconds(60));
          EXPECT_TRUE(ended) << "a started encoder's tasks never ended";
        }
        // A refusal by exception is accepted here, so that RunSeeds still gets to the delete.
        Raised([&] { e.ClearTasks(); });
      });
}

} // namespace
} // namespace Mediora
