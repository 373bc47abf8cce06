// Filter commands sent to a running graph from other threads: answered at
// once or queued for a time, refused when queued for one filter, and served
// one after the other when several threads send at the same time.
// Labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FilterTestSupport.h"

namespace Mediora {
namespace {

using EngineTest::TLogCapture;
using FilterTest::EncOptions;
using FilterTest::TRig;

class FilterCommand : public ::testing::Test {
public:
  static void SetUpTestSuite() { FilterTest::LoadLibraries(); }
};

// 40 frames of 400 samples at 8 kHz.
constexpr const char* kTone = "sine=frequency=1000:sample_rate=8000:duration=2:samples_per_frame=400,volume@v=1";

struct TLevels {
  std::mutex lock;
  std::vector<std::pair<int64_t, int>> peaks;  // (pts, largest magnitude)
};

void RecordPeaks(FilterTest::TEncDouble& enc, TLevels& levels, std::chrono::milliseconds delay = {})
{
  enc.on_frame = [&levels, delay](FilterTest::TEncDouble&, const AVFrame* f) {
    if (!f->buf[0]) return;
    const int16_t* s = reinterpret_cast<const int16_t*>(f->extended_data[0]);
    int peak = 0;
    for (int i = 0; i < f->nb_samples * f->ch_layout.nb_channels; i++) peak = std::max(peak, std::abs(int(s[i])));
    {
      std::lock_guard<std::mutex> l(levels.lock);
      levels.peaks.push_back({f->pts, peak});
    }
    // Pacing: an encoder slower than the commands that come meanwhile.
    if (delay.count()) std::this_thread::sleep_for(delay);
  };
}

TOutputFilterOptions S16Options()
{
  static const int s16[] = {AV_SAMPLE_FMT_S16, -1};
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_AUDIO);
  o.formats = s16;
  return o;
}

// The tone graph bound to the rig's encoder.
PFilterGraph ToneGraph(TRig& rig)
{
  EXPECT_EQ(rig.Complex(kTone), 0);
  PFilterGraph fg = rig.Graph(0);
  EXPECT_EQ(rig.BindEnc(fg, 0, 0, S16Options()), 0);
  EXPECT_EQ(fg_finalise_bindings(&rig.task), 0);
  return fg;
}

bool Loud(int peak) { return peak > 3000; }
bool Quiet(int peak) { return peak > 0 && peak < 600; }

TEST_F(FilterCommand, ACommandForNowChangesTheOutputFromThatPointOn)
{
  TRig rig;
  PFilterGraph fg = ToneGraph(rig);
  TLevels levels;
  RecordPeaks(rig.encs[0], levels);
  auto record = rig.encs[0].on_frame;
  std::atomic<int> sent{1};
  rig.encs[0].on_frame = [&](FilterTest::TEncDouble& e, const AVFrame* f) {
    record(e, f);
    // From the encoder's thread, while the graph runs ahead of it.
    if (e.Frames().size() == 5) sent = fg_send_command(fg, -1.0, "volume@v", "volume", "0.1", 0);
  };
  TLogCapture log(AV_LOG_INFO);
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(sent.load(), 0);
  EXPECT_TRUE(log.Has("FilterGraph", "Command reply for stream 0: ret:0 res:\n")) << log.Dump();

  ASSERT_EQ(levels.peaks.size(), 40u);
  for (size_t i = 0; i < 5; i++) EXPECT_TRUE(Loud(levels.peaks[i].second)) << i;
  size_t first_quiet = levels.peaks.size();
  for (size_t i = 0; i < levels.peaks.size(); i++)
    if (Quiet(levels.peaks[i].second)) {
      first_quiet = i;
      break;
    }
  ASSERT_LT(first_quiet, 12u);
  for (size_t i = first_quiet; i < levels.peaks.size(); i++) EXPECT_TRUE(Quiet(levels.peaks[i].second)) << i;
}

TEST_F(FilterCommand, QueuedCommandsApplyAtTheirTime)
{
  TRig rig;
  PFilterGraph fg = ToneGraph(rig);
  TLevels levels;
  RecordPeaks(rig.encs[0], levels);
  std::vector<int> sent;
  // At the opening the graph is configured and no later frame has been made.
  rig.encs[0].on_open = [&](FilterTest::TEncDouble&, const AVFrame*) {
    sent.push_back(fg_send_command(fg, 1.0, "volume@v", "volume", "0.1", 1));
    sent.push_back(fg_send_command(fg, 1.5, "volume@v", "volume", "0.1", 0));
  };
  TLogCapture log;
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(sent, (std::vector<int>{0, 0}));
  EXPECT_TRUE(log.Has("FilterGraph",
                      "Queuing commands only on filters supporting the specific command is unsupported\n"));
  ASSERT_EQ(levels.peaks.size(), 40u);
  for (const auto& [pts, peak] : levels.peaks) {
    if (pts < 8000) {
      EXPECT_TRUE(Loud(peak)) << pts;
    } else {
      EXPECT_TRUE(Quiet(peak)) << pts;
    }
  }
}

TEST_F(FilterCommand, CommandsFromSeveralThreadsAreServedOneAfterTheOther)
{
  TRig rig;
  PFilterGraph fg = ToneGraph(rig);
  TLevels levels;
  // A slow encoder keeps the graph running while the commands come.
  RecordPeaks(rig.encs[0], levels, std::chrono::milliseconds(5));

  constexpr int kThreads = 2, kCommands = 25;
  std::atomic<int> accepted{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++)
    senders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kCommands; i++) {
        const int ret = fg_send_command(fg, -1.0, "volume@v", "volume", t ? "0.5" : "1", 0);
        (ret == 0 ? accepted : refused)++;
      }
    });
  TLogCapture log(AV_LOG_INFO);
  rig.encs[0].on_open = [&](FilterTest::TEncDouble&, const AVFrame*) { go = true; };
  ASSERT_EQ(rig.Run(), 0);
  go = true;
  for (std::thread& t : senders) t.join();

  EXPECT_EQ(accepted + refused, kThreads * kCommands);
  EXPECT_GT(accepted.load(), 0);
  int replies = 0;
  for (const auto& line : log.Lines()) replies += line.Text == "Command reply for stream 0: ret:0 res:\n";
  // Every command the graph took was run once; none after its end.
  EXPECT_LE(replies, accepted.load());
  EXPECT_GT(replies, 0);
  for (const auto& [pts, peak] : levels.peaks) EXPECT_TRUE(peak > 1500) << pts;
}

} // namespace
} // namespace Mediora
