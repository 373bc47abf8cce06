// Output set-up of parsed tasks (nothing is converted): which streams an
// output gets (automatic choice and maps, compared with the reference tool),
// the refusals and their texts, time options, metadata, chapters,
// dispositions, programs, tags, stream copy under hooks, the pack's own
// formats and what happens to the file an output opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "LibraryLog.h"
#include "MuxTestSupport.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "TaskTestSupport.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace MuxTest;
namespace fs = std::filesystem;

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

std::string Tmp(const std::string& name) { return TmpFile("mux-setup", name); }

// ---- Which streams an output gets -----------------------------------------------------

struct TMapCase {
  const char* Name;
  std::vector<std::string> (*Inputs)();
  TArgs Options;          // between the inputs and the output
  const char* Extension;
  std::vector<std::string> Layout;   // of the output, stream by stream
};
void PrintTo(const TMapCase& c, std::ostream* os) { *os << c.Name; }

std::vector<std::string> Both() { return {Input720(), Input1080()}; }
std::vector<std::string> Small() { return {Input720()}; }
std::vector<std::string> Large() { return {Input1080()}; }
std::vector<std::string> Cover() { return {InputCover()}; }
std::vector<std::string> Rich() { return {InputRich()}; }

TArgs InputArgs(const TMapCase& c)
{
  TArgs args;
  for (const std::string& in : c.Inputs()) args.insert(args.end(), {"-i", in});
  return args;
}

class StreamChoice : public ::testing::TestWithParam<TMapCase> {};

