#include "Mediora/Engine/FFmpegSched.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Engine/QxSyncQueue.h"
#include "Mediora/Engine/QxThreadQueue.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/w32pthreads.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;

namespace {

// Output time a stream may run ahead of the slowest unfinished one.
constexpr int64_t SCHEDULE_TOLERANCE = 100 * 1000;

constexpr unsigned DEFAULT_PACKET_THREAD_QUEUE_SIZE = 8;
constexpr unsigned DEFAULT_FRAME_THREAD_QUEUE_SIZE = 2;

enum TQueueType { QUEUE_PACKETS, QUEUE_FRAMES };

enum TSchedulerState { SCH_STATE_UNINIT, SCH_STATE_STARTED, SCH_STATE_STOPPED };

// Flags of unchoke_for_stream: which kinds of source a walk may release.
constexpr unsigned UNCHOKE_DEMUX = 1;
constexpr unsigned UNCHOKE_FILTER = 2;  // a graph that asked to be scheduled directly
constexpr unsigned UNCHOKE_DEC = 4;
constexpr unsigned UNCHOKE_ALL = UNCHOKE_DEMUX | UNCHOKE_FILTER | UNCHOKE_DEC;

// ---- Owners of library objects -----------------------------------------------

struct TPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct TFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct TQueueFree {
  void operator()(TThreadQueue* q) const { tq_free(&q); }
};
struct TContainerFifoFree {
  void operator()(AVContainerFifo* f) const { av_container_fifo_free(&f); }
};
struct TMsgQueueFree {
  void operator()(AVThreadMessageQueue* q) const { av_thread_message_queue_free(&q); }
};
struct TSyncQueueFree {
  void operator()(TSyncQueue* q) const { sq_free(&q); }
};
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TQueuePtr = std::unique_ptr<TThreadQueue, TQueueFree>;
using TContainerFifoPtr = std::unique_ptr<AVContainerFifo, TContainerFifoFree>;
using TMsgQueuePtr = std::unique_ptr<AVThreadMessageQueue, TMsgQueueFree>;
using TSyncQueuePtr = std::unique_ptr<TSyncQueue, TSyncQueueFree>;

// ---- Locks ---------------------------------------------------------------------

struct TPthreadMutex {
  pthread_mutex_t m;
  TPthreadMutex() { pthread_mutex_init(m); }
  ~TPthreadMutex() { pthread_mutex_destroy(m); }
  TPthreadMutex(const TPthreadMutex&) = delete;
  TPthreadMutex& operator=(const TPthreadMutex&) = delete;
};

struct TCond {
  pthread_cond_t c;
  TCond() { pthread_cond_init(c); }
  ~TCond() { pthread_cond_destroy(c); }
  TCond(const TCond&) = delete;
  TCond& operator=(const TCond&) = delete;
  void Wait(TPthreadMutex& mutex) { pthread_cond_wait(c, mutex.m); }
  void Signal() { pthread_cond_signal(c); }
  void Broadcast() { pthread_cond_broadcast(c); }
};

class TGuard {
public:
  explicit TGuard(TPthreadMutex& mutex) : FMutex(mutex) { pthread_mutex_lock(FMutex.m); }
  ~TGuard() { pthread_mutex_unlock(FMutex.m); }
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;

private:
  TPthreadMutex& FMutex;
};

// Releases a held lock for the length of a scope.
class TUnguard {
public:
  explicit TUnguard(TPthreadMutex& mutex) : FMutex(mutex) { pthread_mutex_unlock(FMutex.m); }
  ~TUnguard() { pthread_mutex_lock(FMutex.m); }
  TUnguard(const TUnguard&) = delete;
  TUnguard& operator=(const TUnguard&) = delete;

private:
  TPthreadMutex& FMutex;
};

// ---- Log contexts ----------------------------------------------------------------

// Every node record begins with one: its class names the node kind, and the
// stage's own record is its parent, so the stage's prefix comes first.
struct TSchLog {
  const AVClass* class_ = nullptr;
  void* parent = nullptr;
};

const char* sch_item_name(void* ctx) { return (*static_cast<const AVClass**>(ctx))->class_name; }

constexpr AVClass make_class(const char* name, int parent_offset)
{
  AVClass c{};
  c.class_name = name;
  c.item_name = sch_item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  c.parent_log_context_offset = parent_offset;
  return c;
}

const AVClass sch_class = make_class("Scheduler", 0);
const AVClass sch_demux_class = make_class("SchDemux", offsetof(TSchLog, parent));
const AVClass sch_dec_class = make_class("SchDec", offsetof(TSchLog, parent));
const AVClass sch_enc_class = make_class("SchEnc", offsetof(TSchLog, parent));
const AVClass sch_mux_class = make_class("SchMux", offsetof(TSchLog, parent));
const AVClass sch_fg_class = make_class("SchFilterGraph", offsetof(TSchLog, parent));

int err_merge(int err0, int err1)
{
  if ((err0 >= 0 || err0 == AVERROR_EOF) && err1 < 0) return err1;
  return err0 < 0 ? err0 : (err1 < 0 ? err1 : 0);
}

// ---- Node records ----------------------------------------------------------------
//
// Fields are fixed once sch_start has run unless said otherwise. "node
// thread" fields belong to the thread of that node (or, before it starts and
// after it ends, to the conversion thread).

// Choke gate of a demuxer, decoder or filter graph. `choked` is written
// under `lock` (by the schedule update, under schedule_lock too) and read by
// the node's thread; choked_prev and choked_next are scratch of the schedule
// update (schedule_lock).
struct TSchWaiter {
  TPthreadMutex lock;
  TCond cond;
  std::atomic<int> choked{0};
  int choked_prev = 0;
  int choked_next = 0;
};

struct TSchTask {
  TScheduler* parent = nullptr;  // nil: never set up, or retired
  TSchedulerNode node;
  TSchThreadFunc func = nullptr;
  void* func_arg = nullptr;
  pthread_t thread;
  std::atomic<int> thread_running{0};
};

struct TSchDemuxStream {
  std::vector<TSchedulerNode> dst;
  std::vector<uint8_t> dst_finished;  // node thread
};

struct TSchDemux {
  TSchLog log;
  std::vector<TSchDemuxStream> streams;
  TSchTask task;
  TSchWaiter waiter;
  TPacketPtr send_pkt;  // node thread: extra references for fan-out
  int task_exited = 0;  // schedule_lock
};

struct TSchDecOutput {
  std::vector<TSchedulerNode> dst;
  std::vector<uint8_t> dst_finished;  // node thread
};

// A decoder's end-timestamp reply to a flush packet.
struct TSchTimestamp {
  int64_t ts;
  AVRational tb;
};

struct TSchDec {
  TSchLog log;
  TSchedulerNode src;
  std::vector<TSchDecOutput> outputs;
  TSchTask task;
  TSchWaiter waiter;
  TQueuePtr queue;
  TMsgQueuePtr queue_end_ts;  // only for decoders that report end timestamps
  int expect_end_ts = 0;      // node thread
  TFramePtr send_frame;       // node thread
  TContainerFifoPtr overflow; // node thread: input taken while choked
};

// One item waiting to leave an encoder sync queue: a frame for the encoder
// in slot `slot`, or (frame nil) the end of every encoder of the queue.
struct TSchSqItem {
  unsigned slot;
  AVFrame* frame;
};

// Frames leave the sync queue in the order it releases them, but are handed
// to the encoders without holding `lock`: the thread that finds no one
// sending becomes the sender and empties `outbound` (its own frames and
// those others add meanwhile); the others wait until their frames have gone.
struct TSchSyncQueue {
  TPthreadMutex lock;
  TCond cond;
  TSyncQueuePtr sq;   // lock
  TFramePtr frame;    // lock: receives what sq releases
  std::vector<unsigned> enc_idx;
  int have_limiting = 0;            // a stream may hold the others back (building only)
  std::deque<TSchSqItem> outbound;  // lock
  uint64_t nb_pushed = 0;           // lock: items ever put into outbound
  uint64_t nb_done = 0;             // lock: items handed on (or dropped)
  int sending = 0;                  // lock
  int closed = 0;                   // lock: the end of all encoders is on its way
  int err = 0;                      // lock: a failure that ended the queue
  // lock: blank frames kept from items handed on, for the next ones, so
  // that a stream of small frames does not allocate one per frame.
  AVFrame* spare[4] = {};
  unsigned nb_spare = 0;

  ~TSchSyncQueue()
  {
    for (TSchSqItem& item : outbound) av_frame_free(&item.frame);
    for (unsigned i = 0; i < nb_spare; i++) av_frame_free(&spare[i]);
  }
};

struct TSchEnc {
  TSchLog log;
  TSchedulerNode src;
  std::vector<TSchedulerNode> dst;
  std::vector<uint8_t> dst_finished;  // node thread
  int sq_idx[2] = {-1, -1};           // sync queue and its stream, or -1
  Tenc_open_cb open_cb = nullptr;
  int opened = 0;                     // the source's thread
  TSchTask task;
  TQueuePtr queue;
  int in_finished = 0;  // the thread that sends to it (the sync queue's sender for queued encoders)
  TPacketPtr send_pkt;  // node thread
};

struct TPreMuxQueue {
  AVFifo* fifo = nullptr;  // of AVPacket*; nil entry: the stream's end
  int max_packets = 0;
  size_t data_size = 0;
  size_t data_threshold = 0;
};

struct TSchMuxStream {
  TSchedulerNode src;
  std::vector<unsigned> sub_heartbeat_dst;
  TPreMuxQueue pre_mux_queue;            // mux_ready_lock
  int init_eof = 0;                      // written by the drain before mux_started
  int64_t last_dts = AV_NOPTS_VALUE;     // schedule_lock
  // schedule_lock: the end of what its encoder's stream has put into an
  // encoder sync queue, which may hold it back for a while.
  int64_t sq_dts = AV_NOPTS_VALUE;
  int64_t sq_dts_scheduled = AV_NOPTS_VALUE;  // sq_dts when the schedule last saw it
  int source_finished = 0;               // schedule_lock
};

struct TSchMux {
  TSchLog log;
  std::vector<TSchMuxStream> streams;
  unsigned nb_streams_ready = 0;  // mux_ready_lock
  int init_claimed = 0;           // mux_ready_lock: someone runs (or ran) the init
  int draining = 0;               // mux_ready_lock: the pre-mux queues are being emptied
  TinitFunc init = nullptr;
  TSchTask task;
  std::atomic<int> mux_started{0};  // set under mux_ready_lock
  TQueuePtr queue;
  unsigned queue_size = 0;
  TPacketPtr sub_heartbeat_pkt;  // muxer thread
};

struct TSchFilterIn {
  TSchedulerNode src;
  int send_finished = 0;     // schedule_lock
  int receive_finished = 0;  // schedule_lock
};

struct TSchFilterOut {
  TSchedulerNode dst;
};

struct TSchFilterGraph {
  TSchLog log;
  std::vector<TSchFilterIn> inputs;
  unsigned nb_inputs = 0;
  unsigned nb_inputs_finished_send = 0;     // schedule_lock
  unsigned nb_inputs_finished_receive = 0;  // schedule_lock
  std::vector<TSchFilterOut> outputs;
  unsigned nb_outputs = 0;
  TSchTask task;
  TQueuePtr queue;
  TSchWaiter waiter;
  unsigned best_input = 0;  // written by the graph's thread under schedule_lock
  int task_exited = 0;      // schedule_lock
};

} // namespace

