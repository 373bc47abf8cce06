// What the pack's own formats have in common. Those whose URL names a
// component of the pack (the frame, packet and wave input adapters, the
// frame and wave output adapters, the joiner): the URL read as an object
// number and leased from the object registry, the lease kept in the format's
// private data until the format closes, and the check that an output has
// exactly one stream of its kind. Every pack input format (those and the
// capture input): its class and format record, its registration, its
// streams, its callbacks that no exception leaves, and the channel count
// that a command line gives an audio input.
//
// Each format passes its kind and its name ("FrameInputAdapter",
// "QxJoiner", ...); the texts it logs are built from the name, so every
// format words its errors alike.
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Platform/Delegate.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxObjectRegistry.h"

namespace Mediora {

// Leases the object of kind AKind whose number is the whole URL of s. A URL
// that is not such a number logs "Could not parse <AName>: "<url>", it should
// be address of <AName>"; a number that names no live object of that kind
// (0 included) logs "Invalid <AName>". Both answer AVERROR(EINVAL) and leave
// ALease empty.
int LeaseUrlObject(AVFormatContext* s, TObjectKind AKind, const char* AName, TObjectLease& ALease);

// The object a format's URL names, held in the format's private data. That
// memory is zero-filled by the library and freed without a destructor, so
// this is a plain record: all zero holds nothing, and the format's close
// (read_close or deinit, which also run after a failed header) calls End.
template <typename T> struct TUrlObject {
  T* Object;
  TObjectLease* Lease;

  explicit operator bool() const { return Lease != nullptr; }
  T* operator->() const { return Object; }

  // LeaseUrlObject, kept on success.
  int Take(AVFormatContext* s, TObjectKind AKind, const char* AName)
  {
    TObjectLease lease;
    const int ret = LeaseUrlObject(s, AKind, AName, lease);
    if (ret >= 0) Keep(std::move(lease));
    return ret;
  }
  void Keep(TObjectLease&& ALease)
  {
    Lease = new TObjectLease(std::move(ALease));
    Object = Lease->As<T>();
  }
  // Lets go of the object; nothing when nothing is held.
  void End()
  {
    Object = nullptr;
    delete Lease;
    Lease = nullptr;
  }
};

// 0 when s has exactly one stream and it is of type AType. Otherwise logs
// "<muxer> muxer does not support more than one|any stream of type <type>."
// for the first stream too many or of another type, or "<muxer> muxer needs
// one <type> stream." when there is none, and answers AVERROR(EINVAL). The
// loaded libraries do not check this for a format outside themselves.
int CheckSingleStream(AVFormatContext* s, AVMediaType AType);

// ---- Input adapters -----------------------------------------------------------------

// What the packet and wave input adapters share: their entry in the object
// registry under the number their URL gives, the application's user data,
// and the header and close events, raised directly on the thread of the
// format's callback. A descendant passes itself (the address its URL names)
// and its kind, and calls EndRegistration first in its own destructor, so
// that an input still holding the adapter is waited for while it is whole.
class TPackInputAdapter : public TQxBaseComponent {
public:
  ~TPackInputAdapter() override;

  void* UserData() const { return FData; }
  void SetUserData(void* v) { FData = v; }

  TNotifyEvent OnReadHeader() const { return FOnReadHeader; }
  void SetOnReadHeader(const TNotifyEvent& v) { FOnReadHeader = v; }
  TNotifyEvent OnReadClose() const { return FOnReadClose; }
  void SetOnReadClose(const TNotifyEvent& v) { FOnReadClose = v; }

