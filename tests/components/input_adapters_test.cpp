// The wave and packet input adapters: delivered bytes and stamps, handler results, header errors, the lease.
#include "Mediora/Components/QxEncode.h"
#include "Mediora/Components/QxPacketInput.h"
#include "Mediora/Components/QxWaveInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "../runtime/CmdUtilsTestSupport.h"
#include "AdapterTestSupport.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "MediaFixtures.h"
#include "ToneFixtures.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using AdapterTest::GoneUrl;
using AdapterTest::TInput;
using CmdTest::TLogCapture;

// Serves samples whose bytes count up, with scripted results per request.
struct TWaveSource : public TObject {
  // Result of each request by index: -1 means a full packet.
  std::vector<int> Script;
  int Requests = 0, Headers = 0, Closes = 0;
  // Runs on across packets and wraps from 255 to 0. A test's own uint8_t counter wraps at the same
  // place, so the two stay in step.
  uint8_t Next = 0;
  // Copies of the record as each request saw it, so a test can check them after the adapter has
  // changed or dropped its own.
  std::vector<TInputWaveInfo> Seen;

  // Fills AData with the next n bytes of the count and returns n. A negative n skips the loop, so
  // the error goes back with the buffer and Next untouched.
  int Read(TObject*, void* AData, PInputWaveInfo AInfo)
  {
    Seen.push_back(*AInfo);
    const size_t i = static_cast<size_t>(Requests++);
    const int n = i < Script.size() && Script[i] != -1 ? Script[i] : AInfo->FrameSize;
    for (int k = 0; k < n; ++k) static_cast<uint8_t*>(AData)[k] = Next++;
    return n;
  }
  // Whether the record was still attached when the close event ran.
  bool InfoAtClose = false;
  void Header(TObject*) { ++Headers; }
  void Close(TObject* Sender)
  {
    ++Closes;
    // The cast holds only while this source is attached to wave adapters, because Sender is the
    // adapter that raises the event.
    InfoAtClose = static_cast<TWaveInputAdapter*>(Sender)->WaveInfo() != nullptr;
  }
  // The events keep a raw pointer to this source, so the input has to be closed before the source
  // is destroyed.
  void Attach(TWaveInputAdapter& A)
  {
    A.SetOnReadWaveData(TReadWaveDataEvent(this, &TWaveSource::Read));
    A.SetOnReadHeader(TNotifyEvent(this, &TWaveSource::Header));
    A.SetOnReadClose(TNotifyEvent(this, &TWaveSource::Close));
  }
};

class InputAdapters : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // A failed assertion returns from this function at once, so the formats are registered only
    // after the libraries have loaded.
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
    // Both formats are registered twice, so a repeated call has to leave them usable for the tests
    // that open them by name.
    register_waveinput();
    register_waveinput();
    register_packetinput();
    register_packetinput();
  }
  // The fixture is built anew for each test, so the 120 seconds count per test and not for the
  // whole suite.
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "input adapters test"};
};

