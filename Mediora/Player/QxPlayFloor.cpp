// The player engine's floor, under every other file of the engine:
// errors and the log, the data lock and the controls queued for the play
// thread, the waits that serve their caller, and liveness (which player a
// thread belongs to, was freed on or is handling an event of).
//
// Owns: the player list (made and freed by the unit's start and end in
// QxBasePlay), FLastErrMsg, the data lock, the play thread's turn at it,
// the queued controls' list (filled by RunControl, run here), the waiting
// threads' list (FWaits) and the thread-local marks of the player's
// threads.
// Threads: every thread of the player and the application's.
// Locks: the data lock (LockData, LockState), FErrLock, FPendingLock,
// FPlayTurnLock, the lock of FWaits and the player list's lock, none held
// while another is taken.
#include "Mediora/Player/QxBasePlayPrivate.h"

namespace Mediora {
using namespace Mediora::Bound;

thread_local TVideoState* GStateThreadOf = nullptr;
thread_local const TQxBasePlayer* GPlayThreadOf = nullptr;
thread_local const TQxBasePlayer* GAudioCallbackOf = nullptr;
thread_local QxBasePlay::TDecoder* GDecoderHere = nullptr;
thread_local const TQxBasePlayer* GFreedHere = nullptr;
thread_local const void* GDestroyedHere = nullptr;

thread_local TStackMarkList GFailReportsHere;

thread_local TStackMarkList GHandlersHere;

thread_local TStackMarkList GHandOverWaitsHere;

thread_local bool GQueuedControlsHere = false;

// ---- The player list -------------------------------------------------------------------

TList* GPlayerList = nullptr;
TCriticalSection* GPlayerListLock = nullptr;

TList& PlayEngine::PlayerList()
{
  MEDIORA_ASSERT(GPlayerList != nullptr);
  return *GPlayerList;
}

TCriticalSection& PlayEngine::PlayerListLock()
{
  MEDIORA_ASSERT(GPlayerListLock != nullptr);
  return *GPlayerListLock;
}

void TQxBasePlayer::AddToList()
{
  std::lock_guard<TCriticalSection> guard(PlayerListLock());
  PlayerList().Add(this);
}

void TQxBasePlayer::RemoveFromList()
{
  std::lock_guard<TCriticalSection> guard(PlayerListLock());
  PlayerList().Remove(this);
}

// ---- Liveness -------------------------------------------------------------------------------------------------

bool MarkedHere(const TStackMarkList& AList, const TQxBasePlayer* APlayer)
{
  return TStackMark::Count(AList, APlayer) > 0;
}

// Serves the GUI thread's queue and messages when called on it.
void ServeGUI()
{
  if (!IsMainThread()) return;
  CheckSynchronize();
  MyProcessMessages();
}

// ---- Log and helpers ------------------------------------------------------------------------------------

void LogLine(TObject* Sender, TLogLevel ALevel, const std::string& AMsg)
{
  if (TQxLogWorker* w = QxLogger()) w->Log(Sender, ALevel, AMsg);
}

double NowSeconds() { return av_gettime_relative() / 1000000.0; }

const char* SDLError() { return SDL_GetError ? SDL_GetError() : ""; }

void EndSDLThread()
{
  if (SDL_TLSCleanup) SDL_TLSCleanup();
}

int64_t RoundToInt64(double AValue) { return static_cast<int64_t>(std::llround(AValue)); }

bool TQxBasePlayer::FreedOnThisThread(const void* APlayer)
{
  return static_cast<const void*>(GFreedHere) == APlayer;
}

// ---- Errors ------------------------------------------------------------------------------------------

std::string TQxBasePlayer::LastErrMsg() const
{
  std::lock_guard<TCriticalSection> guard(FErrLock);
  return FLastErrMsg;
}

void TQxBasePlayer::DoErrLog(const std::string& AMsg, bool AKeep) { DoErrLog(AV_LOG_ERROR, AMsg, AKeep); }

void TQxBasePlayer::DoErrLog(int ALevel, const std::string& AMsg, bool AKeep)
{
  LogLine(this, IntToLogLevel(ALevel), AMsg);
  if (!AKeep) return;
  std::lock_guard<TCriticalSection> guard(FErrLock);
  FLastErrMsg = AMsg;
}

void TQxBasePlayer::DoError(TErrorType AError, const std::string& AMsg)
{
  if (const TErrorNotifyEvent handler = FOnError.Get(); handler.Assigned()) handler(this, AError, AMsg);
}

// ---- Data lock ------------------------------------------------------------------------------------------

TWaitResult TQxBasePlayer::LockData(uint32_t ATimeout)
{
  if (!FDataLock) return TWaitResult::wrError;
  return FDataLock->WaitFor(ATimeout);
}

void TQxBasePlayer::UnlockData()
{
  if (FDataLock) FDataLock->Release();
}

TWaitResult TQxBasePlayer::LockDataForPlay()
{
  FPlayThreadWaiting += 1;
  TWaitResult r = LockData(INFINITE);
  {
    std::lock_guard<std::mutex> guard(FPlayTurnLock);
    FPlayThreadWaiting -= 1;
  }
  FPlayTurn.notify_all();
  return r;
}

bool TQxBasePlayer::LockState()
{
  if (GStateThreadOf && GStateThreadOf->Owner == this) return false;
  // The play thread goes first: controls called in a tight loop would
  // otherwise take the lock again before it gets its turn. The lock hands
  // over to no one in particular, so the control yields, for 50 ms at most.
  {
    std::unique_lock<std::mutex> turn(FPlayTurnLock);
    FPlayTurn.wait_for(turn, std::chrono::milliseconds(50), [this] { return FPlayThreadWaiting.load() == 0; });
  }
  FControlsWaiting += 1;
  const TFreedWatch watch(Alive());
  for (;;) {
    TWaitResult r = LockData(IsMainThread() ? 10 : INFINITE);
    if (r == TWaitResult::wrTimeout) {
      ServeGUI();
      // Freed by a handler served here: the caller's watch tells.
      if (watch.Freed()) return false;
      continue;
    }
    FControlsWaiting -= 1;
    return r == TWaitResult::wrSignaled;
  }
}

void TQxBasePlayer::UnlockState(bool ALocked)
{
  if (ALocked) UnlockData();
}

bool TQxBasePlayer::OnOwnThread() const
{
  return (GStateThreadOf && GStateThreadOf->Owner == this) || GPlayThreadOf == this || GAudioCallbackOf == this;
}

// ---- Waits that serve their caller ---------------------------------------------------------------------

// What the player's waits serve (WaitServing) when a loop serves by hand.
void TQxBasePlayer::ServeCaller()
{
  if (IsMainThread())
    ServeGUI();
  else if (GetCurrentThreadId() == FCreatorThread)
    ProcessMessages(QS_SENDMESSAGE | QS_POSTMESSAGE);
}

bool TPlayerWaits::Wait(const std::function<bool()>& ADone, uint32_t ATimeout, uint32_t AKinds)
{
  const TThreadID self = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> guard(FLock);
    FThreads.push_back(self);
  }
  struct TUnlist {
    TPlayerWaits* W;
    TThreadID Self;
    ~TUnlist()
    {
      std::lock_guard<std::mutex> guard(W->FLock);
      W->FThreads.erase(std::find(W->FThreads.begin(), W->FThreads.end(), Self));
    }
  } unlist{this, self};
  return ServeUntil(ADone, ATimeout, AKinds);
}