struct TScheduler {
  TSchLog log;

  std::vector<std::unique_ptr<TSchDemux>> demux;
  std::vector<std::unique_ptr<TSchMux>> mux;
  std::vector<std::unique_ptr<TSchDec>> dec;
  std::vector<std::unique_ptr<TSchEnc>> enc;
  std::vector<std::unique_ptr<TSchSyncQueue>> sq_enc;
  std::vector<std::unique_ptr<TSchFilterGraph>> filters;

  TPthreadMutex mux_ready_lock;  // muxer readiness, init claims and the pre-mux queues
  TCond mux_ready_cond;   // a drain ended
  unsigned nb_mux_ready = 0;

  TPthreadMutex finish_lock;
  TCond finish_cond;
  unsigned nb_mux_done = 0;  // finish_lock
  unsigned task_failed = 0;  // finish_lock

  std::string sdp_filename;
  bool have_sdp_filename = false;
  int sdp_auto = 1;
  TSchSdpFunc sdp_writer = nullptr;

  std::atomic<int> state{SCH_STATE_UNINIT};
  std::atomic<int> terminate{0};

  TPthreadMutex schedule_lock;
  std::atomic<int64_t> last_dts{AV_NOPTS_VALUE};

  TPthreadMutex pause_lock;
  TCond pause_cond;
  std::atomic<int> paused{0};
  unsigned pause_version = 0;  // pause_lock; changes with every change of the gate

  TBaseFFmpeg* Owner = nullptr;
};

