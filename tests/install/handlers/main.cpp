// An application whose handlers given to the pack raise: a wave source that
// throws at its 20th packet, a memory output whose write handler throws
// after some writes. Each task must fail with the handler's text, reported
// through OnTerminate, instead of ending as a success with what was done.
//   handlers <output folder>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Components/QxMemoryAccess.h>
#include <Mediora/Components/QxWaveInput.h>
#include <Mediora/Runtime/QxBaseComponent.h>
#include <Mediora/Runtime/QxObjectRegistry.h>

namespace {

using namespace Mediora;

constexpr const char* CWaveRaised = "the wave source broke at packet 20";
constexpr const char* CWriteRaised = "the memory sink broke at write 5";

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
    if (AInfo->FrameNumber == 20) throw std::runtime_error(CWaveRaised);
    std::memset(AData, 0, static_cast<size_t>(AInfo->FrameSize));
    return AInfo->FrameSize;
  }
};

struct TMemorySink : public TObject {
  int Writes = 0;
  bool Open(TObject*, const std::string&, int& ASeekable)
  {
    ASeekable = 0;
    return true;
  }
  int Write(TObject*, const void*, int ACount)
  {
    if (++Writes == 5) throw std::runtime_error(CWriteRaised);
    return ACount;
  }
};

// Runs one task on this thread; false, with the reason, unless it failed
// with AExpected in its message.
bool FailsWith(TEnds& AEnds, const std::string& ACommand, const char* AExpected)
{
  TQxEncoder encoder(nullptr);
  AEnds = TEnds();
  encoder.SetOnTerminate(TTerminateEvent(&AEnds, &TEnds::OnTerminate));
  if (encoder.AddTask(ACommand) < 0) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return false;
  }
  encoder.Start(0);
  if (!AEnds.Ended) {
    std::fprintf(stderr, "no OnTerminate for: %s\n", ACommand.c_str());
    return false;
  }
  if (!AEnds.Failed || AEnds.Message.find(AExpected) == std::string::npos) {
    std::fprintf(stderr, "the task ended %s with \"%s\", not with \"%s\"\n",
                 AEnds.Failed ? "failed" : "as a success", AEnds.Message.c_str(), AExpected);
    return false;
  }
  std::printf("the task failed with: %s\n", AEnds.Message.c_str());
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  TQxBaseComponent::DisableFPUExceptions();
  // The adapters outlive the tasks that use them.
  TWaveInputAdapter wave(nullptr);
  TWaveSource source;
  wave.SetOnReadWaveData(TReadWaveDataEvent(&source, &TWaveSource::Read));
  TMemoryAccessAdapter memory(nullptr);
  TMemorySink sink;
  memory.SetTriggerEventInMainThread(false);
  memory.SetOnOpen(TStreamOpenEvent(&sink, &TMemorySink::Open));
  memory.SetOnWrite(TStreamWriteEvent(&sink, &TMemorySink::Write));
  {
    TQxEncoder loader(nullptr);
    if (!loader.LoadAVLib("")) {
      std::fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
      return 2;
    }
  }
  register_waveinput();
  const std::string folder = argv[1];
  TEnds ends;
  const bool waveFails = FailsWith(ends,
                                   "-y -f waveinput -sample_rate 44100 -channels 2 -i " + ObjectNumberText(&wave) +
                                       " -c:a pcm_s16le \"" + folder + "/wave.wav\"",
                                   CWaveRaised);
  const bool writeFails = FailsWith(ends,
                                    "-y -f lavfi -i testsrc=size=320x240:rate=25:duration=4 -f rawvideo -memory " +
                                        ObjectNumberText(memory.Stream()) + " sink",
                                    CWriteRaised);
  return waveFails && writeFails ? 0 : 1;
}
