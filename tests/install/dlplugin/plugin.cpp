// A plug-in built against the pack. plugin_run runs a task in the
// background with its handlers set (delegates of callables), waits for its
// end serving the GUI thread's queue, and frees the encoder; plugin_play
// plays a file to its end with SDL's dummy drivers and frees the player.
#include <chrono>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Platform/Messages.h>
#include <Mediora/Platform/Threads.h>
#include <Mediora/Player/QxPlay.h>

using namespace Mediora;

namespace {

using Clock = std::chrono::steady_clock;

template <typename F> bool ServeUntilDone(F&& ADone)
{
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (!ADone() && Clock::now() < limit) {
    CheckSynchronize(10);
    ProcessMessages(QS_ALLINPUT);
  }
  return ADone();
}

} // namespace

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
  ServeUntilDone([&ended] { return ended; });
  delete encoder;
  return ended ? progress : -2;
}

extern "C" __attribute__((visibility("default"))) int plugin_play(const char* AFile)
{
  auto* player = new TQxPlayer(nullptr);
  if (!player->LoadAVLib("")) {
    delete player;
    return -4;
  }
  player->SetVideoDriver("dummy");
  player->SetAudioDriver("dummy");
  bool ended = false;
  player->SetOnState(TPlayStateEvent([&ended](TObject*, TPlayState AState) {
    if (AState == TPlayState::psEnd) ended = true;
  }));
  if (!player->Open(AFile, 0, "")) {
    delete player;
    return -1;
  }
  ServeUntilDone([&ended] { return ended; });
  delete player;
  return ended ? 1 : -2;
}
