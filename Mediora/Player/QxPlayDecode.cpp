// The player engine's decoders: switching streams, the decoder records,
// opening a stream (and the start of playback) and closing it, the audio
// and video filter graphs and the decoder threads.
//
// Owns: the open streams' decoders and their threads, from a stream's open
// to its close, the filter graphs and their texts (VideoFilters,
// AudioFilters); the audio device is QxPlayAudio's.
// Threads: the decoder threads (audio, video, subtitle), the read thread
// or the opener while streams open, the play thread while it switches or
// closes streams.
// Locks: FGraphLock (around every use of a graph), FFilterLock (through
// the filter texts), FPictLock, the data lock (the start of playback, for
// the play thread) and the queues' mutexes; the audio device's gate and
// the SDL loader's lock through TAudioDevice (a stream's open and close).
#include "Mediora/Player/QxBasePlayPrivate.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// A copy of ASource, or for a layout that only gives its channel count the
// default layout of that count: the filters cannot convert unknown layouts.
int CopyKnownLayout(AVChannelLayout& ADest, const AVChannelLayout& ASource)
{
  // Frees a custom channel map ADest may still hold, since av_channel_layout_default overwrites
  // the structure without freeing it. ASource must be another object than ADest: the uninit would
  // empty it before it is read.
  av_channel_layout_uninit(&ADest);
  if (ASource.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&ADest, ASource.nb_channels);
    return 0;
  }
  return av_channel_layout_copy(&ADest, &ASource);
}

} // namespace

// ---- Switching streams ---------------------------------------------------------------------------------------------

bool TQxBasePlayer::stream_change_channel(TVideoState* is, AVMediaType codec_type, int stream_index)
{
  int current;
  switch (codec_type) {
    case AVMEDIA_TYPE_VIDEO: current = is->video_stream; break;
    case AVMEDIA_TYPE_AUDIO: current = is->audio_stream; break;
    default: current = is->subtitle_stream; break;
  }
  // Subtitles can be switched off, so -1 is valid for them both as the current and as the wanted
  // stream; audio and video need an index of at least 0. With subtitle_stream at -1 and stream 3
  // wanted, the close below returns at once and 3 is opened; with audio_stream at -1 the call is
  // refused.
  int lowest = codec_type == AVMEDIA_TYPE_SUBTITLE ? -1 : 0;
  if (current < lowest) {
    DoErrLog("the current stream is invalid.");
    return false;
  }
  if (stream_index >= static_cast<int>(is->ic->nb_streams) || stream_index < lowest) {
    DoErrLog("the stream index is invalid.");
    return false;
  }
  if (stream_index == current) return true;
  if (stream_index >= 0) {
    AVCodecParameters* par = is->ic->streams[stream_index]->codecpar;
    // The current stream was picked by codec_type, so a stream of another type would close one
    // kind of stream and open a different one.
    if (par->codec_type != codec_type) {
      DoErrLog("the stream type is not matched.");
      return false;
    }
    if (codec_type == AVMEDIA_TYPE_AUDIO && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)) {
      DoErrLog("the audio stream is invalid.");
      return false;
    }
    // The switch at the top takes every other type for subtitles; a data or attachment stream
    // whose own type matches codec_type gets past the check above and is stopped here.
    if (codec_type != AVMEDIA_TYPE_VIDEO && codec_type != AVMEDIA_TYPE_AUDIO && codec_type != AVMEDIA_TYPE_SUBTITLE) {
      DoErrLog("the stream type is invalid.");
      return false;
    }
  }
  // Close comes before open because both streams of a kind use the same decoder record, packet
  // queue and frame queue in TVideoState.
  stream_component_close(is, current);
  if (stream_index >= 0) stream_component_open(is, stream_index);
  return true;
}

// ---- Decoders -------------------------------------------------------------------------------------------------

int PlayEngine::decoder_init(QxBasePlay::TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue,
                             SDL_cond* empty_queue_cond)
{
  // Resets the record for a new stream. avctx passes to the record only on success: when the
  // packet cannot be allocated the caller still owns the context and frees it, afterwards
  // decoder_destroy does.
  d->pkt = nullptr;
  d->finished = 0;
  d->packet_pending = 0;
  d->next_pts = AV_NOPTS_VALUE;
  d->start_pts_tb = d->next_pts_tb = AVRational{0, 1};
  d->decoder_tid = nullptr;
  if (!(d->pkt = av_packet_alloc())) return AVERROR(ENOMEM);
  d->avctx = avctx;
  d->queue = queue;
  d->empty_queue_cond = empty_queue_cond;
  d->start_pts = AV_NOPTS_VALUE;
  // Stands for "no packet taken yet". The first packet with another serial makes NextPacket flush
  // the codec and load next_pts from start_pts, so a caller that wants a start time must set
  // start_pts after this call and before the thread runs.
  d->pkt_serial = -1;
  return 0;
}

namespace {

// Receives what the decoder has ready: 1 a frame, 0 its end, -1 aborted,
// AVERROR(EAGAIN) when it needs a packet.
int ReceiveFrame(QxBasePlay::TDecoder* d, AVFrame* frame, TQxBasePlayer* APlayer, int& ret)
{
  // Errors other than EAGAIN and EOF go round again, so a damaged picture is passed over rather
  // than reported. For subtitles the switch leaves ret as decoder_decode_frame set it: 0 becomes
  // "a frame", EAGAIN asks for a packet and EOF ends the stream, which is why ret is passed by
  // reference.
  do {
    if (d->queue->abort_request) return -1;
    switch (d->avctx->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ret = avcodec_receive_frame(d->avctx, frame);
        if (ret >= 0) {
          // -1 takes the decoder's best guess of the time, 0 the packet's decoding time, and other
          // values leave the pts the decoder gave.
          int reorder = APlayer->DecoderReorderPts();
          if (reorder == -1)
            frame->pts = frame->best_effort_timestamp;
          else if (!reorder)
            frame->pts = frame->pkt_dts;
        }
        break;
      case AVMEDIA_TYPE_AUDIO:
        ret = avcodec_receive_frame(d->avctx, frame);
        if (ret >= 0) {
          // Audio times leave here in units of one sample. At 48000 Hz with a packet time base of
          // 1/1000, pts 500 becomes 24000; with 1024 samples in the frame next_pts is 25024, which
          // the following frame gets if it has no pts of its own.
          AVRational tb{1, frame->sample_rate};
          if (frame->pts != AV_NOPTS_VALUE)
            frame->pts = av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
          else if (d->next_pts != AV_NOPTS_VALUE)
            frame->pts = av_rescale_q(d->next_pts, d->next_pts_tb, tb);
          if (frame->pts != AV_NOPTS_VALUE) {
            d->next_pts = frame->pts + frame->nb_samples;
            d->next_pts_tb = tb;
          }
        }
        break;
      default: break;
    }
    if (ret == AVERROR_EOF) {
      // Marks this serial as played out, which WaitForFirstFrames compares with the queue's
      // serial. The flush lets the codec take packets again, as it refuses them once it has been
      // drained, and a seek may bring more.
      d->finished = d->pkt_serial;
      avcodec_flush_buffers(d->avctx);
      return 0;
    }
    if (ret >= 0) return 1;
  } while (ret != AVERROR(EAGAIN));
  return AVERROR(EAGAIN);
}

// Takes the next packet of the queue's current serial into d->pkt; -1 when
// the queue is aborted.
int NextPacket(QxBasePlay::TDecoder* d)
{
  for (;;) {
    // The condition is the continue_read_thread given to decoder_init: it wakes the reader before
    // this thread goes to sleep on an empty queue.
    if (d->queue->nb_packets == 0) SDL_CondSignal(d->empty_queue_cond);
    // A pending packet is still in d->pkt from the last round, so it is used again without taking
    // another; a get here would overwrite it.
    if (d->packet_pending) {
      d->packet_pending = 0;
    } else {
      int old_serial = d->pkt_serial;
      if (packet_queue_get(d->queue, d->pkt, 1, &d->pkt_serial) < 0) return -1;
      // A new serial means that the packets no longer follow on from the earlier ones. The codec
      // drops its reference pictures and half-decoded data, and the audio time count restarts from
      // start_pts instead of running on from the old position.
      if (old_serial != d->pkt_serial) {
        avcodec_flush_buffers(d->avctx);
        d->finished = 0;
        d->next_pts = d->start_pts;
        d->next_pts_tb = d->start_pts_tb;
        // Only the video decoder's start on new packets counts as the
        // seek's flush (the display waits for its first picture).
        if (GStateThreadOf && d == &GStateThreadOf->viddec) GStateThreadOf->seek_flushed = 1;
      }
    }
    // The queue may have moved to a newer serial while this packet was being taken or was pending.
    // Such a packet belongs to the old position and is dropped, and the loop tries the next.
    if (d->queue->serial == d->pkt_serial) return 0;
    av_packet_unref(d->pkt);
  }
}

} // namespace

