// libavcodec, bound at run time: one procedure variable per entry point,
// named like the C function and nil until the library is bound.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

namespace Mediora {

// In binding order. The newer entry points that this library version lacks
// are functions of the pack (QxFFmpegCompat.h: the packet container FIFO,
// the packet side-data arrays, avcodec_get_supported_config,
// avcodec_receive_frame_flags), so they have no variable here.
#define AVCODEC_ENTRY_POINTS(X) \
  X(avcodec_configuration) X(avcodec_license) X(avcodec_version) X(av_bsf_alloc) X(av_bsf_flush) \
  X(av_bsf_free) X(av_bsf_get_by_name) X(av_bsf_get_class) X(av_bsf_init) X(av_bsf_iterate) \
  X(av_bsf_list_parse_str) X(av_bsf_receive_packet) X(av_bsf_send_packet) X(av_codec_is_decoder) \
  X(av_codec_is_encoder) X(av_codec_iterate) X(av_get_audio_frame_duration) \
  X(av_get_audio_frame_duration2) X(av_get_bits_per_sample) X(av_get_exact_bits_per_sample) \
  X(av_packet_alloc) X(av_packet_copy_props) X(av_packet_free) X(av_packet_get_side_data) \
  X(av_packet_make_refcounted) X(av_packet_move_ref) X(av_packet_new_side_data) X(av_packet_ref) \
  X(av_packet_rescale_ts) X(av_packet_unref) X(av_parser_close) X(av_parser_init) \
  X(avcodec_alloc_context3) X(avcodec_decode_subtitle2) X(avcodec_default_get_buffer2) \
  X(avcodec_descriptor_get) X(avcodec_descriptor_get_by_name) X(avcodec_descriptor_next) \
  X(avcodec_encode_subtitle) X(avcodec_find_decoder) X(avcodec_find_decoder_by_name) \
  X(avcodec_find_encoder) X(avcodec_find_encoder_by_name) X(avcodec_flush_buffers) \
  X(avcodec_free_context) X(avcodec_get_class) X(avcodec_get_hw_config) X(avcodec_get_name) \
  X(avcodec_is_open) X(avcodec_open2) X(avcodec_parameters_alloc) X(avcodec_parameters_copy) \
  X(avcodec_parameters_free) X(avcodec_parameters_from_context) X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame) X(avcodec_receive_packet) X(avcodec_send_frame) X(avcodec_send_packet) \
  X(avcodec_string) X(avsubtitle_free) X(av_init_packet) X(av_new_packet) X(av_shrink_packet) \
  /* used by the pack beyond the names above */ \
  X(av_packet_clone) X(av_packet_add_side_data) X(av_packet_side_data_name) X(avcodec_close) \
  X(av_get_profile_name) X(avcodec_profile_name) X(av_parser_parse2) \
  X(avcodec_find_best_pix_fmt_of_list)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define AVCODEC_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
AVCODEC_ENTRY_POINTS(AVCODEC_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef AVCODEC_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void AVCodecFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void AVCodecUnfixStubs();

} // namespace Mediora
