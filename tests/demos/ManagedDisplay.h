// An X server of a suite's own (1280x1024) with openbox managing it, and
// the helpers to start programs beside it. openbox animates by default: a
// restored window slides in from the screen's edge.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace DemoTest {

constexpr int CScreenWidth = 1280;
constexpr int CScreenHeight = 1024;

// Starts a program with its output into AOutput; only AKeepFd stays open.
inline pid_t Spawn(const std::vector<std::string>& AArgv, const std::string& AOutput, int AKeepFd = -1)
{
  std::vector<char*> argv;
  for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int out = open(AOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != AKeepFd) close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

inline void EndChild(pid_t& APid)
{
  if (APid <= 0) return;
  kill(APid, SIGTERM);
  waitpid(APid, nullptr, 0);
  APid = 0;
}

// An X server of the suite's own with openbox managing it; DISPLAY names it
// from then on, for the suite and the programs it starts.
class TManagedDisplay {
public:
  bool Start(const std::string& ADir)
  {
    int fds[2];
    if (pipe(fds) != 0) return false;
    FServer = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     std::to_string(CScreenWidth) + "x" + std::to_string(CScreenHeight) + "x24", "-nolisten", "tcp"},
                    ADir + "/xvfb.out", fds[1]);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    Name = ":" + number;
    setenv("DISPLAY", Name.c_str(), 1);
    FManager = Spawn({"openbox", "--sm-disable"}, ADir + "/openbox.out");
    return WaitForManager();
  }
  ~TManagedDisplay()
  {
    EndChild(FManager);
    EndChild(FServer);
  }
  std::string Name;

private:
  // openbox has taken the screen once the root names its check window.
  static bool WaitForManager()
  {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = false;
    for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !up && std::chrono::steady_clock::now() < limit;) {
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                              &data) == Success &&
           n == 1;
      if (data) XFree(data);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(d);
    return up;
  }
  pid_t FServer = 0;
  pid_t FManager = 0;
};

} // namespace DemoTest
