// A task's command line: how it splits into global options and file groups,
// what ffmpeg_parse_options reports for each step, the help topics, and the
// start-time correction and -isync offsets applied after the files open.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "OptionsTestSupport.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using CmdTest::TArgs;
using CmdTest::TLogCapture;
using OptionsTest::TTask;

// Initialising this variable registers the environment before main runs, which is early enough
// because GoogleTest wants environments added before RUN_ALL_TESTS. GoogleTest takes ownership, so
// the pointer must not be deleted.
const auto* const GLibraries = ::testing::AddGlobalTestEnvironment(new OptionsTest::TLibrariesEnvironment);

// ---- Splitting into groups ---------------------------------------------------------------------

std::string GroupText(const TOptionGroup& g)
{
  // The arg may be null, as for a group no file name closes, and a null pointer must not reach
  // std::string. It prints as nothing while the space stays, hence "global :" in the expected
  // texts.
  std::string text = std::string(g.group_def->name) + " " + (g.arg ? g.arg : "") + ":";
  for (int i = 0; i < g.nb_opts; i++) text += std::string(" ") + g.opts[i].key + "=" + g.opts[i].val;
  // Library options sit in the group's dictionaries and not in its option list. They follow in
  // braces, codec entries before format entries, so -g 12 adds " {g=12;}"; with both dictionaries
  // empty the braces are left out.
  std::string dicts = CmdTest::DictText(g.codec_opts) + CmdTest::DictText(g.format_opts);
  if (!dicts.empty()) text += " {" + dicts + "}";
  return text;
}

// Every group of a split line, global first, then in the order of the
// group definitions.
std::vector<std::string> Split(TTask& task, std::initializer_list<std::string> line, int& result)
{
  TArgs args(line);
  TOptionsContext collect;
  init_options(&task, &collect);
  // Zeroed first, because uninit_parse_context below gets it even after a failed split.
  TOptionParseContext octx{};
  result = split_commandline(&collect, &octx, args.argc(), args.argv(), task.FOptionDef, GTranscoderGroups,
                             NB_TRANSCODER_GROUPS);
  std::vector<std::string> groups;
  // After a failed split no group is read: the caller gets an empty list and the negative code in
  // result.
  if (result >= 0) {
    groups.push_back(GroupText(octx.global_opts));
    // The outer loop walks the kinds of group, the inner one the groups of one kind in line order.
    // That is why outputs stand before inputs in the expected lists although the inputs were typed
    // first.
    for (int l = 0; l < octx.nb_groups; l++)
      for (int i = 0; i < octx.groups[l].nb_groups; i++) groups.push_back(GroupText(octx.groups[l].groups[i]));
  }
  // Both clean-ups run whatever the result. The texts are std::string copies by now, so nothing
  // returned points into what is released here.
  uninit_parse_context(&collect, &octx);
  uninit_options(&task, &collect);
  return groups;
}

// Line is a view of an array that the compiler keeps alive as long as the case table, because the
// cases are built in place as aggregates. Giving the struct a constructor, or keeping a copy of a
// case beyond its table, would leave Line dangling.
struct TSplitCase {
  const char* Name;
  std::initializer_list<std::string> Line;
  std::vector<std::string> Groups;
};

