// The thread queue: capacity over all streams, finishing either side, blocking receives, freeing queued items.
// Labels: tsan
#include "Mediora/Engine/QxThreadQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace std::chrono_literals;
using EngineTest::TReleaseCounter;

class ThreadQueue : public ::testing::Test {
protected:
  static void SetUpTestSuite() { EngineTest::LoadLibraries(); }
};

// Packets whose pts is their id.
AVPacket* Item(int64_t id)
{
  AVPacket* pkt = av_packet_alloc();
  pkt->pts = id;
  return pkt;
}

int Send(TThreadQueue* tq, unsigned stream, int64_t id, bool unbounded = false)
{
  AVPacket* pkt = Item(id);
  int ret = unbounded ? tq_send_unbounded(tq, stream, pkt) : tq_send(tq, stream, pkt);
  av_packet_free(&pkt);
  return ret;
}

struct TReceived {
  int ret;
  int stream;
  int64_t id;
};

TReceived Receive(TThreadQueue* tq, unsigned flags = THREAD_QUEUE_RECV_NONBLOCK)
{
  AVPacket* pkt = av_packet_alloc();
  TReceived r{};
  r.ret = tq_receive(tq, &r.stream, pkt, flags);
  r.id = r.ret == 0 ? pkt->pts : -1;
  av_packet_free(&pkt);
  return r;
}

// ---- Scripted cases: every step is non-blocking -------------------------------

enum TOpKind { opSend, opSendUnbounded, opSendFinish, opRecv, opRecvFinish, opChoke };

struct TOp {
  TOpKind kind;
  int stream;
  int64_t id;  // sent, or expected
  int ret;     // expected result
};

TOp S(int stream, int64_t id, int ret = 0) { return {opSend, stream, id, ret}; }
TOp U(int stream, int64_t id, int ret = 0) { return {opSendUnbounded, stream, id, ret}; }
TOp F(int stream) { return {opSendFinish, stream, 0, 0}; }
TOp R(int ret, int stream, int64_t id = -1) { return {opRecv, stream, id, ret}; }
TOp RF(int stream) { return {opRecvFinish, stream, 0, 0}; }
TOp C(int choked) { return {opChoke, choked, 0, 0}; }

const int kEOF = AVERROR_EOF;
const int kAgain = AVERROR(EAGAIN);

struct TScript {
  const char* name;
  unsigned nb_streams;
  unsigned queue_size;
  std::vector<TOp> ops;
};

class ThreadQueueScript : public ThreadQueue, public ::testing::WithParamInterface<TScript> {};

