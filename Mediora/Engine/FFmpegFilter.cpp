/*
 * Turns text descriptions of filter graphs into running libavfilter graphs and moves frames
 * through them between decoders, encoders and other graphs. While the command is parsed, fg_create
 * parses a description once just to learn its open pads, and the binding functions then store the
 * options of each pad and connect the scheduler nodes. On the graph's own thread, filter_thread
 * builds the real library graph as soon as the format of all inputs is known, feeds the buffer
 * sources one frame at a time and empties the sinks through ofilter_step and ofilter_emit. The
 * private records join the two phases: configuration reads what binding stored and writes back
 * what the sinks negotiated, so a rebuilt graph asks for the same output again. No lock guards
 * these records, so binding has to be complete before the scheduler starts the thread.
 */
#include "Mediora/Engine/FFmpegFilter.h"

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/downmix_info.h>
#include <libavutil/fifo.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegDec.h"
#include "Mediora/Engine/FFmpegDemux.h"
#include "Mediora/Engine/FFmpegHW.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// ---- Private records -----------------------------------------------------------
//
// Written by the parsing thread while graphs are created and bound; from
// the start of the scheduler on, only by the graph's own thread.

// Requested encoder time bases that name a source instead of a value.
constexpr int ENC_TIME_BASE_DEMUX = -1;
// A real time base has no negative numerator, so enc_timebase.num can carry these two markers next
// to real values. ofilter_choose_time_base switches on them; a numerator of 0 there means that
// nothing was requested.
constexpr int ENC_TIME_BASE_FILTER = -2;

// Frame-rate conversion state of one video output. ofilter_bind_video stores the requested rates,
// ofilter_choose_time_base replaces framerate with the final one, and ofilter_sync_video and
// ofilter_emit update the rest with each frame. Audio outputs and outputs that feed another graph
// leave last_frame nil, so ofilter_emit tests it before it keeps a frame there.
struct TFPSConvContext {
  AVFrame* last_frame;              // the previous frame, for duplicates
  int64_t frame_number;             // frames sent
  int64_t frames_prev_hist[3];      // duplicates of the previous frame, newest first
  // The number of duplicates beyond which the next warning is due. It grows tenfold with each
  // warning, so from 1000 the log speaks up past 1000, 10000 and 100000 duplicates instead of at
  // each one.
  uint64_t dup_warning;
  // Set when the newest frame was not sent itself. That frame may still go out as a repeat when
  // the next one arrives late, so it is counted as dropped only once the next frame turns out to
  // need no repeat of it.
  int last_dropped;
  // Remembers that a frame marked as a key frame was dropped, so that the next frame sent can
  // carry the mark in its place.
  int dropped_keyframe;
  TVideoSyncMethod vsync_method;
  AVRational framerate;
  AVRational framerate_max;
  AVRational* framerate_supported;  // owned copy, ends with {0, 0}
  // The largest value either part of the frame rate may have; 0 means no limit.
  int framerate_clip;
};

// The public graph record comes first, so its address is also the address of this record, and
// fgp_from_fg can simply cast. The input and output records are laid out in the same way. Moving
// the first member would break these casts, the graph arrays that hold private pointers as public
// ones, and the log callbacks.
struct TFilterGraphPriv {
  TFilterGraph fg;
  char log_name[32];
  int is_simple;
  int is_meta;                      // graph thread
  // Starts from the task's setting and is also set when a video output is bound with the
  // no-convert flag. The library switches automatic conversion for a whole graph, so one such
  // output turns it off for its siblings too.
  int disable_conversions;
  unsigned nb_outputs_done;         // graph thread
  int nb_threads;                   // -1: the library's choice
  AVFrame* frame_enc;               // output frames on their way out (graph thread)
  TScheduler* sch;
  unsigned sch_idx;
};

// Turns subtitle events, which have gaps between them, into a continuous video input: the canvas
// is sent again on heartbeats until end_pts and cleared after that. Both times are in the input's
// time base, which ifilter_bind_stream sets to microseconds.
struct TSub2VideoState {
  AVFrame* frame;                   // the canvas
  int64_t last_pts;
  int64_t end_pts;
  int initialize;
};

// One graph input. Its format doubles as the sign of readiness: -1 means that the parameters are
// unknown, and the graph is not built while one input is in that state. The parameters come from
// the first frame, from the fallback when the input ends without one, from a parameter frame of
// another graph, or from the canvas options for subtitles.
struct TInputFilterPriv {
  TInputFilter ifilter;
  TInputFilterOptions opts;
  POutputFilter ofilter_src;        // the feeding output of another graph
  AVMediaType type_src;             // subtitle for a video input fed by subtitles
  // Set once the scheduler has been told that this input takes nothing more, because the graph
  // refused a frame. The end of the source itself is recorded in eof_in or eof_held of the
  // thread's context.
  int closed;
  int bound;
  int drop_warned;
  uint64_t nb_dropped;
  // The parameters the source chain was (or will be) built for.
  int format;
  int width;
  int height;
  AVRational sample_aspect_ratio;
  AVColorSpace color_space;
  AVColorRange color_range;
  int alpha_mode;
  int sample_rate;
  AVChannelLayout ch_layout;
  AVRational time_base;
  AVFrameSideData** side_data;
  int nb_side_data;
  AVFifo* frame_queue;              // frames that came before the graph could be built
  AVBufferRef* hw_frames_ctx;
  int displaymatrix_present;
  // Set when the source chain is built with autorotation for software frames, even if there was no
  // matrix and nothing had to be inserted. ifilter_prepare_frame then strips the matrix from
  // frames, since a consumer that found it would turn the picture a second time.
  int displaymatrix_applied;
  int32_t displaymatrix[9];
  int downmixinfo_present;
  AVDownmixInfo downmixinfo;
  TSub2VideoState sub2video;
};

// One graph output, first with the values asked for, later with those negotiated. A single value
// wins over the allowed list of the same property. After a build fg_read_back_outputs stores the
// sink's choice in the single values, which ties a rebuild to the format its consumer already
// receives.
struct TOutputFilterPriv {
  TOutputFilter ofilter;
  void* log_parent;
  char log_name[32];
  int needed;                       // has, or will get, a consumer
  int feeds_graph;                  // the consumer is another graph's input
  int sent_frame;                   // a frame has left this output (graph thread)
  // Requested parameters (-1 / 0 / unspecified: from the allowed lists).
  int format;
  int width;
  int height;
  int sample_rate;
  AVChannelLayout ch_layout;
  AVColorSpace color_space;
  AVColorRange color_range;
  int alpha_mode;
  unsigned crop_top;
  unsigned crop_bottom;
  unsigned crop_left;
  unsigned crop_right;
  AVFrameSideData** side_data;
  int nb_side_data;
  AVRational tb_out;
  // Once ofilter_choose_time_base has set this, the output keeps its time base even through a
  // rebuild of the graph: next_pts and the timestamps already sent are counted in it.
  int tb_out_locked;
  AVRational sample_aspect_ratio;
  AVDictionary* sws_opts;
  AVDictionary* swr_opts;
  // Allowed lists of the encoder: owned copies with their end marks.
  int* formats;
  AVChannelLayout* ch_layouts;
  int* sample_rates;
  AVColorSpace* color_spaces;
  AVColorRange* color_ranges;
  int* alpha_modes;
  int32_t displaymatrix[9];
  AVRational enc_timebase;
  int64_t trim_start_us;
  int64_t trim_duration_us;
  int64_t ts_offset;
  // Where the next frame belongs, in units of tb_out. A video frame is sent with exactly this
  // value, which then rises by one; audio sets it to the end of the frame just sent and uses it
  // for frames without a timestamp.
  int64_t next_pts;
  TFPSConvContext fps;
  unsigned flags;
};

struct TFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;

// The state of one running graph, on its thread's stack.
struct TFilterThreadContext {
  AVFilterGraph* graph = nullptr;
  bool graph_configured = false;    // the graph passed avfilter_graph_config
  AVFrame* frame = nullptr;
  unsigned next_in = 0;             // nb_inputs: only the command stream
  int got_frame = 0;                // some frame has left an output
  std::vector<uint8_t> eof_in;
  // Set when an output has sent its end or its consumer refused a frame. Later frames are still
  // taken from the sink but thrown away.
  std::vector<uint8_t> eof_out;
  // Ends of inputs that came before the graph wanted them, with their time.
  std::vector<uint8_t> eof_held;
  std::vector<int64_t> eof_held_pts;
  std::vector<AVRational> eof_held_tb;
  // Per input, what came for it while the graph asked for another input,
  // in arrival order (ends included).
  std::vector<std::deque<TFramePtr>> waiting;
  bool upstream_done = false;       // the scheduler has nothing more to give
};

// A command for the filters of a running graph, carried as the data of a frame's first buffer and
// released by filter_command_free. The strings belong to the record. A negative time means that
// the command runs on arrival, otherwise the graph queues it for that time.
struct TFilterCommand {
  char* target;
  char* command;
  char* arg;
  double time;
  int all_filters;
};

TFilterGraphPriv* fgp_from_fg(TFilterGraph* fg) { return reinterpret_cast<TFilterGraphPriv*>(fg); }
const TFilterGraphPriv* fgp_from_fg(const TFilterGraph* fg) { return reinterpret_cast<const TFilterGraphPriv*>(fg); }
TInputFilterPriv* ifp_from_ifilter(TInputFilter* f) { return reinterpret_cast<TInputFilterPriv*>(f); }
TOutputFilterPriv* ofp_from_ofilter(TOutputFilter* f) { return reinterpret_cast<TOutputFilterPriv*>(f); }

// ---- Log classes ------------------------------------------------------------------

const char* fg_item_name(void* obj) { return static_cast<TFilterGraphPriv*>(obj)->log_name; }
const char* ofilter_item_name(void* obj) { return static_cast<TOutputFilterPriv*>(obj)->log_name; }

// Describes one of the records here to the library's logger, which calls item_name for the text in
// front of a message. A parent_offset other than 0 tells it where in the record the pointer to the
// parent object lies; with 0 there is no parent to print.
AVClass make_class(const char* name, const char* (*item_name)(void*), int parent_offset)
{
  AVClass c{};
  c.class_name = name;
  c.item_name = item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  c.parent_log_context_offset = parent_offset;
  c.category = AV_CLASS_CATEGORY_FILTER;
  return c;
}

const AVClass fg_class = make_class("FilterGraph", fg_item_name, 0);
const AVClass ofilter_class =
    make_class("OutputFilter", ofilter_item_name, static_cast<int>(offsetof(TOutputFilterPriv, log_parent)));

// ---- Small helpers ------------------------------------------------------------------

constexpr const char* WHITESPACES = " \n\t\r";

std::string err_str(int err) { return print_error(err); }

std::string ts_str(int64_t ts) { return ts == AV_NOPTS_VALUE ? std::string("NOPTS") : std::to_string(ts); }

std::string ts_time_str(int64_t ts, AVRational tb)
{
  char buf[AV_TS_MAX_STRING_SIZE] = {};
  return av_ts_make_time_string2(buf, ts, tb);
}

const char* media_type_str(AVMediaType type)
{
  const char* s = av_get_media_type_string(type);
  return s ? s : "unknown";
}

const char* unknown_if_null(const char* s) { return s ? s : "unknown"; }

// The frame's duration field of this library version.
int64_t& frame_duration(AVFrame* frame) { return frame->pkt_duration; }

// Copies a list up to and including its end mark.
template <typename T, typename IsEnd>
int copy_list(T*& dst, const T* src, IsEnd is_end)
{
  // The old list goes first, so a nil source or a failed copy leaves nil behind and not a list
  // from before.
  av_freep(&dst);
  if (!src) return 0;
  size_t n = 0;
  while (!is_end(src[n])) n++;
  dst = static_cast<T*>(av_memdup(src, (n + 1) * sizeof(T)));
  return dst ? 0 : AVERROR(ENOMEM);
}

int copy_layout_list(AVChannelLayout*& dst, const AVChannelLayout* src)
{
  if (!src) return 0;
  size_t n = 0;
  while (src[n].nb_channels) n++;
  // One zeroed entry more than there are layouts serves as the end mark, since its nb_channels is
  // 0. The layouts are copied through the library because a custom layout owns its channel map. If
  // a copy fails midway, the list still ends at the first untouched entry and free_layout_list can
  // release it.
  dst = static_cast<AVChannelLayout*>(av_calloc(n + 1, sizeof(AVChannelLayout)));
  if (!dst) return AVERROR(ENOMEM);
  for (size_t i = 0; i < n; i++) {
    int ret = av_channel_layout_copy(&dst[i], &src[i]);
    if (ret < 0) return ret;
  }
  return 0;
}

void free_layout_list(AVChannelLayout*& list)
{
  for (AVChannelLayout* p = list; p && p->nb_channels; p++) av_channel_layout_uninit(p);
  av_freep(&list);
}

// Runs T's constructor in zeroed memory from the library's allocator, so that members with
// constructors start properly and fields without one start at zero. The block has to be released
// by free_record, which runs the destructor before av_freep.
template <typename T>
T* new_record()
{
  void* mem = av_mallocz(sizeof(T));
  return mem ? new (mem) T() : nullptr;
}

template <typename T>
void free_record(T*& p)
{
  if (!p) return;
  p->~T();
  av_freep(&p);
}

} // namespace

// ---- Creation --------------------------------------------------------------------------