namespace {

// ---- Small helpers -------------------------------------------------------------

int queue_alloc(TQueuePtr& q, unsigned nb_streams, unsigned queue_size, TQueueType type)
{
  if (queue_size == 0)
    queue_size = type == QUEUE_FRAMES ? DEFAULT_FRAME_THREAD_QUEUE_SIZE : DEFAULT_PACKET_THREAD_QUEUE_SIZE;
  // Decoders size their frame pools for what the frame queues may hold.
  if (type == QUEUE_FRAMES) MEDIORA_ASSERT_MSG(queue_size == DEFAULT_FRAME_THREAD_QUEUE_SIZE, "frame queue size");
  q.reset(tq_alloc(nb_streams, queue_size, type == QUEUE_PACKETS ? THREAD_QUEUE_PACKETS : THREAD_QUEUE_FRAMES));
  return q ? 0 : AVERROR(ENOMEM);
}

void task_init(TScheduler* sch, TSchTask& task, TSchedulerNodeType type, unsigned idx, TSchThreadFunc func,
               void* func_arg)
{
  task.parent = sch;
  task.node.type_ = type;
  task.node.idx = idx;
  task.func = func;
  task.func_arg = func_arg;
}

void log_init(TSchLog& log, const AVClass* cls, void* parent)
{
  log.class_ = cls;
  log.parent = parent;
}

template <class T>
T& at(std::vector<std::unique_ptr<T>>& v, unsigned idx)
{
  MEDIORA_ASSERT_MSG(idx < v.size(), "scheduler node index out of range");
  return *v[idx];
}

template <class T>
T& at(std::vector<T>& v, unsigned idx)
{
  MEDIORA_ASSERT_MSG(idx < v.size(), "scheduler port index out of range");
  return v[idx];
}

[[noreturn]] void never_occur() { throw FFmpegException(std::string("Never occur.")); }
[[noreturn]] void invalid_source() { throw FFmpegException(std::string("Invalid source node type?")); }
[[noreturn]] void invalid_destination() { throw FFmpegException(std::string("Invalid destination node type?")); }

// ---- Gates ---------------------------------------------------------------------

void sch_waiter_set(TSchWaiter& w, int choked)
{
  TGuard g(w.lock);
  w.choked = choked;
  w.cond.Signal();
}

void pause_wait(TScheduler* sch)
{
  if (!sch->paused) return;
  TGuard g(sch->pause_lock);
  while (sch->paused && !sch->terminate) sch->pause_cond.Wait(sch->pause_lock);
}

// The gate of every source: the pause gate, then its choke gate. 1 when the
// scheduler is stopping.
int sch_waiter_wait(TScheduler* sch, TSchWaiter& w)
{
  pause_wait(sch);
  if (!w.choked) return 0;
  TGuard g(w.lock);
  while (w.choked && !sch->terminate) w.cond.Wait(w.lock);
  return sch->terminate;
}

// ---- Schedule ------------------------------------------------------------------

// How far a muxer stream has come for the schedule: what reached the
// muxer, or what went into the sync queue that holds it back. A stream whose
// frames wait there for the others counts as ahead, so its source waits too
// instead of filling the queue until the queue's overflow lets it run on.
int64_t sch_stream_dts(const TSchMuxStream& ms)
{
  if (ms.sq_dts == AV_NOPTS_VALUE) return ms.last_dts;
  if (ms.last_dts == AV_NOPTS_VALUE) return ms.sq_dts;
  return FFMAX(ms.last_dts, ms.sq_dts);
}

int64_t sch_trailing_dts(const TScheduler* sch)
{
  int64_t min_dts = INT64_MAX;
  for (const auto& mux : sch->mux)
    for (const TSchMuxStream& ms : mux->streams) {
      if (ms.source_finished) continue;
      const int64_t dts = sch_stream_dts(ms);
      if (dts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
      min_dts = FFMIN(min_dts, dts);
    }
  return min_dts == INT64_MAX ? AV_NOPTS_VALUE : min_dts;
}

int64_t sch_leading_dts(const TScheduler* sch, bool count_finished)
{
  int64_t max_dts = AV_NOPTS_VALUE;
  for (const auto& mux : sch->mux)
    for (const TSchMuxStream& ms : mux->streams) {
      if ((!count_finished && ms.source_finished) || ms.last_dts == AV_NOPTS_VALUE) continue;
      if (max_dts == AV_NOPTS_VALUE || ms.last_dts > max_dts) max_dts = ms.last_dts;
    }
  return max_dts;
}

void unchoke_for_stream(TScheduler* sch, TSchedulerNode src, unsigned flags);

// Walks down from a demuxer that goes on, so that whatever its packets feed
// can take them.
void unchoke_destination(TScheduler* sch, TSchedulerNode dst)
{
  switch (dst.type_) {
    case SCH_NODE_TYPE_MUX:
      break;
    case SCH_NODE_TYPE_DEC: {
      TSchDec& dec = *sch->dec[dst.idx];
      if (dec.waiter.choked_next) break;
      for (TSchDecOutput& out : dec.outputs)
        if (!out.dst.empty()) unchoke_destination(sch, out.dst[0]);
      break;
    }
    case SCH_NODE_TYPE_ENC:
      for (TSchedulerNode d : sch->enc[dst.idx]->dst) unchoke_destination(sch, d);
      break;
    case SCH_NODE_TYPE_FILTER_IN: {
      TSchFilterGraph& fg = *sch->filters[dst.idx];
      if (fg.best_input == fg.nb_inputs)
        fg.waiter.choked_next = 0;
      else
        unchoke_for_stream(sch, fg.inputs[fg.best_input].src, UNCHOKE_ALL);
      break;
    }
    default:
      invalid_destination();
  }
}

// Walks up from a muxer stream's source to the sources that must run for it.
void unchoke_for_stream(TScheduler* sch, TSchedulerNode src, unsigned flags)
{
  for (;;) {
    switch (src.type_) {
      case SCH_NODE_TYPE_DEC: {
        if (!(flags & UNCHOKE_DEC)) return;
        TSchDec& dec = *sch->dec[src.idx];
        dec.waiter.choked_next = 0;
        src = dec.src;
        continue;
      }
      case SCH_NODE_TYPE_ENC:
        src = sch->enc[src.idx]->src;
        continue;
      case SCH_NODE_TYPE_FILTER_OUT: {
        TSchFilterGraph& fg = *sch->filters[src.idx];
        if (fg.best_input == fg.nb_inputs) {
          if (flags & UNCHOKE_FILTER) fg.waiter.choked_next = 0;
          return;
        }
        src = fg.inputs[fg.best_input].src;
        continue;
      }
      case SCH_NODE_TYPE_DEMUX: {
        TSchDemux& d = *sch->demux[src.idx];
        if (!d.waiter.choked_next || !(flags & UNCHOKE_DEMUX)) return;
        d.waiter.choked_next = 0;
        for (TSchDemuxStream& ds : d.streams)
          if (!ds.dst.empty()) unchoke_destination(sch, ds.dst[0]);
        return;
      }
      default:
        invalid_source();
    }
  }
}

// A choked demuxer's decoders and encoders stop taking its packets at once
// instead of emptying their queues first.
void sch_choke_demux_outputs(TScheduler* sch, TSchDemux& d, int choked)
{
  for (TSchDemuxStream& ds : d.streams)
    for (TSchedulerNode dst : ds.dst) {
      switch (dst.type_) {
        case SCH_NODE_TYPE_DEC:
          tq_choke(sch->dec[dst.idx]->queue.get(), choked);
          break;
        case SCH_NODE_TYPE_ENC:
          tq_choke(sch->enc[dst.idx]->queue.get(), choked);
          break;
        case SCH_NODE_TYPE_FILTER_IN: {
          TSchFilterGraph& fg = *sch->filters[dst.idx];
          if (fg.nb_inputs == 1) tq_choke(fg.queue.get(), choked);
          break;
        }
        case SCH_NODE_TYPE_MUX:
          break;
        default:
          invalid_destination();
      }
    }
}

// Decides which sources may go on; called with schedule_lock held.
void sch_update_schedule(TScheduler* sch)
{
  // Once stopping, the gates stay as sch_stop left them.
  if (sch->terminate) return;

  const int64_t dts = sch_trailing_dts(sch);
  // Once every stream has finished there is no leading one: progress keeps
  // the time it reached instead of becoming unknown (and reading as 0). Nor
  // does it step back when the leading stream finishes before one behind it.
  if (const int64_t leading = sch_leading_dts(sch, false);
      leading != AV_NOPTS_VALUE && (sch->last_dts == AV_NOPTS_VALUE || leading > sch->last_dts))
    sch->last_dts = leading;

  auto reset = [](TSchWaiter& w) {
    w.choked_prev = w.choked;
    w.choked_next = 1;
  };
  for (auto& d : sch->demux) reset(d->waiter);
  for (auto& fg : sch->filters) reset(fg->waiter);
  for (auto& dec : sch->dec) reset(dec->waiter);

  bool have_unchoked = false;
  for (auto& mux : sch->mux)
    for (TSchMuxStream& ms : mux->streams) {
      if (ms.source_finished) {
        // Only decoders on the way up may drain what they hold.
        unchoke_for_stream(sch, ms.src, UNCHOKE_DEC);
        continue;
      }
      const int64_t ms_dts = sch_stream_dts(ms);
      if ((dts == AV_NOPTS_VALUE && ms_dts == AV_NOPTS_VALUE) ||
          (dts != AV_NOPTS_VALUE && ms_dts - dts < SCHEDULE_TOLERANCE)) {
        unchoke_for_stream(sch, ms.src, UNCHOKE_ALL);
        have_unchoked = true;
      }
    }

  // A graph that stopped reading an input lets its producer run on to see
  // the end.
  for (auto& fg : sch->filters)
    for (TSchFilterIn& fi : fg->inputs)
      if (fi.receive_finished && !fi.send_finished) unchoke_for_stream(sch, fi.src, UNCHOKE_ALL);

  // Something must always run while anything can.
  if (!have_unchoked) {
    bool found = false;
    for (auto& d : sch->demux)
      if (!d->task_exited) {
        d->waiter.choked_next = 0;
        found = true;
        break;
      }
    if (!found)
      for (auto& fg : sch->filters)
        if (!fg->task_exited) {
          fg->waiter.choked_next = 0;
          break;
        }
  }

  for (auto& d : sch->demux)
    if (d->waiter.choked_prev != d->waiter.choked_next) {
      sch_waiter_set(d->waiter, d->waiter.choked_next);
      sch_choke_demux_outputs(sch, *d, d->waiter.choked_next);
    }
  for (auto& fg : sch->filters)
    if (fg->waiter.choked_prev != fg->waiter.choked_next) sch_waiter_set(fg->waiter, fg->waiter.choked_next);
  for (auto& dec : sch->dec)
    if (dec->waiter.choked_prev != dec->waiter.choked_next) sch_waiter_set(dec->waiter, dec->waiter.choked_next);
}

// ---- Muxer side ------------------------------------------------------------------

// Queues a packet (or the end, nil) of a muxer that has not started; under
// mux_ready_lock. AVERROR_BUFFER_TOO_SMALL when the queue is at its limit
// (the caller reports it once the lock is released). The end holds no data
// and always finds room: refused, it would be lost, and the muxer would wait
// for that stream for ever once it starts.
int mux_queue_packet(TSchMuxStream& ms, AVPacket* pkt)
{
  TPreMuxQueue& q = ms.pre_mux_queue;
  if (!av_fifo_can_write(q.fifo) && !pkt) {
    int ret = av_fifo_grow2(q.fifo, 1);
    if (ret < 0) return ret;
  }
  if (!av_fifo_can_write(q.fifo)) {
    const size_t packets = av_fifo_can_read(q.fifo);
    const size_t pkt_size = pkt ? static_cast<size_t>(pkt->size) : 0;
    const bool thresh_reached = q.data_size + pkt_size > q.data_threshold;
    const size_t max_packets = thresh_reached ? static_cast<size_t>(FFMAX(q.max_packets, 0)) : SIZE_MAX;
    const size_t new_size = FFMIN(2 * packets, max_packets);
    if (new_size <= packets) return AVERROR_BUFFER_TOO_SMALL;
    int ret = av_fifo_grow2(q.fifo, new_size - packets);
    if (ret < 0) return ret;
  }

  AVPacket* tmp = nullptr;
  if (pkt) {
    tmp = av_packet_alloc();
    if (!tmp) return AVERROR(ENOMEM);
    av_packet_move_ref(tmp, pkt);
    q.data_size += static_cast<size_t>(tmp->size);
  }
  av_fifo_write(q.fifo, &tmp, 1);
  return 0;
}

// The stream whose pre-mux head goes next: ends and packets without dts
// first, else the smallest dts; -1 when every queue is empty. Under
// mux_ready_lock.
int pre_mux_pick(TSchMux& mux)
{
  int best = -1;
  const AVPacket* best_pkt = nullptr;
  for (unsigned i = 0; i < mux.streams.size(); i++) {
    AVFifo* fifo = mux.streams[i].pre_mux_queue.fifo;
    AVPacket* pkt = nullptr;
    if (!av_fifo_can_read(fifo) || av_fifo_peek(fifo, &pkt, 1, 0) < 0) continue;
    if (!pkt || pkt->dts == AV_NOPTS_VALUE) return static_cast<int>(i);
    if (best < 0 || av_compare_ts(pkt->dts, pkt->time_base, best_pkt->dts, best_pkt->time_base) < 0) {
      best = static_cast<int>(i);
      best_pkt = pkt;
    }
  }
  return best;
}

int sch_task_start(TSchTask& task);

// Starts the muxer's thread and empties its pre-mux queues into its queue.
// Senders wait meanwhile, so nothing overtakes what was queued before.
int mux_task_start(TScheduler* sch, TSchMux& mux)
{
  int ret = sch_task_start(mux.task);
  if (ret < 0) return ret;

  TGuard g(sch->mux_ready_lock);
  mux.draining = 1;
  for (;;) {
    const int i = pre_mux_pick(mux);
    if (i < 0) break;
    TSchMuxStream& ms = mux.streams[i];
    AVPacket* pkt = nullptr;
    av_fifo_read(ms.pre_mux_queue.fifo, &pkt, 1);

    TUnguard ug(sch->mux_ready_lock);
    if (!pkt) {
      tq_send_finish(mux.queue.get(), static_cast<unsigned>(i));
      continue;
    }
    if (!ms.init_eof) ret = tq_send(mux.queue.get(), static_cast<unsigned>(i), pkt);
    av_packet_free(&pkt);
    if (ret == AVERROR_EOF) {
      ms.init_eof = 1;
      ret = 0;
    } else if (ret < 0) {
      break;
    }
  }
  // Only stages send here: on a failed drain the muxer stays "not started"
  // and later packets queue up again, while the task fails.
  if (ret >= 0) mux.mux_started = 1;
  mux.draining = 0;
  sch->mux_ready_cond.Broadcast();
  return ret;
}

// Runs f, turning an exception into an error code: none may leave a thread,
// nor a callback the scheduler calls on its caller's thread.
template <class F>
int guarded(void* logctx, F&& f)
{
  try {
    return f();
  } catch (const std::exception& e) {
    av_log(logctx, AV_LOG_FATAL, "%s\n", e.what());
    return AVERROR_BUG;
  } catch (...) {
    av_log(logctx, AV_LOG_FATAL, "Unknown exception in a scheduler thread\n");
    return AVERROR_BUG;
  }
}

int write_sdp(TScheduler* sch)
{
  if (!sch->sdp_writer) return AVERROR(ENOSYS);
  const char* filename = sch->have_sdp_filename ? sch->sdp_filename.c_str() : nullptr;
  return guarded(&sch->log, [&] { return sch->sdp_writer(sch->Owner, filename); });
}

// Initialises a muxer whose streams are all ready (its init claimed by the
// caller) and starts it, or, with an SDP description to write, waits for
// every muxer before starting them all.
int mux_init(TScheduler* sch, TSchMux& mux)
{
  int ret = guarded(mux.task.func_arg, [&] { return mux.init(mux.task.func_arg); });
  if (ret < 0) return ret;

  bool all_ready;
  {
    TGuard g(sch->mux_ready_lock);
    sch->nb_mux_ready++;
    all_ready = sch->nb_mux_ready == sch->mux.size();
  }

  if (!sch->have_sdp_filename && !sch->sdp_auto) return mux_task_start(sch, mux);
  if (!all_ready) return 0;

  ret = write_sdp(sch);
  if (ret < 0) {
    av_log(&sch->log, AV_LOG_ERROR, "Error writing the SDP.\n");
    return ret;
  }
  for (auto& m : sch->mux) {
    ret = mux_task_start(sch, *m);
    if (ret < 0) return ret;
  }
  return 0;
}

// Sends a packet, or the end (nil), to a muxer stream.
int send_to_mux(TScheduler* sch, TSchMux& mux, unsigned stream_idx, AVPacket* pkt)
{
  TSchMuxStream& ms = mux.streams[stream_idx];
  const int64_t dts = (pkt && pkt->dts != AV_NOPTS_VALUE)
                          ? av_rescale_q(pkt->dts + pkt->duration, pkt->time_base, AV_TIME_BASE_Q)
                          : AV_NOPTS_VALUE;

  bool queued = false;
  if (!mux.mux_started) {
    int ret = 0;
    {
      TGuard g(sch->mux_ready_lock);
      while (mux.draining) sch->mux_ready_cond.Wait(sch->mux_ready_lock);
      // The muxer may have started since the first look.
      if (!mux.mux_started) {
        ret = mux_queue_packet(ms, pkt);
        queued = true;
      }
    }
    if (ret == AVERROR_BUFFER_TOO_SMALL)
      av_log(&mux.log, AV_LOG_ERROR, "Too many packets buffered for output stream.\n");
    if (ret < 0) return ret;
  }

  if (!queued) {
    if (pkt) {
      if (ms.init_eof) return AVERROR_EOF;
      int ret = tq_send(mux.queue.get(), stream_idx, pkt);
      if (ret < 0) return ret;
    } else {
      tq_send_finish(mux.queue.get(), stream_idx);
    }
  }

  if (dts != AV_NOPTS_VALUE || !pkt) {
    TGuard g(sch->schedule_lock);
    if (pkt)
      ms.last_dts = dts;
    else
      ms.source_finished = 1;
    sch_update_schedule(sch);
  }
  return 0;
}

// ---- Decoder, encoder and filter graph inputs --------------------------------------

int send_to_enc_thread(TScheduler* sch, TSchEnc& enc, AVFrame* frame)
{
  if (!frame) {
    tq_send_finish(enc.queue.get(), 0);
    return 0;
  }
  if (enc.in_finished) return AVERROR_EOF;
  int ret = tq_send(enc.queue.get(), 0, frame);
  if (ret < 0) enc.in_finished = 1;
  return ret;
}

// Moves what the sync queue releases into outbound; on its end (or an error)
// queues the end of every encoder once. Under the sync queue's lock.
int sq_collect_locked(TSchSyncQueue& sq)
{
  for (;;) {
    int ret = sq_receive(sq.sq.get(), -1, SQFRAME(sq.frame.get()));
    if (ret == AVERROR(EAGAIN)) return 0;
    AVFrame* f = nullptr;
    if (ret >= 0) {
      f = sq.nb_spare ? sq.spare[--sq.nb_spare] : av_frame_alloc();
      if (!f) {
        av_frame_unref(sq.frame.get());
        ret = AVERROR(ENOMEM);
      } else {
        av_frame_move_ref(f, sq.frame.get());
      }
    }
    if (ret < 0) {
      if (!sq.closed) {
        sq.closed = 1;
        sq.outbound.push_back({0, nullptr});
        sq.nb_pushed++;
      }
      return ret;
    }
    sq.outbound.push_back({static_cast<unsigned>(ret), f});
    sq.nb_pushed++;
  }
}

// Hands outbound on until every item up to `ticket` has gone; the calling
// thread either does it (as the sender) or waits for the one that does.
// Under the sync queue's lock, which is released around each blocking send.
int sq_flush_locked(TScheduler* sch, TSchSyncQueue& sq, uint64_t ticket)
{
  int ret = 0;
  while (sq.nb_done < ticket) {
    if (sq.sending) {
      sq.cond.Wait(sq.lock);
      continue;
    }
    // Whatever happens, the role is given back and the waiters learn of it.
    struct TSendingRole {
      TSchSyncQueue& q;
      explicit TSendingRole(TSchSyncQueue& sq) : q(sq) { q.sending = 1; }
      ~TSendingRole()
      {
        q.sending = 0;
        q.cond.Broadcast();
      }
    } role(sq);
    while (!sq.outbound.empty()) {
      TSchSqItem item = sq.outbound.front();
      sq.outbound.pop_front();
      if (!item.frame) {
        for (unsigned e : sq.enc_idx) send_to_enc_thread(sch, *sch->enc[e], nullptr);
        sq.nb_done++;
        continue;
      }
      TSchEnc& enc = *sch->enc[sq.enc_idx[item.slot]];
      int r;
      {
        TUnguard ug(sq.lock);
        r = send_to_enc_thread(sch, enc, item.frame);
      }
      av_frame_unref(item.frame);
      if (sq.nb_spare < std::size(sq.spare))
        sq.spare[sq.nb_spare++] = item.frame;
      else
        av_frame_free(&item.frame);
      sq.nb_done++;
      if (r == AVERROR_EOF) {
        // That encoder takes nothing more: end its stream in the queue.
        sq_send(sq.sq.get(), item.slot, SQFRAME(nullptr));
        r = sq_collect_locked(sq);
        if (r == AVERROR_EOF) r = 0;
      }
      if (r < 0) {
        // A real failure ends every encoder of the queue; what waits is dropped.
        sq.err = r;
        ret = r;
        for (TSchSqItem& rest : sq.outbound) av_frame_free(&rest.frame);
        sq.nb_done += sq.outbound.size();
        sq.outbound.clear();
        for (unsigned e : sq.enc_idx) send_to_enc_thread(sch, *sch->enc[e], nullptr);
        sq.closed = 1;
      }
    }
  }
  return ret;
}

// The end of a frame in microseconds, or AV_NOPTS_VALUE.
int64_t frame_end_us(const AVFrame* frame)
{
  if (frame->pts == AV_NOPTS_VALUE || frame->time_base.num <= 0 || frame->time_base.den <= 0) return AV_NOPTS_VALUE;
  int64_t duration = frame->pkt_duration;
  if (frame->nb_samples > 0 && frame->sample_rate > 0)
    duration = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, frame->time_base);
  return av_rescale_q(frame->pts + duration, frame->time_base, AV_TIME_BASE_Q);
}

// Tells the schedule how far the encoder's stream has come into its sync
// queue. It moves on in steps far below the schedule's tolerance, so that a
// stream of tiny frames does not redo the schedule for each one.
void sq_note_dts(TScheduler* sch, const TSchEnc& enc, int64_t end_us)
{
  if (end_us == AV_NOPTS_VALUE) return;
  for (TSchedulerNode d : enc.dst) {
    if (d.type_ != SCH_NODE_TYPE_MUX) continue;
    TGuard g(sch->schedule_lock);
    TSchMuxStream& ms = sch->mux[d.idx]->streams[d.idx_stream];
    if (ms.sq_dts != AV_NOPTS_VALUE && end_us <= ms.sq_dts) continue;
    ms.sq_dts = end_us;
    if (ms.sq_dts_scheduled != AV_NOPTS_VALUE && end_us - ms.sq_dts_scheduled < SCHEDULE_TOLERANCE / 10) continue;
    ms.sq_dts_scheduled = end_us;
    sch_update_schedule(sch);
  }
}

// The sync queue may hold an encoder's end back until other streams finish:
// the schedule learns that nothing more comes this way once the queue has
// the end, not before (while it still counts as behind, the streams ahead
// wait for it; let go too early, they could run far past it first).
void sq_note_finished(TScheduler* sch, const TSchEnc& enc)
{
  for (TSchedulerNode d : enc.dst) {
    if (d.type_ != SCH_NODE_TYPE_MUX) continue;
    TGuard g(sch->schedule_lock);
    sch->mux[d.idx]->streams[d.idx_stream].source_finished = 1;
    sch_update_schedule(sch);
  }
}

int send_to_enc_sq_locked(TScheduler* sch, TSchSyncQueue& sq, TSchEnc& enc, AVFrame* frame)
{
  TGuard g(sq.lock);
  if (sq.err) return sq.err;
  int ret = sq_send(sq.sq.get(), static_cast<unsigned>(enc.sq_idx[1]), SQFRAME(frame));
  if (ret < 0) return ret;
  ret = sq_collect_locked(sq);
  const int err = sq_flush_locked(sch, sq, sq.nb_pushed);
  return ret < 0 ? ret : err;
}

int send_to_enc_sq(TScheduler* sch, TSchEnc& enc, AVFrame* frame)
{
  TSchSyncQueue& sq = *sch->sq_enc[enc.sq_idx[0]];
  // A queue without limiting streams only cuts audio into frames: it holds
  // nothing back, and the schedule goes by what reached the muxer.
  const int64_t end_us = frame && sq.have_limiting ? frame_end_us(frame) : AV_NOPTS_VALUE;
  const bool end = !frame;
  const int ret = send_to_enc_sq_locked(sch, sq, enc, frame);
  // Outside the queue's lock: the schedule's lock is never taken inside it.
  if (end)
    sq_note_finished(sch, enc);
  else if (ret >= 0)
    sq_note_dts(sch, enc, end_us);
  return ret;
}

int send_to_enc(TScheduler* sch, TSchEnc& enc, AVFrame* frame)
{
  if (enc.open_cb && frame && !enc.opened) {
    int ret = enc.open_cb(enc.task.func_arg, frame);
    if (ret < 0) return ret;
    // A positive result is the fixed audio frame size the encoder needs.
    if (ret > 0) {
      MEDIORA_ASSERT_MSG(enc.sq_idx[0] >= 0, "fixed frame size without a sync queue");
      TSchSyncQueue& sq = *sch->sq_enc[enc.sq_idx[0]];
      TGuard g(sq.lock);
      sq_frame_samples(sq.sq.get(), static_cast<unsigned>(enc.sq_idx[1]), ret);
    }
    enc.opened = 1;
    // A frame that only carried the parameters goes no further.
    if (!frame->buf[0]) {
      av_frame_unref(frame);
      return 0;
    }
  }
  return enc.sq_idx[0] >= 0 ? send_to_enc_sq(sch, enc, frame) : send_to_enc_thread(sch, enc, frame);
}

// Sends a frame, or the end of input in_idx (nil), to a filter graph.
int send_to_filter(TScheduler* sch, TSchFilterGraph& fg, unsigned in_idx, AVFrame* frame)
{
  if (frame) return tq_send(fg.queue.get(), in_idx, frame);

  TGuard g(sch->schedule_lock);
  TSchFilterIn& fi = fg.inputs[in_idx];
  if (!fi.send_finished) {
    fi.send_finished = 1;
    tq_send_finish(fg.queue.get(), in_idx);
    // The command stream closes with the last input.
    if (++fg.nb_inputs_finished_send == fg.nb_inputs) tq_send_finish(fg.queue.get(), fg.nb_inputs);
    sch_update_schedule(sch);
  }
  return 0;
}

// A frame, or the end (nil), to a decoder output's or filter graph output's
// destination; AVERROR_EOF once the destination takes nothing more (it has
// then been sent its end).
int send_frame_to_dst(TScheduler* sch, TSchedulerNode dst, uint8_t* dst_finished, AVFrame* frame)
{
  if (dst_finished && *dst_finished) return AVERROR_EOF;

  auto send = [&](AVFrame* f) {
    if (dst.type_ == SCH_NODE_TYPE_ENC) return send_to_enc(sch, *sch->enc[dst.idx], f);
    if (dst.type_ == SCH_NODE_TYPE_FILTER_IN)
      return send_to_filter(sch, *sch->filters[dst.idx], dst.idx_stream, f);
    invalid_destination();
  };

  if (frame) {
    int ret = send(frame);
    if (ret != AVERROR_EOF) return ret;
  }
  send(nullptr);
  if (dst_finished) *dst_finished = 1;
  return AVERROR_EOF;
}

// A packet, or the end (nil), from a demuxer stream or an encoder to a
// muxer stream or decoder.
int send_packet_to_dst(TScheduler* sch, TSchedulerNode dst, uint8_t& dst_finished, AVPacket* pkt, unsigned flags)
{
  if (dst_finished) return AVERROR_EOF;

  if (pkt && dst.type_ == SCH_NODE_TYPE_MUX && (flags & DEMUX_SEND_STREAMCOPY_EOF)) {
    av_packet_unref(pkt);
    pkt = nullptr;
  }

  if (pkt) {
    int ret;
    if (dst.type_ == SCH_NODE_TYPE_MUX)
      ret = send_to_mux(sch, *sch->mux[dst.idx], dst.idx_stream, pkt);
    else if (dst.type_ == SCH_NODE_TYPE_DEC)
      ret = tq_send(sch->dec[dst.idx]->queue.get(), 0, pkt);
    else
      invalid_destination();
    if (ret != AVERROR_EOF) return ret;
  }

  if (dst.type_ == SCH_NODE_TYPE_MUX)
    send_to_mux(sch, *sch->mux[dst.idx], dst.idx_stream, nullptr);
  else if (dst.type_ == SCH_NODE_TYPE_DEC)
    tq_send_finish(sch->dec[dst.idx]->queue.get(), 0);
  else
    invalid_destination();
  dst_finished = 1;
  return AVERROR_EOF;
}

// Sends pkt to every destination in order, with new references for all but
// the last. The number of finished destinations, or an error.
int send_packet_fanout(TScheduler* sch, const std::vector<TSchedulerNode>& dst, std::vector<uint8_t>& finished,
                       AVPacket* send_pkt, AVPacket* pkt, unsigned flags)
{
  unsigned nb_done = 0;
  for (size_t i = 0; i < dst.size(); i++) {
    if (finished[i]) {
      nb_done++;
      continue;
    }
    AVPacket* to_send = pkt;
    if (i + 1 < dst.size()) {
      int ret = av_packet_ref(send_pkt, pkt);
      if (ret < 0) {
        av_packet_unref(pkt);
        return ret;
      }
      to_send = send_pkt;
    }
    int ret = send_packet_to_dst(sch, dst[i], finished[i], to_send, flags);
    av_packet_unref(to_send);
    if (ret == AVERROR_EOF)
      nb_done++;
    else if (ret < 0) {
      av_packet_unref(pkt);
      return ret;
    }
  }
  // Whatever no destination took is released all the same.
  av_packet_unref(pkt);
  return static_cast<int>(nb_done);
}

// ---- Node ends -------------------------------------------------------------------

int demux_done(TScheduler* sch, unsigned idx)
{
  TSchDemux& d = *sch->demux[idx];
  int ret = 0;
  for (TSchDemuxStream& ds : d.streams)
    for (size_t j = 0; j < ds.dst.size(); j++) {
      int err = send_packet_to_dst(sch, ds.dst[j], ds.dst_finished[j], nullptr, 0);
      if (err < 0 && err != AVERROR_EOF) ret = err_merge(ret, err);
    }
  TGuard g(sch->schedule_lock);
  d.task_exited = 1;
  sch_update_schedule(sch);
  return ret;
}

int mux_done(TScheduler* sch, unsigned idx)
{
  TSchMux& mux = *sch->mux[idx];
  {
    TGuard g(sch->schedule_lock);
    for (unsigned i = 0; i < mux.streams.size(); i++) {
      if (mux.queue) tq_receive_finish(mux.queue.get(), i);
      mux.streams[i].source_finished = 1;
    }
    sch_update_schedule(sch);
  }
  TGuard g(sch->finish_lock);
  MEDIORA_ASSERT(sch->nb_mux_done < sch->mux.size());
  sch->nb_mux_done++;
  sch->finish_cond.Broadcast();
  return 0;
}

int dec_done(TScheduler* sch, unsigned idx)
{
  TSchDec& dec = *sch->dec[idx];
  int ret = 0;
  tq_receive_finish(dec.queue.get(), 0);
  // A demuxer waiting for this decoder's end timestamp must wake.
  if (dec.queue_end_ts) av_thread_message_queue_set_err_recv(dec.queue_end_ts.get(), AVERROR_EOF);
  for (TSchDecOutput& out : dec.outputs)
    for (size_t j = 0; j < out.dst.size(); j++) {
      if (out.dst_finished[j]) continue;
      int err = send_frame_to_dst(sch, out.dst[j], &out.dst_finished[j], nullptr);
      if (err < 0 && err != AVERROR_EOF) ret = err_merge(ret, err);
    }
  return ret;
}

int enc_done(TScheduler* sch, unsigned idx)
{
  TSchEnc& enc = *sch->enc[idx];
  int ret = 0;
  tq_receive_finish(enc.queue.get(), 0);
  for (size_t j = 0; j < enc.dst.size(); j++) {
    int err = send_packet_to_dst(sch, enc.dst[j], enc.dst_finished[j], nullptr, 0);
    if (err < 0 && err != AVERROR_EOF) ret = err_merge(ret, err);
  }
  return ret;
}

int filter_done(TScheduler* sch, unsigned idx)
{
  TSchFilterGraph& fg = *sch->filters[idx];
  int ret = 0;
  for (unsigned i = 0; i <= fg.nb_inputs; i++) tq_receive_finish(fg.queue.get(), i);
  for (TSchFilterOut& out : fg.outputs) {
    int err = send_frame_to_dst(sch, out.dst, nullptr, nullptr);
    if (err < 0 && err != AVERROR_EOF) ret = err_merge(ret, err);
  }
  TGuard g(sch->schedule_lock);
  fg.task_exited = 1;
  sch_update_schedule(sch);
  return ret;
}

// Tells the rest of the graph that the node ends.
int sch_task_finish(TScheduler* sch, TSchedulerNode node)
{
  switch (node.type_) {
    case SCH_NODE_TYPE_DEMUX: return demux_done(sch, node.idx);
    case SCH_NODE_TYPE_MUX: return mux_done(sch, node.idx);
    case SCH_NODE_TYPE_DEC: return dec_done(sch, node.idx);
    case SCH_NODE_TYPE_ENC: return enc_done(sch, node.idx);
    case SCH_NODE_TYPE_FILTER_IN: return filter_done(sch, node.idx);
    default: throw FFmpegException(std::string("Invalid node type?"));
  }
}

// ---- Node threads --------------------------------------------------------------

// The node whose thread this is, from the start of its wrapper to its end;
// written and read by that thread alone.
struct TNodeThread {
  const TScheduler* sch = nullptr;
  TSchedulerNode node;
};
thread_local TNodeThread tNodeThread;

// Makes the task's node the thread's own while the wrapper runs.
struct TNodeThreadScope {
  explicit TNodeThreadScope(const TSchTask& task) { tNodeThread = {task.parent, task.node}; }
  ~TNodeThreadScope() { tNodeThread = {}; }
};

void name_thread(const TSchedulerNode& node)
{
  static const char* const prefix[] = {"sch", "dmx", "mux", "dec", "enc", "fg", "fg"};
  char name[16];
  snprintf(name, sizeof(name), "%s%u", prefix[node.type_], node.idx);
  w32_thread_setname(name);
}

int task_wrapper(void* arg)
{
  TSchTask& task = *static_cast<TSchTask*>(arg);
  TScheduler* sch = task.parent;
  TNodeThreadScope own(task);
  name_thread(task.node);
  // The stage's error lines are the task's: its failure can say why.
  TLogErrorScope errors(sch->Owner ? &TaskErrorLine : nullptr, sch->Owner);

  int ret = guarded(task.func_arg, [&] { return task.func(task.func_arg); });
  if (ret < 0)
    av_log(task.func_arg, AV_LOG_ERROR, "Task finished with error code: %d (%s)\n", ret, print_error(ret).c_str());

  int err = guarded(task.func_arg, [&] { return sch_task_finish(sch, task.node); });
  ret = err_merge(ret, err);
  if (ret == AVERROR_EOF) ret = 0;

  if (ret < 0) {
    TGuard g(sch->finish_lock);
    sch->task_failed = 1;
    sch->finish_cond.Broadcast();
  }

  if (ret < 0)
    av_log(task.func_arg, AV_LOG_ERROR, "Terminating thread with return code %d (%s)\n", ret, print_error(ret).c_str());
  else
    av_log(task.func_arg, AV_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n", ret, "success");
  return ret;
}

int sch_task_start(TSchTask& task)
{
  if (!task.parent) return 0;
  av_log(task.func_arg, AV_LOG_VERBOSE, "Starting thread...\n");
  MEDIORA_ASSERT_MSG(!task.thread_running, "scheduler thread started twice");
  int ret = pthread_create(task.thread, nullptr, task_wrapper, &task);
  if (ret) {
    ret = ret > 0 ? AVERROR(ret) : ret;
    av_log(task.func_arg, AV_LOG_ERROR, "pthread_create() failed: %s\n", print_error(ret).c_str());
    return ret;
  }
  task.thread_running = 1;
  return 0;
}

int sch_task_stop(TScheduler* sch, TSchTask& task)
{
  if (!task.parent) return 0;
  if (!task.thread_running) return guarded(task.func_arg, [&] { return sch_task_finish(sch, task.node); });
  void* thread_ret = nullptr;
  int ret = pthread_join(task.thread, &thread_ret);
  MEDIORA_ASSERT_MSG(ret == 0, "joining a scheduler thread failed");
  task.thread_running = 0;
  return static_cast<int>(reinterpret_cast<intptr_t>(thread_ret));
}

// ---- Start checks ----------------------------------------------------------------

// Resolves a filter graph input's source through decoders and encoders to a
// demuxer stream or a filter graph output.
TSchedulerNode resolve_filter_source(const TScheduler* sch, TSchedulerNode src)
{
  for (;;) {
    if (src.type_ == SCH_NODE_TYPE_DEC)
      src = sch->dec[src.idx]->src;
    else if (src.type_ == SCH_NODE_TYPE_ENC)
      src = sch->enc[src.idx]->src;
    else
      return src;
  }
}

// Depth-first walk over the filter graphs that feed graph `start`; true
// when it comes back to a graph still being walked.
bool graph_has_cycle(const TScheduler* sch, unsigned start)
{
  enum { UNVISITED, IN_PROGRESS, DONE };
  struct TPos {
    unsigned fg;
    unsigned next_input;
  };
  std::vector<uint8_t> state(sch->filters.size(), UNVISITED);
  std::vector<TPos> stack;
  TPos cur{start, 0};
  state[start] = IN_PROGRESS;

  for (;;) {
    const TSchFilterGraph& fg = *sch->filters[cur.fg];
    if (cur.next_input < fg.inputs.size()) {
      TSchedulerNode src = resolve_filter_source(sch, fg.inputs[cur.next_input++].src);
      if (src.type_ == SCH_NODE_TYPE_DEMUX) continue;
      if (src.type_ != SCH_NODE_TYPE_FILTER_OUT) invalid_source();
      if (state[src.idx] == IN_PROGRESS) return true;
      if (state[src.idx] == DONE) continue;
      MEDIORA_ASSERT(stack.size() < sch->filters.size());
      stack.push_back(cur);
      cur = TPos{src.idx, 0};
      state[cur.fg] = IN_PROGRESS;
      continue;
    }
    state[cur.fg] = DONE;
    if (stack.empty()) return false;
    cur = stack.back();
    stack.pop_back();
  }
}

int sch_check_acyclic(TScheduler* sch)
{
  for (unsigned i = 0; i < sch->filters.size(); i++)
    if (graph_has_cycle(sch, i)) {
      av_log(&sch->filters[i]->log, AV_LOG_ERROR, "Transcoding graph has a cycle\n");
      return AVERROR(EINVAL);
    }
  return 0;
}

int sch_start_check(TScheduler* sch)
{
  for (auto& d : sch->demux)
    for (unsigned j = 0; j < d->streams.size(); j++) {
      TSchDemuxStream& ds = d->streams[j];
      if (ds.dst.empty()) {
        av_log(&d->log, AV_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", j);
        return AVERROR(EINVAL);
      }
      ds.dst_finished.assign(ds.dst.size(), 0);
    }

  for (auto& dec : sch->dec) {
    if (dec->src.type_ == SCH_NODE_TYPE_NONE) {
      av_log(&dec->log, AV_LOG_ERROR, "Decoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    for (unsigned j = 0; j < dec->outputs.size(); j++) {
      TSchDecOutput& out = dec->outputs[j];
      if (out.dst.empty()) {
        av_log(&dec->log, AV_LOG_ERROR, "Decoder output %u not connected to any sink\n", j);
        return AVERROR(EINVAL);
      }
      out.dst_finished.assign(out.dst.size(), 0);
    }
  }

  for (auto& enc : sch->enc) {
    if (enc->src.type_ == SCH_NODE_TYPE_NONE) {
      av_log(&enc->log, AV_LOG_ERROR, "Encoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    if (enc->dst.empty()) {
      av_log(&enc->log, AV_LOG_ERROR, "Encoder not connected to any sink\n");
      return AVERROR(EINVAL);
    }
    enc->dst_finished.assign(enc->dst.size(), 0);
  }

  for (auto& mux : sch->mux) {
    for (unsigned j = 0; j < mux->streams.size(); j++)
      if (mux->streams[j].src.type_ == SCH_NODE_TYPE_NONE) {
        av_log(&mux->log, AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", j);
        return AVERROR(EINVAL);
      }
    int ret = queue_alloc(mux->queue, static_cast<unsigned>(mux->streams.size()), mux->queue_size, QUEUE_PACKETS);
    if (ret < 0) return ret;
  }

  for (unsigned i = 0; i < sch->filters.size(); i++) {
    TSchFilterGraph& fg = *sch->filters[i];
    for (unsigned j = 0; j < fg.inputs.size(); j++)
      if (fg.inputs[j].src.type_ == SCH_NODE_TYPE_NONE) {
        av_log(&fg.log, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", j);
        return AVERROR(EINVAL);
      }
    for (unsigned j = 0; j < fg.outputs.size(); j++)
      if (fg.outputs[j].dst.type_ == SCH_NODE_TYPE_NONE) {
        av_log(&fg.log, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", i, j);
        return AVERROR(EINVAL);
      }
  }

  return sch->filters.empty() ? 0 : sch_check_acyclic(sch);
}

template <class F>
int guard_alloc(F&& f)
{
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
}

} // namespace

// ---- Building ----------------------------------------------------------------------

TScheduler* sch_alloc(TBaseFFmpeg* Owner)
{
  TScheduler* sch = new (std::nothrow) TScheduler;
  if (!sch) return nullptr;
  log_init(sch->log, &sch_class, nullptr);
  sch->Owner = Owner;
  sch->sdp_writer = print_sdp;
  return sch;
}

void sch_free(TScheduler** psch)
{
  TScheduler* sch = *psch;
  if (!sch) return;
  sch_stop(sch, nullptr);
  for (auto& mux : sch->mux)
    for (TSchMuxStream& ms : mux->streams) {
      AVFifo*& fifo = ms.pre_mux_queue.fifo;
      AVPacket* pkt = nullptr;
      while (fifo && av_fifo_read(fifo, &pkt, 1) >= 0) av_packet_free(&pkt);
      av_fifo_freep2(&fifo);
    }
  // Everything else is freed by its owner; the overflow FIFOs and thread
  // queues free the items they still hold.
  delete sch;
  *psch = nullptr;
}

int sch_sdp_filename(TScheduler* sch, const char* filename)
{
  return guard_alloc([&] {
    sch->sdp_filename = filename ? filename : "";
    sch->have_sdp_filename = true;
    return 0;
  });
}

void sch_set_sdp_writer(TScheduler* sch, TSchSdpFunc writer) { sch->sdp_writer = writer; }

int sch_add_demux(TScheduler* sch, TSchThreadFunc func, void* ctx)
{
  return guard_alloc([&] {
    auto d = std::make_unique<TSchDemux>();
    const unsigned idx = static_cast<unsigned>(sch->demux.size());
    log_init(d->log, &sch_demux_class, ctx);
    task_init(sch, d->task, SCH_NODE_TYPE_DEMUX, idx, func, ctx);
    d->send_pkt.reset(av_packet_alloc());
    if (!d->send_pkt) return AVERROR(ENOMEM);
    sch->demux.push_back(std::move(d));
    return static_cast<int>(idx);
  });
}

int sch_add_demux_stream(TScheduler* sch, unsigned demux_idx)
{
  return guard_alloc([&] {
    TSchDemux& d = at(sch->demux, demux_idx);
    d.streams.emplace_back();
    return static_cast<int>(d.streams.size() - 1);
  });
}

int sch_add_dec(TScheduler* sch, TSchThreadFunc func, void* ctx, int send_end_ts)
{
  return guard_alloc([&] {
    auto dec = std::make_unique<TSchDec>();
    const unsigned idx = static_cast<unsigned>(sch->dec.size());
    log_init(dec->log, &sch_dec_class, ctx);
    task_init(sch, dec->task, SCH_NODE_TYPE_DEC, idx, func, ctx);
    dec->send_frame.reset(av_frame_alloc());
    if (!dec->send_frame) return AVERROR(ENOMEM);
    dec->outputs.emplace_back();
    int ret = queue_alloc(dec->queue, 1, 0, QUEUE_PACKETS);
    if (ret < 0) return ret;
    if (send_end_ts) {
      AVThreadMessageQueue* q = nullptr;
      ret = av_thread_message_queue_alloc(&q, 1, sizeof(TSchTimestamp));
      if (ret < 0) return ret;
      dec->queue_end_ts.reset(q);
    }
    dec->overflow.reset(av_container_fifo_alloc_avpacket(0));
    if (!dec->overflow) return AVERROR(ENOMEM);
    sch->dec.push_back(std::move(dec));
    return static_cast<int>(idx);
  });
}

int sch_add_dec_output(TScheduler* sch, unsigned dec_idx)
{
  return guard_alloc([&] {
    TSchDec& dec = at(sch->dec, dec_idx);
    dec.outputs.emplace_back();
    return static_cast<int>(dec.outputs.size() - 1);
  });
}

int sch_add_enc(TScheduler* sch, TSchThreadFunc func, void* ctx, Tenc_open_cb open_cb)
{
  return guard_alloc([&] {
    auto enc = std::make_unique<TSchEnc>();
    const unsigned idx = static_cast<unsigned>(sch->enc.size());
    log_init(enc->log, &sch_enc_class, ctx);
    enc->open_cb = open_cb;
    task_init(sch, enc->task, SCH_NODE_TYPE_ENC, idx, func, ctx);
    enc->send_pkt.reset(av_packet_alloc());
    if (!enc->send_pkt) return AVERROR(ENOMEM);
    int ret = queue_alloc(enc->queue, 1, 0, QUEUE_FRAMES);
    if (ret < 0) return ret;
    sch->enc.push_back(std::move(enc));
    return static_cast<int>(idx);
  });
}

int sch_add_filtergraph(TScheduler* sch, unsigned nb_inputs, unsigned nb_outputs, TSchThreadFunc func, void* ctx)
{
  return guard_alloc([&] {
    auto fg = std::make_unique<TSchFilterGraph>();
    const unsigned idx = static_cast<unsigned>(sch->filters.size());
    log_init(fg->log, &sch_fg_class, ctx);
    task_init(sch, fg->task, SCH_NODE_TYPE_FILTER_IN, idx, func, ctx);
    fg->inputs.resize(nb_inputs);
    fg->nb_inputs = nb_inputs;
    fg->outputs.resize(nb_outputs);
    fg->nb_outputs = nb_outputs;
    // One stream per input, and one for filter commands.
    int ret = queue_alloc(fg->queue, nb_inputs + 1, 0, QUEUE_FRAMES);
    if (ret < 0) return ret;
    sch->filters.push_back(std::move(fg));
    return static_cast<int>(idx);
  });
}

int sch_add_mux(TScheduler* sch, TSchThreadFunc func, TinitFunc init, void* ctx, int sdp_auto,
                int thread_queue_size)
{
  return guard_alloc([&] {
    auto mux = std::make_unique<TSchMux>();
    const unsigned idx = static_cast<unsigned>(sch->mux.size());
    log_init(mux->log, &sch_mux_class, ctx);
    mux->init = init;
    mux->queue_size = thread_queue_size > 0 ? static_cast<unsigned>(thread_queue_size) : 0;
    task_init(sch, mux->task, SCH_NODE_TYPE_MUX, idx, func, ctx);
    sch->mux.push_back(std::move(mux));
    sch->sdp_auto &= sdp_auto ? 1 : 0;
    return static_cast<int>(idx);
  });
}

int sch_add_mux_stream(TScheduler* sch, unsigned mux_idx)
{
  return guard_alloc([&] {
    TSchMux& mux = at(sch->mux, mux_idx);
    TSchMuxStream ms;
    ms.pre_mux_queue.fifo = av_fifo_alloc2(8, sizeof(AVPacket*), 0);
    if (!ms.pre_mux_queue.fifo) return AVERROR(ENOMEM);
    try {
      mux.streams.push_back(std::move(ms));
    } catch (...) {
      av_fifo_freep2(&ms.pre_mux_queue.fifo);
      throw;
    }
    return static_cast<int>(mux.streams.size() - 1);
  });
}

void sch_mux_stream_buffering(TScheduler* sch, unsigned mux_idx, unsigned stream_idx, size_t data_threshold,
                              int max_packets)
{
  TSchMuxStream& ms = at(at(sch->mux, mux_idx).streams, stream_idx);
  ms.pre_mux_queue.data_threshold = data_threshold;
  ms.pre_mux_queue.max_packets = max_packets;
}

int sch_mux_sub_heartbeat_add(TScheduler* sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx)
{
  return guard_alloc([&] {
    TSchMux& mux = at(sch->mux, mux_idx);
    TSchMuxStream& ms = at(mux.streams, stream_idx);
    at(sch->dec, dec_idx);
    ms.sub_heartbeat_dst.push_back(dec_idx);
    if (!mux.sub_heartbeat_pkt) {
      mux.sub_heartbeat_pkt.reset(av_packet_alloc());
      if (!mux.sub_heartbeat_pkt) return AVERROR(ENOMEM);
    }
    return 0;
  });
}

int sch_add_sq_enc(TScheduler* sch, uint64_t buf_size_us, void* logctx)
{
  return guard_alloc([&] {
    auto sq = std::make_unique<TSchSyncQueue>();
    sq->sq.reset(::Mediora::sq_alloc(SYNC_QUEUE_FRAMES, buf_size_us, logctx));
    if (!sq->sq) return AVERROR(ENOMEM);
    sq->frame.reset(av_frame_alloc());
    if (!sq->frame) return AVERROR(ENOMEM);
    sch->sq_enc.push_back(std::move(sq));
    return static_cast<int>(sch->sq_enc.size() - 1);
  });
}

int sch_sq_add_enc(TScheduler* sch, unsigned sq_idx, unsigned enc_idx, int limiting, uint64_t max_frames)
{
  return guard_alloc([&] {
    TSchSyncQueue& sq = at(sch->sq_enc, sq_idx);
    TSchEnc& enc = at(sch->enc, enc_idx);
    sq.enc_idx.push_back(enc_idx);
    int ret = sq_add_stream(sq.sq.get(), limiting);
    if (ret < 0) {
      sq.enc_idx.pop_back();
      return ret;
    }
    enc.sq_idx[0] = static_cast<int>(sq_idx);
    enc.sq_idx[1] = ret;
    sq.have_limiting |= limiting;
    if (max_frames != static_cast<uint64_t>(INT64_MAX))
      sq_limit_frames(sq.sq.get(), static_cast<unsigned>(ret), max_frames);
    return 0;
  });
}

int sch_connect(TScheduler* sch, TSchedulerNode src, TSchedulerNode dst)
{
  return guard_alloc([&] {
    // Every node but demuxer streams, decoder outputs and encoders has
    // exactly one source.
    auto set_src = [](TSchedulerNode& field, TSchedulerNode value) {
      MEDIORA_ASSERT_MSG(field.type_ == SCH_NODE_TYPE_NONE, "scheduler node connected twice");
      field = value;
    };
    auto set_dst_src = [&](TSchedulerNode from) {
      switch (dst.type_) {
        case SCH_NODE_TYPE_DEC: set_src(at(sch->dec, dst.idx).src, from); break;
        case SCH_NODE_TYPE_MUX: set_src(at(at(sch->mux, dst.idx).streams, dst.idx_stream).src, from); break;
        case SCH_NODE_TYPE_ENC: set_src(at(sch->enc, dst.idx).src, from); break;
        case SCH_NODE_TYPE_FILTER_IN: set_src(at(at(sch->filters, dst.idx).inputs, dst.idx_stream).src, from); break;
        default: never_occur();
      }
    };

    switch (src.type_) {
      case SCH_NODE_TYPE_DEMUX: {
        if (dst.type_ != SCH_NODE_TYPE_DEC && dst.type_ != SCH_NODE_TYPE_MUX) never_occur();
        TSchDemuxStream& ds = at(at(sch->demux, src.idx).streams, src.idx_stream);
        set_dst_src(src);
        ds.dst.push_back(dst);
        break;
      }
      case SCH_NODE_TYPE_DEC: {
        if (dst.type_ != SCH_NODE_TYPE_FILTER_IN && dst.type_ != SCH_NODE_TYPE_ENC) never_occur();
        TSchDecOutput& out = at(at(sch->dec, src.idx).outputs, src.idx_stream);
        set_dst_src(src);
        out.dst.push_back(dst);
        break;
      }
      case SCH_NODE_TYPE_FILTER_OUT: {
        if (dst.type_ != SCH_NODE_TYPE_ENC && dst.type_ != SCH_NODE_TYPE_FILTER_IN) never_occur();
        TSchFilterOut& out = at(at(sch->filters, src.idx).outputs, src.idx_stream);
        MEDIORA_ASSERT_MSG(out.dst.type_ == SCH_NODE_TYPE_NONE, "filter graph output connected twice");
        set_dst_src(src);
        out.dst = dst;
        break;
      }
      case SCH_NODE_TYPE_ENC: {
        if (dst.type_ != SCH_NODE_TYPE_MUX && dst.type_ != SCH_NODE_TYPE_DEC) never_occur();
        TSchEnc& enc = at(sch->enc, src.idx);
        set_dst_src(src);
        enc.dst.push_back(dst);
        break;
      }
      default:
        never_occur();
    }
    return 0;
  });
}

void sch_remove_filtergraph(TScheduler* sch, unsigned fg_idx)
{
  TSchFilterGraph& fg = at(sch->filters, fg_idx);
  MEDIORA_ASSERT_MSG(!fg.task.thread_running, "removing a running filter graph");
  fg.task.parent = nullptr;  // never started, stopped or ended
  fg.queue.reset();
  fg.inputs.clear();
  fg.outputs.clear();
  fg.nb_inputs = 0;
  fg.nb_outputs = 0;
  fg.task_exited = 1;
}

// ---- Run control --------------------------------------------------------------------

int sch_start(TScheduler* sch)
{
  int ret = sch_start_check(sch);
  if (ret < 0) return ret;

  MEDIORA_ASSERT(sch->state == SCH_STATE_UNINIT);
  sch->state = SCH_STATE_STARTED;

  // Muxers whose streams were all ready before the start.
  for (auto& mux : sch->mux) {
    bool claim;
    {
      TGuard g(sch->mux_ready_lock);
      claim = !mux->init_claimed && mux->nb_streams_ready == mux->streams.size();
      if (claim) mux->init_claimed = 1;
    }
    if (claim && (ret = mux_init(sch, *mux)) < 0) goto fail;
  }

  for (auto& enc : sch->enc)
    if ((ret = sch_task_start(enc->task)) < 0) goto fail;
  for (auto& fg : sch->filters)
    if ((ret = sch_task_start(fg->task)) < 0) goto fail;
  for (auto& dec : sch->dec)
    if ((ret = sch_task_start(dec->task)) < 0) goto fail;
  for (auto& d : sch->demux)
    if (!d->streams.empty() && (ret = sch_task_start(d->task)) < 0) goto fail;

  {
    TGuard g(sch->schedule_lock);
    sch_update_schedule(sch);
  }
  return 0;

fail:
  sch_stop(sch, nullptr);
  return ret;
}

int sch_wait(TScheduler* sch, uint64_t timeout_us, int64_t* transcode_ts)
{
  const int64_t start = av_gettime_relative();
  const int64_t deadline =
      timeout_us > static_cast<uint64_t>(INT64_MAX - start) ? INT64_MAX : start + static_cast<int64_t>(timeout_us);

  pause_wait(sch);

  int ret;
  {
    TGuard g(sch->finish_lock);
    if (sch->nb_mux_done < sch->mux.size() && !sch->task_failed) {
      const int64_t left = deadline - av_gettime_relative();
      if (left > 0) {
        // The wait is measured on a monotonic clock; the absolute time it
        // takes is only the way to say how long. A wait "until the end" is
        // nearly INT64_MAX long, so the sum is clamped, not overflowed.
        const int64_t now = av_gettime();
        const int64_t until = left > INT64_MAX - now ? INT64_MAX : now + left;
        timespec abstime;
        abstime.tv_sec = until / 1000000;
        abstime.tv_nsec = static_cast<int32_t>((until % 1000000) * 1000);
        pthread_cond_timedwait(sch->finish_cond.c, sch->finish_lock.m, abstime);
      }
    }
    ret = sch->nb_mux_done == sch->mux.size() || sch->task_failed;
  }

  *transcode_ts = sch->last_dts;
  return ret;
}

int sch_stop(TScheduler* sch, int64_t* finish_ts)
{
  if (sch->state != SCH_STATE_STARTED) return 0;

  sch->terminate = 1;

  // Threads held at the pause gate see the stop; the gate itself stays as
  // the task left it.
  {
    TGuard g(sch->pause_lock);
    sch->pause_cond.Broadcast();
  }

  {
    TGuard g(sch->schedule_lock);
    for (auto& fg : sch->filters) sch_waiter_set(fg->waiter, 1);
    for (auto& d : sch->demux) {
      sch_waiter_set(d->waiter, 1);
      sch_choke_demux_outputs(sch, *d, 0);
    }
    for (auto& dec : sch->dec) sch_waiter_set(dec->waiter, 0);
  }

  int ret = 0;
  for (auto& d : sch->demux) ret = err_merge(ret, sch_task_stop(sch, d->task));
  for (auto& dec : sch->dec) ret = err_merge(ret, sch_task_stop(sch, dec->task));
  for (auto& fg : sch->filters) ret = err_merge(ret, sch_task_stop(sch, fg->task));
  for (auto& enc : sch->enc) ret = err_merge(ret, sch_task_stop(sch, enc->task));
  // Every source of a muxer has ended now. An end that could not be queued
  // before the muxer started (its pre-mux queue was full) would otherwise
  // keep the muxer waiting for ever.
  for (auto& mux : sch->mux)
    if (mux->queue)
      for (unsigned i = 0; i < mux->streams.size(); i++) tq_send_finish(mux->queue.get(), i);
  for (auto& mux : sch->mux) ret = err_merge(ret, sch_task_stop(sch, mux->task));

  if (finish_ts) {
    TGuard g(sch->schedule_lock);
    *finish_ts = sch_leading_dts(sch, true);
  }

  sch->state = SCH_STATE_STOPPED;
  return ret;
}

void sch_pause(TScheduler* sch, int paused)
{
  MEDIORA_ASSERT(sch);
  if (sch->state != SCH_STATE_STARTED || sch->terminate) return;
  TGuard g(sch->pause_lock);
  sch->paused = paused ? 1 : 0;
  sch->pause_version++;
  sch->pause_cond.Broadcast();
}

unsigned sch_pause_version(TScheduler* sch, int wait)
{
  MEDIORA_ASSERT(sch);
  TGuard g(sch->pause_lock);
  if (wait)
    while (sch->paused && !sch->terminate) sch->pause_cond.Wait(sch->pause_lock);
  return sch->pause_version;
}

int sch_pause_close(TScheduler* sch, unsigned version)
{
  MEDIORA_ASSERT(sch);
  if (sch->state != SCH_STATE_STARTED || sch->terminate) return 0;
  TGuard g(sch->pause_lock);
  // A Resume, Step or Stop that came after the version was taken wins.
  if (sch->paused || sch->pause_version != version) return 0;
  sch->paused = 1;
  sch->pause_version++;
  return 1;
}

// ---- Thread ownership --------------------------------------------------------------

bool sch_on_node_thread(const TScheduler* sch, TSchedulerNode node)
{
  if (node.type_ == SCH_NODE_TYPE_FILTER_OUT) node.type_ = SCH_NODE_TYPE_FILTER_IN;
  const TNodeThread& own = tNodeThread;
  return sch && own.sch == sch && own.node.type_ == node.type_ && own.node.idx == node.idx;
}

// ---- Data paths ----------------------------------------------------------------------

namespace {

// Sends a flush request to every decoder of the demuxer and collects the
// latest end timestamp of those that report one.
int demux_flush(TScheduler* sch, TSchDemux& d, AVPacket* pkt)
{
  MEDIORA_ASSERT_MSG(!pkt->buf && !pkt->data && !pkt->side_data_elems, "flush request with data");
  TSchTimestamp max_end_ts{AV_NOPTS_VALUE, AVRational{0, 1}};

  for (TSchDemuxStream& ds : d.streams)
    for (size_t j = 0; j < ds.dst.size(); j++) {
      const TSchedulerNode dst = ds.dst[j];
      if (ds.dst_finished[j] || dst.type_ != SCH_NODE_TYPE_DEC) continue;
      TSchDec& dec = *sch->dec[dst.idx];
      int ret = tq_send(dec.queue.get(), 0, pkt);
      if (ret < 0) return ret;
      if (!dec.queue_end_ts) continue;
      TSchTimestamp ts;
      ret = av_thread_message_queue_recv(dec.queue_end_ts.get(), &ts, 0);
      if (ret < 0) return ret;
      if (max_end_ts.ts == AV_NOPTS_VALUE ||
          (ts.ts != AV_NOPTS_VALUE && av_compare_ts(max_end_ts.ts, max_end_ts.tb, ts.ts, ts.tb) < 0))
        max_end_ts = ts;
    }

  pkt->pts = max_end_ts.ts;
  pkt->time_base = max_end_ts.tb;
  return 0;
}

} // namespace

int sch_demux_send(TScheduler* sch, unsigned demux_idx, AVPacket* pkt, unsigned flags)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_DSTREAM(demux_idx, 0));
  TSchDemux& d = at(sch->demux, demux_idx);
  // A stop ends the reading, but a packet already read still goes on.
  const bool stopping = sch_waiter_wait(sch, d.waiter);
  if (stopping && pkt->stream_index == -1) {
    av_packet_unref(pkt);
    return AVERROR_EXIT;
  }

  if (pkt->stream_index == -1) return demux_flush(sch, d, pkt);

  MEDIORA_ASSERT_MSG(pkt->stream_index >= 0 && static_cast<size_t>(pkt->stream_index) < d.streams.size(),
                     "demuxer stream index out of range");
  TSchDemuxStream& ds = d.streams[pkt->stream_index];
  int ret = send_packet_fanout(sch, ds.dst, ds.dst_finished, d.send_pkt.get(), pkt, flags);
  if (ret < 0) return ret;
  if (stopping) return AVERROR_EXIT;
  return static_cast<size_t>(ret) == ds.dst.size() ? AVERROR_EOF : 0;
}

int sch_dec_receive(TScheduler* sch, unsigned dec_idx, AVPacket* pkt)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_DEC_IN(dec_idx));
  TSchDec& dec = at(sch->dec, dec_idx);
  for (;;) {
    // Input parked while the decoder was choked goes first, also while a
    // flush waits for its reply.
    if (av_container_fifo_can_read(dec.overflow.get()) && (!dec.waiter.choked || dec.expect_end_ts))
      return av_container_fifo_read(dec.overflow.get(), pkt, 0);

    // The decoder has flushed and put its end timestamp into pkt.
    if (dec.expect_end_ts) {
      TSchTimestamp ts{pkt->pts, pkt->time_base};
      int ret = av_thread_message_queue_send(dec.queue_end_ts.get(), &ts, 0);
      if (ret < 0) return ret;
      dec.expect_end_ts = 0;
    }

    int stream_idx;
    int ret = tq_receive(dec.queue.get(), &stream_idx, pkt, 0);
    // A stop opens every decoder's gate: what was read is still decoded.
    if (ret == AVERROR_EOF && av_container_fifo_can_read(dec.overflow.get())) {
      sch_waiter_wait(sch, dec.waiter);
      return av_container_fifo_read(dec.overflow.get(), pkt, 0);
    }
    if (ret < 0) return ret;

    if (!pkt->data && !pkt->side_data_elems && dec.queue_end_ts) dec.expect_end_ts = 1;

    if (!dec.waiter.choked && !av_container_fifo_can_read(dec.overflow.get())) return 0;
    ret = av_container_fifo_write(dec.overflow.get(), pkt, 0);
    if (ret < 0) return ret;
  }
}

int sch_dec_send(TScheduler* sch, unsigned dec_idx, unsigned out_idx, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_DEC_IN(dec_idx));
  TSchDec& dec = at(sch->dec, dec_idx);
  TSchDecOutput& out = at(dec.outputs, out_idx);
  unsigned nb_done = 0;

  for (size_t i = 0; i < out.dst.size(); i++) {
    if (out.dst_finished[i]) {
      nb_done++;
      continue;
    }
    AVFrame* to_send = frame;
    if (i + 1 < out.dst.size()) {
      to_send = dec.send_frame.get();
      // A frame without data carries properties only.
      int ret = frame->buf[0] ? av_frame_ref(to_send, frame) : av_frame_copy_props(to_send, frame);
      if (ret < 0) {
        av_frame_unref(to_send);
        av_frame_unref(frame);
        return ret;
      }
    }
    int ret = send_frame_to_dst(sch, out.dst[i], &out.dst_finished[i], to_send);
    if (ret < 0) {
      av_frame_unref(to_send);
      if (ret != AVERROR_EOF) {
        av_frame_unref(frame);
        return ret;
      }
      nb_done++;
    }
  }
  av_frame_unref(frame);
  return nb_done == out.dst.size() ? AVERROR_EOF : 0;
}

int sch_enc_receive(TScheduler* sch, unsigned enc_idx, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_ENC(enc_idx));
  TSchEnc& enc = at(sch->enc, enc_idx);
  int stream_idx;
  return tq_receive(enc.queue.get(), &stream_idx, frame, 0);
}

int sch_enc_send(TScheduler* sch, unsigned enc_idx, AVPacket* pkt)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_ENC(enc_idx));
  TSchEnc& enc = at(sch->enc, enc_idx);
  int ret = send_packet_fanout(sch, enc.dst, enc.dst_finished, enc.send_pkt.get(), pkt, 0);
  return ret < 0 ? ret : 0;
}

