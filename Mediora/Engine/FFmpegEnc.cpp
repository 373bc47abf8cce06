#include "Mediora/Engine/FFmpegEnc.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegHW.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/QxWavePlay.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLog.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;

namespace {

// ---- The private record ----------------------------------------------------------

// What the encoder's thread keeps about each frame it handed to the codec,
// so that the packet made from it gets the frame's side record and, where
// the codec leaves it out, its duration.
struct TSentFrame {
  int64_t pts;
  int64_t duration;
};

// The encoder's working state beyond the plain record: written by enc_open
// (before the encoder thread sees a frame), then by the encoder thread only.
struct TEncoderState {
  TOpaqueCarrier carrier;              // frame side records through the codec
  std::map<int64_t, TSentFrame> sent;  // by carrier number, oldest first
  int64_t last_seq = 0;
  int preview = -1;                    // this encoder feeds the audio preview; -1 not yet known
};

struct TEncoderPriv {
  TEncoder e;                          // public part; first
  void* log_parent;                    // the output stream
  char log_name[32];                   // "enc:<encoder>"
  uint64_t data_size;                  // bytes of all packets produced
  uint64_t packets_encoded;
  int opened;
  int attach_par;                      // the first packet carries the stream parameters
  TScheduler* sch;
  unsigned sch_idx;
  TEncoderState* state;                // owned
};

TEncoderPriv* ep_from_enc(TEncoder* enc) { return reinterpret_cast<TEncoderPriv*>(enc); }

const char* enc_item_name(void* obj) { return static_cast<TEncoderPriv*>(obj)->log_name; }

constexpr AVClass make_enc_class()
{
  AVClass c{};
  c.class_name = "Encoder";
  c.item_name = enc_item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  c.parent_log_context_offset = offsetof(TEncoderPriv, log_parent);
  return c;
}

const AVClass enc_class = make_enc_class();

TCustomFFmpeg* task_of(TOutputStream* ost) { return static_cast<TCustomFFmpeg*>(owner_from_ost(ost)); }

void task_log(TBaseFFmpeg* task, TLogLevel level, const std::string& text)
{
  if (TQxLogWorker* logger = QxLogger()) logger->Log(task, level, text);
}

std::string ts_str(int64_t ts)
{
  return ts == AV_NOPTS_VALUE ? std::string("NOPTS") : std::to_string(ts);
}

std::string ts_time_str(int64_t ts, AVRational tb)
{
  char buf[AV_TS_MAX_STRING_SIZE];
  return av_ts_make_time_string2(buf, ts, tb);
}

std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...)
{
  char buf[256];
  va_list vl;
  va_start(vl, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, vl);
  va_end(vl);
  return std::string(buf, std::min<size_t>(std::max(n, 0), sizeof buf - 1));
}

const char* sample_fmt_name(AVSampleFormat fmt)
{
  const char* name = av_get_sample_fmt_name(fmt);
  return name ? name : "none";
}

} // namespace

// ---- Allocation ------------------------------------------------------------------

int enc_alloc(PEncoder* penc, const AVCodec* codec, TScheduler* sch, unsigned sch_idx, void* log_parent)
{
  *penc = nullptr;
  auto* ep = static_cast<TEncoderPriv*>(av_mallocz(sizeof(TEncoderPriv)));
  if (!ep) return AVERROR(ENOMEM);
  ep->e.class_ = &enc_class;
  ep->log_parent = log_parent;
  ep->sch = sch;
  ep->sch_idx = sch_idx;
  snprintf(ep->log_name, sizeof ep->log_name, "enc:%s", codec->name);
  ep->state = new (std::nothrow) TEncoderState();
  ep->e.enc_ctx = ep->state ? avcodec_alloc_context3(codec) : nullptr;
  if (!ep->e.enc_ctx) {
    PEncoder enc = &ep->e;
    enc_free(&enc);
    return AVERROR(ENOMEM);
  }
  *penc = &ep->e;
  return 0;
}

void enc_free(PEncoder* penc)
{
  TEncoder* enc = *penc;
  if (!enc) return;
  TEncoderPriv* ep = ep_from_enc(enc);
  if (enc->enc_ctx) av_freep(&enc->enc_ctx->stats_in);
  avcodec_free_context(&enc->enc_ctx);
  delete ep->state;
  av_free(ep);
  *penc = nullptr;
}

int enc_loopback(PEncoder enc)
{
  TEncoderPriv* ep = ep_from_enc(enc);
  ep->attach_par = 1;
  return static_cast<int>(ep->sch_idx);
}

// ---- Opening ---------------------------------------------------------------------

namespace {

int hw_device_setup_for_encode(TBaseFFmpeg* task, TEncoder* e, AVCodecContext* enc_ctx, AVBufferRef* frames_ref)
{
  if (frames_ref && reinterpret_cast<AVHWFramesContext*>(frames_ref->data)->format != enc_ctx->pix_fmt)
    frames_ref = nullptr;

  PHWDevice dev = nullptr;
  for (int i = 0;; i++) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(enc_ctx->codec, i);
    if (!config) break;

    if (frames_ref && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) &&
        (config->pix_fmt == AV_PIX_FMT_NONE || config->pix_fmt == enc_ctx->pix_fmt)) {
      av_log(e, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
             av_get_pix_fmt_name(enc_ctx->pix_fmt), enc_ctx->codec->name);
      enc_ctx->hw_frames_ctx = av_buffer_ref(frames_ref);
      return enc_ctx->hw_frames_ctx ? 0 : AVERROR(ENOMEM);
    }

    if (!dev && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      dev = hw_device_get_by_type(task, config->device_type);
  }

  if (dev) {
    av_log(e, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name,
           av_hwdevice_get_type_name(dev->type_), enc_ctx->codec->name);
    enc_ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
    if (!enc_ctx->hw_device_ctx) return AVERROR(ENOMEM);
  }
  return 0;
}

