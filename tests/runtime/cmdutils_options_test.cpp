// Option rows and their parsing: every row type and flag over a small
// table, the routing of unknown names to the libraries' dictionaries, the
// split of transcoder command lines into file groups, and error texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "CmdUtilsTestSupport.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxOptCommon.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace Mediora {
using namespace Mediora::Bound;
using namespace CmdTest;

namespace {

struct TTestContext {
  TDefaultOptions head;
  int flag;
  int count;
  int64_t size;
  int64_t duration;
  float ratio;
  double scale;
  char* name;
  TSpecifierOptList codecs;
  TSpecifierOptList tags;
};

int GGlobalFlag = -1;
std::string GHandlerCalls;

int RecordHandler(void* optctx, const char* opt, const char* arg)
{
  GHandlerCalls += std::string(opt) + "=" + (arg ? arg : "(nil)") + ";";
  return arg && std::strcmp(arg, "bad") == 0 ? AVERROR(EINVAL) : 0;
}

const char* const GCodecAlt[] = {"c", nullptr};

constexpr TOptionDef GTable[] = {
  OptionRow("flag", OPT_TYPE_BOOL, 0, OPT_OFF(&TTestContext::flag), "a flag"),
  OptionRow("count", OPT_TYPE_INT, 0, OPT_OFF(&TTestContext::count), "a count", "n"),
  OptionRow("size", OPT_TYPE_INT64, 0, OPT_OFF(&TTestContext::size), "a size", "bytes"),
  OptionRow("t", OPT_TYPE_TIME, 0, OPT_OFF(&TTestContext::duration), "a duration", "duration"),
  OptionRow("ratio", OPT_TYPE_FLOAT, 0, OPT_OFF(&TTestContext::ratio), "a ratio"),
  OptionRow("scale", OPT_TYPE_DOUBLE, 0, OPT_OFF(&TTestContext::scale), "a scale"),
  OptionRow("name", OPT_TYPE_STRING, 0, OPT_OFF(&TTestContext::name), "a name"),
  OptionRow("codec", OPT_TYPE_STRING, OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_HAS_ALT,
            OPT_OFF(&TTestContext::codecs), "a codec", "codec", OptAlt(GCodecAlt)),
  OptionRow("c", OPT_TYPE_STRING, OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_HAS_CANON,
            OPT_OFF(&TTestContext::codecs), "alias of codec", "codec", OptCanon("codec")),
  OptionRow("tag", OPT_TYPE_STRING, OPT_FLAG_SPEC, OPT_OFF(&TTestContext::tags), "a tag"),
  OptionRow("g", OPT_TYPE_BOOL, 0, &GGlobalFlag, "a global flag"),
  OptionRow("go", OPT_FUNC_ARG, RecordHandler, "a handler", "arg"),
  OptionRow("stop", OPT_EXIT, RecordHandler, "a help row"),
  TOptionDef{},
};

class TContext {
public:
  TContext()
  {
    std::memset(&C, 0, sizeof C);
    C.head.av_class = get_options_context_class();
    C.count = -7;
  }
  ~TContext()
  {
    av_freep(&C.name);
    for (TSpecifierOptList* l : {&C.codecs, &C.tags}) {
      for (int i = 0; i < l->nb_opt; i++) {
        av_freep(&l->opt[i].specifier);
        av_freep(&l->opt[i].u.str);
        stream_specifier_uninit(&l->opt[i].stream_spec);
      }
      av_freep(&l->opt);
    }
    uninit_opts(&C);
  }
  TTestContext C;
};

std::string GArgs;
int CollectArg(void*, const char* arg)
{
  GArgs += std::string(arg) + ";";
  return 0;
}

std::string WriteTextFile(const std::string& name, const std::string& text)
{
  std::string path = MediaFixtures::TempDir("cmdutils_options") + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

class OptionParsing : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadLibraries(); }
};

struct TCase {
  const char* Title;
  std::vector<std::string> Args;
  int Result;
  const char* Log;   // a text the log must hold, or nil
  std::function<void(const TTestContext&)> Check;
};

} // namespace