void TPlayerWaits::Wake()
{
  std::vector<TThreadID> threads;
  {
    std::lock_guard<std::mutex> guard(FLock);
    threads = FThreads;
  }
  for (TThreadID t : threads) detail::WakeThreadQueue(t);
}

bool TQxBasePlayer::WaitServing(const std::function<bool()>& ADone, uint32_t ATimeout, bool AGUIOnly)
{
  uint32_t kinds = 0;
  if (IsMainThread())
    kinds = QS_POSTMESSAGE | QS_PAINT | QS_SENDMESSAGE;   // as MyProcessMessages
  else if (!AGUIOnly && GetCurrentThreadId() == FCreatorThread)
    kinds = QS_SENDMESSAGE | QS_POSTMESSAGE;
  // A handler served meanwhile may free the player: the list stays. The
  // destructor's own waits begin with the player marked gone and run on.
  const std::shared_ptr<TPlayerWaits> waits = FWaits;
  const TFreedWatch watch(Alive());
  bool freed = false;
  const bool done = waits->Wait([&] { return (freed = watch.Freed()) || ADone(); }, ATimeout, kinds);
  return done && !freed;
}

void TQxBasePlayer::WakeWaits() { FWaits->Wake(); }

void TQxBasePlayer::SignalEvent(TEvent& AEvent)
{
  AEvent.SetEvent();
  WakeWaits();
}

void TQxBasePlayer::EndTryOpen()
{
  FTryOpen = false;
  WakeWaits();
}

// ---- Handlers and queued controls ----------------------------------------------------------------------

bool TQxBasePlayer::InHandler() const
{
  return MarkedHere(GHandlersHere, this);
}

bool TQxBasePlayer::InOpenHandler() const
{
  const TThreadID self = GetCurrentThreadId();
  return FHandOverThread.load() == self || FOpenEventThread.load() == self;
}

void TQxBasePlayer::RunPendingControls(TVideoState* is)
{
  if (FPendingCount.load() == 0) return;
  std::vector<TPendingControl> list;
  {
    std::lock_guard<TCriticalSection> guard(FPendingLock);
    list.swap(FPendingControls);
    FPendingCount = 0;
  }
  // They run as on the play thread: what a toggle would wait for there
  // needs the data lock that is held here.
  const bool was = std::exchange(GQueuedControlsHere, true);
  for (const TPendingControl& c : list)
    if (c.Serial == is->OpenSerial) c.Control(is);
  GQueuedControlsHere = was;
}

} // namespace Mediora
