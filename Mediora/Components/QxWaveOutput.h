// The wave output adapter: hands every packet of one audio stream of an
// output to application code instead of a file.
//
// register_waveoutput adds the output format "waveoutput" (pcm_s16le by
// default) to the pack's registry. An output names it and gives the
// adapter's address in decimal as its URL. That number is looked up in the
// object registry (kind okWaveOutput), never dereferenced; the output holds
// a lease on the adapter from its header until it is closed (trailer
// written or context freed), so destroying the adapter waits for an output
// still using it.
//
// The events run on the muxer's threads: OnWriteHeader where the header is
// written, OnWriteWave for each packet on the muxing thread, OnWriteClose
// where the trailer is written. No lock is taken; the packet is valid during
// the event only.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "Mediora/Components/QxOutputAdapter.h"

namespace Mediora {

struct TOutputWaveInfo {
  AVFormatContext* FormatContext;
  int SampleRate;
  AVSampleFormat SampleFormat;
  int Channels;
  // pcm_s16le unless the task chose another.
  AVCodecID CodecID;
  int BitsPerSample;
  // Bytes per sample frame, as the stream gives it.
  int BlockAlign;
  // The low 32 bits of the stream's bit rate.
  int BitRate;
  // 1 for the first packet, then counting up.
  int FrameNumber;
  // The packet being delivered; valid during the event only.
  AVPacket* Packet;
};
using POutputWaveInfo = TOutputWaveInfo*;

using TWriteWaveEvent = TDelegate<void(TObject* Sender, POutputWaveInfo AWaveInfo)>;

// UserData, OnWriteHeader, OnWriteClose, WriteHeader and WriteClose come
// with TOutputAdapter.
class TWaveOutputAdapter : public TOutputAdapter<TOutputWaveInfo> {
public:
  explicit TWaveOutputAdapter(TComponent* AOwner);
  ~TWaveOutputAdapter() override;

  // Nil until an output has written its header through this adapter; then
  // the record in that output's private data, until the output is closed
  // (its trailer written or its context freed).
  POutputWaveInfo WaveInfo() const { return Info(); }

  TWriteWaveEvent OnWriteWave() const { return FOnWritePacket; }
  void SetOnWriteWave(const TWriteWaveEvent& v) { FOnWritePacket = v; }

  // Called by the muxer; raises OnWriteWave when assigned, on the calling
  // thread.
  void WriteWave(POutputWaveInfo AWaveInfo) { WritePacket(AWaveInfo); }

  // The muxer's hold on WaveInfo: set at the header, cleared when that
  // output lets go (only while it still points at that output's record).
  void AttachWaveInfo(POutputWaveInfo AInfo) { AttachInfo(AInfo); }
  void DetachWaveInfo(POutputWaveInfo AInfo) { DetachInfo(AInfo); }
};

// Adds "waveoutput" to the pack's output-format registry; a second call adds
// nothing. Needs nothing bound first.
void register_waveoutput();

} // namespace Mediora
