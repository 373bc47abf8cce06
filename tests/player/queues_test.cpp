// The player's packet and frame queues, clocks and event rings.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "PlayerTestSupport.h"
#include "Watchdog.h"

// Exercises the player's inner parts directly, without opening media: each test builds the piece
// it needs, drives it by calls or by writing its fields, and compares the outcome with numbers
// worked out by hand. The serial ties the parts together: a flush of the packet queue raises it,
// and frames and clocks that carry an older one count as stale. Frame queue tests start a packet
// queue first, since its serial, end flag and abort steer the frame queue too. Where threads wait,
// a flag is set before the signal, and results are read after the join.
extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::PlayEngine;
namespace {

using namespace PlayerTest;

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

// The caller frees the returned packet with av_packet_free even after a put, which takes over the
// data reference but not the AVPacket itself. The payload bytes stay unset, as no test reads them.
AVPacket* NewPacket(int ASize, int64_t APts, int64_t ADuration = 1)
{
  AVPacket* pkt = av_packet_alloc();
  EXPECT_EQ(av_new_packet(pkt, ASize), 0);
  // Set after av_new_packet, which resets the packet's fields to their defaults.
  pkt->pts = APts;
  pkt->duration = ADuration;
  return pkt;
}

// The queue is left as init leaves it, aborted, so a test that moves packets calls
// packet_queue_start first.
class PacketQueueTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(packet_queue_init(&q, &player), 0); }
  void TearDown() override { packet_queue_destroy(&q); }
  THeadlessPlayer player;
  TPacketQueue q;
};

TEST_F(PacketQueueTest, ANewQueueIsAbortedAndAPutReleasesThePacket)
{
  AVPacket* pkt = NewPacket(100, 0);
  // A refused put still consumes the reference: buf is null afterwards, and just the empty
  // AVPacket is left to free.
  EXPECT_LT(packet_queue_put(&q, pkt), 0);
  EXPECT_EQ(pkt->buf, nullptr);
  EXPECT_EQ(q.nb_packets, 0);
  av_packet_free(&pkt);
  int serial = -1;
  AVPacket* out = av_packet_alloc();
  // The 1 asks for a blocking get. On an aborted queue it must return -1 instead of waiting, or
  // this single thread would hang.
  EXPECT_EQ(packet_queue_get(&q, out, 1, &serial), -1);
  av_packet_free(&out);
}

TEST_F(PacketQueueTest, CountsSizePlusEightAndDurationAndHandsOutTheSerial)
{
  packet_queue_start(&q);
  // Read after the start, so the checks below are relative and do not depend on the number a
  // started queue begins with.
  int serial0 = q.serial;
  for (int i = 0; i < 3; ++i) {
    AVPacket* pkt = NewPacket(100 * (i + 1), i, 10);
    ASSERT_EQ(packet_queue_put(&q, pkt), 0);
    EXPECT_EQ(pkt->buf, nullptr) << "the reference moved into the queue";
    av_packet_free(&pkt);
  }
  EXPECT_EQ(q.nb_packets, 3);
  // The sum is 600 + 24 = 624 bytes. Taking the 100-byte packet out removes 108 and leaves 516.
  EXPECT_EQ(q.size, 100 + 200 + 300 + 3 * 8);
  EXPECT_EQ(q.duration, 30);
  AVPacket* out = av_packet_alloc();
  int serial = -1;
  ASSERT_EQ(packet_queue_get(&q, out, 0, &serial), 1);
  EXPECT_EQ(out->size, 100);
  EXPECT_EQ(serial, serial0);
  EXPECT_EQ(q.size, 200 + 300 + 2 * 8);
  av_packet_unref(out);
  packet_queue_flush(&q);
  EXPECT_EQ(q.serial, serial0 + 1);
  EXPECT_EQ(q.nb_packets, 0);
  EXPECT_EQ(q.size, 0);
  EXPECT_EQ(q.duration, 0);
  // A get that does not block returns 0 for an empty queue, apart from 1 for a packet and -1 for
  // an abort.
  EXPECT_EQ(packet_queue_get(&q, out, 0, &serial), 0);
  av_packet_free(&out);
}

