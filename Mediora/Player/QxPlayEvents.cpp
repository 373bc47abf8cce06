// The player's events: the hooks, the event ring and the event thread that
// delivers position and state, and the process's SDL event thread.
//
// Owns: the event ring, the player's event thread (and the retired ones,
// and the orphaned ones of freed players), the process's SDL event thread.
// Threads: the decoder and play threads (hooks, pushing events), the event
// thread (delivery), the application's (delivery in its messages, starting
// and stopping), the SDL event thread.
// Locks: FPlayEvent.Lock, FThreadLock, GOrphanLock (the orphaned event
// threads), GSDLEventThreadStart (starting and stopping the SDL event
// thread), and on the SDL event thread the SDL loader's lock (pumping
// SDL's events) and the player list's lock (routing them); none is held
// while a handler runs.
#include "Mediora/Player/QxBasePlayPrivate.h"

namespace Mediora {
using namespace Mediora::Bound;

std::vector<TQxEventThread*>* GOrphanEventThreads = nullptr;
TCriticalSection* GOrphanLock = nullptr;

namespace {

// The event threads whose delivery runs on this thread's stack: each of
// them waits until the handler returns.
thread_local TStackMarkList GDeliveriesHere;

// Marks a delivery of that event thread (none for a null one).
class TDeliveryScope {
public:
  explicit TDeliveryScope(const void* AThread) : FMark(AThread ? GDeliveriesHere : FNone, AThread) {}

private:
  TStackMarkList FNone;
  TStackMark FMark;
};

bool DeliveryRunsHere(const void* AThread)
{
  return TStackMark::Count(GDeliveriesHere, AThread) > 0;
}

} // namespace

// ---- Hooks -------------------------------------------------------------------------------------------------------

void TQxBasePlayer::DoFrameHook(uint8_t* const AData[], const int ALineSize[], AVPixelFormat APixFmt, int AWidth,
                                int AHeight, int64_t APTS)
{
  const TFrameHookEvent handler = FFrameHook ? FOnFrameHook.Get() : TFrameHookEvent{};
  if (!handler.Assigned()) return;
  TAVPicture picture{};
  for (int i = 0; i < 3; ++i) {
    picture.data[i] = AData[i];
    picture.linesize[i] = ALineSize[i];
  }
  try {
    handler(this, &picture, APixFmt, AWidth, AHeight, APTS);
  } catch (const std::exception& e) {
    if (!FreedOnThisThread(this)) LogLine(this, llError, std::string("Error occurs OnFrameHook: ") + e.what());
  }
}

void TQxBasePlayer::DoAudioHook(uint8_t* ASamples, int ASize, double AAudioTime)
{
  TVideoState* is = FVideoState.load();
  const TAudioHookEvent handler = FAudioHook && is ? FOnAudioHook.Get() : TAudioHookEvent{};
  if (!handler.Assigned()) return;
  int64_t pts = std::isnan(AAudioTime) ? AV_NOPTS_VALUE : RoundToInt64(AAudioTime * 1000000.0) - is->StartTime;
  handler(this, pts, ASamples, ASize, is->audio_tgt.freq, is->audio_tgt.ch_layout.nb_channels);
}

// ---- Event ring and delivery ----------------------------------------------------------------------------------------

void TQxBasePlayer::PushEvent(const TEventItem& AItem)
{
  if (!FPlayEvent.Lock) return;
  std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
  const int n = static_cast<int>(std::size(FPlayEvent.Events));
  int newest = (FPlayEvent.Tailer + n - 1) % n;
  // Only positions merge: a newer position makes an older one worthless,
  // while every state change (a pause and the resume after it, the end and
  // the stop) is delivered.
  if (FPlayEvent.Header == FPlayEvent.Tailer || FPlayEvent.Events[newest].EventType != AItem.EventType ||
      AItem.EventType != TEventType::etPosition) {
    FPlayEvent.Tailer = (FPlayEvent.Tailer + 1) % n;
    if (FPlayEvent.Tailer == FPlayEvent.Header) FPlayEvent.Header = (FPlayEvent.Header + 1) % n;
  }
  FPlayEvent.Events[(FPlayEvent.Tailer + n - 1) % n] = AItem;
  if (FPlayEvent.Event) FPlayEvent.Event->SetEvent();
}

bool TQxBasePlayer::PopupEvent(TEventItem& AItem)
{
  if (!FPlayEvent.Lock) return false;
  std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
  const int n = static_cast<int>(std::size(FPlayEvent.Events));
  if (FPlayEvent.Header == FPlayEvent.Tailer) {
    AItem = TEventItem{};
    AItem.EventType = TEventType::etNone;
    if (FPlayEvent.Event) FPlayEvent.Event->ResetEvent();
    return true;
  }
  AItem = FPlayEvent.Events[FPlayEvent.Header];
  FPlayEvent.Events[FPlayEvent.Header] = TEventItem{};
  FPlayEvent.Header = (FPlayEvent.Header + 1) % n;
  if (FPlayEvent.Header == FPlayEvent.Tailer && FPlayEvent.Event) FPlayEvent.Event->ResetEvent();
  return true;
}

void TQxBasePlayer::ClearEvents()
{
  if (!FPlayEvent.Lock) return;
  std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
  FPlayEvent.Header = FPlayEvent.Tailer = 0;
  for (auto& e : FPlayEvent.Events) e = TEventItem{};
  if (FPlayEvent.Event) FPlayEvent.Event->SetEvent();
}

void TQxBasePlayer::CallDoPosition()
{
  const auto alive = Alive();
  if (const TPositionEvent handler = FOnPosition.Get(); handler.Assigned()) handler(this, FEventPTS);
  // Freed by its own handler.
  if (!*alive) return;
  if (const TPosition2Event handler = FOnPosition2.Get(); handler.Assigned()) handler(this, FEventPTS, FEventBytes);
}

void TQxBasePlayer::CallDoState()
{
  if (const TPlayStateEvent handler = FOnPlayState.Get(); handler.Assigned()) handler(this, FEventState);
}

void TQxBasePlayer::MsgWndProc(TMessage& Message)
{
  try {
    TStackMark handlers(GHandlersHere, this);
    if (Message.Msg == WM_PLAYER_POSITION) {
      CallDoPosition();
    } else if (Message.Msg == WM_PLAYER_STATE) {
      // The sending event thread waits until this returns.
      TDeliveryScope scope(reinterpret_cast<const void*>(Message.LParam));
      CallDoState();
    }
  } catch (const std::exception& e) {
    LogLine(this, llError, e.what());
  }
}

void TQxBasePlayer::DoState(TPlayState AState)
{
  FState = AState;
  TEventItem item;
  if (FOnPlayState.Assigned()) {
    item.EventType = TEventType::etState;
    item.State = AState;
    PushEvent(item);
  } else if (AState == TPlayState::psStop) {
    item.EventType = TEventType::etStop;
    PushEvent(item);
  }
}

namespace PlayEngine {

class TQxEventThread : public TThread {
public:
  explicit TQxEventThread(TQxBasePlayer* AOwner) : FOwner(AOwner), FWaits(AOwner->FWaits)
  {
    SetName("player events");
  }

