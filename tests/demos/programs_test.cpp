// The built demonstration programs as a user starts them: each shows its main window on the X display and, closed
// through the window manager's protocol, exits cleanly.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Watchdog.h"

namespace {

using namespace std::chrono_literals;

struct TProgram {
  const char* Name;       // the test's name
  const char* Path;       // the built binary
  const char* Title;      // how its main window's title begins
};

std::ostream& operator<<(std::ostream& os, const TProgram& p) { return os << p.Name; }

const TProgram CPrograms[] = {
#if defined(MEDIORA_LUMBREL_DEMO) && defined(MEDIORA_DRAVICK_DEMO)
    {"LumbrelDemo", MEDIORA_LUMBREL_DEMO, "Demo of QxPlayer "},
    {"DravickDemo", MEDIORA_DRAVICK_DEMO, "Demo of QxEncoder "},
#else
    {"NotBuilt", "", ""},
#endif
};

// A property of 32-bit items of the window, empty when it has none.
std::vector<long> CardinalProperty(Display* ADisplay, Window AWindow, Atom AProperty)
{
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> items;
  if (XGetWindowProperty(ADisplay, AWindow, AProperty, 0, 16, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32)
    items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  if (data) XFree(data);
  return items;
}

std::string TextProperty(Display* ADisplay, Window AWindow, Atom AProperty)
{
  XTextProperty text{};
  std::string result;
  if (XGetTextProperty(ADisplay, AWindow, &text, AProperty) && text.value)
    result.assign(reinterpret_cast<char*>(text.value), text.nitems);
  if (text.value) XFree(text.value);
  return result;
}

// The viewable top-level window of the process whose title begins as given
// (other suites may show windows on the same display meanwhile).
Window FindMainWindow(Display* ADisplay, pid_t APid, const std::string& ATitle)
{
  const Atom pidAtom = XInternAtom(ADisplay, "_NET_WM_PID", False);
  const Atom nameAtom = XInternAtom(ADisplay, "_NET_WM_NAME", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(ADisplay, DefaultRootWindow(ADisplay), &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    const std::vector<long> pid = CardinalProperty(ADisplay, children[i], pidAtom);
    if (pid.size() != 1 || pid[0] != APid) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(ADisplay, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (TextProperty(ADisplay, children[i], nameAtom).rfind(ATitle, 0) == 0) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// Errors for windows that vanish while being looked at are expected.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class DemoPrograms : public ::testing::TestWithParam<TProgram> {
protected:
  void SetUp() override
  {
    if (!*GetParam().Path) GTEST_SKIP() << "the demonstration programs are not built (no Qt 6 Widgets)";
    FDisplay = XOpenDisplay(nullptr);
    if (!FDisplay) GTEST_SKIP() << "no X display (scripts/run-tests starts one)";
    XSetErrorHandler(IgnoreXError);
  }
  void TearDown() override
  {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FDisplay) XCloseDisplay(FDisplay);
  }

  // Starts the program as from a terminal: its own environment, its output
  // into a file of the build tree.
  void Start(const char* APath)
  {
    FOutput = std::string(MEDIORA_TEST_BINARY_DIR) + "/" + GetParam().Name + ".out";
    const pid_t parent = getpid();
    FPid = fork();
    ASSERT_GE(FPid, 0);
    if (FPid == 0) {
      // Gone with the test, should the test be aborted.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int out = open(FOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execl(APath, APath, static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  std::string Output() const
  {
    std::ifstream in(FOutput);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // True once the program has ended (its wait status in AStatus).
  bool Ended(int& AStatus)
  {
    if (waitpid(FPid, &AStatus, WNOHANG) != FPid) return false;
    FPid = 0;
    return true;
  }

  // The program's main window once it is mapped; 0 if the program ended or
  // did not show it in time.
  Window WaitForMainWindow(int& AStatus, bool& AEnded)
  {
    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < limit) {
      if ((AEnded = Ended(AStatus))) return 0;
      if (const Window w = FindMainWindow(FDisplay, FPid, GetParam().Title)) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // What a window manager sends when the user closes the window.
  void SendDeleteWindow(Window AWindow)
  {
    const Atom protocols = XInternAtom(FDisplay, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(FDisplay, "WM_DELETE_WINDOW", False);
    Atom* supported = nullptr;
    int count = 0;
    bool listed = false;
    if (XGetWMProtocols(FDisplay, AWindow, &supported, &count)) {
      for (int i = 0; i < count; ++i) listed = listed || supported[i] == deleteWindow;
      XFree(supported);
    }
    ASSERT_TRUE(listed) << "the window does not take WM_DELETE_WINDOW";
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = AWindow;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(FDisplay, AWindow, False, NoEventMask, &event);
    XFlush(FDisplay);
  }

  Display* FDisplay = nullptr;
  pid_t FPid = 0;
  std::string FOutput;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(240), "demo program test"};
};

TEST_P(DemoPrograms, ShowsItsWindowAndClosesCleanly)
{
  Start(GetParam().Path);
  ASSERT_GT(FPid, 0);
  int status = 0;
  bool ended = false;
  const Window window = WaitForMainWindow(status, ended);
  ASSERT_FALSE(ended) << "ended at start-up with status " << status << ":\n" << Output();
  ASSERT_NE(window, 0u) << "no main window shown:\n" << Output();
  SendDeleteWindow(window);
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (!(ended = Ended(status)) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ended) << "still running after its window was closed:\n" << Output();
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ":\n" << Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
}

INSTANTIATE_TEST_SUITE_P(Built, DemoPrograms, ::testing::ValuesIn(CPrograms),
                         [](const ::testing::TestParamInfo<TProgram>& info) { return std::string(info.param.Name); });

} // namespace