int open_audio_params(TOutputStream* ost, AVCodecContext* enc_ctx, const AVFrame* frame,
                      const FFmpegHeader::TFrameData* fd)
{
  MEDIORA_ASSERT(frame->format != AV_SAMPLE_FMT_NONE && frame->sample_rate > 0 && frame->ch_layout.nb_channels > 0);
  enc_ctx->sample_fmt = static_cast<AVSampleFormat>(frame->format);
  enc_ctx->sample_rate = frame->sample_rate;
  int ret = av_channel_layout_copy(&enc_ctx->ch_layout, &frame->ch_layout);
  if (ret < 0) return ret;

  if (ost->bits_per_raw_sample)
    enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
  else
    enc_ctx->bits_per_raw_sample =
        FFMIN(fd->bits_per_raw_sample, av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
  return 0;
}

void open_video_params(TOutputStream* ost, TEncoder* e, AVCodecContext* enc_ctx, const AVFrame* frame,
                       const FFmpegHeader::TFrameData* fd)
{
  MEDIORA_ASSERT(frame->format != AV_PIX_FMT_NONE && frame->width > 0 && frame->height > 0);
  enc_ctx->width = frame->width;
  enc_ctx->height = frame->height;
  if (ost->frame_aspect_ratio.num) {
    // The "aspect" option gives the display aspect ratio.
    AVRational sar = av_mul_q(ost->frame_aspect_ratio, AVRational{enc_ctx->height, enc_ctx->width});
    av_reduce(&enc_ctx->sample_aspect_ratio.num, &enc_ctx->sample_aspect_ratio.den, sar.num, sar.den, INT_MAX);
    // The stream carries the ratio as asked; an encoder may store a coarser
    // one in its bitstream (MPEG-4 Part 2 keeps 8 bits of each term).
    ost->st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;
  } else {
    enc_ctx->sample_aspect_ratio = frame->sample_aspect_ratio;
  }
  enc_ctx->pix_fmt = static_cast<AVPixelFormat>(frame->format);

  if (ost->bits_per_raw_sample)
    enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
  else
    enc_ctx->bits_per_raw_sample =
        FFMIN(fd->bits_per_raw_sample, av_pix_fmt_desc_get(enc_ctx->pix_fmt)->comp[0].depth);

  // The colour options given for the output stand: this version's filter
  // graphs neither convert to them nor tag the frames with them. What they
  // leave unspecified comes from the frames.
  if (enc_ctx->color_range == AVCOL_RANGE_UNSPECIFIED) enc_ctx->color_range = frame->color_range;
  if (enc_ctx->color_primaries == AVCOL_PRI_UNSPECIFIED) enc_ctx->color_primaries = frame->color_primaries;
  if (enc_ctx->color_trc == AVCOL_TRC_UNSPECIFIED) enc_ctx->color_trc = frame->color_trc;
  if (enc_ctx->colorspace == AVCOL_SPC_UNSPECIFIED) enc_ctx->colorspace = frame->colorspace;

  if (enc_ctx->chroma_sample_location == AVCHROMA_LOC_UNSPECIFIED) {
    enc_ctx->chroma_sample_location = frame->chroma_location;
  } else if (enc_ctx->chroma_sample_location != frame->chroma_location &&
             frame->chroma_location != AVCHROMA_LOC_UNSPECIFIED) {
    av_log(e, AV_LOG_WARNING,
           "Requested chroma sample location '%s' does not match the frame tagged sample location '%s'; "
           "result may be incorrect.\n",
           av_chroma_location_name(enc_ctx->chroma_sample_location),
           av_chroma_location_name(frame->chroma_location));
  }

  if ((enc_ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) || frame->interlaced_frame) {
    bool tff = frame->top_field_first != 0;
    if (enc_ctx->codec->id == AV_CODEC_ID_MJPEG)
      enc_ctx->field_order = tff ? AV_FIELD_TT : AV_FIELD_BB;
    else
      enc_ctx->field_order = tff ? AV_FIELD_TB : AV_FIELD_BT;
  } else {
    enc_ctx->field_order = AV_FIELD_PROGRESSIVE;
  }
  // -top states the field order whatever the frames say, as in the 5.1 tool.
  if (ost->top_field_first == 0)
    enc_ctx->field_order = AV_FIELD_BB;
  else if (ost->top_field_first == 1)
    enc_ctx->field_order = AV_FIELD_TT;
}

int open_subtitle_params(TOutputStream* ost, AVCodecContext* enc_ctx)
{
  enc_ctx->time_base = AV_TIME_BASE_Q;
  MEDIORA_ASSERT(ost->ist && ost->ist->decoder);
  if (!enc_ctx->width) {
    enc_ctx->width = ost->ist->par->width;
    enc_ctx->height = ost->ist->par->height;
  }

  const FFmpegHeader::TDecoder* dec = ost->ist->decoder;
  if (dec->subtitle_header) {
    // The text-subtitle encoders read the header as a terminated string.
    enc_ctx->subtitle_header = static_cast<uint8_t*>(av_mallocz(dec->subtitle_header_size + 1));
    if (!enc_ctx->subtitle_header) return AVERROR(ENOMEM);
    std::memcpy(enc_ctx->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
    enc_ctx->subtitle_header_size = dec->subtitle_header_size;
  }
  return 0;
}

// This version's encoders keep their coded side data (buffer size, peak
// rate) to themselves and take none of the frames' stream-wide side data
// (display matrix, ...); the muxers read both from the stream. Its filter
// graphs keep no stream-wide side data either, but pass on the frames'
// own, which the first frame thus still carries.
int enc_stream_side_data(AVStream* st, const AVCodecContext* enc_ctx, const AVFrame* frame,
                         const FFmpegHeader::TFrameData* fd)
{
  for (int i = 0; i < enc_ctx->nb_coded_side_data; i++) {
    const AVPacketSideData* sd = &enc_ctx->coded_side_data[i];
    if (av_stream_get_side_data(st, sd->type, nullptr)) continue;
    uint8_t* dst = av_stream_new_side_data(st, sd->type, sd->size);
    if (!dst) return AVERROR(ENOMEM);
    if (sd->size) std::memcpy(dst, sd->data, sd->size);
  }
  if (!frame) return 0;
  int ret = stream_side_data_from_frame(st, fd->side_data, fd->nb_side_data);
  if (ret < 0) return ret;
  return stream_side_data_from_frame(st, frame->side_data, frame->nb_side_data);
}

bool fixed_frame_size(const AVCodecContext* enc_ctx)
{
  return !(enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || (enc_ctx->flags2 & 0x20000);
}

} // namespace

int enc_open(void* opaque, const AVFrame* frame)
{
  auto* ost = static_cast<TOutputStream*>(opaque);
  TEncoder* e = ost->enc;
  TEncoderPriv* ep = ep_from_enc(e);
  AVCodecContext* enc_ctx = e->enc_ctx;
  const AVCodec* enc = enc_ctx->codec;

  if (ep->opened) return 0;

  // Audio and video always open from a frame.
  MEDIORA_ASSERT(frame || (enc->type != AVMEDIA_TYPE_VIDEO && enc->type != AVMEDIA_TYPE_AUDIO));

  const FFmpegHeader::TFrameData* fd = nullptr;
  if (frame) {
    MEDIORA_ASSERT(frame->opaque_ref);
    fd = reinterpret_cast<const FFmpegHeader::TFrameData*>(frame->opaque_ref->data);
    // The libraries' encoder contexts of this version hold no decoded side
    // data; the frames themselves carry theirs to the encoder.
  }

  if (ost->type_ == AVMEDIA_TYPE_AUDIO || ost->type_ == AVMEDIA_TYPE_VIDEO) {
    enc_ctx->time_base = frame->time_base;
    enc_ctx->framerate = fd->frame_rate_filter;
  }

  int ret = 0;
  switch (enc_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: ret = open_audio_params(ost, enc_ctx, frame, fd); break;
    case AVMEDIA_TYPE_VIDEO: open_video_params(ost, e, enc_ctx, frame, fd); break;
    case AVMEDIA_TYPE_SUBTITLE: ret = open_subtitle_params(ost, enc_ctx); break;
    default: throw FFmpegException(e, AV_LOG_FATAL, "invalid codec_type of output stream");
  }
  if (ret < 0) return ret;

  if (ost->bitexact) enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

  ret = hw_device_setup_for_encode(owner_from_ost(ost), e, enc_ctx, frame ? frame->hw_frames_ctx : nullptr);
  if (ret < 0) {
    av_log(e, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n", print_error(ret).c_str());
    return ret;
  }

  if ((ret = avcodec_open2(enc_ctx, enc, nullptr)) < 0) {
    if (ret != AVERROR_EXPERIMENTAL)
      av_log(e, AV_LOG_ERROR,
             "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height.\n");
    return ret;
  }
  ep->opened = 1;

  // An encoder that takes whole frames of one size but chose none takes the
  // size of the frames it is given; encoders that pick their own size (all
  // the block-based ones) keep it.
  // The output set-up gives exactly these encoders a sync queue, which cuts
  // the frames to the size handed back.
  int frame_samples = 0;
  if (enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO && fixed_frame_size(enc_ctx)) {
    if (!enc_ctx->frame_size) enc_ctx->frame_size = frame->nb_samples;
    frame_samples = enc_ctx->frame_size;
  }

  if (enc_ctx->bit_rate && enc_ctx->bit_rate < 1000 && enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
    av_log(e, AV_LOG_WARNING, "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

  ret = enc_stream_side_data(ost->st, enc_ctx, frame, fd);
  if (ret < 0) return ret;
  ret = of_stream_init(ost->file_, ost, enc_ctx);
  if (ret < 0) return ret;
  return frame_samples;
}

// ---- Audio preview ---------------------------------------------------------------

namespace {

void audio_param_reset(FFmpeg::TAudioParam& p)
{
  av_channel_layout_uninit(&p.ch_layout);
  p.sample_rate = -1;
  p.format = AV_SAMPLE_FMT_NONE;
  swr_free(&p.swr_ctx);
}

bool audio_param_same(const FFmpeg::TAudioParam& a, const FFmpeg::TAudioParam& b)
{
  return a.format == b.format && a.sample_rate == b.sample_rate &&
         !av_channel_layout_compare(&a.ch_layout, &b.ch_layout);
}

} // namespace

bool preview_audio_open(TBaseFFmpeg* ATask, const AVFrame* frame)
{
  auto* task = static_cast<TCustomFFmpeg*>(ATask);
  audio_param_reset(task->FAudioParam);

  FFmpeg::TAudioParam& want = task->FDesireAudioParam;
  audio_param_reset(want);
  int channels = frame->ch_layout.nb_channels;
  if (channels == 1 || channels == 2 || channels == 4 || channels == 6)
    av_channel_layout_default(&want.ch_layout, 2);
  else if (av_channel_layout_copy(&want.ch_layout, &frame->ch_layout) < 0)
    return false;
  want.sample_rate = frame->sample_rate;
  want.format = AV_SAMPLE_FMT_S16;

  if (!task->FWavePlayer) {
    task_log(task, llError, "WaveOpen() failed: No wave audio playing devices found.");
    return false;
  }
  // The encoder never blocks on the ring (audio that does not fit is
  // dropped); the player's callback waits on it for audio or a stop
  // (preview_audio_fill).
  task->FWaveBuffer->SetWaitForData(false);
  task->FWaveBuffer->SetWaitForSpace(false);

  TQx_AudioSpec desired{};
  TQx_AudioSpec obtained{};
  desired.freq = frame->sample_rate;
  desired.format = QX_AUDIO_S16SYS;
  desired.channels = static_cast<uint8_t>(std::min(want.ch_layout.nb_channels, 255));
  desired.samples = 0;
  desired.callback = preview_audio_fill;
  desired.userdata = task;
  if (!task->FWavePlayer->Open(&desired, &obtained)) {
    task_log(task, llError, "WaveOpen() failed: " + task->FWavePlayer->LastErrMsg());
    return false;
  }
  return true;
}

int preview_audio_convert(TBaseFFmpeg* ATask, const AVFrame* frame, uint8_t** data)
{
  auto* task = static_cast<TCustomFFmpeg*>(ATask);
  FFmpeg::TAudioParam& have = task->FAudioParam;
  FFmpeg::TAudioParam& want = task->FDesireAudioParam;

  if (av_channel_layout_compare(&frame->ch_layout, &have.ch_layout) || frame->sample_rate != have.sample_rate ||
      frame->format != have.format) {
    swr_free(&have.swr_ctx);
    int ret = av_channel_layout_copy(&have.ch_layout, &frame->ch_layout);
    if (ret < 0) return ret;
    have.sample_rate = frame->sample_rate;
    have.format = static_cast<AVSampleFormat>(frame->format);
  }

  const int out_channels = want.ch_layout.nb_channels;
  const int out_bps = av_get_bytes_per_sample(want.format);
  if (audio_param_same(have, want)) {
    // The played format is interleaved: the first plane holds every channel.
    *data = frame->data[0];
    return frame->nb_samples * out_channels * out_bps;
  }

  if (!have.swr_ctx) {
    int ret = swr_alloc_set_opts2(&have.swr_ctx, &want.ch_layout, want.format, want.sample_rate, &have.ch_layout,
                                  have.format, have.sample_rate, 0, nullptr);
    if (ret < 0) {
      task_log(task, llError, "swr_alloc_set_opts2() failed");
      return ret;
    }
    ret = swr_init(have.swr_ctx);
    if (ret < 0) {
      task_log(task, llFatal, "swr_init() failed");
      swr_free(&have.swr_ctx);
      return ret;
    }
    task_log(task, llInfo,
             printf_text("need resample %d Hz %s %d channels to %d Hz %s %d channels for audio preview",
                         have.sample_rate, sample_fmt_name(have.format), have.ch_layout.nb_channels,
                         want.sample_rate, sample_fmt_name(want.format), out_channels));
  }

  const int capacity =
      static_cast<int>(int64_t(frame->nb_samples) * want.sample_rate / frame->sample_rate + 256);
  const unsigned bytes = static_cast<unsigned>(capacity) * out_channels * out_bps;
  av_fast_malloc(&task->FResampledBuffer, &task->FResampledSize, bytes);
  if (!task->FResampledBuffer) {
    task_log(task, llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  uint8_t* out = task->FResampledBuffer;
  int n = swr_convert(have.swr_ctx, &out, capacity, const_cast<const uint8_t**>(frame->extended_data),
                      frame->nb_samples);
  if (n < 0) {
    task_log(task, llError, print_error("swr_convert() failed", n));
    return n;
  }
  if (n == capacity) task_log(task, llError, "warning: audio buffer is probably too small");
  *data = out;
  return n * out_channels * out_bps;
}

namespace {

bool preview_stopped(const TCustomFFmpeg* task)
{
  return task->Terminated() || task->Finished() || task->FBroken.load() || !task->FPreviewAudio.load();
}

// How long `length` bytes of the played format last: the fill looks at
// the task's state again after one device buffer's time. Before the player
// has a format, the nominal length of its buffers.
std::chrono::microseconds preview_buffer_time(const TCustomFFmpeg* task, int length)
{
  const FFmpeg::TAudioParam& played = task->FDesireAudioParam;
  const int64_t rate =
      int64_t(played.sample_rate) * played.ch_layout.nb_channels * av_get_bytes_per_sample(played.format);
  if (played.sample_rate <= 0 || rate <= 0) return std::chrono::milliseconds(46);
  return std::chrono::microseconds(int64_t(length) * 1000000 / rate);
}

} // namespace

void preview_audio_fill(void* userdata, uint8_t* buffer, int length)
{
  auto* task = static_cast<TCustomFFmpeg*>(userdata);
  TCircularBuffer* ring = task->FWaveBuffer;
  while (length > 0 && !preview_stopped(task)) {
    // The encoder writes only while the counter is 0: an empty ring has
    // to let it, or the wait below would wait for nothing.
    if (ring->IsEmpty()) task->FWaveCanWrite.store(0);
    // The stops that wake the ring end the wait at once; the wait still
    // ends after one buffer's time to look at the task's state again.
    const auto deadline = std::chrono::steady_clock::now() + preview_buffer_time(task, length);
    // 0: stopped or nothing came in time; -1: nothing more will come.
    const int n = ring->ReadWithin(buffer, length, deadline, [task] { return preview_stopped(task); });
    if (n < 0) break;
    buffer += n;
    length -= n;
  }
  if (length > 0) std::memset(buffer, 0, length);

  // Audio that stays queued for eight callbacks in a row lags too far
  // behind the encoding: drop it and start over.
  int count = task->FWaveCanWrite.load() + 1;
  if (count >= 8) {
    ring->Discard(static_cast<int>(std::min<int64_t>(ring->DataSize(), INT_MAX)));
    task->FWaveCanWrite.store(0);
  } else {
    task->FWaveCanWrite.store(ring->DataSize() >= 8192 ? count : 0);
  }
}

namespace {

// Only one encoder of a task feeds the preview (the task has one ring, one
// player and one resampler): the first encoded audio stream of the task.
bool is_preview_stream(TOutputStream* ost)
{
  TEncoderState& st = *ep_from_enc(ost->enc)->state;
  if (st.preview < 0) {
    POutputStream first = nullptr;
    for (POutputStream o = ost_iter(owner_from_ost(ost), nullptr); o; o = ost_iter(owner_from_ost(ost), o))
      if (o->type_ == AVMEDIA_TYPE_AUDIO && o->enc) {
        first = o;
        break;
      }
    st.preview = first == ost;
  }
  return st.preview != 0;
}

void preview_close(TCustomFFmpeg* task)
{
  task->FWavePlayer->Close();
  task->FWaveBuffer->Reset();
}

void preview_audio_frame(TCustomFFmpeg* task, const AVFrame* frame)
{
  TWavePlayer* player = task->FWavePlayer;
  if (!task->FPreviewAudio.load()) {
    if (player && player->Opened()) preview_close(task);
    return;
  }

  if (!player || !player->Opened()) {
    task->FWaveBuffer->Reset();
    if (!preview_audio_open(task, frame)) task->SetPreviewAudio(false);
    task->FWaveCanWrite.store(0);
    if (!player || !player->Opened()) return;
  }

  uint8_t* data = nullptr;
  int size = preview_audio_convert(task, frame, &data);
  if (size < 0) {
    task->SetPreviewAudio(false);
    preview_close(task);
    return;
  }
  if (task->FWaveCanWrite.load() == 0 || task->Frate_emu_on_the_fly.load() == 1)
    task->FWaveBuffer->Write(data, size);
  if (player->Paused()) player->Resume();
}

int enc_audio_hook_process(TOutputStream* ost, AVFrame* frame)
{
  TCustomFFmpeg* task = task_of(ost);
  AVCodecContext* enc_ctx = ost->enc->enc_ctx;

  TQxAudioHookEvent hook = task->OnOutputAudioHook();
  if (hook.Assigned()) {
    // The handler may change the samples: they must be this encoder's own,
    // not a buffer another stream encodes too.
    int ret = av_frame_make_writable(frame);
    if (ret < 0) return ret;
    int64_t pts = av_rescale_q(frame->pts, enc_ctx->time_base, AV_TIME_BASE_Q);
    int channels = frame->ch_layout.nb_channels;
    auto fmt = static_cast<AVSampleFormat>(frame->format);
    int size = frame->nb_samples * channels * av_get_bytes_per_sample(fmt);
    if (!task->CallHandler("AudioHook", [&] { hook(task, pts, frame, size, frame->sample_rate, channels, fmt); }))
      task->SetOnOutputAudioHook(nullptr);
  }

  if (is_preview_stream(ost)) preview_audio_frame(task, frame);
  return 0;
}

// ---- Video hooks -----------------------------------------------------------------

// Puts a copy of the frame's picture into a buffer of its own, lets the
// output video and frame hooks see (and change) it, and makes it the
// frame's picture. The buffer belongs to the frame, so an encoder that holds
// frames back keeps each one's pixels.
void enc_video_hook_buffers(TCustomFFmpeg* task, AVFrame* frame, AVCodecContext* enc_ctx, int frame_number,
                            int64_t pts, bool& converted)
{
  const AVPixelFormat fmt = enc_ctx->pix_fmt;
  const int w = enc_ctx->width, h = enc_ctx->height;
  int size = avpicture_get_size(fmt, w, h, 1024);
  if (size < 0) {
    task_log(task, llError, "avpicture_get_size() returns error.");
    return;
  }
  AVBufferRef* buf = av_buffer_alloc(size);
  if (!buf) {
    task_log(task, llError, "hook buf malloc error.");
    return;
  }
  TAVPicture picture{};
  avpicture_fill(&picture, buf->data, fmt, w, h);
  av_picture_copy(&picture, AsPicture(frame), fmt, w, h);

  if (task->OnOutputVideoHook().Assigned())
    task->DoVideoHook(false, task->FOutputVideoHook.Converter, &picture, enc_ctx, frame_number, pts, converted);
  const TQxFrameHookEvent frame_hook = task->OnOutputFrameHook();
  if (frame_hook.Assigned() &&
      !task->CallHandler("FrameHook", [&] { frame_hook(task, &picture, fmt, frame_number, w, h, pts); }))
    task->SetOnOutputFrameHook(nullptr);

  for (AVBufferRef*& b : frame->buf) av_buffer_unref(&b);
  for (int i = 0; i < frame->nb_extended_buf; i++) av_buffer_unref(&frame->extended_buf[i]);
  av_freep(&frame->extended_buf);
  frame->nb_extended_buf = 0;
  frame->buf[0] = buf;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
    frame->data[i] = picture.data[i];
    frame->linesize[i] = picture.linesize[i];
  }
  frame->extended_data = frame->data;
}

bool task_stepping(const TCustomFFmpeg* task) { return task->FStep.load() == 1 && !task->FBroken.load(); }

// Pauses the task after a video frame in step mode. The gate is closed only
// if nobody changed it since the frame passed: a Step, Resume or Stop that
// came while the frame was hooked is not undone.
void enc_step_pause(TCustomFFmpeg* task, unsigned gate)
{
  int64_t now = av_gettime_relative();
  task->FPauseTime.store(now);
  if (!sch_pause_close(task->Fsch, gate)) {
    task->FPauseTime.compare_exchange_strong(now, 0);
    return;
  }
  if (task->FWavePlayer) task->FWavePlayer->Pause();
}

void enc_video_frame_hooks(TOutputStream* ost, AVFrame* frame)
{
  TCustomFFmpeg* task = task_of(ost);
  TEncoderPriv* ep = ep_from_enc(ost->enc);
  MEDIORA_ASSERT_NODE_THREAD(ep->sch, SCH_ENC(ep->sch_idx));
  AVCodecContext* enc_ctx = ost->enc->enc_ctx;

  // Only sources stop at the pause gate; in step mode a frame already queued
  // for the encoder must wait there too, or one Step would let it through
  // with the frame before.
  const unsigned gate = sch_pause_version(task->Fsch, task_stepping(task));

  int frame_number = static_cast<int>(ep->packets_encoded + 1);
  int64_t pts = av_rescale_q(frame->pts, enc_ctx->time_base, AV_TIME_BASE_Q);
  bool converted = false;

  // Pictures in device memory cannot be copied or shown here.
  if (!frame->hw_frames_ctx) {
    if (task->OnOutputVideoHook().Assigned() || task->OnOutputFrameHook().Assigned())
      enc_video_hook_buffers(task, frame, enc_ctx, frame_number, pts, converted);
    if (!task->PostHooks().Empty()) task->DoPostHooks(AsPicture(frame), enc_ctx, frame_number, pts, converted);
  }

  if (task_stepping(task)) enc_step_pause(task, gate);
}

} // namespace

// ---- Forced key frames -----------------------------------------------------------

namespace {

enum { KF_FORCE_SOURCE = 1, KF_FORCE_SCD_METADATA = 3 };

const char* const forced_keyframes_const_names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

} // namespace

AVPictureType enc_force_keyframe(void* logctx, TKeyframeForceCtx* kf, const AVFrame* frame)
{
  if (kf->ref_pts == AV_NOPTS_VALUE) kf->ref_pts = frame->pts;
  double pts_time = (frame->pts - kf->ref_pts) * av_q2d(frame->time_base);

  bool force = false;
  if (kf->index < kf->nb_pts &&
      av_compare_ts(frame->pts, frame->time_base, kf->pts[kf->index], AV_TIME_BASE_Q) >= 0) {
    kf->index++;
    force = true;
  } else if (kf->pexpr) {
    double* v = kf->expr_const_values;
    v[FKF_T] = pts_time;
    double res = av_expr_eval(kf->pexpr, v, nullptr);
    av_log(logctx, AV_LOG_TRACE,
           "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f\n", v[FKF_N],
           v[FKF_N_FORCED], v[FKF_PREV_FORCED_N], v[FKF_T], v[FKF_PREV_FORCED_T], res);
    v[FKF_N] += 1;
    if (res) {
      v[FKF_PREV_FORCED_N] = v[FKF_N] - 1;
      v[FKF_PREV_FORCED_T] = v[FKF_T];
      v[FKF_N_FORCED] += 1;
      force = true;
    }
  } else if (kf->type_ == KF_FORCE_SOURCE && frame->key_frame) {
    force = true;
  } else if (kf->type_ == KF_FORCE_SCD_METADATA && frame->metadata &&
             av_dict_get(frame->metadata, "lavfi.scd.time", nullptr, 0)) {
    force = true;
  }

  if (!force) return AV_PICTURE_TYPE_NONE;
  char text[64];
  snprintf(text, sizeof text, "%f", pts_time);
  av_log(logctx, AV_LOG_DEBUG, "Forced keyframe at time %s\n", text);
  return AV_PICTURE_TYPE_I;
}

void muxinit_sort_times(int64_t* values, int count)
{
  // Hoare partitioning around the middle element; the larger part is
  // handled by the loop, so the recursion stays shallow on sorted input.
  struct Sorter {
    static void sort(int64_t* a, int L, int R)
    {
      while (L < R) {
        int i = L, j = R;
        const int64_t pivot = a[(L + R) / 2];
        while (i <= j) {
          while (a[i] < pivot) i++;
          while (a[j] > pivot) j--;
          if (i <= j) {
            std::swap(a[i], a[j]);
            i++;
            j--;
          }
        }
        if (L < j) sort(a, L, j);
        L = i;
      }
    }
  };
  if (count > 1) Sorter::sort(values, 0, count - 1);
}

int muxinit_parse_kf_times(TOutputStream* ost, TKeyframeForceCtx* kf, TMuxer* mux, const char* kf_text)
{
  std::string spec(kf_text);
  int64_t size = 1;
  for (char c : spec) size += c == ',';

  std::vector<int64_t> pts;
  size_t pos = 0;
  for (;;) {
    size_t next = spec.find(',', pos);
    std::string item = spec.substr(pos, next == std::string::npos ? std::string::npos : next - pos);

    int64_t t = 0;
    if (item.compare(0, 8, "chapters") == 0) {
      const unsigned nb_ch = mux->fc->nb_chapters;
      if (nb_ch > INT_MAX - size) return AVERROR(ERANGE);
      size += int64_t(nb_ch) - 1;
      if (item.size() > 8) {
        int ret = av_parse_time(&t, item.c_str() + 8, 1);
        if (ret < 0) {
          av_log(ost, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", item.c_str() + 8);
          return ret;
        }
      }
      for (unsigned j = 0; j < nb_ch; j++) {
        const AVChapter* c = mux->fc->chapters[j];
        pts.push_back(av_rescale_q(c->start, c->time_base, AV_TIME_BASE_Q) + t);
      }
    } else {
      int ret = av_parse_time(&t, item.c_str(), 1);
      if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Invalid keyframe time: %s\n", item.c_str());
        return ret;
      }
      pts.push_back(t);
    }

    if (next == std::string::npos) break;
    pos = next + 1;
  }
  MEDIORA_ASSERT(int64_t(pts.size()) == size);

  auto* array = static_cast<int64_t*>(av_malloc_array(std::max<size_t>(pts.size(), 1), sizeof(int64_t)));
  if (!array) return AVERROR(ENOMEM);
  if (!pts.empty()) std::memcpy(array, pts.data(), pts.size() * sizeof(int64_t));
  muxinit_sort_times(array, static_cast<int>(pts.size()));
  av_freep(&kf->pts);
  kf->pts = array;
  kf->nb_pts = static_cast<int>(pts.size());
  return 0;
}

int muxinit_forced_keyframes(TMuxer* mux, const TOptionsContext* o)
{
  for (int i = 0; i < mux->ofile.nb_streams; i++) {
    TOutputStream* ost = mux->ofile.streams[i];
    const char* forced_keyframes = nullptr;
    opt_match_per_stream_str(ost, &o->forced_key_frames, mux->fc, ost->st, forced_keyframes);
    if (!(ost->type_ == AVMEDIA_TYPE_VIDEO && ost->enc && forced_keyframes)) continue;

    TKeyframeForceCtx& kf = ost->kf;
    if (!std::strncmp(forced_keyframes, "expr:", 5)) {
      int ret = av_expr_parse(&kf.pexpr, forced_keyframes + 5, forced_keyframes_const_names, nullptr, nullptr,
                              nullptr, nullptr, 0, nullptr);
      if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Invalid force_key_frames expression \"%s\"\n", forced_keyframes + 5);
        return ret;
      }
      kf.expr_const_values[FKF_N] = 0;
      kf.expr_const_values[FKF_N_FORCED] = 0;
      kf.expr_const_values[FKF_PREV_FORCED_N] = NAN;
      kf.expr_const_values[FKF_PREV_FORCED_T] = NAN;
    } else if (!std::strcmp(forced_keyframes, "source")) {
      kf.type_ = KF_FORCE_SOURCE;
    } else if (!std::strcmp(forced_keyframes, "scd_metadata")) {
      kf.type_ = KF_FORCE_SCD_METADATA;
    } else {
      int ret = muxinit_parse_kf_times(ost, &kf, mux, forced_keyframes);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

// ---- Statistics ------------------------------------------------------------------

namespace {

// Numbers in statistics files are file contents: '.' whatever the locale.
void put_general(std::string& out, double v, int precision)
{
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  out.append(buf, res.ptr);
}

// Text of one component, or false when it does not belong to a line about
// a frame (or a packet).
bool put_component(std::string& out, const TEncStatsComponent& c, TOutputStream* ost, const AVFrame* frame,
                   const AVPacket* pkt, uint64_t frame_num, const FFmpegHeader::TFrameData* fd)
{
  TEncoderPriv* ep = ep_from_enc(ost->enc);
  const AVRational tb = frame ? frame->time_base : pkt->time_base;
  const int64_t pts = frame ? frame->pts : pkt->pts;
  const AVRational tbi = fd ? fd->dec.tb : AVRational{0, 1};
  const int64_t ptsi = fd ? fd->dec.pts : INT64_MAX;

  switch (c.type_) {
    case ENC_STATS_LITERAL: out.append(reinterpret_cast<const char*>(c.str), c.str_len); return true;
    case ENC_STATS_FILE_IDX: out += std::to_string(ost->file_->index); return true;
    case ENC_STATS_STREAM_IDX: out += std::to_string(ost->index); return true;
    case ENC_STATS_TIMEBASE: out += std::to_string(tb.num) + "/" + std::to_string(tb.den); return true;
    case ENC_STATS_TIMEBASE_IN: out += std::to_string(tbi.num) + "/" + std::to_string(tbi.den); return true;
    case ENC_STATS_PTS: out += std::to_string(pts); return true;
    case ENC_STATS_PTS_IN: out += std::to_string(ptsi); return true;
    case ENC_STATS_PTS_TIME: put_general(out, pts * av_q2d(tb), 6); return true;
    case ENC_STATS_PTS_TIME_IN: put_general(out, ptsi == INT64_MAX ? INFINITY : ptsi * av_q2d(tbi), 6); return true;
    case ENC_STATS_FRAME_NUM: out += std::to_string(frame_num); return true;
    case ENC_STATS_FRAME_NUM_IN: out += fd ? std::to_string(fd->dec.frame_num) : std::string("-1"); return true;
    default: break;
  }

  if (frame) {
    switch (c.type_) {
      case ENC_STATS_SAMPLE_NUM: out += std::to_string(ost->enc->samples_encoded); return true;
      case ENC_STATS_NB_SAMPLES: out += std::to_string(frame->nb_samples); return true;
      default: return false;
    }
  }
  switch (c.type_) {
    case ENC_STATS_DTS: out += std::to_string(pkt->dts); return true;
    case ENC_STATS_DTS_TIME: put_general(out, pkt->dts * av_q2d(tb), 15); return true;
    case ENC_STATS_PKT_SIZE: out += std::to_string(pkt->size); return true;
    case ENC_STATS_KEYFRAME: out += (pkt->flags & AV_PKT_FLAG_KEY) ? "K" : "N"; return true;
    case ENC_STATS_BITRATE: {
      double duration = FFMAX(pkt->duration, 1) * av_q2d(tb);
      put_general(out, 8.0 * pkt->size / duration, 15);
      return true;
    }
    case ENC_STATS_AVG_BITRATE: {
      double duration = pkt->dts * av_q2d(tb);
      put_general(out, duration > 0 ? 8.0 * ep->data_size / duration : -1., 15);
      return true;
    }
    default: return false;
  }
}

} // namespace

void enc_stats_write(TOutputStream* ost, TEncStats* es, const AVFrame* frame, const AVPacket* pkt,
                     uint64_t frame_num)
{
  const AVBufferRef* ref = frame ? frame->opaque_ref : pkt->opaque_ref;
  const auto* fd = ref ? reinterpret_cast<const FFmpegHeader::TFrameData*>(ref->data) : nullptr;

  std::string line;
  for (int i = 0; i < es->nb_components; i++)
    if (!put_component(line, es->components[i], ost, frame, pkt, frame_num, fd))
      throw FFmpegException(ost, AV_LOG_FATAL, "should never occur.");
  line += '\n';

  pthread_mutex_lock(es->lock);
  avio_write(es->io, reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(line.size()));
  avio_flush(es->io);
  pthread_mutex_unlock(es->lock);
}

namespace {

// The video statistics file is one per task and every video encoder of the
// task writes to it; this serialises its opening (a second opening would
// truncate what the first writer wrote).
std::mutex GVstatsOpenLock;

FILE* vstats_file(TBaseFFmpeg* task, void* logctx, int& err)
{
  std::lock_guard<std::mutex> g(GVstatsOpenLock);
  if (!task->Fvstats_file) {
    task->Fvstats_file = fopen(task->Fvstats_filename, "w");
    if (!task->Fvstats_file) {
      err = AVERROR(errno);
      av_log(logctx, AV_LOG_ERROR, "fopen() failed with %s\n", print_error(err).c_str());
    }
  }
  return task->Fvstats_file;
}

int enc_write_vstats(TOutputStream* ost, const AVPacket* pkt)
{
  TEncoderPriv* ep = ep_from_enc(ost->enc);
  AVCodecContext* enc = ost->enc->enc_ctx;
  TBaseFFmpeg* task = owner_from_ost(ost);

  const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, nullptr);
  int quality = sd ? static_cast<int>(AV_RL32(sd)) : -1;
  auto pict_type = sd ? static_cast<AVPictureType>(sd[4]) : AV_PICTURE_TYPE_NONE;
  ost->quality.store(quality);

  double psnr_val = -1;
  if ((enc->flags & AV_CODEC_FLAG_PSNR) && sd && sd[5]) {
    double error = AV_RL64(sd + 8) / (enc->width * enc->height * 255.0 * 255.0);
    if (error >= 0 && error <= 1) psnr_val = -10.0 * std::log10(error);
  }

  if (!task->Fvstats_filename) return 0;
  int err = 0;
  FILE* f = vstats_file(task, ost->enc, err);
  if (!f) return err;

  // One write per line, so that the lines of several encoders never mix.
  const int64_t frame_number = static_cast<int64_t>(ep->packets_encoded);
  const float q = quality / static_cast<float>(FF_QP2LAMBDA);
  std::string line = task->Fvstats_version <= 1
                         ? printf_text("frame= %5" PRId64 " q= %2.1f ", frame_number, q)
                         : printf_text("out= %2d st= %2d frame= %5" PRId64 " q= %2.1f ", ost->file_->index,
                                       ost->index, frame_number, q);
  if (psnr_val >= 0) line += printf_text("PSNR= %6.2f ", psnr_val);
  line += printf_text("f_size= %6d ", pkt->size);

  double ti1 = pkt->dts * av_q2d(pkt->time_base);
  if (ti1 < 0.01) ti1 = 0.01;
  double bitrate = (pkt->size * 8) / av_q2d(enc->time_base) / 1000.0;
  double avg_bitrate = static_cast<double>(ep->data_size * 8) / ti1 / 1000.0;
  line += printf_text("s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                      static_cast<double>(ep->data_size) / 1024, ti1, bitrate, avg_bitrate);
  line += printf_text("type= %c\n", av_get_picture_type_char(pict_type));
  fputs(line.c_str(), f);
  return 0;
}

// ---- Encoding --------------------------------------------------------------------

// Gives the frame a carrier number for its side record and remembers what
// the packet made from it will need.
int track_sent_frame(TEncoderState& st, AVFrame* frame)
{
  int64_t seq = 0;
  int ret = st.carrier.Put(frame->opaque_ref, seq);
  if (ret < 0) return ret;
  // Nothing reads the frame's record after this: with the carrier holding
  // the only reference, the packet takes the record over without a copy.
  av_buffer_unref(&frame->opaque_ref);
  frame->reordered_opaque = seq;
  st.last_seq = seq;
  st.sent[seq] = TSentFrame{frame->pts, frame->pkt_duration};
  // A codec never holds this many frames back; what is older was dropped.
  st.sent.erase(st.sent.begin(), st.sent.lower_bound(seq - TOpaqueCarrier::ReorderWindow));
  // Asking the carrier lets it release what lies that far behind, also when
  // no packet could be matched to its frame.
  if (seq > TOpaqueCarrier::ReorderWindow) {
    AVBufferRef* old = st.carrier.Get(seq - TOpaqueCarrier::ReorderWindow);
    av_buffer_unref(&old);
  }
  return 0;
}

// Whether packets can come out later than the frame they were made from: a
// delaying codec, or one that encodes several frames at once on threads.
bool holds_frames(const AVCodecContext* enc)
{
  return (enc->codec->capabilities & AV_CODEC_CAP_DELAY) || (enc->active_thread_type & FF_THREAD_FRAME);
}

// The carrier number of the frame a packet was made from, or 0.
int64_t packet_source(TEncoderState& st, const AVCodecContext* enc, const AVPacket* pkt)
{
  const int caps = enc->codec->capabilities;
  if (caps & AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE) return enc->reordered_opaque;
  if (!holds_frames(enc)) return st.last_seq;
  if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
    // Reordering codecs keep each frame's timestamp on its packet.
    for (auto it = st.sent.rbegin(); it != st.sent.rend(); ++it)
      if (it->second.pts == pkt->pts) return it->first;
    return 0;
  }
  // Delaying audio codecs give one packet per frame, in order.
  return st.sent.empty() ? 0 : st.sent.begin()->first;
}

int attach_frame_data(TEncoderState& st, const AVCodecContext* enc, AVPacket* pkt)
{
  int64_t seq = packet_source(st, enc, pkt);
  auto it = st.sent.find(seq);
  if (it == st.sent.end()) return 0;
  if (enc->codec_type == AVMEDIA_TYPE_VIDEO && pkt->duration <= 0) pkt->duration = it->second.duration;
  // The entry of sent goes below, so no later packet asks for this number.
  if (AVBufferRef* ref = st.carrier.Take(seq)) {
    av_buffer_unref(&pkt->opaque_ref);
    pkt->opaque_ref = ref;
  }
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO || !holds_frames(enc))
    st.sent.erase(st.sent.begin(), std::next(it));
  else
    st.sent.erase(it);
  return 0;
}

int receive_packets(TOutputStream* ost, AVFrame* frame, AVPacket* pkt)
{
  TEncoder* e = ost->enc;
  TEncoderPriv* ep = ep_from_enc(e);
  MEDIORA_ASSERT_NODE_THREAD(ep->sch, SCH_ENC(ep->sch_idx));
  AVCodecContext* enc = e->enc_ctx;
  TBaseFFmpeg* task = owner_from_ost(ost);
  const char* type_desc = av_get_media_type_string(enc->codec_type);

  for (;;) {
    av_packet_unref(pkt);
    int ret = avcodec_receive_packet(enc, pkt);
    pkt->time_base = enc->time_base;

    // The two-pass log takes the codec's statistics also at the end.
    if ((ret >= 0 || ret == AVERROR_EOF) && ost->logfile2pass && enc->stats_out)
      fprintf(ost->logfile2pass, "%s", enc->stats_out);

    if (ret == AVERROR(EAGAIN)) {
      MEDIORA_ASSERT(frame);   // a flush never asks for more input
      return 0;
    }
    if (ret < 0) {
      if (ret != AVERROR_EOF) av_log(e, AV_LOG_ERROR, "%s encoding failed\n", type_desc);
      return ret;
    }

    ret = attach_frame_data(*ep->state, enc, pkt);
    if (ret < 0) return ret;
    FFmpegHeader::TFrameData* fd = packet_data(pkt);
    if (!fd) return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_ENC_POST] = av_gettime_relative();

    avcodec_parameters_free(&fd->par_enc);
    if (ep->attach_par && !ep->packets_encoded) {
      fd->par_enc = avcodec_parameters_alloc();
      if (!fd->par_enc) return AVERROR(ENOMEM);
      ret = avcodec_parameters_from_context(fd->par_enc, enc);
      if (ret < 0) return ret;
    }

    pkt->flags |= AV_PKT_FLAG_TRUSTED;

    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      ret = enc_write_vstats(ost, pkt);
      if (ret < 0) return ret;
    }

    if (ost->enc_stats_post.io) enc_stats_write(ost, &ost->enc_stats_post, nullptr, pkt, ep->packets_encoded);

    if (task->Fdebug_ts)
      av_log(e, AV_LOG_INFO,
             "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%sduration:%s "
             "duration_time:%s\n",
             type_desc, ts_str(pkt->pts).c_str(), ts_time_str(pkt->pts, enc->time_base).c_str(),
             ts_str(pkt->dts).c_str(), ts_time_str(pkt->dts, enc->time_base).c_str(),
             ts_str(pkt->duration).c_str(), ts_time_str(pkt->duration, enc->time_base).c_str());

    ep->data_size += pkt->size;
    ep->packets_encoded++;

    ret = sch_enc_send(ep->sch, ep->sch_idx, pkt);
    if (ret < 0) {
      av_packet_unref(pkt);
      return ret;
    }
  }
}

int encode_frame(TOutputStream* ost, AVFrame* frame, AVPacket* pkt)
{
  TEncoder* e = ost->enc;
  TEncoderPriv* ep = ep_from_enc(e);
  MEDIORA_ASSERT_NODE_THREAD(ep->sch, SCH_ENC(ep->sch_idx));
  AVCodecContext* enc = e->enc_ctx;
  const char* type_desc = av_get_media_type_string(enc->codec_type);

  if (frame) {
    FFmpegHeader::TFrameData* fd = frame_data(frame);
    if (!fd) return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_ENC_PRE] = av_gettime_relative();

    if (ost->enc_stats_pre.io) enc_stats_write(ost, &ost->enc_stats_pre, frame, nullptr, e->frames_encoded);

    e->frames_encoded++;
    e->samples_encoded += frame->nb_samples;

    if (owner_from_ost(ost)->Fdebug_ts)
      av_log(e, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n", type_desc,
             ts_str(frame->pts).c_str(), ts_time_str(frame->pts, enc->time_base).c_str(), enc->time_base.num,
             enc->time_base.den);

    if (frame->sample_aspect_ratio.num && !ost->frame_aspect_ratio.num)
      enc->sample_aspect_ratio = frame->sample_aspect_ratio;

    int ret = track_sent_frame(*ep->state, frame);
    if (ret < 0) return ret;
  }

  int ret = avcodec_send_frame(enc, frame);
  if (ret < 0 && !(ret == AVERROR_EOF && !frame)) {
    av_log(e, AV_LOG_ERROR, "Error submitting %s frame to the encoder %s\n", type_desc, print_error(ret).c_str());
    return ret;
  }
  return receive_packets(ost, frame, pkt);
}

// ---- Subtitles -------------------------------------------------------------------

bool enc_within_recording_time(TOutputStream* ost, int64_t ts, AVRational tb)
{
  const TOutputFile* of = ost->file_;
  return of->recording_time == INT64_MAX || av_compare_ts(ts, tb, of->recording_time, AV_TIME_BASE_Q) < 0;
}

int enc_subtitle_out(TOutputStream* ost, const AVSubtitle* sub, AVPacket* pkt)
{
  constexpr int subtitle_out_max_size = 1024 * 1024;
  TEncoder* e = ost->enc;
  TEncoderPriv* ep = ep_from_enc(e);
  MEDIORA_ASSERT_NODE_THREAD(ep->sch, SCH_ENC(ep->sch_idx));
  AVCodecContext* enc = e->enc_ctx;
  const TOutputFile* of = ost->file_;

  if (sub->pts == AV_NOPTS_VALUE) {
    av_log(e, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
    return owner_from_ost(ost)->Fexit_on_error ? AVERROR(EINVAL) : 0;
  }
  if (of->start_time != AV_NOPTS_VALUE && sub->pts < of->start_time) return 0;

  // DVB subtitles need one packet to show them and one to clear them.
  int nb = 1;
  if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
    nb = 2;
  else if (enc->codec_id == AV_CODEC_ID_ASS)
    nb = FFMAX(static_cast<int>(sub->num_rects), 1);

  // Relative to the output's start, so that -ss and -t apply.
  int64_t pts = sub->pts;
  if (of->start_time != AV_NOPTS_VALUE) pts -= of->start_time;
  const AVRational ms = {1, 1000};

  for (int i = 0; i < nb; i++) {
    if (!enc_within_recording_time(ost, pts, AV_TIME_BASE_Q)) return AVERROR_EOF;

    int ret = av_new_packet(pkt, subtitle_out_max_size);
    if (ret < 0) return AVERROR(ENOMEM);

    AVSubtitle local_sub = *sub;
    local_sub.pts = pts + av_rescale_q(sub->start_display_time, ms, AV_TIME_BASE_Q);
    local_sub.end_display_time -= sub->start_display_time;
    local_sub.start_display_time = 0;
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE && i == 1) {
      local_sub.num_rects = 0;
    } else if (enc->codec_id == AV_CODEC_ID_ASS && sub->num_rects > 0) {
      local_sub.num_rects = 1;
      local_sub.rects += i;
    }

    e->frames_encoded++;
    int size = avcodec_encode_subtitle(enc, pkt->data, pkt->size, &local_sub);
    if (size < 0) {
      av_log(e, AV_LOG_FATAL, "Subtitle encoding failed\n");
      av_packet_unref(pkt);
      return size;
    }

    av_shrink_packet(pkt, size);
    pkt->time_base = AV_TIME_BASE_Q;
    pkt->pts = pts;
    pkt->duration = av_rescale_q(sub->end_display_time, ms, pkt->time_base);
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
      pkt->pts += av_rescale_q(i == 0 ? sub->start_display_time : sub->end_display_time, ms, pkt->time_base);
    pkt->dts = pkt->pts;

    ep->data_size += pkt->size;
    ep->packets_encoded++;
    ret = sch_enc_send(ep->sch, ep->sch_idx, pkt);
    if (ret < 0) {
      av_packet_unref(pkt);
      return ret;
    }
  }
  return 0;
}

// ---- Per frame -------------------------------------------------------------------

int enc_frame_submit(TOutputStream* ost, AVFrame* frame, AVPacket* pkt)
{
  TEncoder* e = ost->enc;
  AVCodecContext* enc = e->enc_ctx;

  if (ost->type_ == AVMEDIA_TYPE_SUBTITLE) {
    const AVSubtitle* subtitle =
        frame && frame->buf[0] ? reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data) : nullptr;
    // Subtitle encoders are not flushed.
    return subtitle && subtitle->num_rects ? enc_subtitle_out(ost, subtitle, pkt) : 0;
  }

  if (frame) {
    if (!enc_within_recording_time(ost, frame->pts, frame->time_base)) return AVERROR_EOF;

    if (ost->type_ == AVMEDIA_TYPE_AUDIO) {
      if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
          enc->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
        av_log(ost, AV_LOG_ERROR, "Audio channel count changed and encoder does not support parameter changes\n");
        return 0;
      }
      int ret = enc_audio_hook_process(ost, frame);
      if (ret < 0) return ret;
    } else {
      frame->quality = enc->global_quality;
      frame->pict_type = enc_force_keyframe(ost, &ost->kf, frame);
      if (ost->top_field_first >= 0 && (enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)))
        frame->top_field_first = ost->top_field_first;
      enc_video_frame_hooks(ost, frame);
    }
  }
  return encode_frame(ost, frame, pkt);
}