// An option waits for the file name that closes its group, unless it is global. In the first case
// a.wav closes an empty group, -ss 1 goes to b.wav and -c:a flac to out.mkv, while -stats_period 2
// moves to the global group although it stands right before out.mkv.
TEST(TranscoderCommandLine, LinesSplitIntoGlobalOptionsAndFileGroups)
{
  // In the loopback case -dec closes a group just as a file name does, so -c rawvideo belongs to
  // decoder 0:0 and not to the output typed before it.
  const TSplitCase cases[] = {
    {"inputs and one output",
     {"-y", "-i", "a.wav", "-ss", "1", "-i", "b.wav", "-c:a", "flac", "-stats_period", "2", "out.mkv"},
     {"global : y=1 stats_period=2", "output url out.mkv: c:a=flac", "input url a.wav:", "input url b.wav: ss=1"}},
    {"library options go to the group the next URL closes",
     {"-probesize", "5000", "-i", "in.ts", "-g", "12", "-f", "mp4", "o.mp4"},
     {"global :", "output url o.mp4: f=mp4 {g=12;}", "input url in.ts: {probesize=5000;}"}},
    {"loopback decoders",
     {"-i", "in.mkv", "-c:v", "ffv1", "-f", "null", "-", "-c", "rawvideo", "-dec", "0:0"},
     {"global :", "output url -: c:v=ffv1 f=null", "input url in.mkv:", "loopback decoder 0:0: c=rawvideo"}},
    {"graphs and aliases stay as typed",
     {"-filter_complex", "[0:v]null[v]", "-i", "x.mp4", "-map", "[v]", "-vcodec", "mpeg4", "-nostats", "out.avi"},
     {"global : filter_complex=[0:v]null[v] nostats=0", "output url out.avi: map=[v] vcodec=mpeg4",
      "input url x.mp4:"}},
    {"two outputs, each with its own options",
     {"-i", "in.mp4", "-t", "1", "a.mkv", "-ss", "0.5", "-an", "b.mkv"},
     {"global :", "output url a.mkv: t=1", "output url b.mkv: ss=0.5 an=1", "input url in.mp4:"}},
  };
  TTask task;
  for (const TSplitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int result = 0;
    // Split fills result as a side effect, so the check of the code has to follow this line.
    // Comparing whole lists also catches an extra or a missing group.
    EXPECT_EQ(Split(task, c.Line, result), c.Groups);
    EXPECT_EQ(result, 0);
  }
}

