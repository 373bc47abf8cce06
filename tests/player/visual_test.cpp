// What the player draws besides pictures, and which pictures it leaves out,
// in windows of the application under a real X server: the waveform and
// the spectrum of the sound, switching between them and the picture while
// playing, and the pictures dropped when the display falls behind.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PlayerTestSupport.h"

// Last: the X11 headers define macros with common names.
#include "HostWindowSupport.h"

extern "C" const char* __lsan_default_suppressions()
{
  static const std::string s = Mediora::PlayerTest::HostWindowLeakSuppressions();
  return s.c_str();
}

using namespace Mediora;
using namespace Mediora::PlayEngine;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);
const bool GGLKept = (KeepGLDriverLoaded(), true);

const TRGB CBack{32, 64, 128};
const TRGB CWave{0, 255, 0};
const TRGB CRed{255, 0, 0};

// Making the first renderer (software GL under the test's X server) can
// take many seconds on a loaded machine.
constexpr std::chrono::milliseconds CFirstDrawing = 60s;

constexpr int CWidth = 320;
constexpr int CHeight = 240;

// ---- Media ----

// A mono tone of 440 Hz, quiet for a second, then loud for a second, and
// so on.
std::string QuietAndLoud()
{
  return MediaFixtures::Make("visual_quiet_and_loud_90s.flac",
                             {"-f", "lavfi", "-i",
                              "aevalsrc='if(lt(mod(t,2),1),0.15,0.8)*sin(2*PI*440*t)':s=44100:d=90", "-ac", "1",
                              "-c:a", "flac"});
}

// A red picture with a tone.
std::string RedWithTone()
{
  return MediaFixtures::Make("visual_red_with_tone_120s.mp4",
                             {"-f", "lavfi", "-i", "color=c=red:size=320x240:rate=25:duration=120", "-f", "lavfi",
                              "-i", "sine=frequency=440:sample_rate=44100:duration=120", "-c:v", "mpeg4", "-q:v", "2",
                              "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-shortest"});
}

// Small pictures at 50 per second, no sound.
std::string FastPictures()
{
  return MediaFixtures::Make("visual_fast_pictures_90s.mp4", {"-f", "lavfi", "-i",
                                                          "testsrc=size=160x120:rate=50:duration=90", "-c:v", "mpeg4",
                                                          "-q:v", "5"});
}

// ---- Reading the window ----

// How far the waveform of a single channel reaches from the window's middle
// line; -1 without any of it.
int WaveReach(const TWindowShot& AShot)
{
  int reach = -1;
  for (int y = 0; y < AShot.height; y++)
    for (int x = 0; x < AShot.width; x++)
      if (Near(AShot.At(x, y), CWave)) reach = std::max(reach, std::abs(y - AShot.height / 2));
  return reach;
}

int CountNear(const TWindowShot& AShot, const TRGB& AColor)
{
  return int(std::count_if(AShot.pixels.begin(), AShot.pixels.end(), [&](const TRGB& c) { return Near(c, AColor); }));
}

// The spectrum draws a column per refresh, the brightness of each band of
// frequencies going up from the lowest at the bottom; for a single tone
// one band stands out.
struct TSpectrumColumn {
  int x;
  int brightest_band;
  int peak;       // its brightness (red part)
  int far_peak;   // the brightest band at least ten bands away
};

std::vector<TSpectrumColumn> BrightColumns(const TWindowShot& AShot)
{
  std::vector<TSpectrumColumn> columns;
  for (int x = 0; x < AShot.width; x++) {
    int band = -1, peak = -1;
    for (int y = 0; y < AShot.height; y++)
      if (AShot.At(x, y).r > peak) {
        peak = AShot.At(x, y).r;
        band = AShot.height - 1 - y;
      }
    if (peak < 100) continue;
    int far_peak = 0;
    for (int y = 0; y < AShot.height; y++)
      if (std::abs(AShot.height - 1 - y - band) >= 10) far_peak = std::max(far_peak, AShot.At(x, y).r);
    columns.push_back({x, band, peak, far_peak});
  }
  return columns;
}

class PlayerVisualTest : public THostWindowTest {
protected:
  void SetUp() override
  {
    THostWindowTest::SetUp();
    if (IsSkipped()) return;
    Player->SetBackColor(ColorRef(CBack));
    Player->SetWaveColor(ColorRef(CWave));
    Panel = &Host(CWidth, CHeight);
  }

