// Shared by the filter-graph suites: a task state without a task object, a
// scheduler with encoder and muxer doubles behind the graphs under test,
// what the doubles saw, and the reference tool's frame checksums.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "EngineTestSupport.h"
#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegDemux.h"
#include "Mediora/Engine/FFmpegFilter.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "MediaFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora::FilterTest {
using namespace Mediora::Bound;

// Loads the libraries a task object needs, once per process.
inline void LoadLibraries()
{
  ASSERT_TRUE(UnitsInitialized());
  ASSERT_NE(QxLoader, nullptr);
  ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
}

// Adler-32 from 0, as the reference tool's framecrc writes it.
inline uint32_t Adler32(const uint8_t* data, size_t size, uint32_t adler = 0)
{
  uint32_t a = adler & 0xffff, b = adler >> 16;
  for (size_t i = 0; i < size; i++) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// The frame's data packed as a raw encoder packs it.
inline uint32_t FrameCrc(const AVFrame* f)
{
  if (!f->buf[0]) return 0;
  if (f->nb_samples) {
    const int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
    const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
    if (!planar)
      return Adler32(f->extended_data[0], static_cast<size_t>(f->nb_samples) * bps * f->ch_layout.nb_channels);
    uint32_t crc = 0;
    for (int c = 0; c < f->ch_layout.nb_channels; c++)
      crc = Adler32(f->extended_data[c], static_cast<size_t>(f->nb_samples) * bps, crc);
    return crc;
  }
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(f->format);
  const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
  std::vector<uint8_t> buf(size > 0 ? size : 0);
  av_image_copy_to_buffer(buf.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
  return Adler32(buf.data(), buf.size());
}

struct TFrameRec {
  int64_t pts;
  int64_t duration;
  int key;
  int width, height, format, nb_samples, sample_rate;
  uint32_t crc;
};

// An encoder node: records the frames it receives (and the first frame's
// parameters at its opening), on the scheduler's threads.
struct TEncDouble {
  const AVClass* class_ = nullptr;  // first: a parent log context
  TScheduler* sch = nullptr;
  unsigned idx = 0;
  std::function<void(TEncDouble&, const AVFrame*)> on_open;  // on the sending thread
  std::function<void(TEncDouble&, const AVFrame*)> on_frame; // on the encoder thread

  std::mutex lock;
  std::vector<TFrameRec> frames;
  std::string samples;               // packed audio, every frame one after the other
  AVRational tb{0, 0};
  int opened = 0;
  int open_had_data = -1;
  std::string dump;                  // the configured graph at the opening, when asked
  std::string chain;
  std::map<std::string, std::string> options;  // "filter@option" -> value, filled at the opening

  std::vector<TFrameRec> Frames()
  {
    std::lock_guard<std::mutex> l(lock);
    return frames;
  }
  std::string Samples()
  {
    std::lock_guard<std::mutex> l(lock);
    return samples;
  }

  static int Open(void* arg, const AVFrame* frame)
  {
    TEncDouble& e = *static_cast<TEncDouble*>(arg);
    e.opened++;
    e.open_had_data = frame->buf[0] ? 1 : 0;
    e.tb = frame->time_base;
    if (e.on_open) e.on_open(e, frame);
    return 0;
  }
  static int Run(void* arg)
  {
    TEncDouble& e = *static_cast<TEncDouble*>(arg);
    AVFrame* f = av_frame_alloc();
    while (sch_enc_receive(e.sch, e.idx, f) == 0) {
      if (f->buf[0]) {
        std::lock_guard<std::mutex> l(e.lock);
        e.frames.push_back({f->pts, f->pkt_duration, f->key_frame, f->width, f->height, f->format, f->nb_samples,
                            f->sample_rate, FrameCrc(f)});
        if (f->nb_samples && !av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format)))
          e.samples.append(reinterpret_cast<const char*>(f->extended_data[0]),
                           static_cast<size_t>(f->nb_samples) * f->ch_layout.nb_channels *
                               av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)));
      }
      if (e.on_frame) e.on_frame(e, f);
      av_frame_unref(f);
    }
    av_frame_free(&f);
    return 0;
  }
};

struct TMuxDouble {
  const AVClass* class_ = nullptr;  // first: a parent log context
  TScheduler* sch = nullptr;
};

