// Playing from a web server that closes the connection part way through the
// file: the player ends where the data ended, and its position, a slider's,
// stays at what was played instead of running on towards the duration the
// file's header announced.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "FileText.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace PlayerTest;
using Clock = std::chrono::steady_clock;

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

// Serves a file over HTTP, announcing all of it, but sends only its first
// `part` bytes before it closes the connection. A request for a range
// starting at or after the cut gets the headers and the close.
class TCutHttpServer {
public:
  TCutHttpServer(std::string AData, size_t APart) : FData(std::move(AData)), FPart(std::min(APart, FData.size()))
  {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListen, 4);
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TCutHttpServer()
  {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  std::string Url(const std::string& AName) const
  {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/" + AName;
  }

private:
  void Serve()
  {
    for (;;) {
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      Answer(fd, ReadRequest(fd));
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  static std::string ReadRequest(int fd)
  {
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    return request;
  }
  void Answer(int fd, const std::string& ARequest)
  {
    size_t from = 0;
    if (const size_t at = ARequest.find("Range: bytes="); at != std::string::npos)
      from = std::min(FData.size(), static_cast<size_t>(std::stoull(ARequest.substr(at + 13))));
    std::string reply = from ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                   std::to_string(FData.size() - 1) + "/" + std::to_string(FData.size()) + "\r\n"
                             : std::string("HTTP/1.1 200 OK\r\n");
    reply += "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(FData.size() - from) + "\r\n\r\n";
    if (from < FPart) reply += FData.substr(from, FPart - from);
    for (size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  std::string FData;
  size_t FPart;
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

// Six seconds of testsrc and a sine, their index at the front, so that the
// file plays as it arrives.
std::string StreamableFile(bool AAudio, bool AVideo)
{
  std::vector<std::string> args;
  if (AVideo) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=6"});
  if (AAudio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=6"});
  if (AVideo) args.insert(args.end(), {"-c:v", "mpeg4", "-g", "25", "-q:v", "5"});
  if (AAudio) args.insert(args.end(), {"-c:a", "aac"});
  args.insert(args.end(), {"-movflags", "+faststart"});
  return MediaFixtures::Make(std::string("player_cut_") + (AAudio ? "a" : "") + (AVideo ? "v" : "") + "_6s.mp4",
                             args);
}

struct TCutCase {
  const char* name;
  bool audio;
  bool video;
  double part;   // of the file's bytes that the server sends
};
void PrintTo(const TCutCase& c, std::ostream* os) { *os << c.name; }

class ConnectionEndTest : public ::testing::TestWithParam<TCutCase> {
protected:
  void SetUp() override
  {
    rec.Attach(player);
    player.SetAudioHook(true);
    player.SetOnAudioHook(TAudioHookEvent([this](TObject*, int64_t APTS, uint8_t*, int, int, int) {
      if (APTS != AV_NOPTS_VALUE) AudioEnd = std::max(AudioEnd.load(), APTS);
    }));
  }
  // The end of what was played, in µs: the last picture's end, or the
  // end of the last sound handed to the device.
  int64_t PlayedEnd() const
  {
    const double shown = player.LastShownPTS;
    const int64_t video = std::isnan(shown) ? 0 : std::llround((shown + 0.04) * 1000000.0);
    return std::max(video, AudioEnd.load());
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "connection end test"};
  std::atomic<int64_t> AudioEnd{0};
  TEventRecorder rec;
  THeadlessPlayer player;
};

TEST_P(ConnectionEndTest, ThePositionStopsWhereTheDataEnded)
{
  const TCutCase& c = GetParam();
  const std::string data = TestSupport::ReadFile(StreamableFile(c.audio, c.video));
  ASSERT_FALSE(data.empty());
  TCutHttpServer server(data, static_cast<size_t>(static_cast<double>(data.size()) * c.part));
  ASSERT_TRUE(player.Open(server.Url("cut.mp4"), 0, "")) << player.LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psEnd) > 0; }, 30s)) << "the player reaches its end";
  const int64_t played = PlayedEnd();
  // Long enough for a clock left running to carry the position well past
  // the last picture.
  const auto until = Clock::now() + 1500ms;
  WaitUntil([&] { return Clock::now() >= until; }, 3s);
  EXPECT_EQ(player.PlayState(), TPlayState::psEnd);
  EXPECT_EQ(rec.Duration, 6000000) << "the header announces the whole file";
  const std::vector<int64_t> positions = rec.PositionList();
  ASSERT_FALSE(positions.empty());
  const int64_t highest = *std::max_element(positions.begin(), positions.end());
  EXPECT_LE(highest, std::min<int64_t>(played + 60000, rec.Duration)) << "played up to " << played;
  if (c.part < 1.0) {
    EXPECT_LT(played, 5000000) << "the cut ends the input early";
    EXPECT_GE(rec.LastPosition(), played - 100000) << "the position stops at the last of what was played";
  } else {
    EXPECT_EQ(rec.LastPosition(), rec.Duration) << "a whole file ends at its duration";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ConnectionEndTest,
                         ::testing::Values(TCutCase{"picture_and_sound", true, true, 0.5},
                                           TCutCase{"picture_only", false, true, 0.5},
                                           TCutCase{"sound_only", true, false, 0.5},
                                           TCutCase{"whole_file", true, true, 1.0},
                                           TCutCase{"whole_sound", true, false, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Mediora
