// The transcoder's option table, its per-file options context and the
// readers the opening code uses on it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "OptionsTestSupport.h"
#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxOptCommon.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using CmdTest::TArgs;
using CmdTest::TLogCapture;

using OptionsTest::TTask;

// Drives the option parser through a real task and checks what lands in the task, in a file's
// options context or in the libraries' dictionaries. Most tests take the same path: a TTask
// supplies the rows in FOptionDef, init_options prepares a TOptionsContext, parse_option applies a
// name and value, and uninit_options frees what was stored. Later tests feed the filled context to
// the per-stream readers, or call the view, frame-rate, codec and overwrite helpers directly. The
// fixtures build inputs and outputs in memory from bare format contexts, and tear them down by
// hand. The environment below is registered during static initialization, so it is in place before
// the first test runs.
const auto* const GLibraries = ::testing::AddGlobalTestEnvironment(new OptionsTest::TLibrariesEnvironment);

// The context global rows are parsed with: the common head, owned by the task.
TDefaultOptions GlobalContext(TBaseFFmpeg* task)
{
  // The braces zero every other member, so the parser starts with no stored values. Owner has to
  // be the task whose FOptionDef is passed along, because handlers write through it.
  TDefaultOptions g{};
  g.av_class = get_options_context_class();
  g.Owner = task;
  return g;
}

// ---- The table -------------------------------------------------------------------------

TEST(TranscoderOptionTable, CommonRowsThenTranscoderRowsThenTerminator)
{
  // The row counts split the table into two blocks, so a row added at either end of a block must
  // be followed here as well as in the constants.
  TTask task;
  const TOptionDef* rows = task.FOptionDef;
  EXPECT_STREQ(rows[0].name, "h");
  EXPECT_STREQ(rows[COMMON_OPTION_ROWS - 1].name, "sinks");
  EXPECT_STREQ(rows[COMMON_OPTION_ROWS].name, "f");
  EXPECT_STREQ(rows[COMMON_OPTION_ROWS + TRANSCODER_OPTION_ROWS - 1].name, "memory");
  EXPECT_EQ(rows[COMMON_OPTION_ROWS + TRANSCODER_OPTION_ROWS].name, nullptr);
  // An unknown name yields the terminating row and not a null pointer. Callers detect a miss by
  // testing the row's name for null.
  EXPECT_EQ(find_option(rows, "no_such_option"), &rows[COMMON_OPTION_ROWS + TRANSCODER_OPTION_ROWS]);
  check_options(rows);

  // Names are unique, and every canonical and alternative name is a row.
  std::set<std::string> names;
  // insert() reports false in second when the name is already in the set, so a duplicate fails
  // with the name that repeats. The set must be complete before the next loop, since a row may
  // refer to one that comes later in the table.
  for (const TOptionDef* po = rows; po->name; po++) EXPECT_TRUE(names.insert(po->name).second) << po->name;
  for (const TOptionDef* po = rows; po->name; po++) {
    // The flag is tested before u1 is read, because name_canon has a meaning just for rows that
    // carry OPT_HAS_CANON.
    if (po->flags & OPT_HAS_CANON) {
      EXPECT_TRUE(names.count(po->u1.name_canon)) << po->name;
    }
    // Here u1 is read as a list of names that ends with a null pointer, hence the loop condition
    // on *alt.
    if (po->flags & OPT_HAS_ALT) {
      for (const char* const* alt = po->u1.names_alt; *alt; alt++) EXPECT_TRUE(names.count(*alt)) << po->name;
    }
    if (po->type_ == OPT_TYPE_FUNC) {
      EXPECT_NE(po->u.func_arg, nullptr) << po->name;
    }
    if (po->flags & OPT_FLAG_OFFSET) {
      EXPECT_NE(po->u.off, nullptr) << po->name;
    }
  }
}

