/*
 * Turns an exception caught in an output format's callback into a log line and an I/O error code.
 */
#include "Mediora/Components/QxOutputAdapter.h"

#include "Mediora/Runtime/Binding/AVUtilStubs.h"

namespace Mediora {
using namespace Mediora::Bound;

int OutputAdapterFailed(AVFormatContext* s, const char* AName, const char* AStage, const char* AWhat)
{
  av_log(s, AV_LOG_ERROR, "%s %s: %s\n", AName, AStage, AWhat);
  return AVERROR(EIO);
}

} // namespace Mediora
