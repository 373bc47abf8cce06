// An application that writes `using namespace Mediora;` and calls FFmpeg
// and SDL itself, linked with them: its unqualified calls name the C
// functions, never the pack's entry points.
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}
#include <SDL.h>

#include <Mediora/Components/QxEncode.h>
#include <Mediora/Components/QxWaveInput.h>
#include <Mediora/Player/QxPlay.h>

using namespace Mediora;

int main()
{
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, 16) < 0) return 1;
  av_packet_free(&pkt);
  av_log(nullptr, AV_LOG_INFO, "avutil %u called directly\n", avutil_version());
  SDL_version sdl;
  SDL_GetVersion(&sdl);
  if (SDL_Init(0) != 0) return 1;
  SDL_Quit();
  // The pack's own names stay usable beside them.
  TQxEncoder encoder(nullptr);
  std::printf("SDL %d.%d.%d called directly; the encoder %s\n", sdl.major, sdl.minor, sdl.patch,
              encoder.AVLibLoaded() ? "has the libraries" : "has not loaded the libraries");
  return 0;
}
