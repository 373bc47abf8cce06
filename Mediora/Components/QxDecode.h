// The decoder components' base: opening one input (a file, a URL, a pack
// format of the format registry, or a stream named through the option
// "memory") with a per-file option string, or describing a format context
// that somebody else opened, and the description itself: size, stream and
// program counts, the first stream of each kind, information records per
// file, stream and program, and a multi-line information text.
//
// The component belongs to the thread that calls it; nothing is locked. The
// interrupt callback runs on the thread that blocks in the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

#include "Mediora/Platform/Classes.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/Threads.h"

struct AVCodecContext;
struct AVFilterContext;
struct AVFilterGraph;
struct SwrContext;

namespace Mediora {

using TAVProgram = AVProgram;

struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE;   // microseconds
  int64_t Duration = -1;                // microseconds; -1 when unknown
  int BitRate = -1;
  int Year = -1;
  int Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;         // stream time-base ticks
  int64_t StartTimeScaled = -1;   // microseconds
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int BitRate = -1;
  int Channels = -1;
  int SampleRate = -1;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
};

struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;
  int64_t StartTimeScaled = -1;
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int BitRate = -1;
  int Height = -1;
  int Width = -1;
  float SampleAspectRatio = -1.0f;
  float DisplayAspectRatio = -1.0f;
  AVRational SAR{0, 1};
  AVRational DAR{0, 1};
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  AVRational FrameRate{0, 1};
  double Rotation = 0;   // degrees
};

struct TSubtitleStreamInfo {
  std::string Language;
  std::string CodecName;
  int SubFormat = -1;   // 0 bitmap, 1 text, -1 unknown
};

// Room for the decoder's option rows inside each instance.
constexpr int DECODER_OPTION_ROWS = 64;

class TCustomDecoder : public TQxBaseComponent {
public:
  explicit TCustomDecoder(TComponent* AOwner);
  ~TCustomDecoder() override;

  // Whether the loader holds the whole decoder set.
  bool AVLibLoaded() const;
  // Loads the decoder set from APath; False with LastErrMsg set on failure.
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();

  // Opens an input; False with LastErrMsg set and no input open on failure.
  // Raises when the libraries are not loaded.
  bool LoadFile(const std::string& AFileName, const std::string& AOptions = "");
  // Opens the owned input again with the option string of the last parse.
  bool ReloadFile();
  // Closes an owned input, forgets a foreign one.
  virtual void CloseFile();

  // Recomputes size, counts and first indices (all -1 without an input).
  virtual void RefreshStreamsInfo();

  // Describes a format context that its owner keeps: it is never closed
  // here, gets no interrupt callback and cannot be decoded or seeked. The
  // owner calls SetFileHandle(nullptr) or CloseFile before freeing it.
  AVFormatContext* FileHandle() const { return FFileHandle; }
  virtual void SetFileHandle(AVFormatContext* AHandle);
  // True while the input is a foreign context (read-only for decoding).
  bool ReadOnlyHandle() const { return FFileHandle && !FOwnHandle; }

  bool IsAudioStream(int AStreamIndex);
  bool IsVideoStream(int AStreamIndex);
  bool IsSubtitleStream(int AStreamIndex);

