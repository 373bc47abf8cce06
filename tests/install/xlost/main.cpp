// An application recording its X screen when the X server goes away: the
// capture ends as for a window that is gone, the task finishes its output,
// and the application goes on. It says "recording" once frames are being
// written, then waits for the task's end.
//   xlost <output file>
#include <chrono>
#include <cstdio>
#include <string>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Components/QxGDICapture.h>
#include <Mediora/Platform/Threads.h>
#include <Mediora/Runtime/QxBaseComponent.h>

using namespace Mediora;

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  TQxBaseComponent::DisableFPUExceptions();
  TQxEncoder encoder(nullptr);
  if (!encoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  register_gdicapture();
  bool ended = false, told = false;
  encoder.SetProgressInterval(100);
  encoder.SetOnProgress(TEncProgressEvent([&told](TObject*, PProgressInfo AInfo) {
    if (told || AInfo->FrameNumber < 5) return;
    told = true;
    std::printf("recording\n");
    std::fflush(stdout);
  }));
  encoder.SetOnTerminate(TTerminateEvent([&ended](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex < 0) ended = true;
    else std::printf("task ended: finished %d, %s\n", AInfo.Finished, AInfo.ExceptionMsg.c_str());
  }));
  if (encoder.AddTask("-y -f gdicapture -framerate 10 -video_size 160x120 -i video=0 -t 60 -c:v mpeg4 \"" +
                      std::string(argv[1]) + "\"") < 0) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  encoder.Start(1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!ended && std::chrono::steady_clock::now() < limit) CheckSynchronize(10);
  if (!ended) {
    std::fprintf(stderr, "the task did not end after the X server went away\n");
    return 1;
  }
  std::printf("the application lives on\n");
  return 0;
}