TEST_P(ThreadQueueScript, Runs)
{
  const TScript& script = GetParam();
  TThreadQueue* tq = tq_alloc(script.nb_streams, script.queue_size, THREAD_QUEUE_PACKETS);
  ASSERT_NE(tq, nullptr);
  for (size_t i = 0; i < script.ops.size(); i++) {
    const TOp& op = script.ops[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (op.kind) {
      case opSend:
      case opSendUnbounded: {
        EXPECT_EQ(Send(tq, op.stream, op.id, op.kind == opSendUnbounded), op.ret);
        break;
      }
      case opSendFinish: tq_send_finish(tq, op.stream); break;
      case opRecvFinish: tq_receive_finish(tq, op.stream); break;
      case opChoke: tq_choke(tq, op.stream); break;
      case opRecv: {
        TReceived r = Receive(tq);
        EXPECT_EQ(r.ret, op.ret);
        if (op.ret == 0 || op.ret == kEOF) {
          EXPECT_EQ(r.stream, op.stream);
        }
        if (op.ret == 0) {
          EXPECT_EQ(r.id, op.id);
        }
        break;
      }
    }
  }
  tq_free(&tq);
  EXPECT_EQ(tq, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadQueueScript,
    ::testing::Values(
        // Ends that become visible together come in stream order, after the
        // items, once each; then the final end for every further call.
        TScript{"EndsOnceInStreamOrderAfterItems", 2, 8,
                {S(0, 1), S(1, 2), F(1), F(0), R(0, 0, 1), R(0, 1, 2), R(kEOF, 0), R(kEOF, 1), R(kEOF, -1),
                 R(kEOF, -1)}},
        // An end sent before an item of another stream is still reported
        // after every queued item.
        TScript{"EndAfterQueuedItemsOfOtherStreams", 2, 8,
                {F(1), S(0, 1), R(0, 0, 1), R(kEOF, 1), R(kAgain, 0), S(0, 2), R(0, 0, 2)}},
        // Giving a stream up drops what is queued of it, answers its sender
        // AVERROR_EOF, and keeps the other stream's order.
        TScript{"ReceiverFinishDropsItsItems", 2, 8,
                {S(0, 1), S(1, 2), S(0, 3), S(1, 4), RF(1), R(0, 0, 1), R(0, 0, 3), S(1, 5, kEOF), R(kAgain, 0),
                 F(0), R(kEOF, 0), R(kEOF, -1)}},
        // A choked queue gives nothing even when full; ending any stream for
        // sending releases it.
        TScript{"ChokeHoldsUntilReleasedOrAStreamEnds", 2, 2,
                {S(0, 1), S(0, 2), C(1), R(kAgain, 0), C(0), R(0, 0, 1), C(1), R(kAgain, 0), F(1), R(0, 0, 2),
                 R(kEOF, 1), R(kAgain, 0)}},
        TScript{"SendAfterOwnFinishIsInvalid", 1, 2, {F(0), S(0, 1, AVERROR(EINVAL)), R(kEOF, 0), R(kEOF, -1)}},
        // An unbounded send goes past a full queue at once, in order with
        // the rest, also after the receiver took the overfull lot together;
        // a stream given up answers it AVERROR_EOF like any send.
        TScript{"UnboundedSendPassesAFullQueueInOrder", 3, 2,
                {S(0, 1), S(1, 2), U(2, 3), U(2, 4), R(0, 0, 1), U(2, 5), R(0, 1, 2), R(0, 2, 3), R(0, 2, 4),
                 S(0, 6), R(0, 2, 5), R(0, 0, 6), R(kAgain, 0), RF(2), U(2, 7, kEOF), R(kAgain, 0)}}),
    [](const ::testing::TestParamInfo<TScript>& info) { return std::string(info.param.name); });

// ---- Blocking -------------------------------------------------------------------

TEST_F(ThreadQueue, CapacityCountsItemsOfAllStreamsAndOneReceiveReleasesASender)
{
  TestSupport::TWatchdog watchdog(60s);
  TThreadQueue* tq = tq_alloc(2, 2, THREAD_QUEUE_PACKETS);
  ASSERT_EQ(Send(tq, 1, 10), 0);
  ASSERT_EQ(Send(tq, 0, 11), 0);

  auto blocked = std::async(std::launch::async, [&] { return Send(tq, 0, 12); });
  EXPECT_EQ(blocked.wait_for(150ms), std::future_status::timeout);

  TReceived first = Receive(tq);
  EXPECT_EQ(first.ret, 0);
  EXPECT_EQ(first.id, 10);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0);

  EXPECT_EQ(Receive(tq).id, 11);
  EXPECT_EQ(Receive(tq).id, 12);
  tq_free(&tq);
}

// The receiver takes everything queued at once: what it took but has not
// handed out yet still fills the queue, stops at a choke, and goes when its
// stream is given up.
TEST_F(ThreadQueue, ItemsTakenTogetherStillCountAndObeyChokeAndTheReceiversEnd)
{
  TestSupport::TWatchdog watchdog(60s);
  TThreadQueue* tq = tq_alloc(2, 4, THREAD_QUEUE_PACKETS);
  for (int64_t id : {1, 2, 3}) ASSERT_EQ(Send(tq, 0, id), 0);
  ASSERT_EQ(Send(tq, 1, 4), 0);
  EXPECT_EQ(Receive(tq).id, 1);

  // Three items are still held: room for one.
  ASSERT_EQ(Send(tq, 0, 5), 0);
  auto blocked = std::async(std::launch::async, [&] { return Send(tq, 0, 6); });
  EXPECT_EQ(blocked.wait_for(150ms), std::future_status::timeout);

  tq_choke(tq, 1);
  EXPECT_EQ(Receive(tq).ret, AVERROR(EAGAIN));
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  tq_choke(tq, 0);
  EXPECT_EQ(Receive(tq).id, 2);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0);

  tq_receive_finish(tq, 1);
  std::vector<int64_t> rest;
  for (TReceived r; (r = Receive(tq)).ret == 0;) rest.push_back(r.id);
  EXPECT_EQ(rest, (std::vector<int64_t>{3, 5, 6}));
  tq_free(&tq);
}

