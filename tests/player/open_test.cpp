// The player's surface and the opening of inputs: defaults, option rows,
// the open protocol with its failures and time-outs, stopping in every
// state, and repeated open/close cycles.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "../runtime/CmdUtilsTestSupport.h"
#include "Mediora/Components/QxGDICapture.h"
#include "Mediora/Player/QxPlay.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/QxUtils.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

// Drives a THeadlessPlayer through opening, seeking and stopping, and judges it by return values,
// LastErrMsg, the captured log and the events a TEventRecorder counts. The OpenTest fixture
// attaches the recorder before a case runs, and the suites that need a player derive from it, with
// one table row for each case. Opens that hang come from TSilentServer, a loopback listener that
// never answers, so a case can time them out, refuse a second open or cancel them. Events may
// arrive after the call that caused them, so the cases poll for them with a limit. The last cases
// measure memory over a thousand cycles and the start time of a TryOpen.
extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }
// Weak, so the program links without a sanitizer runtime. The address is then null, which
// HeapInUse tests before it calls the function.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::PlayEngine;
namespace {

using namespace PlayerTest;
using CmdTest::TLogCapture;
using Clock = std::chrono::steady_clock;

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

// The members are destroyed in reverse order: the player goes first, while the recorder its events
// lead to still exists, and the watchdog goes last. Keep the player declared after the recorder.
class OpenTest : public ::testing::Test {
protected:
  void SetUp() override { rec.Attach(player); }
  // One limit serves every case of the fixture, so it has to leave room for the longest, the
  // thousand cycles: 580 s over 1000 cycles is 0.58 s a cycle.
  TestSupport::TWatchdog watchdog{std::chrono::seconds(580), "open test"};
  TEventRecorder rec;
  THeadlessPlayer player;
};

// A TCP listener that accepts connections into its backlog and never
// answers.
class TSilentServer {
public:
  // Binds to a port the system picks and reads the number back, so test processes that run side by
  // side do not compete for a fixed port.
  TSilentServer()
  {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the structure, and sin_port stays 0, which asks the system for any free
    // port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FSocket, 8);
    // getsockname takes the size of the buffer in len and writes the size of the address back, so
    // it has to be set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port comes back in network byte order. Url needs it in host order to print the right
    // decimal number.
    FPort = ntohs(addr.sin_port);
  }
  // The accepted connections live until here. A client still waiting for its answer sees its
  // connection close only when the server object goes.
  ~TSilentServer()
  {
    for (int client : FClients) ::close(client);
    ::close(FSocket);
  }
  // No request is ever read, so the path matters only as part of the text: the error messages
  // compared below begin with this whole URL.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/never.mp4"; }
  // Takes a client that has connected, if one has, and keeps it waiting for
  // an answer; true when it took one.
  bool TakeClient()
  {
    // The listening socket is a blocking one, so accept alone would hang when nobody has
    // connected. Asking poll first avoids that.
    pollfd ready{FSocket, POLLIN, 0};
    // A time-out of 0 makes poll return at once, which lets a waiting loop call this as its
    // condition again and again.
    if (::poll(&ready, 1, 0) != 1) return false;
    const int client = ::accept(FSocket, nullptr, nullptr);
    if (client < 0) return false;
    // The descriptor has to stay open. Closing it would end the connection and let the client's
    // open fail by itself instead of staying pending.
    FClients.push_back(client);
    return true;
  }

private:
  int FSocket = -1;
  int FPort = 0;
  std::vector<int> FClients;
};

// Whole milliseconds, cut off and not rounded: 249.9 ms counts as 249. The steady clock keeps
// changes of the system time out of the result.
int64_t ElapsedMs(Clock::time_point AStart)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - AStart).count();
}

// ---- Surface ----