// The "no" form of a switch is taken without a word, also when a file name
// follows that could have been a library option's value.
TEST(TranscoderCommandLine, NoFormsOfSwitchesAreTakenQuietly)
{
  TTask task;
  TLogCapture log;
  int result = 0;
  // The key keeps its "no" prefix and the value is 0. The switch -noaccurate_seek is a per-file
  // option and travels with in.mp4, the other two are global, and out.mkv after -nocopyts must
  // still close the output group.
  EXPECT_EQ(Split(task, {"-nostats", "-noaccurate_seek", "-i", "in.mp4", "-nocopyts", "out.mkv"}, result),
            (std::vector<std::string>{"global : nostats=0 nocopyts=0", "output url out.mkv:",
                                      "input url in.mp4: noaccurate_seek=0"}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log.All().find("not found"), std::string::npos) << log.All();
}

// ---- Whole command lines -------------------------------------------------------------------------

// A task with its scheduler, as the task's command processing sets it up.
class TParse : public ::testing::Test {
protected:
  void SetUp() override
  {
    sch = sch_alloc(&task);
    ASSERT_NE(sch, nullptr);
  }
  // The scheduler was allocated for the task, so it is freed here, while the task member still
  // exists.
  void TearDown() override { sch_free(&sch); }
  int Parse(std::initializer_list<std::string> line)
  {
    TArgs args(line);
    return ffmpeg_parse_options(&task, args.argc(), args.argv(), sch);
  }

  TTask task;
  TScheduler* sch = nullptr;
};

// The tests differ in how they read Log: the failure test searches on from the last hit and so
// checks the order, the help test looks for each text in the whole log.
struct TParseCase {
  std::initializer_list<std::string> Line;
  int Result;
  std::vector<std::string> Log;   // texts that must appear, in this order
};

// The rows fail at later and later steps: splitting, the global options, then the options of an
// output. The cause is logged first and the summary naming the step after it, so the summary is
// the last text of each row.
TEST_F(TParse, EachStepReportsItsFailureOnce)
{
  const TParseCase cases[] = {
      {{"-no_such_option", "1", "out.mkv"},
       AVERROR_OPTION_NOT_FOUND,
       {"Unrecognized option 'no_such_option'", "Error splitting the argument list: Option not found"}},
      {{"-i"},
       AVERROR(EINVAL),
       {"Missing argument for option 'i'", "Error splitting the argument list: Invalid argument"}},
      {{"-stats_period", "0", "out.mkv"},
       AVERROR(EINVAL),
       {"stats_period 0 must be positive.", "Error parsing global options: Invalid argument"}},
      // An input option after the last input belongs to the output that follows.
      {{"-itsoffset", "1", "out.mkv"},
       AVERROR(EINVAL),
       {"Option itsoffset (set the input ts offset) cannot be applied to output url out.mkv",
        "Error parsing options for output file out.mkv.", "Error opening output files: Invalid argument"}},
  };
  for (const TParseCase& c : cases) {
    SCOPED_TRACE(*c.Line.begin());
    TLogCapture log;
    EXPECT_EQ(Parse(c.Line), c.Result);
    std::string all = log.All();
    size_t at = 0;
    for (const std::string& text : c.Log) {
      size_t found = all.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << "\n" << all;
      // A missing text leaves the position where it was, so the texts after it are still checked
      // from the last one found.
      if (found != std::string::npos) at = found;
    }
    const std::string& summary = c.Log.back();
    // The second search starts one character after the first hit, so a hit means the summary was
    // logged twice. If it was not logged at all, npos + 1 wraps to 0 and this check passes; the
    // loop above has reported that already.
    EXPECT_EQ(all.find(summary, all.find(summary) + 1), std::string::npos) << "one summary line\n" << all;
  }
}

// AVERROR_EXIT is negative like a real failure and comes back by the same return value. The test
// therefore also makes sure that a wanted stop is not logged as an error.
TEST_F(TParse, HelpAndListsStopWithoutAnError)
{
  const TParseCase cases[] = {
    {{"-h"}, AVERROR_EXIT, {"usage: QxEncoder.AddTask(", "Getting help:", "Print help / information / capabilities:"}},
    {{"-hwaccels"}, AVERROR_EXIT, {"Hardware acceleration methods:"}},
    {{"-init_hw_device", "list"}, AVERROR_EXIT, {"Supported hardware device types:"}},
    {{"-h", "bogus"}, AVERROR_EXIT, {"Unknown help option 'bogus'.", "Getting help:", "Video options:"}},
  };
  for (const TParseCase& c : cases) {
    // The last argument names the case, since two of the lines start with -h.
    SCOPED_TRACE(*(c.Line.begin() + (c.Line.size() - 1)));
    TLogCapture log;
    EXPECT_EQ(Parse(c.Line), c.Result);
    std::string all = log.All();
    for (const std::string& text : c.Log) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    // The space after "Error" matches the beginning of the summary lines, such as "Error parsing
    // global options".
    EXPECT_EQ(all.find("Error "), std::string::npos) << all;
    EXPECT_EQ(all.find("Failed to set value"), std::string::npos) << all;
  }
}

// ---- Help sections -----------------------------------------------------------------------------

// The help text as section title -> option names (without the dash and
// argument), in order of appearance.
std::map<std::string, std::vector<std::string>> HelpSections(const std::string& text)
{
  std::map<std::string, std::vector<std::string>> sections;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    // A title ends in a colon and starts with neither a space nor a dash, which keeps option rows
    // and indented text out.
    if (!line.empty() && line.back() == ':' && line[0] != ' ' && line[0] != '-') {
      current = line;
      // Indexing creates the entry even if no option follows, so count() tells whether the title
      // was printed at all.
      sections[current];
    } else if (!current.empty() && line.size() > 1 && line[0] == '-') {
      // The name ends at the first space or bracket. For "-ss time" the space is at 3 and the
      // length 2, giving "ss"; for "-c[:spec] codec" the bracket is at 2 and the length 1, giving
      // "c". With neither, the rest of the line is taken.
      std::string name = line.substr(1, line.find_first_of(" [", 1) - 1);
      sections[current].push_back(name);
    } else if (line.empty()) {
      // A blank line closes the section, so dashed lines after it are ignored until the next
      // title.
      current.clear();
    }
  }
  return sections;
}

bool Lists(const std::map<std::string, std::vector<std::string>>& sections, const std::string& title,
           const std::string& name)
{
  // A missing section and a missing name both give false, so an EXPECT_FALSE on Lists proves
  // something only where the section is known to exist.
  auto it = sections.find(title);
  if (it == sections.end()) return false;
  for (const std::string& n : it->second)
    if (n == name) return true;
  return false;
}