int sch_filter_receive(TScheduler* sch, unsigned fg_idx, unsigned* in_idx, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_FILTER_IN(fg_idx, 0));
  TSchFilterGraph& fg = at(sch->filters, fg_idx);
  MEDIORA_ASSERT(*in_idx <= fg.nb_inputs);

  // Only this graph's thread writes best_input.
  if (*in_idx != fg.best_input) {
    TGuard g(sch->schedule_lock);
    fg.best_input = *in_idx;
    sch_update_schedule(sch);
  }

  int stream_idx = -1;
  if (*in_idx == fg.nb_inputs) {
    // The end of a single input says nothing here: its end frame came first.
    int ret;
    while ((ret = tq_receive(fg.queue.get(), &stream_idx, frame, THREAD_QUEUE_RECV_NONBLOCK)) == AVERROR_EOF &&
           stream_idx >= 0) {
    }
    if (ret == 0) {
      MEDIORA_ASSERT(stream_idx >= 0);
      *in_idx = static_cast<unsigned>(stream_idx);
      return 0;
    }
    if (!sch_waiter_wait(sch, fg.waiter)) return AVERROR(EAGAIN);
    // Stopping: what the graph makes of its own ends, but only once what
    // its inputs still bring has gone through it.
    return fg.nb_inputs == 0 || ret == AVERROR_EOF ? AVERROR_EOF : AVERROR(EAGAIN);
  }

  for (;;) {
    int ret = tq_receive(fg.queue.get(), &stream_idx, frame, 0);
    if (stream_idx < 0) return AVERROR_EOF;
    if (ret >= 0) {
      *in_idx = static_cast<unsigned>(stream_idx);
      return 0;
    }
    // The end of a single input: its end frame came before it.
  }
}

