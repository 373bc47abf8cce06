// The sync queue: scripted runs, reframing to fixed frames, freeing what it holds, streams kept in step under load.
// Labels: tsan
#include "Mediora/Engine/QxSyncQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using EngineTest::TReleaseCounter;

constexpr int64_t NOPTS = AV_NOPTS_VALUE;
const int kEOF = AVERROR_EOF;
const int kAgain = AVERROR(EAGAIN);

class SyncQueue : public ::testing::Test {
protected:
  static void SetUpTestSuite() { EngineTest::LoadLibraries(); }
};

// Sends one item (a frame or packet by the queue's type) with pts and
// duration in 1/1000.
int SendItem(TSyncQueue* sq, TSyncQueueType type, unsigned stream, int64_t pts, int64_t duration)
{
  if (type == SYNC_QUEUE_FRAMES) {
    AVFrame* f = av_frame_alloc();
    f->pts = pts;
    f->pkt_duration = duration;
    f->time_base = AVRational{1, 1000};
    int ret = sq_send(sq, stream, SQFRAME(f));
    av_frame_free(&f);
    return ret;
  }
  AVPacket* p = av_packet_alloc();
  p->pts = p->dts = pts;
  p->duration = duration;
  p->time_base = AVRational{1, 1000};
  int ret = sq_send(sq, stream, SQPKT(p));
  av_packet_free(&p);
  return ret;
}

struct TOut {
  int ret;
  int64_t pts;
};

TOut ReceiveItem(TSyncQueue* sq, TSyncQueueType type, int stream = -1)
{
  TOut out{};
  if (type == SYNC_QUEUE_FRAMES) {
    AVFrame* f = av_frame_alloc();
    out.ret = sq_receive(sq, stream, SQFRAME(f));
    out.pts = f->pts;
    av_frame_free(&f);
  } else {
    AVPacket* p = av_packet_alloc();
    out.ret = sq_receive(sq, stream, SQPKT(p));
    out.pts = p->pts;
    av_packet_free(&p);
  }
  return out;
}

// ---- Scripted cases -------------------------------------------------------------

enum TOpKind { opSend, opEnd, opLimit, opRecv };

struct TOp {
  TOpKind kind;
  int stream;
  int64_t pts;  // sent or expected; for opLimit the limit
  int ret;      // expected result of a send or receive (a stream index for a receive)
  int64_t duration;
};

TOp S(int stream, int64_t pts, int ret = 0, int64_t duration = 40) { return {opSend, stream, pts, ret, duration}; }
TOp E(int stream) { return {opEnd, stream, 0, 0, 0}; }
TOp L(int stream, int64_t frames) { return {opLimit, stream, frames, 0, 0}; }
// A receive over all streams that hands out an item of `stream` with `pts`.
TOp R(int stream, int64_t pts) { return {opRecv, stream, pts, stream, 0}; }
// A receive that hands out nothing.
TOp None(int ret) { return {opRecv, -1, 0, ret, 0}; }

std::vector<TOp> Sends(int stream, int64_t from, int64_t to)
{
  std::vector<TOp> ops;
  for (int64_t pts = from; pts <= to; pts += 40) ops.push_back(S(stream, pts));
  return ops;
}