TEST_F(ThreadQueue, ReceiverFinishWakesABlockedSenderWithEndOfStream)
{
  TestSupport::TWatchdog watchdog(60s);
  TThreadQueue* tq = tq_alloc(2, 2, THREAD_QUEUE_PACKETS);
  ASSERT_EQ(Send(tq, 1, 1), 0);
  ASSERT_EQ(Send(tq, 1, 2), 0);
  auto blocked = std::async(std::launch::async, [&] { return Send(tq, 1, 3); });
  EXPECT_EQ(blocked.wait_for(150ms), std::future_status::timeout);

  tq_receive_finish(tq, 1);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), AVERROR_EOF);
  // Both queued items of stream 1 were dropped; stream 0 is still open.
  EXPECT_EQ(Receive(tq).ret, AVERROR(EAGAIN));
  tq_free(&tq);
}

// Giving up the last open stream from another thread ends a receive that is
// waiting: nothing can come any more.
TEST_F(ThreadQueue, ReceiverFinishWakesABlockedReceiverWithTheEnd)
{
  TestSupport::TWatchdog watchdog(60s);
  TThreadQueue* tq = tq_alloc(2, 2, THREAD_QUEUE_PACKETS);
  tq_send_finish(tq, 0);
  EXPECT_EQ(Receive(tq).ret, AVERROR_EOF);

  auto waiting = std::async(std::launch::async, [&] { return Receive(tq, 0); });
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  tq_receive_finish(tq, 1);
  const bool woke = waiting.wait_for(10s) == std::future_status::ready;
  if (!woke) tq_send_finish(tq, 1);  // lets the waiter go, so that the test can end
  EXPECT_TRUE(woke);
  EXPECT_EQ(waiting.get().ret, AVERROR_EOF);
  tq_free(&tq);
}

