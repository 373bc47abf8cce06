// The memory access component: a file in memory demuxed through its events, refused opens, the events' thread.
#include "Mediora/Components/QxMemoryAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "FileText.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace std::chrono_literals;

// Application code serving a file held in memory through the adapter's
// events, noting what it was asked.
struct TServer : public TObject {
  std::vector<uint8_t> Data;
  // Shared by the handlers: Open resets it to 0, Read advances it and Seek replaces it.
  int64_t Pos = 0;
  int Seekable = 1;
  std::string OpenedUrl;
  // Note adds one entry to both lists for each event, on whichever thread runs the handler, so the
  // tests read them only once the input is closed.
  std::vector<TObject*> Senders;
  std::vector<TThreadID> Threads;
  int Reads = 0, Seeks = 0, Closes = 0;

  void Note(TObject* Sender)
  {
    Senders.push_back(Sender);
    Threads.push_back(GetCurrentThreadId());
  }
  bool Open(TObject* Sender, const std::string& AFilename, int& ASeekable)
  {
    Note(Sender);
    OpenedUrl = AFilename;
    // ASeekable works both ways: it arrives as 1 and leaves with the server's own answer.
    EXPECT_EQ(ASeekable, 1);
    ASeekable = Seekable;
    Pos = 0;
    return true;
  }
  int Read(TObject* Sender, void* Buffer, int Count)
  {
    Note(Sender);
    ++Reads;
    // With 100 bytes held, Pos 90 and Count 32, this gives 10; at the end it gives 0. The lower
    // bound matters because Seek sets no upper limit, so Pos can lie past the data.
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(Data.size()) - Pos, 0, Count);
    std::memcpy(Buffer, Data.data() + Pos, static_cast<size_t>(n));
    Pos += n;
    return static_cast<int>(n);
  }
  int64_t Seek(TObject* Sender, int64_t Offset, TSeekOrigin Origin)
  {
    Note(Sender);
    ++Seeks;
    const int64_t base = Origin == TSeekOrigin::soBeginning ? 0
                         : Origin == TSeekOrigin::soCurrent ? Pos
                                                             : static_cast<int64_t>(Data.size());
    // Refused before Pos is touched, so a failed seek keeps the old position. With 100 bytes, an
    // offset of -10 from the end gives 90, and -101 is refused.
    if (base + Offset < 0) return -1;
    return Pos = base + Offset;
  }
  void Close(TObject* Sender)
  {
    Note(Sender);
    ++Closes;
  }
  void Attach(TMemoryAccessAdapter& A)
  {
    A.SetOnOpen(TStreamOpenEvent(this, &TServer::Open));
    A.SetOnRead(TStreamReadEvent(this, &TServer::Read));
    A.SetOnSeek(TStreamSeekEvent(this, &TServer::Seek));
    A.SetOnClose(TNotifyEvent(this, &TServer::Close));
  }
};

// The number is the address of the adapter's stream, not of the adapter itself, so it holds only
// while the adapter lives.
int64_t NumberOf(const TMemoryAccessAdapter& A)
{
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(A.Stream()));
}

// The way the engine opens a file named by the option "memory".
struct TInput {
  AVFormatContext* Ctx = nullptr;
  void* Handle = nullptr;
  int Open(int64_t AObject, const char* AUrl)
  {
    AVIOContext* pb = nullptr;
    int ret = memory_open(AObject, AUrl, 0, pb);
    if (ret < 0) return ret;
    // Kept separately because memory_close needs it after the AVIOContext has been freed.
    Handle = pb->opaque;
    Ctx = avformat_alloc_context();
    Ctx->pb = pb;
    // Tells the library that the caller owns pb, so closing the input leaves it for FreeIO.
    Ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ret = avformat_open_input(&Ctx, AUrl, nullptr, nullptr);
    // A failed avformat_open_input frees the context and sets Ctx to null but leaves a custom pb
    // alone. It is released here, and the later Close finds no Ctx and does nothing.
    if (ret < 0) FreeIO(pb);
    return ret;
  }
  void Close()
  {
    if (!Ctx) return;
    // Fetched first, since closing the input frees Ctx and sets it to null.
    AVIOContext* pb = Ctx->pb;
    avformat_close_input(&Ctx);
    FreeIO(pb);
  }
  ~TInput() { Close(); }
  void FreeIO(AVIOContext* pb)
  {
    // The buffer goes first, through pb->buffer, because the library may have replaced the
    // original one and avio_context_free does not free it.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    memory_close(Handle);
  }
};