TEST_F(PacketQueueTest, AnEmptyPutIsTheEndMarkAndClearsTheQueuesEnd)
{
  packet_queue_start(&q);
  // Set by hand as if the input had ended, so the 0 seen after the put can come from the put
  // alone.
  q.eof = 1;
  AVPacket* pkt = av_packet_alloc();
  ASSERT_EQ(packet_queue_put_empty(&q, pkt, 3), 0);
  EXPECT_EQ(q.eof, 0);
  AVPacket* out = av_packet_alloc();
  ASSERT_EQ(packet_queue_get(&q, out, 1, nullptr), 1);
  EXPECT_EQ(out->stream_index, 3);
  // Missing data is what tells the end mark from a real packet; the stream index still says which
  // stream ended.
  EXPECT_EQ(out->data, nullptr);
  av_packet_free(&out);
  av_packet_free(&pkt);
}

// A seeded producer with flushes between: the consumer sees every packet of
// each serial in order, and none of an older serial after a newer one.
TEST_F(PacketQueueTest, StressKeepsOrderWithinEachSerial)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60), "packet queue stress");
  packet_queue_start(&q);
  std::mt19937 rng(1234);
  // A flush drops packets that were not yet taken, so gaps are legal and the check is for a
  // greater pts, not for the next one. When the serial changes, order is not compared and last_pts
  // just starts over from the new packet.
  std::thread consumer([&] {
    AVPacket* out = av_packet_alloc();
    int serial = 0, last_serial = -1;
    int64_t last_pts = -1;
    // An empty packet ends the producer's run.
    while (packet_queue_get(&q, out, 1, &serial) > 0 && out->data) {
      EXPECT_GE(serial, last_serial);
      if (serial == last_serial) {
        EXPECT_GT(out->pts, last_pts);
      }
      last_serial = serial;
      last_pts = out->pts;
      av_packet_unref(out);
    }
    av_packet_free(&out);
  });
  for (int64_t i = 0; i < 20000; ++i) {
    AVPacket* pkt = NewPacket(static_cast<int>(rng() % 64 + 1), i);
    ASSERT_EQ(packet_queue_put(&q, pkt), 0);
    av_packet_free(&pkt);
    // Roughly 40 flushes fall among the 20000 puts. The fixed seed repeats their places, while the
    // interleaving with the consumer varies from run to run.
    if (rng() % 500 == 0) packet_queue_flush(&q);
  }
  AVPacket* end = av_packet_alloc();
  // Put after the last flush, so nothing can drop it. Without it the consumer would block in its
  // get and the join would not return.
  ASSERT_EQ(packet_queue_put_empty(&q, end, 0), 0);
  av_packet_free(&end);
  consumer.join();
  packet_queue_abort(&q);
}

// Each test calls frame_queue_init itself, as the slot count and the keep-last flag differ. The
// packet queue is started here because an aborted one makes the frame queue's waits give up with
// null.
class FrameQueueTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(packet_queue_init(&pq, &player), 0);
    packet_queue_start(&pq);
  }
  void TearDown() override
  {
    // The frame queue refers to the packet queue, so it goes first.
    frame_queue_destroy(&fq);
    packet_queue_destroy(&pq);
  }
  // Fills a slot in place; the frame counts as queued from frame_queue_push on. With all slots
  // taken the peek waits, so a test with one thread must not push more frames than the queue
  // holds.
  void PushFrame(int64_t APos, int ASerial)
  {
    TQxFrame* vp = frame_queue_peek_writable(&fq);
    ASSERT_NE(vp, nullptr);
    vp->pos = APos;
    vp->serial = ASerial;
    frame_queue_push(&fq);
  }
  THeadlessPlayer player;
  TPacketQueue pq;
  TFrameQueue fq;
};

