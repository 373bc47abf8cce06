// The encoding stage inside a real scheduler, between a frame source (a
// filter graph node without inputs that sends frames made from raw media)
// and a muxer stand-in that records the packets. What comes out is written
// through the libraries' frame-hash format and compared line by line with
// what the reference tool writes for the same frames and settings.
// Labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

#include "EngineTestSupport.h"
#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegEnc.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "Mediora/Engine/QxWavePlay.h"
#include "FileText.h"
#include "GuiPump.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "TaskTestSupport.h"
#include "ThreadState.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/WaveOut.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;
namespace {

// Calling the registration from a namespace-scope initialiser makes it happen before main, so the
// environment is known when gtest starts running tests. gtest takes ownership of the pointer, so
// nothing here deletes it.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using EngineTest::TLogCapture;
using TaskTest::TPackLog;
using TestSupport::ReadFile;

// These must agree with the size written out in RawVideo and in VideoInput. A yuv420p picture of
// this size takes 160 * 120 * 3 / 2 = 28800 bytes, which is how VideoFrames finds picture i in the
// raw file.
constexpr int W = 160, H = 120;

// The packet lines of a frame-hash file (its comment lines dropped).
std::vector<std::string> HashLines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The dropped '#' lines include stream facts such as the time base, so a difference there is
  // noticed only when it also changes a packet's numbers or hash.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

std::string RawVideo()
{
  // Gives back the path of the file, not its bytes. The 30 pictures at 25 a second last 1.2
  // seconds, which covers the latest forced key frame of the cases below, at 1 second.
  return MediaFixtures::Make("enc_testsrc_160x120.yuv",
                             {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "30", "-pix_fmt",
                              "yuv420p", "-f", "rawvideo"});
}

// One second of a mono sine, raw in the format named like the raw demuxer
// ("f32le", "s16le").
std::string RawAudio(const std::string& format = "f32le")
{
  // The format is part of the file name as well as the muxer's name, so the float and the 16-bit
  // samples do not overwrite each other.
  return MediaFixtures::Make("enc_sine_mono." + format,
                             {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-ac", "1",
                              "-f", format});
}

// ---- The graph -----------------------------------------------------------------------

struct TRecorded {
  // The packets are owned here. MuxThread appends while the graph runs; the tests read the list
  // once the scheduler has stopped, so it needs no lock.
  std::vector<AVPacket*> packets;
  ~TRecorded()
  {
    // The reference matters: av_packet_free takes the address of the pointer and clears it.
    for (AVPacket*& p : packets) av_packet_free(&p);
  }
};

// Node contexts begin with a class pointer: the scheduler logs with them.
struct TNodeCtx {
  // This has to stay the first member, because the logger reads the class pointer from the start
  // of whatever context it is given.
  const AVClass* class_ = nullptr;
  // The callbacks are static functions that get a bare pointer, and this is their way back to the
  // graph.
  struct TGraph* graph = nullptr;
};

// One source, one encoder and one recording muxer, wired by Build. Use goes in a fixed order:
// Build, then encoder options and make_frame, then Run, then a look at `out` or HashText. Build
// stores pointers to the object's own members in the scheduler and the task, so the object must
// stay where it is afterwards.
struct TGraph {
  // As the first member it is destroyed last, after the destructor's body has taken back the
  // pointers lent to it.
  std::unique_ptr<TCustomFFmpeg> task;
  // The task holds the same pointer in Fsch, but the destructor here frees it.
  TScheduler* sch = nullptr;
  AVFormatContext* fc = nullptr;
  TMuxer mux{};
  TMuxStream ms{};
  // One-element arrays in the shape the file and the task expect. They live in this object, so the
  // task must let go of them before it is destroyed.
  POutputStream streams[1] = {};
  POutputFile files[1] = {};
  TNodeCtx src_ctx, mux_ctx;
  unsigned fg_idx = 0, enc_idx = 0, mux_idx = 0;
  // Source calls this with 0, 1, 2 and so on, and frees the returned frame after sending it, so a
  // callback must hand over a frame of its own each time.
  std::function<AVFrame*(int)> make_frame;   // nil: the source ends
  TRecorded out;
  // Atomic because the step test reads it while the source is still running.
  std::atomic<int> sent{0};

  // Points into `ms`, so it is good as long as the graph is.
  TOutputStream* ost() { return &ms.ost; }
  // There is no context before Build has run enc_alloc. Options set through it must come before
  // Run, since the encoder is opened during the run, on the first frame.
  AVCodecContext* enc_ctx() { return ms.ost.enc->enc_ctx; }

