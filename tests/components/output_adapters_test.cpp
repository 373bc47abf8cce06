// The frame and wave output adapters: their formats, packets reaching the events, bad URLs and streams, the lease.
#include "Mediora/Components/QxFrameOutput.h"
#include "Mediora/Components/QxWaveOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "../runtime/CmdUtilsTestSupport.h"
#include "AdapterTestSupport.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using AdapterTest::GoneUrl;
using CmdTest::TLogCapture;
using namespace std::chrono_literals;

// Everything an adapter's events saw, in order.
struct TEventLog : public TObject {
  // Kinds and Threads grow together in Note, so the same index in both describes one event.
  std::vector<std::string> Kinds;
  std::vector<TThreadID> Threads;
  // FrameNumbers and Payloads get one entry per packet event and none for header or close, so
  // index 0 is the first packet although it is the second event in Kinds.
  std::vector<int> FrameNumbers;
  std::vector<std::vector<uint8_t>> Payloads;
  // Copies of the adapter's record as it stood during the header event. A stored pointer would not
  // do, since the record is no longer reachable through the adapter once the output has closed.
  TOutputFrameInfo HeaderFrame{};
  TOutputWaveInfo HeaderWave{};
  // Starts true and is only ever and-ed with new results, so a single mismatch stays visible until
  // the test reads it.
  bool InfoMatched = true;

  void Note(const char* Kind)
  {
    Kinds.push_back(Kind);
    Threads.push_back(GetCurrentThreadId());
  }
  // One handler serves both adapter kinds: the cast that succeeds picks which copy is filled. The
  // record is dereferenced without a check, so the adapter must already expose it while this event
  // runs.
  void Header(TObject* Sender)
  {
    Note("header");
    if (auto* f = dynamic_cast<TFrameOutputAdapter*>(Sender)) HeaderFrame = *f->FrameInfo();
    if (auto* w = dynamic_cast<TWaveOutputAdapter*>(Sender)) HeaderWave = *w->WaveInfo();
  }
  void Frame(TObject* Sender, POutputFrameInfo Info)
  {
    Note("packet");
    // Compares addresses, not contents: the record passed to the event has to be the very one that
    // the adapter hands out at that moment.
    InfoMatched = InfoMatched && static_cast<TFrameOutputAdapter*>(Sender)->FrameInfo() == Info;
    FrameNumbers.push_back(Info->FrameNumber);
    // The bytes are copied because the packet belongs to the writer, which frees it soon after the
    // event returns.
    Payloads.emplace_back(Info->Packet->data, Info->Packet->data + Info->Packet->size);
  }
  void Wave(TObject* Sender, POutputWaveInfo Info)
  {
    Note("packet");
    InfoMatched = InfoMatched && static_cast<TWaveOutputAdapter*>(Sender)->WaveInfo() == Info;
    FrameNumbers.push_back(Info->FrameNumber);
    Payloads.emplace_back(Info->Packet->data, Info->Packet->data + Info->Packet->size);
  }
  void Close(TObject*) { Note("close"); }

  // Sets only the two events that both adapters share. The packet event has a different type for
  // each kind, so a test that wants packets sets it itself. The handlers keep a pointer to this
  // log, which must therefore outlive the last event.
  template <typename A> void Attach(A& Adapter)
  {
    Adapter.SetOnWriteHeader(TNotifyEvent(this, &TEventLog::Header));
    Adapter.SetOnWriteClose(TNotifyEvent(this, &TEventLog::Close));
  }
};

