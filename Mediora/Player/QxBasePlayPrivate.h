// What the files of the player engine share and the player's public header
// (Player/QxBasePlay.h) does not show. Not installed: no application sees
// it. The engine's files by role:
//   QxPlayFloor.cpp   errors and log, the data lock, the serving waits,
//                     liveness: what every other file stands on
//   QxPlayQueues.cpp  packet and frame queues, clocks, the state record
//   QxPlayRead.cpp    opening the input, the read loop, hand-over, closing
//   QxPlayDecode.cpp  a stream's open and close, stream switching, decoders,
//                     filters, decoder threads
//   QxPlayAudio.cpp   the audio device (TAudioDevice) from open to close,
//                     its callback
//   QxPlayVideo.cpp   the play thread, position, display geometry
//   QxPlayEvents.cpp  hooks, event ring and delivery, SDL event thread
//   QxBasePlay.cpp    the component: options, controls, properties, unit
#pragma once

#include "Mediora/Player/QxBasePlay.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Mediora/Components/QxDecode.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/Binding/SoundTouchStubs.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Runtime/QxFormatConvert.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxMemoryProtocol.h"
#include "Mediora/Runtime/QxUTF8.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::PlayEngine;

// Unit start and end (called by the runtime object in dependency order).
void QxBasePlay_Initialize();
void QxBasePlay_Finalize();

class TFailThread;
class TPlayThread;
class TSDLEventThread;

// Internal to the engine: the version script exports every name of the
// namespace, so these are hidden.
#pragma GCC visibility push(hidden)

// The threads waiting in the player's WaitServing, for whoever changes what
// they wait for to wake (FWaits). Its lock is the last taken.
namespace PlayEngine {
class TPlayerWaits {
public:
  // Waits until ADone, serving the thread's messages of the kinds in AKinds
  // and, on the GUI thread, its queue; false after ATimeout ms.
  bool Wait(const std::function<bool()>& ADone, uint32_t ATimeout, uint32_t AKinds);
  void Wake();

private:
  std::mutex FLock;
  std::vector<TThreadID> FThreads;   // under FLock; a nested wait is listed twice
};
} // namespace PlayEngine

// A count of the player's threads of one kind that may outlive it (read
// and fail threads): leaving wakes the waits for the count.
namespace PlayEngine {
class TThreadCount {
public:
  explicit TThreadCount(std::shared_ptr<TPlayerWaits> AWaits) : FWaits(std::move(AWaits)) {}
  int Load() const { return FCount.load(); }
  void Enter() { FCount += 1; }
  void Leave()
  {
    FCount -= 1;
    FWaits->Wake();
  }

private:
  std::atomic<int> FCount{0};
  const std::shared_ptr<TPlayerWaits> FWaits;
};
} // namespace PlayEngine

// The state whose read or decoder thread runs on this thread: such a thread
// never takes the data lock, since whoever holds it may be waiting for the
// thread to end, and the state outlives the thread anyway.
extern thread_local TVideoState* GStateThreadOf;
// The player of the play thread, or of the audio callback, running on this
// thread.
extern thread_local const TQxBasePlayer* GPlayThreadOf;
extern thread_local const TQxBasePlayer* GAudioCallbackOf;
// The decoder whose thread this is.
extern thread_local QxBasePlay::TDecoder* GDecoderHere;
// The player that a handler freed on this thread, one of the player's own:
// the thread goes back to its entry without touching it or its state.
extern thread_local const TQxBasePlayer* GFreedHere;
// The player whose destructor last started on this thread.
extern thread_local const void* GDestroyedHere;

// Made where a control begins: Freed() tells that the player was freed
// since then, by a handler served on this thread or one on its event thread
// that this control's wait let run, and the control returns without touching
// it (a data lock it holds it still gives back: the destructor waits for
// that). The destructor's own calls begin on a player marked gone, and run
// on.
class TFreedWatch {
public:
  explicit TFreedWatch(std::shared_ptr<std::atomic<bool>> AAlive) : FAlive(std::move(AAlive)), FWasAlive(*FAlive) {}
  bool Freed() const { return FWasAlive && !*FAlive; }

private:
  const std::shared_ptr<std::atomic<bool>> FAlive;
  const bool FWasAlive;
};

// The audio device of the player freed inside OnAudioHook on this thread,
// SDL's audio thread: closed by a thread of its own after the callback.
extern thread_local SDL_AudioDeviceID GFreedDeviceHere;

