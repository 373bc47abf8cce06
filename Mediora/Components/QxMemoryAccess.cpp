#include "Mediora/Components/QxMemoryAccess.h"

namespace Mediora {

TMemoryAccessAdapter::TMemoryAccessAdapter(TComponent* AOwner)
    : TQxBaseComponent(AOwner), FStream(std::make_unique<TCustomEventStream>())
{
  FStream->SetTriggerEventInMainThread(true);
}

// Freeing the stream waits for a file still using it, so its handlers must
// stay callable until then.
TMemoryAccessAdapter::~TMemoryAccessAdapter() { FStream.reset(); }

} // namespace Mediora
