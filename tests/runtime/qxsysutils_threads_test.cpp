// The system helpers around threads: MySynchronize, MyProcessMessages, message windows, the command line, ExeName.
// Labels: tsan
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

using namespace Mediora;
using namespace std::chrono_literals;
using TestSupport::PumpUntil;
using TestSupport::TWatchdog;

namespace {

// Restores GEnabledSynchronize after a test that switches it off.
struct TSyncSwitch {
  bool Saved = GEnabledSynchronize.load();
  ~TSyncSwitch() { GEnabledSynchronize = Saved; }
};

} // namespace

TEST(MySynchronize, FromAWorkerRunsOnTheGuiThread)
{
  TWatchdog dog(60s);
  ASSERT_TRUE(UnitsInitialized());
  std::atomic<TThreadID> ranOn{0};
  std::atomic<bool> back{false};
  std::thread worker([&] {
    MySynchronize([&] { ranOn = GetCurrentThreadId(); });
    back = ranOn.load() != 0;   // it ran before MySynchronize returned
  });
  EXPECT_TRUE(PumpUntil([&] { return back.load(); }));
  worker.join();
  EXPECT_EQ(ranOn.load(), MainThreadID());
}

TEST(MySynchronize, OnTheGuiThreadRunsAtOnce)
{
  ASSERT_TRUE(GEnabledSynchronize.load());
  TThreadID ranOn = 0;
  MySynchronize([&] { ranOn = GetCurrentThreadId(); });
  EXPECT_EQ(ranOn, GetCurrentThreadId());
}

TEST(MySynchronize, SwitchedOffRunsOnTheCallingThread)
{
  TWatchdog dog(60s);
  TSyncSwitch restore;
  GEnabledSynchronize = false;
  std::atomic<TThreadID> ranOn{0};
  TThreadID workerId = 0;
  // Nobody serves the GUI thread's queue here: a handed-over call would
  // never come back.
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    MySynchronize([&] { ranOn = GetCurrentThreadId(); });
  });
  worker.join();
  EXPECT_EQ(ranOn.load(), workerId);
  EXPECT_FALSE(SyncWorkPending());
}

TEST(MySynchronize, ExceptionReachesTheWorker)
{
  TWatchdog dog(60s);
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      MySynchronize([] { throw Exception("from the handler"); });
    } catch (const Exception& e) {
      caught = e.Message;
    }
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "from the handler");
}

// MyProcessMessages ----------------------------------------------------------------

TEST(MyProcessMessages, ServesPostedPaintAndSentOnlyAndKeepsQuit)
{
  TWatchdog dog(60s);
  std::vector<uint32_t> seen;
  HWND wnd = AllocMsgHWnd([&](TMessage& m) {
    seen.push_back(m.Msg);
    if (m.Msg == WM_USER + 2) m.Result = m.LParam * 10;
    // A quit request made while the helper runs must survive it.
    if (m.Msg == WM_USER + 1) PostQuitMessage(3);
  });
  ASSERT_NE(wnd, 0u);

  std::atomic<LRESULT> sentResult{-1};
  std::thread sender([&] { sentResult = SendMessage(wnd, WM_USER + 2, 0, 4); });
  ASSERT_EQ(MsgWaitForSyncOrMessages(10000, QS_SENDMESSAGE), TMsgWaitResult::mwMessage);

  ASSERT_TRUE(PostMessage(wnd, WM_KEYDOWN, 65, 0));
  ASSERT_TRUE(PostMessage(wnd, WM_USER + 1));
  ASSERT_TRUE(PostMessage(wnd, WM_TIMER, 1, 0));
  ASSERT_TRUE(PostMessage(wnd, WM_PAINT));
  ASSERT_TRUE(PostMessage(wnd, WM_LBUTTONDOWN));

  EXPECT_FALSE(MyProcessMessages());
  sender.join();
  EXPECT_EQ(sentResult.load(), 40);
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_USER + 2, WM_USER + 1, WM_PAINT}));

  // Input, timer and quit messages are still there, in their order.
  std::vector<uint32_t> left;
  TMsg msg;
  WPARAM quitCode = 0;
  while (PeekMessage(msg, 0, QS_ALLINPUT, true)) {
    left.push_back(msg.message);
    if (msg.message == WM_QUIT) quitCode = msg.wParam;
  }
  EXPECT_EQ(left, (std::vector<uint32_t>{WM_KEYDOWN, WM_TIMER, WM_LBUTTONDOWN, WM_QUIT}));
  EXPECT_EQ(quitCode, 3u);
  DeallocateHWnd(wnd);
}

