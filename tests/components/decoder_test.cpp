// The decoder component's opening: streams and records against the reference tool, failures, handles, info text.
#include "Mediora/Components/QxDecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../runtime/CmdUtilsTestSupport.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Watchdog.h"
#include "CNumbers.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using CmdTest::TLogCapture;
using namespace std::chrono_literals;

using CNumbers::Shown;

// Cuts at each separator and keeps empty pieces between two of them, but a separator at the very
// end adds no empty last line: "a\r\n\r\nb\r\n" gives "a", "" and "b". An empty text gives no
// lines. Sep must not be empty, because pos would then stop advancing and the loop would never
// end.
std::vector<std::string> SplitLines(const std::string& Text, const std::string& Sep)
{
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t next; (next = Text.find(Sep, pos)) != std::string::npos; pos = next + Sep.size())
    lines.push_back(Text.substr(pos, next - pos));
  if (pos < Text.size()) lines.push_back(Text.substr(pos));
  return lines;
}

// The reference peer's view of a file: one CSV row per stream or program.
std::vector<std::vector<std::string>> Probe(const std::string& Path, const std::string& Entries)
{
  std::string out;
  EXPECT_EQ(MediaFixtures::Run({"ffprobe", "-v", "error", "-show_entries", Entries, "-of", "csv=p=0", Path}, &out), 0);
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : SplitLines(out, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> row;
    std::stringstream ss(line);
    // An empty cell between two commas is kept, so later columns do not shift, but getline yields
    // no cell after a comma that ends the line.
    for (std::string cell; std::getline(ss, cell, ',');) row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

// Each test gets a fresh decoder, while the libraries are loaded once for the suite and shared.
// The watchdog is declared before the decoder and so destroyed after it, which keeps it running
// while the decoder's destructor closes an input that a test left open.
class DecoderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The order matters: the loader pointer is checked only once the units are initialized, and it
    // is dereferenced only after it is known not to be null.
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
  // Events then run on the thread that calls the decoder. A test that turns GUI delivery on has to
  // open from a worker and keep serving CheckSynchronize, as the BeforeFindStreamInfo tests do.
  void SetUp() override { dec.SetTriggerEventInMainThread(false); }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "decoder test"};
  TCustomDecoder dec{nullptr};
};

// The state after a close or a failed open. Counts are -1 and not 0, because 0 is a real answer
// for an open file: the MP4 fixture has a ProgramCount of 0.
void ExpectNoInput(TCustomDecoder& D)
{
  EXPECT_EQ(D.FileHandle(), nullptr);
  EXPECT_EQ(D.StreamCount(), -1);
  EXPECT_EQ(D.ProgramCount(), -1);
  EXPECT_EQ(D.FileSize(), -1);
  EXPECT_EQ(D.FirstAudioStreamIndex(), -1);
  EXPECT_EQ(D.FirstVideoStreamIndex(), -1);
}

TEST_F(DecoderTest, VideoAudioMp4MatchesReferencePeer)
{
  const std::string path = MediaFixtures::TestAV();
  // The prober prints short codec names, so the long ones are turned off before the names are
  // compared.
  dec.SetGetLongCodecName(false);
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  // The fields are requested in one order and printed in another, so the cells are read by the
  // printed position. The cells from row[3] on depend on the kind: width and height for video,
  // sample rate and channels for audio.
  auto rows = Probe(path, "stream=index,codec_type,codec_name,width,height,sample_rate,channels");
  ASSERT_EQ(static_cast<int>(rows.size()), dec.StreamCount());
  EXPECT_EQ(dec.ProgramCount(), 0);
  EXPECT_EQ(dec.VideoStreamCount(), 1);
  EXPECT_EQ(dec.AudioStreamCount(), 1);
  EXPECT_EQ(dec.SubtitleStreamCount(), 0);
  EXPECT_EQ(dec.FileSize(), GetFileSize(path));
  EXPECT_EQ(dec.FormatName(), "mov,mp4,m4a,3gp,3g2,mj2");
  for (const auto& row : rows) {
    // csv columns follow the library's order: index, codec_name, codec_type, then the rest
    int index = std::stoi(row[0]);
    if (row[2] == "video") {
      EXPECT_EQ(dec.FirstVideoStreamIndex(), index);
      TVideoStreamInfo v = dec.VideoStreamInfos(index);
      EXPECT_EQ(v.CodecName, row[1]);
      EXPECT_EQ(std::to_string(v.Width), row[3]);
      EXPECT_EQ(std::to_string(v.Height), row[4]);
      // Integer division, so 25/1 and 12800/512 both pass as 25. The max keeps a zero denominator
      // from dividing by zero and turns it into an ordinary mismatch.
      EXPECT_EQ(v.FrameRate.num / std::max(v.FrameRate.den, 1), 25);
      EXPECT_EQ(v.PixFmt, AV_PIX_FMT_YUV420P);
      // Two seconds in microseconds; the 50000 allows a little more than one picture of 40 ms at
      // 25 fps.
      EXPECT_NEAR(v.DurationScaled, 2000000, 50000);
    } else {
      ASSERT_EQ(row[2], "audio");
      EXPECT_EQ(dec.FirstAudioStreamIndex(), index);
      TAudioStreamInfo a = dec.AudioStreamInfos(index);
      EXPECT_EQ(a.CodecName, row[1]);
      EXPECT_EQ(std::to_string(a.SampleRate), row[3]);
      EXPECT_EQ(std::to_string(a.Channels), row[4]);
      // Any negative index names the first stream of the kind.
      TAudioStreamInfo first = dec.AudioStreamInfos(-5);
      EXPECT_EQ(first.SampleRate, a.SampleRate);
      EXPECT_EQ(first.StartTime, a.StartTime);
    }
  }
  auto format = Probe(path, "format=duration");
  ASSERT_EQ(format.size(), 1u);
  TFileStreamInfo fi = dec.FileStreamInfo();
  // The prober gives seconds and the record microseconds. One microsecond of tolerance takes up
  // the rounding of the decimal text and of the floating-point product.
  EXPECT_NEAR(fi.Duration, CNumbers::Parse(format[0][0]) * 1e6, 1.0);
}