// Timestamps follow the bytes delivered, so a short read shifts every later
// one by exactly the missing bytes.
TEST_F(InputAdapters, WavePacketsCarryTheDeliveredBytesAndTheirTimestamps)
{
  struct TCase {
    std::vector<std::pair<const char*, const char*>> options;
    std::vector<int> script;
    int frameSize, bits, channels, rate;
    AVCodecID codec;
    // Expected start of each packet in microseconds, to be read side by side with sizes.
    std::vector<int64_t> pts;
    std::vector<int> sizes;
  };
  // Each stamp is the total of bytes delivered before it, over bytes per second, cut to whole
  // microseconds. For s32 with 3 channels at 1000 Hz that is 12000 bytes a second: 6 bytes give
  // 500, and 12294 give 1024500. The 44100 Hz row shows that the total is used: 8192 / 176400 s
  // gives 46439, while adding 23219 twice would give 46438. The full sizes are 1024 samples per
  // channel, such as 1024 * 4 = 4096.
  const TCase cases[] = {
      {{{"sample_fmt", "u8"}, {"channels", "1"}, {"sample_rate", "8000"}}, {-1, 512, -1},
       1024, 8, 1, 8000, AV_CODEC_ID_PCM_U8, {0, 128000, 192000}, {1024, 512, 1024}},
      {{}, {}, 4096, 16, 2, 44100, AV_CODEC_ID_PCM_S16LE, {0, 23219, 46439}, {4096, 4096, 4096}},
      {{{"sample_fmt", "s32"}, {"channels", "3"}, {"sample_rate", "1000"}}, {6}, 12288, 32, 3, 1000,
       AV_CODEC_ID_PCM_S32LE, {0, 500, 1024500}, {6, 12288, 12288}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.frameSize);
    TWaveInputAdapter adapter(nullptr);
    TWaveSource source;
    source.Script = c.script;
    source.Attach(adapter);
    {
      // The inner block destroys the input before the close checks below, while adapter and source
      // are still alive.
      TInput in;
      ASSERT_EQ(in.Open("waveinput", ObjectNumberText(&adapter), c.options), 0);
      EXPECT_EQ(source.Headers, 1);
      ASSERT_NE(adapter.WaveInfo(), nullptr);
      EXPECT_EQ(adapter.WaveInfo()->FrameSize, c.frameSize);
      // SampleFormat is compared with the bits of one sample, 8, 16 or 32, and not with an
      // AVSampleFormat value.
      EXPECT_EQ(adapter.WaveInfo()->SampleFormat, c.bits);
      // With this flag libavformat does not run packets through a parser, which could split or
      // join them. The size checks below rely on one packet per handler call.
      EXPECT_TRUE(in.Ctx->flags & AVFMT_FLAG_NOPARSE);
      EXPECT_EQ(in.Ctx->probesize, 0);
      ASSERT_EQ(in.Ctx->nb_streams, 1u);
      const AVStream* st = in.Ctx->streams[0];
      EXPECT_EQ(st->time_base.num, 1);
      EXPECT_EQ(st->time_base.den, 1000000);
      EXPECT_EQ(st->codecpar->codec_id, c.codec);
      EXPECT_EQ(st->codecpar->ch_layout.nb_channels, c.channels);
      EXPECT_EQ(st->codecpar->sample_rate, c.rate);
      EXPECT_EQ(st->codecpar->block_align, c.bits / 8 * c.channels);
      EXPECT_EQ(st->codecpar->bits_per_coded_sample, c.bits);
      // The first factor is widened to 64 bits so that the whole product is computed that way, as
      // in 44100 * 2 * 16 = 1411200.
      EXPECT_EQ(st->codecpar->bit_rate, int64_t{c.rate} * c.channels * c.bits);

      AVPacket* pkt = av_packet_alloc();
      // Declared outside the loop because the count goes on from one packet to the next: after a
      // short packet of 512 bytes the next one starts where that one stopped.
      uint8_t expectByte = 0;
      for (size_t i = 0; i < c.pts.size(); ++i) {
        ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0) << i;
        EXPECT_EQ(pkt->pts, c.pts[i]) << i;
        EXPECT_EQ(pkt->size, c.sizes[i]) << i;
        // One flag per packet reports a mismatch once instead of once per byte. The && also stops
        // expectByte from advancing after the first wrong byte.
        bool inOrder = true;
        for (int k = 0; k < pkt->size; ++k) inOrder = inOrder && pkt->data[k] == expectByte++;
        EXPECT_TRUE(inOrder) << i;
        // FrameNumber counts from 1. TimeStamp already holds the start of the packet being asked
        // for, so a handler can place its data in time before filling it.
        EXPECT_EQ(source.Seen[i].FrameNumber, static_cast<int>(i) + 1);
        EXPECT_EQ(source.Seen[i].TimeStamp, c.pts[i]);
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
    }
    // Closing raises the event once, with the record still attached, and drops the record
    // afterwards. A handler may therefore still read WaveInfo() during the close.
    EXPECT_EQ(source.Closes, 1);
    EXPECT_TRUE(source.InfoAtClose);
    EXPECT_EQ(adapter.WaveInfo(), nullptr);
  }
}