std::vector<TOp> Join(std::initializer_list<std::vector<TOp>> parts)
{
  std::vector<TOp> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct TScript {
  const char* name;
  std::vector<int> limiting;
  uint64_t buf_size_us;
  std::vector<TOp> ops;
};

void PrintTo(const TScript& script, std::ostream* os) { *os << script.name; }

class SyncQueueScript : public SyncQueue,
                        public ::testing::WithParamInterface<std::tuple<TScript, TSyncQueueType>> {};

TEST_P(SyncQueueScript, Runs)
{
  const TScript& script = std::get<0>(GetParam());
  const TSyncQueueType type = std::get<1>(GetParam());
  TSyncQueue* sq = sq_alloc(type, script.buf_size_us, nullptr);
  ASSERT_NE(sq, nullptr);
  for (int limiting : script.limiting) ASSERT_GE(sq_add_stream(sq, limiting), 0);

  for (size_t i = 0; i < script.ops.size(); i++) {
    const TOp& op = script.ops[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (op.kind) {
      case opSend: {
        EXPECT_EQ(SendItem(sq, type, op.stream, op.pts, op.duration), op.ret);
        break;
      }
      case opEnd: {
        EXPECT_EQ(sq_send(sq, op.stream, TSyncQueueFrame{nullptr}), 0);
        break;
      }
      case opLimit: sq_limit_frames(sq, op.stream, static_cast<uint64_t>(op.pts)); break;
      case opRecv: {
        TOut out = ReceiveItem(sq, type);
        EXPECT_EQ(out.ret, op.ret);
        if (op.ret >= 0) {
          EXPECT_EQ(out.pts, op.pts);
        }
        break;
      }
    }
  }
  sq_free(&sq);
  EXPECT_EQ(sq, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncQueueScript,
    ::testing::Combine(
        ::testing::Values(
            // Stream 0 runs ahead: nothing goes out until stream 1 has a
            // timestamp, then only what does not end after stream 1's head.
            TScript{"AheadStreamIsHeldUntilTheOtherCatchesUp", {1, 1}, 10000000,
                    {S(0, 0), S(0, 40), None(kAgain), S(1, 0), R(0, 0), R(1, 0), None(kAgain), S(1, 40), R(0, 40),
                     R(1, 40), None(kAgain)}},
            // An item without an end time goes out although nothing else may,
            // but not past a held item of its own stream.
            TScript{"MissingEndTimeGoesOutAtOnce", {1, 1}, 10000000,
                    {S(0, 0), S(1, NOPTS), R(1, NOPTS), None(kAgain), S(0, NOPTS), None(kAgain)}},
            // Stream 0 ends at 160 ms: stream 1 is finished with it, keeps
            // what ends by then and drops the rest.
            TScript{"ShortestLimitingStreamEndsTheOutput", {1, 1}, 10000000,
                    Join({Sends(1, 0, 280), Sends(0, 0, 120),
                          {E(0), S(1, 320, kEOF), R(0, 0), R(0, 40), R(0, 80), R(0, 120), R(1, 0), R(1, 40), R(1, 80),
                           R(1, 120), None(kEOF)}})},
            // A non-limiting stream holds nobody back, but a limiting stream
            // that ends finishes it once it has gone past.
            TScript{"NonLimitingStreamIsEndedByALimitingOne", {1, 0}, 10000000,
                    {S(0, 0), R(0, 0), S(0, 40), R(0, 40), S(1, 0), R(1, 0), S(1, 40), S(1, 80), R(1, 40), None(kAgain),
                     E(0), S(1, 120, kEOF), None(kEOF)}},
            TScript{"FrameLimitEndsTheStream", {0}, 10000000,
                    {L(0, 3), S(0, 0), S(0, 40), S(0, 80), S(0, 120, kEOF), R(0, 0), R(0, 40), R(0, 80), None(kEOF)}},
            TScript{"FrameLimitAlreadyReachedEndsAtOnce", {0}, 10000000,
                    {S(0, 0), S(0, 40), L(0, 2), S(0, 80, kEOF), R(0, 0), R(0, 40), None(kEOF)}},
            // Stream 0 holds more than the buffer duration behind its own
            // head while stream 1 says nothing more: a fake head for stream
            // 1 lets the oldest held item out, again and again.
            TScript{"OverflowHeartbeatReleasesALaggingQueue", {1, 1}, 1000000,
                    Join({{S(1, 0)}, Sends(0, 0, 1080), {R(0, 0), R(1, 0), R(0, 40), R(0, 80)}})},
            TScript{"NoHeartbeatWithinTheBufferDuration", {1, 1}, 10000000,
                    Join({{S(1, 0)}, Sends(0, 0, 1080), {R(0, 0), R(1, 0), None(kAgain)}})}),
        ::testing::Values(SYNC_QUEUE_FRAMES, SYNC_QUEUE_PACKETS)),
    [](const ::testing::TestParamInfo<std::tuple<TScript, TSyncQueueType>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == SYNC_QUEUE_FRAMES ? "_Frames" : "_Packets");
    });

// ---- Audio in frames of a fixed size ---------------------------------------------

struct TReframe {
  const char* name;
  AVSampleFormat format;
  int channels;
  std::vector<int> sizes;
  // 1: some output refers to an input's memory; 0 or -1: either. No output
  // spanning two inputs ever does; whether a tail left inside one input is
  // taken by reference depends on the processor's alignment.
  int expect_shared;
};

void PrintTo(const TReframe& p, std::ostream* os) { *os << p.name; }

class SyncQueueReframe : public SyncQueue, public ::testing::WithParamInterface<TReframe> {};

// Which input frame carries sample i.
size_t InputAt(const std::vector<int>& sizes, int64_t i)
{
  size_t k = 0;
  for (; k < sizes.size() && i >= sizes[k]; ++k) i -= sizes[k];
  return k;
}

// The value of sample i of channel ch, as the input frames carry it.
float SampleValue(int64_t i, int ch) { return static_cast<float>((i * 7 + ch * 3) % 30011); }

float ReadSample(const AVFrame* f, int i, int ch)
{
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  const int channels = f->ch_layout.nb_channels;
  if (f->format == AV_SAMPLE_FMT_S16)
    return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * channels + ch];
  return reinterpret_cast<const float*>(f->extended_data[planar ? ch : 0])[planar ? i : i * channels + ch];
}

void WriteSample(AVFrame* f, int i, int ch, float v)
{
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  const int channels = f->ch_layout.nb_channels;
  if (f->format == AV_SAMPLE_FMT_S16)
    reinterpret_cast<int16_t*>(f->extended_data[0])[i * channels + ch] = static_cast<int16_t>(v);
  else
    reinterpret_cast<float*>(f->extended_data[planar ? ch : 0])[planar ? i : i * channels + ch] = v;
}

TEST_P(SyncQueueReframe, HandsOutFixedFramesAndKeepsEverySample)
{
  const TReframe& p = GetParam();
  constexpr int kFrameSamples = 1024;
  constexpr int kRate = 48000;
  TSyncQueue* sq = sq_alloc(SYNC_QUEUE_FRAMES, 10000000, nullptr);
  ASSERT_EQ(sq_add_stream(sq, 0), 0);
  sq_frame_samples(sq, 0, kFrameSamples);

  std::vector<AVBufferRef*> inputs;  // to recognise outputs that share input memory
  std::vector<int> out_sizes;
  std::vector<int64_t> out_pts;
  int64_t sent = 0, checked = 0;
  int mismatches = 0, shared = 0, shared_across = 0, bad_duration = 0;

  auto drain = [&](bool to_end) {
    for (;;) {
      AVFrame* out = av_frame_alloc();
      int ret = sq_receive(sq, 0, SQFRAME(out));
      if (ret < 0) {
        av_frame_free(&out);
        if (to_end) {
          EXPECT_EQ(ret, AVERROR_EOF);
        } else {
          EXPECT_EQ(ret, AVERROR(EAGAIN));
        }
        return;
      }
      out_sizes.push_back(out->nb_samples);
      out_pts.push_back(out->pts);
      if (out->pkt_duration != out->nb_samples) bad_duration++;
      for (AVBufferRef* in : inputs)
        if (out->buf[0] && out->buf[0]->buffer == in->buffer) {
          shared++;
          // A reference holds the samples of its own input only.
          if (InputAt(p.sizes, out->pts) != InputAt(p.sizes, out->pts + out->nb_samples - 1)) shared_across++;
        }
      for (int i = 0; i < out->nb_samples; i++, checked++)
        for (int ch = 0; ch < p.channels; ch++)
          if (ReadSample(out, i, ch) != SampleValue(checked, ch)) mismatches++;
      av_frame_free(&out);
    }
  };

  for (int size : p.sizes) {
    AVFrame* f = av_frame_alloc();
    f->format = p.format;
    av_channel_layout_default(&f->ch_layout, p.channels);
    f->nb_samples = size;
    f->sample_rate = kRate;
    f->time_base = AVRational{1, kRate};
    f->pts = sent;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int i = 0; i < size; i++)
      for (int ch = 0; ch < p.channels; ch++) WriteSample(f, i, ch, SampleValue(sent + i, ch));
    inputs.push_back(av_buffer_ref(f->buf[0]));
    sent += size;
    ASSERT_EQ(sq_send(sq, 0, SQFRAME(f)), 0);
    av_frame_free(&f);
    drain(false);
  }
  ASSERT_EQ(sq_send(sq, 0, SQFRAME(nullptr)), 0);
  drain(true);

  EXPECT_EQ(checked, sent);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(bad_duration, 0);
  ASSERT_FALSE(out_sizes.empty());
  int64_t pts = 0;
  for (size_t i = 0; i < out_sizes.size(); i++) {
    SCOPED_TRACE("output " + std::to_string(i));
    if (i + 1 < out_sizes.size()) {
      EXPECT_EQ(out_sizes[i], kFrameSamples);
    } else {
      EXPECT_EQ(out_sizes[i], sent % kFrameSamples ? sent % kFrameSamples : kFrameSamples);
    }
    EXPECT_EQ(out_pts[i], pts);
    pts += out_sizes[i];
  }
  EXPECT_EQ(shared_across, 0);
  if (p.expect_shared == 1) {
    EXPECT_GT(shared, 0);
  }
  for (AVBufferRef*& in : inputs) av_buffer_unref(&in);
  sq_free(&sq);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncQueueReframe,
    ::testing::Values(
        // Shorter frames are copied across input frames.
        TReframe{"Frames1000PackedStereo", AV_SAMPLE_FMT_S16, 2, std::vector<int>(10, 1000), 0},
        // Longer aligned frames are cut by reference.
        TReframe{"Frames3000PlanarStereo", AV_SAMPLE_FMT_FLTP, 2, std::vector<int>(3, 3000), 1},
        TReframe{"ExactFramesPackedMono", AV_SAMPLE_FMT_S16, 1, std::vector<int>(5, 1024), -1},
        TReframe{"MixedSizesPlanarMono", AV_SAMPLE_FMT_FLTP, 1, {500, 1500, 700, 2000, 1}, -1},
        TReframe{"MixedSizesPackedFloat", AV_SAMPLE_FMT_FLT, 2, {1023, 1, 1025, 4096, 10}, -1}),
    [](const ::testing::TestParamInfo<TReframe>& info) { return std::string(info.param.name); });