// Event threads of players freed inside a handler that the thread's
// delivery waited for: freed once they have ended (by later players and at
// the unit's end).
extern std::vector<TQxEventThread*>* GOrphanEventThreads;
extern TCriticalSection* GOrphanLock;

// A list of players marked on one thread's stack. Each mark is a node on
// that stack and the list is only its head, a plain pointer: it needs no
// destruction, so a player destroyed at the process's end (after the
// thread's own thread-local objects are gone) still finds it usable.
class TStackMark;
struct TStackMarkList {
  TStackMark* Head = nullptr;
};

// The players whose open failure a fail thread reports on this thread.
extern thread_local TStackMarkList GFailReportsHere;

// The players whose event handlers run on this thread's stack.
extern thread_local TStackMarkList GHandlersHere;

// The players whose hand-over waits on this thread's stack for the play
// thread's loop: their pending open cannot finish before what this thread
// serves meanwhile has returned.
extern thread_local TStackMarkList GHandOverWaitsHere;

// Controls queued for the play thread run on this thread now.
extern thread_local bool GQueuedControlsHere;

// Enters an object into one of the lists above for as long as it lives.
class TStackMark {
public:
  TStackMark(TStackMarkList& AList, const void* AObject) : FList(AList), FObject(AObject), FNext(AList.Head)
  {
    FList.Head = this;
  }
  ~TStackMark() { FList.Head = FNext; }
  TStackMark(const TStackMark&) = delete;
  TStackMark& operator=(const TStackMark&) = delete;

  // How often the object is marked in the list.
  static int Count(const TStackMarkList& AList, const void* AObject)
  {
    int n = 0;
    for (const TStackMark* m = AList.Head; m; m = m->FNext) n += m->FObject == AObject;
    return n;
  }

private:
  TStackMarkList& FList;
  const void* FObject;
  TStackMark* FNext;
};

bool MarkedHere(const TStackMarkList& AList, const TQxBasePlayer* APlayer);

// The player list and its lock, made and freed by the unit's start and end
// (see PlayerList).
extern TList* GPlayerList;
extern TCriticalSection* GPlayerListLock;

// Serves the GUI thread's queue and messages when called on it.
void ServeGUI();

// Starts the play thread of the player's open input (it frees itself).
void StartPlayThread(TQxBasePlayer* AOwner);

void LogLine(TObject* Sender, TLogLevel ALevel, const std::string& AMsg);

double NowSeconds();

const char* SDLError();

// SDL keeps per-thread state (its error text) for every thread that calls
// it; threads SDL did not create free it themselves before they end.
void EndSDLThread();

int64_t RoundToInt64(double AValue);

void uninit_player_opts(TDefaultOptions& AOptions, const TOptionDef* ATable);

#pragma GCC visibility pop

namespace PlayEngine {

// The player's SDL audio device from its open to its close (QxPlayAudio).
// Its gate: a thread that pauses or closes the device makes sure first that
// no callback runs inside the player, here rather than on SDL's device lock:
// a callback that frees its player holds that lock until the destructor has
// waited for every thread of the player, and such a thread, waiting here,
// is let go when the callback takes the device over. The device is opened,
// paused and closed under the SDL loader's lock, and the gate is passed
// before that lock is taken: a running callback's OnAudioHook may call
// another player, which takes it. Hidden, as the engine's other types.
class __attribute__((visibility("hidden"))) TAudioDevice {
public:
  // Opens a new device, paused; its callbacks may enter. A driver with a
  // single device refuses a second one while an ending play thread still
  // closes the last: then waits for the pending closes, outside the SDL
  // loader's lock (that thread takes it on its way), and tries once more.
  bool Open(const std::string& AName, const SDL_AudioSpec& AWanted, SDL_AudioSpec& AObtained, int AAllowedChanges);
  bool IsOpen() const { return FID != 0; }
  SDL_AudioDeviceID ID() const { return FID; }
  // Lets the device play (it opens paused).
  void Resume();
  // Closes the device at once, unless a callback that freed the player has
  // taken it over.
  void Close();
  // Pauses the device and leaves its close to the play thread's end
  // (TakeDeferred), since SDL's close drains the device for two buffers;
  // the device counts among the pending closes until then.
  void DeferClose();
  // The device whose close was deferred, 0 if none; the caller closes it
  // with CloseTaken.
  SDL_AudioDeviceID TakeDeferred() { return FDeferred.exchange(0); }
  // Closes a device of TakeDeferred; AEndSDLThread: the calling thread's
  // SDL state goes before the count of pending closes drops, since SDL may
  // shut down then.
  static void CloseTaken(SDL_AudioDeviceID ADevice, bool AEndSDLThread = false);