  // A graph for one stream encoded with `codec`; the caller sets the
  // encoder context's options, then Run.
  void Build(const char* codec_name, AVMediaType type, int flags2 = 0)
  {
    // The task comes first because the scheduler is created for it, and the two then point at each
    // other.
    task = std::make_unique<TCustomFFmpeg>();
    sch = sch_alloc(task.get());
    task->Fsch = sch;
    // This context supplies the output stream and its parameters. The graph opens no file on it:
    // MuxThread keeps the packets in memory instead of writing them.
    ASSERT_GE(avformat_alloc_output_context2(&fc, nullptr, "nut", nullptr), 0);

    mux.Owner = task.get();
    mux.fc = fc;
    mux.sch = sch;
    mux.ofile.index = 0;
    // No limit on the length by default. A test that wants one overwrites this after Build.
    mux.ofile.recording_time = INT64_MAX;
    mux.ofile.start_time = AV_NOPTS_VALUE;
    streams[0] = &ms.ost;
    mux.ofile.streams = streams;
    mux.ofile.nb_streams = 1;
    files[0] = &mux.ofile;
    // Lent, not given: both arrays are members of the graph, and the destructor clears these
    // fields again.
    task->Foutput_files = files;
    task->Fnb_output_files = 1;

    ms.ost.type_ = type;
    ms.ost.file_ = &mux.ofile;
    ms.ost.index = 0;
    // Matches the bitexact flags that Reference and ReferenceKeyFrames pass, so both sides encode
    // under the same setting.
    ms.ost.bitexact = 1;
    // Zero would be a valid timestamp, so the absence of a reference time has to be set
    // explicitly.
    ms.ost.kf.ref_pts = AV_NOPTS_VALUE;
    // Its codecpar is filled in while the encoder is being initialised. HashText and the decoder
    // in the hook test read it after the run.
    ms.ost.st = avformat_new_stream(fc, nullptr);
    ms.par_in = avcodec_parameters_alloc();
    ms.sch_idx = 0;
    ms.max_frames = INT64_MAX;

    src_ctx.graph = mux_ctx.graph = this;
    // No inputs and one output: the node is a pure source, with its frames coming from make_frame.
    fg_idx = sch_add_filtergraph(sch, 0, 1, &Source, &src_ctx);
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
    ASSERT_NE(codec, nullptr) << codec_name;
    // The encoder is registered before its context exists, because enc_alloc below needs the index
    // returned here. Subtitle encoders are registered without the open callback that audio and
    // video get.
    enc_idx = sch_add_enc(sch, encoder_thread, &ms.ost, type == AVMEDIA_TYPE_SUBTITLE ? nullptr : enc_open);
    ASSERT_EQ(enc_alloc(&ms.ost.enc, codec, sch, enc_idx, &ms.ost), 0);
    mux_idx = sch_add_mux(sch, &MuxThread, &MuxInit, &mux_ctx, 0, 0);
    mux.sch_idx = mux_idx;
    ASSERT_EQ(sch_add_mux_stream(sch, mux_idx), 0);
    // The chain is source to encoder to stream 0 of the muxer. Both ends of a link must be
    // registered before it is made, which is why the connections come last.
    ASSERT_EQ(sch_connect(sch, SCH_FILTER_OUT(fg_idx, 0), SCH_ENC(enc_idx)), 0);
    ASSERT_EQ(sch_connect(sch, SCH_ENC(enc_idx), SCH_MSTREAM(mux_idx, 0)), 0);

    // As the output set-up does: encoders that take whole frames of one size
    // are fed through a sync queue that cuts the frames.
    enc_ctx()->flags2 |= flags2;
    // An encoder without the variable-size capability, such as aac, gets the queue whatever the
    // flags are. The PCM encoders accept frames of varying length and get it only when the caller
    // sets this bit in flags2.
    if (type == AVMEDIA_TYPE_AUDIO &&
        (!(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || (flags2 & 0x20000))) {
      int sq = sch_add_sq_enc(sch, 10000000, nullptr);
      ASSERT_GE(sq, 0);
      ASSERT_EQ(sch_sq_add_enc(sch, sq, enc_idx, 0, INT64_MAX), 0);
    }
    // Equals the "-threads 1" of the reference run. A test may raise it between Build and Run, as
    // the side record test does.
    enc_ctx()->thread_count = 1;
  }

  // Runs to the end; the scheduler's merged result.
  int Run()
  {
    // A start that fails is reported as it is, without going on to the wait and the stop.
    int ret = sch_start(sch);
    if (ret < 0) return ret;
    int64_t ts = 0;
    // Zero means the waiting time passed with work still going on, so the loop simply asks again
    // until the scheduler reports that it has finished.
    while (!sch_wait(sch, 100000, &ts)) {
    }
    // This is the value the tests compare: 0 after a normal end, or for instance AVERROR(EINVAL)
    // when the encoder could not be opened.
    return sch_stop(sch, nullptr);
  }

  ~TGraph()
  {
    // The scheduler goes first because its nodes hold pointers to the encoder, the muxer and this
    // object, which are taken apart below.
    sch_free(&sch);
    if (task) {
      // The task outlives this body and would otherwise reach, in its own destructor, a scheduler
      // that is already freed and arrays that belong to this object.
      task->Fsch = nullptr;
      task->Foutput_files = nullptr;
      task->Fnb_output_files = 0;
    }
    enc_free(&ms.ost.enc);
    avcodec_parameters_free(&ms.par_in);
    av_freep(&ms.ost.kf.pts);
    av_expr_free(ms.ost.kf.pexpr);
    // Last, as it also frees the stream that `ms.ost.st` points to.
    avformat_free_context(fc);
  }

  static int Source(void* arg)
  {
    TGraph* g = static_cast<TNodeCtx*>(arg)->graph;
    // The receive call wants a frame to fill. With no inputs nothing arrives in it, so one empty
    // frame serves for the whole loop.
    AVFrame* scratch = av_frame_alloc();
    int ret = 0;
    for (int i = 0;; i++) {
      unsigned in = 0;
      // Without inputs this only waits at the scheduler's gates.
      ret = sch_filter_receive(g->sch, g->fg_idx, &in, scratch);
      // The scheduler wants no more from this node. The return statement below turns this into
      // success.
      if (ret == AVERROR_EOF) break;
      // Forgets any other result of the wait, so that running out of frames just below counts as a
      // normal end.
      ret = 0;
      AVFrame* frame = g->make_frame ? g->make_frame(i) : nullptr;
      if (!frame) break;
      // The send may also report the end, for example once the encoder has reached the recording
      // time. That leaves the loop and is likewise returned as success.
      ret = sch_filter_send(g->sch, g->fg_idx, 0, frame);
      // The frame stays ours to free whether or not the send worked; av_frame_free also accepts a
      // frame whose contents were moved out.
      av_frame_free(&frame);
      // Counts attempts, including one whose send failed.
      g->sent++;
      if (ret < 0) break;
    }
    av_frame_free(&scratch);
    // A null frame marks the end of the output. Each way out of the loop passes here, so the
    // encoder is told to finish even after an error.
    sch_filter_send(g->sch, g->fg_idx, 0, nullptr);
    // An end of stream is success and a real error is kept; anything else becomes 0.
    return ret == AVERROR_EOF ? 0 : ret < 0 ? ret : 0;
  }

  static int MuxInit(void*) { return 0; }

  static int MuxThread(void* arg)
  {
    TGraph* g = static_cast<TNodeCtx*>(arg)->graph;
    for (;;) {
      // A new packet for each turn, because a received one is handed over to `out` and kept there.
      AVPacket* pkt = av_packet_alloc();
      int ret = sch_mux_receive(g->sch, g->mux_idx, pkt);
      // Read before the failure branch frees the packet: on an end of stream the index tells
      // whether one stream ended (0 or more) or the whole muxer did (negative).
      const int stream = pkt->stream_index;
      if (ret < 0) av_packet_free(&pkt);
      // The end of one stream comes first, then the end of all of them.
      if (ret == AVERROR_EOF && stream >= 0) continue;
      // Any failure still left here ends the thread, which then returns 0. Errors of the encoder
      // reach the test through the result of sch_stop instead.
      if (ret < 0) break;
      g->out.packets.push_back(pkt);
    }
    return 0;
  }

  // The recorded packets in the frame-hash format.
  std::string HashText(const std::string& path)
  {
    AVFormatContext* oc = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "framemd5", path.c_str()), 0);
    AVStream* st = avformat_new_stream(oc, nullptr);
    // The parameters are complete only after a run that opened the encoder, so this belongs after
    // Run.
    avcodec_parameters_copy(st->codecpar, ms.ost.st->codecpar);
    // Asks for the encoder's own time base, so that the timestamps in the text count in the same
    // units as the reference's.
    st->time_base = enc_ctx()->time_base;
    EXPECT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_GE(avformat_write_header(oc, nullptr), 0);
    for (AVPacket* p : out.packets) {
      // Written from a clone, because the muxer may take over and change what it gets, while
      // callers still look at the recorded packets afterwards.
      AVPacket* q = av_packet_clone(p);
      q->stream_index = 0;
      // Uses the stream's time base as it stands after the header was written, since a muxer is
      // free to replace the one that was asked for.
      av_packet_rescale_ts(q, p->time_base, st->time_base);
      EXPECT_GE(av_interleaved_write_frame(oc, q), 0);
      // The interleaving write has already taken the contents; this frees the emptied packet.
      av_packet_free(&q);
    }
    // The trailer drains packets the interleaving still holds, and closing the file flushes it.
    // Both must come before the text is read back.
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ReadFile(path);
  }
};

// A frame with a side record, as the filter stage sends them.
AVFrame* NewFrame()
{
  AVFrame* f = av_frame_alloc();
  // Called for its effect, which is to attach the record; the returned pointer is not needed here.
  frame_data(f);
  return f;
}

// Frames read from a raw yuv420p file, 25 a second.
std::function<AVFrame*(int)> VideoFrames(const std::string& raw, int count)
{
  // Shared, because the returned function outlives this call and may be copied; the copies then
  // use one set of bytes.
  auto data = std::make_shared<std::string>(ReadFile(raw));
  return [data, count](int i) -> AVFrame* {
    const int size = W * H * 3 / 2;
    // Ends after `count` frames or at the last complete picture, whichever comes first. The size_t
    // arithmetic keeps the product from overflowing an int.
    if (i >= count || size_t(i + 1) * size > data->size()) return nullptr;
    AVFrame* f = NewFrame();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = W;
    f->height = H;
    // The format and the size must be set before this call, which derives the planes from them.
    // Lines may come out longer than the picture is wide, so the copy below works with separate
    // line sizes for source and target.
    av_frame_get_buffer(f, 0);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(data->data()) + size_t(i) * size;
    // The planes follow each other without padding: luma at 0, the first chroma plane at 160 * 120
    // = 19200, the second a quarter of that further on, at 24000.
    const uint8_t* planes[4] = {src, src + W * H, src + W * H * 5 / 4, nullptr};
    const int lines[4] = {W, W / 2, W / 2, 0};
    av_image_copy(f->data, f->linesize, planes, lines, AV_PIX_FMT_YUV420P, W, H);
    // Counts pictures in units of 1/25 second, so frame 10 is at 0.4 seconds. Several tests below
    // read a packet's pts as a frame number because of this.
    f->pts = i;
    f->pkt_duration = 1;
    f->time_base = AVRational{1, 25};
    f->sample_aspect_ratio = AVRational{0, 1};   // as the raw demuxer gives it
    // The frame rate travels in the side record. The test of the opened encoder's properties
    // expects to find these 25 frames a second in its context.
    frame_data(f)->frame_rate_filter = AVRational{25, 1};
    return f;
  };
}

// Mono samples of a raw file in frames of `frame_size` samples (mono: the
// planar and the interleaved format have the same bytes).
std::function<AVFrame*(int)> AudioFrames(const std::string& raw, int frame_size,
                                         AVSampleFormat fmt = AV_SAMPLE_FMT_FLTP)
{
  auto data = std::make_shared<std::string>(ReadFile(raw));
  const int bps = av_get_bytes_per_sample(fmt);
  return [data, frame_size, fmt, bps](int i) -> AVFrame* {
    // Counted in samples, not bytes; one channel makes the two differ just by the sample size.
    const size_t total = data->size() / bps;
    const size_t start = size_t(i) * frame_size;
    if (start >= total) return nullptr;
    AVFrame* f = NewFrame();
    f->format = fmt;
    f->sample_rate = 44100;
    av_channel_layout_default(&f->ch_layout, 1);
    // The last frame takes what is left. With 44100 samples in frames of 1000, frame 44 gets the
    // remaining 100, and frame 45 would start past the end, so the source stops there.
    f->nb_samples = static_cast<int>(std::min<size_t>(frame_size, total - start));
    av_frame_get_buffer(f, 0);
    std::memcpy(f->data[0], data->data() + start * bps, size_t(f->nb_samples) * bps);
    // The time base is one sample, so the index of the first sample is also the timestamp.
    f->pts = static_cast<int64_t>(start);
    f->time_base = AVRational{1, 44100};
    return f;
  };
}

