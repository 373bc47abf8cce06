// A thread-safe byte ring between one producing and one consuming thread.
//
// Reads block while the ring is empty and writes block while it is full
// (unless the ring may grow, or the side's waiting is switched off). After
// EndWriting, reads drain what is left and then return -1; after Terminate
// every read, write and discard returns -1 at once and blocked callers wake.
// Reset returns to the open state and keeps the storage. ReadWithin waits
// for data whatever WaitForData says, but only until a deadline or until
// its caller's stop condition holds.
//
// The ring holds at most Capacity - 1 bytes; its capacity is 0 or a multiple
// of 8192. It grows on a write that does not fit while AutoGrow is on and the
// capacity is below AutoGrowMax (a single growth may pass that limit).
// Otherwise a blocking write larger than the whole ring is passed through in
// pieces as the reader makes room, and one that may not wait grows the ring,
// since it could never be taken.
//
// TCircularBufferStream presents a ring as a stream: reads take bytes from
// the ring, writes append to it and keep a stream size and position, which
// do not move the ring.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/SysCore.h"

namespace Mediora {

class TCircularBuffer : public TObject {
public:
  TCircularBuffer() : TCircularBuffer(1048576) {}
  explicit TCircularBuffer(int64_t ACapacity);
  ~TCircularBuffer() override;
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  // Sets the capacity, then Reset.
  void InitBuffer(int64_t NewCapacity);
  // Terminate, then capacity 0.
  void FreeBuffer();
  void Reset();
  void EndWriting();
  void Terminate();

  bool IsEmpty();
  bool IsFull();
  int64_t DataSize();
  int64_t SpaceSize();

  // Drops up to Count bytes from the read side (not counted as read); -1
  // when terminated.
  int Discard(int Count);
  // Up to Count bytes once some are there: the number read, 0 when empty
  // and WaitForData is off, -1 at the end of writing or when terminated.
  int Read(void* Buffer, int Count);
  // Like Read, but an empty ring is waited on until ADeadline or until
  // AStop gives true, whichever comes first; either gives 0. AStop is called
  // under the ring's lock and must only read flags.
  int ReadWithin(void* Buffer, int Count, std::chrono::steady_clock::time_point ADeadline,
                 const std::function<bool()>& AStop);
  // Wakes the readers waiting in ReadWithin to ask their stop condition
  // again: whoever makes one true (after storing it) calls this.
  void WakeReaders();
  // Count when all was written, 0 when it does not fit and WaitForSpace is
  // off (nothing written), -1 when terminated.
  int Write(const void* Buffer, int Count);

  int64_t Capacity();
  // A negative size fails the assertion; sizes are rounded up to 8192.
  // Shrinking is meant for an empty ring: what does not fit is dropped.
  void SetCapacity(int64_t NewCapacity);
  bool AutoGrow();
  void SetAutoGrow(bool v);
  int64_t AutoGrowMax();
  void SetAutoGrowMax(int64_t v);
  bool WaitForData();
  void SetWaitForData(bool v);
  bool WaitForSpace();
  void SetWaitForSpace(bool v);
  int64_t ReadCount();
  int64_t WriteCount();
  bool EndOfWriting();
  bool Terminated();

private:
  int64_t DataSizeLocked() const;
  int64_t SpaceSizeLocked() const;
  bool MayGrowLocked() const;
  void GrowLocked(int64_t Shortfall);
  void ResizeLocked(int64_t NewCapacity);
  void CopyInLocked(const uint8_t* Source, int64_t Count);
  void CopyOutLocked(uint8_t* Dest, int64_t Count) const;
  int TakeLocked(std::unique_lock<std::mutex>& Lock, void* Buffer, int Count);

  // Every field below is guarded by FLock.
  std::mutex FLock;
  std::condition_variable FDataArrived;
  std::condition_variable FSpaceFreed;
  uint8_t* FMemory = nullptr;
  int64_t FCapacity = 0;
  int64_t FHead = 0;   // next byte to read
  int64_t FTail = 0;   // next byte to write
  int64_t FWriteCount = 0;
  int64_t FReadCount = 0;
  bool FAutoGrow = true;
  int64_t FAutoGrowMax = 16777216;
  bool FWaitForData = true;
  bool FWaitForSpace = true;
  bool FEndOfWriting = false;
  bool FTerminated = false;
};

class TCircularBufferStream : public TStream {
public:
  TCircularBufferStream() : TCircularBufferStream(1048576) {}
  explicit TCircularBufferStream(int64_t ACapacity);
  ~TCircularBufferStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  // 0 when the position or Count is negative or their sum is not positive.
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Moves the stream position only; the ring does not move.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FSize.load(); }
  void SetSize(int64_t NewSize) override;
  // The library must not seek a ring: its bytes cannot be read again.
  bool CanSeek() const override { return false; }

  TCircularBuffer& Buffer() { return FBuffer; }

private:
  TCircularBuffer FBuffer;
  // Moved by the writing thread; read from any thread.
  std::atomic<int64_t> FSize{0};
  std::atomic<int64_t> FPosition{0};
};

} // namespace Mediora
