/*
 * Answers output opening with AVERROR(ENOSYS) and leaves the task and options untouched.
 */
#include "Engine/FFmpegMuxInit.h"

#include "Engine/FFmpegMux.h"
#include "Runtime/Binding/QxFFmpegCompat.h"

namespace Mediora {

int of_open(TBaseFFmpeg*, const TOptionsContext*, const char*, TScheduler*) { return AVERROR(ENOSYS); }
void of_enc_stats_close(TBaseFFmpeg*) {}

} // namespace Mediora