  bool OpenInto(const std::string& AFile, const std::string& AOptions = "")
  {
    bool ok = Player->Open(AFile, Panel->Handle(), AOptions);
    EXPECT_TRUE(ok) << Player->LastErrMsg();
    return ok;
  }

  // The first content of the window that satisfies ADone; empty when none
  // came within ALimit. The window is read every 40 ms at most: the X
  // server that draws it is shared.
  template <typename Pred>
  TWindowShot WaitForShot(Pred ADone, std::chrono::milliseconds ALimit = 30s)
  {
    TWindowShot shot;
    auto next = std::chrono::steady_clock::now();
    bool done = WaitUntil(
        [&] {
          if (std::chrono::steady_clock::now() < next) return false;
          next = std::chrono::steady_clock::now() + 40ms;
          return ADone(shot = Panel->Shot());
        },
        ALimit);
    return done ? shot : TWindowShot{};
  }

  THostWindow* Panel = nullptr;
};

// ---- Waveform ----

TEST_F(PlayerVisualTest, WaveformOfAnAudioInputFollowsTheSound)
{
  ASSERT_TRUE(OpenInto(QuietAndLoud()));
  // Without pictures the default is the waveform: a quiet tone reaches
  // about 16 pixels of the 108 a full one would, a loud one about 86.
  TWindowShot quiet =
      WaitForShot([](const TWindowShot& s) { return WaveReach(s) > 0 && WaveReach(s) < 40; }, CFirstDrawing);
  ASSERT_FALSE(quiet.Empty()) << "no waveform of the quiet tone drawn";
  EXPECT_TRUE(Near(quiet.At(2, 2), CBack)) << quiet.At(2, 2);
  TWindowShot loud = WaitForShot([](const TWindowShot& s) { return WaveReach(s) > 60; });
  ASSERT_FALSE(loud.Empty()) << "the waveform did not follow the louder sound";
  EXPECT_LT(WaveReach(loud), CHeight / 2);
  EXPECT_TRUE(Near(loud.At(2, 2), CBack)) << loud.At(2, 2);
}

// ---- Spectrum ----

struct TToneCase {
  int freq;
};

void PrintTo(const TToneCase& c, std::ostream* os) { *os << c.freq << " Hz"; }

class PlayerSpectrumTest : public PlayerVisualTest, public ::testing::WithParamInterface<TToneCase> {};

TEST_P(PlayerSpectrumTest, ATonesBandStandsOutAndColumnsMoveOn)
{
  const int freq = GetParam().freq;
  Player->SetShowMode(TShowMode::smRDFT);
  ASSERT_TRUE(OpenInto(SineWav(60, freq, 44100, 1)));
  TWindowShot first =
      WaitForShot([](const TWindowShot& s) { return BrightColumns(s).size() >= 10; }, CFirstDrawing);
  ASSERT_FALSE(first.Empty()) << "no spectrum drawn";
  // The spectrum covers the background.
  EXPECT_EQ(CountNear(first, CBack), 0);

  // A window 240 high takes 512 samples a column: bands of rate / 512 Hz.
  const int rate = Player->VideoState()->audio_tgt.freq;
  ASSERT_GT(rate, 0);
  const int band = int(std::lround(double(freq) * 512 / rate));
  for (const TSpectrumColumn& c : BrightColumns(first)) {
    EXPECT_NEAR(c.brightest_band, band, 2) << "column " << c.x;
    EXPECT_LT(c.far_peak, c.peak / 2) << "column " << c.x;
  }

  // Later columns are drawn to the right of the first ones.
  const int first_right = BrightColumns(first).back().x;
  TWindowShot later = WaitForShot([&](const TWindowShot& s) {
    auto columns = BrightColumns(s);
    return !columns.empty() && columns.back().x > first_right + 10;
  });
  EXPECT_FALSE(later.Empty()) << "the spectrum stood still";
}

// Bands of about 86 Hz: 500 Hz lies in band 6, 5000 Hz in band 58.
INSTANTIATE_TEST_SUITE_P(Tones, PlayerSpectrumTest, ::testing::Values(TToneCase{500}, TToneCase{5000}),
                         [](const auto& info) { return std::to_string(info.param.freq) + "Hz"; });

// ---- Switching while playing ----

