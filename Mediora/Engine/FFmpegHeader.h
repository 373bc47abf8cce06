// The transcoding engine's shared vocabulary: the public records that every
// stage of a task works on (files, streams, decoders, encoders, filter
// graphs, filters, per-frame side records), the whole state of one task
// (TBaseFFmpeg: what a command-line transcoder keeps in process-wide
// variables lives here, one object per task), and the small helpers every
// stage uses (err_merge, element access, atomics, I/O interrupts).
//
// Ownership: the task owns every record reachable from its arrays. Records
// are allocated zeroed with the library's allocator (av_mallocz) and freed
// by their stage's free routine, which takes the address of the pointer and
// clears it; zero is a valid starting state for every member, atomics
// included. Arrays grow one element at a time with the library's
// dynamic-array helpers. Each stage keeps a private record that begins with
// the public one and stays inside its own .cpp.
//
// Every record reaches its task directly or through the record it belongs
// to (a filter graph through Owner, a stream through its file), so code
// ported from the transcoder finds its former globals in the task.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/bprint.h>
#include <libavutil/eval.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/w32pthreads.h"

namespace Mediora {

class TBaseFFmpeg;
struct TScheduler;   // the task's scheduler (unit FFmpegSched)

// ---- Enumerations ------------------------------------------------------------

enum THWAccelID { HWACCEL_NONE = 0, HWACCEL_AUTO, HWACCEL_GENERIC };

enum TViewSpecifierType {
  VIEW_SPECIFIER_TYPE_NONE = 0,
  VIEW_SPECIFIER_TYPE_IDX,
  VIEW_SPECIFIER_TYPE_ID,
  VIEW_SPECIFIER_TYPE_POS,
  VIEW_SPECIFIER_TYPE_ALL,
};

// Frame-rate mode of a video output.
enum TVideoSyncMethod {
  VSYNC_AUTO = -1,     // resolved when the stream is set up
  VSYNC_PASSTHROUGH,
  VSYNC_CFR,
  VSYNC_VFR,
  VSYNC_VSCFR,         // constant rate without duplicating initial frames
};

enum TCroppingType { CROP_DISABLED = 0, CROP_ALL, CROP_CODEC, CROP_CONTAINER };

enum TEncStatsType {
  ENC_STATS_LITERAL = 0,
  ENC_STATS_FILE_IDX,
  ENC_STATS_STREAM_IDX,
  ENC_STATS_FRAME_NUM,
  ENC_STATS_FRAME_NUM_IN,
  ENC_STATS_TIMEBASE,
  ENC_STATS_TIMEBASE_IN,
  ENC_STATS_PTS,
  ENC_STATS_PTS_TIME,
  ENC_STATS_PTS_IN,
  ENC_STATS_PTS_TIME_IN,
  ENC_STATS_DTS,
  ENC_STATS_DTS_TIME,
  ENC_STATS_SAMPLE_NUM,
  ENC_STATS_NB_SAMPLES,
  ENC_STATS_PKT_SIZE,
  ENC_STATS_BITRATE,
  ENC_STATS_AVG_BITRATE,
  ENC_STATS_KEYFRAME,
};

enum Tforced_keyframes_const {
  FKF_N = 0,
  FKF_N_FORCED,
  FKF_PREV_FORCED_N,
  FKF_PREV_FORCED_T,
  FKF_T,
  FKF_NB,
};

enum TLatencyProbe {
  LATENCY_PROBE_DEMUX = 0,
  LATENCY_PROBE_DEC_PRE,
  LATENCY_PROBE_DEC_POST,
  LATENCY_PROBE_FILTER_PRE,
  LATENCY_PROBE_FILTER_POST,
  LATENCY_PROBE_ENC_PRE,
  LATENCY_PROBE_ENC_POST,
  LATENCY_PROBE_NB,
};

// Kinds carried in the `opaque` value of frames and packets that pass
// between stages. Any other value of a decoded video frame is its
// multi-view output mask.
enum : intptr_t {
  FRAME_OPAQUE_SUB_HEARTBEAT = 1,
  FRAME_OPAQUE_EOF = 2,            // end-of-stream timestamp of a decoder
  FRAME_OPAQUE_SEND_COMMAND = 3,   // a filter command
};
enum : intptr_t {
  PKT_OPAQUE_SUB_HEARTBEAT = 1,
  PKT_OPAQUE_FIX_SUB_DURATION = 2,
};

// ---- Public records ------------------------------------------------------------

struct THWDevice;
struct TInputFilter;
struct TOutputFilter;
struct TFilterGraph;
struct TInputStream;
struct TInputStreamGroup;
struct TInputFile;
struct TEncoder;
struct TOutputStream;
struct TOutputFile;
namespace FFmpegHeader {
struct TDecoder;
struct TFrameData;
using PDecoder = TDecoder*;
using PPDecoder = PDecoder*;
} // namespace FFmpegHeader

using PHWDevice = THWDevice*;             using PPHWDevice = PHWDevice*;
using PInputFilter = TInputFilter*;       using PPInputFilter = PInputFilter*;
using POutputFilter = TOutputFilter*;     using PPOutputFilter = POutputFilter*;
using PFilterGraph = TFilterGraph*;       using PPFilterGraph = PFilterGraph*;
using PInputStream = TInputStream*;       using PPInputStream = PInputStream*;
using PInputStreamGroup = TInputStreamGroup*; using PPInputStreamGroup = PInputStreamGroup*;
using PInputFile = TInputFile*;           using PPInputFile = PInputFile*;
using PEncoder = TEncoder*;
using POutputStream = TOutputStream*;     using PPOutputStream = POutputStream*;
using POutputFile = TOutputFile*;         using PPOutputFile = POutputFile*;

struct THWDevice {
  char* name;                  // owned
  AVHWDeviceType type_;
  AVBufferRef* device_ref;     // owned reference to the device context
};

struct TViewSpecifier {
  TViewSpecifierType type_;
  unsigned val;
};

struct TStreamMap {
  int disabled;
  int file_index;
  int stream_index;
  int group_index;
  char* linklabel;
  TViewSpecifier vs;
};

// The options of one input file, output file or loopback decoder while it
// is opened. Begins with the head every options context has; "list" fields
// hold per-stream values in command-line order. A context lives from
// init_options to uninit_options (unit FFmpegOpt).
struct TOptionsContext : TDefaultOptions {
  TOptionGroup* g;             // the group being applied
  int64_t start_time;
  int64_t start_time_eof;
  int seek_timestamp;
  char* format;
  TSpecifierOptList codec_names;
  TSpecifierOptList audio_ch_layouts;
  TSpecifierOptList audio_channels;
  TSpecifierOptList audio_sample_rate;
  TSpecifierOptList frame_rates;
  TSpecifierOptList max_frame_rates;
  TSpecifierOptList frame_sizes;
  TSpecifierOptList frame_pix_fmts;
  int64_t input_ts_offset;
  int loop;
  int rate_emu;
  float readrate;
  float readrate_catchup;
  double readrate_initial_burst;
  int accurate_seek;
  int thread_queue_size;
  int input_sync_ref;
  int find_stream_info;
  TSpecifierOptList ts_scale;
  TSpecifierOptList dump_attachment;
  TSpecifierOptList hwaccels;
  TSpecifierOptList hwaccel_devices;
  TSpecifierOptList hwaccel_output_formats;
  TSpecifierOptList autorotate;
  TSpecifierOptList apply_cropping;
  TStreamMap* stream_maps;
  int nb_stream_maps;
  char** attachments;          // owned file names of "attach"
  int nb_attachments;
  int chapters_input_file;
  int64_t recording_time;
  int64_t stop_time;
  int64_t limit_filesize;
  float mux_preload;
  float mux_max_delay;
  float shortest_buf_duration;
  int shortest;
  int bitexact;
  int video_disable;
  int audio_disable;
  int subtitle_disable;
  int data_disable;
  AVDictionary* streamid;      // stream index text -> identifier text
  TSpecifierOptList metadata;
  TSpecifierOptList max_frames;
  TSpecifierOptList bitstream_filters;
  TSpecifierOptList codec_tags;
  TSpecifierOptList sample_fmts;
  TSpecifierOptList qscale;
  TSpecifierOptList forced_key_frames;
  TSpecifierOptList fps_mode;
  TSpecifierOptList force_fps;
  TSpecifierOptList frame_aspect_ratios;
  TSpecifierOptList display_rotations;
  TSpecifierOptList display_hflips;
  TSpecifierOptList display_vflips;
  TSpecifierOptList mastering_displays;
  TSpecifierOptList content_lights;
  TSpecifierOptList rc_overrides;
  TSpecifierOptList intra_matrices;
  TSpecifierOptList inter_matrices;
  TSpecifierOptList chroma_intra_matrices;
  TSpecifierOptList metadata_map;
  TSpecifierOptList presets;
  TSpecifierOptList copy_initial_nonkeyframes;
  TSpecifierOptList copy_prior_start;
  TSpecifierOptList filters;
  TSpecifierOptList reinit_filters;
  TSpecifierOptList drop_changed;
  TSpecifierOptList fix_sub_duration;
  TSpecifierOptList fix_sub_duration_heartbeat;
  TSpecifierOptList canvas_sizes;
  TSpecifierOptList pass;
  TSpecifierOptList passlogfiles;
  TSpecifierOptList max_muxing_queue_size;
  TSpecifierOptList muxing_queue_data_threshold;
  TSpecifierOptList guess_layout_max;
  TSpecifierOptList apad;
  TSpecifierOptList discard;
  TSpecifierOptList disposition;
  TSpecifierOptList program_;
  TSpecifierOptList stream_groups;
  TSpecifierOptList time_bases;
  TSpecifierOptList enc_time_bases;
  TSpecifierOptList autoscale;
  TSpecifierOptList bits_per_raw_sample;
  TSpecifierOptList enc_stats_pre;
  TSpecifierOptList enc_stats_post;
  TSpecifierOptList mux_stats;
  TSpecifierOptList enc_stats_pre_fmt;
  TSpecifierOptList enc_stats_post_fmt;
  TSpecifierOptList mux_stats_fmt;
  TSpecifierOptList top_field_first;
  int depth;                   // nesting of preset files being read
  int64_t memory_access;       // "memory": number of a stream object serving the file, 0 for none
};

struct TInputFilterOptions {
  int64_t trim_start_us;
  int64_t trim_end_us;
  uint8_t* name;
  AVRational framerate;        // the stream's constant rate when flagged so
  unsigned crop_top;
  unsigned crop_bottom;
  unsigned crop_left;
  unsigned crop_right;
  int sub2video_width;
  int sub2video_height;
  unsigned flags;
  AVFrame* fallback;
};

struct TOutputFilterOptions {
  char* name;
  const AVCodec* enc;
  int64_t trim_start_us;
  int64_t trim_duration_us;
  int64_t ts_offset;
  AVRational output_tb;
  AVDictionary* sws_opts;
  AVDictionary* swr_opts;
  int64_t nb_threads;
  unsigned flags;
  int format;
  int width;
  int height;
  AVColorSpace color_space;
  AVColorRange color_range;
  int alpha_mode;              // 5.1 has no alpha modes: always unset (0)
  unsigned crop_top;
  unsigned crop_bottom;
  unsigned crop_left;
  unsigned crop_right;
  TVideoSyncMethod vsync_method;
  AVRational frame_rate;
  AVRational max_frame_rate;
  int sample_rate;
  AVChannelLayout ch_layout;
  const int* formats;          // pixel or sample formats, or nil
  const int* sample_rates;
  const AVChannelLayout* ch_layouts;
  const AVRational* frame_rates;
  const AVColorSpace* color_spaces;
  const AVColorRange* color_ranges;
  const int* alpha_modes;
  AVFrameSideData** side_data;
  int nb_side_data;
  TViewSpecifier vs;
};

struct TInputFilter {
  PFilterGraph graph;
  uint8_t* name;
  int index;
  AVMediaType type_;
  AVFilterContext* filter;
  char* input_name;
  uint8_t* linklabel;
};

struct TOutputFilter {
  const AVClass* class_;
  PFilterGraph graph;
  uint8_t* name;
  int index;
  AVFilterContext* filter;
  char* output_name;
  int bound;
  uint8_t* linklabel;
  char* apad;
  AVMediaType type_;
  std::atomic<int64_t> nb_frames_dup;    // read by the progress report
  std::atomic<int64_t> nb_frames_drop;
};

struct TFilterGraph {
  const AVClass* class_;
  int index;                   // -1 for a simple per-stream graph
  PPInputFilter inputs;
  int nb_inputs;
  PPOutputFilter outputs;
  int nb_outputs;
  int is_internal;
  const char* graph_desc;
  AVBPrint graph_print_buf;
  TBaseFFmpeg* Owner;
};

struct TDecoderOpts {
  int flags;
  char* name;
  void* log_parent;
  const AVCodec* codec;
  const AVCodecParameters* par;
  THWAccelID hwaccel_id;
  AVHWDeviceType hwaccel_device_type;
  char* hwaccel_device;
  AVPixelFormat hwaccel_output_format;
  AVRational time_base;
  AVRational framerate;
  // Added: the stream's own side data (display matrix, HDR metadata, ...),
  // which codec parameters of this library version do not carry. The
  // decoder attaches it to every frame that lacks it. Not owned.
  const AVPacketSideData* coded_side_data;
  int nb_coded_side_data;
};

namespace FFmpegHeader {
struct TDecoder {
  const AVClass* class_;
  AVMediaType type_;
  const uint8_t* subtitle_header;
  int subtitle_header_size;
  uint64_t frames_decoded;
  uint64_t samples_decoded;
  uint64_t decode_errors;
};
} // namespace FFmpegHeader

struct TInputStream {
  const AVClass* class_;
  PInputFile file_;
  int index;
  AVStream* st;
  int user_set_discard;
  AVCodecParameters* par;
  FFmpegHeader::PDecoder decoder;
  const AVCodec* avdec;
  AVRational framerate;
  int fix_sub_duration;
  PPInputFilter filters;
  int nb_filters;
};

struct TInputStreamGroup {
  const AVClass* class_;
  PInputFile file_;
  int index;
  PFilterGraph fg;
  void* stg;                   // 5.1 has no stream groups: always nil
};

struct TInputFile {
  const AVClass* class_;
  int index;
  AVFormatContext* ctx;
  int64_t input_ts_offset;
  int input_sync_ref;
  int64_t start_time_effective;
  int64_t ts_offset;
  int64_t start_time;
  PPInputStream streams;
  int nb_streams;
  PPInputStreamGroup stream_groups;
  int nb_stream_groups;
  void* memory_handle;         // stream I/O handle of an input served by a stream object
};

struct TEncStatsComponent {
  TEncStatsType type_;
  uint8_t* str;
  size_t str_len;
};

struct TEncStats {
  TEncStatsComponent* components;
  int nb_components;
  AVIOContext* io;
  Posix::pthread_mutex_t lock;
  int lock_initialized;
};

struct TKeyframeForceCtx {
  int type_;
  int64_t ref_pts;
  int64_t* pts;                // forced key-frame times
  int nb_pts;
  int index;
  AVExpr* pexpr;
  double expr_const_values[FKF_NB];
  int dropped_keyframe;
};

struct TEncoder {
  const AVClass* class_;
  AVCodecContext* enc_ctx;
  uint64_t frames_encoded;
  uint64_t samples_encoded;
};

struct TOutputStream {
  const AVClass* class_;
  AVMediaType type_;
  POutputFile file_;
  int index;
  PInputStream ist;
  AVStream* st;
  PEncoder enc;
  int bitexact;
  int bits_per_raw_sample;
  int top_field_first;         // -top: 1 top field first, 0 bottom first, -1 as the frames say
  AVRational frame_aspect_ratio;
  TKeyframeForceCtx kf;
  char* logfile_prefix;
  FILE* logfile2pass;
  PFilterGraph fg_simple;
  POutputFilter filter;
  const char* attachment_filename;
  std::atomic<int64_t> packets_written;
  std::atomic<int> quality;
  TEncStats enc_stats_pre;
  TEncStats enc_stats_post;
  int fix_sub_duration_heartbeat;
};

struct TOutputFile {
  const AVClass* class_;
  int index;
  const char* url;
  PPOutputStream streams;
  int nb_streams;
  int64_t recording_time;
  int64_t start_time;
  int bitexact;
  void* memory_handle;         // as for inputs
};

struct Tfrom_decoder {
  uint64_t frame_num;
  int64_t pts;
  AVRational tb;
};

namespace FFmpegHeader {
// The side record behind a frame's or packet's opaque_ref (see frame_data in
// unit FFmpeg).
struct TFrameData {
  int64_t dts_est;
  Tfrom_decoder dec;
  AVRational frame_rate_filter;
  int bits_per_raw_sample;
  int64_t wallclock[LATENCY_PROBE_NB + 1];
  AVCodecParameters* par_enc;
  AVFrameSideData** side_data;
  int nb_side_data;
};
} // namespace FFmpegHeader

struct TEncStatsFile {
  char* path;
  AVIOContext* io;
};

struct TTimestamp {
  int64_t ts;
  AVRational tb;
};

// ---- Per-frame data through a codec ----------------------------------------
//
// Decoders and encoders of this library version cannot pass a frame's or
// packet's opaque_ref from input to output. Instead the stage puts the
// sequence number from Put into the codec context's reordered_opaque before
// it sends the input, and asks Get with the reordered_opaque of what comes
// out. Each decoder and encoder owns one carrier; it lives on that stage's
// thread and takes no lock.
class TOpaqueCarrier {
public:
  // Entries further behind the newest one asked for than this are taken to
  // have been dropped by the codec and are released; no codec reorders
  // that far.
  static constexpr int64_t ReorderWindow = 256;

