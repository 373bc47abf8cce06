// SDL's disk audio driver written into a pipe whose reader stamps each
// piece as it arrives (the driver writes a buffer, then waits for it to
// play), and the marker media the timing suites play into it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "MediaFixtures.h"

namespace Mediora::PlayerTest {

inline double SteadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// 30 s: black pictures with 3 white ones at each second, silence with a
// 1 kHz beep over the first 120 ms of each second (stereo PCM, no codec
// delay).
inline std::string MarkerFile()
{
  return MediaFixtures::Make(
      "player_sync_markers_30s.mkv",
      {"-f", "lavfi", "-i",
       "color=c=black:size=160x120:rate=25:duration=30,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.12)'", "-f",
       "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=30,volume=volume=0:enable='gte(mod(t,1),0.12)'",
       "-ac", "2", "-c:v", "mpeg4", "-q:v", "2", "-g", "25", "-c:a", "pcm_s16le"});
}

// Reads what the disk driver writes, stamping each piece on arrival.
class TPipeReader {
public:
  explicit TPipeReader(std::string APath) : FPath(std::move(APath))
  {
    ::unlink(FPath.c_str());
    FMade = ::mkfifo(FPath.c_str(), 0600) == 0;
    if (FMade) FThread = std::thread([this] { Run(); });
  }
  ~TPipeReader()
  {
    if (FThread.joinable()) {
      // A reader still waiting for its writer gets one that says nothing.
      if (!FOpened) {
        int w = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      FThread.join();
    }
    ::unlink(FPath.c_str());
  }
  bool Made() const { return FMade; }
  bool Ended() const { return FEnded; }

  // The time each byte offset started to arrive.
  struct TPiece {
    size_t offset;
    double time;
  };
  std::vector<uint8_t> Data;
  std::vector<TPiece> Pieces;

  // When the byte at AOffset was heard: the arrival of its piece plus its
  // place after the piece's start.
  double HeardAt(size_t AOffset, double ABytesPerSecond) const
  {
    auto it = std::upper_bound(Pieces.begin(), Pieces.end(), AOffset,
                               [](size_t o, const TPiece& p) { return o < p.offset; });
    if (it == Pieces.begin()) return NAN;
    --it;
    return it->time + static_cast<double>(AOffset - it->offset) / ABytesPerSecond;
  }

private:
  void Run()
  {
    int fd = ::open(FPath.c_str(), O_RDONLY);
    FOpened = true;
    if (fd < 0) return;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      Pieces.push_back({Data.size(), SteadySeconds()});
      Data.insert(Data.end(), buf, buf + n);
    }
    ::close(fd);
    FEnded = true;
  }

  std::string FPath;
  bool FMade = false;
  std::atomic<bool> FOpened{false};
  std::atomic<bool> FEnded{false};
  std::thread FThread;
};

} // namespace Mediora::PlayerTest
