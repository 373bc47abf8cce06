// libavutil, bound at run time: one procedure variable per entry point,
// named like the C function and nil until the library is bound.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/bprint.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/eval.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/threadmessage.h>
#include <libavutil/time.h>
#include <libavutil/timecode.h>
#include <libavutil/timestamp.h>
#include <libavutil/tx.h>
}

namespace Mediora {

// In binding order. The newer entry points that this library version lacks
// are either functions of the pack (QxFFmpegCompat.h: the container FIFO,
// av_dict_iterate, the frame side-data arrays,
// av_mastering_display_metadata_alloc_size, av_stereo3d_view_name,
// av_ts_make_time_string2) or not offered at all (IAMF, array options,
// alpha modes, the stereo 3D primary eye), so they have no variable here.
#define AVUTIL_ENTRY_POINTS(X) \
  X(avutil_configuration) X(avutil_license) X(avutil_version) X(av_version_info) X(av_asprintf) \
  X(av_bprint_chars) X(av_bprint_clear) X(av_bprint_finalize) X(av_bprint_init) X(av_bprintf) \
  X(av_buffer_allocz) X(av_buffer_create) X(av_buffer_default_free) X(av_buffer_is_writable) \
  X(av_buffer_ref) X(av_buffer_replace) X(av_buffer_unref) X(av_calloc) X(av_channel_description) \
  X(av_channel_layout_check) X(av_channel_layout_compare) X(av_channel_layout_copy) \
  X(av_channel_layout_default) X(av_channel_layout_describe) X(av_channel_layout_describe_bprint) \
  X(av_channel_layout_from_mask) X(av_channel_layout_from_string) \
  X(av_channel_layout_index_from_channel) X(av_channel_layout_standard) X(av_channel_layout_uninit) \
  X(av_channel_name) X(av_chroma_location_name) X(av_color_range_name) X(av_color_space_name) \
  X(av_compare_ts) X(av_content_light_metadata_alloc) X(av_cpu_force_count) X(av_cpu_max_align) \
  X(av_default_item_name) X(av_dict_copy) X(av_dict_count) X(av_dict_free) X(av_dict_get) \
  X(av_dict_get_string) X(av_dict_parse_string) X(av_dict_set) X(av_dict_set_int) \
  X(av_display_matrix_flip) X(av_display_rotation_get) X(av_display_rotation_set) \
  X(av_dynarray_add_nofree) X(av_expr_eval) X(av_expr_free) X(av_expr_parse) X(av_fast_malloc) \
  X(av_fifo_alloc2) X(av_fifo_can_read) X(av_fifo_can_write) X(av_fifo_drain2) X(av_fifo_freep2) \
  X(av_fifo_grow2) X(av_fifo_peek) X(av_fifo_read) X(av_fifo_write) X(av_find_best_pix_fmt_of_2) \
  X(av_find_nearest_q_idx) X(av_force_cpu_flags) X(av_frame_apply_cropping) X(av_frame_alloc) \
  X(av_frame_clone) X(av_frame_copy_props) X(av_frame_free) X(av_frame_get_buffer) \
  X(av_frame_get_side_data) X(av_frame_make_writable) X(av_frame_move_ref) X(av_frame_ref) \
  X(av_frame_remove_side_data) X(av_frame_unref) X(av_free) X(av_freep) X(av_gcd) \
  X(av_get_bits_per_pixel) X(av_get_bytes_per_sample) X(av_get_cpu_flags) \
  X(av_get_known_color_name) X(av_get_media_type_string) X(av_get_packed_sample_fmt) \
  X(av_get_picture_type_char) X(av_get_pix_fmt) X(av_get_pix_fmt_name) X(av_get_sample_fmt) \
  X(av_get_sample_fmt_name) X(av_get_sample_fmt_string) X(av_get_token) X(av_gettime) \
  X(av_gettime_relative) X(av_hwdevice_ctx_create) X(av_hwdevice_ctx_create_derived) \
  X(av_hwdevice_find_type_by_name) X(av_hwdevice_iterate_types) X(av_hwframe_ctx_alloc) \
  X(av_hwframe_ctx_init) X(av_hwframe_get_buffer) X(av_hwframe_transfer_data) \
  X(av_hwdevice_get_type_name) X(av_image_alloc) X(av_image_copy) X(av_image_copy_to_buffer) \
  X(av_image_fill_arrays) X(av_image_fill_linesizes) X(av_image_get_buffer_size) X(av_log) \
  X(av_log_default_callback) X(av_log_get_flags) X(av_log_get_level) X(av_log_format_line) \
  X(av_log_once) X(av_log_set_callback) X(av_log_set_flags) X(av_log_set_level) X(av_malloc) \
  X(av_malloc_array) X(av_mallocz) X(av_match_name) X(av_max_alloc) X(av_memdup) X(av_mul_q) \
  X(av_opt_child_class_iterate) X(av_opt_eval_flags) X(av_opt_eval_int) X(av_opt_find) \
  X(av_opt_free) X(av_opt_get) X(av_opt_get_double) X(av_opt_get_int) X(av_opt_get_key_value) \
  X(av_opt_is_set_to_default_by_name) X(av_opt_next) X(av_opt_serialize) X(av_opt_set) \
  X(av_opt_set_bin) X(av_opt_set_defaults) X(av_opt_set_dict) X(av_opt_set_dict2) X(av_opt_set_int) \
  X(av_opt_set_from_string) X(av_opt_show2) X(av_parse_color) X(av_parse_cpu_caps) \
  X(av_parse_ratio) X(av_parse_time) X(av_parse_video_rate) X(av_parse_video_size) \
  X(av_pix_fmt_desc_get) X(av_pix_fmt_desc_get_id) X(av_pix_fmt_desc_next) X(av_realloc) \
  X(av_realloc_array) X(av_realloc_f) X(av_reallocp_array) X(av_reduce) X(av_rescale) \
  X(av_rescale_delta) X(av_rescale_q) X(av_rescale_q_rnd) X(av_sample_fmt_is_planar) \
  X(av_samples_copy) X(av_samples_get_buffer_size) X(av_spherical_projection_name) \
  X(av_spherical_tile_bounds) X(av_stereo3d_type_name) X(av_strcasecmp) X(av_strdup) X(av_strerror) \
  X(av_stristr) X(av_strlcat) X(av_strlcatf) X(av_strlcpy) X(av_strndup) X(av_strstart) \
  X(av_strtod) X(av_strtok) X(av_timecode_make_smpte_tc_string2) X(av_tx_init) X(av_tx_uninit) \
  X(av_usleep) X(av_utf8_decode) X(av_thread_message_queue_alloc) X(av_thread_message_queue_free) \
  X(av_thread_message_queue_recv) X(av_thread_message_queue_send) \
  X(av_thread_message_queue_set_err_recv) X(av_thread_message_queue_set_err_send) \
  /* used by the pack beyond the names above */ \
  X(av_log_format_line2) X(av_int_list_length_for_size) X(av_frame_new_side_data) \
  X(av_frame_new_side_data_from_buf) X(av_frame_side_data_name) X(av_frame_copy) \
  X(av_frame_is_writable) X(av_buffer_alloc) X(av_samples_alloc) X(av_samples_set_silence) \
  X(av_samples_fill_arrays) X(av_log2) X(av_d2q) X(av_mastering_display_metadata_alloc) \
  X(av_pix_fmt_count_planes) X(av_image_check_size) X(av_color_primaries_name) \
  X(av_color_transfer_name)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// For av_free this gives an inline variable of type void (*)(void*), initially null. The decltype
// is not evaluated, so naming ::av_free takes the signature from the C header without making the
// program link against libavutil. Being inline, the variable is one object shared by each source
// file that includes this header, so a bind done in one place is seen in the others. The null is a
// constant initialiser, set before dynamic initialisers run, so it cannot overwrite an address
// bound during start-up. The signature comes from the headers at build time while the address is
// found by name, so the loaded library must match these headers.
#define AVUTIL_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
// The variables sit in Bound because the global namespace already has functions of the same names.
// After "using namespace Mediora::Bound" inside Mediora, an unqualified av_rescale(...) finds the
// variable before the global function and calls through the pointer, so it must not run before the
// bind or after the reset. Writing ::av_rescale would bypass the variable and need the library at
// link time. Inline header functions such as av_cmp_q are compiled into the caller and need no
// entry. A new X(name) in the list is declared here and also bound and cleared in the .cpp; a name
// listed twice is a redefinition and does not compile.
AVUTIL_ENTRY_POINTS(AVUTIL_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef AVUTIL_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

// Binds every entry point in order; a missing one raises
// "Load function %s@%s error: %s" and leaves those bound so far set.
void AVUtilFixupStubs(const std::string& LibName, uintptr_t Handle);
// Sets every entry point to nil.
void AVUtilUnfixStubs();

} // namespace Mediora