// The record readers do not raise on a bad request: they return a record with marker values and
// leave the reason in LastErrMsg. Each call is therefore followed at once by a check of the text,
// before the next call can replace it.
TEST_F(DecoderTest, RecordReadersReportWrongIndicesAndKinds)
{
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAV())) << dec.LastErrMsg();
  const int audio = dec.FirstAudioStreamIndex();
  const int video = dec.FirstVideoStreamIndex();
  // Valid indices run from 0 to StreamCount() - 1, so the count itself is the smallest one past
  // the end.
  TAudioStreamInfo a = dec.AudioStreamInfos(dec.StreamCount());
  EXPECT_EQ(dec.LastErrMsg(), Format("stream index #%d is invalid.", {dec.StreamCount()}));
  EXPECT_EQ(a.SampleRate, -1);
  EXPECT_EQ(a.CodecName, "");
  TVideoStreamInfo v = dec.VideoStreamInfos(audio);
  EXPECT_EQ(dec.LastErrMsg(), Format("stream #%d is not video stream.", {audio}));
  EXPECT_EQ(v.Width, -1);
  // The denominator of an unfilled record is 1, so a caller may divide by it without a check of
  // its own.
  EXPECT_EQ(v.FrameRate.den, 1);
  // A negative index asks for the first stream of the kind, so the complaint is that there is
  // none, not that the index is invalid. IsAudioStream(-1) below differs: it takes the number
  // literally and reports it as invalid.
  dec.SubtitleStreamInfos(-1);
  EXPECT_EQ(dec.LastErrMsg(), "no subtitle stream.");
  EXPECT_TRUE(dec.IsVideoStream(video));
  EXPECT_FALSE(dec.IsAudioStream(video));
  EXPECT_FALSE(dec.IsAudioStream(-1));
  EXPECT_EQ(dec.LastErrMsg(), "stream index #-1 is invalid.");
  TAVProgram p = dec.Programs(0);
  EXPECT_EQ(dec.LastErrMsg(), "no program found.");
  EXPECT_EQ(p.id, -1);

  dec.CloseFile();
  ExpectNoInput(dec);
  EXPECT_EQ(dec.FileName(), "");
  EXPECT_EQ(dec.LastErrMsg(), "file not loaded.");
  EXPECT_EQ(dec.FileInfoText(), "");
  // With nothing open the start time is the library's mark for an unknown stamp, since 0 would be
  // a genuine start; the duration is -1.
  TFileStreamInfo fi = dec.FileStreamInfo();
  EXPECT_EQ(fi.StartTime, AV_NOPTS_VALUE);
  EXPECT_EQ(fi.Duration, -1);
}

TEST_F(DecoderTest, WavHasOneAudioStreamAndNoVideo)
{
  const std::string path = MediaFixtures::TestAudioWav();
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  EXPECT_EQ(dec.StreamCount(), 1);
  EXPECT_EQ(dec.AudioStreamCount(), 1);
  EXPECT_EQ(dec.FirstAudioStreamIndex(), 0);
  EXPECT_EQ(dec.FormatName(), "wav");
  TAudioStreamInfo a = dec.FirstAudioStreamInfo();
  EXPECT_EQ(a.SampleRate, 44100);
  EXPECT_EQ(a.Channels, 2);
  EXPECT_EQ(a.SampleFormat, AV_SAMPLE_FMT_S16);
  // The record is dropped on purpose; the call is made for the message it leaves.
  dec.FirstVideoStreamInfo();
  EXPECT_EQ(dec.LastErrMsg(), "no video stream.");
}

