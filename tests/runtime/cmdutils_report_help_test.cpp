// The common rows: log-level tokens, the report file, the help topics, the
// capability listings, the banner, and the small helpers beside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "CmdUtilsTestSupport.h"
#include "FileText.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxOptCommon.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace Mediora {
using namespace Mediora::Bound;
using namespace CmdTest;

void QxCmdUtils_Initialize();
void QxCmdUtils_Finalize();

namespace {

std::string GHelpTopics;

void RecordHelpDefault(TObject*, const char* topic, const char* par)
{
  GHelpTopics += std::string("[") + topic + "|" + (par ? par : "(nil)") + "]";
}

TOptionDef GCommon[COMMON_OPTION_ROWS + 1];

const TOptionDef* CommonTable()
{
  if (!GCommon[0].name) *InitCommonOptions(GCommon) = TOptionDef{};
  return GCommon;
}

struct TComponentContext {
  TDefaultOptions head;
};

class TOptions {
public:
  TOptions()
  {
    std::memset(&C, 0, sizeof C);
    C.head.av_class = get_options_context_class();
    C.head.show_help_default = RecordHelpDefault;
  }
  ~TOptions() { uninit_opts(&C); }
  int Parse(std::initializer_list<std::string> args)
  {
    TArgs a(args);
    return parse_options(&C, a.argc(), a.argv(), CommonTable(), nullptr);
  }
  TComponentContext C;
};

using TestSupport::ReadFile;

std::string ProgramName()
{
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(path.rfind('/') + 1);
}

class CommonOptions : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadLibraries(); }
};

} // namespace

TEST_F(CommonOptions, TableInvariantsHold)
{
  check_options(CommonTable());
  EXPECT_STREQ(CommonTable()[COMMON_OPTION_ROWS - 1].name, "sinks");
  EXPECT_EQ(find_option(CommonTable(), "nosuch")->name, nullptr);
  EXPECT_EQ(find_option(CommonTable(), "-help"), &CommonTable()[3]);
}

TEST_F(CommonOptions, LogLevelTokens)
{
  TQxLogWorker* w = QxLogger();
  w->SetLogFlags(3);
  w->SetLogLevel(llInfo);
  const struct {
    const char* Arg;
    int Result;
    int Flags;
    TLogLevel Level;
    const char* Shown = nullptr;   // the rejected text, for failures
  } cases[] = {
    {"debug", 0, 3, llDebug},
    {"repeat+level+verbose", 0, 2, llVerbose},   // absolute flags: repeated lines shown
    {"+time", 0, 6, llVerbose},                  // flags added, level kept
    {"-repeat+warning", 0, 7, llWarning},
    {"level", 0, 2, llWarning},
    {"loud", AVERROR(EINVAL), 2, llWarning, "loud"},
    {"level+", AVERROR(EINVAL), 2, llWarning, ""},   // a sign, then no level
    {"99", 0, 2, llTrace},
    {"-8", 0, 2, llQuiet},
  };
  for (const auto& c : cases) {
    TOptions o;
    if (c.Result == 0) {
      EXPECT_EQ(o.Parse({"-v", c.Arg}), 0) << c.Arg;
    } else {
      TLogCapture log;   // it leaves the flags' bit 0 off while it lives
      EXPECT_EQ(o.Parse({"-v", c.Arg}), c.Result) << c.Arg;
      EXPECT_TRUE(log.Has(std::string("Invalid loglevel \"") + c.Shown +
                          "\". Possible levels are numbers or:\n\"quiet\"\n\"panic\"\n"))
          << log.All();
      EXPECT_TRUE(log.Has("\"trace\"\nPossible flags are:\n\"repeat\"\n\"level\"\n\"time\"\n\"datetime\""))
          << log.All();
    }
    EXPECT_EQ(w->LogFlags(), c.Flags) << c.Arg;
    EXPECT_EQ(w->LogLevel(), c.Level) << c.Arg;
  }
  // The look-ahead finds the level before anything else is parsed.
  TArgs args{"-i", "x", "-loglevel", "error", "-v", "debug"};
  parse_loglevel(nullptr, args.argc(), args.argv(), CommonTable());
  EXPECT_EQ(w->LogLevel(), llError);
  w->SetLogFlags(3);
  w->SetLogLevel(llInfo);
}

