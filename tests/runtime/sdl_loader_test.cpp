// The SDL loader: binding, clients joining and leaving, named drivers, failures, racing first clients, unbinding.
// Labels: tsan
#include "Mediora/Runtime/Binding/SDL2Stubs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "Mediora/Runtime/QxLoad.h"

// The message bus library that SDL's video start-up opens keeps its
// connection after SDL shuts down.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so.3\n"; }

// Inside the namespace, the library's names are the pack's procedure variables.
namespace Mediora {
using namespace Mediora::Bound;

namespace {

struct TClient : TObject {};

// Counts the initialisations that reach SDL. With a racer set, the first
// one tells it that SDL is being initialised and holds until the racer has
// come to the loader too: blocked on it, or inside a second initialisation.
std::atomic<int> GInitCalls{0};
std::atomic<int> GInitResult{0};
decltype(SDL_Init) GRealInit = nullptr;

struct TRacer {
  std::promise<void> FirstInside;
  std::promise<pid_t> Thread;   // the racer's thread, just before it calls the loader
};
TRacer* GRacer = nullptr;

// True once the thread sleeps in a futex wait (a lock it waits for). A
// thread blocked on a lock is seen only in the kernel's record of it, which
// cannot be waited on: this polls that record, for at most 10 s.
bool WaitUntilBlockedOrSecondInit(pid_t thread)
{
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (GInitCalls.load() > 1) return true;
    std::ifstream record(path);
    long number = -1;
    if (record >> number && number == SYS_futex) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int CountingInit(Uint32 flags)
{
  if (++GInitCalls == 1 && GRacer) {
    GRacer->FirstInside.set_value();
    EXPECT_TRUE(WaitUntilBlockedOrSecondInit(GRacer->Thread.get_future().get()));
  }
  return GInitResult.load() != 0 ? GInitResult.load() : GRealInit(flags);
}

class TCountedInit {
public:
  explicit TCountedInit(int forcedResult = 0)
  {
    GInitCalls = 0;
    GInitResult = forcedResult;
    GRealInit = SDL_Init;
    SDL_Init = CountingInit;
  }
  ~TCountedInit() { SDL_Init = GRealInit; }
};

} // namespace

// Runs first, before anything in this program binds SDL2.
TEST(SDLLoaderUnbound, InitFailsWhileSDL2IsNotLoaded)
{
  ASSERT_NE(SDLLoader(), nullptr);
  if (SDL_Init) GTEST_SKIP() << "SDL2 is already bound";
  TClient client;
  EXPECT_FALSE(SDLLoader()->Init(&client, "", "", false));
  EXPECT_EQ(SDLLoader()->LastErrMsg(), "SDL2 not loaded.");
  EXPECT_EQ(SDLLoader()->ClientCount(), 0);
  EXPECT_EQ(SDLLoader()->AudioDrivers().Count(), 0);
  EXPECT_EQ(SDLLoader()->SDLVersion().major, 0);
}

class SDLLoaderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(SDL2)) << QxLoader->LastErrMsg();
    if (!std::getenv("SDL_AUDIODRIVER") || !std::getenv("SDL_VIDEODRIVER"))
      GTEST_SKIP() << "needs SDL_AUDIODRIVER and SDL_VIDEODRIVER from the test runner";
    Loader = SDLLoader();
  }
  void TearDown() override
  {
    if (Loader) Loader->QuitAll();
  }
  static bool SDLIsUp() { return SDL_WasInit(0) != 0; }

  TSDLLoader* Loader = nullptr;
  TClient A, B, C;
};

TEST_F(SDLLoaderTest, BindingFillsTheDriverLists)
{
  EXPECT_EQ(Loader->SDLVersion().major, 2);
  EXPECT_GE(Loader->AudioDrivers().IndexOf("dummy"), 0);
  EXPECT_GE(Loader->AudioDrivers().IndexOf("disk"), 0);
  EXPECT_GE(Loader->VideoDrivers().IndexOf("dummy"), 0);
}

TEST_F(SDLLoaderTest, LaterClientsJoinAndTheLastOneShutsSDLDown)
{
  ASSERT_TRUE(Loader->Init(&A, "", "", true)) << Loader->LastErrMsg();
  EXPECT_TRUE(SDLIsUp());
  EXPECT_EQ(Loader->CurrentAudioDriver(), std::getenv("SDL_AUDIODRIVER"));
  EXPECT_EQ(Loader->CurrentVideoDriver(), std::getenv("SDL_VIDEODRIVER"));
  const std::string first = Loader->CurrentAudioDriver();

  // The second client asks for another driver and joins with the first one's.
  ASSERT_TRUE(Loader->Init(&B, first == "disk" ? "dummy" : "disk", "", false));
  EXPECT_EQ(Loader->CurrentAudioDriver(), first);
  EXPECT_TRUE(Loader->Init(&B, "", "", false));
  EXPECT_EQ(Loader->ClientCount(), 2);

  Loader->Quit(&C);   // never a client: harmless
  Loader->Quit(&A);
  EXPECT_TRUE(SDLIsUp());
  EXPECT_EQ(Loader->ClientCount(), 1);
  Loader->Quit(&B);
  EXPECT_FALSE(SDLIsUp());
  EXPECT_EQ(Loader->ClientCount(), 0);
  EXPECT_EQ(Loader->CurrentAudioDriver(), "");
  EXPECT_EQ(Loader->AudioDevices().Count(), 0);
}