TEST_F(FrameQueueTest, AWantedSizeAboveSixteenUsesSixteenSlots)
{
  ASSERT_EQ(frame_queue_init(&fq, &pq, 20, 0, &player), 0);
  EXPECT_EQ(fq.max_size, FRAME_QUEUE_SIZE);
  // Init allocates the frame of each slot, which lets a writer fill vp->frame without allocating
  // it, as the stress test does.
  for (int i = 0; i < FRAME_QUEUE_SIZE; ++i) EXPECT_NE(fq.queue[i].frame, nullptr);
}

TEST_F(FrameQueueTest, KeepLastMarksTheFirstReadSlotAsShownAndTheShownPositionFollowsTheSerial)
{
  ASSERT_EQ(frame_queue_init(&fq, &pq, VIDEO_PICTURE_QUEUE_SIZE, 1, &player), 0);
  EXPECT_EQ(frame_queue_shown_pos(&fq), -1);
  PushFrame(1000, pq.serial);
  PushFrame(2000, pq.serial);
  EXPECT_EQ(frame_queue_nb_remaining(&fq), 2);
  EXPECT_EQ(frame_queue_shown_pos(&fq), -1) << "nothing shown yet";
  // The first call only raises rindex_shown from 0 to 1. Slot 0 (position 1000) is now the shown
  // picture, 2 - 1 = 1 frame remains, and the peek reads slot 0 + 1, position 2000.
  frame_queue_next(&fq);
  EXPECT_EQ(fq.rindex_shown, 1);
  EXPECT_EQ(fq.rindex, 0) << "the slot stays for display";
  EXPECT_EQ(frame_queue_nb_remaining(&fq), 1);
  EXPECT_EQ(frame_queue_shown_pos(&fq), 1000);
  EXPECT_EQ(frame_queue_peek(&fq)->pos, 2000);
  // With the mark already set, this call moves the read index itself: the slot of 1000 is given up
  // and 2000 becomes the shown picture.
  frame_queue_next(&fq);
  EXPECT_EQ(frame_queue_shown_pos(&fq), 2000);
  // The flush raises pq.serial above the one stored in the shown frame, so its position no longer
  // counts.
  packet_queue_flush(&pq);
  EXPECT_EQ(frame_queue_shown_pos(&fq), -1) << "a seek makes the shown picture stale";
}

TEST_F(FrameQueueTest, AReaderWaitingForAudioReturnsNilAtTheInputsEnd)
{
  ASSERT_EQ(frame_queue_init(&fq, &pq, SAMPLE_QUEUE_SIZE, 1, &player), 0);
  std::atomic<bool> done{false};
  // A non-null start value, so that the null checked at the end must have come from the call.
  TQxFrame* got = reinterpret_cast<TQxFrame*>(1);
  std::thread reader([&] {
    got = frame_queue_peek_readable(&fq);
    done = true;
  });
  // Only a stretch of time can show that the reader keeps waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "it waits while the input goes on";
  // The flag comes before the signal: the woken reader checks it again, and a signal sent first
  // could be spent while the flag is still 0, leaving the reader asleep.
  pq.eof = 1;
  frame_queue_signal(&fq);
  reader.join();
  EXPECT_EQ(got, nullptr);
}

TEST_F(FrameQueueTest, AbortWakesAWriterWaitingForAFreeSlot)
{
  ASSERT_EQ(frame_queue_init(&fq, &pq, 2, 0, &player), 0);
  PushFrame(1, pq.serial);
  PushFrame(2, pq.serial);
  TQxFrame* got = reinterpret_cast<TQxFrame*>(1);
  std::thread writer([&] { got = frame_queue_peek_writable(&fq); });
  // Nothing tells that the writer waits: it is given time to; the abort ends
  // it either way.
  std::this_thread::sleep_for(20ms);
  // The abort is recorded in the packet queue, but the writer sleeps on the frame queue, so it
  // takes the signal as well to wake it.
  packet_queue_abort(&pq);
  frame_queue_signal(&fq);
  writer.join();
  EXPECT_EQ(got, nullptr);
}