TEST(PlayerSurface, PropertiesStartWithTheirDefaults)
{
  THeadlessPlayer p(nullptr, true);
  EXPECT_FALSE(p.AudioHook());
  EXPECT_FALSE(p.FrameHook());
  EXPECT_FALSE(p.VideoHook());
  // The scale runs to 128 and is not a percentage: the playback cases expect 128 to leave the peak
  // as it is and 64 to halve it.
  EXPECT_EQ(p.AudioVolume(), 128);
  EXPECT_FALSE(p.Mute());
  EXPECT_TRUE(p.TriggerEventInMainThread());
  EXPECT_TRUE(p.UseWindowsMessages());
  EXPECT_EQ(p.PositionInterval(), 30000);
  EXPECT_FALSE(p.UseAudioPosition());
  EXPECT_EQ(p.ScreenWidth(), 0);
  EXPECT_EQ(p.ScreenHeight(), 0);
  EXPECT_EQ(p.SDLAllowedChangesFlag(), 5);
  EXPECT_TRUE(p.UseSoundTouch());
  EXPECT_EQ(p.AudioPitch(), 1.0f);
  EXPECT_EQ(p.PlaybackSpeed(), 1.0);
  EXPECT_EQ(p.SyncType(), Tav_sync_type::stAudio);
  EXPECT_EQ(p.RepeatType(), TRepeatType::rtNone);
  // The unset value is AV_NOPTS_VALUE and not 0, since 0 is itself a usable time.
  EXPECT_EQ(p.PlayTime(), AV_NOPTS_VALUE);
  EXPECT_EQ(p.StartTime(), AV_NOPTS_VALUE);
  EXPECT_FALSE(p.StepToKeyFrame());
  EXPECT_FALSE(p.VerticalFlip());
  EXPECT_EQ(p.VideoFilters(), "");
  EXPECT_EQ(p.AudioFilters(), "");
  EXPECT_FALSE(p.ResetFilterAfterSeeking());
  EXPECT_TRUE(p.CheckIOEOF());
  EXPECT_TRUE(p.CheckIOERR());
  EXPECT_TRUE(p.NegativeOneAsEOF());
  EXPECT_FALSE(p.CheckReadPause());
  EXPECT_FALSE(p.OpenInCallerThread());
  EXPECT_EQ(p.BackColor(), 0x000000u);
  // The lowest byte is red and the highest of the three is blue, the reverse of the usual RRGGBB
  // notation, in which this number would be red.
  EXPECT_EQ(p.LineColor(), 0xFF0000u) << "$00BBGGRR: blue";
  EXPECT_EQ(p.WaveColor(), 0xFFFFFFu);
  EXPECT_EQ(p.is_full_screen(), 0);
  EXPECT_EQ(p.seek_by_bytes(), -1);
  EXPECT_EQ(p.framedrop(), -1);
  EXPECT_EQ(p.ScreenHandle(), 0u);
  EXPECT_EQ(p.ShowMode(), TShowMode::smDefault);
  // The property holds seconds while the option is given in milliseconds, so this default equals
  // -rdftspeed 20.
  EXPECT_DOUBLE_EQ(p.rdftspeed(), 0.02);
  EXPECT_EQ(p.PlayState(), TPlayState::psStop);
  // With nothing open the player is stopped and yet reports itself as paused. Code that asks
  // Paused alone cannot tell the two apart.
  EXPECT_TRUE(p.Paused());
  EXPECT_EQ(p.AudioStreamIndex(), -1);
  EXPECT_EQ(p.VideoStreamIndex(), -1);
  EXPECT_EQ(p.SubtitleStreamIndex(), -1);
  EXPECT_EQ(p.QueueSize(), -1);
  EXPECT_EQ(p.AudioQueueSize(), -1);
  // Without an input the position is -1, not AV_NOPTS_VALUE as for the start and play times above.
  EXPECT_EQ(p.CurrentPTS(), -1);
  EXPECT_EQ(p.CurrentPos(), -1);
  EXPECT_EQ(p.CurrentAVFrame(), nullptr);
  int64_t pts = 0;
  TBitmap* bmp = p.CurrentFrame(pts);
  // Even with nothing open there is a bitmap to return, one of size 0 x 0, so a caller has to look
  // at its size. The check is an ASSERT because the next lines use the pointer.
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->Width(), 0);
  EXPECT_EQ(bmp->Height(), 0);
}

// Counts the rows up to the closing one, whose name is null, and then looks up one row by its type
// and argument name and one by its help text.
TEST(PlayerSurface, TheOptionTableHasTheCommonAndThePlayersRows)
{
  THeadlessPlayer p;
  int rows = 0;
  for (const TOptionDef* po = p.OptionDef(); po->name; ++po) ++rows;
  EXPECT_EQ(rows, COMMON_OPTION_ROWS + PLAYER_OPTION_ROWS);
  const TOptionDef* rdft = find_option(p.OptionDef(), "rdftspeed");
  // The row's name is tested and not the pointer: as in FFmpeg's tools, a lookup that finds
  // nothing returns the closing row, whose name is null.
  ASSERT_NE(rdft->name, nullptr);
  EXPECT_EQ(rdft->type_, OPT_TYPE_DOUBLE);
  EXPECT_STREQ(rdft->argname, "msecs");
  const TOptionDef* memory = find_option(p.OptionDef(), "memory");
  ASSERT_NE(memory->name, nullptr);
  EXPECT_STREQ(memory->help, "memory access via stream object");
}

// One row gives the option string, whether Open should succeed with it, and a piece of the
// expected text. An empty text means that none is looked for.
struct TOptionCase {
  const char* name;
  const char* options;
  bool opens;
  const char* error;   // in LastErrMsg or the log
};

class PlayerOptions : public OpenTest, public ::testing::WithParamInterface<TOptionCase> {};

// A refused option string has to make Open return false, leave its text behind and raise
// OnOpenFailed exactly once, without an OnFileOpen.
TEST_P(PlayerOptions, ParseOrFailWithTheirTexts)
{
  const TOptionCase& c = GetParam();
  // Has to exist before Open, because the options are parsed, and their errors logged, inside that
  // call.
  TLogCapture log;
  bool opened = player.Open(AVFile(2), 0, c.options);
  EXPECT_EQ(opened, c.opens) << player.LastErrMsg();
  if (*c.error) {
    // The text may stand in either place, since one failure can give several. The rows
    // unknown_forced_decoder and audio_disabled_video_fails pass the same options, -an -vcodec
    // nosuchdecoder, and each looks for a different text of that one open.
    EXPECT_TRUE(player.LastErrMsg().find(c.error) != std::string::npos || log.Has(c.error))
        << player.LastErrMsg() << "\n" << log.All();
  }
  if (!c.opens) {
    EXPECT_EQ(rec.Failed, 1) << "OnOpenFailed";
    EXPECT_EQ(rec.Opened, 0);
  }
  player.Stop(true);
}

