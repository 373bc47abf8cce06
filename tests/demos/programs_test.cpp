// The built demonstration programs as a user starts them: each shows its main window on the X display and, closed
// through the window manager's protocol, exits cleanly. Driven with the X server's test extension as a user drives
// them (clicks on their buttons, a path typed into the file dialog), both end soon after they are closed at every
// moment of a recording, with their file finished; a recording that never started is cancelled without a wait. The
// capture input, through the command-line transcoder, goes on capturing a window that is hidden, and starts its
// audio with the first picture, block after block. The sound card is an ALSA PCM of the tests' own
// (tests/platform/alsaplugins), set up as the default device through an .asoundrc in a scratch HOME.
// The X server's pointer and keyboard are one for the whole display: these
// cases run with nothing else beside them.
// Labels: serial
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManagedDisplay.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a closed program may take to end. Finishing a file takes a
// fraction of it; a program that waits for a task that never started
// (10 s) or for ever does not make it.
constexpr auto CExitLimit = 5s;

struct TProgram {
  const char* Name;       // the test's name
  const char* Path;       // the built binary
  const char* Title;      // how its main window's title begins
};

std::ostream& operator<<(std::ostream& os, const TProgram& p) { return os << p.Name; }

#if defined(MEDIORA_LUMBREL_DEMO) && defined(MEDIORA_DRAVICK_DEMO)
const TProgram CLumbrel{"LumbrelDemo", MEDIORA_LUMBREL_DEMO, "Demo of QxPlayer "};
const TProgram CDravick{"DravickDemo", MEDIORA_DRAVICK_DEMO, "Demo of QxEncoder "};
const TProgram CPrograms[] = {CLumbrel, CDravick};
#else
const TProgram CLumbrel{"NotBuilt", "", ""};
const TProgram CDravick = CLumbrel;
const TProgram CPrograms[] = {CLumbrel};
#endif
#ifdef MEDIORA_TRANSCODE
const char* const CTranscode = MEDIORA_TRANSCODE;
#else
const char* const CTranscode = "";
#endif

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

// The viewable top-level windows of the process (other suites may show
// windows on the same display meanwhile); menus and tips left out. Under a
// window manager they lie inside its frames.
void CollectWindowsOf(Display* ADisplay, Window AParent, pid_t APid, Atom APidAtom, int ADepth,
                      std::vector<Window>& AFound)
{
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(ADisplay, AParent, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    const std::vector<long> pid = CardinalProperty(ADisplay, children[i], APidAtom);
    if (pid.size() != 1) {
      if (ADepth > 1) CollectWindowsOf(ADisplay, children[i], APid, APidAtom, ADepth - 1, AFound);
      continue;
    }
    if (pid[0] != APid) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(ADisplay, children[i], &attributes) || attributes.map_state != IsViewable ||
        attributes.override_redirect)
      continue;
    AFound.push_back(children[i]);
  }
  if (children) XFree(children);
}

std::vector<Window> WindowsOf(Display* ADisplay, pid_t APid)
{
  std::vector<Window> found;
  CollectWindowsOf(ADisplay, DefaultRootWindow(ADisplay), APid, XInternAtom(ADisplay, "_NET_WM_PID", False), 3,
                   found);
  return found;
}

// The one whose title begins as given.
Window FindMainWindow(Display* ADisplay, pid_t APid, const std::string& ATitle)
{
  const Atom nameAtom = XInternAtom(ADisplay, "_NET_WM_NAME", False);
  for (Window w : WindowsOf(ADisplay, APid))
    if (TextProperty(ADisplay, w, nameAtom).rfind(ATitle, 0) == 0) return w;
  return 0;
}

// Errors for windows that vanish while being looked at are expected.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The X server's test extension, loaded at run time (the library comes with
// the X utilities): pointer and key events as the user's own.
struct TXTest {
  using TMotion = int (*)(Display*, int, int, int, unsigned long);
  using TButton = int (*)(Display*, unsigned int, Bool, unsigned long);
  using TKey = int (*)(Display*, unsigned int, Bool, unsigned long);
  TMotion Motion = nullptr;
  TButton Button = nullptr;
  TKey Key = nullptr;