TEST_F(TParse, HelpTopicsShowTheirSections)
{
  const std::vector<std::string> basic = {
    "Print help / information / capabilities:", "Global options (affect whole program instead of just one file):",
    "Per-file options (input and output):",     "Per-file options (output-only):",
    "Per-stream options:",
    "Video options:",                           "Audio options:",
    "Subtitle options:",
  };
  // These titles must be absent from the plain help and present in the long one; the basic titles
  // must be in both.
  const std::vector<std::string> advanced = {
    "Advanced information / capabilities:",          "Advanced global options:",
    "Advanced per-file options (input and output):", "Advanced per-file options (input-only):",
    "Advanced per-file options (output-only):",      "Advanced per-stream options:",
    "Advanced Video options:",                       "Advanced Audio options:",
    "Advanced Subtitle options:",                    "Data stream options:",
  };
  std::map<std::string, std::map<std::string, std::vector<std::string>>> topics;
  std::map<std::string, std::string> texts;
  for (const char* topic : {"", "long", "full"}) {
    TLogCapture log;
    // The first character decides: a topic without characters runs -h alone instead of passing an
    // empty argument.
    EXPECT_EQ(*topic ? Parse({"-h", topic}) : Parse({"-h"}), AVERROR_EXIT);
    // The raw text is kept beside the parsed sections because the library option checks at the end
    // search it directly.
    texts[topic] = log.All();
    topics[topic] = HelpSections(texts[topic]);
  }
  for (const std::string& title : basic) {
    EXPECT_TRUE(topics[""].count(title)) << title;
    EXPECT_TRUE(topics["long"].count(title)) << title;
  }
  for (const std::string& title : advanced) {
    EXPECT_FALSE(topics[""].count(title)) << title;
    EXPECT_TRUE(topics["long"].count(title)) << title;
  }
  const auto& s = topics["long"];
  // One known option for each section shows that the rows are sorted by their kind, for example ss
  // under the basic per-file title and memory under its advanced counterpart.
  EXPECT_TRUE(Lists(s, "Per-file options (input and output):", "ss"));
  EXPECT_TRUE(Lists(s, "Advanced per-file options (input and output):", "memory"));
  EXPECT_TRUE(Lists(s, "Advanced per-file options (input-only):", "sseof"));
  EXPECT_TRUE(Lists(s, "Per-file options (output-only):", "metadata"));
  EXPECT_TRUE(Lists(s, "Advanced per-file options (output-only):", "map"));
  // Every input-only row is an advanced one, so the basic section has nothing to show.
  EXPECT_FALSE(topics["long"].count("Per-file options (input-only):"));
  EXPECT_TRUE(Lists(s, "Global options (affect whole program instead of just one file):", "y"));
  EXPECT_TRUE(Lists(s, "Advanced global options:", "filter_complex"));
  EXPECT_TRUE(Lists(s, "Per-stream options:", "c"));
  EXPECT_TRUE(Lists(s, "Video options:", "vn"));
  EXPECT_TRUE(Lists(s, "Advanced Video options:", "VideoHookBitsPixel"));
  EXPECT_TRUE(Lists(s, "Audio options:", "ar"));
  EXPECT_TRUE(Lists(s, "Print help / information / capabilities:", "h"));
  EXPECT_FALSE(Lists(s, "Per-file options (input and output):", "vn"));   // video rows have their own section

  // Only the full topic adds the libraries' own options.
  EXPECT_EQ(texts["long"].find("AVCodecContext AVOptions:"), std::string::npos);
  EXPECT_NE(texts["full"].find("AVCodecContext AVOptions:"), std::string::npos);
  EXPECT_NE(texts["full"].find("AVFormatContext AVOptions:"), std::string::npos);
  EXPECT_NE(texts["full"].find("SWResampler AVOptions:"), std::string::npos);
}

// ---- Start times and -isync ---------------------------------------------------------------------