// Keys, passwords and headers given to Open are logged masked, as the
// encoder's task logs them.
TEST_F(OpenTest, SecretOptionsAreMaskedInTheLog)
{
  TLogCapture log;
  // The result of Open is left unchecked, as only the log matters here. The header value contains
  // a space inside its quotes, so the masking has to cover the whole quoted value and not just its
  // first word.
  player.Open(AVFile(2), 0, "-decryption_key 00112233445566778899aabbccddeeff -headers \"X-Token: hunter2\"");
  player.Stop(true);
  EXPECT_TRUE(log.Has("ParseOptions: -decryption_key *** -headers ***")) << log.All();
  // Searches the whole captured log, so a raw value printed by some other line than the
  // ParseOptions one fails the case too.
  EXPECT_FALSE(log.Has("hunter2")) << log.All();
  EXPECT_FALSE(log.Has("00112233445566778899aabbccddeeff")) << log.All();
}

// A library folder that does not exist: the libraries already loaded serve,
// and the log names the folder, as the encoder's and the decoder's do.
TEST_F(OpenTest, LoadAVLibOfAMissingFolderSaysSo)
{
  const std::string folder = "/nonexistent/folder";
  TLogCapture log;
  EXPECT_TRUE(player.LoadAVLib(folder)) << player.LastErrMsg();
  EXPECT_TRUE(log.Has("library folder " + folder + " not found")) << log.All();
  // QxLoader is shared by the cases of this process, so the folder is taken back before the next
  // case runs.
  QxLoader->SetLibraryPath("");
}

// The lambda names each case after its row. GoogleTest accepts only letters, digits and
// underscores in such a name and wants it unique within the suite, so a new row needs a name of
// that kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerOptions,
    ::testing::Values(TOptionCase{"no_audio_no_video", "-an -vn", false,
                                  "Cannot disable audio and video/display at the same time."},
                      TOptionCase{"no_audio_no_display", "-an -nodisp", false,
                                  "Cannot disable audio and video/display at the same time."},
                      TOptionCase{"width_zero", "-x 0", false, "The value for x was 0 which is not within"},
                      TOptionCase{"codec_without_specifier", "-codec h264", false,
                                  "No media specifier was specified in 'h264' in option 'codec'"},
                      TOptionCase{"codec_with_bad_specifier", "-codec:d h264", false,
                                  "Invalid media specifier 'd' in option 'codec:d'"},
                      TOptionCase{"unknown_format", "-f nosuchformat", false, "Unknown input format: nosuchformat"},
                      TOptionCase{"unknown_forced_decoder", "-an -vcodec nosuchdecoder", false,
                                  "No codec could be found with name 'nosuchdecoder'"},
                      TOptionCase{"audio_disabled_video_fails", "-an -vcodec nosuchdecoder", false,
                                  "There is no video stream to play while audio disabled."},
                      TOptionCase{"size", "-x 1280 -y 720", true, ""},
                      TOptionCase{"forced_video_decoder", "-codec:v mpeg4 -rdftspeed 50", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenTest, SizeAndRdftOptionsLandInTheirProperties)
{
  ASSERT_TRUE(player.Open(AVFile(2), 0, "-x 1280 -y 720 -rdftspeed 50 -pause")) << player.LastErrMsg();
  EXPECT_EQ(player.ScreenWidth(), 1280);
  EXPECT_EQ(player.ScreenHeight(), 720);
  // The option's 50 is in milliseconds and the property in seconds: 50 / 1000 = 0.05.
  EXPECT_DOUBLE_EQ(player.rdftspeed(), 0.05);
  EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psPause) == 1; }, 5s)) << "opening paused reports psPause";
  EXPECT_TRUE(player.Paused());
}

// ---- Live inputs ----

struct TLiveCase {
  const char* name;   // as the libraries or the pack's registry know it
  bool live;
};

// Derives from the plain GoogleTest class, as no player is needed: only the description of the
// format is examined, so no capture device has to be present on the machine.
class LiveInputs : public ::testing::TestWithParam<TLiveCase> {};

// Capture devices and the pack's screen capture get no end of input and
// keep their late pictures; files and lavfi sources do not.
TEST_P(LiveInputs, AreToldByTheirClassOrName)
{
  const TLiveCase& c = GetParam();
  // Has to come before the lookup, since gdicapture is found in the pack's own registry. Without
  // it the row would be skipped and prove nothing.
  register_gdicapture();
  // The pack's registry is asked first and the libraries second, so a name such as mov, which only
  // the libraries know, is still found.
  const AVInputFormat* f = FindInputFormat(c.name);
  if (!f) f = av_find_input_format(c.name);
  // Which devices exist depends on the platform and on how the libraries were built, so an unknown
  // name skips its row instead of failing it.
  if (!f) GTEST_SKIP() << c.name << " is not in the loaded libraries";
  EXPECT_EQ(IsLiveInput(f), c.live);
}

