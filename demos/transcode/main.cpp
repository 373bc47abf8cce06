// Runs one transcoding task from a terminal: the arguments are the task's
// command line, in the syntax of the command-line transcoder, without the
// program's name. The task runs inside the call on this thread; its log goes
// to stderr. Ctrl-C stops the task (its outputs are finished properly); a
// second Ctrl-C ends the program at once.
//
// Exit status: 0 when the task finished without a fatal error (also after a
// help or list option), 1 otherwise.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Engine/FFmpeg.h"
#include "Runtime/QxCmdUtils.h"
#include "Runtime/QxLoad.h"

namespace {

using namespace Mediora;

// The keyboard is never read and the banner follows the log level, so these
// two have nothing to do.
bool Ignored(const char* arg) { return std::strcmp(arg, "-nostdin") == 0 || std::strcmp(arg, "-hide_banner") == 0; }

// One argument as parse_cmdline reads it back: in quotes, with the
// backslashes before a quote (and before the closing quote) doubled and each
// quote escaped.
std::string Quote(const std::string& arg)
{
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Whether the command line sets a log level below info ("-v error",
// "-loglevel repeat+level+warning", "-v 16", ...): the banner is an info
// text, shown before the inputs are opened as the transcoder shows it.
bool QuietBanner(int argc, char** argv)
{
  const char* level = nullptr;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "-loglevel") == 0) level = argv[++i];
  if (!level) return false;
  if (const char* plus = std::strrchr(level, '+')) level = plus + 1;
  static const char* const below_info[] = {"quiet", "panic", "fatal", "error", "warning"};
  for (const char* name : below_info)
    if (std::strcmp(level, name) == 0) return true;
  char* end = nullptr;
  const long n = std::strtol(level, &end, 10);
  return end != level && *end == 0 && n < AV_LOG_INFO;
}

std::string CommandLine(int argc, char** argv)
{
  std::string line;
  for (int i = 1; i < argc; i++) {
    if (Ignored(argv[i])) continue;
    if (!line.empty()) line += ' ';
    line += Quote(argv[i]);
  }
  return line;
}

// The task's own "ParseOptions:" line repeats the command line the user
// just typed; the terminal leaves it out.
void PrintLine(TObject* sender, TThreadID, TLogLevel, const std::string& msg)
{
  if (msg.empty()) return;
  if (dynamic_cast<TCustomFFmpeg*>(sender) && msg.find("ParseOptions: ") != std::string::npos) return;
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  if (msg.back() != '\n') std::fputc('\n', stderr);
}

// Ctrl-C: the handler only wakes the stopper thread, which stops the task.
int GStopPipe[2] = {-1, -1};
std::atomic<int> GInterrupts{0};

void OnInterrupt(int)
{
  if (GInterrupts.fetch_add(1) > 0) _exit(255);
  const char byte = 1;
  ssize_t r = write(GStopPipe[1], &byte, 1);
  (void)r;
}

// Waits for Ctrl-C (or the end of the program) and stops the task.
class TStopper {
public:
  explicit TStopper(TCustomFFmpeg& task)
  {
    if (pipe(GStopPipe) != 0) return;
    FThread = std::thread([&task] {
      char byte = 0;
      ssize_t n;
      do n = read(GStopPipe[0], &byte, 1); while (n < 0 && errno == EINTR);
      if (n == 1 && byte == 1) task.Stop(false);
    });
    struct sigaction sa {};
    sa.sa_handler = &OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  ~TStopper()
  {
    if (!FThread.joinable()) return;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const char byte = 0;
    ssize_t r = write(GStopPipe[1], &byte, 1);
    (void)r;
    FThread.join();
  }

private:
  std::thread FThread;
};

} // namespace

int main(int argc, char** argv)
{
  if (!QxLoader || !QxLogger()) {
    std::fprintf(stderr, "The pack did not start.\n");
    return 1;
  }
  TQxLogWorker* logger = QxLogger();
  // A terminal shows the lines as the transcoder would: no stamps.
  logger->SetTriggerEventInMainThread(false);
  logger->SetSynchronous(true);
  logger->SetLogWithTime(false);
  logger->SetLogWithThreadID(false);
  logger->SetOnLog(TLogEvent(&PrintLine));
  // The loader would show the banner as it loads the libraries; here it
  // follows the command line's log level instead.
  auto banner = LoaderHooks.show_banner;
  LoaderHooks.show_banner = nullptr;
  const bool loaded = QxLoader->Load(CEncoderLibraries);
  LoaderHooks.show_banner = banner;
  if (!loaded) {
    std::fprintf(stderr, "%s\n", QxLoader->LastErrMsg().c_str());
    return 1;
  }
  // Levels only when the command line asks for them (-loglevel level+...).
  logger->SetLogWithLevel(false);
  if (!QuietBanner(argc, argv)) show_banner();

  int status;
  {
    auto task = std::make_unique<TCustomFFmpeg>();
    const int ret = task->ParseOptions(CommandLine(argc, argv));
    if (ret == AVERROR_EXIT) {
      status = 0;
    } else if (ret < 0) {
      status = 1;
    } else {
      TStopper stopper(*task);
      task->StartConvert(false);
      status = task->Finished() && !task->FatalException() ? 0 : 1;
    }
  }
  logger->SetOnLog(nullptr);
  return status;
}
