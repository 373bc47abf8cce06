/*
 * Lets the library read, write and seek in a registered stream object through an AVIOContext.
 * memory_open leases the stream by its number, opens it if it is an event stream and gives the
 * context a TMemoryHandle as opaque. ReadPacket, WritePacket and SeekPacket reach the stream
 * through that handle until memory_close deletes it and so ends the lease. Calls on an event
 * stream end in CallStep, which chooses the thread the handler runs on. An exception during a
 * library callback is caught by Guarded, which logs it and returns an error code.
 */
#include "Mediora/Runtime/QxMemoryProtocol.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <new>

extern "C" {
#include <libavutil/error.h>
}

#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxAdapterFormat.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

// TCustomEventStream -----------------------------------------------------------

TCustomEventStream::TCustomEventStream() = default;

TCustomEventStream::~TCustomEventStream()
{
  // Leave the table first, while the handlers are still there: it waits
  // for every current use to end.
  LeaveTable();
  FOnOpen = nullptr;
  FOnClose = nullptr;
  FOnRead = nullptr;
  FOnWrite = nullptr;
  FOnSeek = nullptr;
}

// The flag is read anew for each call, so a change takes effect at the next one. The steps capture
// locals of their callers by reference, so this must not return before the step has run.
template <typename F>
void TCustomEventStream::CallStep(F&& Step)
{
  if (TriggerEventInMainThread())
    MySynchronize(TThreadMethod(std::forward<F>(Step)));
  else
    Step();
}

bool TCustomEventStream::Open(const std::string& AFilename, int& ASeekable)
{
  FFilename = AFilename;
  // The handler works on a copy: an exception that leaves CallStep keeps ASeekable and FOpened as
  // they were.
  int seekable = ASeekable;
  bool result = false;
  CallStep([&] { result = FOnOpen.Assigned() && FOnOpen(this, FFilename, seekable); });
  ASeekable = seekable;
  FOpened.store(result);
  return result;
}

void TCustomEventStream::Close()
{
  CallStep([&] {
    if (FOnClose.Assigned()) FOnClose(this);
  });
  // Cleared after the handler, so Opened() still has its earlier value while OnClose runs.
  FOpened.store(false);
}

int64_t TCustomEventStream::Read(void* Buffer, int64_t Count)
{
  // Handlers take an int count: a request for 3000000000 bytes is passed on as 2147483647 and a
  // negative one as 0, so the caller must go by the returned count.
  const int count = static_cast<int>(std::clamp<int64_t>(Count, 0, INT_MAX));
  int result = -1;
  CallStep([&] {
    if (FOnRead.Assigned()) result = FOnRead(this, Buffer, count);
  });
  return result;
}

int64_t TCustomEventStream::Write(const void* Buffer, int64_t Count)
{
  const int count = static_cast<int>(std::clamp<int64_t>(Count, 0, INT_MAX));
  int result = -1;
  CallStep([&] {
    if (FOnWrite.Assigned()) result = FOnWrite(this, Buffer, count);
  });
  return result;
}

int64_t TCustomEventStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
  int64_t result = -1;
  CallStep([&] {
    if (FOnSeek.Assigned()) result = FOnSeek(this, Offset, Origin);
  });
  return result;
}

// The library's callbacks --------------------------------------------------------