TEST_F(OptionParsing, EveryRowTypeFlagAndError)
{
  std::string valueFile = WriteTextFile("value.txt", "from a file");
  const TCase cases[] = {
    {"bool", {"-flag"}, 0, nullptr, [](auto& c) { EXPECT_EQ(c.flag, 1); }},
    {"no prefix on a bool", {"-flag", "-noflag"}, 0, nullptr, [](auto& c) { EXPECT_EQ(c.flag, 0); }},
    {"no prefix on another type is ignored", {"-nocount", "5"}, 0, nullptr, [](auto& c) { EXPECT_EQ(c.count, 5); }},
    {"int with exponent", {"-count", "1e3"}, 0, nullptr, [](auto& c) { EXPECT_EQ(c.count, 1000); }},
    {"int not integral", {"-count", "3.5"}, AVERROR(EINVAL), "Expected int64 for count but found 3.5", nullptr},
    {"int out of range", {"-count", "2147483648"}, AVERROR(EINVAL),
     "The value for count was 2147483648 which is not within -2147483648.000000 - 2147483647.000000", nullptr},
    {"not a number", {"-count", "12abc"}, AVERROR(EINVAL), "Expected number for count but found: 12abc", nullptr},
    {"int64 at its maximum", {"-size", "9223372036854775807"}, 0, nullptr,
     [](auto& c) { EXPECT_EQ(c.size, INT64_MAX); }},
    {"int64 with unit suffix", {"-size", "2k"}, 0, nullptr, [](auto& c) { EXPECT_EQ(c.size, 2000); }},
    {"duration", {"-t", "1:30.5"}, 0, nullptr, [](auto& c) { EXPECT_EQ(c.duration, 90500000); }},
    {"bad duration leaves the target alone", {"-t", "soon"}, AVERROR(EINVAL), "Invalid duration for option t: soon",
     [](auto& c) { EXPECT_EQ(c.duration, 0); }},
    {"float and double", {"-ratio", "0.5", "-scale", "-2.25"}, 0, nullptr,
     [](auto& c) {
       EXPECT_FLOAT_EQ(c.ratio, 0.5f);
       EXPECT_DOUBLE_EQ(c.scale, -2.25);
     }},
    {"string replaced", {"-name", "first", "-name", "second"}, 0, nullptr,
     [](auto& c) { EXPECT_STREQ(c.name, "second"); }},
    {"argument from a file", {"-/name", valueFile}, 0, nullptr, [](auto& c) { EXPECT_STREQ(c.name, "from a file"); }},
    {"file argument for a bool", {"-/flag", valueFile}, AVERROR(EINVAL),
     "Requested to load an argument from file for an option 'flag' which does not take an argument", nullptr},
    {"missing argument file", {"-/name", "/nonexistent/value.txt"}, AVERROR(EINVAL),
     "Error reading the value for option 'name' from file: /nonexistent/value.txt", nullptr},
    {"missing argument", {"-flag", "-count"}, AVERROR(EINVAL), "Missing argument for option 'count'", nullptr},
    {"per-stream values keep their order and canonical row", {"-c:v:1", "h264", "-codec:a", "aac"}, 0, nullptr,
     [](auto& c) {
       ASSERT_EQ(c.codecs.nb_opt, 2);
       EXPECT_STREQ(c.codecs.opt[0].specifier, "v:1");
       EXPECT_EQ(c.codecs.opt[0].stream_spec.media_type, AVMEDIA_TYPE_VIDEO);
       EXPECT_EQ(c.codecs.opt[0].stream_spec.idx, 1);
       EXPECT_STREQ(c.codecs.opt[0].u.str, "h264");
       EXPECT_STREQ(c.codecs.opt[1].specifier, "a");
       EXPECT_STREQ(c.codecs.opt[1].u.str, "aac");
       ASSERT_NE(c.codecs.opt_canon, nullptr);
       EXPECT_STREQ(c.codecs.opt_canon->name, "codec");
       EXPECT_EQ(c.codecs.type_, OPT_TYPE_STRING);
     }},
    {"a specifier without stream parsing keeps any text", {"-tag:x:y", "v", "-tag", "w"}, 0, nullptr,
     [](auto& c) {
       ASSERT_EQ(c.tags.nb_opt, 2);
       EXPECT_STREQ(c.tags.opt[0].specifier, "x:y");
       EXPECT_STREQ(c.tags.opt[1].specifier, "");
     }},
    {"bad stream specifier", {"-c:v:x", "h264"}, AVERROR(EINVAL),
     "Trailing garbage at the end of a stream specifier: x", nullptr},
    {"a prefix of a row is no match", {"-flagx", "1"}, AVERROR_OPTION_NOT_FOUND, "Unrecognized option 'flagx'", nullptr},
    {"unknown name", {"-bogus", "1"}, AVERROR_OPTION_NOT_FOUND, "Unrecognized option 'bogus'", nullptr},
    {"handler error", {"-go", "bad"}, AVERROR(EINVAL), "Failed to set value 'bad' for option 'go': Invalid argument",
     nullptr},
    {"exit row", {"-stop"}, AVERROR_EXIT, nullptr, nullptr},
    {"plain argument without a callback", {"plain"}, AVERROR(EINVAL), "Invalid option 'plain' found", nullptr},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Title);
    TLogCapture log;
    TContext ctx;
    std::vector<std::string> args = tc.Args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int ret = parse_options(&ctx.C, static_cast<int>(args.size()), argv.data(), GTable, nullptr);
    EXPECT_EQ(ret, tc.Result) << print_error(ret);
    if (tc.Log) {
      EXPECT_TRUE(log.Has(tc.Log)) << log.All();
    }
    if (tc.Check) tc.Check(ctx.C);
  }
}

