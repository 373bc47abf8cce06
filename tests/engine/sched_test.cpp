// The scheduler: pipelines, fan-out, bounded queues, pre-mux queues, pause and stop, progress time, graph removal.
// Labels: tsan
#include "Mediora/Engine/FFmpegSched.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "ThreadState.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace std::chrono_literals;
using EngineTest::TLogCapture;

constexpr int64_t NOPTS = AV_NOPTS_VALUE;

// ---- Stage doubles --------------------------------------------------------------
//
// Each node's task argument is a TStage: a small body that sends and
// receives through the real scheduler, and what it saw.

struct TRec {
  int stream;
  int64_t pts;
  const uint8_t* data;
};

struct TStage {
  const AVClass* class_ = nullptr;  // first: the scheduler uses it as a parent log context
  std::function<int(TStage&)> body;
  TScheduler* sch = nullptr;
  unsigned idx = 0;

  std::mutex lock;
  std::vector<TRec> recs;
  std::atomic<int64_t> count{0};     // items taken or sent, by the body's own rule
  std::atomic<int> eofs{0};          // ends of single streams seen (muxers)
  std::atomic<bool> started{false}, finished{false};
  std::thread::id tid;
  std::string name;
  void* aux = nullptr;  // a test's own record

  void Record(int stream, int64_t pts, const uint8_t* data = nullptr)
  {
    std::lock_guard<std::mutex> l(lock);
    recs.push_back({stream, pts, data});
  }
  std::vector<TRec> Recs()
  {
    std::lock_guard<std::mutex> l(lock);
    return recs;
  }
  // The pts recorded for one stream (a body's own numbering).
  std::vector<int64_t> Pts(int stream = 0)
  {
    std::vector<int64_t> v;
    for (const TRec& r : Recs())
      if (r.stream == stream) v.push_back(r.pts);
    return v;
  }

  static int Run(void* arg)
  {
    TStage& s = *static_cast<TStage*>(arg);
    s.tid = std::this_thread::get_id();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    s.name = name;
    s.started = true;
    int ret = s.body(s);
    s.finished = true;
    return ret;
  }
};

using TBody = std::function<int(TStage&)>;

std::vector<int64_t> Range(int64_t n, int64_t step = 40, int64_t from = 0)
{
  std::vector<int64_t> v;
  for (int64_t i = 0; i < n; i++) v.push_back(from + i * step);
  return v;
}

// One packet a demuxer body sends.
struct TPlanned {
  int stream;
  int64_t pts;
  int64_t duration = 40;
  unsigned flags = 0;
  int size = 1;
};

std::vector<TPlanned> Plan(int stream, int64_t n, int64_t duration = 40, unsigned flags = 0)
{
  std::vector<TPlanned> plan;
  for (int64_t i = 0; i < n; i++) plan.push_back({stream, i * duration, duration, flags});
  return plan;
}

std::vector<TPlanned> Interleave(std::vector<std::vector<TPlanned>> parts)
{
  std::vector<TPlanned> all;
  for (size_t i = 0;; i++) {
    bool any = false;
    for (auto& p : parts)
      if (i < p.size()) {
        all.push_back(p[i]);
        any = true;
      }
    if (!any) return all;
  }
}

// Sends the plan; a stream whose destinations have all finished is skipped
// from then on; a stop ends the body quietly. count: packets accepted.
TBody DemuxBody(std::vector<TPlanned> plan, std::chrono::microseconds delay = 0us)
{
  return [plan, delay](TStage& s) {
    std::set<int> done;
    AVPacket* pkt = av_packet_alloc();
    int ret = 0;
    for (const TPlanned& p : plan) {
      if (done.count(p.stream)) continue;
      // Pacing: a stage slower than its neighbours.
      if (delay.count()) std::this_thread::sleep_for(delay);
      av_new_packet(pkt, p.size);
      pkt->data[0] = static_cast<uint8_t>(p.pts);
      pkt->pts = pkt->dts = p.pts;
      pkt->duration = p.duration;
      pkt->time_base = AVRational{1, 1000};
      pkt->stream_index = p.stream;
      ret = sch_demux_send(s.sch, s.idx, pkt, p.flags);
      av_packet_unref(pkt);
      if (ret == AVERROR_EOF) {
        done.insert(p.stream);
        ret = 0;
        continue;
      }
      if (ret == AVERROR_EXIT) {
        ret = 0;
        break;
      }
      if (ret < 0) break;
      s.Record(p.stream, p.pts);
      s.count++;
    }
    av_packet_free(&pkt);
    return ret;
  };
}

// Packets in, frames out (pts shifted by offset); quits after `quit_after`
// packets when that is not negative. count: packets taken.
TBody DecBody(int64_t offset = 0, int64_t quit_after = -1, std::chrono::microseconds delay = 0us)
{
  return [=](TStage& s) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int ret;
    while ((ret = sch_dec_receive(s.sch, s.idx, pkt)) >= 0) {
      s.Record(0, pkt->pts, pkt->data);
      s.count++;
      frame->pts = pkt->pts + offset;
      frame->pkt_duration = pkt->duration;
      frame->time_base = pkt->time_base;
      av_packet_unref(pkt);
      // Pacing: a stage slower than its neighbours.
      if (delay.count()) std::this_thread::sleep_for(delay);
      ret = sch_dec_send(s.sch, s.idx, 0, frame);
      if (ret < 0 || s.count == quit_after) break;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  };
}

// One input to one output; filter commands are recorded as stream -2.
// count: frames passed.
TBody FilterBody()
{
  return [](TStage& s) {
    AVFrame* frame = av_frame_alloc();
    int ret;
    for (;;) {
      unsigned in = 0;
      ret = sch_filter_receive(s.sch, s.idx, &in, frame);
      if (ret < 0) break;
      if (in == 1) {  // the command stream of a one-input graph
        s.Record(-2, frame->pts);
        av_frame_unref(frame);
        continue;
      }
      s.Record(0, frame->pts);
      s.count++;
      ret = sch_filter_send(s.sch, s.idx, 0, frame);
      if (ret < 0) break;
    }
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  };
}

// Frames in, packets out. count: frames taken.
TBody EncBody(std::chrono::microseconds delay = 0us)
{
  return [delay](TStage& s) {
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    int ret;
    while ((ret = sch_enc_receive(s.sch, s.idx, frame)) >= 0) {
      s.Record(0, frame->pts, frame->buf[0] ? frame->buf[0]->data : nullptr);
      s.count++;
      av_new_packet(pkt, 1);
      pkt->pts = pkt->dts = frame->pts;
      pkt->duration = frame->pkt_duration;
      pkt->time_base = frame->time_base;
      av_frame_unref(frame);
      // Pacing: a stage slower than its neighbours.
      if (delay.count()) std::this_thread::sleep_for(delay);
      ret = sch_enc_send(s.sch, s.idx, pkt);
      if (ret < 0) break;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? 0 : ret;
  };
}

// Records (stream, pts) of every packet and the ends of single streams.
TBody MuxBody(std::chrono::microseconds delay = 0us)
{
  return [delay](TStage& s) {
    AVPacket* pkt = av_packet_alloc();
    int ret;
    for (;;) {
      ret = sch_mux_receive(s.sch, s.idx, pkt);
      if (ret == AVERROR_EOF) {
        if (pkt->stream_index < 0) break;
        s.eofs++;
        continue;
      }
      if (ret < 0) break;
      s.Record(pkt->stream_index, pkt->pts);
      s.count++;
      av_packet_unref(pkt);
      // Pacing: a stage slower than its neighbours.
      if (delay.count()) std::this_thread::sleep_for(delay);
    }
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? 0 : ret;
  };
}

int InitOk(void*) { return 0; }

// ---- Fixture --------------------------------------------------------------------

class Sched : public ::testing::Test {
public:
  static void SetUpTestSuite() { EngineTest::LoadLibraries(); }
  void SetUp() override
  {
    sch = sch_alloc(nullptr);
    ASSERT_NE(sch, nullptr);
  }
  void TearDown() override { sch_free(&sch); }

  TStage& NewStage(TBody body)
  {
    stages.emplace_back();
    TStage& s = stages.back();
    s.body = std::move(body);
    s.sch = sch;
    return s;
  }
  TStage& Demux(TBody body, unsigned nb_streams)
  {
    TStage& s = NewStage(std::move(body));
    s.idx = static_cast<unsigned>(sch_add_demux(sch, TStage::Run, &s));
    for (unsigned i = 0; i < nb_streams; i++) EXPECT_EQ(sch_add_demux_stream(sch, s.idx), static_cast<int>(i));
    return s;
  }
  TStage& Dec(TBody body, int send_end_ts = 0)
  {
    TStage& s = NewStage(std::move(body));
    s.idx = static_cast<unsigned>(sch_add_dec(sch, TStage::Run, &s, send_end_ts));
    return s;
  }
  TStage& Filter(TBody body, unsigned nb_inputs = 1, unsigned nb_outputs = 1)
  {
    TStage& s = NewStage(std::move(body));
    s.idx = static_cast<unsigned>(sch_add_filtergraph(sch, nb_inputs, nb_outputs, TStage::Run, &s));
    return s;
  }
  TStage& Enc(TBody body, Tenc_open_cb open_cb = nullptr)
  {
    TStage& s = NewStage(std::move(body));
    s.idx = static_cast<unsigned>(sch_add_enc(sch, TStage::Run, &s, open_cb));
    return s;
  }
  // Every stream is ready before the start unless `ready` says otherwise.
  TStage& Mux(TBody body, unsigned nb_streams, std::vector<bool> ready = {}, int sdp_auto = 0,
              TinitFunc init = InitOk)
  {
    TStage& s = NewStage(std::move(body));
    s.idx = static_cast<unsigned>(sch_add_mux(sch, TStage::Run, init, &s, sdp_auto, 0));
    for (unsigned i = 0; i < nb_streams; i++) {
      EXPECT_EQ(sch_add_mux_stream(sch, s.idx), static_cast<int>(i));
      // The limits an output stream has unless its options say otherwise.
      sch_mux_stream_buffering(sch, s.idx, i, 52428800, 128);
      if (i >= ready.size() || ready[i]) {
        EXPECT_EQ(sch_mux_stream_ready(sch, s.idx, i), 0);
      }
    }
    return s;
  }

  void Connect(TSchedulerNode src, TSchedulerNode dst) { ASSERT_EQ(sch_connect(sch, src, dst), 0); }

  // The conversion loop: start, wait one period at a time, stop.
  int Run(std::chrono::seconds limit = 60s, int64_t* finish_ts = nullptr)
  {
    int ret = sch_start(sch);
    if (ret < 0) return ret;
    return WaitAndStop(limit, finish_ts);
  }
  int WaitAndStop(std::chrono::seconds limit = 60s, int64_t* finish_ts = nullptr)
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int64_t ts = 0;
    while (!sch_wait(sch, 20000, &ts))
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the graph did not finish in time";
        break;
      }
    return sch_stop(sch, finish_ts);
  }

  // The stages' counters and flags are plain atomics that signal nobody:
  // looked at every millisecond.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20000ms)
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits until the demuxer is held at the closed pause gate (an untimed
  // wait; its pacing between packets is a sleep).
  static void WaitHeldAtTheGate() { TestSupport::WaitBlocked("dmx0", TestSupport::IsUntimedFutexWait); }

  TScheduler* sch = nullptr;
  std::deque<TStage> stages;
};