// An output context of a pack format with the given URL.
struct TMuxer {
  AVFormatContext* Ctx = nullptr;
  // The URL is how an output finds its adapter: tests pass the adapter's number as text. The
  // checks are EXPECT and not ASSERT because ASSERT returns from the function, which a constructor
  // does not allow.
  TMuxer(const char* AFormat, const std::string& AUrl)
  {
    const AVOutputFormat* f = FindOutputFormat(AFormat);
    EXPECT_NE(f, nullptr) << AFormat;
    EXPECT_GE(avformat_alloc_output_context2(&Ctx, f, nullptr, AUrl.c_str()), 0);
  }
  ~TMuxer() { Free(); }
  // Clearing Ctx lets a test free the context early; the destructor then passes null, which
  // avformat_free_context accepts.
  void Free() { avformat_free_context(Ctx), Ctx = nullptr; }
  // The returned parameters still belong to the stream, so a caller can change the pixel format or
  // codec through them, as long as it does so before the header is written.
  AVCodecParameters* AddStream(AVMediaType AType)
  {
    AVStream* st = avformat_new_stream(Ctx, nullptr);
    st->time_base = {1, 25};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AType;
    if (AType == AVMEDIA_TYPE_VIDEO) {
      par->codec_id = AV_CODEC_ID_RAWVIDEO, par->width = 64, par->height = 48, par->format = AV_PIX_FMT_YUV420P;
    } else {
      par->codec_id = AV_CODEC_ID_PCM_S16LE, par->sample_rate = 8000, par->format = AV_SAMPLE_FMT_S16;
      av_channel_layout_default(&par->ch_layout, 1);
    }
    return par;
  }
  // Writes one packet of Size bytes whose content depends on N.
  int WritePacket(int N, int Size)
  {
    AVPacket* pkt = av_packet_alloc();
    EXPECT_EQ(av_new_packet(pkt, Size), 0);
    // The cast keeps the low eight bits: packet 1 starts 31, 38, 45, and byte 37 of packet 0 is
    // 259, stored as 3. The N term makes neighbouring packets differ, so swapped or repeated
    // packets are noticed. Pattern must use the same formula.
    for (int i = 0; i < Size; ++i) pkt->data[i] = static_cast<uint8_t>(i * 7 + N * 31);
    // Timestamps rise by one tick per packet, matching the duration of 1, because the muxing
    // library rejects packets whose decoding times run backwards.
    pkt->pts = pkt->dts = N;
    pkt->duration = 1;
    // The call takes over the packet's data reference and leaves the packet blank, so the free
    // below releases only the packet structure.
    const int ret = av_interleaved_write_frame(Ctx, pkt);
    av_packet_free(&pkt);
    return ret;
  }
};

// The expected content of WritePacket's packet N, computed separately so that the payload seen by
// an event is not compared with itself.
std::vector<uint8_t> Pattern(int N, int Size)
{
  std::vector<uint8_t> bytes(static_cast<size_t>(Size));
  for (int i = 0; i < Size; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + N * 31);
  return bytes;
}

class OutputAdapters : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    // A failed ASSERT returns at once, so the formats are not registered when the libraries did
    // not load.
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
    register_frameoutput();
    register_waveoutput();
  }
  // Google Test builds a new fixture object for each test, so every test gets its own 120 seconds.
  // This matters most where a test waits for another thread.
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "output adapters test"};
};

TEST_F(OutputAdapters, FormatsAreListedOnceWithTheirDescriptions)
{
  struct TRow {
    const char* name;
    const char* longName;
    const char* mime;
    const char* ext;
    AVCodecID audio, video;
  };
  const TRow rows[] = {
      {"rawh263", "raw H.263 video format", nullptr, "h263", AV_CODEC_ID_NONE, AV_CODEC_ID_H263},
      {"rawh264", "raw H.264 video format", nullptr, "h264", AV_CODEC_ID_NONE, AV_CODEC_ID_H264},
      {"rawmjpeg", "raw MJPEG video", "video/x-mjpeg", "mjpg,mjpeg", AV_CODEC_ID_NONE, AV_CODEC_ID_MJPEG},
      {"rawyuv", "raw YUV video format", nullptr, "yuv", AV_CODEC_ID_NONE, AV_CODEC_ID_RAWVIDEO},
      {"rawrgb", "raw RGB video format", nullptr, "rgb", AV_CODEC_ID_NONE, AV_CODEC_ID_RAWVIDEO},
      {"waveoutput", "Wave output", nullptr, "wav", AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_NONE},
  };
  // Positions in table order. The first five rows must be consecutive; the wave format comes from
  // a separate registration call, so its position relative to them is not checked.
  std::vector<int> indexes;
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.name);
    const AVOutputFormat* f = FindOutputFormat(r.name);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->long_name, r.longName);
    // Null is turned into an empty string on both sides, so a format without a MIME type can be
    // compared as text.
    EXPECT_STREQ(f->mime_type ? f->mime_type : "", r.mime ? r.mime : "");
    EXPECT_STREQ(f->extensions, r.ext);
    EXPECT_EQ(f->audio_codec, r.audio);
    EXPECT_EQ(f->video_codec, r.video);
    EXPECT_EQ(f->subtitle_codec, AV_CODEC_ID_NONE);
    EXPECT_EQ(f->flags, 0x81);
    EXPECT_EQ(f->priv_class, nullptr);
    // For a format that is already registered, the call is expected to return its existing
    // position. The last loop repeats the call and relies on this.
    indexes.push_back(RegisterOutputFormat(f));
  }
  // The raw formats stand in the order of the table.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(indexes[i], indexes[i - 1] + 1);
  // Registering again adds no second entry.
  register_frameoutput();
  register_waveoutput();
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(RegisterOutputFormat(FindOutputFormat(rows[i].name)), indexes[i]) << rows[i].name;
}

