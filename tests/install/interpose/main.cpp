// An application with C functions of its own whose names are those of the
// pack's internal callbacks, exported from the program (-rdynamic). Had the
// pack's library exported or looked up those names, these would take their
// place: every read and write would abort and the tasks would fail.
//   interpose <folder for the two outputs>
#include <cstdio>
#include <string>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Runtime/QxBaseComponent.h>

extern "C" {
int demux_interrupt_cb(void*) { return 1; }
int mux_interrupt_cb(void*) { return 1; }
int attachment_interrupt_cb(void*) { return 1; }
int ReadInterruptCallback(void*) { return 1; }
int WriteInterruptCallback(void*) { return 1; }
int decoder_interrupt_cb(void*) { return 1; }
int dec_get_format(void*, const int*) { return -1; }
}

namespace {

using namespace Mediora;

struct TEnds : public TObject {
  bool Failed = false;
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    if (AInfo.TaskIndex < 0) return;
    if (AInfo.Exception || !AInfo.Finished) {
      std::fprintf(stderr, "task %d failed: %s\n", AInfo.TaskIndex, AInfo.ExceptionMsg.c_str());
      Failed = true;
    }
  }
};

bool RunTask(TQxEncoder& AEncoder, TEnds& AEnds, const std::string& ACommand)
{
  if (AEncoder.AddTask(ACommand) < 0) {
    std::fprintf(stderr, "%s\n", AEncoder.LastErrMsg().c_str());
    return false;
  }
  AEncoder.Start(0);   // on this thread; the ends come inside the call
  AEncoder.ClearTasks();
  return !AEnds.Failed;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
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
  const std::string folder = argv[1];
  // A written file, then that file read, decoded, filtered and written again.
  if (!RunTask(encoder, ends, "-y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v mpeg4 \"" + folder +
                                  "/first.mkv\""))
    return 1;
  if (!RunTask(encoder, ends, "-y -i \"" + folder + "/first.mkv\" -vf scale=80:60 -c:v mpeg4 \"" + folder +
                                  "/second.mkv\""))
    return 1;
  std::printf("both tasks finished\n");
  return 0;
}
