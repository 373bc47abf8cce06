// Runs one transcoding task from a terminal: the arguments are the task's
// command line, in the syntax of the command-line transcoder, without the
// program's name. The task runs inside the call on this thread; its log goes
// to stderr. "-" as an input or output is standard input or output. The
// pack's own input formats (the screen capture among them) are known by
// name. Ctrl-C, SIGTERM, SIGHUP or a CPU-time limit (SIGXCPU) stops the
// task (its outputs are finished properly), also while its inputs are still being opened or probed; a
// second one ends the program at once. A reader of an output
// pipe that goes away is a write error of that output: the program does
// not die of it. An output file that exists already is refused ("File 'x'
// already exists. Exiting.", status 1) unless -y is given.
//
// Exit status: 0 when the task finished without a fatal error (also after a
// help or list option), 255 after a stop by a signal, 1 otherwise.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mediora/Components/QxFrameInput.h"
#include "Mediora/Components/QxGDICapture.h"
#include "Mediora/Components/QxJoin.h"
#include "Mediora/Components/QxPacketInput.h"
#include "Mediora/Components/QxWaveInput.h"
#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"

namespace {

using namespace Mediora;

// The keyboard is never read and the banner is decided here, so these
// switches (in both forms) have nothing to do in the task.
bool Ignored(const std::string& arg)
{
  return arg == "-nostdin" || arg == "-stdin" || arg == "-hide_banner" || arg == "-nohide_banner";
}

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
bool QuietBanner(const std::vector<std::string>& args)
{
  const char* level = nullptr;
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "-v" || args[i] == "-loglevel") level = args[++i].c_str();
  if (!level) return false;
  if (const char* plus = std::strrchr(level, '+')) level = plus + 1;
  static const char* const below_info[] = {"quiet", "panic", "fatal", "error", "warning"};
  for (const char* name : below_info)
    if (std::strcmp(level, name) == 0) return true;
  char* end = nullptr;
  const long n = std::strtol(level, &end, 10);
  return end != level && *end == 0 && n < AV_LOG_INFO;
}

std::vector<char*> Pointers(std::vector<std::string>& args)
{
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return argv;
}

// The banner, as the transcoder shows it: not with -hide_banner, not with
// -version (which prints the same lines itself), not below the info level.
bool ShowBanner(const TCustomFFmpeg& task, std::vector<std::string> args)
{
  std::vector<char*> argv = Pointers(args);
  const int argc = static_cast<int>(argv.size());
  // The last of -hide_banner and -nohide_banner decides.
  for (size_t i = args.size(); i-- > 0;) {
    if (args[i] == "-nohide_banner") break;
    if (args[i] == "-hide_banner") return false;
  }
  if (locate_option(argc, argv.data(), task.FOptionDef, "version") >= 0) return false;
  return !QuietBanner(args);
}

// Reads the arguments as the task's parser will: visit(i, true) for each
// option's name, visit(i, false) for each file name (also the one after
// -i); an option's own argument is passed over.
void WalkArguments(const TCustomFFmpeg& task, const std::vector<std::string>& args,
                   const std::function<void(size_t, bool)>& visit)
{
  bool dashdash = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      dashdash = true;
      continue;
    }
    if (a.size() < 2 || a[0] != '-' || dashdash) {
      visit(i, false);
      dashdash = false;
      continue;
    }
    if (a == "-i") {
      if (i + 1 < args.size()) visit(i + 1, false);
      i++;
      continue;
    }
    visit(i, true);
    const char* name = a.c_str() + 1;
    const TOptionDef* po = find_option(task.FOptionDef, name);
    if (!po->name && name[0] == 'n' && name[1] == 'o') {
      const TOptionDef* negated = find_option(task.FOptionDef, name + 2);
      if (negated->name && negated->type_ == OPT_TYPE_BOOL) continue;
    }
    // A name no row knows is a library option with its argument.
    if (!po->name || opt_has_arg(po) || (po->flags & OPT_EXIT)) i++;
  }
}

// "-" as a file name is standard input after -i and standard output
// elsewhere, as a terminal user types it; the task itself reads "-" as a
// file of that name. An option's argument "-" stays as it is.
std::vector<std::string> MapStandardStreams(const TCustomFFmpeg& task, std::vector<std::string> args)
{
  WalkArguments(task, args, [&](size_t i, bool option) {
    if (!option && args[i] == "-") args[i] = "pipe:";
  });
  return args;
}

// The task overwrites an existing output file unless told -n. A user at the
// terminal is protected as the transcoder protects one it cannot ask: an
// existing file is kept, and the line refused, unless -y is given.
std::vector<std::string> KeepExistingOutputs(const TCustomFFmpeg& task, std::vector<std::string> args)
{
  bool overwrite = false, never = false;
  WalkArguments(task, args, [&](size_t i, bool option) {
    if (option && args[i] == "-y") overwrite = true;
    if (option && args[i] == "-n") never = true;
  });
  if (!overwrite && !never) args.insert(args.begin(), "-n");
  return args;
}

std::string CommandLine(const std::vector<std::string>& args)
{
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += Quote(a);
  }
  return line;
}

