// Throughput and latency of the scheduler itself: a five-stage graph
// (demuxer -> decoder -> filter graph -> encoder -> muxer) whose stages do no
// work but pass each item on. Reports items per second through the whole
// graph and the mean time from the demuxer's send to the muxer's receive.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

struct TGraph;

// A stage's task argument; begins with its (absent) log class.
struct TNode {
  // av_log reads the first pointer of a context as its AVClass, so this member has to stay first;
  // null means the node has no class.
  const AVClass* class_ = nullptr;
  TGraph* graph = nullptr;
  unsigned idx = 0;
};

struct TGraph {
  TScheduler* sch = nullptr;
  int64_t items = 0;
  TNode demux, dec, fg, enc, mux;
  // The muxer's thread adds to both counters; RunGraph and the benchmark read them from the
  // calling thread.
  std::atomic<int64_t> latency_sum{0};
  std::atomic<int64_t> received{0};
};

int DemuxThread(void* arg)
{
  TNode& n = *static_cast<TNode*>(arg);
  AVPacket* pkt = av_packet_alloc();
  int ret = 0;
  for (int64_t i = 0; i < n.graph->items && ret >= 0; i++) {
    // av_new_packet resets the packet's fields, so the timestamps and pos have to be set after it.
    ret = av_new_packet(pkt, 1);
    if (ret < 0) break;
    pkt->pts = pkt->dts = i;
    pkt->duration = 1;
    pkt->time_base = AVRational{1, 1000};
    pkt->pos = av_gettime_relative();  // carries the send time through the graph
    ret = sch_demux_send(n.graph->sch, n.idx, pkt, 0);
  }
  av_packet_free(&pkt);
  // An end or exit code from the send means that the graph takes no more packets. It counts as
  // success here, so a short run shows up only in RunGraph's item count.
  return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
}