int PlayEngine::decoder_decode_frame(QxBasePlay::TDecoder* d, AVFrame* frame, AVSubtitle* sub, TQxBasePlayer* APlayer)
{
  // Starts as EAGAIN so that a subtitle decoder, which ReceiveFrame does not ask for frames, goes
  // straight on to fetch a packet.
  int ret = AVERROR(EAGAIN);
  for (;;) {
    // Frames are received only while the codec holds data of the queue's current serial. After a
    // seek this is skipped, so frames from the old position stay in the codec until NextPacket
    // flushes it.
    if (d->queue->serial == d->pkt_serial) {
      int got = ReceiveFrame(d, frame, APlayer, ret);
      if (got != AVERROR(EAGAIN)) return got;
    }
    if (NextPacket(d) < 0) return -1;
    if (d->avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      int got_frame = 0;
      ret = avcodec_decode_subtitle2(d->avctx, sub, &got_frame, d->pkt);
      // A subtitle packet that cannot be decoded counts as one that gave nothing, and decoding
      // goes on with the next.
      if (ret < 0) {
        ret = AVERROR(EAGAIN);
      } else {
        // A packet without data drains the decoder. While it still yields a subtitle it stays
        // pending and is sent again; once it yields none, ret becomes EOF and the next
        // ReceiveFrame ends the stream. A packet with data that yields none asks for more.
        if (got_frame && !d->pkt->data) d->packet_pending = 1;
        ret = got_frame ? 0 : (d->pkt->data ? AVERROR(EAGAIN) : AVERROR_EOF);
      }
      av_packet_unref(d->pkt);
    } else if (avcodec_send_packet(d->avctx, d->pkt) == AVERROR(EAGAIN)) {
      av_log(d->avctx, AV_LOG_ERROR,
             "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
      // The codec did not take the packet, so it is kept for NextPacket to hand out again instead
      // of being lost.
      d->packet_pending = 1;
    } else {
      av_packet_unref(d->pkt);
    }
  }
}

// The decoder's thread must have ended, or never have started, as it uses both objects without a
// lock. Both calls set their pointer to null, so a second call does nothing.
void PlayEngine::decoder_destroy(QxBasePlay::TDecoder* d)
{
  av_packet_free(&d->pkt);
  avcodec_free_context(&d->avctx);
}

void PlayEngine::decoder_abort(QxBasePlay::TDecoder* d, TFrameQueue* fq)
{
  // Without a queue decoder_init has not completed, so there is no thread to stop.
  if (!d->queue) return;
  // The thread can be asleep on the packet queue or waiting for room in the frame queue, so both
  // are woken. The abort goes first: a thread woken by the signal must find abort_request set, or
  // it would go back to sleep.
  packet_queue_abort(d->queue);
  frame_queue_signal(fq);
  if (d->decoder_tid) {
    // A thread whose player was freed on it cannot be waited for: it may
    // be waiting for this very close.
    for (int s; (s = d->thread_state.load()) == QxBasePlay::TDecoder::tsRunning;) d->thread_state.wait(s);
    if (d->thread_state.load() == QxBasePlay::TDecoder::tsLeft)
      SDL_DetachThread(d->decoder_tid);
    else
      SDL_WaitThread(d->decoder_tid, nullptr);
  }
  d->decoder_tid = nullptr;
  // Flushed after the thread is gone, so that no packet of the closed stream is left for the next
  // stream that uses this queue.
  packet_queue_flush(d->queue);
}

int TQxBasePlayer::decoder_start(QxBasePlay::TDecoder* d, int (*fn)(void*), const char* thread_name, void* arg)
{
  // The queue starts before the thread exists: decoder_abort leaves it aborted when a stream
  // closes, and a thread that found it so would end at once. The state is also set first, as
  // setting it after the creation could overwrite what a fast thread has already stored.
  packet_queue_start(d->queue);
  d->thread_state = QxBasePlay::TDecoder::tsRunning;
  d->decoder_tid = SDL_CreateThread(fn, thread_name, arg);
  // The state stays at tsRunning here, but decoder_abort looks at it only when decoder_tid is set,
  // so a later close does not wait for a thread that was never made. The callers free the decoder
  // record.
  if (!d->decoder_tid) {
    LogLine(this, llError, Format("SDL_CreateThread(): %s", {SDLError()}));
    return AVERROR(ENOMEM);
  }
  return 0;
}

// ---- Opening a stream ----------------------------------------------------------------------------------------------

const AVCodec* TQxBasePlayer::FindStreamDecoder(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  // The stream index is noted as the last one of its kind even if no decoder is found or its
  // opening fails later.
  const AVCodec* codec = avcodec_find_decoder(avctx->codec_id);
  const char* forced = nullptr;
  switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      is->last_audio_stream = stream_index;
      forced = Faudio_codec_name;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      is->last_subtitle_stream = stream_index;
      forced = Fsubtitle_codec_name;
      break;
    case AVMEDIA_TYPE_VIDEO:
      is->last_video_stream = stream_index;
      forced = Fvideo_codec_name;
      break;
    default: break;
  }
  // A forced name replaces the decoder found by id, with no way back: if the name is unknown the
  // result is null and the stream is not opened.
  if (forced) codec = avcodec_find_decoder_by_name(forced);
  if (!codec) {
    if (forced)
      DoErrLog(Format("No codec could be found with name '%s'", {forced}), false);
    else
      DoErrLog(Format("No decoder could be found for codec %s", {avcodec_get_name(avctx->codec_id)}), false);
  }
  return codec;
}

int TQxBasePlayer::OpenCodec(TVideoState* is, AVStream* st, AVCodecContext* avctx, const AVCodec* codec)
{
  // A decoder forced by name can have another id than the stream; the options below are filtered
  // by this id.
  avctx->codec_id = codec->id;
  int stream_lowres = Flowres;
  // Asking for 3 from a decoder that supports 1 logs the warning and goes on with 1 instead of
  // failing.
  if (stream_lowres > codec->max_lowres) {
    LogLine(
        this, llWarning,
        Format("The maximum value for lowres supported by the decoder is %d", {static_cast<int>(codec->max_lowres)}));
    stream_lowres = codec->max_lowres;
  }
  avctx->lowres = stream_lowres;
  if (Ffast) avctx->flags2 |= AV_CODEC_FLAG2_FAST;
  AVDictionary* opts = nullptr;
  // Holds a reference to the pointer, not a copy: avcodec_open2 puts another dictionary in its
  // place, and whichever one is there at the return is freed, on each path out.
  struct TFreeOpts {
    AVDictionary*& D;
    ~TFreeOpts() { av_dict_free(&D); }
  } free_opts{opts};
  int ret = filter_codec_opts(FOptions.def_opts.codec_opts, avctx->codec_id, is->ic, st, codec, opts, nullptr);
  if (ret < 0) {
    LogLine(this, llError, print_error(ret));
    return ret;
  }
  // Automatic threading is a default only; a "threads" entry among the user's options stays as it
  // is.
  if (!av_dict_get(opts, "threads", nullptr, 0)) av_dict_set(&opts, "threads", "auto", 0);
  if (stream_lowres) av_dict_set_int(&opts, "lowres", stream_lowres, 0);
  // The 5.1 decoders know no "+copy_opaque"; the byte position comes with
  // the frame (pkt_pos) instead.
  if ((ret = avcodec_open2(avctx, codec, &opts)) < 0) {
    DoErrLog("avcodec_open2() failed.");
    return ret;
  }
  // avcodec_open2 leaves in opts the entries that it did not recognise, and check_avoptions judges
  // those. If it fails, the codec is already open; the caller frees the context.
  if ((ret = check_avoptions(opts)) < 0) {
    DoErrLog(print_error(ret));
    return ret;
  }
  return 0;
}

