// libavformat, bound at run time: one procedure variable per entry point,
// named like the C function and nil until the library is bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Mediora/Platform/SysCore.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>

// Exported by libavformat for its own demuxers but absent from its public
// headers; pack-own demuxers need it to set their streams' time bases.
void avpriv_set_pts_info(AVStream* st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den);
}

namespace Mediora {

// In binding order. Stream groups, which this library version lacks, have
// no variable here.
#define AVFORMAT_ENTRY_POINTS(X) \
  X(avformat_configuration) X(avformat_license) X(avformat_version) X(av_codec_get_id) \
  X(av_codec_get_tag2) X(av_demuxer_iterate) X(av_disposition_to_string) X(av_dump_format) \
  X(av_filename_number_test) X(av_find_best_stream) X(av_find_input_format) \
  X(av_find_program_from_stream) X(av_guess_codec) X(av_guess_format) X(av_interleaved_write_frame) \
  X(av_muxer_iterate) X(av_new_program) X(av_pkt_dump_log2) X(av_program_add_stream_index) \
  X(av_read_frame) X(av_read_pause) X(av_read_play) X(av_sdp_create) X(av_seek_frame) \
  X(av_stream_get_class) X(av_stream_get_parser) X(av_write_trailer) X(avformat_alloc_context) \
  X(avformat_alloc_output_context2) X(avformat_close_input) X(avformat_find_stream_info) \
  X(avformat_free_context) X(avformat_get_class) X(avformat_match_stream_specifier) \
  X(avformat_network_deinit) X(avformat_network_init) X(avformat_new_stream) X(avformat_open_input) \
  X(avformat_query_codec) X(avformat_seek_file) X(avformat_write_header) X(avio_alloc_context) \
  X(avio_check) X(avio_close) X(avio_close_dyn_buf) X(avio_closep) X(avio_context_free) \
  X(avio_enum_protocols) X(avio_feof) X(avio_find_protocol_name) X(avio_flush) X(avio_open) \
  X(avio_open2) X(avio_open_dyn_buf) X(avio_printf) X(avio_protocol_get_class) X(avio_r8) \
  X(avio_read) X(avio_read_to_bprint) X(avio_seek) X(avio_size) X(avio_w8) X(avio_write) \
  X(avpriv_set_pts_info) \
  /* used by the pack beyond the names above */ \
  X(av_stream_get_side_data) X(av_stream_new_side_data) X(av_stream_add_side_data) \
  X(av_guess_frame_rate) X(av_guess_sample_aspect_ratio) X(av_format_inject_global_side_data) \
  X(avformat_transfer_internal_stream_timing_info) X(av_stream_get_codec_timebase)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define AVFORMAT_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
AVFORMAT_ENTRY_POINTS(AVFORMAT_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef AVFORMAT_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void AVFormatFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void AVFormatUnfixStubs();

// Formats Fmt with Args by the framework's rules and writes the text (no
// terminating zero) to s. avio_write must be bound.
void avio_printf_sarnik(AVIOContext* s, std::string_view Fmt, TVarRecs Args);

} // namespace Mediora
