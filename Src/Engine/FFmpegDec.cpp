/*
 * Answers the decoder interface without doing any decoding: each function that returns a status
 * gives AVERROR(ENOSYS), and dec_free does nothing. No argument is read or written, so output
 * pointers and option dictionaries stay as the caller left them and remain the caller's.
 */
#include "Engine/FFmpegDec.h"

namespace Mediora {

int dec_alloc(TBaseFFmpeg*, FFmpegHeader::PDecoder*, TScheduler*, int) { return AVERROR(ENOSYS); }
void dec_free(FFmpegHeader::PDecoder*) {}
int dec_open(FFmpegHeader::PDecoder, AVDictionary**, const TDecoderOpts*, AVFrame*) { return AVERROR(ENOSYS); }
int dec_init(TBaseFFmpeg*, FFmpegHeader::PDecoder*, TScheduler*, AVFrame*, const TDecoderOpts*, AVDictionary**)
{
  return AVERROR(ENOSYS);
}
int dec_create(TBaseFFmpeg*, TOptionsContext*, const char*, TScheduler*) { return AVERROR(ENOSYS); }
int dec_filter_add(FFmpegHeader::PDecoder, PInputFilter, TInputFilterOptions*, TSchedulerNode*, const TViewSpecifier*)
{
  return AVERROR(ENOSYS);
}
int dec_request_view(FFmpegHeader::PDecoder, const TViewSpecifier*, TSchedulerNode*) { return AVERROR(ENOSYS); }
int decoder_thread(void*) { return AVERROR(ENOSYS); }

} // namespace Mediora