  std::string FileName();
  std::string FormatName();
  std::string FormatLongName();
  int64_t FileSize() const { return FFileSize; }
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }

  TFileStreamInfo FileStreamInfo() { return GetFileStreamInfo(); }
  TFileStreamInfo GetFileStreamInfo();
  // A negative index means the first stream of the kind.
  TAudioStreamInfo AudioStreamInfos(int Index) { return GetAudioStreamInfos(Index); }
  TVideoStreamInfo VideoStreamInfos(int Index) { return GetVideoStreamInfos(Index); }
  TSubtitleStreamInfo SubtitleStreamInfos(int Index) { return GetSubtitleStreamInfos(Index); }
  TAudioStreamInfo GetAudioStreamInfos(int Index);
  TVideoStreamInfo GetVideoStreamInfos(int Index);
  TSubtitleStreamInfo GetSubtitleStreamInfos(int Index);
  TAudioStreamInfo FirstAudioStreamInfo() { return GetAudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return GetVideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return GetSubtitleStreamInfos(-1); }
  // A copy of the library's program record (its pointers stay the library's).
  TAVProgram Programs(int Index) { return GetProgrames(Index); }
  TAVProgram GetProgrames(int Index);

  // The information text, one CRLF-ended line each; empty without an input.
  std::string FileInfoText() { return GetFileInfoText(); }
  std::string GetFileInfoText();

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  bool GetLongCodecName() const { return FGetLongCodecName; }
  void SetGetLongCodecName(bool Value) { FGetLongCodecName = Value; }
  bool UTF8Metadata() const { return FUTF8Metadata; }
  void SetUTF8Metadata(bool Value) { FUTF8Metadata = Value; }
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const { return FOnBeforeFindStreamInfo; }
  void SetOnBeforeFindStreamInfo(const TBeforeFindStreamInfoEvent& Value) { FOnBeforeFindStreamInfo = Value; }

  // The option table of this instance (ends with a row with a nil name).
  const TOptionDef* OptionDef() const { return FOptionDef; }
  // The read stamp of the interrupt callback (the library's relative clock
  // in microseconds); INT64_MAX is the idle mark, which never times out.
  int64_t LastRead() const { return FLastRead.load(); }
  void SetLastRead(int64_t Value) { FLastRead.store(Value); }

protected:
  // Runs at the end of a successful LoadFile, before it returns True.
  virtual void AfterLoadFile() {}
  // Fills the option table: the common rows, "f", "memory", then the
  // autorotate row when AAutorotate is given (the decoding descendant's
  // field), then the end row.
  void InitOptionDef(int* AAutorotate = nullptr);
  // Sets LastErrMsg and logs it at the log level of the library level.
  void DoErrLog(int ALevel, const std::string& AMsg);
  void DoErrLog(int ALevel, std::string_view AFmt, TVarRecs AArgs);
  void StampLastRead();
  // For the decoding and seeking calls: raises FFmpegException "file cannot
  // be seeked, handle is readonly." while the input is a foreign context.
  void CheckHandleWritable() const;
  // True, with the reason in LastErrMsg, while OnBeforeFindStreamInfo runs:
  // the input being probed is neither closed nor replaced from inside it.
  bool RefusedInsideProbeHandler(const char* ACall);

  TOptionDef FOptionRows[DECODER_OPTION_ROWS] = {};
  TOptionDef* FOptionDef = FOptionRows;
  AVFormatContext* FFileHandle = nullptr;
  bool FOwnHandle = false;
  std::optional<TLibraryUse> FLibraryUse;   // held while an input is open
  std::string FLastErrMsg;
  int64_t FFileSize = -1;
  int FStreamCount = -1;
  int FProgramCount = -1;
  int FAudioStreamCount = -1;
  int FVideoStreamCount = -1;
  int FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1;
  int FFirstVideoStreamIndex = -1;
  int FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  bool FGetLongCodecName = true;
  std::atomic<int64_t> FLastRead{INT64_MAX};
  TDefaultOptions FOptions{};
  char* FForceFormat = nullptr;
  int64_t Fmemory_access = 0;
  void* Fmemory_handle = nullptr;
  bool FUTF8Metadata = true;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;

  // Checks of the record readers; the stream for Index (negative: the first
  // of the kind, FirstIndex) or nil after logging why.
  AVStream* CheckStreamIndex(int Index, int FirstIndex, AVMediaType AType, const char* ANoStream,
                             const char* ANotKind);

private:
  void CheckLibAV() const;
  void CallBeforeFindStreamInfo();
  // Raises the handler; False, with its text in LastErrMsg, when it raised.
  bool RunBeforeFindStreamInfo();
  // Set while the handler runs (on this thread or on the GUI thread).
  std::atomic<bool> FInProbeHandler{false};
  bool ParseOptions(const std::string& AOptions);
  int ProcessCmdline(int argc, char** argv);
  bool OpenInput(const std::string& AFileName);
  bool ProbeStreams(const std::string& AFileName);
  void ReleaseFailedCustomIO(AVIOContext* APB);
  std::string CodecNameOf(const AVStream* St) const;
  bool IsStreamType(int AStreamIndex, AVMediaType AType);
};