namespace {

// A new zeroed private record appended to a graph's array of public ones.
template <typename TPriv, typename TPub>
TPriv* append_record(TPub**& array, int& nb)
{
  TPriv* p = new_record<TPriv>();
  // The array is declared for public pointers but gets the private one; both are the same address.
  // If the array cannot grow, the record is freed at once and nil returned, so nothing
  // half-registered remains.
  if (p && av_dynarray_add_nofree(&array, &nb, p) < 0) free_record(p);
  return p;
}

// The record enters the graph's array before its queue is allocated. If the queue fails, the
// caller only reports the error, and fg_free later finds and frees the record with the others.
PInputFilter fg_new_input(TFilterGraph* fg)
{
  TInputFilterPriv* ifp = append_record<TInputFilterPriv>(fg->inputs, fg->nb_inputs);
  if (!ifp) return nullptr;
  TInputFilter* ifilter = &ifp->ifilter;
  ifilter->graph = fg;
  ifilter->index = fg->nb_inputs - 1;
  ifp->format = -1;
  ifp->color_space = AVCOL_SPC_UNSPECIFIED;
  ifp->color_range = AVCOL_RANGE_UNSPECIFIED;
  // No trim until a binder asks for one.
  ifp->opts.trim_start_us = AV_NOPTS_VALUE;
  ifp->opts.trim_end_us = INT64_MAX;
  // The queue holds pointers to frames, not frames, so whoever empties it frees them. It grows
  // beyond 8 entries because one input may deliver many frames while another still has not shown
  // its format.
  ifp->frame_queue = av_fifo_alloc2(8, sizeof(AVFrame*), AV_FIFO_FLAG_AUTO_GROW);
  return ifp->frame_queue ? ifilter : nullptr;
}

POutputFilter fg_new_output(TFilterGraphPriv* fgp, AVMediaType type)
{
  TFilterGraph* fg = &fgp->fg;
  TOutputFilterPriv* ofp = append_record<TOutputFilterPriv>(fg->outputs, fg->nb_outputs);
  if (!ofp) return nullptr;
  TOutputFilter* ofilter = &ofp->ofilter;
  ofilter->class_ = &ofilter_class;
  ofilter->graph = fg;
  ofilter->type_ = type;
  ofilter->index = fg->nb_outputs - 1;
  ofp->log_parent = fg;
  ofp->format = -1;
  ofp->color_space = AVCOL_SPC_UNSPECIFIED;
  ofp->color_range = AVCOL_RANGE_UNSPECIFIED;
  ofp->trim_start_us = AV_NOPTS_VALUE;
  ofp->trim_duration_us = INT64_MAX;
  // The first letter of the media type, then the position: a first output that is video becomes
  // vo0, a second one that is audio becomes ao1. Binding later appends the consumer's name, or
  // replaces the text for a simple graph.
  snprintf(ofp->log_name, sizeof(ofp->log_name), "%co%d", *media_type_str(type), ofilter->index);
  return ofilter;
}

// ---- Option values read from files ------------------------------------------------------
//
// This library version parses a graph and initialises its filters in one
// call, so an option written "/name=path" cannot be applied before the
// filter starts. Instead the description is rewritten before parsing: the
// option becomes "name=<content of the file>", escaped for both levels the
// library unescapes (the graph's and the filter's argument list). Binary
// options take the content as hexadecimal digits, which is how the library
// reads binary values from text.

constexpr const char* GRAPH_SPECIALS = "[],;'\\";
constexpr const char* OPTION_SPECIALS = ":'\\";

// Puts a backslash before each special character and each white space, since the parser trims
// blanks that are not escaped. It is applied once per level: the value a:b becomes a\:b with
// OPTION_SPECIALS, and with GRAPH_SPECIALS after that a\\:b, because the graph parser takes one
// layer off before the filter reads its options.
void append_escaped(std::string& out, const std::string& s, const char* specials)
{
  for (char c : s) {
    if (std::strchr(specials, c) || std::isspace(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
}

// The whole content of a file; data is av_malloc'ed, nil on failure.
int fg_read_file_bin(void* logctx, const char* path, uint8_t** data, size_t* len)
{
  *data = nullptr;
  *len = 0;
  AVIOContext* io = nullptr;
  int ret = avio_open2(&io, path, AVIO_FLAG_READ, nullptr, nullptr);
  if (ret < 0) {
    av_log(logctx, AV_LOG_ERROR, "Cannot open file \"%s\": %s\n", path, err_str(ret).c_str());
    return ret;
  }
  int64_t fsize = avio_size(io);
  // The upper limit keeps the size within the int that avio_read takes. A source that cannot tell
  // its size gives a negative value and fails here too.
  if (fsize < 0 || fsize >= INT32_MAX) {
    av_log(logctx, AV_LOG_ERROR, "Cannot obtain size of file %s\n", path);
    avio_closep(&io);
    return AVERROR(EIO);
  }
  // An empty file still gets one byte, so that nil is left to mean failure.
  uint8_t* buf = static_cast<uint8_t*>(av_malloc(fsize ? fsize : 1));
  if (!buf) {
    avio_closep(&io);
    return AVERROR(ENOMEM);
  }
  ret = avio_read(io, buf, static_cast<int>(fsize));
  avio_closep(&io);
  // Anything but the full size is an error, even when avio_read itself reports none: a value cut
  // short would go into the filter unnoticed. For an empty file the result is ignored, since a
  // read there may well report the end of the file.
  if (fsize && ret != fsize) {
    av_log(logctx, AV_LOG_ERROR, "Error reading file %s\n", path);
    av_free(buf);
    return ret < 0 ? ret : AVERROR(EIO);
  }
  *data = buf;
  *len = static_cast<size_t>(fsize);
  return 0;
}

// Looks an option up before any filter instance exists. With the fake-object flag av_opt_find
// accepts the address of a class pointer in place of an object. The filter's own options are
// searched first, then those the library gives to filters in general, such as its threading
// options.
const AVOption* fg_find_filter_option(const AVFilter* f, const char* key)
{
  const AVOption* o = nullptr;
  if (f->priv_class) {
    const AVClass* pc = f->priv_class;
    o = av_opt_find(&pc, key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  }
  if (!o) {
    const AVClass* cc = avfilter_get_class();
    o = av_opt_find(&cc, key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  }
  return o;
}

// The value of option `key` of the filter named by `filter_token` (which may
// carry an "@instance" suffix), read from the file `path`.
int fg_load_option_value(void* logctx, const char* filter_token, const char* key, const char* path,
                         std::string& value)
{
  // Only the part before '@' names the filter: scale@small is looked up as scale.
  const std::string fname(filter_token, std::strcspn(filter_token, "@"));
  const AVFilter* f = avfilter_get_by_name(fname.c_str());
  if (!f) return AVERROR_FILTER_NOT_FOUND;  // the parser reports it
  const AVOption* o = fg_find_filter_option(f, key);
  if (!o) {
    av_log(logctx, AV_LOG_ERROR, "Error applying option \"%s\" to filter \"%s\": %s\n", key, f->name,
           err_str(AVERROR_OPTION_NOT_FOUND).c_str());
    return AVERROR_OPTION_NOT_FOUND;
  }
  if (o->type == AV_OPT_TYPE_BINARY) {
    uint8_t* data;
    size_t len;
    int ret = fg_read_file_bin(logctx, path, &data, &len);
    if (ret < 0) {
      av_log(logctx, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", key, path);
      return ret;
    }
    static const char hex[] = "0123456789ABCDEF";
    value.clear();
    // Two digits for each byte, the high half first, so the byte 0x1F becomes 1F. An empty file
    // gives an empty value.
    for (size_t i = 0; i < len; i++) {
      value += hex[data[i] >> 4];
      value += hex[data[i] & 15];
    }
    av_free(data);
    return 0;
  }
  char* text = read_file_to_string(path);
  if (!text) {
    av_log(logctx, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", key, path);
    return AVERROR(EIO);
  }
  value = text;
  av_free(text);
  return 0;
}

struct TAvFree {
  void operator()(void* p) const { av_free(p); }
};
using TAvString = std::unique_ptr<char, TAvFree>;

// Rewrites one filter's (unescaped) argument list; `any` tells whether some
// option was read from a file. The pairs are found as the library finds
// them (key=value separated by ':', keys optional).
int fg_expand_filter_args(void* logctx, const char* filter_token, const char* args, std::string& out, bool& any)
{
  any = false;
  out.clear();
  const char* q = args;
  while (*q) {
    // Marks where the pair starts in the input. A pair that reads no file is copied from here as
    // written, with its own escaping; only a value that came from a file has to be escaped anew.
    const char* piece = q;
    char* key_raw = nullptr;
    char* val_raw = nullptr;
    if (av_opt_get_key_value(&q, "=", ":", AV_OPT_FLAG_IMPLICIT_KEY, &key_raw, &val_raw) < 0) {
      any = false;  // malformed: the filter reports it
      return 0;
    }
    TAvString key(key_raw), val(val_raw);
    const char* piece_end = q;
    // Steps over the ':' that ended the pair. piece_end was taken before this, so the separator is
    // not copied with the pair; it is written again in front of each pair after the first.
    if (*q) q++;
    if (piece != args) out += ':';
    // A slash before the key means that the value is a path. For /text=a.txt the key is looked up
    // as text, and text= followed by the content of a.txt goes into the result.
    if (key && key.get()[0] == '/') {
      std::string value;
      int ret = fg_load_option_value(logctx, filter_token, key.get() + 1, val.get(), value);
      // An unknown filter stops at its first file option, so any is still false here. The caller
      // then leaves the list as it was written, and the parser can name the filter in its own
      // message.
      if (ret == AVERROR_FILTER_NOT_FOUND) return 0;
      if (ret < 0) return ret;
      out += key.get() + 1;
      out += '=';
      append_escaped(out, value, OPTION_SPECIALS);
      any = true;
    } else {
      out.append(piece, piece_end);
    }
  }
  return 0;
}

// Skips "[label]" groups as the graph parser does; false on a broken one
// (left for the parser to report).
bool skip_link_labels(const char*& p)
{
  while (*p == '[') {
    p++;
    // Only the position matters: av_get_token moves p to the closing bracket and respects quotes
    // and backslashes on the way. The label's text is freed right away.
    TAvString label(av_get_token(&p, "]"));
    if (!label || *p != ']') return false;
    p++;
    p += std::strspn(p, WHITESPACES);
  }
  return true;
}

// Walks the graph syntax ([labels] name[=args] [labels], chains joined by
// ',' and ';', an optional leading "sws_flags=...;") and rewrites the
// argument lists that read options from files. changed = false leaves the
// description as it is.
int fg_expand_option_files(void* logctx, const char* desc, std::string& out, bool& changed)
{
  changed = false;
  out.clear();
  const char* p = desc + std::strspn(desc, WHITESPACES);
  // Start of the text not yet copied to out. Unchanged text is copied only when a later list is
  // rewritten or at the very end, so a description without file options needs no copy and keeps
  // its exact spelling.
  const char* copied = desc;
  // Scaler flags at the front are a setting of the graph, not a filter, so the walk begins behind
  // their ';'. Without one there is no filter to look at and the parser gets the text as it is.
  if (!std::strncmp(p, "sws_flags=", 10)) {
    p = std::strchr(p, ';');
    if (!p) return 0;
    p++;
  }
  for (;;) {
    p += std::strspn(p, WHITESPACES);
    if (!skip_link_labels(p)) return 0;
    TAvString name(av_get_token(&p, "=,;["));
    if (!name) return AVERROR(ENOMEM);
    if (!name.get()[0]) return 0;
    if (*p == '=') {
      p++;
      const char* start = p;
      TAvString args(av_get_token(&p, "[],;"));
      if (!args) return AVERROR(ENOMEM);
      std::string expanded;
      bool any;
      int ret = fg_expand_filter_args(logctx, name.get(), args.get(), expanded, any);
      if (ret < 0) return ret;
      if (any) {
        // Copies what stands before the list, up to and including its '=', and then the new list.
        // That list needs a second escaping, because the graph parser removes one layer before it
        // hands the arguments to the filter. Copying goes on behind the old list.
        out.append(copied, start);
        append_escaped(out, expanded, GRAPH_SPECIALS);
        copied = p;
        changed = true;
      }
    }
    p += std::strspn(p, WHITESPACES);
    if (!skip_link_labels(p)) break;
    p += std::strspn(p, WHITESPACES);
    const char chr = *p;
    if (chr) p++;
    // A comma continues the chain and a semicolon starts another; after both a new filter follows.
    // Anything else, the end of the text included, finishes the walk.
    if (chr != ',' && chr != ';') break;
  }
  if (changed) out.append(copied);
  return 0;
}

// Parses a description into graph and gives every filter the hardware
// device. The unconnected pads come back in inputs and outputs (the
// caller frees them).
int fg_parse_graph(void* logctx, AVFilterGraph* graph, const char* desc, AVFilterInOut** inputs,
                   AVFilterInOut** outputs, AVBufferRef* hw_device)
{
  *inputs = *outputs = nullptr;
  std::string expanded;
  bool changed;
  int ret = fg_expand_option_files(logctx, desc, expanded, changed);
  if (ret < 0) return ret;
  ret = avfilter_graph_parse2(graph, changed ? expanded.c_str() : desc, inputs, outputs);
  if (ret < 0) return ret;
  // This library version marks no filter as a user of hardware devices:
  // every filter gets the reference.
  if (hw_device) {
    for (unsigned i = 0; i < graph->nb_filters; i++) {
      AVFilterContext* f = graph->filters[i];
      // Each filter holds a reference of its own, released with the filter. One that is already
      // there is dropped first, otherwise the assignment below would leak it.
      av_buffer_unref(&f->hw_device_ctx);
      f->hw_device_ctx = av_buffer_ref(hw_device);
      if (!f->hw_device_ctx) {
        avfilter_inout_free(inputs);
        avfilter_inout_free(outputs);
        return AVERROR(ENOMEM);
      }
    }
  }
  return 0;
}

// A filter with several pads of this direction gives just its name, one with a single pad gives
// name and pad, as in crop:default. The result is a new string that the record owns; nil means out
// of memory.
char* fg_pad_name(const AVFilterInOut* inout, bool in)
{
  const AVFilterContext* ctx = inout->filter_ctx;
  const AVFilterPad* pads = in ? ctx->input_pads : ctx->output_pads;
  const unsigned nb_pads = in ? ctx->nb_inputs : ctx->nb_outputs;
  if (nb_pads > 1) return av_strdup(ctx->filter->name);
  return av_asprintf("%s:%s", ctx->filter->name, avfilter_pad_get_name(pads, inout->pad_idx));
}

struct TInOutFree {
  AVFilterInOut* p = nullptr;
  ~TInOutFree() { avfilter_inout_free(&p); }
};
struct TGraphFree {
  AVFilterGraph* p = nullptr;
  ~TGraphFree() { avfilter_graph_free(&p); }
};

// Creates one input record for each open input pad, in the parser's order. fg_configure_steps
// parses the same description again and pairs pads with records by position alone, so this order
// must be kept.
int fg_add_input_pads(TFilterGraphPriv* fgp, AVFilterInOut* inputs)
{
  TFilterGraph* fg = &fgp->fg;
  for (AVFilterInOut* cur = inputs; cur; cur = cur->next) {
    TInputFilter* ifilter = fg_new_input(fg);
    if (!ifilter) return AVERROR(ENOMEM);
    // The label moves into the record instead of being copied. Clearing cur->name keeps
    // avfilter_inout_free from freeing the same string when the caller's list goes.
    ifilter->linklabel = reinterpret_cast<uint8_t*>(cur->name);
    cur->name = nullptr;
    ifilter->type_ = avfilter_pad_get_type(cur->filter_ctx->input_pads, cur->pad_idx);
    if (ifilter->type_ != AVMEDIA_TYPE_VIDEO && ifilter->type_ != AVMEDIA_TYPE_AUDIO) {
      av_log(fg, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
      return AVERROR(ENOSYS);
    }
    ifilter->name = reinterpret_cast<uint8_t*>(fg_pad_name(cur, true));
    if (!ifilter->name) return AVERROR(ENOMEM);
  }
  return 0;
}

// The counterpart for output pads, paired by position in the same way. With opts, the flags, crop
// margins and side data are already stored here, and ofilter_bind_enc adds its own flags to them
// later. fg_create_simple passes nil and leaves everything to the binding.
int fg_add_output_pads(TFilterGraphPriv* fgp, AVFilterInOut* outputs, const TOutputFilterOptions* opts)
{
  for (AVFilterInOut* cur = outputs; cur; cur = cur->next) {
    const AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
    TOutputFilter* ofilter = fg_new_output(fgp, type);
    if (!ofilter) return AVERROR(ENOMEM);
    TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
    ofilter->linklabel = reinterpret_cast<uint8_t*>(cur->name);
    cur->name = nullptr;
    ofilter->name = reinterpret_cast<uint8_t*>(fg_pad_name(cur, false));
    if (!ofilter->name) return AVERROR(ENOMEM);
    if (!opts) continue;
    ofp->flags = opts->flags;
    ofp->crop_top = opts->crop_top;
    ofp->crop_bottom = opts->crop_bottom;
    ofp->crop_left = opts->crop_left;
    ofp->crop_right = opts->crop_right;
    int ret = clone_side_data(&ofp->side_data, &ofp->nb_side_data, opts->side_data, opts->nb_side_data, 0);
    if (ret < 0) return ret;
    const AVFrameSideData* sd =
        av_frame_side_data_get_c(ofp->side_data, ofp->nb_side_data, AV_FRAME_DATA_DISPLAYMATRIX);
    if (sd && sd->size >= sizeof(ofp->displaymatrix))
      std::memcpy(ofp->displaymatrix, sd->data, sizeof(ofp->displaymatrix));
  }
  return 0;
}

} // namespace

// Takes over graph_desc in all cases: early failures free it, otherwise the graph record keeps it,
// and the caller's pointer ends up nil. Once the record hangs in *pfg or in the task's list, a
// failure simply returns its code, because the owner can reach the partly built graph and free it
// with fg_free.
int fg_create(TBaseFFmpeg* task, PFilterGraph* pfg, char*& graph_desc, TScheduler* sch,
              const TOutputFilterOptions* opts)
{
  if (!NeedFilterLibrary()) {
    av_log(nullptr, AV_LOG_FATAL, "%s\n", QxLoader ? QxLoader->LastErrMsg().c_str() : "No library loader");
    av_freep(&graph_desc);
    return AVERROR(ENOSYS);
  }
  TFilterGraphPriv* fgp = new_record<TFilterGraphPriv>();
  if (!fgp) {
    av_freep(&graph_desc);
    return AVERROR(ENOMEM);
  }
  TFilterGraph* fg = &fgp->fg;
  // With pfg the caller owns the graph and its index is -1. Without it the task's list owns the
  // graph, and the index is its place in that list, which also appears in its log name.
  if (pfg) {
    *pfg = fg;
    fg->index = -1;
  } else {
    if (av_dynarray_add_nofree(&task->Ffiltergraphs, &task->Fnb_filtergraphs, fgp) < 0) {
      free_record(fgp);
      av_freep(&graph_desc);
      return AVERROR(ENOMEM);
    }
    fg->index = task->Fnb_filtergraphs - 1;
  }
  fg->class_ = &fg_class;
  fg->Owner = task;
  fg->graph_desc = graph_desc;
  graph_desc = nullptr;
  av_bprint_init(&fg->graph_print_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
  fgp->disable_conversions = !task->Fauto_conversion_filters;
  fgp->nb_threads = -1;
  fgp->sch = sch;
  snprintf(fgp->log_name, sizeof(fgp->log_name), "fc#%d", fg->index);

  fgp->frame_enc = av_frame_alloc();
  if (!fgp->frame_enc) return AVERROR(ENOMEM);

  // This library graph exists only so that the pads can be read from it, and it is freed on
  // return. It never processes a frame, so one thread is enough. The graph that does the work is
  // parsed again on the graph's thread in fg_configure_steps.
  TGraphFree graph;
  graph.p = avfilter_graph_alloc();
  if (!graph.p) return AVERROR(ENOMEM);
  graph.p->nb_threads = 1;

  TInOutFree inputs, outputs;
  int ret = fg_parse_graph(fgp, graph.p, fg->graph_desc, &inputs.p, &outputs.p,
                           hw_device_for_filter(task, task->Ffilter_hw_device));
  if (ret < 0) return ret;
  ret = fg_add_input_pads(fgp, inputs.p);
  if (ret < 0) return ret;
  ret = fg_add_output_pads(fgp, outputs.p, opts);
  if (ret < 0) return ret;

  if (!fg->nb_outputs) {
    av_log(fg, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
    return AVERROR(ENOSYS);
  }

  // The scheduler node is created with the number of inputs and outputs, so the pads have to be
  // known by now. The result is either the node's index or a negative error; the connections made
  // during binding use that index.
  ret = sch_add_filtergraph(sch, fg->nb_inputs, fg->nb_outputs, filter_thread, fgp);
  if (ret < 0) return ret;
  fgp->sch_idx = static_cast<unsigned>(ret);
  return 0;
}

int filtergraph_is_simple(const TFilterGraph* fg) { return fgp_from_fg(fg)->is_simple; }

// ---- Binding ---------------------------------------------------------------------------------

namespace {

// A requested layout with a known channel order is taken as it is. With only a channel count, the
// first allowed layout with that many channels wins, and failing that the library's default for
// the count. For 6 channels and an allowed list of stereo and 5.1, this gives 5.1.
int ofilter_pick_layout(TOutputFilterPriv* ofp, const AVChannelLayout* allowed, const AVChannelLayout* requested)
{
  av_channel_layout_uninit(&ofp->ch_layout);
  if (requested->order != AV_CHANNEL_ORDER_UNSPEC) return av_channel_layout_copy(&ofp->ch_layout, requested);
  if (allowed) {
    for (const AVChannelLayout* p = allowed; p->nb_channels; p++)
      if (p->nb_channels == requested->nb_channels) return av_channel_layout_copy(&ofp->ch_layout, p);
  }
  av_channel_layout_default(&ofp->ch_layout, requested->nb_channels);
  return 0;
}

// Stores for each property either the one requested value or a copy of the encoder's list, not
// both: when a value is fixed there is nothing left to negotiate. The small functions name the end
// mark of each list, which differs by property. The requested frame rates are stored as well and
// settled only with the first frame.
int ofilter_bind_video(TFilterGraphPriv* fgp, TOutputFilterPriv* ofp, const TOutputFilterOptions* opts)
{
  ofp->width = opts->width;
  ofp->height = opts->height;
  int ret = 0;
  if (opts->format != -1)
    ofp->format = opts->format;
  else
    ret = copy_list(ofp->formats, opts->formats, [](int v) { return v == -1; });
  if (ret < 0) return ret;
  if (opts->color_space != AVCOL_SPC_UNSPECIFIED)
    ofp->color_space = opts->color_space;
  else
    ret = copy_list(ofp->color_spaces, opts->color_spaces, [](AVColorSpace v) { return v == AVCOL_SPC_UNSPECIFIED; });
  if (ret < 0) return ret;
  if (opts->color_range != AVCOL_RANGE_UNSPECIFIED)
    ofp->color_range = opts->color_range;
  else
    ret = copy_list(ofp->color_ranges, opts->color_ranges, [](AVColorRange v) { return v == AVCOL_RANGE_UNSPECIFIED; });
  if (ret < 0) return ret;
  if (opts->alpha_mode != 0)
    ofp->alpha_mode = opts->alpha_mode;
  else
    ret = copy_list(ofp->alpha_modes, opts->alpha_modes, [](int v) { return v == 0; });
  if (ret < 0) return ret;

  fgp->disable_conversions |= !!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT);

  ofp->fps.last_frame = av_frame_alloc();
  if (!ofp->fps.last_frame) return AVERROR(ENOMEM);
  ofp->fps.vsync_method = opts->vsync_method;
  ofp->fps.framerate = opts->frame_rate;
  ofp->fps.framerate_max = opts->max_frame_rate;
  ret = copy_list(ofp->fps.framerate_supported, opts->frame_rates, [](AVRational v) { return !v.num && !v.den; });
  if (ret < 0) return ret;
  // MPEG-4 allows at most 16 bits for either part of the frame rate.
  if (opts->enc && opts->enc->id == AV_CODEC_ID_MPEG4) ofp->fps.framerate_clip = 65535;
  ofp->fps.dup_warning = 1000;
  return 0;
}

int ofilter_bind_audio(TOutputFilterPriv* ofp, const TOutputFilterOptions* opts)
{
  int ret = 0;
  if (opts->format != -1)
    ofp->format = opts->format;
  else
    ret = copy_list(ofp->formats, opts->formats, [](int v) { return v == -1; });
  if (ret < 0) return ret;
  if (opts->sample_rate)
    ofp->sample_rate = opts->sample_rate;
  else
    ret = copy_list(ofp->sample_rates, opts->sample_rates, [](int v) { return v == 0; });
  if (ret < 0) return ret;
  if (opts->ch_layout.nb_channels) return ofilter_pick_layout(ofp, opts->ch_layouts, &opts->ch_layout);
  return copy_layout_list(ofp->ch_layouts, opts->ch_layouts);
}

// An output feeding another graph's input.
int ofilter_bind_ofilter(POutputFilter ofilter, TInputFilterPriv* ifp, const char* name)
{
  TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
  MEDIORA_ASSERT_MSG(!ofilter->bound, "filter graph output bound twice");
  MEDIORA_ASSERT(ofilter->type_ == ifp->ifilter.type_);
  ofp->needed = ofilter->bound = 1;
  ofp->feeds_graph = 1;
  av_freep(&ofilter->linklabel);
  ofilter->output_name = av_strdup(name);
  if (!ofilter->output_name) return AVERROR(EINVAL);
  // Lets the consuming input read this output's frame rate later, in ifilter_params_from_ofilter.
  ifp->ofilter_src = ofilter;
  av_strlcatf(ofp->log_name, sizeof(ofp->log_name), ".%s", ofilter->output_name);
  return 0;
}

// Marks an input bound to a source of type `src`; false when that type
// cannot feed it (a subtitle source may feed a video input when
// `sub2video` allows it).
bool ifilter_claim(TInputFilterPriv* ifp, AVMediaType src, bool sub2video)
{
  MEDIORA_ASSERT_MSG(!ifp->bound, "filter graph input bound twice");
  ifp->bound = 1;
  const AVMediaType type = ifp->ifilter.type_;
  if (type != src && !(sub2video && type == AVMEDIA_TYPE_VIDEO && src == AVMEDIA_TYPE_SUBTITLE)) return false;
  // From here on type_src, not the type of the pad, decides how frames are handled: a video pad
  // with a subtitle source gets frames from the painted canvas.
  ifp->type_src = src;
  return true;
}

int ifilter_bind_fg(TInputFilterPriv* ifp, TFilterGraph* fg_src, int out_idx)
{
  TFilterGraphPriv* fgp = fgp_from_fg(ifp->ifilter.graph);
  POutputFilter ofilter_src = fg_src->outputs[out_idx];
  if (!ifilter_claim(ifp, ofilter_src->type_, false)) {
    av_log(fgp, AV_LOG_ERROR, "Tried to connect %s output to %s input\n", media_type_str(ofilter_src->type_),
           media_type_str(ifp->ifilter.type_));
    return AVERROR(EINVAL);
  }
  char name[32];
  // Names the consumer: input 0 of graph 1 gives fg:1:0. Both ends carry the text, the source as
  // its output name and this input as its input name, so log lines of the two graphs can be
  // matched.
  snprintf(name, sizeof(name), "fg:%d:%d", fgp->fg.index, ifp->ifilter.index);
  int ret = ofilter_bind_ofilter(ofilter_src, ifp, name);
  if (ret < 0) return ret;
  ifp->ifilter.input_name = av_strdup(name);
  if (!ifp->ifilter.input_name) return AVERROR(ENOMEM);
  return sch_connect(fgp->sch, SCH_FILTER_OUT(fgp_from_fg(fg_src)->sch_idx, out_idx),
                     SCH_FILTER_IN(fgp->sch_idx, ifp->ifilter.index));
}

// Runs after ist_filter_add or dec_filter_add, which receive opts and leave the source's name in
// it. The input gets a copy of its own, because ifilter_free releases the two strings separately.
// A nil name ends as EINVAL.
int ifilter_take_name(TInputFilterPriv* ifp)
{
  ifp->ifilter.input_name = av_strdup(reinterpret_cast<const char*>(ifp->opts.name));
  return ifp->ifilter.input_name ? 0 : AVERROR(EINVAL);
}

int ifilter_bind_stream(TBaseFFmpeg* task, TInputFilterPriv* ifp, PInputStream ist, const TViewSpecifier* vs)
{
  TFilterGraphPriv* fgp = fgp_from_fg(ifp->ifilter.graph);
  const AVMediaType type = ist->par->codec_type;
  if (!ifilter_claim(ifp, type, true)) {
    av_log(fgp, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n", media_type_str(type),
           media_type_str(ifp->ifilter.type_));
    return AVERROR(EINVAL);
  }
  // The fallback frame holds the parameters for an input that ends before its first frame
  // (ifilter_take_fallback). It has to exist before ist_filter_add is given the options.
  ifp->opts.fallback = av_frame_alloc();
  if (!ifp->opts.fallback) return AVERROR(ENOMEM);

  TSchedulerNode src{};
  int ret = ist_filter_add(task, ist, &ifp->ifilter, &src, &ifp->opts, vs, fgp->is_simple);
  if (ret < 0) return ret;
  ret = ifilter_take_name(ifp);
  if (ret < 0) return ret;
  ret = sch_connect(fgp->sch, src, SCH_FILTER_IN(fgp->sch_idx, ifp->ifilter.index));
  if (ret < 0) return ret;

  if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
    ifp->sub2video.frame = av_frame_alloc();
    if (!ifp->sub2video.frame) return AVERROR(ENOMEM);
    // Size and format of a subtitle canvas come from the options, not from a first frame. Such an
    // input therefore counts as ready from the start and does not hold up the building of the
    // graph.
    ifp->width = ifp->opts.sub2video_width;
    ifp->height = ifp->opts.sub2video_height;
    // Rectangles are painted as packed 32-bit pixels.
    ifp->format = AV_PIX_FMT_RGB32;
    ifp->time_base = AV_TIME_BASE_Q;
    av_log(fgp, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", ifp->width, ifp->height);
  }
  return 0;
}

int ifilter_bind_decoder(TInputFilterPriv* ifp, FFmpegHeader::PDecoder dec, const TViewSpecifier* vs)
{
  TFilterGraphPriv* fgp = fgp_from_fg(ifp->ifilter.graph);
  if (!ifilter_claim(ifp, dec->type_, false)) {
    av_log(fgp, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n", media_type_str(dec->type_),
           media_type_str(ifp->ifilter.type_));
    return AVERROR(EINVAL);
  }
  ifp->opts.fallback = av_frame_alloc();
  if (!ifp->opts.fallback) return AVERROR(ENOMEM);
  TSchedulerNode src{};
  int ret = dec_filter_add(dec, &ifp->ifilter, &ifp->opts, &src, vs);
  if (ret < 0) return ret;
  ret = ifilter_take_name(ifp);
  if (ret < 0) return ret;
  return sch_connect(fgp->sch, src, SCH_FILTER_IN(fgp->sch_idx, ifp->ifilter.index));
}

// The first unbound output of another graph, with a label (nil: any).
bool fg_find_unbound_output(TBaseFFmpeg* task, const TFilterGraph* fg, const char* label, int& graph_pos,
                            int& out_idx)
{
  for (int i = 0; i < task->Fnb_filtergraphs; i++) {
    const TFilterGraph* fg_src = task->Ffiltergraphs[i];
    // A graph cannot feed itself, so its own outputs are passed over. Among the others the
    // earliest graph in the list wins, and in it the first free output.
    if (fg_src == fg) continue;
    for (int j = 0; j < fg_src->nb_outputs; j++) {
      const TOutputFilter* ofilter = fg_src->outputs[j];
      if (ofilter->bound) continue;
      if (label && !(ofilter->linklabel && !std::strcmp(reinterpret_cast<const char*>(ofilter->linklabel), label)))
        continue;
      graph_pos = i;
      out_idx = j;
      return true;
    }
  }
  return false;
}

int fg_bind_decoder_label(TBaseFFmpeg* task, TInputFilterPriv* ifp, const char* label)
{
  TFilterGraph* fg = ifp->ifilter.graph;
  char* p = nullptr;
  // Skips "dec:" and reads the index; base 0 also accepts hexadecimal and octal numbers. For
  // dec:1:rest p then stands on the second ':', and for a video input the rest is parsed as a view
  // specifier.
  const long dec_idx = std::strtol(label + 4, &p, 0);
  if (dec_idx < 0 || dec_idx >= task->Fnb_decoders) {
    av_log(fg, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n", static_cast<int>(dec_idx),
           fg->graph_desc);
    return AVERROR(EINVAL);
  }
  TViewSpecifier vs{};
  if (ifp->ifilter.type_ == AVMEDIA_TYPE_VIDEO) {
    const char* spec = *p == ':' ? p + 1 : p;
    int ret = view_specifier_parse(spec, vs);
    if (ret < 0) return ret;
  }
  int ret = ifilter_bind_decoder(ifp, task->Fdecoders[dec_idx], &vs);
  if (ret < 0)
    av_log(fg, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n",
           reinterpret_cast<const char*>(ifp->ifilter.name));
  return ret;
}

// The input stream a label names ("<file>[:<specifier>]"), or an error.
int fg_find_labelled_stream(TBaseFFmpeg* task, TInputFilterPriv* ifp, const char* label, PInputStream& ist,
                            TViewSpecifier& vs)
{
  TFilterGraph* fg = ifp->ifilter.graph;
  const AVMediaType type = ifp->ifilter.type_;
  char* p = nullptr;
  // For the label 0:v:1 the file index is 0 and p stops at the ':', which leaves v:1 as the stream
  // specifier. A label that does not start with a number reads as file 0, and then the whole label
  // is the specifier.
  const long file_idx = std::strtol(label, &p, 0);
  if (file_idx < 0 || file_idx >= task->Fnb_input_files) {
    av_log(fg, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n", static_cast<int>(file_idx),
           fg->graph_desc);
    return AVERROR(EINVAL);
  }
  TInputFile* f = task->Finput_files[file_idx];
  TStreamSpecifier ss{};
  int ret = stream_specifier_parse(&ss, *p == ':' ? p + 1 : p, true, fg);
  if (ret < 0) {
    av_log(fg, AV_LOG_ERROR, "Invalid stream specifier: %s\n", p);
    return ret;
  }
  if (type == AVMEDIA_TYPE_VIDEO) {
    // What the stream specifier leaves over is read as a view specifier, for video inputs alone.
    // An absent remainder counts as an empty one. The parsed specifier owns memory, so each way
    // out from here on has to release it.
    const char* spec = ss.remainder ? ss.remainder : "";
    ret = view_specifier_parse(spec, vs);
    if (ret < 0) {
      stream_specifier_uninit(&ss);
      return ret;
    }
  }
  ist = nullptr;
  // The first stream that fits ends the loop, because ist is then set. For a video pad subtitle
  // streams are let through as well; ifilter_bind_stream gives them a canvas.
  for (int i = 0; i < f->nb_streams && !ist; i++) {
    AVStream* st = f->ctx->streams[i];
    const AVMediaType stream_type = st->codecpar->codec_type;
    if (stream_type != type && !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO)) continue;
    if (stream_specifier_match(&ss, f->ctx, st, fg) > 0) ist = f->streams[i];
  }
  stream_specifier_uninit(&ss);
  if (!ist) {
    av_log(fg, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", p,
           fg->graph_desc);
    return AVERROR(EINVAL);
  }
  return 0;
}

// Finds the source of one complex-graph input. Without commit, outputs of
// other graphs that will feed it are only claimed (so that the check for
// unconsumed outputs sees them) and nothing is bound to a stream.
int fg_bind_input(TBaseFFmpeg* task, TFilterGraph* fg, TInputFilterPriv* ifp, bool commit)
{
  const char* label = reinterpret_cast<const char*>(ifp->ifilter.linklabel);
  PInputStream ist = nullptr;
  TViewSpecifier vs{};
  int graph_pos, out_idx;

  // A decoder label is bound in the first pass already, whatever commit says. It claims no output
  // of another graph, so there is nothing to prepare, and the second pass skips the input because
  // it is bound.
  if (label && !std::strncmp(label, "dec:", 4)) return fg_bind_decoder_label(task, ifp, label);

  // Outputs of other graphs are tried before the input files. A label that could mean either
  // therefore means the graph output, and an unlabelled input takes a free graph output before an
  // unused stream.
  if (fg_find_unbound_output(task, fg, label, graph_pos, out_idx)) {
    TFilterGraph* fg_src = task->Ffiltergraphs[graph_pos];
    if (!commit) {
      // The output is only marked as needed and stays unbound, since the second pass has to find
      // it again with the same search.
      ofp_from_ofilter(fg_src->outputs[out_idx])->needed = 1;
      return 0;
    }
    if (label)
      av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n", label, graph_pos,
             out_idx);
    else
      av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled filtergraph input to filtergraph output %d:%d\n", graph_pos,
             out_idx);
    int ret = ifilter_bind_fg(ifp, fg_src, out_idx);
    if (ret < 0) {
      if (label)
        av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %s\n", label);
      else
        av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %d:%d\n", graph_pos, out_idx);
    }
    return ret;
  }

  if (label) {
    int ret = fg_find_labelled_stream(task, ifp, label, ist, vs);
    if (ret < 0) return ret;
    if (commit)
      av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", label, ist->file_->index,
             ist->index);
  } else {
    ist = ist_find_unused(task, ifp->ifilter.type_);
    if (!ist) {
      av_log(fg, AV_LOG_FATAL, "Cannot find an unused %s input stream to feed the unlabeled input pad %s.\n",
             media_type_str(ifp->ifilter.type_), reinterpret_cast<const char*>(ifp->ifilter.name));
      return AVERROR(EINVAL);
    }
    if (commit)
      av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", ifp->ifilter.index,
             ist->file_->index, ist->index);
  }
  if (!commit) return 0;

  int ret = ifilter_bind_stream(task, ifp, ist, &vs);
  if (ret < 0)
    av_log(fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
           reinterpret_cast<const char*>(ifp->ifilter.name));
  return ret;
}

int fg_bind_inputs(TBaseFFmpeg* task, TFilterGraph* fg, bool commit)
{
  for (int i = 0; i < fg->nb_inputs; i++) {
    TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
    if (ifp->bound) continue;
    int ret = fg_bind_input(task, fg, ifp, commit);
    if (ret < 0) return ret;
  }
  return 0;
}

// The first output of the graph that nothing will consume, or -1.
int fg_first_unclaimed_output(TFilterGraph* fg)
{
  for (int i = 0; i < fg->nb_outputs; i++)
    if (!ofp_from_ofilter(fg->outputs[i])->needed) return i;
  return -1;
}

// The scheduler node goes first, while the record that holds its index still exists. The graphs
// behind it then move down one place, so a caller that loops over the list must not count upwards.
void fg_remove(TBaseFFmpeg* task, int pos)
{
  TFilterGraph* fg = task->Ffiltergraphs[pos];
  sch_remove_filtergraph(fgp_from_fg(fg)->sch, fgp_from_fg(fg)->sch_idx);
  fg_free(&fg);
  for (int i = pos + 1; i < task->Fnb_filtergraphs; i++) task->Ffiltergraphs[i - 1] = task->Ffiltergraphs[i];
  task->Fnb_filtergraphs--;
}

} // namespace

// Once fg_create has made the record, *pfg is set even if a later step fails, and the caller has
// to free that graph. The checks for one input, one output and equal types come before any
// binding, so a description that does not fit is refused before it touches the stream or the
// encoder.
int fg_create_simple(TBaseFFmpeg* task, PFilterGraph* pfg, PInputStream ist, const TOutputFilterOptions* opts,
                     unsigned sched_idx_enc, TScheduler* sch, char*& graph_desc)
{
  const AVMediaType type = ist->par->codec_type;
  int ret = fg_create(task, pfg, graph_desc, sch, nullptr);
  if (ret < 0) return ret;
  TFilterGraph* fg = *pfg;
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  // Must be set before the two binds: ifilter_bind_stream passes it on, and ofilter_bind_enc takes
  // the graph's log name for the output because of it. The name is replaced next for the same
  // reason: vf or af followed by the output's name.
  fgp->is_simple = 1;
  snprintf(fgp->log_name, sizeof(fgp->log_name), "%cf%s", *media_type_str(type), opts->name ? opts->name : "");

  if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
    av_log(fg, AV_LOG_ERROR,
           "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d "
           "input(s) and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
           fg->graph_desc, fg->nb_inputs, fg->nb_outputs);
    return AVERROR(EINVAL);
  }
  if (fg->outputs[0]->type_ != type) {
    av_log(fg, AV_LOG_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
           media_type_str(fg->outputs[0]->type_), media_type_str(type));
    return AVERROR(EINVAL);
  }
  ret = ifilter_bind_stream(task, ifp_from_ifilter(fg->inputs[0]), ist, &opts->vs);
  if (ret < 0) return ret;
  ret = ofilter_bind_enc(task, fg->outputs[0], sched_idx_enc, opts);
  if (ret < 0) return ret;
  // A negative count leaves -1 in place, and fg_apply_graph_opts then sets no thread count of its
  // own for this graph.
  if (opts->nb_threads >= 0) fgp->nb_threads = static_cast<int>(opts->nb_threads);
  return 0;
}

int ofilter_bind_enc(TBaseFFmpeg* /*task*/, POutputFilter ofilter, unsigned sched_idx_enc,
                     const TOutputFilterOptions* opts)
{
  TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
  TFilterGraphPriv* fgp = fgp_from_fg(ofilter->graph);
  MEDIORA_ASSERT_MSG(!ofilter->bound, "filter graph output bound twice");
  MEDIORA_ASSERT(!opts->enc || ofilter->type_ == opts->enc->type);

  ofp->needed = ofilter->bound = 1;
  av_freep(&ofilter->linklabel);
  // Added to the flags, not assigned, because fg_add_output_pads may have stored some when the
  // graph was created.
  ofp->flags |= opts->flags;
  ofp->ts_offset = opts->ts_offset;
  ofp->enc_timebase = opts->output_tb;
  ofp->trim_start_us = opts->trim_start_us;
  ofp->trim_duration_us = opts->trim_duration_us;
  ofilter->output_name = av_strdup(opts->name);
  if (!ofilter->output_name) return AVERROR(EINVAL);

  int ret = av_dict_copy(&ofp->sws_opts, opts->sws_opts, 0);
  if (ret < 0) return ret;
  ret = av_dict_copy(&ofp->swr_opts, opts->swr_opts, 0);
  if (ret < 0) return ret;
  // libswresample has no sample format of 24 bits; such audio travels in 32-bit samples. This
  // option tells it how many of those bits are really used, which matters for its dithering.
  if (opts->flags & OFILTER_FLAG_AUDIO_24BIT) {
    ret = av_dict_set(&ofp->swr_opts, "output_sample_bits", "24", 0);
    if (ret < 0) return ret;
  }

  if (fgp->is_simple) {
    // One output: the graph's name says everything.
    ofp->log_parent = nullptr;
    av_strlcpy(ofp->log_name, fgp->log_name, sizeof(ofp->log_name));
  } else {
    av_strlcatf(ofp->log_name, sizeof(ofp->log_name), ".%s", ofilter->output_name);
  }

  if (ofilter->type_ == AVMEDIA_TYPE_VIDEO)
    ret = ofilter_bind_video(fgp, ofp, opts);
  else if (ofilter->type_ == AVMEDIA_TYPE_AUDIO)
    ret = ofilter_bind_audio(ofp, opts);
  if (ret < 0) return ret;

  return sch_connect(fgp->sch, SCH_FILTER_OUT(fgp->sch_idx, ofilter->index), SCH_ENC(sched_idx_enc));
}

// Three passes over the graphs. The first marks the outputs that other graphs will take, the
// second can then tell an output nobody wants from one that is merely not connected yet, and the
// third makes the connections. With the check first, a graph that feeds another would be refused.
int fg_finalise_bindings(TBaseFFmpeg* task)
{
  for (int i = 0; i < task->Fnb_filtergraphs; i++) {
    int ret = fg_bind_inputs(task, task->Ffiltergraphs[i], false);
    if (ret < 0) return ret;
  }

  // Runs from the end because fg_remove closes the gap: after removing graph 1 of 0 to 3, the old
  // graph 2 stands at place 1. Counting down, it has been checked already; counting up would skip
  // it.
  for (int i = task->Fnb_filtergraphs - 1; i >= 0; i--) {
    TFilterGraph* fg = task->Ffiltergraphs[i];
    const int j = fg_first_unclaimed_output(fg);
    if (j < 0) continue;
    TOutputFilter* output = fg->outputs[j];
    const char* label = output->linklabel ? reinterpret_cast<const char*>(output->linklabel) : "unlabeled";
    if (fg->is_internal) {
      av_log(fg, AV_LOG_DEBUG, "Internal filter '%s' has output %d (%s) unconnected. Removing graph\n",
             reinterpret_cast<const char*>(output->name), j, label);
      fg_remove(task, i);
      continue;
    }
    av_log(fg, AV_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n",
           reinterpret_cast<const char*>(output->name), j, label);
    return AVERROR(EINVAL);
  }

  for (int i = 0; i < task->Fnb_filtergraphs; i++) {
    int ret = fg_bind_inputs(task, task->Ffiltergraphs[i], true);
    if (ret < 0) return ret;
  }
  return 0;
}

// ---- Freeing ----------------------------------------------------------------------------------

namespace {

void ifilter_free(TInputFilter*& ifilter)
{
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  if (!ifp) return;
  if (ifp->frame_queue) {
    // The queue owns the frames but knows only their pointers, so they are read out and freed one
    // at a time before the queue goes. The frees in this function accept nil, so it also serves
    // records whose creation stopped halfway.
    AVFrame* frame;
    while (av_fifo_read(ifp->frame_queue, &frame, 1) >= 0) av_frame_free(&frame);
    av_fifo_freep2(&ifp->frame_queue);
  }
  av_frame_free(&ifp->sub2video.frame);
  av_frame_free(&ifp->opts.fallback);
  av_buffer_unref(&ifp->hw_frames_ctx);
  av_channel_layout_uninit(&ifp->ch_layout);
  av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
  av_freep(&ifp->ifilter.linklabel);
  av_freep(&ifp->opts.name);
  av_freep(&ifp->ifilter.name);
  av_freep(&ifp->ifilter.input_name);
  free_record(ifp);
  ifilter = nullptr;
}

void ofilter_free(TOutputFilter*& ofilter)
{
  TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
  if (!ofp) return;
  av_frame_free(&ofp->fps.last_frame);
  av_freep(&ofp->fps.framerate_supported);
  av_dict_free(&ofp->sws_opts);
  av_dict_free(&ofp->swr_opts);
  av_freep(&ofp->ofilter.linklabel);
  av_freep(&ofp->ofilter.name);
  av_freep(&ofp->ofilter.output_name);
  av_freep(&ofp->ofilter.apad);
  av_channel_layout_uninit(&ofp->ch_layout);
  av_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
  av_freep(&ofp->formats);
  free_layout_list(ofp->ch_layouts);
  av_freep(&ofp->sample_rates);
  av_freep(&ofp->color_spaces);
  av_freep(&ofp->color_ranges);
  av_freep(&ofp->alpha_modes);
  free_record(ofp);
  ofilter = nullptr;
}

} // namespace

// Frees a graph at any stage of construction and clears the caller's pointer. It does not wait for
// the graph's thread and does not remove the graph from the task's list or the scheduler: the
// thread must have ended or never started, and fg_remove does the other two.
void fg_free(PFilterGraph* pfg)
{
  if (!pfg || !*pfg) return;
  TFilterGraph* fg = *pfg;
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  for (int i = 0; i < fg->nb_inputs; i++) ifilter_free(fg->inputs[i]);
  av_freep(&fg->inputs);
  fg->nb_inputs = 0;
  for (int i = 0; i < fg->nb_outputs; i++) ofilter_free(fg->outputs[i]);
  av_freep(&fg->outputs);
  fg->nb_outputs = 0;
  // graph_desc is const for those who read it, but the record owns the text since fg_create took
  // it over, so the cast is allowed here.
  char* desc = const_cast<char*>(fg->graph_desc);
  av_freep(&desc);
  av_bprint_finalize(&fg->graph_print_buf, nullptr);
  av_frame_free(&fgp->frame_enc);
  free_record(fgp);
  *pfg = nullptr;
}

// ---- Configuration ----------------------------------------------------------------------

namespace {

bool fg_is_buffer_source(const AVFilterContext* f)
{
  return f->nb_inputs == 0 && (!std::strcmp(f->filter->name, "buffer") || !std::strcmp(f->filter->name, "abuffer"));
}

// Frames keep the decoder's raw bit depth only through graphs that never
// touch picture or sample data.
bool fg_graph_is_meta_only(const AVFilterGraph* graph)
{
  // Three kinds of filter leave the data alone: those with the library's metadata-only flag,
  // sinks, and the buffer sources. A single other filter makes the answer false. It has to be
  // asked after avfilter_graph_config, since the library may insert converters there that are not
  // in the description.
  for (unsigned i = 0; i < graph->nb_filters; i++) {
    const AVFilterContext* f = graph->filters[i];
    if (!((f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) || f->nb_outputs == 0 || fg_is_buffer_source(f)))
      return false;
  }
  return true;
}

// A graph without inputs is ready at once, so one that only generates pictures or sound is
// configured before its thread waits for a frame.
bool fg_inputs_ready(const TFilterGraph* fg)
{
  for (int i = 0; i < fg->nb_inputs; i++)
    if (ifp_from_ifilter(fg->inputs[i])->format < 0) return false;
  return true;
}

void fg_cleanup_graph(TFilterGraph* fg, TFilterThreadContext* fgt)
{
  // This library version's sink keeps the frame that a request of the
  // oldest output peeked at, and does not free it with the graph: take out
  // what the sinks still hold. A graph that failed to configure has sent
  // nothing, and its sinks may not even be linked yet.
  AVFrame* rest = fgt->graph && fgt->graph_configured ? av_frame_alloc() : nullptr;
  for (int i = 0; rest && i < fg->nb_outputs; i++) {
    AVFilterContext* sink = fg->outputs[i]->filter;
    while (sink && av_buffersink_get_frame_flags(sink, rest, AV_BUFFERSINK_FLAG_NO_REQUEST) >= 0) av_frame_unref(rest);
  }
  av_frame_free(&rest);
  // The filter contexts belong to the library graph and disappear with it, so the records must not
  // keep pointers to them. A nil filter also tells ifilter_send_eof that an end has no running
  // graph to go to.
  for (int i = 0; i < fg->nb_outputs; i++) fg->outputs[i]->filter = nullptr;
  for (int i = 0; i < fg->nb_inputs; i++) fg->inputs[i]->filter = nullptr;
  avfilter_graph_free(&fgt->graph);
  fgt->graph_configured = false;
}

// A chain being built: its end filter and output pad.
struct TChainEnd {
  AVFilterContext* filter;
  int pad;
};

// Links the next filter behind the end of the chain and makes its pad 0 the new end. If linking
// fails, end still names the old filter.
int fg_link_to(TChainEnd& end, AVFilterContext* next)
{
  int ret = avfilter_link(end.filter, end.pad, next, 0);
  if (ret < 0) return ret;
  end = {next, 0};
  return 0;
}

// Creates a filter in the same library graph as the chain's end and appends it. The graph owns it
// from its creation, so a failed link leaves nothing for the caller to free.
int fg_insert_filter(TChainEnd& end, const char* filter_name, const char* args)
{
  const AVFilter* f = avfilter_get_by_name(filter_name);
  if (!f) return AVERROR_BUG;
  AVFilterContext* ctx = nullptr;
  int ret = avfilter_graph_create_filter(&ctx, f, filter_name, args, nullptr, end.filter->graph);
  if (ret < 0) return ret;
  return fg_link_to(end, ctx);
}

// Inserts nothing when there is neither a duration nor a start. The type of the pad chooses trim
// or atrim. Both times are in microseconds and go to the filter's integer options durationi and
// starti, which must happen between allocating and initialising the filter: it reads them when it
// starts.
int fg_insert_trim(void* logctx, TChainEnd& end, const char* filter_name, int64_t duration, int64_t start_time)
{
  if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE) return 0;
  const AVMediaType type = avfilter_pad_get_type(end.filter->output_pads, end.pad);
  const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter* trim = avfilter_get_by_name(name);
  if (!trim) {
    av_log(logctx, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }
  AVFilterContext* ctx = avfilter_graph_alloc_filter(end.filter->graph, trim, filter_name);
  if (!ctx) return AVERROR(ENOMEM);
  int ret = 0;
  if (duration != INT64_MAX) ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && start_time != AV_NOPTS_VALUE) ret = av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter\n", name);
    return ret;
  }
  ret = avfilter_init_str(ctx, nullptr);
  if (ret < 0) return ret;
  return fg_link_to(end, ctx);
}

// Works with margins, not with a target size. With 10 columns off the left and 20 off the right, w
// becomes iw-10-20 and x becomes 10. The filter puts in the real input size itself, so none has to
// be known here.
int fg_insert_crop(TChainEnd& end, unsigned top, unsigned bottom, unsigned left, unsigned right)
{
  char args[64];
  snprintf(args, sizeof(args), "w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", left, right, top, bottom, left, top);
  return fg_insert_filter(end, "crop", args);
}

// A number as filter arguments need it: '.' as the decimal separator,
// whatever locale the host program runs in.
std::string fixed_text(double v, int precision)
{
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, precision);
  return std::string(buf, res.ptr);
}

// Undoes the rotation and flips of a display matrix. The angle of an
// arbitrary rotation is written with `precision` decimals.
int fg_insert_autorotate(TChainEnd& end, const int32_t* matrix, int precision)
{
  const double theta = get_rotation(matrix);
  int ret = 0;
  // Within one degree of a quarter turn the picture is transposed, which only moves pixels and
  // needs no interpolation. The sign of matrix[3] tells a plain turn from one combined with a
  // flip.
  if (std::fabs(theta - 90) < 1.0) {
    ret = fg_insert_filter(end, "transpose", matrix[3] > 0 ? "cclock_flip" : "clock");
  } else if (std::fabs(theta - 180) < 1.0) {
    // With both signs negative, the two flips together make a half turn. With one negative sign
    // the picture is only mirrored in that direction, so one flip is enough.
    if (matrix[0] < 0) ret = fg_insert_filter(end, "hflip", nullptr);
    if (ret >= 0 && matrix[4] < 0) ret = fg_insert_filter(end, "vflip", nullptr);
  } else if (std::fabs(theta - 270) < 1.0) {
    ret = fg_insert_filter(end, "transpose", matrix[3] < 0 ? "clock_flip" : "cclock");
  } else if (std::fabs(theta) > 1.0) {
    // The rotate filter wants radians, so the conversion is left to its expression: an angle of
    // 5.5 with a precision of 2 is written as 5.50*PI/180.
    ret = fg_insert_filter(end, "rotate", (fixed_text(theta, precision) + "*PI/180").c_str());
  } else if (matrix[4] < 0) {
    // No turn, but the vertical axis is negative: the picture is stored upside down.
    ret = fg_insert_filter(end, "vflip", nullptr);
  }
  return ret;
}

// With both times at the lowest value, any first heartbeat counts as later than the last canvas
// and past the end of the last subtitle. A rebuilt graph therefore starts with an empty canvas, as
// a new one does.
void sub2video_reset(TInputFilterPriv* ifp)
{
  ifp->sub2video.last_pts = INT64_MIN;
  ifp->sub2video.end_pts = INT64_MIN;
  // Set up again by the first heartbeat.
  ifp->sub2video.initialize = 1;
}

const char* ifilter_label(const TInputFilterPriv* ifp)
{
  return ifp->ifilter.input_name ? ifp->ifilter.input_name : reinterpret_cast<const char*>(ifp->ifilter.name);
}

// Builds the chain in front of a video pad: buffer source, crop, rotation, trim, then the open pad
// of the description. The crop comes before the rotation, so its margins count from the edges of
// the picture as it was decoded.
int fg_config_input_video(TFilterGraph* fg, AVFilterGraph* graph, TInputFilterPriv* ifp, AVFilterInOut* in)
{
  if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) sub2video_reset(ifp);