// Raw pictures reach the adapter whole and in order, on the thread that
// writes them, and FrameInfo points at the output's record only while the
// output is open.
TEST_F(OutputAdapters, RawPicturesReachTheFrameEventOnTheWritingThread)
{
  struct TCase {
    const char* format;
    AVPixelFormat pixfmt;
    int size;
  };
  // The sizes are whole 64x48 pictures: 4608 bytes for YUV420P at one and a half bytes per pixel,
  // 9216 for RGB24 at three.
  const TCase cases[] = {{"rawyuv", AV_PIX_FMT_YUV420P, 64 * 48 * 3 / 2}, {"rawrgb", AV_PIX_FMT_RGB24, 64 * 48 * 3}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.format);
    TFrameOutputAdapter adapter(nullptr);
    TEventLog log;
    log.Attach(adapter);
    adapter.SetOnWriteFrame(TWriteFrameEvent(&log, &TEventLog::Frame));
    EXPECT_EQ(adapter.FrameInfo(), nullptr);

    TMuxer mux(c.format, ObjectNumberText(&adapter));
    // AddStream sets YUV420P, so the format under test has to replace it before the header is
    // written.
    mux.AddStream(AVMEDIA_TYPE_VIDEO)->format = c.pixfmt;
    TThreadID writer = 0;
    // Writing on a thread other than the test's own tells the writing thread apart from the one
    // that created the adapter. An ASSERT that fails in the lambda leaves only the lambda; the
    // checks after the join still run.
    std::thread([&] {
      writer = GetCurrentThreadId();
      ASSERT_EQ(avformat_write_header(mux.Ctx, nullptr), 0);
      for (int n = 0; n < 3; ++n) ASSERT_EQ(mux.WritePacket(n, c.size), 0);
      ASSERT_EQ(av_write_trailer(mux.Ctx), 0);
    }).join();

    EXPECT_EQ(log.Kinds, (std::vector<std::string>{"header", "packet", "packet", "packet", "close"}));
    for (TThreadID t : log.Threads) EXPECT_EQ(t, writer);
    EXPECT_EQ(log.HeaderFrame.FormatContext, mux.Ctx);
    EXPECT_EQ(log.HeaderFrame.PixelFormat, c.pixfmt);
    EXPECT_EQ(log.HeaderFrame.Width, 64);
    EXPECT_EQ(log.HeaderFrame.Height, 48);
    // The copy was taken before any packet, so the counter is still 0 and Packet is null. The
    // counter moves before the event fires, which is why the first packet reports 1.
    EXPECT_EQ(log.HeaderFrame.FrameNumber, 0);
    EXPECT_EQ(log.HeaderFrame.Packet, nullptr);
    EXPECT_EQ(log.FrameNumbers, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(log.InfoMatched);
    ASSERT_EQ(log.Payloads.size(), 3u);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(log.Payloads[static_cast<size_t>(n)], Pattern(n, c.size)) << n;
    // The record was the output's, which is closed now.
    EXPECT_EQ(adapter.FrameInfo(), nullptr);
  }
}