// ---- The whole path ---------------------------------------------------------------

struct TPipeline {
  TStage *demux, *dec, *fg, *enc, *mux;
};

// demuxer -> decoder -> filter graph -> encoder -> muxer
TPipeline BuildPipeline(Sched& t, int64_t n, std::chrono::microseconds mux_delay = 0us)
{
  TPipeline p;
  p.demux = &t.Demux(DemuxBody(Plan(0, n)), 1);
  p.dec = &t.Dec(DecBody());
  p.fg = &t.Filter(FilterBody());
  p.enc = &t.Enc(EncBody());
  p.mux = &t.Mux(MuxBody(mux_delay), 1);
  EXPECT_EQ(sch_connect(t.sch, SCH_DSTREAM(p.demux->idx, 0), SCH_DEC_IN(p.dec->idx)), 0);
  EXPECT_EQ(sch_connect(t.sch, SCH_DEC_OUT(p.dec->idx, 0), SCH_FILTER_IN(p.fg->idx, 0)), 0);
  EXPECT_EQ(sch_connect(t.sch, SCH_FILTER_OUT(p.fg->idx, 0), SCH_ENC(p.enc->idx)), 0);
  EXPECT_EQ(sch_connect(t.sch, SCH_ENC(p.enc->idx), SCH_MSTREAM(p.mux->idx, 0)), 0);
  return p;
}

TEST_F(Sched, PipelineMovesEveryItemToTheEndInOrderOnOneThreadPerNode)
{
  TestSupport::TWatchdog watchdog(120s);
  constexpr int64_t N = 300;
  TPipeline p = BuildPipeline(*this, N);

  // A filter command queued before the start reaches the graph's command input.
  AVFrame* cmd = av_frame_alloc();
  cmd->pts = 12345;
  EXPECT_EQ(sch_filter_command(sch, p.fg->idx, cmd), 0);
  av_frame_free(&cmd);

  int64_t finish_ts = 0;
  EXPECT_EQ(Run(60s, &finish_ts), 0);

  EXPECT_EQ(p.mux->Pts(0), Range(N));
  EXPECT_EQ(p.dec->Pts(), Range(N));
  EXPECT_EQ(p.enc->Pts(), Range(N));
  EXPECT_EQ(p.fg->Pts(-2), std::vector<int64_t>{12345});
  EXPECT_EQ(p.mux->eofs, 1);
  EXPECT_EQ(finish_ts, N * 40 * 1000);

  std::set<std::thread::id> threads;
  for (TStage* s : {p.demux, p.dec, p.fg, p.enc, p.mux}) {
    EXPECT_TRUE(s->finished);
    threads.insert(s->tid);
  }
  EXPECT_EQ(threads.size(), 5u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(p.demux->name, "dmx0");
  EXPECT_EQ(p.dec->name, "dec0");
  EXPECT_EQ(p.fg->name, "fg0");
  EXPECT_EQ(p.enc->name, "enc0");
  EXPECT_EQ(p.mux->name, "mux0");

  // The graph has ended: commands are refused instead of waiting.
  cmd = av_frame_alloc();
  EXPECT_EQ(sch_filter_command(sch, p.fg->idx, cmd), AVERROR_EOF);
  av_frame_free(&cmd);
}

TEST_F(Sched, TwoSchedulersRunSideBySide)
{
  TestSupport::TWatchdog watchdog(120s);
  constexpr int64_t N = 200;
  TPipeline a = BuildPipeline(*this, N);
  TScheduler* first = sch;
  std::deque<TStage> first_stages;
  first_stages.swap(stages);

  sch = sch_alloc(nullptr);
  TPipeline b = BuildPipeline(*this, N);

  auto run_a = std::async(std::launch::async, [&] {
    int ret = sch_start(first);
    int64_t ts;
    while (ret == 0 && !sch_wait(first, 20000, &ts)) {
    }
    return ret < 0 ? ret : sch_stop(first, nullptr);
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(run_a.get(), 0);
  sch_free(&first);

  EXPECT_EQ(a.mux->Pts(0), Range(N));
  EXPECT_EQ(b.mux->Pts(0), Range(N));
  EXPECT_NE(a.mux->tid, b.mux->tid);
}

TEST_F(Sched, FanOutDeliversReferencesAndGoesOnPastAFinishedDestination)
{
  TestSupport::TWatchdog watchdog(120s);
  constexpr int64_t N = 100;
  TStage& demux = Demux(DemuxBody(Plan(0, N)), 1);
  TStage& mux = Mux(MuxBody(), 3);
  TStage* dec[3];
  for (unsigned i = 0; i < 3; i++) {
    // The middle decoder stops taking input after five packets.
    dec[i] = &Dec(DecBody(0, i == 1 ? 5 : -1));
    TStage& enc = Enc(EncBody());
    Connect(SCH_DSTREAM(demux.idx, 0), SCH_DEC_IN(dec[i]->idx));
    Connect(SCH_DEC_OUT(dec[i]->idx, 0), SCH_ENC(enc.idx));
    Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, i));
  }

  EXPECT_EQ(Run(), 0);

  EXPECT_EQ(demux.count, N);  // every send succeeded
  EXPECT_EQ(dec[0]->Pts(), Range(N));
  EXPECT_EQ(dec[2]->Pts(), Range(N));
  EXPECT_EQ(dec[1]->Pts(), Range(5));
  // The same payload reached every decoder: references, not copies.
  std::vector<TRec> r0 = dec[0]->Recs(), r1 = dec[1]->Recs(), r2 = dec[2]->Recs();
  ASSERT_EQ(r0.size(), r2.size());
  for (size_t i = 0; i < r0.size(); i++) {
    EXPECT_EQ(r0[i].data, r2[i].data) << i;
    if (i < r1.size()) {
      EXPECT_EQ(r1[i].data, r2[i].data) << i;
    }
  }
  EXPECT_EQ(mux.Pts(0), Range(N));
  EXPECT_EQ(mux.Pts(1), Range(5));
  EXPECT_EQ(mux.Pts(2), Range(N));
  EXPECT_EQ(mux.eofs, 3);
}

// ---- Back-pressure ----------------------------------------------------------------

TEST_F(Sched, SlowMuxerBoundsEveryQueueAndLosesNothing)
{
  TestSupport::TWatchdog watchdog(120s);
  constexpr int64_t N = 150;

  // Counts on each side of every queue: what its sender has put in, what
  // its receiver has taken. While the muxer sleeps every stage upstream
  // comes to rest, blocked on a full queue, and the difference is exactly
  // what each queue holds.
  struct THop {
    std::atomic<int64_t> sent{0}, taken{0};
    int64_t max_held = 0;
  };
  THop hops[4];  // into the decoder, filter graph, encoder, muxer
  int stable_samples = 0;
  const int64_t capacity[4] = {8, 2, 2, 8};

  TStage& demux = Demux(
      [&](TStage& s) {
        AVPacket* pkt = av_packet_alloc();
        int ret = 0;
        for (int64_t i = 0; i < N && ret >= 0; i++) {
          EngineTest::FillPacket(pkt, i);
          ret = sch_demux_send(s.sch, s.idx, pkt, 0);
          hops[0].sent++;
        }
        av_packet_free(&pkt);
        return ret;
      },
      1);
  TStage& dec = Dec([&](TStage& s) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int ret;
    while ((ret = sch_dec_receive(s.sch, s.idx, pkt)) >= 0) {
      hops[0].taken++;
      EngineTest::FillFrame(frame, pkt->pts / 40);
      av_packet_unref(pkt);
      if ((ret = sch_dec_send(s.sch, s.idx, 0, frame)) < 0) break;
      hops[1].sent++;
    }
    s.eofs++;
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  });
  TStage& fg = Filter([&](TStage& s) {
    AVFrame* frame = av_frame_alloc();
    int ret;
    unsigned in = 0;
    while ((ret = sch_filter_receive(s.sch, s.idx, &in, frame)) >= 0) {
      hops[1].taken++;
      if ((ret = sch_filter_send(s.sch, s.idx, 0, frame)) < 0) break;
      hops[2].sent++;
    }
    s.eofs++;
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  });
  TStage& enc = Enc([&](TStage& s) {
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    int ret;
    while ((ret = sch_enc_receive(s.sch, s.idx, frame)) >= 0) {
      hops[2].taken++;
      EngineTest::FillPacket(pkt, frame->pts / 40);
      av_frame_unref(frame);
      if ((ret = sch_enc_send(s.sch, s.idx, pkt)) < 0) break;
      hops[3].sent++;
    }
    s.eofs++;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? 0 : ret;
  });
  TStage& mux = Mux(
      [&](TStage& s) {
        AVPacket* pkt = av_packet_alloc();
        int ret;
        for (;;) {
          ret = sch_mux_receive(s.sch, s.idx, pkt);
          if (ret == AVERROR_EOF) {
            if (pkt->stream_index < 0) break;
            s.eofs++;
            continue;
          }
          hops[3].taken++;
          s.Record(pkt->stream_index, pkt->pts);
          av_packet_unref(pkt);
          // Only a picture that stays the same for a while is taken: then
          // no stage is between a queue call and its count. A loaded
          // machine may keep a stage from its count for a few
          // milliseconds, so the picture must hold for five in a row.
          int64_t last[4];
          for (int i = 0; i < 4; i++) last[i] = hops[i].sent - hops[i].taken;
          int steady = 0;
          for (int tries = 0; tries < 500 && steady < 5; tries++) {
            std::this_thread::sleep_for(1ms);
            bool same = true;
            for (int i = 0; i < 4; i++) {
              int64_t now = hops[i].sent - hops[i].taken;
              same = same && now == last[i];
              last[i] = now;
            }
            steady = same ? steady + 1 : 0;
          }
          if (steady >= 5) {
            stable_samples++;
            for (int i = 0; i < 4; i++) hops[i].max_held = std::max(hops[i].max_held, last[i]);
          }
        }
        av_packet_free(&pkt);
        return 0;
      },
      1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_DEC_IN(dec.idx));
  Connect(SCH_DEC_OUT(dec.idx, 0), SCH_FILTER_IN(fg.idx, 0));
  Connect(SCH_FILTER_OUT(fg.idx, 0), SCH_ENC(enc.idx));
  Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));

  EXPECT_EQ(Run(), 0);

  EXPECT_EQ(mux.Pts(0), Range(N));
  EXPECT_GT(stable_samples, N / 4);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE("queue " + std::to_string(i));
    EXPECT_EQ(hops[i].taken, N);
    // Full, and never more than full.
    EXPECT_EQ(hops[i].max_held, capacity[i]);
  }
  for (TStage* s : {&dec, &fg, &enc}) EXPECT_EQ(s->eofs, 1);
  EXPECT_EQ(mux.eofs, 1);
}