TEST_F(DecoderTest, FailedOpensLeaveNoInputAndSayWhy)
{
  const std::string missing = MediaFixtures::TempDir("decoder_missing") + "/absent.mp4";
  EXPECT_FALSE(dec.LoadFile(missing));
  EXPECT_EQ(dec.LastErrMsg(), missing + ": No such file or directory");
  ExpectNoInput(dec);

  const std::string path = MediaFixtures::TestAV();
  // The cases cover a format name that does not exist, an option without its value, a word that
  // belongs to no option and an unknown option. An option that is known but that the format does
  // not use is no failure; the next test covers it.
  struct TCase {
    const char* Options;
    const char* Error;   // nil: any non-empty text
  } cases[] = {
      {"-f nosuchformat", "Unknown input format: nosuchformat"},
      {"-f", nullptr},
      {"stray_argument", nullptr},
      {"-nosuch_option 1", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    // A good open comes before each bad one, so the check for no input proves that a failed
    // LoadFile drops the file that was open. Without it the check would hold already from the
    // previous round.
    ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
    EXPECT_FALSE(dec.LoadFile(path, c.Options));
    if (c.Error)
      EXPECT_EQ(dec.LastErrMsg(), c.Error);
    else
      EXPECT_FALSE(dec.LastErrMsg().empty());
    ExpectNoInput(dec);
  }
}

TEST_F(DecoderTest, UnusedFormatOptionIsReportedAndOpenGoesOn)
{
  TLogCapture log;
  QxLogger()->SetLogLevel(llInfo);
  // The reader takes no sample rate for an MP4, so the option is left over after the open. That
  // yields a log line, while the return value and the error text stay those of a success.
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAV(), "-sample_rate 8000")) << dec.LastErrMsg();
  EXPECT_TRUE(log.Has("ParseOptions: -sample_rate 8000"));
  EXPECT_TRUE(log.Has("Option sample_rate not found, ignored."));
  EXPECT_EQ(dec.LastErrMsg(), "");   // a report, not a failure
  EXPECT_EQ(dec.StreamCount(), 2);
}

// Keys, passwords and headers given to LoadFile are logged masked, as the
// encoder's task logs them.
TEST_F(DecoderTest, SecretOptionsAreMaskedInTheLog)
{
  TLogCapture log;
  QxLogger()->SetLogLevel(llInfo);
  // The result is ignored, since only the log is under test. The quoted header is one argument in
  // spite of its space, so its whole value becomes a single ***, while the option names stay
  // readable.
  dec.LoadFile(MediaFixtures::TestAV(),
               "-decryption_key 00112233445566778899aabbccddeeff -headers \"X-Token: hunter2\"");
  EXPECT_TRUE(log.Has("ParseOptions: -decryption_key *** -headers ***")) << log.All();
  EXPECT_FALSE(log.Has("hunter2")) << log.All();
  EXPECT_FALSE(log.Has("00112233445566778899aabbccddeeff")) << log.All();
}

TEST_F(DecoderTest, OpensThroughRegisteredMemoryStream)
{
  const std::string path = MediaFixtures::TestAV();
  auto stream = std::make_unique<TMemoryStream>();
  stream->LoadFromFile(path);
  // The -memory option takes the address of the stream object as a decimal number. The object must
  // therefore stay at that address for as long as an input reads from it.
  const int64_t number = static_cast<int64_t>(reinterpret_cast<uintptr_t>(stream.get()));
  // The second round opens the same stream while the first input still holds it, so LoadFile has
  // to give up the old hold and read from the beginning again.
  for (int round = 0; round < 2; ++round) {
    // The file name is only a label here: no such file exists, yet the info text shows it, and the
    // size comes from the stream.
    ASSERT_TRUE(dec.LoadFile("in-memory.mp4", Format("-memory %d", {number}))) << dec.LastErrMsg();
    EXPECT_EQ(dec.StreamCount(), 2) << dec.FileInfoText();
    EXPECT_EQ(dec.FileSize(), GetFileSize(path));
    EXPECT_NE(dec.FileInfoText().find("File Name: in-memory.mp4\r\n"), std::string::npos);
  }
  dec.CloseFile();
  stream.reset();   // would wait for a lease that CloseFile failed to end

  // A number that names no stream is refused without being dereferenced.
  EXPECT_FALSE(dec.LoadFile("in-memory.mp4", "-memory 4096"));
  EXPECT_FALSE(dec.LastErrMsg().empty());
  ExpectNoInput(dec);
}

// A handle set from outside stays the caller's: the decoder reads from it, marks itself read-only
// and lets go without closing. The context is used again after each detach to show that it
// survived.
TEST_F(DecoderTest, ForeignHandleIsDescribedButNeverClosed)
{
  const std::string path = MediaFixtures::TestAV();
  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);

  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAudioWav()));
  dec.SetFileHandle(ctx);   // closes the owned WAV first
  EXPECT_EQ(dec.FileHandle(), ctx);
  EXPECT_TRUE(dec.ReadOnlyHandle());
  EXPECT_EQ(dec.StreamCount(), 2);
  EXPECT_EQ(dec.FileSize(), GetFileSize(path));
  // The decoder leaves the callback of a borrowed context alone. One pointing at the decoder would
  // dangle if the context outlived it; an input the decoder opened itself does get one, as the end
  // of this test checks.
  EXPECT_EQ(ctx->interrupt_callback.callback, nullptr);
  // There is no file of the decoder's own to open again, so the reload is refused. Setting the
  // same handle once more must then leave it attached and whole.
  EXPECT_FALSE(dec.ReloadFile());
  dec.SetFileHandle(ctx);
  EXPECT_EQ(dec.StreamCount(), 2);

  dec.CloseFile();
  ExpectNoInput(dec);
  EXPECT_FALSE(dec.ReadOnlyHandle());
  // Still whole and ours to close.
  EXPECT_EQ(ctx->nb_streams, 2u);
  dec.SetFileHandle(ctx);
  // Null detaches. This has to come before avformat_close_input, or the decoder would be left with
  // a pointer to a freed context.
  dec.SetFileHandle(nullptr);
  ExpectNoInput(dec);
  avformat_close_input(&ctx);

  ASSERT_TRUE(dec.LoadFile(path));
  EXPECT_FALSE(dec.ReadOnlyHandle());
  EXPECT_NE(dec.FileHandle()->interrupt_callback.callback, nullptr);
}

