// Any stream object as the byte source or sink of an input or output.
//
// memory_open wraps a stream in a library I/O context whose read, write and
// seek callbacks call the stream; memory_close ends that use. The stream is
// named by number (the per-file option "memory" carries it) and is found only
// through the object registry: a number that names no registered stream is
// refused and never dereferenced. From memory_open to memory_close the use
// holds a lease on the stream, so the stream cannot be destroyed meanwhile.
//
// TCustomEventStream is a stream without storage whose open, close, read,
// write and seek raise events, by default on the GUI thread (through
// MySynchronize), so that application code can serve the bytes. Calls on
// one event stream come from one thread at a time (the thread that reads or
// writes the input or output); while TriggerEventInMainThread is on each
// call waits until the GUI thread has run the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Delegate.h"
#include "Mediora/Runtime/QxObjectRegistry.h"

namespace Mediora {

// ASeekable starts at 1; a handler may clear it to make the input unseekable.
using TStreamOpenEvent = TDelegate<bool(TObject* Sender, const std::string& AFilename, int& ASeekable)>;
using TStreamReadEvent = TDelegate<int(TObject* Sender, void* Buffer, int Count)>;
using TStreamWriteEvent = TDelegate<int(TObject* Sender, const void* Buffer, int Count)>;
using TStreamSeekEvent = TDelegate<int64_t(TObject* Sender, int64_t Offset, TSeekOrigin Origin)>;

class TCustomEventStream : public TStream {
public:
  TCustomEventStream();
  ~TCustomEventStream() override;
  TCustomEventStream(const TCustomEventStream&) = delete;
  TCustomEventStream& operator=(const TCustomEventStream&) = delete;

  // Raises OnOpen; False without a handler. The handler may clear ASeekable.
  bool Open(const std::string& AFilename, int& ASeekable);
  // Raises OnClose.
  void Close();

  // Raise OnRead, OnWrite and OnSeek; -1 without a handler.
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  bool Opened() const { return FOpened.load(); }
  const std::string& Filename() const { return FFilename; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool v) { FTriggerEventInMainThread.store(v); }

  TStreamOpenEvent OnOpen() const { return FOnOpen; }
  void SetOnOpen(const TStreamOpenEvent& v) { FOnOpen = v; }
  TNotifyEvent OnClose() const { return FOnClose; }
  void SetOnClose(const TNotifyEvent& v) { FOnClose = v; }
  TStreamReadEvent OnRead() const { return FOnRead; }
  void SetOnRead(const TStreamReadEvent& v) { FOnRead = v; }
  TStreamWriteEvent OnWrite() const { return FOnWrite; }
  void SetOnWrite(const TStreamWriteEvent& v) { FOnWrite = v; }
  TStreamSeekEvent OnSeek() const { return FOnSeek; }
  void SetOnSeek(const TStreamSeekEvent& v) { FOnSeek = v; }

private:
  // Runs Step on the GUI thread when events go there, else at once.
  template <typename F> void CallStep(F&& Step);

  std::atomic<bool> FOpened{false};
  std::string FFilename;
  std::atomic<bool> FTriggerEventInMainThread{true};
  TStreamOpenEvent FOnOpen;
  TNotifyEvent FOnClose;
  TStreamReadEvent FOnRead;
  TStreamWriteEvent FOnWrite;
  TStreamSeekEvent FOnSeek;
};

class TEventStream : public TCustomEventStream {};

// Creates an I/O context over the listed stream named by AObject with a
// 32768-byte buffer (AWriteFlag 0: an input, else an output). An event stream
// is opened first and decides whether the input is seekable; another stream
// is seekable when it says it can seek. The seek callback is installed only
// for a seekable stream.
//
// 0 with APB set; -1 when AObject names no listed stream or an event
// stream refuses to open; AVERROR(ENOMEM) when memory runs out.
//
// The I/O context's opaque is the memory handle. Its user keeps it, frees the
// I/O context and its buffer with the library's routines when the file is
// closed, and then calls memory_close with the handle.
int memory_open(int64_t AObject, const char* AUrl, int AWriteFlag, AVIOContext*& APB);
// Closes an event stream (raising OnClose), ends the lease and clears the
// handle; other streams are left as they are. Always 0.
int memory_close(void*& AHandle);

} // namespace Mediora
