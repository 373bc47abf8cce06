/*
 * Opens each input of a task, sets up its streams and feeds their packets to the scheduler.
 * Opening goes through ifile_open on the parsing side: options, context, probing, seek, then one
 * record per stream, all of them discarded at first. Outputs and filter graphs then claim streams
 * through ist_use or ist_filter_add, which register them with the scheduler and open decoders on
 * demand. Once the scheduler starts demuxer_thread, a loop reads a packet, corrects its
 * timestamps, throttles if asked, runs bitstream filters and sends it on. The stream and input
 * records carry the state between these phases; the fields that other threads touch while reading
 * goes on are atomic. ifile_close ends the sequence by logging totals and releasing everything in
 * dependency order.
 */
#include "Mediora/Engine/FFmpegDemux.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegDec.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxLogWorker.h"
#include "Mediora/Runtime/QxMemoryProtocol.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Runtime/w32pthreads.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;

namespace {

// Bits of TDemuxStream::decoding_needed.
constexpr int DECODING_FOR_OST = 1;
// Passed by ist_filter_add for graphs that are not simple; a simple graph counts as
// DECODING_FOR_OST. ist_open_decoder looks at both bits when it sets up DVB subtitles.
constexpr int DECODING_FOR_FILTER = 2;

// Filter input flags (TInputFilterOptions::flags).
constexpr unsigned IFILTER_FLAG_AUTOROTATE = 1u << 0;
// Set for any nonzero reinit_filters, so the unset value -1 counts as on.
constexpr unsigned IFILTER_FLAG_REINIT = 1u << 1;
// Set when the user forced a frame rate on the stream; otherwise the rate given to the filter is
// just the library's guess.
constexpr unsigned IFILTER_FLAG_CFR = 1u << 2;
// Does not occur together with IFILTER_FLAG_REINIT: ist_add forces reinit_filters to 0, or refuses
// the options, when drop_changed is on.
constexpr unsigned IFILTER_FLAG_DROPCHANGED = 1u << 4;

// The rate throttle treats a lag up to this as ordinary jitter.
constexpr int64_t READRATE_LAG_TOLERANCE = 300000;
// Longest single sleep of the demuxer thread, so that a stop is seen soon.
constexpr int64_t DEMUX_SLEEP_SLICE = 20000;

struct TDemuxer;

// Per-stream state behind the public TInputStream. Its position in the input's stream array equals
// the stream's index in the format context, because ifile_open_steps adds the streams in order;
// packet lookups by stream_index depend on that. Allocated by new_record, released by ist_free.
struct TDemuxStream {
  TInputStream ist;            // first: a TInputStream* is a TDemuxStream*

  // Media letter, input, stream and codec, for example "vist#0:1/h264"; demux_stream_item_name
  // hands it to the library's logger.
  char log_name[32];
  // The stream's number within this input on the scheduler's side, -1 until ist_use claims the
  // stream. It counts claimed streams, so it may differ from the container's stream index.
  int sch_idx_stream = -1;
  // Scheduler index of the stream's decoder, -1 until a claim asks for decoding; it also keeps
  // ist_use from opening a second decoder.
  int sch_idx_dec = -1;
  double ts_scale = 1.0;
  int decoding_needed = 0;     // DECODING_FOR_OST | DECODING_FOR_FILTER
  // Cleared by the first ist_use. While it is set, the read loop drops the stream's packets and
  // the throttle and totals leave the stream out.
  int discard = 1;             // nothing claimed the stream yet
  int finished = 0;            // every consumer is done (demuxer thread)
  int streamcopy_needed = 0;
  int have_sub2video = 0;
  // -1 means not given, which later counts as on, except that drop_changed turns it into 0.
  int reinit_filters = -1;
  int autorotate = 1;
  // A CROP_ value. Only the codec side of it reaches the decoder, as the boolean option
  // "apply_cropping".
  int apply_cropping = CROP_ALL;
  // This and the next two flags record that an option supplied the side data, so that
  // ist_decoder_side_options makes the decoder prefer it to what the coded stream says.
  int force_display_matrix = 0;
  int force_mastering_display = 0;
  int force_content_light = 0;
  int drop_changed = 0;
  // Stays 0 as long as packets still need the wrap correction; the first packet that needs none
  // sets it for good.
  int wrap_correction_done = 0;
  int saw_first_ts = 0;
  // Estimated once, on the first packet. The rate throttle measures the stream's progress from
  // here and skips the stream while it is unset.
  int64_t first_dts = AV_NOPTS_VALUE;   // µs
  int64_t next_dts = AV_NOPTS_VALUE;    // µs, predicted dts of the next packet
  // µs, dts of the last packet; the demuxer thread writes it, the owner's
  // rate-emulation switch reads it.
  std::atomic<int64_t> dts{AV_NOPTS_VALUE};
  const AVCodecDescriptor* codec_desc = nullptr;
  // Starts with the user's options that fit the codec, gains those of ist_decoder_side_options,
  // and is handed to dec_init, which takes out the entries it consumes.
  AVDictionary* decoder_opts = nullptr;
  TDecoderOpts dec_opts{};
  // Input and stream index, such as "0:1". dec_opts.name points into this buffer, so it must live
  // as long as the stream record.
  char dec_name[16];
  // The decoder's output parameters as known at opening; ist_filter_add copies them into a filter
  // input's fallback frame.
  AVFrame* decoded_params = nullptr;
  AVBSFContext* bsf = nullptr;
  uint64_t nb_packets = 0;
  uint64_t data_size = 0;
  TDemuxer* Owner = nullptr;
};

// Per-input state behind the public TInputFile. The parsing side fills it before the scheduler
// starts; afterwards the demuxer thread owns the plain fields, while the atomic ones may be read
// or switched from outside.
struct TDemuxer {
  TInputFile f;                // first: a TInputFile* is a TDemuxer*

  char log_name[32];
  // Monotonic time at which reading began, less the time the task had been paused by then. The
  // throttle subtracts pauses in the same way, so the two values can be compared.
  int64_t wallclock_start = 0;
  // Running sum of the jumps found so far. ist_handle_ts_jump applies it to each packet of the
  // input, whatever its stream, so that the streams stay in step.
  int64_t ts_offset_discont = 0;       // µs
  // The dts of the last audio or video packet checked, from whichever stream; a stream's first
  // packet is compared with it.
  int64_t last_ts = AV_NOPTS_VALUE;    // µs
  // INT64_MAX means no limit.
  int64_t recording_time = INT64_MAX;  // µs
  int accurate_seek = 1;
  int loop = 0;                        // -1: for ever
  // Set once an audio stream is decoded. Packet durations then no longer count towards the end of
  // a loop, since the decoder reports where the audio really ends.
  int have_audio_dec = 0;
  // Total length of the loops already played, added to the timestamps of the current one. It
  // starts as 0 in a 1/1 time base, so the first pass is not moved.
  TTimestamp duration{0, {1, 1}};
  TTimestamp min_pts{AV_NOPTS_VALUE, {1, 1}};
  TTimestamp max_pts{AV_NOPTS_VALUE, {1, 1}};
  // Container indexes below this have been dealt with; a packet with a higher one causes a single
  // warning.
  int nb_streams_warn = 0;
  // Rate emulation; the owner's thread may switch it while the demuxer
  // thread reads.
  std::atomic<float> readrate{0.0f};
  // Seconds of media that may be read at full speed before the throttle starts to hold back.
  double readrate_initial_burst = 0;
  std::atomic<float> readrate_catchup{0.0f};
  // Wall clock and progress at the moment a lag was noted. While resume_wc is nonzero, the limit
  // runs from this point at the catch-up rate.
  int64_t resume_wc = 0;
  int64_t resume_progress = 0;
  // The largest lag noted in the current episode, in microseconds; 0 when reading is on schedule.
  int64_t lag = 0;
  TScheduler* sch = nullptr;
  // Allocated when a subtitle stream first feeds a filter graph. While it is null, no heartbeats
  // are sent.
  AVPacket* pkt_heartbeat = nullptr;
  // Set by the demuxer thread; ifile_close prints totals only for inputs that got this far.
  int read_started = 0;
  // Streams claimed through ist_use. When nb_streams_finished reaches this number, the input ends
  // early, without reading to the end of the file.
  int nb_streams_used = 0;
  int nb_streams_finished = 0;
  std::atomic<int> rate_emu{0};
  // Set from the first usable dts, and again to the current dts when rate emulation is switched
  // off.
  std::atomic<int64_t> rate_emu_last_pts{AV_NOPTS_VALUE};
  TBaseFFmpeg* Owner = nullptr;

  // This input's own read stamp and interrupt callback (see the header).
  std::atomic<int64_t> last_read{IO_IDLE};
  // Raised by ifile_stop_reading. demux_stopping looks at it beside the task's own FBroken, so an
  // input can be stopped while the task goes on.
  std::atomic<int> stop_reading{0};
  std::atomic<int> timed_out{0};   // a read of this input ran into the read time-out
  AVIOInterruptCB int_cb{};
  // Kept apart from ctx->pb because the library does not free a custom I/O context; ifile_close
  // does so itself.
  AVIOContext* memory_pb = nullptr;    // I/O context over the "memory" stream
};

// Packets private to one run of demuxer_thread: one receives what is read, the other what comes
// out of a bitstream filter.
struct TDemuxThreadContext {
  AVPacket* pkt_demux = nullptr;
  AVPacket* pkt_bsf = nullptr;
};

TDemuxStream* ds_from_ist(PInputStream ist) { return reinterpret_cast<TDemuxStream*>(ist); }
TDemuxer* demuxer_from_ifile(PInputFile f) { return reinterpret_cast<TDemuxer*>(f); }

// ---- Log contexts ----------------------------------------------------------------

const char* demux_item_name(void* obj) { return static_cast<TDemuxer*>(obj)->log_name; }
const char* demux_stream_item_name(void* obj) { return static_cast<TDemuxStream*>(obj)->log_name; }

// Logging asks get_category when it is present and otherwise uses the category field; make_class
// sets both to the same value.
AVClassCategory demux_category(void*) { return AV_CLASS_CATEGORY_DEMUXER; }

constexpr AVClass make_class(const char* name, const char* (*item_name)(void*))
{
  AVClass c{};
  c.class_name = name;
  c.item_name = item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  c.category = AV_CLASS_CATEGORY_DEMUXER;
  c.get_category = demux_category;
  return c;
}

const AVClass input_file_class = make_class("InputFile", demux_item_name);
const AVClass input_stream_class = make_class("InputStream", demux_stream_item_name);

// ---- Small helpers ----------------------------------------------------------------

std::string ts_str(int64_t ts) { return ts == AV_NOPTS_VALUE ? "NOPTS" : std::to_string(ts); }

// The result owns a copy of the text, so a caller may use its c_str() within the same log call
// although the buffer here is gone.
std::string ts_time_str(int64_t ts, AVRational tb)
{
  char buf[AV_TS_MAX_STRING_SIZE];
  return av_ts_make_time_string2(buf, ts, tb);
}

std::string err_str(int err) { return print_error(err); }

bool demux_stopping(const TDemuxer* d) { return d->Owner->FBroken.load() || d->stop_reading.load(); }

// Sleeps for us microseconds in short slices, returning early once the input
// is told to stop.
void demux_sleep(const TDemuxer* d, int64_t us)
{
  // Rechecks the stop state before each slice. A wait of 50000 is slept as 20000, 20000 and 10000,
  // so a stop is seen after at most one slice; zero or a negative wait returns at once.
  while (us > 0 && !demux_stopping(d)) {
    const int64_t slice = std::min(us, DEMUX_SLEEP_SLICE);
    av_usleep(static_cast<unsigned>(slice));
    us -= slice;
  }
}

// The library calls this while it waits on I/O, and a nonzero result makes the blocking call give
// up with AVERROR_EXIT. It runs during opening as well as on the demuxer thread, since the context
// gets the callback before it is opened.
int demux_interrupt_cb(void* opaque)
{
  auto* d = static_cast<TDemuxer*>(opaque);
  if (demux_stopping(d)) {
    LogFromCallback(d->Owner, llInfo, "reading broken");
    return 1;
  }
  const int64_t stamp = d->last_read.load();
  const int expired = CheckTimeout(d->Owner, stamp, d->Owner->FReadTimeout.load(), "connecting/reading canceled",
                                   "connecting/reading timeout");
  // Remembers an expiry of a started read for ifile_read_timeouts, because the error the library
  // returns does not tell a time-out from a stop. Nothing here clears it again.
  if (expired && stamp != 0) d->timed_out.store(1);
  return expired;
}

// Restarts the read time-out. Call it right before each library call that may block, as opening,
// probing, seeking and reading do; with an older stamp, time spent elsewhere would count against
// the limit.
void demux_stamp(TDemuxer* d) { d->last_read.store(av_gettime_relative()); }

// The write stamp of one attachment file.
struct TWriteStamp {
  TBaseFFmpeg* task;
  std::atomic<int64_t> stamp{IO_IDLE};
};

int attachment_interrupt_cb(void* opaque)
{
  auto* w = static_cast<TWriteStamp*>(opaque);
  return CheckTimeout(w->task, w->stamp.load(), w->task->FWriteTimeout.load(), "connecting/writing canceled",
                      "connecting/writing timeout");
}

// Appends a record to a library pointer array; false when memory runs out
// (the array stays as it was).
template <typename T>
bool append_ptr(T**& array, int& count, T* item)
{
  T** grown = static_cast<T**>(av_realloc_array(array, count + 1, sizeof(T*)));
  if (!grown) return false;
  array = grown;
  array[count++] = item;
  return true;
}

// Uses the library's zeroing allocator, so the record must go through free_record, not delete.
// Returns null when memory runs out.
template <typename T>
T* new_record()
{
  void* mem = av_mallocz(sizeof(T));
  return mem ? new (mem) T : nullptr;
}

// Runs the destructor, then returns the memory to the allocator new_record used. The pointer is
// cleared, so a second call does nothing.
template <typename T>
void free_record(T*& p)
{
  if (!p) return;
  p->~T();
  av_free(p);
  p = nullptr;
}

// ---- Allocation ----------------------------------------------------------------------

TDemuxer* demux_alloc(TBaseFFmpeg* task)
{
  TDemuxer* d = new_record<TDemuxer>();
  if (!d) return nullptr;
  // From here the task's list holds the record. That is why ifile_open can return an error without
  // freeing it: ifile_close finds it through the list.
  if (!append_ptr(task->Finput_files, task->Fnb_input_files, &d->f)) {
    free_record(d);
    return nullptr;
  }
  // av_log expects a pointer to an AVClass at the start of the object it is given, so this must be
  // set before d is first used as a log context.
  d->f.class_ = &input_file_class;
  // append_ptr has already raised the count, so the new record sits at count - 1.
  d->f.index = task->Fnb_input_files - 1;
  d->f.start_time = AV_NOPTS_VALUE;
  d->f.start_time_effective = AV_NOPTS_VALUE;
  d->Owner = task;
  d->int_cb = {&demux_interrupt_cb, d};
  snprintf(d->log_name, sizeof(d->log_name), "in#%d", d->f.index);
  return d;
}

// Creates a stream record and appends it to the input. Must be called for the context's streams in
// index order, one call each, or f.streams[pkt->stream_index] would find the wrong record.
TDemuxStream* demux_stream_alloc(TDemuxer* d, AVStream* st)
{
  TDemuxStream* ds = new_record<TDemuxStream>();
  if (!ds) return nullptr;
  if (!append_ptr(d->f.streams, d->f.nb_streams, &ds->ist)) {
    free_record(ds);
    return nullptr;
  }
  ds->Owner = d;
  ds->ist.st = st;
  ds->ist.file_ = &d->f;
  ds->ist.index = st->index;
  ds->ist.class_ = &input_stream_class;
  // Zero is a real pixel format in the library, so the "none" value has to be set explicitly.
  ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_NONE;
  const char* type = av_get_media_type_string(st->codecpar->codec_type);
  snprintf(ds->log_name, sizeof(ds->log_name), "%cist#%d:%d/%s", type ? type[0] : '?', d->f.index, st->index,
           avcodec_get_name(st->codecpar->codec_id));
  return ds;
}

// Releases a stream and its decoder. The decoder goes first, while the parameters and options it
// was opened from still exist. Of the filters only the pointer array is freed, not the filter
// inputs it lists; avdec is a static library object and needs no release.
void ist_free(PInputStream* pist)
{
  if (!*pist) return;
  TDemuxStream* ds = ds_from_ist(*pist);
  TInputStream* ist = &ds->ist;
  dec_free(&ist->decoder);
  av_dict_free(&ds->decoder_opts);
  av_freep(&ist->filters);
  av_freep(&ds->dec_opts.hwaccel_device);
  avcodec_parameters_free(&ist->par);
  av_frame_free(&ds->decoded_params);
  av_bsf_free(&ds->bsf);
  free_record(ds);
  *pist = nullptr;
}

void istg_free(PInputStreamGroup* pistg)
{
  av_freep(pistg);
}

// ---- Stream set-up ------------------------------------------------------------------------

int choose_decoder(TBaseFFmpeg* task, const TOptionsContext* o, void* logctx, AVFormatContext* s, AVStream* st,
                   THWAccelID hwaccel_id, AVHWDeviceType hwaccel_device_type, const AVCodec*& codec)
{
  const char* codec_name = nullptr;
  // A decoder is picked in this order: one named by the user, then one that supports the requested
  // hardware device type, then the library's default for the codec id.
  opt_match_per_stream_str(logctx, &o->codec_names, s, st, codec_name);
  if (codec_name) {
    int ret = find_codec(task, logctx, codec_name, st->codecpar->codec_type, false, codec);
    if (ret < 0) return ret;
    // The container's codec id is overwritten so that later steps (option filtering, parameters,
    // descriptor, parser) agree with the decoder the user named.
    st->codecpar->codec_id = codec->id;
    // Changing the media type as well needs the task's recast setting; without it the stream keeps
    // its own type.
    if (task->Frecast_media && st->codecpar->codec_type != codec->type) st->codecpar->codec_type = codec->type;
    return 0;
  }

  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && hwaccel_id == HWACCEL_GENERIC &&
      hwaccel_device_type != AV_HWDEVICE_TYPE_NONE) {
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
      // Only decoders of the stream's codec id count, and the first one that lists the device type
      // is taken. If none does, the default lookup below still runs, so a missing match is no
      // error here.
      if (c->id != st->codecpar->codec_id || !av_codec_is_decoder(c)) continue;
      for (int j = 0; const AVCodecHWConfig* config = avcodec_get_hw_config(c, j); j++)
        if (config->device_type == hwaccel_device_type) {
          av_log(logctx, AV_LOG_VERBOSE, "Selecting decoder '%s' because of requested hwaccel method %s\n",
                 c->name, av_hwdevice_get_type_name(hwaccel_device_type));
          codec = c;
          return 0;
        }
    }
  }
  // May give null. That is accepted at this point, since the stream can still be copied; ist_use
  // refuses it when decoding is asked for.
  codec = avcodec_find_decoder(st->codecpar->codec_id);
  return 0;
}