int TQxBasePlayer::stream_component_open(TVideoState* is, int stream_index)
{
  AVFormatContext* ic = is->ic;
  if (stream_index < 0 || static_cast<unsigned>(stream_index) >= ic->nb_streams) return -1;
  AVStream* st = ic->streams[stream_index];
  AVCodecContext* avctx = avcodec_alloc_context3(nullptr);
  if (!avctx) return AVERROR(ENOMEM);
  int ret = avcodec_parameters_to_context(avctx, st->codecpar);
  if (ret >= 0) {
    // ReceiveFrame converts the audio times from this time base, so it must be set before the
    // first frame is decoded.
    avctx->pkt_timebase = st->time_base;
    // This reports the problem but does not stop: a text subtitle stream is still opened like the
    // others.
    if (avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      const AVCodecDescriptor* desc = avcodec_descriptor_get(avctx->codec_id);
      if (!desc || !(desc->props & AV_CODEC_PROP_BITMAP_SUB))
        LogLine(this, llError, "Only bitmap based subtitles supported.");
    }
    const AVCodec* codec = FindStreamDecoder(is, stream_index, avctx);
    ret = codec ? OpenCodec(is, st, avctx, codec) : AVERROR(EINVAL);
  }
  // Up to here the context belongs to this method. The Open...Component methods called below take
  // it over and free it themselves when they fail, so it must not be freed again after them.
  if (ret < 0) {
    avcodec_free_context(&avctx);
    return ret;
  }
  is->eof = 0;
  // Lifts the AVDISCARD_ALL that stream_component_close sets, before the decoder thread waits for
  // packets. A failed open puts it back below, so the demuxer does not deliver packets that
  // nothing takes.
  st->discard = AVDISCARD_DEFAULT;
  switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: ret = OpenAudioComponent(is, stream_index, avctx); break;
    case AVMEDIA_TYPE_VIDEO: ret = OpenVideoComponent(is, stream_index, avctx); break;
    case AVMEDIA_TYPE_SUBTITLE: ret = OpenSubtitleComponent(is, stream_index, avctx); break;
    default: avcodec_free_context(&avctx); break;
  }
  if (ret < 0) st->discard = AVDISCARD_ALL;
  // Cleared here and in stream_component_close, that is whenever the set of open streams may have
  // changed.
  is->av_sync_type_ok = 0;
  return ret;
}

int TQxBasePlayer::OpenAudioComponent(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  AVStream* st = is->ic->streams[stream_index];
  AVChannelLayout ch_layout{};
  struct TFree {
    AVChannelLayout& L;
    ~TFree() { av_channel_layout_uninit(&L); }
  } free_layout{ch_layout};
  int ret;
  int sample_rate;
  {
    // This first graph is not tied to an output format, since no device is open yet. It tells
    // which rate and layout the filters produce, audio_open asks for those, and a graph built
    // later by ReconfigureAudio is forced to audio_tgt. With a 96000 Hz source and a device at
    // 48000 Hz, the later graph does the conversion.
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    is->audio_filter_src.freq = avctx->sample_rate;
    ret = CopyKnownLayout(is->audio_filter_src.ch_layout, avctx->ch_layout);
    is->audio_filter_src.fmt = avctx->sample_fmt;
    if (ret >= 0) ret = configure_audio_filters(is, AudioFilters(), false);
    if (ret >= 0) {
      sample_rate = av_buffersink_get_sample_rate(is->out_audio_filter);
      ret = av_buffersink_get_ch_layout(is->out_audio_filter, &ch_layout);
    }
  }
  // The device is opened outside the graph lock. A result of zero or more is the size of the
  // device's buffer in bytes, a negative one is an error.
  if (ret >= 0) ret = audio_open(is, &ch_layout, sample_rate, &is->audio_tgt);
  if (ret < 0) {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    avfilter_graph_free(&is->agraph);
    avcodec_free_context(&avctx);
    return ret;
  }
  is->audio_hw_buf_size = ret;
  // audio_src begins equal to audio_tgt. The layout is copied by the library call because it can
  // own memory: a plain assignment would leave two structures freeing the same map.
  av_channel_layout_uninit(&is->audio_src.ch_layout);
  is->audio_src.freq = is->audio_tgt.freq;
  is->audio_src.fmt = is->audio_tgt.fmt;
  is->audio_src.frame_size = is->audio_tgt.frame_size;
  is->audio_src.bytes_per_sec = is->audio_tgt.bytes_per_sec;
  av_channel_layout_copy(&is->audio_src.ch_layout, &is->audio_tgt.ch_layout);
  is->audio_buf_size = 0;
  is->audio_buf_index = 0;
  // log10(0.01) is -2, so the factor is exp(-2 / AUDIO_DIFF_AVG_NB), which lies between 0 and 1.
  // With a count of 20 it would be about 0.905, so each older difference weighs a tenth less than
  // the one after it.
  is->audio_diff_avg_coef = std::exp(std::log10(0.01) / AUDIO_DIFF_AVG_NB);
  is->audio_diff_avg_count = 0;
  // The length of one device buffer in seconds: 8192 bytes at 192000 bytes a second (48000 Hz,
  // stereo, 16 bits) give about 0.043.
  is->audio_diff_threshold = static_cast<double>(is->audio_hw_buf_size) / is->audio_tgt.bytes_per_sec;
  // In microseconds, or -1 if the stream does not tell its length: 180000 units of 1/90000 second
  // become 2000000.
  is->AudioDuration =
      st->duration != AV_NOPTS_VALUE ? av_rescale_q(st->duration, st->time_base, AVRational{1, AV_TIME_BASE}) : -1;
  if ((ret = decoder_init(&is->auddec, avctx, &is->audioq, is->continue_read_thread)) < 0) {
    avcodec_free_context(&avctx);
    FAudioDevice->Close();
    return ret;
  }
  // In a format without timestamps the frames' times are counted on from the stream's start time.
  // This must stand between decoder_init, which clears start_pts, and decoder_start, after which
  // the thread reads it.
  if (is->ic->iformat->flags & AVFMT_NOTIMESTAMPS) {
    is->auddec.start_pts = st->start_time;
    is->auddec.start_pts_tb = st->time_base;
  }
  is->audio_st = st;
  is->audio_stream = stream_index;
  if ((ret = decoder_start(&is->auddec,
                           &TPlayerEntries::decoder_thread<&TQxBasePlayer::do_audio_thread, &TVideoState::auddec>,
                           "audio_decoder", is)) < 0) {
    decoder_destroy(&is->auddec);
    FAudioDevice->Close();
    is->audio_st = nullptr;
    is->audio_stream = -1;
    return ret;
  }
  // Until the play thread runs and has shown the first picture, the audio waits:
  // else it plays ahead of pictures that cannot be shown yet.
  if (is->playback_started) FAudioDevice->Resume();
  return 0;
}

