/*
 * Resolves a format's URL to a leased registry object and vets an output's stream list, logging
 * the reason against the format context before each error return.
 */
#include "Runtime/QxAdapterFormat.h"

#include <cstdint>

#include "Runtime/Binding/AVUtilStubs.h"

namespace Mediora {

int LeaseUrlObject(AVFormatContext* s, TObjectKind AKind, const char* AName, TObjectLease& ALease)
{
  // A null URL is replaced here because the error message below prints it with %s.
  const char* url = s->url ? s->url : "";
  uint64_t number = 0;
  if (!ParseObjectNumber(url, number)) {
    av_log(s, AV_LOG_ERROR, "Could not parse %s: \"%s\", it should be address of %s\n", AName, url, AName);
    return AVERROR(EINVAL);
  }
  ALease = LeaseObject(number, AKind);
  if (!ALease) {
    av_log(s, AV_LOG_ERROR, "Invalid %s\n", AName);
    return AVERROR(EINVAL);
  }
  return 0;
}

int CheckSingleStream(AVFormatContext* s, AVMediaType AType)
{
  // The count is tested first, so streams[0] is not read when there are no streams.
  if (s->nb_streams == 1 && s->streams[0]->codecpar->codec_type == AType) return 0;
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    const AVMediaType type = s->streams[i]->codecpar->codec_type;
    const bool wanted = type == AType;
    const char* typeName = av_get_media_type_string(type);
    // With two streams of type AType, i = 0 passes and i = 1 logs "more than one"; a first stream
    // of another type logs "any".
    if (!wanted || i > 0) {
      av_log(s, AV_LOG_ERROR, "%s muxer does not support %s stream of type %s.\n", s->oformat->name,
             wanted ? "more than one" : "any", typeName ? typeName : "unknown");
      return AVERROR(EINVAL);
    }
  }
  // Reached only with zero streams, since the loop returns by its second pass otherwise.
  av_log(s, AV_LOG_ERROR, "%s muxer needs one %s stream.\n", s->oformat->name, av_get_media_type_string(AType));
  return AVERROR(EINVAL);
}

} // namespace Mediora
