// Playing inputs through the engine: to the end with each repeat kind, in
// sync, with seek, step, pause, speed and pitch, stream switching, volume,
// the audio hook, event delivery on the threads the settings name, two
// players at once and repeated cycles. The audio goes through SDL's disk
// driver, whose output file the cases read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "PlayerTestSupport.h"
#include "Mediora/Runtime/Binding/SoundTouchStubs.h"
#include "Watchdog.h"

// Plays generated files in real time and checks them from three sides: the recorded states and
// positions, the player's clocks and shown pictures, and the sound itself. The environment selects
// the audio driver before a fixture creates its player, and PlaybackTest removes the output file
// before and after each case. StopAndReadOutput stops the player and quits SDL before it reads
// that file into a TPcm, which measures frequency, peak and length. Cases that need the sound
// chunk by chunk, or across a change of stream, use the audio hook instead. Callbacks may run on
// the player's threads, so what they share with a case is atomic or locked.
extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::PlayEngine;
namespace {

using namespace PlayerTest;
using Clock = std::chrono::steady_clock;

// One file per test process: the suite's cases may run side by side.
std::string DiskFile()
{
  return MediaFixtures::MediaDir() + "/player_playback_disk_" + std::to_string(::getpid()) + ".raw";
}

class TDiskAudioEnvironment : public TPlayerLibrariesEnvironment {
public:
  // The output file and the driver are set before the base class does its own set-up, and so
  // before any case opens a device.
  void SetUp() override
  {
    // SDL reads where its disk driver writes from the environment, when the
    // device opens; nothing else reads it here.
    ::setenv("SDL_DISKAUDIOFILE", DiskFile().c_str(), 1);
    // A static member shared by all headless players of the process, which is why it is set once
    // here and not in each fixture.
    THeadlessPlayer::GAudioDriver = "disk";
    TPlayerLibrariesEnvironment::SetUp();
  }
};

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TDiskAudioEnvironment);

// The device's output: interleaved 16-bit samples.
struct TPcm {
  // The output file has no header, so the rate and channel count below are assumptions about the
  // device. The hook case overwrites them with what the hook reports.
  std::vector<int16_t> samples;
  int channels = 2;
  int rate = 44100;

  // Whole frames only, where a frame is one sample for each channel. Samples of an incomplete last
  // frame are dropped by the division.
  size_t Frames() const { return samples.size() / static_cast<size_t>(channels); }
  // Frequency of channel 0 in [AFrom, ATo) seconds, by rising zero crossings.
  double Frequency(double AFrom, double ATo) const
  {
    // The end is limited to the samples there are, so a window reaching past the recording is
    // shortened and not read beyond its end.
    size_t from = static_cast<size_t>(AFrom * rate), to = std::min(Frames(), static_cast<size_t>(ATo * rate));
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to; ++i) {
      // Counts steps from below zero to zero or above, once a period for a sine. The loop starts
      // at from + 1 because it looks one frame back.
      if (samples[(i - 1) * channels] < 0 && samples[i * channels] >= 0) {
        if (!crossings) first = i;
        last = i;
        ++crossings;
      }
    }
    // A single crossing gives no period, and its distance of 0 would be divided by below. Silence
    // therefore has the frequency 0.
    if (crossings < 2) return 0;
    // Crossings enclose one period fewer than their number: 11 crossings spread over 1002 frames
    // at 44100 Hz are 10 periods, or about 440 Hz.
    return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
  }
  int Peak(double AFrom, double ATo) const
  {
    // The time becomes frames first and samples second, so the index lands on a frame's first
    // sample: 0.2 s is frame 8820 and sample 17640 in stereo.
    size_t from = static_cast<size_t>(AFrom * rate) * channels;
    size_t to = std::min(samples.size(), static_cast<size_t>(ATo * rate) * channels);
    int peak = 0;
    // Looks at the samples of all channels, unlike Frequency. The peak is an int because the size
    // of -32768 does not fit into 16 bits.
    for (size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    return peak;
  }
  // Seconds of output from the first sound to the last.
  std::pair<double, double> SoundSpan() const
  {
    // Only channel 0 is looked at. The silence before and after the sound is left out, and a
    // silent recording gives 0 for both ends.
    size_t first = 0, last = 0;
    bool found = false;
    for (size_t i = 0; i < Frames(); ++i)
      if (samples[i * channels] != 0) {
        if (!found) first = i;
        found = true;
        last = i;
      }
    return {static_cast<double>(first) / rate, static_cast<double>(last) / rate};
  }
};

class PlaybackTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A file left by an earlier case of this process must not be taken for this case's sound.
    std::remove(DiskFile().c_str());
    rec.Attach(*player);
  }
  void TearDown() override
  {
    // The player goes before its file is removed, as it may still have the device open and be
    // writing.
    player.reset();
    std::remove(DiskFile().c_str());
  }
  // Stops and reads what the device played.
  TPcm StopAndReadOutput()
  {
    player->Stop(true);
    // The device (and the driver's file) closes when SDL lets it go.
    player->QuitSDL();
    TPcm pcm;
    std::ifstream in(DiskFile(), std::ios::binary);
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(in.tellg());
    in.seekg(0);
    // Two bytes make one sample, so an odd last byte is left unread.
    pcm.samples.resize(size / 2);
    in.read(reinterpret_cast<char*>(pcm.samples.data()), static_cast<std::streamsize>(pcm.samples.size() * 2));
    return pcm;
  }
  int64_t PositionNow() { return player->CurrentPTS(); }
  // The limit handed to WaitUntil lies a second beyond the time asked for, so it is the condition
  // that ends the wait and not the limit. The result is always true.
  bool PlayFor(std::chrono::milliseconds ATime)
  {
    auto end = Clock::now() + ATime;
    WaitUntil([&] { return Clock::now() >= end; }, ATime + 1s);
    return true;
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(300), "playback test"};
  TEventRecorder rec;
  // Held by pointer so that TearDown can destroy the player at a chosen moment, before the
  // recorder and the output file go.
  std::unique_ptr<THeadlessPlayer> player = std::make_unique<THeadlessPlayer>();
};

TEST_F(PlaybackTest, PlaysATenSecondFileToItsEnd)
{
  ASSERT_TRUE(player->Open(AVFile(10), 0, "")) << player->LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psEnd) > 0; }, 30s));
  // Half a second more, in which a second psEnd would show up.
  PlayFor(500ms);
  EXPECT_EQ(rec.Count(TPlayState::psEnd), 1);
  EXPECT_EQ(rec.LastPosition(), rec.Duration) << "the final position is the duration";
  std::vector<int64_t> positions = rec.PositionList();
  ASSERT_GT(positions.size(), 100u);
  // The audio clock reports until a second picture is queued, then the
  // video clock: the hand-over, early on, may step back by as much as the
  // audio ran ahead of the first pictures (on a loaded machine the clocks
  // may trade places a few times before the pictures keep up); after the
  // first second every step goes forward, give or take a few milliseconds.
  for (size_t i = 1; i < positions.size(); ++i) {
    // Steps back of up to 50 ms are let pass. A larger one is accepted only if it starts from a
    // position within the first second.
    if (positions[i] < positions[i - 1] - 50000) {
      EXPECT_LT(positions[i - 1], 1000000) << "position " << i << " of " << positions.size() << " steps back late";
    }
  }
  // The lists are read directly here and not through the copying methods, so the recorder's lock
  // is held for the rest of the case.
  std::lock_guard<std::mutex> guard(rec.FLock);
  auto gap = std::chrono::milliseconds(0);
  // The bound leaves out the gap before the last position, and with fewer than three entries no
  // gap is measured.
  for (size_t i = 1; i + 1 < rec.PositionTimes.size(); ++i)
    gap = std::max(
        gap, std::chrono::duration_cast<std::chrono::milliseconds>(rec.PositionTimes[i] - rec.PositionTimes[i - 1]));
  EXPECT_LT(gap.count(), 500) << "positions keep coming while playing";
  EXPECT_EQ(rec.States.front(), TPlayState::psPlay);
}

// A decoder that stalls for a while (a busy machine): the pictures come
// late, and the position, a slider's, does not step back when they do.
TEST_F(PlaybackTest, APositionDoesNotStepBackAfterTheVideoStalls)
{
  std::atomic<bool> stalled{false};
  player->SetFrameHook(true);
  player->SetOnFrameHook(TFrameHookEvent([&stalled](TObject*, TAVPicture*, AVPixelFormat, int, int, int64_t APTS) {
    // exchange returns the old value, so only the first picture at or after 2 s sleeps. At 25
    // pictures a second, 800 ms are 20 pictures.
    if (APTS >= 2000000 && !stalled.exchange(true)) std::this_thread::sleep_for(800ms);
  }));
  ASSERT_TRUE(player->Open(AVFile(5), 0, "")) << player->LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psEnd) > 0; }, 30s));
  // Without this check the case could pass although the stall never happened.
  ASSERT_TRUE(stalled.load());
  const std::vector<int64_t> positions = rec.PositionList();
  for (size_t i = 1; i < positions.size(); ++i) {
    // The first second is left out, as the clocks may still trade places there.
    if (positions[i - 1] < 1000000) continue;
    EXPECT_GE(positions[i], positions[i - 1] - 50000)
        << "position " << i << " of " << positions.size() << " steps back from " << positions[i - 1];
  }
}

