// Message windows: per-thread message queues that stand in for the
// system's message-only windows.
//
// A window belongs to the thread that created it; its window method runs on
// that thread only, when the thread dispatches a posted message or serves a
// sent one (PeekMessage, ProcessMessages, MsgWaitForSyncOrMessages followed
// by one of them, or while it waits in its own SendMessage). Handles are
// numbers that are never reused, so a stale handle finds no window: posting
// to it fails and sending to it gives 0.
//
// Queued messages fall into kinds, for filters: sent, posted, paint
// (WM_PAINT), input (keyboard and mouse), timer (WM_TIMER) and quit
// (WM_QUIT, posted by PostQuitMessage). Within a thread's queue, posted
// messages keep their order; a filter that skips some leaves them queued
// in place.
#pragma once

#include <cstdint>
#include <functional>

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {

using HWND = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// The framework's message record, handed to window methods by reference.
struct TMessage {
  uint32_t Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// A queued message as the peek helpers return it.
struct TMsg {
  HWND hwnd = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

using TWndMethod = TDelegate<void(TMessage& Message)>;

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_PAINT = 0x000F;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_KEYFIRST = 0x0100;
constexpr uint32_t WM_KEYDOWN = 0x0100;
constexpr uint32_t WM_KEYUP = 0x0101;
constexpr uint32_t WM_CHAR = 0x0102;
constexpr uint32_t WM_KEYLAST = 0x0109;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_MOUSEFIRST = 0x0200;
constexpr uint32_t WM_MOUSEMOVE = 0x0200;
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t WM_LBUTTONUP = 0x0202;
constexpr uint32_t WM_MOUSELAST = 0x020E;
constexpr uint32_t WM_USER = 0x0400;

// Kinds of queued messages (bit set) for the peek and wait filters.
enum : uint32_t {
  QS_POSTMESSAGE = 0x01,   // posted messages that are none of the kinds below
  QS_PAINT = 0x02,
  QS_SENDMESSAGE = 0x04,
  QS_INPUT = 0x08,
  QS_TIMER = 0x10,
  QS_QUIT = 0x20,
  QS_ALLINPUT = 0x3F,
};

// The kind of a posted message id (QS_POSTMESSAGE for most).
uint32_t MessageKind(uint32_t Msg);

// Creates a window owned by the calling thread whose messages reach Method;
// without a method every message gets the default handling (result 0).
HWND AllocateHWnd(const TWndMethod& Method);
// Destroys the window: its queued posted messages are dropped and senders
// still waiting for it get 0. Unknown handles are ignored.
void DeallocateHWnd(HWND Wnd);
bool IsWindow(HWND Wnd);

// Queues a message for the window's thread and returns at once; Wnd 0
// queues a message for the calling thread itself. False when the window
// does not exist or its thread has ended.
bool PostMessage(HWND Wnd, uint32_t Msg, WPARAM wParam = 0, LPARAM lParam = 0);
// Hands the message to the window method and returns its Result. On the
// owning thread the method is called at once; from another thread the
// caller blocks until the owning thread serves the message (meanwhile it
// serves messages sent to its own windows). 0 when the window does not
// exist, is destroyed or its thread ends before serving it.
LRESULT SendMessage(HWND Wnd, uint32_t Msg, WPARAM wParam = 0, LPARAM lParam = 0);
// Posts WM_QUIT (wParam = ExitCode) to the calling thread's queue.
void PostQuitMessage(int ExitCode);

// Serves messages sent to the calling thread's windows when Kinds holds
// QS_SENDMESSAGE, then looks for the first posted message of the kinds in
// Kinds for Wnd (0: any window and the thread's own messages; WM_QUIT
// matches any Wnd). Copies it into Msg, removing it when Remove is set.
bool PeekMessage(TMsg& Msg, HWND Wnd, uint32_t Kinds, bool Remove);
// Calls the method of the message's window on the calling thread and gives
// its Result; 0 for messages without a live window.
LRESULT DispatchMessage(const TMsg& Msg);
// Removes and dispatches the calling thread's messages of the kinds in
// Kinds (sent ones are served) until none is left; the number dispatched.
int ProcessMessages(uint32_t Kinds);

enum class TMsgWaitResult { mwMessage, mwSynchronize, mwTimeout };

// Waits until the calling thread has a message of the kinds in Kinds, or,
// on the GUI thread, work waits in the synchronisation queue, or Timeout
// ms (INFINITE: no limit, measured on a monotonic clock) pass. Serves
// nothing: the caller then calls CheckSynchronize and/or ProcessMessages.
TMsgWaitResult MsgWaitForSyncOrMessages(uint32_t Timeout, uint32_t Kinds = QS_ALLINPUT);

// Waits until Done gives true or Timeout ms (INFINITE: no limit) pass,
// serving meanwhile the calling thread's messages of the kinds in Kinds
// (sent ones are served) and, on the GUI thread, the work queued for it.
// Wakes for those and for detail::WakeThreadQueue of this thread, which
// whoever makes Done true calls. True when Done gave true. An exception
// raised by served work leaves through this call.
bool ServeUntil(const std::function<bool()>& Done, uint32_t Timeout, uint32_t Kinds);

namespace detail {
// For the layer: start-up and shut-down of the queues, waking a thread that
// waits in MsgWaitForSyncOrMessages, and a wait that also ends when Done
// (checked under the queue's lock, so a WakeThreadQueue after Done became
// true is never missed) gives true.
void StartMessageQueues();
void StopMessageQueues();
void WakeThreadQueue(TThreadID Thread);
enum class TWaitEnd { weMessage, weSynchronize, weTimeout, weDone };
TWaitEnd WaitForQueue(uint32_t Timeout, uint32_t Kinds, const std::function<bool()>& Done);
} // namespace detail

} // namespace Mediora