// ---- Decoding ----

class TBitmap;
class TFormatConverter;
struct TBitmapRecord;

struct TFrameInfo {
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = -1;
  int Height = -1;
  bool IsKeyFrame = false;
  bool IsInterlaced = false;
  bool IsTopFieldFirst = false;
  AVPictureType PictureType = AV_PICTURE_TYPE_NONE;
  int64_t PTS = AV_NOPTS_VALUE;           // microseconds from the stream's start
  int64_t OriginalDTS = AV_NOPTS_VALUE;   // of the packet, stream ticks
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  int64_t Position = -1;                  // byte position of the packet; -1 unknown
  bool Ready = false;
  TAVPicture Picture{};                   // planes pointing into Buffer
  uint8_t* Buffer = nullptr;              // packed picture
  int Size = 0;                           // allocated bytes of Buffer
  AVFrame* Frame = nullptr;               // valid until the next decode
};

struct TWaveInfo {
  int Channels = 0;
  int SampleRate = 0;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
  int BytesPerSample = 0;
  int BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE;           // microseconds from the stream's start
  int64_t OriginalDTS = AV_NOPTS_VALUE;   // stream ticks
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  bool Ready = false;
  uint8_t* Buffer = nullptr;              // interleaved PCM
  int Size = 0;                           // bytes
  int64_t Duration = AV_NOPTS_VALUE;      // microseconds
};

enum class TDecodeType { dtBoth, dtVideo, dtAudio };
enum class TDecodeResult { drVideo, drAudio, drError };

namespace QxDecode {
// Source format and resampler of the selected audio stream.
struct TAudioParam {
  AVChannelLayout ch_layout{};
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int sample_rate = -1;
  SwrContext* swr_ctx = nullptr;
  int st_idx = -1;
};
using PAudioParam = TAudioParam*;
} // namespace QxDecode

// The decoder component: decodes pictures and audio of an input it opened
// itself, seeks and steps between frames. A foreign context (SetFileHandle)
// is described only; decoding and seeking calls raise on it.
class TQxDecoder : public TCustomDecoder {
public:
  explicit TQxDecoder(TComponent* AOwner);
  // The protected IsVideoStream below would hide the public one otherwise.
  using TCustomDecoder::IsVideoStream;
  ~TQxDecoder() override;

  void CloseFile() override;

  // The next picture of a video stream (negative: the selected one, else
  // the first) into FrameInfo.
  bool Decode(int AStreamIndex = -1);
  // Packets of the chosen kinds in file order until one yields something.
  TDecodeResult Decode(TDecodeType AType);
  bool DecodeAudio(int AStreamIndex = -1);
  // Audio as a byte stream; a nil buffer peeks the count without consuming.
  int ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex = -1);
  // APTS in microseconds (bytes with sfByte).
  virtual bool Seek(int64_t APTS, TSeekFlags ASeekFlags);
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousFrame(int AStreamIndex = -1);

  bool CopyToBitmap(TBitmap* ABitmap);
  const TBitmapRecord* GetBitmapPtr();

  int BitmapBitsPixel() const;
  void SetBitmapBitsPixel(int Value);
  // The end of the input has been reported ("EOF" is taken by the C library).
  bool Eof() const { return FEOF; }
  // The last picture; its packed copy (Buffer, Picture) is made here, when
  // the picture is first asked for after a decode.
  const TFrameInfo& FrameInfo();
  int64_t Position() { return GetPosition(); }
  const std::string& VideoFilters() const { return Fvfilters; }
  void SetVideoFilters(const std::string& Value) { Fvfilters = Value; }
  const TWaveInfo& WaveInfo() const { return FWaveInfo; }
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int Value);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int Value);
  AVSampleFormat DesireAudioSampleFormat() const { return FDesireAudioSampleFormat; }
  void SetDesireAudioSampleFormat(AVSampleFormat Value);

  virtual void CloseAudioResampler();
  // The underscore name is the component's own; the virtual one above calls it.
  static void _CloseAudioResampler(SwrContext*& ACtx);

