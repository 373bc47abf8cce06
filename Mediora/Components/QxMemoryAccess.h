// The memory access adapter: a component face over one event stream, so that
// application code serves the bytes of one input or output file through
// events (memory, a database field, a network stream).
//
// The adapter owns its stream; its published events and
// TriggerEventInMainThread are the stream's, and the handlers receive the
// stream as sender. A file is routed through the adapter by putting the
// option "memory" with the decimal address of Stream() before the file's URL;
// the URL stays free text, which OnOpen receives. The number is found only
// through the object registry, where every stream is listed for its whole
// life, so a stale number is refused rather than followed.
//
// One adapter serves one open file at a time; a second user naming the same
// adapter while the first has it open shares its events and state.
#pragma once

#include <memory>
#include <string>

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxMemoryProtocol.h"

namespace Mediora {

class TMemoryAccessAdapter : public TQxBaseComponent {
public:
  // Creates the stream with TriggerEventInMainThread on.
  explicit TMemoryAccessAdapter(TComponent* AOwner);
  ~TMemoryAccessAdapter() override;

  TCustomEventStream* Stream() const { return FStream.get(); }
  bool Opened() const { return FStream->Opened(); }
  // The URL of the last open, kept after the file is closed.
  const std::string& Filename() const { return FStream->Filename(); }
  void* UserData() const { return FData; }
  void SetUserData(void* v) { FData = v; }

  bool TriggerEventInMainThread() const { return FStream->TriggerEventInMainThread(); }
  void SetTriggerEventInMainThread(bool v) { FStream->SetTriggerEventInMainThread(v); }

  // Without OnOpen every open is refused.
  TStreamOpenEvent OnOpen() const { return FStream->OnOpen(); }
  void SetOnOpen(const TStreamOpenEvent& v) { FStream->SetOnOpen(v); }
  TNotifyEvent OnClose() const { return FStream->OnClose(); }
  void SetOnClose(const TNotifyEvent& v) { FStream->SetOnClose(v); }
  TStreamReadEvent OnRead() const { return FStream->OnRead(); }
  void SetOnRead(const TStreamReadEvent& v) { FStream->SetOnRead(v); }
  TStreamWriteEvent OnWrite() const { return FStream->OnWrite(); }
  void SetOnWrite(const TStreamWriteEvent& v) { FStream->SetOnWrite(v); }
  TStreamSeekEvent OnSeek() const { return FStream->OnSeek(); }
  void SetOnSeek(const TStreamSeekEvent& v) { FStream->SetOnSeek(v); }

private:
  std::unique_ptr<TCustomEventStream> FStream;
  void* FData = nullptr;
};

} // namespace Mediora