// Opened inputs as the two steps after opening see them: a format, the
// file's start time and its streams' start times (in 1/1000).
class TStartTimes : public ::testing::Test {
protected:
  void TearDown() override
  {
    for (int i = 0; i < task.Fnb_input_files; i++) {
      // The context goes first, as its pointer lives in the struct freed next; its streams go with
      // it. These contexts were never opened, so freeing is enough and there is nothing to close.
      avformat_free_context(task.Finput_files[i]->ctx);
      av_freep(&task.Finput_files[i]);
    }
    av_freep(&task.Finput_files);
  }
  TInputFile* AddInput(const char* format, int64_t start_us, std::initializer_list<int64_t> stream_starts_ms)
  {
    TInputFile* f = ALLOC_ARRAY_ELEM(task.Finput_files, task.Fnb_input_files);
    // The macro has already raised the count, so the new input's index is the count minus one. The
    // array holds pointers, so inputs returned earlier stay valid when it grows.
    f->index = task.Fnb_input_files - 1;
    f->ctx = avformat_alloc_context();
    // The real demuxer entry is needed for its flags: the correction applies to formats whose
    // timestamps may jump, such as mpegts, and not to wav.
    f->ctx->iformat = av_find_input_format(format);
    f->ctx->start_time = start_us;
    for (int64_t ms : stream_starts_ms) {
      AVStream* st = avformat_new_stream(f->ctx, nullptr);
      st->time_base = AVRational{1, 1000};
      st->start_time = ms;
    }
    // "Not set" needs values of its own, because 0 is a valid time and also the index of the first
    // input.
    f->start_time = AV_NOPTS_VALUE;
    f->start_time_effective = AV_NOPTS_VALUE;
    f->input_sync_ref = -1;
    return f;
  }

  TTask task;
};