// A named driver wins over the environment without changing it, and the
// choice ends when SDL shuts down.
TEST_F(SDLLoaderTest, ANamedDriverIsChosenThroughSDLsHints)
{
  const std::string envAudio = std::getenv("SDL_AUDIODRIVER");
  const std::string other = envAudio == "disk" ? "dummy" : "disk";
  ASSERT_TRUE(Loader->Init(&A, other, "dummy", true)) << Loader->LastErrMsg();
  EXPECT_EQ(Loader->CurrentAudioDriver(), other);
  EXPECT_EQ(Loader->CurrentVideoDriver(), "dummy");
  EXPECT_EQ(std::getenv("SDL_AUDIODRIVER"), envAudio);
  Loader->Quit(&A);

  ASSERT_TRUE(Loader->Init(&A, "", "", false)) << Loader->LastErrMsg();
  EXPECT_EQ(Loader->CurrentAudioDriver(), envAudio);
  Loader->Quit(&A);
}

TEST_F(SDLLoaderTest, FailuresLeaveSDLDown)
{
  EXPECT_FALSE(Loader->Init(&A, "nosuchdriver", "", false));
  EXPECT_EQ(Loader->LastErrMsg(), "Audio driver \"nosuchdriver\" not available");
  EXPECT_FALSE(Loader->Init(&A, "", "nosuchvideo", true));
  EXPECT_EQ(Loader->LastErrMsg(), "Video driver \"nosuchvideo\" not available");
  EXPECT_FALSE(SDLIsUp());
  EXPECT_EQ(Loader->ClientCount(), 0);

  {
    TCountedInit failing(-1);
    EXPECT_FALSE(Loader->Init(&A, "", "", false));
  }
  EXPECT_EQ(Loader->LastErrMsg().rfind("Could not initialize SDL2: ", 0), 0u) << Loader->LastErrMsg();
  EXPECT_EQ(Loader->ClientCount(), 0);
  EXPECT_FALSE(SDLIsUp());
}

TEST_F(SDLLoaderTest, TwoRacingFirstClientsInitialiseSDLOnce)
{
  bool okA = false, okB = false;
  {
    TCountedInit counted;
    TRacer racer;
    GRacer = &racer;
    // B comes to the loader while A is inside SDL's initialisation.
    // SDL frees the state it keeps for a thread only for its own threads:
    // these two free theirs before they end.
    std::thread ta([&] {
      okA = Loader->Init(&A, "", "", false);
      if (SDL_TLSCleanup) SDL_TLSCleanup();
    });
    std::thread tb([&] {
      racer.FirstInside.get_future().wait();
      racer.Thread.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
      okB = Loader->Init(&B, "", "", false);
      if (SDL_TLSCleanup) SDL_TLSCleanup();
    });
    ta.join();
    tb.join();
    GRacer = nullptr;
    EXPECT_EQ(GInitCalls, 1);
  }
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  EXPECT_EQ(Loader->ClientCount(), 2);
  Loader->Quit(&A);
  EXPECT_TRUE(SDLIsUp());
  Loader->Quit(&B);
  EXPECT_FALSE(SDLIsUp());
}

TEST(SDLLoaderBound, TextureFormatNames)
{
  ASSERT_TRUE(QxLoader->Load(SDL2)) << QxLoader->LastErrMsg();
  SDL_RendererInfo info{};
  EXPECT_EQ(GetRendererTextureFormats(info), "");
  info.num_texture_formats = 2;
  info.texture_formats[0] = SDL_PIXELFORMAT_ARGB8888;
  info.texture_formats[1] = SDL_PIXELFORMAT_YV12;
  EXPECT_EQ(GetRendererTextureFormats(info), "SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_YV12");
}

// Unbinding shuts SDL down first, then empties the lists.
TEST_F(SDLLoaderTest, UnbindingShutsDownAndClearsTheLists)
{
  ASSERT_TRUE(Loader->Init(&A, "", "", false));
  QxLoader->Unload(SDL2);
  EXPECT_EQ(Loader->ClientCount(), 0);
  EXPECT_EQ(Loader->AudioDrivers().Count(), 0);
  EXPECT_EQ(Loader->VideoDrivers().Count(), 0);
  EXPECT_EQ(Loader->SDLVersion().major, 0);
  ASSERT_TRUE(QxLoader->Load(SDL2));
  EXPECT_GT(Loader->AudioDrivers().Count(), 0);
}

} // namespace Mediora