int sch_filter_receive_finish(TScheduler* sch, unsigned fg_idx, unsigned in_idx)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_FILTER_IN(fg_idx, 0));
  TSchFilterGraph& fg = at(sch->filters, fg_idx);
  MEDIORA_ASSERT(in_idx < fg.nb_inputs);
  TGuard g(sch->schedule_lock);
  TSchFilterIn& fi = fg.inputs[in_idx];
  if (!fi.receive_finished) {
    fi.receive_finished = 1;
    tq_receive_finish(fg.queue.get(), in_idx);
    if (++fg.nb_inputs_finished_receive == fg.nb_inputs) tq_receive_finish(fg.queue.get(), fg.nb_inputs);
    sch_update_schedule(sch);
  }
  return 0;
}

int sch_filter_send(TScheduler* sch, unsigned fg_idx, unsigned out_idx, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_FILTER_OUT(fg_idx, 0));
  TSchFilterGraph& fg = at(sch->filters, fg_idx);
  TSchFilterOut& out = at(fg.outputs, out_idx);
  return send_frame_to_dst(sch, out.dst, nullptr, frame);
}

int sch_filter_command(TScheduler* sch, unsigned fg_idx, AVFrame* frame)
{
  TSchFilterGraph& fg = at(sch->filters, fg_idx);
  if (!fg.queue) return AVERROR_EOF;  // a retired graph
  // Commands come from anywhere, the graph's own consumers (their hooks)
  // and a paused task's application included: they never wait for room.
  int ret = tq_send_unbounded(fg.queue.get(), fg.nb_inputs, frame);
  // The command stream closes with the graph's last input, not by its
  // senders: a command after that finds a graph that takes nothing more.
  return ret == AVERROR(EINVAL) ? AVERROR_EOF : ret;
}

