// The input threads that run now, by the name the player gives them: the
// player's thread creation is wrapped (the decoders' own threads carry the
// name of the thread that opened them, so the process's thread names do not
// tell).
#pragma once

#include <atomic>
#include <string>

#include "Mediora/Runtime/Binding/SDL2Stubs.h"

namespace Mediora::PlayerTest {

struct TInputThreads {
  std::atomic<int> Read{0}, Video{0}, Audio{0};
};
inline TInputThreads GLive;

namespace InputThreadCount {

inline decltype(Bound::SDL_CreateThread) GCreateThread = nullptr;

struct TCounted {
  SDL_ThreadFunction Fn;
  void* Data;
  std::atomic<int>* Live;
};

inline int CountedEntry(void* AData)
{
  TCounted c = *static_cast<TCounted*>(AData);
  delete static_cast<TCounted*>(AData);
  const int ret = c.Fn(c.Data);
  if (c.Live) *c.Live -= 1;
  return ret;
}

inline SDL_Thread* CountedCreateThread(SDL_ThreadFunction AFn, const char* AName, void* AData)
{
  std::atomic<int>* live = nullptr;
  const std::string name = AName ? AName : "";
  if (name == "read_thread") live = &GLive.Read;
  if (name == "video_decoder") live = &GLive.Video;
  if (name == "audio_decoder") live = &GLive.Audio;
  if (live) *live += 1;
  SDL_Thread* t = GCreateThread(&CountedEntry, AName, new TCounted{AFn, AData, live});
  if (!t && live) *live -= 1;
  return t;
}

} // namespace InputThreadCount

inline void CountInputThreads()
{
  using namespace InputThreadCount;
  if (GCreateThread) return;
  GCreateThread = Bound::SDL_CreateThread;
  Bound::SDL_CreateThread = &CountedCreateThread;
}

} // namespace Mediora::PlayerTest
