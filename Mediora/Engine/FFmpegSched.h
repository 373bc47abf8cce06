// The scheduler of one transcoding task: the processing graph, its threads,
// and every path a packet or frame takes between them.
//
// ---- Component model --------------------------------------------------------
//
// A task is a graph of nodes. Each node is one stage of the engine with a
// thread of its own:
//
//   demuxer      reads one input, sends packets       sch_demux_send
//   decoder      packets in, frames out               sch_dec_receive / sch_dec_send
//   filter graph frames in (several inputs), out      sch_filter_receive / sch_filter_send
//   encoder      frames in, packets out               sch_enc_receive / sch_enc_send
//   muxer        packets in (one per stream)          sch_mux_receive
//
// Stages talk only to the scheduler: a stage thread calls the operations of
// its own node, and the scheduler routes each item to every destination of
// the port, through bounded queues (QxThreadQueue: 8 packets into decoders
// and muxers, 2 frames into filter graphs and encoders). Nothing else crosses
// between stages, with two exceptions, both made by the scheduler on the
// thread that happens to bring the data:
//   - an encoder is opened (its open callback) on the thread that sends it
//     its first frame;
//   - a muxer is initialised (its header written, its init callback) on the
//     thread that makes its last stream ready, or inside sch_start when all
//     its streams were ready before. Until then its packets wait in
//     per-stream pre-mux queues. When the task writes an SDP description (a
//     file is named, or every output is RTP), no muxer thread starts before
//     every muxer is initialised and the description is written.
//
// Sources are kept in balance: after every event that moves the outputs, the
// scheduler decides which demuxers, decoders and filter graphs with internal
// sources may go on (their choke gates), so that no output stream runs more
// than 100 ms of output time ahead of the slowest unfinished one and no
// queue grows without bound. A separate pause gate (sch_pause) stops every
// source and sch_wait while the task is paused.
//
// ---- Results ----------------------------------------------------------------
//
// Every operation gives 0 (or an index) or a negative library error code.
// AVERROR_EOF and AVERROR(EAGAIN) are ordinary results on every send and
// receive path, never errors. A send that answers AVERROR_EOF means that the
// destination (or, for a port, every destination) takes nothing more: the
// scheduler has already sent it its end, and the stage should stop producing
// for it. AVERROR_EXIT from sch_demux_send means the scheduler is stopping.
// Sending moves the item's references into the scheduler and leaves the
// caller's packet or frame blank, whatever the result; when one item goes to
// several destinations, all but the last get new references.
//
// Two results merge by one rule (a real error wins over end of stream, the
// first real error over later ones); a node thread's result is its body's
// result merged with that of telling the graph the node ended, with end of
// stream counted as success. The first real error of any node makes sch_wait
// return 1 and is what sch_stop returns.
//
// ---- Threads and lifecycle --------------------------------------------------
//
// Building (sch_add_*, sch_connect, ...) runs on the thread that parses the
// task, before sch_start, and takes no lock. sch_start, sch_wait and sch_stop
// run on the task's conversion thread; the sch_pause* calls on any thread.
// sch_start checks the graph and starts one thread per encoder, filter
// graph, decoder and demuxer that has streams (muxer threads start with the
// muxer, see above). Each runs its body inside a wrapper that names the
// thread (at most 15 bytes: "dmx0", "dec1", "fg0", "enc2", "mux0"; a body may
// rename itself), records its result, and tells the rest of the graph that
// the node ended. The wrapper also records the node as the thread's own: the
// data paths and the stage functions that touch what one node's thread owns
// begin with MEDIORA_ASSERT_NODE_THREAD, which fails on any other thread.
// sch_stop wakes every gate, then joins demuxers, decoders, filter graphs,
// encoders and muxers in that order; a node whose thread never started is
// ended on the stopping thread. Open the pause gate before stopping: sch_stop
// releases the threads that wait on it, but leaves it closed.
//
// ---- Locks (all private to FFmpegSched.cpp) ---------------------------------
//
// Order, outer first; a lock not listed inside another is never taken while
// that one is held:
//   schedule_lock  ->  a choke gate's lock  |  a thread queue's lock
//   an encoder sync queue's lock  ->  a thread queue's lock
//   mux_ready_lock, finish_lock, pause_lock: taken alone
// No scheduler lock is held across a call that can block on a full or empty
// queue, across a stage callback (thread body, encoder open, muxer init, SDP
// writer), or across a wait for another thread's progress (condition waits
// release their lock). The thread queues take no other lock.
//
// ---- Ownership ----------------------------------------------------------------
//
// The scheduler owns its node records, queues, packets and frames and its
// threads. The task arguments (the stages' own records) and the task object
// belong to the task; the scheduler only hands them to the stage callbacks
// and uses them as parent log contexts, so each must begin with an AVClass
// pointer (possibly nil). The task creates the scheduler before it parses
// any input or output and frees it in its clean-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Mediora/Platform/SysCore.h"