// ---- Start checks -----------------------------------------------------------------

struct TCheckCase {
  const char* name;
  std::function<void(Sched&)> build;
  const char* class_name;  // of the context the message is logged on
  const char* message;     // nil: the graph is accepted
};

void PrintTo(const TCheckCase& c, std::ostream* os) { *os << c.name; }

class SchedStartCheck : public Sched, public ::testing::WithParamInterface<TCheckCase> {
public:
  static TBody Trivial()
  {
    return [](TStage&) { return 0; };
  }
};

TEST_P(SchedStartCheck, ReportsTheFirstFault)
{
  TestSupport::TWatchdog watchdog(60s);
  const TCheckCase& c = GetParam();
  c.build(*this);
  TLogCapture log;
  int ret = sch_start(sch);
  if (c.message) {
    EXPECT_EQ(ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.Has(c.class_name, c.message)) << log.Dump();
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
  } else {
    EXPECT_EQ(ret, 0) << log.Dump();
    EXPECT_EQ(WaitAndStop(), 0);
  }
}

// Pieces of graphs for the table: a decoder and an encoder with sinks and
// sources where a case does not mean to leave them out.
unsigned Src(Sched& t)  // a decoder fed by a demuxer: its output 0 is a source of frames
{
  TStage& d = t.Demux(SchedStartCheck::Trivial(), 1);
  TStage& dec = t.Dec(SchedStartCheck::Trivial());
  t.Connect(SCH_DSTREAM(d.idx, 0), SCH_DEC_IN(dec.idx));
  return dec.idx;
}
void Sink(Sched& t, TSchedulerNode src)  // an encoder into a muxer
{
  TStage& enc = t.Enc(SchedStartCheck::Trivial());
  TStage& mux = t.Mux(SchedStartCheck::Trivial(), 1);
  t.Connect(src, SCH_ENC(enc.idx));
  t.Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedStartCheck,
    ::testing::Values(
        TCheckCase{"DemuxerStreamWithoutSink", [](Sched& t) { t.Demux(SchedStartCheck::Trivial(), 2); }, "SchDemux",
                   "Demuxer stream 0 not connected to any sink\n"},
        TCheckCase{"DecoderWithoutSource",
                   [](Sched& t) {
                     TStage& dec = t.Dec(SchedStartCheck::Trivial());
                     Sink(t, SCH_DEC_OUT(dec.idx, 0));
                   },
                   "SchDec", "Decoder not connected to a source\n"},
        TCheckCase{"DecoderOutputWithoutSink",
                   [](Sched& t) {
                     unsigned dec = Src(t);
                     EXPECT_EQ(sch_add_dec_output(t.sch, dec), 1);
                     Sink(t, SCH_DEC_OUT(dec, 0));
                   },
                   "SchDec", "Decoder output 1 not connected to any sink\n"},
        TCheckCase{"EncoderWithoutSource",
                   [](Sched& t) {
                     TStage& enc = t.Enc(SchedStartCheck::Trivial());
                     TStage& mux = t.Mux(SchedStartCheck::Trivial(), 1);
                     t.Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));
                   },
                   "SchEnc", "Encoder not connected to a source\n"},
        TCheckCase{"EncoderWithoutSink",
                   [](Sched& t) {
                     unsigned dec = Src(t);
                     TStage& enc = t.Enc(SchedStartCheck::Trivial());
                     t.Connect(SCH_DEC_OUT(dec, 0), SCH_ENC(enc.idx));
                   },
                   "SchEnc", "Encoder not connected to any sink\n"},
        TCheckCase{"MuxerStreamWithoutSource",
                   [](Sched& t) {
                     TStage& d = t.Demux(SchedStartCheck::Trivial(), 1);
                     TStage& mux = t.Mux(SchedStartCheck::Trivial(), 2);
                     t.Connect(SCH_DSTREAM(d.idx, 0), SCH_MSTREAM(mux.idx, 0));
                   },
                   "SchMux", "Muxer stream #1 not connected to a source\n"},
        TCheckCase{"FilterInputWithoutSource",
                   [](Sched& t) {
                     unsigned dec = Src(t);
                     TStage& fg = t.Filter(SchedStartCheck::Trivial(), 2, 1);
                     t.Connect(SCH_DEC_OUT(dec, 0), SCH_FILTER_IN(fg.idx, 0));
                     Sink(t, SCH_FILTER_OUT(fg.idx, 0));
                   },
                   "SchFilterGraph", "Filtergraph input 1 not connected to a source\n"},
        TCheckCase{"FilterOutputWithoutSink",
                   [](Sched& t) {
                     unsigned dec = Src(t);
                     TStage& fg = t.Filter(SchedStartCheck::Trivial(), 1, 2);
                     t.Connect(SCH_DEC_OUT(dec, 0), SCH_FILTER_IN(fg.idx, 0));
                     Sink(t, SCH_FILTER_OUT(fg.idx, 0));
                   },
                   "SchFilterGraph", "Filtergraph 0 output 1 not connected to a sink\n"},
        // Two graphs that feed each other.
        TCheckCase{"CycleBetweenTwoGraphs",
                   [](Sched& t) {
                     TStage& a = t.Filter(SchedStartCheck::Trivial(), 1, 1);
                     TStage& b = t.Filter(SchedStartCheck::Trivial(), 1, 1);
                     t.Connect(SCH_FILTER_OUT(a.idx, 0), SCH_FILTER_IN(b.idx, 0));
                     t.Connect(SCH_FILTER_OUT(b.idx, 0), SCH_FILTER_IN(a.idx, 0));
                   },
                   "SchFilterGraph", "Transcoding graph has a cycle\n"},
        // A graph fed back its own output through an encoder and a
        // loopback decoder.
        TCheckCase{"CycleThroughALoopbackDecoder",
                   [](Sched& t) {
                     unsigned first = Src(t);
                     TStage& fg = t.Filter(SchedStartCheck::Trivial(), 2, 2);
                     TStage& enc = t.Enc(SchedStartCheck::Trivial());
                     TStage& loop = t.Dec(SchedStartCheck::Trivial());
                     t.Connect(SCH_DEC_OUT(first, 0), SCH_FILTER_IN(fg.idx, 0));
                     t.Connect(SCH_FILTER_OUT(fg.idx, 0), SCH_ENC(enc.idx));
                     t.Connect(SCH_ENC(enc.idx), SCH_DEC_IN(loop.idx));
                     t.Connect(SCH_DEC_OUT(loop.idx, 0), SCH_FILTER_IN(fg.idx, 1));
                     Sink(t, SCH_FILTER_OUT(fg.idx, 1));
                   },
                   "SchFilterGraph", "Transcoding graph has a cycle\n"},
        // A diamond of graphs joins without a cycle.
        TCheckCase{"DiamondIsAccepted",
                   [](Sched& t) {
                     unsigned dec = Src(t);
                     TStage& top = t.Filter(SchedStartCheck::Trivial(), 1, 2);
                     TStage& left = t.Filter(SchedStartCheck::Trivial(), 1, 1);
                     TStage& right = t.Filter(SchedStartCheck::Trivial(), 1, 1);
                     TStage& bottom = t.Filter(SchedStartCheck::Trivial(), 2, 1);
                     t.Connect(SCH_DEC_OUT(dec, 0), SCH_FILTER_IN(top.idx, 0));
                     t.Connect(SCH_FILTER_OUT(top.idx, 0), SCH_FILTER_IN(left.idx, 0));
                     t.Connect(SCH_FILTER_OUT(top.idx, 1), SCH_FILTER_IN(right.idx, 0));
                     t.Connect(SCH_FILTER_OUT(left.idx, 0), SCH_FILTER_IN(bottom.idx, 0));
                     t.Connect(SCH_FILTER_OUT(right.idx, 0), SCH_FILTER_IN(bottom.idx, 1));
                     Sink(t, SCH_FILTER_OUT(bottom.idx, 0));
                   },
                   nullptr, nullptr}),
    [](const ::testing::TestParamInfo<TCheckCase>& info) { return std::string(info.param.name); });

