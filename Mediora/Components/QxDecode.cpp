/*
 * Opens media inputs through the FFmpeg libraries, describes their streams as records or text, and
 * turns packets into pictures and sound. TCustomDecoder holds the input, opened by itself or
 * handed in, with its options and stream counts. TQxDecoder adds stream selection, decoders opened
 * on first use and a read loop that leaves a picture in FPicture or sound in FWaveInfo; FEOFpkt
 * marks that the decoders are being drained and FEOF that the end was reported, until a seek or
 * close clears both. TAudioDecoder runs the audio part on a thread of its own that fills one ring
 * buffer per stream, from which callers read. While that thread exists the input belongs to it:
 * seeks are handed over through events, and closing stops it first.
 */
#include "Mediora/Components/QxDecode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/replaygain.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/timecode.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/CircularBuffer.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxFormatConvert.h"
#include "Mediora/Runtime/QxMemoryProtocol.h"
#include "Mediora/Runtime/QxOptCommon.h"
#include "Mediora/Runtime/QxOptionParse.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Runtime/QxUTF8.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

const char* const SFileNotLoaded = "file not loaded.";

// The wanted audio format's bounds: the resampler's channel limit, and the
// highest rate whose bytes per second still fit an int at that many
// channels of the widest sample.
constexpr int CMaxAudioChannels = 64;
// 2147483647 / (64 * 8) gives 4194303 Hz; at 64 channels of 8-byte samples that is 2147483136
// bytes per second, just inside an int.
constexpr int CMaxAudioSampleRate = INT32_MAX / (CMaxAudioChannels * 8);

// Writes to the log alone and does nothing without a log worker. DoErrLog is the variant that also
// records the text in FLastErrMsg.
void LogLine(TObject* Sender, int ALevel, const std::string& AMsg)
{
  if (TQxLogWorker* w = QxLogger()) w->Log(Sender, IntToLogLevel(ALevel), AMsg);
}

} // namespace

// ---- Options context ----

void init_decoder_options_context(TDefaultOptions& AOptions, TCustomDecoder* ADecoder)
{
  // The assignment forgets former pointers without freeing them, so a record that holds parsed
  // values has to go through uninit_decoder_opts first.
  AOptions = TDefaultOptions{};
  AOptions.av_class = get_options_context_class();
  AOptions.Owner = ADecoder;
  AOptions.show_help_default = &show_decoder_help;
}

// Frees the strings a parse stored through the table's string rows, then the remaining option
// values. av_freep also nulls the target, so a second call finds nothing to free there. The
// libraries must be loaded, since av_freep is a bound pointer; CloseFile tests it before calling.
void uninit_decoder_opts(TDefaultOptions& AOptions, const TOptionDef* ATable)
{
  for (const TOptionDef* po = ATable; po && po->name; ++po)
    if (po->type_ == OPT_TYPE_STRING)
      if (void* dst = option_target(&AOptions, po)) av_freep(dst);
  uninit_opts(&AOptions);
}

void show_decoder_help(TObject* AOwner, const char* ATopic, const char* APar)
{
  // An owner that is null or no decoder just leaves out the component's own table; the option
  // lists of the libraries are printed either way.
  auto* decoder = dynamic_cast<TCustomDecoder*>(AOwner);
  ff_log(nullptr, AV_LOG_INFO, "Nembra - Nembrakit\n");
  ff_log(nullptr, AV_LOG_INFO, "usage: QxDecoder.LoadFile(input_file, [options])\n\n");
  if (decoder) {
    // The two calls split one table by the OPT_EXPERT flag: "autorotate", declared with flags 0,
    // goes under the main options, "memory", declared with OPT_EXPERT, under the advanced ones.
    show_help_options(decoder->OptionDef(), "Main options:", 0, OPT_EXPERT);
    show_help_options(decoder->OptionDef(), "Advanced options:", OPT_EXPERT, 0);
  }
  ff_log(nullptr, AV_LOG_INFO, "\n");
  show_help_children(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  show_help_children(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  show_help_children(avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
}

// The library polls this during blocking input; a non-zero answer aborts the operation. The time
// since StampLastRead is compared with ReadTimeout, which is in milliseconds: 5000 allows 5000000
// microseconds. A limit of zero or less, or a stamp of INT64_MAX, switches the check off. A stamp
// of 0 makes the elapsed time the whole clock value, and exceeding the limit is then logged as a
// cancel instead of a timeout.
int decoder_interrupt_cb(void* opaque) noexcept
{
  try {
    auto* decoder = static_cast<TCustomDecoder*>(opaque);
    int64_t last = decoder->LastRead();
    if (last == INT64_MAX || decoder->ReadTimeout() <= 0) return 0;
    if (av_gettime_relative() - last > static_cast<int64_t>(decoder->ReadTimeout()) * 1000) {
      LogLine(decoder, AV_LOG_INFO, last == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
      return 1;
    }
  } catch (...) {
    // Nothing may unwind into the library; a failing check does not abort.
  }
  return 0;
}

// ---- Construction ----

TCustomDecoder::TCustomDecoder(TComponent* AOwner) : TQxBaseComponent(AOwner)
{
  InitOptionDef();
  init_decoder_options_context(FOptions, this);
  RefreshStreamsInfo();
}

TCustomDecoder::~TCustomDecoder()
{
  // A descendant's CloseFile has run in its own destructor already; this
  // one releases what the base holds.
  TCustomDecoder::CloseFile();
}

// Writes the common rows, then the component's own, then an empty row whose null name ends the
// loops over the table. The rows are written from the start on every call, so the second call from
// TQxDecoder's constructor, which passes its autorotate flag, replaces the first table. A new
// option needs room for one more row in FOptionRows.
void TCustomDecoder::InitOptionDef(int* AAutorotate)
{
  TOptionDef* row = InitCommonOptions(FOptionRows);
  *row++ = OptionRow("f", OPT_TYPE_STRING, 0, &FForceFormat, "force format", "fmt");
  *row++ = OptionRow("memory", OPT_TYPE_INT64, OPT_EXPERT, &Fmemory_access, "memory access via stream object",
                     "integer value of stream object");
  if (AAutorotate) *row++ = OptionRow("autorotate", OPT_TYPE_BOOL, 0, AAutorotate, "automatically rotate video", "");
  *row = TOptionDef{};
  FOptionDef = FOptionRows;
}

bool TCustomDecoder::AVLibLoaded() const { return QxLoader && QxLoader->Loaded(CDecoderLibraries); }

// Warns and nothing more: loading goes on, and its own result decides. An empty path is accepted
// silently.
void WarnMissingLibraryFolder(TObject* ASender, const std::string& APath)
{
  struct stat st {};
  if (APath.empty() || (stat(APath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return;
  LogLine(ASender, AV_LOG_WARNING,
          Format("LoadAVLib: library folder %s not found; the libraries are taken by name", {APath}));
}

bool TCustomDecoder::LoadAVLib(const TPathFileName& APath)
{
  // The loader must exist by now. The folder is handed over before Load, which is what uses it,
  // and a failure's text is copied from the loader so that callers find it in FLastErrMsg like
  // other errors.
  MEDIORA_ASSERT(QxLoader != nullptr);
  WarnMissingLibraryFolder(this, APath);
  QxLoader->SetLibraryPath(APath);
  if (QxLoader->Load(CDecoderLibraries)) return true;
  FLastErrMsg = QxLoader->LastErrMsg();
  return false;
}

void TCustomDecoder::UnloadAVLib()
{
  if (QxLoader) QxLoader->Unload(CDecoderLibraries);
}

void TCustomDecoder::CheckLibAV() const
{
  if (!QxLoader) throw Exception("Library avutil not loaded.");
  QxLoader->CheckLibAV(CDecoderLibraries);
}

// The text replaces the last error whatever the level, so informational messages such as "stream
// eof reached." also end up in FLastErrMsg.
void TCustomDecoder::DoErrLog(int ALevel, const std::string& AMsg)
{
  FLastErrMsg = AMsg;
  LogLine(this, ALevel, AMsg);
}

void TCustomDecoder::DoErrLog(int ALevel, std::string_view AFmt, TVarRecs AArgs)
{
  DoErrLog(ALevel, Format(AFmt, AArgs));
}

// Throws instead of returning false. CheckHandle calls it after logging a warning, so decoding and
// seeking stop here for a read-only handle.
void TCustomDecoder::CheckHandleWritable() const
{
  if (ReadOnlyHandle()) throw FFmpegException("file cannot be seeked, handle is readonly.");
}

// Called ahead of library calls that may block, so that decoder_interrupt_cb counts the timeout
// from that call and not from an earlier one. A new blocking call added without it would inherit
// an old stamp and could be aborted at once.
void TCustomDecoder::StampLastRead() { FLastRead.store(av_gettime_relative()); }

void TCustomDecoder::CallBeforeFindStreamInfo()
{
  if (FOnBeforeFindStreamInfo.Assigned()) FOnBeforeFindStreamInfo(this, FFileHandle);
}

// Runs the user's handler between opening and probing. FInProbeHandler is set meanwhile, so that
// calls which would close or replace the input are refused. An exception of the caught kinds is
// turned into FLastErrMsg and a false result, so it does not unwind through LoadFile.
bool TCustomDecoder::RunBeforeFindStreamInfo()
{
  std::string error;
  FInProbeHandler.store(true);
  try {
    // The handler goes through MySynchronize when the main thread is asked for; otherwise it runs
    // on the thread that called LoadFile.
    if (FTriggerEventInMainThread)
      MySynchronize([this] { CallBeforeFindStreamInfo(); });
    else
      CallBeforeFindStreamInfo();
  } catch (const Exception& e) {
    error = e.Message;
  } catch (const std::exception& e) {
    error = e.what();
  }
  FInProbeHandler.store(false);
  if (error.empty()) return true;
  FLastErrMsg = error;
  return false;
}

// LoadFile goes on using FFileHandle after the handler returns, so a handler that closed or
// replaced the input would leave it with a freed context. The refused call logs an error that
// names it and changes nothing else.
bool TCustomDecoder::RefusedInsideProbeHandler(const char* ACall)
{
  if (!FInProbeHandler.load()) return false;
  DoErrLog(AV_LOG_ERROR, "%s cannot be called inside OnBeforeFindStreamInfo.", {ACall});
  return true;
}

// ---- Option parsing ----

bool TCustomDecoder::ParseOptions(const std::string& AOptions)
{
  // Empty text is a success without a parse; LoadFile has closed the former input by then, which
  // cleared the earlier option values.
  if (AOptions.empty()) return true;
  FLastErrMsg.clear();
  const TOptionParseResult parsed = ParseComponentOptions(
      this, AOptions, FOptionDef, FCmdLineBuf,
      TOptionStep([this](int argc, char** argv, TOptionFailure&) { return ProcessCmdline(argc, argv); }));
  // The parse step may have left a message of its own in FLastErrMsg; the parser's text is added
  // on a new line below it instead of replacing it.
  if (!parsed.Error.empty()) FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + parsed.Error;
  if (parsed.Code < 0) return false;
  // Kept after a successful parse, so that ReloadFile can repeat the load with the same text.
  FCmdOptions = AOptions;
  return true;
}

int TCustomDecoder::ProcessCmdline(int argc, char** argv)
{
  // The values of an earlier parse are released first, otherwise their strings would leak and
  // options would pile up from parse to parse.
  uninit_decoder_opts(FOptions, FOptionDef);
  return parse_options(&FOptions, argc, argv, FOptionDef, nullptr);
}

// ---- Opening and closing ----

bool TCustomDecoder::LoadFile(const std::string& AFileName, const std::string& AOptions)
{
  // The order is fixed: close the former input, parse the options, open, let the handler adjust
  // the context, probe, then count the streams. A step that fails returns false with no input
  // open. Missing libraries throw from CheckLibAV before the former input is touched.
  if (RefusedInsideProbeHandler("LoadFile")) return false;
  CheckLibAV();
  CloseFile();
  FLastErrMsg.clear();
  TCLocaleScope c;
  if (!ParseOptions(AOptions)) return false;
  if (!OpenInput(AFileName)) return false;
  // avformat_open_input takes the options it recognises out of the dictionary, so what is left
  // here was understood by nobody. It is logged and the load goes on.
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(FOptions.def_opts.format_opts, e));)
    LogLine(this, AV_LOG_ERROR, Format("Option %s not found, ignored.", {e->key}));
  // Asks the library to fill in missing presentation stamps; it has to be set before ProbeStreams
  // starts reading packets.
  FFileHandle->flags |= AVFMT_FLAG_GENPTS;
  if (FOnBeforeFindStreamInfo.Assigned() && !RunBeforeFindStreamInfo()) {
    // The handler's message is carried over CloseFile, so that the caller reads the handler's
    // reason afterwards.
    const std::string error = FLastErrMsg;
    CloseFile();
    FLastErrMsg = error;
    return false;
  }
  if (!ProbeStreams(AFileName)) return false;
  // Probing may have read up to the end of the input. Were the marks left set, ReadLoop's
  // avio_feof test could take the next failed read for the end of the file.
  if (FFileHandle->pb) {
    FFileHandle->pb->eof_reached = 0;
    FFileHandle->pb->error = 0;
  }
  RefreshStreamsInfo();
  AfterLoadFile();
  return true;
}

bool TCustomDecoder::OpenInput(const std::string& AFileName)
{
  const AVInputFormat* fmt = nullptr;
  bool packFormat = false;
  // A forced name is looked up with FindInputFormat first and among the library's own demuxers
  // second. packFormat remembers a hit of the first kind, which needs another option class on the
  // context below.
  if (FForceFormat) {
    fmt = FindInputFormat(FForceFormat);
    packFormat = fmt != nullptr;
    if (!fmt) fmt = av_find_input_format(FForceFormat);
    if (!fmt) {
      DoErrLog(AV_LOG_ERROR, "Unknown input format: %s", {FForceFormat});
      CloseFile();
      return false;
    }
  }
  // Allocated here instead of by avformat_open_input, because the interrupt callback, the option
  // class and a custom I/O context must be in place before the open.
  FFileHandle = avformat_alloc_context();
  if (!FFileHandle) {
    FLastErrMsg = print_error(AVERROR(ENOMEM));
    CloseFile();
    return false;
  }
  if (packFormat) {
    // Per-file options then reach the pack format's private options.
    av_opt_free(FFileHandle);
    FFileHandle->av_class = GetCustomFormatContextClass();
    av_opt_set_defaults(FFileHandle);
  }
  // Set before the open, so that a connect that hangs can be timed out as well.
  FFileHandle->interrupt_callback.callback = &decoder_interrupt_cb;
  FFileHandle->interrupt_callback.opaque = this;
  // From here on CloseFile frees the context; the error paths below rely on that.
  FOwnHandle = true;
  AVIOContext* pb = nullptr;
  if (Fmemory_access != 0) {
    if (memory_open(Fmemory_access, ffmpeg_filename(AFileName), 0, pb) < 0 || !pb) {
      // A number that names no stream is an invalid argument, not a silent failure.
      FLastErrMsg = print_error(AFileName, AVERROR(EINVAL));
      CloseFile();
      return false;
    }
    // The library takes the first byte it reads for offset 0; a stream left
    // elsewhere by an earlier open (ReloadFile) would be probed mid-file.
    if (pb->seek) pb->seek(pb->opaque, 0, SEEK_SET);
    // Kept for memory_close, which CloseFile or ReleaseFailedCustomIO calls later.
    Fmemory_handle = pb->opaque;
    FFileHandle->pb = pb;
    // With this flag the library leaves pb alone when it closes the input; CloseFile frees the
    // buffer and the I/O context itself.
    FFileHandle->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  StampLastRead();
  int ret = avformat_open_input(&FFileHandle, ffmpeg_filename(AFileName), fmt, &FOptions.def_opts.format_opts);
  if (ret < 0) {
    // The library has freed the format context but not an I/O context we
    // gave it; nor should the failed parse's values outlive the attempt.
    FLastErrMsg = print_error(AFileName, ret);
    FFileHandle = nullptr;
    // Must come before CloseFile, which skips the stream when FFileHandle is null and then forgets
    // Fmemory_handle.
    ReleaseFailedCustomIO(pb);
    CloseFile();
    return false;
  }
  return true;
}

// Frees the stream handle, the I/O buffer and the I/O context, in that order: the buffer is
// reached through the context, so the context goes last. For an ordinary file APB is null and
// there is nothing to release.
void TCustomDecoder::ReleaseFailedCustomIO(AVIOContext* APB)
{
  if (!APB) return;
  memory_close(Fmemory_handle);
  av_freep(&APB->buffer);
  avio_context_free(&APB);
  Fmemory_handle = nullptr;
}

bool TCustomDecoder::ProbeStreams(const std::string& AFileName)
{
  AVDictionary** opts = nullptr;
  // Yields an array with one option dictionary per stream known at this point, which
  // avformat_find_stream_info takes.
  int ret = setup_find_stream_info_opts(FFileHandle, FOptions.def_opts.codec_opts, opts);
  if (ret < 0) {
    FLastErrMsg = print_error(ret);
    CloseFile();
    return false;
  }
  // Taken before probing: a demuxer may add streams while it reads, and the array of dictionaries
  // does not grow with them. The loop below frees exactly the entries that exist.
  unsigned count = FFileHandle->nb_streams;
  StampLastRead();
  ret = avformat_find_stream_info(FFileHandle, opts);
  for (unsigned i = 0; opts && i < count; ++i) av_dict_free(&opts[i]);
  av_freep(&opts);
  if (ret < 0) {
    FLastErrMsg = Format("%s: could not find codec parameters", {AFileName});
    CloseFile();
    return false;
  }
  return true;
}

bool TCustomDecoder::ReloadFile()
{
  if (RefusedInsideProbeHandler("ReloadFile")) return false;
  // Works for inputs this object opened itself; a context handed in through SetFileHandle is not
  // reloaded.
  if (!FFileHandle || !FOwnHandle) return false;
  // Copied before LoadFile, whose CloseFile frees the context that holds the url.
  std::string name = FFileHandle->url ? FFileHandle->url : "";
  std::string options = FCmdOptions;
  return LoadFile(name, options);
}

// Returns the object to the state without a file, and may be called when none is open. An input
// opened here is freed; a handle that came from SetFileHandle is merely forgotten and stays with
// its owner.
void TCustomDecoder::CloseFile()
{
  if (RefusedInsideProbeHandler("CloseFile")) return;
  if (FFileHandle && FOwnHandle) {
    // Custom I/O goes first: the library does not free it, and after avformat_close_input the
    // context that points to it is gone. avio_context_free also nulls pb, so the close below sees
    // none.
    if (Fmemory_handle) {
      memory_close(Fmemory_handle);
      if (FFileHandle->pb) {
        av_freep(&FFileHandle->pb->buffer);
        avio_context_free(&FFileHandle->pb);
      }
    }
    avformat_close_input(&FFileHandle);
  }
  // The option values go with the input; after a failed open they would
  // otherwise stay until the next parse (or leak at destruction).
  if (av_freep) uninit_decoder_opts(FOptions, FOptionDef);
  FFileHandle = nullptr;
  FOwnHandle = false;
  Fmemory_handle = nullptr;
  FForceFormat = nullptr;
  Fmemory_access = 0;
  // Comes last: with FFileHandle null it gives up the hold on the libraries, whose functions the
  // lines above still needed. It also sets the counts back to -1.
  RefreshStreamsInfo();
}

void TCustomDecoder::SetFileHandle(AVFormatContext* AHandle)
{
  // Setting the present handle again is no change; without this test CloseFile would drop the very
  // input that is being set.
  if (AHandle == FFileHandle) return;
  if (RefusedInsideProbeHandler("SetFileHandle")) return;
  CheckLibAV();
  CloseFile();
  // The caller keeps ownership of the context, so CloseFile will not free it. A null handle simply
  // leaves the decoder without a file.
  FOwnHandle = false;
  FFileHandle = AHandle;
  RefreshStreamsInfo();
}

void TCustomDecoder::RefreshStreamsInfo()
{
  // An open input keeps the libraries from being unloaded under it.
  if (!FFileHandle) FLibraryUse.reset();
  else if (!FLibraryUse) FLibraryUse.emplace();
  // Without a file the size and the counts are -1; with one, 0 means that the file has none of
  // that kind. An index stays -1 while no such stream exists.
  FFileSize = -1;
  FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  if (!FFileHandle) return;
  FFileSize = 0;
  // Formats with AVFMT_NOFILE do their own input, so pb is not asked for them. A size the I/O
  // layer cannot tell counts as 0, and the size on disk by url is tried next.
  if (!(FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NOFILE)) && FFileHandle->pb) {
    int64_t size = avio_size(FFileHandle->pb);
    FFileSize = size < 0 ? 0 : size;
  }
  if (FFileSize <= 0 && FFileHandle->url) {
    int64_t size = GetFileSize(FFileHandle->url);
    if (size >= 0) FFileSize = size;
  }
  FStreamCount = static_cast<int>(FFileHandle->nb_streams);
  FProgramCount = static_cast<int>(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  // The counts are a snapshot of this moment, and index checks elsewhere use FStreamCount. Streams
  // of video, audio, audio, subtitle give counts of 1, 2 and 1 and first indexes of 0, 1 and 3;
  // the post-increment test catches the first stream of a kind.
  for (int i = 0; i < FStreamCount; ++i) {
    switch (FFileHandle->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        if (FVideoStreamCount++ == 0) FFirstVideoStreamIndex = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        if (FAudioStreamCount++ == 0) FFirstAudioStreamIndex = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (FSubtitleStreamCount++ == 0) FFirstSubtitleStreamIndex = i;
        break;
      default: break;
    }
  }
}

// ---- Readers ----

bool TCustomDecoder::IsStreamType(int AStreamIndex, AVMediaType AType)
{
  // A valid stream of another kind gives a plain false. A missing file or an index out of range
  // also gives false, but logs it and replaces FLastErrMsg, so loops over streams should stay
  // inside FStreamCount.
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return false;
  }
  if (AStreamIndex < 0 || AStreamIndex >= FStreamCount) {
    DoErrLog(AV_LOG_ERROR, "stream index #%d is invalid.", {AStreamIndex});
    return false;
  }
  return FFileHandle->streams[AStreamIndex]->codecpar->codec_type == AType;
}

bool TCustomDecoder::IsAudioStream(int AStreamIndex) { return IsStreamType(AStreamIndex, AVMEDIA_TYPE_AUDIO); }
bool TCustomDecoder::IsVideoStream(int AStreamIndex) { return IsStreamType(AStreamIndex, AVMEDIA_TYPE_VIDEO); }
bool TCustomDecoder::IsSubtitleStream(int AStreamIndex)
{
  return IsStreamType(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
}

std::string TCustomDecoder::FileName()
{
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return "";
  }
  return FFileHandle->url ? FFileHandle->url : "";
}

std::string TCustomDecoder::FormatName()
{
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return "";
  }
  return FFileHandle->iformat && FFileHandle->iformat->name ? FFileHandle->iformat->name : "";
}

std::string TCustomDecoder::FormatLongName()
{
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return "";
  }
  return FFileHandle->iformat && FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name : "";
}

TFileStreamInfo TCustomDecoder::GetFileStreamInfo()
{
  TFileStreamInfo info;
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return info;
  }
  const AVDictionary* meta = FFileHandle->metadata;
  info.StartTime = FFileHandle->start_time;
  // An unknown duration is reported as -1, while an unknown start stays AV_NOPTS_VALUE; both are
  // in microseconds.
  info.Duration = FFileHandle->duration == AV_NOPTS_VALUE ? -1 : FFileHandle->duration;
  info.BitRate = static_cast<int>(FFileHandle->bit_rate);
  // Year and track are numbers in the result, so they are read without the UTF-8 decoding; text
  // that is no number gives 0.
  info.Year = StrToIntDef(GetMetaValue(meta, "year", false, ""), 0);
  info.Track = StrToIntDef(GetMetaValue(meta, "track", false, ""), 0);
  info.Title = GetMetaValue(meta, "title", FUTF8Metadata, "");
  info.Author = GetMetaValue(meta, "author", FUTF8Metadata, "");
  info.Copyright = GetMetaValue(meta, "copyright", FUTF8Metadata, "");
  info.Comment = GetMetaValue(meta, "comment", FUTF8Metadata, "");
  info.Album = GetMetaValue(meta, "album", FUTF8Metadata, "");
  info.Genre = GetMetaValue(meta, "genre", FUTF8Metadata, "");
  return info;
}

AVStream* TCustomDecoder::CheckStreamIndex(int Index, int FirstIndex, AVMediaType AType, const char* ANoStream,
                                           const char* ANotKind)
{
  // Turns a wanted index into a stream or logs why not. A negative Index stands for FirstIndex,
  // which callers fill with the first stream of the kind or the one selected earlier. Then range
  // and kind are tested. ANotKind is a format text that takes the index. Null means the reason is
  // already in FLastErrMsg.
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return nullptr;
  }
  if (Index < 0) {
    if (FirstIndex < 0) {
      DoErrLog(AV_LOG_ERROR, ANoStream);
      return nullptr;
    }
    Index = FirstIndex;
  }
  if (Index >= FStreamCount) {
    DoErrLog(AV_LOG_ERROR, "stream index #%d is invalid.", {Index});
    return nullptr;
  }
  AVStream* st = FFileHandle->streams[Index];
  if (st->codecpar->codec_type != AType) {
    DoErrLog(AV_LOG_ERROR, ANotKind, {Index});
    return nullptr;
  }
  return st;
}

std::string TCustomDecoder::CodecNameOf(const AVStream* St) const
{
  return GetCodecName(St->codecpar, false, FGetLongCodecName);
}

namespace {

std::string LanguageOf(const AVStream* St)
{
  const AVDictionaryEntry* e = av_dict_get(St->metadata, "language", nullptr, 0);
  return e && e->value ? e->value : "";
}

// Start and duration in ticks and microseconds; a zero denominator of the
// time base is repaired in the stream itself.
template <typename TInfo>
void FillTimes(AVStream* St, TInfo& Info)
{
  // The rescaling below divides by the denominator. A base of 5/0 becomes 5/5, and 0/0 becomes
  // 0/1.
  if (St->time_base.den == 0) St->time_base.den = St->time_base.num != 0 ? St->time_base.num : 1;
  Info.StartTime = St->start_time;
  Info.Duration = St->duration;
  const AVRational us{1, AV_TIME_BASE};
  // Unknown stamps are not rescaled, since AV_NOPTS_VALUE would turn into a huge number; the
  // scaled fields keep their initial values. A start of 1800 in a base of 1/90000 gives 20000
  // microseconds.
  if (St->start_time != AV_NOPTS_VALUE) Info.StartTimeScaled = av_rescale_q(St->start_time, St->time_base, us);
  if (St->duration != AV_NOPTS_VALUE) Info.DurationScaled = av_rescale_q(St->duration, St->time_base, us);
  Info.BitRate = static_cast<int>(St->codecpar->bit_rate);
}

} // namespace

TAudioStreamInfo TCustomDecoder::GetAudioStreamInfos(int Index)
{
  TAudioStreamInfo info;
  AVStream* st = CheckStreamIndex(Index, FFirstAudioStreamIndex, AVMEDIA_TYPE_AUDIO, "no audio stream.",
                                  "stream #%d is not audio stream.");
  // An index that was refused returns the record as constructed; the reason is in FLastErrMsg.
  if (!st) return info;
  info.Language = LanguageOf(st);
  info.CodecName = CodecNameOf(st);
  FillTimes(st, info);
  info.Channels = st->codecpar->ch_layout.nb_channels;
  info.SampleRate = st->codecpar->sample_rate;
  info.SampleFormat = static_cast<AVSampleFormat>(st->codecpar->format);
  return info;
}

TVideoStreamInfo TCustomDecoder::GetVideoStreamInfos(int Index)
{
  TVideoStreamInfo info;
  AVStream* st = CheckStreamIndex(Index, FFirstVideoStreamIndex, AVMEDIA_TYPE_VIDEO, "no video stream.",
                                  "stream #%d is not video stream.");
  if (!st) return info;
  const AVCodecParameters* par = st->codecpar;
  info.Language = LanguageOf(st);
  info.CodecName = CodecNameOf(st);
  FillTimes(st, info);
  info.Height = par->height;
  info.Width = par->width;
  // The container's pixel shape wins over the codec's when it is set.
  info.SAR = st->sample_aspect_ratio.num != 0 ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  if (info.SAR.den != 0) info.SampleAspectRatio = static_cast<float>(info.SAR.num) / info.SAR.den;
  if (info.SAR.num != 0) {
    // The display shape is the picture size times the pixel shape, reduced: 720x576 with pixels of
    // 16:15 gives 11520:8640, that is 4:3. The products are 64-bit because they can exceed an int.
    av_reduce(&info.DAR.num, &info.DAR.den, static_cast<int64_t>(par->width) * info.SAR.num,
              static_cast<int64_t>(par->height) * info.SAR.den, 1024 * 1024);
    if (info.DAR.den != 0) info.DisplayAspectRatio = static_cast<float>(info.DAR.num) / info.DAR.den;
  }
  info.PixFmt = static_cast<AVPixelFormat>(par->format);
  info.FrameRate = av_guess_frame_rate(FFileHandle, st, nullptr);
  info.Rotation = get_rotation(st);
  return info;
}

TSubtitleStreamInfo TCustomDecoder::GetSubtitleStreamInfos(int Index)
{
  TSubtitleStreamInfo info;
  AVStream* st = CheckStreamIndex(Index, FFirstSubtitleStreamIndex, AVMEDIA_TYPE_SUBTITLE, "no subtitle stream.",
                                  "stream #%d is not subtitle stream.");
  if (!st) return info;
  info.Language = LanguageOf(st);
  info.CodecName = CodecNameOf(st);
  if (const AVCodecDescriptor* d = avcodec_descriptor_get(st->codecpar->codec_id)) {
    // Bitmap subtitles are 0, text ones 1; a codec with neither property, or one the library does
    // not describe, leaves the record's initial value.
    if (d->props & AV_CODEC_PROP_BITMAP_SUB)
      info.SubFormat = 0;
    else if (d->props & AV_CODEC_PROP_TEXT_SUB)
      info.SubFormat = 1;
  }
  return info;
}

TAVProgram TCustomDecoder::GetProgrames(int Index)
{
  // Id and flags of -1 tell the caller that no program was found, with the reason in FLastErrMsg.
  TAVProgram prog{};
  prog.id = -1;
  prog.flags = -1;
  prog.discard = AVDISCARD_NONE;
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
  } else if (FProgramCount <= 0) {
    DoErrLog(AV_LOG_ERROR, "no program found.");
  } else if (Index < 0 || Index >= FProgramCount) {
    DoErrLog(AV_LOG_ERROR, "program index #%d is invalid.", {Index});
  } else {
    // A shallow copy: its metadata and stream index pointers still belong to the open input, so
    // they must not be freed and are invalid once the input is closed.
    prog = *FFileHandle->programs[Index];
  }
  return prog;
}