TEST_F(SyncQueue, FreeReleasesQueuedItems)
{
  TReleaseCounter counter;
  TSyncQueue* sq = sq_alloc(SYNC_QUEUE_FRAMES, 10000000, nullptr);
  ASSERT_EQ(sq_add_stream(sq, 1), 0);
  ASSERT_EQ(sq_add_stream(sq, 1), 1);
  for (int i = 0; i < 3; i++) {
    AVFrame* f = av_frame_alloc();
    f->buf[0] = counter.NewBuffer();
    f->data[0] = f->buf[0]->data;
    f->pts = i * 40;
    f->pkt_duration = 40;
    f->time_base = AVRational{1, 1000};
    ASSERT_EQ(sq_send(sq, 0, SQFRAME(f)), 0);  // held: stream 1 has no timestamp
    av_frame_free(&f);
  }
  EXPECT_EQ(counter.Released, 0);
  sq_free(&sq);
  EXPECT_EQ(counter.Released, 3);

  TSyncQueue* empty = sq_alloc(SYNC_QUEUE_PACKETS, 0, nullptr);
  sq_free(&empty);
  EXPECT_EQ(empty, nullptr);
}

// ---- Seeded producer and consumer -------------------------------------------------

struct TStress {
  TSyncQueueType type;
  unsigned streams;
  unsigned seed;
};

