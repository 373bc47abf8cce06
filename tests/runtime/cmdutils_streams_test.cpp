// Stream specifiers against real files: a Matroska file with two video, two
// audio, one subtitle stream and a cover picture, tagged and with
// dispositions, and a transport stream with two programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "CmdUtilsTestSupport.h"
#include "MediaFixtures.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace CmdTest;

namespace {

// Makes two small media files, opens them and compares what stream specifiers select, reject or
// leave over with fixed expectations. The fixture functions return a path, TInput opens it, and
// Matches turns one specifier into a comma-separated index list that a table can hold as text. The
// indexes in the tables follow from the order of the -map arguments, so reordering those
// invalidates the expectations. The libraries are loaded once, before the first test of the suite.
// A specifier that parsed successfully is released with stream_specifier_uninit before its struct
// is used again.
std::string SubtitleFile()
{
  // Written under a name of this process and renamed, so a reader in another
  // test process never sees it half-written.
  std::string path = MediaFixtures::MediaDir() + "/spec_subs.srt";
  std::string tmp = path + "." + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "w");
  std::fputs("1\n00:00:00,000 --> 00:00:00,500\nHello\n\n", f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

// The -map order makes the video streams 0 and 1, the audio streams 2 and 3 and the subtitle 4.
// The attached PNG comes back from the demuxer as a sixth stream, 5, of type video.
std::string MatroskaFixture()
{
  std::string cover =
      MediaFixtures::Make("specifier_cover.png", {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"});
  std::string subs = SubtitleFile();
  // The tags and dispositions are spread so that the filters give different answers: eng is on 2
  // and 4, fre on 3, default on 0 and 3, forced on 3 alone. The explicit "0" dispositions clear
  // flags that the muxing tool might otherwise set by itself.
  return MediaFixtures::Make(
      "specifier_streams.mkv",
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
       "testsrc2=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
       "sine=frequency=880:duration=1", "-i", subs, "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-map", "4",
       "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-c:s", "srt", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
       "language=fre", "-metadata:s:s:0", "language=eng", "-disposition:v:0", "default", "-disposition:v:1", "0",
       "-disposition:a:0", "0", "-disposition:a:1", "default+forced", "-disposition:s:0", "0", "-attach", cover,
       "-metadata:s:t:0", "mimetype=image/png"});
}

// Program 7 gets streams 0 and 2, program 9 gets 1 and 3, so each holds one video and one audio
// stream.
std::string TransportFixture()
{
  return MediaFixtures::Make(
      "specifier_programs.ts",
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
       "testsrc2=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
       "sine=frequency=880:duration=1", "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "mpeg2video",
       "-c:a", "mp2", "-program", "title=P1:program_num=7:st=0:st=2", "-program",
       "title=P2:program_num=9:st=1:st=3"});
}

// Owns the format context for its lifetime. Result must be checked before Matches is called,
// because Matches reads Ctx, which stays null when opening fails.
class TInput {
public:
  TInput(const std::string& path, bool probe)
  {
    Result = avformat_open_input(&Ctx, path.c_str(), nullptr, nullptr);
    // Probing is skipped after a failed open, so Result keeps the first error.
    if (Result >= 0 && probe) Result = avformat_find_stream_info(Ctx, nullptr);
  }
  // A failed open leaves Ctx null, which avformat_close_input accepts.
  ~TInput() { avformat_close_input(&Ctx); }

  // The indexes of the streams that the specifier matches.
  std::string Matches(const char* spec)
  {
    TStreamSpecifier ss;
    int ret = stream_specifier_parse(&ss, spec, false, nullptr);
    // A parse error becomes text, so a comparison with an index list fails with a readable
    // message.
    if (ret < 0) return "error " + print_error(ret);
    std::string list;
    // Streams are tried in file order, which keeps the list ascending: "v" on the Matroska file
    // gives "0,1,5".
    for (unsigned i = 0; i < Ctx->nb_streams; i++)
      if (stream_specifier_match(&ss, Ctx, Ctx->streams[i], nullptr))
        list += (list.empty() ? "" : ",") + std::to_string(i);
    stream_specifier_uninit(&ss);
    return list;
  }

  AVFormatContext* Ctx = nullptr;
  int Result = 0;
};

class StreamSpecifiers : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadLibraries(); }
};

} // namespace

