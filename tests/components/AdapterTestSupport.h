// Shared by the suites of the pack's own formats: an input opened through one
// of them, and the address of an adapter that no longer lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxObjectRegistry.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora::AdapterTest {
using namespace Mediora::Bound;

using TOpts = std::vector<std::pair<const char*, const char*>>;

// An input of the named format, closed when it goes.
struct TInput {
  AVFormatContext* Ctx = nullptr;
  ~TInput() { avformat_close_input(&Ctx); }
  int Open(const char* AFormat, const std::string& AUrl, const TOpts& AOptions = {})
  {
    AVDictionary* opts = nullptr;
    for (const auto& [k, v] : AOptions) av_dict_set(&opts, k, v, 0);
    const int ret = avformat_open_input(&Ctx, AUrl.c_str(), FindInputFormat(AFormat), &opts);
    av_dict_free(&opts);
    return ret;
  }
};

// The address an adapter of the kind had before it was freed.
template <typename TAdapter> std::string GoneUrl()
{
  auto* gone = new TAdapter(nullptr);
  const std::string url = ObjectNumberText(gone);
  delete gone;
  return url;
}

} // namespace Mediora::AdapterTest
