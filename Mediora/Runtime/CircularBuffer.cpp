/*
 * Passes bytes between threads through a ring in memory, and wraps that ring as a stream. One
 * mutex guards the ring's state; readers wait on FDataArrived, writers on FSpaceFreed, and each
 * side signals the other after moving bytes. Methods ending in Locked expect the caller to hold
 * the mutex. Ending the writing lets readers drain what is left, while terminating makes reads and
 * writes return -1 until Reset. The stream keeps its own position and size, which follow writes
 * and seeks, not reads.
 */
#include "Mediora/Runtime/CircularBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace Mediora {

namespace {

constexpr int64_t kBlock = 8192;

int64_t RoundToBlock(int64_t size)
{
  // Rounds up to whole blocks: 1 gives 8192, 8192 stays, 8193 gives 16384.
  return (size + kBlock - 1) / kBlock * kBlock;
}

int ClampCount(int64_t count)
{
  // The ring counts in int, so a longer request is cut to INT_MAX and a negative one becomes 0.
  return static_cast<int>(std::clamp<int64_t>(count, 0, INT_MAX));
}

} // namespace

// TCircularBuffer ------------------------------------------------------------

TCircularBuffer::TCircularBuffer(int64_t ACapacity)
{
  InitBuffer(ACapacity);
}

TCircularBuffer::~TCircularBuffer()
{
  FreeBuffer();
}

void TCircularBuffer::InitBuffer(int64_t NewCapacity)
{
  // Resizing keeps old data; the Reset after it discards that data and lifts the ended and
  // terminated flags, making a freed buffer usable again.
  SetCapacity(NewCapacity);
  Reset();
}

void TCircularBuffer::FreeBuffer()
{
  // Set before the memory goes, so a woken reader or writer sees the flag and returns without
  // touching the storage.
  Terminate();
  SetCapacity(0);
}

void TCircularBuffer::Reset()
{
  {
    std::lock_guard lock(FLock);
    FHead = 0;
    FTail = 0;
    FReadCount = 0;
    FWriteCount = 0;
    FEndOfWriting = false;
    FTerminated = false;
  }
  FSpaceFreed.notify_all();
}

void TCircularBuffer::EndWriting()
{
  {
    std::lock_guard lock(FLock);
    FEndOfWriting = true;
  }
  FDataArrived.notify_all();
}

void TCircularBuffer::Terminate()
{
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
  }
  FDataArrived.notify_all();
  FSpaceFreed.notify_all();
}

bool TCircularBuffer::IsEmpty()
{
  std::lock_guard lock(FLock);
  return DataSizeLocked() == 0;
}

bool TCircularBuffer::IsFull()
{
  std::lock_guard lock(FLock);
  return SpaceSizeLocked() == 0;
}

int64_t TCircularBuffer::DataSize()
{
  std::lock_guard lock(FLock);
  return DataSizeLocked();
}

int64_t TCircularBuffer::SpaceSize()
{
  std::lock_guard lock(FLock);
  return SpaceSizeLocked();
}

int TCircularBuffer::Discard(int Count)
{
  int64_t n;
  {
    std::lock_guard lock(FLock);
    if (FTerminated) return -1;
    // Never waits: it drops at most what is stored. FReadCount does not include these bytes.
    n = std::min<int64_t>(std::max(Count, 0), DataSizeLocked());
    if (n > 0) FHead = (FHead + n) % FCapacity;
  }
  FSpaceFreed.notify_all();
  return static_cast<int>(n);
}

int TCircularBuffer::Read(void* Buffer, int Count)
{
  std::unique_lock lock(FLock);
  for (;;) {
    if (FTerminated) return -1;
    // Data is tested before the end flag, so bytes written before EndWriting are still delivered;
    // -1 comes only once the ring is empty.
    if (DataSizeLocked() > 0 || Count <= 0) break;
    if (FEndOfWriting) return -1;
    if (!FWaitForData) return 0;
    FDataArrived.wait(lock);
  }
  return TakeLocked(lock, Buffer, Count);
}

int TCircularBuffer::ReadWithin(void* Buffer, int Count, std::chrono::steady_clock::time_point ADeadline,
                                const std::function<bool()>& AStop)
{
  std::unique_lock lock(FLock);
  // The condition is tested before the first wait, so stored data is returned even when the
  // deadline has passed. AStop runs with FLock held and must not call methods that lock this
  // buffer. FWaitForData plays no part here.
  FDataArrived.wait_until(lock, ADeadline, [&] {
    return FTerminated || FEndOfWriting || Count <= 0 || DataSizeLocked() > 0 || AStop();
  });
  if (FTerminated) return -1;
  // Stopped or timed out on an empty ring: 0; ended: -1.
  if (DataSizeLocked() == 0 && Count > 0) return FEndOfWriting ? -1 : 0;
  return TakeLocked(lock, Buffer, Count);
}

void TCircularBuffer::WakeReaders()
{
  // Taking the lock once orders the caller's stop flag before a waiter's
  // next look at it: a reader between its look and its wait holds the lock,
  // so the notification cannot fall into that gap.
  { std::lock_guard lock(FLock); }
  FDataArrived.notify_all();
}

