/*
 * Supplies the option rows shared by the command lines and the handlers for log level, report
 * file, allocation limit and CPU settings. opt_loglevel parses flags and level and hands them to
 * the log worker. init_report opens the report file and makes log_callback_report the library's
 * log callback; reset_report closes the file and gives the callback back to the worker. The report
 * state is shared between threads under GReportLock. The callback takes that lock itself, so code
 * that logs must release it first.
 */
#include "Mediora/Runtime/QxOptCommon.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

extern "C" {
#include <libavutil/bprint.h>
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
}

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUTF8.h"

namespace Mediora {
using namespace Mediora::Bound;

// ---- The common rows ---------------------------------------------------------------------

TOptionDef* InitCommonOptions(TOptionDef* Rows)
{
  // COMMON_OPTION_ROWS must equal the number of rows here: a smaller value does not compile, a
  // larger one would copy empty rows out as well.
  const TOptionDef rows[COMMON_OPTION_ROWS] = {
    OptionRow("h", OPT_EXIT, show_help, "show help", "topic"),
    OptionRow("?", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"),
    OptionRow("help", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"),
    OptionRow("-help", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"),
    OptionRow("version", OPT_EXIT, show_by_name, "show version"),
    OptionRow("formats", OPT_EXIT | OPT_EXPERT, show_by_name, "show available formats"),
    OptionRow("muxers", OPT_EXIT, show_by_name, "show available muxers"),
    OptionRow("demuxers", OPT_EXIT, show_by_name, "show available demuxers"),
    OptionRow("devices", OPT_EXIT, show_by_name, "show available devices"),
    OptionRow("codecs", OPT_EXIT | OPT_EXPERT, show_by_name, "show available codecs"),
    OptionRow("decoders", OPT_EXIT, show_by_name, "show available decoders"),
    OptionRow("encoders", OPT_EXIT, show_by_name, "show available encoders"),
    OptionRow("bsfs", OPT_EXIT | OPT_EXPERT, show_by_name, "show available bit stream filters"),
    OptionRow("protocols", OPT_EXIT | OPT_EXPERT, show_by_name, "show available protocols"),
    OptionRow("filters", OPT_EXIT, show_by_name, "show available filters"),
    OptionRow("pix_fmts", OPT_EXIT, show_by_name, "show available pixel formats"),
    OptionRow("layouts", OPT_EXIT, show_by_name, "show standard channel layouts"),
    OptionRow("sample_fmts", OPT_EXIT, show_by_name, "show available audio sample formats"),
    OptionRow("dispositions", OPT_EXIT | OPT_EXPERT, show_by_name, "show available stream dispositions"),
    OptionRow("colors", OPT_EXIT | OPT_EXPERT, show_by_name, "show available color names"),
    OptionRow("loglevel", OPT_FUNC_ARG | OPT_EXPERT, opt_loglevel, "set logging level", "loglevel"),
    OptionRow("v", OPT_FUNC_ARG, opt_loglevel, "set logging level", "loglevel"),
    OptionRow("report", OPT_EXPERT, opt_report, "generate a report"),
    OptionRow("max_alloc", OPT_FUNC_ARG | OPT_EXPERT, opt_max_alloc, "set maximum size of a single allocated block", "bytes"),
    OptionRow("cpuflags", OPT_FUNC_ARG | OPT_EXPERT, opt_cpuflags, "force specific cpu flags", "flags"),
    OptionRow("cpucount", OPT_FUNC_ARG | OPT_EXPERT, opt_cpucount, "force specific cpu count", "count"),
    OptionRow("sources", OPT_EXIT | OPT_EXPERT, show_by_name, "list sources of the input device", "device"),
    OptionRow("sinks", OPT_EXIT | OPT_EXPERT, show_by_name, "list sinks of the output device", "device"),
  };
  // Rows must have room for COMMON_OPTION_ROWS entries. The pointer ends up one past the last row
  // written, so the caller can append its own rows there.
  for (const TOptionDef& row : rows) *Rows++ = row;
  return Rows;
}

// ---- Log level -------------------------------------------------------------------------------

namespace {

const struct {
  const char* Name;
  int Level;
} GLogLevels[] = {
  {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
  {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
  {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
};

// The order matters, since a name's index is its bit number. Names are matched at the start of the
// token, so "datetime" is not mistaken for "time".
const char* const GLogFlagNames[] = {"repeat", "level", "time", "datetime"};

// Reads "[+|-]name" flag tokens from the front of arg; returns how many.
int ReadFlagTokens(const char*& arg, int& flags)
{
  // For "repeat+level+verbose" the unsigned "repeat" resets the flags to 0 and leaves bit 1 clear,
  // then "+level" sets bit 2. "+verbose" matches no flag, so the loop stops with arg still at its
  // plus sign and returns 2.
  int count = 0;
  while (*arg) {
    const char* token = arg;
    char cmd = 0;
    if (*token == '+' || *token == '-') cmd = *token++;
    if (!count && !cmd) flags = 0;   // no sign on the first token: absolute flags
    size_t len = 0;
    int bit = 0;
    for (int i = 0; i < 4 && !bit; i++) {
      len = std::strlen(GLogFlagNames[i]);
      if (std::strncmp(token, GLogFlagNames[i], len) == 0) bit = 1 << i;   // repeat 1, level 2, time 4, datetime 8
    }
    if (!bit) break;
    if (bit == AV_LOG_SKIP_REPEATED) {
      // "repeat" shows repeated lines; "-repeat" skips them.
      if (cmd == '-') flags |= bit; else flags &= ~bit;
    } else {
      if (cmd == '-') flags &= ~bit; else flags |= bit;
    }
    arg = token + len;
    count++;
  }
  return count;
}

} // namespace

// Starts from the library's current flags and level, so whatever the argument leaves out keeps its
// value: "+time" adds a flag and does not touch the level. Both are applied only at the end, so an
// invalid argument changes nothing.
int opt_loglevel(void* optctx, const char* opt, const char* arg)
{
  MEDIORA_ASSERT(arg);
  int flags = av_log_get_flags();
  int level = av_log_get_level();
  int tokens = ReadFlagTokens(arg, flags);
  if (*arg) {
    // A plus sign may join the level to the flags before it. A bare level such as "info" made
    // ReadFlagTokens zero the flags before it found no flag name, so they are fetched again.
    if (*arg == '+')
      arg++;
    else if (!tokens)
      flags = av_log_get_flags();
    bool named = false;
    for (const auto& l : GLogLevels)
      if (std::strcmp(l.Name, arg) == 0) {
        level = l.Level;
        named = true;
        break;
      }
    if (!named) {
      char* tail = nullptr;
      long n = std::strtol(arg, &tail, 10);
      // The whole rest must be a number that fits an int: "32" is accepted, "32x" and an empty
      // rest after a plus sign are not.
      if (tail == arg || *tail || n < INT_MIN || n > INT_MAX) {
        std::string msg = Format("Invalid loglevel \"%s\". Possible levels are numbers or:\n", {arg});
        for (const auto& l : GLogLevels) msg += Format("\"%s\"\n", {l.Name});
        msg += "Possible flags are:\n";
        for (const char* f : GLogFlagNames) msg += Format("\"%s\"\n", {f});
        CMD_LOG(optctx, AV_LOG_FATAL, "%s", msg.c_str());
        return AVERROR(EINVAL);
      }
      level = static_cast<int>(n);
    }
  }
  // The worker knows only the named levels, so a number between them is rounded down: 35 gives 35
  // / 8 + 1 = 5, which is llInfo, the library's 32.
  if (TQxLogWorker* w = QxLogger()) {
    w->SetLogFlags(flags);
    w->SetLogLevel(IntToLogLevel(level));
  }
  return 0;
}

// ---- Report file -------------------------------------------------------------------------------

namespace {

// Guards the report file, its level and the prefix state; nothing is logged
// while it is held.
std::mutex GReportLock;
FILE* GReportFile = nullptr;
int GReportLevel = AV_LOG_DEBUG;
// Tells av_log_format_line whether the next piece starts a new line and needs a prefix. The
// function updates it, so it has to live on between calls.
int GReportPrintPrefix = 1;

// readlink does not terminate the buffer, so the string is built from the returned length. Without
// a slash, rfind gives npos, and npos + 1 is 0, which keeps the whole path.
std::string ExeFileName()
{
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "unknown";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

// Replaces %p by the program name, %t by the local time and %% by a percent sign, and drops any
// other pair. With the program "tool", "%p-%%x%q" becomes "tool-%x".
std::string ExpandTemplate(const char* tmpl, const std::string& program, const std::tm& tm)
{
  std::string name;
  for (const char* p = tmpl; *p; p++) {
    if (*p != '%') {
      name += *p;
      continue;
    }
    char c = *++p;
    // A lone percent sign at the end: without this break the loop's own increment would step past
    // the terminator.
    if (!c) break;
    if (c == 'p')
      name += program;
    else if (c == 't')
      name += Format("%.4d%.2d%.2d-%.2d%.2d%.2d",
                     {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
    else if (c == '%')
      name += '%';
  }
  return name;
}

void log_callback_report(void* ptr, int level, const char* fmt, va_list vl) noexcept
{
  try {
    std::lock_guard<std::mutex> lock(GReportLock);
    if (!GReportFile || !av_log_format_line) return;
    char line[1024];
    // Formatted before the level is tested, so that the prefix state also follows the pieces that
    // are not written. Text beyond 1023 characters is cut off.
    av_log_format_line(ptr, level, fmt, vl, line, sizeof line, &GReportPrintPrefix);
    if (GReportLevel >= level) {
      std::fputs(MaskURLCredentials(line).c_str(), GReportFile);
      // Flushed after each write, so that the lines so far are in the file even if the process
      // ends abruptly.
      std::fflush(GReportFile);
    }
  } catch (...) {
    // Nothing may unwind into the library; the line is lost.
  }
}

struct TReportSettings {
  std::string Template = "%p-%t.log";
  // Tells an explicit level of 0 from no level at all.
  bool HasLevel = false;
  int Level = 0;
};

// Reads FFREPORT's key=value pairs; a negative result ends init_report.
int ReadReportEnv(void* optctx, const char* env, TReportSettings& settings)
{
  int count = 0;
  while (env && *env) {
    char* key = nullptr;
    char* val = nullptr;
    // Advances env past one pair and stops at the colon, which is skipped below.
    // "file=run.log:level=48" gives the template "run.log" in the first round and level 48 in the
    // second.
    int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &val);
    if (ret < 0) {
      // A failure on the very first pair ends the loop without a message. In both cases the
      // settings read so far are used.
      if (count) {
        char err[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, err, sizeof err);
        CMD_LOG(optctx, AV_LOG_ERROR, "Failed to parse FFREPORT environment variable: %s\n", err);
      }
      break;
    }
    if (*env) env++;
    count++;
    // key and val were allocated by the library; they are copied here and freed at once, so that
    // none of the returns below leaks them.
    std::string k = key, v = val;
    av_free(key);
    av_free(val);
    if (k == "file") {
      settings.Template = v;
    } else if (k == "level") {
      char* tail = nullptr;
      long n = std::strtol(v.c_str(), &tail, 10);
      if (*tail || n < INT_MIN || n > INT_MAX) {
        CMD_LOG(optctx, AV_LOG_FATAL, "Invalid report file level\n");
        return AVERROR(EINVAL);
      }
      settings.Level = static_cast<int>(n);
      settings.HasLevel = true;
    } else {
      CMD_LOG(optctx, AV_LOG_ERROR, "Unknown key '%s' in FFREPORT\n", k.c_str());
    }
  }
  return 0;
}

} // namespace

// Opens the report once per process; further calls return the file already open. env may be null,
// which leaves the default settings, and so may file. The FILE stays owned by this unit and is
// closed by reset_report or QxOptCommon_Finalize, so the caller must not close it.
int init_report(void* optctx, const char* env, FILE** file)
{
  {
    std::lock_guard<std::mutex> lock(GReportLock);
    if (GReportFile) {
      if (file) *file = GReportFile;
      return 0;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);

  TReportSettings settings;
  // Done without the lock, since parsing may log. That is why GReportFile is checked a second time
  // before the file is opened.
  int ret = ReadReportEnv(optctx, env, settings);
  if (ret < 0) return ret;
  std::string program = ExeFileName();
  std::string filename = ExpandTemplate(settings.Template.c_str(), program, tm);

  int level;
  FILE* f;
  {
    std::lock_guard<std::mutex> lock(GReportLock);
    if (GReportFile) {   // another thread opened it meanwhile
      if (file) *file = GReportFile;
      return 0;
    }
    // An explicit level wins even when it is lower. Otherwise the more verbose of the two counts:
    // a library level of 32 leaves the default 48, and 56 raises it to 56.
    if (settings.HasLevel)
      GReportLevel = settings.Level;
    else
      GReportLevel = std::max(GReportLevel, av_log_get_level());
    f = fopen_utf8(filename.c_str(), "w");
    // On failure this stays null, so a later call tries again.
    GReportFile = f;
    // Copied under the lock for the message below, which is logged after the lock is released.
    level = GReportLevel;
  }
  if (!f) {
    CMD_LOG(optctx, AV_LOG_ERROR, "Failed to open report \"%s\"\n", filename.c_str());
    return -1;
  }
  // Installed only once GReportFile is set, since the callback drops lines while there is no file.
  av_log_set_callback(log_callback_report);
  CMD_LOG(nullptr, AV_LOG_INFO,
          "%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\nLog level: %d\n",
          program.c_str(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          filename.c_str(), level);
  if (file) *file = f;
  return 0;
}

void reset_report()
{
  {
    // Holding the lock keeps the file from being closed in the middle of a write. A callback that
    // arrives between this block and the switch below finds no file and returns.
    std::lock_guard<std::mutex> lock(GReportLock);
    if (GReportFile) std::fclose(GReportFile);
    GReportFile = nullptr;
    GReportLevel = AV_LOG_DEBUG;
    GReportPrintPrefix = 1;
  }
  // InstallAVLogCallback needs avutil to be bound, which the test of the function pointer checks.
  if (QxLogger() && av_log_set_callback) QxLogger()->InstallAVLogCallback();
}

int report_file_level()
{
  std::lock_guard<std::mutex> lock(GReportLock);
  return GReportLevel;
}

// Writes an argument in a form that can be pasted into a shell. One made up only of letters,
// digits and a few harmless signs goes out as it is; any other is quoted, so that a b$c becomes "a
// b\$c".
void dump_argument(FILE* f, const char* a)
{
  // Unsigned, so that bytes above 127 compare as greater than '~' and print as two hex digits,
  // such as \xc3.
  const unsigned char* p;
  for (p = reinterpret_cast<const unsigned char*>(a); *p; p++)
    if (!((*p >= '+' && *p <= ':') || (*p >= '@' && *p <= 'Z') || *p == '_' || (*p >= 'a' && *p <= 'z'))) break;
  if (!*p) {
    std::fputs(a, f);
    return;
  }
  std::fputc('"', f);
  for (p = reinterpret_cast<const unsigned char*>(a); *p; p++) {
    if (*p == '\\' || *p == '"' || *p == '$' || *p == '`')
      std::fprintf(f, "\\%c", *p);
    else if (*p < ' ' || *p > '~')
      std::fprintf(f, "\\x%02x", *p);
    else
      std::fputc(*p, f);
  }
  std::fputc('"', f);
}

void report_command_line(int argc, char** argv)
{
  std::lock_guard<std::mutex> lock(GReportLock);
  if (!GReportFile) return;
  std::fputs("Command line:\n", GReportFile);
  for (int i = 0; i < argc; i++) {
    // MaskArgument is given the preceding argument too, or null for the first, and its result is
    // written instead of the raw text.
    std::string shown = MaskArgument(i > 0 ? argv[i - 1] : nullptr, argv[i]);
    dump_argument(GReportFile, shown.c_str());
    std::fputc(i < argc - 1 ? ' ' : '\n', GReportFile);
  }
  std::fflush(GReportFile);
}

// Passes no environment text, so the report gets the default file name and level.
int opt_report(void* optctx, const char* opt, const char* arg) { return init_report(optctx, nullptr, nullptr); }

// ---- Allocation limit and CPU ------------------------------------------------------------------

int opt_max_alloc(void* optctx, const char* opt, const char* arg)
{
  char* tail = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a valid number.
  errno = 0;
  long long max = std::strtoll(arg, &tail, 10);
  if (tail == arg || *tail || errno == ERANGE) {
    CMD_LOG(optctx, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
    return AVERROR(EINVAL);
  }
  av_max_alloc(static_cast<size_t>(max));
  return 0;
}

int opt_cpuflags(void* optctx, const char* opt, const char* arg)
{
  int ret = set_cpu_flags(arg);
  if (ret < 0) {
    CMD_LOG(optctx, AV_LOG_ERROR, "Failed to parse cpu caps with argument %s.\n", arg);
    return ret;
  }
  return 0;
}

int opt_cpucount(void* optctx, const char* opt, const char* arg)
{
  // Describes a single int option on the stack so that the library's own evaluator can parse the
  // argument. The second, zeroed entry ends the option table.
  AVOption opts[2] = {};
  opts[0].name = "count";
  opts[0].type = AV_OPT_TYPE_INT;
  opts[0].default_val.i64 = -1;
  opts[0].min = -1;
  opts[0].max = INT_MAX;
  AVClass cls = {};
  cls.class_name = "cpucount";
  cls.item_name = av_default_item_name;
  cls.option = opts;
  cls.version = LIBAVUTIL_VERSION_INT;
  // The option functions expect an object whose first member is a pointer to its AVClass; the
  // address of this pointer serves as such an object.
  const AVClass* pclass = &cls;
  int count = 0;
  int ret = av_opt_eval_int(&pclass, opts, arg, &count);
  // Reached only when parsing succeeded, so a bad argument leaves the CPU count as it was. A count
  // below 1 returns the library to automatic detection.
  if (ret == 0) av_cpu_force_count(count);
  return ret;
}

// ---- Unit start-up and shut-down ------------------------------------------------------------------

void QxOptCommon_Finalize()
{
  // Leaves the library's callback alone, unlike reset_report: if log_callback_report is still
  // installed, it finds GReportFile null and drops the line.
  std::lock_guard<std::mutex> lock(GReportLock);
  if (GReportFile) std::fclose(GReportFile);
  GReportFile = nullptr;
}

} // namespace Mediora
