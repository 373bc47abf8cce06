// The memory protocol: memory and event streams read by the libraries, refused numbers, the lease, seeks, sizes.
#include "Mediora/Runtime/QxMemoryProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/CircularBuffer.h"
#include "FileText.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/Threads.h"
#include "Watchdog.h"

// Inside the namespace, the library's names are the pack's procedure variables.
namespace Mediora {
using namespace Mediora::Bound;

namespace {

using namespace std::chrono_literals;

int64_t NumberOf(const TStream* stream) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(stream)); }

struct TPacketSummary {
  int streams = -1;
  int packets = 0;
  int64_t bytes = 0;
  std::string codec;
};

// Demuxes a whole input and sums up what came out.
TPacketSummary Demux(AVFormatContext* ctx)
{
  TPacketSummary s;
  if (avformat_find_stream_info(ctx, nullptr) < 0) return s;
  s.streams = static_cast<int>(ctx->nb_streams);
  if (ctx->nb_streams > 0) s.codec = avcodec_get_name(ctx->streams[0]->codecpar->codec_id);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    ++s.packets;
    s.bytes += pkt->size;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return s;
}

TPacketSummary DemuxFile(const std::string& path)
{
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return {};
  TPacketSummary s = Demux(ctx);
  avformat_close_input(&ctx);
  return s;
}

// An input served by a stream object, closed the way its users close it.
class TMemoryInput {
public:
  int Open(int64_t object, const char* url = "memory-input")
  {
    AVIOContext* pb = nullptr;
    const int ret = memory_open(object, url, 0, pb);
    if (ret < 0) return ret;
    FHandle = pb->opaque;
    FContext = avformat_alloc_context();
    FContext->pb = pb;
    FContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    const int open = avformat_open_input(&FContext, url, nullptr, nullptr);
    if (open < 0) FreeIO(pb);
    return open;
  }
  ~TMemoryInput() { Close(); }
  void Close()
  {
    if (!FContext) return;
    AVIOContext* pb = FContext->pb;
    avformat_close_input(&FContext);
    FreeIO(pb);
  }
  AVFormatContext* Context() const { return FContext; }

private:
  void FreeIO(AVIOContext* pb)
  {
    if (pb) {
      av_freep(&pb->buffer);
      avio_context_free(&pb);
    }
    memory_close(FHandle);
  }
  AVFormatContext* FContext = nullptr;
  void* FHandle = nullptr;
};

// A stream that cannot move its position, as a pipe.
class TPipeStream : public TStream {
public:
  explicit TPipeStream(std::vector<uint8_t> data) : FData(std::move(data)) {}
  int64_t Read(void* Buffer, int64_t Count) override
  {
    const int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(FData.size()) - FPos);
    std::memcpy(Buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t, TSeekOrigin) override { return -1; }
  bool CanSeek() const override { return false; }

private:
  std::vector<uint8_t> FData;
  int64_t FPos = 0;
};

} // namespace

class MemoryProtocol : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
  }
};

TEST_F(MemoryProtocol, AMemoryStreamHoldingAFileIsDemuxedLikeTheFile)
{
  for (const std::string& path : {MediaFixtures::TestAudioWav(), MediaFixtures::TestVideo()}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(path.empty());
    // A plain stream, named by its address in decimal as the option "memory"
    // carries it; nobody lists it by hand.
    TMemoryStream ms;
    ms.LoadFromFile(path);
    uint64_t number = 0;
    ASSERT_TRUE(ParseObjectNumber(std::to_string(reinterpret_cast<uintptr_t>(&ms)), number));

    TMemoryInput input;
    ASSERT_EQ(input.Open(static_cast<int64_t>(number)), 0);
    EXPECT_NE(input.Context()->pb->seek, nullptr);
    const TPacketSummary viaStream = Demux(input.Context());
    const TPacketSummary viaFile = DemuxFile(path);
    EXPECT_GT(viaFile.packets, 10);
    EXPECT_EQ(viaStream.streams, viaFile.streams);
    EXPECT_EQ(viaStream.codec, viaFile.codec);
    EXPECT_EQ(viaStream.packets, viaFile.packets);
    EXPECT_EQ(viaStream.bytes, viaFile.bytes);
    input.Close();
    // The stream stays the application's.
    EXPECT_EQ(ms.Size(), static_cast<int64_t>(TestSupport::ReadFile(path).size()));
    EXPECT_TRUE(IsObjectRegistered(&ms, TObjectKind::okStream));
  }
}