// Runs one open input through a retry, a full packet, an end of file and a missing handler, and
// expects each result from av_read_frame as it was given.
TEST_F(InputAdapters, NegativeWaveResultsReachTheReaderUnchanged)
{
  TWaveInputAdapter adapter(nullptr);
  TWaveSource source;
  source.Script = {AVERROR(EAGAIN), -1, AVERROR_EOF};
  source.Attach(adapter);
  // Declared after adapter and source, so it is destroyed first and its close event still finds
  // both alive.
  TInput in;
  ASSERT_EQ(in.Open("waveinput", ObjectNumberText(&adapter), {}), 0);
  AVPacket* pkt = av_packet_alloc();
  EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR(EAGAIN));
  ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0);
  // The failed request delivered nothing, so time has not moved.
  EXPECT_EQ(pkt->pts, 0);
  av_packet_unref(pkt);
  EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR_EOF);
  // Without a handler every read fails.
  adapter.SetOnReadWaveData(TReadWaveDataEvent());
  EXPECT_EQ(av_read_frame(in.Ctx, pkt), -1);
  av_packet_free(&pkt);
}

// A header that fails leaves the input closed, the adapter untouched and
// the named address unread.
TEST_F(InputAdapters, BadWaveInputsFailTheHeaderWithTheirMessage)
{
  TWaveInputAdapter adapter(nullptr);
  const std::string goneUrl = GoneUrl<TWaveInputAdapter>();
  int pauseFlag = 0;
  // Registers a live address under another kind. The lookup has to compare the kind as well as the
  // address, or it would treat an int as an adapter.
  TObjectRegistration flag(&pauseFlag, TObjectKind::okPauseFlag);
  TWaveSource source;
  source.Attach(adapter);
  const std::string url = ObjectNumberText(&adapter);
  struct TCase {
    std::string url;
    std::vector<std::pair<const char*, const char*>> options;
    const char* message;
  };
  // The first two addresses fail as text, the next three parse but name no wave adapter, and the
  // last five reach the adapter and fail on an option. flt and s16p are real FFmpeg formats, yet
  // only the packed u8, s16 and s32 are accepted.
  const TCase cases[] = {
      {"wave", {}, "Could not parse WaveInputAdapter: \"wave\", it should be address of WaveInputAdapter"},
      {url + " ", {}, "Could not parse WaveInputAdapter"},
      {"0", {}, "Invalid WaveInputAdapter"},
      {goneUrl, {}, "Invalid WaveInputAdapter"},
      {ObjectNumberText(&pauseFlag), {}, "Invalid WaveInputAdapter"},
      {url, {{"sample_fmt", "flt"}}, "Invalid sample format: \"flt\", it should be u8, s16 or s32"},
      {url, {{"sample_fmt", "s16p"}}, "Invalid sample format: \"s16p\""},
      {url, {{"sample_fmt", "loud"}}, "Invalid sample format: \"loud\""},
      {url, {{"sample_rate", "0"}}, "Invalid sample rate 0"},
      {url, {{"channels", "0"}}, "Invalid channels 0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url + " " + c.message);
    TLogCapture capture;
    QxLogger()->SetLogLevel(llInfo);
    // The cases share one source, so each compares with the count before its own open. The five
    // with the exact url expect one more close, the other five none.
    const int closes = source.Closes;
    {
      TInput in;
      EXPECT_EQ(in.Open("waveinput", c.url, c.options), AVERROR(EINVAL));
      EXPECT_TRUE(capture.Has(c.message)) << capture.All();
    }
    // Only an adapter that the failed header had leased hears of the close.
    EXPECT_EQ(source.Closes - closes, c.url == url ? 1 : 0);
  }
  // The options are checked before the header event is raised, so the handler never hears of an
  // input that fails to open.
  EXPECT_EQ(source.Headers, 0);
  EXPECT_EQ(source.Requests, 0);
  EXPECT_EQ(adapter.WaveInfo(), nullptr);
}

// Serves scripted packets; a negative size is returned as the result.
struct TPacketSource : public TObject {
  std::vector<std::vector<uint8_t>> Packets;
  // The buffer size offered by each request, including those that end in an error or end of file.
  std::vector<int> Counts;
  int Headers = 0, Closes = 0;
  size_t Next = 0;

  int Read(TObject*, void* Buffer, int Count)
  {
    Counts.push_back(Count);
    if (Next >= Packets.size()) return AVERROR_EOF;
    const std::vector<uint8_t>& p = Packets[Next++];
    // A packet of the single byte 0xEE is a marker and not data. It is used up by the call, so the
    // next request gets the packet after it.
    if (p.size() == 1 && p[0] == 0xEE) return AVERROR(EAGAIN);
    // Count is not consulted here, so a test must keep its packets within the size the input
    // offers. The largest of the built ones, 4096 bytes, exactly fills the smallest buffer used.
    std::memcpy(Buffer, p.data(), p.size());
    return static_cast<int>(p.size());
  }
  void Header(TObject*) { ++Headers; }
  void Close(TObject*) { ++Closes; }
  void Attach(TPacketInputAdapter& A)
  {
    A.SetOnReadPacket(TReadPacketEvent(this, &TPacketSource::Read));
    A.SetOnReadHeader(TNotifyEvent(this, &TPacketSource::Header));
    A.SetOnReadClose(TNotifyEvent(this, &TPacketSource::Close));
  }
};

// Builds a pattern that steps by 3 and wraps at 256: Bytes(7, 3) is 3, 6, 9, 12, 15, 18, 21.
// Different seeds keep the packets of a test apart.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

TEST_F(InputAdapters, PacketsReachTheReaderUnchangedWithTheirBytePositions)
{
  struct TCase {
    std::vector<std::pair<const char*, const char*>> options;
    AVCodecID codec;
    AVRational rate;
    AVPixelFormat pixfmt;
    // The buffer size each handler call should be offered. It is max_packet_size, or 65536 when
    // that option is absent or 0.
    int count;
    // Whether packets should carry the key flag. Only the MJPEG row expects it, as each of its
    // pictures decodes on its own.
    bool key;
    int width, height;
  };
  // The first row gives nothing but a size and so pins the defaults: H.264, 30000/1001 frames a
  // second, yuv420p and 65536 bytes. hd720 is FFmpeg's name for 1280x720.
  const TCase cases[] = {
      {{{"video_size", "320x240"}}, AV_CODEC_ID_H264, {30000, 1001}, AV_PIX_FMT_YUV420P, 65536, false, 320, 240},
      {{{"video_size", "hd720"},
        {"input_type", "mjpeg"},
        {"framerate", "25"},
        {"pixel_format", "yuvj422p"},
        {"max_packet_size", "4096"}},
       AV_CODEC_ID_MJPEG,
       {25, 1},
       AV_PIX_FMT_YUVJ422P,
       4096,
       true,
       1280,
       720},
      {{{"video_size", "64x48"}, {"input_type", "m4v"}, {"max_packet_size", "0"}},
       AV_CODEC_ID_MPEG4,
       {30000, 1001},
       AV_PIX_FMT_YUV420P,
       65536,
       false,
       64,
       48},
      {{{"video_size", "64x48"}, {"input_type", ""}},
       AV_CODEC_ID_H264,
       {30000, 1001},
       AV_PIX_FMT_YUV420P,
       65536,
       false,
       64,
       48},
      {{{"video_size", "64x48"}, {"input_type", "vc1"}},
       AV_CODEC_ID_VC1,
       {30000, 1001},
       AV_PIX_FMT_YUV420P,
       65536,
       false,
       64,
       48},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(avcodec_get_name(c.codec));
    TPacketInputAdapter adapter(nullptr);
    TPacketSource source;
    // The marker sits between two real packets to show that a failed request does not move the
    // byte position.
    source.Packets = {Bytes(100, 1), {0xEE}, Bytes(4096, 2), Bytes(7, 3)};
    source.Attach(adapter);
    {
      TInput in;
      ASSERT_EQ(in.Open("packetinput", ObjectNumberText(&adapter), c.options), 0);
      EXPECT_EQ(source.Headers, 1);
      EXPECT_TRUE(in.Ctx->flags & AVFMT_FLAG_NOPARSE);
      EXPECT_EQ(in.Ctx->probesize, 0);
      ASSERT_EQ(in.Ctx->nb_streams, 1u);
      const AVStream* st = in.Ctx->streams[0];
      EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
      EXPECT_EQ(st->codecpar->codec_id, c.codec);
      EXPECT_EQ(st->codecpar->format, c.pixfmt);
      EXPECT_EQ(st->codecpar->width, c.width);
      EXPECT_EQ(st->codecpar->height, c.height);
      // av_cmp_q compares by value and returns 0 for equal, so a rate stored in another form of
      // the same fraction still passes.
      EXPECT_EQ(av_cmp_q(st->r_frame_rate, c.rate), 0);
      EXPECT_EQ(av_cmp_q(st->avg_frame_rate, c.rate), 0);
      EXPECT_EQ(st->time_base.den, 1000000);

      AVPacket* pkt = av_packet_alloc();
      ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0);
      EXPECT_EQ(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), Bytes(100, 1));
      EXPECT_EQ(pkt->pos, 0);
      EXPECT_EQ((pkt->flags & AV_PKT_FLAG_KEY) != 0, c.key);
      av_packet_unref(pkt);
      EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR(EAGAIN));
      ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0);
      EXPECT_EQ(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), Bytes(4096, 2));
      // pos is the sum of the sizes delivered before the packet: 0, then 100, then 100 + 4096 =
      // 4196. The failed read in between added nothing.
      EXPECT_EQ(pkt->pos, 100);
      av_packet_unref(pkt);
      ASSERT_EQ(av_read_frame(in.Ctx, pkt), 0);
      EXPECT_EQ(pkt->pos, 4196);
      av_packet_unref(pkt);
      EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR_EOF);
      av_packet_free(&pkt);
      for (int n : source.Counts) EXPECT_EQ(n, c.count);
    }
    EXPECT_EQ(source.Closes, 1);
  }
}