int sch_filter_choke_inputs(TScheduler* sch, unsigned fg_idx)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_FILTER_IN(fg_idx, 0));
  TSchFilterGraph& fg = at(sch->filters, fg_idx);
  TGuard g(sch->schedule_lock);
  fg.best_input = fg.nb_inputs;
  sch_update_schedule(sch);
  return 0;
}

int sch_mux_stream_ready(TScheduler* sch, unsigned mux_idx, unsigned stream_idx)
{
  TSchMux& mux = at(sch->mux, mux_idx);
  at(mux.streams, stream_idx);
  bool start;
  {
    TGuard g(sch->mux_ready_lock);
    MEDIORA_ASSERT(mux.nb_streams_ready < mux.streams.size());
    mux.nb_streams_ready++;
    start = mux.nb_streams_ready == mux.streams.size() && sch->state == SCH_STATE_STARTED && !mux.init_claimed;
    if (start) mux.init_claimed = 1;
  }
  return start ? mux_init(sch, mux) : 0;
}

int sch_mux_receive(TScheduler* sch, unsigned mux_idx, AVPacket* pkt)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_MSTREAM(mux_idx, 0));
  TSchMux& mux = at(sch->mux, mux_idx);
  int stream_idx = -1;
  int ret = tq_receive(mux.queue.get(), &stream_idx, pkt, 0);
  pkt->stream_index = stream_idx;
  return ret;
}