TEST_F(Sched, EveryNodeHasOneSourceAndImpossibleEdgesAreRefused)
{
  TStage& d = Demux(SchedStartCheck::Trivial(), 2);
  TStage& dec = Dec(SchedStartCheck::Trivial());
  TStage& enc = Enc(SchedStartCheck::Trivial());
  TStage& fg = Filter(SchedStartCheck::Trivial(), 1, 1);
  TStage& mux = Mux(SchedStartCheck::Trivial(), 1);
  Connect(SCH_DSTREAM(d.idx, 0), SCH_DEC_IN(dec.idx));
  Connect(SCH_DEC_OUT(dec.idx, 0), SCH_FILTER_IN(fg.idx, 0));
  Connect(SCH_FILTER_OUT(fg.idx, 0), SCH_ENC(enc.idx));
  Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));

  // A second source for each kind of node, a second sink for a graph output.
  EXPECT_THROW(sch_connect(sch, SCH_DSTREAM(d.idx, 1), SCH_DEC_IN(dec.idx)), EAssertionFailed);
  EXPECT_THROW(sch_connect(sch, SCH_DEC_OUT(dec.idx, 0), SCH_ENC(enc.idx)), EAssertionFailed);
  EXPECT_THROW(sch_connect(sch, SCH_DSTREAM(d.idx, 1), SCH_MSTREAM(mux.idx, 0)), EAssertionFailed);
  EXPECT_THROW(sch_connect(sch, SCH_DEC_OUT(dec.idx, 0), SCH_FILTER_IN(fg.idx, 0)), EAssertionFailed);
  EXPECT_THROW(sch_connect(sch, SCH_FILTER_OUT(fg.idx, 0), SCH_FILTER_IN(fg.idx, 0)), EAssertionFailed);
  // Indices out of range.
  EXPECT_THROW(sch_connect(sch, SCH_DSTREAM(d.idx, 2), SCH_DEC_IN(dec.idx)), EAssertionFailed);
  EXPECT_THROW(sch_connect(sch, SCH_DSTREAM(d.idx, 1), SCH_DEC_IN(7)), EAssertionFailed);

  for (auto edge : {std::pair{SCH_MSTREAM(mux.idx, 0), SCH_DEC_IN(dec.idx)},
                    std::pair{SCH_DSTREAM(d.idx, 1), SCH_ENC(enc.idx)},
                    std::pair{SCH_DEC_OUT(dec.idx, 0), SCH_MSTREAM(mux.idx, 0)},
                    std::pair{SCH_FILTER_IN(fg.idx, 0), SCH_ENC(enc.idx)}}) {
    try {
      sch_connect(sch, edge.first, edge.second);
      ADD_FAILURE() << "an impossible edge was accepted";
    } catch (const FFmpegException& e) {
      EXPECT_EQ(e.Message, "Never occur.");
    }
  }
}

// ---- Thread ownership -------------------------------------------------------------

// A node's own operations fail on every thread but the node's: on the test's
// thread before the start, and on another node's thread while the graph runs,
// which goes on unharmed.
TEST_F(Sched, NodeOperationsFailOffTheNodesOwnThread)
{
  TestSupport::TWatchdog watchdog(120s);
  struct TOwnedCall {
    const char* name;
    TSchedulerNodeType owner;
    std::function<int(TScheduler*, AVPacket*, AVFrame*)> call;
  };
  // Every node below is the first of its kind: index 0.
  unsigned in = 0;
  const std::vector<TOwnedCall> calls = {
      {"sch_demux_send", SCH_NODE_TYPE_DEMUX,
       [](TScheduler* s, AVPacket* p, AVFrame*) { return sch_demux_send(s, 0, p, 0); }},
      {"sch_dec_receive", SCH_NODE_TYPE_DEC,
       [](TScheduler* s, AVPacket* p, AVFrame*) { return sch_dec_receive(s, 0, p); }},
      {"sch_dec_send", SCH_NODE_TYPE_DEC,
       [](TScheduler* s, AVPacket*, AVFrame* f) { return sch_dec_send(s, 0, 0, f); }},
      {"sch_filter_receive", SCH_NODE_TYPE_FILTER_IN,
       [&in](TScheduler* s, AVPacket*, AVFrame* f) { return sch_filter_receive(s, 0, &in, f); }},
      {"sch_filter_receive_finish", SCH_NODE_TYPE_FILTER_IN,
       [](TScheduler* s, AVPacket*, AVFrame*) { return sch_filter_receive_finish(s, 0, 0); }},
      {"sch_filter_send", SCH_NODE_TYPE_FILTER_IN,
       [](TScheduler* s, AVPacket*, AVFrame* f) { return sch_filter_send(s, 0, 0, f); }},
      {"sch_filter_choke_inputs", SCH_NODE_TYPE_FILTER_IN,
       [](TScheduler* s, AVPacket*, AVFrame*) { return sch_filter_choke_inputs(s, 0); }},
      {"sch_enc_receive", SCH_NODE_TYPE_ENC,
       [](TScheduler* s, AVPacket*, AVFrame* f) { return sch_enc_receive(s, 0, f); }},
      {"sch_enc_send", SCH_NODE_TYPE_ENC, [](TScheduler* s, AVPacket* p, AVFrame*) { return sch_enc_send(s, 0, p); }},
      {"sch_mux_receive", SCH_NODE_TYPE_MUX,
       [](TScheduler* s, AVPacket* p, AVFrame*) { return sch_mux_receive(s, 0, p); }},
      {"sch_mux_receive_finish", SCH_NODE_TYPE_MUX,
       [](TScheduler* s, AVPacket*, AVFrame*) { return sch_mux_receive_finish(s, 0, 0); }},
      {"sch_mux_sub_heartbeat", SCH_NODE_TYPE_MUX,
       [](TScheduler* s, AVPacket* p, AVFrame*) { return sch_mux_sub_heartbeat(s, 0, 0, p); }},
  };
  // The calls that did not fail as they should, with what they said.
  auto OffThread = [&calls](TScheduler* s, TSchedulerNodeType own) {
    std::vector<std::string> wrong;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const TOwnedCall& c : calls) {
      if (c.owner == own) continue;
      try {
        c.call(s, pkt, frame);
        wrong.push_back(std::string(c.name) + ": no failure");
      } catch (const EAssertionFailed& e) {
        if (e.Message.find("not on the stage's own thread (FFmpegSched.cpp, line ") != 0)
          wrong.push_back(std::string(c.name) + ": " + e.Message);
      }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return wrong;
  };

  constexpr int64_t N = 20;
  std::vector<std::string> wrong_on_dec;
  TBody decode = DecBody();
  TPipeline p;
  p.demux = &Demux(DemuxBody(Plan(0, N)), 1);
  p.dec = &Dec([&](TStage& s) {
    wrong_on_dec = OffThread(s.sch, SCH_NODE_TYPE_DEC);
    return decode(s);
  });
  p.fg = &Filter(FilterBody());
  p.enc = &Enc(EncBody());
  p.mux = &Mux(MuxBody(), 1);
  Connect(SCH_DSTREAM(p.demux->idx, 0), SCH_DEC_IN(p.dec->idx));
  Connect(SCH_DEC_OUT(p.dec->idx, 0), SCH_FILTER_IN(p.fg->idx, 0));
  Connect(SCH_FILTER_OUT(p.fg->idx, 0), SCH_ENC(p.enc->idx));
  Connect(SCH_ENC(p.enc->idx), SCH_MSTREAM(p.mux->idx, 0));

  EXPECT_EQ(OffThread(sch, SCH_NODE_TYPE_NONE), std::vector<std::string>{});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(wrong_on_dec, std::vector<std::string>{});
  EXPECT_EQ(p.mux->Pts(0), Range(N));
}