// The task's own "ParseOptions:" line repeats the command line the user
// just typed; the terminal leaves it out. Lines come from the threads that
// log synchronously and from the logger's delivery thread: each is written
// whole, with its end, in one write.
void PrintLine(TObject* sender, TThreadID, TLogLevel, const std::string& msg)
{
  static std::mutex lock;
  if (msg.empty()) return;
  if (dynamic_cast<TCustomFFmpeg*>(sender) && msg.find("ParseOptions: ") != std::string::npos) return;
  std::string line = msg;
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> l(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The signals that stop the task: the handler only notes the signal and
// wakes the stopper thread, which stops the task. A CPU-time limit warns
// with SIGXCPU before it kills, which leaves time to finish the outputs.
constexpr int CStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXCPU};
int GStopPipe[2] = {-1, -1};
std::atomic<int> GInterrupts{0};
std::atomic<int> GSignal{0};   // the first signal received

void OnInterrupt(int sig)
{
  if (GInterrupts.fetch_add(1) > 0) _exit(255);
  GSignal.store(sig);
  const char byte = 1;
  ssize_t r = write(GStopPipe[1], &byte, 1);
  (void)r;
}

// One byte from the stop pipe: 1 for a signal, 0 for the end of the
// program, -1 when nothing came within timeout_ms (-1: no limit).
int ReadStopByte(int timeout_ms)
{
  pollfd fd{GStopPipe[0], POLLIN, 0};
  int n;
  do n = poll(&fd, 1, timeout_ms); while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  char byte = 0;
  ssize_t r;
  do r = read(GStopPipe[0], &byte, 1); while (r < 0 && errno == EINTR);
  return r == 1 ? byte : 0;
}

// Waits for a stop signal (or the end of the program) and stops the task. It is
// made before the task opens anything, so a signal also ends an open or a
// probe that waits for a stalled input.
class TStopper {
public:
  explicit TStopper(TCustomFFmpeg& task)
  {
    if (pipe(GStopPipe) != 0) return;
    FThread = std::thread([&task] { Serve(task); });
    struct sigaction sa {};
    sa.sa_handler = &OnInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : CStopSignals) sigaction(sig, &sa, nullptr);
  }
  ~TStopper()
  {
    if (!FThread.joinable()) return;
    for (int sig : CStopSignals) signal(sig, SIG_DFL);
    const char byte = 0;
    ssize_t r = write(GStopPipe[1], &byte, 1);
    (void)r;
    FThread.join();
  }

private:
  static void Serve(TCustomFFmpeg& task)
  {
    if (ReadStopByte(-1) != 1) return;
    // The broken flag makes the inputs' reads give up, also before the
    // parse has made the scheduler. A stop that comes just before the
    // conversion starts is undone by the start: it is said again until
    // the program ends.
    do {
      task.FBroken.store(true);
      task.Stop(false);
    } while (ReadStopByte(100) < 0);
  }

  std::thread FThread;
};

// The pack's own input formats, found by name before the libraries' ones.
void RegisterPackInputs()
{
  register_frameinput();
  register_packetinput();
  register_waveinput();
  register_gdicapture();
  register_qxjoin();
}

} // namespace

int main(int argc, char** argv)
{
  // The locale of the environment, as an application takes it: the pack
  // reads the command line the same in any.
  std::setlocale(LC_ALL, "");
  if (!QxLoader || !QxLogger()) {
    std::fprintf(stderr, "The pack did not start.\n");
    return 1;
  }
  // A write to a pipe whose reader has gone fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  TQxLogWorker* logger = QxLogger();
  // A terminal shows the lines as the transcoder would: no stamps.
  logger->SetTriggerEventInMainThread(false);
  logger->SetSynchronous(true);
  logger->SetLogWithTime(false);
  logger->SetLogWithThreadID(false);
  logger->SetOnLog(TLogEvent(&PrintLine));
  // The loader would show the banner as it loads the libraries; here it
  // follows the command line instead. The task loads the filter and device
  // libraries (and theirs, a good part of the start-up) when the command
  // line needs them.
  LoaderHooks.show_banner = nullptr;
  if (!QxLoader->Load(CTaskLibraries)) {
    std::fprintf(stderr, "%s\n", QxLoader->LastErrMsg().c_str());
    return 1;
  }
  RegisterPackInputs();
  // Levels only when the command line asks for them (-loglevel level+...).
  logger->SetLogWithLevel(false);

  int status;
  {
    auto task = std::make_unique<TCustomFFmpeg>();
    TStopper stopper(*task);
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    if (ShowBanner(*task, args)) show_banner();
    std::vector<std::string> kept;
    for (std::string& a : args)
      if (!Ignored(a)) kept.push_back(std::move(a));
    const int ret = task->ParseOptions(CommandLine(KeepExistingOutputs(*task, MapStandardStreams(*task, kept))));
    if (GSignal.load() || ret == AVERROR_EXIT) {
      status = 0;
    } else if (ret < 0) {
      status = 1;
    } else {
      task->StartConvert(false);
      status = task->Finished() && !task->FatalException() ? 0 : 1;
      // As the transcoder ends a conversion that failed once it had begun.
      if (status && !GSignal.load() && task->Ftranscode_init_done.load())
        logger->Log(nullptr, llInfo, "Conversion failed!");
    }
  }
  // As the transcoder ends after a stop by a signal.
  if (const int sig = GSignal.load()) {
    logger->Log(nullptr, llInfo, Format("Exiting normally, received signal %d.", {sig}));
    status = 255;
  }
  logger->SetOnLog(nullptr);
  return status;
}
