// The common base class of the pack's components, the process-wide switch
// of floating-point exceptions, the component seek flags, and the types the
// player and the other components share (play states, repeat modes, sync
// sources, volume range, error kinds, event and hook method types, and the
// player's small event ring).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
}

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/EnumSet.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Platform/Threads.h"

struct AVFormatContext;

namespace Mediora {

struct TAVPicture;   // a packed picture's plane pointers and line sizes (QxUtils)

// AV_NOPTS_VALUE (a missing timestamp, the smallest Int64) and AV_TIME_BASE
// (microseconds) come with the library's header included above, already
// typed (int64_t and int); a second definition under the same names could
// not coexist with its macros.
static_assert(std::is_same_v<decltype(AV_NOPTS_VALUE), int64_t> && AV_NOPTS_VALUE == INT64_MIN);
static_assert(std::is_same_v<decltype(AV_TIME_BASE), int> && AV_TIME_BASE == 1000000);

// Seek flags; bit for bit the library's (1 backward, 2 byte, 4 any, 8 frame).
enum class TSeekFlag { sfBackward, sfByte, sfAny, sfFrame };
using TSeekFlags = EnumSet<TSeekFlag>;

// The library's seek-flag integer of the set.
int MakeSeekFlags(TSeekFlags Flags);
// Only the first flag that Value sets, in the order backward, byte, any,
// frame; the empty set when it sets none of them (5 gives [sfBackward]).
TSeekFlags IntToSeekFlags(int Value);

namespace QxBaseComponent {
// 0..128; 128 is full volume.
using TAudioVolume = int;
} // namespace QxBaseComponent

// The player's master clock.
enum class Tav_sync_type { stAudio, stVideo, stExternal };
enum class TRepeatType { rtNone, rtStop, rtLoop, rtPause, rtRewind, rtEnd };
enum class TPlayState { psPlay, psPause, psResume, psStep, psStop, psEnd };
enum class TErrorType { errUnknow, errVideoFilters };

// Raised after an input is opened and before its streams are probed.
using TBeforeFindStreamInfoEvent = TDelegate<void(TObject* Sender, AVFormatContext* AFormatContext)>;
using TFileOpenEvent = TDelegate<void(TObject* Sender, int64_t ADuration, int AFrameWidth, int AFrameHeight,
                                      int& AScreenWidth, int& AScreenHeight)>;
using TAudioHookEvent = TDelegate<void(TObject* Sender, int64_t APTS, uint8_t* ASample, int ASize, int ASampleRate,
                                       int AChannels)>;
using TVideoHookEvent = TDelegate<void(TObject* Sender, TBitmap* ABitmap, int64_t APTS, bool& AUpdate)>;
using TFrameHookEvent = TDelegate<void(TObject* Sender, TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth,
                                       int AHeight, int64_t APTS)>;
using TPositionEvent = TDelegate<void(TObject* Sender, int64_t APTS)>;
using TPosition2Event = TDelegate<void(TObject* Sender, int64_t APTS, int64_t ABytes)>;
using TPlayStateEvent = TDelegate<void(TObject* Sender, TPlayState APlayState)>;
using TErrorNotifyEvent = TDelegate<void(TObject* Sender, TErrorType AError, const std::string& AMessage)>;

enum class TEventType { etNone, etPosition, etState, etStop };

// One pending player event: a position (microseconds) with its byte
// position, or a state.
struct TEventItem {
  TEventType EventType = TEventType::etNone;
  int64_t Position = 0;
  int64_t Bytes = 0;
  TPlayState State = TPlayState::psPlay;
};
using PEventItem = TEventItem*;

// The player's ring of pending position and state events.
struct TPlayEvent {
  std::unique_ptr<TMutex> Lock;
  std::unique_ptr<TEvent> Event;
  int Header = 0;
  int Tailer = 0;
  TEventItem Events[10];
};

// The base of every component of the pack.
class TQxBaseComponent : public TComponent {
public:
  explicit TQxBaseComponent(TComponent* AOwner);
  ~TQxBaseComponent() override;

  // "11.0".
  const std::string& Version() const { return FVersion; }
  // Milliseconds; 30000 each after creation.
  int ReadTimeout() const { return FReadTimeout; }
  virtual void SetReadTimeout(int Value);
  int WriteTimeout() const { return FWriteTimeout; }
  virtual void SetWriteTimeout(int Value);

  // Process-wide and nested: the first Disable loads the control word $133F
  // (all six exceptions masked, 64-bit precision, rounding to nearest) on
  // the calling thread and makes it the default of threads started later;
  // the Restore that ends the outermost Disable brings back the word saved
  // when the pack started, the same way. A Restore without a Disable does
  // nothing. The components never call these; the application does,
  // before it uses them.
  static void DisableFPUExceptions();
  static void RestoreFPUExceptions();
  static bool FPUExceptionsDisabled();

protected:
  std::string FVersion;
  int FReadTimeout;
  int FWriteTimeout;
  // The option string of the last ParseOptions and the argument block that
  // parse_cmdline built from it.
  std::string FCmdOptions;
  TCmdLineBuf FCmdLineBuf;
};

} // namespace Mediora