// The device's thread stalls (a busy machine): while no sound goes out the
// position, a slider's, does not run ahead of what was handed to the device.
TEST_F(PlaybackTest, APositionDoesNotRunAheadOfTheSoundWhenTheDeviceStalls)
{
  // The highest time stamp handed to the device so far. The hook writes it and the position event
  // reads it, possibly on different threads.
  std::atomic<int64_t> handed{0};
  std::atomic<bool> stalled{false};
  std::atomic<int64_t> worst{INT64_MIN};
  player->SetAudioHook(true);
  player->SetOnAudioHook(TAudioHookEvent([&](TObject*, int64_t APTS, uint8_t*, int, int, int) {
    handed = std::max(handed.load(), APTS);
    // Sleeping in the hook holds up the sound itself, once, from the first chunk at or after 1.5
    // s.
    if (APTS >= 1500000 && !stalled.exchange(true)) std::this_thread::sleep_for(600ms);
  }));
  // Takes the place of the handler that SetUp attached, so the position is passed on to the
  // recorder by hand.
  player->SetOnPosition(TPositionEvent([&](TObject*, int64_t APTS) {
    // Positive when the position is ahead of the sound: a position of 1530000 with sound handed
    // over up to 1500000 gives 30000, within the 50000 allowed.
    worst = std::max(worst.load(), APTS - handed.load());
    rec.OnPosition(nullptr, APTS);
  }));
  ASSERT_TRUE(player->Open(SineWav(4, 440), 0, "")) << player->LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psEnd) > 0; }, 30s));
  ASSERT_TRUE(stalled.load());
  EXPECT_LE(worst.load(), 50000) << "ahead of the sound handed to the device";
}

// Besides the states after the end, a row tells whether the player then counts as paused and
// whether the position has gone back.
struct TRepeatCase {
  const char* name;
  TRepeatType type;
  std::vector<TPlayState> after_end;   // states that follow psEnd
  bool paused;                         // paused afterwards
  bool rewound;                        // position back near the start
};

class RepeatTest : public PlaybackTest, public ::testing::WithParamInterface<TRepeatCase> {};

TEST_P(RepeatTest, GivesItsEvents)
{
  const TRepeatCase& c = GetParam();
  player->SetRepeatType(c.type);
  ASSERT_TRUE(player->Open(AVFile(2), 0, "")) << player->LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psEnd) > 0; }, 20s));
  // Long enough for the states after the end to arrive, and shorter than the two-second file, so a
  // looping input does not reach its second end.
  PlayFor(600ms);
  std::vector<TPlayState> states = rec.StateList();
  auto end = std::find(states.begin(), states.end(), TPlayState::psEnd);
  // The wait above has made sure that a psEnd is in the list, so end + 1 is valid. It may equal
  // the end of the list, and the result is then empty, as the rows none and end expect.
  std::vector<TPlayState> after(end + 1, states.end());
  EXPECT_EQ(after, c.after_end);
  EXPECT_EQ(player->Paused(), c.paused);
  // The rewind is a seek: on a loaded machine it may land after the pause.
  if (c.rewound) {
    EXPECT_TRUE(WaitUntil([&] { return PositionNow() < 900000; }, 15s)) << PositionNow();
  } else if (c.type != TRepeatType::rtStop) {
    EXPECT_GE(PositionNow(), 1900000);
  }
}

// The rows none and end expect the same: no state follows and the player does not count as paused.
// Pause and rewind differ only in where the position ends up.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RepeatTest,
    ::testing::Values(TRepeatCase{"none", TRepeatType::rtNone, {}, false, false},
                      TRepeatCase{"stop", TRepeatType::rtStop, {TPlayState::psStop}, true, false},
                      TRepeatCase{"loop", TRepeatType::rtLoop, {TPlayState::psPlay}, false, true},
                      TRepeatCase{"pause", TRepeatType::rtPause, {TPlayState::psPause}, true, false},
                      TRepeatCase{"rewind", TRepeatType::rtRewind, {TPlayState::psPause}, true, true},
                      TRepeatCase{"end", TRepeatType::rtEnd, {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, PlayTimeCountsFromTheStartTime)
{
  player->SetStartTime(1000000);
  // The play time is a length and not an end time: starting at 1 s and playing 1 s, the input
  // stops at 2 s, as the bounds on the last position show.
  player->SetPlayTime(1000000);
  // Makes the end of the play time visible as a psStop, which the wait below looks for.
  player->SetRepeatType(TRepeatType::rtStop);
  ASSERT_TRUE(player->Open(AVFile(4), 0, "")) << player->LastErrMsg();
  auto start = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psStop) > 0; }, 10s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(rec.LastPosition(), 2000000);
  EXPECT_LT(rec.LastPosition(), 2200000);
  EXPECT_GT(took, 700) << "about one second played";
  EXPECT_NEAR(static_cast<double>(rec.PositionList().front()), 1000000.0, 100000.0)
      << "playing began at the start time";
}