std::string TCustomDecoder::GetFileInfoText()
{
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return "";
  }
  TStringList list;
  list.LineBreak = "\r\n";
  BuildFileInfoLines(list, FFileHandle, FUTF8Metadata);
  return list.Text();
}

// ---- Information text ----

namespace {

std::string MetaText(const char* AValue, bool AUTF8)
{
  if (!AValue) return "";
  return AUTF8 ? my_utf8_decode(AValue) : std::string(AValue);
}

// Entries one line each; a line feed in a value continues on a new line at
// the value column, a carriage return becomes a blank, and backspace,
// vertical tab and form feed are dropped.
void DumpDictionary(TStrings& AList, const AVDictionary* ADict, const char* AName, const std::string& AIndent,
                    bool AUTF8)
{
  if (!ADict) return;
  AList.Add(AIndent + AName + ":");
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(ADict, e));) {
    // The language is shown in brackets on the stream's own line by AddStreamLines.
    if (std::strcmp(e->key, "language") == 0) continue;
    std::string value = MetaText(e->value, AUTF8);
    std::string line = Format("%s  %-16s: ", {AIndent, e->key});
    for (char c : value) {
      switch (c) {
        case '\b': case '\v': case '\f': break;
        case '\r': line += ' '; break;
        case '\n':
          AList.Add(line);
          line = Format("%s  %-16s: ", {AIndent, ""});
          break;
        default: line += c;
      }
    }
    AList.Add(line);
  }
}

void DumpMetadata(TStrings& AList, const AVDictionary* ADict, const std::string& AIndent, bool AUTF8)
{
  if (!ADict) return;
  // A dictionary with nothing but the language would otherwise leave a "Metadata:" heading with no
  // entry under it.
  if (av_dict_count(ADict) == 1 && av_dict_get(ADict, "language", nullptr, 0)) return;
  DumpDictionary(AList, ADict, "Metadata", AIndent, AUTF8);
}

std::string StartText(int64_t ATimestamp, AVRational ATimeBase)
{
  if (ATimestamp == AV_NOPTS_VALUE) return "";
  int64_t us = ATimestamp;
  if (ATimeBase.num != 1 || ATimeBase.den != AV_TIME_BASE) us = av_rescale_q(ATimestamp, ATimeBase, {1, AV_TIME_BASE});
  // The sign is printed apart, because the whole seconds of -500000 are 0 and would lose it: the
  // result is "-0.500000". Negating as unsigned stays defined even for the smallest 64-bit value.
  uint64_t a = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  return Format("%s%d.%.6d", {us < 0 ? "-" : "", static_cast<int64_t>(a / AV_TIME_BASE),
                              static_cast<int64_t>(a % AV_TIME_BASE)});
}

// Side data is a plain byte block, so the copy avoids reading an int through a pointer that may be
// misaligned. The caller has to check that 4 * (AIndex + 1) bytes exist.
int32_t Field32(const uint8_t* AData, int AIndex)
{
  int32_t v;
  std::memcpy(&v, AData + 4 * AIndex, 4);
  return v;
}

double Q2D(AVRational Q) { return Q.den ? static_cast<double>(Q.num) / Q.den : 0.0; }

// The record is a word of flags followed by the fields whose flags are set, without gaps. need
// counts the bytes used so far, so need / 4 is the index of the next field. With both flags set
// the rate is word 1, and width and height are words 2 and 3, which takes 16 bytes. A record too
// short for what its flags announce is reported as unknown.
std::string ParamChangeText(const AVPacketSideData& SD)
{
  if (!SD.data || SD.size < 4) return "unknown param";
  int32_t flags = Field32(SD.data, 0);
  size_t need = 4;
  std::string text;
  if (flags & AV_SIDE_DATA_PARAM_CHANGE_SAMPLE_RATE) {
    if (SD.size < need + 4) return "unknown param";
    text += Format("sample_rate %d, ", {Field32(SD.data, static_cast<int>(need / 4))});
    need += 4;
  }
  if (flags & AV_SIDE_DATA_PARAM_CHANGE_DIMENSIONS) {
    if (SD.size < need + 8) return "unknown param";
    int i = static_cast<int>(need / 4);
    text += Format("width %d height %d", {Field32(SD.data, i), Field32(SD.data, i + 1)});
  }
  return text;
}

// The gain is stored in units of 1/100000, so -650000 prints as -6.500000; the smallest int stands
// for an unknown gain.
std::string GainText(const char* ALabel, int32_t AValue)
{
  std::string t = Format("%s - ", {ALabel});
  t += AValue == INT32_MIN ? std::string("unknown") : Format("%f", {AValue / 100000.0});
  return t + ", ";
}

std::string PeakText(const char* ALabel, uint32_t AValue)
{
  std::string t = Format("%s - ", {ALabel});
  t += AValue == 0 ? std::string("unknown") : Format("%f", {AValue / 4294967295.0});
  return t + ", ";
}

std::string ReplayGainText(const AVPacketSideData& SD)
{
  // The size is tested before the copy, so a short record is not read past its end; the other
  // records with a library struct are handled in the same way.
  if (SD.size < sizeof(AVReplayGain)) return "invalid data";
  AVReplayGain rg;
  std::memcpy(&rg, SD.data, sizeof rg);
  return GainText("track gain", rg.track_gain) + PeakText("track peak", rg.track_peak) +
         GainText("album gain", rg.album_gain) + PeakText("album peak", rg.album_peak);
}

// The 5.1 record has type, flags and view only (no primary eye, baseline or
// field of view).
std::string StereoText(const AVPacketSideData& SD)
{
  if (SD.size < sizeof(AVStereo3D)) return "invalid data";
  AVStereo3D s;
  std::memcpy(&s, SD.data, sizeof s);
  std::string t = Format("%s, view: %s", {av_stereo3d_type_name(s.type), av_stereo3d_view_name(s.view)});
  if (s.flags & AV_STEREO3D_FLAG_INVERT) t += " (inverted)";
  return t;
}

std::string ServiceTypeText(const AVPacketSideData& SD)
{
  static const char* const Names[] = {"main",     "effects",    "visually impaired", "hearing impaired", "dialogue",
                                      "commentary", "emergency", "voice over",        "karaoke"};
  if (SD.size < 4) return "invalid data";
  int32_t t = Field32(SD.data, 0);
  // The range test keeps a negative or newer type number from indexing outside the nine names.
  return t >= 0 && t < 9 ? Names[t] : "unknown";
}

