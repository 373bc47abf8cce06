// The one-process side of bench_tasks: N tasks in one encoder, all started
// at once, as an application runs them.
//
//   mediora-bench-tasks N ARG ...
//
// ARG ... is one task's command line; "{i}" in it becomes the task's index.
// Exits 0 when every task ran to its end.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Mediora/Components/QxEncode.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/QxBaseComponent.h"

using namespace Mediora;

namespace {

struct TEnds : public TObject {
  bool AllDone = false;
  bool Failed = false;
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    if (AInfo.TaskIndex == -1)
      AllDone = true;
    else if (AInfo.Exception || !AInfo.Finished)
      Failed = true;
  }
};

std::string Quoted(const std::string& AArg) { return "\"" + AArg + "\""; }

std::string TaskLine(int AArgc, char** AArgv, int AIndex)
{
  std::string line;
  for (int a = 2; a < AArgc; a++) {
    std::string arg = AArgv[a];
    const size_t at = arg.find("{i}");
    if (at != std::string::npos) arg.replace(at, 3, std::to_string(AIndex));
    line += (line.empty() ? "" : " ") + Quoted(arg);
  }
  return line;
}

} // namespace

int main(int argc, char** argv)
{
  const int count = argc > 2 ? std::atoi(argv[1]) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s N ARG ...\n", argv[0]);
    return 2;
  }
  TQxBaseComponent::DisableFPUExceptions();
  TQxEncoder encoder(nullptr);
  if (!encoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 1;
  }
  TEnds ends;
  encoder.SetOnTerminate(TTerminateEvent(&ends, &TEnds::OnTerminate));
  for (int i = 0; i < count; i++) {
    if (encoder.AddTask(TaskLine(argc, argv, i)) < 0) {
      std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
      return 1;
    }
  }
  encoder.Start(count);
  while (!ends.AllDone) CheckSynchronize(100);
  encoder.ClearTasks();
  return ends.Failed ? 1 : 0;
}
