// libavfilter, bound at run time: one procedure variable per entry point,
// named like the C function and nil until the library is bound.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace Mediora {

// In binding order. Of the newer entry points that this library version
// lacks, the buffer sink's colour and side-data getters are functions of the
// pack (QxFFmpegCompat.h); the sink's alpha mode, the source's status and
// graph segments are not offered (graphs are parsed with
// avfilter_graph_parse2), so they have no variable here.
#define AVFILTER_ENTRY_POINTS(X) \
  X(avfilter_configuration) X(avfilter_license) X(avfilter_version) X(av_buffersink_get_ch_layout) \
  X(av_buffersink_get_channels) X(av_buffersink_get_format) X(av_buffersink_get_frame_flags) \
  X(av_buffersink_get_h) X(av_buffersink_get_hw_frames_ctx) X(av_buffersink_get_sample_rate) \
  X(av_buffersink_get_type) X(av_buffersink_get_w) X(av_buffersink_set_frame_size) \
  X(av_buffersrc_add_frame) X(av_buffersrc_add_frame_flags) X(av_buffersrc_close) \
  X(av_buffersrc_get_nb_failed_requests) X(av_buffersrc_parameters_alloc) \
  X(av_buffersrc_parameters_set) X(av_filter_iterate) X(avfilter_filter_pad_count) \
  X(avfilter_get_by_name) X(avfilter_get_class) X(avfilter_graph_alloc) \
  X(avfilter_graph_alloc_filter) X(avfilter_graph_config) X(avfilter_graph_create_filter) \
  X(avfilter_graph_free) X(avfilter_graph_parse2) X(avfilter_graph_parse_ptr) \
  X(avfilter_graph_queue_command) X(avfilter_graph_request_oldest) X(avfilter_graph_send_command) \
  X(avfilter_graph_set_auto_convert) X(avfilter_init_dict) X(avfilter_init_str) \
  X(avfilter_inout_alloc) X(avfilter_inout_free) X(avfilter_link) X(avfilter_pad_get_name) \
  X(avfilter_pad_get_type) \
  /* used by the pack beyond the names above */ \
  X(av_buffersink_get_time_base) X(av_buffersink_get_frame_rate) \
  X(av_buffersink_get_sample_aspect_ratio) X(av_buffersink_get_frame) X(av_buffersrc_write_frame) \
  X(avfilter_graph_get_filter) X(avfilter_graph_dump) X(avfilter_process_command)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define AVFILTER_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
AVFILTER_ENTRY_POINTS(AVFILTER_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef AVFILTER_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void AVFilterFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void AVFilterUnfixStubs();

} // namespace Mediora