// ---- Muxer start -------------------------------------------------------------------

// A muxer init that leaves a mark among what its muxer records.
int RecordingInit(void* arg)
{
  static_cast<TStage*>(arg)->Record(-100, 0);
  return 0;
}

bool InitRan(TStage& mux)
{
  for (const TRec& r : mux.Recs())
    if (r.stream == -100) return true;
  return false;
}

TEST_F(Sched, PreMuxQueuesHoldPacketsUntilTheHeaderAndDrainInDtsOrder)
{
  TestSupport::TWatchdog watchdog(120s);
  // Stream 1 runs 10 ms behind stream 0, but all of stream 0 is sent first.
  std::vector<TPlanned> plan;
  for (int k = 0; k < 10; k++) plan.push_back({0, 20 * k, 20});
  for (int k = 0; k < 10; k++) plan.push_back({1, 20 * k + 10, 20});
  TStage& demux = Demux(DemuxBody(plan), 2);
  std::atomic<bool> init_seen_by_muxer{false};
  TStage& mux = Mux(
      [&](TStage& s) {
        init_seen_by_muxer = InitRan(s);
        return MuxBody()(s);
      },
      2, {true, false}, 0, RecordingInit);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 0));
  Connect(SCH_DSTREAM(demux.idx, 1), SCH_MSTREAM(mux.idx, 1));

  ASSERT_EQ(sch_start(sch), 0);
  ASSERT_TRUE(WaitFor([&] { return demux.finished.load(); }));
  // That the muxer does not start only a stretch of time can show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(mux.started);
  EXPECT_FALSE(InitRan(mux));

  // The last stream becomes ready: the header is written on this thread,
  // then the muxer runs.
  EXPECT_EQ(sch_mux_stream_ready(sch, mux.idx, 1), 0);
  EXPECT_TRUE(InitRan(mux));
  EXPECT_EQ(WaitAndStop(), 0);
  EXPECT_TRUE(init_seen_by_muxer);

  std::vector<int64_t> got;
  for (const TRec& r : mux.Recs())
    if (r.stream >= 0) got.push_back(r.pts);
  EXPECT_EQ(got, Range(20, 10));
  EXPECT_EQ(mux.eofs, 2);
}

struct TLimitCase {
  const char* name;
  size_t data_threshold;
  int max_packets;
  int packet_size;
  int packets;
  int accepted;  // packets queued before the refusal; -1: none refused
};

void PrintTo(const TLimitCase& c, std::ostream* os) { *os << c.name; }

class SchedPreMuxLimit : public Sched, public ::testing::WithParamInterface<TLimitCase> {};

TEST_P(SchedPreMuxLimit, LimitsPacketsOnceTheDataThresholdIsPassed)
{
  TestSupport::TWatchdog watchdog(120s);
  const TLimitCase& c = GetParam();
  std::vector<TPlanned> plan = Plan(0, c.packets);
  for (TPlanned& p : plan) p.size = c.packet_size;
  TStage& demux = Demux(DemuxBody(plan), 1);
  TStage& mux = Mux(MuxBody(), 1, {false});
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 0));
  sch_mux_stream_buffering(sch, mux.idx, 0, c.data_threshold, c.max_packets);

  TLogCapture log;
  ASSERT_EQ(sch_start(sch), 0);
  ASSERT_TRUE(WaitFor([&] { return demux.finished.load(); }));
  if (c.accepted >= 0) {
    EXPECT_EQ(demux.count, c.accepted);
    EXPECT_TRUE(log.Has("SchMux", "Too many packets buffered for output stream.\n")) << log.Dump();
    EXPECT_FALSE(mux.started);
    // The muxer may still start (another stream completing its set-up) and
    // takes what was queued; the stream's end was refused too, yet the
    // stop still ends the muxer. The refusal has failed the task.
    EXPECT_EQ(sch_mux_stream_ready(sch, mux.idx, 0), 0);
    EXPECT_EQ(WaitAndStop(), AVERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(mux.Pts(0), Range(c.accepted));
  } else {
    EXPECT_EQ(demux.count, c.packets);
    EXPECT_EQ(sch_mux_stream_ready(sch, mux.idx, 0), 0);
    EXPECT_EQ(WaitAndStop(), 0);
    EXPECT_EQ(mux.Pts(0), Range(c.packets));
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedPreMuxLimit,
    ::testing::Values(
        // Past the threshold at once: the first 8 fit, no growth beyond the cap.
        TLimitCase{"CapBelowTheInitialRoom", 0, 4, 100, 20, 8},
        TLimitCase{"CapAboveTheInitialRoom", 0, 12, 100, 20, 12},
        // Doubling while below the threshold (8, 16, 32, 64), then capped.
        TLimitCase{"DoublesUntilTheThreshold", 50000, 16, 1000, 100, 64},
        TLimitCase{"BelowTheThresholdNoLimit", 1 << 20, 4, 1000, 100, -1},
        // The stream ends just as its queue reaches the cap: the end still
        // gets in, so the muxer ends once it runs.
        TLimitCase{"EndAtTheCap", 0, 8, 100, 8, -1}),
    [](const ::testing::TestParamInfo<TLimitCase>& info) { return std::string(info.param.name); });

struct TSdpCase {
  const char* name;
  int sdp_auto[2];
  const char* filename;
  bool waits;  // no muxer starts before both are ready
};

void PrintTo(const TSdpCase& c, std::ostream* os) { *os << c.name; }

class SchedSdp : public Sched, public ::testing::WithParamInterface<TSdpCase> {};

std::atomic<int> GSdpCalls{0};
std::string GSdpFile;
std::function<bool()> GSdpCheck;

int TestSdpWriter(TBaseFFmpeg*, const char* filename)
{
  GSdpCalls++;
  GSdpFile = filename ? filename : "(log)";
  return GSdpCheck && GSdpCheck() ? 0 : AVERROR(EINVAL);
}

TEST_P(SchedSdp, MuxersWaitForEachOtherOnlyForAnSdp)
{
  TestSupport::TWatchdog watchdog(120s);
  const TSdpCase& c = GetParam();
  GSdpCalls = 0;
  GSdpFile.clear();
  constexpr int64_t N = 10;
  TStage& demux = Demux(DemuxBody(Interleave({Plan(0, N), Plan(1, N)})), 2);
  std::atomic<bool> sdp_before_muxer[2] = {false, false};
  TStage* mux[2];
  for (int i = 0; i < 2; i++)
    mux[i] = &Mux(
        [&, i](TStage& s) {
          sdp_before_muxer[i] = GSdpCalls > 0;
          return MuxBody()(s);
        },
        1, {i == 0}, c.sdp_auto[i], RecordingInit);
  for (int i = 0; i < 2; i++) Connect(SCH_DSTREAM(demux.idx, i), SCH_MSTREAM(mux[i]->idx, 0));
  if (c.filename) {
    ASSERT_EQ(sch_sdp_filename(sch, c.filename), 0);
  }
  sch_set_sdp_writer(sch, TestSdpWriter);
  GSdpCheck = [&] { return InitRan(*mux[0]) && InitRan(*mux[1]); };

  ASSERT_EQ(sch_start(sch), 0);
  EXPECT_TRUE(InitRan(*mux[0]));  // its streams were ready before the start
  ASSERT_TRUE(WaitFor([&] { return demux.finished.load(); }));
  // That the muxer does not start only a stretch of time can show.
  std::this_thread::sleep_for(50ms);
  if (c.waits) {
    EXPECT_FALSE(mux[0]->started);
    EXPECT_EQ(GSdpCalls, 0);
  } else {
    EXPECT_TRUE(WaitFor([&] { return mux[0]->started.load(); }));
  }

  EXPECT_EQ(sch_mux_stream_ready(sch, mux[1]->idx, 0), 0);
  EXPECT_EQ(WaitAndStop(), 0);
  GSdpCheck = nullptr;

  EXPECT_EQ(GSdpCalls, c.waits ? 1 : 0);
  if (c.waits) {
    EXPECT_EQ(GSdpFile, c.filename ? c.filename : "(log)");
    EXPECT_TRUE(sdp_before_muxer[0]);
    EXPECT_TRUE(sdp_before_muxer[1]);
  }
  for (int i = 0; i < 2; i++) EXPECT_EQ(mux[i]->Pts(0), Range(N)) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedSdp,
                         ::testing::Values(TSdpCase{"AllOutputsRtp", {1, 1}, nullptr, true},
                                           TSdpCase{"OneOutputNotRtp", {1, 0}, nullptr, false},
                                           TSdpCase{"SdpFileNamed", {0, 0}, "out.sdp", true}),
                         [](const ::testing::TestParamInfo<TSdpCase>& info) { return std::string(info.param.name); });

// An exception from a muxer's init or from the SDP writer, raised inside
// sch_start, becomes an error of the start, and the scheduler stays stoppable.
struct TThrowCase {
  const char* name;
  bool sdp;                // the SDP writer throws; else the second muxer's init
  const char* class_name;  // of the context the exception is logged on
};

void PrintTo(const TThrowCase& c, std::ostream* os) { *os << c.name; }

class SchedStartThrow : public Sched, public ::testing::WithParamInterface<TThrowCase> {};

int ThrowingInit(void*) { throw std::runtime_error("header refused"); }
int ThrowingSdpWriter(TBaseFFmpeg*, const char*) { throw std::runtime_error("header refused"); }

TEST_P(SchedStartThrow, FailsTheStartWithABug)
{
  TestSupport::TWatchdog watchdog(60s);
  const TThrowCase& c = GetParam();
  TStage& demux = Demux(DemuxBody(Plan(0, 10)), 2);
  TStage& first = Mux(MuxBody(), 1, {}, c.sdp);
  TStage& second = Mux(MuxBody(), 1, {}, c.sdp, c.sdp ? InitOk : ThrowingInit);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(first.idx, 0));
  Connect(SCH_DSTREAM(demux.idx, 1), SCH_MSTREAM(second.idx, 0));
  if (c.sdp) sch_set_sdp_writer(sch, ThrowingSdpWriter);

  TLogCapture log;
  int ret = 0;
  EXPECT_NO_THROW(ret = sch_start(sch));
  EXPECT_EQ(ret, AVERROR_BUG);
  EXPECT_TRUE(log.Has(c.class_name, "header refused\n")) << log.Dump();

  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  EXPECT_FALSE(demux.started);
  EXPECT_FALSE(second.started);
  EXPECT_EQ(first.started.load(), first.finished.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedStartThrow,
                         ::testing::Values(TThrowCase{"MuxerInit", false, ""},
                                           TThrowCase{"SdpWriter", true, "Scheduler"}),
                         [](const ::testing::TestParamInfo<TThrowCase>& info) { return std::string(info.param.name); });

// A node that fails names its code in the pack's error text, so the same
// code reads the same in every line of the log (-1 has no text of the
// libraries).
class SchedFailure : public Sched, public ::testing::WithParamInterface<int> {};

TEST_P(SchedFailure, NamesTheCodeAsTheRestOfThePackDoes)
{
  TestSupport::TWatchdog watchdog(60s);
  const int code = GetParam();
  TStage& demux = Demux([code](TStage&) { return code; }, 1);
  TStage& mux = Mux(MuxBody(), 1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 0));
  TLogCapture log;
  EXPECT_EQ(Run(), code);
  const std::string text = print_error(code);
  int finished = 0, terminated = 0;
  for (const auto& line : log.Lines()) {
    finished += line.Text == "Task finished with error code: " + std::to_string(code) + " (" + text + ")\n";
    terminated += line.Text == "Terminating thread with return code " + std::to_string(code) + " (" + text + ")\n";
  }
  EXPECT_EQ(finished, 1) << log.Dump();
  EXPECT_EQ(terminated, 1) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Codes, SchedFailure, ::testing::Values(-1, AVERROR(EINVAL), AVERROR_INVALIDDATA),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == -1 ? std::string("minus_one") : "code_" + std::to_string(-info.param);
                         });

