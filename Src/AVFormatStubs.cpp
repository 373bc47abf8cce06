/*
 * Binds the function pointers for the avformat library when it is loaded and clears them on
 * unloading, with one name list driving both.
 */
#include "AVFormatStubs.h"

#include "QxSysUtils.h"

namespace Mediora {

void AVFormatFixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define AVFORMAT_BIND_ENTRY_POINT(name) FixupStub(LibName, Handle, #name, name);
  AVFORMAT_ENTRY_POINTS(AVFORMAT_BIND_ENTRY_POINT)
#undef AVFORMAT_BIND_ENTRY_POINT
  avformat_network_init();
}

void AVFormatUnfixStubs()
{
  // Has to come before the pointers are cleared, as it calls through one of them; an unbound
  // pointer skips the call.
  if (avformat_network_deinit) avformat_network_deinit();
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