std::string CpbText(const AVPacketSideData& SD)
{
  if (SD.size < sizeof(AVCPBProperties)) return "invalid data";
  AVCPBProperties cpb;
  std::memcpy(&cpb, SD.data, sizeof cpb);
  std::string t = Format("bitrate max/min/avg: %d/%d/%d buffer size: %d ",
                         {cpb.max_bitrate, cpb.min_bitrate, cpb.avg_bitrate, cpb.buffer_size});
  // The largest 64-bit value stands for an unknown delay, so it is not printed as a number.
  if (cpb.vbv_delay == UINT64_MAX) return t + "vbv_delay: N/A";
  return t + Format("vbv_delay: %d", {cpb.vbv_delay});
}

std::string MasteringText(const AVPacketSideData& SD)
{
  if (SD.size < sizeof(AVMasteringDisplayMetadata)) return "invalid data";
  AVMasteringDisplayMetadata m;
  std::memcpy(&m, SD.data, sizeof m);
  return Format("Mastering Display Metadata, has_primaries:%d has_luminance:%d r(%5.4f,%5.4f) g(%5.4f,%5.4f) "
                "b(%5.4f %5.4f) wp(%5.4f, %5.4f) min_luminance=%f, max_luminance=%f",
                {m.has_primaries, m.has_luminance, Q2D(m.display_primaries[0][0]), Q2D(m.display_primaries[0][1]),
                 Q2D(m.display_primaries[1][0]), Q2D(m.display_primaries[1][1]), Q2D(m.display_primaries[2][0]),
                 Q2D(m.display_primaries[2][1]), Q2D(m.white_point[0]), Q2D(m.white_point[1]),
                 Q2D(m.min_luminance), Q2D(m.max_luminance)});
}

std::string SphericalText(const AVPacketSideData& SD, int AWidth, int AHeight)
{
  if (SD.size < sizeof(AVSphericalMapping)) return "invalid data";
  AVSphericalMapping s;
  std::memcpy(&s, SD.data, sizeof s);
  std::string t;
  // The angles are 16.16 fixed point: 5898240 / 65536 is 90 degrees. An orientation of three zeros
  // is left out.
  if (s.yaw || s.pitch || s.roll)
    t = Format("%s (%f/%f/%f) ", {av_spherical_projection_name(s.projection), s.yaw / 65536.0, s.pitch / 65536.0,
                                  s.roll / 65536.0});
  if (s.projection == AV_SPHERICAL_EQUIRECTANGULAR_TILE) {
    size_t l, tp, r, b;
    // The tile's bounds are stored as fractions of the whole picture and come out in pixels only
    // with the stream's size, which is why width and height are passed down to here.
    av_spherical_tile_bounds(&s, AWidth, AHeight, &l, &tp, &r, &b);
    t += Format("[%d, %d, %d, %d] ", {static_cast<uint64_t>(l), static_cast<uint64_t>(tp),
                                       static_cast<uint64_t>(r), static_cast<uint64_t>(b)});
  } else if (s.projection == AV_SPHERICAL_CUBEMAP) {
    t += Format("[pad %d] ", {s.padding});
  }
  return t;
}

std::string ContentLightText(const AVPacketSideData& SD)
{
  if (SD.size < sizeof(AVContentLightMetadata)) return "invalid data";
  AVContentLightMetadata c;
  std::memcpy(&c, SD.data, sizeof c);
  return Format("Content Light Level Metadata, MaxCLL=%d, MaxFALL=%d", {c.MaxCLL, c.MaxFALL});
}

std::string DoviText(const AVPacketSideData& SD)
{
  if (SD.size < 9) return "invalid data";
  const uint8_t* d = SD.data;
  return Format("version: %d.%d, profile: %d, level: %d, rpu flag: %d, el flag: %d, bl flag: %d, "
                "compatibility id: %d, compression: %d",
                {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8]});
}

std::string TimecodeText(const AVPacketSideData& SD, AVRational AFrameRate)
{
  // Four 32-bit words: a count, then room for three time codes.
  if (SD.size != 16) return "invalid data";
  uint32_t count = static_cast<uint32_t>(Field32(SD.data, 0));
  // The count is taken as unsigned, so a negative value fails this test too. It keeps index j
  // within words 1 to 3.
  if (count >= 4) return "invalid data";
  std::string t;
  for (uint32_t j = 1; j <= count; ++j) {
    char buf[AV_TIMECODE_STR_SIZE] = {};
    av_timecode_make_smpte_tc_string2(buf, AFrameRate, static_cast<uint32_t>(Field32(SD.data, j)), 0, 0);
    if (j > 1) t += ", ";
    t += Format("timecode - %s", {buf});
  }
  return t;
}

std::string SideDataText(const AVPacketSideData& SD, AVRational AFrameRate, int AWidth, int AHeight)
{
  switch (static_cast<int>(SD.type)) {
    case 0: return "palette";
    case 1: return "new extradata";
    case 2: return "paramchange: " + ParamChangeText(SD);
    case 3: return "H.263 macroblock info";
    case 4: return "replaygain: " + ReplayGainText(SD);
    case 5:
      // A display matrix is nine 32-bit values, 36 bytes; the rotation function reads them without
      // knowing the size.
      if (SD.size < 9 * 4) return "displaymatrix: invalid data";
      return Format("displaymatrix: rotation of %.2f degrees",
                    {av_display_rotation_get(reinterpret_cast<const int32_t*>(SD.data))});
    case 6: return "stereo3d: " + StereoText(SD);
    case 7: return "audio service type: " + ServiceTypeText(SD);
    case 8:
      // Four bytes of quality and the picture type in the byte after them make five the least
      // size.
      if (SD.size < 5) return "quality factor: invalid data";
      return Format(
          "quality factor: %d, pict_type: %s",
          {Field32(SD.data, 0), std::string(1, av_get_picture_type_char(static_cast<AVPictureType>(SD.data[4])))});
    case 10: return "cpb: " + CpbText(SD);
    case 20: return MasteringText(SD);
    case 21: return "spherical: " + SphericalText(SD, AWidth, AHeight);
    case 22: return ContentLightText(SD);
    case 28: return "ICC Profile";
    case 29: return "DOVI configuration record: " + DoviText(SD);
    case 30: return "SMPTE ST 12-1:2014: " + TimecodeText(SD, AFrameRate);
    default: return Format("unknown side data type %d (%d bytes)", {static_cast<int>(SD.type), SD.size});
  }
}

} // namespace

void AddSideDataLines(TStrings& AList, const AVPacketSideData* ASideData, int ACount, const std::string& AIndent,
                      AVRational AFrameRate, int AWidth, int AHeight)
{
  if (ACount <= 0 || !ASideData) return;
  AList.Add(AIndent + "Side data:");
  for (int i = 0; i < ACount; ++i)
    AList.Add(AIndent + "  " + SideDataText(ASideData[i], AFrameRate, AWidth, AHeight));
}

// Picks the shortest form that keeps the value readable, testing hundredths rounded to an integer
// so that noise in the double does not matter. 29.97 gives 2997 and prints "29.97 fps", 25 prints
// "25 fps", 90000 prints "90k tbn", and 0.001 rounds to zero hundredths and prints with four
// decimals.
std::string FormatRate(double AValue, const char* AUnit)
{
  int64_t v = std::llround(AValue * 100);
  if (v == 0) return Format("%1.4f %s", {AValue, AUnit});
  if (v % 100) return Format("%3.2f %s", {AValue, AUnit});
  if (v % (100 * 1000)) return Format("%1.0f %s", {AValue, AUnit});
  return Format("%1.0fk %s", {AValue / 1000, AUnit});
}

// The texts come out in the table's order, not by bit number: with bits 12 and 20 set the result
// is " (still image) (non-diegetic)". Bits missing from the table are passed over.
std::string DispositionText(int ADisposition)
{
  static const struct {
    int Bit;
    const char* Text;
  } Items[] = {{0, " (default)"},       {1, " (dub)"},          {2, " (original)"},
               {3, " (comment)"},       {4, " (lyrics)"},       {5, " (karaoke)"},
               {6, " (forced)"},        {7, " (hearing impaired)"}, {8, " (visual impaired)"},
               {9, " (clean effects)"}, {10, " (attached pic)"}, {11, " (timed thumbnails)"},
               {16, " (captions)"},     {17, " (descriptions)"}, {18, " (metadata)"},
               {19, " (dependent)"},    {20, " (still image)"}, {12, " (non-diegetic)"},
               {21, " (multilayer)"}};
  std::string t;
  for (const auto& item : Items)
    if (ADisposition & (1 << item.Bit)) t += item.Text;
  return t;
}

namespace {

struct TCodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// The library's codec string of a stream's parameters; false when no codec
// context can be filled from them. The probing decoder's own context is
// internal to the library, so the parameters alone describe the codec.
bool CodecText(const AVFormatContext* AContext, const AVStream* St, std::string& AText)
{
  std::unique_ptr<AVCodecContext, TCodecContextFree> avctx(avcodec_alloc_context3(nullptr));
  // A codec context is built just for its description and is freed by the pointer on every path
  // out.
  if (!avctx || avcodec_parameters_to_context(avctx.get(), St->codecpar) < 0) return false;
  if (AContext->dump_separator)
    av_opt_set(avctx.get(), "dump_separator", reinterpret_cast<const char*>(AContext->dump_separator), 0);
  char buf[256] = {};
  avcodec_string(buf, sizeof buf, avctx.get(), 0);
  AText = buf;
  return true;
}

} // namespace

void AddStreamLines(TStrings& AList, const AVFormatContext* AContext, int AStreamIndex, bool AUTF8,
                    int AGroupIndex)
{
  const AVStream* st = AContext->streams[AStreamIndex];
  // A negative group means that the stream stands by itself; inside a group the line and the
  // blocks under it move two columns to the right.
  const std::string lineIndent = AGroupIndex < 0 ? "" : "  ";
  const std::string blockIndent = AGroupIndex < 0 ? "    " : "      ";
  std::string codec;
  // When the parameters cannot be described, the stream gets no line at all, and neither its
  // metadata nor its side data is listed.
  if (!CodecText(AContext, st, codec)) return;
  const char* sep = AContext->dump_separator ? reinterpret_cast<const char*>(AContext->dump_separator) : ", ";

  std::string line = lineIndent + Format("  Stream #%d", {AStreamIndex});
  if (AContext->iformat && (AContext->iformat->flags & AVFMT_SHOW_IDS)) {
    char id[32];
    std::snprintf(id, sizeof id, "[0x%x]", st->id);   // lower case, unlike Format's %x
    line += id;
  }
  if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
    line += Format("(%s)", {lang->value});
  // The count of frames that probing decoded lives in the library's
  // internal stream record; 0 stands for it.
  line += Format(", %d", {0});
  line += Format(", %d/%d", {st->time_base.num, st->time_base.den});
  line += ": " + codec;

  const AVRational parSar = st->codecpar->sample_aspect_ratio;
  // The codec text shows the codec's own pixel shape, so the container's is added only where the
  // two differ.
  if (st->sample_aspect_ratio.num && av_cmp_q(st->sample_aspect_ratio, parSar) != 0) {
    AVRational dar;
    av_reduce(&dar.num, &dar.den, static_cast<int64_t>(st->codecpar->width) * st->sample_aspect_ratio.num,
              static_cast<int64_t>(st->codecpar->height) * st->sample_aspect_ratio.den, 1024 * 1024);
    line += Format(", SAR %d:%d DAR %d:%d",
                   {st->sample_aspect_ratio.num, st->sample_aspect_ratio.den, dar.num, dar.den});
  }
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (st->avg_frame_rate.num && st->avg_frame_rate.den) line += sep + FormatRate(Q2D(st->avg_frame_rate), "fps");
    if (st->r_frame_rate.num && st->r_frame_rate.den) line += sep + FormatRate(Q2D(st->r_frame_rate), "tbr");
    // The inverse of the time base is its ticks per second: 1/90000 prints as "90k tbn". Both
    // terms are tested because either one being zero would spoil the division.
    if (st->time_base.num && st->time_base.den) line += sep + FormatRate(1 / Q2D(st->time_base), "tbn");
  }
  // An unknown start and a start of zero are both left out of the line.
  if (st->start_time != AV_NOPTS_VALUE && st->start_time != 0 && st->time_base.num && st->time_base.den)
    line += Format(", start %.6f", {st->start_time * Q2D(st->time_base)});
  line += DispositionText(st->disposition);
  if (st->duration != AV_NOPTS_VALUE) line += ", duration: " + DurationToStr(st->duration, st->time_base);
  AList.Add(line);
  DumpMetadata(AList, st->metadata, blockIndent, AUTF8);
  // 5.1 keeps a stream's side data on the stream itself.
  AddSideDataLines(AList, st->side_data, st->nb_side_data, blockIndent, st->avg_frame_rate, st->codecpar->width,
                   st->codecpar->height);
}

namespace {

// Follows the rule of RefreshStreamsInfo, the I/O layer first and the size on disk second, but
// from the context alone, since the text is built by functions that have no decoder object.
std::string FileSizeText(const AVFormatContext* AContext)
{
  int64_t size = 0;
  if (!(AContext->iformat && (AContext->iformat->flags & AVFMT_NOFILE)) && AContext->pb) {
    size = avio_size(AContext->pb);
    if (size < 0) size = 0;
  }
  if (size == 0 && AContext->url) {
    int64_t onDisk = GetFileSize(AContext->url);
    if (onDisk >= 0) size = onDisk;
  }
  return FileSizeToStr(size);
}

void AddHeaderLines(TStrings& AList, const AVFormatContext* AContext, bool AUTF8)
{
  AList.Add(Format("File Name: %s", {AContext->url ? AContext->url : ""}));
  const AVInputFormat* f = AContext->iformat;
  AList.Add(Format("Format Name: %s", {f && f->name ? f->name : ""}));
  if (f && f->long_name) AList.Add(Format("Format Long Name: %s", {f->long_name}));
  AList.Add("File Size: " + FileSizeText(AContext));
  DumpMetadata(AList, AContext->metadata, "", AUTF8);
  std::string line = "Duration: " + DurationToStr(AContext->duration);
  if (AContext->start_time != AV_NOPTS_VALUE)
    line += ", start: " + StartText(AContext->start_time, {1, AV_TIME_BASE});
  line += ", bitrate: ";
  // Integer division drops the fraction: 128500 bits per second print as 128 kb/s.
  line += AContext->bit_rate > 0 ? Format("%d kb/s", {AContext->bit_rate / 1000}) : std::string("N/A");
  AList.Add(line);
}

void AddChapterLines(TStrings& AList, const AVFormatContext* AContext, bool AUTF8)
{
  for (unsigned i = 0; i < AContext->nb_chapters; ++i) {
    const AVChapter* ch = AContext->chapters[i];
    // Chapter stamps count in the chapter's base: 1500 at 1/1000 is shown as 1.500000.
    AList.Add(Format("Chapter #%d: ", {i}) + Format("start %.6f, ", {ch->start * Q2D(ch->time_base)}) +
              Format("end %.6f", {ch->end * Q2D(ch->time_base)}));
    DumpMetadata(AList, ch->metadata, "  ", AUTF8);
  }
}

} // namespace

void BuildFileInfoLines(TStrings& AList, const AVFormatContext* AContext, bool AUTF8)
{
  // Marks the streams already listed under a program, so that the last loop adds just the others.
  // A stream that belongs to two programs is listed under both.
  std::vector<uint8_t> printed(AContext->nb_streams, 0);
  AddHeaderLines(AList, AContext, AUTF8);
  AddChapterLines(AList, AContext, AUTF8);
  if (AContext->nb_programs > 0) {
    unsigned listed = 0;
    for (unsigned j = 0; j < AContext->nb_programs; ++j) {
      const AVProgram* p = AContext->programs[j];
      const AVDictionaryEntry* name = av_dict_get(p->metadata, "name", nullptr, 0);
      AList.Add(Format("Program %d %s", {p->id, name && name->value ? name->value : ""}));
      DumpMetadata(AList, p->metadata, "  ", AUTF8);
      for (unsigned k = 0; k < p->nb_stream_indexes; ++k) {
        unsigned idx = p->stream_index[k];
        // A program may name a stream the context does not have; without the test both the stream
        // table and printed would be read out of range.
        if (idx >= AContext->nb_streams) continue;
        AddStreamLines(AList, AContext, static_cast<int>(idx), AUTF8, -1);
        printed[idx] = 1;
      }
      listed += p->nb_stream_indexes;
    }
    if (listed < AContext->nb_streams) AList.Add("No Program");
  }
  // Stream groups of newer libraries would follow here; 5.1 has none.
  for (unsigned i = 0; i < AContext->nb_streams; ++i)
    if (!printed[i]) AddStreamLines(AList, AContext, static_cast<int>(i), AUTF8, -1);
}

// ---- The decoding component ----