TEST_F(PlayerVisualTest, CyclingTheShowModeWhilePlayingRedrawsTheWindow)
{
  struct TStep {
    TShowMode mode;
    const char* shows;
    bool (*shown)(const TWindowShot&);
  };
  const TStep steps[] = {
      {TShowMode::smVideo, "the picture",
       [](const TWindowShot& s) { return Near(s.At(CWidth / 2, CHeight / 2), CRed); }},
      {TShowMode::smWaves, "the waveform",
       [](const TWindowShot& s) { return WaveReach(s) > 0 && CountNear(s, CRed) == 0; }},
      {TShowMode::smRDFT, "the spectrum",
       [](const TWindowShot& s) { return !BrightColumns(s).empty() && CountNear(s, CBack) == 0; }},
      {TShowMode::smNone, "the background alone",
       [](const TWindowShot& s) { return CountNear(s, CBack) == CWidth * CHeight; }},
      {TShowMode::smVideo, "the picture again",
       [](const TWindowShot& s) { return Near(s.At(CWidth / 2, CHeight / 2), CRed); }},
  };
  ASSERT_TRUE(OpenInto(RedWithTone()));
  ASSERT_FALSE(WaitForShot(steps[0].shown, CFirstDrawing).Empty()) << "no picture";
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.shows);
    Player->ToggleAudioDisplay();
    EXPECT_EQ(Player->ShowMode(), step.mode);
    EXPECT_FALSE(WaitForShot(step.shown).Empty());
    EXPECT_EQ(Player->PlayState(), TPlayState::psPlay);
  }
}

// ---- Late pictures ----

struct TDropCase {
  const char* name;
  int framedrop;   // the property
  const char* options;
  Tav_sync_type sync;
  bool drops;
};

void PrintTo(const TDropCase& c, std::ostream* os) { *os << c.name; }

class PlayerLateDropTest : public PlayerVisualTest, public ::testing::WithParamInterface<TDropCase> {};

// Each picture takes longer to draw than the next one waits: the display
// falls ever further behind the pictures' times.
TEST_P(PlayerLateDropTest, DroppedWhenAllowedAndShownInOrder)
{
  const TDropCase& c = GetParam();
  std::mutex lock;
  std::vector<double> shown;
  Player->SetOnVideoRender(TNotifyEvent([&](TObject*) {
    // The render event comes with the picture about to be drawn on screen.
    TQxFrame* vp = Player->VideoState()->pictq.current.load();
    {
      std::lock_guard<std::mutex> guard(lock);
      shown.push_back(vp ? vp->pts : NAN);
    }
    std::this_thread::sleep_for(60ms);
  }));
  // The handler writes into this test's locals: a failed assertion that
  // leaves early stops the player before they go.
  struct TStopOnExit {
    TQxPlayer* p;
    ~TStopOnExit() { p->Stop(true); }
  } stop_on_exit{Player.get()};
  auto shown_count = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return shown.size();
  };
  Player->Setframedrop(c.framedrop);
  Player->SetSyncType(c.sync);
  ASSERT_TRUE(OpenInto(FastPictures(), c.options));
  if (c.drops) {
    EXPECT_TRUE(WaitUntil([&] { return Player->FrameDropsLate() > 0 && shown_count() >= 5; }, CFirstDrawing))
        << "late drops " << Player->FrameDropsLate() << ", shown " << shown_count();
  } else {
    // Fifteen pictures at 60 ms each: far behind the 50 per second due.
    ASSERT_TRUE(WaitUntil([&] { return shown_count() >= 15; }, CFirstDrawing)) << "shown " << shown_count();
    EXPECT_EQ(Player->FrameDropsLate(), 0);
    EXPECT_EQ(Player->FrameDropsEarly(), 0);
  }
  Player->Stop(true);

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_GE(shown.size(), 2u);
  for (size_t i = 0; i < shown.size(); i++) {
    ASSERT_FALSE(std::isnan(shown[i])) << "picture " << i;
    if (i > 0) {
      EXPECT_GE(shown[i], shown[i - 1]) << "picture " << i << " came before the one shown ahead of it";
    }
  }
  EXPECT_GT(shown.back(), shown.front());
}

const TDropCase CDropCases[] = {
    {"on", 1, "", Tav_sync_type::stVideo, true},
    {"off", 0, "", Tav_sync_type::stExternal, false},
    {"automatic_with_the_external_clock", -1, "", Tav_sync_type::stExternal, true},
    {"automatic_with_the_pictures_as_master", -1, "", Tav_sync_type::stVideo, false},
    // Without sound the pictures are the master.
    {"automatic_following_the_sound_of_a_silent_input", -1, "", Tav_sync_type::stAudio, false},
    {"on_by_option", -1, "-framedrop", Tav_sync_type::stVideo, true},
    {"off_by_option", -1, "-noframedrop", Tav_sync_type::stExternal, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlayerLateDropTest, ::testing::ValuesIn(CDropCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
