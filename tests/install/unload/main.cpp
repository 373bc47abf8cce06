// An application that unloads the libraries through one component while
// another component still uses them: a task that runs, then a decoder with
// an input open. The unload must be refused with a clear text and the user
// must go on; once the task is freed and the input closed the unload goes
// through.
//   unload <scratch folder>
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

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scratch folder>\n", argv[0]);
    return 2;
  }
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
  const std::string file = std::string(argv[1]) + "/short.mkv";
  if (encoder.AddTask("-y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v mpeg4 \"" + file + "\"") < 0)
    return 2;
  encoder.Start(0);
  encoder.ClearTasks();
  if (!decoder.LoadFile(file)) {
    std::fprintf(stderr, "%s\n", decoder.LastErrMsg().c_str());
    return 2;
  }
  refused.clear();
  try {
    encoder.UnloadAVLib();
  } catch (const Exception& e) {
    refused = e.Message;
  }
  if (refused.empty()) {
    std::fprintf(stderr, "the unload went through while a decoder had an input open\n");
    return 1;
  }
  decoder.CloseFile();
  decoder.UnloadAVLib();
  if (decoder.AVLibLoaded()) {
    std::fprintf(stderr, "the libraries are still loaded after the unload\n");
    return 1;
  }
  std::printf("unloaded once the task was freed and the input closed\n");
  return 0;
}