// lavfi is the telling row: it comes from the device library like v4l2 or alsa and still must not
// count as live. A test by library alone would get it wrong.
INSTANTIATE_TEST_SUITE_P(Formats, LiveInputs,
                         ::testing::Values(TLiveCase{"v4l2", true}, TLiveCase{"alsa", true},
                                           TLiveCase{"x11grab", true}, TLiveCase{"pulse", true},
                                           TLiveCase{"fbdev", true}, TLiveCase{"kmsgrab", true},
                                           TLiveCase{"gdicapture", true}, TLiveCase{"lavfi", false},
                                           TLiveCase{"mov", false}, TLiveCase{"matroska", false},
                                           TLiveCase{"wav", false}, TLiveCase{"image2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A finite lavfi source ends like a file: psEnd once, with the position
// near the source's length rather than running on.
TEST_F(OpenTest, AFiniteLavfiSourceEndsLikeAFile)
{
  // 3 s at 25 pictures a second make 75 pictures. The end must then be reported with a position
  // between 2.5 and 3.5 s, in microseconds.
  ASSERT_TRUE(player.Open("testsrc=size=320x240:rate=25:duration=3", 0, "-f lavfi")) << player.LastErrMsg();
  ASSERT_NE(player.VideoState(), nullptr);
  EXPECT_EQ(player.VideoState()->IsDevice, 0);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psEnd) > 0; }, 20s)) << "no psEnd";
  // Read before Stop, so that nothing the stop does to the position can enter the comparison.
  int64_t at_end = rec.LastPosition();
  EXPECT_GT(at_end, 2500000);
  EXPECT_LT(at_end, 3500000);
  player.Stop(true);
  // Counted after the waiting Stop, so a second psEnd raised up to then is noticed as well.
  EXPECT_EQ(rec.Count(TPlayState::psEnd), 1);
}

// ---- Colour spaces ----

std::string TaggedFile(const std::string& ASpace)
{
  // The file name carries the tag, so each colour space has its own file. BT.2020 goes by three
  // names, bt2020nc for the matrix, bt2020 for the primaries and bt2020-10 for the transfer, while
  // bt709 and smpte170m use one name for all three.
  return MediaFixtures::Make("player_colorspace_" + ASpace + ".mkv",
                             {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "mpeg4",
                              "-colorspace", ASpace, "-color_primaries", ASpace == "bt2020nc" ? "bt2020" : ASpace,
                              "-color_trc", ASpace == "bt2020nc" ? "bt2020-10" : ASpace});
}

// One row pairs the tag written into the file and the switch with the colour space that the shown
// picture must carry.
struct TColorCase {
  const char* name;
  const char* space;   // as the file is tagged
  bool convert;        // option convert_colorspace
  AVColorSpace shown;
};

class ColorSpaces : public OpenTest, public ::testing::WithParamInterface<TColorCase> {};

TEST_P(ColorSpaces, ConvertColorspaceTurnsOthersIntoBT709)
{
  const TColorCase& c = GetParam();
  ASSERT_TRUE(player.Open(TaggedFile(c.space), 0, c.convert ? "-convert_colorspace" : ""))
      << player.LastErrMsg();
  // LastColorSpace says something only once a picture has been shown, so the case waits for the
  // first one before it compares.
  ASSERT_TRUE(WaitUntil([&] { return player.Shown >= 1; }, 10s)) << player.LastErrMsg();
  EXPECT_EQ(player.LastColorSpace, c.shown);
}