// Gives audio with a bare channel count the library's default layout for that count, so 2 channels
// become stereo. Returns 1 when the layout is known afterwards and 0 when it stays unspecified,
// for instance with 6 channels and a maximum of 2.
int guess_input_channel_layout(TInputStream* ist, AVCodecParameters* par, int guess_layout_max)
{
  if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return 1;
  if (par->ch_layout.nb_channels > guess_layout_max) return 0;
  av_channel_layout_default(&par->ch_layout, par->ch_layout.nb_channels);
  // The library has no default layout for some channel counts; such a stream keeps its count
  // without an order.
  if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) return 0;
  char layout_name[256];
  av_channel_layout_describe(&par->ch_layout, layout_name, sizeof(layout_name));
  av_log(ist, AV_LOG_WARNING, "Guessed Channel Layout: %s\n", layout_name);
  return 1;
}

// This library version keeps stream-level side data on the stream itself.
AVPacketSideData* stream_side_data_new(AVStream* st, AVPacketSideDataType type, size_t size)
{
  // An entry of the same type is replaced, so a stream holds at most one of each kind.
  return av_packet_side_data_new(&st->side_data, &st->nb_side_data, type, size, 0);
}

// Hands data (library-allocated) to the stream; freed when that fails.
int stream_side_data_add(AVStream* st, AVPacketSideDataType type, void* data, size_t size)
{
  if (av_packet_side_data_add(&st->side_data, &st->nb_side_data, type, data, size, 0)) return 0;
  av_free(data);
  return AVERROR(ENOMEM);
}

// Builds one display matrix from the rotation and flip options. The new matrix replaces the one
// from the file altogether: with only a flip given, the file's own rotation is lost. Without any
// of the options nothing is touched.
int ist_apply_display_matrix(const TOptionsContext* o, AVFormatContext* ctx, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  AVStream* st = ist->st;
  // Values a user would not enter serve as "not given", so an explicit rotation of 0 or a flip of
  // 0 still counts as set and overrides the file.
  double rotation = DBL_MAX;
  int hflip = -1, vflip = -1;
  opt_match_per_stream_dbl(ist, &o->display_rotations, ctx, st, rotation);
  opt_match_per_stream_int(ist, &o->display_hflips, ctx, st, hflip);
  opt_match_per_stream_int(ist, &o->display_vflips, ctx, st, vflip);

  const bool rotation_set = rotation != DBL_MAX, hflip_set = hflip != -1, vflip_set = vflip != -1;
  if (!rotation_set && !hflip_set && !vflip_set) return 0;

  AVPacketSideData* sd = stream_side_data_new(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
  if (!sd) {
    av_log(ist, AV_LOG_FATAL, "Failed to generate a display matrix!\n");
    return AVERROR(ENOMEM);
  }
  auto* buf = reinterpret_cast<int32_t*>(sd->data);
  // The library call takes a clockwise angle, so the sign change makes the option count
  // anticlockwise: 90 turns the picture 90 degrees to the left.
  av_display_rotation_set(buf, rotation_set ? -rotation : -0.0);
  av_display_matrix_flip(buf, hflip_set ? hflip : 0, vflip_set ? vflip : 0);
  ds->force_display_matrix = 1;
  return 0;
}

// Turns the mastering display text into side data for the stream. All values are checked before
// anything is allocated, and the force flag is set only once the stream owns the record.
int ist_apply_mastering_display(const TOptionsContext* o, AVFormatContext* ctx, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  const char* text = nullptr;
  opt_match_per_stream_str(ist, &o->mastering_displays, ctx, ist->st, text);
  if (!text) return 0;

  unsigned v[10];
  char tail;
  // The extra %c at the end detects trailing text: a clean string converts exactly 10 items, one
  // with something after the last bracket gives 11 and is refused, a short one gives fewer.
  const int n = sscanf(text, "G(%u,%u)B(%u,%u)R(%u,%u)WP(%u,%u)L(%u,%u)%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                       &v[5], &v[6], &v[7], &v[8], &v[9], &tail);
  bool ok = n == 10;
  for (int i = 0; ok && i < 8; i++) ok = v[i] <= 65535;
  // The luminances are cast to int below, hence the upper bound; a maximum below the minimum is
  // refused too.
  ok = ok && v[8] <= INT_MAX && v[9] <= INT_MAX && v[8] >= v[9];
  if (!ok) {
    av_log(ist, AV_LOG_ERROR, "Failed to parse mastering display option\n");
    return AVERROR(EINVAL);
  }

  size_t size = 0;
  AVMasteringDisplayMetadata* md = av_mastering_display_metadata_alloc_size(&size);
  if (!md) return AVERROR(ENOMEM);
  // The text lists green, blue, red; the record keeps red, green, blue.
  const int order[3] = {1, 2, 0};
  for (int i = 0; i < 3; i++) {
    // Chromaticities come in steps of 1/50000: G(13250,34500) is stored as entry 1, green, with
    // 0.265 and 0.69.
    md->display_primaries[order[i]][0] = AVRational{int(v[2 * i]), 50000};
    md->display_primaries[order[i]][1] = AVRational{int(v[2 * i + 1]), 50000};
  }
  md->white_point[0] = AVRational{int(v[6]), 50000};
  md->white_point[1] = AVRational{int(v[7]), 50000};
  // Luminances come in steps of 1/10000: L(10000000,1) means a maximum of 1000 and a minimum of
  // 0.0001.
  md->max_luminance = AVRational{int(v[8]), 10000};
  md->min_luminance = AVRational{int(v[9]), 10000};
  md->has_primaries = 1;
  md->has_luminance = 1;
  int ret = stream_side_data_add(ist->st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, md, size);
  if (ret >= 0) ds->force_mastering_display = 1;
  return ret;
}

// Parses two numbers such as "1000,400" into content light side data. As with the mastering
// display text, the trailing %c makes "1000,400x" convert three items and fail; each value must
// stay below 65536.
int ist_apply_content_light(const TOptionsContext* o, AVFormatContext* ctx, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  const char* text = nullptr;
  opt_match_per_stream_str(ist, &o->content_lights, ctx, ist->st, text);
  if (!text) return 0;

  unsigned max_cll = 0, max_fall = 0;
  char tail;
  if (sscanf(text, "%u,%u%c", &max_cll, &max_fall, &tail) != 2 || max_cll >= 65536 || max_fall >= 65536) {
    av_log(ist, AV_LOG_ERROR, "Failed to parse content light option\n");
    return AVERROR(EINVAL);
  }
  size_t size = 0;
  AVContentLightMetadata* cl = av_content_light_metadata_alloc(&size);
  if (!cl) return AVERROR(ENOMEM);
  cl->MaxCLL = max_cll;
  cl->MaxFALL = max_fall;
  int ret = stream_side_data_add(ist->st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, cl, size);
  if (ret >= 0) ds->force_content_light = 1;
  return ret;
}

// The hardware decoding choice of a video stream.
int ist_hwaccel_options(const TOptionsContext* o, AVFormatContext* ic, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  AVStream* st = ist->st;
  const char *hwaccel = nullptr, *hwaccel_output_format = nullptr, *hwaccel_device = nullptr;
  opt_match_per_stream_str(ist, &o->hwaccels, ic, st, hwaccel);
  opt_match_per_stream_str(ist, &o->hwaccel_output_formats, ic, st, hwaccel_output_format);

  static const char* const deprecated_default =
      "WARNING: defaulting hwaccel_output_format to %s for compatibility with old commandlines. This behaviour is "
      "DEPRECATED and will be removed in the future. Please explicitly set \"-hwaccel_output_format %s\".\n";
  ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_NONE;
  // The output format is settled while hwaccel still holds the name the user typed; further down
  // "cuvid" is renamed to "cuda" and could no longer be told apart.
  if (!hwaccel_output_format && hwaccel && !strcmp(hwaccel, "cuvid")) {
    av_log(ist, AV_LOG_WARNING, deprecated_default, "cuda", "cuda");
    ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_CUDA;
  } else if (!hwaccel_output_format && hwaccel && !strcmp(hwaccel, "qsv")) {
    av_log(ist, AV_LOG_WARNING, deprecated_default, "qsv", "qsv");
    ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_QSV;
  } else if (!hwaccel_output_format && hwaccel && !strcmp(hwaccel, "mediacodec")) {
    // No real frames context exists there; without a format the download fails.
    ds->dec_opts.hwaccel_output_format = AV_PIX_FMT_MEDIACODEC;
  } else if (hwaccel_output_format) {
    ds->dec_opts.hwaccel_output_format = av_get_pix_fmt(hwaccel_output_format);
    if (ds->dec_opts.hwaccel_output_format == AV_PIX_FMT_NONE)
      av_log(ist, AV_LOG_FATAL, "Unrecognised hwaccel output format: %s\n", hwaccel_output_format);
  }

  if (hwaccel) {
    // Both names stand for the "cuda" device type, the name the library's lookup knows.
    if (!strcmp(hwaccel, "nvdec") || !strcmp(hwaccel, "cuvid")) hwaccel = "cuda";
    if (!strcmp(hwaccel, "none")) {
      ds->dec_opts.hwaccel_id = HWACCEL_NONE;
    } else if (!strcmp(hwaccel, "auto")) {
      ds->dec_opts.hwaccel_id = HWACCEL_AUTO;
    } else {
      // Any other name must be a hardware device type of the library; if it is not, the known ones
      // are listed and opening fails.
      AVHWDeviceType type = av_hwdevice_find_type_by_name(hwaccel);
      if (type == AV_HWDEVICE_TYPE_NONE) {
        av_log(ist, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
        av_log(ist, AV_LOG_FATAL, "Supported hwaccels: ");
        for (type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
             type = av_hwdevice_iterate_types(type))
          av_log(ist, AV_LOG_FATAL, "%s ", av_hwdevice_get_type_name(type));
        av_log(ist, AV_LOG_FATAL, "\n");
        return AVERROR(EINVAL);
      }
      // choose_decoder searches for a decoder with matching hardware support only with this pair
      // of values, so this function has to run before it.
      ds->dec_opts.hwaccel_id = HWACCEL_GENERIC;
      ds->dec_opts.hwaccel_device_type = type;
    }
  }

  opt_match_per_stream_str(ist, &o->hwaccel_devices, ic, st, hwaccel_device);
  if (hwaccel_device) {
    // The matched option text belongs to the options context; the stream keeps its own copy, which
    // ist_free releases.
    ds->dec_opts.hwaccel_device = av_strdup(hwaccel_device);
    if (!ds->dec_opts.hwaccel_device) return AVERROR(ENOMEM);
  }
  return 0;
}

// Reads a cropping mode by name or number by letting the library's option parser evaluate it
// against a small table made here. On failure the error code is returned and ist_add gives up the
// stream.
int ist_parse_apply_cropping(TDemuxStream* ds, const char* text)
{
  static const AVOption opts[] = {
      {"apply_cropping", nullptr, 0, AV_OPT_TYPE_INT, {.i64 = CROP_ALL}, CROP_DISABLED, CROP_CONTAINER,
       AV_OPT_FLAG_DECODING_PARAM, "apply_cropping"},
      {"none", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = CROP_DISABLED}, 0, 0, 0, "apply_cropping"},
      {"all", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = CROP_ALL}, 0, 0, 0, "apply_cropping"},
      {"codec", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = CROP_CODEC}, 0, 0, 0, "apply_cropping"},
      {"container", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = CROP_CONTAINER}, 0, 0, 0, "apply_cropping"},
      {nullptr},
  };
  AVClass cls{};
  cls.class_name = "apply_cropping";
  cls.item_name = av_default_item_name;
  cls.option = opts;
  cls.version = LIBAVUTIL_VERSION_INT;
  const AVClass* pclass = &cls;
  // The parser wants an object whose first member is a class pointer; the address of pclass serves
  // as one. Nothing is stored through the option's offset, as the result goes to apply_cropping.
  int ret = av_opt_eval_int(&pclass, opts, text, &ds->apply_cropping);
  if (ret < 0) av_log(&ds->ist, AV_LOG_ERROR, "Invalid apply_cropping value '%s'.\n", text);
  return ret;
}

