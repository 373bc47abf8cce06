// An application that quits with std::exit inside a handler of a global
// component: the player's OnState (delivered through window messages, or
// without them) and the encoder's OnProgress. The process must end.
//   exithandler player-messages|player-direct|encoder-progress MEDIA_FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Platform/Messages.h>
#include <Mediora/Platform/Threads.h>
#include <Mediora/Player/QxPlay.h>
#include <Mediora/Runtime/QxBaseComponent.h>

using namespace Mediora;

// Ends the process from inside a component's handler while that component is at work. The first
// argument selects whether the player or the encoder is set up, and main then serves the queues
// until a handler calls std::exit. Both components are globals, so std::exit runs their
// destructors while the handler is still on the stack. Exit status 0 comes only from the handler;
// a failed set-up gives 2 and a loop that runs out gives 1.
TQxPlayer GPlayer(nullptr);
TQxEncoder GEncoder(nullptr);

namespace {

// Does not return. The flush puts the line out before the destructors start, so it shows even if
// they hang.
void ExitNow(const char* AWhere)
{
  std::printf("std::exit inside %s\n", AWhere);
  std::fflush(stdout);
  std::exit(0);
}

int RunPlayer(bool AMessages, const char* AFile)
{
  if (!GPlayer.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", GPlayer.LastErrMsg().c_str());
    return 2;
  }
  GPlayer.SetUseWindowsMessages(AMessages);
  GPlayer.SetVideoDriver("dummy");
  GPlayer.SetAudioDriver("dummy");
  GPlayer.SetOnState(TPlayStateEvent([](TObject*, TPlayState AState) {
    if (AState == TPlayState::psPlay) ExitNow("OnState");
  }));
  if (!GPlayer.Open(AFile, 0, "")) {
    std::fprintf(stderr, "%s\n", GPlayer.LastErrMsg().c_str());
    return 2;
  }
  return 0;
}

int RunEncoder()
{
  if (!GEncoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", GEncoder.LastErrMsg().c_str());
    return 2;
  }
  GEncoder.SetProgressInterval(10);
  GEncoder.SetOnProgress(TEncProgressEvent([](TObject*, PProgressInfo) { ExitNow("OnProgress"); }));
  // 20 s at 25 frames per second is 500 frames, which leaves the task work to do when progress is
  // first reported.
  if (GEncoder.AddTask("-f lavfi -i testsrc=size=64x48:rate=25:duration=20 -f null -") < 0) {
    std::fprintf(stderr, "%s\n", GEncoder.LastErrMsg().c_str());
    return 2;
  }
  GEncoder.Start(1);
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s player-messages|player-direct|encoder-progress MEDIA_FILE\n", argv[0]);
    return 2;
  }
  TQxBaseComponent::DisableFPUExceptions();
  const std::string mode = argv[1];
  // An unknown mode keeps this value and ends with the usage status, without a message.
  int ret = 2;
  if (mode == "player-messages" || mode == "player-direct") ret = RunPlayer(mode == "player-messages", argv[2]);
  else if (mode == "encoder-progress") ret = RunEncoder();
  if (ret != 0) return ret;
  // The application's loop: the handler's std::exit ends it.
  for (int i = 0; i < 3000; ++i) {
    CheckSynchronize(5);
    ProcessMessages(QS_ALLINPUT);
  }
  std::fprintf(stderr, "no handler ended the process\n");
  return 1;
}