  // Let go by StopEventThread while its delivery waited for the handler
  // that stopped it: it delivers nothing more and touches the player no
  // more once that delivery has returned.
  std::atomic<bool> Retired{false};
  // Set as the last thing Execute does, before the waits for it are woken.
  std::atomic<bool> Ended{false};

protected:
  void Execute() override
  {
    bool stop_delivered = false;
    try {
      stop_delivered = Deliver();
      if (!GAppTerminated.load() && !stop_delivered && !Retired.load()) {
        FOwner->FEventState = TPlayState::psStop;
        DeliverState();
      }
    } catch (const std::exception& e) {
      LogLine(FOwner, llError, e.what());
    }
    EndSDLThread();
    // A retired thread touches the player no more: the list is its own.
    const std::shared_ptr<TPlayerWaits> waits = FWaits;
    Ended = true;
    waits->Wake();
  }

private:
  // True when a psStop was delivered.
  bool Deliver()
  {
    TQxBasePlayer* p = FOwner;
    while (!GAppTerminated.load() && !Terminated()) {
      TEventItem item;
      if (!p->PopupEvent(item)) break;
      switch (item.EventType) {
        case TEventType::etPosition:
          p->FEventPTS = item.Position;
          p->FEventBytes = item.Bytes;
          DeliverPosition();
          break;
        case TEventType::etState:
          p->FEventState = item.State;
          DeliverState();
          if (item.State == TPlayState::psStop) return true;
          break;
        case TEventType::etStop: return false;
        default: break;
      }
      // A new event, the thread's end and the application's end (see
      // WakeEventThreads) signal the event.
      while (!GAppTerminated.load() && !Terminated() && p->FPlayEvent.Event &&
             p->FPlayEvent.Event->WaitFor(INFINITE) != TWaitResult::wrSignaled) {
      }
    }
    return false;
  }

  void DeliverPosition()
  {
    TQxBasePlayer* p = FOwner;
    if (p->FUseWindowsMessages)
      PostMessage(p->FMsgHWND, WM_PLAYER_POSITION);
    else
      RunHandler(&TQxBasePlayer::CallDoPosition);
  }

  void DeliverState()
  {
    TQxBasePlayer* p = FOwner;
    if (p->FUseWindowsMessages)
      SendMessage(p->FMsgHWND, WM_PLAYER_STATE, 0, reinterpret_cast<LPARAM>(static_cast<const void*>(this)));
    else
      RunHandler(&TQxBasePlayer::CallDoState);
  }