namespace {

// How long the start waits for a stream's first frames while its decoder
// has no packet to decode, how many packets the decoder may take without
// giving one, and how long it waits at most in all (microseconds).
constexpr int64_t CFirstFramesIdle = 1000000;
// Counted from the start of the wait, so packets the decoder took earlier do not shorten it.
constexpr int64_t CFirstFramesPackets = 50;
constexpr int64_t CFirstFramesLimit = 10000000;

// Waits on the frame queue until AReady holds (under its mutex) or the
// stream gives none: it ended or was aborted, its packets stopped coming,
// or its decoder takes them without giving frames (a damaged stream). A
// decoder with packets to decode only waits for its share of a busy
// machine, so that does not end the wait before the limit. A control
// waiting for the data lock (a stop) ends it too.
template <typename TDecoderOf, typename TReady>
void WaitForFirstFrames(TVideoState* is, TFrameQueue* q, const TDecoderOf& d, int64_t start,
                        const std::atomic<int>& AControlsWaiting, TReady AReady)
{
  // The frame queue knows the packet queue that feeds it; through it the wait sees an abort, the
  // end of the stream and the supply of packets.
  TPacketQueue* pq = q->pktq;
  const int64_t taken = pq->taken;
  // The time at which the packet queue was first seen empty, -1 while it has packets. If it runs
  // empty at 5.0 s and stays so, the wait ends just after 6.0 s; a packet seen at 5.8 s starts the
  // count afresh.
  int64_t empty_since = -1;
  SDL_LockMutex(q->mutex);
  while (!AReady(q) && !is->abort_request && !pq->abort_request && d.finished != pq->serial &&
         !GAppTerminated.load() && AControlsWaiting.load() == 0) {
    const int64_t now = av_gettime_relative();
    if (pq->nb_packets > 0)
      empty_since = -1;
    else if (empty_since < 0)
      empty_since = now;
    // BeginPlayback passes the same start to both waits, so the limit of 10 seconds covers the
    // first picture and the first samples together, not each of them.
    if ((empty_since >= 0 && now - empty_since > CFirstFramesIdle) || pq->taken - taken > CFirstFramesPackets ||
        now - start > CFirstFramesLimit)
      break;
    // The wait releases the mutex so that the decoder can push its frame. It lasts at most 10 ms
    // because the end of the program or a waiting control need not signal this condition, and
    // because the time limits must be checked even if no frame comes.
    SDL_CondWaitTimeout(q->cond, q->mutex, 10);
  }
  SDL_UnlockMutex(q->mutex);
}

// Seconds of audio in the sample queue, under its mutex.
double QueuedSeconds(TFrameQueue* q)
{
  // The frame at rindex is left out if it has already been shown but is still kept. With max_size
  // 9, rindex 7, rindex_shown 1 and size 5, the loop reads slots 8, 0, 1 and 2; four frames of
  // 1024 samples at 48000 Hz make about 0.085 s.
  double seconds = 0.0;
  const int n = q->size - q->rindex_shown;
  for (int i = 0; i < n; ++i) {
    const AVFrame* frame = q->queue[(q->rindex + q->rindex_shown + i) % q->max_size].frame;
    if (frame && frame->sample_rate > 0) seconds += static_cast<double>(frame->nb_samples) / frame->sample_rate;
  }
  return seconds;
}

} // namespace

void TQxBasePlayer::WaitForFirstPicture(TVideoState* is, int64_t start)
{
  WaitForFirstFrames(is, &is->pictq, is->viddec, start, FControlsWaiting,
                     [](TFrameQueue* q) { return q->size > 0; });
}

void TQxBasePlayer::WaitForFirstSamples(TVideoState* is, int64_t start)
{
  // Two device buffers: the first callback and the one after it find their
  // samples even while the decoders get little of the machine.
  const double speed = get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK ? is->extclk.speed.load() : 1.0;
  // With a device buffer of 8192 bytes at 192000 bytes a second this asks for about 0.085 s, and
  // for twice that at speed 2, where samples are used up twice as fast. Speeds below 1 count as 1,
  // and the max(1, ...) keeps an unset rate from dividing by zero.
  const double wanted =
      2.0 * is->audio_hw_buf_size / std::max(1, is->audio_tgt.bytes_per_sec) * std::max(1.0, speed);
  // A full queue is enough even if it holds less than wanted: the decoder cannot add to it until
  // playback takes frames out, so waiting on would run into the time limit.
  WaitForFirstFrames(is, &is->sampq, is->auddec, start, FControlsWaiting,
                     [wanted](TFrameQueue* q) { return q->size >= q->max_size || QueuedSeconds(q) >= wanted; });
}

void TQxBasePlayer::BeginPlayback()
{
  // Without the data lock nothing is started, and nothing may be unlocked either.
  if (LockDataForPlay() != TWaitResult::wrSignaled) return;
  if (TVideoState* is = FVideoState.load()) {
    prepare_display(is);
    const int64_t start = av_gettime_relative();
    // FVideoState is loaded anew before each step, because the step before it may have ended with
    // the stream closed; a pointer kept from the top could then be stale.
    if ((is = FVideoState.load()) && is->video_st) WaitForFirstPicture(is, start);
    // The device starts with its samples ready: else, on a busy machine,
    // it plays silence while the decoders catch up, and the first sound
    // comes well after the first picture.
    if ((is = FVideoState.load()) && is->audio_st && FAudioDevice->IsOpen()) WaitForFirstSamples(is, start);
    // The first picture goes on screen before the first audio is heard,
    // whatever the load on the machine: the refresh loop would show it
    // only after its first sleep.
    if ((is = FVideoState.load()) && is->video_st && RefreshDue(is)) {
      double remaining_time = REFRESH_RATE;
      video_refresh(is, remaining_time);
      // The refresh can end with the player freed on this very thread. Then no member may be
      // touched, the data lock included, so this returns without UnlockData.
      if (FreedOnThisThread(this)) return;
    }
    // A display that could not take the picture yet (its window busy) shows
    // it on a later refresh: the audio waits for that.
    if ((is = FVideoState.load())) {
      is->audio_start_due = av_gettime_relative() + CFirstFramesIdle;
      StartAudioOnceShown(is);
    }
  }
  UnlockData();
}

int TQxBasePlayer::OpenVideoComponent(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  int ret = decoder_init(&is->viddec, avctx, &is->videoq, is->continue_read_thread);
  if (ret < 0) {
    avcodec_free_context(&avctx);
    return ret;
  }
  // Set before the thread starts, as do_video_thread and get_video_frame read video_st from their
  // first step. If the thread cannot be made, both fields go back to "no stream" below.
  is->video_st = is->ic->streams[stream_index];
  is->video_stream = stream_index;
  // A first size from the stream's parameters; get_video_frame replaces it with the size of each
  // decoded picture.
  is->viddec_width = avctx->width;
  is->viddec_height = avctx->height;
  if ((ret = decoder_start(&is->viddec,
                           &TPlayerEntries::decoder_thread<&TQxBasePlayer::do_video_thread, &TVideoState::viddec>,
                           "video_decoder", is)) < 0) {
    decoder_destroy(&is->viddec);
    is->video_st = nullptr;
    is->video_stream = -1;
    return ret;
  }
  is->queue_attachments_req = 1;
  return 0;
}

int TQxBasePlayer::OpenSubtitleComponent(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  int ret = decoder_init(&is->subdec, avctx, &is->subtitleq, is->continue_read_thread);
  if (ret < 0) {
    avcodec_free_context(&avctx);
    return ret;
  }
  // As for video, the stream is set before the thread starts and taken back if that fails, so a
  // later stream_change_channel finds -1 and can open subtitles again.
  is->subtitle_st = is->ic->streams[stream_index];
  is->subtitle_stream = stream_index;
  if ((ret = decoder_start(&is->subdec,
                           &TPlayerEntries::decoder_thread<&TQxBasePlayer::subtitle_thread_body, &TVideoState::subdec>,
                           "subtitle_decoder", is)) < 0) {
    decoder_destroy(&is->subdec);
    is->subtitle_st = nullptr;
    is->subtitle_stream = -1;
    return ret;
  }
  return 0;
}

void TQxBasePlayer::subtitle_thread_body(TVideoState* is) { do_subtitle_thread(is); }

// ---- Closing a stream ---------------------------------------------------------------------------------------------

