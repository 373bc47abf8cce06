#include "Mediora/Runtime/QxBaseComponent.h"

#include <mutex>

#include "Mediora/Platform/FPU.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora {

namespace {

// All six exceptions masked, 64-bit precision, rounding to nearest.
constexpr uint16_t kFPUExceptionsMasked = 0x133F;

std::mutex GFPULock;
int GFPUNesting = 0;                      // under GFPULock
std::atomic<uint16_t> GSavedCW{0x037F};   // the word when the pack started

} // namespace

int MakeSeekFlags(TSeekFlags Flags) { return static_cast<int>(Flags.Bits()); }

TSeekFlags IntToSeekFlags(int Value)
{
  for (TSeekFlag f : {TSeekFlag::sfBackward, TSeekFlag::sfByte, TSeekFlag::sfAny, TSeekFlag::sfFrame})
    if (Value & (1 << static_cast<int>(f))) return TSeekFlags{f};
  return TSeekFlags{};
}

TQxBaseComponent::TQxBaseComponent(TComponent* AOwner)
    : TComponent(AOwner), FVersion("11.0"), FReadTimeout(30000), FWriteTimeout(30000)
{
}

// FCmdLineBuf frees its block before the inherited destruction.
TQxBaseComponent::~TQxBaseComponent() = default;

void TQxBaseComponent::SetReadTimeout(int Value) { FReadTimeout = Value; }
void TQxBaseComponent::SetWriteTimeout(int Value) { FWriteTimeout = Value; }

void TQxBaseComponent::DisableFPUExceptions()
{
  std::lock_guard<std::mutex> l(GFPULock);
  if (GFPUNesting++ == 0) Set8087CW(kFPUExceptionsMasked);
}

void TQxBaseComponent::RestoreFPUExceptions()
{
  std::lock_guard<std::mutex> l(GFPULock);
  if (GFPUNesting == 0) return;
  if (--GFPUNesting == 0) Set8087CW(GSavedCW.load());
}

bool TQxBaseComponent::FPUExceptionsDisabled()
{
  std::lock_guard<std::mutex> l(GFPULock);
  return GFPUNesting > 0;
}

void QxBaseComponent_Initialize()
{
  // The pack's long name and its version.
  Nembra_COMPONENT = "Nembrakit 11.0";
  GSavedCW.store(Get8087CW());
}

} // namespace Mediora