  char name[256];
  snprintf(name, sizeof(name), "graph %d input from stream %s", fg->index, ifilter_label(ifp));
  ifp->ifilter.filter = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffer"), name);
  if (!ifp->ifilter.filter) return AVERROR(ENOMEM);

  AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);
  // This library version's buffer source takes no colour properties or side
  // data: frames carry their own.
  par->format = ifp->format;
  par->time_base = ifp->time_base;
  par->frame_rate = ifp->opts.framerate;
  par->width = ifp->width;
  par->height = ifp->height;
  // An aspect ratio without a valid denominator is passed as 0/1, which the library reads as
  // unknown.
  par->sample_aspect_ratio = ifp->sample_aspect_ratio.den > 0 ? ifp->sample_aspect_ratio : AVRational{0, 1};
  // The reference is only lent to par: the buffer source takes one of its own in
  // av_buffersrc_parameters_set. That is why par is released with a plain av_free and the record
  // keeps its reference.
  par->hw_frames_ctx = ifp->hw_frames_ctx;
  int ret = av_buffersrc_parameters_set(ifp->ifilter.filter, par);
  av_free(par);
  if (ret < 0) return ret;
  ret = avfilter_init_dict(ifp->ifilter.filter, nullptr);
  if (ret < 0) return ret;

  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(ifp->format));
  MEDIORA_ASSERT(desc);

  TChainEnd end{ifp->ifilter.filter, 0};
  if (ifp->opts.flags & IFILTER_FLAG_CROP) {
    ret = fg_insert_crop(end, ifp->opts.crop_top, ifp->opts.crop_bottom, ifp->opts.crop_left, ifp->opts.crop_right);
    if (ret < 0) return ret;
  }
  ifp->displaymatrix_applied = 0;
  // The transpose and flip filters used here work on pictures in ordinary memory. Hardware frames
  // pass unrotated, and displaymatrix_applied stays 0 so that they keep their matrix for whoever
  // comes next.
  if ((ifp->opts.flags & IFILTER_FLAG_AUTOROTATE) && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
    if (ifp->displaymatrix_present) {
      ret = fg_insert_autorotate(end, ifp->displaymatrix, 6);
      if (ret < 0) return ret;
    }
    ifp->displaymatrix_applied = 1;
  }

  snprintf(name, sizeof(name), "trim_in_%s", ifilter_label(ifp));
  ret = fg_insert_trim(fg, end, name, ifp->opts.trim_end_us, ifp->opts.trim_start_us);
  if (ret < 0) return ret;
  return avfilter_link(end.filter, end.pad, in->filter_ctx, in->pad_idx);
}

