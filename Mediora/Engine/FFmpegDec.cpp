/*
 * Runs one decoder as a node of the scheduler: packets arrive on the decoder's own thread, pass
 * through libavcodec, and leave as frames with repaired timestamps, stream side data and any hook
 * edits. dec_init allocates, registers and opens in one call, while dec_create registers first and
 * leaves the opening to the thread, which takes the parameters from an encoder's first packet. The
 * thread loop hands packets to dec_decode, which splits into a subtitle path and an audio/video
 * path, and finishes with an end timestamp and an error-rate check. The stages share one
 * TDecoderPriv, whose last_frame_* fields carry timing from one frame to the next, so frames have
 * to pass through in output order.
 */
#include "Mediora/Engine/FFmpegDec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegEnc.h"
#include "Mediora/Engine/FFmpegHW.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Runtime/w32pthreads.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;

namespace {

// A decoder whose error rate is above the task's budget ends with this
// (print_error names it).
constexpr int FFMPEG_ERROR_RATE_EXCEEDED = FFERRTAG('E', 'R', 'E', 'D');
// Frames that the engine's queues may hold beyond what the decoder keeps.
constexpr int DEFAULT_FRAME_THREAD_QUEUE_SIZE = 2;
// At most one scheduler output per bit of a view's output mask.
constexpr int MAX_VIEWS = 32;

// One view asked of the decoder and the scheduler output that carries it. A repeated request for
// the same view is answered from this record instead of opening another output.
struct TViewRequest {
  TViewSpecifier vs;
  unsigned out_idx;
};

// What dec_create keeps until the first packet arrives: a copy of the codec options and the
// decoder chosen by name. A null codec means dec_open_loopback looks one up from the encoder's
// codec id.
struct TStandaloneInit {
  AVDictionary* opts;
  const AVCodec* codec;
};

// The state behind a public PDecoder. The memory comes from av_mallocz plus placement new, so it
// must end in dec_free_record and not in delete; the pointers it owns are released in dec_free.
struct TDecoderPriv {
  FFmpegHeader::TDecoder dec;        // first: a TDecoder* is a TDecoderPriv*

  AVCodecContext* dec_ctx = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* frame_tmp_ref = nullptr;  // a second reference for one frame sent to several outputs
  AVPacket* pkt = nullptr;
  // Replaces the aspect ratio of video frames when its numerator is not zero; 0/1 leaves the
  // frame's own value.
  AVRational sar_override{0, 1};
  AVRational framerate_in{0, 1};
  int flags = 0;
  // The cropping setting that dec_open takes away from the codec; video_frame_process acts on it.
  int apply_cropping = 0;
  // Set by dec_get_format once a hardware format is picked. It stays NONE under software decoding,
  // and then no decoded picture matches it and nothing is downloaded.
  AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
  THWAccelID hwaccel_id = HWACCEL_NONE;
  // With automatic selection this is filled in when a device is found; dec_get_format accepts just
  // the hardware formats of this type.
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  // The format in which hardware pictures leave the decoder. Equal to the hardware format it keeps
  // them on the device; NONE lets libavutil choose the download format.
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
  // Timestamp history of the output, in last_frame_tb.
  int64_t last_frame_pts = AV_NOPTS_VALUE;
  // Added to last_frame_pts it predicts the next timestamp, and at the end of input it gives the
  // end time of the stream.
  int64_t last_frame_duration_est = 0;
  // The denominator starts at 1, so for audio the first common time base comes out as exactly
  // 1/sample_rate.
  AVRational last_frame_tb{1, 1};
  // Running state of av_rescale_delta for audio; AV_NOPTS_VALUE makes the next conversion start
  // afresh.
  int64_t last_filter_in_rescale_delta = AV_NOPTS_VALUE;
  int last_frame_sample_rate = 0;
  // Slot 0 holds the subtitle that waits for its successor, slot 1 the one just released. Both are
  // allocated only for subtitle decoders with DECODER_FLAG_FIX_SUB_DURATION.
  AVFrame* sub_prev[2] = {nullptr, nullptr};
  AVFrame* sub_heartbeat = nullptr;
  TScheduler* sch = nullptr;
  unsigned sch_idx = 0;
  int index = -1;                    // among the task's stand-alone decoders
  void* log_parent = nullptr;
  char log_name[32] = {0};
  char* parent_name = nullptr;
  // Set when the caller passed view_ids. dec_request_view then hands out output 0 and refuses
  // explicit view specifiers.
  int multiview_user_config = 0;
  TViewRequest* views_requested = nullptr;
  int nb_views_requested = 0;
  TStandaloneInit standalone_init{};
  TBaseFFmpeg* Owner = nullptr;

  // Per-packet side records through the codec (this library version
  // cannot pass a packet's opaque_ref on to its frames).
  TOpaqueCarrier* carrier = nullptr;
  // The stream's own side data, attached to frames that lack it; the kinds
  // in prefer_packet replace what the bitstream says.
  AVFrameSideData** stream_side_data = nullptr;
  int nb_stream_side_data = 0;
  AVDictionary* prefer_packet = nullptr;  // frame side-data type names
};

// The thread's working frame and packet, reused on each turn of the loop and freed at the end of
// decoder_thread.
struct TDecThreadContext {
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
};

// The cast holds only while dec stays the first member of TDecoderPriv.
TDecoderPriv* dp_from_dec(FFmpegHeader::PDecoder d) { return reinterpret_cast<TDecoderPriv*>(d); }

// ---- Logging ----------------------------------------------------------------------

const char* dec_item_name(void* obj) { return static_cast<TDecoderPriv*>(obj)->log_name; }
AVClassCategory dec_category(void*) { return AV_CLASS_CATEGORY_DECODER; }

// The item name is read from log_name at each message, so the log prefix follows when dec_create
// or dec_open rewrites that buffer. The parent offset lets av_log print the context in log_parent
// as well.
constexpr AVClass make_dec_class()
{
  AVClass c{};
  c.class_name = "Decoder";
  c.item_name = dec_item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  c.parent_log_context_offset = offsetof(TDecoderPriv, log_parent);
  c.category = AV_CLASS_CATEGORY_DECODER;
  c.get_category = dec_category;
  return c;
}
const AVClass dec_class = make_dec_class();

std::string err_str(int err) { return print_error(err); }

// A status line of the decoder thread, which must never wait for the GUI
// thread while it logs.
void dec_log_async(TDecoderPriv* dp, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The text is formatted here and handed over as a string, so the caller's arguments need not
// outlive the call. vsnprintf cuts anything beyond 511 characters.
void dec_log_async(TDecoderPriv* dp, int level, const char* fmt, ...)
{
  char text[512];
  va_list vl;
  va_start(vl, fmt);
  vsnprintf(text, sizeof(text), fmt, vl);
  va_end(vl);
  ff_log_async(dp, level, std::string(text));
}

// ---- Frame side data ----------------------------------------------------------------

int frame_add_side_data(AVFrame* frame, const AVFrameSideData* src)
{
  // The payload is copied into a buffer of the frame's own, so src stays with its owner and can be
  // attached to the next frame too.
  AVFrameSideData* sd = av_frame_new_side_data(frame, src->type, src->size);
  if (!sd) return AVERROR(ENOMEM);
  if (src->size) memcpy(sd->data, src->data, src->size);
  return 0;
}

// What later decoders take from the codec parameters: the stream's global
// side data on every frame.
int dec_attach_stream_side_data(TDecoderPriv* dp, AVFrame* frame)
{
  for (int i = 0; i < dp->nb_stream_side_data; i++) {
    const AVFrameSideData* sd = dp->stream_side_data[i];
    const char* name = av_frame_side_data_name(sd->type);
    // A side-data type for which libavutil has no name can't be preferred, so the bitstream's
    // entry of that type stays.
    const bool prefer = name && av_dict_get(dp->prefer_packet, name, nullptr, 0);
    // The bitstream's entry wins by default. For a preferred kind it is removed before the
    // stream's entry goes in, so the frame doesn't end up with two entries of one type.
    if (av_frame_get_side_data(frame, sd->type)) {
      if (!prefer) continue;
      av_frame_remove_side_data(frame, sd->type);
    }
    int ret = frame_add_side_data(frame, sd);
    if (ret < 0) return ret;
  }
  return 0;
}

// The names of "side_data_prefer_packet" (which this library version's
// decoders do not know) become the decoder's own list.
int dec_take_prefer_packet(TDecoderPriv* dp, AVDictionary** dec_opts)
{
  const AVDictionaryEntry* e = av_dict_get(*dec_opts, "side_data_prefer_packet", nullptr, 0);
  if (!e) return 0;
  // The option's spellings are mapped to libavutil's type names, because
  // dec_attach_stream_side_data looks kinds up under av_frame_side_data_name.
  static const struct {
    const char* option;
    AVFrameSideDataType type;
  } kinds[] = {
      {"displaymatrix", AV_FRAME_DATA_DISPLAYMATRIX},
      {"mastering_display_metadata", AV_FRAME_DATA_MASTERING_DISPLAY_METADATA},
      {"content_light_level", AV_FRAME_DATA_CONTENT_LIGHT_LEVEL},
  };
  std::string list = e->value;
  // Splits at commas. For "displaymatrix,content_light_level" (33 characters) the first item is 0
  // to 13, the second 14 to 33, and pos then becomes 34, which ends the loop. Empty items, as
  // after a trailing comma, are skipped, while an unknown name is an error.
  for (size_t pos = 0; pos <= list.size();) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(pos, end - pos);
    bool known = false;
    for (const auto& k : kinds)
      if (item == k.option) {
        known = true;
        int ret = av_dict_set(&dp->prefer_packet, av_frame_side_data_name(k.type), "1", 0);
        if (ret < 0) return ret;
      }
    if (!known && !item.empty()) {
      av_log(dp, AV_LOG_ERROR, "Unknown side data type '%s' in side_data_prefer_packet\n", item.c_str());
      return AVERROR(EINVAL);
    }
    pos = end + 1;
  }
  // A null value deletes the entry. It has to be gone before dec_open applies the dictionary to
  // the codec, which has no such option.
  return av_dict_set(dec_opts, "side_data_prefer_packet", nullptr, 0);
}

// ---- Hardware ------------------------------------------------------------------------

int hwaccel_retrieve_data(TDecoderPriv* dp, AVFrame* input)
{
  // Already in the wanted format, which includes the case where pictures are meant to stay on the
  // device.
  if (input->format == dp->hwaccel_output_format) return 0;
  AVFrame* output = av_frame_alloc();
  if (!output) return AVERROR(ENOMEM);
  output->format = dp->hwaccel_output_format;
  int err = av_hwframe_transfer_data(output, input, 0);
  if (err < 0) {
    av_log(dp->dec_ctx, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", err);
  } else if ((err = av_frame_copy_props(output, input)) >= 0) {
    // Timestamps and side data were copied first because the transfer moves just the picture. The
    // result then takes the place of input, so the caller goes on with the same AVFrame.
    av_frame_unref(input);
    av_frame_move_ref(input, output);
  }
  // After the move this frees an empty shell, after a failure the unused output; input is left as
  // it was in the failing case.
  av_frame_free(&output);
  return err;
}

// Returns the first device the task already has among the types the codec supports, in the codec's
// order, or null. It creates nothing.
PHWDevice hw_device_match_by_codec(TBaseFFmpeg* task, const AVCodec* codec)
{
  for (int i = 0;; i++) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (!config) return nullptr;
    // The device reaches the codec through hw_device_ctx, so configurations that can't take one
    // are of no use here.
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
    if (PHWDevice dev = hw_device_get_by_type(task, config->device_type)) return dev;
  }
}

// "auto": an existing device of a type the codec can use, else a new one.
PHWDevice hw_device_auto(TDecoderPriv* dp, const AVCodec* codec, const char* hwaccel_device)
{
  TBaseFFmpeg* task = dp->Owner;
  PHWDevice dev = nullptr;
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  for (int i = 0; !dev; i++) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (!config) break;
    type = config->device_type;
    if ((dev = hw_device_get_by_type(task, type)))
      av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
             av_hwdevice_get_type_name(type), dev->name);
  }
  // No existing device fits, so each type is tried in the codec's order. A type that fails to
  // initialise isn't an error; the next one gets its turn.
  for (int i = 0; !dev; i++) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (!config) break;
    type = config->device_type;
    if (hw_device_init_from_type(task, type, hwaccel_device, &dev) < 0) continue;
    if (hwaccel_device)
      av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
             av_hwdevice_get_type_name(type), hwaccel_device);
    else
      av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
             av_hwdevice_get_type_name(type));
  }
  // Both loops stop as soon as dev is set, so type still belongs to the device that was found.
  if (dev) dp->hwaccel_device_type = type;
  return dev;
}