TEST_F(OptionParsing, GlobalVariablesHandlersAndPlainArguments)
{
  TContext ctx;
  GGlobalFlag = -1;
  GHandlerCalls.clear();
  GArgs.clear();
  TArgs args{"-g", "in", "-go", "x", "--", "-flag", "-count"};
  ASSERT_EQ(parse_options(&ctx.C, args.argc(), args.argv(), GTable, CollectArg), 0);
  EXPECT_EQ(GGlobalFlag, 1);
  EXPECT_EQ(GHandlerCalls, "go=x;");
  EXPECT_EQ(GArgs, "in;-flag;-count;");
  EXPECT_EQ(ctx.C.flag, 0);

  // A help row gets the next element, or nil at the end; the exit ends the
  // walk.
  GHandlerCalls.clear();
  TArgs help{"-stop", "long", "-flag"};
  EXPECT_EQ(parse_options(&ctx.C, help.argc(), help.argv(), GTable, nullptr), AVERROR_EXIT);
  TArgs last{"-stop"};
  EXPECT_EQ(parse_options(&ctx.C, last.argc(), last.argv(), GTable, nullptr), AVERROR_EXIT);
  EXPECT_EQ(GHandlerCalls, "stop=long;stop=(nil);");
  EXPECT_EQ(ctx.C.flag, 0);
}

TEST_F(OptionParsing, LibraryOptionsGoToTheirDictionaries)
{
  TLogCapture log;
  TContext ctx;
  TArgs args{"-b:v", "1M", "-movflags", "+faststart", "-flags", "+low_delay", "-flags", "+global_header",
             "-sws_flags", "lanczos", "-ar", "22050", "-preset", "fast"};
  ASSERT_EQ(parse_options(&ctx.C, args.argc(), args.argv(), GTable, nullptr), 0) << log.All();
  const TCmdUtilsOpts& d = ctx.C.head.def_opts;
  EXPECT_EQ(DictText(d.codec_opts), "b:v=1M;flags=+low_delay+global_header;ar=22050;preset=fast;");
  EXPECT_EQ(DictText(d.format_opts), "movflags=+faststart;");
  EXPECT_EQ(DictText(d.sws_dict), "sws_flags=lanczos;");
  EXPECT_EQ(d.sws_flags, SWS_LANCZOS);
  EXPECT_EQ(FetchSwsFlags(&ctx.C), SWS_LANCZOS);
  EXPECT_EQ(d.swr_opts, nullptr);

  TArgs geometry{"-srcw", "320"};
  EXPECT_EQ(parse_options(&ctx.C, geometry.argc(), geometry.argv(), GTable, nullptr), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has("Directly using swscale dimensions/format options is not supported")) << log.All();

  // Resampler options only when nobody else knows the name.
  TArgs resample{"-dither_method", "triangular"};
  EXPECT_EQ(parse_options(&ctx.C, resample.argc(), resample.argv(), GTable, nullptr), 0);
  EXPECT_EQ(DictText(d.swr_opts), "dither_method=triangular;");

  uninit_opts(&ctx.C);
  EXPECT_EQ(ctx.C.head.def_opts.codec_opts, nullptr);
  EXPECT_EQ(FetchSwsFlags(&ctx.C), SWS_BICUBIC);
}