int fg_config_input_audio(TFilterGraph* fg, AVFilterGraph* graph, TInputFilterPriv* ifp, AVFilterInOut* in)
{
  AVBPrint args;
  av_bprint_init(&args, 0, AV_BPRINT_SIZE_AUTOMATIC);
  av_bprintf(&args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", ifp->time_base.num, ifp->time_base.den,
             ifp->sample_rate, unknown_if_null(av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format))));
  // A layout whose channel order is unknown has no name the filter could read back, so only the
  // number of channels is given.
  if (av_channel_layout_check(&ifp->ch_layout) && ifp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    av_bprintf(&args, ":channel_layout=");
    av_channel_layout_describe_bprint(&ifp->ch_layout, &args);
  } else {
    av_bprintf(&args, ":channels=%d", ifp->ch_layout.nb_channels);
  }
  char name[256];
  snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifilter_label(ifp));
  int ret = avfilter_graph_create_filter(&ifp->ifilter.filter, avfilter_get_by_name("abuffer"), name, args.str,
                                         nullptr, graph);
  av_bprint_finalize(&args, nullptr);
  if (ret < 0) return ret;

  TChainEnd end{ifp->ifilter.filter, 0};
  snprintf(name, sizeof(name), "trim for input stream %s", ifilter_label(ifp));
  ret = fg_insert_trim(fg, end, name, ifp->opts.trim_end_us, ifp->opts.trim_start_us);
  if (ret < 0) return ret;
  return avfilter_link(end.filter, end.pad, in->filter_ctx, in->pad_idx);
}

int fg_config_input(TFilterGraph* fg, AVFilterGraph* graph, TInputFilterPriv* ifp, AVFilterInOut* in)
{
  switch (avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO: return fg_config_input_video(fg, graph, ifp, in);
    case AVMEDIA_TYPE_AUDIO: return fg_config_input_audio(fg, graph, ifp, in);
    // Not reached: fg_add_input_pads refuses any other pad type when the graph is created, and
    // this is a second parse of the same description.
    default: throw FFmpegException("Never occur");
  }
}

// The format-list writers: "key=" with the single value or the list
// joined by '|', then ':'; nothing without either.
template <typename T, typename Name>
void write_format_list(AVBPrint* bp, const char* key, T value, const T* list, T none, Name name)
{
  if (value == none && !list) return;
  av_bprintf(bp, "%s=", key);
  if (value != none) {
    av_bprintf(bp, "%s", name(value).c_str());
  } else {
    // The list {44100, 48000, 0} with the key sample_rates is written as sample_rates=44100|48000.
    // The end mark is the same value that means "not fixed" for the single value.
    for (const T* p = list; *p != none; p++) av_bprintf(bp, "%s%s", p == list ? "" : "|", name(*p).c_str());
  }
  // The closing ':' lets several of these writers follow one another in one buffer, whichever of
  // them write something.
  av_bprint_chars(bp, ':', 1);
}

void write_channel_layouts(AVBPrint* bp, const TOutputFilterPriv* ofp)
{
  // A layout that was picked wins over the list, as with the other properties. Layouts are
  // structures with their own comparison and description functions, so they cannot go through
  // write_format_list.
  if (av_channel_layout_check(&ofp->ch_layout)) {
    av_bprintf(bp, "channel_layouts=");
    av_channel_layout_describe_bprint(&ofp->ch_layout, bp);
  } else if (ofp->ch_layouts) {
    av_bprintf(bp, "channel_layouts=");
    for (const AVChannelLayout* p = ofp->ch_layouts; p->nb_channels; p++) {
      if (p != ofp->ch_layouts) av_bprint_chars(bp, '|', 1);
      av_channel_layout_describe_bprint(p, bp);
    }
  } else {
    return;
  }
  av_bprint_chars(bp, ':', 1);
}

std::string pix_fmt_text(int v) { return unknown_if_null(av_get_pix_fmt_name(static_cast<AVPixelFormat>(v))); }
std::string sample_fmt_text(int v) { return unknown_if_null(av_get_sample_fmt_name(static_cast<AVSampleFormat>(v))); }

// Builds the chain behind a video pad: crop, rotation, scaler, pixel format and trim, in that
// order, each only when it is needed. The sink is created first and linked last, once the end of
// the chain is known.
int fg_config_output_video(TFilterGraphPriv* fgp, AVFilterGraph* graph, TOutputFilterPriv* ofp, AVFilterInOut* out)
{
  TOutputFilter* ofilter = &ofp->ofilter;
  char name[256];
  snprintf(name, sizeof(name), "out_%s", ofilter->output_name);
  int ret = avfilter_graph_create_filter(&ofilter->filter, avfilter_get_by_name("buffersink"), name, nullptr, nullptr,
                                         graph);
  if (ret < 0) return ret;

  TChainEnd end{out->filter_ctx, static_cast<int>(out->pad_idx)};
  if (ofp->flags & OFILTER_FLAG_CROP) {
    ret = fg_insert_crop(end, ofp->crop_top, ofp->crop_bottom, ofp->crop_left, ofp->crop_right);
    if (ret < 0) return ret;
  }
  if (ofp->flags & OFILTER_FLAG_AUTOROTATE) {
    if (av_frame_side_data_get_c(ofp->side_data, ofp->nb_side_data, AV_FRAME_DATA_DISPLAYMATRIX)) {
      ret = fg_insert_autorotate(end, ofp->displaymatrix, 2);
      if (ret < 0) return ret;
    }
    // The picture is upright from here on, so the matrix leaves the output's side data. Left in,
    // it would travel on with the stream's parameters and have the picture turned again on
    // playback.
    av_frame_side_data_remove(&ofp->side_data, &ofp->nb_side_data, AV_FRAME_DATA_DISPLAYMATRIX);
  }

  const AVPixFmtDescriptor* desc =
      ofp->format >= 0 ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(ofp->format)) : nullptr;
  const bool hw_format = desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
  // On a rebuild width and height hold what the first build negotiated. With the autoscale flag a
  // source that changes its size in the middle is therefore scaled to the old size, and the
  // encoder behind it sees no change. A hardware output format rules the software scaler out.
  if ((ofp->width || ofp->height) && (ofp->flags & OFILTER_FLAG_AUTOSCALE) && !hw_format) {
    char args[256];
    snprintf(args, sizeof(args), "%d:%d", ofp->width, ofp->height);
    // Adds the scaler options after the size, so that 1280:720 with flags set to bicubic becomes
    // 1280:720:flags=bicubic.
    for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(ofp->sws_opts, e));)
      av_strlcatf(args, sizeof(args), ":%s=%s", e->key, e->value);
    snprintf(name, sizeof(name), "scaler_out_%s", ofilter->output_name);
    AVFilterContext* scaler = nullptr;
    ret = avfilter_graph_create_filter(&scaler, avfilter_get_by_name("scale"), name, args, nullptr, graph);
    if (ret < 0) return ret;
    ret = fg_link_to(end, scaler);
    if (ret < 0) return ret;
  }

  // Without conversion nothing could bring the frames into a format from the encoder's list. Such
  // an output must come with one fixed format or with no list at all.
  MEDIORA_ASSERT(!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT) || ofp->format != -1 || !ofp->formats);
  // This library version's format filter negotiates pixel formats only;
  // colour spaces, ranges and alpha modes are left to the frames.
  AVBPrint bp;
  av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
  write_format_list(&bp, "pix_fmts", ofp->format, ofp->formats, -1, pix_fmt_text);
  if (!av_bprint_is_complete(&bp)) {
    av_bprint_finalize(&bp, nullptr);
    return AVERROR(ENOMEM);
  }
  // With neither a format nor a list nothing was written, and no format filter is inserted: the
  // sink takes whatever the graph delivers.
  if (bp.len) {
    AVFilterContext* format = nullptr;
    ret = avfilter_graph_create_filter(&format, avfilter_get_by_name("format"), "format", bp.str, nullptr, graph);
    av_bprint_finalize(&bp, nullptr);
    if (ret < 0) return ret;
    ret = fg_link_to(end, format);
    if (ret < 0) return ret;
  } else {
    av_bprint_finalize(&bp, nullptr);
  }

  snprintf(name, sizeof(name), "trim_out_%s", ofilter->output_name);
  ret = fg_insert_trim(fgp, end, name, ofp->trim_duration_us, ofp->trim_start_us);
  if (ret < 0) return ret;
  return avfilter_link(end.filter, end.pad, ofilter->filter, 0);
}