protected:
  void AfterLoadFile() override;

  AVRational FFrameRate{0, 0};
  int FSeekIndex = -1;
  int Fautorotate = 1;
  AVPixelFormat FFilterVideoFormat = AV_PIX_FMT_NONE;

  // The steps and state below are shared with the audio decoder and the
  // joiner, which drive the same decoding from their own threads.
  bool CheckHandle();
  // True where another thread decodes this input meanwhile (the audio
  // decoder's own thread): the decoding calls and the wanted format's
  // setters then raise.
  virtual bool DecodingElsewhere() const { return false; }
  void CheckNotDecodingElsewhere(const char* ACall) const;
  bool CanSeek();
  int64_t GetPosition();
  int64_t IOPosition() const;
  int SelectVideoStreamIndex(int AStreamIndex);
  int SelectAudioStreamIndex(int AStreamIndex);
  AVCodecContext* OpenVideoDecoder(int AStreamIndex);
  AVCodecContext* OpenAudioDecoder(int AStreamIndex);
  AVCodecContext* OpenDecoder(int AStreamIndex, AVMediaType AType, AVCodecContext*& ACtx, int& AIndex);
  bool DoSendPacket(AVCodecContext* ACtx, const AVPacket* APacket, int& AResult);
  int DoDecodeVideo(AVCodecContext* ACtx, const AVPacket* APacket);
  int configure_video_filters(const std::string& AFilters, AVStream* ASt, AVFrame* AFrame);
  void FreeFilterGraph();
  // Takes the frame's reference and stamps into FPicture; PackPicture makes
  // the packed copy when somebody asks for it.
  int DuplicatePicture(AVFrame* AFrame, const AVPacket* APacket);
  int PackPicture();
  // Seeking where the library searches by timestamps (MPEG-TS, MPEG-PS):
  // the key frame is found by reading and the input put at its first byte.
  struct TKeyScan {
    struct TKey {
      int64_t PTS = AV_NOPTS_VALUE;   // stream ticks
      int64_t Pos = -1;
    };
    TKey Before;   // the last key frame at or before the target
    TKey After;    // the first one at or after it
  };
  // The video stream whose key frames such a seek looks for; -1 where the
  // library's own seek is used.
  bool IsVideoStream(int AIndex) const;
  int SeekStreamIndex(int64_t APTS, TSeekFlags AFlags) const;
  // The audio stream a seek to the start compares with the video one's
  // landing; -1 where it is not such a seek.
  int StartSoundStream(int64_t APTS, TSeekFlags AFlags, int ASeekIndex) const;
  // Reads one packet: its byte position, -1 unknown or none.
  int64_t FirstPacketPosition();
  // Seeks both ways, keeps the one that lands first in the file.
  int SeekToStart(const std::function<int()>& AOnVideo, const std::function<int()>& AOnSound);
  int KeyFrameSearchStream(TSeekFlags AFlags, int ASeekIndex) const;
  void ScanKeyFrames(int AStream, int64_t ATarget, bool AWantAfter, TKeyScan& AScan);
  int SeekToKeyFrame(int AStream, int64_t ATarget, bool ABackward);
  int DoDecodeAudio(QxDecode::TAudioParam& AParam, AVCodecContext* ACtx, const AVPacket* APacket);
  int DoAudioResample(int AOffset, AVFrame* AFrame, QxDecode::TAudioParam& AParam);
  // Converts AInCount samples (nil input: what the resampler holds) into the
  // resampled buffer, at most AOutCount; the bytes made or a negative code.
  int ResampleAudio(SwrContext* ACtx, const uint8_t** AIn, int AInCount, int AOutCount);
  // Appends ABytes (split evenly over APlaneCount planes) at AOffset of the
  // audio buffer and points WaveInfo at it.
  int AppendAudio(int AOffset, const uint8_t* const* APlanes, int APlaneCount, int ABytes);
  // At the end of a stream: appends the samples the resampler still holds.
  int DrainAudioResampler(int AOffset, QxDecode::TAudioParam& AParam);
  void ResetPicture();
  void ResetWaveInfo();
  void ResetAudioParam();
  // The shared read loop; AWhat selects the per-packet step and messages.
  enum class TLoop { Video, Audio, Both };
  int ReadLoop(TLoop AWhat, int AVideo, int AAudio);
  bool ConvertPicture(bool AToBitmap);

  AVCodecContext* FVideoCodec = nullptr;
  int FVideoStreamIndex = -1;
  TFormatConverter* FFormatConv = nullptr;
  int FDesireVideoIndex = -1;
  AVFrame* FDecodedFrame = nullptr;
  AVFrame* FFilteredFrame = nullptr;
  bool FEOF = false;
  bool FEOFpkt = false;
  TFrameInfo FPicture;
  AVFrame* FPictureFrame = nullptr;   // the picture's frame, held until the next one
  bool FPicturePending = false;       // FPicture's packed copy is not made yet
  int64_t FLastPTS = AV_NOPTS_VALUE;
  std::string Fvfilters;
  std::string Flast_vfilters;
  AVFilterContext* Fbuffersink_ctx = nullptr;
  AVFilterContext* Fbuffersrc_ctx = nullptr;
  AVFilterGraph* Ffilter_graph = nullptr;
  TWaveInfo FWaveInfo;
  int FDesireAudioChannels = 2;
  int FDesireAudioSampleRate = 44100;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  AVChannelLayout FDesireChannelLayout{};
  int FDesireAudioIndex = -1;
  AVCodecContext* FAudioCodec = nullptr;
  int FAudioStreamIndex = -1;
  AVFrame* FAudioDecodedFrame = nullptr;
  uint8_t* FAudioBuffer = nullptr;
  int FAudioSize = 0;
  uint8_t* FResampledBuffer = nullptr;
  unsigned FResampledSize = 0;
  QxDecode::TAudioParam FAudioParam;
  int FRemainsAudioSize = 0;
};

