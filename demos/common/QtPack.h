// What the demonstration programs need to run the pack under Qt: the Qt
// event loop serves the pack's GUI-thread queue, bitmaps become images, and
// the small pieces both programs share.
#pragma once

#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "Mediora/Platform/Graphics.h"
#include "Mediora/Platform/Shell.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Demo {

// Serves what the pack hands to the GUI thread: synchronised calls, and the
// messages posted and sent to the thread's message windows (the player's
// position and state events).
inline void ServePackOnce()
{
  Mediora::CheckSynchronize(0);
  Mediora::MyProcessMessages();
}

// Work the pack hands to the GUI thread is run by the Qt loop as soon as it
// arrives; a short timer serves messages and anything queued before the hook
// was set.
inline void ServePackQueue(QApplication& app)
{
  Mediora::SetWakeMainThread([&app] {
    QMetaObject::invokeMethod(
        &app, [] { ServePackOnce(); }, Qt::QueuedConnection);
  });
  auto* timer = new QTimer(&app);
  QObject::connect(timer, &QTimer::timeout, [] { ServePackOnce(); });
  timer->start(20);
}

// The signals by which a terminal or a session ends a program.
inline sigset_t EndingSignals()
{
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Holds the ending signals back from this thread and every thread started
// after it (Qt's, SDL's, the pack's), so that only the window below takes
// them. The first thing main does.
inline void HoldEndingSignals()
{
  const sigset_t set = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// An ending signal closes AWindow as the user closing it would: a recording
// is finished before the program ends.
inline void CloseOnEndingSignals(QWidget& AWindow)
{
  const sigset_t set = EndingSignals();
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &AWindow);
  QObject::connect(notifier, &QSocketNotifier::activated, &AWindow, [fd, &AWindow] {
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    AWindow.close();
  });
  QObject::connect(notifier, &QObject::destroyed, [fd] { close(fd); });
}

// A copy of a 24- or 32-bit bitmap (other depths give a null image).
inline QImage ImageOf(Mediora::TBitmap* ABitmap)
{
  if (!ABitmap || ABitmap->Empty()) return {};
  const int bits = ABitmap->BitsPerPixel();
  if (bits != 24 && bits != 32) return {};
  QImage image(ABitmap->Width(), ABitmap->Height(), bits == 24 ? QImage::Format_BGR888 : QImage::Format_RGB32);
  const int bytes = ABitmap->Width() * bits / 8;
  for (int y = 0; y < ABitmap->Height(); ++y) std::copy_n(ABitmap->ScanLine(y), bytes, image.scanLine(y));
  return image;
}

// "/?from=exe_" and the program's name without folder and extension, "[" and
// "]" removed and blanks made "_".
inline std::string GetWebQuery(const std::string& AProgramPath)
{
  std::string name = AProgramPath.substr(AProgramPath.find_last_of('/') + 1);
  if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  std::string query = "/?from=exe_";
  for (char c : name) {
    if (c == '[' || c == ']') continue;
    query += c == ' ' ? '_' : c;
  }
  return query;
}

// The maker's web addresses: the second for users whose language is Chinese.
inline constexpr const char* CWebSites[2] = {"https://nembrakit.example", "https://cn.nembrakit.example"};

inline std::string ChooseWebSite() { return CWebSites[Mediora::PrimaryLanguageID() == 4 ? 1 : 0]; }

inline std::string LowerCase(std::string s)
{
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

} // namespace Demo