  // On the GUI thread or here. Each delivery that waits for its handler
  // marks the handler's stack with this thread (MsgWndProc does so for the
  // sent state), so that a control called there does not wait for it.
  void RunHandler(void (TQxBasePlayer::*AHandler)())
  {
    TQxBasePlayer* p = FOwner;
    if (p->FTriggerEventInMainThread) {
      MySynchronize([p, this, AHandler] {
        TDeliveryScope scope(this);
        TStackMark handlers(GHandlersHere, p);
        (p->*AHandler)();
      });
    } else {
      TDeliveryScope scope(this);
      TStackMark handlers(GHandlersHere, p);
      (p->*AHandler)();
    }
  }

  TQxBasePlayer* FOwner;
  const std::shared_ptr<TPlayerWaits> FWaits;
};

} // namespace PlayEngine

void TQxBasePlayer::WaitForStopDelivered()
{
  // The event thread ends once it has delivered the stop state; the caller
  // is served meanwhile, since the delivery may need it. Not inside a
  // handler: the delivery may be waiting for that very handler.
  if (InHandler()) return;
  // Read under FThreadLock, which is taken here inside the message queue's
  // lock: nothing under FThreadLock touches a message queue.
  WaitServing(
      [this] {
        if (GAppTerminated.load()) return true;
        std::lock_guard<TCriticalSection> guard(FThreadLock);
        TQxEventThread* t = FQxEventThread;
        return !t || t->Ended.load() || t->Retired.load() || DeliveryRunsHere(t);
      },
      2000);
}

void TQxBasePlayer::StartEventThread()
{
  std::lock_guard<TCriticalSection> guard(FThreadLock);
  MEDIORA_ASSERT(FQxEventThread == nullptr);
  FQxEventThread = new TQxEventThread(this);
  FQxEventThread->Start();
}

void TQxBasePlayer::StopEventThread()
{
  TQxEventThread* t;
  {
    std::lock_guard<TCriticalSection> guard(FThreadLock);
    t = FQxEventThread;
    FQxEventThread = nullptr;
  }
  WakeWaits();
  if (t && DeliveryRunsHere(t)) {
    // It waits for the handler that called this: waiting for it would
    // never end. What it still had to deliver is delivered here.
    t->Retired = true;
    WakeWaits();
    t->Terminate();
    DeliverPendingStates();
    std::lock_guard<TCriticalSection> guard(FThreadLock);
    FRetiredEventThreads.push_back(t);
    return;
  }
  if (t) {
    t->Terminate();
    if (FPlayEvent.Event) FPlayEvent.Event->SetEvent();
    // Its last state may be sent to the hidden window of this thread.
    WaitServing([t] { return t->Ended.load(); });
    t->WaitFor();
    delete t;
  }
  FreeRetiredEventThreads(false);
}

void TQxBasePlayer::ReapOrphanEventThreads(bool AAll)
{
  std::vector<TQxEventThread*> ended;
  {
    std::lock_guard<TCriticalSection> guard(*GOrphanLock);
    auto& list = *GOrphanEventThreads;
    auto keep = std::stable_partition(list.begin(), list.end(),
                                      [AAll](TQxEventThread* t) { return !AAll && !t->Finished(); });
    ended.assign(keep, list.end());
    list.erase(keep, list.end());
  }
  for (TQxEventThread* t : ended) {
    // Its delivery waits for a handler that is still running here: one
    // that ended the process with std::exit, whose end runs this. The
    // thread cannot end before the process does.
    if (DeliveryRunsHere(t)) continue;
    t->WaitFor();
    delete t;
  }
}

void TQxBasePlayer::DeliverPendingStates()
{
  TEventItem item;
  while (PopupEvent(item) && item.EventType != TEventType::etNone) {
    if (item.EventType != TEventType::etState) continue;
    FEventState = item.State;
    CallDoState();
  }
}

void TQxBasePlayer::FreeRetiredEventThreads(bool AWait)
{
  std::vector<TQxEventThread*> ended;
  {
    std::lock_guard<TCriticalSection> guard(FThreadLock);
    auto& list = FRetiredEventThreads;
    auto keep = std::stable_partition(list.begin(), list.end(),
                                      [AWait](TQxEventThread* t) { return !AWait && !t->Finished(); });
    ended.assign(keep, list.end());
    list.erase(keep, list.end());
  }
  ReapOrphanEventThreads();
  for (TQxEventThread* t : ended) {
    // Freed inside a handler that this thread's delivery waits for: it
    // ends once the handler returns, and is freed later.
    if (AWait && DeliveryRunsHere(t)) {
      std::lock_guard<TCriticalSection> guard(*GOrphanLock);
      GOrphanEventThreads->push_back(t);
      continue;
    }
    // A retired thread's last delivery may still wait for this thread.
    WaitServing([t] { return t->Ended.load(); });
    t->WaitFor();
    delete t;
  }
}

// ---- The SDL event thread -------------------------------------------------------------------------------------------

namespace {
std::atomic<TSDLEventThread*> GSDLEventThread{nullptr};
// Asks the SDL event thread to end (it frees itself, so nobody may touch
// the thread object).
std::atomic<bool> GSDLEventThreadStop{false};
std::mutex GSDLEventThreadStart;
// How long the SDL event thread rests when SDL has no event for it: the
// refresh's period, so a resize or an exposure waits no longer for its pump
// than a picture waits for its refresh. Each pump reads the X connection:
// pumping every millisecond cost a playing process two thirds of what its
// play thread spends on drawing.
constexpr uint32_t kSDLEventIdleMs = static_cast<uint32_t>(REFRESH_RATE * 1000);
} // namespace

// Pumps SDL's events for every player of the process and routes them by
// window id.
class TSDLEventThread : public TThread {
public:
  TSDLEventThread()
  {
    FreeOnTerminate = true;
    SetName("player sdl");
  }

protected:
  void Execute() override
  {
    try {
      Run();
    } catch (const std::exception& e) {
      LogLine(nullptr, llError, e.what());
    }
    EndSDLThread();
    GSDLEventThread = nullptr;
    GSDLEventThread.notify_all();
  }

private:
  void Run()
  {
    while (!GAppTerminated.load() && !GSDLEventThreadStop.load()) {
      if (!SDL_PumpEvents) return;
      SDL_Event event{};
      int n;
      {
        // SDL's window state is not thread-safe: the window side creates
        // and destroys windows under the same lock.
        TSDLLoader* loader = SDLLoader();
        loader->Lock();
        SDL_PumpEvents();
        n = SDL_PeepEvents(&event, 1, SDL_GETEVENT, 0, 0xFFFF);
        loader->Unlock();
      }
      if (GSDLEventThreadStop.load()) return;
      if (n < 0) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        Dispatch(quit);
        LogLine(nullptr, llInfo, Format("SDL_PeepEvents(): %s", {SDLError()}));
        return;
      }
      if (n == 0) {
        // Nothing to wait on: SDL's own wait pumps as it waits, which would
        // hold the loader's lock that the window side needs meanwhile.
        Sleep(kSDLEventIdleMs);
        continue;
      }
      if (event.type == SDL_QUIT) {
        Dispatch(event);
        return;
      }
      if (event.type == SDL_WINDOWEVENT &&
          (event.window.event == SDL_WINDOWEVENT_RESIZED || event.window.event == SDL_WINDOWEVENT_EXPOSED ||
           event.window.event == SDL_WINDOWEVENT_CLOSE))
        Dispatch(event);
    }
  }