int fg_config_output_audio(TFilterGraphPriv* fgp, AVFilterGraph* graph, TOutputFilterPriv* ofp, AVFilterInOut* out)
{
  TOutputFilter* ofilter = &ofp->ofilter;
  char name[256];
  snprintf(name, sizeof(name), "out_%s", ofilter->output_name);
  int ret = avfilter_graph_create_filter(&ofilter->filter, avfilter_get_by_name("abuffersink"), name, nullptr,
                                         nullptr, graph);
  if (ret < 0) return ret;
  // Allows audio that has a channel count but no named layout to reach the sink. Without this
  // option the sink accepts known layouts only, and such a stream would fail while the formats are
  // negotiated.
  ret = av_opt_set_int(ofilter->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) return ret;

  TChainEnd end{out->filter_ctx, static_cast<int>(out->pad_idx)};
  AVBPrint bp;
  av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
  write_format_list(&bp, "sample_fmts", ofp->format, ofp->formats, -1, sample_fmt_text);
  write_format_list(&bp, "sample_rates", ofp->sample_rate, ofp->sample_rates, 0,
                    [](int v) { return std::to_string(v); });
  write_channel_layouts(&bp, ofp);
  if (!av_bprint_is_complete(&bp)) {
    av_bprint_finalize(&bp, nullptr);
    return AVERROR(ENOMEM);
  }
  if (bp.len) {
    snprintf(name, sizeof(name), "format_out_%s", ofilter->output_name);
    AVFilterContext* format = nullptr;
    ret = avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), name, bp.str, nullptr, graph);
    av_bprint_finalize(&bp, nullptr);
    if (ret < 0) return ret;
    ret = fg_link_to(end, format);
    if (ret < 0) return ret;
  } else {
    av_bprint_finalize(&bp, nullptr);
  }

  if (ofilter->apad) {
    av_log(ofilter, AV_LOG_INFO, "%s is forwarded to lavfi similarly to -af %s=%s.\n", "-apad", "apad",
           ofilter->apad);
    // The padding goes in front of the trim, so the silence it adds is cut by the output's
    // duration as well.
    ret = fg_insert_filter(end, "apad", ofilter->apad);
    if (ret < 0) return ret;
  }

  snprintf(name, sizeof(name), "trim for output %s", ofilter->output_name);
  ret = fg_insert_trim(fgp, end, name, ofp->trim_duration_us, ofp->trim_start_us);
  if (ret < 0) return ret;
  return avfilter_link(end.filter, end.pad, ofilter->filter, 0);
}

int fg_config_output(TFilterGraphPriv* fgp, AVFilterGraph* graph, TOutputFilterPriv* ofp, AVFilterInOut* out)
{
  switch (avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO: return fg_config_output_video(fgp, graph, ofp, out);
    case AVMEDIA_TYPE_AUDIO: return fg_config_output_audio(fgp, graph, ofp, out);
    default: throw FFmpegException("Never occur");
  }
}

// Graph-wide options: threads, scaler and resampler options of a simple
// graph's output, the buffered-frame limit.
int fg_apply_graph_opts(TFilterGraphPriv* fgp, AVFilterGraph* graph)
{
  TBaseFFmpeg* task = fgp->fg.Owner;
  int ret = 0;
  if (fgp->is_simple) {
    TOutputFilterPriv* ofp = ofp_from_ofilter(fgp->fg.outputs[0]);
    // The task's thread setting wins over the count given with the output. With neither, the
    // option is left alone and the library decides.
    if (task->Ffilter_nbthreads)
      ret = av_opt_set(graph, "threads", task->Ffilter_nbthreads, 0);
    else if (fgp->nb_threads >= 0)
      ret = av_opt_set_int(graph, "threads", fgp->nb_threads, 0);
    if (ret < 0) return ret;
    if (av_dict_count(ofp->sws_opts)) {
      // The library keeps one string of scaler options and frees it with the graph, so an older
      // one must go before a new one is stored.
      av_freep(&graph->scale_sws_opts);
      ret = av_dict_get_string(ofp->sws_opts, &graph->scale_sws_opts, '=', ':');
      if (ret < 0) return ret;
    }
    if (av_dict_count(ofp->swr_opts)) {
      char* args = nullptr;
      ret = av_dict_get_string(ofp->swr_opts, &args, '=', ':');
      if (ret < 0) return ret;
      ret = av_opt_set(graph, "aresample_swr_opts", args, 0);
      av_free(args);
      if (ret < 0) return ret;
    }
  } else {
    graph->nb_threads = task->Ffilter_complex_nbthreads;
  }
  if (task->Ffilter_buffered_frames) {
    if (!av_opt_find(graph, "max_buffered_frames", nullptr, 0, 0)) {
      av_log(fgp, AV_LOG_ERROR,
             "The loaded libavfilter has no limit of buffered frames (max_buffered_frames); "
             "-filter_buffered_frames cannot be applied.\n");
      return AVERROR(ENOSYS);
    }
    ret = av_opt_set_int(graph, "max_buffered_frames", task->Ffilter_buffered_frames, 0);
  }
  return ret;
}

// Reads what the sinks negotiated, so that a later reconfiguration keeps it.
int fg_read_back_outputs(TFilterGraph* fg)
{
  for (int i = 0; i < fg->nb_outputs; i++) {
    TOutputFilterPriv* ofp = ofp_from_ofilter(fg->outputs[i]);
    AVFilterContext* sink = ofp->ofilter.filter;
    // From here on the output's requested values are the negotiated ones. The encoder opens with
    // the first frame, and a later rebuild has to deliver frames of the same kind.
    ofp->format = av_buffersink_get_format(sink);
    ofp->width = av_buffersink_get_w(sink);
    ofp->height = av_buffersink_get_h(sink);
    ofp->color_space = av_buffersink_get_colorspace(sink);
    ofp->color_range = av_buffersink_get_color_range(sink);
    // Tentative timing, used only when no frame ever comes out.
    if (!ofp->tb_out_locked) {
      const AVRational fr = av_buffersink_get_frame_rate(sink);
      // A rate that was asked for stays; the sink's rate only fills an empty one.
      if (ofp->fps.framerate.num <= 0 && ofp->fps.framerate.den <= 0 && fr.num > 0 && fr.den > 0)
        ofp->fps.framerate = fr;
      ofp->tb_out = av_buffersink_get_time_base(sink);
    }
    ofp->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
    ofp->sample_rate = av_buffersink_get_sample_rate(sink);
    av_channel_layout_uninit(&ofp->ch_layout);
    int ret = av_buffersink_get_ch_layout(sink, &ofp->ch_layout);
    if (ret < 0) return ret;
    // The side data belongs to the sink and goes with the library graph, so the record takes
    // copies of its own.
    int nb_sd = 0;
    const AVFrameSideData* const* sd = av_buffersink_get_side_data(sink, &nb_sd);
    av_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
    ret = clone_side_data(&ofp->side_data, &ofp->nb_side_data, const_cast<AVFrameSideData* const*>(sd), nb_sd, 0);
    if (ret < 0) return ret;
  }
  return 0;
}

int sub2video_frame(TInputFilterPriv* ifp, AVFrame* frame, bool buffer, TFilterThreadContext* fgt);
void ifilter_prepare_frame(TInputFilterPriv* ifp, AVFrame* frame);

// Whether an input other than AInput has neither ended nor held its end.
bool fg_other_input_open(const TFilterGraph* fg, const TFilterThreadContext* fgt, int AInput)
{
  for (int i = 0; i < fg->nb_inputs; i++)
    if (i != AInput && !fgt->eof_in[i] && !fgt->eof_held[i]) return true;
  return false;
}

// Feeds the frames that came while the graph could not be built, then the
// ends of inputs that finished meanwhile.
int fg_replay_inputs(TFilterGraph* fg, TFilterThreadContext* fgt)
{
  for (int i = 0; i < fg->nb_inputs; i++) {
    TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
    AVFrame* tmp;
    while (av_fifo_read(ifp->frame_queue, &tmp, 1) >= 0) {
      int ret;
      if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        // The canvas path is told not to queue again: the graph exists now, so the subtitle or
        // heartbeat is painted and sent.
        ret = sub2video_frame(ifp, tmp, false, fgt);
      } else {
        ifilter_prepare_frame(ifp, tmp);
        ret = av_buffersrc_add_frame(ifp->ifilter.filter, tmp);
      }
      // Adding a frame moves its content into the buffer source. What is freed here is the empty
      // frame, or on a failure the frame with its content.
      av_frame_free(&tmp);
      if (ret < 0) return ret;
    }
  }
  bool have_input_eof = false;
  for (int i = 0; i < fg->nb_inputs; i++) {
    if (!fgt->eof_in[i]) continue;
    // An input that ended before the graph was built holds its end like
    // one that ends later (ifilter_hold_eof): the graph has not taken a
    // single one of the frames just fed.
    if (ifp_from_ifilter(fg->inputs[i])->type_src != AVMEDIA_TYPE_SUBTITLE && fg->nb_inputs > 1) {
      fgt->eof_in[i] = 0;
      fgt->eof_held[i] = 1;
      // The time of this end was not kept. AV_NOPTS_VALUE marks that case, and
      // ifilter_release_eofs then closes the source with a nil frame instead of a timed end.
      fgt->eof_held_pts[i] = AV_NOPTS_VALUE;
      continue;
    }
    // With a single input no other stream is mixed in, and a subtitle input has no frames of its
    // own to lose, so both can end right away. A nil frame is how a buffer source learns of it.
    int ret = av_buffersrc_add_frame(fg->inputs[i]->filter, nullptr);
    if (ret < 0) return ret;
    have_input_eof = true;
  }
  if (have_input_eof) {
    // Let the ends reach the sinks.
    int ret = avfilter_graph_request_oldest(fgt->graph);
    // Waiting for input and having ended are both normal answers here. Frames made by this request
    // stay in the sinks, and fg_read_frames fetches them.
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) return ret;
  }
  return 0;
}

int fg_configure_steps(TFilterGraphPriv* fgp, TFilterThreadContext* fgt)
{
  TFilterGraph* fg = &fgp->fg;
  TBaseFFmpeg* task = fg->Owner;
  // Comes before the parse because the library sets up a graph's threads with the first filter
  // created in it; a thread count given later would have no effect.
  int ret = fg_apply_graph_opts(fgp, fgt->graph);
  if (ret < 0) return ret;

  TInOutFree inputs, outputs;
  ret = fg_parse_graph(fgp, fgt->graph, fg->graph_desc, &inputs.p, &outputs.p,
                       hw_device_for_filter(task, task->Ffilter_hw_device));
  if (ret < 0) return ret;
  int i = 0;
  for (AVFilterInOut* cur = inputs.p; cur; cur = cur->next, i++) {
    MEDIORA_ASSERT(i < fg->nb_inputs);
    ret = fg_config_input(fg, fgt->graph, ifp_from_ifilter(fg->inputs[i]), cur);
    if (ret < 0) return ret;
  }
  i = 0;
  for (AVFilterInOut* cur = outputs.p; cur; cur = cur->next, i++) {
    MEDIORA_ASSERT(i < fg->nb_outputs);
    ret = fg_config_output(fgp, fgt->graph, ofp_from_ofilter(fg->outputs[i]), cur);
    if (ret < 0) return ret;
  }

  // avfilter_graph_config below is where the library would insert converters on its own, so this
  // has to be said before it.
  if (fgp->disable_conversions) avfilter_graph_set_auto_convert(fgt->graph, AVFILTER_AUTO_CONVERT_NONE);
  ret = avfilter_graph_config(fgt->graph, nullptr);
  if (ret < 0) return ret;
  // The sinks are linked from this point on, so fg_cleanup_graph may read from them when the graph
  // is taken down.
  fgt->graph_configured = true;
  fgp->is_meta = fg_graph_is_meta_only(fgt->graph);

  ret = fg_read_back_outputs(fg);
  if (ret < 0) return ret;
  // Comes last, since the sources accept frames only in a configured graph. On a rebuild the
  // queues are normally empty already and only ends are repeated.
  return fg_replay_inputs(fg, fgt);
}

// Builds (or rebuilds) the library graph on the graph's thread.
int fg_configure(TFilterGraphPriv* fgp, TFilterThreadContext* fgt)
{
  MEDIORA_ASSERT_NODE_THREAD(fgp->sch, SCH_FILTER_IN(fgp->sch_idx, 0));
  // Takes down the old graph first, together with the frames still in its sinks.
  // ifilter_send_frame therefore reads the outputs once more before it asks for a rebuild.
  fg_cleanup_graph(&fgp->fg, fgt);
  fgt->graph = avfilter_graph_alloc();
  if (!fgt->graph) return AVERROR(ENOMEM);
  int ret = fg_configure_steps(fgp, fgt);
  // A graph that failed halfway is removed at once. The rest of the thread treats an existing
  // graph as a working one.
  if (ret < 0) fg_cleanup_graph(&fgp->fg, fgt);
  return ret;
}

} // namespace

// ---- Graph inputs ------------------------------------------------------------------------

namespace {

// Kinds of parameter change of an input.
enum : unsigned {
  VIDEO_CHANGED = 1u << 0,
  AUDIO_CHANGED = 1u << 1,
  MATRIX_CHANGED = 1u << 2,
  DOWNMIX_CHANGED = 1u << 3,
  HWACCEL_CHANGED = 1u << 4,
};

int ofilter_step(TOutputFilterPriv* ofp, TFilterThreadContext* fgt, AVFrame* frame);
int ofilter_emit(TOutputFilterPriv* ofp, TFilterThreadContext* fgt, AVFrame* frame);
int fg_read_frames(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, AVFrame* frame);

int ifilter_params_from_frame(TInputFilterPriv* ifp, const AVFrame* frame)
{
  int ret = av_buffer_replace(&ifp->hw_frames_ctx, frame->hw_frames_ctx);
  if (ret < 0) return ret;

  // Audio is counted in samples, 1/48000 at 48 kHz, so that no frame boundary is rounded. Video
  // with a constant rate gets one tick per frame, 1/25 at 25 frames a second; other video keeps
  // the time base of its frames.
  if (ifp->ifilter.type_ == AVMEDIA_TYPE_AUDIO)
    ifp->time_base = AVRational{1, frame->sample_rate};
  else if (ifp->opts.flags & IFILTER_FLAG_CFR)
    ifp->time_base = av_inv_q(ifp->opts.framerate);
  else
    ifp->time_base = frame->time_base;

  ifp->format = frame->format;
  ifp->width = frame->width;
  ifp->height = frame->height;
  ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
  ifp->color_space = frame->colorspace;
  ifp->color_range = frame->color_range;
  ifp->sample_rate = frame->sample_rate;
  ret = av_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
  if (ret < 0) return ret;

  av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
  for (int i = 0; i < frame->nb_side_data; i++) {
    const AVSideDataDescriptor* desc = av_frame_side_data_desc(frame->side_data[i]->type);
    // Only side data that holds for the whole stream belongs to the input's parameters. The rest
    // describes single frames and travels with them.
    if (!desc || !(desc->props & AV_SIDE_DATA_PROP_GLOBAL)) continue;
    ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, frame->side_data[i], 0);
    if (ret < 0) return ret;
  }

  const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
  ifp->displaymatrix_present = sd && sd->size >= sizeof(ifp->displaymatrix);
  if (ifp->displaymatrix_present) {
    std::memcpy(ifp->displaymatrix, sd->data, sizeof(ifp->displaymatrix));
    // The source chain turns the picture itself, so the matrix must not be handed on as a property
    // of the stream as well.
    if (ifp->opts.flags & IFILTER_FLAG_AUTOROTATE)
      av_frame_side_data_remove(&ifp->side_data, &ifp->nb_side_data, AV_FRAME_DATA_DISPLAYMATRIX);
  }
  // Filters such as aresample need the downmix information when they start,
  // not only with each frame.
  sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
  ifp->downmixinfo_present = sd && sd->size >= sizeof(ifp->downmixinfo);
  if (ifp->downmixinfo_present) {
    // The loop above may have copied this entry already; the replace flag prevents a second one.
    ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, AV_FRAME_SIDE_DATA_FLAG_REPLACE);
    if (ret < 0) return ret;
    std::memcpy(&ifp->downmixinfo, sd->data, sizeof(ifp->downmixinfo));
  }
  return 0;
}

// An input fed by another graph takes that output's frame rate. The
// output's rate is fixed before its first frame leaves it, so reading it
// after a frame came from there is ordered by the scheduler's queue.
void ifilter_params_from_ofilter(TInputFilterPriv* ifp)
{
  const TOutputFilterPriv* ofp = ofp_from_ofilter(ifp->ofilter_src);
  // A rate that was set during binding or taken earlier is kept. A valid one also marks the input
  // as constant in rate, which later parameter changes use to choose the time base.
  if (ifp->opts.framerate.num) return;
  ifp->opts.framerate = ofp->fps.framerate;
  if (ifp->opts.framerate.num > 0 && ifp->opts.framerate.den > 0) ifp->opts.flags |= IFILTER_FLAG_CFR;
}

// Field by field: the side data's padding between the downmix type and the
// levels is never written by the library and holds whatever the allocator
// left there.
bool downmix_info_equal(const AVDownmixInfo& a, const AVDownmixInfo& b)
{
  return a.preferred_downmix_type == b.preferred_downmix_type && a.center_mix_level == b.center_mix_level &&
         a.center_mix_level_ltrt == b.center_mix_level_ltrt && a.surround_mix_level == b.surround_mix_level &&
         a.surround_mix_level_ltrt == b.surround_mix_level_ltrt && a.lfe_mix_level == b.lfe_mix_level;
}

// Compares a frame with the parameters the source chain was built for and reports the kinds of
// difference; whether they matter is decided in ifilter_send_frame. An input whose format is still
// -1 differs from any frame with a valid format, so the first frame has its parameters taken over.
// Time bases are not compared, because ifilter_prepare_frame converts the timestamps.
unsigned ifilter_changes(const TInputFilterPriv* ifp, const AVFrame* frame)
{
  unsigned changes = 0;
  if (ifp->ifilter.type_ == AVMEDIA_TYPE_AUDIO) {
    if (ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
        av_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout))
      changes |= AUDIO_CHANGED;
  } else if (ifp->ifilter.type_ == AVMEDIA_TYPE_VIDEO) {
    // Frames of this library version carry no alpha mode.
    if (ifp->format != frame->format || ifp->width != frame->width || ifp->height != frame->height ||
        ifp->color_space != frame->colorspace || ifp->color_range != frame->color_range)
      changes |= VIDEO_CHANGED;
  }
  const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
  if (sd) {
    // A matrix shorter than nine values cannot be compared and counts as a change.
    if (!ifp->displaymatrix_present || sd->size < sizeof(ifp->displaymatrix) ||
        std::memcmp(sd->data, ifp->displaymatrix, sizeof(ifp->displaymatrix)))
      changes |= MATRIX_CHANGED;
  } else if (ifp->displaymatrix_present) {
    changes |= MATRIX_CHANGED;
  }
  sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
  if (sd) {
    if (!ifp->downmixinfo_present || sd->size < sizeof(ifp->downmixinfo) ||
        !downmix_info_equal(*reinterpret_cast<const AVDownmixInfo*>(sd->data), ifp->downmixinfo))
      changes |= DOWNMIX_CHANGED;
  } else if (ifp->downmixinfo_present) {
    changes |= DOWNMIX_CHANGED;
  }
  return changes;
}

void ifilter_log_reconfigure(TFilterGraph* fg, unsigned changes, const AVFrame* frame)
{
  AVBPrint reason;
  av_bprint_init(&reason, 0, AV_BPRINT_SIZE_AUTOMATIC);
  if (changes & AUDIO_CHANGED) {
    av_bprintf(&reason, "audio parameters changed to %d Hz, ", frame->sample_rate);
    av_channel_layout_describe_bprint(&frame->ch_layout, &reason);
    av_bprintf(&reason, ", %s, ",
               unknown_if_null(av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format))));
  }
  if (changes & VIDEO_CHANGED)
    av_bprintf(&reason, "video parameters changed to %s(%s, %s), %dx%d, %s alpha, ",
               unknown_if_null(av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format))),
               unknown_if_null(av_color_space_name(frame->colorspace)),
               unknown_if_null(av_color_range_name(frame->color_range)), frame->width, frame->height, "unspecified");
  if (changes & MATRIX_CHANGED) av_bprintf(&reason, "display matrix changed, ");
  if (changes & DOWNMIX_CHANGED) av_bprintf(&reason, "downmix medatata changed, ");
  if (changes & HWACCEL_CHANGED) av_bprintf(&reason, "hwaccel changed, ");
  // Each part ends in a comma and a space. Ending the string two characters early removes the last
  // separator from the message.
  if (reason.len > 1) reason.str[reason.len - 2] = '\0';
  if (reason.len)
    av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph because %s\n", reason.str);
  else
    av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph\n");
  av_bprint_finalize(&reason, nullptr);
}

