// An application that unloads the libraries through one component while
// another component's task still runs. The unload must be refused with a
// clear text and the task must go on to its end; once the task is freed the
// unload goes through.
#include <cstdio>
#include <string>

#include <Mediora/Components/QxDecode.h>
#include <Mediora/Components/QxEncode.h>
#include <Mediora/Platform/Threads.h>
#include <Mediora/Runtime/QxBaseComponent.h>

namespace {

using namespace Mediora;

struct TEnds : public TObject {
  std::atomic<bool> Ended{false};
  std::string Message;
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    if (AInfo.TaskIndex < 0) return;
    Message = AInfo.ExceptionMsg;
    Ended.store(true);
  }
};

} // namespace

int main()
{
  TQxBaseComponent::DisableFPUExceptions();
  TQxEncoder encoder(nullptr);
  TQxDecoder decoder(nullptr);
  if (!encoder.LoadAVLib("") || !decoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  TEnds ends;
  encoder.SetOnTerminate(TTerminateEvent(&ends, &TEnds::OnTerminate));
  if (encoder.AddTask("-f lavfi -i testsrc=size=320x240:rate=25 -t 4 -f null -") < 0) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  encoder.Start(1);
  std::string refused;
  try {
    decoder.UnloadAVLib();
  } catch (const Exception& e) {
    refused = e.Message;
  }
  if (refused.empty()) {
    std::fprintf(stderr, "the unload went through while a task ran\n");
    return 1;
  }
  std::printf("refused: %s\n", refused.c_str());
  encoder.Stop(true);
  // The ends are queued to this thread.
  for (int i = 0; i < 600 && !ends.Ended.load(); ++i) CheckSynchronize(100);
  if (!ends.Ended.load()) {
    std::fprintf(stderr, "no OnTerminate for the task\n");
    return 1;
  }
  encoder.ClearTasks();
  decoder.UnloadAVLib();
  if (decoder.AVLibLoaded()) {
    std::fprintf(stderr, "the libraries are still loaded after the unload\n");
    return 1;
  }
  std::printf("unloaded once the task was freed\n");
  return 0;
}