// Reads what there is, up to Count, and releases the lock.
int TCircularBuffer::TakeLocked(std::unique_lock<std::mutex>& Lock, void* Buffer, int Count)
{
  const int64_t n = std::min<int64_t>(std::max(Count, 0), DataSizeLocked());
  // With nothing to take, this also avoids a modulo by zero at capacity 0.
  if (n > 0) {
    CopyOutLocked(static_cast<uint8_t*>(Buffer), n);
    FHead = (FHead + n) % FCapacity;
    FReadCount += n;
  }
  // Released before notifying, so a woken writer need not wait for this thread to let go of the
  // mutex.
  Lock.unlock();
  FSpaceFreed.notify_all();
  return static_cast<int>(n);
}

int TCircularBuffer::Write(const void* Buffer, int Count)
{
  const auto* source = static_cast<const uint8_t*>(Buffer);
  std::unique_lock lock(FLock);
  if (FTerminated) return -1;
  if (Count <= 0) return 0;
  int64_t done = 0;
  // Suppose capacity is 8192, the ring is empty, growth is off and waiting is on. Writing 20000
  // bytes stores 8191; if the reader empties the ring each time, another 8191 follow, then the
  // last 3618. Termination midway returns -1 even though some bytes were stored.
  while (done < Count) {
    if (FTerminated) return -1;
    const int64_t left = Count - done;
    int64_t space = SpaceSizeLocked();
    // A write larger than the whole ring that may not wait could never be
    // taken: it grows the ring even while growth is off.
    const bool neverFits = left >= FCapacity && !FWaitForSpace;
    if (space < left && (MayGrowLocked() || neverFits)) {
      GrowLocked(left - space);
      space = SpaceSizeLocked();
    }
    int64_t n;
    // All the rest fits, or the call may not wait and reports what it stored, or it goes in
    // pieces. Otherwise it waits until the rest fits whole, and looks at everything afresh after
    // waking.
    if (space >= left) {
      n = left;
    } else if (!FWaitForSpace) {
      return static_cast<int>(done);
    } else if (left > FCapacity - 1 && space > 0) {
      // It can never fit at once and may not grow: pass it in pieces.
      n = space;
    } else {
      FSpaceFreed.wait(lock);
      continue;
    }
    CopyInLocked(source + done, n);
    done += n;
    // The reader needs the lock to make room for the next piece. Another writer can also get in
    // here, so bytes of a write made in pieces may be interleaved with its own.
    lock.unlock();
    FDataArrived.notify_all();
    lock.lock();
  }
  return Count;
}

int64_t TCircularBuffer::Capacity()
{
  std::lock_guard lock(FLock);
  return FCapacity;
}

void TCircularBuffer::SetCapacity(int64_t NewCapacity)
{
  MEDIORA_ASSERT(NewCapacity >= 0);
  {
    std::lock_guard lock(FLock);
    ResizeLocked(NewCapacity);
  }
  // A larger ring may now have room for a waiting writer.
  FSpaceFreed.notify_all();
}

bool TCircularBuffer::AutoGrow()
{
  std::lock_guard lock(FLock);
  return FAutoGrow;
}

void TCircularBuffer::SetAutoGrow(bool v)
{
  {
    std::lock_guard lock(FLock);
    FAutoGrow = v;
  }
  // A waiting writer may now be allowed to grow the ring instead.
  FSpaceFreed.notify_all();
}

int64_t TCircularBuffer::AutoGrowMax()
{
  std::lock_guard lock(FLock);
  return FAutoGrowMax;
}

void TCircularBuffer::SetAutoGrowMax(int64_t v)
{
  {
    std::lock_guard lock(FLock);
    FAutoGrowMax = v;
  }
  FSpaceFreed.notify_all();
}

bool TCircularBuffer::WaitForData()
{
  std::lock_guard lock(FLock);
  return FWaitForData;
}

void TCircularBuffer::SetWaitForData(bool v)
{
  std::lock_guard lock(FLock);
  FWaitForData = v;
}

bool TCircularBuffer::WaitForSpace()
{
  std::lock_guard lock(FLock);
  return FWaitForSpace;
}

void TCircularBuffer::SetWaitForSpace(bool v)
{
  std::lock_guard lock(FLock);
  FWaitForSpace = v;
}

int64_t TCircularBuffer::ReadCount()
{
  std::lock_guard lock(FLock);
  return FReadCount;
}

int64_t TCircularBuffer::WriteCount()
{
  std::lock_guard lock(FLock);
  return FWriteCount;
}

bool TCircularBuffer::EndOfWriting()
{
  std::lock_guard lock(FLock);
  return FEndOfWriting;
}

bool TCircularBuffer::Terminated()
{
  std::lock_guard lock(FLock);
  return FTerminated;
}

int64_t TCircularBuffer::DataSizeLocked() const
{
  // Adding FCapacity keeps the sum from going negative after a wrap: capacity 8192, head 8000 and
  // tail 108 give 300 bytes.
  return FCapacity == 0 ? 0 : (FCapacity + FTail - FHead) % FCapacity;
}

