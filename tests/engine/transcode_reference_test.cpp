// Output set-up, muxing and encoding against the reference tool, on what
// the comparison of decoded streams does not see: frame limits per stream,
// stripped metadata, the encoder's buffer model in the container (MP4
// decoder configuration, MPEG-PS system header), the display matrix, the
// file size limit, subtitle times under an output start, and what a padded
// audio stream under -shortest leaves behind. Each command runs through
// mediora-transcode and the system's ffmpeg, each into a folder of its own.
// Labels: compare
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "MediaFixtures.h"
#include "CNumbers.h"
#include "ProbeFixtures.h"

namespace {

namespace fs = std::filesystem;
using MediaFixtures::Make;

#ifndef MEDIORA_TRANSCODE
#define MEDIORA_TRANSCODE "mediora-transcode"
#endif

std::string ReadBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 6 s of 25 fps video and a sine, H.264 and AAC in MP4.
std::string Source()
{
  return Make("ref_src6.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=6", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=6", "-c:v", "libx264", "-c:a", "aac"});
}

// Streams with titles and a language, two chapters with titles.
std::string Chaptered()
{
  const std::string meta = MediaFixtures::MediaDir() + "/ref_chapters.txt";
  if (!fs::exists(meta)) {
    std::ofstream(meta + ".tmp") << ";FFMETADATA1\ntitle=Global\n"
                                    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Chapter one\n"
                                    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Chapter two\n";
    fs::rename(meta + ".tmp", meta);
  }
  return Make("ref_chapters.mkv",
              {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
               "-i", meta, "-map", "0", "-map", "1", "-map_metadata", "2", "-map_chapters", "2", "-c:v", "ffv1", "-c:a",
               "flac", "-metadata:s:v", "title=Pictures", "-metadata:s:a", "title=Tone", "-metadata:s:a",
               "language=eng"});
}

// An MP4 whose video track is turned by 90 degrees: the tool of this
// version writes no display matrix of its own, so the track header's
// matrix is set in place.
std::string Rotated()
{
  const std::string path = MediaFixtures::MediaDir() + "/ref_rot90.mp4";
  if (fs::exists(path)) return path;
  std::string data = ReadBytes(Make("ref_plain.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                                                      "-c:v", "mpeg4"}));
  const size_t tkhd = data.find("tkhd");
  EXPECT_NE(tkhd, std::string::npos);
  if (tkhd == std::string::npos) return {};
  EXPECT_EQ(data[tkhd + 4], 0) << "version 0 track header expected";
  // version/flags, times, track id, reserved, duration, reserved, layer,
  // group, volume, reserved: then the nine 32-bit matrix entries.
  const size_t at = tkhd + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 8 + 2 + 2 + 2 + 2;
  const int32_t matrix[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; i++)
    for (int b = 0; b < 4; b++)
      data[at + 4 * i + b] = static_cast<char>((static_cast<uint32_t>(matrix[i]) >> (24 - 8 * b)) & 0xff);
  std::ofstream(path + ".tmp", std::ios::binary) << data;
  fs::rename(path + ".tmp", path);
  return path;
}

std::string Karaoke()
{
  const std::string path = MediaFixtures::MediaDir() + "/ref_karaoke.ass";
  if (fs::exists(path)) return path;
  std::ofstream(path + ".tmp")
      << "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
         "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
         "MarginR, MarginV, Encoding\n"
         "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n[Events]\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:05.00,0:00:08.00,Default,,0,0,0,,Early line\n"
         "Dialogue: 0,0:00:20.00,0:00:25.00,Default,,0,0,0,,Late line\n";
  fs::rename(path + ".tmp", path);
  return path;
}

struct TRun {
  int Status = -1;
  std::string Log;
  std::string Out;  // the output file
};

// One command line through one tool; "OUT" in the arguments is the output.
TRun RunTool(const std::string& tool, const std::string& dir, const std::string& out_name,
             const std::vector<std::string>& args)
{
  TRun r;
  r.Out = dir + "/" + out_name;
  std::vector<std::string> argv{"timeout", "-k", "5", "180", tool, "-nostdin", "-hide_banner", "-y", "-v", "error"};
  for (const std::string& a : args) argv.push_back(a == "OUT" ? r.Out : a);
  r.Status = MediaFixtures::Run(argv, &r.Log);
  return r;
}

// The same command through both tools.
struct TBoth {
  TRun Peer, Pack;
};

TBoth RunBoth(const std::string& name, const std::string& out_name, const std::vector<std::string>& args)
{
  const std::string root = MediaFixtures::TempDir("ref_" + name);
  fs::create_directories(root + "/peer");
  fs::create_directories(root + "/pack");
  TBoth b;
  b.Peer = RunTool("ffmpeg", root + "/peer", out_name, args);
  b.Pack = RunTool(MediaFixtures::Transcoder(MEDIORA_TRANSCODE), root + "/pack", out_name, args);
  EXPECT_EQ(b.Peer.Status, 0) << b.Peer.Log;
  EXPECT_EQ(b.Pack.Status, 0) << b.Pack.Log;
  return b;
}

std::string PacketCounts(const std::string& file)
{
  return MediaFixtures::Probe(file, "stream=codec_type,nb_read_packets", {"-count_packets"});
}

std::vector<std::string> Split(const std::string& text, const std::string& by)
{
  std::vector<std::string> parts;
  size_t p = 0;
  for (;;) {
    const size_t e = text.find(by, p);
    parts.push_back(text.substr(p, e - p));
    if (e == std::string::npos) return parts;
    p = e + by.size();
  }
}

// Bytes as two-digit hexadecimal numbers, each followed by a blank.
std::string Hex(const std::string& data, size_t from, size_t count)
{
  std::ostringstream hex;
  hex << std::hex << std::setfill('0');
  for (size_t i = from; i < from + count && i < data.size(); i++)
    hex << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ' ';
  return hex.str();
}

// ---- Frame limits ---------------------------------------------------------------

struct TLimitCase {
  const char* Name;
  const char* Args;   // after the input, before the output
  bool EndTogether;   // the other streams end with the limited one
};

class FrameLimit : public ::testing::TestWithParam<TLimitCase> {};

// The end of a stream's last packet, in seconds (0 without packets).
double StreamEnd(const std::string& file, const char* type)
{
  double end = 0;
  for (const std::string& p :
       MediaFixtures::ProbeLines(file, "packet=pts_time,duration_time", {"-select_streams", type})) {
    const std::vector<std::string> f = Split(p, ",");
    if (f.size() == 2 && f[0] != "N/A" && f[1] != "N/A")
      end = std::max(end, CNumbers::Parse(f[0]) + CNumbers::Parse(f[1]));
  }
  return end;
}

// A limit counts the frames of video and the packets of audio, as the
// reference tool does. The limited stream ends the others where it ends:
// audio that the reference tool lets run on to its next interleaving point
// (or, copied, stops short of it) ends here within a packet of the video.
// Audio cut into the encoder's 64-sample frames used to end the video
// before its first picture.
TEST_P(FrameLimit, SamePacketsAsTheReferenceToolAndTheStreamsEndTogether)
{
  const TLimitCase& c = GetParam();
  std::vector<std::string> args{"-i", Source()};
  for (const std::string& a : Split(c.Args, " ")) args.push_back(a);
  args.push_back("OUT");
  const TBoth b = RunBoth(c.Name, "out.mkv", args);
  const std::string video = "stream=nb_read_packets";
  const std::string peer = MediaFixtures::Probe(b.Peer.Out, video, {"-count_packets", "-select_streams", "v"});
  EXPECT_EQ(MediaFixtures::Probe(b.Pack.Out, video, {"-count_packets", "-select_streams", "v"}), peer);
  EXPECT_NE(peer, "0\n");
  if (!c.EndTogether) {
    EXPECT_EQ(PacketCounts(b.Pack.Out), PacketCounts(b.Peer.Out));
    return;
  }
  const double video_end = StreamEnd(b.Pack.Out, "v"), audio_end = StreamEnd(b.Pack.Out, "a");
  EXPECT_GT(video_end, 0.3);
  EXPECT_NEAR(audio_end, video_end, 0.05) << PacketCounts(b.Pack.Out);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FrameLimit,
    ::testing::Values(TLimitCase{"every_stream", "-frames 10 -c:v libx264 -c:a libvorbis", false},
                      TLimitCase{"audio", "-frames:a 10 -c:v libx264 -c:a libvorbis", false},
                      TLimitCase{"video_encoded", "-frames:v 10 -c:v libx264 -c:a aac", true},
                      TLimitCase{"video_copied", "-vframes 12 -c copy", true}),
    [](const ::testing::TestParamInfo<TLimitCase>& info) { return std::string(info.param.Name); });

// ---- Metadata ---------------------------------------------------------------------

TEST(TranscodeReference, MapMetadataNoneStripsStreamAndChapterTagsToo)
{
  const TBoth b =
      RunBoth("map_metadata_none", "out.mkv", {"-i", Chaptered(), "-map_metadata", "-1", "-c", "copy", "OUT"});
  const std::string entries = "format_tags:stream_tags:chapter_tags";
  const std::string peer = MediaFixtures::Probe(b.Peer.Out, entries);
  EXPECT_EQ(MediaFixtures::Probe(b.Pack.Out, entries), peer);
  EXPECT_EQ(peer.find("Chapter one"), std::string::npos) << peer;
  EXPECT_EQ(peer.find("Tone"), std::string::npos) << peer;
}

// ---- Stream side data -------------------------------------------------------------

// The MP4 decoder configuration of the video track: object type, stream
// type, buffer size, peak and average rate (13 bytes after the tag and its
// length).
std::string DecoderConfig(const std::string& file)
{
  const std::string data = ReadBytes(file);
  const size_t esds = data.find("esds");
  if (esds == std::string::npos) return "no esds";
  size_t p = data.find('\x04', esds + 4 + 4 + 2);
  if (p == std::string::npos) return "no decoder configuration";
  p++;
  while (p < data.size() && (static_cast<unsigned char>(data[p]) & 0x80)) p++;  // length bytes
  p++;
  return Hex(data, p, 13);
}

TEST(TranscodeReference, EncoderBufferAndPeakRateReachTheMp4DecoderConfiguration)
{
  const TBoth b = RunBoth("mp4_vbv", "out.mp4",
                          {"-i", Source(), "-an", "-c:v", "mpeg4", "-b:v", "500k", "-maxrate", "800k", "-bufsize",
                           "400k", "OUT"});
  const std::string peer = DecoderConfig(b.Peer.Out);
  EXPECT_EQ(DecoderConfig(b.Pack.Out), peer);
  // 400 kbit = 50000 bytes of buffer, 800000 bit/s at the peak.
  EXPECT_NE(peer.find("00 c3 50 00 0c 35 00 "), std::string::npos) << peer;
}

// The system header of an MPEG-PS file: rate bound, flags and each
// stream's buffer bound.
std::string SystemHeader(const std::string& file)
{
  const std::string data = ReadBytes(file);
  const size_t at = data.find(std::string("\0\0\1\xbb", 4));
  if (at == std::string::npos) return "no system header";
  const size_t len = (static_cast<unsigned char>(data[at + 4]) << 8) | static_cast<unsigned char>(data[at + 5]);
  return Hex(data, at + 6, len);
}

TEST(TranscodeReference, VcdSystemHeaderBoundsTheVideoBufferAsTheReferenceTool)
{
  const TBoth b = RunBoth("pal_vcd", "out.mpg", {"-i", Source(), "-target", "pal-vcd", "OUT"});
  EXPECT_EQ(SystemHeader(b.Pack.Out), SystemHeader(b.Peer.Out));
}

TEST(TranscodeReference, DisplayMatrixStaysWithoutAutorotation)
{
  const std::string entries = "stream=width,height:stream_side_data=rotation";
  const TBoth kept = RunBoth("noautorotate", "out.mp4", {"-noautorotate", "-i", Rotated(), "-c:v", "mpeg4", "OUT"});
  const std::string peer = MediaFixtures::Probe(kept.Peer.Out, entries);
  EXPECT_EQ(MediaFixtures::Probe(kept.Pack.Out, entries), peer);
  EXPECT_NE(peer.find("-90"), std::string::npos) << peer;

  // Turned pictures need no matrix any more.
  const TBoth turned = RunBoth("autorotate", "out.mp4", {"-i", Rotated(), "-c:v", "mpeg4", "OUT"});
  EXPECT_EQ(MediaFixtures::Probe(turned.Pack.Out, entries), MediaFixtures::Probe(turned.Peer.Out, entries));
}

// ---- File size limit ---------------------------------------------------------------

struct TSizeCase {
  const char* Name;
  const char* OutName;
  const char* Limit;
  int64_t LimitBytes;
};

class FileSizeLimit : public ::testing::TestWithParam<TSizeCase> {};

// Muxers that keep packets back (interleaving, clusters) let the written
// size lag behind; the limit counts what was handed to the muxer, so the
// file ends with the first packet that reaches it: past the limit, but not
// by more than that packet, and never later than the reference tool.
TEST_P(FileSizeLimit, EndsWithThePacketThatReachesTheLimit)
{
  const TSizeCase& c = GetParam();
  const TBoth b = RunBoth(c.Name, c.OutName,
                          {"-i", Source(), "-c:v", "rawvideo", "-c:a", "pcm_s16le", "-fs", c.Limit, "OUT"});
  const int64_t size = static_cast<int64_t>(fs::file_size(b.Pack.Out));
  const std::vector<std::string> packets = MediaFixtures::ProbeLines(b.Pack.Out, "packet=pos,size");
  ASSERT_FALSE(packets.empty());
  int64_t last_end = 0, largest = 0;
  for (const std::string& p : packets) {
    const std::vector<std::string> f = Split(p, ",");
    ASSERT_EQ(f.size(), 2u) << p;
    // ffprobe writes the size before the position.
    largest = std::max<int64_t>(largest, std::stoll(f[0]));
    if (f[1] != "N/A") last_end = std::max<int64_t>(last_end, std::stoll(f[1]) + std::stoll(f[0]));
  }
  EXPECT_GE(size, c.LimitBytes);
  EXPECT_LT(last_end - largest, c.LimitBytes) << "a whole packet more than needed";
  EXPECT_LE(size, static_cast<int64_t>(fs::file_size(b.Peer.Out)));
}

INSTANTIATE_TEST_SUITE_P(Formats, FileSizeLimit,
                         ::testing::Values(TSizeCase{"nut", "out.nut", "600k", 600000},
                                           TSizeCase{"mkv", "out.mkv", "500000", 500000}),
                         [](const ::testing::TestParamInfo<TSizeCase>& info) { return std::string(info.param.Name); });

// ---- Subtitles ---------------------------------------------------------------------

TEST(TranscodeReference, EncodedSubtitlesStartAtTheOutputStart)
{
  const TBoth b = RunBoth("webvtt_ss", "out.vtt", {"-i", Karaoke(), "-ss", "12", "-f", "webvtt", "OUT"});
  const std::string peer = ReadBytes(b.Peer.Out);
  EXPECT_EQ(ReadBytes(b.Pack.Out), peer);
  EXPECT_NE(peer.find("00:08.000 --> 00:13.000"), std::string::npos) << peer;
}

// ---- Padded audio under -shortest ----------------------------------------------------

class PaddedShortest : public ::testing::TestWithParam<const char*> {};

// The pack's program runs with the leak checker of the test build: what a
// graph still held at its end was lost with its buffer pool. Where the
// padded audio stops differs between the two (5.1's tool lets it run on to
// its next interleaving point), so only the video is counted against it.
TEST_P(PaddedShortest, LosesNothingAndKeepsTheVideo)
{
  std::vector<std::string> args{"-i", Source()};
  for (const std::string& a : Split(GetParam(), " ")) args.push_back(a);
  for (const char* a : {"-shortest", "-c:v", "mpeg4", "-c:a", "aac", "OUT"}) args.push_back(a);
  const TBoth b = RunBoth(std::string("apad_") + (GetParam()[1] == 'a' && GetParam()[2] == 'f' ? "af" : "opt"),
                          "out.mp4", args);
  EXPECT_EQ(b.Pack.Log.find("LeakSanitizer"), std::string::npos) << b.Pack.Log;
  const auto video = [](const std::string& f) {
    return MediaFixtures::Probe(f, "stream=nb_read_packets", {"-count_packets", "-select_streams", "v"});
  };
  EXPECT_EQ(video(b.Pack.Out), video(b.Peer.Out));
}

INSTANTIATE_TEST_SUITE_P(Pads, PaddedShortest, ::testing::Values("-af apad", "-apad 1"));

} // namespace
