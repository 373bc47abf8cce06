/*
 * Answers the demuxer interface with fixed results and reads no input: status calls give
 * AVERROR(ENOSYS), timestamp queries AV_NOPTS_VALUE, and the stream search nullptr.
 */
#include "Engine/FFmpegDemux.h"

namespace Mediora {

int ifile_open(TBaseFFmpeg*, TOptionsContext*, const char*, TScheduler*) { return AVERROR(ENOSYS); }
int demuxer_thread(void*) { return AVERROR(ENOSYS); }
int ist_use(TBaseFFmpeg*, PInputStream, int, const TViewSpecifier*, TSchedulerNode*) { return AVERROR(ENOSYS); }
int ist_filter_add(TBaseFFmpeg*, PInputStream, PInputFilter, TSchedulerNode*, TInputFilterOptions*,
                   const TViewSpecifier*, int)
{
  return AVERROR(ENOSYS);
}
PInputStream ist_find_unused(TBaseFFmpeg*, AVMediaType) { return nullptr; }
void ifile_close(PInputFile* pf) {}
void ifile_set_rate_emu(PInputFile, int) {}
int64_t ifile_current_dts(PInputFile) { return AV_NOPTS_VALUE; }
int64_t ifile_rate_emu_last_pts(PInputFile) { return AV_NOPTS_VALUE; }
void ifile_stop_reading(TBaseFFmpeg*) {}
// Gives false for any name, while name_is_reserved_device gives true, so a caller that consults
// either before using a name will turn it down.
bool attachment_name_is_safe(const char*, bool) { return false; }
bool name_is_reserved_device(const char*) { return true; }

} // namespace Mediora
