// A plug-in built against the pack: it runs a task in the background with
// its handlers set (delegates of callables), waits for its end serving the
// GUI thread's queue, and frees the encoder.
#include <chrono>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Platform/Threads.h>

using namespace Mediora;

extern "C" __attribute__((visibility("default"))) int plugin_run(const char* AOutput)
{
  auto* encoder = new TQxEncoder(nullptr);
  if (!encoder->LoadAVLib("")) {
    delete encoder;
    return -4;
  }
  bool ended = false;
  int progress = 0;
  encoder->SetProgressInterval(10);
  encoder->SetOnProgress(TEncProgressEvent([&progress](TObject*, PProgressInfo) { ++progress; }));
  encoder->SetOnTerminate(TTerminateEvent([&ended](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex < 0) ended = true;
  }));
  const std::string command =
      std::string("-y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v mpeg4 \"") + AOutput + "\"";
  if (encoder->AddTask(command) < 0) {
    delete encoder;
    return -1;
  }
  encoder->Start(1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < limit) CheckSynchronize(10);
  delete encoder;
  return ended ? progress : -2;
}