namespace {

constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

struct TPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

int64_t StartOf(const AVStream* St) { return St ? St->start_time : AV_NOPTS_VALUE; }

const char* SampleFmtName(AVSampleFormat F)
{
  const char* n = av_get_sample_fmt_name(F);
  return n ? n : "none";
}

// Gives null when the stream has no matrix or one shorter than nine values. The pointer leads into
// the stream's side data and lives as long as that.
const int32_t* StreamDisplayMatrix(const AVStream* St)
{
  for (int i = 0; i < St->nb_side_data; ++i)
    if (St->side_data[i].type == AV_PKT_DATA_DISPLAYMATRIX && St->side_data[i].size >= 9 * 4)
      return reinterpret_cast<const int32_t*>(St->side_data[i].data);
  return nullptr;
}

struct TRotationFilter {
  const char* Name;
  std::string Args;
};

// The filters that put a picture upright by its display matrix (the frame's,
// else the stream's), in the order they are inserted in front of the sink.
std::vector<TRotationFilter> RotationFilters(const AVFrame* AFrame, const AVStream* ASt)
{
  // A matrix on the frame takes precedence, because it can change within the stream. Without a
  // matrix the angle is 0 and the list stays empty.
  const AVFrameSideData* sd = av_frame_get_side_data(AFrame, AV_FRAME_DATA_DISPLAYMATRIX);
  const int32_t* m = sd ? reinterpret_cast<const int32_t*>(sd->data) : StreamDisplayMatrix(ASt);
  const double theta = m ? get_rotation(m) : 0;
  std::vector<TRotationFilter> filters;
  // Quarter turns are matched within one degree and use transpose or flips, which move whole
  // pixels; other angles need the interpolating rotate filter. The sign of m[3] tells a plain
  // quarter turn from one that is mirrored as well.
  if (std::fabs(theta - 90) < 1) {
    filters.push_back({"transpose", m[3] > 0 ? "cclock_flip" : "clock"});
  } else if (std::fabs(theta - 180) < 1) {
    // A half turn is a flip in both directions; a matrix with just one negative entry of the two
    // gets just that flip.
    if (m[0] < 0) filters.push_back({"hflip", ""});
    if (m[4] < 0) filters.push_back({"vflip", ""});
  } else if (std::fabs(theta - 270) < 1) {
    filters.push_back({"transpose", m[3] < 0 ? "clock_flip" : "cclock"});
  } else if (std::fabs(theta) > 1) {
    char arg[64];
    // The filter evaluates this as an expression in radians: an angle of 30 is passed as
    // "30.000000*PI/180".
    std::snprintf(arg, sizeof(arg), "%f*PI/180", theta);
    filters.push_back({"rotate", arg});
  } else if (m && m[4] < 0) {
    filters.push_back({"vflip", ""});
  }
  return filters;
}

// Creates the named filter in front of ALast and makes it the new last one.
int decoder_insert_filter(AVFilterGraph* AGraph, AVFilterContext*& ALast, const char* AName, const char* AArgs)
{
  // Builds the chain backwards from the sink: output 0 of the new filter is linked to input 0 of
  // the former last one. Called for a list, the list's first filter therefore ends up next to the
  // sink. A filter that was created but could not be linked stays in the graph and is freed with
  // it.
  AVFilterContext* filt = nullptr;
  std::string name = std::string("qxdecode_") + AName;
  int ret = avfilter_graph_create_filter(&filt, avfilter_get_by_name(AName), name.c_str(), AArgs, nullptr, AGraph);
  if (ret < 0) return ret;
  ret = avfilter_link(filt, 0, ALast, 0);
  if (ret < 0) return ret;
  ALast = filt;
  return 0;
}

int decoder_configure_filtergraph(AVFilterGraph* AGraph, const char* AText, AVFilterContext* ASource,
                                  AVFilterContext* ASink)
{
  // Counted before the text is parsed, so that the filters the text adds can be told from the ones
  // already there.
  unsigned nb_filters = AGraph->nb_filters;
  int ret = 0;
  if (AText) {
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
      return AVERROR(ENOMEM);
    }
    // The names look crossed because they are seen from the text: the source's open output feeds
    // the text's "in", and the text's "out" feeds the sink's open input.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = ASource;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = ASink;
    ret = avfilter_graph_parse_ptr(AGraph, AText, &inputs, &outputs, nullptr);
    // The parser may have consumed or replaced the lists; whatever is left is freed here, on
    // success and on failure.
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
  } else {
    ret = avfilter_link(ASource, 0, ASink, 0);
  }
  if (ret < 0) return ret;
  // The source and sink go last so that the graph's own order reads from
  // the chain's first filter.
  for (unsigned i = 0; i < AGraph->nb_filters - nb_filters; ++i)
    std::swap(AGraph->filters[i], AGraph->filters[i + nb_filters]);
  return avfilter_graph_config(AGraph, nullptr);
}

} // namespace

TQxDecoder::TQxDecoder(TComponent* AOwner) : TCustomDecoder(AOwner)
{
  // Rewrites the table the base constructor filled, now with the autorotate row.
  InitOptionDef(&Fautorotate);
  FFormatConv = new TFormatConverter();
  // The library functions are pointers that stay null until the libraries are loaded. Skipping the
  // layout here does no harm, since DoAudioResample sets it anew for every frame.
  if (av_channel_layout_default) av_channel_layout_default(&FDesireChannelLayout, FDesireAudioChannels);
  ResetPicture();
  ResetWaveInfo();
}

TQxDecoder::~TQxDecoder()
{
  // Closing first releases the decoders and the input; what follows are the working buffers, which
  // are kept from file to file and end with the object.
  TQxDecoder::CloseFile();
  if (av_free) av_free(FPicture.Buffer);
  FPicture.Buffer = nullptr;
  delete FFormatConv;
  if (av_free) {
    av_free(FAudioBuffer);
    av_free(FResampledBuffer);
  }
  if (av_frame_free) {
    av_frame_free(&FDecodedFrame);
    av_frame_free(&FFilteredFrame);
    av_frame_free(&FPictureFrame);
    av_frame_free(&FAudioDecodedFrame);
  }
  if (avfilter_graph_free) avfilter_graph_free(&Ffilter_graph);
  if (av_channel_layout_uninit) av_channel_layout_uninit(&FDesireChannelLayout);
}

void TQxDecoder::AfterLoadFile()
{
  // A negative result leaves the converter's scaling flags as they are.
  int flags = FetchSwsFlags(&FOptions);
  if (flags >= 0) FFormatConv->Setsws_flags(flags);
}

void TQxDecoder::CloseFile()
{
  if (RefusedInsideProbeHandler("CloseFile")) return;
  // Back to the default, so that an -autorotate option of one file does not reach the next.
  // LoadFile parses the new options after this call, so their value survives.
  Fautorotate = 1;
  FSeekIndex = FDesireVideoIndex = FDesireAudioIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEOF = FEOFpkt = false;
  ResetPicture();
  // Must follow ResetPicture, which has just saved the old picture's stamp here; that stamp
  // belongs to the file being closed.
  FLastPTS = AV_NOPTS_VALUE;
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  ResetAudioParam();
  if (avcodec_free_context) {
    avcodec_free_context(&FVideoCodec);
    avcodec_free_context(&FAudioCodec);
  }
  FVideoStreamIndex = FAudioStreamIndex = -1;
  // Last, because the base gives up its hold on the libraries, and the decoders above were still
  // freed with their functions.
  TCustomDecoder::CloseFile();
}

void TQxDecoder::ResetAudioParam()
{
  // The empty layout, the missing format and the rate of -1 differ from those of a real frame, so
  // the next frame counts as a change and DoAudioResample fills the record from it.
  _CloseAudioResampler(FAudioParam.swr_ctx);
  if (av_channel_layout_uninit) av_channel_layout_uninit(&FAudioParam.ch_layout);
  FAudioParam.ch_layout = AVChannelLayout{};
  FAudioParam.format = AV_SAMPLE_FMT_NONE;
  FAudioParam.sample_rate = -1;
  FAudioParam.st_idx = -1;
}

// Takes the pointer by reference, so it serves FAudioParam as well as the per-stream records of
// TAudioDecoder. Once it is null, DoAudioResample builds a new resampler for the next frame that
// needs one.
void TQxDecoder::_CloseAudioResampler(SwrContext*& ACtx)
{
  if (ACtx && swr_free) swr_free(&ACtx);
  ACtx = nullptr;
}

void TQxDecoder::CloseAudioResampler() { _CloseAudioResampler(FAudioParam.swr_ctx); }

// ---- Properties ----

int TQxDecoder::BitmapBitsPixel() const { return FFormatConv->BitsPixel(); }
void TQxDecoder::SetBitmapBitsPixel(int Value) { FFormatConv->SetBitsPixel(Value); }

void TQxDecoder::SetDesireAudioChannels(int Value)
{
  // Refused while the background thread decodes, since that thread reads these settings and uses
  // the resampler without a lock.
  CheckNotDecodingElsewhere("DesireAudioChannels");
  // Zero is allowed and means that the source's own channel count is kept.
  if (Value < 0 || Value > CMaxAudioChannels)
    throw Exception(Format("DesireAudioChannels: %d channels is out of range (0 to %d)", {Value, CMaxAudioChannels}));
  if (Value == FDesireAudioChannels) return;
  FDesireAudioChannels = Value;
  if (av_channel_layout_default) {
    // A layout can own memory, so the old one is released before it is overwritten.
    av_channel_layout_uninit(&FDesireChannelLayout);
    av_channel_layout_default(&FDesireChannelLayout, Value);
  }
  // What was decoded in the former format is dropped with its record.
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  // The resampler was built for the former output format.
  CloseAudioResampler();
}

void TQxDecoder::SetDesireAudioSampleRate(int Value)
{
  CheckNotDecodingElsewhere("DesireAudioSampleRate");
  // The upper bound keeps the product of rate, channels and sample size in ResetWaveInfo inside an
  // int.
  if (Value < 1 || Value > CMaxAudioSampleRate)
    throw Exception(
        Format("DesireAudioSampleRate: %d Hz is out of range (1 to %d)", {Value, CMaxAudioSampleRate}));
  if (Value == FDesireAudioSampleRate) return;
  FDesireAudioSampleRate = Value;
  // What was decoded in the former format is dropped with its record.
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  CloseAudioResampler();
}

void TQxDecoder::SetDesireAudioSampleFormat(AVSampleFormat Value)
{
  CheckNotDecodingElsewhere("DesireAudioSampleFormat");
  if (Value == FDesireAudioSampleFormat) return;
  FDesireAudioSampleFormat = Value;
  // What was decoded in the former format is dropped with its record.
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  CloseAudioResampler();
}

// ---- Resets ----

void TQxDecoder::ResetPicture()
{
  // The stamp of the dropped picture is kept, so that the steps to a previous frame or key frame
  // still know the position after a seek has reset the picture.
  if (FPicture.PTS != AV_NOPTS_VALUE) FLastPTS = FPicture.PTS;
  FPicture.PixFmt = AV_PIX_FMT_NONE;
  FPicture.Width = FPicture.Height = FPicture.StreamIndex = -1;
  FPicture.Position = -1;
  FPicture.IsKeyFrame = FPicture.IsInterlaced = FPicture.IsTopFieldFirst = false;
  FPicture.PictureType = AV_PICTURE_TYPE_NONE;
  FPicture.PTS = FPicture.OriginalDTS = FPicture.OriginalPTS = AV_NOPTS_VALUE;
  FPicture.Ready = false;
  // The packed buffer and its size are left alone here; PackPicture reuses them and grows them
  // when needed.
  FPicture.Frame = nullptr;
  FPicturePending = false;
  if (FPictureFrame && av_frame_unref) av_frame_unref(FPictureFrame);
  FreeFilterGraph();
}

void TQxDecoder::FreeFilterGraph()
{
  Flast_vfilters.clear();
  if (Ffilter_graph && avfilter_graph_free) avfilter_graph_free(&Ffilter_graph);
  Ffilter_graph = nullptr;
  // The source and the sink belong to the graph and were freed with it, so the pointers are just
  // cleared.
  Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
}

void TQxDecoder::ResetWaveInfo()
{
  FWaveInfo.Channels = FDesireAudioChannels;
  FWaveInfo.SampleRate = FDesireAudioSampleRate;
  FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
  FWaveInfo.BytesPerSample = av_get_bytes_per_sample ? av_get_bytes_per_sample(FDesireAudioSampleFormat) : 0;
  // Two bytes at 44100 Hz and 2 channels give 176400. With a wanted channel count of 0 this is 0
  // until DoDecodeAudio puts in the source's channels.
  FWaveInfo.BytesPerSecond = FWaveInfo.BytesPerSample * FDesireAudioSampleRate * FDesireAudioChannels;
  FWaveInfo.PTS = FWaveInfo.OriginalDTS = FWaveInfo.OriginalPTS = FWaveInfo.Duration = AV_NOPTS_VALUE;
  FWaveInfo.StreamIndex = -1;
  FWaveInfo.Ready = false;
  // Drops the pointer, not the memory: FAudioBuffer remains allocated for the next packet.
  FWaveInfo.Buffer = nullptr;
  FWaveInfo.Size = 0;
}

// ---- Guards ----

void TQxDecoder::CheckNotDecodingElsewhere(const char* ACall) const
{
  // DecodingElsewhere is false on the decoding thread itself, so the same guarded methods can be
  // used by the thread and, while no thread exists, by the caller.
  if (DecodingElsewhere())
    throw Exception(Format("%s: the input is being decoded on the decoder's own thread; call DoStop first.",
                           {std::string(ACall)}));
}

bool TQxDecoder::CheckHandle()
{
  // The gate in front of selecting, decoding and seeking. It throws when another thread decodes or
  // the handle is read-only, and returns false when no file is loaded.
  CheckNotDecodingElsewhere("decoding");
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return false;
  }
  if (ReadOnlyHandle()) LogLine(this, AV_LOG_WARNING, "file cannot be seeked, handle is readonly.");
  CheckHandleWritable();
  return true;
}

bool TQxDecoder::CanSeek()
{
  if (!CheckHandle()) return false;
  if (FFileHandle->iformat && FFileHandle->iformat->name && av_strcasecmp(FFileHandle->iformat->name, "image2") == 0) {
    DoErrLog(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
    return false;
  }
  return true;
}

int64_t TQxDecoder::IOPosition() const
{
  // A seek by zero from the current position reports the position without moving; -1 stands for an
  // input without an I/O context.
  return FFileHandle && FFileHandle->pb ? avio_seek(FFileHandle->pb, 0, SEEK_CUR) : -1;
}

int64_t TQxDecoder::GetPosition()
{
  if (!FFileHandle) {
    DoErrLog(AV_LOG_WARNING, SFileNotLoaded);
    return -1;
  }
  if (!FFileHandle->pb) {
    DoErrLog(AV_LOG_WARNING, "cannot get position");
    return -1;
  }
  return IOPosition();
}

// ---- Stream selection and decoders ----

int TQxDecoder::SelectVideoStreamIndex(int AStreamIndex)
{
  if (!CheckHandle()) return -1;
  // A negative index keeps the stream selected earlier, if there is one, and falls back to the
  // first video stream.
  AVStream* st = CheckStreamIndex(AStreamIndex, FDesireVideoIndex >= 0 ? FDesireVideoIndex : FFirstVideoStreamIndex,
                                  AVMEDIA_TYPE_VIDEO, "no video stream.", "stream #%d is not video stream.");
  if (!st) return -1;
  const int idx = st->index;
  // Changing the stream drops the picture, the filter graph and the rate of the former one.
  // Selecting the same stream again, as each Decode call does, must leave them in place.
  if (idx != FDesireVideoIndex) {
    ResetPicture();
    FFrameRate = av_guess_frame_rate(FFileHandle, st, nullptr);
  }
  // Later seeks count in the time base of the stream selected last; the audio selection sets
  // FSeekIndex too.
  FDesireVideoIndex = FSeekIndex = idx;
  return idx;
}

int TQxDecoder::SelectAudioStreamIndex(int AStreamIndex)
{
  if (!CheckHandle()) return -1;
  AVStream* st = CheckStreamIndex(AStreamIndex, FDesireAudioIndex >= 0 ? FDesireAudioIndex : FFirstAudioStreamIndex,
                                  AVMEDIA_TYPE_AUDIO, "no audio stream.", "stream #%d is not audio stream.");
  if (!st) return -1;
  const int idx = st->index;
  if (idx != FDesireAudioIndex) {
    ResetWaveInfo();
    // The old resampler holds samples of the other stream in its filter.
    _CloseAudioResampler(FAudioParam.swr_ctx);
  }
  FDesireAudioIndex = FSeekIndex = idx;
  return idx;
}

AVCodecContext* TQxDecoder::OpenDecoder(int AStreamIndex, AVMediaType AType, AVCodecContext*& ACtx, int& AIndex)
{
  // ACtx and AIndex are one slot, owned by the caller, and are updated together. A slot that
  // already serves this stream is reused, which makes it cheap to call this before every decode.
  if (ACtx && AIndex == AStreamIndex) return ACtx;
  AVStream* st = FFileHandle->streams[AStreamIndex];
  MEDIORA_ASSERT(st->codecpar->codec_type == AType);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  if (!ctx) {
    DoErrLog(AV_LOG_ERROR, "failed to alloc avcodec context.");
    return nullptr;
  }
  auto fail = [&](const std::string& AMsg) -> AVCodecContext* {
    DoErrLog(AV_LOG_ERROR, AMsg);
    avcodec_free_context(&ctx);
    return nullptr;
  };
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) return fail("failed to get avcodec context.");
  // Set before opening, since decoders need the packets' time base to work with stamps.
  ctx->pkt_timebase = st->time_base;
  if (AType == AVMEDIA_TYPE_VIDEO) {
    if (ctx->width == 0 || ctx->height == 0) return fail("frame size of codec is invalid.");
    // With frame threads a decoder returns pictures several packets late, whereas DuplicatePicture
    // takes the stamps from the packet just sent. It is a default: a threads option passed to
    // avcodec_open2 below replaces it.
    ctx->thread_count = 1;
  }
  // The old decoder is given up at this point. Failures above leave the slot untouched; failures
  // below leave it empty, with index -1, so the next call tries again.
  avcodec_free_context(&ACtx);
  AIndex = -1;
  const AVCodec* codec = avcodec_find_decoder(ctx->codec_id);
  if (!codec)
    return fail(
        Format("Unsupported codec (id=%d) for input file stream #%d", {static_cast<int>(ctx->codec_id), AStreamIndex}));
  AVDictionary* opts = nullptr;
  int ret = filter_codec_opts(FOptions.def_opts.codec_opts, ctx->codec_id, FFileHandle, st, codec, opts, nullptr);
  // Trouble with the options is logged, and the decoder is opened with what was collected.
  if (ret < 0) DoErrLog(AV_LOG_ERROR, print_error(ret));
  ret = avcodec_open2(ctx, codec, &opts);
  av_dict_free(&opts);
  if (ret < 0) return fail(Format("Error while opening codec for input file stream #%d", {AStreamIndex}));
  ACtx = ctx;
  AIndex = AStreamIndex;
  return ctx;
}

AVCodecContext* TQxDecoder::OpenVideoDecoder(int AStreamIndex)
{
  return OpenDecoder(AStreamIndex, AVMEDIA_TYPE_VIDEO, FVideoCodec, FVideoStreamIndex);
}

AVCodecContext* TQxDecoder::OpenAudioDecoder(int AStreamIndex)
{
  return OpenDecoder(AStreamIndex, AVMEDIA_TYPE_AUDIO, FAudioCodec, FAudioStreamIndex);
}

bool TQxDecoder::DoSendPacket(AVCodecContext* ACtx, const AVPacket* APacket, int& AResult)
{
  // True when the packet was taken, or when a drain is asked for again and the decoder says it is
  // finished. Otherwise AResult is what the callers return: 0 for a packet the decoder rejects, so
  // that the read loops go on with the next one, and a negative code for an end or a misuse.
  AResult = avcodec_send_packet(ACtx, APacket);
  if (AResult >= 0 || (AResult == AVERROR_EOF && !APacket)) return true;
  if (AResult == AVERROR(EAGAIN)) {
    FLastErrMsg = "A decoder returned an unexpected error code. This is a bug, please report it.";
    LogLine(this, AV_LOG_FATAL, FLastErrMsg);
    AResult = AVERROR_BUG;
    return false;
  }
  FLastErrMsg = Format("Error submitting %s to decoder: %s", {APacket ? "packet" : "EOF", print_error(AResult)});
  LogLine(this, AV_LOG_ERROR, FLastErrMsg);
  if (AResult != AVERROR_EOF) AResult = 0;
  return false;
}

