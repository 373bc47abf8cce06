// The option "map" against inputs opened from files made at test time: the
// maps each form selects, the errors a whole command line reports, and two
// tasks parsing side by side.
// Labels: tsan
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegDemux.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "MediaFixtures.h"
#include "OptionsTestSupport.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using CmdTest::TArgs;
using CmdTest::TLogCapture;

const auto* const GLibraries = ::testing::AddGlobalTestEnvironment(new OptionsTest::TLibrariesEnvironment);

// A task with its scheduler, as its command processing sets it up; the task
// frees both.
class TTaskWithScheduler : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Both names point at one scheduler. The task owns it and sch is a borrowed copy, so there is
    // no TearDown here, and Reset has to renew both together.
    task.Fsch = sch = sch_alloc(&task);
    ASSERT_NE(sch, nullptr);
    av = MediaFixtures::TestAV();         // video 0:0, audio 0:1
    wav = MediaFixtures::TestAudioWav();  // audio 1:0
  }
  // A new scheduler for the next command line, as for a new task.
  void Reset()
  {
    // The opened files go before the scheduler they were opened with.
    ffmpeg_cleanup(&task);
    sch_free(&task.Fsch);
    task.Fsch = sch = sch_alloc(&task);
    // Global options write to the task itself, so a -copyts from one line would still hold for the
    // next.
    task.Fcopy_ts = 0;
  }
  int Parse(const std::vector<std::string>& line)
  {
    // The parser takes writable char pointers, hence the copy. It must not change once the
    // pointers are taken, and the closing null is not part of the count.
    std::vector<std::string> text(line);
    std::vector<char*> argv;
    for (std::string& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
    return ffmpeg_parse_options(&task, static_cast<int>(text.size()), argv.data(), sch);
  }

  TCustomFFmpeg task;
  TScheduler* sch = nullptr;
  std::string av, wav;
};

// Maps of one output, applied as its group would apply them.
class TMapsOnInputs : public TTaskWithScheduler {
protected:
  void SetUp() override
  {
    TTaskWithScheduler::SetUp();
    // The order fixes the numbers used in the maps: the first file becomes input 0, the second
    // input 1.
    ASSERT_GE(OpenInput(av, {}), 0);
    ASSERT_GE(OpenInput(wav, {}), 0);
  }
  int OpenInput(const std::string& url, std::initializer_list<std::pair<const char*, const char*>> opts)
  {
    // Library options given for the input are stored in the group behind o.g, so the context needs
    // one even though no command line was split.
    TOptionGroup g{};
    TOptionsContext o;
    init_options(&task, &o);
    o.g = &g;
    int ret = 0;
    for (const auto& [k, v] : opts)
      if ((ret = parse_option(&o, k, v, task.FOptionDef)) < 0) break;
    // The file is opened only if every option was accepted. A failure still passes through the
    // clean-up below, which frees the local group's dictionaries by hand.
    if (ret >= 0) ret = ifile_open(&task, &o, url.c_str(), sch);
    uninit_options(&task, &o);
    av_dict_free(&g.codec_opts);
    av_dict_free(&g.format_opts);
    return ret;
  }
  // The maps the arguments give, as "file:stream" with "-" for disabled.
  std::string Maps(std::initializer_list<const char*> maps, int& result)
  {
    TOptionGroup g{};
    TOptionsContext o;
    init_options(&task, &o);
    o.g = &g;
    result = 0;
    for (const char* m : maps)
      if ((result = parse_option(&o, "map", m, task.FOptionDef)) < 0) break;
    // The text is built before uninit_options, while the maps and their labels still exist. After
    // a failed map it holds the ones made before it.
    std::string text;
    for (int i = 0; i < o.nb_stream_maps; i++) {
      const TStreamMap& m = o.stream_maps[i];
      if (!text.empty()) text += " ";
      text += m.linklabel ? std::string("[") + m.linklabel + "]"
                          : std::to_string(m.file_index) + ":" + std::to_string(m.stream_index);
      if (m.disabled) text += "-";
    }
    uninit_options(&task, &o);
    return text;
  }
};