TEST_F(FrameQueueTest, StressDeliversFramesInOrder)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60), "frame queue stress");
  ASSERT_EQ(frame_queue_init(&fq, &pq, VIDEO_PICTURE_QUEUE_SIZE, 1, &player), 0);
  constexpr int kFrames = 5000;
  std::thread writer([&] {
    std::mt19937 rng(99);
    for (int i = 0; i < kFrames; ++i) {
      TQxFrame* vp = frame_queue_peek_writable(&fq);
      if (!vp) return;
      vp->pos = i;
      // Slots are used over and over, so the frame may still hold what an earlier round put there.
      av_frame_unref(vp->frame);
      vp->frame->pts = i;
      frame_queue_push(&fq);
      if (rng() % 7 == 0) std::this_thread::yield();
    }
    // Set after the last push. Frames still queued at that moment must reach the reader before it
    // gets null, which the final count of 5000 checks.
    pq.eof = 1;
    frame_queue_signal(&fq);
  });
  int64_t expected = 0;
  while (TQxFrame* vp = frame_queue_peek_readable(&fq)) {
    EXPECT_EQ(vp->pos, expected);
    ++expected;
    frame_queue_next(&fq);
  }
  writer.join();
  EXPECT_EQ(expected, kFrames);
}

// ---- Clocks ----

// A state whose clocks the cases set by hand; the frozen (paused) clocks
// read exactly what was set.
class ClockTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    is = std::make_unique<TVideoState>();
    // Each clock watches a serial: video and audio that of their packet queue, so raising it makes
    // them stale, and the external clock its own, so it cannot lag behind.
    init_clock(&is->vidclk, &is->videoq.serial);
    init_clock(&is->audclk, &is->audioq.serial);
    init_clock(&is->extclk, &is->extclk.serial);
    is->max_frame_duration = 10.0;
  }
  // The state borrows the fixture's two streams. An absent stream is given both as a null pointer
  // and as index -1, so the two agree.
  void WithStreams(bool AAudio, bool AVideo)
  {
    is->audio_st = AAudio ? &audio_stream : nullptr;
    is->audio_stream = AAudio ? 0 : -1;
    is->video_st = AVideo ? &video_stream : nullptr;
    is->video_stream = AVideo ? 1 : -1;
    is->av_sync_type_ok = 0;
  }
  // May be called again on a frozen clock to move it. A serial below the queue's makes the clock
  // stale.
  static void Freeze(TClock& c, double pts, int serial)
  {
    set_clock(&c, pts, serial);
    c.paused = 1;
  }
  std::unique_ptr<TVideoState> is;
  AVStream audio_stream{};
  AVStream video_stream{};
};

TEST_F(ClockTest, AClockReadsNaNWhileItsSerialLagsAndFollowsItsSpeed)
{
  set_clock(&is->vidclk, 5.0, is->videoq.serial);
  EXPECT_NEAR(get_clock(&is->vidclk), 5.0, 0.01);
  // Does to the clock what a flush of the video queue would do.
  is->videoq.serial += 1;
  EXPECT_TRUE(std::isnan(get_clock(&is->vidclk)));
  is->vidclk.check_serial = false;
  EXPECT_NEAR(get_clock(&is->vidclk), 5.0, 0.01) << "the position report reads it anyway";
  is->vidclk.check_serial = true;
  set_clock(&is->extclk, 1.0, is->extclk.serial);
  set_clock_speed(&is->extclk, 2.0);
  double before = get_clock(&is->extclk);
  EXPECT_NEAR(before, 1.0, 0.01) << "a speed change keeps the clock's value";
  // A stretch of real time, which the clock counts at twice its pace.
  std::this_thread::sleep_for(100ms);
  // 0.1 s at speed 2 is 0.2 s of clock time; the tolerance of 0.05 allows the sleep to run about
  // 25 ms over.
  EXPECT_NEAR(get_clock(&is->extclk) - before, 0.2, 0.05);
  is->extclk.paused = 1;
  double frozen = get_clock(&is->extclk);
  // A stretch of real time, over which the paused clock stands still.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(get_clock(&is->extclk), frozen);
}

struct TMasterCase {
  _Tav_sync_type wanted;
  bool audio, video;
  _Tav_sync_type master;
};