int sch_mux_receive_finish(TScheduler* sch, unsigned mux_idx, unsigned stream_idx)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_MSTREAM(mux_idx, 0));
  TSchMux& mux = at(sch->mux, mux_idx);
  TSchMuxStream& ms = at(mux.streams, stream_idx);
  tq_receive_finish(mux.queue.get(), stream_idx);
  TGuard g(sch->schedule_lock);
  ms.source_finished = 1;
  sch_update_schedule(sch);
  return 0;
}

int sch_mux_sub_heartbeat(TScheduler* sch, unsigned mux_idx, unsigned stream_idx, const AVPacket* pkt)
{
  MEDIORA_ASSERT_NODE_THREAD(sch, SCH_MSTREAM(mux_idx, 0));
  TSchMux& mux = at(sch->mux, mux_idx);
  TSchMuxStream& ms = at(mux.streams, stream_idx);
  for (unsigned dec_idx : ms.sub_heartbeat_dst) {
    int ret = av_packet_copy_props(mux.sub_heartbeat_pkt.get(), pkt);
    if (ret < 0) return ret;
    tq_send(sch->dec[dec_idx]->queue.get(), 0, mux.sub_heartbeat_pkt.get());
    // Not taken (the decoder is gone): drop what was copied.
    av_packet_unref(mux.sub_heartbeat_pkt.get());
  }
  return 0;
}

} // namespace Mediora
