// Components of static storage duration, ended by the process's end: global
// ones built before main, function-static ones built after the pack's own
// objects, and one that ran a task. The process ends by returning from main
// or by std::exit; neither may touch an object of the pack that is already
// destroyed (the sanitizer build reports it) or hang.
//   exitstatic return|exit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Mediora/Components/QxDecode.h>
#include <Mediora/Components/QxEncode.h>
#include <Mediora/Components/QxFrameInput.h>
#include <Mediora/Components/QxFrameOutput.h>
#include <Mediora/Components/QxJoin.h>
#include <Mediora/Components/QxMemoryAccess.h>
#include <Mediora/Components/QxPacketInput.h>
#include <Mediora/Components/QxWaveInput.h>
#include <Mediora/Components/QxWaveOutput.h>
#include <Mediora/Runtime/QxBaseComponent.h>

using namespace Mediora;

TQxEncoder GEncoder(nullptr);
TQxDecoder GDecoder(nullptr);
TQxJoiner GJoiner(nullptr);
TFrameInputAdapter GFrameInput(nullptr);
TPacketInputAdapter GPacketInput(nullptr);
TWaveInputAdapter GWaveInput(nullptr);
TFrameOutputAdapter GFrameOutput(nullptr);
TWaveOutputAdapter GWaveOutput(nullptr);
TMemoryAccessAdapter GMemory(nullptr);

namespace {

TQxEncoder& LateEncoder()
{
  static TQxEncoder encoder(nullptr);
  return encoder;
}

TQxDecoder& LateDecoder()
{
  static TQxDecoder decoder(nullptr);
  return decoder;
}

TMemoryAccessAdapter& LateMemory()
{
  static TMemoryAccessAdapter memory(nullptr);
  return memory;
}

bool RunTask(TQxEncoder& AEncoder)
{
  if (AEncoder.AddTask("-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f null -") < 0) {
    std::fprintf(stderr, "%s\n", AEncoder.LastErrMsg().c_str());
    return false;
  }
  AEncoder.Start(0);
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2 || (std::strcmp(argv[1], "return") != 0 && std::strcmp(argv[1], "exit") != 0)) {
    std::fprintf(stderr, "usage: %s return|exit\n", argv[0]);
    return 2;
  }
  TQxBaseComponent::DisableFPUExceptions();
  if (!GEncoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", GEncoder.LastErrMsg().c_str());
    return 2;
  }
  LateDecoder();
  LateMemory();
  if (!RunTask(GEncoder) || !RunTask(LateEncoder())) return 2;
  std::printf("ending by %s\n", argv[1]);
  std::fflush(stdout);
  if (std::strcmp(argv[1], "exit") == 0) std::exit(0);
  return 0;
}