// ClockTest is a gtest Test already, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class MasterSyncTest : public ClockTest, public ::testing::WithParamInterface<TMasterCase> {};

TEST_P(MasterSyncTest, FallsBackToTheClockThatExists)
{
  const TMasterCase& c = GetParam();
  WithStreams(c.audio, c.video);
  is->av_sync_type = c.wanted;
  EXPECT_EQ(get_master_sync_type(is.get()), c.master);
}

// A wanted stream clock whose stream is absent gives way to the other stream's clock, and to the
// external clock when there is neither stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, MasterSyncTest,
    ::testing::Values(TMasterCase{AV_SYNC_VIDEO_MASTER, true, false, AV_SYNC_AUDIO_MASTER},
                      TMasterCase{AV_SYNC_VIDEO_MASTER, true, true, AV_SYNC_VIDEO_MASTER},
                      TMasterCase{AV_SYNC_VIDEO_MASTER, false, false, AV_SYNC_EXTERNAL_CLOCK},
                      TMasterCase{AV_SYNC_AUDIO_MASTER, false, true, AV_SYNC_VIDEO_MASTER},
                      TMasterCase{AV_SYNC_AUDIO_MASTER, true, true, AV_SYNC_AUDIO_MASTER},
                      TMasterCase{AV_SYNC_AUDIO_MASTER, false, false, AV_SYNC_EXTERNAL_CLOCK},
                      TMasterCase{AV_SYNC_EXTERNAL_CLOCK, true, true, AV_SYNC_EXTERNAL_CLOCK}));

struct TDelayCase {
  const char* name;
  _Tav_sync_type master;
  // The picture's nominal time on screen in media seconds, while the expected value is in real
  // seconds: 0.04 at speed 2 becomes 0.02.
  double delay;
  double diff;    // video clock - master clock; NaN for a stale video clock
  double speed;   // of the external clock
  double expected;
};

class TargetDelayTest : public ClockTest, public ::testing::WithParamInterface<TDelayCase> {};