// ---- Background audio decoding ----

class TAudioDecoder;
class TCircularBuffer;

// Runs the audio decoder's decoding loop; started at once, joined when freed.
class TDecoderThread : public TThread {
public:
  explicit TDecoderThread(TAudioDecoder* ADecoder);
  // Joins here: a thread that has not reached Execute yet must still find it.
  ~TDecoderThread() override;

protected:
  void Execute() override;

private:
  TAudioDecoder* FDecoder;
};

// Decodes every audio stream of an input it opened itself on a thread of its
// own, into one ring buffer per stream, in the wanted channel count, rate and
// sample format. The application reads all streams at once: combined (the
// streams' channels side by side in one frame) or mixed (added together).
// DoStart, DoStop, Seek and the reads belong to one application thread.
class TAudioDecoder : public TQxDecoder {
public:
  explicit TAudioDecoder(TComponent* AOwner);
  ~TAudioDecoder() override;

  void CloseFile() override;
  void SetFileHandle(AVFormatContext* AHandle) override;
  void CloseAudioResampler() override;

  void DoStart(bool ANoSleep = false);
  void DoStop();
  // Hands the seek to the decoding thread and waits for its result.
  bool Seek(int64_t APTS, TSeekFlags ASeekFlags) override;

  // A nil buffer returns what could be read now without consuming it;
  // -1 while stopped or without audio. APTS in microseconds.
  int DoReadCombined(uint8_t* ABuffer, int ACount) { return DoReadCombined(ABuffer, ACount, AV_NOPTS_VALUE, 0); }
  int DoReadCombined(uint8_t* ABuffer, int ACount, int64_t APTS, int64_t ADuration);
  int DoReadMixed(uint8_t* ABuffer, int ACount) { return DoReadMixed(ABuffer, ACount, AV_NOPTS_VALUE, 0); }
  int DoReadMixed(uint8_t* ABuffer, int ACount, int64_t APTS, int64_t ADuration);

  int64_t PTSThreshold() const { return FPTSThreshold; }
  void SetPTSThreshold(int64_t Value) { FPTSThreshold = Value; }

protected:
  friend class TDecoderThread;
  // (Spelt so on purpose: descendants written for the component override
  // it by this name.)
  void ExcudeDecode();
  bool DoDecode();
  AVCodecContext* OpenAudioDecoder2(int AStreamIndex);
  int QuerySize();
  int WaitData(int AWanted);
  int DurationToBytes(int64_t ADuration) const;
  int64_t BytesToDuration(int ACount) const;
  int DoSeek(int ASize, int64_t APTS);
  // True once the end of the input was reported or the thread has gone.
  bool NoMoreData() const { return FAtEnd.load() || FThreadEnded.load(); }
  bool GrowScratch(int ASize);
  // The wave record belongs to the decoding thread; the reads take the
  // sample size from the wanted format, fixed while the thread runs.
  int SampleBytes() const;
  bool DecodingElsewhere() const override;

