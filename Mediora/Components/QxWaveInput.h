// The wave input adapter: application code feeds an input with interleaved
// PCM through events.
//
// register_waveinput adds the input format "waveinput" to the pack's
// registry. An input names it and gives the adapter's address in decimal as
// its URL; the options "sample_rate" (44100), "channels" (2) and
// "sample_fmt" ("u8", "s16" or "s32"; "s16" by default) describe the samples.
// The number is looked up in the object registry (kind okWaveInput), never
// dereferenced; the input holds a lease on the adapter from its header until
// it is closed, so destroying the adapter waits for an input still using it.
//
// All events run directly on the thread of the format's callback: the header
// event where the input is opened, the data event on the reading thread, the
// close event where the input is closed. Handlers that share data with the
// GUI lock it themselves.
#pragma once

#include <atomic>
#include <cstdint>

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Runtime/QxAdapterFormat.h"

namespace Mediora {

struct TInputWaveInfo {
  // Microseconds of the packet being requested.
  int64_t TimeStamp;
  // 1 for the first packet, then counting up.
  int FrameNumber;
  // Bytes per packet: 1024 samples of all channels.
  int FrameSize;
  // Bytes delivered so far.
  int64_t TotalSize;
  int SampleRate;
  // Bits per sample: 8, 16 or 32.
  int SampleFormat;
  int Channels;
};
using PInputWaveInfo = TInputWaveInfo*;

// Writes at most AWaveInfo->FrameSize bytes of interleaved samples into AData
// and returns their number, or a negative library error code
// (AVERROR(EAGAIN): try again later, AVERROR_EOF: the input ends).
using TReadWaveDataEvent = TDelegate<int(TObject* Sender, void* AData, PInputWaveInfo AWaveInfo)>;

class TWaveInputAdapter : public TPackInputAdapter {
public:
  explicit TWaveInputAdapter(TComponent* AOwner);
  ~TWaveInputAdapter() override;

  // Nil until an input has read its header through this adapter; then the
  // record in that input's private data, until the input is closed.
  PInputWaveInfo WaveInfo() const { return FWaveInfo.load(); }

  TReadWaveDataEvent OnReadWaveData() const { return FOnReadWaveData; }
  void SetOnReadWaveData(const TReadWaveDataEvent& v) { FOnReadWaveData = v; }

  // Called by the demuxer on its own thread; -1 without a handler.
  int ReadWaveData(void* AData, PInputWaveInfo AWaveInfo);

  // The demuxer's hold on WaveInfo: set at the header, cleared when that
  // input closes (only while it still points at that input's record).
  void AttachWaveInfo(PInputWaveInfo AInfo) { FWaveInfo.store(AInfo); }
  void DetachWaveInfo(PInputWaveInfo AInfo) { FWaveInfo.compare_exchange_strong(AInfo, nullptr); }

private:
  std::atomic<PInputWaveInfo> FWaveInfo{nullptr};
  TReadWaveDataEvent FOnReadWaveData;
};

// Installs the library's default item name in the format's class and adds
// "waveinput" to the pack's input-format registry; a second call adds
// nothing. avutil must be bound (asserted).
void register_waveinput();

} // namespace Mediora