// The conversion depends on the source as well as on the switch: with the option on, bt2020nc
// becomes BT.709, but smpte170m stays what it was.
INSTANTIATE_TEST_SUITE_P(
    Tags, ColorSpaces,
    ::testing::Values(TColorCase{"bt2020_kept", "bt2020nc", false, AVCOL_SPC_BT2020_NCL},
                      TColorCase{"bt2020_converted", "bt2020nc", true, AVCOL_SPC_BT709},
                      TColorCase{"bt709_left_alone", "bt709", true, AVCOL_SPC_BT709},
                      TColorCase{"smpte170m_left_alone", "smpte170m", true, AVCOL_SPC_SMPTE170M}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SoundTouch ----

TEST_F(OpenTest, SoundTouchIsUsableWhenSwitchedOnAndLoaded)
{
  // Switched off, SoundTouch must be unusable even when its library is loaded.
  player.SetUseSoundTouch(false);
  EXPECT_FALSE(player.can_use_soundtouch());
  player.SetUseSoundTouch(true);
  // Compared with the loader's answer and not with true, so the case also holds on a machine
  // without the library.
  EXPECT_EQ(player.can_use_soundtouch(), QxLoader->Loaded(libSoundTouch));
}

// ---- Seek arithmetic ----

struct TSeekCase {
  const char* name;
  bool relative;
  double amount;      // µs or bytes (absolute), seconds (relative)
  TSeekFlags flags;
  bool no_bit_rate;   // the input reports no bit rate
};

// The cases look at the target that Seek leaves in the TVideoState, not at the picture reached, so
// they check the calculation to the exact unit.
class SeekArithmetic : public OpenTest, public ::testing::WithParamInterface<TSeekCase> {};

// Opened paused at its first picture, so the clocks stand still; the posted
// target stays in the state after the read thread has carried it out.
TEST_P(SeekArithmetic, PostsTheTargetOfItsMode)
{
  const TSeekCase& c = GetParam();
  // An MPEG-TS file is used because its time stamps start above 0. With a start of 0, a forgotten
  // start time would go unnoticed.
  ASSERT_TRUE(player.Open(AVFile(4, 440, "ts"), 0, "-pause")) << player.LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return player.Shown >= 1; }, 5s));
  TVideoState* is = player.VideoState();
  ASSERT_NE(is, nullptr);
  // The refresh that showed it clears the open-paused mark; from then on
  // nothing moves until the seek.
  ASSERT_TRUE(WaitUntil([&] { return is->open_paused == 0; }, 5s));
  const int64_t start = is->ic->start_time;
  ASSERT_GT(start, 0) << "an MPEG-TS input starts later than 0";
  // Clears the bit rate in the opened input itself, which forces the byte seek onto its fixed
  // rate.
  if (c.no_bit_rate) is->ic->bit_rate = 0;
  const int64_t bit_rate = is->ic->bit_rate;
  // The position and the clock are read before Seek, since both are the base of a relative seek
  // and change once it has been carried out.
  int64_t shown_pos = frame_queue_shown_pos(&is->pictq);
  double clock = get_clock(&is->vidclk);
  // Two overloads are told apart by type: a double is a relative amount in seconds, an int64_t an
  // absolute target. Without the cast below, the absolute rows would call the relative overload.
  if (c.relative)
    player.Seek(c.amount, c.flags, true);
  else
    player.Seek(static_cast<int64_t>(c.amount), c.flags, true);
  const bool bytes = c.flags.Contains(TSeekFlag::sfByte);
  EXPECT_EQ(is->seek_flags, MakeSeekFlags(c.flags));
  if (!c.relative) {
    EXPECT_EQ(is->seek_rel, 0);
    // Times count from the start of the input, bytes from the start of the file. With a start of
    // 1400000, a seek to 2000000 posts 3400000, while byte 10000 stays 10000.
    EXPECT_EQ(is->seek_pos, static_cast<int64_t>(c.amount) + (bytes ? 0 : start));
  } else if (bytes) {
    ASSERT_GE(shown_pos, 0);
    // Seconds become bytes through the bit rate: 1.0 s at 800000 bits a second is 100000 bytes.
    // Without a bit rate 180000 bytes a second are assumed, so 2.0 s are 360000.
    double step = bit_rate ? c.amount * bit_rate / 8.0 : c.amount * 180000.0;
    EXPECT_EQ(is->seek_rel, std::llround(step));
    EXPECT_EQ(is->seek_pos, std::llround(shown_pos + step));
  } else {
    // A clock that has not been set is NaN, and no comparison with it could succeed. This check
    // names the cause first.
    ASSERT_FALSE(std::isnan(clock));
    EXPECT_EQ(is->seek_rel, std::llround(c.amount * 1000000.0));
    // With the clock at 1.4 s, a step of -3.0 s must post -1600000, before the start of the input.
    EXPECT_EQ(is->seek_pos, std::llround((clock + c.amount) * 1000000.0)) << "not clipped to the start";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SeekArithmetic,
    ::testing::Values(TSeekCase{"absolute_time_adds_the_start", false, 2000000, {}, false},
                      TSeekCase{"absolute_backward", false, 500000, {TSeekFlag::sfBackward}, false},
                      TSeekCase{"absolute_bytes", false, 10000, {TSeekFlag::sfByte}, false},
                      TSeekCase{"relative_time", true, 1.5, {}, false},
                      TSeekCase{"relative_time_back_past_the_start", true, -3.0, {}, false},
                      TSeekCase{"relative_bytes_by_bit_rate", true, 1.0, {TSeekFlag::sfByte}, false},
                      TSeekCase{"relative_bytes_without_bit_rate", true, 2.0, {TSeekFlag::sfByte}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Opening ----

struct TOpenCase {
  // The table holds a function and not a path, so the file is made inside the test body, after the
  // global environment has been set up, and not while GoogleTest registers the rows.
  const char* name;
  std::string (*path)();
  int width, height;
};

std::string Mp4File() { return AVFile(2); }
std::string MkvFile() { return AVFile(2, 440, "mkv"); }
std::string WavFile() { return SineWav(2, 440); }

class OpenedFiles : public OpenTest, public ::testing::WithParamInterface<TOpenCase> {};

// Checks that a waiting Open returns with OnFileOpen already raised, and that the event's duration
// and size agree with the file.
TEST_P(OpenedFiles, RaiseOnFileOpenWithDurationAndSize)
{
  const TOpenCase& c = GetParam();
  const std::string path = c.path();
  TLogCapture log;
  ASSERT_TRUE(player.Open(path, 0, "")) << player.LastErrMsg() << "\n" << log.All();
  EXPECT_EQ(rec.Opened, 1) << "raised before Open returns";
  // Both are in microseconds, so the two durations may differ by one millisecond.
  EXPECT_NEAR(static_cast<double>(rec.Duration), static_cast<double>(ProbeDuration(path)), 1000.0);
  EXPECT_EQ(rec.Width, c.width);
  EXPECT_EQ(rec.Height, c.height);
  EXPECT_EQ(player.FileName(), path);
  EXPECT_FALSE(player.Paused());
  // With a picture the video is stream 0. The wav row expects -1 here, as it does for width and
  // height.
  EXPECT_EQ(player.VideoStreamIndex(), c.width > 0 ? 0 : -1);
  EXPECT_GE(player.AudioStreamIndex(), 0);
  // Unlike OnFileOpen, the psPlay state may come after Open has returned, so it is waited for.
  EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psPlay) == 1; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Files, OpenedFiles,
                         ::testing::Values(TOpenCase{"mp4", &Mp4File, 160, 120}, TOpenCase{"mkv", &MkvFile, 160, 120},
                                           TOpenCase{"wav", &WavFile, -1, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenTest, AMissingFileFailsWithTheLibrarysText)
{
  const std::string path = MediaFixtures::MediaDir() + "/no-such-file.mp4";
  EXPECT_FALSE(player.Open(path, 0, ""));
  // The text is the path followed by the system's wording for a file that is not there, as the
  // libraries give it.
  EXPECT_EQ(player.LastErrMsg(), path + ": No such file or directory");
  EXPECT_EQ(rec.Failed, 1);
  EXPECT_EQ(rec.Opened, 0);
  // A failed open must leave no state behind, or the player would look open to code that tests
  // this pointer.
  EXPECT_EQ(player.VideoState(), nullptr);
}

TEST_F(OpenTest, AnInputWithoutAudioOrVideoFails)
{
  const std::string path = MediaFixtures::TempDir("player_subtitles_only") + "/only.srt";
  // A valid subtitle file, so the libraries can open it. The failure then comes from the streams
  // it lacks and not from its format.
  std::ofstream(path) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n";
  TLogCapture log;
  EXPECT_FALSE(player.Open(path, 0, ""));
  // The player's message stays general, and the reason stands only in the log, which is why both
  // are checked.
  EXPECT_EQ(player.LastErrMsg(), "Failed to open file \"" + path + "\" or configure filtergraph");
  EXPECT_TRUE(log.Has("Only bitmap based subtitles supported."));
  EXPECT_EQ(rec.Failed, 1);
}

TEST_F(OpenTest, AnAsynchronousOpenEndsWithOnFileOpenOrOnOpenFailed)
{
  player.TryOpen(AVFile(2), 0, "");
  EXPECT_TRUE(WaitUntil([&] { return rec.Opened == 1; }, 10s));
  // The first input is still open or playing at this point. The second TryOpen stops it even
  // though its own file cannot be opened, which the single psStop shows.
  player.TryOpen(MediaFixtures::MediaDir() + "/no-such-file.mp4", 0, "");
  EXPECT_TRUE(WaitUntil([&] { return rec.Failed == 1; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psStop) == 1; }, 5s)) << "the first input stopped";
}

TEST_F(OpenTest, OpensAStreamObjectThroughTheMemoryOption)
{
  auto stream = std::make_unique<TMemoryStream>();
  stream->LoadFromFile(AVFile(2));
  // The option is text, so the stream object is handed over as its address, written as a decimal
  // number. The object has to outlive the input opened from it.
  const int64_t number = static_cast<int64_t>(reinterpret_cast<uintptr_t>(stream.get()));
  ASSERT_TRUE(player.Open("in-memory.mp4", 0, Format("-memory %d", {number}))) << player.LastErrMsg();
  EXPECT_EQ(rec.Width, 160);
  // More than five pictures show that the stream goes on being read after the header.
  EXPECT_TRUE(WaitUntil([&] { return player.Shown > 5; }, 10s));
  player.Stop(true);
  stream.reset();   // would wait for a lease the close failed to end

  // A number that belongs to no stream object must make Open fail with a message.
  EXPECT_FALSE(player.Open("in-memory.mp4", 0, "-memory 4096"));
  EXPECT_FALSE(player.LastErrMsg().empty());
}

TEST_F(OpenTest, ASilentServerTimesOutAfterTheReadTimeout)
{
  TSilentServer server;
  TLogCapture log;
  // The time-out is in milliseconds. The lower bound of 450 leaves room for coarse timers, and the
  // upper one of 5000 for a loaded machine.
  player.SetReadTimeout(500);
  auto start = Clock::now();
  EXPECT_FALSE(player.Open(server.Url(), 0, ""));
  int64_t took = ElapsedMs(start);
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(log.Has("connecting/reading timeout")) << log.All();
  EXPECT_EQ(rec.Failed, 1);
  EXPECT_EQ(player.LastErrMsg(), server.Url() + ": timed out");
}

TEST_F(OpenTest, APendingOpenMakesTheNextOneFailAfterAboutASecond)
{
  TSilentServer server;
  // Far longer than the case takes, so the pending open can end only by being cancelled and not by
  // its own time-out.
  player.SetReadTimeout(20000);
  player.TryOpen(server.Url(), 0, "");
  auto start = Clock::now();
  EXPECT_FALSE(player.Open(AVFile(2), 0, ""));
  int64_t took = ElapsedMs(start);
  // The second call waits about a second for the first to finish and then gives up, without
  // touching the open that is still pending.
  EXPECT_EQ(player.LastErrMsg(), "Current trying open is not completed.");
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
  EXPECT_EQ(rec.Failed, 0) << "no event for the refused call";
  EXPECT_EQ(rec.Opened, 0);
  // Created only now, so it holds nothing but what is logged while the pending open is cancelled.
  TLogCapture log;
  start = Clock::now();
  player.Stop(false);
  EXPECT_TRUE(WaitUntil([&] { return rec.Failed == 1; }, 2s)) << "the pending open is cancelled";
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_TRUE(log.Has("connecting/reading broken") || log.Has("connecting/reading canceled")) << log.All();
  // The message of the cancelled open has replaced the one of the refused call.
  EXPECT_EQ(player.LastErrMsg(), server.Url() + ": cancelled");
}

// ---- Stopping ----

enum class TStopState { Nothing, Opening, HandingOver, Playing, Paused, Ended };

// Enter puts the player into one state and can do so repeatedly on the same player, since the test
// below may need up to three rounds.
class StopTest : public OpenTest, public ::testing::WithParamInterface<TStopState> {
protected:
  // Brings the player into the state; false when that failed.
  bool Enter(TStopState AState, TSilentServer& AServer)
  {
    switch (AState) {
      case TStopState::Nothing: return true;
      case TStopState::Opening:
        player.TryOpen(AServer.Url(), 0, "");
        // Opening: connected, and waiting for the answer.
        return WaitUntil([&] { return AServer.TakeClient(); });
      case TStopState::HandingOver: {
        // Open, with its hand-over queued for this thread (events on the
        // GUI thread), which does not serve it before the stop.
        player.SetTriggerEventInMainThread(true);
        player.TryOpen(AVFile(3), 0, "");
        // A plain sleeping loop that serves no queue, so the hand-over stays pending until the
        // stop. The limit keeps a failed open from looping forever.
        const auto limit = Clock::now() + 10s;
        while (!player.VideoState() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
        return player.VideoState() != nullptr;
      }
      case TStopState::Playing:
      case TStopState::Paused:
        // The count still holds the pictures of the round before. Without the reset, the wait
        // below would succeed before the new input had shown any.
        player.Shown = 0;
        if (!player.Open(AVFile(3), 0, "")) return false;
        if (!WaitUntil([&] { return player.Shown > 5; })) return false;
        if (AState == TStopState::Paused) player.Pause();
        return true;
      case TStopState::Ended: {
        // The recorder counts on through all rounds, so the end of this input is recognised by the
        // count going up and not by a fixed number.
        int ends = rec.Count(TPlayState::psEnd);
        return player.Open(AVFile(1), 0, "") && WaitUntil([&] { return rec.Count(TPlayState::psEnd) > ends; });
      }
    }
    return false;
  }
};

TEST_P(StopTest, ReturnsWithinAQuarterSecond)
{
  TSilentServer server;
  // A long time-out, so a stop that merely waited for the read to give up would overrun the bound
  // by far.
  player.SetReadTimeout(20000);
  // The bound is the design's; a loaded machine may stretch one stop, so a
  // stop fails only when it is slow three times in a row.
  int64_t fastest = INT64_MAX;
  // INT64_MAX lets the first round run, and the loop ends with the first stop under the bound: 400
  // ms and then 180 ms make two rounds and a pass.
  for (int round = 0; round < 3 && fastest >= 250; ++round) {
    ASSERT_TRUE(Enter(GetParam(), server)) << player.LastErrMsg();
    // Both counts go on over the rounds, so each round compares with its own starting values.
    int stops = rec.Count(TPlayState::psStop), failed = rec.Failed;
    auto start = Clock::now();
    player.Stop(true);
    fastest = std::min(fastest, ElapsedMs(start));
    EXPECT_EQ(player.VideoState(), nullptr);
    if (GetParam() == TStopState::Opening) {
      // The stopped TryOpen is cancelled, and no OnOpenFailed comes for it.
      WaitUntil([] { return false; }, 200ms);
      EXPECT_EQ(rec.Failed, failed);
    }
    // Relies on the order of the enumerators: Playing, Paused and Ended come last and are the
    // states in which a psStop is awaited. A new state has to be placed with this in mind.
    if (GetParam() >= TStopState::Playing) {
      EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psStop) > stops; }, 2s));
    }
  }
  EXPECT_LT(fastest, 250);
}