void set_encoder_thread_name(TOutputStream* ost)
{
  char name[16];
  snprintf(name, sizeof name, "enc%d:%d:%s", ost->file_->index, ost->index, ost->enc->enc_ctx->codec->name);
  w32_thread_setname(name);
}

struct TEncoderThread {
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  ~TEncoderThread()
  {
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
};

} // namespace

// ---- Thread ----------------------------------------------------------------------

int encoder_thread(void* arg)
{
  auto* ost = static_cast<TOutputStream*>(arg);
  TEncoder* e = ost->enc;
  TEncoderPriv* ep = ep_from_enc(e);
  TTaskThreadScope scope(owner_from_ost(ost));

  TEncoderThread et;
  et.frame = av_frame_alloc();
  et.pkt = av_packet_alloc();
  if (!et.frame || !et.pkt) return AVERROR(ENOMEM);

  // Audio and video encoders open from their first frame, on the thread
  // that sends it; nothing here may touch them before a frame arrives.
  if (ost->type_ != AVMEDIA_TYPE_VIDEO && ost->type_ != AVMEDIA_TYPE_AUDIO) {
    int ret = enc_open(ost, nullptr);
    if (ret < 0) return ret;
  }

  int ret = 0;
  bool name_set = false;
  for (;;) {
    int input_status = sch_enc_receive(ep->sch, ep->sch_idx, et.frame);
    if (input_status == AVERROR_EOF) {
      av_log(e, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
      if (ep->opened) break;
      av_log(e, AV_LOG_ERROR, "Could not open encoder before EOF\n");
      return AVERROR(EINVAL);
    }
    if (input_status < 0) {
      av_log(e, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n", print_error(input_status).c_str());
      return input_status;
    }

    if (!name_set) {
      set_encoder_thread_name(ost);
      name_set = true;
    }

    ret = enc_frame_submit(ost, et.frame, et.pkt);
    av_packet_unref(et.pkt);
    av_frame_unref(et.frame);
    if (ret < 0) {
      if (ret == AVERROR_EOF)
        av_log(e, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
      else
        av_log(e, AV_LOG_ERROR, "Error encoding a frame: %s\n", print_error(ret).c_str());
      break;
    }
  }

  if (ret == 0 || ret == AVERROR_EOF) {
    ret = enc_frame_submit(ost, nullptr, et.pkt);
    if (ret < 0 && ret != AVERROR_EOF)
      av_log(e, AV_LOG_ERROR, "Error flushing encoder: %s\n", print_error(ret).c_str());
  }
  ep->state->carrier.Clear();
  return ret == AVERROR_EOF ? 0 : ret;
}

} // namespace Mediora