// A pack format named like a library format: one audio stream whose time
// base lacks a denominator and one data stream; no packets.
std::atomic<int> GPackHeaders{0};
int PackReadHeader(AVFormatContext* s)
{
  AVStream* a = avformat_new_stream(s, nullptr);
  AVStream* d = avformat_new_stream(s, nullptr);
  // A stream that was already made needs no release here, because it belongs to the context and is
  // freed with it.
  if (!a || !d) return AVERROR(ENOMEM);
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  a->codecpar->sample_rate = 8000;
  av_channel_layout_default(&a->codecpar->ch_layout, 1);
  // The zero denominator is deliberate: the test below reads the stream's record and then expects
  // a denominator of 7 in the stream itself.
  a->time_base = {7, 0};
  d->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  // Tells the library that further streams may turn up while packets are read.
  s->ctx_flags |= AVFMTCTX_NOHEADER;
  // Counted only when the header was completed, so the test can tell that this reader ran and not
  // the library's own of the same name.
  ++GPackHeaders;
  return 0;
}
// End of file at once, so probing has to finish with what the header set.
int PackReadPacket(AVFormatContext*, AVPacket*) { return AVERROR_EOF; }
AVInputFormat MakePackWav()
{
  AVInputFormat f{};
  f.name = "wav";
  f.long_name = "pack stand-in";
  // With AVFMT_NOFILE the library opens no I/O context for the format, which is why the size has
  // to come from the file on disk.
  f.flags = AVFMT_NOFILE;
  f.read_header = PackReadHeader;
  f.read_packet = PackReadPacket;
  return f;
}
// A global, so the address given to RegisterInputFormat stays valid until the program ends.
AVInputFormat GPackWav = MakePackWav();

TEST_F(DecoderTest, ForcedPackFormatWinsOverLibraryFormatOfSameName)
{
  // Nothing here takes the registration back. The tests further down open their WAV files without
  // -f wav.
  RegisterInputFormat(&GPackWav);
  // The counter is global and may have risen in an earlier run of the test, so the difference is
  // checked and not the absolute number.
  const int before = GPackHeaders;
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAudioWav(), "-f wav")) << dec.LastErrMsg();
  EXPECT_EQ(GPackHeaders, before + 1);
  EXPECT_EQ(dec.FormatLongName(), "pack stand-in");
  EXPECT_STREQ(dec.FileHandle()->av_class->class_name, "CustomFormatContext");
  // The data stream counts only in StreamCount.
  EXPECT_EQ(dec.StreamCount(), 2);
  EXPECT_EQ(dec.AudioStreamCount(), 1);
  EXPECT_EQ(dec.VideoStreamCount() + dec.SubtitleStreamCount(), 0);
  // Reading the record repairs the time base in the stream itself.
  TAudioStreamInfo a = dec.FirstAudioStreamInfo();
  EXPECT_EQ(a.SampleRate, 8000);
  EXPECT_EQ(dec.FileHandle()->streams[0]->time_base.den, 7);
  EXPECT_FALSE(dec.IsAudioStream(1));
  // A no-file format reads no size through I/O; the file on disk has one.
  EXPECT_EQ(dec.FileSize(), GetFileSize(MediaFixtures::TestAudioWav()));
}

// Asking for help opens nothing, so LoadFile returns False although nothing went wrong. The usage
// text goes to the log, where the test looks for it.
TEST_F(DecoderTest, HelpOptionPrintsTheDecoderTableAndStops)
{
  TLogCapture log;
  QxLogger()->SetLogLevel(llInfo);
  EXPECT_FALSE(dec.LoadFile(MediaFixtures::TestAudioWav(), "-h"));
  EXPECT_TRUE(log.Has("usage: QxDecoder.LoadFile(input_file, [options])")) << log.All();
  EXPECT_TRUE(log.Has("Main options:"));
  EXPECT_TRUE(log.Has("force format"));
  EXPECT_TRUE(log.Has("Advanced options:"));
  EXPECT_TRUE(log.Has("memory access via stream object"));
  ExpectNoInput(dec);
}

// What the decoding descendant asks before it reads or seeks.
class TReadingDecoder : public TCustomDecoder {
public:
  using TCustomDecoder::TCustomDecoder;
  void Read() const { CheckHandleWritable(); }
};

TEST_F(DecoderTest, ForeignHandleRefusesDecodingCalls)
{
  TReadingDecoder reader(nullptr);
  AVFormatContext* ctx = nullptr;
  const std::string path = MediaFixtures::TestAudioWav();
  ASSERT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
  reader.SetFileHandle(ctx);
  try {
    // The failure line after this call is reached only when nothing was thrown; an exception of
    // another type fails the test as uncaught.
    reader.Read();
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_EQ(e.Message, "file cannot be seeked, handle is readonly.");
  }
  reader.SetFileHandle(nullptr);
  avformat_close_input(&ctx);
  ASSERT_TRUE(reader.LoadFile(path));
  // The refusal belongs to the borrowed handle and not to the decoder: once it has opened a file
  // itself, the same check passes.
  EXPECT_NO_THROW(reader.Read());
}

