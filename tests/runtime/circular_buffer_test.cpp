// The circular buffer and its stream: capacity, growth, blocked writers and readers, the end, terminate, discard.
// Labels: tsan
#include "Mediora/Runtime/CircularBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

using namespace Mediora;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return v;
}

// Waits a bounded time for a call that may block on the ring; terminates
// the ring when it does not come back, so no test can hang.
template <typename T>
bool Finishes(std::future<T>& f, TCircularBuffer& ring, std::chrono::milliseconds limit = 10s)
{
  if (f.wait_for(limit) == std::future_status::ready) return true;
  ring.Terminate();
  return false;
}

template <typename T>
bool StillBlocked(std::future<T>& f)
{
  return f.wait_for(100ms) == std::future_status::timeout;
}

// Reads n bytes, or less when the ring reports the end or (without waiting)
// runs empty.
std::vector<uint8_t> ReadAll(TCircularBuffer& ring, size_t n)
{
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    int r = ring.Read(out.data() + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

} // namespace

TEST(CircularBuffer, CapacityIsRoundedToBlocksAndKeepsOneByteFree)
{
  struct Case { int64_t asked, capacity, space; };
  for (const Case c : {Case{1, 8192, 8191}, Case{8192, 8192, 8191}, Case{8193, 16384, 16383}, Case{0, 0, 0}}) {
    TCircularBuffer ring(c.asked);
    EXPECT_EQ(ring.Capacity(), c.capacity) << c.asked;
    EXPECT_EQ(ring.SpaceSize(), c.space) << c.asked;
  }
  TCircularBuffer ring(8192);
  EXPECT_THROW(ring.SetCapacity(-1), EAssertionFailed);
}

TEST(CircularBuffer, GrowingAWrappedRingKeepsTheOrder)
{
  TCircularBuffer ring(8192);
  std::vector<uint8_t> skip(6000);
  ASSERT_EQ(ring.Write(skip.data(), 6000), 6000);
  ASSERT_EQ(ring.Read(skip.data(), 6000), 6000);
  // 8000 bytes from index 6000 wrap past the end of the storage.
  const auto data = Pattern(9000);
  ASSERT_EQ(ring.Write(data.data(), 8000), 8000);
  ASSERT_EQ(ring.Capacity(), 8192);
  ASSERT_EQ(ring.Write(data.data() + 8000, 1000), 1000);
  EXPECT_EQ(ring.Capacity(), 16384);
  ring.SetWaitForData(false);
  EXPECT_EQ(ReadAll(ring, 9000), data);
  EXPECT_EQ(ring.ReadCount(), 15000);
  EXPECT_EQ(ring.WriteCount(), 15000);
}

// A write that does not fit now waits for nothing and writes nothing; one
// larger than the whole ring could never fit, so it grows the ring.
TEST(CircularBuffer, WithoutGrowthAndWithoutWaitingAWriteThatDoesNotFitWritesNothing)
{
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  ring.SetWaitForSpace(false);
  const auto first = Pattern(8000, 1);
  const auto big = Pattern(20000, 2);
  ASSERT_EQ(ring.Write(first.data(), 8000), 8000);
  EXPECT_EQ(ring.Write(big.data(), 500), 0);
  EXPECT_EQ(ring.DataSize(), 8000);
  EXPECT_EQ(ring.Capacity(), 8192);

  EXPECT_EQ(ring.Write(big.data(), 20000), 20000);
  EXPECT_GT(ring.Capacity(), 28000);
  EXPECT_EQ(ring.Capacity() % 8192, 0);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), big.begin(), big.end());
  std::vector<uint8_t> got(expected.size());
  ASSERT_EQ(ring.Read(got.data(), static_cast<int>(got.size())), static_cast<int>(got.size()));
  EXPECT_EQ(got, expected);
}