// ---- Video ----

int TQxDecoder::DoDecodeVideo(AVCodecContext* ACtx, const AVPacket* APacket)
{
  // Returns 1 when FPicture holds a new picture, 0 when this packet gave none yet, and a negative
  // code on failure. A null packet drains the decoder. The two work frames are allocated once and
  // reused.
  if (!FDecodedFrame && !(FDecodedFrame = av_frame_alloc())) return AVERROR(ENOMEM);
  if (!FFilteredFrame && !(FFilteredFrame = av_frame_alloc())) return AVERROR(ENOMEM);
  av_frame_unref(FDecodedFrame);
  av_frame_unref(FFilteredFrame);
  int ret = 0;
  if (!DoSendPacket(ACtx, APacket, ret)) return ret;
  ret = avcodec_receive_frame(ACtx, FDecodedFrame);
  // The decoder wants more input before it gives a picture, which is normal at the start and with
  // reordered frames.
  if (ret == AVERROR(EAGAIN)) return 0;
  if (ret < 0) return ret;
  // A drain call has no packet of its own; the stamps come from an empty one.
  AVPacket blank{};
  blank.pts = blank.dts = AV_NOPTS_VALUE;
  blank.pos = -1;
  blank.stream_index = FDesireVideoIndex;
  const AVPacket* pkt = APacket ? APacket : &blank;
  LogLine(this, AV_LOG_DEBUG,
          Format("pkt.st_idx=%d, dts=%d, pts=%d, flags=%d, pict_type=%d(%s)",
                 {pkt->stream_index, pkt->dts, pkt->pts, pkt->flags, static_cast<int>(FDecodedFrame->pict_type),
                  AVPictureTypeCaption(FDecodedFrame->pict_type)}));
  // The filters go by pts; the library's best guess fills in where the stream has none.
  FDecodedFrame->pts = FDecodedFrame->best_effort_timestamp;
  AVFrame* used = FDecodedFrame;
  ret = configure_video_filters(Fvfilters, FFileHandle->streams[pkt->stream_index], FDecodedFrame);
  if (ret < 0) {
    // The picture goes on unfiltered, and the text is cleared so that the same failure is not
    // repeated for every following frame.
    LogLine(this, AV_LOG_ERROR, Format("Error while configuring the filtergraph: %s", {Fvfilters}));
    Fvfilters.clear();
  } else if (Ffilter_graph) {
    // The decoded frame keeps its own reference, because it is still the one used when feeding or
    // reading the graph fails.
    if (av_buffersrc_add_frame_flags(Fbuffersrc_ctx, FDecodedFrame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
      LogLine(this, AV_LOG_ERROR, "Error while feeding the filtergraph");
    } else {
      ret = av_buffersink_get_frame_flags(Fbuffersink_ctx, FFilteredFrame, 0);
      // The filters hold the frame back until they get more input, so this packet yields no
      // picture.
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
      if (ret >= 0) {
        used = FFilteredFrame;
        av_frame_unref(FDecodedFrame);
      }
    }
  }
  return DuplicatePicture(used, pkt) < 0 ? -1 : 1;
}

int TQxDecoder::configure_video_filters(const std::string& AFilters, AVStream* ASt, AVFrame* AFrame)
{
  TCLocaleScope c;
  // Flast_vfilters is the text the present graph was built from. Another text, or no text while
  // automatic rotation is off, makes that graph useless.
  if (AFilters != Flast_vfilters || (AFilters.empty() && Fautorotate == 0)) {
    if (Ffilter_graph) avfilter_graph_free(&Ffilter_graph);
    Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
  }
  // Nothing to build: the text is unchanged or empty, and there is either a graph in place or no
  // rotation to look for. An upright stream without a graph does not leave here and has its matrix
  // checked for each frame.
  if ((AFilters == Flast_vfilters || AFilters.empty()) && (Fautorotate == 0 || Ffilter_graph)) {
    if (AFilters.empty()) Flast_vfilters.clear();
    return 0;
  }
  // A wanted pixel format goes before the stream's own.
  const int wantFormat = FFilterVideoFormat != AV_PIX_FMT_NONE ? FFilterVideoFormat : ASt->codecpar->format;
  std::vector<TRotationFilter> rotation;
  if (Fautorotate != 0) rotation = RotationFilters(AFrame, ASt);
  // Automatic rotation of an upright picture in the wanted format has
  // nothing to do: the decoded frame is used as it is, without a graph.
  if (AFilters.empty() && rotation.empty() && AFrame->format == wantFormat) {
    Flast_vfilters.clear();
    return 0;
  }
  AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
  Ffilter_graph = avfilter_graph_alloc();
  if (!par || !Ffilter_graph) {
    av_free(par);
    avfilter_graph_free(&Ffilter_graph);
    return AVERROR(ENOMEM);
  }
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  int ret = 0;
  // Freeing the graph frees the filters created in it, so src, sink and the inserted ones need no
  // release of their own. Ffilter_graph is null afterwards, which is how DoDecodeVideo knows to
  // take the decoded frame.
  auto fail = [&](int ACode) {
    av_free(par);
    avfilter_graph_free(&Ffilter_graph);
    Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
    return ACode;
  };
  src = avfilter_graph_alloc_filter(Ffilter_graph, avfilter_get_by_name("buffer"), "qxdecode_buffer");
  if (!src) return fail(AVERROR(ENOMEM));
  par->format = AFrame->format;
  par->time_base = ASt->time_base;
  par->width = AFrame->width;
  par->height = AFrame->height;
  par->sample_aspect_ratio = ASt->codecpar->sample_aspect_ratio;
  par->frame_rate = av_guess_frame_rate(FFileHandle, ASt, nullptr);
  par->hw_frames_ctx = AFrame->hw_frames_ctx;
  if ((ret = av_buffersrc_parameters_set(src, par)) < 0) return fail(ret);
  if ((ret = avfilter_init_str(src, nullptr)) < 0) return fail(ret);
  sink = avfilter_graph_alloc_filter(Ffilter_graph, avfilter_get_by_name("buffersink"), "qxdecode_buffersink");
  if (!sink) return fail(AVERROR(ENOMEM));
  const int fmt = wantFormat;
  // A list of one format, which has to be set between allocating and initialising the sink. The
  // library then adds a conversion in front when the chain delivers another format.
  if ((ret = av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(&fmt), sizeof(fmt),
                            AV_OPT_SEARCH_CHILDREN)) < 0)
    return fail(ret);
  if ((ret = avfilter_init_str(sink, nullptr)) < 0) return fail(ret);
  AVFilterContext* last = sink;
  // last moves from the sink towards the source, so the user's filters, which are linked to it
  // below, run before the rotation.
  for (const TRotationFilter& f : rotation) {
    ret = decoder_insert_filter(Ffilter_graph, last, f.Name, f.Args.empty() ? nullptr : f.Args.c_str());
    if (ret < 0) return fail(ret);
  }
  if (!AFilters.empty()) {
    LogLine(this, AV_LOG_INFO, "Parse video filters: " + AFilters);
    ret = decoder_configure_filtergraph(Ffilter_graph, AFilters.c_str(), src, last);
  } else {
    ret = decoder_configure_filtergraph(Ffilter_graph, nullptr, src, last);
  }
  if (ret < 0) return fail(ret);
  av_free(par);
  // Set after the graph has been configured, together with the text that the next frame is
  // compared with.
  Fbuffersrc_ctx = src;
  Fbuffersink_ctx = sink;
  Flast_vfilters = AFilters;
  return ret;
}

int TQxDecoder::DuplicatePicture(AVFrame* AFrame, const AVPacket* APacket)
{
  if (!FPictureFrame && !(FPictureFrame = av_frame_alloc())) return AVERROR(ENOMEM);
  FPicture.PixFmt = static_cast<AVPixelFormat>(AFrame->format);
  FPicture.Width = AFrame->width;
  FPicture.Height = AFrame->height;
  FPicture.IsKeyFrame = AFrame->key_frame != 0;
  FPicture.IsInterlaced = AFrame->interlaced_frame != 0;
  FPicture.IsTopFieldFirst = AFrame->top_field_first != 0;
  FPicture.PictureType = AFrame->pict_type;
  // The decoding stamp is preferred and the presentation stamp is the substitute.
  int64_t ts = APacket->dts != AV_NOPTS_VALUE ? APacket->dts : APacket->pts;
  int64_t flushPTS = AV_NOPTS_VALUE;
  // A picture drained at the end has no packet and so no stamp. It is placed one step after the
  // last one, with the step of the two pictures before it: 960000 and 1000000 give 1040000.
  if (FEOFpkt && ts == AV_NOPTS_VALUE && FPicture.PTS != AV_NOPTS_VALUE && FLastPTS != AV_NOPTS_VALUE)
    flushPTS = FPicture.PTS + (FPicture.PTS - FLastPTS);
  // The order matters: flushPTS above needs the old pair, and FPicture.PTS is overwritten below.
  if (FPicture.PTS != AV_NOPTS_VALUE) FLastPTS = FPicture.PTS;
  if (ts != AV_NOPTS_VALUE) {
    AVStream* st = FFileHandle->streams[APacket->stream_index];
    // PTS is in microseconds from the start of the selected stream: a stamp of 93600 with a start
    // of 90000 at 1/90000 leaves 3600 ticks, that is 40000.
    int64_t start = FDesireVideoIndex >= 0 ? StartOf(FFileHandle->streams[FDesireVideoIndex]) : AV_NOPTS_VALUE;
    if (start != AV_NOPTS_VALUE) ts -= start;
    FPicture.PTS = av_rescale_q(ts, st->time_base, kMicroseconds);
    LogLine(this, AV_LOG_DEBUG, Format("decode PTS: %0.3f", {FPicture.PTS / 1000000.0}));
  } else {
    FPicture.PTS = flushPTS;
  }
  FPicture.OriginalDTS = APacket->dts;
  FPicture.OriginalPTS = APacket->pts;
  FPicture.StreamIndex = APacket->stream_index;
  FPicture.Position = APacket->pos;
  // The picture keeps the frame's reference; the packed copy is made when
  // the picture is asked for (PackPicture), so pictures that nobody looks
  // at, such as those stepped over while seeking, are never copied.
  av_frame_unref(FPictureFrame);
  // Takes over the reference without copying pixels. The target has to be empty, hence the unref
  // before it, and AFrame is blank afterwards.
  av_frame_move_ref(FPictureFrame, AFrame);
  FPicture.Frame = FPictureFrame;
  FPicturePending = true;
  FPicture.Ready = true;
  return 0;
}

int TQxDecoder::PackPicture()
{
  if (!FPicturePending) return 0;
  // Cleared before the work, so a copy that failed is not tried again for the same picture; Ready
  // is then false as well.
  FPicturePending = false;
  const AVFrame* frame = FPictureFrame;
  const AVPixelFormat fmt = FPicture.PixFmt;
  int64_t needed = avpicture_get_size(fmt, frame->width, frame->height, 1024);
  int ret = needed < 0 ? static_cast<int>(needed) : 0;
  if (ret >= 0) {
    // Lines longer than the width, or planes without a line size of their own, make the size
    // estimate count whole lines instead. Line sizes of 2048, 1024 and 1024 at height 1080 give
    // 4423680 bytes, and the larger of the two sizes is used.
    bool padded = frame->linesize[0] > frame->width;
    for (int i = 0; i < 8; ++i)
      if (frame->data[i] && frame->linesize[i] == 0) padded = true;
    if (padded) {
      int64_t sum = 0;
      for (int i = 0; i < 8; ++i)
        if (frame->data[i])
          sum += static_cast<int64_t>(frame->linesize[i] > 0 ? frame->linesize[i] : frame->linesize[0]) *
                 frame->height;
      needed = std::max(needed, sum);
    }
    // The buffer only grows, so pictures of a constant size are copied without allocating. The old
    // content is not needed, which is why it is freed and allocated instead of resized.
    if (FPicture.Size < needed) {
      av_free(FPicture.Buffer);
      FPicture.Size = 0;
      FPicture.Buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(needed)));
      if (FPicture.Buffer)
        FPicture.Size = static_cast<int>(needed);
      else
        ret = AVERROR(ENOMEM);
    }
  }
  if (ret >= 0) ret = avpicture_fill(&FPicture.Picture, FPicture.Buffer, fmt, frame->width, frame->height);
  if (ret < 0) {
    FPicture.Ready = false;
    return ret;
  }
  av_picture_copy(&FPicture.Picture, AsPicture(const_cast<AVFrame*>(frame)), fmt, frame->width, frame->height);
  return 0;
}

const TFrameInfo& TQxDecoder::FrameInfo()
{
  // The packed copy is made on the first request for a picture; further calls cost nothing. The
  // returned reference is the live record, so the next decode, seek or close changes what it
  // shows.
  PackPicture();
  return FPicture;
}

// ---- The read loops ----

int TQxDecoder::ReadLoop(TLoop AWhat, int AVideo, int AAudio)
{
  // Reads packets until one yields a picture (1) or sound (2); 0 covers the end, missing data and
  // errors. Packets of other streams are dropped. An index of -1 switches that kind off, and the
  // decoder of an index that is given must be open.
  const char* name = AWhat == TLoop::Video   ? "Decode() for video"
                     : AWhat == TLoop::Audio ? "DecodeAudio()"
                                             : "Decode() for video and/or audio";
  const std::string cls = ClassName();
  auto info = [&](const char* AFmt) { DoErrLog(AV_LOG_INFO, AFmt, {cls, name}); };
  std::unique_ptr<AVPacket, TPacketFree> pkt(av_packet_alloc());
  if (!pkt) return 0;
  const int flushStream = AVideo >= 0 ? AVideo : AAudio;
  for (;;) {
    // Both flags mean that the end was reported before. Nothing is read again until a seek or a
    // close clears them.
    if (FEOF && FEOFpkt) {
      info("%s.%s: stream eof reached.");
      return 0;
    }
    StampLastRead();
    int ret = av_read_frame(FFileHandle, pkt.get());
    if (ret < 0) {
      if (ret == AVERROR(EAGAIN)) {
        info("%s.%s: no data, please try again.");
        return 0;
      }
      // The first failing read starts the drain, a later one gets here. An error that is not an
      // end of the input is reported by number and leaves FEOF unset.
      if (FEOFpkt) {
        bool ioEnd = FFileHandle->pb && avio_feof(FFileHandle->pb);
        if (ret != AVERROR_EOF && ret != AVERROR(EPIPE) && !ioEnd) {
          DoErrLog(AV_LOG_INFO, "%s.%s: unknown error #%d.", {cls, name, ret});
          return 0;
        }
        // A decoder with a delay keeps more than one picture after the
        // flush packet; they are drained before the end is reported.
        if (AVideo >= 0 && FVideoCodec && DoDecodeVideo(FVideoCodec, nullptr) > 0) return 1;
        info("%s.%s: stream eof reached.");
        FEOF = true;
        return 0;
      }
      FEOFpkt = true;
      av_packet_unref(pkt.get());
      // A packet without data is the library's signal to drain. The index sends it through the
      // same branches below as an ordinary packet.
      pkt->stream_index = flushStream;
    }
    int idx = pkt->stream_index;
    int result = 0;
    if (AVideo >= 0 && idx == AVideo) {
      int r = DoDecodeVideo(FVideoCodec, pkt.get());
      // A failed video packet is passed over and reading goes on, while a negative audio result
      // ends the call with 0.
      if (r > 0) result = 1;
    } else if (AAudio >= 0 && idx == AAudio) {
      int r = DoDecodeAudio(FAudioParam, FAudioCodec, pkt.get());
      if (r > 0) result = 2;
      else if (r < 0) result = -1;
    }
    av_packet_unref(pkt.get());
    if (result > 0) return result;
    if (result < 0) return 0;
  }
}

bool TQxDecoder::Decode(int AStreamIndex)
{
  int idx = SelectVideoStreamIndex(AStreamIndex);
  if (idx < 0) return false;
  // A picture already held from an image2 input is handed out again without reading.
  if (FPicture.Ready && av_strcasecmp(FFileHandle->iformat->name, "image2") == 0) return true;
  if (!OpenVideoDecoder(idx)) return false;
  return ReadLoop(TLoop::Video, idx, -1) == 1;
}

bool TQxDecoder::DecodeAudio(int AStreamIndex)
{
  int idx = SelectAudioStreamIndex(AStreamIndex);
  if (idx < 0) return false;
  FLastPTS = AV_NOPTS_VALUE;
  if (!OpenAudioDecoder(idx)) return false;
  return ReadLoop(TLoop::Audio, -1, idx) == 2;
}

TDecodeResult TQxDecoder::Decode(TDecodeType AType)
{
  if (!CheckHandle()) return TDecodeResult::drError;
  int v = -1, a = -1;
  // A kind the file does not have is left out quietly; the call fails when no wanted kind remains
  // or a decoder cannot be opened.
  if (AType != TDecodeType::dtAudio && FVideoStreamCount > 0) v = SelectVideoStreamIndex(-1);
  if (AType != TDecodeType::dtVideo && FAudioStreamCount > 0) a = SelectAudioStreamIndex(-1);
  if (v < 0 && a < 0) return TDecodeResult::drError;
  if (v >= 0 && !OpenVideoDecoder(v)) return TDecodeResult::drError;
  if (a >= 0 && !OpenAudioDecoder(a)) return TDecodeResult::drError;
  switch (ReadLoop(TLoop::Both, v, a)) {
    case 1: return TDecodeResult::drVideo;
    case 2: return TDecodeResult::drAudio;
    default: return TDecodeResult::drError;
  }
}

// ---- Audio ----