// Whole JPEG pictures fed as packets decode to the pictures the reference
// tool encoded.
TEST_F(InputAdapters, MjpegPicturesFedAsPacketsDecode)
{
  const std::string path = MediaFixtures::Make(
      "adapters_frames.mjpeg",
      {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=0.4", "-c:v", "mjpeg", "-f", "mjpeg"});
  ASSERT_FALSE(path.empty());
  TMemoryStream ms;
  ms.LoadFromFile(path);
  const auto* bytes = static_cast<const uint8_t*>(ms.Memory());
  // Entropy-coded data stuffs every 0xFF, so FF D8 FF begins a picture.
  TPacketSource source;
  // Offsets where pictures begin, with the file size added as a last entry so that the final
  // picture has an end too. Ten pictures make eleven entries.
  std::vector<size_t> starts;
  for (int64_t i = 0; i + 2 < ms.Size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF) starts.push_back(static_cast<size_t>(i));
  starts.push_back(static_cast<size_t>(ms.Size()));
  // Each packet is a copy of the bytes between two neighbouring offsets. Writing k + 1 < size()
  // avoids an unsigned wrap that size() - 1 could cause.
  for (size_t k = 0; k + 1 < starts.size(); ++k)
    source.Packets.emplace_back(bytes + starts[k], bytes + starts[k + 1]);
  // 0.4 seconds at 25 frames a second makes 10 pictures.
  ASSERT_EQ(source.Packets.size(), 10u);

  TPacketInputAdapter adapter(nullptr);
  source.Attach(adapter);
  TInput in;
  ASSERT_EQ(in.Open("packetinput", ObjectNumberText(&adapter),
                    {{"input_type", "mjpeg"}, {"video_size", "96x64"}, {"framerate", "25"}}),
            0);
  AVCodecContext* dec = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MJPEG));
  ASSERT_GE(avcodec_parameters_to_context(dec, in.Ctx->streams[0]->codecpar), 0);
  ASSERT_EQ(avcodec_open2(dec, nullptr, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  // Takes frames until the decoder has no more for now or has ended. Running it after each packet
  // keeps the decoder ready to accept the next one.
  auto drain = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) {
      EXPECT_EQ(frame->width, 96);
      EXPECT_EQ(frame->height, 64);
      ++pictures;
      av_frame_unref(frame);
    }
  };
  int ret;
  while ((ret = av_read_frame(in.Ctx, pkt)) >= 0) {
    EXPECT_EQ(avcodec_send_packet(dec, pkt), 0);
    // The decoder keeps its own reference or copy of what it was sent, so the packet can be
    // released before the frames are taken.
    av_packet_unref(pkt);
    drain();
  }
  EXPECT_EQ(ret, AVERROR_EOF);
  // A null packet marks the end of the stream and makes the decoder give up frames it still holds,
  // so the last drain is needed for a full count.
  avcodec_send_packet(dec, nullptr);
  drain();
  EXPECT_EQ(pictures, 10);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
}