TEST(AllocMsgHWnd, WithoutAMethodHandlesEveryMessageByDefault)
{
  TWatchdog dog(60s);
  HWND wnd = AllocMsgHWnd(TWndMethod());
  ASSERT_TRUE(IsWindow(wnd));
  EXPECT_EQ(SendMessage(wnd, WM_USER, 1, 2), 0);
  std::atomic<LRESULT> fromWorker{-1};
  std::thread sender([&] { fromWorker = SendMessage(wnd, WM_USER, 1, 2); });
  ASSERT_EQ(MsgWaitForSyncOrMessages(10000, QS_SENDMESSAGE), TMsgWaitResult::mwMessage);
  ASSERT_TRUE(PostMessage(wnd, WM_USER + 5));
  MyProcessMessages();
  sender.join();
  EXPECT_EQ(fromWorker.load(), 0);
  TMsg msg;
  EXPECT_FALSE(PeekMessage(msg, wnd, QS_ALLINPUT, false));
  DeallocateHWnd(wnd);
  EXPECT_FALSE(IsWindow(wnd));
}

// parse_cmdline --------------------------------------------------------------------

struct TCmdLineCase {
  const char* Line;
  std::vector<std::string> Args;
};

class ParseCmdline : public ::testing::TestWithParam<TCmdLineCase> {};

TEST_P(ParseCmdline, SplitsByTheArgumentRules)
{
  const auto& c = GetParam();
  TCmdLineBuf buf;
  std::vector<std::string> got;
  bool endsWithNil = false;
  int result = parse_cmdline(c.Line, buf, [&](int argc, char** argv) {
    for (int i = 0; i < argc; ++i) got.emplace_back(argv[i]);
    endsWithNil = argv[argc] == nullptr;
    return argc + 100;
  });
  EXPECT_EQ(result, static_cast<int>(c.Args.size()) + 100);
  EXPECT_EQ(got, c.Args);
  EXPECT_TRUE(endsWithNil);
  ASSERT_NE(buf.get(), nullptr);
  // The caller keeps the block: the pointers stay valid after the call.
  for (size_t i = 0; i < c.Args.size(); ++i) EXPECT_EQ(buf.get()[i], c.Args[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseCmdline,
    ::testing::Values(TCmdLineCase{"", {}}, TCmdLineCase{" \t  ", {}},
                      TCmdLineCase{"-i \"C:/My Videos/a b.mp4\" out.mkv", {"-i", "C:/My Videos/a b.mp4", "out.mkv"}},
                      TCmdLineCase{"  -y\t\t-an   x  ", {"-y", "-an", "x"}},
                      // Two backslashes and a quote: one backslash, and the quote opens a
                      // quoted part, so the blank no longer separates.
                      TCmdLineCase{"ab\\\\\"c d\" e", {"ab\\c d", "e"}},
                      // One backslash and a quote: a literal quote.
                      TCmdLineCase{"a\\\"b c", {"a\"b", "c"}},
                      // Three backslashes and a quote: one backslash and a literal quote.
                      TCmdLineCase{"a\\\\\\\"b", {"a\\\"b"}},
                      // Backslashes not followed by a quote are copied.
                      TCmdLineCase{"C:\\dir\\\\file x\\", {"C:\\dir\\\\file", "x\\"}},
                      // Inside quotes two quotes give one quote and end the quoted part.
                      TCmdLineCase{"\"a\"\"b c\"", {"a\"b", "c"}}, TCmdLineCase{"\"a\"\" b\"", {"a\"", "b"}},
                      // An empty quoted argument counts.
                      TCmdLineCase{"-metadata \"\" x", {"-metadata", "", "x"}},
                      // Quotes inside a word join its parts; an unterminated one runs to the end.
                      TCmdLineCase{"ti\"tle=a b\"c \"open end", {"title=a bc", "open end"}},
                      // Multi-byte characters pass whole.
                      TCmdLineCase{"-i \"vid\xC3\xA9o \xE6\x97\xA5.mp4\" \xF0\x9F\x8E\xAC",
                                   {"-i", "vid\xC3\xA9o \xE6\x97\xA5.mp4", "\xF0\x9F\x8E\xAC"}}));

TEST(ParseCmdlineBlock, ANewParseReplacesTheOldBlock)
{
  TCmdLineBuf buf;
  auto count = [](int argc, char**) { return argc; };
  EXPECT_EQ(parse_cmdline("a b c", buf, count), 3);
  // The first block is freed here (AddressSanitizer reports a leak otherwise).
  EXPECT_EQ(parse_cmdline("x", buf, count), 1);
  EXPECT_STREQ(buf.get()[0], "x");
  EXPECT_EQ(buf.get()[1], nullptr);
}

// Program name and termination ---------------------------------------------------------

TEST(ExeName, NamesTheRunningProgram)
{
  const std::string name = ExeName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.front(), '/');
  EXPECT_EQ(ExePath() + ExeFile(), name);
  EXPECT_EQ(ExePath().back(), '/');
  EXPECT_EQ(ExeFile(), program_invocation_short_name);
  struct stat st;
  EXPECT_EQ(::stat(name.c_str(), &st), 0);
}

TEST(GAppTerminated, IsSetByTheApplicationsTermination)
{
  ASSERT_FALSE(GAppTerminated.load());
  EXPECT_TRUE(CallTerminateProcs());
  EXPECT_TRUE(GAppTerminated.load());
}