int TQxDecoder::DoDecodeAudio(QxDecode::TAudioParam& AParam, AVCodecContext* ACtx, const AVPacket* APacket)
{
  // What the flush packet yields follows the stream's last audio in time.
  int64_t flushPTS = AV_NOPTS_VALUE;
  if (!APacket->data && FWaveInfo.Ready && FWaveInfo.StreamIndex == APacket->stream_index &&
      FWaveInfo.PTS != AV_NOPTS_VALUE && FWaveInfo.Duration != AV_NOPTS_VALUE)
    flushPTS = FWaveInfo.PTS + FWaveInfo.Duration;
  // Must follow the lines above, which read the former chunk's end: a stamp of 2000000 and a
  // duration of 21333 put the drained sound at 2021333. It also leaves Ready false when this
  // packet yields nothing.
  ResetWaveInfo();
  int ret = 0;
  if (!DoSendPacket(ACtx, APacket, ret)) return ret;
  // Bytes collected in FAudioBuffer so far. One packet can hold several frames, which are appended
  // one after another and reported as a single chunk.
  int total = 0;
  for (;;) {
    if (!FAudioDecodedFrame && !(FAudioDecodedFrame = av_frame_alloc())) return AVERROR(ENOMEM);
    av_frame_unref(FAudioDecodedFrame);
    ret = avcodec_receive_frame(ACtx, FAudioDecodedFrame);
    if (ret < 0) {
      if (ret == AVERROR_EOF)
        LogLine(this, AV_LOG_INFO, Format("audio stream #%d eof reached", {APacket->stream_index}));
      else if (ret != AVERROR(EAGAIN))
        LogLine(this, AV_LOG_ERROR,
                Format("Error while decoding audio stream #%d", {APacket->stream_index}) + ": " + print_error(ret));
      break;
    }
    AParam.st_idx = APacket->stream_index;
    int n = DoAudioResample(total, FAudioDecodedFrame, AParam);
    if (n < 0) return n;
    if (total > 0)
      LogLine(this, AV_LOG_WARNING, Format("Multiple frames in a packet from stream %d", {APacket->stream_index}));
    total += n;
  }
  // The decoder is drained: so is the resampler, whose filter keeps the
  // last samples back until it is told that no more input follows.
  if (ret == AVERROR_EOF) {
    const int n = DrainAudioResampler(total, AParam);
    if (n < 0) return n;
    total += n;
  }
  // No sound from this packet is no error; the read loops take the next one.
  if (total == 0) return 0;
  int64_t ts = APacket->dts != AV_NOPTS_VALUE ? APacket->dts : APacket->pts;
  if (ts != AV_NOPTS_VALUE) {
    // Like the pictures' stamps, in microseconds from the stream's own start.
    AVStream* st = FFileHandle->streams[APacket->stream_index];
    if (st->start_time != AV_NOPTS_VALUE) ts -= st->start_time;
    ts = av_rescale_q(ts, st->time_base, kMicroseconds);
  } else {
    ts = flushPTS;
  }
  FWaveInfo.PTS = ts;
  FWaveInfo.OriginalDTS = APacket->dts;
  FWaveInfo.OriginalPTS = APacket->pts;
  FWaveInfo.StreamIndex = APacket->stream_index;
  FWaveInfo.Ready = true;
  const int channels = FDesireChannelLayout.nb_channels;
  FWaveInfo.Channels = channels;
  FWaveInfo.BytesPerSecond = FWaveInfo.BytesPerSample * FDesireAudioSampleRate * channels;
  if (FWaveInfo.BytesPerSample > 0 && FDesireAudioSampleRate > 0 && channels > 0)
    FWaveInfo.Duration = static_cast<int64_t>(std::nearbyint(static_cast<double>(FWaveInfo.Size) * 1000000.0 /
                                                             FWaveInfo.BytesPerSample / FDesireAudioSampleRate /
                                                             channels));
  return 1;
}

int TQxDecoder::DoAudioResample(int AOffset, AVFrame* AFrame, QxDecode::TAudioParam& AParam)
{
  auto ffmt = static_cast<AVSampleFormat>(AFrame->format);
  // The stream's format can change between frames. The record then takes the new values and the
  // resampler is dropped, as it was built for the old ones. The first frame after a reset also
  // gets here.
  if (av_channel_layout_compare(&AFrame->ch_layout, &AParam.ch_layout) != 0 ||
      AFrame->sample_rate != AParam.sample_rate || ffmt != AParam.format) {
    LogLine(this, AV_LOG_INFO,
            Format("Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d channels",
                   {AParam.st_idx, AParam.sample_rate, SampleFmtName(AParam.format), AParam.ch_layout.nb_channels,
                    AFrame->sample_rate, SampleFmtName(ffmt), AFrame->ch_layout.nb_channels}));
    _CloseAudioResampler(AParam.swr_ctx);
    av_channel_layout_uninit(&AParam.ch_layout);
    int ret = av_channel_layout_copy(&AParam.ch_layout, &AFrame->ch_layout);
    if (ret < 0) return ret;
    AParam.sample_rate = AFrame->sample_rate;
    AParam.format = ffmt;
  }
  // A wanted count of 0 keeps the source's channels.
  av_channel_layout_uninit(&FDesireChannelLayout);
  if (FDesireAudioChannels == 0) {
    const int ret = av_channel_layout_copy(&FDesireChannelLayout, &AParam.ch_layout);
    if (ret < 0) return ret;
  } else {
    av_channel_layout_default(&FDesireChannelLayout, FDesireAudioChannels);
  }
  const uint8_t* data = nullptr;
  int bytes = 0;
  int planes = 1;   // of the frame, when its samples are taken as they are
  // Any difference in layout, rate or sample format needs the resampler; otherwise the frame's
  // samples are taken directly.
  if (av_channel_layout_compare(&FDesireChannelLayout, &AParam.ch_layout) != 0 ||
      FDesireAudioSampleRate != AParam.sample_rate || FDesireAudioSampleFormat != AParam.format) {
    if (!AParam.swr_ctx) {
      int ret = swr_alloc_set_opts2(&AParam.swr_ctx, &FDesireChannelLayout, FDesireAudioSampleFormat,
                                    FDesireAudioSampleRate, &AParam.ch_layout, AParam.format, AParam.sample_rate, 0,
                                    nullptr);
      if (ret >= 0 && AParam.swr_ctx) ret = swr_init(AParam.swr_ctx);
      if (ret < 0 || !AParam.swr_ctx) {
        if (!ret) ret = AVERROR(ENOMEM);
        _CloseAudioResampler(AParam.swr_ctx);
        DoErrLog(AV_LOG_ERROR,
                 print_error(Format("cannot resample %d Hz %s %d channels to %d Hz %s %d channels",
                                    {AParam.sample_rate, SampleFmtName(AParam.format), AParam.ch_layout.nb_channels,
                                     FDesireAudioSampleRate, SampleFmtName(FDesireAudioSampleFormat),
                                     FDesireChannelLayout.nb_channels}),
                             ret));
        return ret;
      }
      LogLine(this, AV_LOG_INFO,
              Format("need resample %d Hz %s %d channels to %d Hz %s %d channels",
                     {AParam.sample_rate, SampleFmtName(AParam.format), AParam.ch_layout.nb_channels,
                      FDesireAudioSampleRate, SampleFmtName(FDesireAudioSampleFormat),
                      FDesireChannelLayout.nb_channels}));
    }
    // The frame's length at the new rate plus 256 spare samples for what the resampler held back:
    // 1024 samples from 44100 to 48000 Hz give 1114 + 256 = 1370.
    const int out_count = static_cast<int>(static_cast<int64_t>(AFrame->nb_samples) * FDesireAudioSampleRate /
                                               AFrame->sample_rate + 256);
    bytes = ResampleAudio(AParam.swr_ctx, const_cast<const uint8_t**>(AFrame->extended_data), AFrame->nb_samples,
                          out_count);
    if (bytes < 0) return bytes;
    // Read after the call, because ResampleAudio may have moved the buffer.
    data = FResampledBuffer;
  } else {
    // The plane's line size may carry alignment padding past the samples.
    bytes = av_samples_get_buffer_size(nullptr, AFrame->ch_layout.nb_channels, AFrame->nb_samples, ffmt, 1);
    if (bytes < 0) return bytes;
    data = AFrame->data[0];
    if (av_sample_fmt_is_planar(ffmt)) planes = AFrame->ch_layout.nb_channels;
  }
  // A planar frame has its channels in separate blocks, reached through extended_data, which also
  // covers more channels than data has room for. Resampled output is one continuous block and
  // counts as one plane.
  return AppendAudio(AOffset, planes > 1 ? AFrame->extended_data : &data, planes, bytes);
}

int TQxDecoder::ResampleAudio(SwrContext* ACtx, const uint8_t** AIn, int AInCount, int AOutCount)
{
  // Converts into FResampledBuffer and returns the bytes written, or a negative code. A null AIn
  // feeds nothing and fetches what the resampler still holds.
  const int channels = FDesireChannelLayout.nb_channels;
  int out_size = av_samples_get_buffer_size(nullptr, channels, AOutCount, FDesireAudioSampleFormat, 1);
  if (out_size < 0) return out_size;
  // Grows the buffer when it is too small and does not keep its content, which is rewritten by
  // each call.
  av_fast_malloc(&FResampledBuffer, &FResampledSize, static_cast<size_t>(out_size));
  if (!FResampledBuffer) {
    LogLine(this, AV_LOG_ERROR, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  // A planar wanted format needs one output pointer per channel; the
  // planes then follow one another without gaps.
  const int bps = av_get_bytes_per_sample(FDesireAudioSampleFormat);
  const bool planar = av_sample_fmt_is_planar(FDesireAudioSampleFormat) && channels > 1;
  std::vector<uint8_t*> out(planar ? channels : 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = FResampledBuffer + i * static_cast<size_t>(AOutCount) * bps;
  int len = swr_convert(ACtx, out.data(), AOutCount, AIn, AInCount);
  if (len < 0) {
    LogLine(this, AV_LOG_ERROR, print_error("swr_convert() failed", len));
    return len;
  }
  if (AIn && len == AOutCount) LogLine(this, AV_LOG_ERROR, "warning: audio buffer is probably too small");
  // The planes were written AOutCount samples apart but hold just len each, so they are moved
  // together: with 1370 and 1100 samples of 2 bytes, plane 1 goes from offset 2740 to 2200. Source
  // and target can overlap, hence memmove, and going upwards overwrites no plane that is still to
  // be moved.
  for (size_t i = 1; planar && i < out.size(); ++i)
    std::memmove(FResampledBuffer + i * static_cast<size_t>(len) * bps, out[i], static_cast<size_t>(len) * bps);
  return len * channels * bps;
}

int TQxDecoder::AppendAudio(int AOffset, const uint8_t* const* APlanes, int APlaneCount, int ABytes)
{
  // AOffset is what earlier frames of the packet occupy. The reallocation keeps those bytes, and
  // on failure the old buffer stays valid and owned.
  if (!FAudioBuffer || FAudioSize < AOffset + ABytes) {
    auto* grown = static_cast<uint8_t*>(av_realloc(FAudioBuffer, static_cast<size_t>(AOffset + ABytes)));
    if (!grown) return AVERROR(ENOMEM);
    FAudioBuffer = grown;
    FAudioSize = AOffset + ABytes;
  }
  const int planeBytes = ABytes / APlaneCount;
  for (int i = 0; i < APlaneCount; ++i)
    std::memcpy(FAudioBuffer + AOffset + i * planeBytes, APlanes[i], static_cast<size_t>(planeBytes));
  // Set after the reallocation, which may have moved the buffer. The return value is this frame's
  // share, which the caller adds to its offset.
  FWaveInfo.Buffer = FAudioBuffer;
  FWaveInfo.Size = AOffset + ABytes;
  return ABytes;
}

int TQxDecoder::DrainAudioResampler(int AOffset, QxDecode::TAudioParam& AParam)
{
  if (!AParam.swr_ctx) return 0;
  // What the resampler still holds: its filter's delay, a few dozen samples.
  const int held = swr_get_out_samples(AParam.swr_ctx, 0);
  if (held <= 0) return held;
  const int bytes = ResampleAudio(AParam.swr_ctx, nullptr, 0, held);
  if (bytes <= 0) return bytes;
  return AppendAudio(AOffset, &FResampledBuffer, 1, bytes);
}

int TQxDecoder::ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex)
{
  if (ACount < 0) {
    DoErrLog(AV_LOG_ERROR, "ReadAudio: a count of %d bytes is negative.", {ACount});
    return -1;
  }
  // FRemainsAudioSize counts the bytes at the end of the decoded chunk that were not handed out
  // yet; a new chunk is decoded once it is used up. -1 means that no further sound came.
  if (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex)) return -1;
    FRemainsAudioSize = FWaveInfo.Size;
    MEDIORA_ASSERT(FRemainsAudioSize > 0);
  }
  // A read does not cross the end of a chunk, so the result can be smaller than ACount and the
  // caller has to ask again.
  int n = std::min(ACount, FRemainsAudioSize);
  if (ABuffer) {
    // With a chunk of 4608 bytes and a first read of 1000, 3608 remain and the next read starts at
    // offset 1000. Without a buffer nothing is consumed, and the call tells how much could be
    // read.
    std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), static_cast<size_t>(n));
    FRemainsAudioSize -= n;
  }
  return n;
}

// ---- Seeking ----

bool TQxDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags)
{
  if (!CanSeek()) return false;
  const std::string cls = ClassName();
  if (FFileHandle->pb)
    LogLine(this, AV_LOG_DEBUG, Format("%s.%s: current position %d bytes", {cls, "Seek()", IOPosition()}));
  const int seekIndex = SeekStreamIndex(APTS, ASeekFlags);
  int64_t ts = APTS;
  // Aiming half a frame early lets a rounded stamp of the first picture still count as reached:
  // -20000 microseconds at 25 fps.
  if (APTS == 0 && FFrameRate.den != 0 && IsVideoStream(seekIndex)) ts = -(GetFrameInterval(FFrameRate) / 2);
  // A byte position is passed on as it is. A time is turned into the stream's ticks and moved by
  // its start, since the stamps given to callers count from there: 2 seconds at 1/90000 with a
  // start of 1800 become 181800. Without a stream the container's microseconds are used.
  if (!ASeekFlags.Contains(TSeekFlag::sfByte)) {
    int64_t start;
    if (seekIndex < 0) {
      start = FFileHandle->start_time;
    } else {
      AVStream* st = FFileHandle->streams[seekIndex];
      ts = av_rescale_q(ts, kMicroseconds, st->time_base);
      start = st->start_time;
    }
    if (start != AV_NOPTS_VALUE) ts += start;
  }
  // Frames from before the jump must neither come out afterwards nor serve as references.
  if (FVideoCodec) avcodec_flush_buffers(FVideoCodec);
  if (FAudioCodec) avcodec_flush_buffers(FAudioCodec);
  // At the start the audio decoder is made anew, as on a fresh open: a
  // flushed one no longer drops its priming samples (Opus's pre-skip).
  if (APTS == 0 && !ASeekFlags.Contains(TSeekFlag::sfByte)) {
    avcodec_free_context(&FAudioCodec);
    FAudioStreamIndex = -1;
  }
  // The resampler's filter holds the last samples from before the seek.
  _CloseAudioResampler(FAudioParam.swr_ctx);
  // Otherwise ReadLoop would report the end again without reading.
  FEOF = FEOFpkt = false;
  ResetPicture();
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  StampLastRead();
  // The start is reached from behind: an index of decoding stamps puts the
  // first key frame before its picture's stamp, and forward from there lies
  // the second group of pictures.
  TSeekFlags seekFlags = ASeekFlags;
  if (APTS == 0 && !ASeekFlags.Contains(TSeekFlag::sfByte)) seekFlags.Include(TSeekFlag::sfBackward);
  // Demuxers that offer just the newer seek function are reached through avformat_seek_file, here
  // with an open range on both sides of the target.
  const bool seekFile = FFileHandle->iformat->read_seek2 && !FFileHandle->iformat->read_seek;
  auto doSeek = [&](int AIndex, int64_t ATs, TSeekFlags AFlags) {
    int flags = MakeSeekFlags(AFlags);
    return seekFile ? avformat_seek_file(FFileHandle, AIndex, INT64_MIN, ATs, INT64_MAX, flags)
                    : av_seek_frame(FFileHandle, AIndex, ATs, flags);
  };
  // Near the ends of an input there may be no key frame in the asked direction, so a failure is
  // tried once more with the direction reversed.
  auto seekOrToggledOn = [&](int AIndex, int64_t ATs) {
    int ret = doSeek(AIndex, ATs, seekFlags);
    if (ret >= 0) return ret;
    StampLastRead();
    TSeekFlags other = seekFlags;
    if (other.Contains(TSeekFlag::sfBackward))
      other.Exclude(TSeekFlag::sfBackward);
    else
      other.Include(TSeekFlag::sfBackward);
    return doSeek(AIndex, ATs, other);
  };
  auto seekOrToggled = [&] {
    const int audio = StartSoundStream(APTS, ASeekFlags, seekIndex);
    if (audio < 0) return seekOrToggledOn(seekIndex, ts);
    // Well before the stream's start stamp, which may lie past packets of
    // priming (MP4's AAC): the first packet of the stream is wanted.
    AVStream* st = FFileHandle->streams[audio];
    // Ten seconds before the start, in the stream's ticks: 480000 of them at 1/48000.
    const int64_t audioTs = (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) -
                            av_rescale_q(10 * AV_TIME_BASE, kMicroseconds, st->time_base);
    return SeekToStart([&] { return seekOrToggledOn(seekIndex, ts); },
                       [&] { return seekOrToggledOn(audio, audioTs); });
  };
  // Demuxers that can merely search by stamps get the key frame search; the others use their own
  // seek.
  const int keyStream = KeyFrameSearchStream(seekFlags, seekIndex);
  int ret;
  if (keyStream >= 0) {
    // In the container's time base the target is taken to the video stream.
    const int64_t target =
        seekIndex < 0 ? av_rescale_q(ts, kMicroseconds, FFileHandle->streams[keyStream]->time_base) : ts;
    ret = SeekToKeyFrame(keyStream, target, seekFlags.Contains(TSeekFlag::sfBackward));
  } else {
    ret = seekOrToggled();
  }
  if (ret < 0) {
    if (ASeekFlags.Contains(TSeekFlag::sfByte))
      DoErrLog(AV_LOG_ERROR, "%s.%s: could not seek to position %d bytes", {cls, "Seek()", APTS});
    else
      DoErrLog(AV_LOG_ERROR, "%s.%s: could not seek to position %0.3f seconds", {cls, "Seek()", APTS / 1000000.0});
  }
  if (FFileHandle->pb)
    LogLine(this, AV_LOG_DEBUG, Format("%s.%s: seek to position %d bytes", {cls, "Seek()", IOPosition()}));
  return ret >= 0;
}