// Each case breaks one thing in an otherwise valid open, and expects EINVAL, its message in the
// log, and no header event or packet request.
TEST_F(InputAdapters, BadPacketInputsFailTheHeaderWithTheirMessage)
{
  TPacketInputAdapter adapter(nullptr);
  // A live adapter of the wrong class: its address parses and is in use, but must not be accepted
  // as a packet adapter.
  TWaveInputAdapter wave(nullptr);
  TPacketSource source;
  source.Attach(adapter);
  const std::string url = ObjectNumberText(&adapter);
  using TOpts = std::vector<std::pair<const char*, const char*>>;
  // Given to the address cases so that a missing frame size can't be the reason they fail.
  const TOpts sized{{"video_size", "64x48"}};
  struct TCase {
    std::string url;
    TOpts options;
    const char* message;
  };
  // The type name is matched by case, so H264 is refused where h264 is accepted.
  const TCase cases[] = {
      {"packets", sized, "Could not parse PacketInputAdapter: \"packets\", it should be address of PacketInputAdapter"},
      {"0", sized, "Invalid PacketInputAdapter"},
      {ObjectNumberText(&wave), sized, "Invalid PacketInputAdapter"},
      // The codec would need no size, but the input insists on one.
      {url, {}, "Invalid frame size"},
      {url, {{"video_size", "64x48"}, {"input_type", "H264"}},
       "Invalid packet input type: \"H264\", it should be one of h264, h263, mjpeg, m4v, mpegvideo, vc1"},
      {url, {{"video_size", "64x48"}, {"framerate", "fast"}}, "Could not parse framerate \"fast\"."},
      {url, {{"video_size", "wide"}}, "Couldn't parse video size."},
      {url, {{"video_size", "64x48"}, {"pixel_format", "nonesuch"}}, "Unknown pixel format requested"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    TLogCapture capture;
    QxLogger()->SetLogLevel(llInfo);
    TInput in;
    EXPECT_EQ(in.Open("packetinput", c.url, c.options), AVERROR(EINVAL));
    EXPECT_TRUE(capture.Has(c.message)) << capture.All();
  }
  EXPECT_EQ(source.Headers, 0);
  EXPECT_TRUE(source.Counts.empty());
}

// An open input holds its adapter: destroying the adapter waits until the
// input is closed, and the close event still reaches a whole adapter.
TEST_F(InputAdapters, DestroyingAnAdapterWaitsForTheInputUsingIt)
{
  using namespace std::chrono_literals;
  for (const char* format : {"waveinput", "packetinput"}) {
    SCOPED_TRACE(format);
    const bool wave = std::string(format) == "waveinput";
    TComponent* adapter = wave ? static_cast<TComponent*>(new TWaveInputAdapter(nullptr))
                               : static_cast<TComponent*>(new TPacketInputAdapter(nullptr));
    // Both sources are declared before the input and the future, so they outlive the close event
    // and the deleting thread.
    TWaveSource waveSource;
    TPacketSource packetSource;
    if (wave) waveSource.Attach(*static_cast<TWaveInputAdapter*>(adapter));
    else packetSource.Attach(*static_cast<TPacketInputAdapter*>(adapter));
    TInput in;
    // The packet input can't open without video_size. The wave input gets the same option and
    // still has to open.
    ASSERT_EQ(in.Open(format, ObjectNumberText(adapter), {{"video_size", "64x48"}}), 0);
    // The delete needs its own thread because it blocks until the input closes, and this thread
    // does the closing. The future's destructor also waits for the delete, so a lost wakeup would
    // hang here until the watchdog steps in.
    auto destroyed = std::async(std::launch::async, [adapter] { delete adapter; });
    EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
    // This also sets in.Ctx to null, so nothing is left for the input's own cleanup to close
    // again.
    avformat_close_input(&in.Ctx);
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    // Only one source is attached on each pass, so the other adds 0 to the sum.
    EXPECT_EQ(waveSource.Closes + packetSource.Closes, 1);
  }
}

// A 1 kHz sine of 16-bit samples, one value for every channel of a frame.
struct TToneSource : public TObject {
  // Counts sample times, not values: it moves once per frame however many channels there are, and
  // runs on across calls so that the sine has no jump between packets.
  int64_t Sample = 0;
  int Read(TObject*, void* AData, PInputWaveInfo AInfo)
  {
    auto* out = static_cast<int16_t*>(AData);
    // Two bytes per value: 2048 bytes of mono hold 1024 frames, of stereo 512. The source never
    // reports an end, so the reader has to set the length.
    const int frames = AInfo->FrameSize / (2 * AInfo->Channels);
    for (int i = 0; i < frames; ++i, ++Sample)
      for (int ch = 0; ch < AInfo->Channels; ++ch)
        *out++ = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * Sample / AInfo->SampleRate));
    return frames * 2 * AInfo->Channels;
  }
};