TEST_F(PlaybackTest, AudioAndVideoStayInSync)
{
  ASSERT_TRUE(player->Open(AVFile(6), 0, "")) << player->LastErrMsg();
  PlayFor(1500ms);
  double worst = 0;
  for (int i = 0; i < 30; ++i) {
    // The state is freed by another thread when an input ends, so it is read only under the
    // player's lock. It may still be null.
    ASSERT_EQ(player->LockData(INFINITE), TWaitResult::wrSignaled);
    if (TVideoState* is = player->VideoState()) {
      double diff = get_clock(&is->vidclk) - get_clock(&is->audclk);
      // A clock that is not set yet is NaN. Such a sample is skipped, as a difference with it says
      // nothing.
      if (!std::isnan(diff)) worst = std::max(worst, std::fabs(diff));
    }
    player->UnlockData();
    PlayFor(100ms);
  }
  // The clocks are in seconds, so sound and picture may be 100 ms apart at worst over the 30
  // samples.
  EXPECT_LT(worst, 0.1);
  // A loaded machine drops some; a sync gone wrong drops most.
  EXPECT_LE(player->FrameDropsEarly() + player->FrameDropsLate(), player->Shown / 4) << "at most one in four";
}

TEST_F(PlaybackTest, SeekingWithWaitShowsThePictureAtTheTarget)
{
  ASSERT_TRUE(player->Open(AVFile(10), 0, "")) << player->LastErrMsg();
  PlayFor(800ms);
  int shown = player->Shown;
  // The int64_t selects the overload with an absolute target in microseconds. The last argument
  // makes the call wait until the seek is done.
  player->Seek(int64_t{5000000}, TSeekFlags{}, true);
  EXPECT_FALSE(player->Seeking());
  // Clears what was reported before the seek, so that the smallest position checked below belongs
  // to the time after it.
  rec.ClearPositions();
  ASSERT_TRUE(WaitUntil([&] { return player->Shown > shown + 1 && std::fabs(player->LastShownPTS - 5.0) < 0.2; }, 5s));
  PlayFor(100ms);
  // A millisecond is allowed for rounding, but no picture before the target may be showing. The
  // upper bound is about six pictures at 25 a second.
  EXPECT_GE(player->LastShownPTS, 5.0 - 0.001);
  EXPECT_LT(player->LastShownPTS, 5.0 + 0.25);
  PlayFor(400ms);
  std::vector<int64_t> positions = rec.PositionList();
  ASSERT_FALSE(positions.empty());
  EXPECT_GE(*std::min_element(positions.begin(), positions.end()), 4950000);
}

TEST_F(PlaybackTest, ASeekByTimeDeltaGoesFromTheClock)
{
  ASSERT_TRUE(player->Open(AVFile(10), 0, "")) << player->LastErrMsg();
  PlayFor(500ms);
  int64_t before = PositionNow();
  // A double selects the relative overload, in seconds. From 0.5 s the position must pass 3.0 s
  // and stay under 5.0 s, which leaves room for playing on meanwhile.
  player->Seek(3.0, TSeekFlags{}, true);
  ASSERT_TRUE(WaitUntil([&] { return PositionNow() > before + 2500000; }, 5s));
  EXPECT_LT(PositionNow(), before + 4500000);
}

TEST_F(PlaybackTest, StepShowsOneMorePictureAndPausesAgain)
{
  // Even when opened paused, the player shows its first picture, and the step is measured from
  // that one.
  ASSERT_TRUE(player->Open(AVFile(4), 0, "-pause")) << player->LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return player->Shown >= 1; }, 5s));
  PlayFor(200ms);
  ASSERT_TRUE(player->Paused());
  double first = player->LastShownPTS;
  int shown = player->Shown;
  player->StepToNextFrame();
  ASSERT_TRUE(WaitUntil([&] { return player->Shown > shown && player->Paused(); }, 5s));
  // Time for a surplus picture to appear, so that the exact count in the next line means
  // something.
  PlayFor(200ms);
  EXPECT_EQ(player->Shown, shown + 1);
  // One picture at 25 a second lasts 1 / 25 = 0.04 s.
  EXPECT_NEAR(player->LastShownPTS - first, 0.04, 0.001);
  EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psStep) == 1; }, 2s));
  EXPECT_TRUE(player->Paused());
}