// Records what the event handler saw. StreamsBefore starts at -2, so that a handler that never ran
// differs from one that was given a null context, which gives -1.
class TProbeWatcher : public TObject {
public:
  void Before(TObject* Sender, AVFormatContext* Ctx)
  {
    SenderSeen = Sender;
    ContextSeen = Ctx;
    ThreadSeen = GetCurrentThreadId();
    // Probing has not run yet.
    StreamsBefore = Ctx ? static_cast<int>(Ctx->nb_streams) : -1;
    ++Calls;
  }
  TObject* SenderSeen = nullptr;
  AVFormatContext* ContextSeen = nullptr;
  TThreadID ThreadSeen = 0;
  int StreamsBefore = -2;
  std::atomic<int> Calls{0};
};

TEST_F(DecoderTest, BeforeFindStreamInfoRunsOnCallerOrGuiThread)
{
  TProbeWatcher w;
  dec.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent(&w, &TProbeWatcher::Before));
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAV()));
  EXPECT_EQ(w.Calls, 1);
  EXPECT_EQ(w.SenderSeen, &dec);
  EXPECT_EQ(w.ContextSeen, dec.FileHandle());
  EXPECT_EQ(w.ThreadSeen, GetCurrentThreadId());
  EXPECT_EQ(w.StreamsBefore, 2);   // mov lists its tracks while reading the header

  // From a worker with delivery on the GUI thread: the worker waits while
  // this (GUI) thread serves the call.
  dec.SetTriggerEventInMainThread(true);
  // Only the flag that the loop polls must be atomic for the wait to work. The worker's thread id
  // is a plain variable because it is read after the join.
  std::atomic<bool> done{false}, ok{false};
  TThreadID worker = 0;
  std::thread t([&] {
    worker = GetCurrentThreadId();
    ok = dec.LoadFile(MediaFixtures::TestAudioWav());
    done = true;
  });
  while (!done) CheckSynchronize(5);
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(w.Calls, 2);
  EXPECT_EQ(w.ThreadSeen, MainThreadID());
  EXPECT_NE(w.ThreadSeen, worker);
}

// Calls that would close or replace the input being probed are refused
// inside the handler, and the open goes on; a handler that raises fails the
// open with its text.
TEST_F(DecoderTest, BeforeFindStreamInfoRefusesCallsThatReplaceTheInput)
{
  const std::string path = MediaFixtures::TestAV(), other = MediaFixtures::TestAudioWav();
  struct TCase {
    const char* Name;
    std::function<bool(TCustomDecoder&)> Call;   // what the call returned (True for CloseFile)
  } cases[] = {
      {"CloseFile", [](TCustomDecoder& D) { D.CloseFile(); return true; }},
      {"LoadFile", [&](TCustomDecoder& D) { return D.LoadFile(other); }},
      {"ReloadFile", [](TCustomDecoder& D) { return D.ReloadFile(); }},
      {"SetFileHandle", [](TCustomDecoder& D) { D.SetFileHandle(nullptr); return true; }},
  };
  for (const bool gui : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (gui ? " on the GUI thread" : " on the caller's thread"));
      TQxDecoder d(nullptr);
      d.SetTriggerEventInMainThread(gui);
      // Starts as true, so a false afterwards can only come from the refused call.
      bool inner = true;
      std::string innerText;
      d.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent([&](TObject*, AVFormatContext*) {
        // The text is copied inside the handler, because the open that continues afterwards may
        // change LastErrMsg.
        inner = c.Call(d);
        innerText = d.LastErrMsg();
      }));
      std::atomic<bool> done{false};
      bool ok = false;
      std::thread t([&] {
        ok = d.LoadFile(path);
        done = true;
      });
      while (!done) CheckSynchronize(5);
      t.join();
      EXPECT_TRUE(ok) << d.LastErrMsg();
      // CloseFile and SetFileHandle return nothing and their wrappers always give true, so for
      // these two the error text is the only sign of the refusal.
      if (c.Name != std::string("CloseFile") && c.Name != std::string("SetFileHandle")) {
        EXPECT_FALSE(inner);
      }
      EXPECT_EQ(innerText, std::string(c.Name) + " cannot be called inside OnBeforeFindStreamInfo.");
      EXPECT_EQ(d.StreamCount(), 2);
      ASSERT_TRUE(d.FileHandle());
      EXPECT_EQ(d.FileName(), path);
      // Decoding something shows that the input is usable after the refused call, beyond having
      // the right name and stream count.
      EXPECT_EQ(d.Decode(TDecodeType::dtBoth) == TDecodeResult::drError, false) << d.LastErrMsg();
    }
  }
  TQxDecoder d(nullptr);
  d.SetTriggerEventInMainThread(false);
  d.SetOnBeforeFindStreamInfo(
      TBeforeFindStreamInfoEvent([](TObject*, AVFormatContext*) { throw Exception("the handler refused"); }));
  EXPECT_FALSE(d.LoadFile(path));
  EXPECT_EQ(d.LastErrMsg(), "the handler refused");
  ExpectNoInput(d);
  // Once the handler is gone the decoder opens as ever.
  d.SetOnBeforeFindStreamInfo(nullptr);
  EXPECT_TRUE(d.LoadFile(path)) << d.LastErrMsg();
}