void TQxBasePlayer::stream_component_close(TVideoState* is, int stream_index)
{
  AVFormatContext* ic = is->ic;
  // A negative index is no error here: stream_change_channel passes -1 when no subtitle stream was
  // open.
  if (!ic || stream_index < 0 || static_cast<unsigned>(stream_index) >= ic->nb_streams) return;
  AVCodecParameters* codecpar = ic->streams[stream_index]->codecpar;
  switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // The decoder thread ends first, then the device is told to close, and then the codec and
      // the sample buffers are freed; in another order they could be freed while still in use.
      decoder_abort(&is->auddec, &is->sampq);
      if (GPlayThreadOf == this)
        FAudioDevice->DeferClose();
      else
        FAudioDevice->Close();
      decoder_destroy(&is->auddec);
      swr_free(&is->swr_ctx);
      av_freep(&is->audio_buf1);
      is->audio_buf1_size = 0;
      av_freep(&is->audio_buf2);
      is->audio_buf2_size = 0;
      // Cleared without being freed, unlike audio_buf1 and audio_buf2 above.
      is->audio_buf = nullptr;
      // The function is tested as well as the instance because it is a pointer that is null when
      // the library is not loaded.
      if (is->soundtouch && soundtouch_destroyInstance) soundtouch_destroyInstance(is->soundtouch);
      is->soundtouch = nullptr;
      if (is->rdft) {
        av_tx_uninit(&is->rdft);
        av_freep(&is->real_data);
        av_freep(&is->rdft_data);
        is->rdft_bits = 0;
      }
      {
        // The audio thread frees its graph when it ends; one built by the
        // opening but never used is freed here.
        std::lock_guard<TCriticalSection> guard(FGraphLock);
        avfilter_graph_free(&is->agraph);
      }
      av_channel_layout_uninit(&is->audio_src.ch_layout);
      av_channel_layout_uninit(&is->audio_filter_src.ch_layout);
      av_channel_layout_uninit(&is->audio_tgt.ch_layout);
      break;
    case AVMEDIA_TYPE_VIDEO:
      decoder_abort(&is->viddec, &is->pictq);
      decoder_destroy(&is->viddec);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      decoder_abort(&is->subdec, &is->subpq);
      decoder_destroy(&is->subdec);
      break;
    default: break;
  }
  // The demuxer drops this stream's packets from now on, until stream_component_open sets the
  // default again.
  ic->streams[stream_index]->discard = AVDISCARD_ALL;
  // The stream pointers are cleared in a second pass, after the thread has ended: the video thread
  // reads video_st without checking it for null.
  switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      is->audio_st = nullptr;
      is->audio_stream = -1;
      is->AudioDuration = -1;
      break;
    case AVMEDIA_TYPE_VIDEO:
      is->video_st = nullptr;
      is->video_stream = -1;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      is->subtitle_st = nullptr;
      is->subtitle_stream = -1;
      break;
    default: break;
  }
  is->av_sync_type_ok = 0;
}

// ---- Filters --------------------------------------------------------------------------------------------------

namespace {

// "key=value:key=value" of a dictionary.
std::string DictionaryText(const AVDictionary* d, bool ASwsFlagsAsFlags)
{
  std::string text;
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(d, e));) {
    // The graph's scaler options call this one "flags". With ASwsFlagsAsFlags, sws_flags=bicubic
    // and threads=2 give "flags=bicubic:threads=2"; the last colon is cut off, and an empty
    // dictionary gives an empty text.
    const char* key = ASwsFlagsAsFlags && !std::strcmp(e->key, "sws_flags") ? "flags" : e->key;
    text += std::string(key) + "=" + e->value + ":";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

int player_configure_filtergraph(AVFilterGraph* graph, const std::string& filtergraph, AVFilterContext* source_ctx,
                                 AVFilterContext* sink_ctx)
{
  // The number of filters already in the graph (source, sink and inserted ones), needed below to
  // tell them from those the text adds.
  unsigned nb_filters = graph->nb_filters;
  int ret;
  AVFilterInOut *outputs = nullptr, *inputs = nullptr;
  if (!filtergraph.empty()) {
    outputs = avfilter_inout_alloc();
    inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
      ret = AVERROR(ENOMEM);
    } else {
      // The names are seen from the filter text: its open input "in" is fed by the source's
      // output, and its open output "out" feeds the sink side. The parser takes links out of both
      // lists through the pointers, and what remains is freed at the end.
      outputs->name = av_strdup("in");
      outputs->filter_ctx = source_ctx;
      outputs->pad_idx = 0;
      outputs->next = nullptr;
      inputs->name = av_strdup("out");
      inputs->filter_ctx = sink_ctx;
      inputs->pad_idx = 0;
      inputs->next = nullptr;
      ret = avfilter_graph_parse_ptr(graph, filtergraph.c_str(), &inputs, &outputs, nullptr);
    }
  } else {
    // With no text the source is linked straight to the sink side, which may be a chain made by
    // player_insert_filter.
    ret = avfilter_link(source_ctx, 0, sink_ctx, 0);
  }
  // If source and sink were there and the text added a and b, the array goes from source, sink, a,
  // b to a, b, source, sink. The links are not touched, only the order in the array.
  if (ret >= 0) {
    // The filters this call added run first, in the order they were added.
    for (unsigned i = 0; i < graph->nb_filters - nb_filters; ++i)
      std::swap(graph->filters[i], graph->filters[i + nb_filters]);
    ret = avfilter_graph_config(graph, nullptr);
  }
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  return ret;
}

// Links a new filter in front of last_filter.
int player_insert_filter(AVFilterGraph* graph, AVFilterContext*& last_filter, const char* name, const char* arg)
{
  // A chain grows from the sink backwards: last_filter is its current head, and the new filter
  // takes over that place. The filter inserted last therefore sees the picture first. On failure
  // last_filter is unchanged, and a filter already created is freed with its graph.
  AVFilterContext* filt_ctx = nullptr;
  std::string instance = std::string("ffplay_") + name;
  int ret = avfilter_graph_create_filter(&filt_ctx, avfilter_get_by_name(name), instance.c_str(), arg, nullptr, graph);
  if (ret < 0) return ret;
  if ((ret = avfilter_link(filt_ctx, 0, last_filter, 0)) < 0) return ret;
  last_filter = filt_ctx;
  return 0;
}

bool cmp_audio_fmts(AVSampleFormat fmt1, int channel_count1, AVSampleFormat fmt2, int channel_count2)
{
  // With one channel, planar and packed samples lie in memory in the same way, so mono FLT and
  // FLTP count as equal. With two channels they differ and the graph must be rebuilt. True means
  // "different".
  if (channel_count1 == 1 && channel_count2 == 1)
    return av_get_packed_sample_fmt(fmt1) != av_get_packed_sample_fmt(fmt2);
  return channel_count1 != channel_count2 || fmt1 != fmt2;
}

std::string LayoutText(const AVChannelLayout& ALayout)
{
  char buf[1024] = {0};
  av_channel_layout_describe(&ALayout, buf, sizeof buf);
  return buf;
}

const char* PixFmtName(int AFormat)
{
  // A negative format, such as the -2 that stands for "no picture yet" in TVideoGraphState, has no
  // name and gives "none", so the log text never gets a null pointer.
  const char* name = AFormat >= 0 ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(AFormat)) : nullptr;
  return name ? name : "none";
}

} // namespace

int PlayEngine::count_target_formats(const AVPixelFormat* AFormats)
{
  // The list ends at AV_PIX_FMT_NONE or at its full length, so an array with all places used needs
  // no end mark.
  int n = 0;
  while (n < TARGET_FORMAT_COUNT && AFormats[n] != AV_PIX_FMT_NONE) ++n;
  return n;
}

int TQxBasePlayer::InsertRotationFilters(AVFilterGraph* graph, TVideoState* is, AVFrame* frame,
                                         AVFilterContext*& last_filter)
{
  const int32_t* displaymatrix = nullptr;
  // A matrix on the frame itself goes before the stream's, so the orientation can change within a
  // stream.
  if (AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX))
    displaymatrix = reinterpret_cast<const int32_t*>(sd->data);
  if (!displaymatrix)
    displaymatrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(is->video_st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  // Without a matrix theta is 0, so the branches that read the matrix unchecked are not reached.
  double theta = displaymatrix ? get_rotation(displaymatrix) : 0.0;
  int ret = 0;
  // Angles within one degree of a quarter or half turn are taken as exact: 89.6 is handled as 90
  // by moving pixels, without the resampling of "rotate". The sign of the matrix entry tells a
  // plain turn from a mirrored one.
  if (std::fabs(theta - 90) < 1.0) {
    ret = player_insert_filter(graph, last_filter, "transpose", displaymatrix[3] > 0 ? "cclock_flip" : "clock");
  } else if (std::fabs(theta - 180) < 1.0) {
    // Both entries negative make a true half turn out of the two flips; if just one is negative
    // the picture is mirrored, and one flip is enough.
    if (displaymatrix[0] < 0) ret = player_insert_filter(graph, last_filter, "hflip", nullptr);
    if (ret >= 0 && displaymatrix[4] < 0) ret = player_insert_filter(graph, last_filter, "vflip", nullptr);
  } else if (std::fabs(theta - 270) < 1.0) {
    ret = player_insert_filter(graph, last_filter, "transpose", displaymatrix[3] < 0 ? "clock_flip" : "cclock");
  } else if (std::fabs(theta) > 1.0) {
    char rotate_buf[64];
    // The filter takes radians and works out the expression itself: 45 degrees are passed as
    // "45.000000*PI/180".
    std::snprintf(rotate_buf, sizeof rotate_buf, "%f*PI/180", theta);
    ret = player_insert_filter(graph, last_filter, "rotate", rotate_buf);
  } else if (displaymatrix && displaymatrix[4] < 0) {
    ret = player_insert_filter(graph, last_filter, "vflip", nullptr);
  }
  return ret;
}