TEST_F(CommonOptions, ReportFileLevelCommandLineAndMasking)
{
  std::string dir = MediaFixtures::TempDir("cmdutils_report");
  {
    TLogCapture log;
    FILE* f = nullptr;
    EXPECT_EQ(init_report(nullptr, "level=abc", &f), AVERROR(EINVAL));
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(log.Has("Invalid report file level")) << log.All();
  }
  TLogCapture log;
  std::string env = "colour=red:file=" + dir + "/x%%y-%p.log:level=32";
  FILE* f = nullptr;
  ASSERT_EQ(init_report(nullptr, env.c_str(), &f), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(log.Has("Unknown key 'colour' in FFREPORT")) << log.All();
  std::string path = dir + "/x%y-" + ProgramName() + ".log";
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(report_file_level(), 32);

  // An open report is handed back, whatever the new text says.
  FILE* again = nullptr;
  EXPECT_EQ(init_report(nullptr, "file=elsewhere.log", &again), 0);
  EXPECT_EQ(again, f);

  av_log(nullptr, AV_LOG_INFO, "kept at info\n");
  av_log(nullptr, AV_LOG_VERBOSE, "dropped at verbose\n");
  av_log(nullptr, AV_LOG_INFO, "Opening 'http://user:hunter2@example.invalid/a.ts' for reading\n");
  TArgs first{"-report", "-i", "in put.mp4", "-headers", "X-Token: abc", "-y", "http://u:pw@example.invalid/o.ts"};
  parse_loglevel(nullptr, first.argc(), first.argv(), CommonTable());
  TArgs second{"-report", "say \"hi\"", "$HOME`\\", "\x01\xc3\xa9"};
  parse_loglevel(nullptr, second.argc(), second.argv(), CommonTable());
  reset_report();
  EXPECT_EQ(report_file_level(), 48);

  // The libraries' lines reach the log worker again.
  av_log(nullptr, AV_LOG_ERROR, "after the report\n");
  EXPECT_TRUE(log.Has("after the report")) << log.All();
  EXPECT_FALSE(log.Has("kept at info"));

  std::string report = ReadFile(path);
  EXPECT_NE(report.find(ProgramName() + " started on "), std::string::npos) << report;
  EXPECT_NE(report.find("Report written to \"" + path + "\"\nLog level: 32\n"), std::string::npos) << report;
  EXPECT_NE(report.find("kept at info\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("dropped at verbose"), std::string::npos) << report;
  EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
  EXPECT_NE(report.find("http://user:***@example.invalid/a.ts"), std::string::npos) << report;
  EXPECT_NE(report.find("Command line:\n-report -i \"in put.mp4\" -headers \"***\" -y "
                        "\"http://u:***@example.invalid/o.ts\"\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Command line:\n-report \"say \\\"hi\\\"\" \"\\$HOME\\`\\\\\" \"\\x01\\xc3\\xa9\"\n"),
            std::string::npos)
      << report;
}

TEST_F(CommonOptions, HelpTopicsEndParsingWithoutAnError)
{
  const struct {
    const char* Topic;
    std::vector<std::string> Texts;
  } cases[] = {
    {"decoder=h264", {"Decoder h264 [H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n", "    General capabilities:",
                      "    Threading capabilities: frame and slice\n"}},
    {"encoder=pcm_s16le", {"Encoder pcm_s16le [PCM signed 16-bit little-endian]:\n",
                           "    Supported sample formats: s16\n"}},
    {"filter=scale", {"Filter scale\n  Scale the input video size and/or convert the image format.\n",
                      "    Inputs:\n       #0: default (video)\n    Outputs:\n       #0: default (video)\n",
                      "    Outputs:\n       #0: default (video)\nscale(2ref) AVOptions:\n"}},
    {"filter=nullsrc", {"    Inputs:\n        none (source filter)\n"}},
    {"muxer=mp4", {"Muxer mp4 [MP4 (MPEG-4 Part 14)]:\n", "    Common extensions: mp4.\n",
                   "    Mime type: video/mp4.\n", "    Default audio codec: aac.\n", "muxer AVOptions:"}},
    {"demuxer=matroska", {"Demuxer matroska,webm [Matroska / WebM]:\n    Common extensions: mkv,mk3d,mka,mks,webm.\n"}},
    {"bsf=h264_mp4toannexb", {"Bit stream filter h264_mp4toannexb\n    Supported codecs: h264\n"}},
    {"protocol=file", {"file AVOptions:"}},
    {"filter=nosuch", {"Unknown filter 'nosuch'.\n"}},
    {"decoder", {"No codec name specified.\n"}},
    {"decoder=nosuch", {"Codec 'nosuch' is not recognized by FFmpeg.\n"}},
    {"muxer=", {"No muxer name specified.\n"}},
    {"muxer=nosuch", {"Unknown format 'nosuch'.\n"}},
    {"bsf=nosuch", {"Unknown bit stream filter 'nosuch'.\n"}},
    {"protocol=nosuch", {"Unknown protocol 'nosuch'.\n"}},
  };
  for (const auto& c : cases) {
    TLogCapture log;
    TOptions o;
    EXPECT_EQ(o.Parse({"-h", c.Topic}), AVERROR_EXIT) << c.Topic;
    for (const std::string& text : c.Texts)
      EXPECT_TRUE(log.Has(text)) << c.Topic << " lacks " << text << "\n" << log.All();
  }

  // The whole help is one message, and the libraries' log is the worker's
  // again afterwards.
  {
    TLogCapture log;
    TOptions o;
    EXPECT_EQ(o.Parse({"-h", "filter=scale"}), AVERROR_EXIT);
    av_log(nullptr, AV_LOG_ERROR, "after the help\n");
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.All();
    EXPECT_EQ(lines[0].rfind("Filter scale\n", 0), 0u) << "one block without prefixes";
    EXPECT_NE(lines[0].find("    Outputs:\n"), std::string::npos);
    EXPECT_NE(lines[1].find("after the help"), std::string::npos);
  }

  GHelpTopics.clear();
  TOptions o;
  EXPECT_EQ(o.Parse({"-h"}), AVERROR_EXIT);
  EXPECT_EQ(o.Parse({"-?", "long"}), AVERROR_EXIT);
  EXPECT_EQ(o.Parse({"--help", "full=x"}), AVERROR_EXIT);
  EXPECT_EQ(GHelpTopics, "[|(nil)][long|(nil)][full|x]");
}

TEST_F(CommonOptions, HelpSectionsOfATable)
{
  TLogCapture log;
  show_help_options(CommonTable(), "Print help / information / capabilities:", OPT_EXIT, OPT_EXPERT);
  show_help_options(CommonTable(), "Nothing:", OPT_VIDEO, 0);
  std::string all = log.All();
  EXPECT_NE(all.find("Print help / information / capabilities:"), std::string::npos) << all;
  EXPECT_NE(all.find("-h <topic>          show help"), std::string::npos) << all;
  EXPECT_NE(all.find("-version            show version"), std::string::npos) << all;
  EXPECT_EQ(all.find("-formats"), std::string::npos) << "expert rows are rejected";
  EXPECT_EQ(all.find("Nothing:"), std::string::npos);
}

TEST_F(CommonOptions, ListingsAndTheLoadersQueries)
{
  auto text = [](int (*proc)(TStrings&), int& count) {
    TStringList list;
    count = proc(list);
    return "\n" + list.Text();
  };
  int n = 0;
  std::string formats = text(show_formats, n);
  EXPECT_GT(n, 100);
  EXPECT_NE(formats.find("\nFormats:\n D.. = Demuxing supported\n .E. = Muxing supported\n ..d = Is a device\n ---\n"),
            std::string::npos);
  size_t wav = formats.find("\n DE  wav             WAV / WAVE (Waveform Audio)\n");
  EXPECT_NE(wav, std::string::npos) << "muxer and demuxer of one name share a line";
  EXPECT_EQ(formats.find(" wav ", wav + 10), std::string::npos);
  EXPECT_LT(formats.find("\n  E  mp4 "), formats.find("\n DE  wav "));

  std::string muxers = text(show_muxers, n);
  EXPECT_NE(muxers.find("\n  E  wav "), std::string::npos);
  std::string demuxers = text(show_demuxers, n);
  EXPECT_NE(demuxers.find("\n D   wav "), std::string::npos);

  std::string codecs = text(show_codecs, n);
  EXPECT_NE(codecs.find("\n DEV.LS h264                 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10"), std::string::npos);
  EXPECT_NE(codecs.find("\n DEAI.S pcm_s16le            PCM signed 16-bit little-endian\n"), std::string::npos);
  EXPECT_LT(codecs.find(" h264 "), codecs.find(" pcm_s16le "));   // video before audio

  std::string decoders = text(show_decoders, n);
  EXPECT_NE(decoders.find("\nDecoders:\n V..... = Video\n"), std::string::npos);
  EXPECT_NE(decoders.find(" h264                 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10\n"), std::string::npos);
  std::string encoders = text(show_encoders, n);
  EXPECT_NE(encoders.find(" libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n"),
            std::string::npos);

  std::string pix = text(show_pix_fmts, n);
  EXPECT_NE(pix.find("\nIO... yuv420p                3             12      8-8-8\n"), std::string::npos);
  std::string layouts = text(show_layouts, n);
  EXPECT_NE(layouts.find("\nFL             front left\n"), std::string::npos);
  EXPECT_NE(layouts.find("\nstereo         FL+FR\n"), std::string::npos);
  EXPECT_EQ(layouts.find("USR"), std::string::npos);
  std::string samples = text(show_sample_fmts, n);
  EXPECT_EQ(n, 12);
  EXPECT_NE(samples.find("\nname   depth\nu8        8 \n"), std::string::npos) << samples;
  std::string colors = text(show_colors, n);
  EXPECT_NE(colors.find("\nname                             #RRGGBB\nAliceBlue                        #f0f8ff\n"),
            std::string::npos);
  std::string dispositions = text(show_dispositions, n);
  EXPECT_EQ(dispositions.substr(0, 9), "\ndefault\n");
  std::string protocols = text(show_protocols, n);
  EXPECT_NE(protocols.find("\nSupported file protocols:\nInput:\n"), std::string::npos);
  EXPECT_NE(protocols.find("\n  file\n"), std::string::npos);
  std::string filters = text(show_filters, n);
  EXPECT_NE(filters.find(" scale             V->V       Scale the input video size and/or convert the image format.\n"),
            std::string::npos);
  EXPECT_NE(filters.find(" nullsrc           |->V       "), std::string::npos);
  std::string bsfs = text(show_bsfs, n);
  EXPECT_NE(bsfs.find("\nh264_mp4toannexb\n"), std::string::npos);

  // A device text narrows the devices; its options must parse.
  TStringList sinks;
  EXPECT_EQ(show_sinks(sinks, "nosuchdevice"), 0);
  EXPECT_EQ(sinks.Count(), 0);
  EXPECT_EQ(show_sinks(sinks, "nosuchdevice,novalue"), AVERROR(EINVAL));

  // The loader's queries hand out the same listings.
  TStringList viaLoader, direct;
  EXPECT_EQ(QxLoader->GetFormats(viaLoader), show_formats(direct));
  EXPECT_EQ(viaLoader.Text(), direct.Text());
  TStringList pixViaLoader;
  EXPECT_GT(QxLoader->GetPixFmts(pixViaLoader), 100);

  // Shutting the unit down takes back its own hooks only: the log worker's
  // install hook stays with the loader.
  auto install = LoaderHooks.InstallAVLogCallback;
  ASSERT_NE(install, nullptr);
  QxCmdUtils_Finalize();
  EXPECT_EQ(LoaderHooks.show_formats, nullptr);
  EXPECT_EQ(LoaderHooks.show_banner, nullptr);
  EXPECT_EQ(LoaderHooks.InstallAVLogCallback, install);
  QxCmdUtils_Initialize();
  EXPECT_EQ(LoaderHooks.show_formats, &show_formats);
}

TEST_F(CommonOptions, ListRowsLogTheirListingAndExit)
{
  TLogCapture log;
  TOptions o;
  EXPECT_EQ(o.Parse({"-sample_fmts"}), AVERROR_EXIT);
  EXPECT_TRUE(log.Has("name   depth\nu8        8 \n")) << log.All();
}

TEST_F(CommonOptions, BannerAndVersionShowTheLoadedLibraries)
{
  TLogCapture log;
  show_banner();
  std::string all = log.All();
  std::string version = std::string("FFmpeg library version ") + av_version_info();
  EXPECT_NE(all.find(version + " Copyright (c) 2000-2026 the FFmpeg developers\n"), std::string::npos) << all;
  unsigned v = avcodec_version();
  char line[128];
  std::snprintf(line, sizeof line, "  libavcodec     %2u.%3u.%3u / %2u.%3u.%3u", LIBAVCODEC_VERSION_MAJOR,
                LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO, v >> 16, (v >> 8) & 255, v & 255);
  EXPECT_NE(all.find(line), std::string::npos) << all;
  EXPECT_NE(all.find("  configuration: "), std::string::npos) << all;

  TStringList lines;
  EXPECT_EQ(show_version(lines), 0);
  EXPECT_NE(lines.Text().find(version), std::string::npos);
  EXPECT_NE(lines.Text().find("  libswresample"), std::string::npos);
}

TEST_F(CommonOptions, RotationDictionaryDumpPresetsAndArrays)
{
  int32_t matrix[9];
  const struct {
    double Set;
    double Expected;
  } rotations[] = {{0, 0}, {90, 90}, {-90, 270}, {180, 180}, {45, 45}, {0.6, 1}, {-0.6, 359}};
  for (const auto& r : rotations) {
    TLogCapture log;
    av_display_rotation_set(matrix, r.Set);
    EXPECT_DOUBLE_EQ(get_rotation(matrix), r.Expected) << r.Set;
    EXPECT_EQ(log.Has("Odd rotation angle."), r.Set == 45) << r.Set;
  }
  EXPECT_EQ(get_rotation(static_cast<const int32_t*>(nullptr)), 0);

  {
    TLogCapture log;
    AVDictionary* d = nullptr;
    av_dict_set(&d, "title", "one\ntwo\rthree\x0b!", 0);
    dump_dictionary(nullptr, d, "Metadata", "  ", AV_LOG_ERROR);
    av_dict_free(&d);
    std::string all = log.All();
    EXPECT_NE(all.find("  Metadata:\n"), std::string::npos) << all;
    EXPECT_NE(all.find("    title           : one\n"), std::string::npos) << all;
    EXPECT_NE(all.find("                    : two three!\n"), std::string::npos) << all;
  }

  std::string folder = MediaFixtures::TempDir("cmdutils_presets");
  std::string own = folder + "/own.ffpreset";
  std::ofstream(own) << "crf=20\n";
  char name[1024];
  FILE* f = get_preset_file(name, sizeof name, own.c_str(), true, nullptr);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(std::string(name), own);

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string exeDir(exe, static_cast<size_t>(n));
  exeDir.resize(exeDir.rfind('/') + 1);
  std::filesystem::create_directories(exeDir + "ffpresets");
  std::string codecPreset = exeDir + "ffpresets/libx264-cmdutils_fast.ffpreset";
  std::ofstream(codecPreset) << "preset=fast\n";
  f = get_preset_file(name, sizeof name, "cmdutils_fast", false, "libx264");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(std::string(name), codecPreset);
  EXPECT_EQ(get_preset_file(name, sizeof name, "cmdutils_none", false, "libx264"), nullptr);
  EXPECT_EQ(std::string(name), exeDir + "ffpresets/libx264-cmdutils_none.ffpreset");
  std::filesystem::remove(codecPreset);

  {
    TLogCapture log;
    void* array = nullptr;
    int size = 0;
    EXPECT_EQ(grow_array(array, 1 << 20, size, 4096), AVERROR(ERANGE));
    EXPECT_TRUE(log.Has("Array too big."));
    int* ints = nullptr;
    int count = 0;
    ASSERT_EQ(GROW_ARRAY(ints, count), 0);
    ASSERT_EQ(GROW_ARRAY(ints, count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ints[0] + ints[1], 0);
    av_freep(&ints);
  }
  EXPECT_EQ(check_avoptions(nullptr), 0);
  AVDictionary* left = nullptr;
  av_dict_set(&left, "crf", "20", 0);
  av_dict_set(&left, "bogus", "1", 0);
  AVDictionary* used = nullptr;
  av_dict_set(&used, "crf", "", 0);
  remove_avoptions(left, used);
  {
    TLogCapture log;
    EXPECT_EQ(check_avoptions(left), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.Has("Option bogus not found.")) << log.All();
  }
  av_dict_free(&left);
  av_dict_free(&used);
}

// The CPU flags are parsed over the detected ones and forced, through the
// row or directly; a text that does not parse changes nothing.
TEST_F(CommonOptions, CpuFlagsAreForcedOverTheDetectedOnes)
{
  av_force_cpu_flags(-1);
  const int detected = av_get_cpu_flags();
  if (!(detected & AV_CPU_FLAG_SSE2)) GTEST_SKIP() << "the CPU has no SSE2 to take away";
  {
    TOptions o;
    EXPECT_EQ(o.Parse({"-cpuflags", "-sse2"}), 0);
    EXPECT_EQ(av_get_cpu_flags() & AV_CPU_FLAG_SSE2, 0);
  }
  EXPECT_GE(set_cpu_flags("+sse2"), 0);
  EXPECT_NE(av_get_cpu_flags() & AV_CPU_FLAG_SSE2, 0);
  const int forced = av_get_cpu_flags();
  EXPECT_LT(set_cpu_flags("no-such-flag"), 0);
  {
    TLogCapture log;
    TOptions o;
    EXPECT_LT(o.Parse({"-cpuflags", "no-such-flag"}), 0);
    EXPECT_TRUE(log.Has("Failed to parse cpu caps with argument no-such-flag.")) << log.All();
  }
  EXPECT_EQ(av_get_cpu_flags(), forced);
  av_force_cpu_flags(-1);
}

} // namespace Mediora