// ---- Balance between outputs ---------------------------------------------------------

enum TSourceKind { skDemuxers, skInternalGraphs };

struct TBalanceCase {
  const char* name;
  TSourceKind kind;
  int64_t max_lead_ms;  // tolerance, plus what is in flight between the gate and the muxer
};

void PrintTo(const TBalanceCase& c, std::ostream* os) { *os << c.name; }

class SchedBalance : public Sched, public ::testing::WithParamInterface<TBalanceCase> {};

// A fast and a slow source feed two streams of one muxer: the fast one may
// not run further ahead than the tolerance allows, and both arrive whole.
TEST_P(SchedBalance, FastSourceWaitsForTheSlowOne)
{
  TestSupport::TWatchdog watchdog(120s);
  const TBalanceCase& c = GetParam();
  constexpr int64_t N = 100;
  std::atomic<int64_t> sent[2] = {0, 0};
  std::atomic<int64_t> max_lead{0};
  auto note_sent = [&](int which) {
    const int64_t n = ++sent[which];
    if (which == 0) {
      const int64_t lead = (n - sent[1].load()) * 40;
      int64_t m = max_lead;
      while (lead > m && !max_lead.compare_exchange_weak(m, lead)) {
      }
    }
  };
  const std::chrono::microseconds delay[2] = {0us, 3000us};

  TStage& mux = Mux(MuxBody(), 2);
  for (int i = 0; i < 2; i++) {
    if (c.kind == skDemuxers) {
      TStage& d = Demux(
          [&, i](TStage& s) {
            AVPacket* pkt = av_packet_alloc();
            int ret = 0;
            for (int64_t k = 0; k < N && ret >= 0; k++) {
              // Pacing: the slow one of the two.
              if (delay[i].count()) std::this_thread::sleep_for(delay[i]);
              EngineTest::FillPacket(pkt, k);
              ret = sch_demux_send(s.sch, s.idx, pkt, 0);
              note_sent(i);
            }
            av_packet_free(&pkt);
            return ret;
          },
          1);
      Connect(SCH_DSTREAM(d.idx, 0), SCH_MSTREAM(mux.idx, i));
    } else {
      // A graph with internal sources only, scheduled directly.
      TStage& fg = Filter(
          [&, i](TStage& s) {
            AVFrame* frame = av_frame_alloc();
            int ret = 0;
            for (int64_t k = 0; k < N;) {
              unsigned in = 0;
              ret = sch_filter_receive(s.sch, s.idx, &in, frame);
              if (ret == AVERROR_EOF) break;
              if (ret != AVERROR(EAGAIN)) return AVERROR_BUG;
              // Pacing: the slow one of the two.
              if (delay[i].count()) std::this_thread::sleep_for(delay[i]);
              EngineTest::FillFrame(frame, k++);
              if ((ret = sch_filter_send(s.sch, s.idx, 0, frame)) < 0) break;
              note_sent(i);
            }
            av_frame_free(&frame);
            return ret == AVERROR_EOF ? 0 : ret;
          },
          0, 1);
      TStage& enc = Enc(EncBody());
      Connect(SCH_FILTER_OUT(fg.idx, 0), SCH_ENC(enc.idx));
      Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, i));
    }
  }

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(mux.Pts(0), Range(N));
  EXPECT_EQ(mux.Pts(1), Range(N));
  // Unscheduled, the fast source would finish four seconds ahead.
  EXPECT_LE(max_lead, c.max_lead_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedBalance,
                         ::testing::Values(TBalanceCase{"Demuxers", skDemuxers, 100 + 2 * 40},
                                           TBalanceCase{"InternalGraphs", skInternalGraphs, 100 + 7 * 40}),
                         [](const ::testing::TestParamInfo<TBalanceCase>& info) {
                           return std::string(info.param.name);
                         });

// A decoder whose output runs a second ahead of the stream copy beside it
// is held while the copy catches up: its input is parked, and still comes
// out whole and in order.
TEST_F(Sched, HeldDecoderParksItsInputAndDeliversItInOrder)
{
  TestSupport::TWatchdog watchdog(120s);
  constexpr int64_t N = 100;
  TStage& demux = Demux(DemuxBody(Plan(0, N)), 1);
  TStage& dec = Dec(DecBody(1000));
  TStage& enc = Enc(EncBody());
  TStage& mux = Mux(MuxBody(), 2);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_DEC_IN(dec.idx));
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 1));
  Connect(SCH_DEC_OUT(dec.idx, 0), SCH_ENC(enc.idx));
  Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(dec.Pts(), Range(N));
  EXPECT_EQ(mux.Pts(0), Range(N, 40, 1000));
  EXPECT_EQ(mux.Pts(1), Range(N));
}

TEST_F(Sched, StreamCopyEndFlagEndsOnlyTheCopy)
{
  TestSupport::TWatchdog watchdog(120s);
  std::vector<TPlanned> plan = Plan(0, 40);
  for (size_t i = 20; i < plan.size(); i++) plan[i].flags = DEMUX_SEND_STREAMCOPY_EOF;
  TStage& demux = Demux(DemuxBody(plan), 1);
  TStage& dec = Dec(DecBody());
  TStage& enc = Enc(EncBody());
  TStage& mux = Mux(MuxBody(), 2);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_DEC_IN(dec.idx));
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 1));
  Connect(SCH_DEC_OUT(dec.idx, 0), SCH_ENC(enc.idx));
  Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(demux.count, 40);
  EXPECT_EQ(mux.Pts(0), Range(40));
  EXPECT_EQ(mux.Pts(1), Range(20));
  EXPECT_EQ(mux.eofs, 2);
}

// ---- Flush requests ----------------------------------------------------------------

struct TFlushCase {
  const char* name;
  int64_t reply_ts[2];
  AVRational reply_tb[2];
  int64_t want_ts;
  AVRational want_tb;
};

void PrintTo(const TFlushCase& c, std::ostream* os) { *os << c.name; }

class SchedFlush : public Sched, public ::testing::WithParamInterface<TFlushCase> {};

// A decoder that answers each flush packet with a fixed end timestamp.
TBody FlushingDecBody(int64_t reply_ts, AVRational reply_tb)
{
  return [=](TStage& s) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int ret;
    while ((ret = sch_dec_receive(s.sch, s.idx, pkt)) >= 0) {
      if (!pkt->data && !pkt->side_data_elems) {
        s.eofs++;  // flushes seen
        av_packet_unref(pkt);
        pkt->pts = reply_ts;
        pkt->time_base = reply_tb;
        continue;
      }
      s.Record(0, pkt->pts);
      EngineTest::FillFrame(frame, pkt->pts / 40);
      av_packet_unref(pkt);
      if ((ret = sch_dec_send(s.sch, s.idx, 0, frame)) < 0) break;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  };
}