int TQxBasePlayer::InsertColorSpaceFilters(AVFilterGraph* graph, AVFrame* frame, AVFilterContext*& last_filter)
{
  // The colour spaces the display converts right; this libavfilter's sink
  // cannot be restricted to them, so the last filters convert (inserted in
  // reverse: the scaler runs first, then the frames are labelled).
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // RGB pictures have no colour matrix to convert, and a format without a description cannot be
  // judged; both go on unchanged.
  if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB)) return 0;
  // The listed spaces are shown as they are. A BT.2020 picture, for example, is not among them and
  // gets the two filters below.
  switch (frame->colorspace) {
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_RGB:
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return 0;
    default: break;
  }
  int ret = player_insert_filter(graph, last_filter, "setparams", "colorspace=bt709");
  if (ret >= 0) ret = player_insert_filter(graph, last_filter, "scale", "in_color_matrix=auto:out_color_matrix=bt709");
  return ret;
}

int TQxBasePlayer::configure_video_filters(AVFilterGraph* graph, TVideoState* is, const std::string& vfilters,
                                           AVFrame* frame)
{
  std::string sws_opts = DictionaryText(FOptions.def_opts.sws_dict, true);
  // The graph owns this copy and frees it. It must be there before the graph is configured, as
  // scalers added for format conversion take their options from it.
  graph->scale_sws_opts = av_strdup(sws_opts.c_str());
  AVCodecParameters* codecpar = is->video_st->codecpar;
  AVRational fr = av_guess_frame_rate(is->ic, is->video_st, nullptr);
  char buffersrc_args[256];
  // The time base is the stream's, which the frames' pts still use at this point. An aspect ratio
  // of 0/0 would be a division by zero, so it is passed as 0/1, meaning unknown.
  std::snprintf(buffersrc_args, sizeof buffersrc_args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                frame->width, frame->height, frame->format, is->video_st->time_base.num, is->video_st->time_base.den,
                codecpar->sample_aspect_ratio.num, std::max(codecpar->sample_aspect_ratio.den, 1));
  if (fr.num && fr.den)
    std::snprintf(buffersrc_args + std::strlen(buffersrc_args), sizeof buffersrc_args - std::strlen(buffersrc_args),
                  ":frame_rate=%d/%d", fr.num, fr.den);
  AVFilterContext *filt_src = nullptr, *filt_out = nullptr;
  int ret = avfilter_graph_create_filter(&filt_src, avfilter_get_by_name("buffer"), "ffplay_buffer", buffersrc_args,
                                         nullptr, graph);
  if (ret < 0) return ret;
  AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);
  // The frame context of hardware pictures cannot be given in the text arguments. The structure
  // only borrows the frame's reference and the filter takes its own, so freeing the structure
  // alone is right.
  par->hw_frames_ctx = frame->hw_frames_ctx;
  ret = av_buffersrc_parameters_set(filt_src, par);
  av_freep(&par);
  if (ret < 0) return ret;
  ret = avfilter_graph_create_filter(&filt_out, avfilter_get_by_name("buffersink"), "ffplay_buffersink", nullptr,
                                     nullptr, graph);
  if (ret < 0) return ret;
  // One place more than the most formats there can be, for the end mark that av_opt_set_int_list
  // looks for.
  AVPixelFormat pix_fmts[TARGET_FORMAT_COUNT + 1];
  int n = count_target_formats(FFrameTgtFmts);
  std::copy(FFrameTgtFmts, FFrameTgtFmts + n, pix_fmts);
  pix_fmts[n] = AV_PIX_FMT_NONE;
  if ((ret = av_opt_set_int_list(filt_out, "pix_fmts", pix_fmts, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN)) < 0)
    return ret;
  // The chain is built from the sink backwards, so the picture passes it in the reverse of the
  // order below: the user's filters, the vertical flip, the crop, the rotation, the colour
  // conversion, then the sink. Moving a line here changes what the later filters see.
  AVFilterContext* last_filter = filt_out;
  if (FConvertColorSpace && (ret = InsertColorSpaceFilters(graph, frame, last_filter)) < 0) return ret;
  if (Fautorotate && (ret = InsertRotationFilters(graph, is, frame, last_filter)) < 0) return ret;
  // SDL_GetHint can be null when the library is not loaded. With the software renderer a width
  // divisible by 16 loses one column on each side: 1920 becomes 1918.
  const char* render_driver = SDL_GetHint ? SDL_GetHint(SDL_HINT_RENDER_DRIVER) : nullptr;
  if (frame->width % 16 == 0 && render_driver && !std::strcmp(render_driver, "software") &&
      (ret = player_insert_filter(graph, last_filter, "crop", "w=in_w-2:h=in_h:x=1:y=0")) < 0)
    return ret;
  if (FVerticalFlip && (ret = player_insert_filter(graph, last_filter, "vflip", nullptr)) < 0) return ret;
  if (!vfilters.empty()) LogLine(this, llInfo, Format("Parse video filters: %s", {vfilters}));
  if ((ret = player_configure_filtergraph(graph, vfilters, filt_src, last_filter)) < 0) return ret;
  // Set only when the whole graph is configured. Both filters belong to the graph and are gone
  // once it is freed.
  is->in_video_filter = filt_src;
  is->out_video_filter = filt_out;
  return 0;
}

