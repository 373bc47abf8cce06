/*
 * Answers the muxer interface, with AVERROR(ENOSYS) for the status calls; of_filesize alone reads
 * real state.
 */
#include "Engine/FFmpegMux.h"

#include "Runtime/Binding/QxFFmpegCompat.h"

namespace Mediora {

int muxer_thread(void*) { return AVERROR(ENOSYS); }
int mux_check_init(void*) { return AVERROR(ENOSYS); }
int of_stream_init(TOutputFile*, TOutputStream*, const AVCodecContext*) { return AVERROR(ENOSYS); }
int of_streamcopy(TOutputFile*, TOutputStream*, AVPacket*) { return AVERROR(ENOSYS); }
int of_write_trailer(TOutputFile*) { return AVERROR(ENOSYS); }
void of_free(TOutputFile** pof)
{
  if (pof) *pof = nullptr;
}
// Gives the size last stored in the muxer record behind the output file, or -1 for a null file.
int64_t of_filesize(TOutputFile* of) { return of ? mux_from_of(of)->last_filesize.load() : -1; }
int print_sdp(TBaseFFmpeg*, const char*) { return AVERROR(ENOSYS); }

} // namespace Mediora