  TOpaqueCarrier() = default;
  TOpaqueCarrier(const TOpaqueCarrier&) = delete;
  TOpaqueCarrier& operator=(const TOpaqueCarrier&) = delete;
  ~TOpaqueCarrier() { Clear(); }

  // Keeps a new reference to `ref` and gives the number to carry; 0 (never
  // a valid number) for a nil ref. AVERROR(ENOMEM) when the reference cannot
  // be made, else 0.
  int Put(const AVBufferRef* ref, int64_t& seq);
  // A new reference to what was put under `seq` (nil when unknown); one
  // input may come out as several outputs, so the entry stays.
  AVBufferRef* Get(int64_t seq);
  // The carrier's own reference to what was put under `seq` (nil when
  // unknown or taken), for the last output made from that input: when the
  // input let go of its reference, the output then holds the only one.
  AVBufferRef* Take(int64_t seq);
  // Releases every entry (after a flush, and when the codec closes).
  void Clear();
  size_t Count() const { return FItems.size(); }

private:
  // Drops what lies ReorderWindow or more behind `seq`; the slot of `seq`,
  // or nil when it holds no entry.
  AVBufferRef** Slot(int64_t seq);

  // Numbers are given in order and entries leave from the front only, so
  // the entries are those of FFirst, FFirst + 1, ... (a taken one holds
  // nil until it leaves).
  std::deque<AVBufferRef*> FItems;
  int64_t FFirst = 1;
  int64_t FNext = 1;
};

// ---- Helpers -----------------------------------------------------------------

// Merges two results: a real error wins over end of stream, the first real
// error over later ones; otherwise 0.
constexpr int err_merge(int err0, int err1)
{
  if ((err0 >= 0 || err0 == AVERROR_EOF) && err1 < 0) return err1;
  return err0 < 0 ? err0 : (err1 < 0 ? err1 : 0);
}

// Clones every side-data entry of src into dst (av_frame_side_data_clone with
// flags), in order; the first error stops and is returned.
int clone_side_data(AVFrameSideData*** dst, int* nb_dst, AVFrameSideData* const* src, int nb_src,
                    unsigned flags);

// Sequentially consistent access to the counters and flags that several
// threads share.
inline void atomic_init(std::atomic<int32_t>* p, int32_t v) { p->store(v); }
inline void atomic_init(std::atomic<int64_t>* p, int64_t v) { p->store(v); }
inline void atomic_store(std::atomic<int32_t>* p, int32_t v) { p->store(v); }
inline void atomic_store(std::atomic<int64_t>* p, int64_t v) { p->store(v); }
inline int32_t atomic_load(const std::atomic<int32_t>* p) { return p->load(); }
inline int64_t atomic_load(const std::atomic<int64_t>* p) { return p->load(); }
// The value before the addition.
inline int32_t atomic_fetch_add(std::atomic<int32_t>* p, int32_t v) { return p->fetch_add(v); }
inline int64_t atomic_fetch_add(std::atomic<int64_t>* p, int64_t v) { return p->fetch_add(v); }

// PPtrIdx and PtrIdx (an element of an array of record pointers, an
// element's address) are the templates of Runtime/QxUtils.h.

// I/O interrupt callbacks that a task installs on every format context it
// opens, with the task as opaque. 1 aborts the blocking operation.
//
// Reading aborts once the task is being stopped ("reading broken"), or when
// the last read stamp is older than the read time-out ("connecting/reading
// timeout"); a stamp of 0 aborts at once ("connecting/reading canceled").
// Without a time-out (0 or less), or under the idle stamp, only a stop
// aborts a read. Writing obeys only its own stamp and time-out, so a
// stopped task still writes every trailer. Each abort is logged at llInfo
// with the task as sender; the library may ask many times while it unwinds.
int ReadInterruptCallback(void* opaque);
int WriteInterruptCallback(void* opaque);

// The time-out rule both callbacks follow, for the engine's other format
// contexts (the demuxer's, attachment files): 1 aborts and logs why
// (canceled for a stamp of 0, timed_out once the stamp is older than
// timeout_ms), 0 goes on; the idle stamp and a time-out of 0 or less never
// time out.
int CheckTimeout(TBaseFFmpeg* task, int64_t stamp, int timeout_ms, const char* canceled, const char* timed_out);

// ---- The state of one task ---------------------------------------------------

constexpr int64_t IO_IDLE = INT64_MAX;   // an I/O stamp under which no time-out applies
constexpr int MAX_OPTION_ROWS = 2024;

// The transcoder's state for one task. Fields are public: the stages reach
// their former globals here. Written by the parsing thread before the
// conversion starts unless marked otherwise; the atomics are shared with
// the stage threads and the owner's thread while the task runs.
class TBaseFFmpeg : public TObject {
public:
  TBaseFFmpeg();
  ~TBaseFFmpeg() override;
  TBaseFFmpeg(const TBaseFFmpeg&) = delete;
  TBaseFFmpeg& operator=(const TBaseFFmpeg&) = delete;

