// Shared by the suites of the input side: a task whose inputs come from a
// command line, stage doubles that take what the demuxers and decoders send
// through the real scheduler (a muxer that records packets, a filter graph
// that records decoded frames), and the reference tool's framecrc lines of
// the same input.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegDemux.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "FileText.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"

namespace Mediora::DemuxTest {
using namespace Mediora::Bound;

using TArgs = std::vector<std::string>;

// A listening socket on the loopback interface and the port it got.
inline int ListenOnLoopback(int& port, int backlog = 1)
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, backlog);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The checksum of the reference tool's framecrc lines (Adler-32 from 0).
inline uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size)
{
  uint32_t a = adler & 0xffff, b = adler >> 16;
  for (size_t i = 0; i < size; i++) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// ---- The reference tool ----------------------------------------------------------

struct TRefPacket {
  int stream;
  int64_t dts, pts, duration;
  int size;
  uint32_t crc;
};

struct TRefOutput {
  std::vector<AVRational> tb;   // per output stream
  std::vector<TRefPacket> packets;
  std::vector<TRefPacket> Stream(int s) const
  {
    std::vector<TRefPacket> v;
    for (const TRefPacket& p : packets)
      if (p.stream == s) v.push_back(p);
    return v;
  }
};

// `ffmpeg <args> -f framecrc -` parsed; fails the test when the tool does.
inline TRefOutput RunReference(const TArgs& args)
{
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-f", "framecrc", "-"});
  std::string out;
  const int rc = MediaFixtures::Run(argv, &out);
  EXPECT_EQ(rc, 0) << out;
  TRefOutput ref;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int s, num, den;
    if (sscanf(line.c_str(), "#tb %d: %d/%d", &s, &num, &den) == 3) {
      if (int(ref.tb.size()) <= s) ref.tb.resize(s + 1);
      ref.tb[s] = AVRational{num, den};
      continue;
    }
    TRefPacket p{};
    long long dts, pts, duration;
    unsigned crc;
    if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %d, 0x%x", &p.stream, &dts, &pts, &duration, &p.size, &crc) ==
        6) {
      p.dts = dts;
      p.pts = pts;
      p.duration = duration;
      p.crc = crc;
      ref.packets.push_back(p);
    }
  }
  return ref;
}

// ---- A task with its inputs --------------------------------------------------------

class TInputTask {
public:
  TInputTask() : Task(std::make_unique<TCustomFFmpeg>())
  {
    Task->Fsch = sch_alloc(Task.get());
  }
  ~TInputTask()
  {
    if (Started) Stop();
  }

  // The command line's inputs (no outputs) opened by the task's own parser.
  int Parse(const TArgs& args)
  {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ffmpeg_parse_options(Task.get(), int(args.size()), argv.data(), Task->Fsch);
  }

  TInputFile* File(int i) { return Task->Finput_files[i]; }
  TInputStream* Stream(int file, int stream) { return File(file)->streams[stream]; }
  TScheduler* Sch() { return Task->Fsch; }

  int Start()
  {
    int ret = sch_start(Sch());
    Started = ret >= 0;
    return ret;
  }
  // Waits until every muxer has finished or a stage failed, then stops;
  // the merged result of the threads.
  int RunToEnd()
  {
    int64_t ts = 0;
    while (!sch_wait(Sch(), 50000, &ts)) {
    }
    return Stop();
  }
  int Stop()
  {
    Started = false;
    return sch_stop(Sch(), nullptr);
  }

  std::unique_ptr<TCustomFFmpeg> Task;
  bool Started = false;
};

// ---- Stage doubles -------------------------------------------------------------------

// A scheduler node whose body is a test's function.
struct TStage {
  const AVClass* class_ = nullptr;   // first: the scheduler's parent log context
  TScheduler* sch = nullptr;
  unsigned idx = 0;
  std::function<int(TStage&)> body;
  static int Run(void* arg)
  {
    auto* s = static_cast<TStage*>(arg);
    return s->body(*s);
  }
  static int Init(void*) { return 0; }
};

struct TPacketRec {
  unsigned stream;
  int64_t pts, dts, duration;
  AVRational tb;
  int size;
  int flags;
  uint32_t crc;
  int64_t arrival;   // monotonic µs at which the muxer took it
};