// A seek to 0 on a file with pictures and sound: the demuxer's seek on the
// video stream may drop the sound before the first key frame (Matroska
// skips to the key frame's stamp, FLV and NUT start at its packet), the one
// on the audio stream may land past the first picture (FLV, Ogg). Of the
// two the one whose first packet lies first in the file keeps both starts;
// the video one where the positions tell nothing.
int TQxDecoder::StartSoundStream(int64_t APTS, TSeekFlags AFlags, int ASeekIndex) const
{
  if (APTS != 0 || AFlags.Contains(TSeekFlag::sfByte) || !IsVideoStream(ASeekIndex)) return -1;
  // The selected audio stream is preferred to the first one; the result is -1 when neither is an
  // audio stream.
  for (int i : {FDesireAudioIndex, FFirstAudioStreamIndex})
    if (i >= 0 && i < static_cast<int>(FFileHandle->nb_streams) &&
        FFileHandle->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      return i;
  return -1;
}

// Reads one packet to learn where the demuxer stands and throws it away, so the caller has to seek
// again before decoding. -1 covers a failed read as well as a packet without a position.
int64_t TQxDecoder::FirstPacketPosition()
{
  std::unique_ptr<AVPacket, TPacketFree> pkt(av_packet_alloc());
  if (!pkt) return -1;
  StampLastRead();
  if (av_read_frame(FFileHandle, pkt.get()) < 0) return -1;
  return pkt->pos;
}

int TQxDecoder::SeekToStart(const std::function<int()>& AOnVideo, const std::function<int()>& AOnSound)
{
  // Both seeks are tried and their first packets compared, then the chosen seek is made once more,
  // because the probing has used up a packet. With video at 5000 and sound at 1200 the sound's
  // seek is repeated. It is also taken when the video seek failed and the sound's position is
  // known.
  int ret = AOnVideo();
  const int64_t videoPos = ret >= 0 ? FirstPacketPosition() : -1;
  StampLastRead();
  const int soundRet = AOnSound();
  const int64_t soundPos = soundRet >= 0 ? FirstPacketPosition() : -1;
  const bool bySound = soundRet >= 0 && soundPos >= 0 && (ret < 0 || (videoPos >= 0 && soundPos < videoPos));
  StampLastRead();
  return bySound ? AOnSound() : AOnVideo();
}

bool TQxDecoder::IsVideoStream(int AIndex) const
{
  return AIndex >= 0 && AIndex < static_cast<int>(FFileHandle->nb_streams) &&
         FFileHandle->streams[AIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// A seek to the start is made on the video stream when there is one: on the
// stream read last (the audio one after ReadAudio) the demuxer may place the
// video past its first group of pictures.
int TQxDecoder::SeekStreamIndex(int64_t APTS, TSeekFlags AFlags) const
{
  // Byte seeks, seeks to other times and a selected video stream keep the index as it is.
  if (APTS != 0 || AFlags.Contains(TSeekFlag::sfByte) || FSeekIndex < 0 || IsVideoStream(FSeekIndex))
    return FSeekIndex;
  if (IsVideoStream(FDesireVideoIndex)) return FDesireVideoIndex;
  return IsVideoStream(FFirstVideoStreamIndex) ? FFirstVideoStreamIndex : FSeekIndex;
}

int TQxDecoder::KeyFrameSearchStream(TSeekFlags AFlags, int ASeekIndex) const
{
  // Gives the stream to scan, or -1 to leave the seek to the library. The scan suits formats that
  // merely supply a way to read stamps, and it needs byte seeks and seekable input, since it jumps
  // back repeatedly and ends with a jump to a byte position.
  const AVInputFormat* f = FFileHandle->iformat;
  if (AFlags.Contains(TSeekFlag::sfByte) || AFlags.Contains(TSeekFlag::sfAny) || AFlags.Contains(TSeekFlag::sfFrame))
    return -1;
  if (!f->read_timestamp || f->read_seek || f->read_seek2 || (f->flags & (AVFMT_NOBINSEARCH | AVFMT_NO_BYTE_SEEK)) ||
      !FFileHandle->pb || !(FFileHandle->pb->seekable & AVIO_SEEKABLE_NORMAL))
    return -1;
  const int idx = ASeekIndex >= 0 ? ASeekIndex : FFirstVideoStreamIndex;
  if (idx < 0 || idx >= static_cast<int>(FFileHandle->nb_streams) ||
      FFileHandle->streams[idx]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
    return -1;
  return idx;
}

void TQxDecoder::ScanKeyFrames(int AStream, int64_t ATarget, bool AWantAfter, TKeyScan& AScan)
{
  // Reads on from the current position. Before ends up as the last key frame at or before the
  // target, After as the first at or after it; one exactly on the target is both. With key frames
  // at 0, 100 and 200 and a target of 150 the result is 100 and 200.
  std::unique_ptr<AVPacket, TPacketFree> pkt(av_packet_alloc());
  if (!pkt) return;
  for (;;) {
    StampLastRead();
    if (av_read_frame(FFileHandle, pkt.get()) < 0) return;
    const AVPacket& p = *pkt;
    const bool mine = p.stream_index == AStream;
    const int64_t t = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
    // A key frame without a stamp cannot be compared, and one without a byte position cannot be
    // jumped to, so both are passed over.
    if (mine && (p.flags & AV_PKT_FLAG_KEY) && t != AV_NOPTS_VALUE && p.pos >= 0) {
      if (t <= ATarget) AScan.Before = {t, p.pos};
      if (t >= ATarget && AScan.After.Pos < 0) AScan.After = {t, p.pos};
    }
    // Decoding stamps only grow, and a key frame is never shown before it
    // is decoded: past the target nothing at or before it can follow.
    const bool done = AScan.After.Pos >= 0 || (!AWantAfter && mine && p.dts != AV_NOPTS_VALUE && p.dts > ATarget);
    av_packet_unref(pkt.get());
    if (done) return;
  }
}

int TQxDecoder::SeekToKeyFrame(int AStream, int64_t ATarget, bool ABackward)
{
  AVStream* st = FFileHandle->streams[AStream];
  // The search compares decoding stamps of any packet, so it lands inside a
  // group of pictures or past a key frame whose decoding stamp is before the
  // target. The key frames are read from a point before the target instead,
  // stepping further back while none is found at or before it.
  const int64_t second = av_rescale_q(AV_TIME_BASE, kMicroseconds, st->time_base);
  // The starting point moves back by 1, 2, 4 seconds and so on, so the tries begin at 0, 1, 3, 7,
  // 15, 31 and 63 seconds before the target and the eighth at the start of the input. Doubling
  // keeps the number of scans small when key frames are far apart.
  int64_t from = ATarget, step = std::max<int64_t>(second, 1);
  TKeyScan scan;
  for (int attempt = 0;; ++attempt) {
    const bool fromStart = attempt >= 7 || (st->start_time != AV_NOPTS_VALUE && from < st->start_time);
    // Below every stamp of the input the search gives its first byte.
    StampLastRead();
    int ret = av_seek_frame(FFileHandle, AStream, fromStart ? INT64_MIN / 4 : from, AVSEEK_FLAG_BACKWARD);
    if (ret < 0 && fromStart) return ret;
    // Each try starts with an empty result, because positions found from a later starting point
    // may not be the nearest ones.
    scan = TKeyScan{};
    // From the start a backward seek may find only key frames after the
    // target, so the first of them is looked for too.
    if (ret >= 0) ScanKeyFrames(AStream, ATarget, !ABackward || fromStart, scan);
    if (scan.Before.Pos >= 0 || fromStart) break;
    from -= step;
    step *= 2;
  }
  // Nothing in the wanted direction takes the other one, as a failed
  // library seek is retried with the direction toggled.
  const TKeyScan::TKey* pick;
  if (ABackward)
    pick = scan.Before.Pos >= 0 ? &scan.Before : &scan.After;
  else
    pick = scan.After.Pos >= 0 ? &scan.After : &scan.Before;
  // The whole way from the start held no usable key frame.
  if (pick->Pos < 0) return AVERROR(ENOENT);
  StampLastRead();
  // The jump is made by byte, so the next packet read is the chosen key frame's and not one the
  // search by stamps would settle on.
  return av_seek_frame(FFileHandle, -1, pick->Pos, AVSEEK_FLAG_BYTE);
}

bool TQxDecoder::DecodeNextKeyFrame(int AStreamIndex)
{
  int idx = SelectVideoStreamIndex(AStreamIndex);
  if (idx < 0) return false;
  int64_t interval = GetFrameInterval(FFrameRate);
  // One frame past the current picture, so the forward seek does not find the same key frame
  // again: 960000 at 25 fps gives 1000000. Without a positive stamp the target is one frame after
  // the start.
  int64_t target = FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS > 0 ? FPicture.PTS + interval : interval;
  return Seek(target, TSeekFlags{}) && Decode(idx);
}

bool TQxDecoder::DecodePreviousKeyFrame(int AStreamIndex)
{
  int idx = SelectVideoStreamIndex(AStreamIndex);
  if (idx < 0) return false;
  // The position is the current picture's stamp, else that of the last one dropped, else the end
  // of the file, else 0.
  int64_t cur = FPicture.PTS;
  if (cur == AV_NOPTS_VALUE) cur = FLastPTS;
  if (cur == AV_NOPTS_VALUE) cur = FFileHandle->duration != AV_NOPTS_VALUE ? FFileHandle->duration : 0;
  const int64_t interval = GetFrameInterval(FFrameRate);
  const bool hasIO = FFileHandle->pb != nullptr;
  int64_t start = IOPosition();
  int64_t before = -1, after = -1, mark = -2;
  // Try number k seeks to k frames before the position, until the picture decoded there is a key
  // frame that lies earlier. Once back exceeds cur the target is before the start, and that try is
  // the last one.
  for (int64_t k = 1;; ++k) {
    const int64_t back = k * interval;
    if (hasIO) before = IOPosition();
    Seek(cur - back, TSeekFlags{TSeekFlag::sfBackward});
    if (hasIO) {
      after = IOPosition();
      // The seek ended at or behind the place where the search began, so decoding there would give
      // nothing earlier; the next try goes further back.
      if (after >= start && start > 0 && after != before && back <= cur) continue;
      // mark spares decoding the same place twice. It is -2 in the first try and -1 when the next
      // landing place is to be noted; later tries that land at that place or behind it are passed
      // over, while one that lands before it is decoded and lets mark be set anew.
      if (mark == -1)
        mark = after;
      else if (mark > 0 && after >= mark && back <= cur)
        continue;
    }
    if (mark == -2) mark = -1;
    if (!Decode(idx)) {
      if (back > cur || FEOF) break;
      continue;
    }
    // A demuxer with no key frame at or before the target may land on the
    // input's first picture all the same (MP4 does): the pictures up to the
    // first key frame depend on one the input does not hold, and are no answer.
    while (!FPicture.IsKeyFrame && FPicture.PTS < cur && Decode(idx)) {
    }
    if (!FPicture.IsKeyFrame) {
      if (back > cur) break;
      continue;
    }
    int64_t pts = FPicture.PTS;
    // An earlier key frame is the answer, and so is one at the start. The current one itself is
    // accepted once the target was before the start, as nothing precedes it.
    if (pts < cur || pts <= 0 || (pts == cur && back > cur)) return true;
    // The target is already before the start: every further attempt lands
    // where this one did, so there is no earlier key frame (the input may
    // start with pictures that depend on one it does not hold).
    if (back > cur) break;
    if (after < mark) mark = -1;
  }
  FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
  return false;
}

bool TQxDecoder::DecodePreviousFrame(int AStreamIndex)
{
  int idx = SelectVideoStreamIndex(AStreamIndex);
  if (idx < 0) return false;
  int64_t ref = FPicture.PTS;
  if (ref == AV_NOPTS_VALUE) ref = FLastPTS;
  if (ref == AV_NOPTS_VALUE) ref = 0;
  const int64_t interval = GetFrameInterval(FFrameRate);
  // Stamps in a coarse time base (milliseconds for 24 fps) sit up to a tick
  // off the frame grid, so "the same frame" and "two frames back" are told
  // apart by half a frame, not by exact equality.
  const int64_t tolerance = interval / 2;
  const int64_t target = ref - 2 * interval + tolerance;
  auto same = [&](int64_t A, int64_t B) { return std::llabs(A - B) < tolerance; };
  int64_t best = AV_NOPTS_VALUE;
  // Pictures can be decoded forward only, so the way to the previous one starts at a key frame
  // before it.
  if (!DecodePreviousKeyFrame(idx)) return false;
  for (;;) {
    if (FPicture.PTS > target) return true;
    if (!Decode(idx)) return false;
    // Remembers the nearest earlier picture, for streams in which none lies within one frame
    // before ref.
    if (FPicture.PTS < ref && !same(FPicture.PTS, ref)) best = FPicture.PTS;
    // Back at the starting picture without a hit: the search returns to the key frame and the loop
    // below walks up to best. With pictures at 0, 200000 and 400000 a step back from 400000 ends
    // at 200000 in this way.
    if (same(FPicture.PTS, ref) && DecodePreviousKeyFrame(idx)) break;
  }
  if (best == AV_NOPTS_VALUE) return true;
  while (FPicture.PTS < best && !same(FPicture.PTS, best) && Decode(idx)) {
  }
  return true;
}

// ---- Bitmaps ----

bool TQxDecoder::ConvertPicture(bool AToBitmap)
{
  if (!FPicture.Ready) {
    DoErrLog(AV_LOG_ERROR, "picture not ready, please decode first");
    return false;
  }
  // An unpacked picture is converted from its frame: no copy on the way.
  if (FPicturePending)
    return FFormatConv->PictureToRGB(FPictureFrame->data, FPictureFrame->linesize, FPicture.PixFmt, FPicture.Width,
                                     FPicture.Height, AToBitmap);
  return FFormatConv->PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt, FPicture.Width,
                                   FPicture.Height, AToBitmap);
}

bool TQxDecoder::CopyToBitmap(TBitmap* ABitmap)
{
  if (!ABitmap) {
    DoErrLog(AV_LOG_ERROR, "CopyToBitmap: no bitmap given.");
    return false;
  }
  if (!FPicture.Ready) {
    DoErrLog(AV_LOG_ERROR, "picture not ready, please decode first");
    return false;
  }
  if (ConvertPicture(true)) {
    // The caller's bitmap gets a copy, so it does not change with the next conversion.
    ABitmap->Assign(*FFormatConv->Bitmap());
    return true;
  }
  // A failed conversion still leaves a black bitmap of the picture's size, so the caller is not
  // left with an older picture.
  ABitmap->SetSize(0, 0);   // new pixels are black
  ABitmap->SetSize(FPicture.Width, FPicture.Height);
  DoErrLog(AV_LOG_ERROR, FFormatConv->LastErrMsg());
  return false;
}

const TBitmapRecord* TQxDecoder::GetBitmapPtr()
{
  if (!FPicture.Ready) {
    DoErrLog(AV_LOG_ERROR, "picture not ready, please decode first");
    return nullptr;
  }
  // Hands out the converter's own record without copying; it belongs to FFormatConv, so the caller
  // must not free it or use it after the decoder is gone.
  if (ConvertPicture(false)) return FFormatConv->DIB();
  DoErrLog(AV_LOG_ERROR, FFormatConv->LastErrMsg());
  return nullptr;
}

// ---- Background audio decoding ----

TDecoderThread::TDecoderThread(TAudioDecoder* ADecoder) : TThread(true), FDecoder(ADecoder)
{
  // The thread is created suspended and started as the last step, when its name and FDecoder are
  // set.
  SetName("AudioDecoder");
  Start();
}

TDecoderThread::~TDecoderThread()
{
  // The decoding loop tests FBroken and not the thread's own termination flag, so DoStop has to
  // set FBroken and wake the waits before it deletes the thread; the join here would otherwise not
  // return.
  Terminate();
  WaitFor();
}

void TDecoderThread::Execute() { FDecoder->ExcudeDecode(); }

TAudioDecoder::TAudioDecoder(TComponent* AOwner) : TQxDecoder(AOwner) {}

TAudioDecoder::~TAudioDecoder()
{
  // The thread works on this object's members, so it has to be gone before anything is released.
  DoStop();
  TQxDecoder::CloseFile();
  FDataSignal.SetEvent();
  FSeekSignal.SetEvent();
  if (FBuffer && av_free) av_free(FBuffer);
  FBuffer = nullptr;
}

bool TAudioDecoder::DecodingElsewhere() const
{
  // On the decoding thread the answer is false, so the inherited methods it calls pass their
  // guards; on other threads it is true as long as the thread object exists.
  if (FDecodingThread.load() == GetCurrentThreadId()) return false;
  return FThread != nullptr;
}

void TAudioDecoder::CloseFile()
{
  if (RefusedInsideProbeHandler("CloseFile")) return;
  // The thread reads from the format context that the base is about to free.
  DoStop();
  TQxDecoder::CloseFile();
}

void TAudioDecoder::SetFileHandle(AVFormatContext* AHandle)
{
  if (AHandle != FFileHandle && RefusedInsideProbeHandler("SetFileHandle")) return;
  DoStop();
  TQxDecoder::SetFileHandle(AHandle);
}

void TAudioDecoder::CloseAudioResampler()
{
  CheckNotDecodingElsewhere("CloseAudioResampler");
  TQxDecoder::CloseAudioResampler();
  // With several audio streams each has a resampler of its own beside the base's single one.
  for (auto& param : FAudioParams) _CloseAudioResampler(param.swr_ctx);
}

void TAudioDecoder::DoStart(bool ANoSleep)
{
  // Starting again stops the former thread and clears its buffers first, which the assertions
  // below rely on.
  DoStop();
  MEDIORA_ASSERT(FFileHandle && FOwnHandle);
  MEDIORA_ASSERT(FBuffers.empty());
  // The mixing and SampleBytes know these three interleaved formats; another choice is replaced by
  // 16-bit. It is done before the thread exists, because the setter refuses to work afterwards.
  if (FDesireAudioSampleFormat != AV_SAMPLE_FMT_U8 && FDesireAudioSampleFormat != AV_SAMPLE_FMT_S16 &&
      FDesireAudioSampleFormat != AV_SAMPLE_FMT_S32)
    SetDesireAudioSampleFormat(AV_SAMPLE_FMT_S16);
  // Every stream gets a buffer, whatever its kind, so that a stream index can be used directly;
  // those of other kinds stay empty.
  for (int i = 0; i < FStreamCount; ++i) {
    auto* buffer = new TCircularBuffer();
    buffer->SetWaitForData(false);
    FBuffers.push_back(buffer);
  }
  MEDIORA_ASSERT(FAudioParams.empty());
  FAudioParams.resize(static_cast<size_t>(std::max(FStreamCount, 0)));
  FNoSleep = ANoSleep;
  // Stands for the stamp of the next byte to be read; unknown until the first chunk is stored.
  FCurrentPTS.store(AV_NOPTS_VALUE);
  FAtEnd.store(false);
  FThreadEnded.store(false);
  FDrainNext = 0;
  FBroken.store(false);
  FRequestSignal.ResetEvent();
  FThreadClassName = ClassName();
  // Started last, as the thread uses everything set up above from its first turn.
  FThread = new TDecoderThread(this);
}

void TAudioDecoder::DoStop()
{
  // The order matters: mark the stop, wake whoever waits on a signal, release a write blocked on a
  // full buffer, then join. Decoders, buffers and resamplers are freed after the join, because
  // until then the thread may be using them. Without a thread the call just clears what is there.
  FBroken.store(true);
  FSeekReq.store(false);
  FDataSignal.SetEvent();
  FSeekSignal.SetEvent();
  FRequestSignal.SetEvent();
  for (auto* buffer : FBuffers) buffer->Terminate();
  delete FThread;   // joins
  FThread = nullptr;
  FDecodingThread.store(0);
  for (auto*& ctx : FAudioCodecs)
    if (ctx) avcodec_free_context(&ctx);
  FAudioCodecs.clear();
  FAudioStreamIndexs.clear();
  for (auto* buffer : FBuffers) delete buffer;
  FBuffers.clear();
  for (auto& param : FAudioParams) {
    _CloseAudioResampler(param.swr_ctx);
    if (av_channel_layout_uninit) av_channel_layout_uninit(&param.ch_layout);
  }
  FAudioParams.clear();
}

void TAudioDecoder::ExcudeDecode()
{
  // A waiting caller must return also when a turn raises and ends the thread.
  struct TEndGuard {
    TAudioDecoder* D;
    ~TEndGuard()
    {
      D->FThreadEnded.store(true);
      D->FSeekSignal.SetEvent();
      D->FDataSignal.SetEvent();
    }
  } endGuard{this};
  // Lets DecodingElsewhere recognise this thread.
  FDecodingThread.store(GetCurrentThreadId());
  while (!FBroken.load()) {
    // Signals the end of each turn, also one that decoded nothing or raised, since WaitData sleeps
    // on this event and looks at the buffers again after it.
    struct TTurnGuard {
      TEvent& Signal;
      ~TTurnGuard() { Signal.SetEvent(); }
    } turnGuard{FDataSignal};
    if (FSeekReq.load()) {
      // Clears the request and wakes the caller after the result is stored, and does so when the
      // seek raises, too.
      struct TSeekGuard {
        TAudioDecoder* D;
        ~TSeekGuard()
        {
          D->FSeekReq.store(false);
          D->FSeekSignal.SetEvent();
        }
      } seekGuard{this};
      // The base's Seek flushes its own decoders; those of the separate streams are flushed here.
      for (auto* ctx : FAudioCodecs)
        if (ctx) avcodec_flush_buffers(ctx);
      for (auto* buffer : FBuffers) buffer->Reset();
      FCurrentPTS.store(AV_NOPTS_VALUE);
      // With no stream chosen the seek counts in the container's time, which suits all streams
      // alike.
      FSeekIndex = -1;
      FDrainNext = 0;
      // Set first, so that a seek that raises is reported as failed.
      FSeekResult = false;
      FSeekResult = TQxDecoder::Seek(FSeekPTS, FSeekFlags);
      FAtEnd.store(false);
    } else if (FEOF && FEOFpkt) {
      // At the end the thread sleeps until a seek or DoStop sets the request signal, instead of
      // reading a finished input over and over.
      FAtEnd.store(true);
      FDataSignal.SetEvent();
      FRequestSignal.WaitFor(INFINITE);
    } else if (DoDecode() && !FBroken.load()) {
      int64_t unknown = AV_NOPTS_VALUE;
      // Takes effect just when the position is unknown, that is for the first chunk after a start
      // or a seek; from then on the reading side moves it forward.
      FCurrentPTS.compare_exchange_strong(unknown, FWaveInfo.PTS);
      const int idx = FWaveInfo.StreamIndex;
      if (idx >= 0 && idx < static_cast<int>(FBuffers.size()) && FWaveInfo.Size > 0)
        FBuffers[static_cast<size_t>(idx)]->Write(FWaveInfo.Buffer, FWaveInfo.Size);
    }
    if (FEOF && FEOFpkt) FAtEnd.store(true);
    // The pause between turns paces the decoding (none with ANoSleep); it waits for nothing.
    if (!FNoSleep) Sleep(1);
  }
}

AVCodecContext* TAudioDecoder::OpenAudioDecoder2(int AStreamIndex)
{
  // A slot holds its own index once its decoder is open and -1 before.
  if (AStreamIndex < static_cast<int>(FAudioStreamIndexs.size()) &&
      FAudioStreamIndexs[static_cast<size_t>(AStreamIndex)] == AStreamIndex)
    return FAudioCodecs[static_cast<size_t>(AStreamIndex)];
  MEDIORA_ASSERT(IsAudioStream(AStreamIndex));
  // Sized once for all streams. OpenDecoder gets references to the elements, so the vectors must
  // not be resized while it runs.
  if (FAudioCodecs.empty()) {
    FAudioCodecs.assign(static_cast<size_t>(FStreamCount), nullptr);
    FAudioStreamIndexs.assign(static_cast<size_t>(FStreamCount), -1);
  }
  return OpenDecoder(AStreamIndex, AVMEDIA_TYPE_AUDIO, FAudioCodecs[static_cast<size_t>(AStreamIndex)],
                     FAudioStreamIndexs[static_cast<size_t>(AStreamIndex)]);
}

bool TAudioDecoder::DoDecode()
{
  // A single audio stream takes the base's path with its one decoder. With more, each packet is
  // decoded by its own stream's decoder and leaves its index in FWaveInfo.
  if (FAudioStreamCount <= 1) return DecodeAudio(-1);
  const std::string& cls = FThreadClassName;
  const char* name = "DoDecode()";
  auto info = [&](const char* AFmt) { DoErrLog(AV_LOG_INFO, AFmt, {cls, name}); };
  FLastPTS = AV_NOPTS_VALUE;
  std::unique_ptr<AVPacket, TPacketFree> pkt(av_packet_alloc());
  if (!pkt) return false;
  for (;;) {
    if (FEOF && FEOFpkt) {
      info("%s.%s: stream eof reached.");
      return false;
    }
    StampLastRead();
    int ret = av_read_frame(FFileHandle, pkt.get());
    if (ret < 0) {
      if (ret == AVERROR(EAGAIN)) {
        info("%s.%s: no data, please try again.");
        return false;
      }
      bool ioEnd = FFileHandle->pb && avio_feof(FFileHandle->pb);
      if (FEOFpkt && ret != AVERROR_EOF && ret != AVERROR(EPIPE) && !ioEnd) {
        DoErrLog(AV_LOG_INFO, "%s.%s: unknown error #%d.", {cls, name, ret});
        return false;
      }
      FEOFpkt = true;
      av_packet_unref(pkt.get());
      // Every open decoder is drained in turn, so no stream loses the
      // samples its decoder still holds at the end of the input.
      while (FDrainNext < static_cast<int>(FAudioStreamIndexs.size()) &&
             FAudioStreamIndexs[static_cast<size_t>(FDrainNext)] != FDrainNext)
        ++FDrainNext;
      if (FDrainNext >= static_cast<int>(FAudioStreamIndexs.size())) {
        info("%s.%s: stream eof reached.");
        FEOF = true;
        return false;
      }
      pkt->stream_index = FDrainNext++;
    }
    const int idx = pkt->stream_index;
    int result = 0;
    if (IsAudioStream(idx)) {
      AVCodecContext* ctx = OpenAudioDecoder2(idx);
      if (!ctx) return false;
      result = DoDecodeAudio(FAudioParams[static_cast<size_t>(idx)], ctx, pkt.get());
    }
    av_packet_unref(pkt.get());
    if (result > 0) return true;
    if (result < 0) return false;
  }
}

bool TAudioDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags)
{
  // Hands the seek to the decoding thread and waits for its answer. A thread that was stopped or
  // has ended would not answer, so the call fails at once.
  if (FBroken.load() || FThreadEnded.load()) return false;
  // Reset before the request is made; a signal left from an earlier seek would otherwise end the
  // wait too soon.
  FSeekSignal.ResetEvent();
  FSeekResult = false;
  FSeekPTS = APTS;
  FSeekFlags = ASeekFlags;
  // A thread blocked on a full buffer resumes and reaches the request.
  for (auto* buffer : FBuffers) buffer->Reset();
  // Set after the fields it announces, so the thread finds them complete. The signal below wakes a
  // thread that sleeps at the end of the input.
  FSeekReq.store(true);
  FRequestSignal.SetEvent();
  FSeekSignal.WaitFor(INFINITE);
  return FSeekResult && !FBroken.load();
}

int TAudioDecoder::QuerySize()
{
  // The reads take the same amount from every audio stream, so the smallest fill decides: 4000 and
  // 2500 bytes give 2500, and one empty stream gives 0.
  int64_t smallest = -1;
  for (int i = 0; i < static_cast<int>(FBuffers.size()); ++i) {
    if (!IsAudioStream(i)) continue;
    int64_t n = FBuffers[static_cast<size_t>(i)]->DataSize();
    if (n <= 0) return 0;
    if (smallest < 0 || n < smallest) smallest = n;
  }
  return smallest < 0 ? 0 : static_cast<int>(std::min<int64_t>(smallest, INT32_MAX));
}

int TAudioDecoder::WaitData(int AWanted)
{
  // The result can be smaller than AWanted: the wait also ends when no more data will come or when
  // DoStop breaks it off.
  int size = QuerySize();
  // Reset before the test: a turn that ends, or the end reported, after
  // the test sets the signal again.
  for (;;) {
    FDataSignal.ResetEvent();
    if (NoMoreData() || FBroken.load()) break;
    FDataSignal.WaitFor(INFINITE);
    size = QuerySize();
    if (size >= AWanted) break;
  }
  return size;
}

int TAudioDecoder::SampleBytes() const
{
  switch (FDesireAudioSampleFormat) {
    case AV_SAMPLE_FMT_U8: return 1;
    case AV_SAMPLE_FMT_S16: return 2;
    case AV_SAMPLE_FMT_S32: return 4;
    // Zero marks a format the reading side cannot handle; DoStart has replaced such a format
    // before the thread runs.
    default: return 0;
  }
}

int TAudioDecoder::DurationToBytes(int64_t ADuration) const
{
  MEDIORA_ASSERT(ADuration > 0);
  // A duration longer than any read comes to the most bytes a read can ask.
  const double samples =
      std::nearbyint(static_cast<double>(ADuration) * FDesireAudioSampleRate * FDesireAudioChannels / 1000000.0);
  const int bytes = SampleBytes();
  // The limit is applied while the value is still a double, because converting one beyond the int
  // range is undefined. One second at 44100 Hz in 2 channels is 88200 samples, or 176400 bytes of
  // 16-bit sound.
  return bytes > 0 ? static_cast<int>(std::min(samples, static_cast<double>(INT32_MAX / bytes))) * bytes : 0;
}

int64_t TAudioDecoder::BytesToDuration(int ACount) const
{
  MEDIORA_ASSERT(ACount > 0);
  // The reverse of DurationToBytes: 176400 bytes of that sound come to 1000000 microseconds.
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(ACount) * 1000000.0 / SampleBytes() /
                                             FDesireAudioChannels / FDesireAudioSampleRate));
}