// A negative map marks entries as disabled and leaves them in the list. After "0:a" and "0" the
// list is 0:1 0:0 0:1, and "-0:1" marks both entries of that stream. The minus has no such effect
// on a graph label, so "-[v]" stays plain.
TEST_F(TMapsOnInputs, EachFormSelectsItsStreams)
{
  ASSERT_EQ(task.Fnb_input_files, 2);
  const struct {
    const char* Name;
    std::initializer_list<const char*> Args;
    std::string Maps;
  } cases[] = {
    {"a whole input", {"0"}, "0:0 0:1"},
    {"by type and index", {"1:a:0", "0:v"}, "1:0 0:0"},
    {"by stream index", {"0:1"}, "0:1"},
    {"a negative map disables earlier maps of its input only", {"0", "1", "-0:a"}, "0:0 0:1- 1:0"},
    {"a negative map after the stream was mapped twice", {"0:a", "0", "-0:1"}, "0:1- 0:0 0:1-"},
    {"optional maps that match nothing", {"0:s?", "1:v?", "0:v?"}, "0:0"},
    {"the whole view of a stream", {"0:v:view:all"}, "0:0"},
    {"graph outputs", {"[out]", "-[v]"}, "[out] [v]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int result = 0;
    EXPECT_EQ(Maps(c.Args, result), c.Maps);
    EXPECT_GE(result, 0);
  }
}

TEST_F(TMapsOnInputs, DiscardedStreamsAreNotMapped)
{
  // The same file is opened once more, so its audio is discarded as input 2 while input 0 keeps
  // its own.
  ASSERT_GE(OpenInput(av, {{"discard:a", "all"}}), 0);   // input 2
  int result = 0;
  // Mapping the whole input skips the discarded stream quietly; the error comes when nothing but
  // discarded streams match.
  EXPECT_EQ(Maps({"2"}, result), "2:0");
  EXPECT_GE(result, 0);
  {
    TLogCapture log;
    EXPECT_EQ(Maps({"2:a"}, result), "");
    EXPECT_EQ(result, AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("Stream map '2:a' matches disabled streams.")) << log.All();
  }
  TLogCapture log;
  EXPECT_EQ(Maps({"2:a?"}, result), "");
  EXPECT_GE(result, 0);
  EXPECT_FALSE(log.Has("Stream map")) << log.All();
}

// The whole command line: the map error, the group's error, one summary.
TEST_F(TTaskWithScheduler, MapErrorsFailTheOutputGroup)
{
  const std::string dir = MediaFixtures::TempDir("options_map_errors");
  const std::string out = dir + "/out.mkv";
  // A negative map can disable only maps made before it, so "-0:a" alone matches nothing although
  // the input has audio.
  const struct {
    std::vector<std::string> Line;
    int Result;
    std::vector<std::string> Log;
  } cases[] = {
    {{"-i", av, "-map", "0:s", out},
     AVERROR(EINVAL),
     {"Stream map '0:s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"}},
    {{"-i", av, "-i", wav, "-map", "1:v", "-map", "0", out},
     AVERROR(EINVAL),
     {"Stream map '1:v' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"}},
    {{"-i", av, "-map", "-0:a", out}, AVERROR(EINVAL), {"Stream map '-0:a' matches no streams."}},
    {{"-discard:v", "all", "-i", av, "-map", "0:v", out},
     AVERROR(EINVAL),
     {"Stream map '0:v' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n"}},
    {{"-i", av, "-map", "1", out}, AVERROR(EINVAL), {"Invalid input file index: 1."}},
    {{"-i", av, "-map", "0:a?x", out}, AVERROR(EINVAL), {"Trailing garbage after stream specifier: ?x"}},
    {{"-i", av, "-map", "0:v:vidx:1", out}, AVERROR(ENOSYS), {"View selection 'vidx:1' is not supported"}},
  };
  for (const auto& c : cases) {
    // The output name is last, so the argument before it is the map under test.
    SCOPED_TRACE(c.Line[c.Line.size() - 2]);
    // A failed line leaves its input open. Without this, "-map 1" could find an input left over
    // from an earlier row.
    Reset();
    TLogCapture log;
    EXPECT_EQ(Parse(c.Line), c.Result);
    std::string all = log.All();
    for (const std::string& text : c.Log) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    EXPECT_NE(all.find("Error parsing options for output file " + out + "."), std::string::npos) << all;
    EXPECT_NE(all.find("Error opening output files: "), std::string::npos) << all;
    // The options of the output fail before the output is created.
    EXPECT_EQ(task.Fnb_output_files, 0);
  }
}

// Two outputs that write one file leave only the last one's: refused, also
// with -y and whatever the second name's spelling; a device takes both.
TEST_F(TTaskWithScheduler, AFileIsWrittenByOneOutputOnly)
{
  const std::string dir = MediaFixtures::TempDir("options_one_file");
  const std::string out = dir + "/o.mkv";
  // The same path, a path with a redundant "./" and the file: prefix all name one file, so
  // comparing the typed strings would miss two of them.
  for (const std::string& second : {out, dir + "/./o.mkv", "file:" + out}) {
    SCOPED_TRACE(second);
    Reset();
    TLogCapture log;
    EXPECT_EQ(Parse({"-y", "-i", av, "-map", "0:v", "-c", "copy", out, "-map", "0:a", "-c", "copy", second}),
              AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("same as Output #0 - exiting")) << log.All();
    // The refusal carries its own reason, so no summary follows it.
    EXPECT_FALSE(log.Has("Error opening output files")) << log.All();
    EXPECT_EQ(task.Fnb_output_files, 2);   // the refused one is kept for the clean-up
  }
  // /dev/null has no extension to choose a muxer by, so -f names it.
  Reset();
  EXPECT_EQ(Parse({"-y", "-i", av, "-map", "0:v", "-c", "copy", "-f", "matroska", "/dev/null", "-map", "0:a", "-c",
                   "copy", "-f", "matroska", "/dev/null"}),
            0);
  Reset();
}

TEST_F(TTaskWithScheduler, ComplexGraphsComeFirstInCommandLineOrder)
{
  const std::string dir = MediaFixtures::TempDir("options_graphs");
  {
    // Both graphs exist before the input that fails is opened.
    TLogCapture log;
    // The second graph stands after the missing input in the line and must exist all the same,
    // because graphs are global options and are handled before any input.
    EXPECT_LT(Parse({"-filter_complex", "nullsrc=s=16x16:d=0.04[v1]", "-i", dir + "/missing.mp4", "-lavfi",
                     "anullsrc=d=0.04[a1]", dir + "/out.mkv"}),
              0);
    ASSERT_EQ(task.Fnb_filtergraphs, 2);
    EXPECT_STREQ(task.Ffiltergraphs[0]->graph_desc, "nullsrc=s=16x16:d=0.04[v1]");
    EXPECT_STREQ(task.Ffiltergraphs[1]->graph_desc, "anullsrc=d=0.04[a1]");
    // The input that failed to open is still counted.
    EXPECT_EQ(task.Fnb_input_files, 1);
    // The input's line gives the reason; no summary repeats it.
    EXPECT_TRUE(log.Has(dir + "/missing.mp4: No such file or directory")) << log.All();
    EXPECT_FALSE(log.Has("Error opening input files")) << log.All();
  }
  Reset();
  {
    // A graph that cannot be created stops everything after it.
    TLogCapture log;
    EXPECT_LT(Parse({"-filter_complex", "no_such_filter_x", "-i", av, dir + "/out.mkv"}), 0);
    // The input named after the graph was not even tried.
    EXPECT_EQ(task.Fnb_input_files, 0);
    EXPECT_TRUE(log.Has("Error : ")) << log.All();
  }
}

TEST_F(TTaskWithScheduler, AWholeLineOpensEverything)
{
  const std::string dir = MediaFixtures::TempDir("options_whole_line");
  TLogCapture log;
  // The optional subtitle map matches nothing and adds no stream, so a.mkv gets two. The graph is
  // typed among the options of b.wav but is global; what ties it to that output is the label
  // [quiet].
  ASSERT_EQ(Parse({"-i", av, "-i", wav, "-map", "0:v", "-map", "1:a", "-map", "0:s?", "-c", "copy", "-t", "1",
                   dir + "/a.mkv", "-filter_complex", "[0:a]volume=0.5[quiet]", "-map", "[quiet]", "-c:a",
                   "pcm_s16le", dir + "/b.wav"}),
            0)
      << log.All();
  ASSERT_EQ(task.Fnb_input_files, 2);
  ASSERT_EQ(task.Fnb_output_files, 2);
  EXPECT_EQ(task.Fnb_filtergraphs, 1);
  const TOutputFile* a = task.Foutput_files[0];
  ASSERT_EQ(a->nb_streams, 2);
  // Comparing pointers shows that the output stream refers to the very stream object of the input,
  // not to an equal one.
  EXPECT_EQ(a->streams[0]->ist, task.Finput_files[0]->streams[0]);
  EXPECT_EQ(a->streams[1]->ist, task.Finput_files[1]->streams[0]);
  // The -t 1 of the first output, in microseconds.
  EXPECT_EQ(a->recording_time, 1000000);
  const TOutputFile* b = task.Foutput_files[1];
  ASSERT_EQ(b->nb_streams, 1);
  EXPECT_EQ(b->streams[0]->type_, AVMEDIA_TYPE_AUDIO);
  EXPECT_FALSE(log.Has("Error ")) << log.All();
}

// The -isync stands before the second -i and so belongs to input 1. One output exists when the
// check fails, which shows that it runs after the outputs are opened.
TEST_F(TTaskWithScheduler, SyncReferencesAreCheckedOnceEverythingIsOpen)
{
  const std::string out = MediaFixtures::TempDir("options_isync") + "/out.mkv";
  const struct {
    std::vector<std::string> Line;
    const char* Log;
  } cases[] = {
    {{"-i", av, "-isync", "5", "-i", wav, "-c", "copy", out}, "-isync for input 1 references non-existent input 5."},
    {{"-copyts", "-i", av, "-isync", "0", "-i", wav, "-c", "copy", out},
     "Use of -isync requires that start_at_zero be set if copyts is set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Log);
    Reset();
    TLogCapture log;
    EXPECT_EQ(Parse(c.Line), AVERROR(EINVAL));
    EXPECT_EQ(task.Fnb_output_files, 1);
    EXPECT_TRUE(log.Has(c.Log)) << log.All();
    // This step has no name of its own, so the summary has nothing between "Error" and the colon.
    EXPECT_TRUE(log.Has("Error : Invalid argument")) << log.All();
  }
}

// Each task's global rows write that task, and its inputs are its own, while
// another task parses on another thread.
TEST(TwoTasks, ParseSideBySideAndShareNothing)
{
  const std::string av = MediaFixtures::TestAV();
  const std::string wav = MediaFixtures::TestAudioWav();
  const std::string dir = MediaFixtures::TempDir("options_two_tasks");
  // Both threads read dir through the reference, and it outlives them because they are joined
  // before the test ends. Each one counts its failures in its own variable.
  auto run = [&](const char* yesNo, const std::string& in, const std::string& map, int* failures) {
    TCustomFFmpeg task;
    // One task takes four lines in turn, so Finalize has to leave it fit for the next.
    for (int i = 0; i < 4; i++) {
      task.Fsch = sch_alloc(&task);
      std::vector<std::string> text = {yesNo, "-i", in, "-map", map, dir + "/out" + yesNo + ".mkv"};
      std::vector<char*> argv;
      for (std::string& t : text) argv.push_back(t.data());
      argv.push_back(nullptr);
      // The map names a stream the input lacks: the line fails after the input opened.
      if (ffmpeg_parse_options(&task, static_cast<int>(text.size()), argv.data(), task.Fsch) != AVERROR(EINVAL))
        (*failures)++;
      // Exactly one input with this thread's own file: one from the other task or from an earlier
      // round would change the count or the name.
      if (task.Fnb_input_files != 1 || std::string(task.Finput_files[0]->ctx->url) != in) (*failures)++;
      task.Finalize();
    }
    // Counts a failure unless exactly the flag of this task's own switch is set. It is read after
    // the last Finalize, so the flags have to survive that call.
    if (std::string(yesNo) == "-y" ? task.Fno_file_overwrite || !task.Ffile_overwrite
                                   : task.Ffile_overwrite || !task.Fno_file_overwrite)
      (*failures)++;
  };
  int failuresA = 0, failuresB = 0;
  std::thread a(run, "-y", av, "0:s", &failuresA);
  std::thread b(run, "-n", wav, "0:v", &failuresB);
  a.join();
  b.join();
  // The counters are read after both joins, so they need no lock.
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);
}

} // namespace
} // namespace Mediora