std::string Reference(const std::vector<std::string>& input, const std::vector<std::string>& output,
                      const std::string& path)
{
  std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), input.begin(), input.end());
  // The position counts: options after the input and before the output's path apply to the output.
  // The caller's own output options follow and can still override these.
  argv.insert(argv.end(), {"-threads", "1", "-flags", "+bitexact", "-fflags", "+bitexact"});
  argv.insert(argv.end(), output.begin(), output.end());
  argv.insert(argv.end(), {"-f", "framemd5", path});
  std::string log;
  // A failed run does not stop here; its messages go into the test report and the comparison then
  // fails on whatever the file holds.
  EXPECT_EQ(MediaFixtures::Run(argv, &log), 0) << log;
  return ReadFile(path);
}

// The display positions (frame numbers) of the reference tool's key frames.
std::vector<int64_t> ReferenceKeyFrames(const std::vector<std::string>& input, const std::vector<std::string>& output,
                                        const std::string& path)
{
  std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-threads", "1", "-flags", "+bitexact", "-fflags", "+bitexact"});
  argv.insert(argv.end(), output.begin(), output.end());
  // The output path alone, without "-f": the container follows from the file's extension.
  argv.push_back(path);
  std::string log;
  EXPECT_EQ(MediaFixtures::Run(argv, &log), 0) << log;
  std::string probe;
  // Prints one line per packet with the time and the flags, such as "120,K__" for a key frame.
  EXPECT_EQ(MediaFixtures::Run({"ffprobe", "-v", "error", "-show_entries", "packet=pts,flags", "-of", "csv=p=0",
                                path},
                               &probe),
            0);
  // The container may shift the times; the order of display stays.
  std::vector<int64_t> all, key_pts, keys;
  std::istringstream in(probe);
  for (std::string line; std::getline(in, line);) {
    // The conversion stops at the comma, so the flags behind the number do no harm.
    all.push_back(std::stoll(line));
    if (line.find(",K") != std::string::npos) key_pts.push_back(all.back());
  }
  // Packets come in decoding order, so sorting the times restores the order of display.
  std::sort(all.begin(), all.end());
  // The place in the sorted list is the frame number. For packet times 0, 120, 40, 80 with keys at
  // 0 and 120, the sorted list is 0, 40, 80, 120 and the result is 0 and 3.
  for (int64_t pts : key_pts) keys.push_back(std::lower_bound(all.begin(), all.end(), pts) - all.begin());
  return keys;
}

std::vector<std::string> VideoInput(const std::string& raw)
{
  // Raw video has no header, so the format, size and rate must be told to the demuxer before "-i".
  // They have to match both RawVideo and what VideoFrames puts on its frames.
  return {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "160x120", "-r", "25", "-i", raw};
}

// ---- Encoding against the reference ----------------------------------------------------

struct TVideoCase {
  // Becomes part of the test's name and of its temporary directory, so it must be unique in the
  // list and made of letters, digits and underscores.
  const char* name;
  // The encoder name given to both sides.
  const char* codec;
  int max_b_frames;
  const char* force_key_frames;   // reference option; the same list is set on the stream
};

class EncVideoReference : public ::testing::TestWithParam<TVideoCase> {};

TEST_P(EncVideoReference, PacketsEqualTheReferenceTools)
{
  const TVideoCase& c = GetParam();
  const std::string raw = RawVideo();
  const std::string dir = MediaFixtures::TempDir(std::string("enc_video_") + c.name);

  TGraph g;
  g.Build(c.codec, AVMEDIA_TYPE_VIDEO);
  // Works here because Build has made the context and the run has not opened it yet.
  g.enc_ctx()->max_b_frames = c.max_b_frames;
  std::vector<std::string> opts = {"-c:v", c.codec, "-bf", std::to_string(c.max_b_frames)};
  // Without a list neither side gets one. With a list the same string goes to the parser here and
  // to the reference tool, so the two interpretations are compared as well.
  if (c.force_key_frames) {
    ASSERT_EQ(muxinit_parse_kf_times(g.ost(), &g.ost()->kf, &g.mux, c.force_key_frames), 0);
    opts.insert(opts.end(), {"-force_key_frames", c.force_key_frames});
  }
  g.make_frame = VideoFrames(raw, 30);
  ASSERT_EQ(g.Run(), 0);

  const auto ours = HashLines(g.HashText(dir + "/ours.framemd5"));
  const auto ref = HashLines(Reference(VideoInput(raw), opts, dir + "/ref.framemd5"));
  // Two empty lists would be equal too, so a reference that produced nothing must fail here.
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(ours, ref);
  EXPECT_EQ(g.ost()->enc->frames_encoded, 30u);

  std::vector<int64_t> keys;
  // The hash lines do not compare the key flag, so key frames are checked separately. With a 1/25
  // time base a packet's pts is already the frame number that ReferenceKeyFrames returns.
  for (AVPacket* p : g.out.packets)
    if (p->flags & AV_PKT_FLAG_KEY) keys.push_back(p->pts);
  EXPECT_EQ(keys, ReferenceKeyFrames(VideoInput(raw), opts, dir + "/ref.nut"));
}

