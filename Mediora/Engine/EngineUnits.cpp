#include "Mediora/Engine/EngineUnits.h"

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Runtime/QxAdapterFormat.h"
#include "Mediora/Runtime/RuntimeUnits.h"

namespace Mediora {

namespace {

// A handler that raised inside a format or stream callback on one of a
// task's threads, or while a parse opens a task's inputs, fails that task
// with the handler's text.
void FailTaskOfThread(const char* AWhat, const std::string& AText)
{
  TCustomFFmpeg* task = TCustomFFmpeg::ParsingOnThisThread();
  if (!task) task = dynamic_cast<TCustomFFmpeg*>(TTaskThreadScope::Current());
  if (task) task->HandlerFailed(AWhat, AText);
}

void InitializeFFmpeg() { HandlerFailureHook.store(&FailTaskOfThread); }
void FinalizeFFmpeg() { HandlerFailureHook.store(nullptr); }

const TUnitHooks CEngineUnits[] = {{"FFmpeg", &InitializeFFmpeg, &FinalizeFFmpeg}};

} // namespace

const TUnitLayer EngineUnits = {"Engine", &RuntimeUnits, CEngineUnits, std::size(CEngineUnits)};

MEDIORA_UNIT_LAYER(EngineUnits);

} // namespace Mediora