// A scaler flag that does not parse is reported by the library on a scaler
// context, whose log prefix (parent included) is read while the line is logged.
TEST_F(OptionParsing, BadScalerFlagsAreLoggedOnAScalerContext)
{
  TLogCapture log;
  TContext ctx;
  EXPECT_EQ(opt_default(&ctx.C, "sws_flags", "nosuchflag"), 0);
  TArgs args{"-sws_flags", "bicubc"};
  EXPECT_EQ(parse_options(&ctx.C, args.argc(), args.argv(), GTable, nullptr), 0) << log.All();
  EXPECT_LT(FetchSwsFlags(&ctx.C), 0);
  EXPECT_EQ(ctx.C.head.def_opts.sws_flags, 0);
  for (const char* value : {"nosuchflag", "bicubc"}) {
    const std::string text = std::string("[Error] Unable to parse option value \"") + value + "\"";
    bool onScaler = false;
    for (const std::string& line : log.Lines())
      if (line.find(text) != std::string::npos) onScaler = line.find("[swscaler @ 0x") != std::string::npos;
    EXPECT_TRUE(onScaler) << value << "\n" << log.All();
  }
  EXPECT_TRUE(log.Has("av_opt_eval_flags() failed")) << log.All();
}

TEST_F(OptionParsing, LocateOptionSkipsArguments)
{
  TArgs args{"-name", "-flag", "-noflag", "-crf", "-g", "-flag", "x"};
  EXPECT_EQ(locate_option(args.argc(), args.argv(), GTable, "flag"), 2);   // -name takes "-flag"
  EXPECT_EQ(locate_option(args.argc(), args.argv(), GTable, "crf"), 3);
  EXPECT_EQ(locate_option(args.argc(), args.argv(), GTable, "g"), -1);     // argument of -crf
  EXPECT_EQ(locate_option(args.argc(), args.argv(), GTable, "size"), -1);
}

// ---- Command lines split into file groups ---------------------------------------

namespace {

struct TFileContext {
  TDefaultOptions head;
  int64_t start;
  int64_t offset;
  TSpecifierOptList codecs;
};

int GOverwrite = 0;

TOptionDef GTranscoderRows[COMMON_OPTION_ROWS + 8];

const TOptionDef* TranscoderTable()
{
  static bool built = false;
  if (!built) {
    TOptionDef* row = InitCommonOptions(GTranscoderRows);
    *row++ = OptionRow("y", OPT_TYPE_BOOL, 0, &GOverwrite, "overwrite output files");
    *row++ = OptionRow("ss", OPT_TYPE_TIME, OPT_PERFILE | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TFileContext::start),
                       "start transcoding at specified time", "time_off");
    *row++ = OptionRow("itsoffset", OPT_TYPE_TIME, OPT_PERFILE | OPT_INPUT | OPT_EXPERT,
                       OPT_OFF(&TFileContext::offset), "set the input ts offset", "time_off");
    *row++ = OptionRow("c", OPT_TYPE_STRING, OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM,
                       OPT_OFF(&TFileContext::codecs), "select encoder/decoder", "codec");
    *row = TOptionDef{};
    built = true;
  }
  return GTranscoderRows;
}

const TOptionGroupDef GGroups[] = {
  {"output url", nullptr, OPT_OUTPUT},
  {"input url", "i", OPT_INPUT},
};

class TSplit {
public:
  explicit TSplit(std::initializer_list<std::string> args) : Args(args)
  {
    std::memset(&Collect, 0, sizeof Collect);
    Collect.head.av_class = get_options_context_class();
    Result = split_commandline(&Collect, &Octx, Args.argc(), Args.argv(), TranscoderTable(), GGroups, 2);
  }
  ~TSplit() { uninit_parse_context(&Collect, &Octx); }
  TOptionGroupList& Outputs() { return Octx.groups[0]; }
  TOptionGroupList& Inputs() { return Octx.groups[1]; }

  TArgs Args;
  TFileContext Collect;
  TOptionParseContext Octx;
  int Result;
};

std::string OptsText(const TOptionGroup& g)
{
  std::string text;
  for (int i = 0; i < g.nb_opts; i++)
    text += std::string(g.opts[i].key) + "=" + (g.opts[i].val ? g.opts[i].val : "(nil)") + ";";
  return text;
}