// The earliest stream that counts starts at 1.2 s and the file at 1.0 s, so the correction is
// 200000 us in each case. With the 0.5 s seek the start becomes 1.0 + 0.5 = 1.5 s, which is later
// than 1.2 s and sets the offset; copyts gives 0, and with start_at_zero the seek is ignored.
TEST_F(TStartTimes, StreamsThatStartLaterCorrectTheFileStart)
{
  const struct {
    const char* Name;
    int CopyTs, StartAtZero;
    int64_t SeekStart;
    int64_t Want;   // ts_offset, before the 0.1 s of -itsoffset
  } cases[] = {
    {"plain", 0, 0, AV_NOPTS_VALUE, -1200000},
    {"a seek beyond the streams' start", 0, 0, 500000, -1500000},
    {"copyts", 1, 0, AV_NOPTS_VALUE, 0},
    {"copyts with start_at_zero", 1, 1, 500000, -1200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The inputs of the previous case are freed by hand. TearDown leaves the count alone, so it is
    // set to 0 next; otherwise the new input would not be Input #0.
    TearDown();
    task.Fnb_input_files = 0;
    task.Fcopy_ts = c.CopyTs;
    task.Fstart_at_zero = c.StartAtZero;
    // Streams at 1.4 s and 1.2 s; a discarded one at 1.1 s does not count.
    TInputFile* f = AddInput("mpegts", 1000000, {1400, 1200, 1100});
    // If this stream counted, the earliest start would be 1.1 s and the correction 100000 us.
    f->ctx->streams[2]->discard = AVDISCARD_ALL;
    f->start_time = c.SeekStart;
    f->input_ts_offset = 100000;
    // An arbitrary mark: the expected offsets hold only if the correction overwrites the old value
    // instead of adding to it.
    f->ts_offset = 7;
    TLogCapture log;
    // The correction line is logged at verbose level, so the level must be raised before the call.
    QxLogger()->SetLogLevel(llVerbose);
    correct_input_start_times(&task);
    EXPECT_EQ(f->start_time_effective, 1200000);
    EXPECT_EQ(f->ts_offset, c.Want + 100000);
    EXPECT_TRUE(log.Has("Correcting start time of Input #0 by 200000 us.")) << log.All();
  }
}

TEST_F(TStartTimes, NothingToCorrect)
{
  TInputFile* wav = AddInput("wav", 1000000, {1400});           // no timestamp discontinuities
  TInputFile* same = AddInput("mpegts", 1000000, {1000, 1300});  // already the earliest
  TInputFile* unknown = AddInput("mpegts", 1000000, {});         // no stream says when it starts
  TInputFile* none = AddInput("mpegts", AV_NOPTS_VALUE, {1000});
  // Here the mark must survive, which shows that an input without a correction keeps its offset.
  // The effective start is still filled in from the file's own start, unknown included.
  for (TInputFile* f : {wav, same, unknown, none}) f->ts_offset = 7;
  correct_input_start_times(&task);
  EXPECT_EQ(wav->start_time_effective, 1000000);
  EXPECT_EQ(same->start_time_effective, 1000000);
  EXPECT_EQ(unknown->start_time_effective, 1000000);
  EXPECT_EQ(none->start_time_effective, AV_NOPTS_VALUE);
  for (TInputFile* f : {wav, same, unknown, none}) EXPECT_EQ(f->ts_offset, 7);
}

TEST_F(TStartTimes, SyncedInputsMoveOntoTheirReference)
{
  TInputFile* ref = AddInput("mpegts", 0, {});
  TInputFile* self = AddInput("mpegts", 0, {});
  ref->start_time_effective = 2000000;
  ref->start_time = 300000;           // -ss 0.3 on the reference
  ref->input_ts_offset = 50000;
  self->start_time_effective = 5000000;
  // Not 0, to show that the adjustment is added to the offset the input already has.
  self->ts_offset = 10;
  self->input_sync_ref = 0;
  TLogCapture log;
  EXPECT_EQ(apply_sync_offsets(&task), 0);
  // (5 s - 2 s) + (0 - 0.3 s) + 0.05 s
  EXPECT_EQ(self->ts_offset, 10 + 2750000);
  EXPECT_TRUE(log.Has("Adjusted ts offset for Input #1 by 2750000 us to sync with Input #0.")) << log.All();

  // Real-time start times win over effective ones; copyts drops the seek starts.
  task.Fcopy_ts = task.Fstart_at_zero = 1;
  // The real-time starts differ by 0.4 s and the effective ones by 3 s, so the result tells which
  // pair was used. The 0.3 s seek no longer counts, but the reference's 0.05 s offset still does:
  // 400000 + 50000.
  ref->ctx->start_time_realtime = 1000000000;
  self->ctx->start_time_realtime = 1000400000;
  self->ts_offset = 0;
  EXPECT_EQ(apply_sync_offsets(&task), 0);
  EXPECT_EQ(self->ts_offset, 400000 + 50000);

  // Without start times on both sides nothing moves.
  ref->ctx->start_time_realtime = AV_NOPTS_VALUE;
  // The other input still has both of its start times. A pair is usable only when both sides have
  // it, so this ends in a message and a result of 0, not in an error.
  ref->start_time_effective = AV_NOPTS_VALUE;
  self->ts_offset = 0;
  EXPECT_EQ(apply_sync_offsets(&task), 0);
  EXPECT_EQ(self->ts_offset, 0);
  EXPECT_TRUE(log.Has("Unable to identify start times for Inputs #1 and 0 both. No sync adjustment made."))
      << log.All();
}

TEST_F(TStartTimes, BadSyncReferences)
{
  TInputFile* a = AddInput("mpegts", 0, {});
  TInputFile* b = AddInput("mpegts", 0, {});
  TInputFile* c = AddInput("mpegts", 0, {});
  // Equal starts make the adjustment 0, which is still applied and logged.
  for (TInputFile* f : {a, b, c}) f->start_time_effective = 0;

  // A reference that is itself synced elsewhere is skipped; the others go on.
  a->input_sync_ref = 1;
  b->input_sync_ref = 2;
  {
    // Each step has its own capture, so a message from an earlier step cannot satisfy a later
    // check.
    TLogCapture log;
    EXPECT_EQ(apply_sync_offsets(&task), 0);
    EXPECT_TRUE(log.Has("-isync for input 0 references a resynced input 1. Sync not set.")) << log.All();
    EXPECT_TRUE(log.Has("Adjusted ts offset for Input #1 by 0 us to sync with Input #2.")) << log.All();
  }
  // With three inputs the valid indexes are 0 to 2. Unlike a resynced reference, this one fails
  // the whole call.
  a->input_sync_ref = 5;
  {
    TLogCapture log;
    EXPECT_EQ(apply_sync_offsets(&task), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("-isync for input 0 references non-existent input 5.")) << log.All();
  }
  // Input 1 is no longer synced itself, so the reference is valid again and copyts without
  // start_at_zero is the one thing left to refuse.
  a->input_sync_ref = 1;
  b->input_sync_ref = -1;
  task.Fcopy_ts = 1;
  {
    TLogCapture log;
    EXPECT_EQ(apply_sync_offsets(&task), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Use of -isync requires that start_at_zero be set if copyts is set.")) << log.All();
  }
}

} // namespace
} // namespace Mediora