int DecThread(void* arg)
{
  TNode& n = *static_cast<TNode*>(arg);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int ret;
  while ((ret = sch_dec_receive(n.graph->sch, n.idx, pkt)) >= 0) {
    frame->pts = pkt->pts;
    frame->pkt_duration = pkt->duration;
    frame->time_base = pkt->time_base;
    // The frame gets no data buffers, only timing; pkt_pos takes the send time on until EncThread
    // puts it back into a packet's pos.
    frame->pkt_pos = pkt->pos;
    av_packet_unref(pkt);
    if ((ret = sch_dec_send(n.graph->sch, n.idx, 0, frame)) < 0) break;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  return ret == AVERROR_EOF ? 0 : ret;
}

int FilterThread(void* arg)
{
  TNode& n = *static_cast<TNode*>(arg);
  AVFrame* frame = av_frame_alloc();
  int ret;
  for (;;) {
    unsigned in = 0;
    if ((ret = sch_filter_receive(n.graph->sch, n.idx, &in, frame)) < 0) break;
    if ((ret = sch_filter_send(n.graph->sch, n.idx, 0, frame)) < 0) break;
  }
  av_frame_free(&frame);
  return ret == AVERROR_EOF ? 0 : ret;
}

int EncThread(void* arg)
{
  TNode& n = *static_cast<TNode*>(arg);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  int ret;
  while ((ret = sch_enc_receive(n.graph->sch, n.idx, frame)) >= 0) {
    if ((ret = av_new_packet(pkt, 1)) < 0) break;
    pkt->pts = pkt->dts = frame->pts;
    pkt->duration = frame->pkt_duration;
    pkt->time_base = frame->time_base;
    pkt->pos = frame->pkt_pos;
    av_frame_unref(frame);
    if ((ret = sch_enc_send(n.graph->sch, n.idx, pkt)) < 0) break;
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return ret == AVERROR_EOF ? 0 : ret;
}

int MuxThread(void* arg)
{
  TNode& n = *static_cast<TNode*>(arg);
  AVPacket* pkt = av_packet_alloc();
  int ret;
  for (;;) {
    ret = sch_mux_receive(n.graph->sch, n.idx, pkt);
    // The end code comes with a stream index: zero or above means that one stream has ended and
    // the loop goes on, negative means that all have.
    if (ret == AVERROR_EOF) {
      if (pkt->stream_index < 0) break;
      continue;
    }
    if (ret < 0) break;
    // Both clock values are in microseconds: a packet sent at 1,000,000 and received at 1,000,250
    // adds 250.
    n.graph->latency_sum += av_gettime_relative() - pkt->pos;
    n.graph->received++;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return ret == AVERROR_EOF ? 0 : ret;
}

int MuxInit(void*) { return 0; }

// Builds the graph, runs it to the end as a task's conversion loop does, and
// frees it. False when anything failed.
bool RunGraph(TGraph& g)
{
  g.sch = sch_alloc(nullptr);
  if (!g.sch) return false;
  // The stage threads follow these pointers and read idx, so both are filled in before sch_start.
  for (TNode* n : {&g.demux, &g.dec, &g.fg, &g.enc, &g.mux}) n->graph = &g;
  g.demux.idx = sch_add_demux(g.sch, DemuxThread, &g.demux);
  sch_add_demux_stream(g.sch, g.demux.idx);
  g.dec.idx = sch_add_dec(g.sch, DecThread, &g.dec, 0);
  g.fg.idx = sch_add_filtergraph(g.sch, 1, 1, FilterThread, &g.fg);
  g.enc.idx = sch_add_enc(g.sch, EncThread, &g.enc, nullptr);
  g.mux.idx = sch_add_mux(g.sch, MuxThread, MuxInit, &g.mux, 0, 0);
  sch_add_mux_stream(g.sch, g.mux.idx);
  sch_mux_stream_buffering(g.sch, g.mux.idx, 0, 52428800, 128);
  sch_mux_stream_ready(g.sch, g.mux.idx, 0);
  // The && chain stops at the first failed connection, so the threads start only on a fully
  // connected graph.
  bool ok = sch_connect(g.sch, SCH_DSTREAM(g.demux.idx, 0), SCH_DEC_IN(g.dec.idx)) == 0 &&
            sch_connect(g.sch, SCH_DEC_OUT(g.dec.idx, 0), SCH_FILTER_IN(g.fg.idx, 0)) == 0 &&
            sch_connect(g.sch, SCH_FILTER_OUT(g.fg.idx, 0), SCH_ENC(g.enc.idx)) == 0 &&
            sch_connect(g.sch, SCH_ENC(g.enc.idx), SCH_MSTREAM(g.mux.idx, 0)) == 0 && sch_start(g.sch) == 0;
  if (ok) {
    int64_t ts;
    // sch_wait returns zero at each timeout of 500,000 microseconds and nonzero once the run is
    // over, so the body has nothing to do.
    while (!sch_wait(g.sch, 500000, &ts)) {
    }
    // Stopping comes first, so the muxer's count is final when compared; 19,999 of 20,000 items
    // makes the run fail.
    ok = sch_stop(g.sch, nullptr) == 0 && g.received == g.items;
  }
  sch_free(&g.sch);
  return ok;
}

void BM_FiveStageGraph(benchmark::State& state)
{
  if (!QxLoader || !QxLoader->Load(CFFmpegLibraries)) {
    state.SkipWithError("the FFmpeg libraries could not be loaded");
    return;
  }
  const int64_t items = state.range(0);
  int64_t latency_sum = 0, received = 0;
  for (auto _ : state) {
    // A fresh graph per iteration starts the counters at zero, and it outlives the scheduler that
    // points into its nodes, as RunGraph frees that before returning.
    TGraph g;
    g.items = items;
    if (!RunGraph(g)) {
      state.SkipWithError("the graph failed");
      return;
    }
    latency_sum += g.latency_sum;
    received += g.received;
  }
  state.SetItemsProcessed(received);
  // Three iterations of 20,000 items with a latency sum of 15,000,000 give 250 microseconds.
  state.counters["mean_latency_us"] = received ? static_cast<double>(latency_sum) / received : 0.0;
}

// Real time is used because the work runs on the stages' threads while the calling thread mostly
// waits.
BENCHMARK(BM_FiveStageGraph)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace Mediora
