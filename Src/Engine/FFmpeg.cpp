/*
 * Holds the base of a conversion task together with helpers its stages share. TCustomFFmpeg
 * creates the converters, events, lock and wave buffer, and gives up the library-side resources in
 * Finalize, which its destructor also calls. The side-record functions attach a reference-counted
 * TFrameData to a frame or packet through opaque_ref and copy it when a writer would otherwise
 * change a shared one. The iterators walk the streams of all files in order, and the last function
 * reports codec options that no stream consumed.
 */
#include "Engine/FFmpeg.h"

#include <cstring>

#include "Runtime/Binding/AVCodecStubs.h"
#include "Runtime/Binding/AVFormatStubs.h"
#include "Runtime/Binding/AVUtilStubs.h"
#include "Engine/FFmpegHW.h"
#include "Engine/FFmpegSched.h"
#include "Runtime/Binding/QxFFmpegCompat.h"
#include "Runtime/QxLoad.h"
#include "Runtime/Binding/SwResampleStubs.h"

namespace Mediora {

// ---- TCustomFFmpeg -------------------------------------------------------------

TCustomFFmpeg::TCustomFFmpeg()
{
  // The libraries must be loaded before a task is built; the assertion comes first, before
  // anything is allocated.
  MEDIORA_ASSERT(QxLoader && QxLoader->Loaded(CEncoderLibraries));
  FWaveBuffer = new TCircularBuffer();
  FInputVideoHook = new TFormatConverter();
  FOutputVideoHook.Converter = new TFormatConverter();
  FStopEvent = new TEvent(true, true);
  FTermEvent = new TEvent(true, true);
  FHookLock = new TCriticalSection();

  FInputDuration = -1;
  FOutputDuration = -1;
  FLastRead = IO_IDLE;
  FLastWrite = IO_IDLE;
  FBroken = false;
  FShowDupOrDrop = false;
  FLastErrMsg.clear();
}

TCustomFFmpeg::~TCustomFFmpeg()
{
  // Fired first, while the converters, events and buffers still exist for the handler to use.
  if (FOnDestroy.Assigned()) FOnDestroy(this);
  // Without the libraries nothing can be released; a destructor must not
  // pass the assertion on.
  try {
    Finalize();
  } catch (const Exception& e) {
    if (TQxLogWorker* logger = QxLogger()) logger->Log(this, llError, e.Message);
  }
  delete FInputVideoHook;
  delete FOutputVideoHook.Converter;
  delete FStopEvent;
  delete FTermEvent;
  delete FHookLock;
  delete FWaveBuffer;
  // Library functions are pointers that are null when the libraries are not loaded, so each is
  // tested before use. Finalize may have stopped at its assertion for the same reason.
  if (av_free) av_freep(&FResampledBuffer);
  for (FFmpeg::TAudioParam* param : {&FAudioParam, &FDesireAudioParam}) {
    if (swr_free) swr_free(&param->swr_ctx);
    if (av_channel_layout_uninit) av_channel_layout_uninit(&param->ch_layout);
  }
}

// Both converters must have the same depth, since one value is returned for the two.
// SetVideoHookBitsPixel keeps them equal by writing both.
int TCustomFFmpeg::GetVideoHookBitsPixel()
{
  MEDIORA_ASSERT(FInputVideoHook->BitsPixel() == FOutputVideoHook.Converter->BitsPixel());
  return FInputVideoHook->BitsPixel();
}

void TCustomFFmpeg::SetVideoHookBitsPixel(int Value)
{
  FInputVideoHook->SetBitsPixel(Value);
  FOutputVideoHook.Converter->SetBitsPixel(Value);
}

void TCustomFFmpeg::Finalize()
{
  MEDIORA_ASSERT(QxLoader && QxLoader->Loaded(CEncoderLibraries));
  // The stage records are released here as well once the conversion stages
  // exist; the devices are the part of them this task owns now.
  hw_device_free_all(this);
  sch_free(&Fsch);
  // Each buffer is freed and nulled together with its size, so a stale size cannot suggest that
  // memory is still there.
  av_freep(&FInputPictureBuf);
  FInputPictureBufSize = 0;
  av_freep(&FOutputPictureBuf);
  FOutputPictureBufSize = 0;
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}

// ---- Hooks and previews ------------------------------------------------------------

void TCustomFFmpeg::DoVideoHook(bool AInput, TFormatConverter* AConverter, PAVPicture APicture,
                                AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS, bool& AConverted)
{
  AConverted = false;   // placeholder until the hooks land
}

void TCustomFFmpeg::DoPostHooks(PAVPicture APicture, AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS,
                                bool AConverted)
{
}

// ---- Side records ----------------------------------------------------------------

namespace {

// Called by the buffer when its last reference goes. It frees what the record owns, then the
// record itself, which came from av_mallocz.
void frame_data_free(void* /*opaque*/, uint8_t* data)
{
  auto* fd = reinterpret_cast<FFmpegHeader::TFrameData*>(data);
  av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
  avcodec_parameters_free(&fd->par_enc);
  av_free(data);
}

// A deep copy of src into the fresh record fd: the plain fields as they are,
// the encoder parameters and side data as copies of their own.
int frame_data_copy(FFmpegHeader::TFrameData* fd, const FFmpegHeader::TFrameData* src)
{
  std::memcpy(fd, src, sizeof *fd);
  // The byte copy also took the source's pointers. They are cleared before any step that can fail,
  // because releasing a half-built copy would otherwise free memory the source still owns.
  fd->par_enc = nullptr;
  fd->side_data = nullptr;
  fd->nb_side_data = 0;
  if (src->par_enc) {
    fd->par_enc = avcodec_parameters_alloc();
    if (!fd->par_enc) return AVERROR(ENOMEM);
    int ret = avcodec_parameters_copy(fd->par_enc, src->par_enc);
    if (ret < 0) return ret;
  }
  if (src->nb_side_data)
    return clone_side_data(&fd->side_data, &fd->nb_side_data, src->side_data, src->nb_side_data, 0);
  return 0;
}

// Makes sure *dst refers to a record, and with writable set, to one nobody else shares. An
// existing record that qualifies is kept. A shared one is replaced by a deep copy: with two frames
// on one record, the writer gets its own and the other frame keeps the old. On failure the old
// reference is released and *dst ends up null.
int frame_data_ensure(AVBufferRef** dst, int writable)
{
  AVBufferRef* src = *dst;
  if (src && (!writable || av_buffer_is_writable(src))) return 0;

  auto* fd = static_cast<FFmpegHeader::TFrameData*>(av_mallocz(sizeof(FFmpegHeader::TFrameData)));
  if (!fd) return AVERROR(ENOMEM);
  *dst = av_buffer_create(reinterpret_cast<uint8_t*>(fd), sizeof *fd, frame_data_free, nullptr, 0);
  if (!*dst) {
    av_buffer_unref(&src);
    av_freep(&fd);
    return AVERROR(ENOMEM);
  }

  if (src) {
    int ret = frame_data_copy(fd, reinterpret_cast<const FFmpegHeader::TFrameData*>(src->data));
    // Drops just this holder's reference; other holders keep the old record alive.
    av_buffer_unref(&src);
    if (ret < 0) av_buffer_unref(dst);
    return ret;
  }
  // Zero is a valid frame number and time, so unset fields get values outside normal use. The rest
  // stays zero from av_mallocz.
  fd->dec.frame_num = UINT64_MAX;
  fd->dec.pts = AV_NOPTS_VALUE;
  for (int64_t& stamp : fd->wallclock) stamp = INT64_MIN;
  return 0;
}

FFmpegHeader::TFrameData* data_of(AVBufferRef** ref, int writable)
{
  if (frame_data_ensure(ref, writable) < 0) return nullptr;
  return reinterpret_cast<FFmpegHeader::TFrameData*>((*ref)->data);
}

} // namespace

// Pointers from the writable variants may be changed without affecting other frames or packets.
// Null means out of memory.
FFmpegHeader::TFrameData* frame_data(AVFrame* frame) { return data_of(&frame->opaque_ref, 1); }
// The const variants may return a record that others share, hence the const. They still create one
// if none is attached, so the frame itself is not const.
const FFmpegHeader::TFrameData* frame_data_c(AVFrame* frame) { return data_of(&frame->opaque_ref, 0); }
FFmpegHeader::TFrameData* packet_data(AVPacket* pkt) { return data_of(&pkt->opaque_ref, 1); }
const FFmpegHeader::TFrameData* packet_data_c(AVPacket* pkt) { return data_of(&pkt->opaque_ref, 0); }

// ---- Iterators ---------------------------------------------------------------------

namespace {

// The stream after prev across all files in order (the first with no prev),
// skipping files without streams; nullptr after the last.
template <typename PStream, typename PFile>
PStream next_stream(PFile const* files, int nb_files, PStream prev)
{
  // Relies on each index matching the position in its array. With files of 2, 0 and 1 streams, the
  // successor of stream 1 in file 0 starts at index 2, finds file 0 exhausted and file 1 empty,
  // and is stream 0 of file 2.
  int file_idx = prev ? prev->file_->index : 0;
  int stream_idx = prev ? prev->index + 1 : 0;
  for (; file_idx < nb_files; file_idx++, stream_idx = 0) {
    PFile f = files[file_idx];
    if (stream_idx < f->nb_streams) return f->streams[stream_idx];
  }
  return nullptr;
}

} // namespace

// Pass nullptr to start and the last result to go on; nullptr comes back at the end.
POutputStream ost_iter(TBaseFFmpeg* task, POutputStream prev)
{
  return next_stream(task->Foutput_files, task->Fnb_output_files, prev);
}

PInputStream ist_iter(TBaseFFmpeg* task, PInputStream prev)
{
  return next_stream(task->Finput_files, task->Fnb_input_files, prev);
}

// ---- Unused options ----------------------------------------------------------------

int check_avoptions_used(const AVDictionary* opts, const AVDictionary* opts_used, void* logctx,
                         int decode)
{
  const AVClass* cclass = avcodec_get_class();
  const AVClass* fclass = avformat_get_class();
  const int flag = decode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;
  // The searches pass a class pointer instead of a real object, which AV_OPT_SEARCH_FAKE_OBJ
  // permits; the children flag also reaches the private options of individual codecs.
  const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;

  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_iterate(opts, e))) {
    if (av_dict_get(opts_used, e->key, nullptr, 0)) continue;

    char* optname = av_strdup(e->key);
    if (!optname) return AVERROR(ENOMEM);
    // Cuts off the stream specifier, as options are known by their bare name: "b:v" is looked up
    // as "b". This is done on a copy because the messages below print the full key.
    if (char* colon = std::strchr(optname, ':')) *colon = 0;
    const AVOption* option = av_opt_find(&cclass, optname, nullptr, 0, search);
    const AVOption* foption = av_opt_find(&fclass, optname, nullptr, 0, search);
    av_freep(&optname);
    // Names that no codec knows are passed over, and so are names the formats also define, since
    // those may have been meant for a format.
    if (!option || foption) continue;

    const char* help = option->help ? option->help : "";
    // An option for the opposite direction can never apply and ends the check with an error. One
    // of the right direction that went unused merely earns a warning, and the loop goes on.
    if (!(option->flags & flag)) {
      av_log(logctx, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a %s option.\n", e->key, help,
             decode ? "decoding" : "encoding");
      return AVERROR(EINVAL);
    }
    av_log(logctx, AV_LOG_WARNING,
           "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is "
           "either wrong type (e.g. a video option with no video streams) or that it is a private "
           "option of some decoder which was not actually used for any stream.\n",
           e->key, help);
  }
  return 0;
}

} // namespace Mediora