TEST_P(SchedFlush, RequestReturnsTheLatestEndTimestampOfItsDecoders)
{
  TestSupport::TWatchdog watchdog(60s);
  const TFlushCase& c = GetParam();
  int64_t got_ts = 0;
  AVRational got_tb{0, 0};
  int flush_ret = 1;
  TStage& demux = Demux(
      [&](TStage& s) {
        AVPacket* pkt = av_packet_alloc();
        int ret = 0;
        for (int round = 0; round < 2 && ret >= 0; round++) {
          for (int64_t k = 0; k < 3 && ret >= 0; k++)
            for (int st = 0; st < 2 && ret >= 0; st++) {
              EngineTest::FillPacket(pkt, round * 3 + k, st);
              ret = sch_demux_send(s.sch, s.idx, pkt, 0);
            }
          if (round == 0) {
            pkt->stream_index = -1;  // a blank packet: the flush request
            flush_ret = sch_demux_send(s.sch, s.idx, pkt, 0);
            got_ts = pkt->pts;
            got_tb = pkt->time_base;
          }
        }
        av_packet_free(&pkt);
        return ret;
      },
      2);
  TStage& mux = Mux(MuxBody(), 2);
  TStage* dec[2];
  for (int i = 0; i < 2; i++) {
    dec[i] = &Dec(FlushingDecBody(c.reply_ts[i], c.reply_tb[i]), 1);
    TStage& enc = Enc(EncBody());
    Connect(SCH_DSTREAM(demux.idx, i), SCH_DEC_IN(dec[i]->idx));
    Connect(SCH_DEC_OUT(dec[i]->idx, 0), SCH_ENC(enc.idx));
    Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, i));
  }

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(flush_ret, 0);
  EXPECT_EQ(got_ts, c.want_ts);
  if (c.want_ts != NOPTS) {
    EXPECT_EQ(av_cmp_q(got_tb, c.want_tb), 0);
  }
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(dec[i]->eofs, 1);
    EXPECT_EQ(dec[i]->Pts(), Range(6));
    EXPECT_EQ(mux.Pts(i), Range(6));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedFlush,
    ::testing::Values(
        // 10 s in tenths against 9.5 s in milliseconds, either way round.
        TFlushCase{"FirstIsLater", {100, 9500}, {{1, 10}, {1, 1000}}, 100, {1, 10}},
        TFlushCase{"SecondIsLater", {9500, 100}, {{1, 1000}, {1, 1}}, 100, {1, 1}},
        TFlushCase{"MissingNeverWins", {NOPTS, 5}, {{1, 1}, {1, 1}}, 5, {1, 1}},
        TFlushCase{"KnownIsKept", {5, NOPTS}, {{1, 1}, {1, 1}}, 5, {1, 1}},
        TFlushCase{"NoneKnown", {NOPTS, NOPTS}, {{1, 1}, {1, 1}}, NOPTS, {0, 1}}),
    [](const ::testing::TestParamInfo<TFlushCase>& info) { return std::string(info.param.name); });

// ---- Pause ---------------------------------------------------------------------------

TEST_F(Sched, PauseHoldsSourcesAndWaitUntilReleased)
{
  TestSupport::TWatchdog watchdog(120s);
  constexpr int64_t N = 200;
  TStage& demux = Demux(DemuxBody(Plan(0, N), 1000us), 1);
  TStage& mux = Mux(MuxBody(), 1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 0));
  ASSERT_EQ(sch_start(sch), 0);

  ASSERT_TRUE(WaitFor([&] { return demux.count >= 10; }));
  sch_pause(sch, 1);
  WaitHeldAtTheGate();
  const int64_t held_at = demux.count;
  // That nothing more comes only a stretch of time can show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(demux.count, held_at);

  // A wait of 50 ms lasts as long as the pause, and no longer.
  auto waited = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    int64_t ts;
    sch_wait(sch, 50000, &ts);
    return std::chrono::steady_clock::now() - t0;
  });
  EXPECT_EQ(waited.wait_for(400ms), std::future_status::timeout);
  sch_pause(sch, 0);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_GE(waited.get(), 300ms);  // far beyond its period

  EXPECT_EQ(WaitAndStop(), 0);
  EXPECT_EQ(mux.Pts(0), Range(N));
}

TEST_F(Sched, StopWhilePausedEndsEveryThread)
{
  TestSupport::TWatchdog watchdog(60s);
  TStage& demux = Demux(DemuxBody(Plan(0, 100000), 100us), 1);
  TStage& dec = Dec(DecBody());
  TStage& enc = Enc(EncBody());
  TStage& mux = Mux(MuxBody(), 1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_DEC_IN(dec.idx));
  Connect(SCH_DEC_OUT(dec.idx, 0), SCH_ENC(enc.idx));
  Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));
  ASSERT_EQ(sch_start(sch), 0);
  ASSERT_TRUE(WaitFor([&] { return mux.count >= 5; }));
  sch_pause(sch, 1);
  WaitHeldAtTheGate();

  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  for (TStage* s : {&demux, &dec, &enc, &mux}) EXPECT_TRUE(s->finished);
  EXPECT_LT(demux.count, 100000);
  // Whatever got out before the stop is whole and in order.
  EXPECT_EQ(mux.Pts(0), Range(mux.count));
}

// A stage that pauses the task itself (the encoder in step mode) closes the
// gate only if nobody changed it after it looked.
TEST_F(Sched, StageClosesThePauseGateOnlyIfNobodyChangedItSince)
{
  TestSupport::TWatchdog watchdog(60s);
  TStage& demux = Demux(DemuxBody(Plan(0, 100000), 500us), 1);
  TStage& mux = Mux(MuxBody(), 1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 0));
  EXPECT_EQ(sch_pause_close(sch, sch_pause_version(sch, 0)), 0) << "not running yet";
  ASSERT_EQ(sch_start(sch), 0);
  ASSERT_TRUE(WaitFor([&] { return demux.count >= 5; }));

  const unsigned open = sch_pause_version(sch, 1);  // open: no wait
  EXPECT_EQ(sch_pause_close(sch, open), 1);
  EXPECT_EQ(sch_pause_close(sch, open), 0);
  WaitHeldAtTheGate();
  const int64_t held_at = demux.count;
  // That nothing more comes only a stretch of time can show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(demux.count, held_at);

  auto wait_open = [&] { return std::async(std::launch::async, [&] { return sch_pause_version(sch, 1); }); };
  auto waiter = wait_open();
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  sch_pause(sch, 0);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  const unsigned opened = waiter.get();
  EXPECT_NE(opened, open);

  // An opening that came after the version was taken stays.
  sch_pause(sch, 0);
  EXPECT_EQ(sch_pause_close(sch, opened), 0);
  EXPECT_TRUE(WaitFor([&] { return demux.count > held_at + 5; }));

  // A stop releases a stage waiting at the closed gate.
  EXPECT_EQ(sch_pause_close(sch, sch_pause_version(sch, 0)), 1);
  auto stopped = wait_open();
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mux.Pts(0), Range(mux.count));
}

// ---- Waiting ---------------------------------------------------------------------------

// Time-outs so long that they mean "until the end".
struct TWaitCase {
  const char* name;
  uint64_t timeout_us;
};

void PrintTo(const TWaitCase& c, std::ostream* os) { *os << c.name; }

class SchedWaitUntilTheEnd : public Sched, public ::testing::WithParamInterface<TWaitCase> {};

TEST_P(SchedWaitUntilTheEnd, ReturnsOnceEveryMuxerHasFinished)
{
  TestSupport::TWatchdog watchdog(60s);
  constexpr int64_t N = 50;
  TStage& demux = Demux(DemuxBody(Plan(0, N), 2000us), 1);
  TStage& mux = Mux(MuxBody(), 1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_MSTREAM(mux.idx, 0));
  ASSERT_EQ(sch_start(sch), 0);

  int64_t ts = 0;
  EXPECT_EQ(sch_wait(sch, GetParam().timeout_us, &ts), 1);
  EXPECT_EQ(mux.count, N);
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  EXPECT_EQ(mux.Pts(0), Range(N));
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedWaitUntilTheEnd,
                         ::testing::Values(TWaitCase{"Uint64Max", UINT64_MAX}, TWaitCase{"Int64Max", INT64_MAX},
                                           TWaitCase{"ASecondLessThanInt64Max", INT64_MAX - 1000000}),
                         [](const ::testing::TestParamInfo<TWaitCase>& info) { return std::string(info.param.name); });