TEST(CircularBuffer, AFullRingWithoutGrowthBlocksTheWriterInsteadOfGrowing)
{
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  const auto fill = Pattern(8191, 1);
  ASSERT_EQ(ring.Write(fill.data(), 8191), 8191);
  ASSERT_TRUE(ring.IsFull());

  // A small write and one larger than the whole ring: both wait.
  for (int count : {100, 50000}) {
    SCOPED_TRACE(count);
    const auto more = Pattern(static_cast<size_t>(count), 2);
    auto writer = std::async(std::launch::async, [&] { return ring.Write(more.data(), count); });
    EXPECT_TRUE(StillBlocked(writer));
    EXPECT_EQ(ring.Capacity(), 8192);

    std::vector<uint8_t> expected = fill;
    expected.insert(expected.end(), more.begin(), more.end());
    auto reader = std::async(std::launch::async, [&] { return ReadAll(ring, expected.size()); });
    ASSERT_TRUE(Finishes(reader, ring));
    ASSERT_TRUE(Finishes(writer, ring));
    const auto got = reader.get();
    EXPECT_EQ(writer.get(), count);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ring.Capacity(), 8192);
    ASSERT_EQ(ring.Write(fill.data(), 8191), 8191);
  }
}

TEST(CircularBuffer, EndWritingLetsTheReaderDrainThenGivesTheEnd)
{
  TCircularBuffer ring(8192);
  const auto data = Pattern(10);
  ASSERT_EQ(ring.Write(data.data(), 10), 10);
  ring.EndWriting();
  std::vector<uint8_t> out(100);
  EXPECT_EQ(ring.Read(out.data(), 100), 10);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(ring.Read(out.data(), 100), -1);
  // Writing still works after the mark, and the reader gets it.
  EXPECT_EQ(ring.Write(data.data(), 4), 4);
  EXPECT_EQ(ring.Read(out.data(), 100), 4);

  // A reader already waiting on an empty ring is woken by the mark.
  TCircularBuffer waiting(8192);
  auto reader = std::async(std::launch::async, [&] { return waiting.Read(out.data(), 100); });
  EXPECT_TRUE(StillBlocked(reader));
  waiting.EndWriting();
  ASSERT_TRUE(Finishes(reader, waiting));
  EXPECT_EQ(reader.get(), -1);
}

TEST(CircularBuffer, TerminateWakesABlockedReaderAndABlockedWriter)
{
  TCircularBuffer empty(8192);
  TCircularBuffer full(8192);
  full.SetAutoGrow(false);
  const auto data = Pattern(8191);
  ASSERT_EQ(full.Write(data.data(), 8191), 8191);

  std::vector<uint8_t> out(16);
  auto reader = std::async(std::launch::async, [&] { return empty.Read(out.data(), 16); });
  auto writer = std::async(std::launch::async, [&] { return full.Write(data.data(), 16); });
  EXPECT_TRUE(StillBlocked(reader));
  EXPECT_TRUE(StillBlocked(writer));
  empty.Terminate();
  full.Terminate();
  ASSERT_TRUE(Finishes(reader, empty));
  ASSERT_TRUE(Finishes(writer, full));
  EXPECT_EQ(reader.get(), -1);
  EXPECT_EQ(writer.get(), -1);

  // Terminated: everything refuses at once, even with data waiting.
  EXPECT_EQ(full.Read(out.data(), 16), -1);
  EXPECT_EQ(full.Write(data.data(), 1), -1);
  EXPECT_EQ(full.Discard(1), -1);

  // Reset opens it again and keeps the storage.
  full.Reset();
  EXPECT_EQ(full.Capacity(), 8192);
  EXPECT_TRUE(full.IsEmpty());
  EXPECT_EQ(full.Write(data.data(), 5), 5);
  EXPECT_EQ(full.Read(out.data(), 16), 5);
}

TEST(CircularBuffer, DiscardDropsWhatIsThereWithoutCountingItAsRead)
{
  TCircularBuffer ring(8192);
  const auto data = Pattern(300);
  ASSERT_EQ(ring.Write(data.data(), 300), 300);
  EXPECT_EQ(ring.Discard(100), 100);
  std::vector<uint8_t> out(10);
  ASSERT_EQ(ring.Read(out.data(), 10), 10);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 100));
  EXPECT_EQ(ring.Discard(1000), 190);
  EXPECT_EQ(ring.ReadCount(), 10);
  EXPECT_TRUE(ring.IsEmpty());
}