TEST_F(PlaybackTest, CurrentAVFrameIsANewReference)
{
  ASSERT_TRUE(player->Open(AVFile(3), 0, "")) << player->LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return player->Shown > 3; }, 5s));
  // The caller owns the returned frame and has to free it, also after the player has stopped.
  AVFrame* frame = player->CurrentAVFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 160);
  ASSERT_NE(frame->buf[0], nullptr);
  player->Stop(true);
  // The player has released its pictures; the copy still holds its own
  // reference, now the only one.
  EXPECT_EQ(av_buffer_is_writable(frame->buf[0]), 1);
  // Every byte is read, so the sanitizer sees a picture the player freed.
  uint8_t sum = 0;
  // Rows are linesize bytes apart, which may be more than the width because of padding, so the
  // index uses linesize and the loop stops at width.
  for (int y = 0; y < frame->height; ++y)
    for (int x = 0; x < frame->width; ++x) sum ^= frame->data[0][y * frame->linesize[0] + x];
  (void)sum;
  // Drops the last reference, and with it the picture's memory.
  av_frame_free(&frame);
}

// The controls run on the GUI thread while the input ends by itself (the
// read thread stops it) and the play thread frees the state.
TEST_F(PlaybackTest, ControlsRaceTheEndOfTheInput)
{
  const std::string path = AVFile(1);
  for (int round = 0; round < 5; ++round) {
    // Every stop resets the repeat kind.
    player->SetRepeatType(TRepeatType::rtStop);
    int stops = rec.Count(TPlayState::psStop);
    ASSERT_TRUE(player->Open(path, 0, "")) << player->LastErrMsg();
    int i = 0;
    // Controls are called without a pause until the psStop is seen. The count of passes only keeps
    // a stop that never comes from looping for good.
    while (rec.Count(TPlayState::psStop) == stops && i < 100000) {
      ++i;
      // The results of these calls do not matter. What counts is that they run while other threads
      // end the input.
      player->Paused();
      player->QueueSize();
      player->AudioStreamIndex();
      // The speed alternates, so every call brings a real change, yet one of 0.01 percent, which
      // hardly alters how long the file plays.
      player->SetPlaybackSpeed(i % 2 ? 1.0 : 1.0001);
      player->SetSyncType(i % 3 ? Tav_sync_type::stAudio : Tav_sync_type::stVideo);
      player->SetAudioPitch(1.0f);
      player->SetStepToKeyFrame(false);
      if (i == 100) player->Seek(0.0, TSeekFlags{}, false);
      // May be null when no picture is there. av_frame_free accepts a pointer to a null frame, so
      // no test is needed.
      AVFrame* f = player->CurrentAVFrame();
      av_frame_free(&f);
      CheckSynchronize(1);
    }
    // Reached with the stop already seen or with the passes used up. Only if no psStop follows is
    // the inner state printed, under the lock, to show where the end got stuck.
    if (!WaitUntil([&] { return rec.Count(TPlayState::psStop) > stops; }, 10s)) {
      ASSERT_EQ(player->LockData(INFINITE), TWaitResult::wrSignaled);
      TVideoState* is = player->VideoState();
      ADD_FAILURE() << "round " << round << " after " << i << " passes, " << rec.Count(TPlayState::psEnd) << " ends"
                    << (is ? "" : ", no state");
      if (is)
        ADD_FAILURE() << "end " << is->EndEventDone << " eof " << is->eof << " paused " << is->paused << " aud "
                      << is->auddec.finished << "/" << is->audioq.serial << " vid " << is->viddec.finished << "/"
                      << is->videoq.serial << " pictq " << is->pictq.size << "/" << is->pictq.rindex_shown << " sampq "
                      << is->sampq.size << "/" << is->sampq.rindex_shown << " seek " << is->seek_req << " step "
                      << is->step << " state " << static_cast<int>(player->PlayState());
      player->UnlockData();
    }
    player->Stop(true);
  }
}

TEST_F(PlaybackTest, PausedPositionsFreeze)
{
  ASSERT_TRUE(player->Open(AVFile(4), 0, "")) << player->LastErrMsg();
  PlayFor(600ms);
  player->Pause();
  // A short wait for the pause to take hold and for reports already on their way, before the
  // position is noted.
  PlayFor(200ms);
  int64_t frozen = PositionNow();
  rec.ClearPositions();
  PlayFor(500ms);
  EXPECT_EQ(PositionNow(), frozen);
  // Reports may go on during a pause, but each has to repeat the frozen position.
  for (int64_t p : rec.PositionList()) EXPECT_EQ(p, frozen);
  player->Resume();
  EXPECT_TRUE(WaitUntil([&] { return PositionNow() > frozen + 200000; }, 3s));
  EXPECT_EQ(rec.Count(TPlayState::psPause), 1);
  EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psResume) == 1; }, 2s));
}

