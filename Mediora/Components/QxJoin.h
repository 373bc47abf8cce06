// The joiner: several files presented as one input with one video stream of
// a single picture size and pixel format and one PCM audio stream of a single
// channel count, sample rate and sample format, timestamps running on across
// the files.
//
// The application adds files (each opened by a decoder of its own), may set
// the wanted output, and opens the input format "qxjoin" with the joiner's
// address in decimal as its URL. The number is looked up in the object
// registry (kind okJoiner), never dereferenced; the input holds a lease on
// the joiner from its header until it is closed, so destroying the joiner
// waits for an input still reading it. While an input holds the joiner its
// settings and its file list refuse changes; Reset marks the input reset
// (its later reads fail) after the read in progress has ended.
//
// The format's routines run on the thread that reads the input; everything
// else belongs to the application's thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Components/QxDecode.h"
#include "Mediora/Runtime/QxObjectRegistry.h"

namespace Mediora {

struct TJoinReader;

// The joiner's read lock. A packet read holds it and may wait for the GUI
// thread meanwhile (a log line or a decoder event delivered there), so the
// GUI thread waits for it with LockServing, serving its queue, and an unlock
// wakes that wait.
class TJoinReadLock {
public:
  void lock() { FLock.lock(); }
  bool try_lock() { return FLock.try_lock(); }
  void unlock();
  // lock() for other threads; on the GUI thread a wait that runs the work
  // handed to the GUI thread until the lock is free.
  std::unique_lock<TJoinReadLock> LockServing();

private:
  std::mutex FLock;
  std::atomic<int> FServingWaits{0};   // waits of the GUI thread in LockServing (work it runs may wait again)
};

class TCustomJoiner : public TQxBaseComponent {
public:
  explicit TCustomJoiner(TComponent* AOwner);
  ~TCustomJoiner() override;

  // The index of the new file, or -1 with LastErrMsg set.
  int Add(const std::string& AFileName, const std::string& AOptions = "");
  void Reset();
  void Exchange(int AIndex1, int AIndex2);
  void Remove(int AIndex);
  int IndexOf(const TQxDecoder* AQxDecoder) const;

  int FileCount() const { return GetFileCount(); }
  int GetFileCount() const { return static_cast<int>(FDecoders.size()); }
  TQxDecoder* Files(int Index) const { return GetFiles(Index); }
  TQxDecoder* GetFiles(int Index) const;
  AVFormatContext* Handles(int Index) const { return GetHandles(Index); }
  AVFormatContext* GetHandles(int Index) const;

  // Microseconds; AV_NOPTS_VALUE when a file's duration is unknown.
  int64_t Duration() { return GetDuration(); }
  int64_t GetDuration();
  AVRational GetVideoFramteRate();
  bool HasAudio() const;
  bool HasVideo() const;

  bool DisableAudio() const { return FDisableAudio; }
  void SetDisableAudio(bool Value);
  bool DisableVideo() const { return FDisableVideo; }
  void SetDisableVideo(bool Value);
  int DesireVideoWidth() const { return FDesireVideoWidth; }
  void SetDesireVideoWidth(int Value);
  int DesireVideoHeight() const { return FDesireVideoHeight; }
  void SetDesireVideoHeight(int Value);
  AVPixelFormat DesireVideoFormat() const { return FDesireVideoFormat; }
  void SetDesireVideoFormat(AVPixelFormat Value);
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int Value);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int Value);
  AVSampleFormat DesireAudioSampleFormat() const { return FDesireAudioSampleFormat; }
  // Only u8, s16 and s32 (0, 1, 2).
  void SetDesireAudioSampleFormat(AVSampleFormat Value);
  bool KeepAspect() const { return FKeepAspect; }
  void SetKeepAspect(bool Value) { FKeepAspect = Value; }
  const std::string& PadColor() const { return FPadColor; }
  void SetPadColor(const std::string& Value);
  const std::string& LastErrMsg() const { return FLastErrMsg; }

  // Called by the format on the reading thread.
  bool Initilize();
  int ReadPacket(AVFormatContext* s, AVPacket* pkt);
  int ReadSeek(AVFormatContext* s, int stream_index, int64_t timestamp, int flags);

private:
  friend int joiner_read_header_locked(AVFormatContext*, TJoinReader*, TCustomJoiner*);
  friend int joiner_read_packet(AVFormatContext*, AVPacket*);
  friend int joiner_read_seek(AVFormatContext*, int, int64_t, int);
  friend int joiner_read_close(AVFormatContext*);

  void CheckUnlocked() const;
  void FreeDecoders();
  int64_t CurrentFileOffset();
  int LastIndex() const;
  // Opens file AIndex again; False with the reason in LastErrMsg.
  bool ReloadFile(int AIndex);
  bool ReopenFiles(int AFrom, int ATo);
  bool SeekFile(int AIndex, int64_t AOffset, int AFlags);
  int SeekFailed(int64_t ATimestamp);
  bool RewindForReader();
  int NewVideoPacket(AVPacket* pkt, int AIndex);
  int NewAudioPacket(AVPacket* pkt, int AIndex);

  TObjectRegistration FRegistration;
  std::vector<TQxDecoder*> FDecoders;
  int FDesireVideoWidth = 0;
  int FDesireVideoHeight = 0;
  AVPixelFormat FDesireVideoFormat = AV_PIX_FMT_NONE;
  int FDesireAudioChannels = 0;
  int FDesireAudioSampleRate = 0;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  std::string FLastErrMsg;
  std::atomic<int> FLocked{0};
  int FCurrentIndex = -1;
  bool FDisableAudio = false;
  bool FDisableVideo = false;
  bool FKeepAspect = true;
  std::string FPadColor = "violet";
  // The reader that holds the joiner; it, the file list and the reader's
  // reset mark change only under FReadLock, which a packet read holds.
  TJoinReader* FReader = nullptr;
  TJoinReadLock FReadLock;
};

class TQxJoiner : public TCustomJoiner {
public:
  using TCustomJoiner::TCustomJoiner;
};

// The filter text that turns a WxH picture of AFormat, rotated by ARotation
// degrees, into a ADWxADH picture of ADFormat; empty when nothing changes.
std::string BuildVideoFilters(int W, int H, AVPixelFormat AFormat, int DW, int DH, AVPixelFormat ADFormat,
                              bool AKeepAspect, const std::string& APadColor, double ARotation);

// Installs the library's default item name in the format's class and adds
// "qxjoin" to the pack's input-format registry. avutil must be bound.
void register_qxjoin();

} // namespace Mediora
