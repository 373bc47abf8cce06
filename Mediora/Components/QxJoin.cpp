/*
 * Presents a list of media files as one libavformat input named "qxjoin", with raw pictures and
 * PCM of a single size and format throughout. Opening the input leases the joiner named by the
 * URL, lets Initilize set up the conversion in each decoder, and locks the joiner until the input
 * closes or Reset runs. Packet reads then decode the current file, shift its timestamps by the
 * durations of the files before it, and step on when it ends. Demuxer calls and changes to the
 * file list exclude each other through FReadLock; the reader's reset flag tells it that its files
 * are gone.
 */
#include "Mediora/Components/QxJoin.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numbers>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxAdapterFormat.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {
using namespace Mediora::Bound;

const char* const SJoinerLocked = "QxJoiner is locked.";
const char* const SBadSampleFormat = "unsupported audio sample format, must be one of u8, s16 or s32";
const char* const SDefaultPadColor = "violet";

namespace {

// The wanted output's bounds (0 takes the first file's value): the
// largest picture side the scaler takes, the resampler's channel limit,
// and the highest rate whose bytes per second fit an int at that many
// channels of the widest sample.
constexpr int CMaxPictureSide = 16384;
constexpr int CMaxAudioChannels = 64;
// Works out to 2147483647 / 512 = 4194303. At that rate 64 channels of 8 bytes give 2147483136
// bytes per second, just under the int limit.
constexpr int CMaxAudioSampleRate = INT32_MAX / (CMaxAudioChannels * 8);

void CheckSetting(const char* AName, int AValue, int AMax)
{
  if (AValue < 0 || AValue > AMax)
    throw Exception(
        Format("%s: %d is out of range (0 to %d; 0 takes the first file's)", {std::string(AName), AValue, AMax}));
}

} // namespace

// The demuxer's private data, zero-filled by the library.
struct TJoinReader {
  const AVClass* av_class;
  // Holds the lease that keeps the joiner alive for this input. It is filled only once the header
  // has succeeded, so the other callbacks test it before touching the joiner.
  TUrlObject<TCustomJoiner> joiner;
  int reset;   // set under the joiner's read lock
  // Output stream numbers, -1 for a kind that has no stream; ReadPacket derives from them what to
  // decode.
  int video_index;
  int video_packet_size;
  int audio_index;
};