// Calls the callback directly, with the decoder as its argument and no file open. A result of 1
// makes the library abort a blocking read, 0 lets it go on. Stamps are in microseconds: now -
// 2000000 is two seconds ago and exceeds the time-out of 1000, while a stamp of now does not.
TEST_F(DecoderTest, InterruptCallbackFollowsStampAndTimeout)
{
  TLogCapture log;
  QxLogger()->SetLogLevel(llInfo);
  const int64_t now = av_gettime_relative();
  struct TCase {
    int Timeout;
    int64_t Stamp;
    int Result;
    const char* Line;
  } cases[] = {
      {1000, INT64_MAX, 0, nullptr},   // idle mark
      {0, 0, 0, nullptr},              // no time-out
      {-5, now - 10000000, 0, nullptr},
      {1000, now, 0, nullptr},
      {1000, now - 2000000, 1, "connecting/reading timeout"},
      {1000, 0, 1, "connecting/reading canceled"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Timeout);
    // Drops the lines of the case before, which would otherwise satisfy or spoil the check for
    // this one.
    log.Clear();
    dec.SetReadTimeout(c.Timeout);
    dec.SetLastRead(c.Stamp);
    EXPECT_EQ(decoder_interrupt_cb(&dec), c.Result);
    if (c.Line) EXPECT_TRUE(log.Has(c.Line)) << log.All();
    else EXPECT_FALSE(log.Has("connecting/reading"));
  }
}

// Lines of av_dump_format for the same context, as the log receives them.
std::vector<std::string> DumpLines(AVFormatContext* Ctx)
{
  TLogCapture log;
  QxLogger()->SetLogLevel(llInfo);
  // av_dump_format writes at the info level, so a lower library level would leave the capture
  // empty.
  av_log_set_level(AV_LOG_INFO);
  // The index 0 makes the stream lines begin with "Stream #0:", which the tests search for; the
  // last argument says that the context is an input.
  av_dump_format(Ctx, 0, Ctx->url, 0);
  std::vector<std::string> lines;
  // One captured entry may hold several lines, so each is split again.
  for (const std::string& chunk : log.Lines())
    for (const std::string& l : SplitLines(chunk, "\n")) lines.push_back(l);
  return lines;
}

// The part of a stream line after "Stream #..: " (and, for ours, before the
// duration that the dump does not show).
std::string StreamBody(const std::string& Line)
{
  size_t at = Line.find("Stream #");
  size_t colon = Line.find(": ", at);
  std::string body = Line.substr(colon + 2);
  size_t dur = body.find(", duration: ");
  return dur == std::string::npos ? body : body.substr(0, dur);
}

std::vector<std::string> Matching(const std::vector<std::string>& Lines, const std::string& Needle)
{
  std::vector<std::string> out;
  for (const std::string& l : Lines)
    if (l.find(Needle) != std::string::npos) out.push_back(l);
  return out;
}

