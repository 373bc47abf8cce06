/*
 * Parses FFmpeg-style command lines against tables of option rows and prints the listings, help
 * and banner they can ask for. parse_options applies arguments as it reads them; split_commandline
 * sorts them into global and per-file groups that parse_optgroup applies later, and both paths end
 * in write_option. Names no row knows go to the libraries' option tables and collect in the
 * context's def_opts dictionaries, which finish_group hands to the group it closes. Stream
 * specifiers then decide which streams an entry concerns. Help text gathers in one shared string
 * that exists between QxCmdUtils_Initialize and QxCmdUtils_Finalize.
 */
#include "Mediora/Runtime/QxCmdUtils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVDeviceStubs.h"
#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxOptCommon.h"
#include "Mediora/Runtime/QxUTF8.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// On a match, rest points at the first character after the prefix: for "b:v" and the prefix "b" it
// is ":v". Without a match rest stays untouched.
bool StartsWith(const char* s, const char* prefix, const char** rest = nullptr)
{
  size_t n = std::strlen(prefix);
  if (std::strncmp(s, prefix, n) != 0) return false;
  if (rest) *rest = s + n;
  return true;
}

const char* OrEmpty(const char* s) { return s ? s : ""; }

// The loaded library is asked first. The function pointer is tested because the libraries are
// bound at run time; when it is missing or does not know the code, print_error supplies a text
// from its own table.
std::string ErrText(int err)
{
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror && av_strerror(err, buf, sizeof buf) >= 0) return buf;
  return print_error(err);
}

// Keeps the name of an argument's option out of masked output.
std::string Masked(const char* opt, const char* arg) { return MaskArgument(opt, arg); }

// The opaque context pointer is read as a TDefaultOptions, so whatever a caller passes as optctx
// must have that structure at its very start.
TDefaultOptions* Head(void* optctx) { return static_cast<TDefaultOptions*>(optctx); }

} // namespace

// ---- Credentials ----------------------------------------------------------------

bool IsSecretOption(const char* name)
{
  // A missing name is no secret. Leading dashes and slashes are skipped next, so "-/name" (the
  // value read from a file) is judged like "-name".
  if (!name) return false;
  while (*name == '-' || *name == '/') name++;
  // The part from the first colon on is a stream specifier and plays no role: "decryption_key:v"
  // is judged as "decryption_key".
  std::string n(name, std::strcspn(name, ":"));
  n = LowerCase(n);
  auto endsWith = [&](const char* tail) {
    size_t t = std::strlen(tail);
    return n.size() >= t && n.compare(n.size() - t, t, tail) == 0;
  };
  // "key" counts only at the end of the name, so "decryption_key" is masked while "keyint_min"
  // stays readable. The other words count anywhere in the name, so "headers" is caught as well.
  return endsWith("key") || n.find("password") != std::string::npos || n.find("passwd") != std::string::npos ||
         n.find("passphrase") != std::string::npos || n.find("header") != std::string::npos;
}

std::string MaskArgument(const char* PrevOption, const char* Arg)
{
  if (!Arg) return "(null)";
  // After a secret option the whole argument is hidden. Everything else, file names included, only
  // passes through the URL masking. A previous element without a leading dash, or a lone "-", is
  // no option and hides nothing.
  if (PrevOption && PrevOption[0] == '-' && PrevOption[1] && IsSecretOption(PrevOption)) return "***";
  return MaskURLCredentials(Arg);
}

std::string MaskedCommandLine(const std::string& ACmdLine)
{
  std::string out;
  TCmdLineBuf buf;
  // Each argument is masked in the light of the one before it, so the line has to be split into
  // arguments first. An argument that is empty or holds a blank is put in quotes, which keeps the
  // boundaries between arguments visible in the joined text.
  parse_cmdline(ACmdLine, buf, Tparse_cmdline_callback([&out](int argc, char** argv) {
                  for (int i = 0; i < argc; i++) {
                    std::string arg = MaskArgument(i > 0 ? argv[i - 1] : nullptr, argv[i]);
                    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) arg = '"' + arg + '"';
                    if (!out.empty()) out += ' ';
                    out += arg;
                  }
                  return 0;
                }));
  return out;
}

// ---- Options contexts ------------------------------------------------------------

const char* options_context_item_name(void* ctx)
{
  // The returned pointer refers to storage of the calling thread and holds good until that thread
  // asks for another name. Names longer than 127 bytes are cut.
  thread_local char buffer[128];
  auto* head = Head(ctx);
  std::string name;
  // A component is shown as class name and component name, any other owner by its class name
  // alone, and a context without an owner as "NULL".
  if (!head || !head->Owner)
    name = "NULL";
  else if (auto* c = dynamic_cast<TComponent*>(head->Owner))
    name = Format("%s.%s", {c->ClassName(), c->Name()});
  else
    name = head->Owner->ClassName();
  std::snprintf(buffer, sizeof buffer, "%s", name.c_str());
  return buffer;
}

namespace {

const char* ItemNameThunk(void* ctx) { return options_context_item_name(ctx); }

// Lets an options context serve as a log context: an object whose first member points to this
// class gets its log prefix from item_name. There is no option table, so an option search on this
// class finds nothing of its own.
const AVClass GOptionsContextClass = {
  "SarnikObject",          // class_name
  &ItemNameThunk,          // item_name
  nullptr,                 // option
  LIBAVUTIL_VERSION_INT,   // version
};

} // namespace

const AVClass* get_options_context_class() { return &GOptionsContextClass; }

// ---- Exceptions --------------------------------------------------------------------

FFmpegException::FFmpegException(void* logctx, int loglevel, const std::string& msg) : Exception(msg)
{
  // The log line gets exactly one line break at its end, whatever blanks the message ended with;
  // the exception itself keeps the message as it was given.
  std::string line = Trim(msg) + "\n";
  CMD_LOG(logctx, loglevel, "%s", line.c_str());
}

FFmpegException::FFmpegException(void* logctx, int loglevel, std::string_view fmt, TVarRecs args)
    : FFmpegException(logctx, loglevel, Format(fmt, args))
{
}

// ---- Row lookup and writing ------------------------------------------------------------

const TOptionDef* find_option(const TOptionDef* po, const char* name)
{
  // The result is not null even when nothing fits: it is then the closing row of the table, whose
  // name is null. Callers therefore test po->name and not the pointer.
  if (*name == '/') name++;
  for (; po->name; po++) {
    const char* end;
    // The name must end where the row's name ends, or go on with a colon: "b:v" finds the row "b",
    // "bf" does not. The first fitting row wins.
    if (StartsWith(name, po->name, &end) && (!*end || *end == ':')) break;
  }
  return po;
}

// Tells whether the next command-line element belongs to the option. Switches take none, function
// rows take one when OPT_FUNC_ARG is set, and rows of the value types need one.
bool opt_has_arg(const TOptionDef* o)
{
  if (o->type_ == OPT_TYPE_BOOL) return false;
  if (o->type_ == OPT_TYPE_FUNC) return (o->flags & OPT_FUNC_ARG) != 0;
  return true;
}

// Finds where the value of a row is stored. Function rows have no target and give null; offset
// rows yield a place inside the given context, so each context has its own value; the rest point
// to one fixed variable that all contexts share.
void* option_target(void* optctx, const TOptionDef* po)
{
  if (po->type_ == OPT_TYPE_FUNC) return nullptr;
  if (po->flags & OPT_FLAG_OFFSET) return po->u.off ? po->u.off(optctx) : nullptr;
  return po->u.dst_ptr;
}

// Reads a number and checks it in order: text left over, range, then whole number for the integer
// types. av_strtod accepts unit suffixes, so "2k" gives 2000 and "1.5k" gives 1500, which still
// counts as an integer. dst is written only on success.
int parse_number(void* logctx, const char* context, const char* numstr, TOptionType type_, double min, double max,
                 double& dst)
{
  char* tail = nullptr;
  double d = av_strtod(numstr, &tail);
  const char* error = nullptr;
  // NaN slips through the range test because comparisons with it are false. The integer branches
  // therefore test for it themselves, while a float or double row accepts it.
  if (*tail)
    error = "Expected number for %s but found: %s\n";
  else if (d < min || d > max)
    error = "The value for %s was %s which is not within %f - %f\n";
  else if (type_ == OPT_TYPE_INT64 && (std::isnan(d) || std::trunc(d) != d))
    error = "Expected int64 for %s but found %s\n";
  else if (type_ == OPT_TYPE_INT && (std::isnan(d) || std::trunc(d) != d))
    error = "Expected int for %s but found %s\n";
  if (!error) {
    dst = d;
    return 0;
  }
  // All texts share this call. Those that name no limits have fewer placeholders, and the surplus
  // arguments are ignored.
  CMD_LOG(logctx, AV_LOG_FATAL, error, context, numstr, min, max);
  return AVERROR(EINVAL);
}