TEST_F(MemoryProtocol, ANumberThatNamesNoLiveStreamIsRefused)
{
  int flag = 0;
  TObjectRegistration otherKind(&flag, TObjectKind::okPauseFlag);
  auto* freed = new TMemoryStream();
  freed->LoadFromFile(MediaFixtures::TestAudioWav());
  const int64_t goneMemory = NumberOf(freed);
  delete freed;
  auto* closed = new TFileStream(MediaFixtures::TestAudioWav(), fmOpenRead);
  const int64_t goneFile = NumberOf(closed);
  delete closed;
  // None of these may be dereferenced: 8 and the freed streams would crash
  // or trip the address checker.
  for (int64_t number : {goneMemory, goneFile, static_cast<int64_t>(reinterpret_cast<uintptr_t>(&flag)),
                         int64_t{8}, int64_t{0}, int64_t{-1}}) {
    AVIOContext* pb = nullptr;
    EXPECT_EQ(memory_open(number, "x", 0, pb), -1) << number;
    EXPECT_EQ(pb, nullptr);
  }
  void* none = nullptr;
  EXPECT_EQ(memory_close(none), 0);
}

// Destroying a stream while an input still reads from it waits for that
// input to close, with the stream whole meanwhile: the reads made during the
// wait touch live memory (the address checker would see freed storage).
TEST_F(MemoryProtocol, DestroyingAStreamWaitsForTheInputReadingIt)
{
  TestSupport::TWatchdog watchdog(120s);
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(MediaFixtures::TestAudioWav());
  for (bool fileStream : {false, true}) {
    SCOPED_TRACE(fileStream ? "TFileStream" : "TMemoryStream");
    TStream* stream = nullptr;
    if (fileStream) {
      stream = new TFileStream(MediaFixtures::TestAudioWav(), fmOpenRead);
    } else {
      auto* ms = new TMemoryStream();
      ms->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      ms->SetPosition(0);
      stream = ms;
    }
    AVIOContext* pb = nullptr;
    ASSERT_EQ(memory_open(NumberOf(stream), "x", 0, pb), 0);

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      delete stream;
      destroyed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destroyed);
    // The number no longer names it, but the open input still reads.
    AVIOContext* again = nullptr;
    EXPECT_EQ(memory_open(NumberOf(stream), "x", 0, again), -1);
    std::vector<uint8_t> got(bytes.size());
    int64_t done = 0;
    for (int n; done < static_cast<int64_t>(got.size()) &&
                (n = pb->read_packet(pb->opaque, got.data() + done, static_cast<int>(got.size() - done))) > 0;)
      done += n;
    EXPECT_EQ(got, bytes);
    void* handle = pb->opaque;
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    memory_close(handle);
    destroyer.join();
    EXPECT_TRUE(destroyed);
  }
}

TEST_F(MemoryProtocol, StreamsThatCannotSeekStillRead)
{
  const std::string path = MediaFixtures::TestAudioWav();
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(path);
  const TPacketSummary viaFile = DemuxFile(path);

  TPipeStream pipe(bytes);
  TMemoryInput fromPipe;
  ASSERT_EQ(fromPipe.Open(NumberOf(&pipe)), 0);
  EXPECT_EQ(fromPipe.Context()->pb->seek, nullptr);
  const TPacketSummary s = Demux(fromPipe.Context());
  EXPECT_EQ(s.packets, viaFile.packets);
  EXPECT_EQ(s.bytes, viaFile.bytes);

  // A ring stream registers itself and is never sought.
  TCircularBufferStream ring(static_cast<int64_t>(bytes.size()) + 1);
  ASSERT_EQ(ring.Write(bytes.data(), static_cast<int64_t>(bytes.size())), static_cast<int64_t>(bytes.size()));
  ring.Buffer().EndWriting();
  TMemoryInput fromRing;
  ASSERT_EQ(fromRing.Open(NumberOf(&ring)), 0);
  EXPECT_EQ(fromRing.Context()->pb->seek, nullptr);
  EXPECT_EQ(Demux(fromRing.Context()).bytes, viaFile.bytes);
}

TEST_F(MemoryProtocol, SeekRequestsAreMaskedAndSizeRequestsAnswered)
{
  TMemoryStream ms;
  std::vector<uint8_t> data(1000, 7);
  ms.WriteBuffer(data.data(), 1000);
  AVIOContext* pb = nullptr;
  ASSERT_EQ(memory_open(NumberOf(&ms), "x", 0, pb), 0);
  EXPECT_EQ(pb->seek(pb->opaque, 0, AVSEEK_SIZE), 1000);
  EXPECT_EQ(pb->seek(pb->opaque, 10, SEEK_SET | AVSEEK_FORCE), 10);
  EXPECT_EQ(pb->seek(pb->opaque, 5, SEEK_CUR), 15);
  EXPECT_EQ(pb->seek(pb->opaque, -100, SEEK_END | AVSEEK_FORCE), 900);
  uint8_t byte = 0;
  EXPECT_EQ(pb->read_packet(pb->opaque, &byte, 1), 1);
  ms.Seek(0, TSeekOrigin::soEnd);
  EXPECT_EQ(pb->read_packet(pb->opaque, &byte, 1), AVERROR_EOF);
  void* handle = pb->opaque;
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  EXPECT_EQ(memory_close(handle), 0);
  EXPECT_EQ(handle, nullptr);
}

// Serves a file's bytes through the events and records where they ran.
class TEventServer {
public:
  explicit TEventServer(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) {}