// The PCM of a WAV file, remuxed into "waveoutput", arrives byte for byte
// with the stream's description.
TEST_F(OutputAdapters, WavePacketsOfAFileReachTheWaveEvent)
{
  AVFormatContext* in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, MediaFixtures::TestAudioWav().c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  TWaveOutputAdapter adapter(nullptr);
  TEventLog log;
  log.Attach(adapter);
  adapter.SetOnWriteWave(TWriteWaveEvent(&log, &TEventLog::Wave));
  {
    TMuxer mux("waveoutput", ObjectNumberText(&adapter));
    AVStream* st = avformat_new_stream(mux.Ctx, nullptr);
    ASSERT_GE(avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar), 0);
    // Packets are passed on without rescaling their timestamps, so the output stream starts from
    // the input's time base.
    st->time_base = in->streams[0]->time_base;
    ASSERT_EQ(avformat_write_header(mux.Ctx, nullptr), 0);
    std::vector<uint8_t> sent;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
      // The bytes are saved before the write, because the write takes the packet's data and leaves
      // it blank. That also makes the packet ready for the next read.
      sent.insert(sent.end(), pkt->data, pkt->data + pkt->size);
      ASSERT_EQ(av_interleaved_write_frame(mux.Ctx, pkt), 0);
    }
    av_packet_free(&pkt);
    ASSERT_EQ(av_write_trailer(mux.Ctx), 0);

    std::vector<uint8_t> got;
    for (const auto& p : log.Payloads) got.insert(got.end(), p.begin(), p.end());
    // Two seconds of sound: 44100 samples a second at 4 bytes for both channels give 176400 bytes
    // a second, 352800 in all.
    EXPECT_EQ(got.size(), 2u * 44100 * 4);
    EXPECT_EQ(got, sent);
    ASSERT_GT(log.FrameNumbers.size(), 2u);
    for (size_t i = 0; i < log.FrameNumbers.size(); ++i) EXPECT_EQ(log.FrameNumbers[i], static_cast<int>(i) + 1);
    EXPECT_TRUE(log.InfoMatched);
    EXPECT_EQ(log.Kinds.front(), "header");
    EXPECT_EQ(log.Kinds.back(), "close");
    const TOutputWaveInfo& w = log.HeaderWave;
    EXPECT_EQ(w.FormatContext, mux.Ctx);
    EXPECT_EQ(w.SampleRate, 44100);
    EXPECT_EQ(w.Channels, 2);
    EXPECT_EQ(w.CodecID, AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(w.SampleFormat, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(w.BitsPerSample, 16);
    // Two channels of 16 bits make 4 bytes per sample frame, and 32 bits times 44100 give the bit
    // rate of 1411200.
    EXPECT_EQ(w.BlockAlign, 4);
    EXPECT_EQ(w.BitRate, 44100 * 32);
    EXPECT_EQ(w.FrameNumber, 0);
  }
  EXPECT_EQ(adapter.WaveInfo(), nullptr);
  avformat_close_input(&in);
}

