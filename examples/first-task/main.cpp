// A first program on the pack: one transcoding task through the encoder
// component, with its events served from this program's own loop.
//
//   first-task <output file>
//
// The task encodes two seconds of the lavfi test picture into the file.
// Progress and the ends of the task come on this (the GUI) thread, from
// the CheckSynchronize loop below.
#include <cstdio>
#include <string>

#include "Mediora/Components/QxEncode.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/QxBaseComponent.h"

using namespace Mediora;

namespace {

// The encoder's events. TriggerEventInMainThread is on (the default), so
// both handlers run on the thread that serves the GUI-thread queue.
struct TFirstTask : public TObject {
  bool AllDone = false;
  bool Failed = false;

  void OnProgress(TObject*, PProgressInfo AInfo)
  {
    std::printf("task %d: frame %d, %.2f s written, %lld bytes\n", AInfo->TaskIndex, AInfo->FrameNumber,
                AInfo->CurrentDuration / 1e6, static_cast<long long>(AInfo->CurrentSize));
  }

  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    if (AInfo.TaskIndex == -1) {   // after the last task
      AllDone = true;
      return;
    }
    std::printf("task %d ended: %s\n", AInfo.TaskIndex,
                AInfo.Exception ? AInfo.ExceptionMsg.c_str() : AInfo.Finished ? "finished" : "stopped");
    if (AInfo.Exception || !AInfo.Finished) Failed = true;
  }
};

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }

  // 1. The floating-point control word the media libraries expect: every
  //    exception masked, also for the threads the pack starts from now on.
  TQxBaseComponent::DisableFPUExceptions();

  // 2. The libraries, loaded at run time: from the folder given, else by the
  //    system's search (an empty folder: the system's search only).
  TQxEncoder encoder(nullptr);
  if (!encoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 1;
  }

  // 3. The task: one command line in the transcoder's syntax.
  TFirstTask events;
  encoder.SetProgressInterval(100);   // milliseconds
  encoder.SetOnProgress(TEncProgressEvent(&events, &TFirstTask::OnProgress));
  encoder.SetOnTerminate(TTerminateEvent(&events, &TFirstTask::OnTerminate));
  const std::string output = argv[1];
  if (encoder.AddTask("-y -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v mpeg4 \"" + output + "\"") < 0) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 1;
  }

  // 4. Start it on a thread of its own and serve the GUI-thread queue until
  //    the final OnTerminate (task index -1) has come.
  encoder.Start(1);
  while (!events.AllDone) CheckSynchronize(100);

  encoder.ClearTasks();
  std::printf("%s: %s\n", output.c_str(), events.Failed ? "failed" : "done");
  return events.Failed ? 1 : 0;
}