inline int MuxRun(void* arg)
{
  TScheduler* sch = static_cast<TMuxDouble*>(arg)->sch;
  AVPacket* pkt = av_packet_alloc();
  while (true) {
    const int ret = sch_mux_receive(sch, 0, pkt);
    const int stream = pkt->stream_index;
    av_packet_unref(pkt);
    if (ret == AVERROR_EOF && stream < 0) break;
    if (ret < 0 && ret != AVERROR_EOF) break;
  }
  av_packet_free(&pkt);
  return 0;
}
inline int MuxInit(void*) { return 0; }

// The options an encoder of this media type binds with, before a test
// changes them: nothing requested, no allowed lists.
inline TOutputFilterOptions EncOptions(AVMediaType type, const char* name = "#0:0")
{
  TOutputFilterOptions o{};
  o.name = const_cast<char*>(name);
  o.trim_start_us = AV_NOPTS_VALUE;
  o.trim_duration_us = INT64_MAX;
  o.nb_threads = -1;
  o.format = -1;
  o.color_space = AVCOL_SPC_UNSPECIFIED;
  o.vsync_method = type == AVMEDIA_TYPE_VIDEO ? VSYNC_VFR : VSYNC_AUTO;
  return o;
}

// A task with a scheduler, one muxer of N streams and one encoder double per
// stream; graphs are created by the test and bound to the encoders. Inputs
// are opened by the real input stage, so that graph inputs bind to their
// streams as in a whole task.
class TRig {
public:
  explicit TRig(int nb_encoders = 1)
  {
    sch = sch_alloc(&task);
    task.Fsch = sch;
    mux.sch = sch;
    mux_idx = sch_add_mux(sch, MuxRun, MuxInit, &mux, 0, 0);
    for (int i = 0; i < nb_encoders; i++) {
      TEncDouble& e = encs.emplace_back();
      e.sch = sch;
      e.idx = static_cast<unsigned>(sch_add_enc(sch, TEncDouble::Run, &e, TEncDouble::Open));
      sch_add_mux_stream(sch, static_cast<unsigned>(mux_idx));
      sch_mux_stream_buffering(sch, static_cast<unsigned>(mux_idx), i, 52428800, 128);
      sch_connect(sch, SCH_ENC(e.idx), SCH_MSTREAM(static_cast<unsigned>(mux_idx), i));
      sch_mux_stream_ready(sch, static_cast<unsigned>(mux_idx), i);
    }
  }
  ~TRig()
  {
    sch_free(&sch);
    task.Fsch = nullptr;
    for (int i = 0; i < task.Fnb_filtergraphs; i++) fg_free(&task.Ffiltergraphs[i]);
    av_freep(&task.Ffiltergraphs);
    task.Fnb_filtergraphs = 0;
    for (PFilterGraph& fg : simple) fg_free(&fg);
    for (int i = 0; i < task.Fnb_input_files; i++) ifile_close(&task.Finput_files[i]);
    av_freep(&task.Finput_files);
    task.Fnb_input_files = 0;
  }
  TRig(const TRig&) = delete;
  TRig& operator=(const TRig&) = delete;

  // A complex graph; its index, or the error.
  int Complex(const std::string& desc, const TOutputFilterOptions* opts = nullptr)
  {
    char* d = av_strdup(desc.c_str());
    int ret = fg_create(&task, nullptr, d, sch, opts);
    return ret < 0 ? ret : task.Fnb_filtergraphs - 1;
  }
  PFilterGraph Graph(int i) { return task.Ffiltergraphs[i]; }

  // Opens an input with per-file options set by `set`; 0 or the error.
  int Input(const std::string& path, const std::function<void(TOptionsContext&)>& set = {})
  {
    TOptionsContext o;
    init_options(&task, &o);
    TOptionGroup g{};
    o.g = &g;
    if (set) set(o);
    int ret = ifile_open(&task, &o, path.c_str(), sch);
    uninit_options(&task, &o);
    av_dict_free(&g.codec_opts);
    av_dict_free(&g.format_opts);
    av_dict_free(&g.sws_dict);
    av_dict_free(&g.swr_opts);
    return ret;
  }
  PInputStream Stream(int file, int index) { return task.Finput_files[file]->streams[index]; }

  // The simple graph of an output stream fed by an input stream.
  int Simple(PInputStream ist, const std::string& desc, int enc, const TOutputFilterOptions& o)
  {
    char* d = av_strdup(desc.c_str());
    PFilterGraph fg = nullptr;
    int ret = fg_create_simple(&task, &fg, ist, &o, encs[enc].idx, sch, d);
    if (fg) simple.push_back(fg);
    return ret;
  }