TEST_F(DecoderTest, InfoTextFollowsLibraryDumpForMp4)
{
  const std::string path = MediaFixtures::TestAV();
  ASSERT_TRUE(dec.LoadFile(path));
  const std::string text = dec.FileInfoText();
  ASSERT_GE(text.size(), 2u);
  // The text ends with a line break, for which SplitLines adds no empty line, so the indices and
  // counts below refer to real lines.
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> ours = SplitLines(text, "\r\n");
  ASSERT_GE(ours.size(), 5u);
  EXPECT_EQ(ours[0], "File Name: " + path);
  EXPECT_EQ(ours[1], "Format Name: mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(ours[2], "Format Long Name: QuickTime / MOV");
  EXPECT_EQ(ours[3], "File Size: " + FileSizeToStr(GetFileSize(path)));

  std::vector<std::string> dump = DumpLines(dec.FileHandle());
  std::vector<std::string> dumpStreams = Matching(dump, "Stream #0:");
  std::vector<std::string> ourStreams = Matching(ours, "  Stream #");
  ASSERT_EQ(ourStreams.size(), 2u);
  ASSERT_EQ(dumpStreams.size(), ourStreams.size());
  for (size_t i = 0; i < ourStreams.size(); ++i) {
    SCOPED_TRACE(ourStreams[i]);
    // Ours adds the probing frame count and time base after the index and ids.
    const AVStream* st = dec.FileHandle()->streams[i];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Stream 0 with id 1 and time base 1/12800 must begin with "  Stream #0[0x1](und), 0, 1/12800:
    // ".
    EXPECT_EQ(ourStreams[i].rfind(Format("  Stream #%d[0x%d](und), 0, %d/%d: ", {i, st->id, st->time_base.num,
                                                                           st->time_base.den}), 0), 0u);
    EXPECT_EQ(StreamBody(ourStreams[i]), StreamBody(dumpStreams[i]));
    EXPECT_NE(ourStreams[i].find(", duration: 00:00:0"), std::string::npos);
  }
  // The dump's duration line in our own form, then the streams in index order.
  auto dur = Matching(ours, "Duration: ");
  ASSERT_EQ(dur.size(), 1u);
  EXPECT_EQ(dur[0].rfind("Duration: 00:00:02.", 0), 0u);
  EXPECT_NE(dur[0].find(", start: 0.000000, bitrate: "), std::string::npos);
  EXPECT_NE(dur[0].find(" kb/s"), std::string::npos);
  // The wording of the blocks is not compared, only that both texts show equally many.
  EXPECT_EQ(Matching(dump, "Metadata:").size(), Matching(ours, "Metadata:").size());
}

TEST_F(DecoderTest, DisplayMatrixGivesRotationAndSideDataLine)
{
  const std::string path = MediaFixtures::Make(
      "decoder_rotated.mp4",
      {"-i", MediaFixtures::TestVideo(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  TVideoStreamInfo v = dec.FirstVideoStreamInfo();
  // The "rotate" tag 90 is a display matrix that turns the other way; the
  // record gives the clockwise angle in 0..360.
  EXPECT_NEAR(v.Rotation, 270.0, 0.01);
  std::vector<std::string> ours = SplitLines(dec.FileInfoText(), "\r\n");
  std::vector<std::string> dump = DumpLines(dec.FileHandle());
  auto ourMatrix = Matching(ours, "displaymatrix: rotation of ");
  auto dumpMatrix = Matching(dump, "displaymatrix: rotation of ");
  ASSERT_EQ(ourMatrix.size(), 1u);
  ASSERT_EQ(dumpMatrix.size(), 1u);
  EXPECT_EQ(ourMatrix[0], Shown("      displaymatrix: rotation of 90.00 degrees"));
  // The captured dump line carries the log's prefixes in front.
  EXPECT_TRUE(dumpMatrix[0].ends_with(ourMatrix[0])) << dumpMatrix[0];
  EXPECT_EQ(Matching(ours, "    Side data:").size(), 1u);
}

TEST_F(DecoderTest, InfoTextShowsMetadataChaptersAndContinuedValues)
{
  const std::string dir = MediaFixtures::TempDir("decoder_meta");
  const std::string meta = dir + "/meta.txt";
  {
    // The inner block closes the file, so all of it is on disk before the tool reads it.
    std::ofstream f(meta);
    // A backslash before a line break keeps the break inside the value, so the title has two
    // lines. Chapter times count in the given time base: END=1000 at 1/1000 is one second.
    f << ";FFMETADATA1\n"
         "title=Line one\\\nLine two\n"
         "artist=Somebody\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Opening\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Closing\n";
  }
  // The metadata file is the second input, number 1, and both the tags and the chapters are taken
  // from it; the picture comes from input 0.
  const std::string path = MediaFixtures::Make(
      "decoder_chapters.mkv", {"-f", "lavfi", "-i", "testsrc=d=2:s=160x120:r=25", "-i", meta, "-map", "0:v",
                               "-map_metadata", "1", "-map_chapters", "1", "-c:v", "mpeg4"});
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  TFileStreamInfo fi = dec.FileStreamInfo();
  EXPECT_EQ(fi.Title, "Line one\nLine two");

  std::vector<std::string> ours = SplitLines(dec.FileInfoText(), "\r\n");
  // Gives the index of the exact line, or the number of lines when it is absent. A result below
  // ours.size() therefore means found.
  auto find = [&](const std::string& l) { return std::find(ours.begin(), ours.end(), l) - ours.begin(); };
  const auto title = find(Format("  %-16s: Line one", {"title"}));
  ASSERT_LT(title, static_cast<long>(ours.size()));
  // A continued value repeats the padding with an empty key, so that its colon stands below the
  // one of the first line.
  EXPECT_EQ(ours[title + 1], Format("  %-16s: Line two", {""}));
  EXPECT_LT(find("Metadata:"), title);
  EXPECT_LT(find(Shown("Chapter #0: start 0.000000, end 1.000000")),
            find(Shown("Chapter #1: start 1.000000, end 2.000000")));
  EXPECT_LT(find(Shown("Chapter #1: start 1.000000, end 2.000000")), static_cast<long>(ours.size()));
  // Two lines below the chapter line, as one line stands between it and the title.
  EXPECT_EQ(ours[find(Shown("Chapter #1: start 1.000000, end 2.000000")) + 2], Format("    %-16s: Closing", {"title"}));
  // Matroska tags its stream with a language only: no metadata block for it
  // beyond the encoder's entries; the language goes into the stream line.
  EXPECT_EQ(Matching(ours, "    language").size(), 0u);
}

TEST_F(DecoderTest, ProgramsMatchReferencePeerAndStreamsAreListedOnce)
{
  // Stream 0 goes to program 1 and stream 1 to program 2, so every stream has a program and none
  // is left for a "No Program" section.
  const std::string path = MediaFixtures::Make(
      "decoder_programs.ts",
      {"-f", "lavfi", "-i", "testsrc=d=1:s=160x120:r=25", "-f", "lavfi", "-i", "sine=d=1", "-map", "0:v", "-map",
       "1:a", "-c:v", "mpeg2video", "-c:a", "mp2", "-program", "title=First:program_num=1:st=0", "-program",
       "title=Second:program_num=2:st=1"});
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  auto rows = Probe(path, "program=program_id,nb_streams");
  ASSERT_EQ(static_cast<int>(rows.size()), dec.ProgramCount());
  for (int i = 0; i < dec.ProgramCount(); ++i) {
    TAVProgram p = dec.Programs(i);
    EXPECT_EQ(std::to_string(p.id), rows[i][0]);
    EXPECT_EQ(std::to_string(p.nb_stream_indexes), rows[i][1]);
  }
  // As with streams, the count is the first index past the end.
  dec.Programs(dec.ProgramCount());
  EXPECT_EQ(dec.LastErrMsg(), Format("program index #%d is invalid.", {dec.ProgramCount()}));

  std::vector<std::string> ours = SplitLines(dec.FileInfoText(), "\r\n");
  EXPECT_EQ(Matching(ours, "  Stream #").size(), static_cast<size_t>(dec.StreamCount()));
  EXPECT_EQ(Matching(ours, "No Program").size(), 0u);
  // Each program's stream follows its program line (after its metadata).
  std::vector<size_t> programLines, streamLines;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i].rfind("Program ", 0) == 0) programLines.push_back(i);
    if (ours[i].rfind("  Stream #", 0) == 0) streamLines.push_back(i);
  }
  // Both counts are asserted before the indexing below. The expected order is program 1, its
  // stream, program 2, its stream.
  ASSERT_EQ(programLines.size(), 2u);
  ASSERT_EQ(streamLines.size(), 2u);
  EXPECT_EQ(ours[programLines[0]].rfind("Program 1", 0), 0u);
  EXPECT_GT(streamLines[0], programLines[0]);
  EXPECT_LT(streamLines[0], programLines[1]);
  EXPECT_GT(streamLines[1], programLines[1]);
  // The MPEG-TS ids are in the stream lines.
  EXPECT_NE(ours[streamLines[0]].find("[0x1"), std::string::npos);
}

TEST_F(DecoderTest, MissingLibrariesRaiseFromOpeningCalls)
{
  // The loader is shared by the whole suite, so the libraries are loaded again at the end; later
  // tests would otherwise find them gone.
  QxLoader->Unload(myUtil);
  EXPECT_FALSE(dec.AVLibLoaded());
  try {
    // A missing library raises, unlike a bad file or option, for which LoadFile returns False.
    dec.LoadFile(MediaFixtures::TestAudioWav());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, Format("Library %s not loaded.", {LibraryItem(myUtil).Name}));
  }
  // The pointer is no real context, merely something other than null. The call must throw before
  // it reads through it.
  EXPECT_THROW(dec.SetFileHandle(reinterpret_cast<AVFormatContext*>(&dec)), Exception);
  ExpectNoInput(dec);
  ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  EXPECT_TRUE(dec.AVLibLoaded());
}