// A muxer that records every packet and the order in which streams end.
class TPacketSink {
public:
  explicit TPacketSink(TScheduler* sch)
  {
    FStage.sch = sch;
    FStage.body = [this](TStage& s) { return Body(s); };
    FStage.idx = unsigned(sch_add_mux(sch, &TStage::Run, &TStage::Init, &FStage, 0, 0));
  }
  // A new muxer stream fed by src; its index.
  unsigned AddStream(TSchedulerNode src)
  {
    const unsigned k = unsigned(sch_add_mux_stream(FStage.sch, FStage.idx));
    EXPECT_GE(sch_connect(FStage.sch, src, SCH_MSTREAM(FStage.idx, k)), 0);
    return k;
  }
  // Every stream added: the muxer may start with the scheduler.
  void Ready(unsigned nb_streams)
  {
    for (unsigned k = 0; k < nb_streams; k++) sch_mux_stream_ready(FStage.sch, FStage.idx, k);
  }
  std::vector<TPacketRec> Packets(unsigned stream)
  {
    std::lock_guard<std::mutex> l(FLock);
    std::vector<TPacketRec> v;
    for (const TPacketRec& p : FPackets)
      if (p.stream == stream) v.push_back(p);
    return v;
  }
  std::vector<unsigned> EndOrder()
  {
    std::lock_guard<std::mutex> l(FLock);
    return FEnds;
  }

private:
  int Body(TStage& s)
  {
    AVPacket* pkt = av_packet_alloc();
    for (;;) {
      int ret = sch_mux_receive(s.sch, s.idx, pkt);
      if (ret == AVERROR_EOF) {
        if (pkt->stream_index < 0) break;
        std::lock_guard<std::mutex> l(FLock);
        FEnds.push_back(unsigned(pkt->stream_index));
        continue;
      }
      if (ret < 0) {
        av_packet_free(&pkt);
        return ret;
      }
      {
        std::lock_guard<std::mutex> l(FLock);
        FPackets.push_back({unsigned(pkt->stream_index), pkt->pts, pkt->dts, pkt->duration, pkt->time_base,
                            pkt->size, pkt->flags, Adler32(0, pkt->data, size_t(pkt->size)),
                            av_gettime_relative()});
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
  }

  TStage FStage;
  std::mutex FLock;
  std::vector<TPacketRec> FPackets;
  std::vector<unsigned> FEnds;
};

struct TFrameRec {
  int64_t pts;
  AVRational tb;
  int nb_samples;
  int format, width, height;
  uint32_t crc;   // of the picture or the samples packed as the reference's raw encoder writes them
  // Subtitles: the start (µs) and display time (ms) and the first rectangle's text.
  int64_t sub_pts = AV_NOPTS_VALUE;
  uint32_t sub_end_ms = 0;
  std::string sub_text;
};

// The bytes the reference's raw video or PCM encoder would write.
inline std::vector<uint8_t> PackFrame(const AVFrame* f, AVMediaType type)
{
  std::vector<uint8_t> buf;
  if (type == AVMEDIA_TYPE_VIDEO) {
    const AVPixelFormat fmt = AVPixelFormat(f->format);
    const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
    buf.resize(size_t(size));
    av_image_copy_to_buffer(buf.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
    return buf;
  }
  const AVSampleFormat fmt = AVSampleFormat(f->format);
  const int bps = av_get_bytes_per_sample(fmt);
  const int channels = f->ch_layout.nb_channels;
  buf.resize(size_t(bps) * channels * f->nb_samples);
  if (!av_sample_fmt_is_planar(fmt)) {
    std::memcpy(buf.data(), f->extended_data[0], buf.size());
    return buf;
  }
  for (int i = 0; i < f->nb_samples; i++)
    for (int c = 0; c < channels; c++)
      std::memcpy(&buf[(size_t(i) * channels + c) * bps], f->extended_data[c] + size_t(i) * bps, size_t(bps));
  return buf;
}

// A filter graph with one input that records the frames it receives, its
// one output feeding an encoder double that feeds a muxer double (so that
// the scheduler runs the graph as it runs real ones).
class TFrameSink {
public:
  TFrameSink(TScheduler* sch, AVMediaType type) : FType(type)
  {
    FGraph.sch = FEncoder.sch = FMuxer.sch = sch;
    FGraph.body = [this](TStage& s) { return GraphBody(s); };
    FEncoder.body = [](TStage& s) {
      AVFrame* frame = av_frame_alloc();
      while (sch_enc_receive(s.sch, s.idx, frame) >= 0) av_frame_unref(frame);
      av_frame_free(&frame);
      return 0;
    };
    FMuxer.body = [](TStage& s) {
      AVPacket* pkt = av_packet_alloc();
      for (;;) {
        int ret = sch_mux_receive(s.sch, s.idx, pkt);
        if (ret == AVERROR_EOF && pkt->stream_index < 0) break;
        av_packet_unref(pkt);
        if (ret < 0 && ret != AVERROR_EOF) break;
      }
      av_packet_free(&pkt);
      return 0;
    };
    FGraph.idx = unsigned(sch_add_filtergraph(sch, 1, 1, &TStage::Run, &FGraph));
    FEncoder.idx = unsigned(sch_add_enc(sch, &TStage::Run, &FEncoder, nullptr));
    FMuxer.idx = unsigned(sch_add_mux(sch, &TStage::Run, &TStage::Init, &FMuxer, 0, 0));
    sch_add_mux_stream(sch, FMuxer.idx);
    EXPECT_GE(sch_connect(sch, SCH_FILTER_OUT(FGraph.idx, 0), SCH_ENC(FEncoder.idx)), 0);
    EXPECT_GE(sch_connect(sch, SCH_ENC(FEncoder.idx), SCH_MSTREAM(FMuxer.idx, 0)), 0);
    sch_mux_stream_ready(sch, FMuxer.idx, 0);
  }
  ~TFrameSink() { av_frame_free(&Options.fallback); }

  // Claims the stream for this graph's input, as a filter graph does.
  int Bind(TBaseFFmpeg* task, TInputStream* ist)
  {
    Options = TInputFilterOptions{};
    Options.fallback = av_frame_alloc();
    TSchedulerNode src;
    int ret = ist_filter_add(task, ist, &FInput, &src, &Options, nullptr, 1);
    if (ret < 0) return ret;
    av_freep(&Options.name);
    return sch_connect(FGraph.sch, src, SCH_FILTER_IN(FGraph.idx, 0));
  }

  std::vector<TFrameRec> Frames()
  {
    std::lock_guard<std::mutex> l(FLock);
    return FFrames;
  }
  // The end-of-stream timestamp frames, in their time bases.
  std::vector<TFrameRec> Ends()
  {
    std::lock_guard<std::mutex> l(FLock);
    return FEnds;
  }
  // The heartbeats of a subtitle canvas.
  std::vector<TFrameRec> Heartbeats()
  {
    std::lock_guard<std::mutex> l(FLock);
    return FHeartbeats;
  }

  TInputFilterOptions Options{};

private:
  int GraphBody(TStage& s)
  {
    AVFrame* frame = av_frame_alloc();
    for (;;) {
      unsigned in = 0;
      int ret = sch_filter_receive(s.sch, s.idx, &in, frame);
      if (ret < 0) break;
      TFrameRec r{frame->pts, frame->time_base, frame->nb_samples, frame->format, frame->width, frame->height, 0};
      const bool end = intptr_t(frame->opaque) == FRAME_OPAQUE_EOF;
      const bool heartbeat = intptr_t(frame->opaque) == FRAME_OPAQUE_SUB_HEARTBEAT;
      if (FType == AVMEDIA_TYPE_SUBTITLE) {
        if (heartbeat) {
          std::lock_guard<std::mutex> l(FLock);
          FHeartbeats.push_back(r);
        } else if (!end && frame->buf[0]) {
          const auto* sub = reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data);
          r.sub_pts = sub->pts;
          r.sub_end_ms = sub->end_display_time;
          if (sub->num_rects && sub->rects[0]->ass) r.sub_text = sub->rects[0]->ass;
        }
      } else if (!end) {
        const std::vector<uint8_t> bytes = PackFrame(frame, FType);
        r.crc = Adler32(0, bytes.data(), bytes.size());
      }
      if (!heartbeat) {
        std::lock_guard<std::mutex> l(FLock);
        (end ? FEnds : FFrames).push_back(r);
      }
      av_frame_unref(frame);
    }
    av_frame_free(&frame);
    sch_filter_send(s.sch, s.idx, 0, nullptr);
    return 0;
  }

  AVMediaType FType;
  TInputFilter FInput{};
  TStage FGraph, FEncoder, FMuxer;
  std::mutex FLock;
  std::vector<TFrameRec> FFrames, FEnds, FHeartbeats;
};

// A pack input format for tests: no file, one data stream in 1/1000, the
// packets from read_packet. Register it under a name with
// RegisterInputFormat.
extern "C" inline int test_format_read_header(AVFormatContext* s)
{
  AVStream* st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  st->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
  avpriv_set_pts_info(st, 64, 1, 1000);
  return 0;
}

inline AVInputFormat MakeTestInputFormat(const char* name, int (*read_packet)(AVFormatContext*, AVPacket*))
{
  AVInputFormat f{};
  f.name = name;
  f.long_name = "a test format";
  f.flags = AVFMT_NOFILE;
  f.read_header = test_format_read_header;
  f.read_packet = read_packet;
  return f;
}

// The whole content of a file; empty when it cannot be read.
using TestSupport::ReadFile;

// Writes a fixture file unless it exists. Suites run side by side: the file
// appears whole (written under a name of this process, then renamed) or not
// at all.
inline std::string WriteFixture(const std::string& name, const std::string& content)
{
  const std::string path = MediaFixtures::MediaDir() + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    return path;
  }
  const std::string tmp = path + "." + std::to_string(getpid());
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

} // namespace Mediora::DemuxTest