TEST_F(StreamSpecifiers, MatchStreamsOfATaggedFile)
{
  std::string path = MatroskaFixture();
  ASSERT_FALSE(path.empty());
  TInput in(path, true);
  ASSERT_GE(in.Result, 0) << print_error(in.Result);
  // Every row of the table relies on this count, so a different layout stops the test here.
  ASSERT_EQ(in.Ctx->nb_streams, 6u);

  // A number after a type counts within that type: "a:1" is the second audio stream, index 3, and
  // "V:2" finds nothing because V counts just 0 and 1. A metadata key without a value matches
  // whatever its value is, and a value must match whole, so "en" does not find "eng". Dispositions
  // joined by + must all be set.
  const struct {
    const char* Spec;
    const char* Streams;
  } cases[] = {
    {"", "0,1,2,3,4,5"},
    {"v", "0,1,5"},              // the cover picture is a video stream
    {"V", "0,1"},                // ... which V leaves out
    {"v:1", "1"},
    {"V:2", ""},
    {"a:0", "2"},
    {"a:1", "3"},
    {"s", "4"},
    {"t", ""},
    {"3", "3"},
    {"0x4", "4"},                // an index in any C base
    {"m:language:eng", "2,4"},
    {"m:language", "2,3,4"},
    {"a:m:language:fre", "3"},
    {"m:language:en", ""},
    {"disp:default", "0,3"},
    {"disp:default+forced", "3"},
    {"a:disp:default", "3"},
    {"u", "0,1,2,3,4,5"},
    {"#1", ""},                  // no stream carries ID 1
  };
  for (const auto& c : cases) EXPECT_EQ(in.Matches(c.Spec), c.Streams) << "spec " << c.Spec;

  // The one-call form has three outcomes: 1 for a match, 0 for none, and a negative error for a
  // specifier that does not parse.
  EXPECT_EQ(check_stream_specifier(in.Ctx, in.Ctx->streams[3], "a:1"), 1);
  EXPECT_EQ(check_stream_specifier(in.Ctx, in.Ctx->streams[2], "a:1"), 0);
  EXPECT_EQ(check_stream_specifier(in.Ctx, in.Ctx->streams[2], "a:a"), AVERROR(EINVAL));
}

TEST_F(StreamSpecifiers, ProgramsIdsAndUsableStreams)
{
  std::string path = TransportFixture();
  ASSERT_FALSE(path.empty());
  {
    TInput in(path, true);
    ASSERT_GE(in.Result, 0) << print_error(in.Result);
    ASSERT_EQ(in.Ctx->nb_streams, 4u);
    ASSERT_EQ(in.Ctx->nb_programs, 2u);
    // The indexes are read from the demuxed programs, relying on program 9 being second and on
    // video preceding audio within a program.
    int videoB = in.Ctx->programs[1]->stream_index[0];
    int audioB = in.Ctx->programs[1]->stream_index[1];
    int audioA = in.Ctx->programs[0]->stream_index[1];
    EXPECT_EQ(in.Matches("p:9:a"), std::to_string(audioB));
    EXPECT_EQ(in.Matches("p:7:a"), std::to_string(audioA));
    // After a program, a bare number counts inside that program: 0 is its first stream, not stream
    // 0 of the file.
    EXPECT_EQ(in.Matches("p:9:0"), std::to_string(videoB));
    EXPECT_EQ(in.Matches("p:9:v:1"), "");
    // "#" and "i:" are two spellings of the same lookup by stream ID, here in decimal.
    std::string id = std::to_string(in.Ctx->streams[videoB]->id);
    EXPECT_EQ(in.Matches(("#" + id).c_str()), std::to_string(videoB));
    EXPECT_EQ(in.Matches(("i:" + id).c_str()), std::to_string(videoB));

    TLogCapture log;
    TStreamSpecifier ss;
    // Parsing succeeds because the text is valid; whether program 3 exists shows when a file is
    // matched.
    ASSERT_EQ(stream_specifier_parse(&ss, "p:3", false, nullptr), 0);
    EXPECT_EQ(stream_specifier_match(&ss, in.Ctx, in.Ctx->streams[0], nullptr), 0);
    EXPECT_EQ(stream_specifier_match(&ss, in.Ctx, in.Ctx->streams[1], nullptr), 0);
    stream_specifier_uninit(&ss);
    std::string all = log.All();
    const std::string warning = "No program with ID 3 exists, stream specifier can never match";
    ASSERT_NE(all.find(warning), std::string::npos) << all;
    // The second search starts one character after the first hit, so it succeeds only if the
    // warning was logged twice, once for each match call.
    EXPECT_NE(all.find(warning, all.find(warning) + 1), std::string::npos) << "warned on every match";
  }
  {
    // Before the streams are probed their parameters are incomplete.
    TInput raw(path, false);
    ASSERT_GE(raw.Result, 0);
    std::string unprobed = raw.Matches("u");
    TInput probed(path, true);
    EXPECT_EQ(probed.Matches("u"), "0,1,2,3");
    // Just the difference is asserted, as the exact unprobed list depends on what the demuxer
    // knows from the header.
    EXPECT_NE(unprobed, "0,1,2,3");
  }
}