TEST_P(TargetDelayTest, FollowsTheMaster)
{
  const TDelayCase& c = GetParam();
  WithStreams(true, true);
  is->av_sync_type = c.master;
  // The value itself is arbitrary, as the delay depends on the difference between the clocks.
  const double master = 100.0;
  Freeze(is->audclk, master, is->audioq.serial);
  Freeze(is->extclk, master, is->extclk.serial);
  // Written straight into the field: the clock is frozen, so its reading stays at master whatever
  // the speed.
  is->extclk.speed = c.speed;
  if (std::isnan(c.diff))
    Freeze(is->vidclk, master, is->videoq.serial - 1);
  else
    Freeze(is->vidclk, master + c.diff, is->videoq.serial);
  EXPECT_NEAR(compute_target_delay(c.delay, is.get()), c.expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetDelayTest,
    ::testing::Values(
        TDelayCase{"late_long_picture", AV_SYNC_AUDIO_MASTER, 0.2, -0.15, 1.0, 0.05},
        TDelayCase{"early_long_picture_waits_the_difference", AV_SYNC_AUDIO_MASTER, 0.2, 0.15, 1.0, 0.35},
        TDelayCase{"early_short_picture_doubles", AV_SYNC_AUDIO_MASTER, 0.04, 0.05, 1.0, 0.08},
        // At speed 2 media seconds pass in half the time.
        TDelayCase{"on_time_picture_at_speed", AV_SYNC_EXTERNAL_CLOCK, 0.04, 0.0, 2.0, 0.02},
        TDelayCase{"early_short_picture_at_speed_waits_its_difference", AV_SYNC_EXTERNAL_CLOCK, 0.04, 0.1, 2.0, 0.07},
        TDelayCase{"late_picture_at_speed_hurries", AV_SYNC_EXTERNAL_CLOCK, 0.04, -0.1, 2.0, 0.0},
        TDelayCase{"half_speed_picture", AV_SYNC_EXTERNAL_CLOCK, 0.04, 0.0, 0.5, 0.08},
        // At another speed the band is narrower: 30 ms of the
        // display behind is hurried, 20 ms ahead waits.
        TDelayCase{"slightly_late_picture_at_speed_hurries", AV_SYNC_EXTERNAL_CLOCK, 0.04, -0.06, 2.0, 0.0},
        TDelayCase{"slightly_early_picture_at_half_speed_waits", AV_SYNC_EXTERNAL_CLOCK, 0.04, 0.01, 0.5, 0.1},
        TDelayCase{"early_short_picture_external_speed_one", AV_SYNC_EXTERNAL_CLOCK, 0.04, 0.05, 1.0, 0.08},
        TDelayCase{"very_late_never_negative", AV_SYNC_AUDIO_MASTER, 0.04, -0.5, 1.0, 0.0},
        TDelayCase{"within_threshold", AV_SYNC_AUDIO_MASTER, 0.04, 0.02, 1.0, 0.04},
        TDelayCase{"stale_video_clock", AV_SYNC_AUDIO_MASTER, 0.04, NAN, 1.0, 0.04},
        TDelayCase{"beyond_max_frame_duration", AV_SYNC_AUDIO_MASTER, 0.04, 20.0, 1.0, 0.04},
        TDelayCase{"video_master", AV_SYNC_VIDEO_MASTER, 0.04, 0.5, 1.0, 0.04}),
    [](const auto& info) { return std::string(info.param.name); });

struct TSampleCase {
  const char* name;
  double diff;   // audio clock - master clock
  int nb_samples;
  int expected;
};

class AudioCorrectionTest : public ClockTest, public ::testing::WithParamInterface<TSampleCase> {};

TEST_P(AudioCorrectionTest, StartsAfterTwentyMeasuresAndStaysWithinTenPercent)
{
  const TSampleCase& c = GetParam();
  WithStreams(true, false);
  is->av_sync_type = AV_SYNC_EXTERNAL_CLOCK;
  is->audio_src.freq = 44100;
  // log10(0.01) is -2; over twenty measures that gives exp(-0.1), about 0.905, as the factor of
  // the running average.
  is->audio_diff_avg_coef = std::exp(std::log10(0.01) / AUDIO_DIFF_AVG_NB);
  is->audio_diff_threshold = 0.001;
  Freeze(is->extclk, 50.0, is->extclk.serial);
  Freeze(is->audclk, 50.0 + c.diff, is->audioq.serial);
  // The clocks are frozen, so each call measures the same difference. These calls only collect;
  // the one after the loop is the first that may correct.
  for (int i = 0; i < AUDIO_DIFF_AVG_NB; ++i)
    ASSERT_EQ(audio_sync_sample_count(is.get(), c.nb_samples), c.nb_samples) << "measure " << i;
  EXPECT_EQ(audio_sync_sample_count(is.get(), c.nb_samples), c.expected);
}

// 0.002 s at 44100 Hz is 88.2 samples, cut to 88. Half a second would be 22050, so the ten percent
// limit holds it to 1126 or 921 of 1024. A difference of 0.0001 s lies under the 0.001 threshold
// and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCorrectionTest,
    ::testing::Values(TSampleCase{"ahead_adds_samples", 0.002, 1024, 1024 + 88},
                      TSampleCase{"behind_removes_samples", -0.002, 1024, 1024 - 88},
                      TSampleCase{"far_ahead_clipped", 0.5, 1024, 1024 * 110 / 100},
                      TSampleCase{"far_behind_clipped", -0.5, 1024, 1024 * 90 / 100},
                      TSampleCase{"below_threshold", 0.0001, 1024, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClockTest, AnUncorrectableDifferenceStartsTheMeasuresAgain)
{
  WithStreams(true, false);
  is->av_sync_type = AV_SYNC_EXTERNAL_CLOCK;
  is->audio_src.freq = 44100;
  is->audio_diff_avg_coef = std::exp(std::log10(0.01) / AUDIO_DIFF_AVG_NB);
  is->audio_diff_threshold = 0.01;
  Freeze(is->extclk, 50.0, is->extclk.serial);
  Freeze(is->audclk, 50.1, is->audioq.serial);
  // Fills the average, so that the next call would correct if the difference stayed at 0.1 s.
  for (int i = 0; i < AUDIO_DIFF_AVG_NB; ++i) audio_sync_sample_count(is.get(), 1000);
  // Now 20 s apart, too far to mend by adding samples: the count passes unchanged and the
  // collected measures are thrown away.
  Freeze(is->audclk, 70.0, is->audioq.serial);
  EXPECT_EQ(audio_sync_sample_count(is.get(), 1000), 1000);
  EXPECT_EQ(is->audio_diff_avg_count, 0);
  Freeze(is->audclk, 50.1, is->audioq.serial);
  EXPECT_EQ(audio_sync_sample_count(is.get(), 1000), 1000) << "twenty new measures first";
}

struct TExternalCase {
  const char* name;
  int video_packets;
  int audio_packets;
  double start;
  int steps;
  double expected;
};

class ExternalClockTest : public ClockTest, public ::testing::WithParamInterface<TExternalCase> {};

TEST_P(ExternalClockTest, StaysWithinItsBounds)
{
  const TExternalCase& c = GetParam();
  WithStreams(true, true);
  // Just the counts are set, with no packets behind them, as the speed check is the one call under
  // test.
  is->videoq.nb_packets = c.video_packets;
  is->audioq.nb_packets = c.audio_packets;
  set_clock(&is->extclk, 1.0, is->extclk.serial);
  is->extclk.speed = c.start;
  for (int i = 0; i < c.steps; ++i) check_external_clock_speed(is.get());
  EXPECT_NEAR(is->extclk.speed, c.expected, 1e-9);
}

// Each step is 0.001: ten steps take 0.95 to 0.96, and three take 1.005 to 1.002. One short queue
// is enough to slow the clock, while speeding up needs both full. The 500 steps would move the
// speed by 0.5, far past either limit, so they show that it stops there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalClockTest,
    ::testing::Values(TExternalCase{"starved_video_slows_one_step", 2, 20, 1.0, 1, 0.999},
                      TExternalCase{"starved_video_stops_at_min", 0, 20, 1.0, 500, EXTERNAL_CLOCK_SPEED_MIN},
                      TExternalCase{"starved_audio_slows", 20, 2, 1.0, 10, 0.99},
                      TExternalCase{"full_queues_speed_up_to_max", 20, 20, 1.0, 500, EXTERNAL_CLOCK_SPEED_MAX},
                      TExternalCase{"middle_returns_towards_one", 5, 20, 0.95, 10, 0.96},
                      TExternalCase{"middle_from_above", 20, 5, 1.005, 3, 1.002},
                      TExternalCase{"middle_at_one_stays", 5, 5, 1.0, 10, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClockTest, PictureDurationComesFromTheNextPictureWhenItIsPlausible)
{
  TQxFrame a, b;
  a.serial = b.serial = 1;
  a.pts = 1.0;
  a.duration = 0.04;
  b.pts = 1.1;
  // The gap to the next picture, 1.1 - 1.0, wins over the stored 0.04.
  EXPECT_NEAR(vp_duration(is.get(), &a, &b), 0.1, 1e-9);
  b.pts = 0.9;
  EXPECT_NEAR(vp_duration(is.get(), &a, &b), 0.04, 1e-9) << "backwards: the picture's own";
  // A gap of 19 s exceeds the 10 s of max_frame_duration, so the picture's own duration is used.
  b.pts = 20.0;
  EXPECT_NEAR(vp_duration(is.get(), &a, &b), 0.04, 1e-9) << "a jump";
  b.pts = NAN;
  EXPECT_NEAR(vp_duration(is.get(), &a, &b), 0.04, 1e-9);
  // Pictures on either side of a seek have no common timeline, so the duration is 0.
  b.serial = 2;
  EXPECT_EQ(vp_duration(is.get(), &a, &b), 0.0);
}

// ---- Event rings ----

TEST(PlayerEventRing, PositionsMergeStatesQueueAndTheNewestNineSurvive)
{
  THeadlessPlayer player;
  auto position = [](int64_t pts) {
    TEventItem item;
    item.EventType = TEventType::etPosition;
    item.Position = pts;
    return item;
  };
  auto state = [](TPlayState s) {
    TEventItem item;
    item.EventType = TEventType::etState;
    item.State = s;
    return item;
  };
  // Empties the ring, so each stage below starts with nothing left over from the one before.
  auto drain = [&] {
    std::vector<TEventItem> items;
    TEventItem item;
    while (player.PopupEvent(item) && item.EventType != TEventType::etNone) items.push_back(item);
    return items;
  };
  player.ClearEvents();
  // Positions that directly follow each other collapse into the newest, so 1, 2, 3 arrive as a
  // single 3.
  for (int64_t p : {1, 2, 3}) player.PushEvent(position(p));
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Position, 3);

  player.PushEvent(state(TPlayState::psPause));
  player.PushEvent(state(TPlayState::psResume));
  player.PushEvent(state(TPlayState::psEnd));
  player.PushEvent(state(TPlayState::psStop));
  items = drain();
  ASSERT_EQ(items.size(), 4u) << "states never merge";
  EXPECT_EQ(items[0].State, TPlayState::psPause);
  EXPECT_EQ(items[3].State, TPlayState::psStop);

  player.PushEvent(state(TPlayState::psPause));
  player.PushEvent(position(7));
  player.PushEvent(state(TPlayState::psResume));
  items = drain();
  ASSERT_EQ(items.size(), 3u) << "a pause and a resume with a position between both arrive";
  EXPECT_EQ(items[0].State, TPlayState::psPause);
  EXPECT_EQ(items[2].State, TPlayState::psResume);

  // States and positions alternate, so nothing merges. Of items 0 to 10 the ring drops 0 and 1 and
  // keeps 2 to 10: a state in front, position 3 next, and state 10 last. A state item leaves
  // Position at its default, hence the 0 checked below.
  for (int i = 0; i < 11; ++i) player.PushEvent(i % 2 ? position(i) : state(TPlayState::psStep));
  items = drain();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items.front().Position, 0) << "item 2 (a state) is the oldest kept";
  EXPECT_EQ(items.front().EventType, TEventType::etState);
  EXPECT_EQ(items.back().EventType, TEventType::etState);
  EXPECT_EQ(items[1].Position, 3);
}

// The code carries the push number, by which the test recognises each event after it comes out.
SDL_Event UserEvent(uint32_t AType, int ACode)
{
  SDL_Event e{};
  e.type = AType;
  e.user.code = ACode;
  return e;
}

TEST(PlayerSDLEventQueue, TakesByTypeKeepsTheOrderAndDropsTheOldestWhenFull)
{
  TEventQueue q;
  for (int i = 0; i < 5; ++i) q.Push(UserEvent(i == 2 ? FF_QUIT_EVENT : FF_REFRESH_EVENT, i));
  SDL_Event e;
  // Takes the matching event out of the middle; the others must then come out in push order,
  // without number 2.
  ASSERT_TRUE(q.Get(e, FF_QUIT_EVENT));
  EXPECT_EQ(e.user.code, 2);
  EXPECT_FALSE(q.Get(e, FF_QUIT_EVENT));
  for (int expected : {0, 1, 3, 4}) {
    ASSERT_TRUE(q.Popup(e));
    EXPECT_EQ(e.user.code, expected);
  }
  EXPECT_FALSE(q.Popup(e));
  // 130 pushes with 127 kept means that 0, 1 and 2 were dropped, so the first one out is 3.
  for (int i = 0; i < 130; ++i) q.Push(UserEvent(FF_REFRESH_EVENT, i));
  int n = 0, first = -1;
  while (q.Popup(e)) {
    if (first < 0) first = e.user.code;
    ++n;
  }
  EXPECT_EQ(n, 127);
  EXPECT_EQ(first, 3);
}

} // namespace
} // namespace Mediora