INSTANTIATE_TEST_SUITE_P(States, StopTest,
                         ::testing::Values(TStopState::Nothing, TStopState::Opening, TStopState::HandingOver,
                                           TStopState::Playing, TStopState::Paused, TStopState::Ended));

// An open that comes while the play thread of a stop that did not wait is
// still on its way out: the old input's last state belongs to it, and the
// new input's states and positions keep coming.
TEST_F(OpenTest, AnOpenRightAfterAStopThatDidNotWaitStillDeliversItsEvents)
{
  // Both files are made before the loop, so that making one cannot fall between the stop and the
  // open and widen the gap under test.
  const std::string first = AVFile(1), next = AVFile(2);
  player.ClosedReleaseDelayMs = 20;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(player.Open(first, 0, "")) << player.LastErrMsg();
    // A first position shows that the old input is really playing and delivering events before it
    // is stopped.
    ASSERT_TRUE(WaitUntil([&] { return !rec.PositionList().empty(); }));
    player.Stop(false);
    // The earliest moment the player looks stopped from outside.
    const auto limit = Clock::now() + 5s;
    while (player.VideoState() != nullptr && Clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(player.VideoState(), nullptr) << "round " << round << ": the stop did not close the input";
    const int plays = rec.Count(TPlayState::psPlay);
    // Both counts are taken after the old input has closed, so the wait below asks for events
    // beyond everything recorded up to then.
    const size_t positions = rec.PositionList().size();
    ASSERT_TRUE(player.Open(next, 0, "")) << player.LastErrMsg();
    ASSERT_TRUE(
        WaitUntil([&] { return rec.Count(TPlayState::psPlay) > plays && rec.PositionList().size() > positions; }, 5s))
        << "round " << round << ": the new input's events stopped coming";
    player.Stop(true);
  }
}