// The layout of the sources chosen by our parse equals the layout of the
// reference tool's output for the same command.
TEST_P(StreamChoice, SourcesMatchTheReferenceTool)
{
  const TMapCase& c = GetParam();
  const TArgs args = Concat(InputArgs(c), c.Options);
  const std::string ours = Tmp(std::string("ours-") + c.Name + c.Extension);
  const std::string ref = Tmp(std::string("ref-") + c.Name + c.Extension);

  TParsed p = Parse(Concat(args, {ours}));
  ASSERT_EQ(p.Result, 0) << p.Task->LastErrMsg() << p.Dump();
  std::vector<std::string> layout;
  TOutputFile* of = OutputFile(p.Task.get(), 0);
  for (int i = 0; i < of->nb_streams; i++) {
    TOutputStream* ost = OutputStream(p.Task.get(), 0, i);
    ASSERT_NE(ost->ist, nullptr);
    layout.push_back(LayoutLine(ost->ist->st->codecpar));
  }
  EXPECT_EQ(layout, c.Layout);

  std::string out;
  ASSERT_EQ(RunReference(Concat(args, {ref}), &out), 0) << out;
  std::vector<std::string> ref_layout = ProbeLines(ref, "stream=codec_type,width,height,channels");
  for (std::string& line : ref_layout)
    for (size_t at; (at = line.find(",N/A")) != std::string::npos;) line.erase(at, 4);
  // An MP3 reads its cover picture back before the audio.
  if (std::string(c.Extension) == ".mp3") std::sort(ref_layout.begin(), ref_layout.end());
  std::vector<std::string> sorted = layout;
  if (std::string(c.Extension) == ".mp3") std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, ref_layout);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, StreamChoice,
    ::testing::Values(
        // The default bonus decides only between streams of one file.
        TMapCase{"LargestVideoMostChannels", Both, {"-c", "copy"}, ".mkv", {"video,1920,1080", "audio,2"}},
        TMapCase{"ExplicitOrder", Both, {"-map", "0:v", "-map", "1:a", "-c", "copy"}, ".mkv",
                 {"video,1280,720", "audio,2"}},
        TMapCase{"NegativeMap", Large, {"-map", "0", "-map", "-0:a", "-c", "copy"}, ".mkv", {"video,1920,1080"}},
        TMapCase{"OptionalMissingSubtitles", Small, {"-map", "0:v", "-map", "0:s?", "-c", "copy"}, ".mkv",
                 {"video,1280,720"}},
        TMapCase{"VideoDisabled", Both, {"-vn", "-c", "copy"}, ".mkv", {"audio,2"}},
        TMapCase{"SubtitlesAndDataStayMapped", Rich, {"-c", "copy"}, ".mkv",
                 {"video,320,240", "audio,1", "subtitle"}},
        TMapCase{"Mp3WithoutCoverTakesNoVideo", Small, {}, ".mp3", {"audio,1"}},
        TMapCase{"Mp3TakesTheCover", Cover, {"-c", "copy"}, ".mp3", {"video,64,64", "audio,1"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Refusals ----------------------------------------------------------------------------

struct TRefusal {
  const char* Name;
  TArgs Options;      // after the input
  const char* Text;   // a line the parse logs
};
void PrintTo(const TRefusal& c, std::ostream* os) { *os << c.Name; }

class Refusal : public ::testing::TestWithParam<TRefusal> {};

TEST_P(Refusal, FailsWithItsText)
{
  const TRefusal& c = GetParam();
  const TArgs args{"-i", Input720()};
  TParsed p = Parse(Concat(Concat(args, c.Options), {Tmp(std::string("refused-") + c.Name + ".mkv")}));
  EXPECT_LT(p.Result, 0);
  EXPECT_TRUE(p.Logged(c.Text)) << p.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Refusal,
    ::testing::Values(
        TRefusal{"UnknownLabel",
                 {"-map", "[nolabel]"},
                 "Output with label 'nolabel' does not exist in any defined filter graph, or was already used "
                 "elsewhere.\n"},
        TRefusal{"NoStreams", {"-vn", "-an", "-sn", "-dn"}, "Output file does not contain any stream\n"},
        TRefusal{"FilterWithCopy",
                 {"-c:v", "copy", "-vf", "null"},
                 "Filtergraph 'null' was specified, but codec copy was selected. Filtering and streamcopy cannot "
                 "be used together.\n"},
        TRefusal{"ToBeforeSs", {"-ss", "5", "-to", "3"}, "-to value smaller than -ss; aborting.\n"},
        TRefusal{"StreamGroup",
                 {"-stream_group", "type=iamf_audio_element:st=1"},
                 "Stream groups are not supported: the loaded libavformat " AV_STRINGIFY(
                     LIBAVFORMAT_VERSION_MAJOR) "." AV_STRINGIFY(LIBAVFORMAT_VERSION_MINOR) " has no stream groups\n"},
        TRefusal{
            "StreamGroupWithoutType", {"-stream_group", "st=1"}, "No type specified for Stream Group in \"st=1\"\n"},
        TRefusal{"StreamGroupBadType", {"-stream_group", "type=tiles:st=0"}, "Invalid group type \"tiles\"\n"},
        TRefusal{"PreOnlyDirective",
                 {"-stats_enc_post", "x.log", "-stats_enc_post_fmt", "{samp}"},
                 "Format directive \"samp\" may only be used pre-encoding\n"},
        TRefusal{"PostOnlyDirective",
                 {"-stats_enc_pre", "x.log", "-stats_enc_pre_fmt", "{dts}"},
                 "Format directive \"dts\" may only be used post-encoding\n"},
        TRefusal{"MissingBrace",
                 {"-stats_enc_pre", "x.log", "-stats_enc_pre_fmt", "a {n"},
                 "Missing closing brace in: a {n\n"},
        TRefusal{"EmptyDirective",
                 {"-stats_enc_pre", "x.log", "-stats_enc_pre_fmt", "{}"},
                 "Empty formatting directive in: {}\n"},
        TRefusal{"UnknownDirective",
                 {"-stats_enc_pre", "x.log", "-stats_enc_pre_fmt", "{zz}"},
                 "Invalid format directive: zz\n"},
        TRefusal{"MetadataWithoutEquals", {"-metadata", "title"}, "No '=' character in metadata string title.\n"},
        TRefusal{"MetadataType", {"-metadata:x", "a=b"}, "Invalid metadata type x.\n"},
        TRefusal{"ProgramKey", {"-program", "foo=1"}, "Unknown program key foo.\n"},
        TRefusal{"TimeBase", {"-time_base:v", "0"}, "Invalid time base: 0\n"},
        TRefusal{"Aspect", {"-aspect", "0"}, "Invalid aspect ratio: 0\n"},
        TRefusal{"RateWithVfr",
                 {"-c:v", "mpeg4", "-r", "25", "-fps_mode", "vfr"},
                 "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n"},
        TRefusal{"AttachmentSize",
                 {"-c", "copy", "-attach", "/dev/null"},
                 "Could not get size of the attachment /dev/null.\n"},
        TRefusal{"StreamId", {"-streamid", "0:x"}, "Invalid stream id: x\n"},
        TRefusal{"RcOverride", {"-c:v", "mpeg4", "-rc_override", "1,2"}, "error parsing rc_override\n"},
        TRefusal{
            "Matrix", {"-c:v", "mpeg4", "-intra_matrix", "1,2,3"}, "Syntax error in matrix \"1,2,3\" at coeff 2\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Times -----------------------------------------------------------------------------------

TEST(OutputTimes, DurationWinsOverEndAndTheLongestOutputIsTheTotal)
{
  TParsed p = Parse({"-i", Input720(), "-t", "5", "-to", "20", Tmp("t5.mkv"), "-t", "9", Tmp("t9.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  EXPECT_TRUE(p.Logged("-t and -to cannot be used together; using -t.\n"));
  EXPECT_EQ(OutputFile(p.Task.get(), 0)->recording_time, 5000000);
  EXPECT_EQ(OutputFile(p.Task.get(), 1)->recording_time, 9000000);
  EXPECT_EQ(OutputContext(p.Task.get(), 1)->duration, 9000000);
  EXPECT_EQ(p.Task->OutputDuration(), 9000000);
}

TEST(OutputTimes, EndTimeBecomesADurationFromTheStart)
{
  TParsed p = Parse({"-i", Input720(), "-ss", "0.2", "-to", "0.7", Tmp("to.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  EXPECT_EQ(OutputFile(p.Task.get(), 0)->start_time, 200000);
  EXPECT_EQ(OutputFile(p.Task.get(), 0)->recording_time, 500000);
}

// ---- Metadata, chapters, dispositions, programs ------------------------------------------------

std::string Tag(const AVDictionary* m, const char* key)
{
  const AVDictionaryEntry* e = av_dict_get(m, key, nullptr, 0);
  return e ? e->value : "<none>";
}

TEST(OutputMetadata, SpecifiersSetAndEmptyValuesDelete)
{
  TParsed p = Parse({"-i", Input720(), "-c", "copy", "-metadata", "artist=Someone", "-metadata:s:a", "language=eng",
                     "-metadata:s:v", "comment=", Tmp("meta.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  AVFormatContext* oc = OutputContext(p.Task.get(), 0);
  EXPECT_EQ(Tag(oc->metadata, "artist"), "Someone");
  EXPECT_EQ(Tag(oc->metadata, "title"), "Seven Twenty") << "the first input's global metadata is copied";
  EXPECT_EQ(Tag(oc->streams[1]->metadata, "language"), "eng");
  EXPECT_EQ(Tag(oc->streams[0]->metadata, "comment"), "<none>") << "the copied tag was deleted";
}

TEST(OutputMetadata, MapFromNoInputSwitchesGlobalCopyingOff)
{
  TParsed p = Parse({"-i", Input720(), "-c", "copy", "-map_metadata", "-1", Tmp("nometa.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  AVFormatContext* oc = OutputContext(p.Task.get(), 0);
  EXPECT_EQ(Tag(oc->metadata, "title"), "<none>");
}

TEST(OutputMetadata, ChaptersAreCopiedUnlessSwitchedOffAndShiftedByTheStart)
{
  TParsed all = Parse({"-i", InputRich(), "-c", "copy", Tmp("chapters.mkv")});
  ASSERT_EQ(all.Result, 0) << all.Dump();
  AVFormatContext* oc = OutputContext(all.Task.get(), 0);
  ASSERT_EQ(oc->nb_chapters, 3u);
  EXPECT_EQ(Tag(oc->chapters[1]->metadata, "title"), "Chapter 2");

  TParsed none = Parse({"-i", InputRich(), "-c", "copy", "-map_chapters", "-1", Tmp("nochapters.mkv")});
  ASSERT_EQ(none.Result, 0) << none.Dump();
  EXPECT_EQ(OutputContext(none.Task.get(), 0)->nb_chapters, 0u);

  // From 0.7 s on: the first chapter (0..0.6 s) is gone, the second starts
  // at 0 and ends 0.5 s in.
  TParsed later = Parse({"-i", InputRich(), "-c:v", "mpeg4", "-an", "-sn", "-ss", "0.7", Tmp("laterchapters.mkv")});
  ASSERT_EQ(later.Result, 0) << later.Dump();
  AVFormatContext* lc = OutputContext(later.Task.get(), 0);
  ASSERT_EQ(lc->nb_chapters, 2u);
  EXPECT_EQ(lc->chapters[0]->start, 0);
  EXPECT_EQ(av_rescale_q(lc->chapters[0]->end, lc->chapters[0]->time_base, AVRational{1, 1000}), 500);
}

TEST(OutputDispositions, FirstOfSeveralBecomesDefaultUnlessGivenByHand)
{
  TParsed automatic = Parse({"-i", InputRich(), "-map", "0", "-c", "copy", Tmp("disp-auto.mkv")});
  ASSERT_EQ(automatic.Result, 0) << automatic.Dump();
  AVFormatContext* oc = OutputContext(automatic.Task.get(), 0);
  EXPECT_TRUE(oc->streams[1]->disposition & AV_DISPOSITION_DEFAULT);
  EXPECT_FALSE(oc->streams[2]->disposition & AV_DISPOSITION_DEFAULT);

  TParsed manual = Parse({"-i", InputRich(), "-map", "0", "-c", "copy", "-disposition:a:1", "default+forced",
                          Tmp("disp-manual.mkv")});
  ASSERT_EQ(manual.Result, 0) << manual.Dump();
  AVFormatContext* mc = OutputContext(manual.Task.get(), 0);
  EXPECT_FALSE(mc->streams[1]->disposition & AV_DISPOSITION_DEFAULT);
  EXPECT_EQ(mc->streams[2]->disposition, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED);
}

TEST(OutputPrograms, NumberedInOrderWithTitlesAndStreams)
{
  TParsed p = Parse({"-i", Input720(), "-c", "copy", "-program", "title=First:st=0", "-program", "st=1", "-program",
                     "program_num=7:st=0:st=1", Tmp("programs.ts")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  AVFormatContext* oc = OutputContext(p.Task.get(), 0);
  ASSERT_EQ(oc->nb_programs, 3u);
  EXPECT_EQ(oc->programs[0]->id, 1);
  EXPECT_EQ(Tag(oc->programs[0]->metadata, "title"), "First");
  ASSERT_EQ(oc->programs[0]->nb_stream_indexes, 1u);
  EXPECT_EQ(oc->programs[0]->stream_index[0], 0u);
  EXPECT_EQ(oc->programs[1]->id, 2);
  EXPECT_EQ(oc->programs[1]->stream_index[0], 1u);
  EXPECT_EQ(oc->programs[2]->id, 7);
  EXPECT_EQ(oc->programs[2]->nb_stream_indexes, 2u);
}

// ---- Streams ----------------------------------------------------------------------------------

struct TTagCase {
  const char* Tag;
  uint32_t Expected;
};
void PrintTo(const TTagCase& c, std::ostream* os) { *os << c.Tag; }

class CodecTag : public ::testing::TestWithParam<TTagCase> {};

TEST_P(CodecTag, TextOrNumber)
{
  TParsed p = Parse({"-i", Input720(), "-map", "0:v", "-c", "copy", "-tag:v", GetParam().Tag, Tmp("tag.avi")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  EXPECT_EQ(OutputContext(p.Task.get(), 0)->streams[0]->codecpar->codec_tag, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Tags, CodecTag,
                         ::testing::Values(TTagCase{"xvid", MKTAG('x', 'v', 'i', 'd')},
                                           TTagCase{"DX50extra", MKTAG('D', 'X', '5', '0')},
                                           TTagCase{"DX", MKTAG('D', 'X', 0, 0)},
                                           TTagCase{"0x30355844", MKTAG('D', 'X', '5', '0')}));

TEST(OutputStreams, EncoderTagNamesTheLoadedLibraryUnlessBitexact)
{
  const unsigned v = avcodec_version();
  const std::string ident =
      "Lavc" + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
  TParsed p = Parse({"-i", Input720(), "-c:v", "mpeg4", "-c:a", "copy", Tmp("enc.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  AVFormatContext* oc = OutputContext(p.Task.get(), 0);
  EXPECT_EQ(Tag(oc->streams[0]->metadata, "encoder"), ident + " mpeg4");

  TParsed b = Parse({"-i", Input720(), "-an", "-c:v", "mpeg4", "-fflags", "+bitexact", Tmp("enc-bitexact.mkv")});
  ASSERT_EQ(b.Result, 0) << b.Dump();
  EXPECT_EQ(Tag(OutputContext(b.Task.get(), 0)->streams[0]->metadata, "encoder"), "Lavc mpeg4");
}

TEST(OutputStreams, LogNamesFollowFileTypeAndEncoder)
{
  TParsed p = Parse({"-i", Input720(), "-c:v", "mpeg4", "-c:a", "copy", Tmp("names.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  EXPECT_STREQ(mux_from_of(OutputFile(p.Task.get(), 0))->log_name, "out#0/matroska");
  EXPECT_STREQ(ms_from_ost(OutputStream(p.Task.get(), 0, 0))->log_name, "vost#0:0/mpeg4");
  EXPECT_STREQ(ms_from_ost(OutputStream(p.Task.get(), 0, 1))->log_name, "aost#0:1/copy");
}

TEST(OutputStreams, TwoPassLogFilesAreNumberedAcrossOutputs)
{
  const std::string prefix = Tmp("pass");
  TParsed p = Parse({"-i", Input720(), "-an", "-c:v", "mpeg4", "-pass", "1", "-passlogfile", prefix,
                     Tmp("pass-a.mkv"), "-an", "-c:v", "mpeg4", "-pass", "1", "-passlogfile", prefix,
                     Tmp("pass-b.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  EXPECT_TRUE(fs::exists(prefix + "-0.log"));
  EXPECT_TRUE(fs::exists(prefix + "-1.log"));
  EXPECT_NE(OutputStream(p.Task.get(), 1, 0)->logfile2pass, nullptr);
}

TEST(OutputStreams, StatisticsFilesAreSharedByPath)
{
  const std::string stats = Tmp("shared-stats.log");
  TParsed p = Parse({"-i", Input720(), "-c:v", "mpeg4", "-c:a", "aac", "-stats_enc_post", stats, Tmp("stats.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  EXPECT_EQ(p.Task->Fnb_enc_stats_files, 1);
  EXPECT_EQ(OutputStream(p.Task.get(), 0, 0)->enc_stats_post.io, OutputStream(p.Task.get(), 0, 1)->enc_stats_post.io);
}

TEST(OutputStreams, ShortestWithACopiedStreamQueuesPacketsAtTheMuxer)
{
  TParsed p = Parse({"-i", InputRich(), "-map", "0:v", "-map", "0:s", "-c:v", "mpeg4", "-c:s", "copy", "-shortest",
                     Tmp("shortest.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  EXPECT_NE(mux_from_of(OutputFile(p.Task.get(), 0))->sq_mux, nullptr);

  TParsed plain = Parse({"-i", InputRich(), "-map", "0:v", "-c:v", "mpeg4", Tmp("notshortest.mkv")});
  ASSERT_EQ(plain.Result, 0) << plain.Dump();
  EXPECT_EQ(mux_from_of(OutputFile(plain.Task.get(), 0))->sq_mux, nullptr);
}

TEST(OutputStreams, AttachmentTagsNameTheFileWithoutFolders)
{
  const std::string dir = Tmp("fonts");
  fs::create_directories(dir);
  std::ofstream(dir + "/b.otf") << "font data";
  TParsed p = Parse({"-i", Input720(), "-c", "copy", "-attach", dir + "/b.otf", "-metadata:s:t", "mimetype=font/otf",
                     Tmp("attach.mkv")});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  AVStream* st = OutputContext(p.Task.get(), 0)->streams[2];
  EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  EXPECT_EQ(Tag(st->metadata, "filename"), "b.otf");
  EXPECT_EQ(st->codecpar->extradata_size, 9);
}

// ---- Stream copy under hooks ----------------------------------------------------------------------

struct THookCase {
  const char* Name;
  void (*Prepare)(TCustomFFmpeg&);
  TArgs Options;
  const char* Text;   // nil: accepted
};
void PrintTo(const THookCase& c, std::ostream* os) { *os << c.Name; }

void NoHooks(TCustomFFmpeg&) {}
void FrameHook(TCustomFFmpeg& t) { t.SetOnInputFrameHook(TQxFrameHookEvent([](auto...) {})); }
void AudioHook(TCustomFFmpeg& t) { t.SetOnOutputAudioHook(TQxAudioHookEvent([](auto...) {})); }
void VideoHook(TCustomFFmpeg& t) { t.SetOnOutputVideoHook(TQxVideoHookEvent([](auto...) {})); }
void PreviewAudio(TCustomFFmpeg& t) { t.SetPreviewAudio(true); }
void Preview(TCustomFFmpeg& t) { t.FPostHooks = TPostHooks{TPostHook::phBitmap}; }

class CopyUnderHooks : public ::testing::TestWithParam<THookCase> {};

TEST_P(CopyUnderHooks, RefusedWhereFramesAreNeeded)
{
  const THookCase& c = GetParam();
  TParsed p = Parse(Concat(Concat({"-i", Input720()}, c.Options), {Tmp(std::string("hooks-") + c.Name + ".mkv")}),
                    c.Prepare);
  if (!c.Text) {
    EXPECT_EQ(p.Result, 0) << p.Dump();
    return;
  }
  EXPECT_LT(p.Result, 0);
  EXPECT_TRUE(p.Logged(c.Text)) << p.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, CopyUnderHooks,
    ::testing::Values(
        THookCase{"FrameHookVideoCopy", FrameHook, {"-c:v", "copy", "-an"},
                  "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)\n"},
        THookCase{"VideoHookVideoCopy", VideoHook, {"-c:v", "copy", "-an"},
                  "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n"},
        THookCase{"PreviewVideoCopy", Preview, {"-c:v", "copy", "-an"},
                  "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)\n"},
        THookCase{"AudioHookAudioCopy", AudioHook, {"-c:a", "copy", "-vn"},
                  "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)\n"},
        THookCase{"PreviewAudioCopy", PreviewAudio, {"-c:a", "copy", "-vn"},
                  "-acodec/-c:audio copy and PreviewAudio are incompatible (frames are not decoded)\n"},
        THookCase{"AudioHookVideoCopy", AudioHook, {"-c:v", "copy", "-an"}, nullptr},
        THookCase{"NoHooks", NoHooks, {"-c", "copy"}, nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Formats and sinks ---------------------------------------------------------------------------

// A pack format named like a library muxer that writes nothing.
TEST(OutputFormats, PackFormatWinsOverTheLibrarysOfTheSameName)
{
  static AVOutputFormat own = *av_guess_format("null", nullptr, nullptr);
  own.name = "smjpeg";
  RegisterOutputFormat(&own);
  const std::string url = Tmp("own-format.out");
  TParsed p = Parse({"-i", Input720(), "-c", "copy", "-f", "smjpeg", url});
  ASSERT_EQ(p.Result, 0) << p.Dump();
  AVFormatContext* oc = OutputContext(p.Task.get(), 0);
  EXPECT_EQ(oc->oformat, &own);
  EXPECT_EQ(oc->av_class, GetCustomFormatContextClass());
  EXPECT_STREQ(mux_from_of(OutputFile(p.Task.get(), 0))->log_name, "out#0/smjpeg");
  EXPECT_FALSE(fs::exists(url)) << "a format without a file opens nothing";
}

TEST(OutputSinks, AFileThisTaskCreatedAndLeftEmptyIsRemovedOnlyThen)
{
  const std::string created = Tmp("created.mkv");
  const std::string existing = Tmp("existing.mkv");
  std::ofstream(existing) << "";
  {
    TParsed p = Parse({"-y", "-i", Input720(), "-c", "copy", created, "-c", "copy", existing});
    ASSERT_EQ(p.Result, 0) << p.Dump();
    EXPECT_TRUE(fs::exists(created));
  }
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(fs::exists(existing)) << "a file that was there before stays";
}

// A password in an output URL that cannot be opened: neither the muxer's own
// error line nor anything the pack logs, up to debug level, shows it.
TEST(OutputSinks, CredentialsOfAnOutputUrlStayOutOfTheLog)
{
  const TArgs args{"-loglevel", "debug", "-y", "-i", Input720(), "-c", "copy", "-f", "matroska",
                   "ftp://alice:hunter2@127.0.0.1:1/out.mkv"};
  TParsed p = Parse(args);
  EXPECT_LT(p.Result, 0);
  EXPECT_TRUE(p.Logged("Error opening output ftp://alice:***@127.0.0.1:1/out.mkv: Connection refused\n"))
      << p.Dump();

  TaskTest::TPackLog pack;
  const TLogLevel level = QxLogger()->LogLevel();
  QxLogger()->SetLogLevel(llDebug);
  QxLogger()->InstallAVLogCallback();
  TCustomFFmpeg task;
  EXPECT_LT(task.ParseOptions(Join(args)), 0);
  QxLogger()->SetLogLevel(level);
  const auto lines = pack.Take();
  for (const auto& line : lines) EXPECT_EQ(line.Text.find("hunter2"), std::string::npos) << line.Text;
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const auto& l) { return l.Text.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("Error opening output ftp://alice:***@127.0.0.1:1/out.mkv"), 1);
  EXPECT_EQ(count("Opening an output file: ftp://alice:***@127.0.0.1:1/out.mkv"), 1);
}

TEST(OutputSinks, OverwriteRules)
{
  const std::string input = Input720();
  const std::string existing = Tmp("keep.mkv");
  std::ofstream(existing) << "precious";
  TParsed no = Parse({"-n", "-i", input, "-c", "copy", existing});
  EXPECT_LT(no.Result, 0);
  TParsed both = Parse({"-y", "-n", "-i", input, "-c", "copy", Tmp("both.mkv")});
  EXPECT_LT(both.Result, 0);
  const fs::path in(input);
  const std::string respelled = in.parent_path().string() + "/./../" + in.parent_path().filename().string() + "/" +
                                in.filename().string();
  TParsed same = Parse({"-y", "-i", input, "-c", "copy", respelled});
  EXPECT_LT(same.Result, 0);
  std::ifstream kept(existing);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "precious");
  EXPECT_GT(fs::file_size(input), 0u);
}

} // namespace
} // namespace Mediora
