#include "Mediora/Runtime/QxFormatRegistry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// Guards both lists; they exist from the first registration until the unit
// shuts down.
std::mutex GFormatsLock;
std::vector<const AVInputFormat*>* GInputFormats = nullptr;
std::vector<const AVOutputFormat*>* GOutputFormats = nullptr;

template <typename F>
int Register(std::vector<const F*>*& list, const F* format)
{
  std::lock_guard lock(GFormatsLock);
  if (!list) list = new std::vector<const F*>();
  auto it = std::find(list->begin(), list->end(), format);
  if (it != list->end()) return static_cast<int>(it - list->begin());
  list->push_back(format);
  return static_cast<int>(list->size() - 1);
}

template <typename F>
const F* Find(const std::vector<const F*>* list, const char* name)
{
  if (!name) return nullptr;
  std::lock_guard lock(GFormatsLock);
  if (!list) return nullptr;
  for (const F* format : *list)
    if (format->name && std::strcmp(format->name, name) == 0) return format;
  return nullptr;
}

// The private class of the first format from Index on that has one; Index
// then names the format after it.
template <typename F>
const AVClass* NextPrivateClass(const std::vector<const F*>* list, uintptr_t& index)
{
  if (!list) return nullptr;
  for (; index < list->size(); ++index) {
    if (const AVClass* cls = (*list)[index]->priv_class) {
      ++index;
      return cls;
    }
  }
  return nullptr;
}

const char* ContextItemName(void* ctx)
{
  auto* s = static_cast<AVFormatContext*>(ctx);
  if (s->iformat) return s->iformat->name;
  if (s->oformat) return s->oformat->name;
  return "NULL";
}

AVClassCategory ContextCategory(void* ctx)
{
  return static_cast<AVFormatContext*>(ctx)->iformat ? AV_CLASS_CATEGORY_DEMUXER : AV_CLASS_CATEGORY_MUXER;
}

void* ContextChildNext(void* obj, void* prev)
{
  auto* s = static_cast<AVFormatContext*>(obj);
  if (!prev && s->priv_data &&
      ((s->iformat && s->iformat->priv_class) || (s->oformat && s->oformat->priv_class)))
    return s->priv_data;
  if (s->pb && s->pb->av_class && prev != s->pb) return s->pb;
  return nullptr;
}

// The state word keeps the phase in its high 16 bits (0: output formats,
// 1: input formats, 2: done) and the next index in its low 16 bits.
const AVClass* ContextChildClassIterate(void** iter)
{
  uintptr_t state = reinterpret_cast<uintptr_t>(*iter);
  uintptr_t phase = state >> 16;
  uintptr_t index = state & 0xFFFF;
  const AVClass* cls = nullptr;
  {
    std::lock_guard lock(GFormatsLock);
    if (phase == 0) {
      cls = NextPrivateClass(GOutputFormats, index);
      if (!cls) phase = 1, index = 0;
    }
    if (phase == 1 && !cls) {
      cls = NextPrivateClass(GInputFormats, index);
      if (!cls) phase = 2, index = 0;
    }
  }
  // This runs inside the libraries, so a list too long for the state word
  // ends the walk instead of raising.
  if (index > 0xFFFF) phase = 2, index = 0, cls = nullptr;
  *iter = reinterpret_cast<void*>(phase << 16 | index);
  return cls;
}

const AVOption kContextOptions[] = {
  {"use_wallclock_as_timestamps", "use wallclock as timestamps",
   offsetof(AVFormatContext, use_wallclock_as_timestamps), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1,
   AV_OPT_FLAG_DECODING_PARAM, nullptr},
  {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Its options become the library's own format-context table once the
// library is bound (GetCustomFormatContextClass).
AVClass GContextClass = {
  .class_name = "CustomFormatContext",
  .item_name = ContextItemName,
  .option = kContextOptions,
  .version = LIBAVUTIL_VERSION_INT,
  .log_level_offset_offset = 0,
  .parent_log_context_offset = 0,
  .category = AV_CLASS_CATEGORY_MUXER,
  .get_category = ContextCategory,
  .query_ranges = nullptr,
  .child_next = ContextChildNext,
  .child_class_iterate = ContextChildClassIterate,
};

} // namespace

int RegisterInputFormat(const AVInputFormat* Format) { return Register(GInputFormats, Format); }
int RegisterOutputFormat(const AVOutputFormat* Format) { return Register(GOutputFormats, Format); }
const AVInputFormat* FindInputFormat(const char* Name) { return Find(GInputFormats, Name); }
const AVOutputFormat* FindOutputFormat(const char* Name) { return Find(GOutputFormats, Name); }
// A context of a pack format takes every option that a context of the
// library's own formats takes ("rtbufsize", "probesize", "dump_separator",
// ...); the library's table holds use_wallclock_as_timestamps too. Setting
// the defaults of a bare class would leave the dump's separator unset. The
// table is written only when it changes (the library was loaded anew).
const AVClass* GetCustomFormatContextClass()
{
  const AVOption* options = kContextOptions;
  if (avformat_get_class)
    if (const AVClass* library = avformat_get_class(); library && library->option) options = library->option;
  if (GContextClass.option != options) GContextClass.option = options;
  return &GContextClass;
}

void QxFormatRegistry_Finalize()
{
  std::lock_guard lock(GFormatsLock);
  delete GInputFormats;
  GInputFormats = nullptr;
  delete GOutputFormats;
  GOutputFormats = nullptr;
}

} // namespace Mediora