class SplitCommandLine : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadLibraries(); }
};

} // namespace

TEST_F(SplitCommandLine, GroupsAndLibraryOptionsOfARealisticCommandLine)
{
  TLogCapture log;
  TSplit s{"-y", "-v", "error", "-ss", "1.5", "-i", "in.mp4", "-noy", "-i", "second.wav", "-c:v", "libx264",
           "-crf", "23", "-preset", "fast", "-movflags", "+faststart", "out.mp4", "-ar", "8000", "--", "-odd.wav"};
  ASSERT_EQ(s.Result, 0) << log.All();

  EXPECT_EQ(OptsText(s.Octx.global_opts), "y=1;v=error;noy=0;");
  EXPECT_STREQ(s.Octx.global_opts.group_def->name, "global");

  ASSERT_EQ(s.Inputs().nb_groups, 2);
  EXPECT_STREQ(s.Inputs().groups[0].arg, "in.mp4");
  EXPECT_EQ(OptsText(s.Inputs().groups[0]), "ss=1.5;");
  EXPECT_STREQ(s.Inputs().groups[1].arg, "second.wav");
  EXPECT_EQ(s.Inputs().groups[1].nb_opts, 0);

  ASSERT_EQ(s.Outputs().nb_groups, 2);
  TOptionGroup& out = s.Outputs().groups[0];
  EXPECT_STREQ(out.arg, "out.mp4");
  EXPECT_EQ(OptsText(out), "c:v=libx264;");
  EXPECT_EQ(DictText(out.codec_opts), "crf=23;preset=fast;");
  EXPECT_EQ(DictText(out.format_opts), "movflags=+faststart;");
  TOptionGroup& odd = s.Outputs().groups[1];
  EXPECT_STREQ(odd.arg, "-odd.wav");
  EXPECT_EQ(DictText(odd.codec_opts), "ar=8000;");
  EXPECT_EQ(s.Collect.head.def_opts.codec_opts, nullptr);

  // The groups apply to their own contexts.
  TFileContext in;
  std::memset(&in, 0, sizeof in);
  in.head.av_class = get_options_context_class();
  ASSERT_EQ(parse_optgroup(&in, &s.Inputs().groups[0], TranscoderTable()), 0);
  EXPECT_EQ(in.start, 1500000);
  TFileContext o;
  std::memset(&o, 0, sizeof o);
  ASSERT_EQ(parse_optgroup(&o, &out, TranscoderTable()), 0);
  ASSERT_EQ(o.codecs.nb_opt, 1);
  EXPECT_STREQ(o.codecs.opt[0].u.str, "libx264");
  av_freep(&o.codecs.opt[0].u.str);
  av_freep(&o.codecs.opt[0].specifier);
  av_freep(&o.codecs.opt);
}