// Packets and bytes of a whole input.
std::pair<int, int64_t> Drain(AVFormatContext* Ctx)
{
  std::pair<int, int64_t> sum{0, 0};
  AVPacket* pkt = av_packet_alloc();
  // Any negative result ends the loop, an error as well as the end, so callers compare the totals
  // to notice a short read.
  while (av_read_frame(Ctx, pkt) >= 0) {
    ++sum.first;
    sum.second += pkt->size;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return sum;
}

class MemoryAccess : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
  }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "memory access test"};
};

TEST_F(MemoryAccess, AWavHeldInMemoryIsDemuxedThroughTheEvents)
{
  const std::string wav = MediaFixtures::TestAudioWav();
  AVFormatContext* file = nullptr;
  ASSERT_EQ(avformat_open_input(&file, wav.c_str(), nullptr, nullptr), 0);
  const auto expected = Drain(file);
  avformat_close_input(&file);
  // Keeps the later comparison from passing on two empty reads.
  ASSERT_GT(expected.first, 10);

  for (int seekable : {1, 0}) {
    SCOPED_TRACE(seekable);
    TMemoryAccessAdapter adapter(nullptr);
    EXPECT_TRUE(adapter.TriggerEventInMainThread());
    adapter.SetTriggerEventInMainThread(false);
    TServer server;
    server.Data = TestSupport::ReadBytes(wav);
    server.Seekable = seekable;
    server.Attach(adapter);

    // Declared last, so an early return closes the input while the server and adapter still exist.
    TInput input;
    ASSERT_EQ(input.Open(NumberOf(adapter), "db://clips/tone"), 0);
    EXPECT_TRUE(adapter.Opened());
    EXPECT_EQ(server.OpenedUrl, "db://clips/tone");
    // The name has no extension, so the format is recognised from the bytes the events deliver.
    EXPECT_STREQ(input.Ctx->iformat->name, "wav");
    EXPECT_EQ(input.Ctx->streams[0]->codecpar->sample_rate, 44100);
    EXPECT_EQ(Drain(input.Ctx), expected);
    // Closed by hand because the checks below need the close event to have happened; the
    // destructor's second Close does nothing.
    input.Close();

    EXPECT_GT(server.Reads, 0);
    // An unseekable file is never asked to move.
    if (!seekable) {
      EXPECT_EQ(server.Seeks, 0);
    }
    EXPECT_EQ(server.Closes, 1);
    EXPECT_FALSE(adapter.Opened());
    EXPECT_EQ(adapter.Filename(), "db://clips/tone");
    // The handlers hear from the stream, not the adapter.
    for (TObject* s : server.Senders) EXPECT_EQ(s, adapter.Stream());
  }
}

TEST_F(MemoryAccess, WithoutAnOpenHandlerEveryOpenIsRefused)
{
  TMemoryAccessAdapter adapter(nullptr);
  adapter.SetTriggerEventInMainThread(false);
  TServer server;
  server.Data = TestSupport::ReadBytes(MediaFixtures::TestAudioWav());
  server.Attach(adapter);
  // Replaces only the open handler that Attach has just set, so the refusal cannot come from a
  // missing read handler.
  adapter.SetOnOpen(TStreamOpenEvent());
  TInput input;
  EXPECT_EQ(input.Open(NumberOf(adapter), "x"), -1);
  EXPECT_EQ(server.Reads, 0);
  EXPECT_FALSE(adapter.Opened());
}

// By default the events run on the GUI thread while another thread reads.
TEST_F(MemoryAccess, EventsRunOnTheGuiThreadByDefault)
{
  ASSERT_TRUE(IsMainThread());
  TMemoryAccessAdapter adapter(nullptr);
  TServer server;
  server.Data = TestSupport::ReadBytes(MediaFixtures::TestAudioWav());
  server.Attach(adapter);
  std::atomic<bool> done{false};
  std::pair<int, int64_t> got{};
  // Starts at a value other than 0, so only a successful Open can pass the check below.
  int opened = 1;
  std::thread reader([&] {
    TInput input;
    opened = input.Open(NumberOf(adapter), "gui");
    if (opened == 0) got = Drain(input.Ctx);
    input.Close();
    // Set after Close, whose event also needs the loop below; setting it earlier could end that
    // loop while the reader still waits for the GUI thread.
    done = true;
  });
  while (!done) CheckSynchronize(10);
  reader.join();
  ASSERT_EQ(opened, 0);
  // 352800 bytes of packet data; the WAV header is not part of any packet.
  EXPECT_EQ(got.second, 2 * 44100 * 4);
  // Without an event recorded, the loop below would pass without checking anything.
  ASSERT_FALSE(server.Threads.empty());
  for (TThreadID t : server.Threads) EXPECT_EQ(t, MainThreadID());
}

} // namespace
} // namespace Mediora