TEST(CircularBuffer, AReaderThatMayNotWaitGetsZeroFromAnEmptyRing)
{
  TCircularBuffer ring(8192);
  ring.SetWaitForData(false);
  std::vector<uint8_t> out(10);
  auto reader = std::async(std::launch::async, [&] { return ring.Read(out.data(), 10); });
  ASSERT_TRUE(Finishes(reader, ring, 2s));
  EXPECT_EQ(reader.get(), 0);
}

// One producer and one consumer move 100 MB in chunks of seeded random sizes
// through a ring much smaller than the data, so every byte crosses the wrap
// many times; the consumer checks every byte in order.
class CircularBufferTransfer : public ::testing::TestWithParam<bool> {};

TEST_P(CircularBufferTransfer, OneHundredMegabytesArriveIntactAndInOrder)
{
  const bool grow = GetParam();
  constexpr int64_t kTotal = 100 * 1024 * 1024;
  TCircularBuffer ring(grow ? 8192 : 65536);
  ring.SetAutoGrow(grow);
  ring.SetAutoGrowMax(1 << 20);

  auto byteAt = [](int64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };

  auto producer = std::async(std::launch::async, [&] {
    std::mt19937 rnd(1234);
    std::vector<uint8_t> chunk(200000);
    int64_t sent = 0;
    while (sent < kTotal) {
      const int n = static_cast<int>(std::min<int64_t>(rnd() % chunk.size() + 1, kTotal - sent));
      for (int i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = byteAt(sent + i);
      if (ring.Write(chunk.data(), n) != n) return sent;
      sent += n;
    }
    ring.EndWriting();
    return sent;
  });
  auto consumer = std::async(std::launch::async, [&] {
    std::mt19937 rnd(99);
    std::vector<uint8_t> chunk(150000);
    int64_t received = 0, wrong = 0;
    for (;;) {
      const int r = ring.Read(chunk.data(), static_cast<int>(rnd() % chunk.size() + 1));
      if (r < 0) break;
      for (int i = 0; i < r; ++i) wrong += chunk[static_cast<size_t>(i)] != byteAt(received + i);
      received += r;
    }
    return std::make_pair(received, wrong);
  });

  ASSERT_TRUE(Finishes(producer, ring, 120s));
  ASSERT_TRUE(Finishes(consumer, ring, 30s));
  EXPECT_EQ(producer.get(), kTotal);
  const auto [received, wrong] = consumer.get();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ring.ReadCount(), kTotal);
  if (grow) {
    EXPECT_GT(ring.Capacity(), 8192);
  } else {
    EXPECT_EQ(ring.Capacity(), 65536);
  }
}

INSTANTIATE_TEST_SUITE_P(Growth, CircularBufferTransfer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Growing" : "Fixed"; });

TEST(CircularBufferStream, KeepsItsOwnPositionAndSizeWhileTheRingIsReadInOrder)
{
  TCircularBufferStream stream(8192);
  const auto data = Pattern(30);
  EXPECT_EQ(stream.Write(data.data(), 10), 10);
  EXPECT_EQ(stream.Write(data.data() + 10, 20), 20);
  EXPECT_EQ(stream.Size(), 30);
  EXPECT_EQ(stream.Seek(0, TSeekOrigin::soCurrent), 30);
  // Seeking moves the stream's position, not the ring.
  EXPECT_EQ(stream.Seek(5, TSeekOrigin::soBeginning), 5);
  std::vector<uint8_t> out(30);
  EXPECT_EQ(stream.Read(out.data(), 30), 30);
  EXPECT_EQ(out, data);
  EXPECT_EQ(stream.Seek(-10, TSeekOrigin::soEnd), 20);
  stream.SetSize(12);
  EXPECT_EQ(stream.Seek(0, TSeekOrigin::soCurrent), 12);
  // A negative position or count writes nothing.
  stream.Seek(-40, TSeekOrigin::soCurrent);
  EXPECT_EQ(stream.Write(data.data(), 10), 0);
  stream.Seek(0, TSeekOrigin::soBeginning);
  EXPECT_EQ(stream.Write(data.data(), -1), 0);
  EXPECT_EQ(stream.Buffer().DataSize(), 0);
}