  static const TXTest& Get()
  {
    static const TXTest x = [] {
      TXTest t;
      if (void* lib = dlopen("libXtst.so.6", RTLD_NOW)) {
        t.Motion = reinterpret_cast<TMotion>(dlsym(lib, "XTestFakeMotionEvent"));
        t.Button = reinterpret_cast<TButton>(dlsym(lib, "XTestFakeButtonEvent"));
        t.Key = reinterpret_cast<TKey>(dlsym(lib, "XTestFakeKeyEvent"));
      }
      return t;
    }();
    return x;
  }
  bool Loaded() const { return Motion && Button && Key; }
};

off_t FileSize(const std::string& APath)
{
  struct stat st {};
  return stat(APath.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string ReadFile(const std::string& APath)
{
  std::ifstream in(APath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The screen as a PPM picture, for a look at what a failed step left.
void SaveScreen(Display* ADisplay, const std::string& APath)
{
  const Window root = DefaultRootWindow(ADisplay);
  XWindowAttributes a{};
  XGetWindowAttributes(ADisplay, root, &a);
  XImage* image = XGetImage(ADisplay, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return;
  std::ofstream out(APath, std::ios::binary);
  out << "P6\n" << a.width << " " << a.height << "\n255\n";
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
      out.write(rgb, 3);
    }
  XDestroyImage(image);
}

// A scratch HOME whose .asoundrc makes the test tone the default capture
// device (and the only one listed).
std::string ToneHome(const std::string& AName)
{
  const std::string home = MediaFixtures::TempDir(AName + "_home");
  std::ofstream(home + "/.asoundrc")
      << "pcm_type.mediorasine { lib \"" MEDIORA_ALSA_PLUGIN_DIR "/libasound_module_pcm_mediorasine.so\" }\n"
      << "pcm.!default { type mediorasine frequency 1000 hint { show on description \"Mediora test tone\" } }\n";
  return home;
}

// A program started as from a terminal, on the test's X display.
class TProgramRun : public ::testing::Test {
protected:
  void SetUp() override
  {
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

  // Its own environment (HOME replaced when given), its output into a file
  // of the build tree.
  void Start(const std::string& AName, const std::vector<std::string>& AArgv, const std::string& AHome = "")
  {
    // One file for each case of a parameterised test.
    std::string name = AName + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '-';
    FOutput = std::string(MEDIORA_TEST_BINARY_DIR) + "/" + name + ".out";
    std::vector<char*> argv;
    for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    FPid = fork();
    ASSERT_GE(FPid, 0);
    if (FPid == 0) {
      // Gone with the test, should the test be aborted.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (!AHome.empty()) setenv("HOME", AHome.c_str(), 1);
      if (FDesktopVideo) unsetenv("SDL_VIDEODRIVER");
      if (FNoLeakCheck) {
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
      }
      const int out = open(FOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      const int none = open("/dev/null", O_RDONLY);
      if (none >= 0) dup2(none, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  std::string Output() const { return ReadFile(FOutput); }

  // True once the program has ended (its wait status in AStatus).
  bool Ended(int& AStatus)
  {
    if (waitpid(FPid, &AStatus, WNOHANG) != FPid) return false;
    FPid = 0;
    return true;
  }

  bool WaitForEnd(int& AStatus, std::chrono::milliseconds ALimit)
  {
    const auto limit = Clock::now() + ALimit;
    for (;;) {
      if (Ended(AStatus)) return true;
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The program's main window once it is mapped; 0 if the program ended or
  // did not show it in time.
  Window WaitForMainWindow(const std::string& ATitle, int& AStatus, bool& AEnded)
  {
    const auto limit = Clock::now() + 90s;
    while (Clock::now() < limit) {
      if ((AEnded = Ended(AStatus))) return 0;
      if (const Window w = FindMainWindow(FDisplay, FPid, ATitle)) return w;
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

  // Closes the main window; the program then ends, within the limit and
  // with status 0.
  void CloseAndExpectEnd(Window AWindow)
  {
    SendDeleteWindow(AWindow);
    const auto closed = Clock::now();
    int status = 0;
    const bool ended = WaitForEnd(status, std::chrono::duration_cast<std::chrono::milliseconds>(CExitLimit));
    ASSERT_TRUE(ended) << "still running " << CExitLimit.count() << " s after its window was closed:\n" << Output();
    RecordProperty(
        "ExitMilliseconds",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ":\n" << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
  }

  // A left click at (x, y) of the window.
  void Click(Window AWindow, int x, int y)
  {
    const TXTest& t = TXTest::Get();
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(FDisplay, AWindow, DefaultRootWindow(FDisplay), x, y, &rx, &ry, &child);
    t.Motion(FDisplay, -1, rx, ry, CurrentTime);
    XSync(FDisplay, False);
    std::this_thread::sleep_for(30ms);
    t.Button(FDisplay, 1, True, CurrentTime);
    t.Button(FDisplay, 1, False, CurrentTime);
    XSync(FDisplay, False);
    std::this_thread::sleep_for(100ms);
  }

  // True once the area (x, y, w, h) of the window holds more than one colour,
  // as a caption written across a plain background does; false after ALimit.
  bool WaitForText(Window AWindow, int x, int y, int w, int h, std::chrono::seconds ALimit)
  {
    const auto limit = Clock::now() + ALimit;
    while (Clock::now() < limit) {
      if (XImage* image = XGetImage(FDisplay, AWindow, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                    AllPlanes, ZPixmap)) {
        const unsigned long first = XGetPixel(image, 0, 0);
        bool plain = true;
        for (int py = 0; py < h && plain; ++py)
          for (int px = 0; px < w && plain; ++px) plain = XGetPixel(image, px, py) == first;
        XDestroyImage(image);
        if (!plain) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void Key(KeySym ASym, bool AControl = false)
  {
    const TXTest& t = TXTest::Get();
    const KeyCode code = XKeysymToKeycode(FDisplay, ASym);
    ASSERT_NE(code, 0) << "no key for " << XKeysymToString(ASym);
    const bool shift = XkbKeycodeToKeysym(FDisplay, code, 0, 0) != ASym;
    const KeyCode shiftCode = XKeysymToKeycode(FDisplay, XK_Shift_L);
    const KeyCode controlCode = XKeysymToKeycode(FDisplay, XK_Control_L);
    if (AControl) t.Key(FDisplay, controlCode, True, CurrentTime);
    if (shift) t.Key(FDisplay, shiftCode, True, CurrentTime);
    t.Key(FDisplay, code, True, CurrentTime);
    t.Key(FDisplay, code, False, CurrentTime);
    if (shift) t.Key(FDisplay, shiftCode, False, CurrentTime);
    if (AControl) t.Key(FDisplay, controlCode, False, CurrentTime);
    XSync(FDisplay, False);
    std::this_thread::sleep_for(15ms);
  }

  static KeySym SymOf(char c)
  {
    switch (c) {
      case '/': return XK_slash;
      case '.': return XK_period;
      case '_': return XK_underscore;
      case '-': return XK_minus;
      case '+': return XK_plus;
      case ' ': return XK_space;
      case '(': return XK_parenleft;
      case ')': return XK_parenright;
      default: return static_cast<KeySym>(static_cast<unsigned char>(c)); // letters and digits are their Latin-1 codes
    }
  }

  // A click on the button at (x, y) opens a file dialog: its name field gets
  // the whole path, typed, and Enter. False when no dialog came or it did not
  // close. A button enabled only by the step before may still be disabled
  // when the first click comes: it is clicked again.
  bool AnswerFileDialog(Window AMain, int x, int y, const std::string& APath)
  {
    Window dialog = 0;
    for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
      Click(AMain, x, y);
      const auto limit = Clock::now() + 15s;
      while (!dialog && Clock::now() < limit) {
        for (Window w : WindowsOf(FDisplay, FPid))
          if (w != AMain) dialog = w;
        if (!dialog) std::this_thread::sleep_for(50ms);
      }
    }
    if (!dialog) {
      const std::string picture = FOutput + ".ppm";
      SaveScreen(FDisplay, picture);
      ADD_FAILURE() << "no file dialog came; the screen is in " << picture;
      return false;
    }
    // The dialog's name field has the focus inside it; the window gets the
    // keyboard here, as a window manager would give it. Keys typed while the
    // field's completion pops up may be lost: the path is typed again (over
    // what the field holds) until the dialog takes it.
    std::this_thread::sleep_for(300ms);
    for (int attempt = 0; attempt < 3; ++attempt) {
      XSetInputFocus(FDisplay, dialog, RevertToParent, CurrentTime);
      XSync(FDisplay, False);
      std::this_thread::sleep_for(100ms);
      Key(XK_a, true);
      for (char c : APath) Key(SymOf(c));
      std::this_thread::sleep_for(300ms);
      // The first Enter may only take the name the completion offers.
      for (int enter = 0; enter < 2; ++enter) {
        Key(XK_Return);
        const auto gone = Clock::now() + 5s;
        while (Clock::now() < gone) {
          bool shown = false;
          for (Window w : WindowsOf(FDisplay, FPid)) shown = shown || w == dialog;
          if (!shown) return true;
          std::this_thread::sleep_for(50ms);
        }
      }
    }
    const std::string picture = FOutput + ".ppm";
    SaveScreen(FDisplay, picture);
    ADD_FAILURE() << "the file dialog stayed open; the screen is in " << picture;
    return false;
  }

  // Waits until the file has at least ABytes; false if it did not in time.
  static bool WaitForFile(const std::string& APath, off_t ABytes, std::chrono::seconds ALimit)
  {
    const auto limit = Clock::now() + ALimit;
    while (FileSize(APath) < ABytes)
      if (Clock::now() > limit) return false;
      else std::this_thread::sleep_for(50ms);
    return true;
  }

  // A file that was begun is finished: ffprobe reads its streams and a
  // duration (an MP4 without its index has neither).
  static void ExpectFinished(const std::string& APath, bool AMustExist)
  {
    if (!AMustExist && FileSize(APath) <= 0) return;
    const std::string duration = MediaFixtures::Probe(APath, "format=duration");
    char* end = nullptr;
    const double seconds = std::strtod(duration.c_str(), &end);
    EXPECT_TRUE(end != duration.c_str() && seconds >= 0) << APath << ": " << duration;
  }

  void NeedProgram(const TProgram& AProgram)
  {
    if (!*AProgram.Path) GTEST_SKIP() << "the demonstration programs are not built (no Qt 6 Widgets)";
  }
  void NeedXTest()
  {
    if (!TXTest::Get().Loaded()) GTEST_SKIP() << "no X test extension library (libXtst.so.6)";
  }

  Display* FDisplay = nullptr;
  pid_t FPid = 0;
  std::string FOutput;
  // The program shows video through SDL's X11 driver (and so OpenGL), as on
  // a desktop, rather than the dummy driver the suites run with.
  bool FDesktopVideo = false;
  // The leak checker's own tracer can crash ("Tracer caught signal 11") when
  // a program ends while one of its threads is still being started, as a
  // close the moment the window shows does; the cases that close the programs
  // at later moments keep the leak check.
  bool FNoLeakCheck = false;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(240), "demo program test"};
};

// ---- Start and close -----------------------------------------------------------------------

class DemoPrograms : public TProgramRun, public ::testing::WithParamInterface<TProgram> {};

TEST_P(DemoPrograms, ShowsItsWindowAndClosesCleanly)
{
  NeedProgram(GetParam());
  if (IsSkipped()) return;
  FNoLeakCheck = true;
  Start(GetParam().Name, {GetParam().Path});
  ASSERT_GT(FPid, 0);
  int status = 0;
  bool ended = false;
  const Window window = WaitForMainWindow(GetParam().Title, status, ended);
  ASSERT_FALSE(ended) << "ended at start-up with status " << status << ":\n" << Output();
  ASSERT_NE(window, 0u) << "no main window shown:\n" << Output();
  SendDeleteWindow(window);
  ASSERT_TRUE(WaitForEnd(status, 90s)) << "still running after its window was closed:\n" << Output();
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ":\n" << Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
}

INSTANTIATE_TEST_SUITE_P(Built, DemoPrograms, ::testing::ValuesIn(CPrograms),
                         [](const ::testing::TestParamInfo<TProgram>& info) { return std::string(info.param.Name); });

// ---- Closed while recording ------------------------------------------------------------------

// When the user closes the program; Ending: just after stopping the
// recording, while its file is being finished.
enum class TMoment { Starting, Recording, Paused, Ending };

std::string MomentName(const ::testing::TestParamInfo<TMoment>& info)
{
  switch (info.param) {
    case TMoment::Starting: return "WhileStarting";
    case TMoment::Recording: return "WhileRecording";
    case TMoment::Paused: return "WhilePaused";
    case TMoment::Ending: return "WhileEnding";
  }
  return "";
}

const TMoment CMoments[] = {TMoment::Starting, TMoment::Recording, TMoment::Paused};

// Long enough that no recording ends by itself while a test looks.
std::string LongAV()
{
  return MediaFixtures::Make("testsrc-sine-60s.mp4",
                             {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=60", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=60", "-c:v", "mpeg4", "-q:v", "5",
                              "-c:a", "aac", "-shortest"});
}

class DravickClosed : public TProgramRun, public ::testing::WithParamInterface<TMoment> {};

// The video of a file and the tone from the wave-in device recorded into an
// MP4 file, as a user sets it up: Video, Output, Start.
TEST_P(DravickClosed, EndsSoonWithItsFileFinished)
{
  NeedProgram(CDravick);
  NeedXTest();
  if (IsSkipped()) return;
  const std::string video = LongAV();
  ASSERT_FALSE(video.empty());
  const std::string dir = MediaFixtures::TempDir("dravick_closed");
  const std::string output = dir + "/capture.mp4";
  Start("DravickClosed", {CDravick.Path}, ToneHome("dravick_closed"));
  int status = 0;
  bool ended = false;
  const Window main = WaitForMainWindow(CDravick.Title, status, ended);
  ASSERT_NE(main, 0u) << "no main window shown:\n" << Output();
  ASSERT_TRUE(AnswerFileDialog(main, 8 + 37, 37 + 12, video)) << Output();    // Video
  ASSERT_TRUE(AnswerFileDialog(main, 8 + 37, 8 + 12, output)) << Output();    // Output
  std::this_thread::sleep_for(300ms);
  Click(main, 82 + 37, 8 + 12);     // Start
  if (GetParam() != TMoment::Starting) {
    ASSERT_TRUE(WaitForFile(output, 1, 60s)) << "nothing recorded:\n" << Output();
    std::this_thread::sleep_for(1500ms);
  }
  if (GetParam() == TMoment::Paused) {
    Click(main, 230 + 37, 8 + 12);  // Pause
    std::this_thread::sleep_for(500ms);
  }
  CloseAndExpectEnd(main);
  ExpectFinished(output, GetParam() != TMoment::Starting);
}

INSTANTIATE_TEST_SUITE_P(Moments, DravickClosed, ::testing::ValuesIn(CMoments), MomentName);

class LumbrelClosed : public TProgramRun, public ::testing::WithParamInterface<TMoment> {};

// A played file recorded next to it: Open, Record (or Record first, the
// recording starting with the file).
TEST_P(LumbrelClosed, EndsSoonWithItsFileFinished)
{
  NeedProgram(CLumbrel);
  NeedXTest();
  if (IsSkipped()) return;
  const std::string media = LongAV();
  ASSERT_FALSE(media.empty());
  const std::string dir = MediaFixtures::TempDir("lumbrel_closed");
  const std::string played = dir + "/played.mp4";
  ASSERT_EQ(MediaFixtures::Run({"cp", media, played}), 0);
  const std::string output = dir + "/played_(new).mp4";
  FDesktopVideo = true;
  Start("LumbrelClosed", {CLumbrel.Path});
  int status = 0;
  bool ended = false;
  const Window main = WaitForMainWindow(CLumbrel.Title, status, ended);
  ASSERT_NE(main, 0u) << "no main window shown:\n" << Output();
  if (GetParam() == TMoment::Starting) Click(main, 156 + 37, 347 + 12);   // Record
  ASSERT_TRUE(AnswerFileDialog(main, 8 + 37, 347 + 12, played)) << Output();   // Open
  if (GetParam() != TMoment::Starting) {
    std::this_thread::sleep_for(500ms);
    Click(main, 156 + 37, 347 + 12);   // Record
    ASSERT_TRUE(WaitForFile(output, 1, 60s)) << "nothing recorded:\n" << Output();
    std::this_thread::sleep_for(1500ms);
  }
  if (GetParam() == TMoment::Paused) {
    Click(main, 82 + 37, 347 + 12);    // Pause
    std::this_thread::sleep_for(500ms);
  }
  if (GetParam() == TMoment::Ending) Click(main, 156 + 37, 347 + 12);   // Record again
  CloseAndExpectEnd(main);
  ExpectFinished(output, GetParam() != TMoment::Starting);
}

const TMoment CLumbrelMoments[] = {TMoment::Starting, TMoment::Recording, TMoment::Paused, TMoment::Ending};

INSTANTIATE_TEST_SUITE_P(Moments, LumbrelClosed, ::testing::ValuesIn(CLumbrelMoments), MomentName);

// ---- Ended by a signal ----------------------------------------------------------------------------

// How a session or a terminal ends a program: each is taken as a close of
// the window, so the recording is finished and the program exits 0 soon.
struct TEndingSignal {
  const char* Name;
  int Signal;
};

std::ostream& operator<<(std::ostream& os, const TEndingSignal& e) { return os << e.Name; }

const TEndingSignal CEndingSignals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

std::string SignalName(const ::testing::TestParamInfo<TEndingSignal>& info) { return info.param.Name; }

// Under a window manager that animates, on an X server of the case's own.
class ProgramSignalled : public TProgramRun, public ::testing::WithParamInterface<TEndingSignal> {
protected:
  void SetUp() override
  {
    static DemoTest::TManagedDisplay display;
    if (display.Name.empty() && !display.Start(MediaFixtures::TempDir("program_signalled_x")))
      GTEST_SKIP() << "no X server with openbox (Xvfb and openbox are installed by make test)";
    TProgramRun::SetUp();
  }
  void SignalAndExpectEnd()
  {
    ASSERT_EQ(kill(FPid, GetParam().Signal), 0);
    int status = 0;
    const bool ended = WaitForEnd(status, std::chrono::duration_cast<std::chrono::milliseconds>(CExitLimit));
    ASSERT_TRUE(ended) << "still running " << CExitLimit.count() << " s after " << GetParam().Name << ":\n"
                       << Output();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ":\n" << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
  }
};

TEST_P(ProgramSignalled, DravickFinishesItsRecording)
{
  NeedProgram(CDravick);
  NeedXTest();
  if (IsSkipped()) return;
  const std::string video = LongAV();
  const std::string output = MediaFixtures::TempDir("dravick_signalled") + "/capture.mp4";
  Start("DravickSignalled", {CDravick.Path}, ToneHome("dravick_signalled"));
  int status = 0;
  bool ended = false;
  const Window main = WaitForMainWindow(CDravick.Title, status, ended);
  ASSERT_NE(main, 0u) << "no main window shown:\n" << Output();
  ASSERT_TRUE(AnswerFileDialog(main, 8 + 37, 37 + 12, video)) << Output();    // Video
  ASSERT_TRUE(AnswerFileDialog(main, 8 + 37, 8 + 12, output)) << Output();    // Output
  std::this_thread::sleep_for(300ms);
  Click(main, 82 + 37, 8 + 12);     // Start
  ASSERT_TRUE(WaitForFile(output, 1, 60s)) << "nothing recorded:\n" << Output();
  std::this_thread::sleep_for(1500ms);
  SignalAndExpectEnd();
  ExpectFinished(output, true);
}

TEST_P(ProgramSignalled, LumbrelFinishesItsRecording)
{
  NeedProgram(CLumbrel);
  NeedXTest();
  if (IsSkipped()) return;
  const std::string dir = MediaFixtures::TempDir("lumbrel_signalled");
  const std::string played = dir + "/played.mp4";
  ASSERT_EQ(MediaFixtures::Run({"cp", LongAV(), played}), 0);
  const std::string output = dir + "/played_(new).mp4";
  std::remove(output.c_str());
  FDesktopVideo = true;
  Start("LumbrelSignalled", {CLumbrel.Path});
  int status = 0;
  bool ended = false;
  const Window main = WaitForMainWindow(CLumbrel.Title, status, ended);
  ASSERT_NE(main, 0u) << "no main window shown:\n" << Output();
  ASSERT_TRUE(AnswerFileDialog(main, 8 + 37, 347 + 12, played)) << Output();   // Open
  std::this_thread::sleep_for(500ms);
  Click(main, 156 + 37, 347 + 12);   // Record
  ASSERT_TRUE(WaitForFile(output, 1, 60s)) << "nothing recorded:\n" << Output();
  std::this_thread::sleep_for(1500ms);
  SignalAndExpectEnd();
  ExpectFinished(output, true);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignalled, ::testing::ValuesIn(CEndingSignals), SignalName);

// ---- A recording that never started -------------------------------------------------------------

struct TCancel {
  const char* Name;
  bool RecordAgain;       // Record a second time
  bool FailedOpen;        // open a file that is no media
};

std::ostream& operator<<(std::ostream& os, const TCancel& c) { return os << c.Name; }

const TCancel CCancels[] = {
    {"RecordTwice", true, false},
    {"RecordThenClose", false, false},
    {"RecordThenAFailedOpen", false, true},
};

class LumbrelCancelled : public TProgramRun, public ::testing::WithParamInterface<TCancel> {};

// Record with nothing open only asks for a recording: cancelling it waits
// for nothing, and the form stays with the user.
TEST_P(LumbrelCancelled, DoesNotHoldUpTheForm)
{
  NeedProgram(CLumbrel);
  NeedXTest();
  if (IsSkipped()) return;
  const std::string dir = MediaFixtures::TempDir("lumbrel_cancelled");
  const std::string notMedia = dir + "/notes.mp4";
  std::ofstream(notMedia) << "not a media file\n";
  Start("LumbrelCancelled", {CLumbrel.Path});
  int status = 0;
  bool ended = false;
  const Window main = WaitForMainWindow(CLumbrel.Title, status, ended);
  ASSERT_NE(main, 0u) << "no main window shown:\n" << Output();
  Click(main, 156 + 37, 347 + 12);     // Record
  if (GetParam().RecordAgain) Click(main, 156 + 37, 347 + 12);
  if (GetParam().FailedOpen) {
    ASSERT_TRUE(AnswerFileDialog(main, 8 + 37, 347 + 12, notMedia)) << Output();   // Open
    // The player reports the failure in the caption across the middle of
    // the panel (8, 8, 591 x 333), which the open had cleared.
    ASSERT_TRUE(WaitForText(main, 8 + 12, 8 + 333 / 2 - 15, 591 - 24, 30, 30s)) << "no failure shown:\n" << Output();
  }
  CloseAndExpectEnd(main);
}

INSTANTIATE_TEST_SUITE_P(Cases, LumbrelCancelled, ::testing::ValuesIn(CCancels),
                         [](const ::testing::TestParamInfo<TCancel>& info) { return std::string(info.param.Name); });

// ---- The capture input through the transcoder -------------------------------------------------------

// One packet of a framecrc listing: stream, pts and duration in seconds.
struct TPacket {
  int Stream;
  double Pts;
  int Size;
};

// "#tb N: a/b" lines give each stream's time base; packet lines are
// "stream, dts, pts, duration, size, crc".
std::vector<TPacket> ReadFrameCRC(const std::string& APath)
{
  std::vector<TPacket> packets;
  double tb[8] = {};
  std::istringstream in(ReadFile(APath));
  std::string line;
  while (std::getline(in, line)) {
    int s = 0, num = 0, den = 0, size = 0;
    long long dts = 0, pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "#tb %d: %d/%d", &s, &num, &den) == 3 && s >= 0 && s < 8 && den)
      tb[s] = static_cast<double>(num) / den;
    else if (line[0] != '#' &&
             std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %d", &s, &dts, &pts, &duration, &size) == 5 && s >= 0 &&
             s < 8)
      packets.push_back({s, pts * tb[s], size});
  }
  return packets;
}

class CaptureInput : public TProgramRun {
protected:
  void SetUp() override
  {
    TProgramRun::SetUp();
    if (IsSkipped()) return;
    if (!*CTranscode) GTEST_SKIP() << "the transcoder is not built";
  }

  // The transcoder with the given arguments, to its end (within 60 s).
  int Transcode(const std::string& AName, const std::vector<std::string>& AArgs, const std::string& AHome = "")
  {
    std::vector<std::string> argv{CTranscode};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    Start(AName, argv, AHome);
    int status = 0;
    if (!WaitForEnd(status, std::chrono::milliseconds(60000))) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// A window of the test's own, filled with one colour.
Window ShowWindow(Display* ADisplay, int AWidth, int AHeight)
{
  const int screen = DefaultScreen(ADisplay);
  const Window w = XCreateSimpleWindow(ADisplay, RootWindow(ADisplay, screen), 40, 40, AWidth, AHeight, 0, 0,
                                       0x3080C0);
  XMapWindow(ADisplay, w);
  XSync(ADisplay, False);
  for (int i = 0; i < 100; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(ADisplay, w, &a) && a.map_state == IsViewable) break;
    std::this_thread::sleep_for(10ms);
  }
  return w;
}

struct THidden {
  const char* Name;
  bool FromTheStart;      // hidden before the capture starts, else a second in
};

std::ostream& operator<<(std::ostream& os, const THidden& h) { return os << h.Name; }

class HiddenWindow : public CaptureInput, public ::testing::WithParamInterface<THidden> {};

// Minimising a window unmaps it: the capture goes on with its last picture
// (black before the first) and ends when asked, with every frame.
TEST_P(HiddenWindow, GoesOnBeingCaptured)
{
  if (IsSkipped()) return;
  const Window w = ShowWindow(FDisplay, 160, 120);
  if (GetParam().FromTheStart) {
    XUnmapWindow(FDisplay, w);
    XSync(FDisplay, False);
  }
  const std::string dir = MediaFixtures::TempDir("hidden_window");
  const std::string listing = dir + "/frames.crc";
  std::thread hide;
  if (!GetParam().FromTheStart)
    hide = std::thread([this, w] {
      std::this_thread::sleep_for(1500ms);
      Display* other = XOpenDisplay(nullptr);
      if (!other) return;
      XUnmapWindow(other, w);
      XSync(other, False);
      std::this_thread::sleep_for(1000ms);
      XMapWindow(other, w);
      XSync(other, False);
      XCloseDisplay(other);
    });
  const int status = Transcode("HiddenWindow", {"-f", "gdicapture", "-framerate", "10", "-capture_flags", "client",
                                                "-i", "video=" + std::to_string(w), "-t", "4", "-c", "copy", "-f",
                                                "framecrc", "-y", listing});
  if (hide.joinable()) hide.join();
  XDestroyWindow(FDisplay, w);
  XSync(FDisplay, False);
  ASSERT_EQ(status, 0) << Output();
  EXPECT_EQ(Output().find("Failed to capture image"), std::string::npos) << Output();
  // 40 frames asked; a loaded machine may lose a few to pacing.
  EXPECT_GE(ReadFrameCRC(listing).size(), 20u) << Output();
}

const THidden CHiddens[] = {{"FromTheStart", true}, {"ForASecond", false}};

INSTANTIATE_TEST_SUITE_P(Cases, HiddenWindow, ::testing::ValuesIn(CHiddens),
                         [](const ::testing::TestParamInfo<THidden>& info) { return std::string(info.param.Name); });

// With the screen and the tone captured together, the audio starts at or
// after the first picture, and each block starts where the one before
// ended, from the first block on.
TEST_F(CaptureInput, AudioStartsWithThePicturesAndNeverOverlaps)
{
  if (IsSkipped()) return;
  const std::string dir = MediaFixtures::TempDir("capture_av_start");
  const std::string listing = dir + "/packets.crc";
  const int status =
      Transcode("CaptureAVStart",
                {"-f", "gdicapture", "-framerate", "10", "-video_size", "64x48", "-capture_flags", "0", "-sample_rate",
                 "44100", "-channels", "2", "-i", "video=0:audio=-1", "-t", "3", "-c", "copy", "-f", "framecrc", "-y",
                 listing},
                ToneHome("capture_av_start"));
  ASSERT_EQ(status, 0) << Output();
  const std::vector<TPacket> packets = ReadFrameCRC(listing);
  double firstVideo = -1, end = -1;
  for (const TPacket& p : packets)
    if (p.Stream == 0 && (firstVideo < 0 || p.Pts < firstVideo)) firstVideo = p.Pts;
  ASSERT_GE(firstVideo, 0) << "no pictures:\n" << Output();
  int blocks = 0;
  for (const TPacket& p : packets) {
    if (p.Stream != 1) continue;
    if (blocks == 0)
      EXPECT_GE(p.Pts, firstVideo - 1e-6) << "the first audio block starts before the first picture";
    else
      EXPECT_GE(p.Pts, end - 2e-6) << "audio block " << blocks << " overlaps the one before by " << end - p.Pts
                                   << " s";
    end = p.Pts + p.Size / 4 / 44100.0;
    ++blocks;
  }
  EXPECT_GE(blocks, 3) << Output();
}

} // namespace
