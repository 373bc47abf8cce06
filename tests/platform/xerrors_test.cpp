// The X error trap: a trapped connection's failing call, the handler before it, later handlers, foreign connections.
#include "Mediora/Platform/XErrors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <X11/Xlib.h>

#include "Watchdog.h"

namespace Mediora {
namespace {

// The application's own handler, there before the layer's: it counts what
// reaches it.
std::atomic<int> GAppErrors{0};
int AppHandler(Display*, XErrorEvent*)
{
  ++GAppErrors;
  return 0;
}
int LaterHandler(Display*, XErrorEvent*) { return 0; }

// A request the server refuses: None names no window.
void RefusedRequest(Display* dpy) { XMapWindow(dpy, None); }

class XErrors : public ::testing::Test {
protected:
  void SetUp() override
  {
    Plain = XOpenDisplay(nullptr);
    if (!Plain) GTEST_SKIP() << "no X display";
    XSetErrorHandler(AppHandler);
    GAppErrors = 0;
  }
  void TearDown() override
  {
    if (Plain) XCloseDisplay(Plain);
  }

  // How many times a refused request on a connection of the application's
  // own reached the application's handler.
  int ForeignErrorsSeen()
  {
    const int before = GAppErrors;
    RefusedRequest(Plain);
    XSync(Plain, False);
    return GAppErrors - before;
  }
  static XErrorHandler Installed()
  {
    const XErrorHandler h = XSetErrorHandler(nullptr);
    XSetErrorHandler(h);
    return h;
  }
  static int TrappedError(Display* dpy)
  {
    TXErrorTrap trap(dpy);
    RefusedRequest(dpy);
    return trap.Check();
  }

  Display* Plain = nullptr;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(60), "x errors test"};
};

TEST_F(XErrors, AnErrorOnATrappedConnectionFailsTheCallWhileOthersGoOn)
{
  Display* dpy = OpenTrappedDisplay();
  ASSERT_NE(dpy, nullptr);
  EXPECT_EQ(TrappedError(dpy), BadWindow);
  EXPECT_THAT(TXErrorTrap::Text(BadWindow), ::testing::HasSubstr("BadWindow"));
  EXPECT_EQ(GAppErrors, 0);
  // A trap clears what an earlier request left.
  {
    TXErrorTrap trap(dpy);
    XNoOp(dpy);
    EXPECT_EQ(trap.Check(), 0);
    EXPECT_EQ(TXErrorTrap::Text(BadMatch), "X error 8");
  }
  EXPECT_EQ(ForeignErrorsSeen(), 1);
  CloseTrappedDisplay(dpy);
}

TEST_F(XErrors, TheHandlerBeforeIsBackOnceTheLastConnectionCloses)
{
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Display* first = OpenTrappedDisplay();
    Display* second = OpenTrappedDisplay();
    ASSERT_TRUE(first && second);
    EXPECT_NE(Installed(), &AppHandler);
    CloseTrappedDisplay(first);
    EXPECT_EQ(TrappedError(second), BadWindow);
    EXPECT_EQ(ForeignErrorsSeen(), 1);
    EXPECT_EQ(GAppErrors, round + 1);
    CloseTrappedDisplay(second);
    EXPECT_EQ(Installed(), &AppHandler);
  }
}

TEST_F(XErrors, AHandlerInstalledLaterStaysAndOursNeverChainsToItself)
{
  Display* dpy = OpenTrappedDisplay();
  ASSERT_NE(dpy, nullptr);
  // The application saves the layer's handler and installs its own.
  const XErrorHandler layers = XSetErrorHandler(LaterHandler);
  CloseTrappedDisplay(dpy);
  EXPECT_EQ(Installed(), &LaterHandler);
  // It puts back what it saved while the layer has nothing open, and the
  // layer opens again over its own handler.
  XSetErrorHandler(layers);
  EXPECT_EQ(ForeignErrorsSeen(), 1);
  dpy = OpenTrappedDisplay();
  ASSERT_NE(dpy, nullptr);
  EXPECT_EQ(ForeignErrorsSeen(), 1);
  EXPECT_EQ(TrappedError(dpy), BadWindow);
  CloseTrappedDisplay(dpy);
  EXPECT_EQ(Installed(), &AppHandler);
}

TEST_F(XErrors, AForeignConnectionStaysTrappedAfterTheLayersOwnClose)
{
  Display* own = OpenTrappedDisplay();
  ASSERT_NE(own, nullptr);
  TrapErrorsOn(Plain);
  TrapErrorsOn(Plain);
  CloseTrappedDisplay(own);
  EXPECT_EQ(TrappedError(Plain), BadWindow);
  EXPECT_EQ(GAppErrors, 0);
  EXPECT_NE(Installed(), &AppHandler);
}

} // namespace
} // namespace Mediora
