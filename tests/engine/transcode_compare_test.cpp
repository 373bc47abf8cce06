// End to end against the reference tool: each command line runs through
// mediora-transcode and through the system's ffmpeg, each into a folder of
// its own, and what ffprobe and the reference decoder see in the outputs
// must agree: the stream layout with frame and packet counts, every packet
// with the hash of its data (copies, deterministic coders), every decoded
// frame's hash (lossless coders, so also across thread counts). Lines that
// must fail have to fail in both.
// Labels: compare
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MediaFixtures.h"

namespace {

namespace fs = std::filesystem;

#ifndef MEDIORA_TRANSCODE
#define MEDIORA_TRANSCODE "mediora-transcode"
#endif

// What must agree.
enum TCompare : unsigned {
  cProbe = 1,     // stream layout, frame and packet counts
  cPackets = 2,   // every packet: timestamps, size, flags, hash of the data
  cFrames = 4,    // every decoded frame's hash (framemd5)
  cFail = 8,      // both must fail
  cConversion = 16,   // with cFail: after the conversion began ("Conversion failed!")
  cTimeBase = 32,     // every stream's time base (a stream without packets shows it only here)
  cTags = 64,         // every video stream's field order and colour range, matrix, transfer and primaries
  cNoYes = 128,       // run without -y
  cExisting = 256,    // every output exists before the run, and must be left as it was
  cLog = 512,         // the same log, the output folder's name aside
  cKnown = 1024,      // every option is known to both
  cBytes = 2048,      // the same bytes (a listing such as framecrc)
};

struct TCase {
  const char* Name;
  const char* Args;   // {IN:name} a fixture, {OUT:name} an output
  unsigned Compare;
};

// Ten numbered PNG pictures; made in a folder of their own and moved into
// place whole, since several test processes may ask at once.
std::string ImageSequence()
{
  const std::string dir = MediaFixtures::MediaDir() + "/cmp_img";
  const std::string pattern = dir + "/frame_%03d.png";
  if (fs::exists(dir + "/frame_010.png")) return pattern;
  const std::string tmp = MediaFixtures::TempDir("cmp_img");
  std::string log;
  const int rc = MediaFixtures::Run({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=10:duration=1", tmp + "/frame_%03d.png"},
                                    &log);
  EXPECT_EQ(rc, 0) << log;
  std::error_code ec;
  fs::rename(tmp, dir, ec);   // another process may have been first
  return pattern;
}

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Args; }

// The inputs, made once by the reference tool.
std::string Fixture(const std::string& name)
{
  using MediaFixtures::Make;
  // Lossless 3 s 25 fps video with flac stereo audio. NUT keeps every
  // timestamp in the stream's own time base: from Matroska's milliseconds
  // the reference tool rounds each decoded audio timestamp back to samples
  // on its own, while the pack (as the newer transcoder) counts samples, so
  // audio timestamps from Matroska may differ by one sample between the
  // two (see the mkv cases, which compare the layout only).
  if (name == "av.nut")
    return Make("cmp_av.nut", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=3", "-ac", "2", "-c:v", "ffv1",
                               "-c:a", "flac", "-metadata", "title=Source"});
  if (name == "av.mkv")
    return Make("cmp_av.mkv", {"-i", Fixture("av.nut"), "-c", "copy"});
  if (name == "av.mp4") return MediaFixtures::TestAV();
  // Video whose frames are tagged full range BT.709.
  if (name == "bt709.mkv")
    return Make("cmp_bt709.mkv", {"-i", Fixture("av.nut"), "-an", "-vf",
                                  "setparams=range=pc:color_primaries=bt709:color_trc=bt709:colorspace=bt709", "-c:v",
                                  "ffv1"});
  if (name == "tone.wav")
    return Make("cmp_tone.wav", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2",
                                 "-c:a", "pcm_s16le"});
  // Two audio inputs of other rates, lengths and coders.
  if (name == "a.m4a")
    return Make("cmp_a.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2",
                              "-c:a", "aac"});
  if (name == "b.flac")
    return Make("cmp_b.flac", {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=5", "-ac", "2"});
  if (name == "surround.wav")
    return Make("cmp_surround.wav", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=1", "-af",
                                     "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "pcm_s16le"});
  // Six channels of AC-3 and E-AC-3: their decoder attaches downmix levels
  // to every frame.
  if (name == "a6.ac3" || name == "a6.eac3")
    return Make("cmp_" + name, {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=4", "-ac", "6",
                                "-c:a", name.substr(3)});
  if (name == "src6.mp4")
    return Make("ref_src6.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=6", "-f", "lavfi",
                                 "-i", "sine=frequency=440:sample_rate=44100:duration=6", "-c:v", "libx264", "-c:a",
                                 "aac"});
  if (name == "av.ts")
    return Make("cmp_av.ts", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "libx264", "-c:a", "aac",
                              "-f", "mpegts"});
  if (name == "karaoke.ass") {
    const std::string path = MediaFixtures::MediaDir() + "/cmp_karaoke.ass";
    if (!fs::exists(path)) {
      std::ofstream(path + ".tmp")
          << "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
             "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
             "Dialogue: 0,0:00:05.00,0:00:08.00,Default,,0,0,0,,Early line\n"
             "Dialogue: 0,0:00:20.00,0:00:25.00,Default,,0,0,0,,Late line\n";
      fs::rename(path + ".tmp", path);
    }
    return path;
  }
  // Video that ends 2 s before its audio, and a raw H.264 stream, which
  // carries no timestamps of its own.
  if (name == "short_video.mkv")
    return Make("cmp_short_video.mkv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi",
                                        "-i", "sine=frequency=440:sample_rate=44100:duration=4", "-ac", "2", "-c:v",
                                        "libx264", "-c:a", "aac"});
  if (name == "video.m2v")
    return Make("cmp_video.m2v",
                {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-c:v", "mpeg2video", "-f", "mpeg2video"});
  if (name == "video.h264")
    return Make("cmp_video.h264",
                {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-f", "h264"});
  if (name == "img") return ImageSequence();
  ADD_FAILURE() << "unknown fixture " << name;
  return {};
}

// The arguments of a case for one run: placeholders filled in, split at
// blanks outside double quotes.
std::vector<std::string> Expand(const std::string& args, const std::string& outdir)
{
  std::vector<std::string> argv;
  std::string cur;
  bool quoted = false, any = false;
  for (size_t i = 0; i <= args.size(); i++) {
    const char c = i < args.size() ? args[i] : ' ';
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any || !cur.empty()) argv.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  for (std::string& a : argv) {
    for (size_t p; (p = a.find("{IN:")) != std::string::npos;) {
      const size_t e = a.find('}', p);
      a.replace(p, e - p + 1, Fixture(a.substr(p + 4, e - p - 4)));
    }
    for (size_t p; (p = a.find("{OUT:")) != std::string::npos;) {
      const size_t e = a.find('}', p);
      a.replace(p, e - p + 1, outdir + "/" + a.substr(p + 5, e - p - 5));
    }
  }
  return argv;
}

int RunTool(const std::vector<std::string>& prefix, const std::vector<std::string>& args, std::string* log)
{
  std::vector<std::string> argv{"timeout", "-k", "5", "120"};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return MediaFixtures::Run(argv, log);
}

std::string Capture(const std::vector<std::string>& argv)
{
  std::string out;
  MediaFixtures::Run(argv, &out);
  return out;
}

std::string Probe(const std::string& file)
{
  return Capture({"ffprobe", "-v", "error", "-count_frames", "-count_packets", "-show_entries",
                  "stream=index,codec_type,codec_name,width,height,sample_aspect_ratio,display_aspect_ratio,pix_fmt,"
                  "sample_fmt,sample_rate,channels,"
                  "channel_layout,nb_read_frames,nb_read_packets:stream_tags=language:format=nb_streams,"
                  "format_name:format_tags=title",
                  "-of", "compact", file});
}

std::string Packets(const std::string& file)
{
  return Capture({"ffprobe", "-v", "error", "-show_data_hash", "md5", "-show_entries",
                  "packet=stream_index,pts,dts,duration,size,flags,data_hash", "-of", "compact", file});
}

std::string TimeBases(const std::string& file)
{
  return Capture(
      {"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type,time_base", "-of", "compact", file});
}

std::string VideoTags(const std::string& file)
{
  return Capture({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                  "stream=index,field_order,color_range,color_space,color_transfer,color_primaries", "-of", "compact",
                  file});
}

std::string Frames(const std::string& file)
{
  return Capture({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0", "-f", "framemd5", "-"});
}

std::vector<std::string> Outputs(const std::string& dir)
{
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SplitLines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty when both texts agree; else the first lines where they part, so a
// failure shows the difference and not two long listings.
std::string Difference(const std::string& peer, const std::string& pack)
{
  if (peer == pack) return {};
  const std::vector<std::string> a = SplitLines(peer), b = SplitLines(pack);
  std::string out;
  int shown = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) && shown < 6; i++) {
    const std::string x = i < a.size() ? a[i] : "<none>", y = i < b.size() ? b[i] : "<none>";
    if (x == y) continue;
    out += "line " + std::to_string(i + 1) + "\n  ffmpeg: " + x + "\n  pack:   " + y + "\n";
    shown++;
  }
  return out + "(" + std::to_string(a.size()) + " lines from ffmpeg, " + std::to_string(b.size()) + " from the pack)";
}

// The names of a case's outputs.
std::vector<std::string> OutputNames(const std::string& args)
{
  std::vector<std::string> names;
  for (size_t p = 0; (p = args.find("{OUT:", p)) != std::string::npos; p++)
    names.push_back(args.substr(p + 5, args.find('}', p) - p - 5));
  return names;
}

const char CKept[] = "kept\n";

// Lays each output file of a case into the folder, holding CKept.
void LayOutputs(const std::string& args, const std::string& dir)
{
  for (const std::string& name : OutputNames(args)) std::ofstream(dir + "/" + name) << CKept;
}

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string WithoutFolder(std::string log, const std::string& dir)
{
  for (size_t p; (p = log.find(dir)) != std::string::npos;) log.replace(p, dir.size(), "{OUT}");
  return log;
}

class TranscodeCompare : public ::testing::TestWithParam<TCase> {};

TEST_P(TranscodeCompare, SameAsTheReferenceTool)
{
  const TCase& tc = GetParam();
  const std::string root = MediaFixtures::TempDir(std::string("cmp_") + tc.Name);
  const std::string peer_dir = root + "/peer", pack_dir = root + "/pack";
  fs::create_directories(peer_dir);
  fs::create_directories(pack_dir);

  if (tc.Compare & cExisting) {
    LayOutputs(tc.Args, peer_dir);
    LayOutputs(tc.Args, pack_dir);
  }
  std::vector<std::string> peer_tool{"ffmpeg", "-nostdin", "-hide_banner"},
      pack_tool{MediaFixtures::Transcoder(MEDIORA_TRANSCODE), "-nostdin", "-hide_banner"};
  if (!(tc.Compare & cNoYes)) {
    peer_tool.push_back("-y");
    pack_tool.push_back("-y");
  }
  std::string peer_log, pack_log;
  const int peer = RunTool(peer_tool, Expand(tc.Args, peer_dir), &peer_log);
  const int pack = RunTool(pack_tool, Expand(tc.Args, pack_dir), &pack_log);
  if (tc.Compare & cLog) {
    EXPECT_EQ(WithoutFolder(pack_log, pack_dir), WithoutFolder(peer_log, peer_dir));
  }
  if (tc.Compare & cKnown) {
    EXPECT_EQ(peer_log.find("Unrecognized option"), std::string::npos) << peer_log;
    EXPECT_EQ(pack_log.find("Unrecognized option"), std::string::npos) << pack_log;
  }
  if (tc.Compare & cExisting) {
    for (const std::string& name : OutputNames(tc.Args)) {
      EXPECT_TRUE(ReadFile(peer_dir + "/" + name) == CKept) << "ffmpeg wrote " << name;
      EXPECT_TRUE(ReadFile(pack_dir + "/" + name) == CKept) << "mediora-transcode wrote " << name;
    }
  }
  if (tc.Compare & cFail) {
    // Refused as the reference refuses it: the same status, no crash (a
    // sanitizer's report also ends with status 1), and the same last word
    // where the conversion had begun in both (the pack, as the newer
    // transcoder, refuses some lines before the conversion that 5.1 refuses
    // in it).
    EXPECT_NE(peer, 0) << "the reference tool took it:\n" << peer_log;
    EXPECT_EQ(pack, peer) << "mediora-transcode:\n" << pack_log;
    for (const char* crash : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(pack_log.find(crash), std::string::npos) << pack_log;
    if (tc.Compare & cConversion) {
      const std::string failed = "Conversion failed!\n";
      EXPECT_NE(peer_log.find(failed), std::string::npos) << peer_log;
      EXPECT_NE(pack_log.find(failed), std::string::npos) << pack_log;
    }
    return;
  }
  ASSERT_EQ(peer, 0) << peer_log;
  ASSERT_EQ(pack, 0) << pack_log;

  const std::vector<std::string> names = Outputs(peer_dir);
  ASSERT_FALSE(names.empty());
  ASSERT_EQ(Outputs(pack_dir), names) << pack_log;
  for (const std::string& name : names) {
    const std::string a = peer_dir + "/" + name, b = pack_dir + "/" + name;
    if (tc.Compare & cProbe) {
      EXPECT_EQ(Difference(Probe(a), Probe(b)), "") << name << " (streams)";
    }
    if (tc.Compare & cPackets) {
      EXPECT_EQ(Difference(Packets(a), Packets(b)), "") << name << " (packets)";
    }
    if (tc.Compare & cFrames) {
      EXPECT_EQ(Difference(Frames(a), Frames(b)), "") << name << " (frames)";
    }
    if (tc.Compare & cTimeBase) {
      EXPECT_EQ(Difference(TimeBases(a), TimeBases(b)), "") << name << " (time bases)";
    }
    if (tc.Compare & cBytes) {
      EXPECT_EQ(Difference(ReadFile(a), ReadFile(b)), "") << name << " (bytes)";
    }
    if (tc.Compare & cTags) {
      EXPECT_EQ(Difference(VideoTags(a), VideoTags(b)), "") << name << " (field order, colours)";
    }
  }
}

constexpr unsigned cAll = cProbe | cPackets | cFrames;

const TCase GCases[] = {
    // Remuxing: packets copied as they are.
    {"remux_mp4_to_mkv", "-i {IN:av.mp4} -c copy {OUT:out.mkv}", cProbe | cPackets},
    {"remux_mkv_to_mkv", "-i {IN:av.mkv} -c copy {OUT:out.mkv}", cProbe | cPackets},
    {"mkv_audio_encoded", "-i {IN:av.mkv} -c:v ffv1 -c:a flac {OUT:out.mkv}", cProbe},
    // A copy takes its time base from the input's coded timing: AVI gets
    // the field rate, or the demuxer's time base with -copytb 1.
    {"copy_ts_to_avi", "-i {IN:av.ts} -c copy {OUT:out.avi}", cProbe | cPackets},
    {"copy_mp4_to_avi", "-i {IN:av.mp4} -c copy {OUT:out.avi}", cProbe | cPackets},
    {"copy_ts_to_avi_copytb_decoder", "-i {IN:av.ts} -copytb 0 -c copy {OUT:out.avi}", cProbe | cPackets},
    {"copy_ts_to_avi_copytb_demuxer", "-i {IN:av.ts} -copytb 1 -c copy {OUT:out.avi}", cProbe | cPackets},
    // "-1 = match source time base", as the option's help says: the
    // demuxer's 1/1000 and not the frame rate.
    {"enc_time_base_source", "-i {IN:av.mkv} -map 0:v -c:v ffv1 -enc_time_base -1 {OUT:out.nut}", cProbe | cPackets},
    // Each segment's muxer gets the copy's time base, so the codec's 1/25
    // and not Matroska's milliseconds.
    {"copy_mkv_segment_nut", "-i {IN:short_video.mkv} -c copy -f segment -segment_format nut -segment_time 1 "
                             "{OUT:seg%02d.nut}",
     cProbe | cPackets | cTimeBase},
    // Raw H.264 timed by -r alone: every packet one frame long.
    {"copy_h264_rate_avi", "-r 25 -i {IN:video.h264} -c copy {OUT:out.avi}", cProbe | cPackets | cTimeBase},
    {"copy_h264_rate_mp4", "-r 25 -i {IN:video.h264} -c copy {OUT:out.mp4}", cProbe | cPackets | cTimeBase},
    // The first packet keeps the stream's side data (the buffer model of
    // raw MPEG-2, which the probe found).
    {"copy_m2v_framecrc", "-i {IN:video.m2v} -c copy -f framecrc {OUT:out.crc}", cBytes},
    {"remux_video_only", "-i {IN:av.nut} -map 0:v -c copy {OUT:out.mkv}", cProbe | cPackets},
    {"copy_audio_encode_video", "-i {IN:av.nut} -c:v ffv1 -c:a copy {OUT:out.mkv}", cAll},
    // Re-encoding.
    {"lavfi_mpeg4_aac", "-f lavfi -i testsrc=d=2:r=25 -f lavfi -i sine=d=2 -c:v mpeg4 -c:a aac {OUT:out.mp4}",
     cProbe},
    {"mpeg4_aac_bitexact",
     "-i {IN:av.nut} -c:v mpeg4 -c:a aac -threads 1 -fflags +bitexact -flags +bitexact {OUT:out.mp4}",
     cProbe | cPackets},
    {"ffv1_flac", "-i {IN:av.nut} -c:v ffv1 -c:a flac {OUT:out.mkv}", cAll},
    {"rawvideo_pcm", "-i {IN:av.nut} -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le {OUT:out.avi}", cAll},
    {"ffv1_threads_4", "-i {IN:av.nut} -c:v ffv1 -threads 4 -slices 4 -an {OUT:out.mkv}", cProbe | cFrames},
    {"ffv1_threads_1_filter_threads_3", "-i {IN:av.nut} -threads 1 -filter_threads 3 -vf scale=200:150 -c:v ffv1 -an "
                                        "{OUT:out.mkv}",
     cProbe | cFrames},
    // Filters.
    {"vf_scale", "-i {IN:av.nut} -vf scale=160:120 -c:v ffv1 -an {OUT:out.mkv}", cAll},
    {"vf_chain_pix_fmt", "-i {IN:av.nut} -vf hflip,crop=200:100 -pix_fmt yuv444p -c:v ffv1 -an {OUT:out.mkv}", cAll},
    {"af_volume", "-i {IN:av.nut} -vn -af volume=0.5 -c:a pcm_s16le {OUT:out.wav}", cAll},
    {"filter_complex_hstack", "-i {IN:av.nut} -filter_complex \"[0:v]split[a][b];[a][b]hstack[v]\" -map \"[v]\" "
                              "-c:v ffv1 {OUT:out.mkv}",
     cAll},
    {"filter_complex_amix", "-i {IN:av.nut} -i {IN:tone.wav} -filter_complex \"[0:a][1:a]amix=inputs=2[a]\" -map "
                            "\"[a]\" -c:a flac {OUT:out.flac}",
     cAll},
    // The first input of the mix has ended long before the second has come.
    {"filter_complex_amix_first_input_ahead",
     "-i {IN:av.nut} -re -i {IN:tone.wav} -filter_complex \"[0:a][1:a]amix=inputs=2[a]\" -map \"[a]\" -c:a flac "
     "{OUT:out.flac}",
     cAll},
    // Graphs of two audio inputs, fed as the graph asks: the framing (PCM
    // in Matroska keeps it) and the mix's ramp after its first input ends.
    {"filter_complex_amix_longest", "-i {IN:a.m4a} -i {IN:b.flac} -filter_complex amix=inputs=2:duration=longest "
                                    "-c:a pcm_s16le -fflags +bitexact -flags +bitexact {OUT:out.wav}",
     cAll},
    {"filter_complex_amerge", "-i {IN:a.m4a} -i {IN:b.flac} -filter_complex amerge=inputs=2 -c:a pcm_s16le "
                              "-fflags +bitexact -flags +bitexact {OUT:out.mkv}",
     cAll},
    {"filter_complex_sidechaincompress", "-i {IN:b.flac} -i {IN:a.m4a} -filter_complex "
                                         "\"[1:a]aresample=44100[s];[0:a][s]sidechaincompress\" -c:a pcm_s16le "
                                         "-fflags +bitexact -flags +bitexact {OUT:out.mkv}",
     cAll},
    {"filter_complex_two_outputs", "-i {IN:av.nut} -filter_complex \"[0:v]split=2[a][b]\" -map \"[a]\" -c:v ffv1 "
                                   "{OUT:a.mkv} -map \"[b]\" -c:v ffv1 {OUT:b.mkv}",
     cAll},
    // Colour options tag the encoder's output, also over the colours the
    // frames carry; without them the frames' colours pass through.
    {"colour_options_x264_mp4", "-i {IN:av.nut} -an -c:v libx264 -color_primaries bt709 -color_trc bt709 "
                                "-colorspace bt709 -color_range tv {OUT:out.mp4}",
     cProbe | cTags},
    {"colour_options_x264_mkv", "-i {IN:av.nut} -an -c:v libx264 -color_primaries bt709 -color_trc bt709 "
                                "-colorspace bt709 -color_range tv {OUT:out.mkv}",
     cProbe | cTags},
    {"colour_options_mpeg4", "-i {IN:av.nut} -an -c:v mpeg4 -color_primaries bt709 -color_trc bt709 "
                             "-colorspace bt709 -color_range tv {OUT:out.mkv}",
     cProbe | cTags},
    {"colour_options_ffv1", "-i {IN:av.nut} -an -c:v ffv1 -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
                            "-color_range tv {OUT:out.mkv}",
     cAll | cTags},
    {"colour_options_over_input", "-i {IN:bt709.mkv} -c:v ffv1 -color_primaries bt470bg -color_range tv {OUT:out.mkv}",
     cAll | cTags},
    {"colour_from_input", "-i {IN:bt709.mkv} -c:v ffv1 {OUT:out.mkv}", cAll | cTags},
    // The 5.1 spellings: -top states the field order (and, with an
    // interlaced coder, each frame's), -absf and -vbsf are -bsf:a and -bsf:v.
    {"top_field_first", "-i {IN:av.nut} -an -c:v mpeg4 -top 1 {OUT:out.mkv}", cProbe | cTags},
    {"top_bottom_interlaced", "-i {IN:av.nut} -an -c:v mpeg4 -flags +ildct -top 0 -threads 1 -fflags +bitexact "
                              "-flags +bitexact {OUT:out.mkv}",
     cProbe | cTags | cFrames},
    {"vbsf_absf", "-i {IN:src6.mp4} -c copy -vbsf h264_mp4toannexb -absf aac_adtstoasc {OUT:out.mkv}",
     cProbe | cPackets},
    {"adrift_threshold", "-adrift_threshold 0.5 -i {IN:tone.wav} -c:a flac {OUT:out.flac}", cAll},
    // Maps.
    {"map_reorder", "-i {IN:av.nut} -map 0:a -map 0:v -c:v ffv1 -c:a flac {OUT:out.mkv}", cAll},
    {"map_two_inputs", "-i {IN:av.nut} -i {IN:tone.wav} -map 0:v -map 1:a -c:v ffv1 -c:a flac {OUT:out.mkv}", cAll},
    {"two_outputs", "-i {IN:av.nut} -c:v ffv1 -an {OUT:a.mkv} -vn -c:a flac {OUT:b.flac}", cAll},
    // Times.
    {"ss_input", "-ss 1 -i {IN:av.nut} -c:v ffv1 -c:a flac {OUT:out.mkv}", cAll},
    {"ss_output", "-i {IN:av.nut} -ss 1 -c:v ffv1 -c:a flac {OUT:out.mkv}", cAll},
    {"t_output", "-i {IN:av.nut} -t 1.2 -c:v ffv1 -c:a flac {OUT:out.mkv}", cAll},
    // An end-relative start beyond the video: its encoder opens without a
    // frame and still with the time base a first frame would have chosen.
    {"sseof_beyond_video", "-sseof -1 -i {IN:short_video.mkv} -c:v mpeg4 -c:a copy {OUT:out.avi}",
     cProbe | cPackets | cTimeBase},
    {"t_input_copy", "-t 1 -i {IN:av.nut} -c copy {OUT:out.mkv}", cProbe | cPackets},
    {"to_output", "-i {IN:av.nut} -to 1.5 -c:v ffv1 -an {OUT:out.mkv}", cAll},
    {"ss_t_input", "-ss 0.5 -t 1 -i {IN:av.nut} -c:v ffv1 -c:a flac {OUT:out.mkv}", cAll},
    // An output rate means a constant rate here, as in the newer transcoder
    // the engine follows; 5.1's tool would pick a variable rate for mkv, so
    // both are told the mode.
    {"rate_10", "-i {IN:av.nut} -r 10 -fps_mode cfr -c:v ffv1 -an {OUT:out.mkv}", cAll},
    {"frames_limit", "-i {IN:av.nut} -frames:v 10 -c:v ffv1 -an {OUT:out.mkv}", cAll},
    // A limit stops only its own stream; audio counts packets.
    {"frames_every_stream", "-i {IN:src6.mp4} -frames 10 -c:v libx264 -c:a libvorbis {OUT:out.mkv}", cProbe},
    {"frames_audio", "-i {IN:src6.mp4} -frames:a 10 -c:v libx264 -c:a libvorbis {OUT:out.mkv}", cProbe},
    {"rate_10_from_4s", "-i {IN:src6.mp4} -t 4 -an -r 10 -fps_mode cfr -c:v ffv1 {OUT:out.mkv}", cAll},
    {"shortest", "-i {IN:av.nut} -i {IN:tone.wav} -map 0:v -map 1:a -shortest -c:v ffv1 -c:a flac {OUT:out.mkv}",
     cProbe | cFrames},
    // Looping video and audio each on their own: the fixture's flac stream
    // ends with a packet at 3.0 s that decodes to nothing, which the
    // reference tool counts, with one more frame's length, when it measures
    // the input, so its second pass starts 80 ms late; the pack's starts
    // where the first pass ended.
    {"stream_loop_video", "-stream_loop 1 -i {IN:av.nut} -an -c:v ffv1 {OUT:out.mkv}", cAll},
    {"stream_loop_audio", "-stream_loop 2 -i {IN:tone.wav} -c:a flac {OUT:out.flac}", cAll},
    // Audio formats.
    {"resample_downmix", "-i {IN:tone.wav} -ar 22050 -ac 1 -c:a pcm_s16le {OUT:out.wav}", cAll},
    {"surround_to_flac", "-i {IN:surround.wav} -c:a flac {OUT:out.flac}", cAll},
    // Downmix levels that stay the same keep the graph (and what its echo
    // and its resampler hold) as it is.
    {"ac3_downmix_aecho_resample", "-i {IN:a6.ac3} -af aecho=0.8:0.8:40:0.5 -ar 44100 -ac 2 -c:a pcm_s16le "
                                   "-fflags +bitexact -flags +bitexact {OUT:out.wav}",
     cAll},
    {"eac3_downmix_aecho_resample", "-i {IN:a6.eac3} -af aecho=0.8:0.8:40:0.5 -ar 44100 -ac 2 -c:a pcm_s16le "
                                    "-fflags +bitexact -flags +bitexact {OUT:out.wav}",
     cAll},
    // A display aspect ratio that the encoder's bitstream stores coarser.
    {"aspect_mpeg4", "-i {IN:av.nut} -vf scale=320:180 -aspect 2.35 -c:v mpeg4 -an {OUT:out.mkv}", cProbe},
    // Metadata.
    {"metadata", "-i {IN:av.nut} -metadata title=Hello -metadata:s:a:0 language=eng -c copy {OUT:out.mkv}",
     cProbe | cPackets},
    {"map_metadata_none", "-i {IN:av.nut} -map_metadata -1 -c copy {OUT:out.mkv}", cProbe},
    // Encoded subtitles after an output start.
    {"webvtt_ss_output", "-i {IN:karaoke.ass} -ss 12 -f webvtt {OUT:out.vtt}", cProbe | cPackets},
    // The encoder's buffer model reaches the container.
    {"mpeg4_vbv_mp4", "-i {IN:src6.mp4} -an -c:v mpeg4 -b:v 500k -maxrate 800k -bufsize 400k {OUT:out.mp4}", cProbe},
    {"target_pal_vcd", "-i {IN:src6.mp4} -target pal-vcd {OUT:out.mpg}", cProbe},
    // Image sequences.
    {"images_in", "-framerate 10 -i {IN:img} -c:v ffv1 {OUT:out.mkv}", cAll},
    {"images_out", "-i {IN:av.nut} -frames:v 5 -an {OUT:img_%02d.png}", cAll},
    // Lines that must fail.
    {"fail_no_output", "-i {IN:av.nut}", cFail},
    {"fail_missing_input", "-i {OUT:does_not_exist.mkv} {OUT:out.mkv}", cFail | cLog},
    // No device here: both try to make it and fail.
    {"fail_vaapi_device", "-v error -vaapi_device /dev/no-such-render-node -i {IN:tone.wav} {OUT:out.flac}",
     cFail | cKnown},
    // Without -y an existing output is kept, and so is a second output of
    // the same name (5.1 finds the file the first one made).
    {"fail_existing_output", "-v error -i {IN:tone.wav} {OUT:out.wav}", cFail | cNoYes | cExisting | cLog},
    {"fail_two_outputs_one_name", "-v error -i {IN:av.nut} -map 0:v -c copy {OUT:o.mkv} -map 0:a -c copy {OUT:o.mkv}",
     cFail | cNoYes | cLog},
    {"fail_map_no_stream", "-i {IN:tone.wav} -map 0:v {OUT:out.mkv}", cFail},
    {"fail_map_bad_index", "-i {IN:av.nut} -map 5 {OUT:out.mkv}", cFail},
    {"fail_unknown_encoder", "-i {IN:av.nut} -c:v nosuchcodec {OUT:out.mkv}", cFail},
    {"fail_unknown_filter", "-i {IN:av.nut} -vf nosuchfilter {OUT:out.mkv}", cFail},
    {"fail_unknown_option", "-i {IN:av.nut} -nosuchoption 1 {OUT:out.mkv}", cFail},
    {"fail_unknown_format", "-i {IN:av.nut} -f nosuchformat {OUT:out.bin}", cFail},
    {"fail_vf_on_complex_output", "-i {IN:av.nut} -filter_complex \"[0:v]null[a]\" -map \"[a]\" -vf scale=80:60 "
                                  "{OUT:out.mkv}",
     cFail},
    // An output filter that cannot be made (a negative duration or rate)
    // fails the conversion once it has begun.
    {"fail_output_negative_duration", "-f lavfi -i sine=duration=1 -t -1 {OUT:out.mka}", cFail | cConversion},
    {"fail_output_negative_rate", "-f lavfi -i sine=duration=1 -ar -1 {OUT:out.mka}", cFail | cConversion},
    {"fail_output_start_and_negative_duration", "-i {IN:av.nut} -ss 1 -t -2 -c:v mpeg4 {OUT:out.mp4}",
     cFail | cConversion},
    {"fail_unconnected_output", "-i {IN:av.nut} -filter_complex \"[0:v]split[a][b]\" -map \"[a]\" {OUT:out.mkv}",
     cFail},
};

INSTANTIATE_TEST_SUITE_P(Lines, TranscodeCompare, ::testing::ValuesIn(GCases),
                         [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

} // namespace