namespace {

// Exposes the decoder state that the joiner steers: the joiner rotates
// instead of the decoder and decides the filter chain's output format.
class TJoinedDecoder : public TQxDecoder {
public:
  using TQxDecoder::TQxDecoder;
  int Autorotate() const { return Fautorotate; }
  void SetAutorotate(int Value) { Fautorotate = Value; }
  void SetFilterVideoFormat(AVPixelFormat Value) { FFilterVideoFormat = Value; }
  void SetSeekIndex(int Value) { FSeekIndex = Value; }
  AVRational FrameRate() const { return FFrameRate; }
};

// The unchecked cast is valid because Add creates the decoders of the list as TJoinedDecoder. A
// decoder of another class put into the list would break it.
TJoinedDecoder* Joined(TQxDecoder* D) { return static_cast<TJoinedDecoder*>(D); }

void LogLine(TObject* Sender, TLogLevel ALevel, const std::string& AMsg)
{
  if (TQxLogWorker* w = QxLogger()) w->Log(Sender, ALevel, AMsg);
}

const char* PixFmtName(AVPixelFormat F)
{
  const char* n = av_get_pix_fmt_name(F);
  return n ? n : "none";
}

bool ColorParses(const std::string& AColor)
{
  uint8_t rgba[4];
  return av_parse_color(rgba, AColor.c_str(), -1, nullptr) >= 0;
}

// Rounded to the nearest integer, then made even toward zero.
int Even(double V)
{
  const int i = static_cast<int>(std::lround(V));
  return i / 2 * 2;
}

// Adds the durations of the first ACount files, so the same sum serves as the total length and as
// the start of a file in joined time. A count of 0 gives 0; one unknown duration among those files
// makes the result AV_NOPTS_VALUE, since a partial sum would place later packets too early.
int64_t SumDurations(const std::vector<TQxDecoder*>& ADecoders, int ACount)
{
  int64_t sum = 0;
  for (int i = 0; i < ACount; ++i) {
    const int64_t d = ADecoders[static_cast<size_t>(i)]->FileStreamInfo().Duration;
    if (d <= 0) return AV_NOPTS_VALUE;
    sum += d;
  }
  return sum;
}

// Moves a file's own timestamp into joined time: 0.5 s in a file that starts at 10 s gives
// 10500000. A packet without a timestamp gets the file's start, and an unknown start leaves the
// packet without one.
int64_t Shifted(int64_t AOffset, int64_t APTS)
{
  if (AOffset == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  return APTS == AV_NOPTS_VALUE ? AOffset : AOffset + APTS;
}

} // namespace

// Builds the chain that turns a WxH picture into exactly DWxDH: rotate first, then pad or scale,
// then convert the pixel format. Each step is appended with a closing comma, so steps can be left
// out freely. An empty result means that the picture already fits and no filter is needed.
std::string BuildVideoFilters(int W, int H, AVPixelFormat AFormat, int DW, int DH, AVPixelFormat ADFormat,
                              bool AKeepAspect, const std::string& APadColor, double ARotation)
{
  std::string text = ",";
  if (ARotation != 0) {
    const size_t before = text.size();
    if (std::fabs(ARotation - 90) < 1) text += "transpose=clock,";
    else if (std::fabs(ARotation - 180) < 1) text += "hflip,vflip,";
    else if (std::fabs(ARotation - 270) < 1) text += "transpose=cclock,";
    else if (std::fabs(ARotation) > 1) text += Format(InvariantFormatSettings(), "rotate=%.2f*PI/180,", {ARotation});
    // Later steps must see the size of the turned picture, so W and H change only if a rotation
    // was really added. At 90 degrees 1920x1080 becomes 1080x1920; an angle within one degree of 0
    // adds nothing and keeps the size.
    if (text.size() != before) {
      const double t = ARotation * std::numbers::pi / 180;
      const int w = std::abs(static_cast<int>(std::lround(W * std::cos(t) + H * std::sin(t))));
      const int h = std::abs(static_cast<int>(std::lround(H * std::cos(t) + W * std::sin(t))));
      W = w;
      H = h;
    }
  }
  if (W != DW || H != DH) {
    const std::string color = ColorParses(APadColor) ? APadColor : SDefaultPadColor;
    const std::string scaleTo = Format("scale=width=%d:height=%d,", {DW, DH});
    if (!AKeepAspect || H <= 0 || DH <= 0 || W <= 0 || DW <= 0) {
      text += scaleTo;
    } else {
      const double a = static_cast<double>(W) / H, d = static_cast<double>(DW) / DH;
      auto pad = [&](double pw, double ph, double x, double y) {
        return Format("pad=width=%d:height=%d:x=%d:y=%d:color=%s,", {Even(pw), Even(ph), Even(x), Even(y), color});
      };
      // A picture that fits inside the target is padded to the target's shape first and enlarged
      // afterwards. 640x480 for 1920x1080 is padded to 852x480 with the picture at x=106, then
      // scaled up.
      if (W <= DW && H <= DH) {
        if (a < d) text += pad(H * d, H, (d * H - W) / 2, 0);
        else if (a > d) text += pad(W, W / d, 0, (W / d - H) / 2);
        // If one side already equals the target's, padding alone has brought the other side to
        // size. With equal shapes no padding was added, and scaling does all the work.
        if (W < DW && H < DH) text += scaleTo;
      } else if (a < d) {
        const double sw = static_cast<double>(W) * DH / H;
        text += Format("scale=width=%d:height=%d,", {Even(sw), Even(DH)}) + pad(DW, DH, (DW - sw) / 2, 0);
      } else if (a > d) {
        const double sh = static_cast<double>(H) * DW / W;
        text += Format("scale=width=%d:height=%d,", {Even(DW), Even(sh)}) + pad(DW, DH, 0, (DH - sh) / 2);
      } else {
        text += scaleTo;
      }
    }
  }
  if (ADFormat != AFormat && ADFormat != AV_PIX_FMT_NONE) text += Format("format=pix_fmts=%s,", {PixFmtName(ADFormat)});
  if (text.size() <= 1) return "";
  // Drops the leading comma and the trailing one: ",hflip,vflip," becomes "hflip,vflip". A lone
  // comma means that no step was added and has returned above.
  return text.substr(1, text.size() - 2);
}

// ---- The component ----

TCustomJoiner::TCustomJoiner(TComponent* AOwner) : TQxBaseComponent(AOwner), FRegistration(this, TObjectKind::okJoiner)
{
  Reset();
}

// The GUI thread's wait ends on work for it or on an unlock. The wake is
// an empty piece of work rather than a signal, so that an unlock between the
// GUI thread's failed try and the start of its wait is not lost.
void TJoinReadLock::unlock()
{
  FLock.unlock();
  // LockServing raises this count before its first try, and that order lets the unlock after a
  // failed try see the waiter. With nobody waiting, the queue is spared an empty item per packet.
  if (FServingWaits.load() == 0) return;
  try {
    Queue([] {});
  } catch (...) {
    // The GUI thread's queue has shut down: nothing is served there any more.
  }
}

// Takes the lock without stalling work meant for the GUI thread. A reading thread may hold the
// lock while it waits for that thread to run something, and a plain lock here would then block
// both for good. Other threads simply block.
std::unique_lock<TJoinReadLock> TJoinReadLock::LockServing()
{
  if (!IsMainThread()) return std::unique_lock<TJoinReadLock>(*this);
  // Counts through a destructor, so the count also drops when work run by CheckSynchronize throws.
  // A count left too high would make each later unlock queue a needless wake.
  struct TWaiting {
    std::atomic<int>& Count;
    explicit TWaiting(std::atomic<int>& ACount) : Count(ACount) { ++Count; }
    ~TWaiting() { --Count; }
  } waiting(FServingWaits);
  std::unique_lock<TJoinReadLock> l(*this, std::defer_lock);
  while (!l.try_lock()) CheckSynchronize(std::numeric_limits<int>::max());
  return l;
}

TCustomJoiner::~TCustomJoiner()
{
  // Waits for an input that still holds the joiner, while it is whole.
  FRegistration.Release();
  Reset();
}

// Guards changes that would pull files or output settings from under an open reader. The flag is
// atomic because the header and close callbacks may set it on another thread.
void TCustomJoiner::CheckUnlocked() const
{
  if (FLocked.load() != 0) throw Exception(SJoinerLocked);
}

void TCustomJoiner::FreeDecoders()
{
  for (TQxDecoder* d : FDecoders) delete d;
  FDecoders.clear();
}

// Opens a file and appends it; the result is its index, or -1 with the reason in LastErrMsg.
int TCustomJoiner::Add(const std::string& AFileName, const std::string& AOptions)
{
  if (FLocked.load() != 0) {
    FLastErrMsg = SJoinerLocked;
    return -1;
  }
  TJoinedDecoder* d = nullptr;
  try {
    d = new TJoinedDecoder(nullptr);
    // Opening happens before the lock is taken: no one else knows this decoder yet, and a slow
    // open need not hold up another thread.
    if (!d->LoadFile(AFileName, AOptions)) {
      FLastErrMsg = d->LastErrMsg();
      delete d;
      return -1;
    }
    const auto l = FReadLock.LockServing();
    FDecoders.push_back(d);
    const int index = static_cast<int>(FDecoders.size()) - 1;
    d->SetName(Name() + "_" + std::to_string(index));
    FLastErrMsg.clear();
    return index;
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    delete d;
    return -1;
  }
}

// Unlike the other changes, this one is allowed while a reader is open. The lock lets a running
// read finish before the decoders are freed, and the flag makes the reader's next read or seek
// fail with an error instead of using them.
void TCustomJoiner::Reset()
{
  const auto l = FReadLock.LockServing();
  if (FReader) FReader->reset = 1;
  FReader = nullptr;
  // A negative index also tells RewindForReader that no reader has used the files.
  FCurrentIndex = -1;
  FLocked.store(0);
  FreeDecoders();
  FDesireVideoWidth = FDesireVideoHeight = 0;
  FDesireAudioChannels = FDesireAudioSampleRate = 0;
  FDesireVideoFormat = AV_PIX_FMT_NONE;
  // The sample format has no "take the first file's" value, so it starts at s16 while the other
  // wanted values start at 0 or none.
  FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
}

void TCustomJoiner::Exchange(int AIndex1, int AIndex2)
{
  CheckUnlocked();
  // Called only for their bounds checks, which throw before the lock is taken or anything is
  // swapped.
  GetFiles(AIndex1);
  GetFiles(AIndex2);
  const auto l = FReadLock.LockServing();
  std::swap(FDecoders[static_cast<size_t>(AIndex1)], FDecoders[static_cast<size_t>(AIndex2)]);
}

void TCustomJoiner::Remove(int AIndex)
{
  CheckUnlocked();
  TQxDecoder* d = GetFiles(AIndex);
  {
    const auto l = FReadLock.LockServing();
    FDecoders.erase(FDecoders.begin() + AIndex);
  }
  // Deleted after the lock is released, so that closing the file does not make others wait.
  delete d;
}

int TCustomJoiner::IndexOf(const TQxDecoder* AQxDecoder) const
{
  for (size_t i = 0; i < FDecoders.size(); ++i)
    if (FDecoders[i] == AQxDecoder) return static_cast<int>(i);
  return -1;
}

TQxDecoder* TCustomJoiner::GetFiles(int Index) const
{
  if (Index < 0 || Index >= GetFileCount()) throw Exception("List index out of bounds (%d)", {Index});
  return FDecoders[static_cast<size_t>(Index)];
}

AVFormatContext* TCustomJoiner::GetHandles(int Index) const { return GetFiles(Index)->FileHandle(); }

int64_t TCustomJoiner::GetDuration() { return SumDurations(FDecoders, GetFileCount()); }

// The first file with video sets the rate declared for the whole joined stream; without video the
// answer is 30/1.
AVRational TCustomJoiner::GetVideoFramteRate()
{
  for (TQxDecoder* d : FDecoders)
    if (d->VideoStreamCount() > 0) return d->FirstVideoStreamInfo().FrameRate;
  return AVRational{30, 1};
}

bool TCustomJoiner::HasAudio() const
{
  for (TQxDecoder* d : FDecoders)
    if (d->AudioStreamCount() > 0) return true;
  return false;
}

bool TCustomJoiner::HasVideo() const
{
  for (TQxDecoder* d : FDecoders)
    if (d->VideoStreamCount() > 0) return true;
  return false;
}

void TCustomJoiner::SetDisableAudio(bool Value)
{
  CheckUnlocked();
  FDisableAudio = Value;
}

void TCustomJoiner::SetDisableVideo(bool Value)
{
  CheckUnlocked();
  FDisableVideo = Value;
}

void TCustomJoiner::SetDesireVideoWidth(int Value)
{
  CheckUnlocked();
  CheckSetting("DesireVideoWidth", Value, CMaxPictureSide);
  FDesireVideoWidth = Value;
}

void TCustomJoiner::SetDesireVideoHeight(int Value)
{
  CheckUnlocked();
  CheckSetting("DesireVideoHeight", Value, CMaxPictureSide);
  FDesireVideoHeight = Value;
}

void TCustomJoiner::SetDesireVideoFormat(AVPixelFormat Value)
{
  CheckUnlocked();
  FDesireVideoFormat = Value;
}

void TCustomJoiner::SetDesireAudioChannels(int Value)
{
  CheckUnlocked();
  CheckSetting("DesireAudioChannels", Value, CMaxAudioChannels);
  FDesireAudioChannels = Value;
}

void TCustomJoiner::SetDesireAudioSampleRate(int Value)
{
  CheckUnlocked();
  CheckSetting("DesireAudioSampleRate", Value, CMaxAudioSampleRate);
  FDesireAudioSampleRate = Value;
}

// Accepts just the interleaved formats for which NewAudioStream has a PCM codec; planar ones are
// refused.
void TCustomJoiner::SetDesireAudioSampleFormat(AVSampleFormat Value)
{
  CheckUnlocked();
  if (Value != AV_SAMPLE_FMT_U8 && Value != AV_SAMPLE_FMT_S16 && Value != AV_SAMPLE_FMT_S32)
    throw Exception(SBadSampleFormat);
  FDesireAudioSampleFormat = Value;
}

void TCustomJoiner::SetPadColor(const std::string& Value)
{
  if (Value.empty()) {
    FPadColor = SDefaultPadColor;
    return;
  }
  TCLocaleScope c;
  // While av_parse_color is unavailable the text is stored unchecked. BuildVideoFilters tests the
  // colour again and falls back to the default if it does not parse.
  if (av_parse_color && !ColorParses(Value))
    throw Exception("Invalid 0xRRGGBB[AA] color string: '%s'", {Value});
  FPadColor = Value;
}

// Works in two passes, because the chains of the second need the final output values from the
// first. False, with the reason in LastErrMsg, when the joiner is locked or empty.
bool TCustomJoiner::Initilize()
{
  if (FLocked.load() != 0) {
    FLastErrMsg = SJoinerLocked;
    return false;
  }
  if (FDecoders.empty()) {
    FLastErrMsg = "QxJoiner is empty.";
    return false;
  }
  for (TQxDecoder* d : FDecoders) {
    if (d->VideoStreamCount() > 0) {
      const TVideoStreamInfo v = d->FirstVideoStreamInfo();
      // Each unset value is filled on its own from the first file with video. A wanted width of
      // 1280 alone, with a first file of 1920x1080, gives 1280x1080. Filled values stay in place
      // until a setter or Reset changes them.
      if (FDesireVideoWidth < 1) FDesireVideoWidth = v.Width;
      if (FDesireVideoHeight < 1) FDesireVideoHeight = v.Height;
      if (FDesireVideoFormat == AV_PIX_FMT_NONE) FDesireVideoFormat = v.PixFmt;
    }
    if (d->AudioStreamCount() > 0) {
      const TAudioStreamInfo a = d->FirstAudioStreamInfo();
      if (FDesireAudioChannels < 1) FDesireAudioChannels = a.Channels;
      if (FDesireAudioSampleRate < 1) FDesireAudioSampleRate = a.SampleRate;
    }
  }
  for (TQxDecoder* d : FDecoders) {
    TJoinedDecoder* j = Joined(d);
    if (d->VideoStreamCount() > 0) {
      const TVideoStreamInfo v = d->FirstVideoStreamInfo();
      double rotation = 0;
      // The rotation is taken over only while the decoder would still apply it itself; leaving
      // both active would turn the picture twice. As this switches the decoder's part off, a later
      // run finds a rotation only after the file has been reloaded.
      if (j->Autorotate() != 0) {
        j->SetAutorotate(0);
        rotation = v.Rotation;
      }
      const std::string filters = BuildVideoFilters(v.Width, v.Height, v.PixFmt, FDesireVideoWidth, FDesireVideoHeight,
                                                    FDesireVideoFormat, FKeepAspect, FPadColor, rotation);
      if (!filters.empty()) {
        d->SetVideoFilters(filters);
        LogLine(this, llInfo,
                Format("%s will change frame from %dx%d@%s to %dx%d@%s",
                       {d->FileName(), v.Width, v.Height, PixFmtName(v.PixFmt), FDesireVideoWidth, FDesireVideoHeight,
                        PixFmtName(FDesireVideoFormat)}));
        LogLine(this, llVerbose, Format("%s will apply video filter: %s", {d->FileName(), filters}));
      }
      j->SetFilterVideoFormat(FDesireVideoFormat);
    }
    if (d->AudioStreamCount() > 0) {
      d->SetDesireAudioChannels(FDesireAudioChannels);
      d->SetDesireAudioSampleRate(FDesireAudioSampleRate);
      d->SetDesireAudioSampleFormat(FDesireAudioSampleFormat);
    }
  }
  return true;
}

int64_t TCustomJoiner::CurrentFileOffset() { return SumDurations(FDecoders, FCurrentIndex); }

// Copies the current decoder's picture into a packet of the fixed size computed in the header. The
// packet is zeroed first, so bytes beyond the picture have a defined value.
int TCustomJoiner::NewVideoPacket(AVPacket* pkt, int AIndex)
{
  TJoinedDecoder* d = Joined(FDecoders[static_cast<size_t>(FCurrentIndex)]);
  if (av_new_packet(pkt, FReader->video_packet_size) < 0) return AVERROR(ENOMEM);
  std::memset(pkt->data, 0, static_cast<size_t>(pkt->size));
  const TFrameInfo& f = d->FrameInfo();
  // A picture that did not come out of its chain at the wanted size and
  // format stays blank rather than being read past its buffer.
  if (f.Width == FDesireVideoWidth && f.Height == FDesireVideoHeight && f.PixFmt == FDesireVideoFormat && f.Buffer) {
    const int bytes = av_image_get_buffer_size(FDesireVideoFormat, FDesireVideoWidth, FDesireVideoHeight, 1);
    // The smallest of the three sizes bounds the copy, so neither the decoder's buffer nor the
    // packet is overrun.
    if (bytes > 0) std::memcpy(pkt->data, f.Buffer, static_cast<size_t>(std::min({bytes, f.Size, pkt->size})));
  } else {
    LogLine(this, llWarning,
            Format("%s gave a %dx%d@%s picture, left blank", {d->FileName(), f.Width, f.Height, PixFmtName(f.PixFmt)}));
  }
  pkt->pts = pkt->dts = Shifted(CurrentFileOffset(), f.PTS);
  // Taken from this file's own rate, which may differ from the one declared for the joined stream.
  pkt->duration = GetFrameInterval(d->FrameRate());
  pkt->stream_index = AIndex;
  return pkt->size;
}

int TCustomJoiner::NewAudioPacket(AVPacket* pkt, int AIndex)
{
  const TWaveInfo& w = FDecoders[static_cast<size_t>(FCurrentIndex)]->WaveInfo();
  if (av_new_packet(pkt, w.Size) < 0) return AVERROR(ENOMEM);
  // An empty block still makes a packet, but its buffer pointer is not touched.
  if (w.Size > 0) std::memcpy(pkt->data, w.Buffer, static_cast<size_t>(w.Size));
  pkt->pts = pkt->dts = Shifted(CurrentFileOffset(), w.PTS);
  pkt->duration = w.Duration;
  pkt->stream_index = AIndex;
  return pkt->size;
}

// The files read as one input: the end of a file goes on to the next one
// within the same read, so the reader sees only packets and the real end.
int TCustomJoiner::ReadPacket(AVFormatContext*, AVPacket* pkt)
{
  if (FCurrentIndex < 0) return AVERROR(EIO);
  // A disabled kind has no stream, so it is not decoded at all.
  const bool video = FReader->video_index >= 0, audio = FReader->audio_index >= 0;
  const TDecodeType what = video && audio ? TDecodeType::dtBoth : video ? TDecodeType::dtVideo : TDecodeType::dtAudio;
  while (FCurrentIndex < GetFileCount()) {
    TQxDecoder* d = FDecoders[static_cast<size_t>(FCurrentIndex)];
    // A result of a kind without a stream is dropped and the loop decodes again.
    switch (d->Decode(what)) {
      case TDecodeResult::drVideo:
        if (video) return NewVideoPacket(pkt, FReader->video_index);
        break;
      case TDecodeResult::drAudio:
        if (audio) return NewAudioPacket(pkt, FReader->audio_index);
        break;
      case TDecodeResult::drError:
        FLastErrMsg = d->LastErrMsg();
        // A file that fails before its end is skipped; the log says why.
        if (!d->Eof()) LogLine(this, llError, Format("QxJoiner skips %s: %s", {d->FileName(), FLastErrMsg}));
        // Packets of the next file start at the sum of the full durations before it, even after a
        // skip. If a 10 s file fails at 4 s, the next one still starts at 10 s, leaving a gap.
        ++FCurrentIndex;
        break;
    }
  }
  // The index now equals the file count and stays there, so further reads report the end again
  // until a seek moves it back.
  return AVERROR_EOF;
}

// The last file that reading has reached; those behind it are still at their start and need no
// reopening. After the end the index is one past the list and is brought back to the last file.
// Negative when nothing is being read.
int TCustomJoiner::LastIndex() const
{
  return FCurrentIndex < GetFileCount() ? FCurrentIndex : GetFileCount() - 1;
}

bool TCustomJoiner::ReloadFile(int AIndex)
{
  TQxDecoder* d = FDecoders[static_cast<size_t>(AIndex)];
  // Taken before the reload, so the message can name the file whatever a failed reopen leaves in
  // the decoder.
  const std::string name = d->FileName();
  if (d->ReloadFile()) return true;
  FLastErrMsg = Format("QxJoiner could not reopen %s: %s", {name, d->LastErrMsg()});
  return false;
}

// A reopened decoder turns autorotation on again; the joiner's chain
// already rotates, so it is switched off once more. False, with the reason
// in LastErrMsg, when a file does not open again.
bool TCustomJoiner::ReopenFiles(int AFrom, int ATo)
{
  for (int i = AFrom; i <= ATo; ++i) {
    if (!ReloadFile(i)) return false;
    TJoinedDecoder* d = Joined(FDecoders[static_cast<size_t>(i)]);
    d->SetAutorotate(0);
    if (d->VideoStreamCount() > 0) d->SetFilterVideoFormat(FDesireVideoFormat);
  }
  return true;
}

// Seeks file AIndex to AOffset microseconds from its start, in the
// container's time base as the file alone would be seeked.
bool TCustomJoiner::SeekFile(int AIndex, int64_t AOffset, int AFlags)
{
  TJoinedDecoder* d = Joined(FDecoders[static_cast<size_t>(AIndex)]);
  d->SetSeekIndex(-1);
  if (d->Seek(AOffset, IntToSeekFlags(AFlags))) return true;
  FLastErrMsg = Format("QxJoiner could not seek to %0.3f seconds in %s: %s",
                       {AOffset / 1000000.0, d->FileName(), d->LastErrMsg()});
  return false;
}

int TCustomJoiner::SeekFailed(int64_t ATimestamp)
{
  LogLine(this, llError,
          Format("%s (seek to %0.3f seconds of the joined files)", {FLastErrMsg, ATimestamp / 1000000.0}));
  return AVERROR(EIO);
}

// Finds the file that covers the joined time, positions it, and returns the files after it that
// were already read to their start, since ReadPacket will run into them again. The current index
// moves only after success.
int TCustomJoiner::ReadSeek(AVFormatContext*, int, int64_t timestamp, int flags)
{
  const int last = LastIndex();
  if (last < 0) return -1;
  if (timestamp <= 0) {
    if (!ReopenFiles(0, last)) return SeekFailed(timestamp);
    FCurrentIndex = 0;
    return 0;
  }
  int64_t end = 0;
  for (int i = 0; i < GetFileCount(); ++i) {
    TQxDecoder* d = FDecoders[static_cast<size_t>(i)];
    const int64_t duration = d->FileStreamInfo().Duration;
    // Without the length of every file up to the target, the target's place cannot be computed, so
    // the seek fails. Files behind the target are not examined.
    if (duration <= 0) {
      FLastErrMsg = Format("unable to seek in %s", {d->FileName()});
      return SeekFailed(timestamp);
    }
    const int64_t start = end;
    end += duration;
    if (timestamp >= end) continue;
    const int64_t p = timestamp - start;
    // With files of 10, 20 and 30 s, a seek to 15 s gives file 1 and an offset of 5 s. Exactly 10
    // s gives file 1 at offset 0, which reopens it instead of seeking. When no later file has been
    // read, the range to reopen is empty.
    const bool ok = p <= 0 ? ReopenFiles(i, std::max(i, last)) : SeekFile(i, p, flags) && ReopenFiles(i + 1, last);
    if (!ok) return SeekFailed(timestamp);
    FCurrentIndex = i;
    return 0;
  }
  FCurrentIndex = GetFileCount() - 1;
  return SeekFile(FCurrentIndex, timestamp, flags) ? 0 : SeekFailed(timestamp);
}

// A reader after another one gets every file as freshly opened: the files
// are where the last reader left them, each with its rotation already
// taken over by the joiner.
bool TCustomJoiner::RewindForReader()
{
  // Nothing has been read since construction or Reset, so the files are still as Add opened them.
  if (FCurrentIndex < 0) return true;
  for (int i = 0; i < GetFileCount(); ++i)
    if (!ReloadFile(i)) return false;
  return true;
}

// ---- The format ----

namespace {

TJoinReader* ReaderOf(AVFormatContext* s) { return static_cast<TJoinReader*>(s->priv_data); }

// Holds only the terminating entry: the format has no options of its own.
const AVOption GJoinOptions[] = {
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

AVClass GJoinClass = PackFormatClass("QxJoinFormat", GJoinOptions, 0x3D0165);

int NewVideoStream(AVFormatContext* s, TJoinReader* r, TCustomJoiner* j)
{
  AVStream* st = NewPackStream(s);
  if (!st) return AVERROR(ENOMEM);
  r->video_index = st->index;
  const AVRational rate = j->GetVideoFramteRate();
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->width = j->DesireVideoWidth();
  par->height = j->DesireVideoHeight();
  par->format = j->DesireVideoFormat();
  // The factor from av_q2d makes this a floating-point product, so large pictures do not overflow
  // an int. A packet of 3000000 bytes at 25 frames per second gives 600000000 bits per second.
  par->bit_rate = std::llround(r->video_packet_size * av_q2d(rate) * 8);
  s->bit_rate += par->bit_rate;
  st->r_frame_rate = st->avg_frame_rate = rate;
  av_log(s, AV_LOG_INFO, "ready for reading %ix%i video frames\n", par->width, par->height);
  return 0;
}

int NewAudioStream(AVFormatContext* s, TJoinReader* r, TCustomJoiner* j)
{
  // The codec is settled before the stream is created, so an unsupported format adds no stream.
  AVCodecID codec = AV_CODEC_ID_NONE;
  switch (j->DesireAudioSampleFormat()) {
    case AV_SAMPLE_FMT_U8: codec = AV_CODEC_ID_PCM_U8; break;
    case AV_SAMPLE_FMT_S16: codec = AV_CODEC_ID_PCM_S16LE; break;
    case AV_SAMPLE_FMT_S32: codec = AV_CODEC_ID_PCM_S32LE; break;
    default:
      av_log(s, AV_LOG_ERROR, "%s\n", SBadSampleFormat);
      return AVERROR(EINVAL);
  }
  AVStream* st = NewPackStream(s);
  if (!st) return AVERROR(ENOMEM);
  r->audio_index = st->index;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = codec;
  // Only the number of channels is known here, not which speaker each belongs to.
  par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  par->ch_layout.nb_channels = j->DesireAudioChannels();
  par->sample_rate = j->DesireAudioSampleRate();
  par->format = j->DesireAudioSampleFormat();
  // Widened to 64 bits before multiplying, as the settings allow products beyond an int. Two bytes
  // at 44100 Hz in stereo give 1411200 bits per second.
  par->bit_rate = static_cast<int64_t>(av_get_bytes_per_sample(j->DesireAudioSampleFormat())) * par->sample_rate *
                  par->ch_layout.nb_channels * 8;
  s->bit_rate += par->bit_rate;
  av_log(s, AV_LOG_INFO, "ready for reading audio frames\n");
  return 0;
}

int Refuse(AVFormatContext* s, const char* AText)
{
  av_log(s, AV_LOG_ERROR, "%s\n", AText);
  return AVERROR(EINVAL);
}

int ReaderWasReset(AVFormatContext* s)
{
  av_log(s, AV_LOG_ERROR, "QxJoiner has been reset.\n");
  return AVERROR(EIO);
}

} // namespace

int joiner_read_header_locked(AVFormatContext* s, TJoinReader* r, TCustomJoiner* j)
{
  std::lock_guard<TJoinReadLock> l(j->FReadLock);
  // Comes before the rewind, which would otherwise reload files that another reader is in the
  // middle of.
  if (j->FLocked.load() != 0) return Refuse(s, SJoinerLocked);
  if (j->FDecoders.empty()) return Refuse(s, "QxJoiner is empty.");
  if (!j->RewindForReader()) {
    av_log(s, AV_LOG_ERROR, "%s\n", j->FLastErrMsg.c_str());
    return Refuse(s, "QxJoiner is not ready.");
  }
  // Must follow the rewind, which restores each file's rotation for Initilize to take over, and
  // must precede the locking below, because Initilize refuses a locked joiner.
  if (!j->Initilize()) return Refuse(s, "QxJoiner is not ready.");
  r->video_index = r->audio_index = -1;
  if (j->HasVideo() && !j->FDisableVideo) {
    r->video_packet_size = avpicture_get_size(j->FDesireVideoFormat, j->FDesireVideoWidth, j->FDesireVideoHeight, 1024);
    if (r->video_packet_size < 0) return r->video_packet_size;
    const int ret = NewVideoStream(s, r, j);
    if (ret < 0) return ret;
  }
  if (j->HasAudio() && !j->FDisableAudio) {
    const int ret = NewAudioStream(s, r, j);
    if (ret < 0) return ret;
  }
  if (s->nb_streams == 0) return Refuse(s, "no video/audio");
  // AV_NOPTS_VALUE if one file's duration is unknown, which libavformat takes as an unknown
  // length.
  s->duration = j->GetDuration();
  j->FCurrentIndex = 0;
  // The joiner is locked and tied to this reader only after the last step that can fail, so a
  // refused header leaves it open to changes.
  j->FLocked.store(1);
  j->FReader = r;
  r->reset = 0;
  return 0;
}

namespace {

int joiner_read_header(AVFormatContext* s)
{
  TJoinReader* r = ReaderOf(s);
  TObjectLease lease;
  int ret = LeaseUrlObject(s, TObjectKind::okJoiner, "QxJoiner", lease);
  if (ret < 0) return ret;
  return GuardedCall(s, "QxJoiner header", [s, r, &lease] {
    const int ret = joiner_read_header_locked(s, r, lease.As<TCustomJoiner>());
    if (ret < 0) return ret;
    // On failure the lease stays in the local variable and ends with this function; the close
    // callback then finds no joiner and leaves it alone.
    r->joiner.Keep(std::move(lease));
    return 0;
  });
}

} // namespace

int joiner_read_packet(AVFormatContext* s, AVPacket* pkt)
{
  TJoinReader* r = ReaderOf(s);
  if (!r->joiner) return ReaderWasReset(s);
  return GuardedCall(s, "QxJoiner read", [s, r, pkt] {
    std::lock_guard<TJoinReadLock> l(r->joiner->FReadLock);
    // Read under the lock because Reset sets it there: a reader that waited for a running Reset
    // sees the flag before it touches freed decoders.
    if (r->reset) return ReaderWasReset(s);
    return r->joiner->ReadPacket(s, pkt);
  }, pkt);
}

// Takes the timestamp as microseconds of joined time whichever stream is named, because a seek
// moves both streams together.
int joiner_read_seek(AVFormatContext* s, int stream_index, int64_t timestamp, int flags)
{
  TJoinReader* r = ReaderOf(s);
  if (!r->joiner) return ReaderWasReset(s);
  if (flags & AVSEEK_FLAG_BYTE) return Refuse(s, "QxJoiner doesn't support seeking in bytes");
  if (flags & AVSEEK_FLAG_FRAME) return Refuse(s, "QxJoiner doesn't support seeking in frames");
  return GuardedCall(s, "QxJoiner seek", [s, r, stream_index, timestamp, flags] {
    std::lock_guard<TJoinReadLock> l(r->joiner->FReadLock);
    if (r->reset) return ReaderWasReset(s);
    return r->joiner->ReadSeek(s, stream_index, timestamp, flags);
  });
}

// Also runs after a failed header; only a leased joiner hears of it.
int joiner_read_close(AVFormatContext* s)
{
  TJoinReader* r = ReaderOf(s);
  if (!r->joiner) return 0;
  {
    std::lock_guard<TJoinReadLock> l(r->joiner->FReadLock);
    // After a Reset the joiner may already serve another reader, so only the reader it still
    // points to may unlock it.
    if (!r->reset && r->joiner->FReader == r) {
      r->joiner->FLocked.store(0);
      r->joiner->FReader = nullptr;
    }
  }
  // Ends the lease after the guard has released FReadLock. The joiner's destructor waits for this
  // lease, so ending it sooner could destroy the lock while it is held.
  r->joiner.End();
  return 0;
}

namespace {

// The size given here makes the library allocate the private data that ReaderOf casts to
// TJoinReader.
const AVInputFormat GJoinInput = PackInputFormat("qxjoin", "QxJoiner", &GJoinClass, sizeof(TJoinReader),
                                                  joiner_read_header, joiner_read_packet, joiner_read_close,
                                                  joiner_read_seek);

} // namespace

void register_qxjoin()
{
  RegisterPackInputFormat(GJoinClass, GJoinInput, "QxJoin");
}

} // namespace Mediora