// Moves a frame into the queue of frames waiting for the graph.
int ifilter_queue_frame(TInputFilterPriv* ifp, AVFrame* frame)
{
  // The frame passed in is the thread's scratch frame, which is used again for the next one. Its
  // content therefore moves into a new frame that the queue owns. If the queue cannot take it,
  // that frame is freed together with its content.
  AVFrame* tmp = av_frame_alloc();
  if (!tmp) return AVERROR(ENOMEM);
  av_frame_move_ref(tmp, frame);
  int ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
  if (ret < 0) av_frame_free(&tmp);
  return ret;
}

// Timestamps into the source's time base; a matrix the source chain
// applies is not passed on again.
void ifilter_prepare_frame(TInputFilterPriv* ifp, AVFrame* frame)
{
  // A pts of 3600 in 1/90000 is 0.04 seconds and becomes 1 in a source time base of 1/25. A frame
  // without a valid time base is taken to be in the source's units already, and only its time base
  // field is set.
  if (frame->time_base.num > 0 && frame->time_base.den > 0) {
    frame->pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
    frame_duration(frame) = av_rescale_q(frame_duration(frame), frame->time_base, ifp->time_base);
  }
  frame->time_base = ifp->time_base;
  if (ifp->displaymatrix_applied) av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
}

// Feeds one frame and builds or rebuilds the graph when the frame needs it. While another input is
// still unknown the frame is queued, and fg_replay_inputs feeds it after the build. AVERROR_EOF
// means that the graph wants no more of this input; the thread loop then closes it.
int ifilter_send_frame(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, TInputFilterPriv* ifp, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(fgp->sch, SCH_FILTER_IN(fgp->sch_idx, 0));
  TFilterGraph* fg = &fgp->fg;
  unsigned changes = ifilter_changes(ifp, frame);

  // This flag prefers the running graph to the odd frame: what does not fit is dropped and
  // counted, with one warning and debug messages after that. It needs a graph to protect; before
  // the first build a change is just the first parameters arriving.
  if (changes && fgt->graph && (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED)) {
    ifp->nb_dropped++;
    av_log_once(fg, AV_LOG_WARNING, AV_LOG_DEBUG, &ifp->drop_warned,
                "Avoiding reinit; dropping frame pts: %s bound for %s\n", ts_str(frame->pts).c_str(),
                reinterpret_cast<const char*>(ifp->ifilter.name));
    av_frame_unref(frame);
    return 0;
  }
  // Without the reinit flag a running graph ignores changed parameters. The test for hardware
  // frames has to follow this line, since its result must survive: the source was built with one
  // particular frames context, and a frame from another always forces a rebuild.
  if (!(ifp->opts.flags & IFILTER_FLAG_REINIT) && fgt->graph) changes = 0;
  if (!!ifp->hw_frames_ctx != !!frame->hw_frames_ctx ||
      (ifp->hw_frames_ctx && ifp->hw_frames_ctx->data != frame->hw_frames_ctx->data))
    changes |= HWACCEL_CHANGED;

  // The new parameters are taken before it is known whether the graph can be built. They are what
  // makes this input ready, perhaps as the last one.
  if (changes) {
    int ret = ifilter_params_from_frame(ifp, frame);
    if (ret < 0) return ret;
    if (ifp->ofilter_src) ifilter_params_from_ofilter(ifp);
  }

  if (changes || !fgt->graph) {
    if (!fg_inputs_ready(fg)) return ifilter_queue_frame(ifp, frame);
    if (fgt->graph) {
      // The old graph's finished frames have to go out before it is taken down. They are read
      // through a frame of their own, because the scratch frame still holds the input that waits
      // to be fed.
      AVFrame* tmp = av_frame_alloc();
      if (!tmp) return AVERROR(ENOMEM);
      int ret = fg_read_frames(fgp, fgt, tmp);
      av_frame_free(&tmp);
      if (ret < 0) return ret;
      ifilter_log_reconfigure(fg, changes, frame);
    } else {
      sch_filter_choke_inputs(fgp->sch, fgp->sch_idx);
    }
    int ret = fg_configure(fgp, fgt);
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
      return ret;
    }
  }

  ifilter_prepare_frame(ifp, frame);
  FFmpegHeader::TFrameData* fd = frame_data(frame);
  if (!fd) {
    av_frame_unref(frame);
    return AVERROR(ENOMEM);
  }
  fd->wallclock[LATENCY_PROBE_FILTER_PRE] = av_gettime_relative();

  // The push flag runs the filters right away, so results may already lie in the sinks when this
  // returns. AVERROR_EOF is a normal answer and is passed on without an error message.
  int ret = av_buffersrc_add_frame_flags(ifp->ifilter.filter, frame, AV_BUFFERSRC_FLAG_PUSH);
  if (ret < 0) {
    av_frame_unref(frame);
    if (ret != AVERROR_EOF) av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", err_str(ret).c_str());
  }
  return ret;
}

// The parameters an input that never delivered a frame is built with.
int ifilter_take_fallback(TInputFilterPriv* ifp)
{
  // Inputs fed by another graph have no fallback frame: their parameters come from the parameter
  // frame such a graph sends when it produced nothing.
  const AVFrame* fb = ifp->opts.fallback;
  if (!fb) return 0;
  ifp->format = fb->format;
  ifp->sample_rate = fb->sample_rate;
  ifp->width = fb->width;
  ifp->height = fb->height;
  ifp->sample_aspect_ratio = fb->sample_aspect_ratio;
  ifp->color_space = fb->colorspace;
  ifp->color_range = fb->color_range;
  ifp->time_base = fb->time_base;
  int ret = av_channel_layout_copy(&ifp->ch_layout, &fb->ch_layout);
  if (ret < 0) return ret;
  av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
  return clone_side_data(&ifp->side_data, &ifp->nb_side_data, fb->side_data, fb->nb_side_data, 0);
}