namespace {

constexpr int kBufferSize = 32768;

// What one memory_open hands to its callbacks; it keeps the stream leased.
struct TMemoryHandle {
  // Keeps the two pointers below valid; its destructor ends the use.
  TObjectLease Lease;
  TStream* Stream;
  TCustomEventStream* EventStream;   // the same object when it is one
};

// Nothing may unwind into the library: a handler's exception becomes an I/O
// error and a log line, and fails the task it ran for.
void LogCallbackFailure(const char* what, const char* text)
{
  if (TQxLogWorker* logger = QxLogger())
    logger->Log(nullptr, llError, Format("Stream object %s failed: %s", {what, text}));
  ReportHandlerFailure((std::string("Stream object ") + what).c_str(), text);
}

template <typename R, typename F>
R Guarded(const char* what, F&& call)
{
  try {
    return call();
  } catch (const std::exception& e) {
    LogCallbackFailure(what, e.what());
  } catch (...) {
    LogCallbackFailure(what, "Unknown exception");
  }
  // Negative in both int and int64_t, so each callback's caller reads it as an error.
  return static_cast<R>(AVERROR(EIO));
}

int ReadPacket(void* opaque, uint8_t* buf, int size)
{
  auto* handle = static_cast<TMemoryHandle*>(opaque);
  return Guarded<int>("read", [&] {
    const int64_t n = handle->Stream->Read(buf, size);
    // The stream reports its end as 0 bytes, while the library expects AVERROR_EOF. A negative
    // result, such as the -1 of a missing handler, passes through unchanged.
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  });
}

int WritePacket(void* opaque, uint8_t* buf, int size)
{
  auto* handle = static_cast<TMemoryHandle*>(opaque);
  return Guarded<int>("write", [&] { return static_cast<int>(handle->Stream->Write(buf, size)); });
}

int64_t SeekPacket(void* opaque, int64_t offset, int whence)
{
  auto* handle = static_cast<TMemoryHandle*>(opaque);
  return Guarded<int64_t>("seek", [&]() -> int64_t {
    // With AVSEEK_SIZE the library asks for the total size and wants no move, so this is tested
    // before the origin.
    if (whence & AVSEEK_SIZE) return handle->Stream->Size();
    // AVSEEK_FORCE is a flag added to the origin. What is left must be 0, 1 or 2 and is cast to
    // the TSeekOrigin of the same value.
    const int origin = whence & ~AVSEEK_FORCE;
    if (origin < 0 || origin > 2) return AVERROR(EINVAL);
    return handle->Stream->Seek(offset, static_cast<TSeekOrigin>(origin));
  });
}

// Opens an event stream; any other stream is seekable when it can seek.
bool OpenStream(TStream* stream, TCustomEventStream* events, const char* url, int& seekable)
{
  if (!events) {
    seekable = stream->CanSeek() ? 1 : 0;
    return true;
  }
  seekable = 1;
  try {
    return events->Open(url ? url : "", seekable);
  } catch (const std::exception& e) {
    LogCallbackFailure("open", e.what());
  } catch (...) {
    LogCallbackFailure("open", "Unknown exception");
  }
  return false;
}

} // namespace

int memory_open(int64_t AObject, const char* AUrl, int AWriteFlag, AVIOContext*& APB)
{
  TObjectLease lease = LeaseObject(static_cast<uint64_t>(AObject), TObjectKind::okStream);
  if (!lease) return -1;
  // The stream hook registers a TStream pointer under okStream, so casting the stored address back
  // to TStream is valid.
  auto* stream = lease.As<TStream>();
  auto* events = dynamic_cast<TCustomEventStream*>(stream);
  int seekable = 0;
  if (!OpenStream(stream, events, AUrl, seekable)) return -1;

  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  // Each allocation runs only if the one before succeeded. The lease moves into the handle only
  // when the handle was really allocated; otherwise the local variable still holds it.
  auto* handle = buffer ? new (std::nothrow) TMemoryHandle{std::move(lease), stream, events} : nullptr;
  AVIOContext* pb = handle ? avio_alloc_context(buffer, kBufferSize, AWriteFlag, handle, ReadPacket, WritePacket,
                                                seekable ? SeekPacket : nullptr)
                           : nullptr;
  if (!pb) {
    // Close comes before the handle is deleted, since the handle may own the lease that keeps the
    // stream alive.
    if (events) events->Close();
    av_free(buffer);
    delete handle;
    return AVERROR(ENOMEM);
  }
  APB = pb;
  return 0;
}

int memory_close(void*& AHandle)
{
  auto* handle = static_cast<TMemoryHandle*>(AHandle);
  // Cleared first, so a second call with the same variable finds null and does nothing.
  AHandle = nullptr;
  if (!handle) return 0;
  if (handle->EventStream) {
    try {
      handle->EventStream->Close();
    } catch (const std::exception& e) {
      LogCallbackFailure("close", e.what());
    } catch (...) {
      LogCallbackFailure("close", "Unknown exception");
    }
  }
  // Ends the lease, after which an UnregisterObject waiting for this stream can go on; the stream
  // must not be touched from here.
  delete handle;
  return 0;
}

// Every stream the pack's users build from now on can be named by number.
void QxMemoryProtocol_Initialize() { InstallStreamListing(); }

} // namespace Mediora