TEST_F(SplitCommandLine, ErrorsAndTrailingOptions)
{
  {
    TLogCapture log;
    TSplit s{"-i", "in.mp4", "-bogus", "3", "out.mp4"};
    EXPECT_EQ(s.Result, AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.Has("Unrecognized option 'bogus'")) << log.All();
  }
  {
    TLogCapture log;
    TSplit s{"-y", "-i"};
    EXPECT_EQ(s.Result, AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Missing argument for option 'i'")) << log.All();
  }
  {
    TLogCapture log;
    TSplit s{"-i", "in.mp4", "-ss"};
    EXPECT_EQ(s.Result, AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Missing argument for option 'ss'")) << log.All();
  }
  {
    TLogCapture log;
    TSplit s{"-i", "in.mp4", "out.mp4", "-c:v", "copy", "-crf", "20"};
    EXPECT_EQ(s.Result, 0);
    EXPECT_TRUE(log.Has("Trailing option(s) found in the command: may be ignored.")) << log.All();
  }
  {
    // A help row takes an optional argument, also at the end.
    TSplit s{"-h"};
    ASSERT_EQ(s.Result, 0);
    EXPECT_EQ(OptsText(s.Octx.global_opts), "h=(nil);");
  }
  {
    // An input-only option before an output URL.
    TLogCapture log;
    TSplit s{"-i", "in.wav", "-itsoffset", "1", "out.wav"};
    ASSERT_EQ(s.Result, 0);
    TFileContext o;
    std::memset(&o, 0, sizeof o);
    EXPECT_EQ(parse_optgroup(&o, &s.Outputs().groups[0], TranscoderTable()), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Option itsoffset (set the input ts offset) cannot be applied to output url out.wav -- you "
                        "are trying to apply an input option to an output file or vice versa."))
        << log.All();
  }
}

TEST_F(SplitCommandLine, CredentialsStayOutOfTheDebugLines)
{
  TLogCapture log;
  QxLogger()->SetLogLevel(llDebug);
  TSplit s{"-headers", "Authorization: Bearer s3cret", "-i", "http://user:pa55@example.invalid/a.ts", "out.ts"};
  ASSERT_EQ(s.Result, 0) << log.All();
  EXPECT_TRUE(log.Has("Splitting the commandline.")) << log.All();
  EXPECT_FALSE(log.Has("s3cret")) << log.All();
  EXPECT_FALSE(log.Has("pa55")) << log.All();
}

// ---- Options contexts as logging contexts --------------------------------------------

TEST(OptionsContext, LogsUnderItsOwnersNameAndRaisesLoggedExceptions)
{
  LoadLibraries();
  TLogCapture log;
  TComponent owner(nullptr);
  owner.SetName("Decoder1");
  TContext ctx;
  ctx.C.head.Owner = &owner;
  av_log(&ctx.C, AV_LOG_ERROR, "from the context\n");
  EXPECT_TRUE(log.Has("[TComponent.Decoder1] [Error] from the context")) << log.All();
  EXPECT_STREQ(options_context_item_name(&ctx.C), "TComponent.Decoder1");
  ctx.C.head.Owner = nullptr;
  EXPECT_STREQ(options_context_item_name(&ctx.C), "NULL");

  try {
    throw FFmpegException(&ctx.C, AV_LOG_ERROR, "  Stream #%d is broken  ", {3});
  } catch (const FFmpegException& e) {
    EXPECT_EQ(e.Message, "  Stream #3 is broken  ");
  }
  EXPECT_TRUE(log.Has("[NULL] [Error] Stream #3 is broken\n")) << log.All();

  // Logging off the synchronous path leaves the worker's mode as it was.
  QxLogger()->SetSynchronous(true);
  ff_log_async(nullptr, AV_LOG_ERROR, "queued %s\n", {"line"});
  EXPECT_TRUE(QxLogger()->Synchronous());
}

// ---- Error texts ----------------------------------------------------------------------

TEST(PrintError, LibraryTableAndFallback)
{
  LoadLibraries();
  char libraryText[129] = {};
  ASSERT_EQ(av_strerror(AVERROR(EINVAL), libraryText, sizeof libraryText), 0);
  const struct {
    int Code;
    std::string Loaded;     // with the library
    std::string Unloaded;   // from the table alone
  } cases[] = {
    {AVERROR(EINVAL), libraryText, "Invalid argument / Invalid data found when processing input"},
    {AVERROR_EOF, "End of file", "End of file"},
    {AVERROR_EXIT, "Immediate exit requested", "Immediate exit requested"},
    {AVERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found", "HTTP or RTSP error: not found(404)"},
    {AVERROR(ENOENT), "No such file or directory", "No such file or directory"},
    {AVERROR(ECONNRESET), "Connection reset by peer", "Connection reset by peer"},
    {AVERROR(ETIMEDOUT), "Connection timed out", "Connection timed out"},
    {AVERROR(EAGAIN), "Resource temporarily unavailable", "Resource temporarily unavailable / Try again"},
    {AVERROR(ENOTRECOVERABLE), "State not recoverable", "State not recoverable"},
    {-1, "Error number -1 occurred", "Error number -1 occurred"},
    {-123456, "Error number -123456 occurred", "Error number -123456 occurred"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_error(c.Code), c.Loaded) << c.Code;

  auto saved = av_strerror;
  av_strerror = nullptr;
  for (const auto& c : cases) EXPECT_EQ(print_error(c.Code), c.Unloaded) << c.Code;
  av_strerror = saved;

  EXPECT_EQ(print_error("Opening input", AVERROR_EOF), "Opening input: End of file");
  EXPECT_EQ(print_error(std::string(), AVERROR_EOF), "End of file");
  EXPECT_EQ(print_error(static_cast<const char*>(nullptr), -1), "Error number -1 occurred");
}

} // namespace Mediora
