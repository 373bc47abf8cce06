// An application with folders named like the pack's (src/Platform,
// src/Engine on its include path) that includes both its own headers and
// the pack's: each must get its own.
#include <cstdio>

#include "Engine/FFmpeg.h"
#include "Platform/Threads.h"

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Engine/FFmpeg.h>
#include <Mediora/Platform/Threads.h>

int main()
{
  Mediora::TQxEncoder encoder(nullptr);
  std::printf("%s, %d workers, %d tasks\n", App::EngineName(), App::WorkerCount(), encoder.TasksCount());
  return Mediora::MainThreadID() == Mediora::GetCurrentThreadId() ? 0 : 1;
}