  virtual int GetVideoHookBitsPixel() = 0;
  virtual void SetVideoHookBitsPixel(int Value) = 0;
  // An error line the libraries logged on one of the task's threads (the
  // receiver of TLogErrorScope is TaskErrorLine); the task keeps the
  // first since it last began to parse or to convert.
  virtual void NoteErrorLine(const std::string& /*ALine*/) {}

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int64_t OutputDuration() const { return FOutputDuration; }
  int VideoHookBitsPixel() { return GetVideoHookBitsPixel(); }

  FILE* Fvstats_file = nullptr;                 // opened on first use
  std::atomic<int> Fnb_output_dumped{0};        // outputs whose header is written
  AVIOContext* Fprogress_avio = nullptr;        // target of "progress"
  PPInputFile Finput_files = nullptr;
  int Fnb_input_files = 0;
  PPOutputFile Foutput_files = nullptr;
  int Fnb_output_files = 0;
  PPFilterGraph Ffiltergraphs = nullptr;        // complex graphs only
  int Fnb_filtergraphs = 0;
  FFmpegHeader::PPDecoder Fdecoders = nullptr;               // stand-alone decoders ("dec")
  int Fnb_decoders = 0;
  std::atomic<int> Ftranscode_init_done{0};     // 1 once the conversion started
  // The parse stopped where the transcoder ends the program at once (an
  // input that cannot be opened, an output that must not be written): the
  // line that gave the reason says all, no summary follows it.
  bool Fparse_failure_told = false;
  int64_t Fcopy_ts_first_pts = AV_NOPTS_VALUE;
  int64_t Flast_time = -1;                      // monotonic µs of the last report
  int Ffirst_report = 1;
  bool Fprogress_failed = false;                 // the progress handler raised: not called again
  TEncStatsFile* Fenc_stats_files = nullptr;
  int Fnb_enc_stats_files = 0;
  PHWDevice Ffilter_hw_device = nullptr;        // one of this task's devices
  char* Fvstats_filename = nullptr;
  float Fdts_delta_threshold = 10.0f;
  float Fdts_error_threshold = 3600.0f * 30;
  float Faudio_drift_threshold = 0.1f;   // taken from the command line and not used, as by the 5.1 tool
  float Fframe_drop_threshold = 0;
  int Fdo_hex_dump = 0;
  int Fdo_pkt_dump = 0;
  int Fcopy_ts = 0;
  int Fstart_at_zero = 0;
  int Fcopy_tb = -1;
  int Fdebug_ts = 0;
  int Fexit_on_error = 0;
  int Fabort_on_flags = 0;
  int Fprint_stats = -1;                        // on unless told otherwise
  float Fmax_error_rate = 2.0f / 3;
  char* Ffilter_nbthreads = nullptr;
  int Ffilter_complex_nbthreads = 0;
  int Ffilter_buffered_frames = 0;
  int Fvstats_version = 2;
  int Fauto_conversion_filters = 1;
  std::atomic<int64_t> Fstats_period{500000};   // µs between progress reports
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fignore_unknown_streams = 0;
  int Fcopy_unknown_streams = 0;
  int Frecast_media = 0;
  std::string FCmdOptions;                      // the command line last parsed
  TCmdLineBuf FCmdLineBuf;                      // argument block of that parse
  TScheduler* Fsch = nullptr;
  TOptionDef _OptionDef[MAX_OPTION_ROWS] = {};  // the task's option table
  TOptionDef* FOptionDef = nullptr;             // &_OptionDef[0]
  std::atomic<int64_t> FPreviewInterval{100000}; // µs between preview post hooks
  std::atomic<int> Frate_emu_on_the_fly{0};     // 1 while inputs are read at native rate
  std::atomic<bool> FBroken{false};             // the task is being stopped
  std::string FLastErrMsg;                      // lines joined by CRLF
  std::atomic<bool> FShowDupOrDrop{false};
  std::atomic<int64_t> FTotalPauseTime{0};      // µs paused, discounted by rate emulation
  std::atomic<int> FReadTimeout{30000};         // ms; 0 or less: no limit
  std::atomic<int> FWriteTimeout{30000};
  // Monotonic µs at which the last blocking read or write began; IO_IDLE:
  // idle, 0: cancel at once.
  std::atomic<int64_t> FLastRead{IO_IDLE};
  std::atomic<int64_t> FLastWrite{IO_IDLE};
  AVIOInterruptCB FReadCallback{};
  AVIOInterruptCB FWriteCallback{};
  int64_t FInputDuration = -1;                  // µs, longest input
  int64_t FOutputDuration = -1;                 // µs, the progress event's total

  // This task's hardware devices (unit FFmpegHW); a list per task, so that
  // one task's cleanup never frees a device another task still uses. The
  // array and its count are under Fhw_devices_lock: stage threads look
  // devices up, and a decoder that opens on its own thread may add one.
  PPHWDevice Fhw_devices = nullptr;
  int Fnb_hw_devices = 0;
  std::mutex Fhw_devices_lock;
};

} // namespace Mediora