int64_t TCircularBuffer::SpaceSizeLocked() const
{
  // One byte stays unused, because head equal to tail means empty. With head 8000 and tail 108 of
  // 8192, 7891 bytes are free beside the 300 stored.
  return FCapacity == 0 ? 0 : (FCapacity + FHead - FTail - 1) % FCapacity;
}

bool TCircularBuffer::MayGrowLocked() const
{
  // The limit is tested before growing, so the last growth may end above it.
  return FAutoGrow && FCapacity < FAutoGrowMax;
}

// Grows in steps of a quarter until one step alone covers the shortfall.
void TCircularBuffer::GrowLocked(int64_t Shortfall)
{
  // From 8192 with 3000 bytes short, the steps are 2048, 2560 and 3200, giving 16000, which
  // ResizeLocked rounds to 16384. The last step must exceed the shortfall, so that growth from
  // capacity 0 also covers the unused byte.
  int64_t capacity = FCapacity;
  int64_t step;
  do {
    step = capacity > 64 ? capacity / 4 : (capacity < 9 ? 4 : 16);
    capacity += step;
  } while (step <= Shortfall);
  ResizeLocked(capacity);
}

// The data moves to the start of the new storage, so a wrapped ring needs
// no special case.
void TCircularBuffer::ResizeLocked(int64_t NewCapacity)
{
  if (NewCapacity > 0) NewCapacity = RoundToBlock(NewCapacity);
  if (NewCapacity == FCapacity) return;
  if (NewCapacity == 0) {
    delete[] FMemory;
    FMemory = nullptr;
    FCapacity = 0;
    FHead = 0;
    FTail = 0;
    return;
  }
  // Allocated before any field changes, so a failed allocation leaves the ring as it was.
  auto* memory = new uint8_t[static_cast<size_t>(NewCapacity)];
  // When shrinking, the oldest bytes are kept and the newest are cut off.
  const int64_t keep = std::min(DataSizeLocked(), NewCapacity - 1);
  CopyOutLocked(memory, keep);
  delete[] FMemory;
  FMemory = memory;
  FCapacity = NewCapacity;
  FHead = 0;
  FTail = keep;
}

void TCircularBuffer::CopyInLocked(const uint8_t* Source, int64_t Count)
{
  // Count must not exceed the free space. With tail 8000 of 8192, 500 bytes split into 192 at the
  // end and 308 at the start, leaving the tail at 308.
  const int64_t first = std::min(Count, FCapacity - FTail);
  std::memcpy(FMemory + FTail, Source, static_cast<size_t>(first));
  std::memcpy(FMemory, Source + first, static_cast<size_t>(Count - first));
  FTail = (FTail + Count) % FCapacity;
  FWriteCount += Count;
}

void TCircularBuffer::CopyOutLocked(uint8_t* Dest, int64_t Count) const
{
  // Also keeps memcpy from being given the null storage of an empty ring. FHead is not moved;
  // callers do that.
  if (Count <= 0) return;
  const int64_t first = std::min(Count, FCapacity - FHead);
  std::memcpy(Dest, FMemory + FHead, static_cast<size_t>(first));
  std::memcpy(Dest + first, FMemory, static_cast<size_t>(Count - first));
}

// TCircularBufferStream ------------------------------------------------------

TCircularBufferStream::TCircularBufferStream(int64_t ACapacity) : FBuffer(ACapacity) {}

TCircularBufferStream::~TCircularBufferStream()
{
  // Wake a reader blocked on the ring so that its user can end its lease.
  FBuffer.Terminate();
  LeaveTable();
}

int64_t TCircularBufferStream::Read(void* Buffer, int64_t Count)
{
  return FBuffer.Read(Buffer, ClampCount(Count));
}

int64_t TCircularBufferStream::Write(const void* Buffer, int64_t Count)
{
  const int64_t position = FPosition.load();
  if (position < 0 || Count < 0 || position + Count <= 0) return 0;
  // Raised before the ring is written, since that write may block for a long time.
  if (position + Count > FSize.load()) FSize.store(position + Count);
  const int written = FBuffer.Write(Buffer, ClampCount(Count));
  // Added rather than stored, so a Seek made while the write was blocked is not overwritten.
  if (written > 0) FPosition.fetch_add(written);
  return written;
}

int64_t TCircularBufferStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
  // Moves only the position; the ring's bytes stay where they are. The result may be negative, and
  // Write then takes nothing.
  switch (Origin) {
    case TSeekOrigin::soBeginning: FPosition.store(Offset); break;
    case TSeekOrigin::soCurrent: FPosition.fetch_add(Offset); break;
    case TSeekOrigin::soEnd: FPosition.store(FSize.load() + Offset); break;
  }
  return FPosition.load();
}

void TCircularBufferStream::SetSize(int64_t NewSize)
{
  // Stored first because the seek to the end reads it. The ring's capacity and data do not change.
  FSize.store(NewSize);
  if (FPosition.load() > NewSize) Seek(0, TSeekOrigin::soEnd);
}

} // namespace Mediora