void PrintTo(const TStress& p, std::ostream* os)
{
  *os << (p.type == SYNC_QUEUE_FRAMES ? "frames" : "packets") << ", " << p.streams << " streams, seed " << p.seed;
}

class SyncQueueStress : public SyncQueue, public ::testing::WithParamInterface<TStress> {};

// Limiting streams of random frame durations that all end at the same time,
// sent and received in a random interleaving. Every item comes out once, in
// its stream's order, and never before every stream has reached its end.
TEST_P(SyncQueueStress, KeepsStreamsInStepAndLosesNothing)
{
  const TStress p = GetParam();
  constexpr int64_t kEnd = 20000;  // ms
  std::mt19937 rng(p.seed);

  struct TItem {
    int64_t pts, duration;
  };
  std::vector<std::vector<TItem>> plan(p.streams);
  for (auto& items : plan) {
    int64_t pts = 0;
    while (pts < kEnd) {
      int64_t d = std::min<int64_t>(10 + rng() % 51, kEnd - pts);
      items.push_back({pts, d});
      pts += d;
    }
  }

  TSyncQueue* sq = sq_alloc(p.type, UINT64_MAX / 2, nullptr);
  for (unsigned s = 0; s < p.streams; s++) ASSERT_EQ(sq_add_stream(sq, 1), static_cast<int>(s));

  std::vector<size_t> next_send(p.streams, 0), next_recv(p.streams, 0);
  std::vector<int64_t> head(p.streams, NOPTS);  // largest end sent, per stream
  std::vector<bool> ended(p.streams, false);
  int out_of_order = 0, too_early = 0;

  auto receive = [&]() {
    AVFrame* f = av_frame_alloc();
    AVPacket* pk = av_packet_alloc();
    int ret = p.type == SYNC_QUEUE_FRAMES ? sq_receive(sq, -1, SQFRAME(f)) : sq_receive(sq, -1, SQPKT(pk));
    if (ret >= 0) {
      const int64_t pts = p.type == SYNC_QUEUE_FRAMES ? f->pts : pk->pts;
      const int64_t end = pts + (p.type == SYNC_QUEUE_FRAMES ? f->pkt_duration : pk->duration);
      std::vector<TItem>& items = plan[ret];
      if (next_recv[ret] >= items.size() || items[next_recv[ret]].pts != pts) out_of_order++;
      next_recv[ret]++;
      int64_t min_head = INT64_MAX;
      for (unsigned s = 0; s < p.streams; s++) min_head = std::min(min_head, head[s] == NOPTS ? INT64_MIN : head[s]);
      if (end > min_head) too_early++;
    }
    av_frame_free(&f);
    av_packet_free(&pk);
    return ret;
  };

  for (;;) {
    std::vector<unsigned> can_send;
    for (unsigned s = 0; s < p.streams; s++)
      if (!ended[s]) can_send.push_back(s);
    if (can_send.empty()) break;
    if (rng() % 3 == 0) {
      int ret = receive();
      ASSERT_TRUE(ret >= 0 || ret == AVERROR(EAGAIN)) << ret;
      continue;
    }
    const unsigned s = can_send[rng() % can_send.size()];
    if (next_send[s] == plan[s].size()) {
      ASSERT_EQ(sq_send(sq, s, TSyncQueueFrame{nullptr}), 0);
      ended[s] = true;
      continue;
    }
    const TItem& item = plan[s][next_send[s]++];
    ASSERT_EQ(SendItem(sq, p.type, s, item.pts, item.duration), 0);
    head[s] = item.pts + item.duration;
  }
  int ret;
  while ((ret = receive()) >= 0) {
  }
  EXPECT_EQ(ret, AVERROR_EOF);
  sq_free(&sq);

  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(too_early, 0);
  for (unsigned s = 0; s < p.streams; s++) EXPECT_EQ(next_recv[s], plan[s].size()) << "stream " << s;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncQueueStress,
                         ::testing::Values(TStress{SYNC_QUEUE_FRAMES, 2, 11}, TStress{SYNC_QUEUE_FRAMES, 3, 12},
                                           TStress{SYNC_QUEUE_PACKETS, 4, 13}, TStress{SYNC_QUEUE_FRAMES, 5, 14}));

} // namespace
} // namespace Mediora