// ---- Cycles ----

size_t HeapInUse()
{
  // Two measures are possible: the bytes allocated, when a sanitizer runtime provides them, or
  // else the resident memory of the process.
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  std::ifstream statm("/proc/self/statm");
  // The first two fields of statm are the total and the resident size, both in pages. The first is
  // read only to reach the second.
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  // Pages become bytes here: 2000 resident pages of 4096 bytes are 8192000.
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(OpenTest, AThousandOpenCloseCyclesDoNotGrow)
{
  const std::string path = SineWav(1, 440, 8000, 1);
  // What the player logged in the cycle that failed.
  TLogCapture log;
  // An ASSERT inside a lambda leaves only the lambda, so the long loop asks HasFatalFailure after
  // each cycle to stop at the first failure.
  auto cycle = [&] {
    // Clearing the log in each cycle also keeps the captured text from growing and being counted
    // as memory of the player.
    log.Clear();
    ASSERT_TRUE(player.Open(path, 0, "")) << player.LastErrMsg() << "\n" << log.All();
    player.Stop(true);
  };
  // Ten cycles run before the first measurement, so that what is allocated once and kept does not
  // count as growth.
  for (int i = 0; i < 10; ++i) cycle();
  const size_t after_first = HeapInUse();
  for (int i = 0; i < 990; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  const size_t after_all = HeapInUse();
  // The difference is taken in double, as in size_t it would wrap round to a huge number if the
  // memory had shrunk. 4 MiB over 990 cycles allow about 4200 bytes a cycle.
  EXPECT_LT(static_cast<double>(after_all) - static_cast<double>(after_first), 4.0 * 1024 * 1024)
      << after_first << " -> " << after_all;
  EXPECT_EQ(rec.Opened, 1000);
}

// With events on the player's own threads, OnFileOpen of a TryOpen runs on
// the read thread: the first picture comes as soon after the call as with
// a waiting Open.
TEST(OpenStart, ATryOpenShowsItsFirstPictureAsSoonAsAnOpen)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(120), "start of a TryOpen");
  TQxPlayer player(nullptr);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  // With both settings off, events run directly on the thread that raises them, so no queue of the
  // test's thread can delay them.
  player.SetTriggerEventInMainThread(false);
  player.SetUseWindowsMessages(false);
  // Atomic, because the render event may set it on another thread while the test thread reads it.
  std::atomic<bool> rendered{false};
  player.SetOnVideoRender(TNotifyEvent([&rendered](TObject*) { rendered = true; }));
  const std::string path = AVFile(3);
  // Opens in the chosen way, waits for the first rendered picture and returns the seconds that
  // took. The time is taken before Stop, so stopping does not count.
  auto start = [&](bool AWait) {
    rendered = false;
    const auto t0 = Clock::now();
    if (AWait)
      EXPECT_TRUE(player.Open(path, 0, "")) << player.LastErrMsg();
    else
      player.TryOpen(path, 0, "");
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return rendered.load(); }, std::chrono::seconds(20)));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    player.Stop(true);
    return seconds;
  };
  // This run's time is thrown away. It carries the costs of a first start, which would make the
  // first compared Open look slow.
  start(true);
  for (int i = 0; i < 2; ++i) {
    const double open = start(true);
    const double try_open = start(false);
    // TryOpen may take 0.6 s longer: if Open showed its picture after 0.3 s, TryOpen has until 0.9
    // s.
    EXPECT_LT(try_open, open + 0.6) << "round " << i << ": Open " << open << " s, TryOpen " << try_open << " s";
  }
}

} // namespace
} // namespace Mediora
