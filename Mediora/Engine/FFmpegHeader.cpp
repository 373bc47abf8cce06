/*
 * Carries data past a codec, decides when blocking I/O must give up, and sets up a task's starting
 * state. The task's constructor installs the two interrupt callbacks with itself as opaque, and
 * both leave the time-out decision to CheckTimeout. TOpaqueCarrier numbers the buffer references
 * it is given and finds them again by that number's distance from the oldest one kept.
 */
#include "Mediora/Engine/FFmpegHeader.h"

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora {
using namespace Mediora::Bound;

// ---- Side data -----------------------------------------------------------------

int clone_side_data(AVFrameSideData*** dst, int* nb_dst, AVFrameSideData* const* src, int nb_src,
                    unsigned flags)
{
  for (int i = 0; i < nb_src; i++) {
    int ret = av_frame_side_data_clone(dst, nb_dst, src[i], flags);
    // Clones made before the failure stay in dst, for the caller to release.
    if (ret < 0) return ret;
  }
  return 0;
}

// ---- TOpaqueCarrier --------------------------------------------------------------

int TOpaqueCarrier::Put(const AVBufferRef* ref, int64_t& seq)
{
  seq = 0;
  if (!ref) return 0;
  AVBufferRef* copy = av_buffer_ref(ref);
  if (!copy) return AVERROR(ENOMEM);
  // With nothing stored, FFirst must catch up with FNext, or the index seq - FFirst in Slot would
  // be off after a Clear.
  if (FItems.empty()) FFirst = FNext;
  seq = FNext++;
  FItems.push_back(copy);
  return 0;
}

// For seq 300 with FFirst at 1, entries 1 to 43 are released and 44 becomes the front; seq then
// sits at index 256.
AVBufferRef** TOpaqueCarrier::Slot(int64_t seq)
{
  // Whatever is this far behind will never come out of the codec.
  for (; !FItems.empty() && FFirst < seq - ReorderWindow; FFirst++) {
    av_buffer_unref(&FItems.front());
    FItems.pop_front();
  }
  if (seq < FFirst || seq - FFirst >= static_cast<int64_t>(FItems.size())) return nullptr;
  return &FItems[static_cast<size_t>(seq - FFirst)];
}

AVBufferRef* TOpaqueCarrier::Get(int64_t seq)
{
  AVBufferRef** slot = Slot(seq);
  return slot && *slot ? av_buffer_ref(*slot) : nullptr;
}

AVBufferRef* TOpaqueCarrier::Take(int64_t seq)
{
  AVBufferRef** slot = Slot(seq);
  if (!slot) return nullptr;
  // The emptied slot stays in the queue, since removing it would shift the index of every later
  // number.
  AVBufferRef* ref = *slot;
  *slot = nullptr;
  return ref;
}

// Leaves FNext alone, so numbers handed out before a flush are not reused and find no entry
// afterwards.
void TOpaqueCarrier::Clear()
{
  for (AVBufferRef*& item : FItems) av_buffer_unref(&item);
  FItems.clear();
}

// ---- Interrupt callbacks ---------------------------------------------------------

int CheckTimeout(TBaseFFmpeg* task, int64_t stamp, int timeout_ms, const char* canceled,
                 const char* timed_out)
{
  if (stamp == IO_IDLE || timeout_ms <= 0) return 0;
  // A stamp of 0 cancels at once. The clock counts from boot, so comparing
  // 0 with it would let the operation go on for as long as the machine has
  // been up less than the time-out.
  if (stamp == 0 || av_gettime_relative() - stamp > int64_t(timeout_ms) * 1000) {
    LogFromCallback(task, llInfo, stamp == 0 ? canceled : timed_out);
    return 1;
  }
  return 0;
}

int ReadInterruptCallback(void* opaque)
{
  auto* task = static_cast<TBaseFFmpeg*>(opaque);
  if (task->FBroken.load()) {
    LogFromCallback(task, llInfo, "reading broken");
    return 1;
  }
  return CheckTimeout(task, task->FLastRead.load(), task->FReadTimeout.load(),
                      "connecting/reading canceled", "connecting/reading timeout");
}

int WriteInterruptCallback(void* opaque)
{
  auto* task = static_cast<TBaseFFmpeg*>(opaque);
  return CheckTimeout(task, task->FLastWrite.load(), task->FWriteTimeout.load(),
                      "connecting/writing canceled", "connecting/writing timeout");
}

// ---- TBaseFFmpeg -----------------------------------------------------------------

TBaseFFmpeg::TBaseFFmpeg()
{
  FOptionDef = &_OptionDef[0];
  InitFFmpegOptions(this);
  // Both structures hold this object's address, so format contexts that use them must be closed
  // before the task is destroyed.
  FReadCallback = {&ReadInterruptCallback, this};
  FWriteCallback = {&WriteInterruptCallback, this};
}

TBaseFFmpeg::~TBaseFFmpeg() = default;

void TaskErrorLine(void* ATask, const std::string& ALine) { static_cast<TBaseFFmpeg*>(ATask)->NoteErrorLine(ALine); }

} // namespace Mediora