int TAudioDecoder::DoSeek(int ASize, int64_t APTS)
{
  int size = ASize;
  // Right after a start the position is unknown; the first data brings it.
  if (FCurrentPTS.load() == AV_NOPTS_VALUE && size == 0) size = WaitData(1);
  const int64_t current = FCurrentPTS.load();
  int64_t distance;
  if (current == AV_NOPTS_VALUE) return size;
  // A difference that does not fit is replaced by the farthest value. INT64_MIN + 1 is used
  // because the absolute value of INT64_MIN itself does not exist.
  if (__builtin_sub_overflow(APTS, current, &distance)) distance = APTS < current ? INT64_MIN + 1 : INT64_MAX;
  // Near enough counts as being there, so consecutive reads with slightly rounded stamps do not
  // seek.
  if (std::llabs(distance) <= FPTSThreshold) return size;
  // Sound already read is gone from the buffers, so going back needs a real seek. Going forward
  // drops buffered bytes when every stream has enough of them, 88200 for half a second of 16-bit
  // stereo at 44100 Hz, and seeks otherwise.
  if (APTS < current) {
    Seek(APTS, TSeekFlags{TSeekFlag::sfBackward});
  } else {
    int n = DurationToBytes(distance);
    if (size >= n) {
      for (int i = 0; i < static_cast<int>(FBuffers.size()); ++i)
        if (IsAudioStream(i)) FBuffers[static_cast<size_t>(i)]->Discard(n);
      FCurrentPTS.store(APTS);
      return QuerySize();
    }
    Seek(APTS, TSeekFlags{});
  }
  return WaitData(1);
}

bool TAudioDecoder::GrowScratch(int ASize)
{
  // The scratch buffer only grows. When growing fails the old one stays valid with its old size.
  if (FBuffer && FBufSize >= ASize) return true;
  auto* grown = static_cast<uint8_t*>(av_realloc(FBuffer, static_cast<size_t>(ASize)));
  if (!grown) return false;
  FBuffer = grown;
  FBufSize = ASize;
  return true;
}

int TAudioDecoder::ReadLength(bool AWait, int ACount, int64_t APTS, int64_t ADuration, int AWeight)
{
  // Works out how many bytes a read will deliver. AWeight is the number of streams that share the
  // caller's buffer: the stream count for a combined read, 1 for a mixed one. -1 means that no
  // read is possible.
  if (FBroken.load() || FAudioStreamCount <= 0) return -1;
  if (ACount < 0) {
    DoErrLog(AV_LOG_ERROR, "a read of %d bytes is negative.", {ACount});
    return -1;
  }
  const int s = SampleBytes();
  MEDIORA_ASSERT(s != 0);
  const int c = FDesireAudioChannels;
  if (c <= 0) {
    DoErrLog(AV_LOG_ERROR, "no channel count to read: DesireAudioChannels is %d.", {c});
    return -1;
  }
  const int frame = s * c;
  // Rounded down to whole frames for each sharing stream: 1000 bytes of 16-bit stereo for 3
  // streams are 83 frames each, 996 bytes in all.
  int want = frame * (ACount / s / c / AWeight) * AWeight;
  if (ADuration > 0) want = std::min(want, DurationToBytes(ADuration) * AWeight);
  int size = QuerySize();
  if (APTS != AV_NOPTS_VALUE) size = DoSeek(size, APTS);
  // QuerySize counts one stream; the total for the caller is that many bytes from each sharing
  // stream.
  size *= AWeight;
  if (size < want) {
    // A waiting read with a duration waits for the full amount, one without is content with
    // whatever comes first. A call that does not wait gets what is there.
    if (AWait)
      want = std::min(want, AWeight * WaitData(ADuration > 0 ? want / AWeight : 1));
    else
      want = size;
  }
  // Rounded again, since the amount at hand may end inside a frame.
  return frame * (want / s / c / AWeight) * AWeight;
}

int TAudioDecoder::DoReadCombined(uint8_t* ABuffer, int ACount, int64_t APTS, int64_t ADuration)
{
  // Without a buffer the call does not wait and consumes nothing; it tells how many bytes a read
  // could deliver.
  int total = ReadLength(ABuffer != nullptr, ACount, APTS, ADuration, FAudioStreamCount);
  if (total < 0) return total;
  const int n = FAudioStreamCount;
  const int frame = SampleBytes() * FDesireAudioChannels;
  if (ABuffer && total > 0) {
    const int part = total / n;
    if (!GrowScratch(part)) return 0;
    // Unsigned 8-bit samples rest at 128, the signed formats at 0.
    const int silence = FDesireAudioSampleFormat == AV_SAMPLE_FMT_U8 ? 128 : 0;
    std::memset(ABuffer, silence, static_cast<size_t>(total));
    std::memset(FBuffer, silence, static_cast<size_t>(part));
    int k = 0;
    for (int i = 0; i < static_cast<int>(FBuffers.size()); ++i) {
      if (!IsAudioStream(i)) continue;
      TCircularBuffer* ring = FBuffers[static_cast<size_t>(i)];
      if (n == 1) {
        // With one stream there is nothing to interleave, so the data goes straight to the caller,
        // and the count is corrected to what was really read.
        int got = ring->Read(ABuffer, total);
        total = std::max(got, 0);
      } else {
        ring->Read(FBuffer, part);
        for (int e = 0; e < part / frame; ++e)
          std::memcpy(ABuffer + frame * (k + e * n), FBuffer + frame * e, static_cast<size_t>(frame));
      }
      ++k;
    }
    // The streams run side by side, so the position moves by one stream's share and not by the
    // whole size. An unknown position stays unknown.
    if (total > 0 && FCurrentPTS.load() != AV_NOPTS_VALUE) FCurrentPTS.fetch_add(BytesToDuration(total / n));
  }
  return total;
}

int TAudioDecoder::DoReadMixed(uint8_t* ABuffer, int ACount, int64_t APTS, int64_t ADuration)
{
  // All streams are mixed into the same bytes, so the weight is 1 and the scratch buffer must hold
  // the full size.
  int total = ReadLength(ABuffer != nullptr, ACount, APTS, ADuration, 1);
  if (total < 0) return total;
  const int n = FAudioStreamCount;
  if (ABuffer && total > 0) {
    if (!GrowScratch(total)) return 0;
    const int silence = FDesireAudioSampleFormat == AV_SAMPLE_FMT_U8 ? 128 : 0;
    // The mix is built up in the caller's buffer, stream by stream, so it has to begin as silence.
    std::memset(ABuffer, silence, static_cast<size_t>(total));
    std::memset(FBuffer, silence, static_cast<size_t>(total));
    for (int i = 0; i < static_cast<int>(FBuffers.size()); ++i) {
      if (!IsAudioStream(i)) continue;
      TCircularBuffer* ring = FBuffers[static_cast<size_t>(i)];
      if (n == 1) {
        // A single stream is read directly into the caller's buffer, without mixing.
        int got = ring->Read(ABuffer, total);
        total = std::max(got, 0);
        continue;
      }
      int got = std::max(ring->Read(FBuffer, total), 0);
      switch (FDesireAudioSampleFormat) {
        case AV_SAMPLE_FMT_U8: MixAudioU8(FBuffer, ABuffer, got, 128); break;
        case AV_SAMPLE_FMT_S16: MixAudioS16(FBuffer, ABuffer, got, 128); break;
        case AV_SAMPLE_FMT_S32: MixAudioS32(FBuffer, ABuffer, got, 128); break;
        default: throw FFmpegException("Never occur");
      }
    }
    // Here the whole size belongs to one stretch of time, so the position advances by all of it.
    if (total > 0 && FCurrentPTS.load() != AV_NOPTS_VALUE) FCurrentPTS.fetch_add(BytesToDuration(total));
  }
  return total;
}

} // namespace Mediora