  int BindEnc(PFilterGraph fg, int out, int enc, const TOutputFilterOptions& o)
  {
    return ofilter_bind_enc(&task, fg->outputs[out], encs[enc].idx, &o);
  }

  // Runs the graph to its end: 0 when every node ended without error.
  int Run(int64_t timeout_us = 20000000)
  {
    int ret = sch_start(sch);
    if (ret < 0) return ret;
    int64_t ts = 0;
    const int64_t deadline = av_gettime_relative() + timeout_us;
    while (!sch_wait(sch, 100000, &ts) && av_gettime_relative() < deadline) {
    }
    return sch_stop(sch, nullptr);
  }

  TCustomFFmpeg task;
  TScheduler* sch = nullptr;
  TMuxDouble mux;
  int mux_idx = -1;
  std::deque<TEncDouble> encs;
  std::vector<PFilterGraph> simple;
};

// The chain of filters that ends at a sink, source first, as "name(type)"
// joined by ','; the sources of multi-input filters are followed through
// their first input.
inline std::string ChainTo(const AVFilterContext* sink)
{
  std::vector<std::string> names;
  for (const AVFilterContext* f = sink; f; f = f->nb_inputs && f->inputs[0] ? f->inputs[0]->src : nullptr)
    names.insert(names.begin(), std::string(f->name) + "(" + f->filter->name + ")");
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ",") + n;
  return s;
}

// The text value of a filter's option ("" when it has none).
inline std::string OptionOf(AVFilterContext* f, const char* name)
{
  uint8_t* v = nullptr;
  if (av_opt_get(f, name, AV_OPT_SEARCH_CHILDREN, &v) < 0 || !v) return "";
  std::string s = reinterpret_cast<char*>(v);
  av_free(v);
  return s;
}

// What an encoder double records of the graph that feeds it, when it opens
// (on the graph's own thread): the dump, the chain to the sink and the
// options of every filter named in `options` ("filter name:option").
inline void InspectAtOpen(TEncDouble& e, PFilterGraph fg, int out = 0)
{
  e.on_open = [fg, out](TEncDouble& self, const AVFrame*) {
    AVFilterContext* sink = fg->outputs[out]->filter;
    if (!sink) return;
    char* d = avfilter_graph_dump(sink->graph, nullptr);
    self.dump = d ? d : "";
    av_free(d);
    self.chain = ChainTo(sink);
    for (auto& [key, value] : self.options) {
      const size_t colon = key.rfind('@');
      AVFilterContext* f = avfilter_graph_get_filter(sink->graph, key.substr(0, colon).c_str());
      value = f ? OptionOf(f, key.substr(colon + 1).c_str()) : "<no filter>";
    }
  };
}

// One line of the reference tool's framecrc: stream, pts, crc.
struct TRefFrame {
  int stream;
  int64_t pts;
  uint32_t crc;
};

struct TReference {
  std::vector<TRefFrame> frames;
  int64_t dup = 0, drop = 0;     // from the final report
  std::string log;
};

// Runs the reference tool with `args` (inputs, filters, encoders), its
// framecrc going to a file in `dir`.
inline TReference RunReference(const std::vector<std::string>& args, const std::string& dir)
{
  const std::string path = dir + "/reference.framecrc";
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "info"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-f", "framecrc", path});
  TReference ref;
  EXPECT_EQ(MediaFixtures::Run(argv, &ref.log), 0) << ref.log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int stream;
    long long dts, pts, duration, size;
    unsigned crc;
    if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld, 0x%x", &stream, &dts, &pts, &duration, &size, &crc) == 6)
      ref.frames.push_back({stream, pts, crc});
  }
  // The final report names only what happened.
  long long value = 0;
  const size_t at_dup = ref.log.rfind("dup=");
  ref.dup = at_dup != std::string::npos && sscanf(ref.log.c_str() + at_dup, "dup=%lld", &value) == 1 ? value : 0;
  const size_t at_drop = ref.log.rfind("drop=");
  ref.drop = at_drop != std::string::npos && sscanf(ref.log.c_str() + at_drop, "drop=%lld", &value) == 1 ? value : 0;
  return ref;
}

// The reference tool's output of `args` in raw format `format` (as "s16le").
inline std::string RunReferenceRaw(const std::vector<std::string>& args, const std::string& format,
                                   const std::string& dir)
{
  const std::string path = dir + "/reference.raw";
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-f", format, path});
  std::string log;
  EXPECT_EQ(MediaFixtures::Run(argv, &log), 0) << log;
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace Mediora::FilterTest