  // Called by the demuxer on its own thread.
  void ReadHeader();
  void ReadClose();

protected:
  TPackInputAdapter(TComponent* AOwner, const void* ASelf, TObjectKind AKind);
  // Leaves the registry once no input holds the adapter any more.
  void EndRegistration() { FRegistration.Release(); }

private:
  TObjectRegistration FRegistration;
  void* FData = nullptr;
  TNotifyEvent FOnReadHeader;
  TNotifyEvent FOnReadClose;
};

// ---- Pack input formats ---------------------------------------------------------

// The library calls read_close also after a failed read_header.
constexpr int CFormatInitCleanup = 1;

// The class of a pack format's private options. Its item name is the
// library's default one, installed by RegisterPackInputFormat.
constexpr AVClass PackFormatClass(const char* AName, const AVOption* AOptions, int AVersion = LIBAVUTIL_VERSION_INT,
                                  AVClassCategory ACategory = AV_CLASS_CATEGORY_NA)
{
  return AVClass{.class_name = AName,
                 .item_name = nullptr,
                 .option = AOptions,
                 .version = AVersion,
                 .log_level_offset_offset = 0,
                 .parent_log_context_offset = 0,
                 .category = ACategory,
                 .get_category = nullptr,
                 .query_ranges = nullptr,
                 .child_next = nullptr,
                 .child_class_iterate = nullptr};
}

using TReadHeader = int (*)(AVFormatContext*);
using TReadPacket = int (*)(AVFormatContext*, AVPacket*);
using TReadClose = int (*)(AVFormatContext*);
using TReadSeek = int (*)(AVFormatContext*, int, int64_t, int);

// The record of a pack input format: no file behind the URL, the close also
// after a failed header, nothing but the given callbacks.
constexpr AVInputFormat PackInputFormat(const char* AName, const char* ALongName, const AVClass* AClass,
                                        int APrivDataSize, TReadHeader AReadHeader, TReadPacket AReadPacket,
                                        TReadClose AReadClose, TReadSeek AReadSeek = nullptr)
{
  return AVInputFormat{
      .name = AName,
      .long_name = ALongName,
      .flags = AVFMT_NOFILE,
      .extensions = nullptr,
      .codec_tag = nullptr,
      .priv_class = AClass,
      .mime_type = nullptr,
      .raw_codec_id = 0,
      .priv_data_size = APrivDataSize,
      .flags_internal = CFormatInitCleanup,
      .read_probe = nullptr,
      .read_header = AReadHeader,
      .read_packet = AReadPacket,
      .read_close = AReadClose,
      .read_seek = AReadSeek,
      .read_timestamp = nullptr,
      .read_play = nullptr,
      .read_pause = nullptr,
      .read_seek2 = nullptr,
      .get_device_list = nullptr,
  };
}

// Installs the library's default item name in the format's class and adds
// the format to the pack's input-format registry (a second call adds
// nothing). avutil must be bound: the assertion names AUnit.
void RegisterPackInputFormat(AVClass& AClass, const AVInputFormat& AFormat, const char* AUnit);

// A new stream of s with microsecond timestamps; s is marked as needing no
// parsing and no probing (its streams are described in full). Nil when the
// library has no memory for it.
AVStream* NewPackStream(AVFormatContext* s);

// Where a handler of the application that a format or stream callback
// raised is reported: the engine sets it while it runs, and fails the task
// of the calling thread with the handler's text. Nil: the log line only.
inline std::atomic<void (*)(const char* AWhat, const std::string& AText)> HandlerFailureHook{nullptr};

inline void ReportHandlerFailure(const char* AWhat, const std::string& AText)
{
  if (auto hook = HandlerFailureHook.load()) hook(AWhat, AText);
}

// Runs a callback of a format: no exception leaves it. One is logged as
// "<AWhat>: <text>" (out of memory as "<AWhat>: out of memory", answered
// with AVERROR(ENOMEM)), reported with ReportHandlerFailure and answered
// with AVERROR_BUG; a packet being filled is emptied.
template <typename F> int GuardedCall(AVFormatContext* s, const char* AWhat, F&& AFn, AVPacket* APacket = nullptr)
{
  try {
    return AFn();
  } catch (const std::bad_alloc&) {
    if (APacket) Bound::av_packet_unref(APacket);
    Bound::av_log(s, AV_LOG_ERROR, "%s: out of memory\n", AWhat);
    return AVERROR(ENOMEM);
  } catch (const std::exception& e) {
    if (APacket) Bound::av_packet_unref(APacket);
    Bound::av_log(s, AV_LOG_ERROR, "%s: %s\n", AWhat, e.what());
    ReportHandlerFailure(AWhat, e.what());
    return AVERROR_BUG;
  } catch (...) {
    if (APacket) Bound::av_packet_unref(APacket);
    Bound::av_log(s, AV_LOG_ERROR, "%s: unknown exception\n", AWhat);
    ReportHandlerFailure(AWhat, "Unknown exception");
    return AVERROR_BUG;
  }
}

// The header callback of an input adapter's format, no exception leaving it
// (GuardedCall as AWhat): leases into AAdapter the adapter of kind AKind that
// the URL names (texts with AName), runs ASetUp, the format's own steps (0 or
// an error code), and when both succeed raises the adapter's header event.
template <typename T, typename F>
int AdapterReadHeader(AVFormatContext* s, const char* AWhat, TUrlObject<T>& AAdapter, TObjectKind AKind,
                      const char* AName, F&& ASetUp)
{
  return GuardedCall(s, AWhat, [&] {
    int ret = AAdapter.Take(s, AKind, AName);
    if (ret >= 0) ret = ASetUp();
    if (ret < 0) return ret;
    AAdapter->ReadHeader();
    return 0;
  });
}

// The close callback's part for an input adapter. The close also runs after a
// failed header, so only a leased adapter hears of it: its close event (no
// exception leaving it, GuardedCall as AWhat), then ALetGo (what the format
// takes back from the adapter, such as a record it attached), then the lease
// ends. The formats pass lambdas of their own units: an instantiation with
// such a type stays inside the library.
template <typename T, typename F>
void AdapterReadClose(AVFormatContext* s, const char* AWhat, TUrlObject<T>& AAdapter, F&& ALetGo)
{
  if (!AAdapter) return;
  GuardedCall(s, AWhat, [&AAdapter] {
    AAdapter->ReadClose();
    return 0;
  });
  ALetGo();
  AAdapter.End();
}

// The picture of a video input from its options: AFrameRate by the library's
// video-rate parser ("Could not parse framerate "<text>"." or "Invalid frame
// rate" when a term is 0), a non-empty AVideoSize into AWidth and AHeight
// ("Couldn't parse video size."; a size below 1 in either, also when none
// was given: "Invalid frame size"), APixelFormat by name, yuv420p when empty
// ("Unknown pixel format requested"). 0 or AVERROR(EINVAL).
int ParseVideoParams(AVFormatContext* s, const char* AFrameRate, const char* AVideoSize, const char* APixelFormat,
                     AVRational& ARate, int& AWidth, int& AHeight, AVPixelFormat& APixFmt);

// The channel count of an audio input: that of the layout text ALayout
// ("mono", "2C", ... as "-ac" and "-ch_layout" give it) when there is one,
// else AChannels as it stands. A layout the library cannot read logs
// "Invalid channel layout "<text>"" and answers AVERROR(EINVAL).
int ChannelsOfLayout(AVFormatContext* s, const char* ALayout, int& AChannels);

} // namespace Mediora