// Passes the end of one input to the graph. If no graph exists yet, this input may be the very one
// it was waiting for: with the fallback parameters it becomes known, and the graph is built here,
// without a single frame from this input.
int ifilter_send_eof(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, TInputFilterPriv* ifp, int64_t pts,
                     AVRational tb)
{
  MEDIORA_ASSERT_NODE_THREAD(fgp->sch, SCH_FILTER_IN(fgp->sch_idx, 0));
  TFilterGraph* fg = &fgp->fg;
  const int idx = ifp->ifilter.index;
  if (fgt->eof_in[idx]) return 0;
  // Set before a build further down, because fg_replay_inputs looks at this mark to find the
  // sources it has to end. A second end for the same input is ignored above.
  fgt->eof_in[idx] = 1;

  if (ifp->ifilter.filter) {
    // The pass-through flag leaves AV_NOPTS_VALUE as it is. Scaled like an ordinary number, it
    // would become a huge negative time.
    pts = av_rescale_q_rnd(pts, tb, ifp->time_base,
                           static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return av_buffersrc_close(ifp->ifilter.filter, pts, AV_BUFFERSRC_FLAG_PUSH);
  }
  if (ifp->format < 0) {
    int ret = ifilter_take_fallback(ifp);
    if (ret < 0) return ret;
    if (ifp->format >= 0 && fg_inputs_ready(fg)) {
      ret = fg_configure(fgp, fgt);
      if (ret < 0) {
        av_log(fg, AV_LOG_ERROR, "Error initializing filters!\n");
        return ret;
      }
    }
  }
  // Without a format this input would keep the graph from ever being built, so the thread fails
  // here. fg_read_frames relies on that: without a graph it expects to find an input that is still
  // open.
  if (ifp->format < 0) {
    av_log(fg, AV_LOG_ERROR, "Cannot determine format of input stream %s after EOF\n", ifilter_label(ifp));
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

void ifilter_close(TFilterGraphPriv* fgp, TInputFilterPriv* ifp)
{
  if (ifp->closed) return;
  sch_filter_receive_finish(fgp->sch, fgp->sch_idx, ifp->ifilter.index);
  ifp->closed = 1;
}

// ---- Subtitles painted on a video input ------------------------------------------------

int sub2video_blank(TInputFilterPriv* ifp)
{
  AVFrame* frame = ifp->sub2video.frame;
  // A new buffer is taken for each canvas instead of painting over the old one. sub2video_push
  // gives the graph references to the canvas, and drawing into that memory would change pictures
  // the graph has not used yet.
  av_frame_unref(frame);
  frame->width = ifp->width;
  frame->height = ifp->height;
  frame->format = ifp->format;
  frame->colorspace = ifp->color_space;
  frame->color_range = ifp->color_range;
  int ret = av_frame_get_buffer(frame, 0);
  if (ret < 0) return ret;
  // Zero in all four bytes of a pixel is fully transparent, so an empty canvas lets the video
  // below show through.
  std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * frame->linesize[0]);
  return 0;
}

void sub2video_draw_rect(TBaseFFmpeg* task, uint8_t* dst, int dst_linesize, int w, int h, const AVSubtitleRect* r)
{
  if (r->type != SUBTITLE_BITMAP) {
    QxLogger()->Log(task, llWarning, "sub2video: non-bitmap subtitle");
    return;
  }
  // Nothing is clipped: a rectangle that reaches over the canvas edge is left out as a whole. The
  // copy below relies on this check to stay inside the canvas.
  if (r->x < 0 || r->x + r->w > w || r->y < 0 || r->y + r->h > h) {
    QxLogger()->Log(task, llWarning, "sub2video: rectangle (%d %d %d %d) overflowing %d %d",
                    {r->x, r->y, r->w, r->h, w, h});
    return;
  }
  // Four bytes a pixel: for y 2, x 10 and a line of 2560 bytes, the first pixel lies at 2 * 2560 +
  // 40 = 5160.
  dst += r->y * dst_linesize + r->x * 4;
  const uint8_t* src = r->data[0];
  const uint32_t* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
  for (int y = 0; y < r->h; y++) {
    uint32_t* dst2 = reinterpret_cast<uint32_t*>(dst);
    // The source holds one palette index a pixel, and data[1] is the palette with colours in the
    // canvas format. Pixels are replaced, not blended, so where two rectangles overlap the later
    // one is seen.
    for (int x = 0; x < r->w; x++) dst2[x] = pal[src[x]];
    dst += dst_linesize;
    src += r->linesize[0];
  }
}

void sub2video_push(TInputFilterPriv* ifp, int64_t pts)
{
  AVFrame* frame = ifp->sub2video.frame;
  ifp->sub2video.last_pts = frame->pts = pts;
  // The keep-ref flag leaves the canvas with this record, so the next heartbeat can send the same
  // picture with another timestamp.
  int ret =
      av_buffersrc_add_frame_flags(ifp->ifilter.filter, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
  if (ret != AVERROR_EOF && ret < 0)
    av_log(ifp->ifilter.graph, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
           err_str(ret).c_str());
}

void sub2video_render(TInputFilterPriv* ifp, int64_t heartbeat_pts, const AVSubtitle* sub)
{
  int64_t pts, end_pts;
  unsigned num_rects = 0;
  if (sub) {
    // The display times are milliseconds after the subtitle's pts, which is in microseconds: a pts
    // of 2000000 with a start of 500 gives 2500000.
    pts = av_rescale_q(sub->pts + sub->start_display_time * 1000LL, AV_TIME_BASE_Q, ifp->time_base);
    end_pts = av_rescale_q(sub->pts + sub->end_display_time * 1000LL, AV_TIME_BASE_Q, ifp->time_base);
    num_rects = sub->num_rects;
  } else {
    // Starting up: show from this heartbeat; otherwise clear at the end of
    // the subtitle shown, until the next one comes.
    pts = ifp->sub2video.initialize ? heartbeat_pts : ifp->sub2video.end_pts;
    // A cleared canvas has no end of its own. Later heartbeats find end_pts in the far future and
    // just repeat it until a subtitle arrives.
    end_pts = INT64_MAX;
  }
  if (sub2video_blank(ifp) < 0) {
    av_log(ifp->ifilter.graph, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  AVFrame* frame = ifp->sub2video.frame;
  for (unsigned i = 0; i < num_rects; i++)
    sub2video_draw_rect(ifp->ifilter.graph->Owner, frame->data[0], frame->linesize[0], frame->width, frame->height,
                        sub->rects[i]);
  sub2video_push(ifp, pts);
  ifp->sub2video.end_pts = end_pts;
  ifp->sub2video.initialize = 0;
}

void sub2video_tick(TInputFilterPriv* ifp, int64_t pts, AVRational tb)
{
  // Subtitles are usually muxed ahead of the other streams.
  const int64_t pts2 = av_rescale_q(pts, tb, ifp->time_base) - 1;
  // A heartbeat that is not later than the last canvas sends nothing, so heartbeats never make the
  // input's timestamps repeat or run backwards.
  if (pts2 <= ifp->sub2video.last_pts) return;
  // When the shown subtitle is over, or nothing has been shown yet, a blank canvas is drawn. In
  // between the present one is repeated, so that filters which combine it with video do not wait
  // for the next subtitle.
  if (pts2 >= ifp->sub2video.end_pts || ifp->sub2video.initialize)
    sub2video_render(ifp, pts2 + 1, nullptr);
  else
    sub2video_push(ifp, pts2);
}

// Handles the three things a subtitle input can receive: nil for the end, a frame without data for
// a heartbeat, and a frame whose first buffer holds an AVSubtitle. With buffer set there is no
// graph to feed yet; subtitles and heartbeats are then queued and come back here from
// fg_replay_inputs in their old order.
int sub2video_frame(TInputFilterPriv* ifp, AVFrame* frame, bool buffer, TFilterThreadContext* fgt)
{
  if (!frame) {
    // The end: remembered, so that a graph built later closes the input too.
    fgt->eof_in[ifp->ifilter.index] = 1;
    if (buffer) return 0;
    // A subtitle that is still shown when the input ends gets its clearing canvas first, at its
    // own end time. Otherwise the last picture would stay up for the rest of the video.
    if (ifp->sub2video.end_pts < INT64_MAX && !ifp->sub2video.initialize) sub2video_render(ifp, INT64_MAX, nullptr);
    return av_buffersrc_add_frame(ifp->ifilter.filter, nullptr);
  }
  if (buffer) return ifilter_queue_frame(ifp, frame);
  if (!frame->buf[0]) {
    sub2video_tick(ifp, frame->pts, frame->time_base);
    return 0;
  }
  // A frame that brings a size changes the canvas from the next drawing on; 0 keeps the size in
  // use.
  if (frame->width) ifp->width = frame->width;
  if (frame->height) ifp->height = frame->height;
  sub2video_render(ifp, INT64_MIN, reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data));
  return 0;
}

// ---- Filter commands ----------------------------------------------------------------------

void filter_command_free(void* /*opaque*/, uint8_t* data)
{
  TFilterCommand* fc = reinterpret_cast<TFilterCommand*>(data);
  av_freep(&fc->target);
  av_freep(&fc->command);
  av_freep(&fc->arg);
  av_free(fc);
}

void fg_run_command(TFilterGraph* fg, AVFilterGraph* graph, const TFilterCommand* fc)
{
  // A command that arrives before the graph is built has no filter to go to and is dropped.
  if (!graph) return;
  if (fc->time < 0) {
    char response[4096] = {};
    // Without the all-filters setting the command stops at the first filter that accepts it. The
    // reply buffer is filled by the filter, and its text goes into the log with the result.
    int ret = avfilter_graph_send_command(graph, fc->target, fc->command, fc->arg, response, sizeof(response),
                                          fc->all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
    // The reply's own text follows on lines of its own, ended once: an empty
    // reply adds no blank line.
    const size_t len = strlen(response);
    const char* end = len > 0 && response[len - 1] != '\n' ? "\n" : "";
    av_log(fg, AV_LOG_INFO, "Command reply for stream %d: ret:%d res:\n%s%s", fg->index, ret, response, end);
  } else if (!fc->all_filters) {
    av_log(fg, AV_LOG_ERROR, "Queuing commands only on filters supporting the specific command is unsupported\n");
  } else {
    int ret = avfilter_graph_queue_command(graph, fc->target, fc->command, fc->arg, 0, fc->time);
    if (ret < 0) av_log(fg, AV_LOG_ERROR, "Queuing command failed with error %s\n", err_str(ret).c_str());
  }
}

// ---- The thread ---------------------------------------------------------------------------

unsigned fg_choose_input(const TFilterGraph* fg, const TFilterThreadContext* fgt)
{
  // Picks the input whose absence has stopped the graph most often since it was last fed. Only a
  // higher count replaces the choice, so on a tie the lowest index wins: counts of 0, 2 and 2 give
  // input 1. That fixed rule is part of what makes each run feed the same sequence.
  int best = -1;
  unsigned nb_requests_max = 0;
  // Inputs closed from the graph's side, or whose end is held, are asked only
  // when nothing else is open.
  for (int pass = 0; pass < 2 && best < 0; pass++) {
    for (int i = 0; i < fg->nb_inputs; i++) {
      const TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
      if (fgt->eof_in[i] || (pass == 0 && (ifp->closed || fgt->eof_held[i]))) continue;
      const unsigned nb_requests = av_buffersrc_get_nb_failed_requests(fg->inputs[i]->filter);
      if (best < 0 || nb_requests > nb_requests_max) {
        best = i;
        nb_requests_max = nb_requests;
      }
    }
  }
  MEDIORA_ASSERT_MSG(best >= 0, "no open input to request");
  return static_cast<unsigned>(best);
}

// One round on the output side: sends on what the sinks hold, then asks the graph to produce more.
// The next step is left in next_in: the index of an input when the graph is short of data, or the
// number of inputs when it may have more to give without any. AVERROR_EOF means that the graph or
// all its consumers are finished.
int fg_read_frames(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, AVFrame* frame)
{
  TFilterGraph* fg = &fgp->fg;
  if (!fgt->graph) {
    // Without a graph the thread waits for the first input whose format is unknown. Inputs that
    // have ended are passed over, as nothing more will come from them.
    for (int i = 0; i < fg->nb_inputs; i++) {
      if (ifp_from_ifilter(fg->inputs[i])->format < 0 && !fgt->eof_in[i]) {
        fgt->next_in = static_cast<unsigned>(i);
        return 0;
      }
    }
    // An input at its end without even fallback parameters fails before.
    MEDIORA_ASSERT_MSG(false, "unconfigured graph without an input to wait for");
    return AVERROR_BUG;
  }

  if (fgp->nb_outputs_done >= static_cast<unsigned>(fg->nb_outputs)) return AVERROR_EOF;

  for (int i = 0; i < fg->nb_outputs; i++) {
    TOutputFilterPriv* ofp = ofp_from_ofilter(fg->outputs[i]);
    int ret = 0;
    // ofilter_step returns 0 as long as it took a frame, so this empties the sink before the next
    // output has its turn.
    while (!ret) {
      ret = ofilter_step(ofp, fgt, frame);
      if (ret < 0) return ret;
    }
  }

  // Runs the graph until some sink gets a frame or the graph runs dry. The new frame stays in the
  // sink and goes out with the next call.
  int ret = avfilter_graph_request_oldest(fgt->graph);
  if (ret == AVERROR(EAGAIN)) {
    fgt->next_in = fg_choose_input(fg, fgt);
    return 0;
  }
  if (ret < 0) {
    if (ret == AVERROR_EOF)
      av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
    else
      av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", err_str(ret).c_str());
    return ret;
  }
  fgt->next_in = static_cast<unsigned>(fg->nb_inputs);
  return 0;
}

// Takes down the graph and frees the scratch frame on each way out of filter_thread. It is
// declared there after the context it points to, so it is destroyed first, while that context
// still exists.
struct TFilterThreadGuard {
  TFilterGraph* fg;
  TFilterThreadContext* fgt;
  ~TFilterThreadGuard()
  {
    fg_cleanup_graph(fg, fgt);
    av_frame_free(&fgt->frame);
  }
};

bool ifilter_hold_eof(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, TInputFilterPriv* ifp);

// One frame (or end) received for input `idx`.
int fg_input_received(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, TInputFilterPriv* ifp)
{
  AVFrame* frame = fgt->frame;
  const intptr_t kind = reinterpret_cast<intptr_t>(frame->opaque);
  if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
    const bool heartbeat = kind == FRAME_OPAQUE_SUB_HEARTBEAT;
    // A frame without data is a heartbeat only if it is marked as one; otherwise it is the end of
    // the subtitles and goes on as nil.
    return sub2video_frame(ifp, (frame->buf[0] || heartbeat) ? frame : nullptr, !fgt->graph, fgt);
  }
  if (frame->buf[0]) return ifilter_send_frame(fgp, fgt, ifp, frame);
  // A frame without data from another graph is its parameter frame: it
  // tells the format when nothing else ever came.
  if (ifp->ofilter_src && ifp->format < 0 && frame->format >= 0) {
    int ret = ifilter_params_from_frame(ifp, frame);
    if (ret < 0) return ret;
    ifilter_params_from_ofilter(ifp);
  }
  if (ifilter_hold_eof(fgp, fgt, ifp)) {
    const int idx = ifp->ifilter.index;
    fgt->eof_held[idx] = 1;
    fgt->eof_held_pts[idx] = frame->pts;
    fgt->eof_held_tb[idx] = frame->time_base;
    return 0;
  }
  return ifilter_send_eof(fgp, fgt, ifp, frame->pts, frame->time_base);
}

// An input is fed when the graph asks for it, or, on a tie, as the first of
// the inputs nobody asked for, so one may reach its end while the graph
// still holds its frames unmixed. Some filters of this library
// version (amix with its first input) drop what is left of an input once
// they see its end, which a demand-fed graph only shows them once it asks
// for more of that input: the end waits until then. That holds also when
// the other inputs have ended: an end sent, or held, is not yet one the
// graph has taken, and until it has, the graph may still hold this input's
// frames (ifilter_release_eofs lets the ends go once the graph waits for
// nothing else).
bool ifilter_hold_eof(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, TInputFilterPriv* ifp)
{
  if (fgp->fg.nb_inputs < 2 || !fgt->graph || !ifp->ifilter.filter || fgt->eof_in[ifp->ifilter.index]) return false;
  // The library sets this count back to zero when a frame is added to the source. Zero therefore
  // means that the graph has not run short of this input since its last frame and may still be
  // holding some of it.
  return av_buffersrc_get_nb_failed_requests(ifp->ifilter.filter) == 0;
}

// Whether the graph asked for more of a held input.
bool ifilter_held_asked(const TFilterGraph* fg, const TFilterThreadContext* fgt, int i)
{
  return fgt->eof_held[i] && av_buffersrc_get_nb_failed_requests(fg->inputs[i]->filter) > 0;
}

// Whether the graph waits for input that only held ends can give: no input
// is open, and it asked for none of the held ones (those it asked for go
// first, one input's end at a time as the graph takes them).
bool fg_waits_on_held_only(const TFilterGraph* fg, const TFilterThreadContext* fgt)
{
  // When next_in equals the number of inputs the graph still has output to give, so it is not
  // waiting for anything.
  if (!fgt->graph || fgt->next_in >= static_cast<unsigned>(fg->nb_inputs)) return false;
  if (fg_other_input_open(fg, fgt, -1)) return false;
  for (int i = 0; i < fg->nb_inputs; i++)
    if (ifilter_held_asked(fg, fgt, i)) return false;
  return true;
}

// Sends the held ends the graph now asks for (all with AAll, or when the
// graph waits on nothing else); ASent says whether one went.
int ifilter_release_eofs(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, bool AAll, bool& ASent)
{
  TFilterGraph* fg = &fgp->fg;
  ASent = false;
  // Decided once, before the first end goes out: each end that is sent changes what the graph asks
  // for, and asking again inside the loop would give a different answer halfway.
  const bool all = AAll || !fgt->graph || fg_waits_on_held_only(fg, fgt);
  for (int i = 0; i < fg->nb_inputs; i++) {
    if (!fgt->eof_held[i]) continue;
    TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
    if (!all && !ifilter_held_asked(fg, fgt, i)) continue;
    fgt->eof_held[i] = 0;
    int ret;
    if (fgt->eof_held_pts[i] == AV_NOPTS_VALUE) {
      // Ended before the graph was built: closed as the replay closes.
      fgt->eof_in[i] = 1;
      ret = av_buffersrc_add_frame(ifp->ifilter.filter, nullptr);
    } else {
      ret = ifilter_send_eof(fgp, fgt, ifp, fgt->eof_held_pts[i], fgt->eof_held_tb[i]);
    }
    if (ret < 0) return ret;
    ASent = true;
  }
  return 0;
}

// Takes out what the graph gives once every input has ended, until it
// ends or waits for input.
int fg_drain(TFilterGraphPriv* fgp, TFilterThreadContext* fgt)
{
  for (;;) {
    int ret = fg_read_frames(fgp, fgt, fgt->frame);
    if (ret == AVERROR_EOF) return 0;
    // Goes on while next_in equals the number of inputs, which means that more may come out. Any
    // other value names an input the graph is short of, and with all ends sent nothing can arrive
    // for it.
    if (ret < 0 || fgt->next_in != static_cast<unsigned>(fgp->fg.nb_inputs)) return ret;
  }
}

// Ends the outputs whose sink never reported an end, for example when the sources stopped early.
// An encoder or graph behind such an output would otherwise not learn that the stream is over.
// Without a graph there is nothing to flush.
int fg_flush_outputs(TFilterGraphPriv* fgp, TFilterThreadContext* fgt)
{
  for (int i = 0; fgt->graph && i < fgp->fg.nb_outputs; i++) {
    if (fgt->eof_out[i]) continue;
    int ret = ofilter_emit(ofp_from_ofilter(fgp->fg.outputs[i]), fgt, nullptr);
    if (ret < 0) return ret;
  }
  return 0;
}

// ---- Feeding order ---------------------------------------------------------------------
//
// The inputs' threads deliver in whatever order they run, while what a graph
// with several inputs makes (the framing of a mix, the moment it sees an
// input end) follows the order in which it is fed. So the graph is fed only
// the input it asks for: what comes for another input waits in that input's
// queue until the graph asks for it, and every run feeds the same sequence.
// Subtitle inputs are fed as they come: their canvas follows the heartbeats
// of the video they are shown on.

// Whether the graph can still be given more of input i.
bool fg_input_open(const TFilterGraph* fg, const TFilterThreadContext* fgt, unsigned i)
{
  return !fgt->eof_in[i] && !fgt->eof_held[i] && !ifp_from_ifilter(fg->inputs[i])->closed;
}

// Whether a frame that came for input AIdx waits while the graph asks for
// AWanted (the number of inputs: for none, since it has output to give).
bool fg_frame_waits(const TFilterGraph* fg, const TFilterThreadContext* fgt, unsigned AIdx, unsigned AWanted)
{
  const unsigned nb_inputs = static_cast<unsigned>(fg->nb_inputs);
  if (nb_inputs < 2 || AIdx == AWanted || ifp_from_ifilter(fg->inputs[AIdx])->type_src == AVMEDIA_TYPE_SUBTITLE)
    return false;
  // With output left in the graph the frame has to wait its turn. Otherwise waiting makes sense
  // only while the wanted input can still deliver; if that one has ended or is closed, the frame
  // at hand is fed.
  return AWanted == nb_inputs || fg_input_open(fg, fgt, AWanted);
}

// Takes the next waiting frame into the scratch frame: the asked-for input's
// own, or, when that input can give nothing more (or nothing more comes
// from upstream), the first input's that has one. Gives whether it did.
bool fg_take_waiting(const TFilterGraph* fg, TFilterThreadContext* fgt, unsigned& AIdx)
{
  const unsigned nb_inputs = static_cast<unsigned>(fg->nb_inputs);
  const unsigned wanted = fgt->next_in;
  int from = -1;
  if (wanted < nb_inputs && !fgt->waiting[wanted].empty()) {
    from = static_cast<int>(wanted);
  } else if (wanted < nb_inputs && (fgt->upstream_done || !fg_input_open(fg, fgt, wanted))) {
    for (unsigned i = 0; i < nb_inputs && from < 0; i++)
      if (!fgt->waiting[i].empty()) from = static_cast<int>(i);
  }
  if (from < 0) return false;
  TFramePtr f = std::move(fgt->waiting[from].front());
  fgt->waiting[from].pop_front();
  // The target of a move has to be empty. It is, because the thread loop and ofilter_step release
  // the scratch frame after each use.
  av_frame_move_ref(fgt->frame, f.get());
  AIdx = static_cast<unsigned>(from);
  return true;
}

// Moves the scratch frame into its input's queue.
int fg_park_frame(TFilterThreadContext* fgt, unsigned AIdx)
{
  TFramePtr f(av_frame_alloc());
  if (!f) return AVERROR(ENOMEM);
  av_frame_move_ref(f.get(), fgt->frame);
  fgt->waiting[AIdx].push_back(std::move(f));
  return 0;
}

bool fg_any_waiting(const TFilterThreadContext* fgt)
{
  for (const auto& q : fgt->waiting)
    if (!q.empty()) return true;
  return false;
}

// The next frame for the graph, in the order above: 0 with a frame (AIdx
// its input, the number of inputs for a command), AVERROR(EAGAIN) when the
// graph asked for nothing and nothing came, AVERROR_EOF at the end.
int fg_next_frame(TFilterGraphPriv* fgp, TFilterThreadContext* fgt, unsigned& AIdx)
{
  TFilterGraph* fg = &fgp->fg;
  const unsigned nb_inputs = static_cast<unsigned>(fg->nb_inputs);
  for (;;) {
    if (fg_take_waiting(fg, fgt, AIdx)) return 0;
    // The scheduler is told which input is wanted and writes back the one the frame really came
    // for, which may be another.
    AIdx = fgt->next_in;
    int ret = fgt->upstream_done ? AVERROR_EOF : sch_filter_receive(fgp->sch, fgp->sch_idx, &AIdx, fgt->frame);
    if (ret == AVERROR_EOF) {
      fgt->upstream_done = true;
      if (!fg_any_waiting(fgt)) return AVERROR_EOF;
      // The graph has output to give before it asks for what waits.
      if (fgt->next_in == nb_inputs) return AVERROR(EAGAIN);
      // Another turn with upstream_done set: fg_take_waiting may now take a frame of any input, so
      // nothing that was parked gets lost at the end.
      continue;
    }
    // Errors and commands go straight to the caller, as does a frame of the input that was asked
    // for. Only a frame for another input is considered for parking.
    if (ret < 0 || AIdx == nb_inputs || !fg_frame_waits(fg, fgt, AIdx, fgt->next_in)) return ret;
    ret = fg_park_frame(fgt, AIdx);
    if (ret < 0) return ret;
    // The graph has not asked for input yet, so after parking the frame the caller is sent to read
    // outputs first. That moves next_in on and shows which queue is wanted.
    if (fgt->next_in == nb_inputs) {
      AIdx = nb_inputs;
      return AVERROR(EAGAIN);
    }
  }
}

// Each turn gets at most one frame, feeds it, reads the outputs and then lets go of the held ends
// that are due. It returns 0 both when the sources are finished and when the consumers are; the
// ends still held and the closing of the outputs are left to filter_thread.
int filter_thread_loop(TFilterGraphPriv* fgp, TFilterThreadContext& fgt)
{
  TFilterGraph* fg = &fgp->fg;
  const unsigned nb_inputs = static_cast<unsigned>(fg->nb_inputs);
  for (;;) {
    TInputFilterPriv* ifp = nullptr;
    unsigned input_idx = fgt.next_in;
    int ret = fg_next_frame(fgp, &fgt, input_idx);
    if (ret == AVERROR_EOF) {
      av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
      return 0;
    }
    if (ret == AVERROR(ENOMEM)) return ret;
    if (ret == AVERROR(EAGAIN)) {
      MEDIORA_ASSERT(input_idx == nb_inputs);
    } else {
      MEDIORA_ASSERT(ret >= 0);
      if (input_idx == nb_inputs) {
        MEDIORA_ASSERT(reinterpret_cast<intptr_t>(fgt.frame->opaque) == FRAME_OPAQUE_SEND_COMMAND && fgt.frame->buf[0]);
        fg_run_command(fg, fgt.graph, reinterpret_cast<const TFilterCommand*>(fgt.frame->buf[0]->data));
        av_frame_unref(fgt.frame);
        // A command changes filters but brings no data, so the outputs are not read and next_in
        // stays as it was.
        continue;
      }
      ifp = ifp_from_ifilter(fg->inputs[input_idx]);
      ret = fg_input_received(fgp, &fgt, ifp);
      av_frame_unref(fgt.frame);
      // The graph wants no more of this input. The scheduler is told, so that the sender can stop,
      // and the other inputs carry on.
      if (ret == AVERROR_EOF) {
        av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", input_idx);
        ifilter_close(fgp, ifp);
        continue;
      }
      if (ret < 0) return ret;
    }

    ret = fg_read_frames(fgp, &fgt, fgt.frame);
    // An end that was just sent can release frames and make the graph ask for another input whose
    // end is held. So reading and releasing alternate until a round sends none.
    for (bool sent = true; ret >= 0 && sent;) {
      ret = ifilter_release_eofs(fgp, &fgt, false, sent);
      if (ret >= 0 && sent) ret = fg_read_frames(fgp, &fgt, fgt.frame);
    }
    if (ret == AVERROR_EOF) {
      av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
      if (ifp && (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED))
        av_log(fg, AV_LOG_INFO, "Total changed input frames dropped : %s\n", std::to_string(ifp->nb_dropped).c_str());
      return 0;
    }
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", err_str(ret).c_str());
      return ret;
    }
    // This library version cannot tell whether a buffer source still takes
    // frames (its link status is internal), so an input closes at its own
    // end or when the graph refuses a frame.
  }
}

} // namespace

// The scheduler calls this with the private record that was given to sch_add_filtergraph. After
// the loop it sends the remaining ends, passes on the frames they release and finally ends the
// outputs; this order keeps the last frames of a mix. An end of stream as the result counts as
// success.
int filter_thread(void* arg)
{
  TFilterGraphPriv* fgp = static_cast<TFilterGraphPriv*>(arg);
  TFilterGraph* fg = &fgp->fg;
  TFilterThreadContext fgt;
  TFilterThreadGuard guard{fg, &fgt};
  fgt.frame = av_frame_alloc();
  if (!fgt.frame) return AVERROR(ENOMEM);
  fgt.eof_in.assign(fg->nb_inputs, 0);
  fgt.eof_out.assign(fg->nb_outputs, 0);
  fgt.eof_held.assign(fg->nb_inputs, 0);
  fgt.eof_held_pts.assign(fg->nb_inputs, AV_NOPTS_VALUE);
  fgt.eof_held_tb.assign(fg->nb_inputs, AVRational{1, AV_TIME_BASE});
  fgt.waiting.resize(fg->nb_inputs);

  // A graph whose inputs all know their parameters starts before any frame.
  if (fg_inputs_ready(fg)) {
    int ret = fg_configure(fgp, &fgt);
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", err_str(ret).c_str());
      return ret;
    }
  }
  int ret = filter_thread_loop(fgp, fgt);
  bool sent = false;
  // Nothing more will arrive, so all held ends go at once, whether the graph has asked for them or
  // not.
  if (ret >= 0) ret = ifilter_release_eofs(fgp, &fgt, true, sent);
  // What the last ends let out goes on before the outputs end.
  if (ret >= 0 && sent) ret = fg_drain(fgp, &fgt);
  if (ret >= 0) ret = fg_flush_outputs(fgp, &fgt);
  return ret == AVERROR_EOF ? 0 : ret;
}

// Packs a command into a frame and gives it to the scheduler, without touching the library graph:
// only the graph's thread may use that, and it runs the command when the frame arrives. All three
// strings are required; a nil one ends in the same error as a lack of memory.
int fg_send_command(PFilterGraph fg, double time, const char* target, const char* command, const char* arg,
                    int all_filters)
{
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  TFilterCommand* fc = static_cast<TFilterCommand*>(av_mallocz(sizeof(TFilterCommand)));
  if (!fc) return AVERROR(ENOMEM);
  // From here on the buffer owns the record, and one unref frees it with its strings. That also
  // works after a string could not be copied, since the record started zeroed and the missing ones
  // are nil.
  AVBufferRef* buf = av_buffer_create(reinterpret_cast<uint8_t*>(fc), sizeof(*fc), filter_command_free, nullptr, 0);
  if (!buf) {
    av_free(fc);
    return AVERROR(ENOMEM);
  }
  fc->target = av_strdup(target);
  fc->command = av_strdup(command);
  fc->arg = av_strdup(arg);
  if (!fc->target || !fc->command || !fc->arg) {
    av_buffer_unref(&buf);
    return AVERROR(ENOMEM);
  }
  fc->time = time;
  fc->all_filters = all_filters;

  // A frame of its own for every command: callers on several threads never
  // share one.
  AVFrame* frame = av_frame_alloc();
  if (!frame) {
    av_buffer_unref(&buf);
    return AVERROR(ENOMEM);
  }
  // The reference passes to the frame, so buf must not be released again below. av_frame_free
  // drops whatever the frame still holds after the call.
  frame->buf[0] = buf;
  frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_SEND_COMMAND);
  int ret = sch_filter_command(fgp->sch, fgp->sch_idx, frame);
  av_frame_free(&frame);
  return ret;
}

// ---- Output timing and frame-rate conversion ---------------------------------------------

