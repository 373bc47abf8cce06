/*
 * Answers the filter graph interface with fixed results; status calls return AVERROR(ENOSYS) and
 * no graph is built.
 */
#include "Engine/FFmpegFilter.h"

#include "Runtime/Binding/QxFFmpegCompat.h"

namespace Mediora {

int fg_create(TBaseFFmpeg*, PFilterGraph*, char*& graph_desc, TScheduler*, const TOutputFilterOptions*)
{
  // The description belongs to this function once passed in, even on failure. It is freed and the
  // caller's pointer nulled, so the caller must not free or reuse the text.
  av_freep(&graph_desc);
  return AVERROR(ENOSYS);
}
int fg_create_simple(TBaseFFmpeg*, PFilterGraph*, PInputStream, const TOutputFilterOptions*, unsigned, TScheduler*,
                     char*& graph_desc)
{
  av_freep(&graph_desc);
  return AVERROR(ENOSYS);
}
int ofilter_bind_enc(TBaseFFmpeg*, POutputFilter, unsigned, const TOutputFilterOptions*) { return AVERROR(ENOSYS); }
int fg_finalise_bindings(TBaseFFmpeg*) { return AVERROR(ENOSYS); }
void fg_free(PFilterGraph* pfg)
{
  if (pfg) *pfg = nullptr;
}
int filtergraph_is_simple(const TFilterGraph*) { return 0; }
int fg_send_command(PFilterGraph, double, const char*, const char*, const char*, int) { return AVERROR(ENOSYS); }
int filter_thread(void*) { return AVERROR(ENOSYS); }

} // namespace Mediora