  static void Dispatch(const SDL_Event& AEvent)
  {
    std::lock_guard<TCriticalSection> guard(PlayerListLock());
    for (int i = 0; i < PlayerList().Count(); ++i)
      static_cast<TQxBasePlayer*>(PlayerList().Items(i))->RouteSDLEvent(AEvent);
  }
};

void TQxBasePlayer::RouteSDLEvent(const SDL_Event& AEvent)
{
  if (AEvent.type == SDL_QUIT) {
    if (TVideoState* is = FVideoState.load()) PushQuitEvent(is);
    return;
  }
  uint32_t id = FWindowID;
  if (id == 0 || AEvent.window.windowID != id) return;
  // Closing the player's own window stops it like Stop.
  if (AEvent.window.event == SDL_WINDOWEVENT_CLOSE) {
    if (TVideoState* is = FVideoState.load()) PushQuitEvent(is);
    return;
  }
  FEventQueue->Push(AEvent);
}

void TQxBasePlayer::SetSDLWindow(SDL_Window* AWindow)
{
  FWindowID = AWindow && SDL_GetWindowID ? SDL_GetWindowID(AWindow) : 0;
  Fwindow = AWindow;
}

void TQxBasePlayer::StartSDLEventThread()
{
  std::lock_guard<std::mutex> guard(GSDLEventThreadStart);
  if (GSDLEventThread.load()) return;
  auto* t = new TSDLEventThread();
  GSDLEventThread = t;
  t->Start();
}

void TQxBasePlayer::StopSDLEventThread()
{
  std::lock_guard<std::mutex> guard(GSDLEventThreadStart);
  GSDLEventThreadStop = true;
  for (TSDLEventThread* t; (t = GSDLEventThread.load());) GSDLEventThread.wait(t);
  GSDLEventThreadStop = false;
}

} // namespace Mediora