int TQxBasePlayer::configure_audio_filters(TVideoState* is, const std::string& afilters, bool force_output_format)
{
  // The caller holds FGraphLock, because the old graph is freed here while other threads may want
  // to use it. If a step below fails, agraph ends as null.
  avfilter_graph_free(&is->agraph);
  if (!(is->agraph = avfilter_graph_alloc())) return AVERROR(ENOMEM);
  is->agraph->nb_threads = Ffilter_nbthreads;
  std::string swr_opts = DictionaryText(FOptions.def_opts.swr_opts, false);
  av_opt_set(is->agraph, "aresample_swr_opts", swr_opts.c_str(), 0);
  char asrc_args[256];
  // The time base is one sample, the unit in which ReceiveFrame gives the audio times.
  std::snprintf(asrc_args, sizeof asrc_args, "sample_rate=%d:sample_fmt=%s:time_base=%d/%d:channel_layout=%s",
                is->audio_filter_src.freq, av_get_sample_fmt_name(is->audio_filter_src.fmt), 1,
                is->audio_filter_src.freq, LayoutText(is->audio_filter_src.ch_layout).c_str());
  AVFilterContext *filt_asrc = nullptr, *filt_asink = nullptr;
  int ret = avfilter_graph_create_filter(&filt_asrc, avfilter_get_by_name("abuffer"), "ffplay_abuffer", asrc_args,
                                         nullptr, is->agraph);
  if (ret >= 0)
    ret = avfilter_graph_create_filter(&filt_asink, avfilter_get_by_name("abuffersink"), "ffplay_abuffersink", nullptr,
                                       nullptr, is->agraph);
  // The sink delivers packed 16-bit samples whatever the decoder gives; the graph adds a
  // conversion where one is needed.
  static const AVSampleFormat sample_fmts[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  if (ret >= 0)
    ret = av_opt_set_int_list(filt_asink, "sample_fmts", sample_fmts, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && force_output_format) {
    // Ties the output to what the device was opened with. The rate list ends with -1, and
    // all_channel_counts is switched off so that just the given layout is accepted.
    int sample_rates[2] = {is->audio_tgt.freq, -1};
    ret = av_opt_set_int(filt_asink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0)
      ret = av_opt_set(filt_asink, "ch_layouts", LayoutText(is->audio_tgt.ch_layout).c_str(), AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0) ret = av_opt_set_int_list(filt_asink, "sample_rates", sample_rates, -1, AV_OPT_SEARCH_CHILDREN);
  }
  // (The log line's spelling is the component's own; log readers match it.)
  if (ret >= 0 && !afilters.empty()) LogLine(this, llInfo, Format("Parse auidio filters: %s", {afilters}));
  if (ret >= 0) ret = player_configure_filtergraph(is->agraph, afilters, filt_asrc, filt_asink);
  if (ret >= 0) {
    is->in_audio_filter = filt_asrc;
    is->out_audio_filter = filt_asink;
  } else {
    avfilter_graph_free(&is->agraph);
  }
  return ret;
}

// ---- Decoder threads --------------------------------------------------------------------------------------------

bool TQxBasePlayer::AudioFilterChanged(TVideoState* is, AVFrame* frame, int last_serial,
                                       const std::string& last_afilters, const std::string& afilters)
{
  // Any difference in format, layout, rate or filter text calls for a new graph. A new serial, as
  // after a seek, counts only with FResetFilterAfterSeeking; otherwise the filters keep their
  // state across the seek.
  return cmp_audio_fmts(is->audio_filter_src.fmt, is->audio_filter_src.ch_layout.nb_channels,
                        static_cast<AVSampleFormat>(frame->format), frame->ch_layout.nb_channels) ||
         av_channel_layout_compare(&is->audio_filter_src.ch_layout, &frame->ch_layout) ||
         is->audio_filter_src.freq != frame->sample_rate || afilters != last_afilters ||
         (is->auddec.pkt_serial != last_serial && FResetFilterAfterSeeking);
}

int TQxBasePlayer::ReconfigureAudio(TVideoState* is, AVFrame* frame, int& last_serial, const std::string& afilters)
{
  // Tested again only for the log: a rebuild because of a new text or a seek is not reported as a
  // change of format.
  bool format_changed =
      cmp_audio_fmts(is->audio_filter_src.fmt, is->audio_filter_src.ch_layout.nb_channels,
                     static_cast<AVSampleFormat>(frame->format), frame->ch_layout.nb_channels) ||
      av_channel_layout_compare(&is->audio_filter_src.ch_layout, &frame->ch_layout) ||
      is->audio_filter_src.freq != frame->sample_rate;
  if (format_changed)
    LogLine(this, llInfo,
            Format("Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d ch:%d fmt:%s "
                   "layout:%s serial:%d",
                   {is->audio_filter_src.freq, is->audio_filter_src.ch_layout.nb_channels,
                    av_get_sample_fmt_name(is->audio_filter_src.fmt), LayoutText(is->audio_filter_src.ch_layout),
                    last_serial, frame->sample_rate, frame->ch_layout.nb_channels,
                    av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)), LayoutText(frame->ch_layout),
                    is->auddec.pkt_serial}));
  // audio_filter_src must describe the new frame before configure_audio_filters runs, as the
  // source's arguments are made from it. It is also what AudioFilterChanged compares the next
  // frame with.
  is->audio_filter_src.fmt = static_cast<AVSampleFormat>(frame->format);
  int ret = av_channel_layout_copy(&is->audio_filter_src.ch_layout, &frame->ch_layout);
  if (ret < 0) return ret;
  is->audio_filter_src.freq = frame->sample_rate;
  last_serial = is->auddec.pkt_serial;
  std::lock_guard<TCriticalSection> guard(FGraphLock);
  return configure_audio_filters(is, afilters, true);
}

void TQxBasePlayer::do_audio_thread(TVideoState* is)
{
  AVFrame* frame = av_frame_alloc();
  if (!frame) return;
  int last_serial = -1;
  // The graph made by OpenAudioComponent is used on as long as frames match it and this text. As
  // last_serial starts at -1, the first frame rebuilds it if FResetFilterAfterSeeking is set.
  std::string last_afilters = AudioFilters();
  int ret = 0;
  do {
    int got = decoder_decode_frame(&is->auddec, frame, nullptr, this);
    if (got < 0) break;
    // The end of the stream does not end the thread: the loop goes back to the decoder and waits
    // there for packets, which a seek can bring.
    if (!got) continue;
    // The same replacement as CopyKnownLayout makes for the source, so that the comparison with
    // audio_filter_src does not see a change at every frame. The count is saved first because the
    // uninit clears it.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      int channels = frame->ch_layout.nb_channels;
      av_channel_layout_uninit(&frame->ch_layout);
      av_channel_layout_default(&frame->ch_layout, channels);
    }
    std::string afilters = AudioFilters();
    if (AudioFilterChanged(is, frame, last_serial, last_afilters, afilters)) {
      if ((ret = ReconfigureAudio(is, frame, last_serial, afilters)) < 0) break;
      last_afilters = afilters;
    }
    {
      std::lock_guard<TCriticalSection> guard(FGraphLock);
      // On success the graph takes over the samples and leaves frame empty, so the loop below can
      // use it for the output.
      ret = av_buffersrc_add_frame(is->in_audio_filter, frame);
    }
    if (ret < 0) break;
    bool queue_gone = false;
    while (!GAppTerminated.load()) {
      {
        std::lock_guard<TCriticalSection> guard(FGraphLock);
        ret = av_buffersink_get_frame_flags(is->out_audio_filter, frame, 0);
      }
      // EAGAIN (the filters want more input) and EOF leave this inner loop but not the thread, as
      // the outer condition lets both pass; other errors end the thread.
      if (ret < 0) break;
      AVRational tb = av_buffersink_get_time_base(is->out_audio_filter);
      // This can wait until playback makes room, so it is called without FGraphLock; holding the
      // lock would block the other users of the graph for that time. Null means that the queue was
      // aborted.
      TQxFrame* af = frame_queue_peek_writable(&is->sampq);
      if (!af) {
        queue_gone = true;
        break;
      }
      // Seconds: pts 24000 at a time base of 1/48000 gives 0.5. An unknown time becomes NAN.
      af->pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
      af->pos = frame->pkt_pos;
      af->serial = is->auddec.pkt_serial;
      af->duration = av_q2d(AVRational{frame->nb_samples, frame->sample_rate});
      av_frame_move_ref(af->frame, frame);
      frame_queue_push(&is->sampq);
      // After a seek the graph's remaining output belongs to the old position, so no more of it is
      // queued.
      if (is->audioq.serial != is->auddec.pkt_serial) break;
    }
    if (queue_gone) break;
    if (ret == AVERROR_EOF) is->auddec.finished = is->auddec.pkt_serial;
  } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
  {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    avfilter_graph_free(&is->agraph);
  }
  av_frame_free(&frame);
}

int TQxBasePlayer::get_video_frame(TVideoState* is, AVFrame* frame)
{
  // Gives -1 when the queue was aborted, 1 for a picture to show, and 0 for none, either at the
  // end of the stream or because the picture came too late.
  int got_picture = decoder_decode_frame(&is->viddec, frame, nullptr, this);
  if (got_picture < 0) return -1;
  if (!got_picture) return 0;
  double dpts = frame->pts != AV_NOPTS_VALUE ? av_q2d(is->video_st->time_base) * frame->pts : NAN;
  frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(is->ic, is->video_st, frame);
  is->viddec_width = frame->width;
  is->viddec_height = frame->height;
  // A positive Fframedrop drops late pictures in each mode, a negative one only while the video is
  // not the master clock and no single step is running, and 0 turns dropping off.
  if ((Fframedrop > 0 || (Fframedrop && get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER && !is->step)) &&
      frame->pts != AV_NOPTS_VALUE) {
    // A picture due at 10.00 s with the master clock at 10.08 and a filter delay of 0.01 gives
    // -0.09 and is dropped before the filters spend time on it. It is kept if the clock is unknown
    // or too far off to trust, if the video clock still has another serial, or if no packet waits
    // to replace it.
    double diff = dpts - get_master_clock(is);
    if (!std::isnan(diff) && std::fabs(diff) < AV_NOSYNC_THRESHOLD && diff - is->frame_last_filter_delay < 0 &&
        is->viddec.pkt_serial == is->vidclk.serial && is->videoq.nb_packets) {
      is->frame_drops_early++;
      av_frame_unref(frame);
      return 0;
    }
  }
  return 1;
}

