/*
 * Fits the wave adapter into the shared muxer template: the traits give the template the registry
 * kind, the media type, the names and a way to fill the info record from the first stream's
 * parameters, and register_waveoutput hands the finished format to the registry.
 */
#include "Mediora/Components/QxWaveOutput.h"

#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {

TWaveOutputAdapter::TWaveOutputAdapter(TComponent* AOwner) : TOutputAdapter(AOwner, TObjectKind::okWaveOutput) {}

TWaveOutputAdapter::~TWaveOutputAdapter() { EndOutputs(); }

namespace {

struct TWaveOutputTraits {
  using TAdapter = TWaveOutputAdapter;
  using TInfo = TOutputWaveInfo;
  static constexpr TObjectKind Kind = TObjectKind::okWaveOutput;
  static constexpr AVMediaType MediaType = AVMEDIA_TYPE_AUDIO;
  static constexpr const char* Name = "WaveOutputAdapter";
  static constexpr const char* PacketStage = "wave";
  static TOutputWaveInfo MakeInfo(AVFormatContext* s)
  {
    const AVCodecParameters* par = s->streams[0]->codecpar;
    TOutputWaveInfo info{};
    // Packet and FrameNumber stay zero from the braces above; no packet exists yet when the record
    // is made.
    info.FormatContext = s;
    info.SampleRate = par->sample_rate;
    info.SampleFormat = static_cast<AVSampleFormat>(par->format);
    info.Channels = par->ch_layout.nb_channels;
    info.CodecID = par->codec_id;
    info.BitsPerSample = par->bits_per_coded_sample;
    info.BlockAlign = par->block_align;
    // The cast through uint32_t keeps the low 32 bits, so a rate of 3000000000 arrives as
    // -1294967296.
    info.BitRate = static_cast<int>(static_cast<uint32_t>(par->bit_rate));
    return info;
  }
};

const AVOutputFormat GWaveOutput = TOutputAdapterMuxer<TWaveOutputTraits>::Format(
    "waveoutput", "Wave output", nullptr, "wav", AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_NONE);

} // namespace

void register_waveoutput() { RegisterOutputFormat(&GWaveOutput); }

} // namespace Mediora
