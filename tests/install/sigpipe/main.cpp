// An application that leaves SIGPIPE at its default action and runs a task
// writing to its standard output, whose reader leaves after the first bytes.
// The task must fail with the write's error, reported through OnTerminate,
// and the application must go on (the script checks its exit status); its
// own signal set-up is the same afterwards.
//   sigpipe            (stdout: a pipe whose reader closes early)
#include <csignal>
#include <cstdio>
#include <string>

#include <pthread.h>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Runtime/QxBaseComponent.h>

namespace {

using namespace Mediora;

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

bool PipeSignalBlocked()
{
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool PipeSignalDefault()
{
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

} // namespace

int main()
{
  TQxBaseComponent::DisableFPUExceptions();
  TQxEncoder encoder(nullptr);
  if (!encoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  TEnds ends;
  encoder.SetOnTerminate(TTerminateEvent(&ends, &TEnds::OnTerminate));
  // Far more than the reader takes: the writes go on after it has left.
  if (encoder.AddTask("-f lavfi -i testsrc=size=320x240:rate=25:duration=60 -f rawvideo pipe:1") < 0) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  encoder.Start(0);
  if (!ends.Ended) {
    std::fprintf(stderr, "no OnTerminate for the task\n");
    return 3;
  }
  if (!ends.Failed || ends.Message.empty()) {
    std::fprintf(stderr, "the task reported success (message \"%s\")\n", ends.Message.c_str());
    return 3;
  }
  if (PipeSignalBlocked() || !PipeSignalDefault()) {
    std::fprintf(stderr, "the application's SIGPIPE set-up was changed\n");
    return 3;
  }
  std::fprintf(stderr, "task failed: %s\n", ends.Message.c_str());
  return 0;
}