namespace PlayEngine {

// What the video thread last built its graph for. It lives on the stack of do_video_thread and
// owns graph; filt_in and filt_out belong to that graph. The format -2 equals no real format, not
// even AV_PIX_FMT_NONE (-1), so the first picture always causes a build.
struct TVideoGraphState {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* filt_in = nullptr;
  AVFilterContext* filt_out = nullptr;
  int last_w = 0, last_h = 0, last_format = -2, last_serial = -1;
  std::string last_vfilters;
  int last_tgt = 0;
  AVRational frame_rate{0, 1};
};

} // namespace PlayEngine

// Builds the video graph anew when its input or settings changed; false
// ends the video thread.
bool TQxBasePlayer::UpdateVideoGraph(TVideoState* is, AVFrame* frame, TVideoGraphState& g)
{
  // The text and the target format are read once, so the values compared, built with and noted as
  // the last ones are the same even if a setting changes meanwhile.
  std::string vfilters = VideoFilters();
  int tgt = FFrameTgtFmt;
  bool size_changed = g.last_w != frame->width || g.last_h != frame->height || g.last_format != frame->format;
  if (!size_changed && !FReconfigureVideoFilters &&
      !(g.last_serial != is->viddec.pkt_serial && FResetFilterAfterSeeking) && vfilters == g.last_vfilters &&
      tgt == g.last_tgt)
    return true;
  // The first picture also counts as a change of size, but there is nothing earlier to report.
  if (size_changed && g.last_format != -2)
    LogLine(this, llInfo,
            Format("Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d format:%s serial:%d",
                   {g.last_w, g.last_h, PixFmtName(g.last_format), g.last_serial, frame->width, frame->height,
                    PixFmtName(frame->format), is->viddec.pkt_serial}));
  int ret;
  {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    // The shared pointer is cleared before the graph is freed and set again only after a
    // successful build, all under one hold of the lock, so others who take it find null or a
    // complete graph.
    is->vgraph = nullptr;
    avfilter_graph_free(&g.graph);
    g.graph = avfilter_graph_alloc();
    if (!g.graph) {
      LogLine(this, llError, print_error("avfilter_graph_alloc() failed", AVERROR(ENOMEM)));
      return false;
    }
    g.graph->nb_threads = Ffilter_nbthreads;
    ret = configure_video_filters(g.graph, is, vfilters, frame);
    if (ret >= 0) is->vgraph = g.graph;
  }
  // The half-built graph stays in g and is freed by do_video_thread, which ends on the false
  // returned here.
  if (ret < 0) {
    PushQuitEvent(is);
    std::string text = print_error("configure_video_filters() failed", ret);
    LogLine(this, llError, text);
    DoError(TErrorType::errVideoFilters, text);
    return false;
  }
  g.filt_in = is->in_video_filter;
  g.filt_out = is->out_video_filter;
  g.last_w = frame->width;
  g.last_h = frame->height;
  g.last_format = frame->format;
  g.last_serial = is->viddec.pkt_serial;
  // Taken from the sink, not from the stream, because a filter can change the frame rate;
  // DrainVideoGraph derives the pictures' durations from it.
  g.frame_rate = av_buffersink_get_frame_rate(g.filt_out);
  g.last_vfilters = vfilters;
  g.last_tgt = tgt;
  FReconfigureVideoFilters = false;
  return true;
}

// Hands the graph's pictures to queue_picture; negative ends the thread.
int TQxBasePlayer::DrainVideoGraph(TVideoState* is, AVFrame* frame, TVideoGraphState& g)
{
  for (;;) {
    is->frame_last_returned_time = NowSeconds();
    int ret;
    {
      std::lock_guard<TCriticalSection> guard(FGraphLock);
      ret = av_buffersink_get_frame_flags(g.filt_out, frame, 0);
    }
    // EAGAIN and other errors also return 0: the thread goes on with the next decoded picture.
    // Only a failure of queue_picture ends it.
    if (ret < 0) {
      if (ret == AVERROR_EOF) is->viddec.finished = is->viddec.pkt_serial;
      return 0;
    }
    // The time the filters took for this picture, which get_video_frame allows for when it decides
    // whether a picture is late. More than a tenth of AV_NOSYNC_THRESHOLD is taken as an outlier
    // and set to 0.
    is->frame_last_filter_delay = NowSeconds() - is->frame_last_returned_time;
    if (std::fabs(is->frame_last_filter_delay) > AV_NOSYNC_THRESHOLD / 10.0) is->frame_last_filter_delay = 0;
    AVRational tb = av_buffersink_get_time_base(g.filt_out);
    // The reciprocal of the frame rate: 30000/1001 gives about 0.0334 s. An unknown rate gives 0.
    double duration = g.frame_rate.num && g.frame_rate.den ? av_q2d(AVRational{g.frame_rate.den, g.frame_rate.num}) : 0;
    double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
    ret = queue_picture(is, frame, pts, duration, frame->pkt_pos, is->viddec.pkt_serial);
    av_frame_unref(frame);
    if (ret < 0) return ret;
    // One picture can leave the graph as several; after a seek the rest belongs to the old
    // position and is not queued.
    if (is->videoq.serial != is->viddec.pkt_serial) return 0;
  }
}

void TQxBasePlayer::do_video_thread(TVideoState* is)
{
  AVFrame* frame = av_frame_alloc();
  if (!frame) {
    LogLine(this, llError, print_error("av_frame_alloc() failed", AVERROR(ENOMEM)));
    return;
  }
  TVideoGraphState g;
  g.frame_rate = av_guess_frame_rate(is->ic, is->video_st, nullptr);
  g.last_tgt = FFrameTgtFmt;
  while (!GAppTerminated.load()) {
    int ret = get_video_frame(is, frame);
    if (ret < 0) {
      LogLine(this, llError, Format("Error: get_video_frame() return %d", {ret}));
      break;
    }
    if (!ret) continue;
    update_pixel_formats(is);
    if (!UpdateVideoGraph(is, frame, g)) break;
    {
      std::lock_guard<TCriticalSection> guard(FGraphLock);
      ret = av_buffersrc_add_frame(g.filt_in, frame);
    }
    // Taken before the picture is queued: the display clears the mark as
    // soon as it has shown the picture, which must not lose the report.
    int open_paused = is->open_paused;
    if (ret < 0 || DrainVideoGraph(is, frame, g) < 0) break;
    // Both marks are needed: NextPacket sets seek_flushed when the video decoder starts on the new
    // packets, so a picture from before the seek cannot count as its result.
    if (is->seek_done && is->seek_flushed) {
      is->seek_done = 0;
      is->seek_paused = 2;
    }
    // A waiting Seek returns on the event and then finds FSeeking cleared.
    // A picture decoded before the flush must not set the event the flush
    // has just reset.
    {
      std::lock_guard<TCriticalSection> guard(FPictLock);
      if (is->viddec.pkt_serial == is->videoq.serial) {
        // If another seek has been asked for in the meantime, FSeeking stays set for it.
        if (!is->seek_req) FSeeking = false;
        SignalEvent(*FPictEvent);
      }
    }
    if (open_paused) {
      if (open_paused == 1) DoState(TPlayState::psPause);
      // Moves the mark on only if it still has the value taken above. If the display has cleared
      // it since, the exchange fails and the cleared mark stays.
      is->open_paused.compare_exchange_strong(open_paused, open_paused + 1);
    }
  }
  // The player and its locks no longer exist in this case, so the graph is freed without
  // FGraphLock and is->vgraph is left alone.
  if (FreedOnThisThread(this)) {
    // Only what this thread made itself is left to free.
    avfilter_graph_free(&g.graph);
    av_frame_free(&frame);
    return;
  }
  {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    // Others reach the graph through is->vgraph under this lock, so the pointer is cleared in the
    // same hold that frees the graph.
    is->vgraph = nullptr;
    avfilter_graph_free(&g.graph);
  }
  av_frame_free(&frame);
}

// ---- Filter texts -------------------------------------------------------------------------------------------

std::string TQxBasePlayer::VideoFilters() const
{
  // The text is copied while the lock is held, so the caller has its own string and can use it
  // while another thread sets a new one.
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  return Fvfilters;
}

std::string TQxBasePlayer::AudioFilters() const
{
  // Locked and copied like the video text; do_audio_thread calls this for each frame, which is how
  // a new text takes effect during playback.
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  return Fafilters;
}

} // namespace Mediora