namespace {

// 2^63 is what the text of the largest Int64 reads as; it stays the largest.
int64_t SaturatedInt64(double d)
{
  // The literal rounds to 2^63 as a double, one more than an int64_t can hold. Converting such a
  // value would be undefined, so both limits are handled before the cast.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Writes one parsed value to dst, or calls the row's function. stored reports the type that was
// really written, which differs from the row's type for switches (int) and times (int64);
// write_option records it for specifier lists so that a reader picks the right union member.
// arg_allocated is taken over by a string row and otherwise stays with the caller.
int WriteValue(void* optctx, const TOptionDef* po, const char* opt, const char* arg, void* dst,
               char*& arg_allocated, TOptionType& stored)
{
  double num = 0;
  int ret = 0;
  stored = po->type_;
  switch (po->type_) {
    case OPT_TYPE_STRING: {
      char* str;
      // Text that came from a file is handed over instead of copied. Clearing the pointer tells
      // write_option that it must not free the text any more.
      if (arg_allocated) {
        str = arg_allocated;
        arg_allocated = nullptr;
      } else {
        str = av_strdup(arg);
      }
      // The new string is made before the old one is freed. When the copy failed, the old value is
      // gone all the same and the target holds null.
      av_freep(dst);
      if (!str) return AVERROR(ENOMEM);
      *static_cast<char**>(dst) = str;
      return 0;
    }
    case OPT_TYPE_BOOL:
    case OPT_TYPE_INT:
      // Parsed as an int64 within the limits of int, so fractions are refused and the cast below
      // cannot overflow. A switch arrives here with the "1" or "0" that the parsers put in for it.
      ret = parse_number(optctx, opt, arg, OPT_TYPE_INT64, INT_MIN, INT_MAX, num);
      if (ret < 0) return ret;
      *static_cast<int*>(dst) = static_cast<int>(num);
      stored = OPT_TYPE_INT;
      return 0;
    case OPT_TYPE_INT64:
      // The upper limit is 2^63 because the largest int64_t has no exact double and reads as that
      // value; SaturatedInt64 brings it back into range.
      ret = parse_number(optctx, opt, arg, OPT_TYPE_INT64, -9223372036854775808.0, 9223372036854775808.0, num);
      if (ret < 0) return ret;
      *static_cast<int64_t*>(dst) = SaturatedInt64(num);
      return 0;
    case OPT_TYPE_TIME: {
      // The library writes its failure value into the result; the target
      // keeps what it held.
      int64_t us = 0;
      // The last argument asks for a duration, not a date. The result is in microseconds: "1.5"
      // gives 1500000 and "00:01:00" gives 60000000.
      ret = av_parse_time(&us, arg, 1);
      if (ret < 0) {
        CMD_LOG(optctx, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", opt, arg);
        return ret;
      }
      *static_cast<int64_t*>(dst) = us;
      stored = OPT_TYPE_INT64;
      return 0;
    }
    case OPT_TYPE_FLOAT:
      ret = parse_number(optctx, opt, arg, OPT_TYPE_FLOAT, -INFINITY, INFINITY, num);
      if (ret < 0) return ret;
      *static_cast<float*>(dst) = static_cast<float>(num);
      return 0;
    case OPT_TYPE_DOUBLE:
      ret = parse_number(optctx, opt, arg, OPT_TYPE_DOUBLE, -INFINITY, INFINITY, num);
      if (ret < 0) return ret;
      *static_cast<double*>(dst) = num;
      return 0;
    case OPT_TYPE_FUNC:
      break;
  }
  // Function rows end up here, since the other cases return on their own. dst is null for them and
  // is not used.
  MEDIORA_ASSERT(po->u.func_arg);
  ret = po->u.func_arg(optctx, opt, arg);
  // "init_hw_device list" is a request for a listing, so its negative result is not logged as a
  // failure; the code still goes back to the caller.
  if (ret < 0 && !(std::strcmp(opt, "init_hw_device") == 0 && arg && std::strcmp(arg, "list") == 0))
    CMD_LOG(optctx, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n",
            Masked((std::string("-") + opt).c_str(), arg).c_str(), opt, ErrText(ret).c_str());
  return ret;
}

} // namespace

// Applies one option to its target and is where both parsing paths meet. The steps build on each
// other: the argument may first be replaced by a file's content, a specifier list then gets a new
// element that becomes the target, and only then is the value written. Later steps run only while
// ret is not negative. The result is 0, an error, or AVERROR_EXIT after a row marked OPT_EXIT has
// done its work.
int write_option(void* optctx, const TOptionDef* po, const char* opt, const char* arg, const TOptionDef* defs)
{
  char* arg_allocated = nullptr;
  TSpecifierOptList* sol = nullptr;
  void* dst = option_target(optctx, po);
  int ret = 0;

  // A slash before the name means that the argument is the name of a file holding the value:
  // "-/name file.txt" stores the text of file.txt. An option without an argument has nothing to
  // load and is refused.
  if (*opt == '/') {
    opt++;
    if (!opt_has_arg(po)) {
      CMD_LOG(optctx, AV_LOG_FATAL,
              "Requested to load an argument from file for an option '%s' which does not take an argument\n",
              po->name);
      return AVERROR(EINVAL);
    }
    arg_allocated = read_file_to_string(arg);
    if (!arg_allocated) {
      CMD_LOG(optctx, AV_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n", opt, arg);
      return AVERROR(EINVAL);
    }
    arg = arg_allocated;
  }

  // For a specifier row the target is a list. Each use on the command line adds an element, so
  // "-b:v" and "-b:a" are both kept, in the order they were given.
  if (po->flags & OPT_FLAG_SPEC) {
    sol = static_cast<TSpecifierOptList*>(dst);
    const char* p = std::strchr(opt, ':');
    ret = GROW_ARRAY(sol->opt, sol->nb_opt);
    if (ret >= 0) {
      // The new element is the last one and starts zeroed. It stays in the list when a later step
      // fails.
      TSpecifierOpt* elem = &sol->opt[sol->nb_opt - 1];
      // The specifier is the text after the first colon: "b:v:0" stores "v:0", and a bare "b"
      // stores an empty string, which sets no condition on a stream.
      elem->specifier = av_strdup(p ? p + 1 : "");
      if (!elem->specifier)
        ret = AVERROR(ENOMEM);
      else if (po->flags & OPT_FLAG_PERSTREAM)
        ret = stream_specifier_parse(&elem->stream_spec, elem->specifier, false, optctx);
      // From here on the value goes into the union of the element and no longer to the list
      // itself.
      dst = &elem->u;
    }
  }

  // Listings and help may name filters and devices.
  if (po->flags & OPT_EXIT) NeedDeviceLibrary();
  TOptionType stored = po->type_;
  if (ret >= 0) ret = WriteValue(optctx, po, opt, arg, dst, arg_allocated, stored);
  if (ret >= 0) {
    // AVERROR_EXIT is negative, so the callers stop parsing after a listing or help option as they
    // would after an error; they can tell the two apart by the code.
    if (po->flags & OPT_EXIT)
      ret = AVERROR_EXIT;
    else if (sol) {
      // Type and canonical row are kept once per list, since all elements come from the same row.
      // When the row is an alias, the row it stands for is looked up by name in the full table.
      sol->type_ = stored;
      sol->opt_canon = (po->flags & OPT_HAS_CANON) ? find_option(defs, po->u1.name_canon) : po;
    }
  }
  // Frees the text read from a file, unless a string target took it over; the pointer is null in
  // that case and nothing happens.
  av_freep(&arg_allocated);
  return ret;
}

// ---- Parsing an argument vector ----------------------------------------------------------

namespace {

// Stands in for names that the table does not know, so parse_option can treat a library option
// like a row of its own. OPT_FUNC_ARG makes the argument mandatory.
constexpr TOptionDef GPassthroughRow = OptionRow("AVOption passthrough", OPT_FUNC_ARG, &opt_default, nullptr);

} // namespace

// Applies one option and returns how many further elements it used, 1 or 0, or a negative code.
// opt comes without its dash, and arg is the next element whether or not the option wants it.
int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options)
{
  const TOptionDef* po = find_option(options, opt);
  // The full name is tried first, so an option whose own name starts with "no" is found as itself.
  // Otherwise "nostats" leads to the row "stats", and a switch found that way receives "0".
  if (!po->name && opt[0] == 'n' && opt[1] == 'o') {
    po = find_option(options, opt + 2);
    if (po->name && po->type_ == OPT_TYPE_BOOL) arg = "0";
  } else if (po->type_ == OPT_TYPE_BOOL) {
    // A switch takes no argument, so the element that happened to follow it is replaced by "1" and
    // remains unread.
    arg = "1";
  }
  // Done after the "no" form was tried: a name that still has no row is passed to opt_default
  // under its full text.
  if (!po->name) po = &GPassthroughRow;
  if (!arg && opt_has_arg(po)) {
    CMD_LOG(optctx, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
    return AVERROR(EINVAL);
  }
  int ret = write_option(optctx, po, opt, arg, options);
  if (ret < 0) return ret;
  return opt_has_arg(po) ? 1 : 0;
}

// Walks the arguments once and applies each option at once, so a later option overwrites an
// earlier one with the same plain target. The first failure, AVERROR_EXIT included, ends the walk;
// what was applied until then stays applied.
int parse_options(void* optctx, int argc, char** argv, const TOptionDef* options,
                  TParseArgFunction parse_arg_function)
{
  bool handleoptions = true;
  int optindex = 0;
  while (optindex < argc) {
    const char* opt = argv[optindex++];
    // A lone "-" is a plain argument, as the usual name for standard input or output.
    if (handleoptions && opt[0] == '-' && opt[1] != '\0') {
      // After "--" every further element is a plain argument, even one that starts with a dash.
      if (opt[1] == '-' && opt[2] == '\0') {
        handleoptions = false;
        continue;
      }
      // The following element is only looked at here. optindex moves past it below, when
      // parse_option reports that it was used.
      int ret = parse_option(optctx, opt + 1, optindex < argc ? argv[optindex] : nullptr, options);
      if (ret < 0) return ret;
      optindex += ret;
    } else {
      // Without a handler plain arguments have no meaning and end the parse with an error.
      if (!parse_arg_function) {
        CMD_LOG(optctx, AV_LOG_ERROR, "Invalid option '%s' found\n", opt);
        return AVERROR(EINVAL);
      }
      int ret = parse_arg_function(optctx, opt);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

// Looks for an option without applying anything and returns the index of the option itself, not of
// its value, or -1. It has to follow the same rules for names and arguments as the real parse, or
// it would take a value for an option.
int locate_option(int argc, char** argv, const TOptionDef* options, const char* optname)
{
  for (int i = 0; i < argc; i++) {
    const char* cur_opt = argv[i];
    if (cur_opt[0] != '-' || cur_opt[1] == '\0') continue;
    cur_opt++;
    const TOptionDef* po = find_option(options, cur_opt);
    // The "no" form is resolved too, so that a negated switch is known to take no argument and the
    // element after it is not skipped.
    if (!po->name && cur_opt[0] == 'n' && cur_opt[1] == 'o') po = find_option(options, cur_opt + 2);
    // A known option is compared by the name of its row, so a specifier or a "no" in front makes
    // no difference; an unknown one has to match literally.
    if ((!po->name && std::strcmp(cur_opt, optname) == 0) || (po->name && std::strcmp(optname, po->name) == 0))
      return i;
    // Steps over the argument, so a value that looks like an option is not taken for one. Unknown
    // names are assumed to take an argument, as library options do.
    if (!po->name || opt_has_arg(po)) i++;
  }
  return -1;
}

// Checks a table for contradictions before it is used: a per-file row must say which kind of file
// or decoder it belongs to, a function row cannot have an offset or a specifier list because it
// has no target, and OPT_FUNC_ARG makes sense on function rows only.
void check_options(const TOptionDef* po)
{
  for (; po->name; po++) {
    if (po->flags & OPT_PERFILE) MEDIORA_ASSERT(po->flags & (OPT_INPUT | OPT_OUTPUT | OPT_DECODER));
    if (po->type_ == OPT_TYPE_FUNC) MEDIORA_ASSERT(!(po->flags & (OPT_FLAG_OFFSET | OPT_FLAG_SPEC)));
    MEDIORA_ASSERT(po->type_ == OPT_TYPE_FUNC || !(po->flags & OPT_FUNC_ARG));
  }
}

// Runs ahead of the real parse so that messages of the parse itself already follow the wanted
// level and reach the report. It locates its options without touching the others.
void parse_loglevel(void* optctx, int argc, char** argv, const TOptionDef* options)
{
  check_options(options);
  // "loglevel" is preferred; "v" is looked for only when the long name does not occur.
  int idx = locate_option(argc, argv, options, "loglevel");
  if (idx < 0) idx = locate_option(argc, argv, options, "v");
  // A level option at the very end has no value and is passed over here without a message.
  if (idx >= 0 && idx + 1 < argc && argv[idx + 1]) opt_loglevel(optctx, "loglevel", argv[idx + 1]);

  // A report is started by the option or by the environment variable alone. The command line is
  // written into it only when init_report produced a file.
  idx = locate_option(argc, argv, options, "report");
  char* env = getenv_utf8("FFREPORT");
  if (env || idx >= 0) {
    FILE* report = nullptr;
    init_report(optctx, env, &report);
    if (report) report_command_line(argc, argv);
  }
  freeenv_utf8(env);
}

// ---- Splitting a transcoder command line --------------------------------------------------

namespace {

int opt_default_quiet(void* optctx, const char* opt, const char* arg);

// Puts the context into a state that uninit_parse_context can clear, also after a failure here.
// The group definitions are referenced and not copied, so the groups array must outlive the
// context.
int init_parse_context(TOptionParseContext* octx, const TOptionGroupDef* groups, int nb_groups)
{
  // Static because the context keeps a pointer to it after this function has returned. Its flags
  // are 0, which makes parse_optgroup accept rows of any kind for the global group.
  static const TOptionGroupDef global_group = {"global", nullptr, 0};
  std::memset(octx, 0, sizeof *octx);
  octx->groups = static_cast<TOptionGroupList*>(av_calloc(nb_groups, sizeof *octx->groups));
  if (!octx->groups) return AVERROR(ENOMEM);
  octx->nb_groups = nb_groups;
  for (int i = 0; i < nb_groups; i++) octx->groups[i].group_def = &groups[i];
  octx->global_opts.group_def = &global_group;
  octx->global_opts.arg = "";
  return 0;
}

// Closes the group being collected and files it under its kind with the file name arg. Everything
// gathered since the last file moves into it: the options in cur_group and the library options in
// def_opts. An option given before the first of two output files therefore does not reach the
// second.
int finish_group(void* optctx, TOptionParseContext* octx, int group_idx, const char* arg)
{
  TOptionGroupList* l = &octx->groups[group_idx];
  int ret = GROW_ARRAY(l->groups, l->nb_groups);
  if (ret < 0) return ret;
  // The group takes over the option array of cur_group by a plain copy of the structure; the
  // memset at the end drops the other reference without freeing anything.
  TOptionGroup* g = &l->groups[l->nb_groups - 1];
  *g = octx->cur_group;
  g->arg = arg;
  g->group_def = l->group_def;
  TCmdUtilsOpts& d = Head(optctx)->def_opts;
  g->sws_dict = d.sws_dict;
  g->swr_opts = d.swr_opts;
  g->codec_opts = d.codec_opts;
  g->format_opts = d.format_opts;
  // The dictionaries now belong to the group. Clearing the pointers gives the next group an empty
  // start and keeps uninit_opts from freeing them a second time.
  d.codec_opts = d.format_opts = d.sws_dict = d.swr_opts = nullptr;
  std::memset(&octx->cur_group, 0, sizeof octx->cur_group);
  return 0;
}

// Files an option under the group being collected when it is per-file, otherwise under the global
// ones. Key and value are kept as pointers, so the argument vector must stay in place until the
// groups have been applied.
int add_opt(TOptionParseContext* octx, const TOptionDef* opt, const char* key, const char* val)
{
  TOptionGroup* g = (opt->flags & OPT_PERFILE) ? &octx->cur_group : &octx->global_opts;
  int ret = GROW_ARRAY(g->opts, g->nb_opts);
  if (ret < 0) return ret;
  g->opts[g->nb_opts - 1] = TOption{opt, key, val};
  return 0;
}

// Finds the kind of group that an option such as "i" closes. A kind without a separator, like the
// one closed by a bare file name, is passed over.
int match_group_separator(const TOptionGroupDef* groups, int nb_groups, const char* opt)
{
  for (int i = 0; i < nb_groups; i++)
    if (groups[i].sep && std::strcmp(groups[i].sep, opt) == 0) return i;
  return -1;
}

// The next element as a required argument.
int NextArg(void* optctx, int argc, char** argv, int& optindex, const char* opt, const char*& arg)
{
  // The index moves on even when no element is left; the callers give up in that case, so the
  // overrun index is not used again.
  arg = optindex < argc ? argv[optindex] : nullptr;
  optindex++;
  if (arg) return 0;
  CMD_LOG(optctx, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
  return AVERROR(EINVAL);
}

} // namespace

// Sorts a command line into groups without applying the rows, since options stand before the file
// they concern. A name is tried as a group separator, as a row, as a library option and last as
// the "no" form of a switch. Library options go straight into the def_opts dictionaries. On
// failure the context may be partly filled and still has to be released with uninit_parse_context.
int split_commandline(void* optctx, TOptionParseContext* octx, int argc, char** argv, const TOptionDef* options,
                      const TOptionGroupDef* groups, int nb_groups)
{
  int ret = init_parse_context(octx, groups, nb_groups);
  if (ret < 0) return ret;
  CMD_LOG(optctx, AV_LOG_DEBUG, "Splitting the commandline.\n");

  int optindex = 0;
  // The start value can match no index before a "--" was seen. With "--" at index 3, dashdash
  // becomes 4; reading the next element moves optindex to 5, so argv[4] is taken as a file name
  // even if it starts with a dash. Elements after that one are read normally again.
  int dashdash = -2;
  while (optindex < argc) {
    const char* prev = optindex > 0 ? argv[optindex - 1] : nullptr;
    const char* opt = argv[optindex++];
    const char* arg = nullptr;
    CMD_LOG(optctx, AV_LOG_DEBUG, "Reading option '%s' ...", Masked(prev, opt).c_str());

    if (opt[0] == '-' && opt[1] == '-' && !opt[2]) {
      dashdash = optindex;
      continue;
    }
    // A bare argument (or the one after "--") closes an output group.
    if (opt[0] != '-' || !opt[1] || dashdash + 1 == optindex) {
      // Bare names close group kind 0, so the caller must put the output kind first in its table.
      if ((ret = finish_group(optctx, octx, 0, opt)) < 0) return ret;
      CMD_LOG(optctx, AV_LOG_DEBUG, " matched as %s.\n", groups[0].name);
      continue;
    }
    opt++;

    int sep = match_group_separator(groups, nb_groups, opt);
    if (sep >= 0) {
      // The separator's argument is the file name. The options collected before it belong to that
      // file.
      if ((ret = NextArg(optctx, argc, argv, optindex, opt, arg)) < 0) return ret;
      if ((ret = finish_group(optctx, octx, sep, arg)) < 0) return ret;
      CMD_LOG(optctx, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", groups[sep].name,
              MaskURLCredentials(arg).c_str());
      continue;
    }

    const TOptionDef* po = find_option(options, opt);
    if (po->name) {
      // Listing and help options have an optional argument. At the end of the line arg stays null,
      // and the index past the end simply finishes the loop.
      if (po->flags & OPT_EXIT) {
        arg = optindex < argc ? argv[optindex] : nullptr;
        optindex++;
      } else if (opt_has_arg(po)) {
        if ((ret = NextArg(optctx, argc, argv, optindex, opt, arg)) < 0) return ret;
      } else {
        // Rows without an argument get "1", which switches them on when the group is applied.
        arg = "1";
      }
      if ((ret = add_opt(octx, po, opt, arg)) < 0) return ret;
      CMD_LOG(optctx, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", po->name,
              OrEmpty(po->help), Masked(opt - 1, arg).c_str());
      continue;
    }

    // A name no row knows: a library option, when an argument follows.
    if (optindex < argc && argv[optindex]) {
      ret = opt_default_quiet(optctx, opt, argv[optindex]);
      if (ret >= 0) {
        CMD_LOG(optctx, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", opt,
                Masked(opt - 1, argv[optindex]).c_str());
        optindex++;
        continue;
      }
      // Only a name unknown to the libraries may still turn out to be a negated switch. Any other
      // error concerns an option that was recognised, so it ends the split.
      if (ret != AVERROR_OPTION_NOT_FOUND) {
        CMD_LOG(optctx, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", opt,
                Masked(opt - 1, argv[optindex]).c_str());
        return ret;
      }
    }

    if (opt[0] == 'n' && opt[1] == 'o') {
      po = find_option(options, opt + 2);
      if (po->name && po->type_ == OPT_TYPE_BOOL) {
        // The key keeps its "no" while the row is that of the plain switch; the value "0" is what
        // turns it off later.
        if ((ret = add_opt(octx, po, opt, "0")) < 0) return ret;
        CMD_LOG(optctx, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", po->name,
                OrEmpty(po->help));
        continue;
      }
    }

    CMD_LOG(optctx, AV_LOG_ERROR, "Unrecognized option '%s'\n", opt);
    return AVERROR_OPTION_NOT_FOUND;
  }

  const TCmdUtilsOpts& d = Head(optctx)->def_opts;
  // Whatever was collected after the last file has no file to go to. It is reported but does not
  // fail the split.
  if (octx->cur_group.nb_opts || d.codec_opts || d.format_opts)
    CMD_LOG(optctx, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
  CMD_LOG(optctx, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
  return 0;
}

// Applies one group that split_commandline collected, in command-line order, so a later use of a
// plain option wins over an earlier one. The first failing option ends the loop and leaves the
// earlier ones applied. The group's library dictionaries are not touched here.
int parse_optgroup(void* optctx, TOptionGroup* g, const TOptionDef* defs)
{
  CMD_LOG(optctx, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", g->group_def->name,
          MaskURLCredentials(OrEmpty(g->arg)).c_str());
  for (int i = 0; i < g->nb_opts; i++) {
    const TOption* o = &g->opts[i];
    // The group's flags say what kind of file it is. A row passes when it shares at least one of
    // them, so an option valid for inputs and outputs fits both; a group with flags 0 accepts all
    // rows.
    if (g->group_def->flags && !(g->group_def->flags & o->opt->flags)) {
      CMD_LOG(optctx, AV_LOG_ERROR,
              "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
              "output file or vice versa. Move this option before the file it belongs to.\n",
              o->key, OrEmpty(o->opt->help), g->group_def->name, MaskURLCredentials(OrEmpty(g->arg)).c_str());
      return AVERROR(EINVAL);
    }
    // The dash is put back because MaskArgument treats a preceding element as an option name only
    // when it starts with one.
    std::string key = std::string("-") + o->key;
    CMD_LOG(optctx, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o->key, OrEmpty(o->opt->help),
            Masked(key.c_str(), o->val).c_str());
    int ret = write_option(optctx, o->opt, o->key, o->val, defs);
    if (ret < 0) return ret;
  }
  CMD_LOG(optctx, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

// Drops the library options not yet handed to a group and forgets the evaluated scaler flags, so
// the next command line starts without leftovers.
void uninit_opts(void* optctx)
{
  TCmdUtilsOpts& d = Head(optctx)->def_opts;
  av_dict_free(&d.swr_opts);
  av_dict_free(&d.sws_dict);
  av_dict_free(&d.format_opts);
  av_dict_free(&d.codec_opts);
  d.sws_flags = 0;
}

// Releases all that a split collected. Each group owns its option array and its dictionaries,
// because finish_group moved them there. Keys, values and file names are left alone, since they
// point into the argument vector. Dictionaries that no group took are freed through uninit_opts at
// the end.
void uninit_parse_context(void* optctx, TOptionParseContext* octx)
{
  for (int i = 0; i < octx->nb_groups; i++) {
    TOptionGroupList* l = &octx->groups[i];
    for (int j = 0; j < l->nb_groups; j++) {
      TOptionGroup* g = &l->groups[j];
      av_freep(&g->opts);
      av_dict_free(&g->codec_opts);
      av_dict_free(&g->format_opts);
      av_dict_free(&g->sws_dict);
      av_dict_free(&g->swr_opts);
    }
    av_freep(&l->groups);
  }
  av_freep(&octx->groups);
  octx->nb_groups = 0;
  av_freep(&octx->cur_group.opts);
  av_freep(&octx->global_opts.opts);
  uninit_opts(optctx);
}

// ---- Library options -----------------------------------------------------------------------

namespace {

// A library option whose flags are 0 counts as unknown.
const AVOption* opt_find(const AVClass* const* cls, const char* name, int search_flags)
{
  // The class pointer can be null when its library gave none; the search is then skipped and the
  // name counts as unknown there.
  if (!*cls) return nullptr;
  const AVOption* o = av_opt_find(const_cast<const AVClass**>(cls), name, nullptr, 0, search_flags);
  return (o && !o->flags) ? nullptr : o;
}

// A flags value with a leading sign changes the earlier value instead of replacing it: "+genpts"
// followed by "+igndts" is stored as "+genpts+igndts", while a plain "igndts" would take the place
// of what was there.
int DictFlags(const AVOption* o, const char* arg)
{
  return (o->type == AV_OPT_TYPE_FLAGS && (arg[0] == '-' || arg[0] == '+')) ? AV_DICT_APPEND : 0;
}

bool IsSwsGeometryOption(const char* opt)
{
  for (const char* n : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"})
    if (std::strcmp(opt, n) == 0) return true;
  return false;
}

// The library logs a value it cannot parse on the object it evaluates on, and
// the log prefix reads the class's parent slot: a stand-in holding only the
// class pointer would be read past its end, so a real scaler context is used.
struct TSwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// Turns a scaler flags text into its number with the library's own evaluation, on a context that
// is freed again when the function ends. A failure is logged here, so the callers need not do it.
int EvalSwsFlags(void* optctx, const char* value, int& flags)
{
  std::unique_ptr<SwsContext, TSwsFree> sws(sws_alloc_context());
  if (!sws) return AVERROR(ENOMEM);
  const AVOption* o = av_opt_find(sws.get(), "sws_flags", nullptr, 0, 0);
  int ret = o ? av_opt_eval_flags(sws.get(), o, value, &flags) : AVERROR_OPTION_NOT_FOUND;
  if (ret < 0) CMD_LOG(optctx, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
  return ret;
}

// opt_default without a word when no library knows the name: the split
// tries a library option before the "no" form of a switch.
int opt_default_quiet(void* optctx, const char* opt, const char* arg)
{
  MEDIORA_ASSERT(optctx);
  // The options are collected in the context's dictionaries and not checked beyond their names.
  // Their values are judged later by the library that receives them.
  TCmdUtilsOpts& d = Head(optctx)->def_opts;
  const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  const AVOption* o;
  bool consumed = false;

  // The debug options also raise the level of the pack's log. This does not use them up; the
  // search below still treats them as library options.
  if ((std::strcmp(opt, "debug") == 0 || std::strcmp(opt, "fdebug") == 0) && QxLogger())
    QxLogger()->SetLogLevel(llDebug);

  char opt_stripped[128];
  // The codec search needs the bare name: "b:v" is looked up as "b". Names are cut at 127 bytes to
  // fit the buffer.
  size_t len = std::min(std::strcspn(opt, ":"), sizeof opt_stripped - 1);
  std::memcpy(opt_stripped, opt, len);
  opt_stripped[len] = '\0';

  const AVClass* cc = avcodec_get_class();
  // A codec option may also be written with its media letter in front: "ab" is found as "b". The
  // entry is stored under the full text, because filter_codec_opts needs the letter or the
  // specifier to pick the streams.
  if ((o = opt_find(&cc, opt_stripped, search)) ||
      ((opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's') && (o = opt_find(&cc, opt + 1, AV_OPT_SEARCH_FAKE_OBJ)))) {
    av_dict_set(&d.codec_opts, opt, arg, DictFlags(o, arg));
    consumed = true;
  }

  // A name that the formats do not know may be a device's option.
  const AVClass* fc = avformat_get_class();
  const AVClass* pc = GetCustomFormatContextClass();
  // Asked even when the codecs knew the name, since an option can exist in both layers and is then
  // given to both. The device library is loaded only when the first two searches failed and it is
  // not there yet.
  if ((o = opt_find(&fc, opt, search)) || (o = opt_find(&pc, opt, search)) ||
      (QxLoader && !QxLoader->Loaded(avDevice) && NeedDeviceLibrary() && (o = opt_find(&fc, opt, search)))) {
    av_dict_set(&d.format_opts, opt, arg, DictFlags(o, arg));
    if (consumed) CMD_LOG(optctx, AV_LOG_VERBOSE, "Routing option '%s' to both codec and muxer layer\n", opt);
    consumed = true;
  }

  const AVClass* sc = sws_get_class();
  // The scaler and the resampler are asked only for names that neither codecs nor formats have
  // claimed.
  if (!consumed && (o = opt_find(&sc, opt, search))) {
    // Sizes and formats of the scaler are decided by the conversion itself, so these names are
    // refused even though the scaler knows them.
    if (IsSwsGeometryOption(opt)) {
      CMD_LOG(optctx, AV_LOG_ERROR,
              "Directly using swscale dimensions/format options is not supported, please use the -s or -pix_fmt "
              "options\n");
      return AVERROR(EINVAL);
    }
    av_dict_set(&d.sws_dict, opt, arg, DictFlags(o, arg));
    if (std::strcmp(opt, "sws_flags") == 0) {
      // The value is read back from the dictionary because a text with a sign was joined to an
      // earlier one. When it cannot be evaluated, the entry stays and sws_flags keeps its old
      // number.
      const AVDictionaryEntry* e = av_dict_get(d.sws_dict, "sws_flags", nullptr, 0);
      int flags = 0;
      if (e && EvalSwsFlags(optctx, e->value, flags) >= 0) d.sws_flags = flags;
    }
    consumed = true;
  }

  const AVClass* rc = swr_get_class();
  if (!consumed && (o = opt_find(&rc, opt, search))) {
    av_dict_set(&d.swr_opts, opt, arg, DictFlags(o, arg));
    consumed = true;
  }

  return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

} // namespace

int opt_default(void* optctx, const char* opt, const char* arg)
{
  const int ret = opt_default_quiet(optctx, opt, arg);
  // Worded as the split of a transcoder command line words it.
  if (ret == AVERROR_OPTION_NOT_FOUND) CMD_LOG(optctx, AV_LOG_ERROR, "Unrecognized option '%s'\n", opt);
  return ret;
}

// Gives the scaler flags of a context: the number already evaluated, else the stored text
// evaluated now and remembered, else bicubic. A text that cannot be evaluated returns a negative
// error code in place of flags, so callers have to test for that.
int FetchSwsFlags(void* optctx)
{
  TCmdUtilsOpts& d = Head(optctx)->def_opts;
  if (d.sws_flags > 0) return d.sws_flags;
  const AVDictionaryEntry* e = d.sws_dict ? av_dict_get(d.sws_dict, "sws_flags", nullptr, 0) : nullptr;
  if (!e) return SWS_BICUBIC;
  int flags = 0;
  int ret = EvalSwsFlags(optctx, e->value, flags);
  if (ret < 0) return ret;
  d.sws_flags = flags;
  return d.sws_flags;
}

// ---- Stream specifiers ---------------------------------------------------------------------

bool cmdutils_isalnum(char c)
{
  // Compares against the ASCII ranges directly, so the result does not depend on the locale and
  // bytes of UTF-8 sequences are not letters.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Frees the strings and clears the record, which may then be released again without harm. A
// cleared record is not an empty specifier: its index is 0 and not -1, so it must be parsed anew
// before it is matched.
void stream_specifier_uninit(TStreamSpecifier* ss)
{
  av_freep(&ss->meta_key);
  av_freep(&ss->meta_val);
  av_freep(&ss->remainder);
  std::memset(ss, 0, sizeof *ss);
}

namespace {

int ParseMediaType(TStreamSpecifier* ss, const char*& spec, void* logctx)
{
  // A type may be given once. The unknown type marks that none was seen yet, which is why
  // stream_specifier_parse sets it before the parts are read.
  if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
    CMD_LOG(logctx, AV_LOG_ERROR, "Stream type specified multiple times\n");
    return AVERROR(EINVAL);
  }
  switch (*spec++) {
    case 'v': ss->media_type = AVMEDIA_TYPE_VIDEO; break;
    case 'a': ss->media_type = AVMEDIA_TYPE_AUDIO; break;
    case 's': ss->media_type = AVMEDIA_TYPE_SUBTITLE; break;
    case 'd': ss->media_type = AVMEDIA_TYPE_DATA; break;
    case 't': ss->media_type = AVMEDIA_TYPE_ATTACHMENT; break;
    // ParseParts lets only the letters v, a, s, d, t and V through, so this branch is "V": video
    // streams, but without attached pictures such as cover art.
    default:
      ss->media_type = AVMEDIA_TYPE_VIDEO;
      ss->no_apic = 1;
      break;
  }
  CMD_LOG(logctx, AV_LOG_TRACE, "Parsed media type: %s; remainder: %s\n",
          av_get_media_type_string(static_cast<AVMediaType>(ss->media_type)), spec);
  return 0;
}

// A number after a list designator; -22 with Expected when there is none.
int ParseListId(TStreamSpecifier* ss, const char*& spec, const char* expected, void* logctx)
{
  char* endptr = nullptr;
  // Base 0 reads decimal, hexadecimal and octal alike: "256" and "0x100" are the same ID. spec
  // moves past the number only when there was one.
  ss->list_id = std::strtol(spec, &endptr, 0);
  if (endptr == spec) {
    // The caller's text serves as the log format, so it must hold exactly one %s for the rest of
    // the specifier.
    CMD_LOG(logctx, AV_LOG_ERROR, expected, spec);
    return AVERROR(EINVAL);
  }
  spec = endptr;
  return 0;
}

int ParseDisposition(TStreamSpecifier* ss, const char*& spec, void* logctx)
{
  // Non-zero flags mean that a disposition part was read before; a second one is refused rather
  // than merged.
  if (ss->disposition) {
    CMD_LOG(logctx, AV_LOG_ERROR, "Multiple disposition specifiers\n");
    return AVERROR(EINVAL);
  }
  // Steps over "disp:". The names that follow may be joined with a plus sign:
  // "disp:default+forced:a" reads "default+forced" and leaves ":a" for the next part.
  spec += 5;
  size_t len = 0;
  while (cmdutils_isalnum(spec[len]) || spec[len] == '_' || spec[len] == '+') len++;
  const AVClass* st_class = av_stream_get_class();
  // The names are resolved with the stream class's own "disposition" option, so they are the ones
  // the loaded library knows. The class stands in for a stream object, hence the fake-object
  // search.
  const AVOption* o = av_opt_find(&st_class, "disposition", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  MEDIORA_ASSERT(o);
  char* disp = av_strndup(spec, len);
  if (!disp) return AVERROR(ENOMEM);
  int ret = av_opt_eval_flags(&st_class, o, disp, &ss->disposition);
  av_freep(&disp);
  if (ret < 0) {
    CMD_LOG(logctx, AV_LOG_ERROR, "Invalid disposition specifier\n");
    return ret;
  }
  spec += len;
  CMD_LOG(logctx, AV_LOG_TRACE, "Parsed disposition: 0x%x; remainder: %s\n", ss->disposition, spec);
  return 0;
}

int ParseMetadata(TStreamSpecifier* ss, const char*& spec, void* logctx)
{
  // Reads "m:key" or "m:key:value". "m:language:eng" asks for that value, "m:language" leaves
  // meta_val null and accepts any. The token reader handles quotes and escapes, so a quoted key or
  // value may contain a colon. Both strings belong to the specifier.
  spec += 2;
  ss->meta_key = av_get_token(&spec, ":");
  if (!ss->meta_key) return AVERROR(ENOMEM);
  if (*spec == ':') {
    spec++;
    ss->meta_val = av_get_token(&spec, ":");
    if (!ss->meta_val) return AVERROR(ENOMEM);
  }
  CMD_LOG(logctx, AV_LOG_TRACE, "Parsed metadata: %s:%s; remainder: %s\n", ss->meta_key,
          ss->meta_val ? ss->meta_val : "<any value>", spec);
  return 0;
}

// The parts of a specifier, left to right; Done is set by the parts that end
// a specifier.
int ParseParts(TStreamSpecifier* ss, const char*& spec, void* logctx)
{
  const char* combine = "Cannot combine multiple program/group designators in a single stream specifier\n";
  // A media type, program or disposition may be followed by further parts, while an index, a
  // stream ID, metadata and "u" end the reading. "p:1:a:0" thus means the first audio stream of
  // program 1. Text that fits no part is left in spec, and stream_specifier_parse decides whether
  // that is allowed.
  while (*spec) {
    int ret = 0;
    if (*spec >= '0' && *spec <= '9') {
      char* endptr = nullptr;
      ss->idx = static_cast<int>(std::strtol(spec, &endptr, 0));
      spec = endptr;
      CMD_LOG(logctx, AV_LOG_TRACE, "Parsed index: %d; remainder: %s\n", ss->idx, spec);
      return 0;
    }
    // A letter is a type only when it stands alone. In a word such as "video" the next character
    // is a letter too, so the word stays unread.
    if (std::strchr("vasdtV", *spec) && !cmdutils_isalnum(spec[1])) {
      ret = ParseMediaType(ss, spec, logctx);
    } else if (spec[0] == 'g' && spec[1] == ':') {
      // Program, group and stream ID all use list_id, so a specifier can hold just one of them.
      if (ss->stream_list != STREAM_LIST_ALL) {
        CMD_LOG(logctx, AV_LOG_ERROR, "%s", combine);
        return AVERROR(EINVAL);
      }
      spec += 2;
      bool byId = *spec == '#' || (spec[0] == 'i' && spec[1] == ':');
      // Skips one character for "#" and two for "i:".
      if (byId) spec += 1 + (*spec == 'i');
      ss->stream_list = byId ? STREAM_LIST_GROUP_ID : STREAM_LIST_GROUP_IDX;
      if ((ret = ParseListId(ss, spec, "Expected stream group idx/ID, got: %s\n", logctx)) < 0) return ret;
      CMD_LOG(logctx, AV_LOG_TRACE, "Parsed stream group %s: %" PRId64 "; remainder: %s\n", byId ? "ID" : "index",
              ss->list_id, spec);
      // A group specifier is read to its number, so a malformed one gets its own message, and is
      // then refused in any case.
      CMD_LOG(logctx, AV_LOG_ERROR,
              "Stream group specifiers are not supported: the loaded libavformat %d.%d has no stream groups\n",
              LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR);
      return AVERROR(ENOSYS);
    } else if (spec[0] == 'p' && spec[1] == ':') {
      if (ss->stream_list != STREAM_LIST_ALL) {
        CMD_LOG(logctx, AV_LOG_ERROR, "%s", combine);
        return AVERROR(EINVAL);
      }
      ss->stream_list = STREAM_LIST_PROGRAM;
      spec += 2;
      if ((ret = ParseListId(ss, spec, "Expected program ID, got: %s\n", logctx)) < 0) return ret;
      CMD_LOG(logctx, AV_LOG_TRACE, "Parsed program ID: %" PRId64 "; remainder: %s\n", ss->list_id, spec);
    } else if (std::strncmp(spec, "disp:", 5) == 0) {
      ret = ParseDisposition(ss, spec, logctx);
    } else if (*spec == '#' || (spec[0] == 'i' && spec[1] == ':')) {
      if (ss->stream_list != STREAM_LIST_ALL) {
        CMD_LOG(logctx, AV_LOG_ERROR, "%s", combine);
        return AVERROR(EINVAL);
      }
      ss->stream_list = STREAM_LIST_STREAM_ID;
      // The ID may be written "#0x100" or "i:256"; one or two characters are skipped accordingly.
      spec += 1 + (*spec == 'i');
      if ((ret = ParseListId(ss, spec, "Expected stream ID, got: %s\n", logctx)) < 0) return ret;
      CMD_LOG(logctx, AV_LOG_TRACE, "Parsed stream ID: %" PRId64 "; remainder: %s\n", ss->list_id, spec);
      return 0;
    } else if (spec[0] == 'm' && spec[1] == ':') {
      return ParseMetadata(ss, spec, logctx);
    } else if (spec[0] == 'u' && (spec[1] == '\0' || spec[1] == ':')) {
      ss->usable_only = 1;
      spec++;
      CMD_LOG(logctx, AV_LOG_TRACE, "Parsed 'usable only'\n");
      return 0;
    } else {
      return 0;
    }
    if (ret < 0) return ret;
    // Moves over the colon between two parts. One colon at the end is therefore accepted as well.
    if (*spec == ':') spec++;
  }
  return 0;
}

} // namespace

// Parses spec into ss. The old content is overwritten without being freed, so ss must be new or
// released before. On success the caller owns the strings and ends with stream_specifier_uninit;
// on failure they are freed here and the record is cleared.
int stream_specifier_parse(TStreamSpecifier* ss, const char* spec, bool allow_remainder, void* logctx)
{
  std::memset(ss, 0, sizeof *ss);
  // Zero would be a valid index, so "no index" needs the -1. The other two defaults let streams of
  // any type and from any program through.
  ss->idx = -1;
  ss->media_type = AVMEDIA_TYPE_UNKNOWN;
  ss->stream_list = STREAM_LIST_ALL;
  CMD_LOG(logctx, AV_LOG_TRACE, "Parsing stream specifier: %s\n", spec);

  int ret = ParseParts(ss, spec, logctx);
  if (ret >= 0 && *spec) {
    if (!allow_remainder) {
      CMD_LOG(logctx, AV_LOG_ERROR, "Trailing garbage at the end of a stream specifier: %s\n", spec);
      ret = AVERROR(EINVAL);
    } else {
      // The rest is returned without its leading colon, for callers that put text of their own
      // behind the specifier.
      if (*spec == ':') spec++;
      ss->remainder = av_strdup(spec);
      if (!ss->remainder) ret = AVERROR(ENOMEM);
    }
  }
  if (ret < 0) stream_specifier_uninit(ss);
  return ret < 0 ? ret : 0;
}

namespace {

// Tests all conditions of a specifier except its index and its list; a condition that was not
// given lets the stream through. The index cannot be judged here because it counts the streams
// that pass.
bool CandidatePasses(const TStreamSpecifier* ss, const AVStream* candidate)
{
  const AVCodecParameters* par = candidate->codecpar;
  if (ss->media_type != AVMEDIA_TYPE_UNKNOWN &&
      (ss->media_type != par->codec_type || (ss->no_apic && (candidate->disposition & AV_DISPOSITION_ATTACHED_PIC))))
    return false;
  // The key is found without regard to case, the value must be equal to the letter. Without a
  // value the presence of the tag is enough.
  if (ss->meta_key) {
    const AVDictionaryEntry* tag = av_dict_get(candidate->metadata, ss->meta_key, nullptr, 0);
    if (!tag) return false;
    if (ss->meta_val && std::strcmp(tag->value, ss->meta_val) != 0) return false;
  }
  // Usable means that the parameters needed for decoding are known: rate, channels and format for
  // audio, size and format for video. A stream of unknown type fails, other types pass without a
  // further test.
  if (ss->usable_only) {
    switch (par->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        if (!par->sample_rate || !par->ch_layout.nb_channels || par->format == AV_SAMPLE_FMT_NONE) return false;
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (!par->width || !par->height || par->format == AV_PIX_FMT_NONE) return false;
        break;
      case AVMEDIA_TYPE_UNKNOWN:
        return false;
      default:
        break;
    }
  }
  // All requested flags have to be set; further flags on the stream do not matter.
  if (ss->disposition && (candidate->disposition & ss->disposition) != ss->disposition) return false;
  return true;
}

} // namespace

// Answers 1 when st fits the specifier and 0 when not. The switch chooses which streams to walk,
// and the loop counts those that pass until it meets st. An index is thus relative to the other
// conditions: for "a:1" and the streams video, audio, audio, the stream at index 2 matches because
// exactly one audio stream comes before it.
int stream_specifier_match(const TStreamSpecifier* ss, const AVFormatContext* s, const AVStream* st, void* logctx)
{
  const AVProgram* p = nullptr;
  int start_stream = 0;
  int nb_streams = 0;
  switch (ss->stream_list) {
    case STREAM_LIST_STREAM_ID:
      // Only st itself has to be looked at, since the ID was just compared and an ID specifier
      // carries no index.
      if (st->id != ss->list_id) return 0;
      start_stream = st->index;
      nb_streams = st->index + 1;
      break;
    case STREAM_LIST_ALL:
      // Without an index the loop visits st alone. With one it must begin at stream 0 to count the
      // earlier matches, and it can stop after st.
      start_stream = ss->idx >= 0 ? 0 : st->index;
      nb_streams = st->index + 1;
      break;
    case STREAM_LIST_PROGRAM:
      for (unsigned i = 0; i < s->nb_programs; i++)
        if (s->programs[i]->id == ss->list_id) {
          p = s->programs[i];
          break;
        }
      if (!p) {
        CMD_LOG(logctx, AV_LOG_WARNING, "No program with ID %" PRId64 " exists, stream specifier can never match\n",
                ss->list_id);
        return 0;
      }
      // The walk goes over the program's own list of stream indexes, so an index counts in the
      // order of that list.
      nb_streams = static_cast<int>(p->nb_stream_indexes);
      break;
    case STREAM_LIST_GROUP_ID:
    case STREAM_LIST_GROUP_IDX:
      CMD_LOG(logctx, AV_LOG_WARNING, "No stream group with group %s %" PRId64
              " exists, stream specifier can never match\n",
              ss->stream_list == STREAM_LIST_GROUP_ID ? "ID" : "index", ss->list_id);
      return 0;
  }

  int nb_matched = 0;
  for (int i = start_stream; i < nb_streams; i++) {
    unsigned index = p ? p->stream_index[i] : static_cast<unsigned>(i);
    // A program may list an index for which the context has no stream; it is passed over and not
    // counted.
    if (index >= s->nb_streams) continue;
    const AVStream* candidate = s->streams[index];
    if (!CandidatePasses(ss, candidate)) continue;
    // At this point nb_matched is the number of matching streams before st, which is the
    // zero-based index of st among them.
    if (candidate == st) return (ss->idx < 0 || ss->idx == nb_matched) ? 1 : 0;
    nb_matched++;
  }
  return 0;
}

int stream_group_specifier_match(const TStreamSpecifier* ss, const AVFormatContext* s, const AVStreamGroup* stg,
                                 void* logctx)
{
  // No group can match here, in keeping with ParseParts, which refuses group specifiers.
  return 0;
}

// Parses and matches in one go, for callers that hold only the text: negative when the text is
// malformed, 1 for a match and 0 for none. No log context is passed, so messages appear without
// one.
int check_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec)
{
  TStreamSpecifier ss;
  int ret = stream_specifier_parse(&ss, spec, false, nullptr);
  if (ret < 0) return ret;
  ret = stream_specifier_match(&ss, s, st, nullptr);
  stream_specifier_uninit(&ss);
  return ret;
}

// ---- Codec options per stream ------------------------------------------------------------

int filter_codec_opts(const AVDictionary* opts, AVCodecID codec_id, AVFormatContext* s, AVStream* st,
                      const AVCodec* codec, AVDictionary*& dst, AVDictionary** opts_used)
{
  AVDictionary* ret = nullptr;
  // A context with an output format is being written, so encoder options are wanted; otherwise
  // decoder options are. The same test picks the codec when the caller names none.
  int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  char prefix = 0;
  const AVClass* cc = avcodec_get_class();
  if (!codec) codec = s->oformat ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);

  // The type narrows the option search and gives the letter that may stand in front of a name.
  // Other types have no letter and no extra search flag.
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: prefix = 'v'; flags |= AV_OPT_FLAG_VIDEO_PARAM; break;
    case AVMEDIA_TYPE_AUDIO: prefix = 'a'; flags |= AV_OPT_FLAG_AUDIO_PARAM; break;
    case AVMEDIA_TYPE_SUBTITLE: prefix = 's'; flags |= AV_OPT_FLAG_SUBTITLE_PARAM; break;
    default: break;
  }

  const AVDictionaryEntry* t = nullptr;
  // The empty key together with the ignore-suffix flag visits every entry in turn.
  while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
    std::string key = t->key;
    size_t colon = key.find(':');
    if (colon != std::string::npos) {
      // For "b:a" the part "a" is checked against the stream. A malformed specifier ends the whole
      // call, one that does not fit skips the entry, and a match goes on with the bare name "b".
      int err = check_stream_specifier(s, st, t->key + colon + 1);
      if (err < 0) {
        av_dict_free(&ret);
        return err;
      }
      if (!err) continue;
      key.resize(colon);
    }
    const AVClass* priv_class = codec ? codec->priv_class : nullptr;
    bool used = false;
    // The name must be known to the codec context or to the codec's private options. When no codec
    // was found there is nothing to check against, so the entry is kept and left to the library.
    if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
        (priv_class && av_opt_find(&priv_class, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))) {
      av_dict_set(&ret, key.c_str(), t->value, 0);
      used = true;
    } else if (prefix && key[0] == prefix &&
               av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)) {
      av_dict_set(&ret, key.c_str() + 1, t->value, 0);
      used = true;
    }
    // The key is recorded with its specifier, just as the user wrote it, so a caller can subtract
    // the used entries from the full set and report the rest.
    if (used && opts_used) av_dict_set(opts_used, t->key, "", 0);
  }
  dst = ret;
  return 0;
}

// Builds one dictionary per stream, in stream order, as the library's stream probing expects them.
// dst is null with result 0 when there are no streams. Otherwise the caller owns both the array
// and each dictionary in it.
int setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary**& dst)
{
  dst = nullptr;
  if (!s->nb_streams) return 0;
  auto** opts = static_cast<AVDictionary**>(av_calloc(s->nb_streams, sizeof(AVDictionary*)));
  if (!opts) return AVERROR(ENOMEM);
  for (unsigned i = 0; i < s->nb_streams; i++) {
    int ret = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, s, s->streams[i], nullptr, opts[i],
                                nullptr);
    if (ret < 0) {
      // The entries not reached yet are null from av_calloc, so the whole array can be walked.
      for (unsigned j = 0; j < s->nb_streams; j++) av_dict_free(&opts[j]);
      av_freep(&opts);
      return ret;
    }
  }
  dst = opts;
  return 0;
}

// ---- Arrays --------------------------------------------------------------------------------

int grow_array(void*& array, int elem_size, int& size, int new_size)
{
  // Tested by division, since the product itself could overflow. For elements of 8 bytes,
  // 268435455 entries or more are refused.
  if (new_size >= INT_MAX / elem_size) {
    CMD_LOG(nullptr, AV_LOG_ERROR, "Array too big.\n");
    return AVERROR(ERANGE);
  }
  // The array only grows; a smaller size is accepted and changes nothing. When memory runs out,
  // the old array and its size remain valid.
  if (size < new_size) {
    auto* tmp = static_cast<uint8_t*>(av_realloc_array(array, new_size, elem_size));
    if (!tmp) return AVERROR(ENOMEM);
    // The added part is zeroed, and write_option and add_opt's neighbours rely on finding null
    // pointers there before a new element is filled.
    std::memset(tmp + static_cast<size_t>(size) * elem_size, 0, static_cast<size_t>(new_size - size) * elem_size);
    size = new_size;
    array = tmp;
  }
  return 0;
}

// Creates a zeroed element and appends its address to the array that ptr points to. The no-free
// variant keeps the existing list when it cannot grow, so only the new element has to be released.
void* allocate_array_elem(void* ptr, size_t elem_size, int* nb_elems)
{
  void* elem = av_mallocz(elem_size);
  if (!elem) return nullptr;
  if (av_dynarray_add_nofree(ptr, nb_elems, elem) < 0) {
    av_free(elem);
    return nullptr;
  }
  return elem;
}

// ---- Rotation, files, dictionaries ----------------------------------------------------------

double get_rotation(const int32_t* displaymatrix)
{
  if (!displaymatrix) return 0;
  // The library's angle is counter-clockwise; the sign is turned so that the result is the
  // clockwise rotation to apply, in whole degrees.
  double theta = -std::round(av_display_rotation_get(displaymatrix));
  if (std::isnan(theta)) return 0;
  // Brings the angle into the range of one turn: -90 becomes 270 and 360 becomes 0. The 0.9
  // degrees shift the edge a little, so that a tiny rounding error just below zero does not turn
  // into nearly 360.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  // Warns when the angle is more than 2 degrees away from a quarter turn: 91 passes, 45 does not.
  // The angle is returned in both cases.
  if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
    CMD_LOG(nullptr, AV_LOG_WARNING,
            "Odd rotation angle.\nIf you want to help, please send a sample of this file to the FFmpeg "
            "developers.\n");
  return theta;
}

double get_rotation(const AVStream* st)
{
  // The first display matrix large enough for nine 32-bit values decides; a stream without one
  // counts as not rotated.
  for (int i = 0; i < st->nb_side_data; i++)
    if (st->side_data[i].type == AV_PKT_DATA_DISPLAYMATRIX && st->side_data[i].size >= 9 * sizeof(int32_t))
      return get_rotation(reinterpret_cast<const int32_t*>(st->side_data[i].data));
  return 0;
}

// Returns the whole content as a string that the caller frees with av_free, or null on failure. It
// opens through the library, so the name may also be a URL of a protocol it supports.
char* read_file_to_string(const char* filename)
{
  AVIOContext* pb = nullptr;
  if (avio_open(&pb, filename, AVIO_FLAG_READ) < 0) {
    CMD_LOG(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", filename);
    return nullptr;
  }
  AVBPrint bprint;
  av_bprint_init(&bprint, 0, AV_BPRINT_SIZE_UNLIMITED);
  int ret = avio_read_to_bprint(pb, &bprint, SIZE_MAX);
  // Closed before the result is looked at, so both outcomes release the file.
  avio_closep(&pb);
  if (ret < 0) {
    av_bprint_finalize(&bprint, nullptr);
    return nullptr;
  }
  char* str = nullptr;
  if (av_bprint_finalize(&bprint, &str) < 0) return nullptr;
  return str;
}

void remove_avoptions(AVDictionary*& a, AVDictionary* b)
{
  // Setting a null value deletes an entry, so this removes from a every key that b contains. The
  // exact case is required, which keeps options apart that differ only in case.
  const AVDictionaryEntry* t = nullptr;
  while ((t = av_dict_get(b, "", t, AV_DICT_IGNORE_SUFFIX))) av_dict_set(&a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

int check_avoptions(AVDictionary* m)
{
  // Meant for a dictionary from which the consumer has already taken what it knows: any entry left
  // is an unknown option. Only the first one is named.
  const AVDictionaryEntry* t = av_dict_get(m, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!t) return 0;
  CMD_LOG(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
  return AVERROR_OPTION_NOT_FOUND;
}

void dump_dictionary(void* ctx, const AVDictionary* m, const char* name, const char* indent, int log_level)
{
  if (!m) return;
  CMD_LOG(ctx, log_level, "%s%s:\n", indent, name);
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(m, "", tag, AV_DICT_IGNORE_SUFFIX))) {
    const char* p = tag->value;
    CMD_LOG(ctx, log_level, "%s  %-16s: ", indent, tag->key);
    while (*p) {
      // A value is logged in pieces that end at a control character. A line feed starts a new line
      // under the same indent, a carriage return becomes a blank and the others vanish. At most
      // 255 bytes of a piece are shown.
      size_t len = std::strcspn(p, "\x8\xa\xb\xc\xd");
      CMD_LOG(ctx, log_level, "%.*s", static_cast<int>(std::min<size_t>(255, len)), p);
      p += len;
      if (*p == '\r') CMD_LOG(ctx, log_level, " ");
      if (*p == '\n') CMD_LOG(ctx, log_level, "\n%s  %-16s: ", indent, "");
      if (*p) p++;
    }
    CMD_LOG(ctx, log_level, "\n");
  }
}

namespace {

std::string ProgramFolder()
{
  char buf[4096];
  // readlink does not terminate its result, so the string is built from the returned length. The
  // link leads to the running program.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // Keeps the slash at the end: "/usr/bin/app" gives "/usr/bin/". Without any slash the result is
  // empty.
  return path.substr(0, path.rfind('/') + 1);
}

} // namespace

// Opens a preset file and leaves in filename the path tried last, which on success is the opened
// one. The caller closes the file. With is_path the name is used as it is and no folder is
// searched.
FILE* get_preset_file(char* filename, size_t filename_size, const char* preset_name, bool is_path,
                      const char* codec_name)
{
  if (is_path) {
    std::snprintf(filename, filename_size, "%s", preset_name);
    return fopen_utf8(filename, "r");
  }
  std::string presets = ProgramFolder() + "ffpresets";
  char* datadir = getenv_utf8("FFMPEG_DATADIR");
  char* home = getenv_utf8("HOME");
  // Searched in this order, the first file found wins: the folder named by the environment, the
  // user's own, then the one next to the program. An unset variable leaves a null entry that the
  // loop skips.
  const char* base[3] = {datadir, home, presets.c_str()};
  FILE* f = nullptr;
  for (int i = 0; i < 3 && !f; i++) {
    if (!base[i]) continue;
    const char* middle = i == 1 ? "/.ffmpeg" : "";
    std::snprintf(filename, filename_size, "%s%s/%s.ffpreset", base[i], middle, preset_name);
    f = fopen_utf8(filename, "r");
    // In each folder the plain name comes before the codec's own: "fast.ffpreset", then
    // "libx264-fast.ffpreset".
    if (!f && codec_name) {
      std::snprintf(filename, filename_size, "%s%s/%s-%s.ffpreset", base[i], middle, codec_name, preset_name);
      f = fopen_utf8(filename, "r");
    }
  }
  freeenv_utf8(datadir);
  freeenv_utf8(home);
  return f;
}

int set_cpu_flags(const char* flags)
{
  // The current flags are the starting value, so a text with signs can add or remove single
  // features. The new set holds for the whole process and is applied only when the text could be
  // read.
  unsigned cpu = static_cast<unsigned>(av_get_cpu_flags());
  int ret = av_parse_cpu_caps(&cpu, flags);
  if (ret < 0) return ret;
  av_force_cpu_flags(static_cast<int>(cpu));
  return ret;
}

// ---- The pack's own log lines -----------------------------------------------------------------

void ff_log(void* avcl, int level, const std::string& Msg) { CMD_LOG(avcl, level, "%s", Msg.c_str()); }

void ff_log(void* avcl, int level, std::string_view Fmt, TVarRecs Args) { ff_log(avcl, level, Format(Fmt, Args)); }

// The line is queued for the worker's delivery thread, whatever the
// application chose for its own lines.
void ff_log_async(void* avcl, int level, const std::string& Msg)
{
  // The scope object has to live until the line has been logged, hence the named variable.
  TLogDeliveryScope queued(false);
  ff_log(avcl, level, Msg);
}

void ff_log_async(void* avcl, int level, std::string_view Fmt, TVarRecs Args)
{
  // The scope also covers the formatting overload, which ends in the same logging call.
  TLogDeliveryScope queued(false);
  ff_log(avcl, level, Fmt, Args);
}

// ---- Error texts ------------------------------------------------------------------------------

namespace {

struct TErrorRow {
  int Code;
  const char* Text;
};

// Texts for the codes the libraries cannot describe while they are not
// loaded. Searched from the top: a code that occurs twice takes the earlier
// text.
const TErrorRow GErrorTable[] = {
  // Socket errors
  {AVERROR(EINTR), "Interrupted function call"},
  {AVERROR(EBADF), "Bad file number"},
  {AVERROR(EACCES), "Permission denied"},
  {AVERROR(EFAULT), "Bad address"},
  {AVERROR(EINVAL), "Invalid argument / Invalid data found when processing input"},
  {AVERROR(EMFILE), "Too many open files"},
  {AVERROR(ENAMETOOLONG), "File name too long"},
  {AVERROR(ENOTEMPTY), "Directory not empty"},
  {AVERROR(ELOOP), "Too many symbolic links encountered"},
  {AVERROR(EREMOTE), "Too many levels of remote in path"},
  {AVERROR(EUSERS), "Too many users"},
  {AVERROR(ENOTSOCK), "Socket operation on non-socket"},
  {AVERROR(EDESTADDRREQ), "Destination address required"},
  {AVERROR(EMSGSIZE), "Message too long"},
  {AVERROR(EPROTOTYPE), "Protocol wrong type for socket"},
  {AVERROR(ENOPROTOOPT), "Protocol not available"},
  {AVERROR(EPROTONOSUPPORT), "Protocol not supported"},
  {AVERROR(ESOCKTNOSUPPORT), "Socket type not supported"},
  {AVERROR(EOPNOTSUPP), "Operation not supported on transport endpoint"},
  {AVERROR(EPFNOSUPPORT), "Protocol family not supported"},
  {AVERROR(EAFNOSUPPORT), "Address family not supported by protocol"},
  {AVERROR(EADDRINUSE), "Address already in use"},
  {AVERROR(EADDRNOTAVAIL), "Cannot assign requested address"},
  {AVERROR(ENETDOWN), "Network is down"},
  {AVERROR(ENETUNREACH), "Network is unreachable"},
  {AVERROR(ENETRESET), "Network dropped connection because of reset"},
  {AVERROR(ECONNABORTED), "Software caused connection abort"},
  {AVERROR(ECONNRESET), "Connection reset by peer"},
  {AVERROR(ENOBUFS), "No buffer space available"},
  {AVERROR(EISCONN), "Transport endpoint is already connected"},
  {AVERROR(ENOTCONN), "Transport endpoint is not connected"},
  {AVERROR(ESHUTDOWN), "Cannot send after transport endpoint shutdown"},
  {AVERROR(ETOOMANYREFS), "Too many references: cannot splice"},
  {AVERROR(ETIMEDOUT), "Connection timed out"},
  {AVERROR(ECONNREFUSED), "Connection refused"},
  {AVERROR(EHOSTDOWN), "Host is down"},
  {AVERROR(EHOSTUNREACH), "No route to host"},
  {AVERROR(EALREADY), "Operation already in progress"},
  {AVERROR(EINPROGRESS), "Operation now in progress"},
  {AVERROR(ESTALE), "Stale NFS file handle"},
  {AVERROR(EDQUOT), "Quota exceeded"},
  // The libraries' own codes
  {AVERROR_BSF_NOT_FOUND, "Bitstream filter not found"},
  {AVERROR_BUG, "Internal bug, should not have happened"},
  {AVERROR_BUG2, "Internal bug, should not have happened"},
  {AVERROR_BUFFER_TOO_SMALL, "Buffer too small"},
  {AVERROR_DECODER_NOT_FOUND, "Decoder not found"},
  {AVERROR_DEMUXER_NOT_FOUND, "Demuxer not found"},
  {AVERROR_ENCODER_NOT_FOUND, "Encoder not found"},
  {AVERROR_EOF, "End of file"},
  {AVERROR_EXIT, "Immediate exit requested"},
  {AVERROR_EXTERNAL, "Generic error in an external library"},
  {AVERROR_FILTER_NOT_FOUND, "Filter not found"},
  {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
  {AVERROR_MUXER_NOT_FOUND, "Muxer not found"},
  {AVERROR_OPTION_NOT_FOUND, "Option not found"},
  {AVERROR_PATCHWELCOME, "Not yet implemented in FFmpeg, patches welcome"},
  {AVERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
  {AVERROR_STREAM_NOT_FOUND, "Stream not found"},
  {AVERROR_UNKNOWN, "Unknown error occurred"},
  {AVERROR_EXPERIMENTAL,
   "Requested feature is flagged experimental. Set strict_std_compliance if you really want to use it."},
  {AVERROR_INPUT_CHANGED,
   "Input changed between calls. Reconfiguration is required. (can be OR-ed with AVERROR_OUTPUT_CHANGED)"},
  {AVERROR_OUTPUT_CHANGED,
   "Output changed between calls. Reconfiguration is required. (can be OR-ed with AVERROR_INPUT_CHANGED)"},
  {AVERROR_HTTP_BAD_REQUEST, "HTTP or RTSP error: bad request(400)"},
  {AVERROR_HTTP_UNAUTHORIZED, "HTTP or RTSP error: unauthorized(401)"},
  {AVERROR_HTTP_FORBIDDEN, "HTTP or RTSP error: forbidden(403)"},
  {AVERROR_HTTP_NOT_FOUND, "HTTP or RTSP error: not found(404)"},
  {FFERRTAG(0xF8, '4', '2', '9'),   // too many requests, newer libraries only
   "HTTP or RTSP error: too many requests(429)"},
  {AVERROR_HTTP_OTHER_4XX, "HTTP or RTSP error: other error(4xx)"},
  {AVERROR_HTTP_SERVER_ERROR, "HTTP or RTSP error: server error(5xx)"},
  // System error numbers
  {AVERROR(ENOENT), "No such file or directory"},
  {AVERROR(ESRCH), "No such process"},
  {AVERROR(EINTR), "Interrupted function call"},
  {AVERROR(EIO), "I/O error"},
  {AVERROR(ENXIO), "No such device or address"},
  {AVERROR(E2BIG), "Argument list too long"},
  {AVERROR(ENOEXEC), "Exec format error"},
  {AVERROR(EBADF), "Bad file number"},
  {AVERROR(ECHILD), "No child processes"},
  {AVERROR(EAGAIN), "Resource temporarily unavailable / Try again"},
  {AVERROR(ENOMEM), "Not enough space / Out of memory"},
  {AVERROR(EACCES), "Permission denied"},
  {AVERROR(EFAULT), "Bad address"},
  {AVERROR(EBUSY), "Device or resource busy"},
  {AVERROR(EEXIST), "File exists"},
  {AVERROR(EXDEV), "Cross-device link"},
  {AVERROR(ENODEV), "No such device"},
  {AVERROR(ENOTDIR), "Not a directory"},
  {AVERROR(EISDIR), "Is a directory"},
  {AVERROR(EINVAL), "Invalid argument / Invalid data found when processing input"},
  {AVERROR(ENFILE), "Too many open files in system / File table overflow"},
  {AVERROR(EMFILE), "Too many open files"},
  {AVERROR(ENOTTY), "Inappropriate I/O control operation / Not a typewriter"},
  {AVERROR(EFBIG), "File too large"},
  {AVERROR(ENOSPC), "No space left on device"},
  {AVERROR(ESPIPE), "Illegal seek"},
  {AVERROR(EROFS), "Read-only file system"},
  {AVERROR(EMLINK), "Too many links"},
  {AVERROR(EPIPE), "Broken pipe"},
  {AVERROR(EDOM), "Math argument out of domain of func"},
  {AVERROR(ERANGE), "Math result not representable"},
  {AVERROR(EDEADLK), "Resource deadlock avoided"},
  {AVERROR(ENAMETOOLONG), "File name too long"},
  {AVERROR(ENOLCK), "No locks available"},
  {AVERROR(ENOSYS), "Function not implemented"},
  {AVERROR(ENOTEMPTY), "Directory not empty"},
  {AVERROR(ELOOP), "Too many symbolic links encountered"},
  {AVERROR(EPROTO), "Protocol error"},
  {AVERROR(EOVERFLOW), "Value too large for defined data type"},
  {AVERROR(EILSEQ), "Illegal byte sequence"},
  {AVERROR(ENOTSOCK), "Socket operation on non-socket"},
  {AVERROR(EDESTADDRREQ), "Destination address required"},
  {AVERROR(EMSGSIZE), "Message too long"},
  {AVERROR(EPROTOTYPE), "Protocol wrong type for socket"},
  {AVERROR(ENOPROTOOPT), "Protocol not available"},
  {AVERROR(EPROTONOSUPPORT), "Protocol not supported"},
  {AVERROR(EOPNOTSUPP), "Operation not supported on transport endpoint"},
  {AVERROR(EAFNOSUPPORT), "Address family not supported by protocol"},
  {AVERROR(EADDRINUSE), "Address already in use"},
  {AVERROR(EADDRNOTAVAIL), "Cannot assign requested address"},
  {AVERROR(ENETDOWN), "Network is down"},
  {AVERROR(ENETUNREACH), "Network is unreachable"},
  {AVERROR(ENETRESET), "Network dropped connection because of reset"},
  {AVERROR(ECONNABORTED), "Software caused connection abort"},
  {AVERROR(ECONNRESET), "Connection reset by peer"},
  {AVERROR(ENOBUFS), "No buffer space available"},
  {AVERROR(EISCONN), "Transport endpoint is already connected"},
  {AVERROR(ENOTCONN), "Transport endpoint is not connected"},
  {AVERROR(ETIMEDOUT), "Connection timed out"},
  {AVERROR(ECONNREFUSED), "Connection refused"},
  {AVERROR(EHOSTUNREACH), "No route to host"},
  {AVERROR(EALREADY), "Operation already in progress"},
  {AVERROR(EINPROGRESS), "Operation now in progress"},
  {AVERROR(ECANCELED), "Operation Canceled"},
  {AVERROR(EOWNERDEAD), "Owner died"},
  {AVERROR(ENOTRECOVERABLE), "State not recoverable"},
  // The transcoder's own code for a decoder over its error budget.
  {FFERRTAG('E', 'R', 'E', 'D'), "Decode error rate exceeds maximum"},
};

} // namespace

std::string print_error(int Err)
{
  // A code of -1 is not passed to the library. As the table has no row for it, the text becomes
  // "Error number -1 occurred".
  if (Err != -1 && av_strerror) {
    char buf[129] = {};
    // Only a result of 0 means that the library knew the code; any other sends it to the table,
    // which also knows codes of the pack itself.
    if (av_strerror(Err, buf, sizeof buf) == 0) return buf;
  }
  for (const TErrorRow& row : GErrorTable)
    if (row.Code == Err) return row.Text;
  return Format("Error number %d occurred", {Err});
}

std::string print_error(const std::string& Prefix, int Err)
{
  // An empty prefix leaves out the separator too.
  return Prefix.empty() ? print_error(Err) : Prefix + ": " + print_error(Err);
}

std::string print_error(const char* Prefix, int Err) { return print_error(std::string(OrEmpty(Prefix)), Err); }

// ---- Listings ----------------------------------------------------------------------------------

namespace {

// The attribute lets the compiler check the arguments against the format text at each call.
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...)
{
  char small[512];
  va_list vl;
  va_start(vl, fmt);
  // The first attempt goes into the small buffer and reports the full length. A text of 600
  // characters does not fit, so a string of 601 bytes is written and then cut by its terminator.
  // The argument list is restarted in between because the first pass has used it up.
  int n = std::vsnprintf(small, sizeof small, fmt, vl);
  va_end(vl);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(vl, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, vl);
  va_end(vl);
  out.resize(static_cast<size_t>(n));
  return out;
}

char MediaTypeChar(int type)
{
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return 'V';
    case AVMEDIA_TYPE_AUDIO: return 'A';
    case AVMEDIA_TYPE_DATA: return 'D';
    case AVMEDIA_TYPE_SUBTITLE: return 'S';
    case AVMEDIA_TYPE_ATTACHMENT: return 'T';
    default: return '?';
  }
}

// Adds lines inside BeginUpdate/EndUpdate.
struct TUpdate {
  // A reference, so the list must outlive the scope. The destructor ends the update on every way
  // out, exceptions included.
  TStrings& S;
  explicit TUpdate(TStrings& s) : S(s) { S.BeginUpdate(); }
  ~TUpdate() { S.EndUpdate(); }
};

void AddLines(TStrings& S, std::initializer_list<const char*> lines)
{
  for (const char* l : lines) S.Add(l);
}

// Codec descriptors by media type, then by name in byte order.
std::vector<const AVCodecDescriptor*> SortedCodecDescriptors()
{
  std::vector<const AVCodecDescriptor*> list;
  for (const AVCodecDescriptor* d = nullptr; (d = avcodec_descriptor_next(d));) list.push_back(d);
  // The order by name makes the listing independent of the order in which the library registers
  // its codecs.
  std::sort(list.begin(), list.end(), [](const AVCodecDescriptor* a, const AVCodecDescriptor* b) {
    if (a->type != b->type) return a->type < b->type;
    return std::strcmp(a->name, b->name) < 0;
  });
  return list;
}

// Returns the next encoder or decoder for an ID. iter carries the position between calls and must
// start as null; the same iterator cannot be used for a second search without being reset.
const AVCodec* NextCodecForId(AVCodecID id, void** iter, bool encoder)
{
  const AVCodec* c;
  while ((c = av_codec_iterate(iter)))
    if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) return c;
  return nullptr;
}

// " (decoders: a b)" when some decoder's name differs from the codec's.
std::string CodecsForId(const AVCodecDescriptor* desc, bool encoder)
{
  void* iter = nullptr;
  bool differs = false;
  std::string names;
  for (const AVCodec* c; (c = NextCodecForId(desc->id, &iter, encoder));) {
    names += " ";
    names += c->name;
    if (std::strcmp(c->name, desc->name) != 0) differs = true;
  }
  // When every codec is called like its descriptor, or there is none, the list would tell nothing
  // new and is left out.
  if (!differs) return "";
  return std::string(" (") + (encoder ? "encoders" : "decoders") + ":" + names + ")";
}

// Lists one line per encoder or decoder, grouped under the sorted descriptors. The result is the
// number of descriptors and not the number of lines added.
int ShowCodecList(TStrings& S, bool encoder)
{
  TUpdate u(S);
  S.Add(encoder ? "Encoders:" : "Decoders:");
  AddLines(S, {" V..... = Video", " A..... = Audio", " S..... = Subtitle", " .F.... = Frame-level multithreading",
               " ..S... = Slice-level multithreading", " ...X.. = Codec is experimental",
               " ....B. = Supports draw_horiz_band", " .....D = Supports direct rendering method 1", " ------"});
  auto descs = SortedCodecDescriptors();
  for (const AVCodecDescriptor* desc : descs) {
    void* iter = nullptr;
    for (const AVCodec* c; (c = NextCodecForId(desc->id, &iter, encoder));) {
      int caps = c->capabilities;
      std::string line =
          Printf(" %c%c%c%c%c%c %-20s", MediaTypeChar(desc->type), (caps & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                 (caps & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.', (caps & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                 (caps & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & AV_CODEC_CAP_DR1) ? 'D' : '.', c->name);
      if (c->long_name) line += std::string(" ") + c->long_name;
      // The descriptor's name is added only where the codec is called differently, as with
      // "libx264" for h264.
      if (std::strcmp(c->name, desc->name) != 0) line += std::string(" (codec ") + desc->name + ")";
      S.Add(line);
    }
  }
  return static_cast<int>(descs.size());
}

// A format without a private class has no category and is not a device.
bool IsDeviceClass(const AVClass* avclass)
{
  return avclass && (AV_IS_INPUT_DEVICE(avclass->category) || AV_IS_OUTPUT_DEVICE(avclass->category));
}

enum TFormatListing { flAll, flMuxers, flDemuxers, flDevices };

int ShowFormatList(TStrings& S, TFormatListing kind)
{
  struct TEntry {
    bool decode = false, encode = false, device = false;
    const char* long_name = nullptr;
  };
  // Muxers and demuxers of the same name share one entry, so a format that can be read and written
  // appears once with both "D" and "E".
  std::map<std::string, TEntry> entries;   // byte order of the name
  bool devicesOnly = kind == flDevices;
  if (kind != flDemuxers) {
    void* opaque = nullptr;
    for (const AVOutputFormat* f; (f = av_muxer_iterate(&opaque));) {
      bool dev = IsDeviceClass(f->priv_class);
      if (devicesOnly && !dev) continue;
      TEntry& e = entries[f->name];
      // The first one seen gives the description. Muxers are walked first, so theirs is shown when
      // both exist.
      if (!e.encode && !e.decode) e.long_name = f->long_name;
      e.encode = true;
      e.device = dev;
    }
  }
  if (kind != flMuxers) {
    void* opaque = nullptr;
    for (const AVInputFormat* f; (f = av_demuxer_iterate(&opaque));) {
      bool dev = IsDeviceClass(f->priv_class);
      if (devicesOnly && !dev) continue;
      TEntry& e = entries[f->name];
      if (!e.encode && !e.decode) e.long_name = f->long_name;
      e.decode = true;
      e.device = dev;
    }
  }
  TUpdate u(S);
  // The device list has no third column, since every line would carry the same mark. The legend
  // and the lines below leave it out alike.
  const char* placeholder = devicesOnly ? "" : ".";
  S.Add(devicesOnly ? "Devices:" : "Formats:");
  S.Add(Printf(" D.%s = Demuxing supported", placeholder));
  S.Add(Printf(" .E%s = Muxing supported", placeholder));
  if (!devicesOnly) S.Add(" ..d = Is a device");
  S.Add(" ---");
  for (const auto& [name, e] : entries) {
    std::string line = Printf(" %c%c%s %-15s", e.decode ? 'D' : ' ', e.encode ? 'E' : ' ',
                              devicesOnly ? "" : (e.device ? "d" : " "), name.c_str());
    if (e.long_name) line += std::string(" ") + e.long_name;
    S.Add(line);
  }
  return static_cast<int>(entries.size());
}

} // namespace

int show_codecs(TStrings& S)
{
  TUpdate u(S);
  AddLines(S, {"Codecs:", " D..... = Decoding supported", " .E.... = Encoding supported", " ..V... = Video codec",
               " ..A... = Audio codec", " ..S... = Subtitle codec", " ..D... = Data codec",
               " ..T... = Attachment codec", " ...I.. = Intra frame-only codec", " ....L. = Lossy compression",
               " .....S = Lossless compression", " -------"});
  auto descs = SortedCodecDescriptors();
  for (const AVCodecDescriptor* desc : descs) {
    // The marks say whether the loaded library has a decoder or an encoder at all; their names
    // follow at the end of the line when they differ from the codec's.
    std::string line = Printf(" %c%c%c%c%c%c %-20s", avcodec_find_decoder(desc->id) ? 'D' : '.',
                              avcodec_find_encoder(desc->id) ? 'E' : '.', MediaTypeChar(desc->type),
                              (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                              (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                              (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.', desc->name);
    if (desc->long_name) line += std::string(" ") + desc->long_name;
    line += CodecsForId(desc, false);
    line += CodecsForId(desc, true);
    S.Add(line);
  }
  return static_cast<int>(descs.size());
}

int show_decoders(TStrings& S) { return ShowCodecList(S, false); }
int show_encoders(TStrings& S) { return ShowCodecList(S, true); }

int show_bsfs(TStrings& S)
{
  TUpdate u(S);
  S.Add("Bitstream filters:");
  int count = 0;
  void* opaque = nullptr;
  for (const AVBitStreamFilter* bsf; (bsf = av_bsf_iterate(&opaque)); count++) S.Add(bsf->name);
  return count;
}

int show_filters(TStrings& S)
{
  TUpdate u(S);
  AddLines(S, {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading", "  A = Audio input/output",
               "  V = Video input/output", "  N = Dynamic number and/or type of input/output",
               "  | = Source or sink filter", "  ------"});
  int count = 0;
  void* opaque = nullptr;
  for (const AVFilter* f; (f = av_filter_iterate(&opaque)); count++) {
    std::string pads;
    // Builds a picture of the pads, inputs first: an overlay reads "VV->V", a source "|->V", and a
    // filter whose inputs depend on its options "N->V". No more letters are added once the text
    // has reached 60 characters.
    for (int out = 0; out < 2; out++) {
      if (out) pads += "->";
      const AVFilterPad* pad = out ? f->outputs : f->inputs;
      unsigned n = avfilter_filter_pad_count(f, out);
      for (unsigned j = 0; j < n && pads.size() < 60; j++)
        pads += MediaTypeChar(avfilter_pad_get_type(pad, static_cast<int>(j)));
      // Without fixed pads the sign tells the two reasons apart: "N" when the options decide the
      // number, "|" when the filter has none on this side.
      if (!n) {
        bool dynamic = (f->flags & (out ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS)) != 0;
        pads += dynamic ? 'N' : '|';
      }
    }
    S.Add(Printf(" %c%c %-17s %-10s %s", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
                 (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->name, pads.c_str(),
                 OrEmpty(f->description)));
  }
  return count;
}

int show_formats(TStrings& S) { return ShowFormatList(S, flAll); }
int show_muxers(TStrings& S) { return ShowFormatList(S, flMuxers); }
int show_demuxers(TStrings& S) { return ShowFormatList(S, flDemuxers); }
int show_devices(TStrings& S) { return ShowFormatList(S, flDevices); }

int show_protocols(TStrings& S)
{
  TUpdate u(S);
  S.Add("Supported file protocols:");
  S.Add("Input:");
  int count = 0;
  void* opaque = nullptr;
  for (const char* name; (name = avio_enum_protocols(&opaque, 0)); count++) S.Add(std::string("  ") + name);
  S.Add("Output:");
  // The walk must start over for the outputs. A protocol that works both ways is listed, and
  // counted, twice.
  opaque = nullptr;
  for (const char* name; (name = avio_enum_protocols(&opaque, 1)); count++) S.Add(std::string("  ") + name);
  return count;
}

int show_colors(TStrings& S)
{
  TUpdate u(S);
  S.Add(Printf("%-32s #RRGGBB", "name"));
  int i = 0;
  const uint8_t* rgb = nullptr;
  // The index is the only position the library needs; a null name marks the end, and the index
  // then equals the number of colours.
  for (const char* name; (name = av_get_known_color_name(i, &rgb)); i++)
    S.Add(Printf("%-32s #%02x%02x%02x", name, rgb[0], rgb[1], rgb[2]));
  return i;
}

int show_pix_fmts(TStrings& S)
{
  TUpdate u(S);
  AddLines(S, {"Pixel formats:", "I.... = Supported Input  format for conversion",
               ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
               "...P. = Paletted format", "....B = Bitstream format",
               "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"});
  int count = 0;
  for (const AVPixFmtDescriptor* d = nullptr; (d = av_pix_fmt_desc_next(d)); count++) {
    AVPixelFormat fmt = av_pix_fmt_desc_get_id(d);
    // The depth of the first component is printed here and the others are added below with dashes,
    // so three 8-bit components read "8-8-8".
    std::string line = Printf("%c%c%c%c%c %-16s       %d            %3d      %d", sws_isSupportedInput(fmt) ? 'I' : '.',
                              sws_isSupportedOutput(fmt) ? 'O' : '.', (d->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                              (d->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
                              (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', d->name, d->nb_components,
                              av_get_bits_per_pixel(d), d->comp[0].depth);
    for (int c = 1; c < d->nb_components; c++) line += Printf("-%d", d->comp[c].depth);
    S.Add(line);
  }
  return count;
}

int show_layouts(TStrings& S)
{
  TUpdate u(S);
  S.Add("Individual channels:");
  S.Add("NAME           DESCRIPTION");
  char name[128], descr[128];
  for (int i = 0; i < 63; i++) {
    // The channel numbers are simply tried one by one. Numbers without a name of their own yield a
    // text with "USR" and are left out.
    av_channel_name(name, sizeof name, static_cast<AVChannel>(i));
    if (std::strstr(name, "USR")) continue;
    av_channel_description(descr, sizeof descr, static_cast<AVChannel>(i));
    S.Add(Printf("%-14s %s", name, descr));
  }
  S.Add("");
  S.Add("Standard channel layouts:");
  S.Add("NAME           DECOMPOSITION");
  int count = 0;
  void* iter = nullptr;
  for (const AVChannelLayout* layout; (layout = av_channel_layout_standard(&iter)); count++) {
    char buf[128];
    av_channel_layout_describe(layout, buf, sizeof buf);
    std::string line = Printf("%-14s ", buf);
    for (int i = 0; i < 63; i++) {
      // A negative index means that the layout lacks the channel. The plus sign is left out for
      // index 0, so stereo reads "FL+FR".
      int idx = av_channel_layout_index_from_channel(layout, static_cast<AVChannel>(i));
      if (idx < 0) continue;
      av_channel_name(name, sizeof name, static_cast<AVChannel>(i));
      line += Printf("%s%s", idx ? "+" : "", name);
    }
    S.Add(line);
  }
  return count;
}

int show_sample_fmts(TStrings& S)
{
  TUpdate u(S);
  char buf[128];
  // The value -1 makes the library produce the heading of the table, so the list holds one line
  // more than the returned count.
  for (int i = -1; i < AV_SAMPLE_FMT_NB; i++)
    S.Add(av_get_sample_fmt_string(buf, sizeof buf, static_cast<AVSampleFormat>(i)));
  return AV_SAMPLE_FMT_NB;
}

int show_dispositions(TStrings& S)
{
  TUpdate u(S);
  int count = 0;
  for (int i = 0; i < 32; i++) {
    // Every single bit is tried. The shift is unsigned because bit 31 does not fit a signed int;
    // bits without a name are skipped.
    const char* str = av_disposition_to_string(static_cast<int>(1U << i));
    if (str) {
      S.Add(str);
      count++;
    }
  }
  return count;
}

namespace {

// Lists the devices of one device format. The format type picks the library function at compile
// time, because inputs and outputs have different ones. A device that cannot be asked adds a line
// with the reason and does not fail the listing.
template <typename Fmt>
void ListDevices(TStrings& S, const Fmt* fmt, AVDictionary* opts, bool sinks)
{
  S.Add(Printf(sinks ? "Auto-detected sinks for %s:" : "Auto-detected sources for %s:", fmt->name));
  AVDeviceInfoList* list = nullptr;
  int ret;
  if constexpr (std::is_same_v<Fmt, AVInputFormat>)
    ret = avdevice_list_input_sources(fmt, nullptr, opts, &list);
  else
    ret = avdevice_list_output_sinks(fmt, nullptr, opts, &list);
  if (ret < 0) {
    S.Add(Printf(sinks ? "Cannot list sinks: %s" : "Cannot list sources: %s", ErrText(ret).c_str()));
  } else {
    for (int i = 0; i < list->nb_devices; i++) {
      const AVDeviceInfo* dev = list->devices[i];
      // The star marks the default device.
      std::string line = Printf("%c %s [%s] (", list->default_device == i ? '*' : ' ', OrEmpty(dev->device_name),
                                OrEmpty(dev->device_description));
      if (dev->nb_media_types <= 0) line += "none";
      for (int j = 0; j < dev->nb_media_types; j++) {
        const char* t = av_get_media_type_string(dev->media_types[j]);
        if (j) line += ", ";
        line += t ? t : "unknown";
      }
      S.Add(line + ")");
    }
  }
  avdevice_free_list_devices(&list);
}

// Splits "devicename[,opt1=val1[:opt2=val2...]]".
int ParseDeviceText(TStrings& S, const char* arg, std::string& dev, bool& hasDev, AVDictionary*& opts)
{
  // No text at all is not an error: the hint is added, the result is 0 and the caller goes on to
  // list every device format.
  hasDev = arg != nullptr;
  if (!arg) {
    AddLines(S, {"", "Device name is not provided.",
                 "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.", ""});
    return 0;
  }
  dev = arg;
  // The first comma separates the name from the options. "pulse,server=a:name=b" gives the device
  // "pulse" and the options server and name. The caller frees the dictionary, also when the parse
  // fails halfway.
  size_t comma = dev.find(',');
  if (comma == std::string::npos) return 0;
  std::string optText = dev.substr(comma + 1);
  dev.resize(comma);
  if (optText.empty()) return 0;
  return av_dict_parse_string(&opts, optText.c_str(), "=", ":", 0);
}

// Walks the device formats that next delivers and lists those that fit the name, if one was given,
// and the wanted direction.
template <typename Fmt, typename Next>
void ListDeviceKind(TStrings& S, Next next, const std::string& dev, bool hasDev, AVDictionary* opts, bool sinks,
                    bool skipLavfi)
{
  for (const Fmt* fmt = nullptr; (fmt = next(fmt));) {
    // show_sources sets this for its audio pass but not for its video pass, so the virtual device
    // does not turn up twice.
    if (skipLavfi && std::strcmp(fmt->name, "lavfi") == 0) continue;
    if (hasDev && !av_match_name(dev.c_str(), fmt->name)) continue;
    const AVClass* cls = fmt->priv_class;
    if (!cls || (sinks ? !AV_IS_OUTPUT_DEVICE(cls->category) : !AV_IS_INPUT_DEVICE(cls->category))) continue;
    ListDevices(S, fmt, opts, sinks);
  }
}

} // namespace

// Returns the number of lines added, headings and error lines included, or a negative code when
// the options could not be parsed.
int show_sources(TStrings& S, const char* device)
{
  TUpdate u(S);
  int before = S.Count();
  std::string dev;
  bool hasDev = false;
  AVDictionary* opts = nullptr;
  int ret = ParseDeviceText(S, device, dev, hasDev, opts);
  if (ret >= 0) {
    ListDeviceKind<AVInputFormat>(S, av_input_audio_device_next, dev, hasDev, opts, false, true);
    ListDeviceKind<AVInputFormat>(S, av_input_video_device_next, dev, hasDev, opts, false, false);
  }
  av_dict_free(&opts);
  return ret < 0 ? ret : S.Count() - before;
}

int show_sinks(TStrings& S, const char* device)
{
  TUpdate u(S);
  int before = S.Count();
  // While the sinks are examined the library logs warnings and errors only. The level belongs to
  // the whole process, so it is put back before returning.
  int level = av_log_get_level();
  av_log_set_level(AV_LOG_WARNING);
  std::string dev;
  bool hasDev = false;
  AVDictionary* opts = nullptr;
  int ret = ParseDeviceText(S, device, dev, hasDev, opts);
  if (ret >= 0) {
    ListDeviceKind<AVOutputFormat>(S, av_output_audio_device_next, dev, hasDev, opts, true, false);
    ListDeviceKind<AVOutputFormat>(S, av_output_video_device_next, dev, hasDev, opts, true, false);
  }
  av_dict_free(&opts);
  av_log_set_level(level);
  return ret < 0 ? ret : S.Count() - before;
}

// ---- Banner and version lines ---------------------------------------------------------------------

namespace {

// Bits that the banner functions combine, hence the powers of two.
constexpr int INDENT = 1;
constexpr int SHOW_VERSION = 2;
constexpr int SHOW_CONFIG = 4;
constexpr int SHOW_COPYRIGHT = 8;

// Without a loader there is nothing to compare, and the configurations count as equal.
bool ConfigurationsAgree() { return QxLoader ? QxLoader->CheckLibConfigurations() : true; }

void print_program_info(int flags, TStrings& S)
{
  const char* indent = (flags & INDENT) ? "  " : "";
  if (Nembra_COMPONENT && *Nembra_COMPONENT) S.Add(Nembra_COMPONENT);
  std::string line = std::string("FFmpeg library version ") + (av_version_info ? av_version_info() : "unknown");
  if (flags & SHOW_COPYRIGHT) line += " Copyright (c) 2000-2026 the FFmpeg developers";
  S.Add(line);
  // One common line is printed when all libraries were built alike. Otherwise it is left out, and
  // show_banner prints the configuration of each library instead.
  if (ConfigurationsAgree() && avutil_configuration)
    S.Add(Printf("%sconfiguration: %s", indent, avutil_configuration()));
}

// Adds one line per library for each kind of information that flags ask for; with INDENT alone
// nothing is added.
void print_all_libs_info(int flags, TStrings& S)
{
  static const struct {
    const char* Name;
    TLibrary Lib;
  } libs[] = {{"avutil", avUtil},   {"avcodec", avCodec}, {"avformat", avFormat},    {"avdevice", avDevice},
              {"avfilter", avFilter}, {"swscale", swScale}, {"swresample", swResample}};
  const char* indent = (flags & INDENT) ? "  " : "";
  for (const auto& lib : libs) {
    if (!QxLoader) break;
    if (flags & SHOW_VERSION) {
      // A version packs three numbers, 8 bits each for the last two: 0x3C1F66 reads 60.31.102. The
      // line shows the build version first and the version of the loaded file after the slash, so
      // a mismatch is easy to see.
      unsigned build = static_cast<unsigned>(QxLoader->GetLibBuildVer(lib.Lib));
      unsigned file = static_cast<unsigned>(QxLoader->GetLibFileVer(lib.Lib));
      S.Add(Printf("%slib%-11s %2u.%3u.%3u / %2u.%3u.%3u", indent, lib.Name, build >> 16, (build >> 8) & 255,
                   build & 255, file >> 16, (file >> 8) & 255, file & 255));
    }
    if (flags & SHOW_CONFIG)
      S.Add(Printf("%s%-11s configuration: %s", indent, lib.Name, QxLoader->GetLibConfiguration(lib.Lib).c_str()));
  }
}

std::string JoinLines(const TStrings& S)
{
  std::string text;
  // The line break goes between the lines and not after the last one, so the text can be logged as
  // one message.
  for (int i = 0; i < S.Count(); i++) {
    if (i) text += "\n";
    text += S.Strings(i);
  }
  return text;
}

void LogBlock(const std::string& text)
{
  if (QxLogger()) QxLogger()->Log(text);
}

} // namespace

// The program's texts name every library, those loaded on demand too.
int show_version(TStrings& S)
{
  NeedDeviceLibrary();
  TUpdate u(S);
  print_program_info(INDENT | SHOW_COPYRIGHT, S);
  print_all_libs_info(INDENT | SHOW_VERSION, S);
  return 0;
}

void show_banner()
{
  NeedDeviceLibrary();
  TStringList lines;
  print_program_info(INDENT | SHOW_COPYRIGHT, lines);
  // The long configuration lines appear per library only when they differ; otherwise
  // print_program_info has already shown the common one.
  print_all_libs_info(INDENT | (ConfigurationsAgree() ? 0 : SHOW_CONFIG), lines);
  print_all_libs_info(INDENT | SHOW_VERSION, lines);
  TQxLogWorker* w = QxLogger();
  if (!w) return;
  // On the GUI thread the banner is delivered before the call returns.
  if (IsMainThread()) {
    TLogDeliveryScope delivered(true);
    w->Log(JoinLines(lines));
  } else {
    w->Log(JoinLines(lines));
  }
}

// Runs the listing whose name equals the option and logs it as one message. Counts and error codes
// of the listings are dropped and the result is 0; a failure shows only in the text.
int show_by_name(void* optctx, const char* opt, const char* arg)
{
  static const struct {
    const char* Name;
    int (*Proc)(TStrings&);
  } listings[] = {{"version", show_version},   {"formats", show_formats},       {"muxers", show_muxers},
                  {"demuxers", show_demuxers}, {"devices", show_devices},       {"codecs", show_codecs},
                  {"decoders", show_decoders}, {"encoders", show_encoders},     {"bsfs", show_bsfs},
                  {"protocols", show_protocols}, {"filters", show_filters},     {"pix_fmts", show_pix_fmts},
                  {"layouts", show_layouts},   {"sample_fmts", show_sample_fmts}, {"dispositions", show_dispositions},
                  {"colors", show_colors}};
  TStringList list;
  // These two take the argument, a device with options, and so do not fit the table of plain
  // listings.
  if (std::strcmp(opt, "sources") == 0)
    show_sources(list, arg);
  else if (std::strcmp(opt, "sinks") == 0)
    show_sinks(list, arg);
  else
    for (const auto& l : listings)
      if (std::strcmp(opt, l.Name) == 0) {
        l.Proc(list);
        break;
      }
  LogBlock(JoinLines(list));
  return 0;
}

// ---- Help ---------------------------------------------------------------------------------------------

namespace {

// One help topic at a time; the text lock guards the collected text, which
// the capture callback fills from any thread.
std::mutex GHelpTopicLock;
// Held only for short accesses to the text. GHelpTopicLock is the outer one: show_help holds it
// for a whole topic and takes this one inside it.
std::mutex GHelpTextLock;
// Created by QxCmdUtils_Initialize and null again after QxCmdUtils_Finalize, so its users test it
// under the lock.
std::string* GHelpText = nullptr;

void HelpLine(const std::string& text) { ff_log(nullptr, AV_LOG_INFO, text); }

std::string CodecCapabilities(const AVCodec* c)
{
  // The entry for threads combines three flags, and any one of them is enough for the word. Each
  // name brings its leading blank, so the words can simply be joined.
  static const struct {
    int Cap;
    const char* Name;
  } caps[] = {{AV_CODEC_CAP_DRAW_HORIZ_BAND, " horizband"},
              {AV_CODEC_CAP_DR1, " dr1"},
              {AV_CODEC_CAP_DELAY, " delay"},
              {AV_CODEC_CAP_SMALL_LAST_FRAME, " small"},
              {AV_CODEC_CAP_EXPERIMENTAL, " exp"},
              {AV_CODEC_CAP_CHANNEL_CONF, " chconf"},
              {AV_CODEC_CAP_PARAM_CHANGE, " paramchange"},
              {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, " variable"},
              {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS, " threads"},
              {AV_CODEC_CAP_AVOID_PROBING, " avoidprobe"},
              {AV_CODEC_CAP_HARDWARE, " hardware"},
              {AV_CODEC_CAP_HYBRID, " hybrid"},
              {AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE, " reorderedopaque"},
              {AV_CODEC_CAP_ENCODER_FLUSH, " flush"}};
  std::string text;
  for (const auto& cap : caps)
    if (c->capabilities & cap.Cap) text += cap.Name;
  return text.empty() ? " none" : text;
}

const char* ThreadingText(int caps)
{
  // The three thread flags are compared as a whole, so only the exact combinations listed here
  // have a word of their own.
  switch (caps & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS)) {
    case AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS: return "frame and slice";
    case AV_CODEC_CAP_FRAME_THREADS: return "frame";
    case AV_CODEC_CAP_SLICE_THREADS: return "slice";
    case AV_CODEC_CAP_OTHER_THREADS: return "other";
    default: return "none";
  }
}

std::string SupportedLists(const AVCodec* c)
{
  // Each list ends with its own mark: 0/0 for frame rates, the "none" format for pixels and
  // samples, 0 for sample rates, no channels for layouts. A null list means that the codec states
  // nothing, and the line is left out.
  std::string text;
  if (c->supported_framerates) {
    text += "    Supported framerates:";
    for (const AVRational* r = c->supported_framerates; r->num || r->den; r++) text += Printf(" %d/%d", r->num, r->den);
    text += "\n";
  }
  if (c->pix_fmts) {
    text += "    Supported pixel formats:";
    for (const AVPixelFormat* f = c->pix_fmts; *f != AV_PIX_FMT_NONE; f++)
      text += std::string(" ") + OrEmpty(av_get_pix_fmt_name(*f));
    text += "\n";
  }
  if (c->supported_samplerates) {
    text += "    Supported sample rates:";
    for (const int* r = c->supported_samplerates; *r; r++) text += Printf(" %d", *r);
    text += "\n";
  }
  if (c->sample_fmts) {
    text += "    Supported sample formats:";
    for (const AVSampleFormat* f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++)
      text += std::string(" ") + OrEmpty(av_get_sample_fmt_name(*f));
    text += "\n";
  }
  if (c->ch_layouts) {
    text += "    Supported channel layouts:";
    for (const AVChannelLayout* l = c->ch_layouts; l->nb_channels; l++) {
      char buf[128];
      text += " ";
      text += av_channel_layout_describe(l, buf, sizeof buf) < 0 ? "unknown/invalid" : buf;
    }
    text += "\n";
  }
  return text;
}

void print_codec(const AVCodec* c)
{
  std::string text = Printf("%s %s [%s]:\n", av_codec_is_encoder(c) ? "Encoder" : "Decoder", c->name,
                            OrEmpty(c->long_name));
  text += "    General capabilities:" + CodecCapabilities(c) + "\n";
  if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO)
    text += std::string("    Threading capabilities: ") + ThreadingText(c->capabilities) + "\n";
  // Entry 0 is asked first, so the heading appears only when there is at least one configuration
  // to follow it.
  if (avcodec_get_hw_config(c, 0)) {
    text += "    Supported hardware devices:";
    for (int i = 0;; i++) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(c, i);
      if (!config) break;
      if (const char* name = av_hwdevice_get_type_name(config->device_type)) text += std::string(" ") + name;
    }
    text += "\n";
  }
  text += SupportedLists(c);
  // The description goes out before the options, which the library prints itself through the log;
  // the order of the calls is the order in the help text.
  HelpLine(text);
  if (c->priv_class) show_help_children(c->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

void show_help_codec(const char* name, bool encoder)
{
  if (!name) {
    CMD_LOG(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
    return;
  }
  // The name is first taken as that of a single encoder or decoder. Only when there is none is it
  // read as the name of a codec, and then every encoder or decoder for that codec is described.
  const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
  if (codec) {
    print_codec(codec);
    return;
  }
  const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
  if (!desc) {
    CMD_LOG(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by FFmpeg.\n", name);
    return;
  }
  void* iter = nullptr;
  bool printed = false;
  while ((codec = NextCodecForId(desc->id, &iter, encoder))) {
    printed = true;
    print_codec(codec);
  }
  // Separates a codec that the library knows but cannot encode or decode from a name it does not
  // know at all.
  if (!printed)
    CMD_LOG(nullptr, AV_LOG_ERROR,
            "Codec '%s' is known to FFmpeg, but no %s for it are available. FFmpeg might need to be recompiled "
            "with additional external libraries.\n",
            name, encoder ? "encoders" : "decoders");
}

// The object a help topic names, found by find; nullptr, said in the log,
// when no name is given or nothing has that name.
template <class Find>
auto FindHelpTopic(const char* name, const char* kind, const char* unknownKind, Find find) -> decltype(find(name))
{
  // The return type follows the finder, so each help function gets its own pointer type back and
  // needs just a null test.
  if (!name) {
    CMD_LOG(nullptr, AV_LOG_ERROR, "No %s name specified.\n", kind);
    return nullptr;
  }
  auto found = find(name);
  if (!found) CMD_LOG(nullptr, AV_LOG_ERROR, "Unknown %s '%s'.\n", unknownKind, name);
  return found;
}

void show_help_demuxer(const char* name)
{
  const AVInputFormat* fmt =
      FindHelpTopic(name, "demuxer", "format", [](const char* n) { return av_find_input_format(n); });
  if (!fmt) return;
  std::string text = Printf("Demuxer %s [%s]:\n", fmt->name, OrEmpty(fmt->long_name));
  // Extensions are optional in a format's record, so the line appears only when there are some.
  if (fmt->extensions) text += Printf("    Common extensions: %s.\n", fmt->extensions);
  HelpLine(text);
  if (fmt->priv_class) show_help_children(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void show_help_muxer(const char* name)
{
  // The file name and the mime type are left null, so the format is chosen by its name alone.
  const AVOutputFormat* fmt =
      FindHelpTopic(name, "muxer", "format", [](const char* n) { return av_guess_format(n, nullptr, nullptr); });
  if (!fmt) return;
  std::string text = Printf("Muxer %s [%s]:\n", fmt->name, OrEmpty(fmt->long_name));
  if (fmt->extensions) text += Printf("    Common extensions: %s.\n", fmt->extensions);
  if (fmt->mime_type) text += Printf("    Mime type: %s.\n", fmt->mime_type);
  const struct {
    AVCodecID Id;
    const char* Kind;
  } defaults[] = {{fmt->video_codec, "video"}, {fmt->audio_codec, "audio"}, {fmt->subtitle_codec, "subtitle"}};
  for (const auto& d : defaults) {
    // A muxer without a default for a kind has the "none" ID there, and the line is omitted.
    const AVCodecDescriptor* desc = d.Id != AV_CODEC_ID_NONE ? avcodec_descriptor_get(d.Id) : nullptr;
    if (desc) text += Printf("    Default %s codec: %s.\n", d.Kind, desc->name);
  }
  HelpLine(text);
  if (fmt->priv_class) show_help_children(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void show_help_protocol(const char* name)
{
  const AVClass* proto_class =
      FindHelpTopic(name, "protocol", "protocol", [](const char* n) { return avio_protocol_get_class(n); });
  // A protocol has no description of its own here; its help consists of the option list.
  if (proto_class) show_help_children(proto_class, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
}

std::string FilterPads(const AVFilter* f, bool outputs)
{
  std::string text = outputs ? "    Outputs:\n" : "    Inputs:\n";
  const AVFilterPad* pads = outputs ? f->outputs : f->inputs;
  // The fixed pads are listed first. A filter may have fixed pads and dynamic ones, so the note on
  // dynamic pads can follow a list; "none" appears when it has neither.
  int count = static_cast<int>(avfilter_filter_pad_count(f, outputs));
  for (int i = 0; i < count; i++)
    text += Printf("       #%d: %s (%s)\n", i, avfilter_pad_get_name(pads, i),
                   OrEmpty(av_get_media_type_string(avfilter_pad_get_type(pads, i))));
  if (f->flags & (outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
    text += "        dynamic (depending on the options)\n";
  else if (!count)
    text += outputs ? "        none (sink filter)\n" : "        none (source filter)\n";
  return text;
}

void show_help_filter(const char* name)
{
  const AVFilter* f = FindHelpTopic(name, "filter", "filter", [](const char* n) { return avfilter_get_by_name(n); });
  if (!f) return;
  std::string text = Printf("Filter %s\n", f->name);
  if (f->description) text += Printf("  %s\n", f->description);
  if (f->flags & AVFILTER_FLAG_SLICE_THREADS) text += "    slice threading supported\n";
  text += FilterPads(f, false) + FilterPads(f, true);
  HelpLine(text);
  if (f->priv_class)
    show_help_children(f->priv_class,
                       AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
  // Printed after the filter's own options, because it concerns an option that they do not
  // include.
  if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
    HelpLine("This filter has support for timeline through the 'enable' option.\n");
}

void show_help_bsf(const char* name)
{
  const AVBitStreamFilter* bsf =
      FindHelpTopic(name, "bitstream filter", "bit stream filter", [](const char* n) { return av_bsf_get_by_name(n); });
  if (!bsf) return;
  std::string text = Printf("Bit stream filter %s\n", bsf->name);
  // Without a codec list the filter names no particular codecs and the line is left out. The list
  // ends with the "none" ID.
  if (bsf->codec_ids) {
    text += "    Supported codecs:";
    for (const AVCodecID* id = bsf->codec_ids; *id != AV_CODEC_ID_NONE; id++) {
      const AVCodecDescriptor* desc = avcodec_descriptor_get(*id);
      text += std::string(" ") + (desc ? desc->name : "unknown");
    }
    text += "\n";
  }
  HelpLine(text);
  if (bsf->priv_class) show_help_children(bsf->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

void DispatchHelp(void* optctx, const std::string& topic, const char* par)
{
  TDefaultOptions* head = Head(optctx);
  // The program's own help serves an empty topic and any topic not known here; it receives the
  // topic and the parameter to sort them out. Without a context or a callback nothing is printed.
  auto byDefault = [&] {
    if (head && head->show_help_default) head->show_help_default(head->Owner, topic.c_str(), par);
  };
  if (topic.empty()) byDefault();
  else if (topic == "decoder") show_help_codec(par, false);
  else if (topic == "encoder") show_help_codec(par, true);
  else if (topic == "demuxer") show_help_demuxer(par);
  else if (topic == "muxer") show_help_muxer(par);
  else if (topic == "protocol") show_help_protocol(par);
  else if (topic == "filter") show_help_filter(par);
  else if (topic == "bsf") show_help_bsf(par);
  else byDefault();
}

// Gives the libraries' log back to the worker and hands the collected text
// to it as one message.
void EndHelpCapture()
{
  // The normal log callback is put back before the text is taken, so lines that arrive from then
  // on go to the log and not into the collection. Without a worker the library's own default takes
  // over.
  if (QxLogger() && av_log_set_callback)
    QxLogger()->InstallAVLogCallback();
  else if (av_log_set_callback && av_log_default_callback)
    av_log_set_callback(av_log_default_callback);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(GHelpTextLock);
    // Swapping takes the text out and leaves the shared string empty for the next topic. The lock
    // is released before the text is logged.
    if (GHelpText) text.swap(*GHelpText);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  LogBlock(text);
}

} // namespace

void log_callback_help(void* ptr, int level, const char* fmt, va_list vl) noexcept
{
  try {
    char line[1024];
    // Zero turns off the prefix with the context's name, so the help reads as plain text. Lines
    // are collected at every level, and each is cut to 1023 bytes.
    int print_prefix = 0;
    av_log_format_line(ptr, level, fmt, vl, line, sizeof line, &print_prefix);
    std::lock_guard<std::mutex> lock(GHelpTextLock);
    if (GHelpText) *GHelpText += line;
  } catch (...) {
    // Nothing may unwind into the library; the line is lost.
  }
}

// Prints the help for a topic as a single message. While it runs, the process-wide log callback is
// replaced by the collecting one, so log lines of other threads that reach the library's log
// meanwhile land in the text as well. The topic lock is not recursive: a default help callback
// must not call show_help again.
int show_help(void* optctx, const char* opt, const char* arg)
{
  std::lock_guard<std::mutex> topicLock(GHelpTopicLock);
  std::string topic = OrEmpty(arg);
  std::string par;
  bool hasPar = false;
  // "decoder=h264" gives the topic "decoder" and the parameter "h264". With "decoder=" or plain
  // "decoder" the parameter is passed as null, and the help function says that a name is missing.
  size_t eq = topic.find('=');
  if (eq != std::string::npos) {
    par = topic.substr(eq + 1);
    hasPar = !par.empty();
    topic.resize(eq);
  }
  {
    // Emptied before the callback is installed, so that nothing from before the topic is in the
    // text.
    std::lock_guard<std::mutex> lock(GHelpTextLock);
    if (GHelpText) GHelpText->clear();
  }
  av_log_set_callback(log_callback_help);
  try {
    DispatchHelp(optctx, topic, hasPar ? par.c_str() : nullptr);
  } catch (...) {
    // The log callback must be given back on this way out too, or the log would stay diverted.
    // What was collected until then is still logged.
    EndHelpCapture();
    throw;
  }
  EndHelpCapture();
  return 0;
}

void show_help_options(const TOptionDef* options, const char* msg, int req_flags, int rej_flags)
{
  bool first = true;
  for (const TOptionDef* po = options; po->name; po++) {
    // A row must carry all of req_flags and none of rej_flags. With req_flags 0 only the second
    // condition counts.
    if ((po->flags & req_flags) != req_flags || (po->flags & rej_flags)) continue;
    // The heading waits for the first fitting row, so an empty section shows none.
    if (first) {
      CMD_LOG(nullptr, AV_LOG_INFO, "%s\n", msg);
      first = false;
    }
    std::string name = po->name;
    // The suffix tells how the option is aimed: at streams, or by another kind of specifier. The
    // per-stream form is tested first because it is the more exact one.
    if (po->flags & OPT_FLAG_PERSTREAM)
      name += "[:<stream_spec>]";
    else if (po->flags & OPT_FLAG_SPEC)
      name += "[:<spec>]";
    if (po->argname) name += Printf(" <%s>", po->argname);
    if (name.size() > 127) name.resize(127);
    CMD_LOG(nullptr, AV_LOG_INFO, "-%-17s  %s\n", name.c_str(), OrEmpty(po->help));
  }
  CMD_LOG(nullptr, AV_LOG_INFO, "\n");
}

void show_help_children(const AVClass* avclass, int flags)
{
  if (avclass->option) {
    // The address of the class pointer serves as the object, since a class pointer is all the
    // library needs to list options.
    av_opt_show2(&avclass, nullptr, flags, 0);
    CMD_LOG(nullptr, AV_LOG_INFO, "\n");
  }
  void* iter = nullptr;
  // Goes down through the child classes, so the options of nested parts follow those of their
  // parent.
  for (const AVClass* child; (child = av_opt_child_class_iterate(avclass, &iter));) show_help_children(child, flags);
}

// ---- Unit start-up and shut-down ---------------------------------------------------------------------

namespace {

// The loader's hooks this unit serves; the other members belong to other
// units (the log worker's install hook) and stay as they are.
void SetLoaderHooks(bool install)
{
  TLoaderHooks& h = LoaderHooks;
  // With install false the hooks become null, so the loader has no function of this unit left to
  // call.
  h.show_banner = install ? show_banner : nullptr;
  h.show_bsfs = install ? show_bsfs : nullptr;
  h.show_codecs = install ? show_codecs : nullptr;
  h.show_decoders = install ? show_decoders : nullptr;
  h.show_demuxers = install ? show_demuxers : nullptr;
  h.show_devices = install ? show_devices : nullptr;
  h.show_encoders = install ? show_encoders : nullptr;
  h.show_filters = install ? show_filters : nullptr;
  h.show_formats = install ? show_formats : nullptr;
  h.show_layouts = install ? show_layouts : nullptr;
  h.show_muxers = install ? show_muxers : nullptr;
  h.show_pix_fmts = install ? show_pix_fmts : nullptr;
  h.show_protocols = install ? show_protocols : nullptr;
  h.show_sample_fmts = install ? show_sample_fmts : nullptr;
  h.show_dispositions = install ? show_dispositions : nullptr;
  h.show_colors = install ? show_colors : nullptr;
}

} // namespace

void QxCmdUtils_Initialize()
{
  // The text is created before the hooks are set, so it is there when the first call comes in
  // through them.
  GHelpText = new std::string;
  SetLoaderHooks(true);
}

void QxCmdUtils_Finalize()
{
  // The hooks go first, so no new listing starts through the loader. The text is deleted under its
  // lock, and a log callback that comes later finds null and drops its line.
  SetLoaderHooks(false);
  std::lock_guard<std::mutex> lock(GHelpTextLock);
  delete GHelpText;
  GHelpText = nullptr;
}

} // namespace Mediora