// A URL that names no live adapter of the format's kind fails the header with
// EINVAL and the format's message, without touching the named address.
TEST_F(OutputAdapters, AUrlNamingNoAdapterOfTheKindFailsTheHeader)
{
  TFrameOutputAdapter frame(nullptr);
  TWaveOutputAdapter wave(nullptr);
  const std::string goneUrl = GoneUrl<TFrameOutputAdapter>();
  int pauseFlag = 0;
  // Registers a plain int under another kind, giving a number that is live in the registry yet
  // names no adapter.
  TObjectRegistration flag(&pauseFlag, TObjectKind::okPauseFlag);
  TEventLog log;
  log.Attach(frame);
  log.Attach(wave);

  struct TCase {
    const char* format;
    std::string url;
    const char* message;
  };
  // Two kinds of failure: text that is not wholly an unsigned number, such as one with a trailing
  // x or a leading minus, gives "Could not parse", while a number that names no adapter of the
  // right kind gives "Invalid".
  const TCase cases[] = {
      {"rawyuv", "", "Could not parse FrameOutputAdapter: \"\""},
      {"rawyuv", "frame", "Could not parse FrameOutputAdapter: \"frame\", it should be address of FrameOutputAdapter"},
      {"rawh264", ObjectNumberText(&frame) + "x", "Could not parse FrameOutputAdapter"},
      {"rawh264", "-" + ObjectNumberText(&frame), "Could not parse FrameOutputAdapter"},
      {"rawyuv", "0", "Invalid FrameOutputAdapter"},
      {"rawyuv", "8", "Invalid FrameOutputAdapter"},
      {"rawyuv", goneUrl, "Invalid FrameOutputAdapter"},
      {"rawrgb", ObjectNumberText(&wave), "Invalid FrameOutputAdapter"},
      {"rawmjpeg", ObjectNumberText(&pauseFlag), "Invalid FrameOutputAdapter"},
      {"waveoutput", "wave", "Could not parse WaveOutputAdapter: \"wave\", it should be address of WaveOutputAdapter"},
      {"waveoutput", "0", "Invalid WaveOutputAdapter"},
      {"waveoutput", ObjectNumberText(&frame), "Invalid WaveOutputAdapter"},
      {"waveoutput", goneUrl, "Invalid WaveOutputAdapter"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.url);
    // A new capture for each case keeps a message logged by an earlier row from satisfying this
    // one.
    TLogCapture capture;
    QxLogger()->SetLogLevel(llInfo);
    TMuxer mux(c.format, c.url);
    const bool audio = std::string(c.format) == "waveoutput";
    AVCodecParameters* par = mux.AddStream(audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO);
    // The stream gets the format's own default codec, for example H264 for rawh264, so that the
    // URL is the only thing wrong.
    if (!audio) par->codec_id = FindOutputFormat(c.format)->video_codec;
    EXPECT_EQ(avformat_write_header(mux.Ctx, nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(capture.Has(c.message)) << capture.All();
  }
  EXPECT_TRUE(log.Kinds.empty());
  EXPECT_EQ(frame.FrameInfo(), nullptr);
  EXPECT_EQ(wave.WaveInfo(), nullptr);
}

// Each format takes one stream of the kind of its default codec.
TEST_F(OutputAdapters, StreamsOfAnotherKindOrASecondStreamAreRefused)
{
  // Both adapters are alive and correctly named in the URLs, which leaves the streams as the
  // reason for the refusal.
  TFrameOutputAdapter frame(nullptr);
  TWaveOutputAdapter wave(nullptr);
  TEventLog log;
  log.Attach(frame);
  log.Attach(wave);
  struct TCase {
    const char* format;
    std::vector<AVMediaType> streams;
  };
  const TCase cases[] = {
      {"rawh264", {AVMEDIA_TYPE_AUDIO}},
      {"rawyuv", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_VIDEO}},
      {"rawrgb", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
      {"waveoutput", {AVMEDIA_TYPE_VIDEO}},
      {"waveoutput", {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.format);
    const bool audio = std::string(c.format) == "waveoutput";
    // The two adapter pointers have unrelated types, so both are cast to give the conditional one
    // common type.
    TMuxer mux(c.format, ObjectNumberText(audio ? static_cast<void*>(&wave) : static_cast<void*>(&frame)));
    for (AVMediaType t : c.streams) mux.AddStream(t);
    EXPECT_EQ(avformat_write_header(mux.Ctx, nullptr), AVERROR(EINVAL));
  }
  EXPECT_TRUE(log.Kinds.empty());
}

// An output holds its adapter: destroying the adapter waits until the output
// is released, and the adapter stays whole meanwhile.
TEST_F(OutputAdapters, DestroyingAnAdapterWaitsForTheOutputUsingIt)
{
  // Allocated with new because the delete has to run on another thread while this one still holds
  // the output.
  auto* adapter = new TFrameOutputAdapter(nullptr);
  TEventLog log;
  log.Attach(*adapter);
  TMuxer mux("rawyuv", ObjectNumberText(adapter));
  mux.AddStream(AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(avformat_write_header(mux.Ctx, nullptr), 0);
  auto destroyed = std::async(std::launch::async, [adapter] { delete adapter; });
  // A timeout means the delete has not returned while the output is open.
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(av_write_trailer(mux.Ctx), 0);
  EXPECT_EQ(log.Kinds, (std::vector<std::string>{"header", "close"}));
  // Freed by hand before the wait. The future is declared after mux and so is destroyed first, and
  // a future from std::async blocks in its destructor until the task ends; leaving the release to
  // mux's destructor could hang the test.
  mux.Free();
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace Mediora
