// Shared by the suites of the scheduler and its queues: the libraries bound
// once per process, packets and frames that carry a sequence number, buffers
// that report their release, and a recorder of library log lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"

// Inside namespace Mediora the library's names are the pack's procedure
// variables.
namespace Mediora::EngineTest {
using namespace Mediora::Bound;

inline void LoadLibraries()
{
  ASSERT_TRUE(UnitsInitialized());
  ASSERT_NE(QxLoader, nullptr);
  ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
}

// A buffer whose release is counted, so a test sees that the last
// reference to it went away (and only once).
struct TReleaseCounter {
  std::atomic<int> Released{0};
  static void Free(void* opaque, uint8_t* data)
  {
    static_cast<TReleaseCounter*>(opaque)->Released++;
    av_free(data);
  }
  AVBufferRef* NewBuffer(int size = 16)
  {
    uint8_t* data = static_cast<uint8_t*>(av_mallocz(size));
    return av_buffer_create(data, size, &TReleaseCounter::Free, this, 0);
  }
};

// A packet with a one-byte payload (so it is never taken for a flush
// packet) and the sequence number in pts and dts; time base 1/1000.
inline AVPacket* NewPacket(int64_t seq, int stream = 0, int64_t duration = 40)
{
  AVPacket* pkt = av_packet_alloc();
  if (av_new_packet(pkt, 1) < 0) return pkt;
  pkt->data[0] = static_cast<uint8_t>(seq);
  pkt->pts = pkt->dts = seq * duration;
  pkt->duration = duration;
  pkt->time_base = AVRational{1, 1000};
  pkt->stream_index = stream;
  return pkt;
}

inline void FillPacket(AVPacket* pkt, int64_t seq, int stream = 0, int64_t duration = 40)
{
  AVPacket* src = NewPacket(seq, stream, duration);
  av_packet_move_ref(pkt, src);
  av_packet_free(&src);
}

// A frame that carries properties only: pts from the sequence number.
inline void FillFrame(AVFrame* frame, int64_t seq, int64_t duration = 40)
{
  frame->pts = seq * duration;
  frame->pkt_duration = duration;
  frame->time_base = AVRational{1, 1000};
}

// Records the library's log lines (class name of the context and text) at
// or above a level while it lives. One at a time.
class TLogCapture {
public:
  struct TLine {
    std::string ClassName;
    int Level;
    std::string Text;
  };

  explicit TLogCapture(int level = AV_LOG_ERROR)
  {
    FLevel = level;
    FCurrent = this;
    av_log_set_callback(&TLogCapture::Callback);
  }
  ~TLogCapture()
  {
    av_log_set_callback(av_log_default_callback);
    FCurrent = nullptr;
  }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  std::vector<TLine> Lines()
  {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }
  bool Has(const std::string& className, const std::string& text)
  {
    for (const TLine& line : Lines())
      if (line.ClassName == className && line.Text == text) return true;
    return false;
  }
  std::string Dump()
  {
    std::string s;
    for (const TLine& line : Lines()) s += "[" + line.ClassName + "] " + line.Text;
    return s;
  }

private:
  static void Callback(void* ctx, int level, const char* fmt, va_list vl)
  {
    TLogCapture* self = FCurrent;
    if (!self || level > self->FLevel) return;
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, vl);
    const AVClass* cls = ctx ? *static_cast<const AVClass**>(ctx) : nullptr;
    std::lock_guard<std::mutex> lock(self->FLock);
    self->FLines.push_back({cls ? cls->class_name : "", level, text});
  }

  static inline std::atomic<TLogCapture*> FCurrent{nullptr};
  int FLevel;
  std::mutex FLock;
  std::vector<TLine> FLines;
};

} // namespace Mediora::EngineTest