  // SDL's audio callback enters and leaves the player through these; false:
  // the device is closing, the callback gives silence.
  bool EnterCallback();
  void LeaveCallback();
  // On the callback's thread, its player freed inside OnAudioHook: the
  // device, which no other thread pauses or closes any more, paused and
  // counted among the pending closes.
  SDL_AudioDeviceID TakeOver();
  // Closes a device of TakeOver once the callback that freed its player has
  // returned to SDL, on a thread of its own, which holds SDL in AClient's
  // place until then.
  static void ReleaseLater(TObject* AClient, SDL_AudioDeviceID ADevice);

  // Waits until no device of any player is closing any more.
  static void WaitForCloses();

private:
  // False when the device is the player's no more.
  bool CloseGate();
  void OpenGate();
  bool TryOpen(const std::string& AName, const SDL_AudioSpec& AWanted, SDL_AudioSpec& AObtained, int AAllowedChanges);

  SDL_AudioDeviceID FID = 0;
  std::atomic<SDL_AudioDeviceID> FDeferred{0};
  std::mutex FGateLock;
  std::condition_variable FGateChanged;
  bool FRunning = false;   // a callback is inside the player
  bool FClosed = false;    // none enters any more
  bool FHanded = false;    // the device was taken over by a callback that freed the player
};

} // namespace PlayEngine

// The SDL thread entries and the library callbacks: nothing unwinds into C.
struct TPlayerEntries {
  static int read_thread(void* arg) noexcept
  {
    auto* is = static_cast<TVideoState*>(arg);
    UseCLocale();
    GStateThreadOf = is;
    is->read_tid_set.wait(0);
    const std::shared_ptr<TThreadCount> running = is->read_threads;
    InitMultiThread();
    int ret = AVERROR_BUG;
    try {
      ret = is->Owner->do_read_thread(is);
    } catch (...) {
      // do_read_thread ends its own failures; nothing may reach SDL.
    }
    UninitMultiThread();
    running->Leave();
    return ret;
  }

  template <void (TQxBasePlayer::*Body)(TVideoState*), QxBasePlay::TDecoder TVideoState::*Decoder>
  static int decoder_thread(void* arg) noexcept
  {
    auto* is = static_cast<TVideoState*>(arg);
    QxBasePlay::TDecoder* d = &(is->*Decoder);
    UseCLocale();
    GStateThreadOf = is;
    GDecoderHere = d;
    try {
      (is->Owner->*Body)(is);
    } catch (const std::exception& e) {
      if (!GFreedHere) LogLine(is->Owner, llFatal, e.what());
    } catch (...) {
      if (!GFreedHere) LogLine(is->Owner, llFatal, "decoder thread failed");
    }
    GDecoderHere = nullptr;
    // Let go by its freed player: the state may be gone already.
    if (std::exchange(GFreedHere, nullptr)) return 0;
    d->thread_state = QxBasePlay::TDecoder::tsEnded;
    d->thread_state.notify_all();
    return 0;
  }

  static int interrupt_cb(void* opaque) noexcept
  {
    try {
      return static_cast<TQxBasePlayer*>(opaque)->player_interrupt_cb();
    } catch (...) {
      return 0;
    }
  }

  static void audio_callback(void* opaque, Uint8* stream, int len) noexcept
  {
    auto* is = static_cast<TVideoState*>(opaque);
    TQxBasePlayer* owner = is->Owner;
    if (!owner->FAudioDevice->EnterCallback()) {
      std::memset(stream, 0, static_cast<size_t>(len));
      return;
    }
    GAudioCallbackOf = owner;
    try {
      owner->audio_device_callback(is, stream, len);
    } catch (const std::exception& e) {
      std::memset(stream, 0, static_cast<size_t>(len));
      if (!GFreedHere) LogLine(owner, llError, e.what());
    } catch (...) {
      std::memset(stream, 0, static_cast<size_t>(len));
    }
    GAudioCallbackOf = nullptr;
    // Freed inside OnAudioHook: its gate went with it.
    if (std::exchange(GFreedHere, nullptr)) {
      GFreedDeviceHere = 0;
      return;
    }
    owner->FAudioDevice->LeaveCallback();
  }
};

} // namespace Mediora
