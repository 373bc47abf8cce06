#include "Mediora/Runtime/Binding/AVFormatStubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {
// The network is shut down only after this binding set it up: a bind that
// failed before the set-up must not undo what the library did for itself.
// Binding runs on one thread.
bool GNetworkUp = false;
} // namespace

void AVFormatFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define AVFORMAT_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  AVFORMAT_ENTRY_POINTS(AVFORMAT_BIND_ENTRY_POINT)
#undef AVFORMAT_BIND_ENTRY_POINT
  avformat_network_init();
  GNetworkUp = true;
}

void AVFormatUnfixStubs()
{
  if (GNetworkUp && avformat_network_deinit) avformat_network_deinit();
  GNetworkUp = false;
#define AVFORMAT_CLEAR_ENTRY_POINT(name) name = nullptr;
  AVFORMAT_ENTRY_POINTS(AVFORMAT_CLEAR_ENTRY_POINT)
#undef AVFORMAT_CLEAR_ENTRY_POINT
}

void avio_printf_sarnik(AVIOContext* s, std::string_view Fmt, TVarRecs Args)
{
  MEDIORA_ASSERT(avio_write);
  // The system's narrow code page is UTF-8, the pack's own text encoding.
  const std::string text = Format(Fmt, Args);
  avio_write(s, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

} // namespace Mediora
