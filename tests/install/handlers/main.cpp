// An application whose adapter handler raises: a wave source that throws at
// its 20th packet. The task must fail with the handler's text, reported
// through OnTerminate, instead of ending as a success with what was read.
//   handlers <output folder>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Components/QxWaveInput.h>
#include <Mediora/Runtime/QxBaseComponent.h>
#include <Mediora/Runtime/QxObjectRegistry.h>

namespace {

using namespace Mediora;

constexpr const char* CRaised = "the wave source broke at packet 20";

struct TEnds : public TObject {
  bool Ended = false;
  bool Failed = false;
  std::string Message;
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    if (AInfo.TaskIndex < 0) return;
    Ended = true;
    Failed = AInfo.Exception || !AInfo.Finished;
    Message = AInfo.ExceptionMsg;
  }
};

struct TWaveSource : public TObject {
  int Read(TObject*, void* AData, PInputWaveInfo AInfo)
  {
    if (AInfo->FrameNumber == 20) throw std::runtime_error(CRaised);
    std::memset(AData, 0, static_cast<size_t>(AInfo->FrameSize));
    return AInfo->FrameSize;
  }
};

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  TQxBaseComponent::DisableFPUExceptions();
  // Before the encoder: an adapter outlives the inputs that read through it.
  TWaveInputAdapter adapter(nullptr);
  TWaveSource source;
  TQxEncoder encoder(nullptr);
  if (!encoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  register_waveinput();
  adapter.SetOnReadWaveData(TReadWaveDataEvent(&source, &TWaveSource::Read));
  TEnds ends;
  encoder.SetOnTerminate(TTerminateEvent(&ends, &TEnds::OnTerminate));
  const std::string command = "-y -f waveinput -sample_rate 44100 -channels 2 -i " + ObjectNumberText(&adapter) +
                              " -c:a pcm_s16le \"" + std::string(argv[1]) + "/wave.wav\"";
  if (encoder.AddTask(command) < 0) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  encoder.Start(0);
  if (!ends.Ended) {
    std::fprintf(stderr, "no OnTerminate for the task\n");
    return 1;
  }
  if (!ends.Failed || ends.Message.find(CRaised) == std::string::npos) {
    std::fprintf(stderr, "the task ended %s with \"%s\", not with the handler's text\n",
                 ends.Failed ? "failed" : "as a success", ends.Message.c_str());
    return 1;
  }
  std::printf("the task failed with: %s\n", ends.Message.c_str());
  return 0;
}