struct TSpeedCase {
  const char* name;
  bool soundtouch;
  double frequency;    // heard frequency of the 440 Hz sine
};

class SpeedTest : public PlaybackTest, public ::testing::WithParamInterface<TSpeedCase> {};

TEST_P(SpeedTest, DoubleSpeedWithAnExternalClock)
{
  const TSpeedCase& c = GetParam();
  // The number stands for version 1.8, so a comparison works on the whole value. Only the row that
  // needs SoundTouch is skipped.
  if (c.soundtouch && SoundTouchVersion < 10800) GTEST_SKIP() << "SoundTouch 1.8 or later is not loaded";
  player->SetUseSoundTouch(c.soundtouch);
  player->SetSyncType(Tav_sync_type::stExternal);
  player->SetPlaybackSpeed(2.0);
  // Twelve seconds at double speed last six, well beyond the 2.5 s that the case plays.
  ASSERT_TRUE(player->Open(SineWav(12, 440), 0, "")) << player->LastErrMsg();
  PlayFor(500ms);
  int64_t from = PositionNow();
  auto start = Clock::now();
  PlayFor(2000ms);
  // The time that really passed is measured, since PlayFor may take longer than asked on a loaded
  // machine.
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double advanced = (PositionNow() - from) / 1000000.0;
  EXPECT_NEAR(advanced / wall, 2.0, 0.3) << "the position goes two seconds a second";
  // Read before the stop, because without an input the position is -1.
  int64_t input_end = PositionNow();
  TPcm pcm = StopAndReadOutput();
  ASSERT_GT(pcm.Frames(), 44100u);
  EXPECT_NEAR(pcm.Frequency(0.7, 2.2), c.frequency, c.frequency * 0.05);
  auto [first, last] = pcm.SoundSpan();
  // One second of 16-bit stereo is 44100 * 4 = 176400 bytes. If 2.5 s of sound came from 5 s of
  // input, the result is 88200, half of that.
  double bytes_per_input_second = (last - first) * 44100 * 4 / (input_end / 1000000.0);
  EXPECT_NEAR(bytes_per_input_second, 44100 * 4 / 2.0, 44100 * 4 * 0.12) << "half the bytes of each input second";
}