  void Attach(TEventStream& s, bool seekable)
  {
    s.SetOnOpen([this, seekable](TObject*, const std::string& name, int& canSeek) {
      Note();
      OpenedName = name;
      if (!seekable) canSeek = 0;
      return true;
    });
    s.SetOnRead([this](TObject*, void* buffer, int count) {
      Note();
      if (FailReads) return -1;
      const int n = static_cast<int>(std::min<int64_t>(count, static_cast<int64_t>(FBytes.size()) - FPos));
      std::memcpy(buffer, FBytes.data() + FPos, static_cast<size_t>(n));
      FPos += n;
      return n;
    });
    s.SetOnSeek([this](TObject*, int64_t offset, TSeekOrigin origin) -> int64_t {
      Note();
      const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                           : origin == TSeekOrigin::soCurrent ? FPos
                                                              : static_cast<int64_t>(FBytes.size());
      FPos = base + offset;
      return FPos;
    });
    s.SetOnClose([this](TObject*) {
      Note();
      ++Closed;
    });
  }

  std::string OpenedName;
  std::atomic<int> Closed{0};
  std::atomic<int> OnGUI{0}, Elsewhere{0};
  bool FailReads = false;

private:
  void Note() { (IsMainThread() ? OnGUI : Elsewhere)++; }
  std::vector<uint8_t> FBytes;
  int64_t FPos = 0;
};

TEST_F(MemoryProtocol, AnEventStreamWithoutAnOpenHandlerRefuses)
{
  TEventStream s;
  AVIOContext* pb = nullptr;
  EXPECT_EQ(memory_open(NumberOf(&s), "x", 0, pb), -1);
  EXPECT_EQ(pb, nullptr);
  EXPECT_FALSE(s.Opened());
  s.SetOnOpen([](TObject*, const std::string&, int&) { return false; });
  EXPECT_EQ(memory_open(NumberOf(&s), "x", 0, pb), -1);
}

TEST_F(MemoryProtocol, EventStreamHandlersRunOnTheGUIThreadByDefault)
{
  TestSupport::TWatchdog watchdog(120s);
  const std::string path = MediaFixtures::TestAudioWav();
  const TPacketSummary viaFile = DemuxFile(path);
  TEventServer server(TestSupport::ReadBytes(path));
  TEventStream s;
  server.Attach(s, true);

  // A reading thread, as a demuxer's; this thread serves the queue.
  auto reader = std::async(std::launch::async, [&] {
    TMemoryInput input;
    if (input.Open(NumberOf(&s), "clip.wav") < 0) return TPacketSummary{};
    return Demux(input.Context());
  });
  while (reader.wait_for(0ms) != std::future_status::ready) CheckSynchronize(10);
  const TPacketSummary got = reader.get();
  EXPECT_EQ(got.bytes, viaFile.bytes);
  EXPECT_EQ(server.OpenedName, "clip.wav");
  EXPECT_EQ(server.Closed, 1);
  EXPECT_FALSE(s.Opened());
  EXPECT_GT(server.OnGUI, 2);
  EXPECT_EQ(server.Elsewhere, 0);
}

TEST_F(MemoryProtocol, EventStreamHandlersRunOnTheReadingThreadWhenAsked)
{
  const std::string path = MediaFixtures::TestAudioWav();
  TEventServer server(TestSupport::ReadBytes(path));
  TEventStream s;
  s.SetTriggerEventInMainThread(false);
  server.Attach(s, false);
  auto reader = std::async(std::launch::async, [&] {
    TMemoryInput input;
    if (input.Open(NumberOf(&s)) < 0) return false;
    const bool unseekable = input.Context()->pb->seek == nullptr;
    return unseekable && Demux(input.Context()).packets > 10;
  });
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(server.OnGUI, 0);
  EXPECT_GT(server.Elsewhere, 2);
  EXPECT_EQ(server.Closed, 1);
}

TEST_F(MemoryProtocol, ReadResultsReachTheLibrary)
{
  TEventServer server(std::vector<uint8_t>(100, 1));
  TEventStream s;
  server.Attach(s, true);
  AVIOContext* pb = nullptr;
  ASSERT_EQ(memory_open(NumberOf(&s), "x", 0, pb), 0);
  uint8_t buf[200];
  EXPECT_EQ(pb->read_packet(pb->opaque, buf, 200), 100);
  EXPECT_EQ(pb->read_packet(pb->opaque, buf, 200), AVERROR_EOF);
  server.FailReads = true;
  EXPECT_EQ(pb->read_packet(pb->opaque, buf, 200), -1);
  // A handler that raises gives an I/O error, not an exception in the library.
  s.SetOnRead([](TObject*, void*, int) -> int { throw Exception("disk gone"); });
  EXPECT_EQ(pb->read_packet(pb->opaque, buf, 200), AVERROR(EIO));
  void* handle = pb->opaque;
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  memory_close(handle);
  EXPECT_EQ(server.Closed, 1);
}

} // namespace Mediora