  std::vector<AVCodecContext*> FAudioCodecs;
  std::vector<int> FAudioStreamIndexs;
  std::vector<QxDecode::TAudioParam> FAudioParams;
  TDecoderThread* FThread = nullptr;
  bool FNoSleep = false;
  // The class's name for the decoding thread's log lines, read when it
  // starts: a descendant being destroyed must not see a virtual call.
  std::string FThreadClassName;
  std::atomic<bool> FBroken{true};
  std::atomic<bool> FSeekReq{false};
  int64_t FSeekPTS = 0;
  TSeekFlags FSeekFlags;
  bool FSeekResult = false;
  std::atomic<int64_t> FCurrentPTS{AV_NOPTS_VALUE};
  int64_t FPTSThreshold = 100000;
  TEvent FDataSignal{true, true};
  TEvent FSeekSignal{true, true};
  // Wakes the decoding thread that waits at the end of the input: a seek
  // request or the stop.
  TEvent FRequestSignal{false, false};
  uint8_t* FBuffer = nullptr;
  int FBufSize = 0;
  std::vector<TCircularBuffer*> FBuffers;
  // Mirrors of the thread's end state for the application thread.
  std::atomic<bool> FAtEnd{false};
  std::atomic<bool> FThreadEnded{false};
  // The next stream whose decoder is drained at the end of the input.
  int FDrainNext = 0;
  std::atomic<TThreadID> FDecodingThread{0};   // set by the decoding thread when it starts

private:
  // What both reads do first: the seek to APTS, then the bytes to read, in
  // whole frames, within ACount and ADuration and waiting for data when
  // AWait. AWeight streams stand side by side in the output: the stream
  // count when combined, 1 when mixed. -1 while stopped or without audio.
  // Hidden: a step of the two reads, not one of the pack's entry points.
  [[gnu::visibility("hidden")]] int ReadLength(bool AWait, int ACount, int64_t APTS, int64_t ADuration, int AWeight);
};

// The options context's class, owner and help callback for ADecoder.
void init_decoder_options_context(TDefaultOptions& AOptions, TCustomDecoder* ADecoder);
// Frees the string values of the table's string rows and the context's
// dictionaries.
void uninit_decoder_opts(TDefaultOptions& AOptions, const TOptionDef* ATable);
// The help callback of decoder options contexts.
void show_decoder_help(TObject* AOwner, const char* ATopic, const char* APar);
// Logs a warning for ASender when APath names a library folder that does
// not exist: the loader then takes copies already loaded or found by name.
void WarnMissingLibraryFolder(TObject* ASender, const std::string& APath);
// The interrupt callback; opaque is the decoder. 1 aborts the blocking call.
int decoder_interrupt_cb(void* opaque) noexcept;

// ---- Information text ----
// The whole text of a format context into AList. Stream groups of newer
// libraries are not listed: the 5.1 libraries have none.
void BuildFileInfoLines(TStrings& AList, const AVFormatContext* AContext, bool AUTF8);
// The lines of one stream; AGroupIndex below 0 for a stream outside a group.
void AddStreamLines(TStrings& AList, const AVFormatContext* AContext, int AStreamIndex, bool AUTF8,
                    int AGroupIndex);
// The side-data block of a stream (indent, frame rate and picture size as
// some entries need them).
void AddSideDataLines(TStrings& AList, const AVPacketSideData* ASideData, int ACount, const std::string& AIndent,
                      AVRational AFrameRate, int AWidth, int AHeight);
// A rate with its unit: "25 fps", "29.97 fps", "90k tbn", "0.0010 fps".
std::string FormatRate(double AValue, const char* AUnit);
// The disposition flags as " (default)" ... in the dump's order.
std::string DispositionText(int ADisposition);

} // namespace Mediora