// Played twice as fast by resampling, the 440 Hz tone is heard at 880 Hz. SoundTouch keeps it at
// 440 Hz.
INSTANTIATE_TEST_SUITE_P(Kinds, SpeedTest,
                         ::testing::Values(TSpeedCase{"soundtouch_keeps_the_pitch", true, 440.0},
                                           TSpeedCase{"resampling_raises_the_pitch", false, 880.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, AudioPitchRaisesTheToneAtNormalSpeed)
{
  if (SoundTouchVersion < 10800) GTEST_SKIP() << "SoundTouch 1.8 or later is not loaded";
  player->SetAudioPitch(1.5f);
  ASSERT_TRUE(player->Open(SineWav(4, 440), 0, "")) << player->LastErrMsg();
  PlayFor(2000ms);
  TPcm pcm = StopAndReadOutput();
  // A pitch of 1.5 moves the tone from 440 to 660 Hz, with 5 percent allowed either way.
  EXPECT_NEAR(pcm.Frequency(0.5, 1.8), 660.0, 660.0 * 0.05);
}

TEST_F(PlaybackTest, SwitchingTheAudioStreamChangesWhatIsHeard)
{
  // The hook sees each chunk as it goes to the device (whose file a second
  // device opening would start anew).
  std::mutex lock;
  TPcm heard;
  player->SetAudioHook(true);
  // ASize is in bytes and a sample has two, hence the division. The chunk is copied, since the
  // case measures it long after the callback has returned.
  player->SetOnAudioHook(TAudioHookEvent([&](TObject*, int64_t, uint8_t* ASample, int ASize, int ARate, int AChannels) {
    std::lock_guard<std::mutex> guard(lock);
    auto* s = reinterpret_cast<int16_t*>(ASample);
    heard.samples.insert(heard.samples.end(), s, s + ASize / 2);
    heard.rate = ARate;
    heard.channels = AChannels;
  }));
  ASSERT_TRUE(player->Open(TwoAudioFile(8), 0, "")) << player->LastErrMsg();
  // Stream 0 is not an audio stream, as the refused switch below shows. The two audio streams are
  // 1 and 2.
  ASSERT_EQ(player->AudioStreamIndex(), 1);
  PlayFor(1500ms);
  player->SetAudioStreamIndex(1);   // the current one: nothing happens
  player->SetAudioStreamIndex(0);
  EXPECT_EQ(player->LastErrMsg(), "the stream type is not matched.");
  EXPECT_EQ(player->AudioStreamIndex(), 1);
  size_t switched;
  {
    // The lock is held only for this reading. Kept during the switch, it would block the hook, and
    // with it the sound thread that the switch may have to wait for.
    std::lock_guard<std::mutex> guard(lock);
    switched = heard.Frames();
  }
  player->SetAudioStreamIndex(2);
  EXPECT_EQ(player->AudioStreamIndex(), 2);
  PlayFor(1500ms);
  player->Stop(true);
  std::lock_guard<std::mutex> guard(lock);
  double at = static_cast<double>(switched) / heard.rate, seconds = static_cast<double>(heard.Frames()) / heard.rate;
  ASSERT_GT(seconds, at + 0.8);
  // The window ends 0.1 s before the switch, and the next one starts 0.3 s after it, so chunks
  // around the change spoil neither tone.
  EXPECT_NEAR(heard.Frequency(0.2, at - 0.1), 440.0, 22.0);
  EXPECT_NEAR(heard.Frequency(at + 0.3, seconds), 880.0, 44.0);
}

struct TVolumeCase {
  const char* name;
  int volume;
  bool mute;
  double peak_ratio;   // against the source's peak
};

// The hook and the output file are compared with each other: volume and mute may act only after
// the hook has seen the samples.
class VolumeTest : public PlaybackTest, public ::testing::WithParamInterface<TVolumeCase> {};

TEST_P(VolumeTest, ScalesTheOutputWhileTheHookSeesTheSource)
{
  const TVolumeCase& c = GetParam();
  std::atomic<int> hook_peak{0};
  std::atomic<int> hook_calls{0};
  player->SetAudioHook(true);
  player->SetOnAudioHook(TAudioHookEvent([&](TObject*, int64_t, uint8_t* ASample, int ASize, int, int) {
    auto* s = reinterpret_cast<int16_t*>(ASample);
    int peak = 0;
    for (int i = 0; i < ASize / 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    hook_peak = std::max(hook_peak.load(), peak);
    hook_calls += 1;
  }));
  player->SetAudioVolume(c.volume);
  player->SetMute(c.mute);
  ASSERT_TRUE(player->Open(SineWav(4, 440), 0, "")) << player->LastErrMsg();
  PlayFor(1500ms);
  TPcm pcm = StopAndReadOutput();
  EXPECT_GT(hook_calls, 10);
  ASSERT_GT(hook_peak, 1000) << "the hook sees the source's samples";
  // Measured against the hook's own peak, so the loudness of the generated sine need not be known.
  // A volume of 64 out of 128 gives 0.5.
  double ratio = static_cast<double>(pcm.Peak(0.2, 1.2)) / hook_peak;
  EXPECT_NEAR(ratio, c.peak_ratio, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Levels, VolumeTest,
                         ::testing::Values(TVolumeCase{"full", 128, false, 1.0}, TVolumeCase{"half", 64, false, 0.5},
                                           TVolumeCase{"muted", 128, true, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Delivery ----

struct TDeliveryCase {
  const char* name;
  bool messages;
  bool main_thread;
  bool on_main;   // the events run on the test's (GUI) thread
};

class DeliveryTest : public PlaybackTest, public ::testing::WithParamInterface<TDeliveryCase> {};

// Plays a file to its end under one pair of settings and compares the thread of each recorded
// state and position with the test's own.
TEST_P(DeliveryTest, EventsArriveOnTheThreadTheSettingsName)
{
  const TDeliveryCase& c = GetParam();
  player->SetUseWindowsMessages(c.messages);
  player->SetTriggerEventInMainThread(c.main_thread);
  ASSERT_TRUE(player->Open(AVFile(2), 0, "")) << player->LastErrMsg();
  // Serves both ways of reaching this thread: CheckSynchronize runs the synchronized calls and
  // MyProcessMessages the messages. Each row needs one of them, or neither.
  auto serve = [] {
    CheckSynchronize(1);
    MyProcessMessages();
  };
  ASSERT_TRUE(TestSupport::ServeOnceUntil([&] { return rec.Count(TPlayState::psEnd) > 0; }, serve, 20s));
  // While Stop waits, what goes through the GUI thread's queue runs where
  // it is raised; the events up to here show the settings.
  std::vector<TThreadID> state_threads, position_threads;
  {
    // The lists are copied under the lock before Stop, so that events raised during the stop do
    // not enter the comparison.
    std::lock_guard<std::mutex> guard(rec.FLock);
    state_threads = rec.StateThreads;
    position_threads = rec.PositionThreads;
  }
  player->Stop(true);
  ASSERT_TRUE(TestSupport::ServeOnceUntil([&] { return rec.Count(TPlayState::psStop) > 0; }, serve, 5s));
  ASSERT_FALSE(position_threads.empty());
  ASSERT_FALSE(state_threads.empty());
  const TThreadID main = GetCurrentThreadId();
  // Works in both directions: with on_main false, not a single event may have run on this thread.
  for (TThreadID t : state_threads) EXPECT_EQ(t == main, c.on_main);
  for (TThreadID t : position_threads) EXPECT_EQ(t == main, c.on_main);
  EXPECT_EQ(rec.OpenThread, main) << "a synchronous open raises OnFileOpen on the caller";
}

// Either setting is enough to bring the events to this thread. Only with both off do they run
// where they are raised.
INSTANTIATE_TEST_SUITE_P(Settings, DeliveryTest,
                         ::testing::Values(TDeliveryCase{"messages", true, false, true},
                                           TDeliveryCase{"messages_and_synchronize", true, true, true},
                                           TDeliveryCase{"synchronize", false, true, true},
                                           TDeliveryCase{"direct", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, APlayerOnAThreadThatServesNoMessagesStops)
{
  std::atomic<bool> done{false};
  // The player is created, used and destroyed on this thread, so messages meant for its owner pile
  // up there unserved. A Stop that waited for one of them would never return.
  std::thread owner([&] {
    THeadlessPlayer p;
    TEventRecorder r;
    r.Attach(p);
    p.SetUseWindowsMessages(true);
    if (p.Open(AVFile(2), 0, "")) {
      // Playing, with its state sent to this thread, which serves nothing.
      TestSupport::ServeOnceUntil([&] { return p.PlayState() == TPlayState::psPlay && p.CurrentPTS() > 0; },
                                  [] { Sleep(1); }, 10s);
      p.Stop(true);
    }
    // Set also when Open failed, so the case ends without waiting for its limit.
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 20s));
  owner.join();
}

TEST_F(PlaybackTest, TwoPlayersPlayAtOnce)
{
  auto second = std::make_unique<THeadlessPlayer>();
  TEventRecorder rec2;
  rec2.Attach(*second);
  // Both players run without sound, as the process has a single disk output file that two devices
  // would write to at once.
  ASSERT_TRUE(player->Open(AVFile(2), 0, "-an")) << player->LastErrMsg();
  ASSERT_TRUE(second->Open(AVFile(3), 0, "-an")) << second->LastErrMsg();
  EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psEnd) == 1 && rec2.Count(TPlayState::psEnd) == 1; }, 20s));
  PlayFor(500ms);
  EXPECT_EQ(rec.LastPosition(), rec.Duration);
  EXPECT_EQ(rec2.LastPosition(), rec2.Duration);
  // Ends the second player while rec2 still exists. rec2 is declared later and would otherwise be
  // destroyed first.
  second.reset();
  EXPECT_EQ(rec.Count(TPlayState::psStop), 0) << "the other player goes on";
}

TEST_F(PlaybackTest, TwoHundredOpenPlayStopCycles)
{
  const std::string path = AVFile(2);
  for (int i = 0; i < 200; ++i) {
    // Every odd cycle plays without sound, so opening and closing the audio device alternates with
    // leaving it alone.
    ASSERT_TRUE(player->Open(path, 0, i % 2 ? "-an" : "")) << i << ": " << player->LastErrMsg();
    // The times run through 50, 90, 130, 170 and 210 ms, so stops hit different stages of playing.
    // Together with the steps of 2, 3 and 7 the pattern repeats only after 210 cycles, more than
    // are run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + (i % 5) * 40));
    if (i % 3 == 0) player->Pause();
    // Posted without waiting, so the stop that follows at once may meet a seek that is still to be
    // carried out.
    if (i % 7 == 0) player->Seek(int64_t{1000000}, TSeekFlags{}, false);
    player->Stop(true);
  }
  EXPECT_EQ(rec.Opened, 200);
  // The last psStop may arrive after its Stop has returned, so the total is waited for.
  EXPECT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psStop) == 200; }, 5s)) << rec.Count(TPlayState::psStop);
}

} // namespace
} // namespace Mediora