namespace {

// The middle one of three values: for 3, 1 and 2, a and b are swapped to 1 and 3, the smaller of 3
// and 2 is 2, and the larger of 1 and 2 is 2. One unusual value in the history therefore does not
// count.
int64_t median3(int64_t a, int64_t b, int64_t c)
{
  if (a > b) std::swap(a, b);
  return std::max(a, std::min(b, c));
}

bool valid_q(AVRational q) { return q.num > 0 && q.den > 0; }

// Settles the time base and the frame rate of an output with its first frame, or with the
// parameter frame when none ever came. For video a requested time base comes first, then the
// inverse of the frame rate, then the time base of the frame. For audio it is the request or one
// tick per sample.
int ofilter_choose_time_base(TOutputFilterPriv* ofp, AVFrame* frame)
{
  TFPSConvContext* fps = &ofp->fps;
  const FFmpegHeader::TFrameData* fd = frame_data_c(frame);
  if (!fd) return AVERROR(ENOMEM);
  // The decoder's record on the frame holds the demuxer's time base. Without a valid one the
  // request cannot be met, and the output fails instead of quietly using another.
  if (ofp->enc_timebase.num == ENC_TIME_BASE_DEMUX && !valid_q(fd->dec.tb)) {
    av_log(ofp, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
    return AVERROR(EINVAL);
  }
  AVRational tb{0, 0};
  switch (ofp->enc_timebase.num) {
    case 0: break;
    case ENC_TIME_BASE_DEMUX: tb = fd->dec.tb; break;
    case ENC_TIME_BASE_FILTER: tb = frame->time_base; break;
    default: tb = ofp->enc_timebase; break;
  }

  if (ofp->ofilter.type_ == AVMEDIA_TYPE_AUDIO) {
    ofp->tb_out = tb.num ? tb : AVRational{1, frame->sample_rate};
    ofp->tb_out_locked = 1;
    return 0;
  }

  AVRational fr = fps->framerate;
  if (!fr.num) {
    const AVRational fr_sink = av_buffersink_get_frame_rate(ofp->ofilter.filter);
    if (valid_q(fr_sink)) fr = fr_sink;
  }
  if (fps->vsync_method == VSYNC_CFR || fps->vsync_method == VSYNC_VSCFR) {
    // Output at a constant rate needs some rate. 25 is used only if the request, the sink and the
    // upper limit all give nothing.
    if (!fr.num && !fps->framerate_max.num) {
      fr = AVRational{25, 1};
      av_log(ofp, AV_LOG_WARNING,
             "No information about the input framerate is available. Falling back to a default value of 25fps. "
             "Use the -r option if you want a different framerate.\n");
    }
    // Lowers a rate above the limit. A rate of 0/0 compares as not greater, so the missing
    // denominator is tested separately, and the limit itself becomes the rate.
    if (fps->framerate_max.num && (av_q2d(fr) > av_q2d(fps->framerate_max) || !fr.den)) fr = fps->framerate_max;
  }
  if (fr.num > 0) {
    // The encoder takes only certain rates, so the nearest is used: 30/1 with 25/1 and 30000/1001
    // on the list becomes 30000/1001. The clip after it shortens fractions with parts that are too
    // large and leaves one like 30000/1001 alone.
    if (fps->framerate_supported) fr = fps->framerate_supported[av_find_nearest_q_idx(fr, fps->framerate_supported)];
    if (fps->framerate_clip) av_reduce(&fr.num, &fr.den, fr.num, fr.den, fps->framerate_clip);
  }
  // At 25 frames a second this gives 1/25, one tick per frame. With no known rate the inverse is
  // not valid, and the frame's own time base is the last resort.
  if (!valid_q(tb)) tb = av_inv_q(fr);
  if (!valid_q(tb)) tb = frame->time_base;
  fps->framerate = fr;
  ofp->tb_out = tb;
  ofp->tb_out_locked = 1;
  return 0;
}

// The timestamp in the output time base with extra precision (as a double),
// so that rate conversion does not drift from rounding; the frame's own
// timestamp and time base become the rounded value and tb_dst.
double ofilter_pts_to_enc_tb(TOutputFilterPriv* ofp, AVFrame* frame, AVRational tb_dst, int64_t start_time)
{
  double float_pts = static_cast<double>(AV_NOPTS_VALUE);
  if (frame->pts != AV_NOPTS_VALUE) {
    const AVRational filter_tb = frame->time_base;
    // As many extra bits as keep the denominator inside an int, 16 at most. For 1/25 the logarithm
    // is 4, so all 16 are used and the calculation runs in 1/1638400; for 1/90000 it is 16, which
    // leaves 13 bits.
    const int extra_bits = av_clip(29 - av_log2(tb_dst.den), 0, 16);
    AVRational tb = tb_dst;
    tb.den <<= extra_bits;
    float_pts =
        static_cast<double>(av_rescale_q(frame->pts, filter_tb, tb) - av_rescale_q(start_time, AV_TIME_BASE_Q, tb));
    float_pts /= 1 << extra_bits;
    // Stay off exact midpoints, where rounding could go either way.
    if (float_pts != std::nearbyint(float_pts)) float_pts += (float_pts > 0 ? 1.0 : -1.0) / (1 << 17);
    // The rounded value for the frame itself. start_time is in microseconds and is subtracted
    // after scaling, so a frame exactly at the offset gets 0.
    frame->pts = av_rescale_q(frame->pts, filter_tb, tb_dst) - av_rescale_q(start_time, AV_TIME_BASE_Q, tb_dst);
    frame->time_base = tb_dst;
  }
  if (ofp->ofilter.graph->Owner->Fdebug_ts)
    av_log(ofp, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n", ts_str(frame->pts).c_str(),
           ts_time_str(frame->pts, tb_dst).c_str(), float_pts, tb_dst.num, tb_dst.den);
  return float_pts;
}

// How many frames to send for this one (nb) and how many of them repeat
// the previous frame (prev); nil flushes at the end.
void ofilter_sync_video(TOutputFilterPriv* ofp, AVFrame* frame, int64_t& nb, int64_t& prev)
{
  TBaseFFmpeg* task = ofp->ofilter.graph->Owner;
  TOutputFilter* ofilter = &ofp->ofilter;
  TFPSConvContext* fps = &ofp->fps;

  if (!frame) {
    // At the end no next frame tells how long the last one should stay, so the repeats are
    // estimated from the last three frames. A history of 1, 0 and 1 repeats it once; mostly zeros
    // repeat nothing. All of these copies come from last_frame, hence prev equals nb.
    nb = prev = median3(fps->frames_prev_hist[0], fps->frames_prev_hist[1], fps->frames_prev_hist[2]);
    if (!nb && fps->last_dropped) {
      atomic_fetch_add(&ofilter->nb_frames_drop, 1);
      fps->last_dropped++;
    }
  } else {
    double duration = frame_duration(frame) * av_q2d(frame->time_base) / av_q2d(ofp->tb_out);
    double sync_ipts = ofilter_pts_to_enc_tb(ofp, frame, ofp->tb_out, ofp->ts_offset);
    // The drift between the frame and where it falls in the output.
    double delta0 = sync_ipts - ofp->next_pts;
    double delta = delta0 + duration;
    prev = 0;
    nb = 1;

    // The frame starts before the free slot but still reaches into it, so it is moved to the slot
    // and shortened by the part already covered. At -0.3 with a duration of 1, it starts at 0 and
    // lasts 0.7; delta keeps its value, since the end did not move.
    if (delta0 < 0 && delta > 0 && fps->vsync_method != VSYNC_PASSTHROUGH) {
      if (delta0 < -0.6)
        av_log(ofp, AV_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
      else
        av_log(ofp, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
      sync_ipts = static_cast<double>(ofp->next_pts);
      duration += delta0;
      delta0 = 0;
    }

    switch (fps->vsync_method) {
      case VSYNC_VSCFR:
        // A first frame that starts late would have to be repeated to fill the slots before it.
        // Here the output simply starts there: a first frame at 5.0 sets next_pts to 5, and the
        // constant-rate rules below then see no gap.
        if (fps->frame_number == 0 && delta0 >= 0.5) {
          av_log(ofp, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", static_cast<int>(std::lrint(delta0)));
          delta = duration;
          delta0 = 0;
          ofp->next_pts = std::llrint(sync_ipts);
        }
        [[fallthrough]];
      case VSYNC_CFR:
        // The task's own threshold, if there is one, is asked first but spares the very first
        // frame. Otherwise a frame is dropped when it ends more than 1.1 ticks before the free
        // slot. Up to 1.1 after it the frame goes out once, so small jitter changes nothing.
        if (task->Fframe_drop_threshold && delta < task->Fframe_drop_threshold && fps->frame_number)
          nb = 0;
        else if (delta < -1.1)
          nb = 0;
        else if (delta > 1.1) {
          // Fills the gap. A frame of one tick that starts 2.0 after the slot gives a delta of 3
          // and three frames to send; prev is 1.4 rounded to 1. So the previous picture is
          // repeated once and the new one goes out twice.
          nb = std::llrint(delta);
          if (delta0 > 1.1) prev = std::llrint(delta0 - 0.6);
        }
        frame_duration(frame) = 1;
        break;
      case VSYNC_VFR:
        // A variable rate does not fill gaps. A frame that ends well before the free slot is
        // dropped, one ending about there takes the slot, and a later one is sent at its own time.
        if (delta <= -0.6)
          nb = 0;
        else if (delta > 0.6)
          ofp->next_pts = std::llrint(sync_ipts);
        frame_duration(frame) = std::llrint(duration);
        break;
      case VSYNC_PASSTHROUGH:
        // Each frame is sent once at its own time, even when that lies before the last one.
        ofp->next_pts = std::llrint(sync_ipts);
        frame_duration(frame) = std::llrint(duration);
        break;
      default: throw FFmpegException("Never occur");
    }
  }

  // Moves the history on by one place; the flush at the end takes its estimate from these three
  // values.
  std::memmove(fps->frames_prev_hist + 1, fps->frames_prev_hist, sizeof(fps->frames_prev_hist[0]) * 2);
  fps->frames_prev_hist[0] = prev;

  if (prev == 0 && fps->last_dropped) {
    task->FShowDupOrDrop = true;
    atomic_fetch_add(&ofilter->nb_frames_drop, 1);
    av_log(ofp, AV_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", fps->frame_number,
           fps->last_frame->pts);
  }
  // How many of the frames to send are not duplicates: the previous one if it was dropped and now
  // goes out for the first time, and the present one. With nb 3, prev 1 and nothing dropped, keep
  // is 1 and two frames count as duplicated.
  const int64_t keep = ((prev && fps->last_dropped) ? 1 : 0) + (nb > prev ? 1 : 0);
  if (nb > keep) {
    // A threshold of 0 sets no cap.
    const double cap = 30.0 * task->Fdts_delta_threshold;
    // A gap this wide is taken for a jump in the timestamps, not for a pause to be filled: with a
    // threshold of 10, more than 300 frames for one input. The frame is skipped and counted as
    // dropped.
    if (task->Fdts_delta_threshold > 0 && nb > cap) {
      av_log(ofp, AV_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n", nb - 1);
      atomic_fetch_add(&ofilter->nb_frames_drop, 1);
      nb = 0;
      // Later frames go on from here; otherwise every one of them would
      // need the same duplication and be skipped too.
      if (frame && frame->pts != AV_NOPTS_VALUE) ofp->next_pts = frame->pts + 1;
      return;
    }
    task->FShowDupOrDrop = true;
    const uint64_t dup_before = static_cast<uint64_t>(atomic_fetch_add(&ofilter->nb_frames_dup, nb - keep));
    av_log(ofp, AV_LOG_VERBOSE, "*** %" PRId64 " dup!\n", nb - 1);
    if (dup_before > fps->dup_warning) {
      av_log(ofp, AV_LOG_WARNING, "More than %" PRIu64 " frames duplicated\n", fps->dup_warning);
      fps->dup_warning *= 10;
    }
  }
  // When nb equals prev, the copies that go out all show the previous frame and this one was not
  // sent; a plain drop is the case of 0 and 0. The flush has no frame of its own and clears the
  // mark.
  fps->last_dropped = nb == prev && frame;
  fps->dropped_keyframe |= fps->last_dropped && frame->key_frame;
}

// Sends the output's end: an output that never produced a frame sends one
// with parameters only, so that the encoder can still open; a graph input
// downstream is told where the stream ended.
int ofilter_flush_eof(TOutputFilterPriv* ofp, TFilterThreadContext* fgt)
{
  TFilterGraphPriv* fgp = fgp_from_fg(ofp->ofilter.graph);
  AVFrame* frame = fgt->frame;
  av_frame_unref(frame);
  // Per output, not per graph: an encoder behind a sibling output that got
  // frames would otherwise never open, and fail the whole task.
  if (!ofp->sent_frame) {
    frame->time_base = ofp->tb_out;
    frame->format = ofp->format;
    frame->width = ofp->width;
    frame->height = ofp->height;
    frame->sample_aspect_ratio = ofp->sample_aspect_ratio;
    frame->sample_rate = ofp->sample_rate;
    if (ofp->ch_layout.nb_channels) {
      int ret = av_channel_layout_copy(&frame->ch_layout, &ofp->ch_layout);
      if (ret < 0) return ret;
    }
    FFmpegHeader::TFrameData* fd = frame_data(frame);
    if (!fd) return AVERROR(ENOMEM);
    av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
    int ret = clone_side_data(&fd->side_data, &fd->nb_side_data, ofp->side_data, ofp->nb_side_data, 0);
    if (ret < 0) return ret;
    fd->frame_rate_filter = ofp->fps.framerate;
    // The timing a first frame would have chosen: the graph's own time base
    // may be one the encoder does not take (a stop before any frame).
    if (!ofp->tb_out_locked) {
      ret = ofilter_choose_time_base(ofp, frame);
      if (ret < 0) return ret;
      frame->time_base = ofp->tb_out;
      fd->frame_rate_filter = ofp->fps.framerate;
    }
    av_log(ofp, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
    ret = sch_filter_send(fgp->sch, fgp->sch_idx, ofp->ofilter.index, frame);
    av_frame_unref(frame);
    // A consumer that has already stopped is no failure here. The end still has to be marked and
    // sent below.
    if (ret < 0 && ret != AVERROR_EOF) return ret;
  } else if (ofp->feeds_graph) {
    // Graph inputs learn of an end only from an end frame.
    frame->pts = ofp->next_pts;
    frame->time_base = ofp->tb_out;
    frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_EOF);
    int ret = sch_filter_send(fgp->sch, fgp->sch_idx, ofp->ofilter.index, frame);
    av_frame_unref(frame);
    if (ret < 0 && ret != AVERROR_EOF) return ret;
  }
  // Marks the output as ended before the last send, so that neither a later turn of ofilter_step
  // nor fg_flush_outputs ends it again.
  fgt->eof_out[ofp->ofilter.index] = 1;
  int ret = sch_filter_send(fgp->sch, fgp->sch_idx, ofp->ofilter.index, nullptr);
  return ret == AVERROR_EOF ? 0 : ret;
}

// Sends one frame as often as the rate conversion decides and then keeps it for later repeats. Nil
// means the end: the last repeats go out first, then ofilter_flush_eof closes the output. A
// consumer that has had enough is reported as success, so the other outputs of the graph carry on.
int ofilter_emit(TOutputFilterPriv* ofp, TFilterThreadContext* fgt, AVFrame* frame)
{
  TFilterGraphPriv* fgp = fgp_from_fg(ofp->ofilter.graph);
  MEDIORA_ASSERT_NODE_THREAD(fgp->sch, SCH_FILTER_OUT(fgp->sch_idx, ofp->ofilter.index));
  AVFrame* frame_prev = ofp->fps.last_frame;
  const AVMediaType type = ofp->ofilter.type_;
  int64_t nb = frame ? 1 : 0, prev = 0;

  // At the end the conversion is asked only if the graph has sent some frame. Without one there is
  // neither a picture to repeat nor a history.
  if (type == AVMEDIA_TYPE_VIDEO && (frame || fgt->got_frame)) ofilter_sync_video(ofp, frame, nb, prev);

  for (int64_t i = 0; i < nb; i++) {
    AVFrame* frame_out;
    if (type == AVMEDIA_TYPE_VIDEO) {
      // The first prev copies show the previous frame, or the present one if there is none yet.
      // During the flush there is no present frame, so without a previous one the loop ends.
      AVFrame* frame_in = (i < prev && frame_prev->buf[0]) ? frame_prev : frame;
      if (!frame_in) break;
      frame_out = fgp->frame_enc;
      // One picture may go out several times with different timestamps, so each copy gets a new
      // reference in a separate frame. The picture data is shared. Audio is never repeated and is
      // sent as it is.
      int ret = av_frame_ref(frame_out, frame_in);
      if (ret < 0) return ret;
      frame_out->pts = ofp->next_pts;
      if (ofp->fps.dropped_keyframe) {
        frame_out->key_frame = 1;
        ofp->fps.dropped_keyframe = 0;
      }
    } else {
      // Audio without a timestamp continues where the last frame ended. Otherwise the pts is
      // converted and shifted by the output's offset. The duration comes from the sample count:
      // 1024 samples at 48 kHz in 1/48000 last 1024 ticks, which moves next_pts to the end of the
      // frame.
      frame->pts = frame->pts == AV_NOPTS_VALUE
                       ? ofp->next_pts
                       : av_rescale_q(frame->pts, frame->time_base, ofp->tb_out) -
                             av_rescale_q(ofp->ts_offset, AV_TIME_BASE_Q, ofp->tb_out);
      frame->time_base = ofp->tb_out;
      frame_duration(frame) = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, ofp->tb_out);
      ofp->next_pts = frame->pts + frame_duration(frame);
      frame_out = frame;
    }

    int ret = sch_filter_send(fgp->sch, fgp->sch_idx, ofp->ofilter.index, frame_out);
    if (ret < 0) {
      av_frame_unref(frame_out);
      // The consumer takes nothing more. The output is counted as done once; when the count
      // reaches the number of outputs, fg_read_frames ends the whole graph.
      if (!fgt->eof_out[ofp->ofilter.index]) {
        fgt->eof_out[ofp->ofilter.index] = 1;
        fgp->nb_outputs_done++;
      }
      return ret == AVERROR_EOF ? 0 : ret;
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
      ofp->fps.frame_number++;
      ofp->next_pts++;
      // The first copy of this frame has just gone out with its key-frame mark. Clearing it now
      // keeps further copies, and repeats from last_frame, from being marked again.
      if (i == prev && frame) frame->key_frame = 0;
    }
    fgt->got_frame = 1;
    ofp->sent_frame = 1;
  }

  if (frame && frame_prev) {
    // A dropped frame is kept as well, because the next one may still need to repeat it. The old
    // content is released first, as a move needs an empty target, and the move leaves the caller's
    // frame empty.
    av_frame_unref(frame_prev);
    av_frame_move_ref(frame_prev, frame);
  }
  return frame ? 0 : ofilter_flush_eof(ofp, fgt);
}

// This library version's filters rarely rescale a frame's duration when
// they change the time base; a duration is believed only in the time base
// of one of the graph's video inputs.
bool ofilter_duration_trusted(const TFilterGraph* fg, AVRational tb)
{
  for (int i = 0; i < fg->nb_inputs; i++) {
    const TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
    if (ifp->ifilter.type_ == AVMEDIA_TYPE_VIDEO && !av_cmp_q(ifp->time_base, tb)) return true;
  }
  return false;
}

// Handles one frame from a sink. It returns 0 when a frame was taken and there may be more, 1 when
// the sink is empty or has ended, and a negative error. The first end a sink reports closes the
// output through ofilter_emit.
int ofilter_step(TOutputFilterPriv* ofp, TFilterThreadContext* fgt, AVFrame* frame)
{
  TFilterGraphPriv* fgp = fgp_from_fg(ofp->ofilter.graph);
  TBaseFFmpeg* task = fgp->fg.Owner;
  AVFilterContext* sink = ofp->ofilter.filter;
  const int idx = ofp->ofilter.index;

  // The no-request flag only looks at what is already there. Running the graph is left to
  // fg_read_frames, which asks for all outputs together.
  int ret = av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
  if (ret == AVERROR_EOF && !fgt->eof_out[idx]) {
    ret = ofilter_emit(ofp, fgt, nullptr);
    return ret < 0 ? ret : 1;
  }
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 1;
  if (ret < 0) {
    av_log(ofp, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n", err_str(ret).c_str());
    return ret;
  }
  // The consumer is gone, but the frame was still taken out, so that frames do not pile up in the
  // sink of a graph whose other outputs go on.
  if (fgt->eof_out[idx]) {
    av_frame_unref(frame);
    return 0;
  }

  // The sink's time base must be on the frame before the next steps: choosing the output time
  // base, judging the duration and converting the pts all read it.
  frame->time_base = av_buffersink_get_time_base(sink);
  if (task->Fdebug_ts)
    av_log(ofp, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n", ts_str(frame->pts).c_str(),
           ts_time_str(frame->pts, frame->time_base).c_str(), frame->time_base.num, frame->time_base.den);

  if (!ofp->tb_out_locked) {
    ret = ofilter_choose_time_base(ofp, frame);
    if (ret < 0) {
      av_log(ofp, AV_LOG_ERROR, "Could not choose an output time base\n");
      av_frame_unref(frame);
      return ret;
    }
  }

  FFmpegHeader::TFrameData* fd = frame_data(frame);
  if (!fd) {
    av_frame_unref(frame);
    return AVERROR(ENOMEM);
  }
  av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
  if (!fgt->got_frame) {
    ret = clone_side_data(&fd->side_data, &fd->nb_side_data, ofp->side_data, ofp->nb_side_data, 0);
    if (ret < 0) {
      av_frame_unref(frame);
      return ret;
    }
  }
  fd->wallclock[LATENCY_PROBE_FILTER_POST] = av_gettime_relative();
  // The decoder's raw bit depth holds only when the graph left the data alone.
  if (!fgp->is_meta) fd->bits_per_raw_sample = 0;

  if (ofp->ofilter.type_ == AVMEDIA_TYPE_VIDEO) {
    // A duration in a foreign time base is set to 0 and then worked out from the sink's frame
    // rate: 25 frames a second in 1/90000 give 3600. Without a known rate it stays 0.
    if (!ofilter_duration_trusted(&fgp->fg, frame->time_base)) frame_duration(frame) = 0;
    if (!frame_duration(frame)) {
      const AVRational fr = av_buffersink_get_frame_rate(sink);
      if (valid_q(fr)) frame_duration(frame) = av_rescale_q(1, av_inv_q(fr), frame->time_base);
    }
    // Hands the settled frame rate to whoever receives the frame, next to the timing the frame
    // carries itself.
    fd->frame_rate_filter = ofp->fps.framerate;
  }

  ret = ofilter_emit(ofp, fgt, frame);
  // Video has normally been moved into last_frame by now and this does nothing. Audio has no such
  // frame to keep, so whatever the send left in the scratch frame is released here before its next
  // use.
  av_frame_unref(frame);
  return ret < 0 ? ret : 0;
}

} // namespace

} // namespace Mediora