// Needs neither a decoder nor an open file, so it does not use the fixture.
TEST(DecoderTextTest, RatesAndDispositions)
{
  // 30000/1001 is 29.970 and rounds to two decimals; whole numbers show none. 90000 is a whole
  // number of thousands and becomes 90k, 12800 is not and stays. 0.001 would read 0.00 with two
  // decimals, so it gets four.
  struct TCase {
    double Value;
    const char* Unit;
    const char* Text;
  } cases[] = {
      {30000.0 / 1001, "fps", "29.97 fps"}, {25, "fps", "25 fps"}, {90000, "tbn", "90k tbn"},
      {0.001, "fps", "0.0010 fps"},        {12800, "tbn", "12800 tbn"}, {23.976, "tbr", "23.98 tbr"},
  };
  for (const TCase& c : cases) EXPECT_EQ(FormatRate(c.Value, c.Unit), Shown(c.Text));
  // Each name comes with a space in front, so the result can be appended straight to a stream
  // line, and no flags give an empty text.
  EXPECT_EQ(DispositionText(AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED | AV_DISPOSITION_CAPTIONS |
                            AV_DISPOSITION_NON_DIEGETIC),
            " (default) (forced) (captions) (non-diegetic)");
  EXPECT_EQ(DispositionText(0), "");
}

TEST_F(DecoderTest, RepeatedOpensAndClosesLeaveNothingBehind)
{
  const std::string av = MediaFixtures::TestAV();
  const std::string wav = MediaFixtures::TestAudioWav();
  TMemoryStream stream;
  stream.LoadFromFile(wav);
  const std::string mem = Format("-memory %d", {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&stream))});
  // Each round moves between a file, a reload, a memory stream and two kinds of failed open, so
  // that every change has to release what the one before held.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(dec.LoadFile(av, "-f mov -probesize 100000"));
    ASSERT_TRUE(dec.ReloadFile());
    EXPECT_EQ(dec.StreamCount(), 2);
    ASSERT_TRUE(dec.LoadFile("mem.wav", mem)) << dec.LastErrMsg();
    EXPECT_EQ(dec.StreamCount(), 1);
    EXPECT_FALSE(dec.LoadFile(av, "-f nosuch"));
    EXPECT_FALSE(dec.LoadFile(av + ".absent", "-probesize 100000"));
  }
  // The decoder belongs to the fixture and outlives the local stream, so the test leaves it on a
  // file and not on the memory input.
  ASSERT_TRUE(dec.LoadFile(av, "-f mov"));
  // Destroying an open decoder closes its input (LeakSanitizer checks).
  auto second = std::make_unique<TCustomDecoder>(nullptr);
  ASSERT_TRUE(second->LoadFile("mem.wav", mem));
  // Destroyed while the stream still exists, since closing the input has to let go of it.
  second.reset();
}

} // namespace
} // namespace Mediora
