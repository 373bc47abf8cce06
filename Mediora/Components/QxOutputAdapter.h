// What the frame and wave output adapters share: the component (its user
// data, its header, packet and close events, and the record an output
// attaches while it uses the adapter) and the output format's callbacks
// (the single-stream check, the lease on the adapter that the URL names,
// one event per packet, the lease given back when the output closes).
//
// Each adapter names the record type (TOutputFrameInfo, TOutputWaveInfo) and
// gives its own names to the packet event and the record; each format passes
// its traits (adapter, record, object kind, media type, names and how the
// record is filled from the stream) to TOutputAdapterMuxer.
#pragma once

#include <atomic>
#include <exception>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Runtime/QxAdapterFormat.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxObjectRegistry.h"

namespace Mediora {

template <typename TTraits> struct TOutputAdapterMuxer;

template <typename TInfo> class TOutputAdapter : public TQxBaseComponent {
public:
  using TWritePacketEvent = TDelegate<void(TObject* Sender, TInfo* AInfo)>;

  void* UserData() const { return FData; }
  void SetUserData(void* v) { FData = v; }

  TNotifyEvent OnWriteHeader() const { return FOnWriteHeader; }
  void SetOnWriteHeader(const TNotifyEvent& v) { FOnWriteHeader = v; }
  TNotifyEvent OnWriteClose() const { return FOnWriteClose; }
  void SetOnWriteClose(const TNotifyEvent& v) { FOnWriteClose = v; }

  // Called by the muxer; each raises its event when assigned, on the
  // calling thread.
  void WriteHeader()
  {
    if (FOnWriteHeader.Assigned()) FOnWriteHeader(this);
  }
  void WriteClose()
  {
    if (FOnWriteClose.Assigned()) FOnWriteClose(this);
  }

protected:
  TOutputAdapter(TComponent* AOwner, TObjectKind AKind) : TQxBaseComponent(AOwner), FRegistration(this, AKind) {}

  // Waits for an output that still holds the adapter, then drops the
  // events; the adapter's destructor calls it first, while it is whole.
  void EndOutputs()
  {
    FRegistration.Release();
    FOnWriteHeader = nullptr;
    FOnWritePacket = nullptr;
    FOnWriteClose = nullptr;
  }

  TInfo* Info() const { return FInfo.load(); }
  // The muxer's hold on the record: set at the header, cleared when that
  // output lets go (only while it still points at that output's record).
  void AttachInfo(TInfo* AInfo) { FInfo.store(AInfo); }
  void DetachInfo(TInfo* AInfo) { FInfo.compare_exchange_strong(AInfo, nullptr); }
  void WritePacket(TInfo* AInfo)
  {
    if (FOnWritePacket.Assigned()) FOnWritePacket(this, AInfo);
  }

  TWritePacketEvent FOnWritePacket;

private:
  template <typename TTraits> friend struct TOutputAdapterMuxer;

  TObjectRegistration FRegistration;
  void* FData = nullptr;
  std::atomic<TInfo*> FInfo{nullptr};
  TNotifyEvent FOnWriteHeader;
  TNotifyEvent FOnWriteClose;
};

// Logs "<AName> <AStage>: <AWhat>" on s at error level; AVERROR(EIO).
int OutputAdapterFailed(AVFormatContext* s, const char* AName, const char* AStage, const char* AWhat);

// The output format callbacks of one adapter. TTraits gives TAdapter and
// TInfo, Kind (the object kind), MediaType (the one stream's), Name (the
// adapter's, as in its texts), PacketStage (the word of a failed packet's
// text) and MakeInfo (the record for the header, from the stream).
template <typename TTraits> struct TOutputAdapterMuxer {
  using TAdapter = typename TTraits::TAdapter;
  using TInfo = typename TTraits::TInfo;
  using TBase = TOutputAdapter<TInfo>;

  // The muxer's private data: the record handed to the events first, then
  // the adapter and the lease that keeps it alive while the output uses it.
  struct TPrivate {
    TInfo info;
    TUrlObject<TAdapter> adapter;
  };

  static TPrivate* PrivOf(AVFormatContext* s) { return static_cast<TPrivate*>(s->priv_data); }
  static TBase* Adapter(TPrivate* priv) { return priv->adapter.Object; }

  static int write_header(AVFormatContext* s)
  {
    try {
      int ret = CheckSingleStream(s, TTraits::MediaType);
      if (ret < 0) return ret;
      TPrivate* priv = PrivOf(s);
      ret = priv->adapter.Take(s, TTraits::Kind, TTraits::Name);
      if (ret < 0) return ret;
      priv->info = TTraits::MakeInfo(s);
      Adapter(priv)->AttachInfo(&priv->info);
      Adapter(priv)->WriteHeader();
      return 0;
    } catch (const std::exception& e) {
      return OutputAdapterFailed(s, TTraits::Name, "header", e.what());
    } catch (...) {
      return OutputAdapterFailed(s, TTraits::Name, "header", "Unknown exception");
    }
  }

  static int write_packet(AVFormatContext* s, AVPacket* pkt)
  {
    TPrivate* priv = PrivOf(s);
    try {
      ++priv->info.FrameNumber;
      priv->info.Packet = pkt;
      Adapter(priv)->WritePacket(&priv->info);
      priv->info.Packet = nullptr;
      return 0;
    } catch (const std::exception& e) {
      priv->info.Packet = nullptr;
      return OutputAdapterFailed(s, TTraits::Name, TTraits::PacketStage, e.what());
    } catch (...) {
      priv->info.Packet = nullptr;
      return OutputAdapterFailed(s, TTraits::Name, TTraits::PacketStage, "Unknown exception");
    }
  }

  static int write_trailer(AVFormatContext* s)
  {
    try {
      Adapter(PrivOf(s))->WriteClose();
      return 0;
    } catch (const std::exception& e) {
      return OutputAdapterFailed(s, TTraits::Name, "close", e.what());
    } catch (...) {
      return OutputAdapterFailed(s, TTraits::Name, "close", "Unknown exception");
    }
  }

  // Runs once after a successful set-up, when the output closes: at the
  // trailer, or when the context is freed (after a failed header or without
  // a trailer). Lets go of the adapter.
  static void deinit(AVFormatContext* s)
  {
    TPrivate* priv = PrivOf(s);
    if (!priv || !priv->adapter) return;
    Adapter(priv)->DetachInfo(&priv->info);
    priv->adapter.End();
  }

  // A format of the adapter: no file, no timestamps, these callbacks.
  static constexpr AVOutputFormat Format(const char* AName, const char* ALongName, const char* AMime,
                                         const char* AExtensions, AVCodecID AAudioCodec, AVCodecID AVideoCodec)
  {
    return AVOutputFormat{
        .name = AName,
        .long_name = ALongName,
        .mime_type = AMime,
        .extensions = AExtensions,
        .audio_codec = AAudioCodec,
        .video_codec = AVideoCodec,
        .subtitle_codec = AV_CODEC_ID_NONE,
        .flags = AVFMT_NOFILE | AVFMT_NOTIMESTAMPS,
        .codec_tag = nullptr,
        .priv_class = nullptr,
        .priv_data_size = sizeof(TPrivate),
        .flags_internal = 0,
        .write_header = write_header,
        .write_packet = write_packet,
        .write_trailer = write_trailer,
        .deinit = deinit,
    };
  }
};

} // namespace Mediora
