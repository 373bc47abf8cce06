// An application with a clock, an event queue and a refresh rate of its
// own that writes `using namespace Mediora;` beside the player: its names
// stay its own, and the player's public names are there.
#include <Mediora/Player/QxPlay.h>

#include <cstdio>

struct TClock {
  double seconds = 0;
};
struct TEventQueue {
  int pending = 0;
};
struct TVideoState {
  bool playing = false;
};
constexpr double REFRESH_RATE = 60.0;
constexpr int MAX_QUEUE_SIZE = 8;
double get_clock(TClock* c) { return c->seconds; }
void init_clock(TClock* c) { c->seconds = 1.5; }

using namespace Mediora;

int main()
{
  TClock clock;
  init_clock(&clock);
  TEventQueue events{MAX_QUEUE_SIZE};
  TVideoState state{true};
  TShowMode mode = TShowMode::smVideo;
  TQxPlayer* player = nullptr;
  std::printf("clock %.1f at %.0f Hz, %d events, %s, mode %d, %s\n", get_clock(&clock), REFRESH_RATE, events.pending,
              state.playing ? "playing" : "stopped", static_cast<int>(mode), player ? "a player" : "no player");
  return 0;
}
