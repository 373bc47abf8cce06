// TFormatConverter turning a 1920x1080 yuv420p picture into a 32-bit bitmap,
// against the bare scaler call that makes the same packed picture. Each
// iteration runs both, so the ratio comes from one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxFormatConvert.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Builds the input both benchmarks convert. The caller owns the frame and releases it with
// av_frame_free; the libraries must be loaded first.
AVFrame* TestPicture()
{
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kWidth;
  f->height = kHeight;
  // Format, width and height must be set by now, as the plane sizes are computed from them.
  av_frame_get_buffer(f, 32);
  for (int p = 0; p < 3; ++p) {
    // In yuv420p the two chroma planes have half the rows: 540 against 1080 for luma.
    const int h = p ? kHeight / 2 : kHeight;
    // Fills whole lines, padding included. The sum wraps at 256: x = 10, y = 100, p = 1 gives 360,
    // stored as 104.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < f->linesize[p]; ++x)
        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(x + y * 3 + p * 50);
  }
  return f;
}

void BM_FormatConverterTo32BitBitmap(benchmark::State& state)
{
  if (!QxLoader || !QxLoader->Load(CFFmpegLibraries)) {
    state.SkipWithError("the media libraries do not load");
    return;
  }
  AVFrame* picture = TestPicture();
  TFormatConverter converter;
  // Four bytes a pixel make 8294400 bytes, and 1024 spare bytes follow the picture.
  uint8_t* bare = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(kWidth) * kHeight * 4 + 1024));
  uint8_t* bareData[4] = {bare, nullptr, nullptr, nullptr};
  const int bareLineSize[4] = {kWidth * 4, 0, 0, 0};
  // Source and destination sizes are equal, so the call changes the pixel format without resizing.
  // The context is made outside the timed loop.
  SwsContext* ctx = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr);

  using Clock = std::chrono::steady_clock;
  Clock::duration converterTime{}, bareTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!converter.PictureToRGB(picture->data, picture->linesize, AV_PIX_FMT_YUV420P, kWidth, kHeight, true))
      state.SkipWithError("conversion failed");
    // Ends the converter's span and starts the bare call's, so both are timed on the same picture
    // in every iteration.
    const auto t1 = Clock::now();
    sws_scale(ctx, picture->data, picture->linesize, 0, kHeight, bareData, bareLineSize);
    const auto t2 = Clock::now();
    converterTime += t1 - t0;
    bareTime += t2 - t1;
    benchmark::DoNotOptimize(bare);
  }
  const double n = static_cast<double>(state.iterations());
  const double converterSec = std::chrono::duration<double>(converterTime).count();
  const double bareSec = std::chrono::duration<double>(bareTime).count();
  state.counters["converter_fps"] = n / converterSec;
  state.counters["sws_scale_fps"] = n / bareSec;
  // Above 1 the converter is the slower: 0.5 s against 0.4 s gives 1.25. The iteration count
  // cancels out.
  state.counters["time_ratio"] = converterSec / bareSec;

  sws_freeContext(ctx);
  av_free(bare);
  av_frame_free(&picture);
}

// The floor under the ratio above: the bare scaler call writing bottom-up
// rows (the bitmap's layout, a negative line size) against the same call
// writing top-down rows.
void BM_BareScalerBottomUpRows(benchmark::State& state)
{
  if (!QxLoader || !QxLoader->Load(CFFmpegLibraries)) {
    state.SkipWithError("the media libraries do not load");
    return;
  }
  AVFrame* picture = TestPicture();
  const size_t size = static_cast<size_t>(kWidth) * kHeight * 4;
  uint8_t* topDown = static_cast<uint8_t*>(av_mallocz(size));
  uint8_t* bottomUp = static_cast<uint8_t*>(av_mallocz(size));
  uint8_t* topDownData[4] = {topDown, nullptr, nullptr, nullptr};
  const int topDownLineSize[4] = {kWidth * 4, 0, 0, 0};
  // Points at the last row in memory, offset 8294400 - 7680 = 8286720. With the negative line size
  // each further picture row lands 7680 bytes lower, so row 1079 ends up at offset 0 and the
  // writes stay inside the buffer.
  uint8_t* bottomUpData[4] = {bottomUp + size - kWidth * 4, nullptr, nullptr, nullptr};
  const int bottomUpLineSize[4] = {-kWidth * 4, 0, 0, 0};
  SwsContext* ctx = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr);

  using Clock = std::chrono::steady_clock;
  Clock::duration bottomUpTime{}, topDownTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    sws_scale(ctx, picture->data, picture->linesize, 0, kHeight, bottomUpData, bottomUpLineSize);
    const auto t1 = Clock::now();
    sws_scale(ctx, picture->data, picture->linesize, 0, kHeight, topDownData, topDownLineSize);
    const auto t2 = Clock::now();
    bottomUpTime += t1 - t0;
    topDownTime += t2 - t1;
    benchmark::DoNotOptimize(bottomUp);
    benchmark::DoNotOptimize(topDown);
  }
  // Above 1, writing bottom-up costs more. Both sums cover the same iterations, so no division by
  // their number is needed.
  state.counters["time_ratio"] = std::chrono::duration<double>(bottomUpTime).count() /
                                 std::chrono::duration<double>(topDownTime).count();

  sws_freeContext(ctx);
  av_free(bottomUp);
  av_free(topDown);
  av_frame_free(&picture);
}

} // namespace
} // namespace Mediora

// Registered outside the namespace, hence the qualified names, which also appear in the
// benchmark's report.
BENCHMARK(Mediora::BM_FormatConverterTo32BitBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(Mediora::BM_BareScalerBottomUpRows)->Unit(benchmark::kMillisecond);