// Two inputs into one output: the first ends 40 ms later in time than the
// second but finishes first (the second is slow). The progress time never
// steps back when the leading stream finishes and a later one leads.
TEST_F(Sched, ProgressTimeNeverStepsBack)
{
  TestSupport::TWatchdog watchdog(60s);
  TStage& fast = Demux(DemuxBody(Plan(0, 26)), 1);
  TStage& slow = Demux(DemuxBody(Plan(0, 25), 30ms), 1);
  TStage& mux = Mux(MuxBody(), 2);
  Connect(SCH_DSTREAM(fast.idx, 0), SCH_MSTREAM(mux.idx, 0));
  Connect(SCH_DSTREAM(slow.idx, 0), SCH_MSTREAM(mux.idx, 1));
  ASSERT_EQ(sch_start(sch), 0);

  std::vector<int64_t> times;
  int64_t ts = AV_NOPTS_VALUE;
  while (!sch_wait(sch, 5000, &ts))
    if (ts != AV_NOPTS_VALUE) times.push_back(ts);
  EXPECT_EQ(sch_stop(sch, nullptr), 0);
  ASSERT_FALSE(times.empty());
  for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i], times[i - 1]) << "report " << i;
  EXPECT_EQ(mux.Pts(0), Range(26, 40));
  EXPECT_EQ(mux.Pts(1), Range(25, 40));
}

// ---- Encoders -----------------------------------------------------------------------

// What an encoder's open callback saw: the thread and whether the frame
// had data, per call.
struct TOpenLog {
  std::mutex lock;
  std::vector<std::pair<std::thread::id, bool>> calls;
};

int RecordingOpen(void* arg, const AVFrame* frame)
{
  TOpenLog& log = *static_cast<TOpenLog*>(static_cast<TStage*>(arg)->aux);
  std::lock_guard<std::mutex> l(log.lock);
  log.calls.push_back({std::this_thread::get_id(), frame->buf[0] != nullptr});
  return 0;
}

TEST_F(Sched, EncoderOpensOnTheThreadOfItsFirstFrame)
{
  TestSupport::TWatchdog watchdog(60s);
  constexpr int64_t N = 20;
  TStage& demux = Demux(DemuxBody(Plan(0, 1)), 1);
  TStage& dec = Dec([&](TStage& s) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int ret = sch_dec_receive(s.sch, s.idx, pkt);
    av_packet_unref(pkt);
    // Parameters first, then frames with data.
    EngineTest::FillFrame(frame, -1);
    ret = sch_dec_send(s.sch, s.idx, 0, frame);
    for (int64_t k = 0; k < N && ret >= 0; k++) {
      EngineTest::FillFrame(frame, k);
      frame->buf[0] = av_buffer_alloc(16);
      frame->data[0] = frame->buf[0]->data;
      ret = sch_dec_send(s.sch, s.idx, 0, frame);
    }
    while (sch_dec_receive(s.sch, s.idx, pkt) >= 0) av_packet_unref(pkt);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret;
  });
  TOpenLog opens;
  TStage& enc = Enc(EncBody(), RecordingOpen);
  enc.aux = &opens;
  TStage& mux = Mux(MuxBody(), 1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_DEC_IN(dec.idx));
  Connect(SCH_DEC_OUT(dec.idx, 0), SCH_ENC(enc.idx));
  Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));

  EXPECT_EQ(Run(), 0);
  // Once, on the decoder's thread, with the parameters-only frame, which
  // went no further.
  ASSERT_EQ(opens.calls.size(), 1u);
  EXPECT_EQ(opens.calls[0].first, dec.tid);
  EXPECT_FALSE(opens.calls[0].second);
  EXPECT_EQ(enc.Pts(), Range(N));
  for (const TRec& r : enc.Recs()) EXPECT_NE(r.data, nullptr);
  EXPECT_EQ(mux.Pts(0), Range(N));
}

// ---- Encoders fed through a sync queue ------------------------------------------------

struct TSqCase {
  const char* name;
  int limiting[2];
  uint64_t max_frames[2];
  int64_t packets[2];
  int64_t expect[2];
  unsigned seed;
};

void PrintTo(const TSqCase& c, std::ostream* os) { *os << c.name; }

class SchedSyncQueue : public Sched, public ::testing::WithParamInterface<TSqCase> {};

// Two decoders feed two encoders in step through one sync queue; the
// decoders pause at random so frames of both meet in the queue from either
// thread.
TEST_P(SchedSyncQueue, KeepsEncodersInStepAndEndsThemTogether)
{
  TestSupport::TWatchdog watchdog(120s);
  const TSqCase& c = GetParam();
  TStage& demux = Demux(DemuxBody(Interleave({Plan(0, c.packets[0]), Plan(1, c.packets[1])})), 2);
  TStage& mux = Mux(MuxBody(), 2);
  const int sq = sch_add_sq_enc(sch, 10000000, nullptr);
  ASSERT_EQ(sq, 0);
  TStage* enc[2];
  for (int i = 0; i < 2; i++) {
    std::mt19937 rng(c.seed + i);
    TStage& dec = Dec([i, seed = c.seed](TStage& s) {
      std::mt19937 r(seed * 7 + i);
      AVPacket* pkt = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      int ret;
      while ((ret = sch_dec_receive(s.sch, s.idx, pkt)) >= 0) {
        EngineTest::FillFrame(frame, pkt->pts / 40);
        av_packet_unref(pkt);
        // Seeded jitter, so that the threads interleave differently.
        if (r() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 500));
        if ((ret = sch_dec_send(s.sch, s.idx, 0, frame)) < 0) break;
      }
      av_packet_free(&pkt);
      av_frame_free(&frame);
      return ret == AVERROR_EOF ? 0 : ret;
    });
    enc[i] = &Enc(EncBody());
    Connect(SCH_DSTREAM(demux.idx, i), SCH_DEC_IN(dec.idx));
    Connect(SCH_DEC_OUT(dec.idx, 0), SCH_ENC(enc[i]->idx));
    Connect(SCH_ENC(enc[i]->idx), SCH_MSTREAM(mux.idx, i));
    ASSERT_EQ(sch_sq_add_enc(sch, sq, enc[i]->idx, c.limiting[i], c.max_frames[i]), 0);
  }

  EXPECT_EQ(Run(), 0);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE("encoder " + std::to_string(i));
    EXPECT_EQ(enc[i]->Pts(), Range(c.expect[i]));
    EXPECT_EQ(mux.Pts(i), Range(c.expect[i]));
  }
  EXPECT_EQ(mux.eofs, 2);
}

constexpr uint64_t kNoLimit = INT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedSyncQueue,
    ::testing::Values(
        // The output ends with its shorter limiting stream.
        TSqCase{"ShortestEnds1", {1, 1}, {kNoLimit, kNoLimit}, {50, 100}, {50, 50}, 1},
        TSqCase{"ShortestEnds2", {1, 1}, {kNoLimit, kNoLimit}, {120, 40}, {40, 40}, 2},
        TSqCase{"ShortestEnds3", {1, 1}, {kNoLimit, kNoLimit}, {70, 90}, {70, 70}, 3},
        // A frame limit on one stream leaves the other alone.
        TSqCase{"FrameLimit", {0, 0}, {kNoLimit, 30}, {50, 100}, {50, 30}, 4}),
    [](const ::testing::TestParamInfo<TSqCase>& info) { return std::string(info.param.name); });

// ---- Freeing ---------------------------------------------------------------------------

TEST_F(Sched, FreeingAGraphThatNeverRanReleasesEverything)
{
  TStage& demux = Demux(SchedStartCheck::Trivial(), 1);
  TStage& dec = Dec(SchedStartCheck::Trivial(), 1);
  TStage& enc = Enc(SchedStartCheck::Trivial());
  TStage& fg = Filter(SchedStartCheck::Trivial(), 1, 1);
  TStage& mux = Mux(SchedStartCheck::Trivial(), 1);
  Connect(SCH_DSTREAM(demux.idx, 0), SCH_DEC_IN(dec.idx));
  Connect(SCH_DEC_OUT(dec.idx, 0), SCH_FILTER_IN(fg.idx, 0));
  Connect(SCH_FILTER_OUT(fg.idx, 0), SCH_ENC(enc.idx));
  Connect(SCH_ENC(enc.idx), SCH_MSTREAM(mux.idx, 0));
  ASSERT_EQ(sch_add_sq_enc(sch, 1000000, nullptr), 0);
  ASSERT_EQ(sch_sq_add_enc(sch, 0, enc.idx, 1, 10), 0);
  ASSERT_EQ(sch_mux_sub_heartbeat_add(sch, mux.idx, 0, dec.idx), 0);
  ASSERT_EQ(sch_sdp_filename(sch, "never.sdp"), 0);
  AVFrame* cmd = av_frame_alloc();
  cmd->buf[0] = av_buffer_alloc(8);
  EXPECT_EQ(sch_filter_command(sch, fg.idx, cmd), 0);  // queued, never taken
  av_frame_free(&cmd);
  EXPECT_EQ(sch_stop(sch, nullptr), 0);  // not started: nothing to stop
  sch_free(&sch);
  EXPECT_EQ(sch, nullptr);
  sch_free(&sch);
}

// A retired graph is never started, stopped or ended.
TEST_F(Sched, RemovedFilterGraphIsSkipped)
{
  TestSupport::TWatchdog watchdog(60s);
  TStage& unused = Filter([](TStage&) { return AVERROR_BUG; }, 0, 1);
  sch_remove_filtergraph(sch, unused.idx);
  TPipeline p = BuildPipeline(*this, 20);
  EXPECT_EQ(Run(), 0);
  EXPECT_FALSE(unused.started);
  EXPECT_EQ(p.mux->Pts(0), Range(20));
  AVFrame* cmd = av_frame_alloc();
  EXPECT_EQ(sch_filter_command(sch, unused.idx, cmd), AVERROR_EOF);
  av_frame_free(&cmd);
}

} // namespace
} // namespace Mediora