struct AVFrame;
struct AVPacket;

namespace Mediora {

class TBaseFFmpeg;

enum TSchedulerNodeType {
  SCH_NODE_TYPE_NONE = 0,  // a zeroed node address: not connected
  SCH_NODE_TYPE_DEMUX,
  SCH_NODE_TYPE_MUX,
  SCH_NODE_TYPE_DEC,
  SCH_NODE_TYPE_ENC,
  SCH_NODE_TYPE_FILTER_IN,
  SCH_NODE_TYPE_FILTER_OUT,
};

// A node port: idx is the node in its kind's list, idx_stream the demuxer or
// muxer stream, the decoder output, or the filter graph input or output (not
// read for decoder inputs and encoders).
struct TSchedulerNode {
  TSchedulerNodeType type_ = SCH_NODE_TYPE_NONE;
  unsigned idx = 0;
  unsigned idx_stream = 0;
};

inline TSchedulerNode SCH_DSTREAM(unsigned file, unsigned stream) { return {SCH_NODE_TYPE_DEMUX, file, stream}; }
inline TSchedulerNode SCH_MSTREAM(unsigned file, unsigned stream) { return {SCH_NODE_TYPE_MUX, file, stream}; }
inline TSchedulerNode SCH_DEC_IN(unsigned decoder) { return {SCH_NODE_TYPE_DEC, decoder, 0}; }
inline TSchedulerNode SCH_DEC_OUT(unsigned decoder, unsigned output) { return {SCH_NODE_TYPE_DEC, decoder, output}; }
inline TSchedulerNode SCH_ENC(unsigned encoder) { return {SCH_NODE_TYPE_ENC, encoder, 0}; }
inline TSchedulerNode SCH_FILTER_IN(unsigned graph, unsigned input) { return {SCH_NODE_TYPE_FILTER_IN, graph, input}; }
inline TSchedulerNode SCH_FILTER_OUT(unsigned graph, unsigned output)
{
  return {SCH_NODE_TYPE_FILTER_OUT, graph, output};
}

// A node thread's body, given the stage's own record; 0 or an error code.
using TSchThreadFunc = int (*)(void* func_arg);
// Opens an encoder from its first frame (which may carry parameters only):
// an error code, 0, or the fixed audio frame size the encoder needs.
using Tenc_open_cb = int (*)(void* func_arg, const AVFrame* frame);
// Initialises a muxer (writes its header); 0 or an error code.
using TinitFunc = int (*)(void* func_arg);
// Writes the SDP description of the task's RTP outputs to filename (nil:
// to the log); 0 or an error code.
using TSchSdpFunc = int (*)(TBaseFFmpeg* task, const char* filename);

// The muxing stage's SDP writer, which schedulers use unless told otherwise.
int print_sdp(TBaseFFmpeg* task, const char* filename);

// sch_demux_send flag: the packet's stream-copy destinations end here (the
// packet is dropped for them and they are sent their end), while decoders
// still receive it.
constexpr unsigned DEMUX_SEND_STREAMCOPY_EOF = 1;

struct TScheduler;

// ---- Building (parsing thread, before sch_start) -----------------------------
//
// Results: 0 or the new index; AVERROR(ENOMEM) when memory runs out (what was
// added stays, sch_free releases it). Indices out of range, a second source
// for a node or a second destination for a filter graph output are
// assertion failures.

// Hands an error line logged on one of a task's threads to the task
// (ATask: its TBaseFFmpeg), as a receiver of TLogErrorScope.
void TaskErrorLine(void* ATask, const std::string& ALine);

// A new scheduler for the task; nil when out of memory.
TScheduler* sch_alloc(TBaseFFmpeg* Owner);
// Stops the scheduler if it runs, frees it with everything still queued and
// clears the pointer; nothing for nil.
void sch_free(TScheduler** sch);

// The task writes its SDP description to this file.
int sch_sdp_filename(TScheduler* sch, const char* filename);
// Replaces the SDP writer (print_sdp by default).
void sch_set_sdp_writer(TScheduler* sch, TSchSdpFunc writer);

int sch_add_demux(TScheduler* sch, TSchThreadFunc func, void* ctx);
int sch_add_demux_stream(TScheduler* sch, unsigned demux_idx);
// send_end_ts: the decoder answers each flush packet with the end timestamp
// of what it decoded before it (for looping inputs).
int sch_add_dec(TScheduler* sch, TSchThreadFunc func, void* ctx, int send_end_ts);
int sch_add_dec_output(TScheduler* sch, unsigned dec_idx);
// open_cb: nil for encoders that need no opening from a frame (subtitles).
int sch_add_enc(TScheduler* sch, TSchThreadFunc func, void* ctx, Tenc_open_cb open_cb);
int sch_add_filtergraph(TScheduler* sch, unsigned nb_inputs, unsigned nb_outputs, TSchThreadFunc func, void* ctx);
// sdp_auto: this output allows the automatic SDP (it is RTP); the task writes
// one only when every output allows it. thread_queue_size: the muxer's queue
// capacity in packets (0 or less: 8).
int sch_add_mux(TScheduler* sch, TSchThreadFunc func, TinitFunc init, void* ctx, int sdp_auto,
                int thread_queue_size);
int sch_add_mux_stream(TScheduler* sch, unsigned mux_idx);
// Pre-mux queue limits of a stream: below data_threshold queued bytes the
// queue grows without limit, beyond it up to max_packets packets.
void sch_mux_stream_buffering(TScheduler* sch, unsigned mux_idx, unsigned stream_idx, size_t data_threshold,
                              int max_packets);
// The stream's subtitle heartbeats (sch_mux_sub_heartbeat) go to the decoder.
int sch_mux_sub_heartbeat_add(TScheduler* sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx);
// A sync queue for encoders whose frames must stay in step (QxSyncQueue).
int sch_add_sq_enc(TScheduler* sch, uint64_t buf_size_us, void* logctx);
// Feeds the encoder through the sync queue; max_frames limits its stream
// unless it is INT64_MAX.
int sch_sq_add_enc(TScheduler* sch, unsigned sq_idx, unsigned enc_idx, int limiting, uint64_t max_frames);
// Edges: demuxer stream -> decoder or muxer stream; decoder output -> filter
// graph input or encoder; filter graph output -> encoder or filter graph
// input; encoder -> muxer stream or decoder (loopback). Demuxer streams,
// decoder outputs and encoders may fan out; everything else has one source
// and a filter graph output one destination. Any other pair raises
// FFmpegException "Never occur.".
int sch_connect(TScheduler* sch, TSchedulerNode src, TSchedulerNode dst);
// Retires a graph whose thread never ran: it is never started, stopped or
// ended, and counts as exited.
void sch_remove_filtergraph(TScheduler* sch, unsigned fg_idx);

// ---- Run control (conversion thread; sch_pause* from any thread) -------------

// Checks the graph (every port connected, no cycle through filter graphs;
// each failure logged and answered AVERROR(EINVAL)) and starts it. On a later
// failure the scheduler has been stopped; an exception from a muxer's init
// callback or the SDP writer is logged and answered AVERROR_BUG, as a node
// thread's is.
int sch_start(TScheduler* sch);
// Waits at most timeout_us (on a monotonic clock) for the end, first waiting
// while the task is paused. 1 when every muxer has finished or a node failed,
// else 0; *transcode_ts always receives the progress timestamp (the leading
// end time of the unfinished output streams, microseconds).
int sch_wait(TScheduler* sch, uint64_t timeout_us, int64_t* transcode_ts);
// Stops and joins every thread; the merged result of all of them (0 when
// none failed). *finish_ts (when given) receives the leading end time over
// all output streams. Does nothing and gives 0 unless started.
int sch_stop(TScheduler* sch, int64_t* finish_ts);
// Closes (1) or opens (0) the pause gate; nothing unless running.
void sch_pause(TScheduler* sch, int paused);

// For a stage thread that closes the pause gate itself: with wait, first
// waits while the gate is closed, until it opens or the scheduler stops.
// Gives the gate's version, which every change of the gate moves on.
unsigned sch_pause_version(TScheduler* sch, int wait);
// Closes the pause gate unless it changed since `version` was taken (so an
// opening that came in between is not undone), or unless the scheduler is
// not running. 1 when this call closed it.
int sch_pause_close(TScheduler* sch, unsigned version);

// ---- Thread ownership ------------------------------------------------------------

// Whether the caller runs on the thread the scheduler started for the node
// (type and idx; idx_stream is not read, and a filter graph's inputs and
// outputs are one node). False on every other thread, also on the one that
// ends a node whose thread never started.
bool sch_on_node_thread(const TScheduler* sch, TSchedulerNode node);

// Raises EAssertionFailed, naming the caller's unit and line, unless the
// caller runs on the node's own thread.
#define MEDIORA_ASSERT_NODE_THREAD(sch, node) \
  MEDIORA_ASSERT_MSG(::Mediora::sch_on_node_thread((sch), (node)), "not on the stage's own thread")

// ---- Data paths (each on its own node's thread) -------------------------------

// Demuxer: sends pkt to every destination of stream pkt->stream_index. 0;
// AVERROR_EOF when every destination of that stream has finished;
// AVERROR_EXIT once the scheduler stops. A blank packet with stream_index -1
// is a flush request: it goes to every decoder of the demuxer, and waits for
// the end timestamps of those that report them; pkt->pts and time_base then
// hold the latest (AV_NOPTS_VALUE when none). Waits at the pause and choke
// gates first.
int sch_demux_send(TScheduler* sch, unsigned demux_idx, AVPacket* pkt, unsigned flags);

// Decoder: the next packet, 0; AVERROR_EOF at the end of input. A packet
// without data and side data is a flush packet; for a decoder that reports
// end timestamps, the next call must carry the end timestamp in pkt->pts and
// time_base.
int sch_dec_receive(TScheduler* sch, unsigned dec_idx, AVPacket* pkt);
// Decoder: sends a frame from output out_idx. 0; AVERROR_EOF when every
// destination of the output has finished.
int sch_dec_send(TScheduler* sch, unsigned dec_idx, unsigned out_idx, AVFrame* frame);

// Filter graph: receives a frame. *in_idx is the input wanted (nb_inputs:
// none in particular) and returns the input the frame belongs to (nb_inputs:
// a filter command). With nb_inputs: AVERROR(EAGAIN) when nothing is there
// (after waiting at the gates). 0 with a frame; AVERROR_EOF when every input
// and the command stream have ended, or when the scheduler stops while none
// in particular was wanted. Ends of single inputs are not reported: each is
// preceded by its own end frame.
int sch_filter_receive(TScheduler* sch, unsigned fg_idx, unsigned* in_idx, AVFrame* frame);
// Filter graph: reads nothing more from that input; its producers are told.
// 0.
int sch_filter_receive_finish(TScheduler* sch, unsigned fg_idx, unsigned in_idx);
// Filter graph: sends a frame from output out_idx (nil: that output ends).
// 0; AVERROR_EOF when the destination takes nothing more (it has then been
// sent its end).
int sch_filter_send(TScheduler* sch, unsigned fg_idx, unsigned out_idx, AVFrame* frame);
// Any thread: queues a filter command frame for the graph without waiting,
// also when its queue is full or the task is paused; AVERROR_EOF once the
// graph has ended.
int sch_filter_command(TScheduler* sch, unsigned fg_idx, AVFrame* frame);
// Filter graph: asks to be scheduled directly (it has internal sources and
// no input in particular). 0.
int sch_filter_choke_inputs(TScheduler* sch, unsigned fg_idx);

// Encoder: the next frame, 0; AVERROR_EOF at the end of input.
int sch_enc_receive(TScheduler* sch, unsigned enc_idx, AVFrame* frame);
// Encoder: sends a packet to every destination; 0 also when all of them
// have finished.
int sch_enc_send(TScheduler* sch, unsigned enc_idx, AVPacket* pkt);

// Any stage that completes a muxer stream's set-up: once every stream of the
// muxer is ready (and the scheduler started), the muxer is initialised and
// started on this thread. 0 or the error of the muxer start.
int sch_mux_stream_ready(TScheduler* sch, unsigned mux_idx, unsigned stream_idx);
// Muxer: the next packet (0, pkt->stream_index its muxer stream); AVERROR_EOF
// with pkt->stream_index naming the stream for that stream's end, and with
// -1 once every stream has ended.
int sch_mux_receive(TScheduler* sch, unsigned mux_idx, AVPacket* pkt);
// Muxer: takes nothing more from that stream; its source is told. 0.
int sch_mux_receive_finish(TScheduler* sch, unsigned mux_idx, unsigned stream_idx);
// Muxer: hands the properties of pkt to the stream's heartbeat decoders.
int sch_mux_sub_heartbeat(TScheduler* sch, unsigned mux_idx, unsigned stream_idx, const AVPacket* pkt);

} // namespace Mediora