// Overrides the stream's codec tag with a number or a four-character code; without the option the
// container's tag stays.
void ist_codec_tag(const TOptionsContext* o, AVFormatContext* ic, TInputStream* ist)
{
  const char* codec_tag = nullptr;
  opt_match_per_stream_str(ist, &o->codec_tags, ic, ist->st, codec_tag);
  if (!codec_tag) return;
  char* next = nullptr;
  uint32_t tag = static_cast<uint32_t>(strtol(codec_tag, &next, 0));
  // Text left over after the number means that the option is a character code. "avc1" packs the
  // first letter into the lowest byte and gives 0x31637661; "2vuy" starts with a digit but still
  // counts as text. Shorter codes are padded with zero bytes.
  if (*next) {
    uint8_t buf[4] = {0};
    memcpy(buf, codec_tag, std::min(sizeof(buf), strlen(codec_tag)));
    tag = AV_RL32(buf);
  }
  ist->st->codecpar->codec_tag = tag;
}

// The per-stream options that the decoder sees.
int ist_decoder_side_options(const TOptionsContext* o, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  ds->dec_opts.flags |= o->bitexact ? DECODER_FLAG_BITEXACT : 0;
  // The decoder is told to crop for the "all" and "codec" modes and not to for "none" and
  // "container". Flag 0 overwrites an entry the user's codec options may have left.
  int ret = av_dict_set_int(&ds->decoder_opts, "apply_cropping",
                            ds->apply_cropping && ds->apply_cropping != CROP_CONTAINER, 0);
  if (ret < 0) return ret;

  std::string prefer;
  if (ds->force_display_matrix) prefer += ",displaymatrix";
  if (ds->force_mastering_display) prefer += ",mastering_display_metadata";
  if (ds->force_content_light) prefer += ",content_light_level";
  if (!prefer.empty()) {
    // Each name was added with a comma in front. That comma is needed when appending to a value
    // the user gave; without one it is skipped, so two forced kinds give
    // "displaymatrix,content_light_level".
    const char* text = av_dict_get(ds->decoder_opts, "side_data_prefer_packet", nullptr, 0) ? prefer.c_str()
                                                                                          : prefer.c_str() + 1;
    ret = av_dict_set(&ds->decoder_opts, "side_data_prefer_packet", text, AV_DICT_APPEND);
    if (ret < 0) return ret;
  }
  // Attached pictures are sparse: frame threading would hold them until the end.
  if (ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
    ret = av_dict_set(&ds->decoder_opts, "thread_type", "-frame", 0);
    if (ret < 0) return ret;
  }
  return 0;
}

// Applies the options that depend on the media type. They change the stream's own codec
// parameters, so this must run before ist_export_parameters copies them.
int ist_type_options(const TOptionsContext* o, AVFormatContext* ic, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  AVStream* st = ist->st;
  AVCodecParameters* par = st->codecpar;
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
      const char* framerate = nullptr;
      opt_match_per_stream_str(ist, &o->frame_rates, ic, st, framerate);
      if (framerate) {
        int ret = av_parse_video_rate(&ist->framerate, framerate);
        if (ret < 0) {
          av_log(ist, AV_LOG_ERROR, "Error parsing framerate %s.\n", framerate);
          return ret;
        }
      }
      return 0;
    }
    case AVMEDIA_TYPE_AUDIO: {
      const char* ch_layout_str = nullptr;
      opt_match_per_stream_str(ist, &o->audio_ch_layouts, ic, st, ch_layout_str);
      if (!ch_layout_str) {
        // Without a limit from the user, a layout is guessed for any channel count. The result is
        // not checked, since an unspecified layout is no reason to refuse the stream.
        int guess_layout_max = INT_MAX;
        opt_match_per_stream_int(ist, &o->guess_layout_max, ic, st, guess_layout_max);
        guess_input_channel_layout(ist, par, guess_layout_max);
        return 0;
      }
      AVChannelLayout ch_layout{};
      int ret = av_channel_layout_from_string(&ch_layout, ch_layout_str);
      if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error parsing channel layout %s.\n", ch_layout_str);
        return ret;
      }
      // A layout must fit the channel count the container reports; when the count is still 0, any
      // layout is accepted.
      if (par->ch_layout.nb_channels > 0 && par->ch_layout.nb_channels != ch_layout.nb_channels) {
        av_log(ist, AV_LOG_ERROR, "Specified channel layout '%s' has %d channels, but input has %d channels.\n",
               ch_layout_str, ch_layout.nb_channels, par->ch_layout.nb_channels);
        av_channel_layout_uninit(&ch_layout);
        return AVERROR(EINVAL);
      }
      av_channel_layout_uninit(&par->ch_layout);
      // A plain struct copy moves the layout, including memory it may own, into the parameters.
      // The local one must not be uninitialised after this.
      par->ch_layout = ch_layout;
      return 0;
    }
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: {
      const char* canvas_size = nullptr;
      opt_match_per_stream_int(ist, &o->fix_sub_duration, ic, st, ist->fix_sub_duration);
      opt_match_per_stream_str(ist, &o->canvas_sizes, ic, st, canvas_size);
      if (canvas_size) {
        // Subtitles have no picture size of their own; it is kept in the width and height fields,
        // where ist_filter_add looks for the canvas.
        int ret = av_parse_video_size(&par->width, &par->height, canvas_size);
        if (ret < 0) {
          av_log(ist, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas_size);
          return ret;
        }
      }
      return 0;
    }
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      return 0;
    default:
      throw FFmpegException("Never occur");
  }
}

// The stream's parameters as the decoder and the outputs see them, through
// its bitstream filters when it has any.
int ist_export_parameters(const TOptionsContext* o, AVFormatContext* ic, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  // A separate copy, so that the bitstream filters' changes show up in ist->par while st->codecpar
  // keeps describing what the demuxer delivers.
  ist->par = avcodec_parameters_alloc();
  if (!ist->par) return AVERROR(ENOMEM);
  int ret = avcodec_parameters_copy(ist->par, ist->st->codecpar);
  if (ret < 0) {
    av_log(ist, AV_LOG_ERROR, "Error exporting stream parameters.\n");
    return ret;
  }
  // An aspect ratio set on the stream wins over the one in the codec parameters.
  if (ist->st->sample_aspect_ratio.num) ist->par->sample_aspect_ratio = ist->st->sample_aspect_ratio;

  const char* bsfs = nullptr;
  opt_match_per_stream_str(ist, &o->bitstream_filters, ic, ist->st, bsfs);
  if (bsfs) {
    ret = av_bsf_list_parse_str(bsfs, &ds->bsf);
    if (ret < 0) {
      av_log(ist, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs, err_str(ret).c_str());
      return ret;
    }
    // The filter chain needs its input parameters and time base before av_bsf_init; its output
    // parameters are valid only after it.
    ret = avcodec_parameters_copy(ds->bsf->par_in, ist->par);
    if (ret < 0) return ret;
    ds->bsf->time_base_in = ist->st->time_base;
    ret = av_bsf_init(ds->bsf);
    if (ret < 0) {
      av_log(ist, AV_LOG_ERROR, "Error initializing bitstream filters: %s\n", err_str(ret).c_str());
      return ret;
    }
    // From here on the decoder and the outputs see the stream as it looks after filtering.
    ret = avcodec_parameters_copy(ist->par, ds->bsf->par_out);
    if (ret < 0) return ret;
  }
  ds->codec_desc = avcodec_descriptor_get(ist->par->codec_id);
  return 0;
}

// Creates a stream's record and resolves its per-stream options. The order matters: hardware
// options before the decoder choice, the decoder before its options are filtered, and the type
// options before the parameters are exported. On an error the record stays in the input's list and
// is freed with the input.
int ist_add(TBaseFFmpeg* task, const TOptionsContext* o, TDemuxer* d, AVStream* st, AVDictionary** opts_used)
{
  AVFormatContext* ic = d->f.ctx;
  TDemuxStream* ds = demux_stream_alloc(d, st);
  if (!ds) return AVERROR(ENOMEM);
  TInputStream* ist = &ds->ist;

  // Lets the demuxer skip the stream until somebody claims it; ist_use puts the user's discard
  // level in place.
  st->discard = AVDISCARD_ALL;
  ds->dec_opts.time_base = st->time_base;

  opt_match_per_stream_dbl(ist, &o->ts_scale, ic, st, ds->ts_scale);
  opt_match_per_stream_int(ist, &o->autorotate, ic, st, ds->autorotate);
  const char* apply_cropping = nullptr;
  opt_match_per_stream_str(ist, &o->apply_cropping, ic, st, apply_cropping);
  int ret = apply_cropping ? ist_parse_apply_cropping(ds, apply_cropping) : 0;
  if (ret < 0) return ret;

  ist_codec_tag(o, ic, ist);

  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    if ((ret = ist_apply_display_matrix(o, ic, ds)) < 0) return ret;
    if ((ret = ist_apply_mastering_display(o, ic, ds)) < 0) return ret;
    if ((ret = ist_apply_content_light(o, ic, ds)) < 0) return ret;
    if ((ret = ist_hwaccel_options(o, ic, ds)) < 0) return ret;
  }

  ret = choose_decoder(task, o, ist, ic, st, ds->dec_opts.hwaccel_id, ds->dec_opts.hwaccel_device_type, ist->avdec);
  if (ret < 0) return ret;
  // Without a decoder no codec options are collected, but the stream is still added and can be
  // copied.
  if (ist->avdec) {
    ret = filter_codec_opts(o->g->codec_opts, st->codecpar->codec_id, ic, st, ist->avdec, ds->decoder_opts,
                            opts_used);
    if (ret < 0) return ret;
  }

  opt_match_per_stream_int(ist, &o->reinit_filters, ic, st, ds->reinit_filters);
  opt_match_per_stream_int(ist, &o->drop_changed, ic, st, ds->drop_changed);
  // With drop_changed on, an unset reinit_filters (-1) quietly becomes 0, while an explicit 1 is a
  // contradiction and fails.
  if (ds->drop_changed && ds->reinit_filters) {
    if (ds->reinit_filters > 0) {
      av_log(ist, AV_LOG_ERROR, "drop_changed and reinit_filters both enabled. These are mutually exclusive.\n");
      return AVERROR(EINVAL);
    }
    ds->reinit_filters = 0;
  }

  const AVMediaType type = st->codecpar->codec_type;
  // AVDISCARD_ALL here makes ist_use refuse the stream and ist_find_unused pass it by. A discard
  // option is read after the disable options and so replaces their result.
  ist->user_set_discard = AVDISCARD_NONE;
  if ((o->video_disable && type == AVMEDIA_TYPE_VIDEO) || (o->audio_disable && type == AVMEDIA_TYPE_AUDIO) ||
      (o->subtitle_disable && type == AVMEDIA_TYPE_SUBTITLE) || (o->data_disable && type == AVMEDIA_TYPE_DATA))
    ist->user_set_discard = AVDISCARD_ALL;
  const char* discard_str = nullptr;
  opt_match_per_stream_str(ist, &o->discard, ic, st, discard_str);
  if (discard_str) {
    // The discard levels are the codec's skip_frame constants.
    const AVClass* cc = avcodec_get_class();
    const AVOption* discard_opt = av_opt_find(&cc, "skip_frame", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    // The library's parser accepts the level names or a number. If the codec class lacks the
    // option, the stream fails instead of ignoring the request.
    ret = discard_opt ? av_opt_eval_int(&cc, discard_opt, discard_str, &ist->user_set_discard) : AVERROR(ENOSYS);
    if (ret < 0) {
      av_log(ist, AV_LOG_ERROR, "Error parsing discard %s.\n", discard_str);
      return ret;
    }
  }

  if ((ret = ist_decoder_side_options(o, ds)) < 0) return ret;
  if ((ret = ist_type_options(o, ic, ds)) < 0) return ret;
  return ist_export_parameters(o, ic, ds);
}

// ---- Attachments ---------------------------------------------------------------------------

int ist_write_attachment(TBaseFFmpeg* task, TInputStream* ist, const char* filename)
{
  AVStream* st = ist->st;
  // An attachment's content is held in the extradata. Without any there is nothing to write, which
  // is reported but does not stop the opening.
  if (!st->codecpar->extradata_size) {
    av_log(ist, AV_LOG_WARNING, "No extradata to dump.\n");
    return 0;
  }
  if (!*filename) {
    // The name now comes from the file itself: it may name no folder.
    if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "filename", nullptr, 0)) {
      // The check covers names taken from the metadata tag; a name given by the user is used as it
      // stands, folders included.
      if (!attachment_name_is_safe(e->value, false)) {
        av_log(ist, AV_LOG_ERROR, "Filename %s is unsafe\n", e->value);
        return AVERROR(EINVAL);
      }
      filename = e->value;
    }
  }
  if (!*filename) {
    av_log(ist, AV_LOG_FATAL, "No filename specified and no 'filename' tag\n");
    return AVERROR(EINVAL);
  }

  // Asks whether an existing file may be replaced; an error here ends the opening before the file
  // is touched.
  int ret = assert_file_overwrite(task, filename);
  if (ret < 0) return ret;

  TWriteStamp stamp{task};
  const AVIOInterruptCB int_cb{&attachment_interrupt_cb, &stamp};
  AVIOContext* out = nullptr;
  stamp.stamp = av_gettime_relative();
  if ((ret = avio_open2(&out, filename, AVIO_FLAG_WRITE, &int_cb, nullptr)) < 0) {
    av_log(ist, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename);
    return ret;
  }
  // Stamped again so that time spent opening the file does not count against the write time-out.
  stamp.stamp = av_gettime_relative();
  avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  // The write above is buffered, so a failed write may show only here; the result of closing is
  // therefore what the caller gets.
  ret = avio_close(out);
  if (ret >= 0)
    av_log(ist, AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", st->codecpar->extradata_size, filename);
  return ret;
}