// Picks the device from the given name, the requested acceleration and the devices the task
// already has, then gives it to the codec context. It returns 0 without a device where software
// decoding is acceptable; an explicitly requested type that can't be had is an error. It must run
// before avcodec_open2, since the codec looks at hw_device_ctx when opening.
int dec_hw_setup(TDecoderPriv* dp, const AVCodec* codec, const char* hwaccel_device)
{
  TBaseFFmpeg* task = dp->Owner;
  PHWDevice dev = nullptr;
  int err = 0;
  bool auto_device = false;

  if (hwaccel_device) {
    dev = hw_device_get_by_name(task, hwaccel_device);
    // The name isn't a device of the task, so it is used as a description for creating one: of any
    // suitable type for automatic selection, of the requested type otherwise.
    if (!dev) {
      if (dp->hwaccel_id == HWACCEL_AUTO)
        auto_device = true;
      else if (dp->hwaccel_id == HWACCEL_GENERIC)
        err = hw_device_init_from_type(task, dp->hwaccel_device_type, hwaccel_device, &dev);
      else
        return 0;   // no hardware decoding asked for
    } else if (dp->hwaccel_id == HWACCEL_AUTO) {
      // Automatic selection adopts the type of the named device; without this dec_get_format would
      // turn down its pixel formats.
      dp->hwaccel_device_type = dev->type_;
    } else if (dp->hwaccel_device_type != dev->type_) {
      av_log(dp, AV_LOG_ERROR,
             "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with hwaccel %s.\n",
             dev->name, av_hwdevice_get_type_name(dev->type_), av_hwdevice_get_type_name(dp->hwaccel_device_type));
      return AVERROR(EINVAL);
    }
  } else if (dp->hwaccel_id == HWACCEL_AUTO) {
    auto_device = true;
  } else if (dp->hwaccel_id == HWACCEL_GENERIC) {
    dev = hw_device_get_by_type(task, dp->hwaccel_device_type);
    // The device of "-qsv_device" when "-init_hw_device qsv" made a second one.
    if (!dev && dp->hwaccel_device_type == AV_HWDEVICE_TYPE_QSV) dev = hw_device_get_by_name(task, "__qsv_device");
    if (!dev) err = hw_device_init_from_type(task, dp->hwaccel_device_type, nullptr, &dev);
  } else {
    // Without hardware decoding a device is used only when the task has one
    // the codec can take.
    dev = hw_device_match_by_codec(task, codec);
    if (!dev) return 0;
  }

  if (auto_device) {
    // The codec has no hardware configuration at all, so there is nothing to search for and no
    // message about it.
    if (!avcodec_get_hw_config(codec, 0)) return 0;
    dev = hw_device_auto(dp, codec, hwaccel_device);
    if (!dev) {
      av_log(dp, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
      // From here on dec_get_format skips the hardware formats and takes the first software one.
      dp->hwaccel_id = HWACCEL_NONE;
      return 0;
    }
  }
  if (!dev) {
    av_log(dp, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
           av_hwdevice_get_type_name(dp->hwaccel_device_type), codec->name);
    return err;
  }
  // The codec context gets a reference of its own, released together with the context in dec_free.
  dp->dec_ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
  return dp->dec_ctx->hw_device_ctx ? 0 : AVERROR(ENOMEM);
}

// This library version decodes no multi-view video: only the base view
// (or whatever the decoder gives) can be asked for.
bool view_is_base(const TViewSpecifier& vs)
{
  return vs.type_ == VIEW_SPECIFIER_TYPE_NONE || (vs.type_ == VIEW_SPECIFIER_TYPE_IDX && vs.val == 0);
}

// Called by libavcodec with the formats it offers, best first and ended by NONE. The first
// software format is taken; a hardware format is taken only if the codec has a matching
// configuration for the chosen device type. With {CUDA, NV12, NONE} and no acceleration requested,
// config stays null for CUDA and NV12 is returned. If nothing fits, the terminator itself is
// returned, which libavcodec treats as failure.
AVPixelFormat dec_get_format(AVCodecContext* s, const AVPixelFormat* pix_fmts)
{
  auto* dp = static_cast<TDecoderPriv*>(s->opaque);
  const AVPixelFormat* p;
  for (p = pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*p);
    if (!(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) break;
    const AVCodecHWConfig* config = nullptr;
    // Leaves config at the entry that matches this format, or null when the list runs out or no
    // acceleration was asked for.
    if (dp->hwaccel_id == HWACCEL_GENERIC || dp->hwaccel_id == HWACCEL_AUTO)
      for (int i = 0;; i++) {
        config = avcodec_get_hw_config(s->codec, i);
        if (!config) break;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
        if (config->pix_fmt == *p) break;
      }
    if (config && config->device_type == dp->hwaccel_device_type) {
      // Remembered so that video_frame_process can tell hardware pictures from software ones.
      dp->hwaccel_pix_fmt = *p;
      break;
    }
  }
  return *p;
}

// ---- Allocation -----------------------------------------------------------------------

template <typename T>
T* new_record()
{
  // Returns null when memory runs out rather than throwing. The zeroed block is then built in
  // place so that the member initialisers apply.
  void* mem = av_mallocz(sizeof(T));
  return mem ? new (mem) T : nullptr;
}

void dec_free_record(TDecoderPriv*& dp)
{
  // The reverse of new_record: the destructor is called by hand because av_free knows nothing of
  // C++ objects.
  dp->~TDecoderPriv();
  av_free(dp);
  dp = nullptr;
}

// ---- Audio and video timestamps ---------------------------------------------------------

// A time base in which the timestamps of every sample rate seen so far can
// be written exactly.
AVRational audio_samplerate_update(TDecoderPriv* dp, const AVFrame* frame)
{
  const int prev = dp->last_frame_tb.den;
  const int sr = frame->sample_rate;
  if (sr == dp->last_frame_sample_rate) return dp->last_frame_tb;

  // The new denominator is the least common multiple of the old one and the new rate. From 1/44100
  // to 48000 Hz the gcd is 300, and 44100 / 300 * 48000 gives 1/7056000, in which a sample of
  // either rate is a whole number of ticks.
  const int64_t gcd = av_gcd(prev, sr);
  AVRational tb_new;
  // Tests by division whether the product would exceed an int, so the test itself can't overflow.
  if (prev / gcd >= INT_MAX / sr) {
    av_log(dp, AV_LOG_WARNING, "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
           prev, sr);
    // The least common multiple of 192000 and 44100 serves every usual rate.
    tb_new = AVRational{1, 28224000};
  } else {
    tb_new = AVRational{1, int(prev / gcd * sr)};
  }
  // A frame time base that is strictly finer and compatible stays.
  if (frame->time_base.num == 1 && frame->time_base.den > tb_new.den && !(frame->time_base.den % tb_new.den))
    tb_new = frame->time_base;

  // The history moves to the new time base along with the stream, otherwise the next prediction
  // would mix two units. AV_NOPTS_VALUE is a marker and must not be rescaled.
  if (dp->last_frame_pts != AV_NOPTS_VALUE)
    dp->last_frame_pts = av_rescale_q(dp->last_frame_pts, dp->last_frame_tb, tb_new);
  dp->last_frame_duration_est = av_rescale_q(dp->last_frame_duration_est, dp->last_frame_tb, tb_new);
  dp->last_frame_tb = tb_new;
  dp->last_frame_sample_rate = sr;
  return tb_new;
}

// Gives the frame a timestamp in units of 1/sample_rate without letting the rounding of a coarse
// container time base show up as gaps or overlaps. The history is kept in the finer common base
// from audio_samplerate_update; only the outgoing frame is converted to the sample rate. Each
// frame must pass through exactly once, as the call advances the history.
void audio_ts_process(TDecoderPriv* dp, AVFrame* frame)
{
  const AVRational tb_filter{1, frame->sample_rate};
  const AVRational tb = audio_samplerate_update(dp, frame);
  const int64_t pts_pred =
      dp->last_frame_pts == AV_NOPTS_VALUE ? 0 : dp->last_frame_pts + dp->last_frame_duration_est;

  // A missing timestamp is replaced by the prediction. A given one counts as a gap only beyond the
  // prediction rounded up: after 1024 samples at 48000 Hz, which is 21.33 ms, a millisecond
  // timestamp of 22 still continues the stream and 23 doesn't.
  if (frame->pts == AV_NOPTS_VALUE) {
    frame->pts = pts_pred;
    frame->time_base = tb;
  } else if (dp->last_frame_pts != AV_NOPTS_VALUE &&
             frame->pts > av_rescale_q_rnd(pts_pred, tb, frame->time_base, AV_ROUND_UP)) {
    // A gap in the timestamps: start the exact conversion over.
    dp->last_filter_in_rescale_delta = AV_NOPTS_VALUE;
  }
  // av_rescale_delta follows the sample count as long as the timestamp agrees within its rounding.
  // With 1024-sample frames at 48000 Hz, millisecond timestamps 0, 21 and 43 become 0, 1024 and
  // 2048, where plain rescaling would give 0, 1008 and 2064.
  frame->pts = av_rescale_delta(frame->time_base, frame->pts, tb, frame->nb_samples,
                                &dp->last_filter_in_rescale_delta, tb);
  dp->last_frame_pts = frame->pts;
  // Kept in the common base, not in samples: 1024 samples at 48000 Hz are 150528 ticks of
  // 1/7056000.
  dp->last_frame_duration_est = av_rescale_q(frame->nb_samples, tb_filter, tb);

  // The history above keeps the finer value, so what this step rounds off isn't carried into the
  // next frame.
  frame->pts = av_rescale_q(frame->pts, tb, tb_filter);
  frame->pkt_duration = frame->nb_samples;
  frame->time_base = tb_filter;
}

// Works out how long the frame lasts, in its own time base. Sources are tried from the most to the
// least reliable, and the result is at least 1 unless a forced frame rate supplies the duration.
// It compares with last_frame_pts, so it must run before that field is updated.
int64_t video_duration_estimate(const TDecoderPriv* dp, const AVFrame* frame)
{
  const bool ts_unreliable = dp->flags & DECODER_FLAG_TS_UNRELIABLE;
  const bool fr_forced = dp->flags & DECODER_FLAG_FRAMERATE_FORCED;
  const int64_t duration = frame->pkt_duration;
  const int64_t ts_diff = frame->pts != AV_NOPTS_VALUE && dp->last_frame_pts != AV_NOPTS_VALUE
                              ? frame->pts - dp->last_frame_pts
                              : -1;
  // Containers without durations get made-up ones of 1; they are not taken
  // when the frames are further apart than that.
  const bool duration_unreliable = duration == 1 && ts_diff > 2 * duration;
  // A forced rate comes with the duration that video_frame_process has just set. Otherwise the
  // container's duration is taken if it looks real: with a duration of 1 and frames 40 ticks
  // apart, 40 > 2 marks it as made up and the later sources decide.
  if (fr_forced || (duration > 0 && !ts_unreliable && !duration_unreliable)) return duration;

  int64_t codec_duration = 0;
  if (dp->dec_ctx->framerate.den && dp->dec_ctx->framerate.num) {
    // Counted in fields so that repeated fields come out right: at 25 fps the field rate is 50,
    // and repeat_pict 1 makes 3 fields, which is 60 ms or 5400 ticks of 1/90000.
    const int fields = frame->repeat_pict + 2;
    const AVRational field_rate = av_mul_q(dp->dec_ctx->framerate, AVRational{2, 1});
    codec_duration = av_rescale_q(fields, av_inv_q(field_rate), frame->time_base);
  }
  // With unreliable timestamps the codec's frame rate goes before the distance between frames;
  // otherwise that distance is preferred, then the container's duration, and the codec's rate
  // comes after both.
  if (codec_duration > 0 && ts_unreliable) return codec_duration;
  if (ts_diff > 0) return ts_diff;
  if (duration > 0) return duration;
  if (codec_duration > 0) return codec_duration;
  if (dp->framerate_in.num && dp->framerate_in.den) {
    const int64_t d = av_rescale_q(1, av_inv_q(dp->framerate_in), frame->time_base);
    if (d > 0) return d;
  }
  // The minimum of 1 keeps a following frame without a timestamp from landing on the same one as
  // this frame.
  return FFMAX(dp->last_frame_duration_est, 1);
}

std::string ts_str(int64_t ts) { return ts == AV_NOPTS_VALUE ? "NOPTS" : std::to_string(ts); }
std::string ts_time_str(int64_t ts, AVRational tb)
{
  char buf[AV_TS_MAX_STRING_SIZE];
  return av_ts_make_time_string2(buf, ts, tb);
}

// Brings a video picture into the form the outputs expect: downloaded if it is a hardware frame,
// timed, with its aspect ratio set and cropped. outputs_mask is written only on success.
int video_frame_process(TDecoderPriv* dp, AVFrame* frame, unsigned& outputs_mask)
{
  if (frame->format == dp->hwaccel_pix_fmt) {
    int err = hwaccel_retrieve_data(dp, frame);
    if (err < 0) return err;
  }
  frame->pts = frame->best_effort_timestamp;
  // A forced rate drops the timestamps and turns them into a frame counter in units of one frame
  // period: pts 0, 1, 2 and so on, each with duration 1.
  if (dp->flags & DECODER_FLAG_FRAMERATE_FORCED) {
    frame->pts = AV_NOPTS_VALUE;
    frame->pkt_duration = 1;
    frame->time_base = av_inv_q(dp->framerate_in);
  }
  // Without a timestamp the frame follows the one before it.
  if (frame->pts == AV_NOPTS_VALUE)
    frame->pts = dp->last_frame_pts == AV_NOPTS_VALUE ? 0 : dp->last_frame_pts + dp->last_frame_duration_est;

  // The estimate needs the timestamp of the previous frame, so it comes before last_frame_pts is
  // overwritten.
  dp->last_frame_duration_est = video_duration_estimate(dp, frame);
  dp->last_frame_pts = frame->pts;
  dp->last_frame_tb = frame->time_base;

  if (dp->Owner->Fdebug_ts)
    av_log(dp, AV_LOG_INFO,
           "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s keyframe:%d "
           "frame_type:%d time_base:%d/%d\n",
           ts_str(frame->pts).c_str(), ts_time_str(frame->pts, frame->time_base).c_str(),
           ts_str(frame->pkt_dts).c_str(), ts_time_str(frame->pkt_dts, frame->time_base).c_str(),
           ts_str(frame->pkt_duration).c_str(), ts_time_str(frame->pkt_duration, frame->time_base).c_str(),
           frame->key_frame, frame->pict_type, frame->time_base.num, frame->time_base.den);

  if (dp->sar_override.num) frame->sample_aspect_ratio = dp->sar_override;
  if (dp->apply_cropping) {
    // The filters take frames that are not aligned.
    int ret = av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
    if (ret < 0) {
      av_log(dp, AV_LOG_ERROR, "Error applying decoder cropping\n");
      return ret;
    }
  }
  // Just the base view is decoded, so bit 0, the first scheduler output, is the one served.
  outputs_mask = 1;
  return 0;
}

// ---- Input hooks -------------------------------------------------------------------------

// The hooks get a packed copy of the picture; that copy (whatever the
// handlers left in it) is what goes on. Each copy is a buffer of its own
// that the frame keeps, so a frame still queued for the filters never sees
// the next picture.
int video_hook_process(TDecoderPriv* dp, AVFrame* frame)
{
  auto* task = static_cast<TCustomFFmpeg*>(dp->Owner);
  // Leaves before any allocation when no handler is set; the decoder's own buffer then goes on
  // without a copy.
  if (!task->OnInputFrameHook().Assigned() && !task->OnInputVideoHook().Assigned()) return 0;
  const AVPixelFormat fmt = AVPixelFormat(frame->format);
  const int size = avpicture_get_size(fmt, frame->width, frame->height, 1024);
  // If the copy can't be sized or allocated, the frame goes on without the hooks and decoding
  // continues. A failure to copy the frame's properties further down does end it.
  if (size < 0) {
    if (TQxLogWorker* logger = QxLogger()) logger->Log(task, llError, "avpicture_get_size() returns error.");
    return 0;
  }
  AVBufferRef* buf = av_buffer_alloc(size);
  AVFrame* hooked = av_frame_alloc();
  if (!buf || !hooked) {
    av_buffer_unref(&buf);
    av_frame_free(&hooked);
    if (TQxLogWorker* logger = QxLogger()) logger->Log(task, llError, "memory malloc error in video_hook_process().");
    return 0;
  }
  // The plane pointers in picture point into buf, so the handlers' changes to the pixels land in
  // the memory that the outgoing frame will own.
  TAVPicture picture{};
  avpicture_fill(&picture, buf->data, fmt, frame->width, frame->height);
  av_picture_copy(&picture, AsPicture(frame), fmt, frame->width, frame->height);

  // Numbered from 1: frames_decoded is raised by dec_frame_process after the hooks have run.
  const int frame_number = int(dp->dec.frames_decoded + 1);
  // Works on a copy of the handler. When CallHandler returns false, the hook is unassigned and
  // later frames skip it.
  const TQxFrameHookEvent frame_hook = task->OnInputFrameHook();
  if (frame_hook.Assigned() &&
      !task->CallHandler("FrameHook", [&] {
        frame_hook(task, &picture, fmt, frame_number, frame->width, frame->height, frame->pts);
      }))
    task->SetOnInputFrameHook(nullptr);
  // Asked again instead of reusing the test at the top, because the handler just called may have
  // changed it. This hook sees the picture as the first one left it.
  if (task->OnInputVideoHook().Assigned()) {
    bool converted = false;
    task->DoVideoHook(true, task->FInputVideoHook, &picture, dp->dec_ctx, frame_number, frame->pts, converted);
  }
  int ret = av_frame_copy_props(hooked, frame);
  if (ret < 0) {
    av_buffer_unref(&buf);
    av_frame_free(&hooked);
    return ret;
  }
  hooked->format = frame->format;
  hooked->width = frame->width;
  hooked->height = frame->height;
  // The frame now owns buf, so from here on buf must not be released separately. One buffer backs
  // all the planes.
  hooked->buf[0] = buf;
  for (int i = 0; i < 4; i++) {
    hooked->data[i] = picture.data[i];
    hooked->linesize[i] = picture.linesize[i];
  }
  // av_frame_move_ref overwrites its destination without releasing it, so the old picture has to
  // be dropped first.
  av_frame_unref(frame);
  av_frame_move_ref(frame, hooked);
  av_frame_free(&hooked);
  return 0;
}

// The handler gets the decoder's own frame, not a copy. It runs before audio_ts_process, so the
// timestamp it sees is still in the packet time base and may be missing.
int audio_hook_process(TDecoderPriv* dp, AVFrame* frame)
{
  auto* task = static_cast<TCustomFFmpeg*>(dp->Owner);
  const TQxAudioHookEvent hook = task->OnInputAudioHook();
  if (!hook.Assigned()) return 0;
  const AVCodecContext* ctx = dp->dec_ctx;
  // The bytes of the frame's samples: a plane's line size may hold padding.
  const int size = frame->nb_samples * ctx->ch_layout.nb_channels * av_get_bytes_per_sample(ctx->sample_fmt);
  if (!task->CallHandler("AudioHook", [&] {
        hook(task, frame->pts, frame, size, ctx->sample_rate, ctx->ch_layout.nb_channels, ctx->sample_fmt);
      }))
    task->SetOnInputAudioHook(nullptr);
  return 0;
}

// ---- Packets and frames ----------------------------------------------------------------------

int dec_send_frame(TDecoderPriv* dp, AVFrame* frame, unsigned outputs_mask)
{
  MEDIORA_ASSERT_NODE_THREAD(dp->sch, SCH_DEC_IN(dp->sch_idx));
  while (outputs_mask) {
    // Takes the outputs from the lowest bit up: mask 5 serves output 0 and then output 2. The last
    // one gets frame itself, the earlier ones a reference made in frame_tmp_ref.
    const unsigned pos = __builtin_ctz(outputs_mask);
    outputs_mask &= ~(1u << pos);
    AVFrame* to_send = frame;
    // Sending takes the frame's references; the others need their own.
    if (outputs_mask) {
      to_send = dp->frame_tmp_ref;
      int ret = av_frame_ref(to_send, frame);
      if (ret < 0) return ret;
    }
    int ret = sch_dec_send(dp->sch, dp->sch_idx, pos, to_send);
    if (ret < 0) {
      // A refused frame keeps its references, and frame_tmp_ref must be empty before av_frame_ref
      // can use it again.
      av_frame_unref(to_send);
      // The scheduler's EOF means that nobody takes this output any more. It is renamed so that
      // the callers can tell it from the EOF of a drained codec.
      return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
    }
  }
  return 0;
}

// One decoded audio or video frame on its way out.
int dec_frame_process(TDecoderPriv* dp, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(dp->sch, SCH_DEC_IN(dp->sch_idx));
  AVCodecContext* dec = dp->dec_ctx;
  // dec_packet_submit put a sequence number into the codec context, and the codec returns it on
  // the frame even when frames are reordered. The carrier turns it back into the record of the
  // packet this frame came from. The old reference is dropped first, as the pointer is
  // overwritten.
  av_buffer_unref(&frame->opaque_ref);
  frame->opaque_ref = dp->carrier->Get(frame->reordered_opaque);

  FFmpegHeader::TFrameData* fd = frame_data(frame);
  if (!fd) return AVERROR(ENOMEM);
  // Records the decoder's own values before the timestamp steps below rewrite them.
  fd->dec.pts = frame->pts;
  fd->dec.tb = dec->pkt_timebase;
  fd->dec.frame_num = dp->dec.frames_decoded;
  fd->bits_per_raw_sample = dec->bits_per_raw_sample;
  fd->wallclock[LATENCY_PROBE_DEC_POST] = av_gettime_relative();
  // The duration, gap and prediction steps all read the frame's time base, so it has to be set
  // before they run.
  frame->time_base = dec->pkt_timebase;

  int ret = dec_attach_stream_side_data(dp, frame);
  if (ret < 0) return ret;

  unsigned outputs_mask = 1;
  if (dec->codec_type == AVMEDIA_TYPE_AUDIO) {
    dp->dec.samples_decoded += frame->nb_samples;
    if ((ret = audio_hook_process(dp, frame)) < 0) return ret;
    audio_ts_process(dp, frame);
  } else {
    ret = video_frame_process(dp, frame, outputs_mask);
    if (ret >= 0) ret = video_hook_process(dp, frame);
    if (ret < 0) {
      av_log(dp, AV_LOG_FATAL, "Error while processing the decoded data\n");
      return ret;
    }
  }
  // Counted only after the frame got through all its processing, so frame_num above starts at 0.
  dp->dec.frames_decoded++;
  return dec_send_frame(dp, frame, outputs_mask);
}

// Feeds one packet to the codec, or starts draining it when pkt is null. The result is 0 if
// decoding may go on, which includes a rejected packet unless the task is set to stop on errors.
int dec_packet_submit(TDecoderPriv* dp, AVPacket* pkt)
{
  TBaseFFmpeg* task = dp->Owner;
  if (pkt) {
    // Without packet timestamps the frames get theirs from the prediction in video_frame_process
    // or audio_ts_process.
    if (dp->flags & DECODER_FLAG_TS_UNRELIABLE) pkt->pts = pkt->dts = AV_NOPTS_VALUE;
    FFmpegHeader::TFrameData* fd = packet_data(pkt);
    if (!fd) return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_DEC_PRE] = av_gettime_relative();
    int64_t seq = 0;
    // The record is stored before the packet is sent, as the codec picks up reordered_opaque
    // during the send and tags the resulting frames with it.
    int ret = dp->carrier->Put(pkt->opaque_ref, seq);
    if (ret < 0) return ret;
    dp->dec_ctx->reordered_opaque = seq;
  }

  int ret = avcodec_send_packet(dp->dec_ctx, pkt);
  // EOF in answer to a second drain request is harmless: the codec was draining already.
  if (ret >= 0 || (ret == AVERROR_EOF && !pkt)) return 0;
  // Every frame is received before the next packet goes in.
  if (ret == AVERROR(EAGAIN)) {
    av_log(dp, AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.\n");
    return AVERROR_BUG;
  }
  av_log(dp, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF", err_str(ret).c_str());
  if (ret == AVERROR_EOF) return ret;
  // A tolerated error still counts; dec_check_error_rate weighs the total once the thread is done.
  dp->dec.decode_errors++;
  return task->Fexit_on_error ? ret : 0;
}

// Sends one packet and then takes out all the frames it yields. Emptying the codec each time is
// what lets dec_packet_submit treat EAGAIN as impossible. It returns 0 when more input is wanted
// and AVERROR_EOF once the codec is drained.
int dec_packet_decode(TDecoderPriv* dp, AVPacket* pkt, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(dp->sch, SCH_DEC_IN(dp->sch_idx));
  TBaseFFmpeg* task = dp->Owner;
  // Some demuxers give empty packets before the end; they are no flush.
  if (pkt && pkt->size == 0) return 0;

  int ret = dec_packet_submit(dp, pkt);
  if (ret < 0) return ret;

  for (;;) {
    av_frame_unref(frame);
    ret = avcodec_receive_frame(dp->dec_ctx, frame);
    if (ret == AVERROR(EAGAIN)) return 0;
    if (ret == AVERROR_EOF) return ret;
    if (ret < 0) {
      av_log(dp, AV_LOG_ERROR, "Decoding error: %s\n", err_str(ret).c_str());
      dp->dec.decode_errors++;
      if (task->Fexit_on_error) return ret;
      // An error spoils one frame, not the stream; the next call may still return a good one.
      continue;
    }
    // A damaged picture is still passed on with a warning, and it doesn't count as a decode error.
    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
      av_log(dp, task->Fexit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt decoded frame\n");
      if (task->Fexit_on_error) return AVERROR_INVALIDDATA;
    }
    ret = dec_frame_process(dp, frame);
    if (ret < 0) {
      av_frame_unref(frame);
      return ret;
    }
  }
}

// ---- Subtitles ------------------------------------------------------------------------------

void subtitle_free(void*, uint8_t* data)
{
  // Runs when the last reference to the buffer goes. The rectangles are released first, then the
  // AVSubtitle itself, which dec_subtitle_to_frame allocated with the av_ functions.
  auto* sub = reinterpret_cast<AVSubtitle*>(data);
  avsubtitle_free(sub);
  av_free(sub);
}

// A deep copy, built in tmp and handed to dst only when complete, so dst stays as it was on
// failure.
int copy_av_subtitle(AVSubtitle* dst, const AVSubtitle* src)
{
  AVSubtitle tmp{};
  tmp.format = src->format;
  tmp.start_display_time = src->start_display_time;
  tmp.end_display_time = src->end_display_time;
  tmp.pts = src->pts;
  if (src->num_rects) {
    tmp.rects = static_cast<AVSubtitleRect**>(av_calloc(src->num_rects, sizeof(*tmp.rects)));
    if (!tmp.rects) return AVERROR(ENOMEM);
  }
  for (unsigned i = 0; i < src->num_rects; i++) {
    const AVSubtitleRect* s = src->rects[i];
    auto* r = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    if (!r) goto fail;
    // The rectangle is stored and counted before it is filled, so avsubtitle_free at the fail
    // label also releases a half-copied one and doesn't look at slots that were not reached.
    tmp.rects[i] = r;
    tmp.num_rects++;
    r->type = s->type;
    r->flags = s->flags;
    r->x = s->x;
    r->y = s->y;
    r->w = s->w;
    r->h = s->h;
    r->nb_colors = s->nb_colors;
    if (s->text && !(r->text = av_strdup(s->text))) goto fail;
    if (s->ass && !(r->ass = av_strdup(s->ass))) goto fail;
    for (int j = 0; j < 4; j++) {
      if (!s->data[j]) continue;
      // A bitmap is like a PAL8 picture: the second plane is its palette.
      const size_t size = s->type == SUBTITLE_BITMAP && j == 1 ? AVPALETTE_SIZE : size_t(s->h) * s->linesize[j];
      if (!(r->data[j] = static_cast<uint8_t*>(av_memdup(s->data[j], size)))) goto fail;
      r->linesize[j] = s->linesize[j];
    }
  }
  *dst = tmp;
  return 0;
fail:
  avsubtitle_free(&tmp);
  return AVERROR(ENOMEM);
}

// Frames carry subtitles as an AVSubtitle in their first buffer, copied or
// taken over from subtitle (which is then blank).
int dec_subtitle_to_frame(AVFrame* frame, AVSubtitle* subtitle, bool copy)
{
  AVSubtitle* sub;
  if (copy) {
    sub = static_cast<AVSubtitle*>(av_mallocz(sizeof(*sub)));
    // copy_av_subtitle cleans up after itself, so on failure just the empty AVSubtitle is left to
    // free.
    int ret = sub ? copy_av_subtitle(sub, subtitle) : AVERROR(ENOMEM);
    if (ret < 0) {
      av_freep(&sub);
      return ret;
    }
  } else {
    sub = static_cast<AVSubtitle*>(av_memdup(subtitle, sizeof(*subtitle)));
    if (!sub) return AVERROR(ENOMEM);
    // The rectangles now belong to sub alone. Blanking the source keeps a later avsubtitle_free on
    // it from releasing them a second time.
    memset(subtitle, 0, sizeof(*subtitle));
  }
  AVBufferRef* buf = av_buffer_create(reinterpret_cast<uint8_t*>(sub), sizeof(*sub), subtitle_free, nullptr, 0);
  if (!buf) {
    // No buffer took ownership, so the contents have to be freed here; in the taking-over case the
    // caller's subtitle is already blank.
    avsubtitle_free(sub);
    av_freep(&sub);
    return AVERROR(ENOMEM);
  }
  // The slot is overwritten without a release, so the frame must come in without a buffer.
  frame->buf[0] = buf;
  frame->pts = sub->pts;
  frame->time_base = AV_TIME_BASE_Q;
  return 0;
}

// Null stands for a frame without a subtitle, such as an empty sub_prev slot. The frame itself
// must exist.
AVSubtitle* frame_subtitle(AVFrame* frame)
{
  return frame->buf[0] ? reinterpret_cast<AVSubtitle*>(frame->buf[0]->data) : nullptr;
}

// Sends a subtitle straight on, or, with DECODER_FLAG_FIX_SUB_DURATION, one subtitle late: the new
// one is held back and its start cuts the one before. The flag also means that frame must carry a
// subtitle.
int dec_subtitle_send(TDecoderPriv* dp, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(dp->sch, SCH_DEC_IN(dp->sch_idx));
  AVSubtitle* subtitle = frame_subtitle(frame);
  if (dp->flags & DECODER_FLAG_FIX_SUB_DURATION) {
    // The previous subtitle ends where this one starts; it goes out now.
    AVSubtitle* sub_prev = frame_subtitle(dp->sub_prev[0]);
    // The value 1 applies when nothing is held yet. The call then stores the new subtitle and
    // leaves at the null check below.
    int end = 1;
    if (sub_prev) {
      // Microseconds to milliseconds: starts at 2000000 and 5000000 give 3000, so an end time of
      // 4000 is cut to 3000. A shorter end time is left alone.
      end = int(av_rescale(subtitle->pts - sub_prev->pts, 1000, AV_TIME_BASE));
      if (end < int(sub_prev->end_display_time)) {
        av_log(dp, AV_LOG_DEBUG, "Subtitle duration reduced from %u to %d%s\n", sub_prev->end_display_time, end,
               end <= 0 ? ", dropping it" : "");
        sub_prev->end_display_time = end;
      }
    }
    // Slot 1 takes the new subtitle, frame points at the old one in slot 0, and the swap then
    // makes the new one the held entry. The old frame thereby sits in slot 1, where the next call
    // clears it even if it was dropped and not sent.
    av_frame_unref(dp->sub_prev[1]);
    av_frame_move_ref(dp->sub_prev[1], frame);
    frame = dp->sub_prev[0];
    subtitle = frame_subtitle(frame);
    std::swap(dp->sub_prev[0], dp->sub_prev[1]);
    // The new subtitle starts no later than the old one, which leaves the old one no time on
    // screen.
    if (end <= 0) return 0;
  }
  if (!subtitle) return 0;
  int ret = sch_dec_send(dp->sch, dp->sch_idx, 0, frame);
  if (ret < 0) av_frame_unref(frame);
  return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
}

// A muxer heartbeat: the previous subtitle is sent again from signal_pts.
int dec_subtitle_heartbeat(TDecoderPriv* dp, int64_t signal_pts)
{
  if (!(dp->flags & DECODER_FLAG_FIX_SUB_DURATION)) return 0;
  AVSubtitle* prev = frame_subtitle(dp->sub_prev[0]);
  // There is nothing to repeat if no subtitle is held, if the held one is blank, or if the signal
  // isn't later than its start.
  if (!prev || !prev->num_rects || signal_pts <= prev->pts) return 0;
  av_frame_unref(dp->sub_heartbeat);
  int ret = dec_subtitle_to_frame(dp->sub_heartbeat, prev, true);
  if (ret < 0) return ret;
  // The copy is passed off as a newly decoded subtitle. With one held from 0 for 4000 ms and a
  // signal at 1000000, the held one goes out cut to 1000 ms and the copy, starting at 1 second, is
  // held in its place. Both timestamps must agree, as the cut is computed from the subtitle's and
  // receivers can read the frame's.
  frame_subtitle(dp->sub_heartbeat)->pts = signal_pts;
  dp->sub_heartbeat->pts = signal_pts;
  return dec_subtitle_send(dp, dp->sub_heartbeat);
}

// Besides real packets this handles two kinds of marker packets, told apart by pkt->opaque, which
// must not reach the codec. A null pkt asks for what the codec still holds.
int dec_subtitle_decode(TDecoderPriv* dp, AVPacket* pkt, AVFrame* frame)
{
  MEDIORA_ASSERT_NODE_THREAD(dp->sch, SCH_DEC_IN(dp->sch_idx));
  if (pkt && intptr_t(pkt->opaque) == PKT_OPAQUE_SUB_HEARTBEAT) {
    // The demuxer's heartbeat for a subtitle canvas.
    frame->pts = pkt->pts;
    frame->time_base = pkt->time_base;
    // The frame carries a time but no subtitle; this mark is how a receiver can tell it from an
    // ordinary one.
    frame->opaque = reinterpret_cast<void*>(intptr_t(FRAME_OPAQUE_SUB_HEARTBEAT));
    int ret = sch_dec_send(dp->sch, dp->sch_idx, 0, frame);
    return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
  }
  if (pkt && intptr_t(pkt->opaque) == PKT_OPAQUE_FIX_SUB_DURATION)
    return dec_subtitle_heartbeat(dp, av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q));

  // The subtitle call needs a packet even for draining; an empty one serves as the request.
  AVPacket* flush_pkt = nullptr;
  if (!pkt && !(flush_pkt = av_packet_alloc())) return AVERROR(ENOMEM);
  AVSubtitle subtitle{};
  int got_output = 0;
  int ret = avcodec_decode_subtitle2(dp->dec_ctx, &subtitle, &got_output, pkt ? pkt : flush_pkt);
  av_packet_free(&flush_pkt);
  if (ret < 0) {
    av_log(dp, AV_LOG_ERROR, "Error decoding subtitles: %s\n", err_str(ret).c_str());
    dp->dec.decode_errors++;
    return dp->Owner->Fexit_on_error ? ret : 0;
  }
  // A packet may yield nothing yet, which is normal. Nothing on a drain request means that the
  // codec is empty, handled below.
  if (!got_output && pkt) return 0;
  if (!got_output) {
    // The subtitle still held for its successor has none: it goes out as
    // it is rather than being lost.
    if ((dp->flags & DECODER_FLAG_FIX_SUB_DURATION) && frame_subtitle(dp->sub_prev[0])) {
      ret = sch_dec_send(dp->sch, dp->sch_idx, 0, dp->sub_prev[0]);
      if (ret < 0) av_frame_unref(dp->sub_prev[0]);
      if (ret < 0 && ret != AVERROR_EOF) return ret;
    }
    return AVERROR_EOF;
  }

  dp->dec.frames_decoded++;
  ret = dec_subtitle_to_frame(frame, &subtitle, false);
  if (ret < 0) {
    // Reached when nothing was taken over, or with a subtitle already blanked, and freeing is
    // right in both cases.
    avsubtitle_free(&subtitle);
    return ret;
  }
  // Gives the receivers the size of the canvas to which the rectangle positions refer.
  frame->width = dp->dec_ctx->width;
  frame->height = dp->dec_ctx->height;
  return dec_subtitle_send(dp, frame);
}

int dec_decode(TDecoderPriv* dp, AVPacket* pkt, AVFrame* frame)
{
  if (dp->dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) return dec_subtitle_decode(dp, pkt, frame);
  return dec_packet_decode(dp, pkt, frame);
}

// ---- Stand-alone decoders ----------------------------------------------------------------------

int dec_open_loopback(TDecoderPriv* dp, const AVPacket* pkt)
{
  // The encoder attached its parameters to its first packet.
  if (!pkt->opaque_ref) return AVERROR_BUG;
  // The parameters stay the property of the packet's record, so dec_open has to finish with them
  // before the loop releases the packet.
  const auto* fd = reinterpret_cast<const FFmpegHeader::TFrameData*>(pkt->opaque_ref->data);
  if (!fd->par_enc) return AVERROR_BUG;

  TDecoderOpts o{};
  o.hwaccel_output_format = AV_PIX_FMT_NONE;
  o.par = fd->par_enc;
  o.time_base = pkt->time_base;
  o.codec = dp->standalone_init.codec;
  // A decoder named by the user takes precedence; otherwise the default one for the encoder's
  // codec id is used.
  if (!o.codec) o.codec = avcodec_find_decoder(o.par->codec_id);
  if (!o.codec) {
    const AVCodecDescriptor* desc = avcodec_descriptor_get(o.par->codec_id);
    av_log(dp, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? desc->name : "?");
    return AVERROR_DECODER_NOT_FOUND;
  }
  char name[16];
  snprintf(name, sizeof(name), "dec%d", dp->index);
  o.name = name;
  // The name may live on the stack because dec_open duplicates it. No param_out is passed, as
  // nobody waits for the stream's parameters at this point.
  return dec_open(&dp->dec, &dp->standalone_init.opts, &o, nullptr);
}

// ---- The thread ------------------------------------------------------------------------------

bool packet_has_data(const AVPacket* pkt)
{
  // A packet with none of these is a flush request. The heartbeats have no payload and must be
  // recognised by their mark, or they would reset the decoder.
  return pkt->buf || pkt->data || pkt->side_data_elems || intptr_t(pkt->opaque) == PKT_OPAQUE_SUB_HEARTBEAT ||
         intptr_t(pkt->opaque) == PKT_OPAQUE_FIX_SUB_DURATION;
}

// Decodes until the end of input; 0 there, else an error.
int dec_thread_loop(TDecoderPriv* dp, TDecThreadContext& dt)
{
  MEDIORA_ASSERT_NODE_THREAD(dp->sch, SCH_DEC_IN(dp->sch_idx));
  int input_status = 0;
  int ret = 0;
  while (!input_status) {
    input_status = sch_dec_receive(dp->sch, dp->sch_idx, dt.pkt);
    // Three cases follow: a packet to decode, an empty packet that asks for a flush, and a
    // negative status for the end of input. The last two both drain the codec but differ in what
    // comes after.
    const bool have_data = input_status >= 0 && packet_has_data(dt.pkt);
    const bool flush_buffers = input_status >= 0 && !have_data;
    if (!have_data)
      dec_log_async(dp, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", flush_buffers ? "flush" : "EOF");

    // A stand-alone decoder opens on its first real packet. A flush before that has nothing to
    // reset, and an end of input before that means the encoder's parameters didn't arrive.
    if (!dp->dec_ctx) {
      if (flush_buffers) continue;
      if (input_status < 0) {
        av_log(dp, AV_LOG_ERROR, "Cannot initialize a standalone decoder\n");
        return input_status;
      }
      if ((ret = dec_open_loopback(dp, dt.pkt)) < 0) return ret;
    }

    ret = dec_decode(dp, have_data ? dt.pkt : nullptr, dt.frame);
    av_packet_unref(dt.pkt);
    av_frame_unref(dt.frame);

    // AVERROR_EOF: the decoder is drained; AVERROR_EXIT: nobody takes more.
    if (ret == AVERROR_EOF || ret == AVERROR_EXIT) {
      dec_log_async(dp, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", flush_buffers ? "resetting" : "finishing");
      // Without a flush request this is the real end, or no output is left to serve, and both
      // finish the thread normally.
      if (!flush_buffers) break;
      // A looping input starts over: the scheduler wants the end of what
      // was decoded so far.
      if (dp->dec.type_ == AVMEDIA_TYPE_AUDIO) {
        // Written after the packet was unreferenced, which would have wiped it; the same packet
        // then goes into the next sch_dec_receive.
        dt.pkt->pts = dp->last_frame_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                           : dp->last_frame_pts + dp->last_frame_duration_est;
        dt.pkt->time_base = dp->last_frame_tb;
      }
      // A drained codec accepts no packets until it is flushed. The carrier's remaining records
      // belong to packets whose frames can no longer come out.
      avcodec_flush_buffers(dp->dec_ctx);
      dp->carrier->Clear();
      ret = 0;
    } else if (ret < 0) {
      dec_log_async(dp, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", err_str(ret).c_str());
      return ret;
    }
  }
  return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
}

// The end timestamp of what was decoded, on every output.
int dec_send_eof_timestamp(TDecoderPriv* dp, AVFrame* frame, unsigned nb_outputs)
{
  MEDIORA_ASSERT_NODE_THREAD(dp->sch, SCH_DEC_IN(dp->sch_idx));
  for (unsigned i = 0; i < nb_outputs; i++) {
    av_frame_unref(frame);
    frame->opaque = reinterpret_cast<void*>(intptr_t(FRAME_OPAQUE_EOF));
    // The end is the start of the last frame plus its estimated duration, or no timestamp if
    // nothing was decoded.
    frame->pts = dp->last_frame_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                      : dp->last_frame_pts + dp->last_frame_duration_est;
    frame->time_base = dp->last_frame_tb;
    int ret = sch_dec_send(dp->sch, dp->sch_idx, i, frame);
    // An output that is already closed is passed over, so the remaining ones still get their end.
    if (ret < 0 && ret != AVERROR_EOF) {
      av_log(dp, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", err_str(ret).c_str());
      return ret;
    }
  }
  return 0;
}

// Compares errors with all attempts once decoding is over: 5 errors and 95 good frames give 0.05.
// A rate equal to the maximum still passes, and no input at all counts as 0 and avoids dividing by
// zero.
int dec_check_error_rate(TDecoderPriv* dp)
{
  const FFmpegHeader::TDecoder& d = dp->dec;
  const float err_rate =
      d.frames_decoded || d.decode_errors ? float(d.decode_errors) / float(d.frames_decoded + d.decode_errors) : 0.f;
  if (err_rate > dp->Owner->Fmax_error_rate) {
    av_log(dp, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", err_rate, dp->Owner->Fmax_error_rate);
    return FFMPEG_ERROR_RATE_EXCEEDED;
  }
  if (err_rate) dec_log_async(dp, AV_LOG_VERBOSE, "Decode error rate %g\n", err_rate);
  return 0;
}

} // namespace

// ---- Public entry points -------------------------------------------------------------------------

int dec_alloc(TBaseFFmpeg* task, FFmpegHeader::PDecoder* pdec, TScheduler* sch, int send_end_ts)
{
  *pdec = nullptr;
  // Creates the record and registers it as a scheduler node. On failure *pdec stays null and the
  // record is gone.
  TDecoderPriv* dp = new_record<TDecoderPriv>();
  if (!dp) return AVERROR(ENOMEM);
  dp->dec.class_ = &dec_class;
  dp->Owner = task;
  dp->frame = av_frame_alloc();
  dp->frame_tmp_ref = av_frame_alloc();
  dp->pkt = av_packet_alloc();
  dp->carrier = new (std::nothrow) TOpaqueCarrier;
  if (!dp->frame || !dp->frame_tmp_ref || !dp->pkt || !dp->carrier) {
    // dec_free copes with a half-built record, because each release function it uses accepts null.
    FFmpegHeader::PDecoder d = &dp->dec;
    dec_free(&d);
    return AVERROR(ENOMEM);
  }
  // The scheduler keeps dp as the argument of decoder_thread, so the record must outlive that
  // thread. A result that isn't negative is the node's index.
  int ret = sch_add_dec(sch, decoder_thread, dp, send_end_ts);
  if (ret < 0) {
    FFmpegHeader::PDecoder d = &dp->dec;
    dec_free(&d);
    return ret;
  }
  dp->sch = sch;
  dp->sch_idx = unsigned(ret);
  *pdec = &dp->dec;
  return 0;
}

void dec_free(FFmpegHeader::PDecoder* pdec)
{
  if (!*pdec) return;
  TDecoderPriv* dp = dp_from_dec(*pdec);
  // The context goes first, as its opaque field points at this record. Its reference to the
  // hardware device is released along with it.
  avcodec_free_context(&dp->dec_ctx);
  av_frame_free(&dp->frame);
  av_frame_free(&dp->frame_tmp_ref);
  av_packet_free(&dp->pkt);
  av_dict_free(&dp->standalone_init.opts);
  for (AVFrame*& f : dp->sub_prev) av_frame_free(&f);
  av_frame_free(&dp->sub_heartbeat);
  av_freep(&dp->parent_name);
  av_freep(&dp->views_requested);
  av_frame_side_data_free(&dp->stream_side_data, &dp->nb_stream_side_data);
  av_dict_free(&dp->prefer_packet);
  delete dp->carrier;
  dec_free_record(dp);
  *pdec = nullptr;
}

// Copies the options into the record, prepares the codec context and opens the codec. The order
// matters: side_data_prefer_packet is taken out before the options are applied, and the device,
// the options and the cropping switch must all be in place before avcodec_open2. On an error the
// partly filled record stays with the caller, and dec_free clears it up.
int dec_open(FFmpegHeader::PDecoder d, AVDictionary** dec_opts, const TDecoderOpts* o, AVFrame* param_out)
{
  TDecoderPriv* dp = dp_from_dec(d);
  const AVCodec* codec = o->codec;
  dp->flags = o->flags;
  dp->log_parent = o->log_parent;
  dp->dec.type_ = codec->type;
  dp->framerate_in = o->framerate;
  dp->hwaccel_id = o->hwaccel_id;
  dp->hwaccel_device_type = o->hwaccel_device_type;
  dp->hwaccel_output_format = o->hwaccel_output_format;
  snprintf(dp->log_name, sizeof(dp->log_name), "dec:%s", codec->name);
  dp->parent_name = av_strdup(o->name ? o->name : "");
  if (!dp->parent_name) return AVERROR(ENOMEM);

  if (codec->type == AVMEDIA_TYPE_SUBTITLE && (dp->flags & DECODER_FLAG_FIX_SUB_DURATION)) {
    // With both slots allocated up front, frame_subtitle can look into them before the first
    // subtitle has arrived.
    for (AVFrame*& f : dp->sub_prev)
      if (!(f = av_frame_alloc())) return AVERROR(ENOMEM);
    if (!(dp->sub_heartbeat = av_frame_alloc())) return AVERROR(ENOMEM);
  }
  dp->sar_override = o->par->sample_aspect_ratio;

  for (int i = 0; i < o->nb_coded_side_data; i++) {
    // Converted once here and then attached to each audio or video frame by
    // dec_attach_stream_side_data.
    int ret = av_packet_side_data_to_frame(&dp->stream_side_data, &dp->nb_stream_side_data, &o->coded_side_data[i], 0);
    if (ret < 0) return ret;
  }

  dp->dec_ctx = avcodec_alloc_context3(codec);
  if (!dp->dec_ctx) return AVERROR(ENOMEM);
  int ret = avcodec_parameters_to_context(dp->dec_ctx, o->par);
  if (ret < 0) {
    av_log(dp, AV_LOG_ERROR, "Error initializing the decoder context.\n");
    return ret;
  }
  // dec_get_format finds its way back to the record through this pointer.
  dp->dec_ctx->opaque = dp;
  dp->dec_ctx->get_format = dec_get_format;
  dp->dec_ctx->pkt_timebase = o->time_base;

  // A default only; a thread count given by the user is kept.
  if (!av_dict_get(*dec_opts, "threads", nullptr, 0)) av_dict_set(dec_opts, "threads", "auto", 0);
  if ((ret = dec_take_prefer_packet(dp, dec_opts)) < 0) return ret;

  ret = dec_hw_setup(dp, codec, o->hwaccel_device);
  if (ret < 0) {
    av_log(dp, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n", err_str(ret).c_str());
    return ret;
  }
  // Recognised options are taken out of the dictionary and the rest stay in it, which is what
  // check_avoptions then gets to see.
  ret = av_opt_set_dict2(dp->dec_ctx, dec_opts, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    av_log(dp, AV_LOG_ERROR, "Error applying decoder options: %s\n", err_str(ret).c_str());
    return ret;
  }
  if ((ret = check_avoptions(*dec_opts)) < 0) return ret;

  if (o->flags & DECODER_FLAG_BITEXACT) dp->dec_ctx->flags |= AV_CODEC_FLAG_BITEXACT;
  // The stage crops itself, after the hooks have seen the whole picture.
  dp->apply_cropping = dp->dec_ctx->apply_cropping;
  dp->dec_ctx->apply_cropping = 0;

  if ((ret = avcodec_open2(dp->dec_ctx, codec, nullptr)) < 0) {
    av_log(dp, AV_LOG_ERROR, "Error while opening decoder: %s\n", err_str(ret).c_str());
    return ret;
  }
  if (dp->dec_ctx->hw_device_ctx) {
    // The engine's queues hold frames too; the pool must allow for them.
    if (dp->dec_ctx->extra_hw_frames >= 0)
      dp->dec_ctx->extra_hw_frames += DEFAULT_FRAME_THREAD_QUEUE_SIZE;
    else
      dp->dec_ctx->extra_hw_frames = DEFAULT_FRAME_THREAD_QUEUE_SIZE;
  }
  // These point into the codec context and are not copies, so they hold until dec_free.
  dp->dec.subtitle_header = dp->dec_ctx->subtitle_header;
  dp->dec.subtitle_header_size = dp->dec_ctx->subtitle_header_size;

  if (!param_out) return 0;
  const AVCodecContext* ctx = dp->dec_ctx;
  if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
    param_out->format = ctx->sample_fmt;
    param_out->sample_rate = ctx->sample_rate;
    if ((ret = av_channel_layout_copy(&param_out->ch_layout, &ctx->ch_layout)) < 0) return ret;
  } else if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
    param_out->format = ctx->pix_fmt;
    param_out->width = ctx->width;
    param_out->height = ctx->height;
    param_out->sample_aspect_ratio = ctx->sample_aspect_ratio;
    param_out->colorspace = ctx->colorspace;
    param_out->color_range = ctx->color_range;
  }
  // Any earlier side data is released first, then replaced by copies, so param_out doesn't depend
  // on the decoder's lifetime.
  av_frame_side_data_free(&param_out->side_data, &param_out->nb_side_data);
  ret = clone_side_data(&param_out->side_data, &param_out->nb_side_data, dp->stream_side_data,
                        dp->nb_stream_side_data, 0);
  if (ret < 0) return ret;
  param_out->time_base = ctx->pkt_timebase;
  return 0;
}

// Returns the decoder's scheduler index on success, and sets *pdec only then.
int dec_init(TBaseFFmpeg* task, FFmpegHeader::PDecoder* pdec, TScheduler* sch, AVFrame* param_out,
             const TDecoderOpts* o, AVDictionary** dec_opts)
{
  *pdec = nullptr;
  FFmpegHeader::PDecoder d = nullptr;
  int ret = dec_alloc(task, &d, sch, (o->flags & DECODER_FLAG_SEND_END_TS) ? 1 : 0);
  if (ret < 0) return ret;
  TDecoderPriv* dp = dp_from_dec(d);
  // Checked before dec_open, which removes recognised options from the dictionary.
  if (av_dict_get(*dec_opts, "view_ids", nullptr, 0)) {
    av_log(dp, AV_LOG_WARNING,
           "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
    dp->multiview_user_config = 1;
  }
  ret = dec_open(d, dec_opts, o, param_out);
  if (ret < 0) {
    dec_free(&d);
    return ret;
  }
  *pdec = d;
  return int(dp->sch_idx);
}

// Sets up a decoder for the output of one of the task's encoders, named by arg as file:stream. The
// codec isn't opened here, as the encoder's parameters come with its first packet. Once the
// decoder is in the task's list, an error leaves it there instead of freeing it.
int dec_create(TBaseFFmpeg* task, TOptionsContext* o, const char* arg, TScheduler* sch)
{
  FFmpegHeader::PDecoder d = nullptr;
  int ret = dec_alloc(task, &d, sch, 0);
  if (ret < 0) return ret;
  TDecoderPriv* dp = dp_from_dec(d);
  FFmpegHeader::PPDecoder grown = static_cast<FFmpegHeader::PPDecoder>(
      av_realloc_array(task->Fdecoders, task->Fnb_decoders + 1, sizeof(*task->Fdecoders)));
  // The result goes into its own variable because the old array is still valid when the
  // reallocation fails.
  if (!grown) {
    dec_free(&d);
    return AVERROR(ENOMEM);
  }
  task->Fdecoders = grown;
  dp->index = task->Fnb_decoders;
  task->Fdecoders[task->Fnb_decoders++] = d;
  snprintf(dp->log_name, sizeof(dp->log_name), "dec%d", dp->index);

  char* p = nullptr;
  // For "0:1", strtol reads 0 and stops at the colon, from which the stream index 1 is read below.
  // A plain "0" has no colon, so the stream index becomes -1 and is refused.
  const long of_index = strtol(arg, &p, 0);
  if (of_index < 0 || of_index >= task->Fnb_output_files) {
    av_log(dp, AV_LOG_ERROR, "Invalid output file index '%ld' in %s\n", of_index, arg);
    return AVERROR(EINVAL);
  }
  TOutputFile* of = task->Foutput_files[of_index];
  const long ost_index = *p == ':' ? strtol(p + 1, nullptr, 0) : -1;
  if (ost_index < 0 || ost_index >= of->nb_streams) {
    av_log(dp, AV_LOG_ERROR, "Invalid output stream index '%ld' in %s\n", ost_index, arg);
    return AVERROR(EINVAL);
  }
  TOutputStream* ost = of->streams[ost_index];
  if (!ost->enc) {
    av_log(dp, AV_LOG_ERROR, "Output stream %s has no encoder\n", arg);
    return AVERROR(EINVAL);
  }
  // Known from the output stream already, before dec_open sets it from the codec.
  dp->dec.type_ = ost->type_;

  ret = enc_loopback(ost->enc);
  if (ret < 0) return ret;
  // From here the encoder's packets also flow into this decoder's input.
  ret = sch_connect(sch, SCH_ENC(unsigned(ret)), SCH_DEC_IN(dp->sch_idx));
  if (ret < 0) return ret;
  ret = av_dict_copy(&dp->standalone_init.opts, o->g->codec_opts, 0);
  if (ret < 0) return ret;
  if (o->codec_names.nb_opt) {
    // When several decoder names were given, the last one counts.
    const char* name = o->codec_names.opt[o->codec_names.nb_opt - 1].u.str;
    dp->standalone_init.codec = avcodec_find_decoder_by_name(name);
    if (!dp->standalone_init.codec) {
      av_log(dp, AV_LOG_ERROR, "No such decoder: %s\n", name);
      return AVERROR_DECODER_NOT_FOUND;
    }
  }
  return 0;
}

// Finds or creates the scheduler output for a view and stores it in *src, so that callers asking
// for the same view share one output.
int dec_request_view(FFmpegHeader::PDecoder d, const TViewSpecifier* vs, TSchedulerNode* src)
{
  TDecoderPriv* dp = dp_from_dec(d);
  const TViewSpecifier none{};
  if (!vs) vs = &none;
  if (dp->multiview_user_config) {
    if (vs->type_ == VIEW_SPECIFIER_TYPE_NONE) {
      *src = SCH_DEC_OUT(dp->sch_idx, 0);
      return 0;
    }
    av_log(dp, AV_LOG_ERROR,
           "Manually selecting views with -view_ids cannot be combined with view selection via stream specifiers. "
           "It is strongly recommended you always use stream specifiers only.\n");
    return AVERROR(EINVAL);
  }
  // Without a specifier the base view is meant.
  const TViewSpecifier base{VIEW_SPECIFIER_TYPE_IDX, 0};
  if (vs->type_ == VIEW_SPECIFIER_TYPE_NONE) vs = &base;

  for (int i = 0; i < dp->nb_views_requested; i++) {
    const TViewSpecifier& vs1 = dp->views_requested[i].vs;
    // A request for all views has no value to compare; for the other types the value must match as
    // well.
    if (vs->type_ == vs1.type_ && (vs->type_ == VIEW_SPECIFIER_TYPE_ALL || vs->val == vs1.val)) {
      *src = SCH_DEC_OUT(dp->sch_idx, dp->views_requested[i].out_idx);
      return 0;
    }
  }
  if (dp->nb_views_requested >= MAX_VIEWS) {
    av_log(dp, AV_LOG_ERROR, "Too many view specifiers\n");
    return AVERROR(ENOSYS);
  }
  if (!view_is_base(*vs)) {
    av_log(dp, AV_LOG_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
           dp->dec_ctx ? dp->dec_ctx->codec->name : "?");
    return AVERROR(ENOSYS);
  }
  auto* grown = static_cast<TViewRequest*>(
      av_realloc_array(dp->views_requested, dp->nb_views_requested + 1, sizeof(TViewRequest)));
  if (!grown) return AVERROR(ENOMEM);
  dp->views_requested = grown;
  // Output 0 comes with the node, so the first request costs nothing; further ones have to be
  // added to the scheduler.
  unsigned out_idx = 0;
  if (dp->nb_views_requested > 0) {
    int ret = sch_add_dec_output(dp->sch, dp->sch_idx);
    if (ret < 0) return ret;
    out_idx = unsigned(ret);
  }
  dp->views_requested[dp->nb_views_requested++] = {*vs, out_idx};
  *src = SCH_DEC_OUT(dp->sch_idx, out_idx);
  return 0;
}

int dec_filter_add(FFmpegHeader::PDecoder d, PInputFilter ifilter, TInputFilterOptions* opts, TSchedulerNode* src,
                   const TViewSpecifier* vs)
{
  TDecoderPriv* dp = dp_from_dec(d);
  char name[16];
  snprintf(name, sizeof(name), "dec%d", dp->index);
  // The option record gets a copy of its own, because name is gone when this function returns.
  opts->name = reinterpret_cast<uint8_t*>(av_strdup(name));
  if (!opts->name) return AVERROR(ENOMEM);
  return dec_request_view(d, vs, src);
}

// The thread's entry point, started by the scheduler with the record as its argument. It decodes
// to the end of input, then announces the end on the outputs, and its result is that of the first
// step that failed.
int decoder_thread(void* arg)
{
  auto* dp = static_cast<TDecoderPriv*>(arg);
  // The input hooks run here: a handler's Stop(true) must not wait for us.
  TTaskThreadScope scope(dp->Owner);
  TDecThreadContext dt;
  dt.frame = av_frame_alloc();
  dt.pkt = av_packet_alloc();
  int ret = dt.frame && dt.pkt ? 0 : AVERROR(ENOMEM);
  if (ret >= 0) {
    char name[16];
    snprintf(name, sizeof(name), "dec%s", dp->parent_name ? dp->parent_name : "");
    w32_thread_setname(name);
    ret = dec_thread_loop(dp, dt);
  }
  if (ret >= 0) {
    // At least one, since output 0 exists even if no view was ever requested.
    const unsigned nb_outputs = dp->nb_views_requested > 1 ? unsigned(dp->nb_views_requested) : 1;
    ret = dec_send_eof_timestamp(dp, dt.frame, nb_outputs);
    // Judged last, so a stream with too many errors has still delivered its frames and its end
    // before the task fails.
    if (ret >= 0) ret = dec_check_error_rate(dp);
  }
  av_frame_free(&dt.frame);
  av_packet_free(&dt.pkt);
  // The codec context stays until dec_free: encoders of subtitles read
  // its subtitle header through the public record.
  dp->carrier->Clear();
  return ret;
}

} // namespace Mediora