// Two tasks are parsed side by side, so that a value written through the wrong table or context
// would show up in the other task.
TEST(TranscoderOptionTable, GlobalRowsWriteTheirOwnTask)
{
  TTask a, b;
  // Global rows hold the address of a field inside their own task. A table therefore cannot be
  // shared between tasks, and it must not outlive the one it came from.
  EXPECT_NE(find_option(a.FOptionDef, "y")->u.dst_ptr, find_option(b.FOptionDef, "y")->u.dst_ptr);
  TDefaultOptions ga = GlobalContext(&a);
  TDefaultOptions gb = GlobalContext(&b);

  // The result on success counts the arguments used up: 0 for a flag such as y, 1 for an option
  // that takes a value, as on the next line.
  EXPECT_EQ(parse_option(&ga, "y", nullptr, a.FOptionDef), 0);
  EXPECT_EQ(parse_option(&gb, "dts_delta_threshold", "2.5", b.FOptionDef), 1);
  // The no prefix turns a boolean row off. The value becomes 0, which differs from the -1 that the
  // untouched task still holds below.
  EXPECT_EQ(parse_option(&gb, "nostats", nullptr, b.FOptionDef), 0);
  EXPECT_EQ(a.Ffile_overwrite, 1);
  EXPECT_EQ(b.Ffile_overwrite, 0);
  // Task a was never given a threshold, so it still has its starting value of 10 while b has 2.5.
  EXPECT_FLOAT_EQ(a.Fdts_delta_threshold, 10.0f);
  EXPECT_FLOAT_EQ(b.Fdts_delta_threshold, 2.5f);
  EXPECT_EQ(a.Fprint_stats, -1);
  EXPECT_EQ(b.Fprint_stats, 0);

  // Handlers of global rows reach the task through the context's owner.
  EXPECT_GE(parse_option(&ga, "vstats_file", "stats.log", a.FOptionDef), 0);
  EXPECT_STREQ(a.Fvstats_filename, "stats.log");
  EXPECT_EQ(b.Fvstats_filename, nullptr);
  EXPECT_GE(parse_option(&gb, "VideoHookBitsPixel", "24", b.FOptionDef), 0);
  EXPECT_EQ(b.FBits, 24);
  {
    // The capture lives in its own block so that it covers this one call and is gone before the
    // following checks.
    TLogCapture log;
    EXPECT_EQ(parse_option(&gb, "VideoHookBitsPixel", "12", b.FOptionDef), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Invalid BitsPixel 12")) << log.All();
  }
  // A rejected value must leave the earlier one in place, so this is still the 24 stored above.
  EXPECT_EQ(b.FBits, 24);
  uninit_opts(&ga);
  uninit_opts(&gb);
}

TEST(TranscoderOptionTable, GlobalHandlersThatSetTaskState)
{
  TTask task;
  TDefaultOptions g = GlobalContext(&task);
  const TOptionDef* rows = task.FOptionDef;
  // Names joined by a plus sign combine into one mask. The two named here together give 3, that is
  // both of the lowest two bits.
  EXPECT_GE(parse_option(&g, "abort_on", "empty_output+empty_output_stream", rows), 0);
  EXPECT_EQ(task.Fabort_on_flags, 3);
  EXPECT_LT(parse_option(&g, "abort_on", "never", rows), 0);
  EXPECT_GE(parse_option(&g, "filter_threads", "4", rows), 0);
  // The thread count is kept as text in the task and not converted to a number at this point.
  EXPECT_STREQ(task.Ffilter_nbthreads, "4");
  {
    TLogCapture log;
    // Zero is refused as well as negative periods, because the value has to be positive.
    EXPECT_EQ(parse_option(&g, "stats_period", "0", rows), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("stats_period 0 must be positive.")) << log.All();
  }
  EXPECT_GE(parse_option(&g, "stats_period", "0.25", rows), 0);
  // The period is given in seconds and stored in microseconds: 0.25 becomes 250000.
  EXPECT_EQ(task.Fstats_period.load(), 250000);

  const std::string dir = MediaFixtures::TempDir("options_progress");
  const std::string url = dir + "/progress.txt";
  // A file left by an earlier run is removed first, so that opening it for reading further down
  // proves that the option created it.
  std::remove(url.c_str());
  EXPECT_GE(parse_option(&g, "progress", url.c_str(), rows), 0);
  ASSERT_NE(task.Fprogress_avio, nullptr);
  EXPECT_EQ(task.FLastWrite.load(), IO_IDLE);
  // avio_closep closes the file and also sets the pointer to null. The failing case below relies
  // on that: a null pointer afterwards means the failed open stored nothing.
  avio_closep(&task.Fprogress_avio);
  FILE* f = std::fopen(url.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f) std::fclose(f);
  {
    TLogCapture log;
    const std::string bad = dir + "/no/such/dir/progress.txt";
    EXPECT_LT(parse_option(&g, "progress", bad.c_str(), rows), 0);
    EXPECT_TRUE(log.Has("Failed to open progress URL \"" + bad + "\"")) << log.All();
    EXPECT_EQ(task.Fprogress_avio, nullptr);
  }
  uninit_opts(&g);
}

// ---- A fresh context -----------------------------------------------------------------------

TEST(TranscoderOptionsContext, EveryRowStartsAtItsNotGivenValue)
{
  TTask task;
  TOptionsContext o;
  // Filling with a non-zero pattern makes a field that init_options forgets show up as a wrong
  // value. With zeroed memory such a field could pass by accident.
  std::memset(&o, 0xA5, sizeof o);   // whatever was there before
  init_options(&task, &o);
  EXPECT_EQ(o.av_class, get_options_context_class());
  EXPECT_EQ(o.Owner, &task);
  EXPECT_EQ(o.g, nullptr);

  // Rows missing from this map are expected to start at zero. A new offset row with another
  // starting value needs an entry here, or the loop below reports it.
  const std::map<std::string, double> numbers = {
    {"t", double(INT64_MAX)},  {"to", double(INT64_MAX)},       {"fs", double(INT64_MAX)},
    {"ss", double(AV_NOPTS_VALUE)}, {"sseof", double(AV_NOPTS_VALUE)}, {"map_chapters", INT_MAX},
    {"muxdelay", 0.7f},        {"shortest_buf_duration", 10.0f}, {"accurate_seek", 1},
    {"isync", -1},             {"find_stream_info", 1},
  };
  for (const TOptionDef* po = task.FOptionDef; po->name; po++) {
    // Rows without the offset flag have no place inside the file context, so option_target is not
    // asked about them.
    if (!(po->flags & OPT_FLAG_OFFSET)) continue;
    void* dst = option_target(&o, po);
    auto want = numbers.count(po->name) ? numbers.at(po->name) : 0.0;
    // A row that takes stream specifiers points at a list and not at a single value. This has to
    // be handled before the switch, which would otherwise read the list as the row's plain type.
    if (po->flags & OPT_FLAG_SPEC) {
      auto* sol = static_cast<TSpecifierOptList*>(dst);
      EXPECT_EQ(sol->nb_opt, 0) << po->name;
      EXPECT_EQ(sol->opt, nullptr) << po->name;
      continue;
    }
    switch (po->type_) {
      case OPT_TYPE_STRING: EXPECT_EQ(*static_cast<char**>(dst), nullptr) << po->name; break;
      case OPT_TYPE_BOOL:
      case OPT_TYPE_INT: EXPECT_EQ(*static_cast<int*>(dst), int(want)) << po->name; break;
      case OPT_TYPE_INT64:
      case OPT_TYPE_TIME:
        // INT64_MAX has no exact double and rounds up to 2^63, which does not fit back into
        // int64_t. It is therefore recognised and replaced instead of cast. AV_NOPTS_VALUE is
        // -2^63, which a double holds exactly, so the cast is fine for it.
        EXPECT_EQ(*static_cast<int64_t*>(dst), want == double(INT64_MAX) ? INT64_MAX : int64_t(want)) << po->name;
        break;
      case OPT_TYPE_FLOAT: EXPECT_FLOAT_EQ(*static_cast<float*>(dst), float(want)) << po->name; break;
      case OPT_TYPE_DOUBLE: EXPECT_DOUBLE_EQ(*static_cast<double*>(dst), want) << po->name; break;
      // An offset row of a type not listed above fails here on purpose, so that a new type cannot
      // go unchecked.
      default: ADD_FAILURE() << po->name; break;
    }
  }
  EXPECT_EQ(o.stream_maps, nullptr);
  EXPECT_EQ(o.attachments, nullptr);
  EXPECT_EQ(o.streamid, nullptr);
  EXPECT_EQ(o.depth, 0);
  uninit_options(&task, &o);
}

// ---- Parsing file groups ---------------------------------------------------------------------

const TOptionGroupDef GGroups[] = {
  {"output url", nullptr, OPT_OUTPUT},
  {"input url", "i", OPT_INPUT},
};

// A command line split into file groups, as the task's command processing
// does it.
class TSplitLine {
public:
  // The arguments are copied into FArgs because the split groups refer to the command line's text,
  // which has to live as long as they do.
  TSplitLine(TTask& task, std::initializer_list<std::string> args) : FTask(task), FArgs(args)
  {
    init_options(&task, &FCollect);
    // The last argument is the number of entries in GGroups and must change together with that
    // array.
    Result = split_commandline(&FCollect, &FOctx, FArgs.argc(), FArgs.argv(), task.FOptionDef, GGroups, 2);
    // FCollect is needed just while splitting. Values for a file stay in that file's group until
    // TFileOptions parses them into a context of its own.
    uninit_options(&task, &FCollect);
  }
  ~TSplitLine() { uninit_parse_context(&FCollect, &FOctx); }
  // Groups come in the order of GGroups, so index 0 is outputs and index 1 is inputs. Nothing
  // checks i, so test Result first and stay within the files that were on the command line.
  TOptionGroup* Output(int i) { return &FOctx.groups[0].groups[i]; }
  TOptionGroup* Input(int i) { return &FOctx.groups[1].groups[i]; }
  int Result;

private:
  TTask& FTask;
  TArgs FArgs;
  TOptionsContext FCollect{};
  TOptionParseContext FOctx{};
};

// A file's context filled from its group, emptied when it goes.
class TFileOptions {
public:
  // The group stays the property of the TSplitLine it came from. Declare this object after that
  // one, so that it is destroyed first.
  TFileOptions(TTask& task, TOptionGroup* g) : FTask(task)
  {
    init_options(&task, &o);
    // init_options sets g to null, so the group can be attached only after it.
    o.g = g;
    Result = parse_optgroup(&o, g, task.FOptionDef);
  }
  ~TFileOptions() { uninit_options(&FTask, &o); }
  TOptionsContext o;
  int Result;

private:
  TTask& FTask;
};

// Options written before -i belong to the input and those after it to the output. The memory
// option is given to both with different values, to show that neither context sees the other's.
TEST(TranscoderOptionsContext, FileGroupsFillTheirOwnContexts)
{
  TTask task;
  TSplitLine line(task, {"-ss", "1.5", "-memory", "4096", "-i", "in.mkv", "-c:v", "libx264", "-codec:v", "mpeg4",
                         "-b:a", "128k", "-t", "10", "-f", "matroska", "-metadata", "title=x", "-memory", "77",
                         "out.mkv"});
  ASSERT_EQ(line.Result, 0);

  TFileOptions in(task, line.Input(0));
  ASSERT_EQ(in.Result, 0);
  // Times are stored in microseconds, so 1.5 seconds becomes 1500000.
  EXPECT_EQ(in.o.start_time, 1500000);
  EXPECT_EQ(in.o.memory_access, 4096);
  // The -t option was given for the output, so the input keeps the value that means no limit.
  EXPECT_EQ(in.o.recording_time, INT64_MAX);

  TFileOptions out(task, line.Output(0));
  ASSERT_EQ(out.Result, 0);
  EXPECT_EQ(out.o.recording_time, 10000000);
  EXPECT_EQ(out.o.start_time, AV_NOPTS_VALUE);
  EXPECT_EQ(out.o.memory_access, 77);
  EXPECT_STREQ(out.o.format, "matroska");
  // The names c and codec add to the same list. Both values are kept in the order given, and
  // choosing between them is left to the per-stream readers.
  ASSERT_EQ(out.o.codec_names.nb_opt, 2);
  EXPECT_STREQ(out.o.codec_names.opt[0].specifier, "v");
  EXPECT_STREQ(out.o.codec_names.opt[0].u.str, "libx264");
  EXPECT_STREQ(out.o.codec_names.opt[1].u.str, "mpeg4");
  // The list remembers the row of its canonical name, whichever spelling was used on the command
  // line.
  ASSERT_NE(out.o.codec_names.opt_canon, nullptr);
  EXPECT_STREQ(out.o.codec_names.opt_canon->name, "codec");
  ASSERT_EQ(out.o.metadata.nb_opt, 1);
  EXPECT_STREQ(out.o.metadata.opt[0].u.str, "title=x");
  // The bitrate is meant for the codec library, so it goes to the dictionary of the file's group
  // and not to a field of the context.
  EXPECT_EQ(CmdTest::DictText(out.o.g->codec_opts), "b:a=128k;");
}

// Short forms are rewritten before they are stored: vcodec becomes codec with the specifier v, and
// acodec the same with a. Code that reads the context therefore has a single list to look at.
TEST(TranscoderOptionsContext, RenamingHandlersStoreUnderTheCanonicalRow)
{
  TTask task;
  TSplitLine line(task, {"-vcodec", "mpeg4", "-acodec", "aac", "-vframes", "25", "-vtag", "xvid", "-qscale:a", "3",
                         "-ab", "96k", "-b", "1M", "-attach", "font.ttf", "-streamid", "0:33", "out.mkv"});
  ASSERT_EQ(line.Result, 0);
  TFileOptions out(task, line.Output(0));
  ASSERT_EQ(out.Result, 0);
  ASSERT_EQ(out.o.codec_names.nb_opt, 2);
  EXPECT_STREQ(out.o.codec_names.opt[0].specifier, "v");
  EXPECT_STREQ(out.o.codec_names.opt[1].specifier, "a");
  EXPECT_STREQ(out.o.codec_names.opt[1].u.str, "aac");
  ASSERT_EQ(out.o.max_frames.nb_opt, 1);
  EXPECT_EQ(out.o.max_frames.opt[0].u.i64, 25);
  ASSERT_EQ(out.o.codec_tags.nb_opt, 1);
  EXPECT_STREQ(out.o.codec_tags.opt[0].specifier, "v");
  ASSERT_EQ(out.o.qscale.nb_opt, 1);
  EXPECT_STREQ(out.o.qscale.opt[0].specifier, "a");
  EXPECT_DOUBLE_EQ(out.o.qscale.opt[0].u.dbl, 3.0);
  // Here ab is rewritten to b:a, and a bare b is taken as the video bitrate b:v. The dictionary
  // keeps the order in which they were given.
  EXPECT_EQ(CmdTest::DictText(out.o.g->codec_opts), "b:a=96k;b:v=1M;");
  ASSERT_EQ(out.o.nb_attachments, 1);
  EXPECT_STREQ(out.o.attachments[0], "font.ttf");
  // The pair 0:33 is split at the colon into the output stream index as key and the id as value.
  EXPECT_EQ(CmdTest::DictText(out.o.streamid), "0=33;");
}

TEST(TranscoderOptionsContext, GraphDescriptionsCollectInTheGlobalContextInOrder)
{
  TTask task;
  // Graph descriptions belong to the whole command line, so they need this larger context instead
  // of a file's TOptionsContext.
  TGlobalOptionsContext go{};
  go.av_class = get_options_context_class();
  go.Owner = &task;
  EXPECT_GE(parse_option(&go, "filter_complex", "nullsrc[v]", task.FOptionDef), 0);
  // lavfi is another name for filter_complex and adds to the same array, so the count below is 2.
  EXPECT_GE(parse_option(&go, "lavfi", "anullsrc[a]", task.FOptionDef), 0);
  ASSERT_EQ(go.nb_filtergraphs, 2);
  EXPECT_STREQ(go.filtergraphs[0], "nullsrc[v]");
  EXPECT_STREQ(go.filtergraphs[1], "anullsrc[a]");
  // Each string is an allocation of its own, so the strings are freed before the array that points
  // to them.
  for (int i = 0; i < go.nb_filtergraphs; i++) av_freep(&go.filtergraphs[i]);
  av_freep(&go.filtergraphs);
}

// Fixture for the target option: one file context with a group of its own, and at most one made-up
// input for the tests that need a frame rate to guess from.
class TTargets : public ::testing::Test {
protected:
  void SetUp() override
  {
    init_options(&task, &o);
    o.g = &g;
  }
  void TearDown() override
  {
    uninit_options(&task, &o);
    // The group is a member of the fixture and not part of the context, so its dictionaries are
    // released separately.
    av_dict_free(&g.codec_opts);
    av_dict_free(&g.format_opts);
    if (input) {
      // The format context is freed while the input entry can still be reached, then the entry,
      // then the array. The count is reset last so that the task does not refer to freed inputs.
      avformat_free_context(input->ctx);
      av_freep(&task.Finput_files[0]);
      av_freep(&task.Finput_files);
      task.Fnb_input_files = 0;
    }
  }
  // An opened input with one video stream of this time base.
  void AddVideoInput(AVRational tb)
  {
    // ALLOC_ARRAY_ELEM adds an element to the array, raises the count and returns the new element.
    input = ALLOC_ARRAY_ELEM(task.Finput_files, task.Fnb_input_files);
    input->ctx = avformat_alloc_context();
    AVStream* st = avformat_new_stream(input->ctx, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->time_base = tb;
  }
  // Gives specifier=value for a list with exactly one entry, and a question mark otherwise, so a
  // missing or doubled value fails the comparison. An empty specifier gives text such as =25. It
  // reads u.str and so fits lists of strings only.
  static std::string Only(const TSpecifierOptList& l)
  {
    return l.nb_opt == 1 ? std::string(l.opt[0].specifier) + "=" + l.opt[0].u.str : "?";
  }
  TTask task;
  TOptionsContext o;
  TOptionGroup g{};
  TInputFile* input = nullptr;
};

TEST_F(TTargets, DiscTargetsSetCodecsSizesRatesAndLibraryOptions)
{
  // This must be set before the target is parsed, since the test shows that a target fills in
  // library options without replacing one already there.
  av_dict_set(&g.codec_opts, "b:v", "5M", 0);   // the user's own value stays
  // The part before the dash picks the norm, here 25 frames a second and 288 lines, and the rest
  // picks the kind of disc.
  ASSERT_GE(parse_option(&o, "target", "pal-vcd", task.FOptionDef), 0);
  ASSERT_EQ(o.codec_names.nb_opt, 2);
  EXPECT_STREQ(o.codec_names.opt[0].u.str, "mpeg1video");
  EXPECT_STREQ(o.codec_names.opt[1].u.str, "mp2");
  EXPECT_STREQ(o.format, "vcd");
  EXPECT_EQ(Only(o.frame_sizes), "=352x288");
  EXPECT_EQ(Only(o.frame_rates), "=25");
  EXPECT_FLOAT_EQ(o.mux_preload, 0.44f);
  EXPECT_STREQ(av_dict_get(g.codec_opts, "b:v", nullptr, 0)->value, "5M");
  EXPECT_STREQ(av_dict_get(g.codec_opts, "g", nullptr, 0)->value, "15");
  EXPECT_STREQ(av_dict_get(g.codec_opts, "bufsize:v", nullptr, 0)->value, "327680");
  EXPECT_STREQ(av_dict_get(g.format_opts, "packetsize", nullptr, 0)->value, "2324");
}

// The pixel format depends on both halves of the name: dv50 gives yuv422p, while plain dv gives
// yuv420p for PAL and yuv411p for the film norm. The container is dv in each case.
TEST_F(TTargets, DvPixelFormatsByNameAndNorm)
{
  const struct {
    const char* Target;
    const char* PixFmt;
    const char* Size;
    const char* Rate;
  } cases[] = {
    {"ntsc-dv50", "yuv422p", "720x480", "30000/1001"},
    {"film-dv", "yuv411p", "720x480", "24000/1001"},
    {"pal-dv", "yuv420p", "720x576", "25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    // Each case starts from an emptied context. Values left from the previous target would add up
    // in the lists, and Only would then return a question mark.
    uninit_options(&task, &o);
    init_options(&task, &o);
    o.g = &g;
    ASSERT_GE(parse_option(&o, "target", c.Target, task.FOptionDef), 0);
    EXPECT_STREQ(o.format, "dv");
    EXPECT_EQ(Only(o.frame_pix_fmts), std::string("=") + c.PixFmt);
    EXPECT_EQ(Only(o.frame_sizes), std::string("=") + c.Size);
    EXPECT_EQ(Only(o.frame_rates), std::string("=") + c.Rate);
  }
}

TEST_F(TTargets, TheNormComesFromTheInputsOrTheTargetFails)
{
  {
    TLogCapture log;
    // With no norm in the name and no input to look at, there is nothing to derive it from, so the
    // option fails instead of picking a default.
    EXPECT_EQ(parse_option(&o, "target", "dvd", task.FOptionDef), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Could not determine norm (PAL/NTSC/NTSC-Film) for target.")) << log.All();
    EXPECT_TRUE(log.Has("or set a framerate with '-r xxx'.")) << log.All();
  }
  {
    TLogCapture log;
    // The norm prefix is accepted and removed first, which is why the message names cd and not
    // pal-cd.
    EXPECT_EQ(parse_option(&o, "target", "pal-cd", task.FOptionDef), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Unknown target: cd")) << log.All();
  }
  // A time base of 1001/30000 seconds per tick means about 29.97 frames a second, which is
  // recognised as NTSC and leads to 720x480 below.
  AddVideoInput(AVRational{1001, 30000});
  TLogCapture log;
  ASSERT_GE(parse_option(&o, "target", "dvd", task.FOptionDef), 0);
  EXPECT_TRUE(log.Has("Assuming NTSC for target.")) << log.All();
  EXPECT_EQ(Only(o.frame_sizes), "=720x480");
  EXPECT_STREQ(av_dict_get(g.format_opts, "muxrate", nullptr, 0)->value, "10080000");
}

// Returns the path it was given, so that a call can stand directly in a table of cases. Binary
// mode keeps line endings exactly as written, which matters for the preset with a carriage return
// in it.
std::string WriteText(const std::string& path, const std::string& text)
{
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  return path;
}

class TPresets : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir = MediaFixtures::TempDir("options_presets");
    init_options(&task, &o);
    o.g = &g;
  }
  void TearDown() override
  {
    uninit_options(&task, &o);
    av_dict_free(&g.codec_opts);
    av_dict_free(&g.format_opts);
  }
  TTask task;
  TOptionsContext o;
  TOptionGroup g{};
  std::string dir;
};

TEST_F(TPresets, LinesBecomeOptions)
{
  // The text holds a comment, an empty line, a line ending in a carriage return and a value that
  // contains an equals sign. Lines are split at the first equals sign, so the last one gives
  // metadata the value title=abc.
  std::string path = WriteText(dir + "/good.ffpreset", "# a comment\n\nvcodec=mpeg4\r\ng=12\nmetadata=title=abc\n");
  ASSERT_GE(parse_option(&o, "fpre", path.c_str(), task.FOptionDef), 0);
  ASSERT_EQ(o.codec_names.nb_opt, 1);
  EXPECT_STREQ(o.codec_names.opt[0].specifier, "v");
  EXPECT_STREQ(o.codec_names.opt[0].u.str, "mpeg4");
  // A key meant for the codec library goes into the context's own def_opts here, and not into the
  // dictionaries of the group.
  EXPECT_EQ(CmdTest::DictText(o.def_opts.codec_opts), "g=12;");
  ASSERT_EQ(o.metadata.nb_opt, 1);
  EXPECT_STREQ(o.metadata.opt[0].u.str, "title=abc");
  // The nesting counter has to be back at zero once the preset has been read.
  EXPECT_EQ(o.depth, 0);
}

TEST_F(TPresets, BadPresetsFail)
{
  // This preset loads itself, so each level opens the next until the depth limit ends it with an
  // error.
  const std::string self = dir + "/self.ffpreset";
  WriteText(self, "fpre=" + self + "\n");
  const struct {
    const char* Opt;
    std::string Arg;
    int Result;
    std::string Log;
  } cases[] = {
    {"fpre", WriteText(dir + "/syntax.ffpreset", "nonsense\n"), AVERROR(EINVAL), "Invalid syntax: 'nonsense'"},
    {"fpre", WriteText(dir + "/unknown.ffpreset", "bogus_key_x=1\n"), AVERROR(EINVAL),
     "Invalid option or argument: 'bogus_key_x=1', parsed as 'bogus_key_x' = '1'"},
    {"fpre", self, AVERROR(EINVAL), "too deep recursion"},
    // A file's preset cannot reach the command line's graph descriptions.
    {"fpre", WriteText(dir + "/graph.ffpreset", "filter_complex=nullsrc\n"), AVERROR(EINVAL),
     "Invalid option or argument: 'filter_complex=nullsrc'"},
    {"vpre", "no_such_preset_xyz", AVERROR(ENOENT), "File for preset 'no_such_preset_xyz' not found"},
    {"vpre", "libx264-lossless_fast", AVERROR(ENOENT), "Please use -preset <speed> -qp 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arg);
    TLogCapture log;
    EXPECT_EQ(parse_option(&o, c.Opt, c.Arg.c_str(), task.FOptionDef), c.Result);
    EXPECT_TRUE(log.Has(c.Log)) << log.All();
    // The context is shared by all cases, so a failure must unwind the counter too. Otherwise the
    // next preset would start closer to the recursion limit.
    EXPECT_EQ(o.depth, 0);
  }
}

// The tag is UTC in ISO 8601, which the library's date parser (and so every
// muxer) reads back to the same second.
TEST(TranscoderOptionsContext, RecordingTimestampBecomesCreationTime)
{
  TTask task;
  TOptionsContext o;
  init_options(&task, &o);
  // The fraction of .6 seconds rounds up, so second 05 becomes 06 in the tag.
  ASSERT_GE(parse_option(&o, "timestamp", "2020-01-02 03:04:05.6Z", task.FOptionDef), 0);
  ASSERT_EQ(o.metadata.nb_opt, 1);
  const std::string tag = o.metadata.opt[0].u.str;
  EXPECT_EQ(tag, "creation_time=2020-01-02T03:04:06Z");   // rounded to the second
  int64_t back = 0;
  // The text after the first equals sign is the date alone. Midnight on 2 January 2020 is
  // 1577923200, and 03:04:06 adds 11046 seconds, which gives the 1577934246 expected below, in
  // microseconds.
  ASSERT_GE(av_parse_time(&back, tag.substr(tag.find('=') + 1).c_str(), 0), 0);
  EXPECT_EQ(back, 1577934246LL * 1000000);
  EXPECT_LT(parse_option(&o, "timestamp", "not a date", task.FOptionDef), 0);
  // A date that cannot be read adds no tag, so the one from the first call is still the only
  // entry.
  EXPECT_EQ(o.metadata.nb_opt, 1);
  uninit_options(&task, &o);
}

// Opened inputs as the stream maps see them: input 0 with a video and an
// audio stream, input 1 with one audio stream.
class TStreamMaps : public ::testing::Test {
protected:
  void SetUp() override
  {
    AddInput({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
    AddInput({AVMEDIA_TYPE_AUDIO});
    init_options(&task, &o);
  }
  void TearDown() override
  {
    uninit_options(&task, &o);
    for (int i = 0; i < task.Fnb_input_files; i++) {
      TInputFile* f = task.Finput_files[i];
      // The TInputStream entries come from AddInput and are freed one by one. The AVStream objects
      // they point to belong to the format context and go with it.
      for (int j = 0; j < f->nb_streams; j++) av_freep(&f->streams[j]);
      av_freep(&f->streams);
      avformat_free_context(f->ctx);
      av_freep(&task.Finput_files[i]);
    }
    av_freep(&task.Finput_files);
    task.Fnb_input_files = 0;
  }
  void AddInput(std::initializer_list<AVMediaType> types)
  {
    TInputFile* f = ALLOC_ARRAY_ELEM(task.Finput_files, task.Fnb_input_files);
    ASSERT_NE(f, nullptr);
    // The count was already raised by the allocation, so the new input's index is one less.
    f->index = task.Fnb_input_files - 1;
    f->ctx = avformat_alloc_context();
    for (AVMediaType t : types) {
      AVStream* st = avformat_new_stream(f->ctx, nullptr);
      st->codecpar->codec_type = t;
      TInputStream* ist = ALLOC_ARRAY_ELEM(f->streams, f->nb_streams);
      ist->st = st;
      ist->index = st->index;
    }
  }
  int Map(const char* arg) { return parse_option(&o, "map", arg, task.FOptionDef); }
  // Writes the maps as one line of text for comparison: file and stream index, a minus sign if
  // disabled, a label in brackets if there is one, then a space. A disabled audio map of input 0
  // reads 0:1- and the trailing space is part of the expected text.
  std::string Maps()
  {
    std::string text;
    for (int i = 0; i < o.nb_stream_maps; i++) {
      const TStreamMap& m = o.stream_maps[i];
      text += std::to_string(m.file_index) + ":" + std::to_string(m.stream_index) + (m.disabled ? "-" : "") +
              (m.linklabel ? std::string("[") + m.linklabel + "]" : "") + " ";
    }
    return text;
  }

  TTask task;
  TOptionsContext o;
};

TEST_F(TStreamMaps, PositiveAndNegativeMaps)
{
  ASSERT_GE(Map("0"), 0);
  ASSERT_GE(Map("1:a"), 0);
  EXPECT_EQ(Maps(), "0:0 0:1 1:0 ");
  // A negative map marks matching entries as disabled and leaves them in the array, so positions
  // do not shift.
  ASSERT_GE(Map("-0:a"), 0);   // only the audio of input 0
  EXPECT_EQ(Maps(), "0:0 0:1- 1:0 ");
  // Mapping the same stream again adds a second entry. The question mark allows a map to match
  // nothing, and changes nothing here because the stream exists.
  ASSERT_GE(Map("0:v:0?"), 0);
  EXPECT_EQ(Maps(), "0:0 0:1- 1:0 0:0 ");
}

TEST_F(TStreamMaps, LinkLabels)
{
  ASSERT_GE(Map("[out]"), 0);
  ASSERT_GE(Map("[0:a]"), 0);
  ASSERT_GE(Map("-[v]"), 0);   // the sign means nothing to a label
  ASSERT_GE(Map("[7:a]"), 0);   // no such input: only a label
  {
    // The loaded libraries have no stream groups: only a label.
    TLogCapture log;
    ASSERT_GE(Map("[1:g:1]"), 0);
    EXPECT_TRUE(log.Has("Stream group specifiers are not supported")) << log.All();
  }
  // The numbers of a labelled map do not tell it apart from a stream map: the first entry has the
  // same 0:0 as a plain map of that stream. Code that reads the array has to look at linklabel
  // first.
  EXPECT_EQ(Maps(), "0:0[out] 0:-1[0:a] 0:-1[v] 0:0[7:a] 0:0[1:g:1] ");
  for (int i = 0; i < o.nb_stream_maps; i++) EXPECT_EQ(o.stream_maps[i].group_index, -1);
  EXPECT_EQ(o.stream_maps[1].disabled, 0);
  EXPECT_GE(Map("[unclosed"), 0);   // the label runs to the end of the text
  EXPECT_STREQ(o.stream_maps[5].linklabel, "unclosed");
}

TEST_F(TStreamMaps, MapsThatSelectNothing)
{
  const struct {
    const char* Arg;
    int Result;
    const char* Log;
  } cases[] = {
    {"1:v?", 0, nullptr},
    {"1:v", AVERROR(EINVAL), "Stream map '1:v' matches no streams.\nTo ignore this, add a trailing '?' to the map."},
    {"2", AVERROR(EINVAL), "Invalid input file index: 2."},
    {"-1:a", AVERROR(EINVAL), "Stream map '-1:a' matches no streams."},   // no earlier map to disable
    {"0:v!", AVERROR(EINVAL), "Trailing garbage after stream specifier: !"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arg);
    TLogCapture log;
    int ret = Map(c.Arg);
    // Success is a count of used arguments and can be above 0, so every result that is not
    // negative is folded to 0 before comparing.
    EXPECT_EQ(ret < 0 ? ret : 0, c.Result);
    if (c.Log) {
      EXPECT_TRUE(log.Has(c.Log)) << log.All();
    }
  }
  // Neither the failures nor the optional map that matched nothing may leave an entry behind.
  EXPECT_EQ(o.nb_stream_maps, 0);

  // With the audio stream of input 0 discarded, a map that asks for just that stream fails, while
  // a map of the whole file skips it and keeps the video.
  task.Finput_files[0]->streams[1]->user_set_discard = AVDISCARD_ALL;
  TLogCapture log;
  EXPECT_EQ(Map("0:a"), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has("Stream map '0:a' matches disabled streams.")) << log.All();
  ASSERT_GE(Map("0"), 0);
  EXPECT_EQ(Maps(), "0:0 ");
}

TEST(TranscoderOptionsContext, EmptyingFreesEveryValueAndLeavesItReusable)
{
  // The leak check of the sanitizer build sees anything left behind.
  TTask task;
  TOptionsContext o;
  TOptionGroup g{};
  init_options(&task, &o);
  o.g = &g;
  // The options are chosen to cover different kinds of storage: plain strings, lists with text and
  // numeric values, specifiers of several parts, the attachment array and the stream id
  // dictionary.
  const char* args[][2] = {
    {"c:m:language:eng", "aac"}, {"codec:a", "mp3"}, {"metadata:s:0", "k=v"}, {"f", "mp4"},
    {"filter:v", "scale=2:2"},    {"ar:a", "48000"},  {"frames:v", "3"},     {"attach", "a.bin"},
    {"streamid", "1:2"},          {"pass:v", "1"},    {"q:v", "2"},          {"timecode", "00:00:01:00"},
  };
  for (const auto& a : args) EXPECT_GE(parse_option(&o, a[0], a[1], task.FOptionDef), 0) << a[0];
  // A library option given this way is stored in the context's def_opts, which is what the null
  // check after emptying looks at.
  EXPECT_GE(opt_default(&o, "flags", "+global_header"), 0);
  uninit_options(&task, &o);
  EXPECT_EQ(o.codec_names.nb_opt, 0);
  EXPECT_EQ(o.codec_names.opt, nullptr);
  EXPECT_EQ(o.format, nullptr);
  EXPECT_EQ(o.attachments, nullptr);
  EXPECT_EQ(o.streamid, nullptr);
  EXPECT_EQ(o.def_opts.codec_opts, nullptr);
  av_dict_free(&g.codec_opts);

  // Emptying frees the values but the context is initialised again before use, which also clears
  // g, so the group is attached once more.
  init_options(&task, &o);
  o.g = &g;
  EXPECT_GE(parse_option(&o, "c:v", "mpeg4", task.FOptionDef), 0);
  EXPECT_EQ(o.codec_names.nb_opt, 1);
  uninit_options(&task, &o);
}

// ---- Per-stream values --------------------------------------------------------------------------

// An output with a video, an audio and a subtitle stream.
class TPerStream : public ::testing::Test {
protected:
  void SetUp() override
  {
    init_options(&task, &o);
    o.g = &g;
    s = avformat_alloc_context();
    ASSERT_NE(s, nullptr);
    for (AVMediaType t : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE})
      avformat_new_stream(s, nullptr)->codecpar->codec_type = t;
  }
  void TearDown() override
  {
    uninit_options(&task, &o);
    av_dict_free(&g.codec_opts);
    avformat_free_context(s);
  }
  // Applies the options in order, which matters to the readers that pick by position. A null value
  // stands for a flag. The assertion leaves just this function, so a test goes on after a failure
  // here.
  void Parse(std::initializer_list<std::pair<const char*, const char*>> opts)
  {
    for (const auto& [k, v] : opts) ASSERT_GE(parse_option(&o, k, v, task.FOptionDef), 0) << k;
  }
  AVStream* St(int i) { return s->streams[i]; }

  TTask task;
  TOptionsContext o;
  TOptionGroup g{};
  AVFormatContext* s = nullptr;
};

TEST_F(TPerStream, TheLastMatchingValueWinsAndSeveralMatchesWarn)
{
  Parse({{"c:v", "libx264"}, {"c:a", "aac"}, {"codec:v", "mpeg4"}, {"c:1", "flac"}});
  TLogCapture log;
  const char* name = "unset";
  // The result is the position of the value used, counted from 1, and 0 means no match. Entries 1
  // and 3 apply to the video stream, so the result is 3.
  EXPECT_EQ(opt_match_per_stream_str(&o, &o.codec_names, s, St(0), name), 3);
  EXPECT_STREQ(name, "mpeg4");
  EXPECT_TRUE(log.Has("Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for stream 0, only the "
                      "last option '-codec:v mpeg4' will be used."))
      << log.All();
  // Both c:a and c:1 match the audio stream. The later one wins because of its place in the list,
  // not because its specifier is narrower.
  EXPECT_EQ(opt_match_per_stream_str(&o, &o.codec_names, s, St(1), name), 4);
  EXPECT_STREQ(name, "flac");

  // Nothing applies to the subtitle stream: the preset value stays.
  log.Clear();
  name = "preset";
  EXPECT_EQ(opt_match_per_stream_str(&o, &o.codec_names, s, St(2), name), 0);
  EXPECT_STREQ(name, "preset");
  EXPECT_FALSE(log.Has("Multiple")) << log.All();
}

TEST_F(TPerStream, NumbersOfEachWidth)
{
  // The frame count is larger than 32 bits can hold, so reading it back shows that it is not cut
  // short on the way.
  Parse({{"ar", "44100"}, {"ar:a:0", "48000"}, {"frames:v", "9000000000"}, {"q:v", "2.5"}, {"autorotate", nullptr}});
  TLogCapture log;
  int rate = 0;
  // a:0 means the first audio stream, which is stream 1 of this output. Both rates apply to it and
  // the second is used.
  EXPECT_EQ(opt_match_per_stream_int(&o, &o.audio_sample_rate, s, St(1), rate), 2);
  EXPECT_EQ(rate, 48000);
  EXPECT_TRUE(log.Has("only the last option '-ar:a:0 48000' will be used.")) << log.All();
  // The variable is set to a value that no option gave, so that a reader which matched but wrote
  // nothing would be noticed.
  rate = -1;
  EXPECT_EQ(opt_match_per_stream_int(&o, &o.audio_sample_rate, s, St(0), rate), 1);
  EXPECT_EQ(rate, 44100);

  int64_t frames = -1;
  EXPECT_EQ(opt_match_per_stream_int64(&o, &o.max_frames, s, St(0), frames), 1);
  EXPECT_EQ(frames, 9000000000LL);
  frames = -1;
  EXPECT_EQ(opt_match_per_stream_int64(&o, &o.max_frames, s, St(1), frames), 0);
  EXPECT_EQ(frames, -1);

  double q = 0;
  EXPECT_EQ(opt_match_per_stream_dbl(&o, &o.qscale, s, St(0), q), 1);
  EXPECT_DOUBLE_EQ(q, 2.5);

  int rotate = 0;   // a flag with no specifier applies to every stream
  EXPECT_EQ(opt_match_per_stream_int(&o, &o.autorotate, s, St(2), rotate), 1);
  EXPECT_EQ(rotate, 1);
}

// The loaded libraries have no stream groups: a group is matched by no
// element, even one without a specifier, and the caller's values stay.
TEST_F(TPerStream, NoValueAppliesToAStreamGroup)
{
  Parse({{"c", "copy"}, {"ar", "44100"}, {"frames", "10"}, {"q", "2.5"}});
  const char* name = "preset";
  int rate = -1;
  int64_t frames = -1;
  double q = -1;
  EXPECT_EQ(opt_match_per_stream_group_str(&o, &o.codec_names, s, nullptr, name), 0);
  EXPECT_EQ(opt_match_per_stream_group_int(&o, &o.audio_sample_rate, s, nullptr, rate), 0);
  EXPECT_EQ(opt_match_per_stream_group_int64(&o, &o.max_frames, s, nullptr, frames), 0);
  EXPECT_EQ(opt_match_per_stream_group_dbl(&o, &o.qscale, s, nullptr, q), 0);
  EXPECT_STREQ(name, "preset");
  EXPECT_EQ(rate, -1);
  EXPECT_EQ(frames, -1);
  EXPECT_EQ(q, -1);
  // The same values do apply to a stream.
  EXPECT_EQ(opt_match_per_stream_str(&o, &o.codec_names, s, St(0), name), 1);
}

// This reader compares the specifier as text with the single letter. Neither v:0 nor an empty
// specifier counts as v, although both would match a video stream in the per-stream readers.
TEST_F(TPerStream, PerTypeTextNeedsExactlyTheTypeLetter)
{
  Parse({{"c:v:0", "libx264"}, {"c", "copy"}, {"c:a", "aac"}});
  EXPECT_EQ(opt_match_per_type_str(&o.codec_names, 'v'), nullptr);
  EXPECT_STREQ(opt_match_per_type_str(&o.codec_names, 'a'), "aac");
  // These are added behind the three earlier values. This reader returns the first match, while
  // the per-stream readers take the last.
  Parse({{"c:v", "mpeg4"}, {"c:v", "mjpeg"}});
  EXPECT_STREQ(opt_match_per_type_str(&o.codec_names, 'v'), "mpeg4");   // the first one given
  EXPECT_EQ(opt_match_per_type_str(&o.codec_names, 's'), nullptr);
}

// ---- View specifiers, frame-rate modes, codecs -------------------------------------------------

TEST(TranscoderOptionHelpers, ViewSpecifiers)
{
  const struct {
    const char* Text;
    int Result;
    TViewSpecifierType Type;
    unsigned Val;
    int Consumed;
    const char* Log;
  } cases[] = {
    {"v:0", 0, VIEW_SPECIFIER_TYPE_NONE, 0, 0, nullptr},
    {"", 0, VIEW_SPECIFIER_TYPE_NONE, 0, 0, nullptr},
    {"view:all?", 0, VIEW_SPECIFIER_TYPE_ALL, 0, 8, nullptr},
    // Selections parse, then fail: streams of the loaded libraries have one view.
    {"view:3", AVERROR(ENOSYS), VIEW_SPECIFIER_TYPE_ID, 3, 6, "View selection 'view:3' is not supported"},
    {"vidx:0x10", AVERROR(ENOSYS), VIEW_SPECIFIER_TYPE_IDX, 16, 9, "View selection"},
    {"vpos:left:", AVERROR(ENOSYS), VIEW_SPECIFIER_TYPE_POS, 1, 9, "View selection 'vpos:left'"},
    {"vpos:right", AVERROR(ENOSYS), VIEW_SPECIFIER_TYPE_POS, 2, 10, "View selection"},
    {"view:x", AVERROR(EINVAL), VIEW_SPECIFIER_TYPE_NONE, 0, 0, "Invalid view ID: view:x"},
    {"vidx:", AVERROR(EINVAL), VIEW_SPECIFIER_TYPE_NONE, 0, 0, "Invalid view index: vidx:"},
    {"vpos:leftx", AVERROR(EINVAL), VIEW_SPECIFIER_TYPE_NONE, 0, 0, "Invalid view position: vpos:leftx"},
    {"vpos:up", AVERROR(EINVAL), VIEW_SPECIFIER_TYPE_NONE, 0, 0, "Invalid view position: vpos:up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TLogCapture log;
    const char* cursor = c.Text;
    // The result starts out with values that a failed parse must replace, so the cases expecting
    // no type and 0 show that both fields are reset.
    TViewSpecifier vs{VIEW_SPECIFIER_TYPE_ALL, 99};
    EXPECT_EQ(view_specifier_parse(cursor, vs), c.Result);
    EXPECT_EQ(vs.type_, c.Type);
    EXPECT_EQ(vs.val, c.Val);
    // The cursor moves past the specifier and stops at what follows: view:all? uses 8 characters
    // and leaves the question mark for the caller. Invalid text leaves the cursor where it was,
    // while a well-formed but unsupported selection still advances it.
    EXPECT_EQ(cursor - c.Text, c.Consumed);
    if (c.Log) {
      EXPECT_TRUE(log.Has(c.Log)) << log.All();
    }
  }
}

TEST(TranscoderOptionHelpers, FrameRateModes)
{
  const struct {
    const char* Text;
    int Result;
    TVideoSyncMethod Method;
  } cases[] = {
    {"cfr", 0, VSYNC_CFR},           {"VFR", 0, VSYNC_VFR},
    {"PassThrough", 0, VSYNC_PASSTHROUGH}, {"auto", 0, VSYNC_AUTO},
    {"xyz", AVERROR(EINVAL), VSYNC_VSCFR}, {"", AVERROR(EINVAL), VSYNC_VSCFR}, {"cfrx", AVERROR(EINVAL), VSYNC_VSCFR},
  };
  TTask task;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TLogCapture log;
    // No accepted case expects this starting value, so finding it afterwards proves that a
    // rejected name left the variable alone.
    TVideoSyncMethod m = VSYNC_VSCFR;
    // The names are matched without regard to case but as a whole, so cfrx is refused. The last
    // two arguments are the file and stream index, printed as #1:2 in the message.
    EXPECT_EQ(parse_and_set_vsync(&task, c.Text, m, 1, 2), c.Result);
    EXPECT_EQ(m, c.Method);
    if (c.Result < 0) {
      EXPECT_TRUE(log.Has(std::string("Invalid value ") + c.Text + " specified for fps_mode of #1:2.")) << log.All();
    }
  }
}

TEST(TranscoderOptionHelpers, CodecLookup)
{
  TTask task;
  TLogCapture log;
  const AVCodec* codec = nullptr;
  EXPECT_EQ(find_codec(&task, nullptr, "mpeg4", AVMEDIA_TYPE_VIDEO, true, codec), 0);
  ASSERT_NE(codec, nullptr);
  EXPECT_STREQ(codec->name, "mpeg4");

  // Remembered so that the check after the three failing lookups can show that none of them
  // touched the output variable.
  const AVCodec* kept = codec;
  // The flag before the output variable selects encoders when true and decoders when false, which
  // decides both the error code and the wording.
  EXPECT_EQ(find_codec(&task, nullptr, "no_such_codec", AVMEDIA_TYPE_VIDEO, true, codec), AVERROR_ENCODER_NOT_FOUND);
  EXPECT_TRUE(log.Has("Unknown encoder 'no_such_codec'")) << log.All();
  EXPECT_EQ(find_codec(&task, nullptr, "no_such_codec", AVMEDIA_TYPE_VIDEO, false, codec), AVERROR_DECODER_NOT_FOUND);
  EXPECT_TRUE(log.Has("Unknown decoder 'no_such_codec'")) << log.All();

  // The name exists but belongs to an audio decoder, so asking for video is a type error and not a
  // missing codec.
  EXPECT_EQ(find_codec(&task, nullptr, "aac", AVMEDIA_TYPE_VIDEO, false, codec), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has("Invalid decoder type 'aac'")) << log.All();
  EXPECT_EQ(codec, kept);
  // With this set, the type mismatch is accepted and the audio decoder is returned as it is.
  task.Frecast_media = 1;
  EXPECT_EQ(find_codec(&task, nullptr, "aac", AVMEDIA_TYPE_VIDEO, false, codec), 0);
  EXPECT_EQ(codec->type, AVMEDIA_TYPE_AUDIO);

  // A codec's own name finds its default coder when no coder has that name.
  const AVCodecDescriptor* desc = nullptr;
  // Looks for a codec that has a decoder but none bearing the codec's own name. The loop leaves
  // desc at the first hit, or null at the end of the list. Which codec that is depends on the
  // library build, so the check is skipped when there is none.
  while ((desc = avcodec_descriptor_next(desc))) {
    const AVCodec* def = avcodec_find_decoder(desc->id);
    if (def && !avcodec_find_decoder_by_name(desc->name)) break;
  }
  if (desc) {
    SCOPED_TRACE(desc->name);
    EXPECT_EQ(find_codec(&task, nullptr, desc->name, desc->type, false, codec), 0);
    EXPECT_EQ(codec, avcodec_find_decoder(desc->id));
  }
}

// ---- Overwriting -----------------------------------------------------------------------------------

class TOverwrite : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir = MediaFixtures::TempDir("options_overwrite");
    existing = dir + "/existing.wav";
    FILE* f = std::fopen(existing.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("data", f);
    std::fclose(f);
    // A new.wav left from an earlier run would make the cases that expect no file fail.
    std::remove((dir + "/new.wav").c_str());
  }
  void TearDown() override
  {
    for (int i = 0; i < task.Fnb_input_files; i++) {
      avformat_free_context(task.Finput_files[i]->ctx);
      av_freep(&task.Finput_files[i]);
    }
    av_freep(&task.Finput_files);
    task.Fnb_input_files = 0;
  }
  void AddInput(const std::string& url)
  {
    TInputFile* file = ALLOC_ARRAY_ELEM(task.Finput_files, task.Fnb_input_files);
    ASSERT_NE(file, nullptr);
    file->ctx = avformat_alloc_context();
    // The format context frees its url together with itself, so it needs a copy made with the
    // library's allocator.
    file->ctx->url = av_strdup(url.c_str());
    file->ctx->iformat = av_find_input_format("wav");
  }

  TTask task;
  std::string dir, existing;
};

TEST_F(TOverwrite, YesNoAndExistingFiles)
{
  const struct {
    int Yes, No;
    bool Exists;
    int Result;
    const char* Log;
  } cases[] = {
    {0, 0, true, 0, nullptr},   // never a prompt: overwritten
    {1, 0, true, 0, nullptr},
    {0, 1, false, 0, nullptr},
    {0, 1, true, AVERROR(EEXIST), "already exists. Exiting."},
    {1, 1, false, AVERROR(EINVAL), "Error, both -y and -n supplied. Exiting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Yes << c.No << c.Exists);
    // The task is shared by all cases, so both flags are set each time. Giving both is an error
    // even if the file does not exist.
    task.Ffile_overwrite = c.Yes;
    task.Fno_file_overwrite = c.No;
    TLogCapture log;
    std::string name = c.Exists ? existing : dir + "/new.wav";
    EXPECT_EQ(assert_file_overwrite(&task, name.c_str()), c.Result);
    if (c.Log) {
      EXPECT_TRUE(log.Has(c.Log)) << log.All();
    }
  }
}

TEST_F(TOverwrite, AnInputIsNeverTheOutput)
{
  // The unrelated input comes first so that the match is found at index 1, which shows that all
  // inputs are searched and that the message gives the right number.
  AddInput(dir + "/other.wav");
  AddInput(existing);
  // Permission to overwrite does not help here: writing over a file that is being read is refused
  // regardless.
  task.Ffile_overwrite = 1;
  // The three names are different spellings of one file, so a plain comparison of the text would
  // miss the last two.
  for (const std::string& name : {existing, dir + "/./existing.wav", "file:" + existing}) {
    SCOPED_TRACE(name);
    TLogCapture log;
    EXPECT_EQ(assert_file_overwrite(&task, name.c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("same as Input #1 - exiting")) << log.All();
    EXPECT_TRUE(log.Has("Cannot edit existing files in-place.")) << log.All();
  }
  // A name that matches no input is still accepted with the same inputs open.
  EXPECT_EQ(assert_file_overwrite(&task, (dir + "/new.wav").c_str()), 0);
}

} // namespace
} // namespace Mediora