// ---- Opening --------------------------------------------------------------------------------

// Stop time and duration: -t wins over -to; -to becomes a duration from -ss.
int ifile_recording_time(TDemuxer* d, const TOptionsContext* o, int64_t& recording_time)
{
  int64_t stop_time = o->stop_time;
  recording_time = o->recording_time;
  if (stop_time != INT64_MAX && recording_time != INT64_MAX) {
    stop_time = INT64_MAX;
    av_log(d, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  // With -ss 10 and -to 25 the duration is 15 seconds. A stop at or before the start is an error,
  // since it would leave nothing to read; a missing -ss counts as 0.
  if (stop_time != INT64_MAX && recording_time == INT64_MAX) {
    const int64_t start = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
    if (stop_time <= start) {
      av_log(d, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    recording_time = stop_time - start;
  }
  return 0;
}

// Looks an option up in the format's class without an instance of it. With no format chosen the
// answer is false, so options that depend on it are not passed on.
bool format_has_private_option(const AVInputFormat* fmt, const char* name)
{
  const AVClass* priv_class = fmt ? fmt->priv_class : nullptr;
  return priv_class && av_opt_find(&priv_class, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// The last value given (the one that wins) of a non-empty list.
int last_int(const TSpecifierOptList& sol) { return sol.opt[sol.nb_opt - 1].u.i; }
// Like last_int, indexes the last entry directly, so the caller must check nb_opt first.
const char* last_str(const TSpecifierOptList& sol) { return sol.opt[sol.nb_opt - 1].u.str; }

// Per-file values that the demuxer takes as its own options.
int ifile_format_options(const TOptionsContext* o, const AVInputFormat* fmt)
{
  AVDictionary** fo = &o->g->format_opts;
  int ret = 0;
  // ret carries the first failure along: each later step runs only while it is not negative.
  if (o->sample_fmts.nb_opt) ret = av_dict_set(fo, "sample_fmt", last_str(o->sample_fmts), 0);
  if (ret >= 0 && o->audio_sample_rate.nb_opt)
    ret = av_dict_set_int(fo, "sample_rate", last_int(o->audio_sample_rate), 0);
  if (ret >= 0 && o->audio_channels.nb_opt && format_has_private_option(fmt, "ch_layout")) {
    char buf[32];
    // "2C" is the library's notation for 2 channels in no particular order. A named layout,
    // handled next, overwrites this entry.
    snprintf(buf, sizeof(buf), "%dC", last_int(o->audio_channels));
    ret = av_dict_set(fo, "ch_layout", buf, 0);
  }
  if (ret >= 0 && o->audio_ch_layouts.nb_opt && format_has_private_option(fmt, "ch_layout"))
    ret = av_dict_set(fo, "ch_layout", last_str(o->audio_ch_layouts), 0);
  // The format-level rate matters for grabbers.
  if (ret >= 0 && o->frame_rates.nb_opt && format_has_private_option(fmt, "framerate"))
    ret = av_dict_set(fo, "framerate", last_str(o->frame_rates), 0);
  if (ret >= 0 && o->frame_sizes.nb_opt) ret = av_dict_set(fo, "video_size", last_str(o->frame_sizes), 0);
  if (ret >= 0 && o->frame_pix_fmts.nb_opt) ret = av_dict_set(fo, "pixel_format", last_str(o->frame_pix_fmts), 0);
  return ret;
}

int ifile_forced_codecs(TBaseFFmpeg* task, const TOptionsContext* o, AVFormatContext* ic)
{
  // One row per media type that the format context can force a codec for. Types without a -c
  // option get a null codec and AV_CODEC_ID_NONE, which leaves them to the probe.
  struct TForced {
    char type;
    AVMediaType media;
    const AVCodec** codec;
    AVCodecID* id;
  };
  const TForced forced[] = {
      {'v', AVMEDIA_TYPE_VIDEO, &ic->video_codec, &ic->video_codec_id},
      {'a', AVMEDIA_TYPE_AUDIO, &ic->audio_codec, &ic->audio_codec_id},
      {'s', AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec, &ic->subtitle_codec_id},
      {'d', AVMEDIA_TYPE_DATA, &ic->data_codec, &ic->data_codec_id},
  };
  int ret = 0;
  for (const TForced& f : forced) {
    const char* name = opt_match_per_type_str(&o->codec_names, f.type);
    const AVCodec* codec = nullptr;
    // Errors are merged instead of returned, so all rows are worked through and an unknown codec
    // name is reported for each type.
    if (name) ret = err_merge(ret, find_codec(task, nullptr, name, f.media, false, codec));
    *f.codec = codec;
    *f.id = codec ? codec->id : AV_CODEC_ID_NONE;
  }
  return ret;
}

// Owns a format context until the demuxer record takes it.
struct TPendingContext {
  AVFormatContext* ic = nullptr;
  // The library accepts null here, which is the state after the context has been handed over or
  // after a failed open has freed it.
  ~TPendingContext() { avformat_free_context(ic); }
};

// Loads the device library when it is not loaded yet (its formats are then
// known to the lookups); True when it was added by this call.
bool DeviceLibraryAdded(TDemuxer* d)
{
  // False covers both "already there" and "could not be loaded". Either way the set of known
  // formats has not grown, so callers repeat a lookup only on true.
  if (!QxLoader || QxLoader->Loaded(avDevice)) return false;
  if (NeedDeviceLibrary()) return true;
  av_log(d, AV_LOG_WARNING, "%s\n", QxLoader->LastErrMsg().c_str());
  return false;
}

bool IsRegularFile(const char* filename)
{
  struct stat st;
  return ::stat(filename, &st) == 0 && S_ISREG(st.st_mode);
}

int ifile_open_context(TBaseFFmpeg* task, TDemuxer* d, const TOptionsContext* o, const char* filename,
                       const AVInputFormat* fmt, bool pack_format)
{
  // Frees the context on each early return until avformat_open_input has succeeded.
  TPendingContext pending;
  pending.ic = avformat_alloc_context();
  AVFormatContext* ic = pending.ic;
  if (!ic) return AVERROR(ENOMEM);
  if (pack_format) {
    // Per-file options then reach the pack format's private options.
    av_opt_free(ic);
    ic->av_class = GetCustomFormatContextClass();
    av_opt_set_defaults(ic);
  }

  int ret = ifile_format_options(o, fmt);
  if (ret < 0) return ret;
  if ((ret = ifile_forced_codecs(task, o, ic)) < 0) return ret;

  // Lets av_read_frame return EAGAIN when no data is ready, which demux_read_loop turns into a
  // short wait.
  ic->flags |= AVFMT_FLAG_NONBLOCK;
  if (o->bitexact) ic->flags |= AVFMT_FLAG_BITEXACT;
  // Must be in place before the open call, or a stalled connection could be neither stopped nor
  // timed out.
  ic->interrupt_callback = d->int_cb;

  AVDictionary** fo = &o->g->format_opts;
  bool scan_all_pmts_set = false;
  // Turned on unless the user set it. The entry is remembered as ours so that it can be removed
  // below: a format that does not know it leaves it in the dictionary, and the final check would
  // call it an unknown option.
  if (!av_dict_get(*fo, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av_dict_set(fo, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }

  if (o->memory_access != 0) {
    AVIOContext* pb = nullptr;
    ret = memory_open(o->memory_access, filename, 0, pb);
    // An error code is passed on, except -1, which becomes EINVAL, as does a missing context.
    if (ret < 0 || !pb) return ret < 0 && ret != -1 ? ret : AVERROR(EINVAL);
    // Kept separately, because the handle has to be closed after the I/O context that holds it is
    // gone.
    d->f.memory_handle = pb->opaque;
    d->memory_pb = pb;
    ic->pb = pb;
    // Tells the library that the I/O context is not its own, so avformat_close_input leaves it for
    // ifile_close.
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // Without a format the probe may give a device the name of what is not a
  // file (/dev/video0).
  if (!fmt && !ic->pb && !IsRegularFile(filename)) DeviceLibraryAdded(d);
  demux_stamp(d);
  // On failure the library frees the context and clears pending.ic, so the guard has nothing left
  // to free. The local ic may not be used after this call.
  ret = avformat_open_input(&pending.ic, filename, fmt, fo);
  if (ret < 0) {
    // The text names the input, as the library's own tool does.
    if (ret != AVERROR_EXIT) {
      av_log(nullptr, AV_LOG_ERROR, "%s\n", print_error(MaskURLCredentials(filename), ret).c_str());
      task->Fparse_failure_told = true;
    }
    if (ret == AVERROR_PROTOCOL_NOT_FOUND) av_log(d, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
    return ret;
  }
  d->f.ctx = std::exchange(pending.ic, nullptr);

  av_strlcat(d->log_name, "/", sizeof(d->log_name));
  av_strlcat(d->log_name, d->f.ctx->iformat->name, sizeof(d->log_name));

  if (scan_all_pmts_set) av_dict_set(fo, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // Entries that are also among the codec options are taken out first; what then remains was
  // understood by nobody and makes the open fail.
  remove_avoptions(*fo, o->g->codec_opts);
  return check_avoptions(*fo);
}

int ifile_find_stream_info(TBaseFFmpeg* task, TDemuxer* d, const TOptionsContext* o)
{
  AVFormatContext* ic = d->f.ctx;
  AVDictionary** opts = nullptr;
  // Probing may add streams. The options array has one dictionary for each stream that existed
  // before, so the cleanup must use the old count.
  const unsigned orig_nb_streams = ic->nb_streams;
  int ret = setup_find_stream_info_opts(ic, o->g->codec_opts, opts);
  if (ret < 0) return ret;

  auto* custom = static_cast<TCustomFFmpeg*>(task);
  const TBeforeFindStreamInfoEvent handler = custom->OnBeforeFindStreamInfo();
  // A failing handler skips the probe, but the dictionaries are still freed below before the error
  // is returned.
  if (handler.Assigned() && !custom->CallHandler("BeforeFindStreamInfo", [&] { handler(task, ic); }))
    ret = AVERROR_EXTERNAL;
  if (ret >= 0) {
    demux_stamp(d);
    ret = avformat_find_stream_info(ic, opts);
  }
  for (unsigned i = 0; i < orig_nb_streams; i++) av_dict_free(&opts[i]);
  av_freep(&opts);
  if (ret == AVERROR_EXTERNAL) return ret;
  if (ret < 0) {
    av_log(d, AV_LOG_FATAL, "could not find codec parameters\n");
    // A failed probe is fatal only when no stream was found at all; otherwise the input goes on
    // with what is known.
    if (ic->nb_streams == 0) return ret;
  }
  return 0;
}

// -ss, -sseof and the seek; gives the timestamp the input starts from (µs).
int ifile_seek(TBaseFFmpeg* task, TDemuxer* d, const TOptionsContext* o, int64_t& start_time, int64_t& timestamp)
{
  AVFormatContext* ic = d->f.ctx;
  start_time = o->start_time;
  int64_t start_time_eof = o->start_time_eof;
  if (start_time != AV_NOPTS_VALUE && start_time_eof != AV_NOPTS_VALUE) {
    av_log(d, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
    start_time_eof = AV_NOPTS_VALUE;
  }
  if (start_time_eof != AV_NOPTS_VALUE) {
    if (start_time_eof >= 0) {
      av_log(d, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
      return AVERROR(EINVAL);
    }
    if (ic->duration > 0) {
      // The offset is negative: -10 seconds in a file of 100 seconds starts at 90. Before the
      // start of the file it is ignored.
      start_time = start_time_eof + ic->duration;
      if (start_time < 0) {
        av_log(d, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
        start_time = AV_NOPTS_VALUE;
      }
    } else {
      av_log(d, AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
    }
  }

  timestamp = start_time == AV_NOPTS_VALUE ? 0 : start_time;
  // Keeps the longest remaining play time over all inputs; a file of 100 seconds opened at 90
  // contributes 10.
  if (ic->duration != AV_NOPTS_VALUE && ic->duration - timestamp > task->FInputDuration)
    task->FInputDuration = ic->duration - timestamp;
  // A start position counts from the first timestamp of the file: with a start time of 1.4
  // seconds, -ss 10 aims at 11.4. With seek_timestamp the given value is taken as the file's own
  // timestamp.
  if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;

  if (start_time == AV_NOPTS_VALUE) return 0;
  int64_t seek_timestamp = timestamp;
  // Formats that seek by dts could land after the wanted picture when frames are reordered. If a
  // stream has a video delay, the target moves back by 3000000 / 23 = 130434 µs, about 0.13
  // seconds.
  if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
    bool dts_heuristic = false;
    for (unsigned i = 0; i < ic->nb_streams; i++)
      if (ic->streams[i]->codecpar->video_delay) dts_heuristic = true;
    if (dts_heuristic) seek_timestamp -= 3 * AV_TIME_BASE / 23;
  }
  demux_stamp(d);
  // The target is also the upper bound, so the seek lands at or before it. A failure is only a
  // warning, and reading starts wherever the input stands.
  if (avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0) < 0)
    av_log(d, AV_LOG_WARNING, "could not seek to position %0.3f\n", double(timestamp) / AV_TIME_BASE);
  return 0;
}

int ifile_rate_options(TBaseFFmpeg* task, TDemuxer* d, const TOptionsContext* o)
{
  float readrate = o->readrate ? o->readrate : 0.0f;
  if (readrate < 0) {
    av_log(d, AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n", readrate);
    return AVERROR(EINVAL);
  }
  // -re means a rate of 1, but an explicit -readrate wins; rate_emu is set only when -re is what
  // takes effect.
  if (o->rate_emu) {
    if (readrate) {
      av_log(d, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n", readrate);
    } else {
      readrate = 1.0f;
      d->rate_emu = 1;
      task->Frate_emu_on_the_fly = 1;
    }
  }
  d->readrate = readrate;
  d->rate_emu_last_pts = AV_NOPTS_VALUE;

  if (readrate) {
    // Zero cannot be told from "not given" and becomes half a second.
    d->readrate_initial_burst = o->readrate_initial_burst ? o->readrate_initial_burst : 0.5;
    if (d->readrate_initial_burst < 0) {
      av_log(d, AV_LOG_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
             d->readrate_initial_burst);
      return AVERROR(EINVAL);
    }
    // Defaults to 5 percent above the read rate, so 2.1 for a rate of 2.
    const float catchup = o->readrate_catchup ? o->readrate_catchup : readrate * 1.05f;
    // A catch-up rate below the read rate would let a lag grow instead of shrink.
    if (catchup < readrate) {
      av_log(d, AV_LOG_ERROR, "Option -readrate_catchup is %0.3f; it must be at least equal to %0.3f.\n", catchup,
             readrate);
      return AVERROR(EINVAL);
    }
    d->readrate_catchup = catchup;
  } else {
    if (o->readrate_initial_burst)
      av_log(d, AV_LOG_WARNING,
             "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");
    if (o->readrate_catchup)
      av_log(d, AV_LOG_WARNING, "Option -readrate_catchup ignored since neither -readrate nor -re were given\n");
  }
  return 0;
}

int ifile_dump_attachments(TBaseFFmpeg* task, TDemuxer* d, const TOptionsContext* o)
{
  for (int i = 0; i < o->dump_attachment.nb_opt; i++)
    for (int j = 0; j < d->f.nb_streams; j++) {
      TInputStream* ist = d->f.streams[j];
      // Anything but an exact match, an error included, passes the stream by. Several options may
      // match the same stream, and each then writes a file.
      if (check_stream_specifier(d->f.ctx, ist->st, o->dump_attachment.opt[i].specifier) != 1) continue;
      int ret = ist_write_attachment(task, ist, o->dump_attachment.opt[i].u.str);
      if (ret < 0) return ret;
    }
  return 0;
}

// Does the opening in dependent steps: the format, the context, forced codecs, probing, the seek,
// then the stream records, which need the final stream list. Any failure returns at once; what has
// been built stays in the input record for ifile_close.
int ifile_open_steps(TBaseFFmpeg* task, TDemuxer* d, const TOptionsContext* o, const char* filename)
{
  int64_t recording_time;
  int ret = ifile_recording_time(d, o, recording_time);
  if (ret < 0) return ret;

  const AVInputFormat* fmt = nullptr;
  bool pack_format = false;
  if (o->format) {
    // The task's own formats are asked first, then the library's, and the device library is loaded
    // only when both fail.
    fmt = FindInputFormat(o->format);
    pack_format = fmt != nullptr;
    if (!fmt) fmt = av_find_input_format(o->format);
    if (!fmt && DeviceLibraryAdded(d)) fmt = av_find_input_format(o->format);
    if (!fmt) {
      av_log(d, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->format);
      return AVERROR(EINVAL);
    }
  }

  if ((ret = ifile_open_context(task, d, o, filename, fmt, pack_format)) < 0) return ret;
  AVFormatContext* ic = d->f.ctx;

  // Forced codec ids apply to the streams before probing.
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const AVCodec* dummy = nullptr;
    // Called for its effect on the stream's codec parameters; the decoder found is dropped, and
    // ist_add chooses again when the hardware options are known.
    ret = choose_decoder(task, o, d, ic, ic->streams[i], HWACCEL_NONE, AV_HWDEVICE_TYPE_NONE, dummy);
    if (ret < 0) return ret;
  }
  if (o->find_stream_info && (ret = ifile_find_stream_info(task, d, o)) < 0) return ret;

  int64_t start_time, timestamp;
  if ((ret = ifile_seek(task, d, o, start_time, timestamp)) < 0) return ret;

  TInputFile& f = d->f;
  f.start_time = start_time;
  d->recording_time = recording_time;
  f.input_sync_ref = o->input_sync_ref;
  f.input_ts_offset = o->input_ts_offset;
  // Added to each packet's timestamps. With -ss 10 on a file starting at 1.4 seconds it is -11.4,
  // so the packet at the seek point comes out at 0. With copy_ts the timestamps stay as they are,
  // apart from the user's offset and, with start_at_zero, the file's start time.
  f.ts_offset = o->input_ts_offset -
                (task->Fcopy_ts ? (task->Fstart_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0)
                                : timestamp);
  d->accurate_seek = o->accurate_seek;
  d->loop = o->loop;
  d->nb_streams_warn = ic->nb_streams;
  if ((ret = ifile_rate_options(task, d, o)) < 0) return ret;

  // Collects the codec options that some stream could use, so that the check after the loop can
  // find those no stream took.
  AVDictionary* opts_used = nullptr;
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    ret = ist_add(task, o, d, ic->streams[i], &opts_used);
    if (ret < 0) {
      av_dict_free(&opts_used);
      return ret;
    }
  }
  // The library's stream groups are newer than this version: there are none.

  av_dump_format(ic, f.index, filename, 0);
  ret = check_avoptions_used(o->g->codec_opts, opts_used, d, 1);
  av_dict_free(&opts_used);
  if (ret < 0) return ret;
  return ifile_dump_attachments(task, d, o);
}

// ---- Timestamps ------------------------------------------------------------------------------

void demux_ts_adjust_log(TDemuxer* d, const TInputStream* ist, const AVPacket* pkt, const char* tag)
{
  if (!d->Owner->Fdebug_ts) return;
  av_log(const_cast<TInputStream*>(ist), AV_LOG_INFO,
         "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
         "duration_time:%s\n",
         tag, d->f.index, pkt->stream_index, av_get_media_type_string(ist->st->codecpar->codec_type),
         ts_str(pkt->pts).c_str(), ts_time_str(pkt->pts, pkt->time_base).c_str(), ts_str(pkt->dts).c_str(),
         ts_time_str(pkt->dts, pkt->time_base).c_str(), ts_str(pkt->duration).c_str(),
         ts_time_str(pkt->duration, pkt->time_base).c_str());
}

// Converts to microseconds, rounding to nearest. The PASS_MINMAX flag lets AV_NOPTS_VALUE through
// unchanged instead of scaling it into a plausible number.
int64_t rescale_to_us(int64_t ts, AVRational tb)
{
  return av_rescale_q_rnd(ts, tb, AV_TIME_BASE_Q, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Subtracts delta_us, so a positive value moves the packet earlier; callers that want to add an
// offset pass it negated. Missing timestamps stay missing.
void shift_packet(AVPacket* pkt, int64_t delta_us)
{
  const int64_t delta = av_rescale_q(delta_us, AV_TIME_BASE_Q, pkt->time_base);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= delta;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= delta;
}

// Compares a packet's dts with the one predicted from the previous packet and repairs jumps. The
// caller must pass audio or video with a valid dts, after the corrections found so far have been
// applied.
void ist_check_ts_jump(TDemuxer* d, TDemuxStream* ds, AVPacket* pkt)
{
  TBaseFFmpeg* task = d->Owner;
  AVStream* st = ds->ist.st;
  const bool fmt_is_discont = d->f.ctx->iformat->flags & AVFMT_TS_DISCONT;
  bool disable_correction = task->Fcopy_ts;
  const int64_t pkt_dts = rescale_to_us(pkt->dts, pkt->time_base);

  // copy_ts normally forbids corrections, but a counter wrap is still repaired. A 33-bit counter
  // at 90 kHz wraps after about 95443 seconds: a packet near 0 then lies far from the prediction,
  // but close to it once 2^33 is added. The limit of 60 bits keeps that addition within 64 bits.
  if (task->Fcopy_ts && ds->next_dts != AV_NOPTS_VALUE && fmt_is_discont && st->pts_wrap_bits < 60) {
    const int64_t wrap_dts = rescale_to_us(pkt->dts + (1LL << st->pts_wrap_bits), pkt->time_base);
    if (std::llabs(wrap_dts - ds->next_dts) < std::llabs(pkt_dts - ds->next_dts) / 10) disable_correction = false;
  }

  const int64_t delta_threshold = int64_t(task->Fdts_delta_threshold * AV_TIME_BASE);
  const int64_t error_threshold = int64_t(task->Fdts_error_threshold * AV_TIME_BASE);
  if (ds->next_dts != AV_NOPTS_VALUE && !disable_correction) {
    int64_t delta = pkt_dts - ds->next_dts;
    if (fmt_is_discont) {
      // Predicted 10 s, found 50 s: with a smaller threshold the delta of 40 s is taken off this
      // packet and kept in ts_offset_discont for the following ones. A dts more than 0.1 s before
      // the stream's last one counts as a jump even below the threshold.
      if (std::llabs(delta) > delta_threshold || pkt_dts + AV_TIME_BASE / 10 < ds->dts.load()) {
        d->ts_offset_discont -= delta;
        av_log(&ds->ist, AV_LOG_WARNING,
               "timestamp discontinuity (stream id=%d): %" PRId64 ", new offset= %" PRId64 "\n", st->id, delta,
               d->ts_offset_discont);
        shift_packet(pkt, delta);
      }
    } else {
      // Formats without the discontinuity flag should not jump, so a value too far off is treated
      // as wrong and dropped, and the prediction takes its place. dts and pts are judged
      // separately.
      if (std::llabs(delta) > error_threshold) {
        av_log(&ds->ist, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", pkt->dts,
               ds->next_dts, pkt->stream_index);
        pkt->dts = AV_NOPTS_VALUE;
      }
      if (pkt->pts != AV_NOPTS_VALUE) {
        delta = av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q) - ds->next_dts;
        if (std::llabs(delta) > error_threshold) {
          av_log(&ds->ist, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                 ds->next_dts, pkt->stream_index);
          pkt->pts = AV_NOPTS_VALUE;
        }
      }
    }
  } else if (ds->next_dts == AV_NOPTS_VALUE && !task->Fcopy_ts && fmt_is_discont && d->last_ts != AV_NOPTS_VALUE) {
    // The first packet of a stream has no prediction, so it is measured against the last packet of
    // the input, whichever stream that came from.
    const int64_t delta = pkt_dts - d->last_ts;
    if (std::llabs(delta) > delta_threshold) {
      d->ts_offset_discont -= delta;
      av_log(&ds->ist, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
             delta, d->ts_offset_discont);
      shift_packet(pkt, delta);
    }
  }
  d->last_ts = av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
}

void ist_handle_ts_jump(TDemuxer* d, TDemuxStream* ds, AVPacket* pkt)
{
  // A correction found earlier applies to every stream of the input.
  shift_packet(pkt, -d->ts_offset_discont);
  const AVMediaType type = ds->ist.par->codec_type;
  // Other media, such as subtitles, may have long gaps, so they follow the corrections but do not
  // cause any.
  if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && pkt->dts != AV_NOPTS_VALUE)
    ist_check_ts_jump(d, ds, pkt);
}

// Codecs whose frames may be coded as two fields (parser repeat counts are
// in fields for them).
bool codec_is_field_based(AVCodecID id)
{
  return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_H264 ||
         id == AV_CODEC_ID_VC1 || id == AV_CODEC_ID_WMV3;
}

// Works out the packet's dts and predicts the next one. The packet's value goes into ds->dts,
// where the throttle and other threads read it, and into fd->dts_est, which travels with the
// packet; next_dts is what ist_check_ts_jump compares with later.
void ist_predict_next_dts(TDemuxStream* ds, const AVPacket* pkt, FFmpegHeader::TFrameData* fd)
{
  TInputStream* ist = &ds->ist;
  const AVCodecParameters* par = ist->par;
  int64_t dts = ds->dts.load();

  if (!ds->saw_first_ts) {
    const AVRational avg = ist->st->avg_frame_rate;
    // With reordered frames the first dts lies before the first pts by the video delay: 2 frames
    // at 25 per second give -80000 µs, to which the pts is added.
    dts = avg.num ? int64_t(-par->video_delay * AV_TIME_BASE / av_q2d(avg)) : 0;
    if (pkt->pts != AV_NOPTS_VALUE) dts += av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q);
    ds->first_dts = dts;
    ds->saw_first_ts = 1;
  }
  if (ds->next_dts == AV_NOPTS_VALUE) ds->next_dts = dts;
  // A real dts replaces the prediction, so errors do not add up; a packet without one keeps the
  // predicted value.
  if (pkt->dts != AV_NOPTS_VALUE) ds->next_dts = av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
  dts = ds->next_dts;

  switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // Audio advances by its frame size, for example 1024 samples at 48000 Hz = 21333 µs. Without
      // a sample rate the packet's duration is used.
      if (par->sample_rate)
        ds->next_dts += int64_t(AV_TIME_BASE) * par->frame_size / par->sample_rate;
      else
        ds->next_dts += av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
      break;
    case AVMEDIA_TYPE_VIDEO:
      // A forced rate is counted in whole frames to avoid drift from rounding: at 25 per second,
      // 80000 µs is frame 2, so the next dts is frame 3, 120000 µs.
      if (ist->framerate.num) {
        const AVRational frame_tb = av_inv_q(ist->framerate);
        const int64_t next = av_rescale_q(ds->next_dts, AV_TIME_BASE_Q, frame_tb);
        ds->next_dts = av_rescale_q(next + 1, frame_tb, AV_TIME_BASE_Q);
      } else if (pkt->duration) {
        ds->next_dts += av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
      } else if (ist->st->r_frame_rate.num) {
        // This library version keeps the codec-level rate in the stream's r_frame_rate.
        const AVRational field_rate = av_mul_q(ist->st->r_frame_rate, AVRational{2, 1});
        int fields = 2;
        const AVCodecParserContext* parser = av_stream_get_parser(ist->st);
        // The parser counts fields beyond the first. At 25 frames, 50 fields per second, a repeat
        // count of 1 gives 2 fields or 40000 µs, and a count of 2 gives 3 fields or 60000 µs.
        if (parser && codec_is_field_based(par->codec_id)) fields = 1 + parser->repeat_pict;
        ds->next_dts += av_rescale_q(fields, av_inv_q(field_rate), AV_TIME_BASE_Q);
      }
      break;
    default:
      break;
  }
  ds->dts.store(dts);
  fd->dts_est = dts;
}

// Multiplies a timestamp by the user's factor and rounds to the nearest integer; AV_NOPTS_VALUE
// must stay as it is, or it would look like a real time.
int64_t scale_ts(int64_t ts, double scale)
{
  return ts == AV_NOPTS_VALUE ? ts : static_cast<int64_t>(std::nearbyint(double(ts) * scale));
}

// Turns the container's timestamps into the task's. The steps build on each other: undo a counter
// wrap, add the input's offset, scale, add the length of earlier loops, repair jumps, then predict
// the next dts.
void demux_ts_adjust(TDemuxer* d, AVPacket* pkt, FFmpegHeader::TFrameData* fd)
{
  TDemuxStream* ds = ds_from_ist(d->f.streams[pkt->stream_index]);
  TInputStream* ist = &ds->ist;
  AVStream* st = ist->st;
  const int64_t start_time = d->f.start_time_effective;

  // The shifts and scalings below, and the consumers later, work in the packet's own time base, so
  // it has to be set first.
  pkt->time_base = st->time_base;
  demux_ts_adjust_log(d, ist, pkt, "demuxer");

  // A stream may start shortly before its counter wraps. The test for fewer than 64 bits keeps the
  // shifts below defined.
  if (!ds->wrap_correction_done && start_time != AV_NOPTS_VALUE && st->pts_wrap_bits < 64) {
    const int64_t stime = av_rescale_q(start_time, AV_TIME_BASE_Q, pkt->time_base);
    const int64_t stime2 = int64_t(uint64_t(stime) + (1ULL << st->pts_wrap_bits));
    const int64_t half = 1LL << (st->pts_wrap_bits - 1);
    // Assumed done, and taken back when this packet needs the correction. The check thus repeats
    // until a packet passes without it.
    ds->wrap_correction_done = 1;
    // More than half the counter range after the start is read as just before it. With 33 bits and
    // a start of 100, a dts of 8589934500 becomes 8589934500 - 8589934592 = -92.
    if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE && pkt->dts > stime + half) {
      pkt->dts -= int64_t(1ULL << st->pts_wrap_bits);
      ds->wrap_correction_done = 0;
    }
    if (stime2 > stime && pkt->pts != AV_NOPTS_VALUE && pkt->pts > stime + half) {
      pkt->pts -= int64_t(1ULL << st->pts_wrap_bits);
      ds->wrap_correction_done = 0;
    }
  }

  shift_packet(pkt, -d->f.ts_offset);
  pkt->pts = scale_ts(pkt->pts, ds->ts_scale);
  pkt->dts = scale_ts(pkt->dts, ds->ts_scale);

  // Earlier loops of the input come before this one.
  const int64_t offset = av_rescale_q(d->duration.ts, d->duration.tb, pkt->time_base);
  if (pkt->pts != AV_NOPTS_VALUE) {
    // Audio decoders report the true end of the last loop themselves.
    const int64_t pkt_duration = d->have_audio_dec ? 0 : pkt->duration;
    // Shifted before the smallest and largest pts are noted, so these span all loops so far and
    // demux_loop_rewind can take their difference as the total length.
    pkt->pts += offset;
    if (d->max_pts.ts == AV_NOPTS_VALUE ||
        av_compare_ts(d->max_pts.ts, d->max_pts.tb, pkt->pts + pkt_duration, pkt->time_base) < 0)
      d->max_pts = {pkt->pts + pkt_duration, pkt->time_base};
    if (d->min_pts.ts == AV_NOPTS_VALUE || av_compare_ts(d->min_pts.ts, d->min_pts.tb, pkt->pts, pkt->time_base) > 0)
      d->min_pts = {pkt->pts, pkt->time_base};
  }
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offset;

  demux_ts_adjust_log(d, ist, pkt, "demuxer+tsfixup");
  ist_handle_ts_jump(d, ds, pkt);
  ist_predict_next_dts(ds, pkt, fd);
}

// The first packet of a stream carries the stream's side data (but the
// display matrix) that it does not carry itself, as in the 5.1 tool: a copy
// keeps it there (the buffer model of raw MPEG video, found by the probe).
int first_packet_side_data(const AVStream* st, AVPacket* pkt)
{
  for (int i = 0; i < st->nb_side_data; i++) {
    const AVPacketSideData& sd = st->side_data[i];
    if (sd.type == AV_PKT_DATA_DISPLAYMATRIX || av_packet_get_side_data(pkt, sd.type, nullptr)) continue;
    uint8_t* data = av_packet_new_side_data(pkt, sd.type, sd.size);
    if (!data) return AVERROR(ENOMEM);
    std::memcpy(data, sd.data, sd.size);
  }
  return 0;
}

// Completes a packet before it is sent: timestamps, the end-of-recording flag, counters, and the
// side data of the first packet. It needs the container's stream_index, which
// demux_send_to_consumers later replaces.
int demux_packet_prepare(TDemuxer* d, AVPacket* pkt, unsigned& send_flags)
{
  MEDIORA_ASSERT_NODE_THREAD(d->sch, SCH_DSTREAM(d->f.index, 0));
  TBaseFFmpeg* task = d->Owner;
  TInputFile& f = d->f;
  TDemuxStream* ds = ds_from_ist(f.streams[pkt->stream_index]);
  TInputStream* ist = &ds->ist;

  FFmpegHeader::TFrameData* fd = packet_data(pkt);
  if (!fd) return AVERROR(ENOMEM);
  demux_ts_adjust(d, pkt, fd);

  // Gives rate emulation a starting point from the first packet that has a dts estimate.
  if (d->rate_emu_last_pts.load() == AV_NOPTS_VALUE) d->rate_emu_last_pts = ds->dts.load();

  if (d->recording_time != INT64_MAX) {
    int64_t start_time = 0;
    // Under copy_ts the timestamps do not begin at 0, so the limit is moved by the start position
    // to match them.
    if (task->Fcopy_ts) {
      start_time += f.start_time != AV_NOPTS_VALUE ? f.start_time : 0;
      start_time += task->Fstart_at_zero || f.start_time_effective == AV_NOPTS_VALUE ? 0 : f.start_time_effective;
    }
    // Only a flag is raised and the packet is still sent: the scheduler ends the stream copies,
    // while decoding consumers get the limit through trim_end_us.
    if (ds->dts.load() >= d->recording_time + start_time) send_flags |= DEMUX_SEND_STREAMCOPY_EOF;
  }

  ds->data_size += pkt->size;
  ds->nb_packets++;
  // The counter has just been raised, so 1 means the first packet.
  if (ds->nb_packets == 1) {
    int ret = first_packet_side_data(ist->st, pkt);
    if (ret < 0) return ret;
  }
  fd->wallclock[LATENCY_PROBE_DEMUX] = av_gettime_relative();

  if (task->Fdebug_ts)
    av_log(ist, AV_LOG_INFO,
           "demuxer+ffmpeg -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
           "duration:%s duration_time:%s off:%s off_time:%s\n",
           f.index, pkt->stream_index, av_get_media_type_string(ist->par->codec_type), ts_str(pkt->pts).c_str(),
           ts_time_str(pkt->pts, pkt->time_base).c_str(), ts_str(pkt->dts).c_str(),
           ts_time_str(pkt->dts, pkt->time_base).c_str(), ts_str(pkt->duration).c_str(),
           ts_time_str(pkt->duration, pkt->time_base).c_str(), ts_str(f.ts_offset).c_str(),
           ts_time_str(f.ts_offset, AV_TIME_BASE_Q).c_str());
  return 0;
}

// ---- Read rate ---------------------------------------------------------------------------------

void demux_rate_throttle(TDemuxer* d)
{
  // Holds the thread back when it reads faster than allowed. Runs after ist_predict_next_dts has
  // updated the stream's dts and before the packet is sent, so the delay falls on this packet.
  MEDIORA_ASSERT_NODE_THREAD(d->sch, SCH_DSTREAM(d->f.index, 0));
  TBaseFFmpeg* task = d->Owner;
  const TInputFile& f = d->f;
  int64_t file_start = 0;
  if (task->Fcopy_ts) {
    file_start = f.start_time_effective == AV_NOPTS_VALUE || task->Fstart_at_zero ? 0 : f.start_time_effective;
    if (f.start_time != AV_NOPTS_VALUE) file_start += f.start_time;
  }
  if (d->readrate_initial_burst < 0) d->readrate_initial_burst = 0.5;
  const int64_t burst = int64_t(AV_TIME_BASE * d->readrate_initial_burst);

  TDemuxStream* chosen = nullptr;
  int64_t progress = 0, offset = 0;
  for (int i = 0; i < f.nb_streams; i++) {
    TDemuxStream* ds = ds_from_ist(f.streams[i]);
    // Streams that are unclaimed, finished or not yet seen have no progress; counting them would
    // hold the result at a standstill.
    if (ds->discard || ds->finished || ds->first_dts == AV_NOPTS_VALUE) continue;
    const int64_t dts = ds->dts.load();
    if (d->rate_emu_last_pts.load() == AV_NOPTS_VALUE) d->rate_emu_last_pts = dts;
    // Progress counts from the stream's first dts, or from the start position if that is later, so
    // a stream that begins late is not taken to be ahead.
    const int64_t stream_offset = std::max(ds->first_dts, file_start);
    // The stream that has progressed least decides, so the thread does not sleep while one stream
    // still lacks data it should have by now.
    if (!chosen || dts - stream_offset < progress) {
      chosen = ds;
      progress = dts - stream_offset;
      offset = stream_offset;
    }
  }
  if (!chosen || progress <= burst) return;

  // Time the task spent paused is not time to read in: the media clock
  // runs on the wall clock without it.
  const int64_t now = av_gettime_relative() - task->FTotalPauseTime.load();
  const float readrate = d->readrate.load();
  const int64_t elapsed = now - d->wallclock_start;
  // With a burst of 0.5 s, a rate of 1 and 2 s elapsed, 2.5 s of media are allowed; at a progress
  // of 3 s the thread sleeps 0.5 s. A rate of 0, possible if the rate is switched off meanwhile,
  // counts as 1.
  const int64_t allowed = burst + int64_t(elapsed * (readrate > 0 ? readrate : 1.0));
  const int64_t lag = std::max<int64_t>(allowed - progress, 0);
  const float catchup = d->readrate_catchup.load();

  // Noted when a first lag exceeds the tolerance of 0.3 s, or when the known one has grown by more
  // than that; smaller changes neither restart the catch-up nor repeat the message.
  if ((!d->lag && lag > READRATE_LAG_TOLERANCE) || lag > d->lag + READRATE_LAG_TOLERANCE) {
    d->lag = lag;
    d->resume_wc = now;
    d->resume_progress = progress;
    av_log(&chosen->ist, AV_LOG_WARNING, "Resumed reading at pts %0.3f with rate %0.3f after a lag of %0.3fs\n",
           double(offset + progress) / AV_TIME_BASE, catchup, double(lag) / AV_TIME_BASE);
  }
  // Back on schedule: clearing all three values makes the limit follow the normal rate again.
  if (d->lag && !lag) d->lag = d->resume_wc = d->resume_progress = 0;

  // After a lag the missed time is not made up at full speed. Resumed at a progress of 10 s with a
  // rate of 1.05, the limit 2 s later is 12.1 s, even if the normal schedule would allow more.
  const int64_t limit =
      d->resume_wc ? d->resume_progress + int64_t((now - d->resume_wc) * double(catchup)) : allowed;
  if (progress > limit) demux_sleep(d, progress - limit);
}

// ---- Sending ----------------------------------------------------------------------------------

int demux_send_to_consumers(TDemuxer* d, TDemuxStream* ds, AVPacket* pkt, const char* desc, unsigned flags)
{
  MEDIORA_ASSERT_NODE_THREAD(d->sch, SCH_DSTREAM(d->f.index, 0));
  // Replaces the container's index by the scheduler's. Code that runs after a send must therefore
  // go by ds, not by the packet's stream_index.
  pkt->stream_index = ds->sch_idx_stream;
  int ret = sch_demux_send(d->sch, d->f.index, pkt, flags);
  // The scheduler answers so when nobody wants this stream any more. That is no error: the stream
  // is marked finished and reading goes on for the others. AVERROR_EOF reaches the caller only
  // when the last claimed stream is done.
  if (ret == AVERROR_EOF) {
    av_packet_unref(pkt);
    av_log(&ds->ist, AV_LOG_VERBOSE, "All consumers of this stream are done\n");
    ds->finished = 1;
    if (++d->nb_streams_finished == d->nb_streams_used) {
      av_log(d, AV_LOG_VERBOSE, "All consumers are done\n");
      return AVERROR_EOF;
    }
    return 0;
  }
  if (ret < 0 && ret != AVERROR_EXIT)
    av_log(d, AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", desc, err_str(ret).c_str());
  return ret < 0 ? ret : 0;
}

// Sends the packet's time to the subtitle streams that feed filter graphs, so that a graph need
// not wait for the next, perhaps distant, subtitle. A flush (null packet) or a packet without pts
// gives no time to pass on.
int demux_send_heartbeats(TDemuxer* d, const AVPacket* pkt)
{
  if (!d->pkt_heartbeat || !pkt || pkt->pts == AV_NOPTS_VALUE) return 0;
  for (int i = 0; i < d->f.nb_streams; i++) {
    TDemuxStream* ds = ds_from_ist(d->f.streams[i]);
    if (ds->finished || !ds->have_sub2video) continue;
    // Filled in again for each stream, because a send that meets a finished stream unreferences
    // the packet and clears its fields.
    d->pkt_heartbeat->pts = pkt->pts;
    d->pkt_heartbeat->time_base = pkt->time_base;
    d->pkt_heartbeat->opaque = reinterpret_cast<void*>(intptr_t(PKT_OPAQUE_SUB_HEARTBEAT));
    int ret = demux_send_to_consumers(d, ds, d->pkt_heartbeat, "heartbeat", 0);
    if (ret < 0) return ret;
  }
  return 0;
}

int demux_filter_and_send(TDemuxer* d, TDemuxThreadContext& dt, TDemuxStream* ds, AVPacket* pkt, unsigned flags)
{
  MEDIORA_ASSERT_NODE_THREAD(d->sch, SCH_DSTREAM(d->f.index, 0));
  MEDIORA_ASSERT_MSG(ds->bsf || pkt, "a flush without bitstream filters");
  // Heartbeats go first, so the subtitle side knows the time before the packet itself is
  // delivered.
  int ret = demux_send_heartbeats(d, pkt);
  if (ret < 0) return ret;
  // The plain path: one packet in, one packet out, with the flags passed along.
  if (!ds->bsf) return demux_send_to_consumers(d, ds, pkt, "demuxed", flags);

  if (pkt) av_packet_rescale_ts(pkt, pkt->time_base, ds->bsf->time_base_in);
  // On success the filter takes over the packet's data; on failure it stays ours and must be
  // unreferenced. A null packet tells the filter that the input has ended.
  ret = av_bsf_send_packet(ds->bsf, pkt);
  if (ret < 0) {
    if (pkt) av_packet_unref(pkt);
    av_log(&ds->ist, AV_LOG_ERROR, "Error submitting a packet for filtering: %s\n", err_str(ret).c_str());
    return ret;
  }
  // One input packet can yield none, one or several output packets. EAGAIN means that the filter
  // wants more input, the normal end of the loop; AVERROR_EOF follows a flush.
  for (;;) {
    ret = av_bsf_receive_packet(ds->bsf, dt.pkt_bsf);
    if (ret == AVERROR(EAGAIN)) return 0;
    if (ret < 0) {
      if (ret != AVERROR_EOF)
        av_log(&ds->ist, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", err_str(ret).c_str());
      return ret;
    }
    dt.pkt_bsf->time_base = ds->bsf->time_base_out;
    ret = demux_send_to_consumers(d, ds, dt.pkt_bsf, "filtered", 0);
    if (ret < 0) {
      av_packet_unref(dt.pkt_bsf);
      return ret;
    }
  }
}

// Drains the bitstream filters at the end of the input or of a loop, so that packets they hold
// back are not lost.
int demux_flush_filters(TDemuxer* d, TDemuxThreadContext& dt)
{
  for (int i = 0; i < d->f.nb_streams; i++) {
    TDemuxStream* ds = ds_from_ist(d->f.streams[i]);
    if (!ds->bsf || ds->discard || ds->finished) continue;
    // A flush has to run until the filter reports its end, which counts as success here. Any other
    // non-negative result would mean that the filter was not drained, hence AVERROR_BUG.
    int ret = demux_filter_and_send(d, dt, ds, nullptr, 0);
    if (ret == AVERROR_EOF)
      ret = 0;
    else if (ret >= 0)
      ret = AVERROR_BUG;
    if (ret < 0) {
      av_log(&ds->ist, AV_LOG_ERROR, "Error flushing BSFs: %s\n", err_str(ret).c_str());
      return ret;
    }
    // Without this reset the filter would stay in its end state and refuse the packets of the next
    // loop.
    av_bsf_flush(ds->bsf);
  }
  return 0;
}

// ---- The read loop ------------------------------------------------------------------------------

int demux_loop_rewind(TDemuxer* d, TTimestamp end_pts)
{
  MEDIORA_ASSERT_NODE_THREAD(d->sch, SCH_DSTREAM(d->f.index, 0));
  AVFormatContext* is = d->f.ctx;
  demux_stamp(d);
  int ret = avformat_seek_file(is, -1, INT64_MIN, is->start_time, is->start_time, 0);
  if (ret < 0) return ret;

  // The later of the two ends counts, so the next pass does not overlap audio that has already
  // been decoded.
  if (end_pts.ts != AV_NOPTS_VALUE &&
      (d->max_pts.ts == AV_NOPTS_VALUE || av_compare_ts(d->max_pts.ts, d->max_pts.tb, end_pts.ts, end_pts.tb) < 0))
    d->max_pts = end_pts;
  if (d->max_pts.ts != AV_NOPTS_VALUE) {
    const int64_t min_pts = d->min_pts.ts == AV_NOPTS_VALUE ? 0 : d->min_pts.ts;
    // If the first pass runs from 0 to 10 s, the second is shifted by 10 s and ends at 20 s; the
    // duration is then 20 s, the shift of the third.
    d->duration.ts = d->max_pts.ts - av_rescale_q(min_pts, d->min_pts.tb, d->max_pts.tb);
  }
  d->duration.tb = d->max_pts.tb;
  // A positive count runs down to 0, which ends the looping in demux_read_end; -1 is left alone
  // and so repeats without end.
  if (d->loop > 0) d->loop--;
  return ret;
}

// Warns once about each stream that turned up while reading. The read loop also calls this for
// known streams it drops, which leave at the first test because their index is below
// nb_streams_warn.
void demux_warn_new_stream(TDemuxer* d, const AVPacket* pkt)
{
  if (pkt->stream_index < d->nb_streams_warn) return;
  const AVStream* st = d->f.ctx->streams[pkt->stream_index];
  av_log(d, AV_LOG_WARNING, "New %s stream with index %d at pos:%s and DTS:%ss\n",
         av_get_media_type_string(st->codecpar->codec_type), pkt->stream_index, std::to_string(pkt->pos).c_str(),
         ts_time_str(pkt->dts, st->time_base).c_str());
  d->nb_streams_warn = pkt->stream_index + 1;
}

// Marks programs without a claimed stream as discarded, so that the demuxer can skip them. It must
// run after all claims are made, that is, once the scheduler has started the thread.
void demux_drop_idle_programs(TDemuxer* d)
{
  AVFormatContext* ctx = d->f.ctx;
  for (unsigned j = 0; j < ctx->nb_programs; j++) {
    AVProgram* p = ctx->programs[j];
    AVDiscard discard = AVDISCARD_ALL;
    for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
      const unsigned idx = p->stream_index[k];
      // A program can list streams that have no record here; the index is checked before the array
      // is used.
      if (int(idx) < d->f.nb_streams && !ds_from_ist(d->f.streams[idx])->discard) {
        discard = AVDISCARD_DEFAULT;
        break;
      }
    }
    p->discard = discard;
  }
}

void demux_dump_packet(TDemuxer* d, const AVPacket* pkt)
{
  // Applies to the dump below and ends with the function.
  TLogDeliveryScope queued(false);
  av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, d->Owner->Fdo_hex_dump, d->f.ctx->streams[pkt->stream_index]);
}

bool demux_is_device(const TDemuxer* d)
{
  const AVClass* c = d->f.ctx->iformat->priv_class;
  return c && AV_IS_INPUT_DEVICE(c->category);
}

// A read error or the end of the file: flush the filters and, when the
// input loops, rewind. 0 or more goes on reading.
int demux_read_end(TDemuxer* d, TDemuxThreadContext& dt, int ret)
{
  MEDIORA_ASSERT_NODE_THREAD(d->sch, SCH_DSTREAM(d->f.index, 0));
  if (ret == AVERROR_EOF) {
    ff_log_async(d, AV_LOG_VERBOSE, std::string("EOF while reading input\n"));
  } else {
    ff_log_async(d, AV_LOG_ERROR, "Error during demuxing: " + err_str(ret) + "\n");
    // The reference reads a broken input as far as it can and ends it there.
    // A capture device that fails has lost what it was to record, so the
    // task fails with it.
    if (!d->Owner->Fexit_on_error && !demux_is_device(d)) ret = 0;
  }
  // The filters are flushed after an error too, so that what was read before it still reaches the
  // consumers. The end of the file counts as no error in the merge.
  ret = err_merge(ret == AVERROR_EOF ? 0 : ret, demux_flush_filters(d, dt));
  // Reading ends here unless the input loops and nobody has asked it to stop; a normal end is
  // reported as AVERROR_EOF.
  if (ret < 0 || !d->loop || demux_stopping(d)) return ret < 0 ? ret : AVERROR_EOF;

  // Tell the consumers that the input starts over.
  av_packet_unref(dt.pkt_demux);
  // An index of -1 marks the packet as a message about the whole input. It has just been
  // unreferenced, so its pts is AV_NOPTS_VALUE unless the scheduler fills in an end time.
  dt.pkt_demux->stream_index = -1;
  ret = sch_demux_send(d->sch, d->f.index, dt.pkt_demux, 0);
  if (ret < 0) return ret;
  // After the send the packet carries the answer: the end of the decoded audio, which decoders
  // with DECODER_FLAG_SEND_END_TS supply.
  ret = demux_loop_rewind(d, TTimestamp{dt.pkt_demux->pts, dt.pkt_demux->time_base});
  if (ret >= 0) return ret;
  // A pipe or a source that cannot seek ends after one pass, as a read
  // error does: what was read is kept.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(ret, text, sizeof text) < 0) snprintf(text, sizeof text, "%s", err_str(ret).c_str());
  ff_log_async(d, AV_LOG_ERROR, std::string("Seek to start failed: the input cannot be rewound: ") + text + "\n");
  return d->Owner->Fexit_on_error ? ret : AVERROR_EOF;
}

// Reads until the input ends, all consumers are done, or an error or a stop occurs; it leaves only
// with a negative code, which demuxer_thread translates. A packet still held at that point is
// freed by demux_thread_free.
int demux_read_loop(TDemuxer* d, TDemuxThreadContext& dt)
{
  MEDIORA_ASSERT_NODE_THREAD(d->sch, SCH_DSTREAM(d->f.index, 0));
  TBaseFFmpeg* task = d->Owner;
  AVPacket* pkt = dt.pkt_demux;
  for (;;) {
    // Local files never block, so the interrupt callback alone would not
    // end them.
    if (demux_stopping(d)) return AVERROR_EXIT;
    unsigned send_flags = 0;
    demux_stamp(d);
    int ret = av_read_frame(d->f.ctx, pkt);
    if (ret == AVERROR(EAGAIN)) {
      // Nothing is there yet; a stop must still end this input.
      if (demux_stopping(d)) return AVERROR_EXIT;
      // Waits 10 ms so that a live source with no data does not keep the processor busy.
      demux_sleep(d, 10000);
      continue;
    }
    if (ret < 0) {
      if (demux_stopping(d)) return AVERROR_EXIT;
      // Without a stop, only the read time-out interrupts a read.
      if (ret == AVERROR_EXIT) ret = AVERROR(ETIMEDOUT);
      // A result of 0 or more means that the input was rewound and the loop goes on with the next
      // pass.
      ret = demux_read_end(d, dt, ret);
      if (ret < 0) return ret;
      continue;
    }

    if (task->Fdo_pkt_dump) demux_dump_packet(d, pkt);

    // Streams that appear while reading are not part of the task.
    TDemuxStream* ds = pkt->stream_index < d->f.nb_streams ? ds_from_ist(d->f.streams[pkt->stream_index]) : nullptr;
    // These packets are dropped before any timestamp work, so unclaimed streams influence neither
    // the jump detection nor the loop length.
    if (!ds || ds->discard || ds->finished) {
      demux_warn_new_stream(d, pkt);
      av_packet_unref(pkt);
      continue;
    }

    // A damaged packet is passed on with a warning, since decoders can often use part of it; with
    // exit_on_error it ends the input instead.
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
      char text[64];
      snprintf(text, sizeof(text), "corrupt input packet in stream %d\n", pkt->stream_index);
      ff_log_async(d, task->Fexit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING, std::string(text));
      if (task->Fexit_on_error) {
        av_packet_unref(pkt);
        return AVERROR_INVALIDDATA;
      }
    }

    if ((ret = demux_packet_prepare(d, pkt, send_flags)) < 0) return ret;
    // Both values are read for each packet, so a switch through ifile_set_rate_emu takes effect
    // while reading goes on.
    if (d->readrate.load() || d->rate_emu.load()) demux_rate_throttle(d);
    if ((ret = demux_filter_and_send(d, dt, ds, pkt, send_flags)) < 0) return ret;
  }
}

void demux_thread_free(TDemuxThreadContext& dt)
{
  av_packet_free(&dt.pkt_demux);
  av_packet_free(&dt.pkt_bsf);
}

// If one allocation fails, the other packet may exist; demuxer_thread calls demux_thread_free in
// either case.
int demux_thread_alloc(TDemuxThreadContext& dt)
{
  dt.pkt_demux = av_packet_alloc();
  dt.pkt_bsf = av_packet_alloc();
  return dt.pkt_demux && dt.pkt_bsf ? 0 : AVERROR(ENOMEM);
}

// ---- Totals ---------------------------------------------------------------------------------------

void demux_log_totals(TDemuxer* d)
{
  // Needs the context and the streams with their decoders, so ifile_close calls it before
  // releasing anything.
  TInputFile& f = d->f;
  uint64_t total_packets = 0, total_size = 0;
  av_log(&f, AV_LOG_VERBOSE, "Input file #%d (%s):\n", f.index, f.ctx->url);
  for (int j = 0; j < f.nb_streams; j++) {
    TInputStream* ist = f.streams[j];
    TDemuxStream* ds = ds_from_ist(ist);
    const AVMediaType type = ist->par->codec_type;
    if (ds->discard || type == AVMEDIA_TYPE_ATTACHMENT) continue;
    total_size += ds->data_size;
    total_packets += ds->nb_packets;
    av_log(&f, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", f.index, j, av_get_media_type_string(type));
    av_log(&f, AV_LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ds->nb_packets, ds->data_size);
    if (ds->decoding_needed && ist->decoder) {
      av_log(&f, AV_LOG_VERBOSE, "%" PRIu64 " frames decoded; %" PRIu64 " decode errors",
             ist->decoder->frames_decoded, ist->decoder->decode_errors);
      if (type == AVMEDIA_TYPE_AUDIO)
        av_log(&f, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ist->decoder->samples_decoded);
      av_log(&f, AV_LOG_VERBOSE, "; ");
    }
    av_log(&f, AV_LOG_VERBOSE, "\n");
  }
  av_log(&f, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n", total_packets,
         total_size);
}

// The decoder of a stream, created on its first claim for decoding.
int ist_open_decoder(TBaseFFmpeg* task, TDemuxer* d, TDemuxStream* ds)
{
  TInputStream* ist = &ds->ist;
  const bool is_audio = ist->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  // Formats without timestamps deliver values of no use to the decoder, unless arrival times were
  // asked for as timestamps.
  bool is_unreliable = d->f.ctx->iformat->flags & AVFMT_NOTIMESTAMPS;
  int64_t use_wallclock_as_timestamps = 0;
  int ret = av_opt_get_int(d->f.ctx, "use_wallclock_as_timestamps", 0, &use_wallclock_as_timestamps);
  if (ret < 0) return ret;
  if (use_wallclock_as_timestamps) is_unreliable = false;

  // The flags must be complete before dec_init. Only audio of a looping input reports its end
  // timestamp, as its true length is known only after decoding.
  ds->dec_opts.flags |= (ist->fix_sub_duration ? DECODER_FLAG_FIX_SUB_DURATION : 0) |
                        (is_unreliable ? DECODER_FLAG_TS_UNRELIABLE : 0) |
                        (d->loop && is_audio ? DECODER_FLAG_SEND_END_TS : 0);
  if (ist->framerate.num) {
    ds->dec_opts.flags |= DECODER_FLAG_FRAMERATE_FORCED;
    ds->dec_opts.framerate = ist->framerate;
  } else {
    ds->dec_opts.framerate = ist->st->avg_frame_rate;
  }

  if (ist->avdec->id == AV_CODEC_ID_DVB_SUBTITLE && (ds->decoding_needed & DECODING_FOR_OST)) {
    // Added only when an output takes the subtitles; DONT_OVERWRITE keeps a value the user set.
    av_dict_set(&ds->decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
    if (ds->decoding_needed & DECODING_FOR_FILTER)
      av_log(ist, AV_LOG_WARNING,
             "Warning using DVB subtitles for filtering and output at the same time is not fully supported, also "
             "see -compute_edt [0or1]\n");
  }

  snprintf(ds->dec_name, sizeof(ds->dec_name), "%d:%d", d->f.index, ist->index);
  ds->dec_opts.name = ds->dec_name;
  ds->dec_opts.codec = ist->avdec;
  ds->dec_opts.par = ist->par;
  ds->dec_opts.log_parent = ist;
  // The side data stays owned by the stream; options such as the display matrix have already been
  // added to it by ist_add.
  ds->dec_opts.coded_side_data = ist->st->side_data;
  ds->dec_opts.nb_coded_side_data = ist->st->nb_side_data;

  ds->decoded_params = av_frame_alloc();
  if (!ds->decoded_params) return AVERROR(ENOMEM);

  // The result is the decoder's scheduler index, which the link between stream and decoder below
  // needs.
  ret = dec_init(task, &ist->decoder, d->sch, ds->decoded_params, &ds->dec_opts, &ds->decoder_opts);
  if (ret < 0) return ret;
  ds->sch_idx_dec = ret;
  ret = sch_connect(d->sch, SCH_DSTREAM(d->f.index, ds->sch_idx_stream), SCH_DEC_IN(ds->sch_idx_dec));
  if (ret < 0) return ret;
  // Set only for a decoder that is really connected, because demux_ts_adjust then relies on the
  // end time that audio decoding reports.
  d->have_audio_dec |= is_audio;
  return 0;
}

} // namespace

// ---- Public entry points ------------------------------------------------------------------------

int ifile_open(TBaseFFmpeg* task, TOptionsContext* o, const char* filename, TScheduler* sch)
{
  TDemuxer* d = demux_alloc(task);
  if (!d) return AVERROR(ENOMEM);
  // Later calls use f.index as the scheduler's number for this input, so inputs must be registered
  // in the same order as they enter the task's list.
  int ret = sch_add_demux(sch, demuxer_thread, d);
  if (ret < 0) return ret;
  d->sch = sch;

  ret = ifile_open_steps(task, d, o, filename);
  // Nothing reads until the demuxer thread runs.
  d->last_read.store(IO_IDLE);
  return ret;
}

// Runs one input from start to end on its own thread. When it starts, opening and all claims must
// be finished, as it reads the stream records without locks.
int demuxer_thread(void* arg)
{
  TDemuxer* d = static_cast<TDemuxer*>(arg);
  TTaskThreadScope scope(d->Owner);
  TDemuxThreadContext dt;
  int ret = demux_thread_alloc(dt);
  if (ret >= 0) {
    char name[16];
    snprintf(name, sizeof(name), "dmx%d:%s", d->f.index, d->f.ctx->iformat->name);
    w32_thread_setname(name);

    demux_drop_idle_programs(d);
    d->read_started = 1;
    // Taken right before the first read, so the time between opening and starting does not count
    // as lag.
    d->wallclock_start = av_gettime_relative() - d->Owner->FTotalPauseTime.load();
    ret = demux_read_loop(d, dt);
  }
  d->last_read.store(IO_IDLE);
  // The end of the input, consumers that are all done and a requested stop are normal ends; only
  // other errors reach the scheduler.
  if (ret == AVERROR_EOF || ret == AVERROR_EXIT) ret = 0;
  demux_thread_free(dt);
  return ret;
}

int ist_use(TBaseFFmpeg* task, PInputStream ist, int decoding_needed, const TViewSpecifier* vs,
            TSchedulerNode* src)
{
  // Claims a stream for copying (decoding_needed 0) or decoding and gives in *src the scheduler
  // output to connect to. It may be called several times for one stream: registration and the
  // decoder are created once and shared.
  TDemuxer* d = demuxer_from_ifile(ist->file_);
  TDemuxStream* ds = ds_from_ist(ist);

  if (ist->user_set_discard == AVDISCARD_ALL) {
    av_log(ist, AV_LOG_ERROR, "Cannot %s a disabled input stream\n", decoding_needed ? "decode" : "streamcopy");
    return AVERROR(EINVAL);
  }
  // This is where a missing decoder, which choose_decoder let pass, becomes an error.
  if (decoding_needed && !ist->avdec) {
    av_log(ist, AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
           avcodec_get_name(ist->par->codec_id));
    return AVERROR(EINVAL);
  }

  if (ds->sch_idx_stream < 0) {
    int ret = sch_add_demux_stream(d->sch, d->f.index);
    if (ret < 0) return ret;
    ds->sch_idx_stream = ret;
  }
  // Counts the stream only on its first claim; a second count would keep nb_streams_finished from
  // ever reaching the total.
  if (ds->discard) {
    ds->discard = 0;
    d->nb_streams_used++;
  }
  ist->st->discard = AVDiscard(ist->user_set_discard);
  ds->decoding_needed |= decoding_needed;
  ds->streamcopy_needed |= !decoding_needed;

  if (decoding_needed && ds->sch_idx_dec < 0) {
    int ret = ist_open_decoder(task, d, ds);
    if (ret < 0) return ret;
  }

  // Video can have several views, each with its own decoder output, so the decoder picks the
  // output. Other media have output 0.
  if (decoding_needed && ist->par->codec_type == AVMEDIA_TYPE_VIDEO) return dec_request_view(ist->decoder, vs, src);
  *src = decoding_needed ? SCH_DEC_OUT(ds->sch_idx_dec, 0) : SCH_DSTREAM(d->f.index, ds->sch_idx_stream);
  return 0;
}

int ist_filter_add(TBaseFFmpeg* task, PInputStream ist, PInputFilter ifilter, TSchedulerNode* src,
                   TInputFilterOptions* opts, const TViewSpecifier* vs, int is_simple)
{
  TDemuxer* d = demuxer_from_ifile(ist->file_);
  TDemuxStream* ds = ds_from_ist(ist);
  // Claims the stream with its decoder first, since decoded_params and dec_name, used below, are
  // filled in there.
  int ret = ist_use(task, ist, is_simple ? DECODING_FOR_OST : DECODING_FOR_FILTER, vs, src);
  if (ret < 0) return ret;
  if (!append_ptr(ist->filters, ist->nb_filters, ifilter)) return AVERROR(ENOMEM);

  if (ist->par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // A rate the user forced is binding and marks the input as constant frame rate.
    if (ist->framerate.num > 0 && ist->framerate.den > 0) {
      opts->framerate = ist->framerate;
      opts->flags |= IFILTER_FLAG_CFR;
    } else {
      opts->framerate = av_guess_frame_rate(d->f.ctx, ist->st, nullptr);
    }
    // Container cropping is side data this library version does not know.
  } else if (ist->par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    // The canvas: the stream's own size, else the largest video of the input.
    opts->sub2video_width = ist->par->width;
    opts->sub2video_height = ist->par->height;
    if (!(opts->sub2video_width && opts->sub2video_height))
      for (int j = 0; j < d->f.nb_streams; j++) {
        const AVCodecParameters* par1 = d->f.streams[j]->par;
        if (par1->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        // Width and height are maximised separately: videos of 1280x720 and 640x1080 give a canvas
        // of 1280x1080.
        opts->sub2video_width = std::max(opts->sub2video_width, par1->width);
        opts->sub2video_height = std::max(opts->sub2video_height, par1->height);
      }
    // With no video to go by, at least 720x576 is used; a dimension that is already larger is
    // kept.
    if (!(opts->sub2video_width && opts->sub2video_height)) {
      opts->sub2video_width = std::max(opts->sub2video_width, 720);
      opts->sub2video_height = std::max(opts->sub2video_height, 576);
    }
    // One packet serves all subtitle streams of the input. Allocating it here also switches
    // demux_send_heartbeats on.
    if (!d->pkt_heartbeat && !(d->pkt_heartbeat = av_packet_alloc())) return AVERROR(ENOMEM);
    ds->have_sub2video = 1;
  }

  // The fallback frame describes the input to a graph that must be configured before a frame has
  // arrived, so it needs the properties as well as format, size and layout.
  if (opts->fallback) {
    if ((ret = av_frame_copy_props(opts->fallback, ds->decoded_params)) < 0) return ret;
    opts->fallback->format = ds->decoded_params->format;
    opts->fallback->width = ds->decoded_params->width;
    opts->fallback->height = ds->decoded_params->height;
    if ((ret = av_channel_layout_copy(&opts->fallback->ch_layout, &ds->decoded_params->ch_layout)) < 0) return ret;
  }

  // Where the requested start lies on the shifted time line: 0 normally, because ts_offset has
  // moved it there. With copy_ts, -ss 10 and a file start of 1.4 s give 11.4 s.
  int64_t tsoffset = 0;
  if (task->Fcopy_ts) {
    tsoffset = d->f.start_time == AV_NOPTS_VALUE ? 0 : d->f.start_time;
    if (!task->Fstart_at_zero && d->f.ctx->start_time != AV_NOPTS_VALUE) tsoffset += d->f.ctx->start_time;
  }
  // The seek lands at or before the target, so the filter cuts off the rest. Without -ss or
  // without accurate seeking nothing is trimmed at the start.
  opts->trim_start_us = d->f.start_time == AV_NOPTS_VALUE || !d->accurate_seek ? AV_NOPTS_VALUE : tsoffset;
  opts->trim_end_us = d->recording_time;

  opts->name = reinterpret_cast<uint8_t*>(av_strdup(ds->dec_name));
  if (!opts->name) return AVERROR(ENOMEM);
  opts->flags |= (ds->autorotate ? IFILTER_FLAG_AUTOROTATE : 0) | (ds->reinit_filters ? IFILTER_FLAG_REINIT : 0) |
                 (ds->drop_changed ? IFILTER_FLAG_DROPCHANGED : 0);
  return 0;
}

// The first stream of the type, over all inputs, that is neither claimed nor disabled; null if
// there is none. A stream whose set-up failed has no par yet and is passed by.
PInputStream ist_find_unused(TBaseFFmpeg* task, AVMediaType type)
{
  for (PInputStream ist = ist_iter(task, nullptr); ist; ist = ist_iter(task, ist)) {
    const TDemuxStream* ds = ds_from_ist(ist);
    if (ist->par && ist->par->codec_type == type && ds->discard && ist->user_set_discard != AVDISCARD_ALL)
      return ist;
  }
  return nullptr;
}

// Releases an input, also one whose opening failed halfway, so each part may still be null. The
// demuxer thread must have ended. The order is totals, streams, format context, its I/O context,
// the memory handle, then the record itself.
void ifile_close(PInputFile* pf)
{
  if (!*pf) return;
  TDemuxer* d = demuxer_from_ifile(*pf);
  TInputFile& f = d->f;
  if (d->read_started && f.ctx) demux_log_totals(d);

  for (int i = 0; i < f.nb_streams; i++) ist_free(&f.streams[i]);
  av_freep(&f.streams);
  for (int i = 0; i < f.nb_stream_groups; i++) istg_free(&f.stream_groups[i]);
  av_freep(&f.stream_groups);

  // The library leaves an I/O context of ours alone; it goes after the
  // context that reads from it, also when opening never got that far.
  avformat_close_input(&f.ctx);
  if (d->memory_pb) {
    // avio_context_free does not free the buffer, and the library may have replaced it since
    // opening, so the current pointer is the one to free.
    av_freep(&d->memory_pb->buffer);
    avio_context_free(&d->memory_pb);
  }
  if (f.memory_handle) memory_close(f.memory_handle);

  av_packet_free(&d->pkt_heartbeat);
  free_record(d);
  *pf = nullptr;
}

// Switches real-time reading while the demuxer thread runs. The rate fields are atomics that the
// throttle reads separately, so the catch-up rate is stored before the read rate that makes it
// matter.
void ifile_set_rate_emu(PInputFile f, int on)
{
  TDemuxer* d = demuxer_from_ifile(f);
  if (!on) d->rate_emu_last_pts = ifile_current_dts(f);
  // An input opened at full speed has no catch-up rate yet; without one a
  // lag would hold it where it fell behind.
  if (on && d->readrate_catchup.load() == 0.0f) d->readrate_catchup = 1.05f;
  d->readrate = on ? 1.0f : 0.0f;
  d->rate_emu = on ? 1 : 0;
}

// The dts of the first stream that has one, in stream order, not the largest; AV_NOPTS_VALUE
// before the first packet. Callable from other threads, since dts is atomic.
int64_t ifile_current_dts(PInputFile f)
{
  for (int i = 0; i < f->nb_streams; i++) {
    const int64_t dts = ds_from_ist(f->streams[i])->dts.load();
    if (dts != AV_NOPTS_VALUE) return dts;
  }
  return AV_NOPTS_VALUE;
}

int64_t ifile_rate_emu_last_pts(PInputFile f) { return demuxer_from_ifile(f)->rate_emu_last_pts.load(); }

// Only raises the flags and does not wait. Each demuxer thread notices at its next loop turn,
// sleep slice or interrupt callback and then ends normally.
void ifile_stop_reading(TBaseFFmpeg* task)
{
  for (int i = 0; i < task->Fnb_input_files; i++)
    if (task->Finput_files[i]) demuxer_from_ifile(task->Finput_files[i])->stop_reading.store(1);
}

void ifile_end_memory_streams(TBaseFFmpeg* task)
{
  for (int i = 0; i < task->Fnb_input_files; i++) {
    TInputFile* f = task->Finput_files[i];
    if (!f || !f->memory_handle) continue;
    // Nothing reads the context any more; its callbacks lose their handle.
    if (f->ctx && f->ctx->pb) f->ctx->pb->opaque = nullptr;
    memory_close(f->memory_handle);
  }
}

// Tells a time-out from other ends after the fact: AVERROR(ETIMEDOUT) if any input ran into its
// limit, else 0.
int ifile_read_timeouts(TBaseFFmpeg* task)
{
  for (int i = 0; i < task->Fnb_input_files; i++)
    if (task->Finput_files[i] && demuxer_from_ifile(task->Finput_files[i])->timed_out.load()) return AVERROR(ETIMEDOUT);
  return 0;
}

// Checks each part of a path for a name that Windows reserves for devices, without regard to case
// or extension, so "nul.txt" and "logs/Com7" both match.
bool name_is_reserved_device(const char* name)
{
  static const char* const reserved[] = {"AUX", "CON", "NUL", "PRN", "COM1", "LPT1"};
  const char* p = name;
  for (;;) {
    const char* end = p + strcspn(p, "/");
    char part[6] = {0};
    size_t n = 0;
    // Five characters are enough: a longer name fills the buffer and no longer equals a reserved
    // one. "COM10" therefore does not match, nor does "console", which is cut to "conso".
    for (const char* c = p; c < end && *c != '.' && n < 5; c++) part[n++] = *c;
    // COM1 to COM9 and LPT1 to LPT9 are all reserved.
    for (size_t i = 0; i < n; i++)
      if (part[i] >= '1' && part[i] <= '9') {
        // Only the first such digit is changed, so "COM7" becomes "COM1" and two table entries
        // cover both families.
        part[i] = '1';
        break;
      }
    for (const char* r : reserved)
      if (!av_strcasecmp(part, r)) return true;
    if (!*end) return false;
    p = end + 1;
  }
}

// Accepts names of ASCII letters, digits, '_' and '-', with dots inside a part. component_start is
// true at the beginning and after each '/', where a dot or another '/' is refused, so "..",
// ".profile", "/etc" and "a//b" fail while "a.b" passes. Reserved device names, null and empty
// names fail as well.
bool attachment_name_is_safe(const char* name, bool allow_subdirs)
{
  if (!name || !*name || name_is_reserved_device(name)) return false;
  bool component_start = true;
  for (const char* c = name; *c; c++) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
        ch == '-') {
      component_start = false;
    } else if (ch == '.' && !component_start) {
    } else if (ch == '/' && allow_subdirs && !component_start) {
      component_start = true;
    } else {
      return false;
    }
  }
  // A name that ends in '/' has no last part and is refused.
  return !component_start;
}

} // namespace Mediora