// The cases cover encoding with and without reordering, a lossless codec, an external library and
// forced key frames. The last case forces them together with B-frames, so the forced times must
// survive the reordering.
INSTANTIATE_TEST_SUITE_P(Codecs, EncVideoReference,
                         ::testing::Values(TVideoCase{"mpeg4", "mpeg4", 0, nullptr},
                                           TVideoCase{"mpeg4_bframes", "mpeg4", 2, nullptr},
                                           TVideoCase{"mpeg2_bframes", "mpeg2video", 2, nullptr},
                                           TVideoCase{"ffv1", "ffv1", 0, nullptr},
                                           TVideoCase{"libx264", "libx264", 2, nullptr},
                                           TVideoCase{"mpeg4_forced", "mpeg4", 2, "0.3,0.5,1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TAudioCase {
  const char* name;
  const char* codec;
  AVSampleFormat format;   // what the encoder takes
  const char* raw;         // raw format of the same samples
  // Need not be the encoder's own frame size. For encoders that take one size, the sync queue
  // installed by Build cuts the samples anew.
  int frame_size;          // of the frames the source sends
};

class EncAudioReference : public ::testing::TestWithParam<TAudioCase> {};

TEST_P(EncAudioReference, PacketsEqualTheReferenceTools)
{
  const TAudioCase& c = GetParam();
  // Both sides read this same file, so a difference in the result can only come from the encoding
  // path.
  const std::string raw = RawAudio(c.raw);
  const std::string dir = MediaFixtures::TempDir(std::string("enc_audio_") + c.name);

  TGraph g;
  g.Build(c.codec, AVMEDIA_TYPE_AUDIO);
  g.make_frame = AudioFrames(raw, c.frame_size, c.format);
  ASSERT_EQ(g.Run(), 0);

  const auto ours = HashLines(g.HashText(dir + "/ours.framemd5"));
  const auto ref = HashLines(Reference({"-f", c.raw, "-ar", "44100", "-ac", "1", "-i", raw},
                                       {"-c:a", c.codec}, dir + "/ref.framemd5"));
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(ours, ref);
}

// The aac case sends 1000 samples at a time where the encoder takes 1024, so its frames have to be
// put together across the source's frames. The 1024-sample cases still end in a short frame: 43 *
// 1024 = 44032, which leaves 68.
INSTANTIATE_TEST_SUITE_P(Codecs, EncAudioReference,
                         ::testing::Values(TAudioCase{"aac", "aac", AV_SAMPLE_FMT_FLTP, "f32le", 1000},
                                           TAudioCase{"ac3", "ac3", AV_SAMPLE_FMT_FLTP, "f32le", 1024},
                                           TAudioCase{"mp2", "mp2", AV_SAMPLE_FMT_S16, "s16le", 1024},
                                           TAudioCase{"flac", "flac", AV_SAMPLE_FMT_S16, "s16le", 1024},
                                           TAudioCase{"pcm_f32le", "pcm_f32le", AV_SAMPLE_FMT_FLT, "f32le", 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncStage, TheFirstPassLogEqualsTheReferenceTools)
{
  const std::string raw = RawVideo();
  const std::string dir = MediaFixtures::TempDir("enc_pass1");
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  g.enc_ctx()->flags |= AV_CODEC_FLAG_PASS1;
  // The test opens and closes this file; the encoding stage only writes to it.
  g.ost()->logfile2pass = fopen((dir + "/ours.log").c_str(), "wb");
  ASSERT_NE(g.ost()->logfile2pass, nullptr);
  g.make_frame = VideoFrames(raw, 30);
  ASSERT_EQ(g.Run(), 0);
  // Closed before the comparison so that buffered text reaches the disk, and cleared so that
  // nothing uses the closed file later.
  fclose(g.ost()->logfile2pass);
  g.ost()->logfile2pass = nullptr;

  // Run for the log it leaves; the returned hash text is not used. The tool adds the stream number
  // to the prefix, hence "ref-0.log" below.
  Reference(VideoInput(raw), {"-c:v", "mpeg4", "-pass", "1", "-passlogfile", dir + "/ref"}, dir + "/ref.framemd5");
  const std::string ours = ReadFile(dir + "/ours.log");
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, ReadFile(dir + "/ref-0.log"));
}

// An encoder asked for frames of one size (flags2 bit 17) takes the size
// of the first frame; later frames are cut or joined to it.
TEST(EncStage, AFixedFrameSizeComesFromTheFirstFrame)
{
  const std::string raw = RawAudio("s16le");
  TGraph g;
  g.Build("pcm_s16le", AVMEDIA_TYPE_AUDIO, 0x20000);
  auto first = AudioFrames(raw, 441, AV_SAMPLE_FMT_S16);
  auto rest = AudioFrames(raw, 1000, AV_SAMPLE_FMT_S16);
  g.make_frame = [&](int i) -> AVFrame* {
    if (i == 0) return first(0);
    // One frame of 441 samples and eight of 1000 make 8441 samples in all.
    if (i > 8) return nullptr;
    AVFrame* f = rest(i);
    // `rest` would place frame 1 at sample 1000. Moved, it starts at 441 and frame 2 at 1441, so
    // the timestamps run on without a gap after the first frame.
    if (f) f->pts = 441 + int64_t(i - 1) * 1000;
    return f;
  };
  ASSERT_EQ(g.Run(), 0);
  EXPECT_EQ(g.enc_ctx()->frame_size, 441);
  ASSERT_GE(g.out.packets.size(), 2u);
  // The last packet is left out because it holds the remainder: 8441 = 19 * 441 + 62, so a short
  // one follows the full ones. Sizes are in bytes, two for each sample.
  for (size_t i = 0; i + 1 < g.out.packets.size(); i++) EXPECT_EQ(g.out.packets[i]->size, 441 * 2) << i;
  int64_t total = 0;
  for (AVPacket* p : g.out.packets) total += p->size / 2;
  EXPECT_EQ(total, 441 + 8 * 1000);
}

// ---- Opening and ending ------------------------------------------------------------------

TEST(EncStage, AnEncoderWithoutFramesFailsToOpen)
{
  // Declared ahead of the graph, so it is still capturing while the graph runs and is torn down.
  TLogCapture log(AV_LOG_ERROR);
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  // No make_frame is set, so the source sends its end at once. The encoder needs a first frame to
  // take its properties from, and without one the whole run reports this error.
  EXPECT_EQ(g.Run(), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has("Encoder", "Could not open encoder before EOF\n")) << log.Dump();
  EXPECT_TRUE(g.out.packets.empty());
}

TEST(EncStage, TheBitRateWarningIsForRatesBelowOneThousandOnly)
{
  const std::string raw = RawVideo();
  const std::string warning = "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n";
  // The values sit around the limit: 999 must warn and 1000 must not. Zero also stays quiet,
  // although it is below 1000.
  for (int64_t rate : {0, 999, 1000, 200000}) {
    TLogCapture log(AV_LOG_WARNING);
    TGraph g;
    g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
    g.enc_ctx()->bit_rate = rate;
    g.make_frame = VideoFrames(raw, 2);
    ASSERT_EQ(g.Run(), 0) << rate;
    EXPECT_EQ(log.Has("Encoder", warning), rate == 999) << rate;
  }
}

TEST(EncStage, OpeningTakesTheFirstFramesPropertiesAndTheAspectOption)
{
  const std::string raw = RawVideo();
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  // The frames carry 0/1, which means unknown, so the sample aspect checked below can come only
  // from this option: 16/9 * 120/160 = 4/3.
  g.ost()->frame_aspect_ratio = AVRational{16, 9};
  g.make_frame = VideoFrames(raw, 3);
  ASSERT_EQ(g.Run(), 0);
  AVCodecContext* enc = g.enc_ctx();
  EXPECT_EQ(enc->width, W);
  EXPECT_EQ(enc->height, H);
  EXPECT_EQ(enc->pix_fmt, AV_PIX_FMT_YUV420P);
  // Compared by value, since equal fractions may be stored with different terms.
  EXPECT_EQ(av_cmp_q(enc->time_base, AVRational{1, 25}), 0);
  EXPECT_EQ(av_cmp_q(enc->framerate, AVRational{25, 1}), 0);
  // 16:9 on 160x120 pixels: 4:3 samples.
  EXPECT_EQ(av_cmp_q(enc->sample_aspect_ratio, AVRational{4, 3}), 0);
  EXPECT_EQ(g.ms.ost.st->codecpar->width, W);   // the output stream was initialised
}

TEST(EncStage, FramesAtTheRecordingTimeEndTheStream)
{
  const std::string raw = RawVideo();
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  // In microseconds. Frames 0 to 9 start before 0.4 seconds; frame 10 starts exactly there and is
  // no longer encoded. The run still returns 0, because an early end is not an error.
  g.mux.ofile.recording_time = 400000;   // 10 frames at 25 a second
  g.make_frame = VideoFrames(raw, 30);
  ASSERT_EQ(g.Run(), 0);
  EXPECT_EQ(g.ost()->enc->frames_encoded, 10u);
  EXPECT_EQ(g.out.packets.size(), 10u);
}

// Through the codec's own reordered value (libx264), by timestamp (mpeg4
// with B-frames, rawvideo encoding frames on threads).
class EncSideRecords : public ::testing::TestWithParam<const char*> {};

TEST_P(EncSideRecords, PacketsCarryTheSideRecordOfTheirFrame)
{
  const std::string raw = RawVideo();
  TGraph g;
  g.Build(GetParam(), AVMEDIA_TYPE_VIDEO);
  // Replaces the single thread set by Build, so that encoders that work on several frames at once
  // can do so here.
  g.enc_ctx()->thread_count = 4;
  g.enc_ctx()->max_b_frames = 2;
  auto frames = VideoFrames(raw, 12);
  g.make_frame = [frames](int i) {
    AVFrame* f = frames(i);
    // The offset of 100 keeps the tag distinct from the timestamp: a packet with pts 7 must carry
    // 107, wherever reordering has put it in the output.
    if (f) frame_data(f)->dec.frame_num = 100 + i;
    return f;
  };
  ASSERT_EQ(g.Run(), 0);
  ASSERT_EQ(g.out.packets.size(), 12u);
  for (AVPacket* p : g.out.packets) {
    ASSERT_NE(p->opaque_ref, nullptr);
    auto* fd = reinterpret_cast<const FFmpegHeader::TFrameData*>(p->opaque_ref->data);
    // Reordered packets keep the frame they were made from.
    EXPECT_EQ(fd->dec.frame_num, uint64_t(100 + p->pts)) << p->pts;
    // The test takes INT64_MIN to mean that no time was noted, so this checks that the record was
    // stamped after encoding.
    EXPECT_NE(fd->wallclock[LATENCY_PROBE_ENC_POST], INT64_MIN);
    EXPECT_TRUE(p->flags & AV_PKT_FLAG_TRUSTED);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncSideRecords, ::testing::Values("mpeg4", "libx264", "rawvideo"));

TEST(EncStage, TheFirstPacketOfALoopbackEncoderCarriesTheStreamParameters)
{
  const std::string raw = RawVideo();
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  // Has to be called before the run, as it changes what the encoder attaches to its first packet.
  // The value returned is the encoder's index in the scheduler.
  EXPECT_EQ(enc_loopback(g.ost()->enc), static_cast<int>(g.enc_idx));
  g.make_frame = VideoFrames(raw, 3);
  ASSERT_EQ(g.Run(), 0);
  ASSERT_EQ(g.out.packets.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    auto* fd = reinterpret_cast<const FFmpegHeader::TFrameData*>(g.out.packets[i]->opaque_ref->data);
    // Only packet 0 may carry parameters; on the later ones the pointer must be null.
    EXPECT_EQ(fd->par_enc != nullptr, i == 0);
    if (fd->par_enc) {
      EXPECT_EQ(fd->par_enc->codec_id, AV_CODEC_ID_MPEG4);
    }
  }
}

// ---- Hooks ----------------------------------------------------------------------------

// Each hooked picture is painted flat with a brightness of its own; the
// encoder holds frames back (B-frames), so a picture shared between frames
// would show up as a wrong brightness after decoding.
TEST(EncStage, HookedPicturesKeepTheirOwnPixelsWhileTheEncoderHoldsThem)
{
  const std::string raw = RawVideo();
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  g.enc_ctx()->max_b_frames = 2;
  // A fixed, fine quantiser keeps the decoded brightness close to what was painted, so that the
  // tolerance of 3 below is enough.
  g.enc_ctx()->qmin = g.enc_ctx()->qmax = 2;
  std::vector<int> numbers;
  int calls = 0;
  // Runs inside the encoding stage for each frame, in input order, so `calls` equals the frame's
  // pts. The locals it refers to are read by the test only after Run has returned.
  g.task->SetOnOutputFrameHook(TQxFrameHookEvent(
      [&](TObject*, PAVPicture pic, AVPixelFormat fmt, int number, int w, int h, int64_t) {
        EXPECT_EQ(fmt, AV_PIX_FMT_YUV420P);
        numbers.push_back(number);
        // Paints the luma plane row by row, because a row in memory may be longer than the
        // picture. The values go from 40 for the first frame to 40 + 10 * 11 = 150 for the last,
        // all within 8 bits.
        for (int y = 0; y < h; y++) std::memset(pic->data[0] + y * pic->linesize[0], 40 + 10 * calls, w);
        calls++;
      }));
  g.make_frame = VideoFrames(raw, 12);
  ASSERT_EQ(g.Run(), 0);
  ASSERT_EQ(calls, 12);
  // The frame number follows the packets made so far: it lags while the
  // encoder holds frames.
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_LT(numbers.back(), 12);

  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVCodecContext* d = avcodec_alloc_context3(dec);
  // The decoder is set up from the output stream, which carries any codec header the encoder
  // produced.
  avcodec_parameters_to_context(d, g.ms.ost.st->codecpar);
  ASSERT_GE(avcodec_open2(d, dec, nullptr), 0);
  AVFrame* f = av_frame_alloc();
  std::vector<int64_t> seen;
  auto drain = [&] {
    while (avcodec_receive_frame(d, f) >= 0) {
      // Neighbouring frames differ by 10 and the tolerance is 3, so a picture that took over
      // another frame's pixels cannot pass.
      int expected = 40 + 10 * static_cast<int>(f->pts);
      EXPECT_NEAR(f->data[0][(H / 2) * f->linesize[0] + W / 2], expected, 3) << f->pts;
      seen.push_back(f->pts);
      av_frame_unref(f);
    }
  };
  for (AVPacket* p : g.out.packets) {
    ASSERT_GE(avcodec_send_packet(d, p), 0);
    drain();
  }
  // A null packet starts the flush: with B-frames the decoder still holds pictures back, and the
  // second drain collects them.
  avcodec_send_packet(d, nullptr);
  drain();
  EXPECT_EQ(seen.size(), 12u);
  av_frame_free(&f);
  avcodec_free_context(&d);
}

TEST(EncStage, TheAudioHookSeesTheWholeFrameInMicrosecondsAndItsOwnSamples)
{
  const std::string raw = RawAudio();
  TGraph g;
  g.Build("pcm_f32le", AVMEDIA_TYPE_AUDIO);
  struct TSeen {
    int64_t pts;
    int size, rate, channels;
  };
  std::vector<TSeen> seen;
  g.task->SetOnOutputAudioHook(TQxAudioHookEvent(
      [&](TObject* sender, int64_t pts, AVFrame* frame, int size, int rate, int channels, AVSampleFormat fmt) {
        EXPECT_EQ(sender, g.task.get());
        EXPECT_EQ(fmt, AV_SAMPLE_FMT_FLT);
        seen.push_back({pts, size, rate, channels});
        // Writes into the frame it was given. The packets are checked for zeros at the end, which
        // shows that the encoder reads the samples after the hook has run.
        std::memset(frame->data[0], 0, size);   // silence what gets encoded
      }));
  // Two channels planar, so that a plane's line size is not the frame's
  // byte count; the encoder takes interleaved floats.
  auto mono = AudioFrames(raw, 441, AV_SAMPLE_FMT_FLT);
  g.make_frame = [mono](int i) -> AVFrame* {
    AVFrame* m = mono(i);
    // The mono source has more than four frames, so the fifth must be freed here; av_frame_free
    // also accepts the null case.
    if (!m || i >= 4) {
      av_frame_free(&m);
      return nullptr;
    }
    AVFrame* f = NewFrame();
    f->format = AV_SAMPLE_FMT_FLT;
    f->sample_rate = 44100;
    av_channel_layout_default(&f->ch_layout, 2);
    f->nb_samples = m->nb_samples;
    // The frame holds 441 * 2 * 4 = 3528 bytes, which is no multiple of 64. With the line padded
    // to the alignment, the size the hook reports has to be computed from the samples.
    av_frame_get_buffer(f, 64);
    auto* dst = reinterpret_cast<float*>(f->data[0]);
    // Writes the same mono sample to the left and the right channel.
    for (int s = 0; s < m->nb_samples; s++) dst[2 * s] = dst[2 * s + 1] = reinterpret_cast<float*>(m->data[0])[s];
    f->pts = m->pts;
    f->time_base = m->time_base;
    av_frame_free(&m);
    return f;
  };
  ASSERT_EQ(g.Run(), 0);
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].pts, int64_t(i) * 10000);   // 441 samples at 44100 Hz: 10 ms each
    EXPECT_EQ(seen[i].size, 441 * 2 * 4);
    EXPECT_EQ(seen[i].rate, 44100);
    EXPECT_EQ(seen[i].channels, 2);
  }
  for (AVPacket* p : g.out.packets)
    for (int b = 0; b < p->size; b++) ASSERT_EQ(p->data[b], 0) << "the hook's silence was not encoded";
}

// ---- Statistics -------------------------------------------------------------------------

TEST(EncStage, StatisticsLinesBeforeAndAfterEncoding)
{
  const std::string raw = RawVideo();
  const std::string dir = MediaFixtures::TempDir("enc_stats");
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);

  auto make = [&](TEncStats& es, std::vector<TEncStatsComponent>& comps, const std::string& path) {
    // Borrowed from the vector, which therefore must live until the run is over and must not grow.
    es.components = comps.data();
    es.nb_components = static_cast<int>(comps.size());
    // Each statistics block has a lock of its own, prepared by hand here and destroyed again after
    // the run.
    pthread_mutex_init(es.lock);
    es.lock_initialized = 1;
    ASSERT_GE(avio_open(&es.io, path.c_str(), AVIO_FLAG_WRITE), 0);
  };
  // Static and not const, because the literal component points at these bytes through a writable
  // pointer.
  static uint8_t sp[] = " ";
  auto lit = [](uint8_t* s) { return TEncStatsComponent{ENC_STATS_LITERAL, s, 1}; };
  std::vector<TEncStatsComponent> pre = {{ENC_STATS_FILE_IDX, nullptr, 0}, lit(sp),
                                         {ENC_STATS_STREAM_IDX, nullptr, 0}, lit(sp),
                                         {ENC_STATS_FRAME_NUM, nullptr, 0}, lit(sp),
                                         {ENC_STATS_TIMEBASE, nullptr, 0}, lit(sp),
                                         {ENC_STATS_PTS_TIME, nullptr, 0}, lit(sp),
                                         {ENC_STATS_FRAME_NUM_IN, nullptr, 0}};
  std::vector<TEncStatsComponent> post = {{ENC_STATS_FRAME_NUM, nullptr, 0}, lit(sp),
                                          {ENC_STATS_PKT_SIZE, nullptr, 0}, lit(sp),
                                          {ENC_STATS_KEYFRAME, nullptr, 0}, lit(sp),
                                          {ENC_STATS_DTS_TIME, nullptr, 0}};
  make(g.ost()->enc_stats_pre, pre, dir + "/pre.txt");
  make(g.ost()->enc_stats_post, post, dir + "/post.txt");
  g.make_frame = VideoFrames(raw, 5);
  ASSERT_EQ(g.Run(), 0);
  for (TEncStats* es : {&g.ost()->enc_stats_pre, &g.ost()->enc_stats_post}) {
    // Closing writes out what is still buffered, so it has to come before the files are read.
    avio_closep(&es->io);
    pthread_mutex_destroy(es->lock);
  }

  // The times advance by 1/25 = 0.04. The last column is 2^64 - 1, which is -1 as an unsigned
  // number: the source sets no input frame number on these frames.
  EXPECT_EQ(ReadFile(dir + "/pre.txt"),
            "0 0 0 1/25 0 18446744073709551615\n0 0 1 1/25 0.04 18446744073709551615\n"
            "0 0 2 1/25 0.08 18446744073709551615\n0 0 3 1/25 0.12 18446744073709551615\n"
            "0 0 4 1/25 0.16 18446744073709551615\n");
  std::istringstream post_lines(ReadFile(dir + "/post.txt"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(post_lines, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); i++) {
    // Without B-frames packet i belongs to frame i. Over so few frames only the first one is
    // expected to be a key frame.
    const std::string expected_start = std::to_string(i) + " " + std::to_string(g.out.packets[i]->size) + " " +
                                       (i == 0 ? "K" : "N") + " ";
    EXPECT_EQ(lines[i].rfind(expected_start, 0), 0u) << lines[i];
  }
  EXPECT_EQ(lines[1].substr(lines[1].rfind(' ') + 1), "0.04");
}

TEST(EncStage, VideoStatisticsFileHasALinePerPacket)
{
  const std::string raw = RawVideo();
  const std::string dir = MediaFixtures::TempDir("enc_vstats");
  std::string path = dir + "/vstats.log";
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  // Allocated with the library's allocator because it is released with av_freep below.
  g.task->Fvstats_filename = av_strdup(path.c_str());
  g.make_frame = VideoFrames(raw, 4);
  ASSERT_EQ(g.Run(), 0);
  // The test only gave a name; the open file appearing here shows that the encoding stage created
  // it. The test closes it, so that the text is complete before it is read.
  ASSERT_NE(g.task->Fvstats_file, nullptr);
  fclose(g.task->Fvstats_file);
  g.task->Fvstats_file = nullptr;
  av_freep(&g.task->Fvstats_filename);

  std::istringstream in(ReadFile(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("out=  0 st=  0 frame=     0 q= ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("type= I"), std::string::npos) << lines[0];
  EXPECT_NE(lines[3].find("frame=     3 "), std::string::npos) << lines[3];
  // Frame 0 is at time 0 but is printed as 0.010, the smallest time the line shows. Frame 3 is at
  // 3/25 = 0.120.
  EXPECT_NE(lines[0].find(" time= 0.010 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[3].find(" time= 0.120 "), std::string::npos) << lines[3];
  EXPECT_GT(g.ost()->quality.load(), 0);
}

// ---- Subtitles -------------------------------------------------------------------------

// A decoder's subtitle as the decoding stage sends it: the frame's first
// buffer holds the subtitle.
AVFrame* SubtitleFrame(int64_t pts, int nb_rects, bool bitmap)
{
  // The subtitle and its parts come from the library's allocator, because avsubtitle_free releases
  // them with the matching call.
  auto* sub = static_cast<AVSubtitle*>(av_mallocz(sizeof(AVSubtitle)));
  sub->pts = pts;
  // Display times are in milliseconds and count from the subtitle's pts, which is in microseconds.
  sub->start_display_time = 100;
  sub->end_display_time = 2100;
  sub->num_rects = nb_rects;
  sub->rects = static_cast<AVSubtitleRect**>(av_mallocz(sizeof(AVSubtitleRect*) * nb_rects));
  for (int i = 0; i < nb_rects; i++) {
    auto* r = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    if (bitmap) {
      r->type = SUBTITLE_BITMAP;
      r->x = 4;
      r->y = 4;
      r->w = 8;
      r->h = 2;
      r->nb_colors = 4;
      r->linesize[0] = 8;
      // One byte per pixel, 8 * 2 = 16 in all, each an index from 0 to 3 into the palette below.
      r->data[0] = static_cast<uint8_t*>(av_mallocz(16));
      for (int b = 0; b < 16; b++) r->data[0][b] = b % 4;
      r->data[1] = static_cast<uint8_t*>(av_mallocz(4 * 4));
      // Four opaque greys with the levels 0x00, 0x40, 0x80 and 0xC0.
      for (int c = 0; c < 4; c++) reinterpret_cast<uint32_t*>(r->data[1])[c] = 0xFF000000u | (0x404040u * c);
    } else {
      r->type = SUBTITLE_ASS;
      // The leading number is the event's reading order, so two rectangles of one subtitle have to
      // differ in it.
      r->ass = av_strdup(i == 0 ? "0,0,Default,,0,0,0,,Hello" : "1,0,Default,,0,0,0,,World");
    }
    sub->rects[i] = r;
  }
  AVFrame* f = av_frame_alloc();
  // The frame now owns the subtitle. Its free function releases the rectangles first and then the
  // structure itself, which avsubtitle_free leaves alone.
  f->buf[0] = av_buffer_create(
      reinterpret_cast<uint8_t*>(sub), sizeof *sub,
      [](void*, uint8_t* data) {
        avsubtitle_free(reinterpret_cast<AVSubtitle*>(data));
        av_free(data);
      },
      nullptr, 0);
  f->pts = pts;
  f->time_base = AV_TIME_BASE_Q;
  return f;
}

// The events made by SubtitleFrame name the style "Default", which is defined here. The header
// reaches the encoder through the decoder of TSubtitleSource.
const char* const AssHeader =
    "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
    "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\r\n\r\n"
    "[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// The input stream a subtitle encoder takes its size and header from.
struct TSubtitleSource {
  // `ist` points at the `dec` next to it, so the object must not be moved and has to live until
  // the graph has finished running.
  TInputStream ist{};
  FFmpegHeader::TDecoder dec{};
  explicit TSubtitleSource(const char* header)
  {
    ist.par = avcodec_parameters_alloc();
    ist.par->width = 720;
    ist.par->height = 576;
    ist.decoder = &dec;
    if (header) {
      // Kept as a pointer without a copy, so the text must outlive this object; the string
      // constant above does.
      dec.subtitle_header = reinterpret_cast<const uint8_t*>(header);
      dec.subtitle_header_size = static_cast<int>(std::strlen(header));
    }
  }
  ~TSubtitleSource() { avcodec_parameters_free(&ist.par); }
};

struct TSubtitleCase {
  const char* name;
  const char* codec;
  bool bitmap;
  int nb_rects;
  // The expected packets in output order. Their number is checked as well as their times.
  std::vector<std::pair<int64_t, int64_t>> packets;   // pts and duration, microseconds
};

class EncSubtitles : public ::testing::TestWithParam<TSubtitleCase> {};

TEST_P(EncSubtitles, PacketsPerSubtitleAndTheirTimes)
{
  const TSubtitleCase& c = GetParam();
  TSubtitleSource source(c.bitmap ? nullptr : AssHeader);
  TGraph g;
  g.Build(c.codec, AVMEDIA_TYPE_SUBTITLE);
  g.ost()->ist = &source.ist;
  // A single subtitle at 1 second, then the end of the source.
  g.make_frame = [&c](int i) { return i == 0 ? SubtitleFrame(1000000, c.nb_rects, c.bitmap) : nullptr; };
  ASSERT_EQ(g.Run(), 0);

  EXPECT_EQ(g.enc_ctx()->width, 720);
  ASSERT_EQ(g.out.packets.size(), c.packets.size());
  for (size_t i = 0; i < c.packets.size(); i++) {
    const AVPacket* p = g.out.packets[i];
    EXPECT_EQ(av_rescale_q(p->pts, p->time_base, AV_TIME_BASE_Q), c.packets[i].first) << i;
    EXPECT_EQ(p->dts, p->pts) << i;
    EXPECT_EQ(av_rescale_q(p->duration, p->time_base, AV_TIME_BASE_Q), c.packets[i].second) << i;
    EXPECT_GT(p->size, 0) << i;
  }
}

// The times follow from SubtitleFrame, which shows from 100 ms to 2100 ms after 1000000. The
// bitmap packets are expected at 1000000 + 100000 and 1000000 + 2100000, the text packets at the
// unshifted 1000000. The duration is 2100 ms throughout.
INSTANTIATE_TEST_SUITE_P(
    Codecs, EncSubtitles,
    ::testing::Values(
        // Shown at its start, cleared at its end.
        TSubtitleCase{"dvbsub", "dvbsub", true, 1, {{1100000, 2100000}, {3100000, 2100000}}},
        // One packet per rectangle.
        TSubtitleCase{"ass", "ass", false, 2, {{1000000, 2100000}, {1000000, 2100000}}},
        TSubtitleCase{"subrip", "subrip", false, 1, {{1000000, 2100000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncStage, SubtitlesWithoutATimestampAreDropped)
{
  TLogCapture log(AV_LOG_ERROR);
  TSubtitleSource source(AssHeader);
  TGraph g;
  g.Build("ass", AVMEDIA_TYPE_SUBTITLE);
  g.ost()->ist = &source.ist;
  g.make_frame = [](int i) { return i == 0 ? SubtitleFrame(AV_NOPTS_VALUE, 1, false) : nullptr; };
  // Dropping the subtitle is logged as an error, yet the run itself still succeeds.
  ASSERT_EQ(g.Run(), 0);
  EXPECT_TRUE(g.out.packets.empty());
  EXPECT_TRUE(log.Has("Encoder", "Subtitle packets must have a pts\n")) << log.Dump();
}

// ---- Step pause ---------------------------------------------------------------------------

// How a stepping task is let go for good.
enum class TStepEnd { Resume, Stop };

class EncStep : public ::testing::TestWithParam<TStepEnd> {};

TEST_P(EncStep, EachStepLetsOneVideoFrameThroughTheHooks)
{
  using namespace std::chrono_literals;
  // A gate that stays shut would otherwise leave the test hanging in one of its waits.
  TestSupport::TWatchdog dog(60s);
  const std::string raw = RawVideo();
  TGraph g;
  g.Build("mpeg4", AVMEDIA_TYPE_VIDEO);
  g.make_frame = VideoFrames(raw, 30);
  // Counted inside the encoding stage and read by the test at the same time, hence atomic.
  std::atomic<int> hooked{0};
  g.task->SetOnOutputFrameHook(
      TQxFrameHookEvent([&](TObject*, PAVPicture, AVPixelFormat, int, int, int, int64_t) { hooked++; }));
  // The hooks that ran once the stage has closed the gate after its frame
  // (Step clears the pause time; the stage sets it when it closes the gate).
  auto settled = [&](int frames) {
    EXPECT_TRUE(TestSupport::PumpUntil(
        [&] { return hooked.load() >= frames && g.task->FPauseTime.load() != 0; }, 30s));
    // The count is read again after the wait, so a second frame that slipped through in one step
    // makes the caller's comparison fail.
    return hooked.load();
  };

  // Stepping from the start: the first frame goes through, then frames
  // already queued for the encoder wait at the pause gate with the source.
  g.task->FStep = 1;
  ASSERT_EQ(sch_start(g.sch), 0);
  EXPECT_EQ(settled(1), 1);
  EXPECT_NE(g.task->FPauseTime.load(), 0);
  // Well below the 30 frames available: the source is held too and cannot run on while the encoder
  // waits.
  EXPECT_LE(g.sent.load(), 6);
  for (int step = 2; step <= 4; step++) {
    g.task->Step();
    EXPECT_EQ(settled(step), step);
    // A step lets one frame pass without leaving step mode.
    EXPECT_EQ(g.task->FStep.load(), 1);
  }

  // Leaving step mode opens the gate for good: the held frame and every
  // later one go through.
  if (GetParam() == TStepEnd::Resume)
    g.task->Resume();
  else
    g.task->Stop(false);
  int64_t ts = 0;
  // The same loop as in Run, which cannot be used here because the test has to act between the
  // start and the wait.
  while (!sch_wait(g.sch, 100000, &ts)) {
  }
  // Stop(false) is expected to end like Resume does: no error, and the remaining frames are still
  // encoded.
  EXPECT_EQ(sch_stop(g.sch, nullptr), 0);
  EXPECT_EQ(g.out.packets.size(), 30u);
  EXPECT_EQ(hooked.load(), 30);
}

INSTANTIATE_TEST_SUITE_P(Ends, EncStep, ::testing::Values(TStepEnd::Resume, TStepEnd::Stop),
                         [](const auto& info) { return info.param == TStepEnd::Resume ? "Resume" : "Stop"; });

// ---- Audio preview -----------------------------------------------------------------------

// Plays on a file of the test's own for its lifetime.
class TPreviewDevice {
public:
  // The device is a process-wide setting. The old one is saved before the body replaces it and is
  // put back on destruction, so nested or following users see no change.
  explicit TPreviewDevice(const std::string& name) : FOld(WaveOutMapperDevice())
  {
    SetWaveOutMapperDevice("file:FILE=" + name + ",FORMAT=raw");
  }
  ~TPreviewDevice() { SetWaveOutMapperDevice(FOld); }

private:
  std::string FOld;
};


AVFrame* AudioFrame(AVSampleFormat fmt, int channels, int rate, int samples, int align = 0)
{
  AVFrame* f = NewFrame();
  f->format = fmt;
  f->sample_rate = rate;
  av_channel_layout_default(&f->ch_layout, channels);
  f->nb_samples = samples;
  av_frame_get_buffer(f, align);
  // The buffers exist only after the call above. They are filled to their full size, padding
  // included, so that the samples differ from silence.
  for (int p = 0; p < AV_NUM_DATA_POINTERS && f->buf[p]; p++) std::memset(f->buf[p]->data, 0x11, f->buf[p]->size);
  f->time_base = AVRational{1, rate};
  return f;
}

TEST(EncPreview, ConvertedBytesAreSamplesTimesChannelsTimesSampleSize)
{
  const std::string path = MediaFixtures::TempDir("enc_preview_convert") + "/out.raw";
  TPreviewDevice device(path);
  TPackLog log;
  const TLogLevel level = QxLogger()->LogLevel();
  // The resampling notice counted below is an informational message, so the level is set to let it
  // through and restored at the end.
  QxLogger()->SetLogLevel(llInfo);
  TCustomFFmpeg task;

  // Stereo 16-bit is played as it is, from the frame's own plane, however
  // far its line size is padded.
  AVFrame* s16 = AudioFrame(AV_SAMPLE_FMT_S16, 2, 44100, 441, 256);
  // Checks the premise: 441 samples of 4 bytes make 1764, and the 256-byte alignment must have
  // made the line longer. Otherwise the next size check would prove nothing.
  ASSERT_GT(s16->linesize[0], 441 * 4);
  // Fixes the played format from this frame: 44100 Hz, 16-bit, stereo. Later frames are converted
  // to it.
  ASSERT_TRUE(preview_audio_open(&task, s16));
  uint8_t* data = nullptr;
  EXPECT_EQ(preview_audio_convert(&task, s16, &data), 441 * 2 * 2);
  EXPECT_EQ(data, s16->data[0]);

  // 5.1 planar floats at another rate are resampled to what is played.
  AVFrame* surround = AudioFrame(AV_SAMPLE_FMT_FLTP, 6, 48000, 480);
  int n = preview_audio_convert(&task, surround, &data);
  ASSERT_GT(n, 0);
  // Whole stereo samples of 2 * 2 bytes.
  EXPECT_EQ(n % 4, 0);
  // 480 samples at 48000 Hz last 10 ms, which is 441 at 44100 Hz; the 256 leaves room for what the
  // resampler adds or holds.
  EXPECT_LE(n / 4, 441 + 256);
  EXPECT_EQ(data, task.FResampledBuffer);
  EXPECT_EQ(log.Count("need resample 48000 Hz fltp 6 channels to 44100 Hz s16 2 channels for audio preview"), 1);
  task.FWavePlayer->Close();
  av_frame_free(&s16);
  av_frame_free(&surround);
  QxLogger()->SetLogLevel(level);
}

TEST(EncPreview, TheFillDeliversTheRingThenSilenceOnceTheTaskStops)
{
  using namespace std::chrono_literals;
  TestSupport::TWatchdog dog(30s);
  TCustomFFmpeg task;
  task.SetPreviewAudio(true);
  // With both waits off, the ring's own reads and writes return at once, so any blocking seen here
  // comes from the fill.
  task.FWaveBuffer->SetWaitForData(false);
  task.FWaveBuffer->SetWaitForSpace(false);

  std::vector<uint8_t> pcm(1000, 0x5A);
  ASSERT_EQ(task.FWaveBuffer->Write(pcm.data(), 1000), 1000);
  // The stop comes while the fill waits on the emptied ring.
  const pid_t filler = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread stopper([&] {
    TestSupport::WaitBlocked(filler, TestSupport::IsFutexWait);
    task.FBroken = true;
  });
  std::vector<uint8_t> buffer(4096, 0xFF);
  preview_audio_fill(&task, buffer.data(), 4096);
  stopper.join();
  // The buffer was preset to 0xFF, so the 3096 zeros after the ring's 1000 bytes must have been
  // written by the fill.
  for (int i = 0; i < 4096; i++) ASSERT_EQ(buffer[i], i < 1000 ? 0x5A : 0) << i;
  EXPECT_EQ(task.FWaveCanWrite.load(), 0);

  // Audio that stays queued for eight callbacks in a row is dropped.
  task.FBroken = false;
  // Eight calls of 1024 bytes take 8192, so the ring is still far from empty when the eighth one
  // drops the rest and resets the counter.
  std::vector<uint8_t> lots(100000, 1);
  ASSERT_EQ(task.FWaveBuffer->Write(lots.data(), 100000), 100000);
  for (int call = 1; call <= 8; call++) {
    preview_audio_fill(&task, buffer.data(), 1024);
    EXPECT_EQ(task.FWaveCanWrite.load(), call < 8 ? call : 0) << call;
  }
  EXPECT_EQ(task.FWaveBuffer->DataSize(), 0);
}

// What ends the fill's wait on an emptied ring, and what it leaves after
// the ring's 1000 bytes.
struct TFillWaitCase {
  const char* name;
  // Done once the fill waits.
  std::function<void(TCustomFFmpeg&)> end;
  // The byte expected after the ring's data: 0 for silence, or the value of the audio that
  // arrived.
  uint8_t rest;
  // The played rate: at 1 Hz mono the buffer plays for over half an hour,
  // so only a wake ends the wait within the watchdog's time; a stop that
  // wakes nobody is seen after one buffer's time at 44.1 kHz stereo (23 ms).
  int rate = 1;
};

class EncPreviewFillWait : public ::testing::TestWithParam<TFillWaitCase> {};

TEST_P(EncPreviewFillWait, EndsAtOnceWhenThePreviewStopsOrAudioComes)
{
  using namespace std::chrono_literals;
  TestSupport::TWatchdog dog(30s);
  const TFillWaitCase& c = GetParam();
  TCustomFFmpeg task;
  task.SetPreviewAudio(true);
  task.Fsch = sch_alloc(&task);   // freed with the task
  ASSERT_NE(task.Fsch, nullptr);
  task.FWaveBuffer->SetWaitForData(false);
  task.FWaveBuffer->SetWaitForSpace(false);
  FFmpeg::TAudioParam& played = task.FDesireAudioParam;
  // The wait depends on how long the buffer plays. 4096 bytes of 16-bit mono at 1 Hz last 2048
  // seconds; in 44100 Hz stereo they last 4096 / 176400, about 23 ms.
  played.sample_rate = c.rate;
  av_channel_layout_default(&played.ch_layout, c.rate == 1 ? 1 : 2);
  played.format = AV_SAMPLE_FMT_S16;

  std::vector<uint8_t> pcm(1000, 0x5A);
  ASSERT_EQ(task.FWaveBuffer->Write(pcm.data(), 1000), 1000);
  const pid_t filler = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread ender([&] {
    // Waiting for the sleep first makes sure that the case ends a wait, and does not merely set a
    // flag before the fill begins.
    TestSupport::WaitBlocked(filler, TestSupport::IsFutexWait);
    c.end(task);
  });
  std::vector<uint8_t> buffer(4096, 0xFF);
  preview_audio_fill(&task, buffer.data(), 4096);
  ender.join();
  for (int i = 0; i < 4096; i++) ASSERT_EQ(buffer[i], i < 1000 ? 0x5A : c.rest) << i;
}

// In the last case 3096 new bytes join the first 1000 and fill the 4096-byte buffer exactly, so no
// silence is left to add.
INSTANTIATE_TEST_SUITE_P(
    Ends, EncPreviewFillWait,
    ::testing::Values(TFillWaitCase{"UnsignalledStop", [](TCustomFFmpeg& t) { t.FBroken = true; }, 0, 44100},
                      TFillWaitCase{"Stop", [](TCustomFFmpeg& t) { t.Stop(false); }, 0},
                      TFillWaitCase{"Terminate", [](TCustomFFmpeg& t) { t.StopAndDoTerminate(true); }, 0},
                      TFillWaitCase{"PreviewOff", [](TCustomFFmpeg& t) { t.SetPreviewAudio(false); }, 0},
                      TFillWaitCase{"EndOfWriting", [](TCustomFFmpeg& t) { t.FWaveBuffer->EndWriting(); }, 0},
                      TFillWaitCase{"MoreAudio",
                                    [](TCustomFFmpeg& t) {
                                      std::vector<uint8_t> more(3096, 0x33);
                                      t.FWaveBuffer->Write(more.data(), 3096);
                                    },
                                    0x33}),
    [](const auto& info) { return std::string(info.param.name); });

struct TPreviewCase {
  const char* name;
  int channels;
  double gain;           // of the source channels in the played stereo
  const char* failure;   // the logged refusal, or nil when it plays
};

class EncPreviewGraph : public ::testing::TestWithParam<TPreviewCase> {};

TEST_P(EncPreviewGraph, ThePreviewPlaysWhatTheEncoderGetsOrStaysOff)
{
  using namespace std::chrono_literals;
  TestSupport::TWatchdog dog(120s);
  const TPreviewCase& c = GetParam();
  const std::string path = MediaFixtures::TempDir(std::string("enc_preview_") + c.name) + "/out.raw";
  TPreviewDevice device(path);
  TPackLog log;

  TGraph g;
  g.Build("pcm_s16le", AVMEDIA_TYPE_AUDIO);
  // Switched on before the run, so that the encoding stage opens the player for the first frame.
  g.task->SetPreviewAudio(true);
  // Every channel of sample s carries s, so the played stereo is easy to
  // predict.
  g.make_frame = [&c](int i) -> AVFrame* {
    // 50 frames of 441 samples give values up to 22049, which fit into 16 bits without wrapping.
    if (i >= 50) return nullptr;
    AVFrame* f = AudioFrame(AV_SAMPLE_FMT_S16, c.channels, 44100, 441);
    auto* samples = reinterpret_cast<int16_t*>(f->data[0]);
    for (int s = 0; s < 441; s++)
      for (int ch = 0; ch < c.channels; ch++) samples[s * c.channels + ch] = static_cast<int16_t>(i * 441 + s);
    f->pts = int64_t(i) * 441;
    return f;
  };
  ASSERT_EQ(g.Run(), 0);
  EXPECT_EQ(g.out.packets.size(), 50u) << "the conversion goes on whatever the preview does";

  // A refused layout switches the preview off after one message. Nothing was played, so the checks
  // of the file are skipped.
  if (c.failure) {
    EXPECT_EQ(log.Count(std::string("WaveOpen() failed: ") + c.failure), 1);
    EXPECT_FALSE(g.task->PreviewAudio());
    return;
  }
  // The player drains the ring on its own thread and tells nobody: looked at.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (g.task->FWaveBuffer->DataSize() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // The order matters: the ring is drained, then told that no more will come, and closing the
  // player completes the file that is read next.
  g.task->FWaveBuffer->EndWriting();
  g.task->FWavePlayer->Close();

  // After the player's silent start the first samples come as they were
  // encoded, on both channels.
  const std::string played = ReadFile(path);
  const auto* s = reinterpret_cast<const int16_t*>(played.data());
  const size_t n = played.size() / 2;
  size_t first = 0;
  while (first < n && s[first] == 0) first++;
  // The loop below compares 1024 stereo pairs, which is 2048 values from this position on.
  ASSERT_LT(first + 2048, n);
  // Left samples sit at even positions. An odd one would mean that the channels are shifted
  // against each other.
  EXPECT_EQ(first % 2, 0u);
  // Sample 0 is itself silent: the first non-zero one is sample 1.
  for (size_t k = 0; k < 1024; k++) {
    // Pair k holds source sample k + 1. For mono, with a gain of about 0.707, sample 100 is
    // expected near 70.7, and the tolerance of 1 covers the rounding to whole numbers.
    ASSERT_NEAR(s[first + 2 * k], (k + 1) * c.gain, 1.0) << k;
    ASSERT_EQ(s[first + 2 * k + 1], s[first + 2 * k]) << k;
  }
}

// Mono spread over two channels is scaled by the square root of one half, stereo passes unchanged,
// and three channels are refused while the encoding still delivers its 50 packets.
INSTANTIATE_TEST_SUITE_P(Layouts, EncPreviewGraph,
                         ::testing::Values(TPreviewCase{"mono", 1, M_SQRT1_2, nullptr},
                                           TPreviewCase{"stereo", 2, 1.0, nullptr},
                                           TPreviewCase{"three", 3, 1.0, "3 channels not support."}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Mediora
