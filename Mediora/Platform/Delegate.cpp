/*
 * Hands out delegate identities from one atomic counter, starting at 1.
 */
#include "Mediora/Platform/Delegate.h"

namespace Mediora {

uint64_t NextDelegateId()
{
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

} // namespace Mediora