// The channel count of a task's command line reaches the input, however it is
// given: read as stereo, mono would come out half as long an octave up.
TEST_F(InputAdapters, ATaskReadsMonoAt8000HzAsTheCommandLineSays)
{
  // The suite set-up loads only CFFmpegLibraries; running a task also needs the encoder set.
  ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  for (const char* channels : MediaFixtures::CMonoOptions) {
    SCOPED_TRACE(channels);
    const std::string dir = MediaFixtures::TempDir("wave_input_mono");
    TWaveInputAdapter adapter(nullptr);
    TToneSource tone;
    // Only the read event is set, so the header and close events have to be optional.
    adapter.SetOnReadWaveData(TReadWaveDataEvent(&tone, &TToneSource::Read));
    TQxEncoder enc(nullptr);
    // Options before -i apply to the input and those after it to the output. The rate and channel
    // options thus describe the adapter, and -t 2 ends the otherwise endless tone.
    ASSERT_EQ(enc.AddTask(std::string("-y -f waveinput -ar 8000 ") + channels + " -i " + ObjectNumberText(&adapter) +
                          " -t 2 \"" + dir + "/mono.wav\""),
              0)
        << enc.LastErrMsg();
    enc.Start(0);
    // The file is examined as soon as Start returns, so the task has to be finished by then.
    // Expected are one channel, 8000 Hz, 2 seconds and a 1000 Hz tone.
    MediaFixtures::ExpectTone(dir + "/mono.wav", dir + "/mono.raw", 1, 8000, 2.0, 0.01, 1000.0);
  }
}

} // namespace
} // namespace Mediora