TEST_F(ThreadQueue, BlockingReceiveWakesForAnItemAnEndAndARelease)
{
  TestSupport::TWatchdog watchdog(60s);
  TThreadQueue* tq = tq_alloc(1, 2, THREAD_QUEUE_PACKETS);

  auto waiting = std::async(std::launch::async, [&] { return Receive(tq, 0); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(Send(tq, 0, 7), 0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().id, 7);

  tq_choke(tq, 1);
  ASSERT_EQ(Send(tq, 0, 8), 0);
  waiting = std::async(std::launch::async, [&] { return Receive(tq, 0); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  tq_choke(tq, 0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().id, 8);

  waiting = std::async(std::launch::async, [&] { return Receive(tq, 0); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  tq_send_finish(tq, 0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  TReceived end = waiting.get();
  EXPECT_EQ(end.ret, AVERROR_EOF);
  EXPECT_EQ(end.stream, 0);
  tq_free(&tq);
}

TEST_F(ThreadQueue, FreeReleasesQueuedFramesAndPackets)
{
  TReleaseCounter counter;
  TThreadQueue* frames = tq_alloc(2, 4, THREAD_QUEUE_FRAMES);
  TThreadQueue* packets = tq_alloc(1, 4, THREAD_QUEUE_PACKETS);
  for (int i = 0; i < 3; i++) {
    AVFrame* frame = av_frame_alloc();
    frame->buf[0] = counter.NewBuffer();
    frame->data[0] = frame->buf[0]->data;
    ASSERT_EQ(tq_send(frames, i % 2, frame), 0);
    EXPECT_EQ(frame->buf[0], nullptr);  // moved, not copied
    av_frame_free(&frame);

    AVPacket* pkt = av_packet_alloc();
    pkt->buf = counter.NewBuffer();
    pkt->data = pkt->buf->data;
    pkt->size = 16;
    ASSERT_EQ(tq_send(packets, 0, pkt), 0);
    av_packet_free(&pkt);
  }
  EXPECT_EQ(counter.Released, 0);
  tq_free(&frames);
  tq_free(&packets);
  EXPECT_EQ(counter.Released, 6);
  tq_free(&frames);  // nil: nothing
}

// ---- Seeded producers and one consumer ------------------------------------------

struct TStress {
  TThreadQueueType type;
  unsigned streams;
  unsigned capacity;
  unsigned seed;
};

void PrintTo(const TStress& p, std::ostream* os)
{
  *os << (p.type == THREAD_QUEUE_FRAMES ? "frames" : "packets") << ", " << p.streams << " streams, capacity "
      << p.capacity << ", seed " << p.seed;
}

class ThreadQueueStress : public ThreadQueue, public ::testing::WithParamInterface<TStress> {};

// One producer per stream sends ids 0..N-1 and ends the stream; a third
// party chokes and releases the queue at random; the consumer gives one
// stream up half-way. Every stream arrives complete (up to where it was
// given up) and in order, and its end comes once, after its items.
TEST_P(ThreadQueueStress, KeepsOrderPerStreamAndReportsEachEndOnce)
{
  TestSupport::TWatchdog watchdog(120s);
  const TStress p = GetParam();
  constexpr int64_t N = 3000;
  std::mt19937 rng(p.seed);
  const unsigned given_up = p.streams > 1 ? rng() % p.streams : p.streams;
  const int64_t give_up_after = N / 2 + rng() % (N / 4);

  TThreadQueue* tq = tq_alloc(p.streams, p.capacity, p.type);
  ASSERT_NE(tq, nullptr);

  std::vector<std::thread> producers;
  std::vector<int> eof_at(p.streams, -1);
  for (unsigned s = 0; s < p.streams; s++)
    producers.emplace_back([&, s, seed = p.seed * 31 + s] {
      std::mt19937 r(seed);
      for (int64_t id = 0; id < N; id++) {
        int ret;
        if (p.type == THREAD_QUEUE_FRAMES) {
          AVFrame* f = av_frame_alloc();
          f->pts = id;
          ret = tq_send(tq, s, f);
          av_frame_free(&f);
        } else {
          AVPacket* pkt = Item(id);
          ret = tq_send(tq, s, pkt);
          av_packet_free(&pkt);
        }
        if (ret < 0) {
          eof_at[s] = ret == AVERROR_EOF ? static_cast<int>(id) : -2;
          return;
        }
        if (r() % 64 == 0) std::this_thread::yield();
      }
      tq_send_finish(tq, s);
    });

  std::atomic<bool> stop{false};
  std::thread choker([&, seed = p.seed ^ 0x5a5a] {
    std::mt19937 r(seed);
    // Seeded jitter: chokes and releases at random moments of the traffic.
    while (!stop) {
      tq_choke(tq, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(r() % 200));
      tq_choke(tq, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(r() % 400));
    }
  });

  std::vector<int64_t> next(p.streams, 0);
  std::vector<int> ends(p.streams, 0);
  bool order_ok = true, end_after_items = true;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  for (;;) {
    int stream = -1;
    void* data = p.type == THREAD_QUEUE_FRAMES ? static_cast<void*>(frame) : static_cast<void*>(pkt);
    int ret = tq_receive(tq, &stream, data, 0);
    if (ret == AVERROR_EOF) {
      if (stream < 0) break;
      ends[stream]++;
      if (static_cast<unsigned>(stream) != given_up && next[stream] != N) end_after_items = false;
      continue;
    }
    ASSERT_EQ(ret, 0);
    const int64_t id = p.type == THREAD_QUEUE_FRAMES ? frame->pts : pkt->pts;
    if (p.type == THREAD_QUEUE_FRAMES)
      av_frame_unref(frame);
    else
      av_packet_unref(pkt);
    if (id != next[stream]) order_ok = false;
    next[stream] = id + 1;
    if (static_cast<unsigned>(stream) == given_up && next[stream] == give_up_after) tq_receive_finish(tq, stream);
  }
  stop = true;
  choker.join();
  for (std::thread& t : producers) t.join();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  tq_free(&tq);

  EXPECT_TRUE(order_ok);
  EXPECT_TRUE(end_after_items);
  for (unsigned s = 0; s < p.streams; s++) {
    SCOPED_TRACE("stream " + std::to_string(s));
    if (s == given_up) {
      EXPECT_EQ(next[s], give_up_after);
      EXPECT_EQ(ends[s], 0);  // the receiver ended it itself
      EXPECT_GE(eof_at[s], give_up_after);
    } else {
      EXPECT_EQ(next[s], N);
      EXPECT_EQ(ends[s], 1);
      EXPECT_EQ(eof_at[s], -1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ThreadQueueStress,
                         ::testing::Values(TStress{THREAD_QUEUE_PACKETS, 1, 1, 1},
                                           TStress{THREAD_QUEUE_PACKETS, 3, 8, 2},
                                           TStress{THREAD_QUEUE_FRAMES, 4, 2, 3},
                                           TStress{THREAD_QUEUE_PACKETS, 5, 3, 4}));

} // namespace
} // namespace Mediora