TEST_F(StreamSpecifiers, ParseErrorsAndRemainders)
{
  // An index ends a specifier, so "0:v" leaves ":v" over. A type letter counts only before a colon
  // or the end, so "vx" is left over whole. With the third parse argument false, leftovers are
  // errors.
  const struct {
    const char* Spec;
    int Result;
    const char* Log;
  } cases[] = {
    {"a:v", AVERROR(EINVAL), "Stream type specified multiple times"},
    {"p:", AVERROR(EINVAL), "Expected program ID, got: "},
    {"p:x", AVERROR(EINVAL), "Expected program ID, got: x"},
    {"#x", AVERROR(EINVAL), "Expected stream ID, got: x"},
    {"i:", AVERROR(EINVAL), "Expected stream ID, got: "},
    {"disp:nosuch", AVERROR(EINVAL), "Invalid disposition specifier"},
    {"disp:default:disp:forced", AVERROR(EINVAL), "Multiple disposition specifiers"},
    {"0:v", AVERROR(EINVAL), "Trailing garbage at the end of a stream specifier: :v"},
    {"vx", AVERROR(EINVAL), "Trailing garbage at the end of a stream specifier: vx"},
    {"p:1:#2", AVERROR(EINVAL), "Cannot combine multiple program/group designators in a single stream specifier"},
    {"p:1:g:0", AVERROR(EINVAL), "Cannot combine multiple program/group designators in a single stream specifier"},
    {"g:#x", AVERROR(EINVAL), "Expected stream group idx/ID, got: x"},
    {"g:0", AVERROR(ENOSYS), "Stream group specifiers are not supported"},
    {"g:#7", AVERROR(ENOSYS), "has no stream groups"},
  };
  for (const auto& c : cases) {
    TLogCapture log;
    TStreamSpecifier ss;
    EXPECT_EQ(stream_specifier_parse(&ss, c.Spec, false, nullptr), c.Result) << c.Spec;
    EXPECT_TRUE(log.Has(c.Log)) << c.Spec << ": " << log.All();
    // A failed parse leaves no strings behind, which is why the loop makes no uninit call.
    EXPECT_EQ(ss.meta_key, nullptr);
    EXPECT_EQ(ss.remainder, nullptr);
  }

  TStreamSpecifier ss;
  // With the third argument true the leftover is kept in remainder, without its leading colon.
  ASSERT_EQ(stream_specifier_parse(&ss, "1:foo", true, nullptr), 0);
  EXPECT_EQ(ss.idx, 1);
  EXPECT_STREQ(ss.remainder, "foo");
  stream_specifier_uninit(&ss);

  // The C string holds a\:b. The escaped colon belongs to the value, and the next plain colon ends
  // it.
  ASSERT_EQ(stream_specifier_parse(&ss, "V:m:title:a\\:b:rest", true, nullptr), 0);
  EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(ss.no_apic, 1);
  EXPECT_STREQ(ss.meta_key, "title");
  EXPECT_STREQ(ss.meta_val, "a:b");
  EXPECT_STREQ(ss.remainder, "rest");
  stream_specifier_uninit(&ss);
  EXPECT_EQ(ss.meta_key, nullptr);
}

TEST_F(StreamSpecifiers, CodecOptionsFilteredPerStream)
{
  std::string path = MatroskaFixture();
  TInput in(path, true);
  ASSERT_GE(in.Result, 0);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "skip_frame:v", "nokey", 0);
  av_dict_set(&opts, "athreads", "2", 0);       // "threads" for audio streams
  av_dict_set(&opts, "threads:a:1", "3", 0);
  av_dict_set(&opts, "flags", "+bitexact", 0);
  av_dict_set(&opts, "b", "1M", 0);             // encoding only: never for an input
  AVDictionary** perStream = nullptr;
  ASSERT_EQ(setup_find_stream_info_opts(in.Ctx, opts, perStream), 0);
  ASSERT_NE(perStream, nullptr);
  // The specifier is cut from the key, and options for other streams are left out.
  EXPECT_EQ(DictText(perStream[0]), "skip_frame=nokey;flags=+bitexact;");
  EXPECT_EQ(DictText(perStream[2]), "threads=2;flags=+bitexact;");
  // Both "athreads" and "threads:a:1" apply to stream 3 and become "threads"; the later entry
  // wins, giving 3 instead of 2.
  EXPECT_EQ(DictText(perStream[3]), "threads=3;flags=+bitexact;");
  EXPECT_EQ(DictText(perStream[4]), "flags=+bitexact;");
  // The caller owns both the dictionaries and the array, so the entries go first.
  for (unsigned i = 0; i < in.Ctx->nb_streams; i++) av_dict_free(&perStream[i]);
  av_freep(&perStream);

  AVDictionary* used = nullptr;
  AVDictionary* filtered = nullptr;
  ASSERT_EQ(filter_codec_opts(opts, in.Ctx->streams[3]->codecpar->codec_id, in.Ctx, in.Ctx->streams[3], nullptr,
                              filtered, &used),
            0);
  // The used dictionary records the original keys with empty values. "skip_frame:v" and "b" are
  // missing because neither was applied to this audio input.
  EXPECT_EQ(DictText(used), "athreads=;threads:a:1=;flags=;");
  av_dict_free(&filtered);
  av_dict_free(&used);

  // A key whose specifier cannot be parsed fails the whole call instead of being skipped like one
  // that does not match.
  av_dict_set(&opts, "b:x:y", "1", 0);
  EXPECT_EQ(filter_codec_opts(opts, AV_CODEC_ID_NONE, in.Ctx, in.Ctx->streams[0], nullptr, filtered, nullptr),
            AVERROR(EINVAL));
  av_dict_free(&opts);
}

} // namespace Mediora
