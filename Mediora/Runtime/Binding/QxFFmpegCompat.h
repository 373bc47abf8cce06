// Newer FFmpeg entry points that the pack calls but the FFmpeg 5.1
// libraries lack, built from what 5.1 offers, under the newer names and
// signatures so that callers keep them. Including this header also brings
// every FFmpeg binding unit.
//
// Not provided, since 5.1 has nothing to build them on (callers report the
// missing library feature instead): stream groups, IAMF, array options,
// alpha modes (av_alpha_mode_name, av_buffersink_get_alpha_mode), the
// stereo 3D primary eye, av_buffersrc_get_status and graph segments.
//
// All of these need the binding of the libraries they mention.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVDeviceStubs.h"
#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"

namespace Mediora {

// ---- Dictionaries ----

// The entry after prev (the first for nil), nil after the last.
const AVDictionaryEntry* av_dict_iterate(const AVDictionary* m, const AVDictionaryEntry* prev);

// ---- Container FIFO: a queue of frames or packets over AVFifo ----

struct AVContainerFifo;

// av_container_fifo_write: reference the object instead of moving it.
inline constexpr unsigned AV_CONTAINER_FIFO_FLAG_REF = 1u << 0;

AVContainerFifo* av_container_fifo_alloc_avframe(unsigned flags);
AVContainerFifo* av_container_fifo_alloc_avpacket(unsigned flags);
void av_container_fifo_free(AVContainerFifo** cf);
// Moves (or, with AV_CONTAINER_FIFO_FLAG_REF, references) obj into the
// queue; obj is left blank after a move. On failure obj is unchanged.
int av_container_fifo_write(AVContainerFifo* cf, void* obj, unsigned flags);
// Moves the oldest object into obj (which must be blank); AVERROR(EAGAIN)
// when the queue is empty.
int av_container_fifo_read(AVContainerFifo* cf, void* obj, unsigned flags);
// The object at offset from the oldest, still owned by the queue;
// AVERROR(EINVAL) when there is none.
int av_container_fifo_peek(AVContainerFifo* cf, void** pobj, size_t offset);
// Drops the nb_elems oldest objects (at most as many as are queued).
void av_container_fifo_drain(AVContainerFifo* cf, size_t nb_elems);
size_t av_container_fifo_can_read(const AVContainerFifo* cf);

// ---- Frame side-data arrays (an array of entries and its count) ----

enum AVSideDataProps : unsigned {
  AV_SIDE_DATA_PROP_GLOBAL = 1u << 0,            // describes the stream, not one frame
  AV_SIDE_DATA_PROP_MULTI = 1u << 1,             // may occur more than once
  AV_SIDE_DATA_PROP_SIZE_DEPENDENT = 1u << 2,    // invalid after a size change
  AV_SIDE_DATA_PROP_COLOR_DEPENDENT = 1u << 3,   // invalid after a colour change
  AV_SIDE_DATA_PROP_CHANNEL_DEPENDENT = 1u << 4, // invalid after a layout change
};

struct AVSideDataDescriptor {
  const char* name;
  unsigned props;
};

// Remove existing entries of the type first.
inline constexpr unsigned AV_FRAME_SIDE_DATA_FLAG_UNIQUE = 1u << 0;
// Replace an existing entry of a type that may occur once.
inline constexpr unsigned AV_FRAME_SIDE_DATA_FLAG_REPLACE = 1u << 1;

// The descriptor of a side-data type, nil for an unknown type.
const AVSideDataDescriptor* av_frame_side_data_desc(enum AVFrameSideDataType type);
// Adds a new reference to src; a type that may occur once and is present
// gives AVERROR(EEXIST) unless AV_FRAME_SIDE_DATA_FLAG_REPLACE is set.
int av_frame_side_data_clone(AVFrameSideData*** sd, int* nb_sd, const AVFrameSideData* src, unsigned flags);
// The first entry of the type, nil when there is none.
const AVFrameSideData* av_frame_side_data_get_c(const AVFrameSideData* const* sd, const int nb_sd,
                                                enum AVFrameSideDataType type);
// Removes every entry of the type.
void av_frame_side_data_remove(AVFrameSideData*** sd, int* nb_sd, enum AVFrameSideDataType type);
// Frees every entry and the array; *nb_sd becomes 0.
void av_frame_side_data_free(AVFrameSideData*** sd, int* nb_sd);

// ---- Packet side-data arrays (AVStream.side_data in 5.1) ----

// The entry of the type, nil when there is none.
const AVPacketSideData* av_packet_side_data_get(const AVPacketSideData* sd, int nb_sd,
                                                enum AVPacketSideDataType type);
// Adds data (allocated with av_malloc; owned by the array on success) as
// the entry of the type, replacing an existing one; nil on failure, when
// data stays the caller's.
AVPacketSideData* av_packet_side_data_add(AVPacketSideData** sd, int* nb_sd, enum AVPacketSideDataType type,
                                          void* data, size_t size, int flags);
// Adds a zeroed-padding buffer of size bytes as the entry of the type.
AVPacketSideData* av_packet_side_data_new(AVPacketSideData** psd, int* pnb_sd, enum AVPacketSideDataType type,
                                          size_t size, int flags);
// Copies a stream-global packet side-data entry into a frame side-data
// array as its frame counterpart; types without one are skipped (0).
int av_packet_side_data_to_frame(AVFrameSideData*** psd, int* pnb_sd, const AVPacketSideData* src,
                                 unsigned int flags);
// What newer encoders copy from the frames' side data into their coded side
// data, and so into the stream: each stream-global kind found in sd that the
// stream lacks is added to the stream's side data.
int stream_side_data_from_frame(AVStream* st, const AVFrameSideData* const* sd, int nb_sd);

// ---- Codecs ----

enum AVCodecConfig {
  AV_CODEC_CONFIG_PIX_FORMAT,
  AV_CODEC_CONFIG_FRAME_RATE,
  AV_CODEC_CONFIG_SAMPLE_RATE,
  AV_CODEC_CONFIG_SAMPLE_FORMAT,
  AV_CODEC_CONFIG_CHANNEL_LAYOUT,
  AV_CODEC_CONFIG_COLOR_RANGE,
  AV_CODEC_CONFIG_COLOR_SPACE,
};

// The codec's list of supported values of one kind (nil: anything, as for
// colour ranges and spaces, which 5.1 codecs do not list) and its length.
// codec nil: the context's codec. AVERROR(EINVAL) for a kind of another
// media type, flags other than 0 or no codec.
int avcodec_get_supported_config(const AVCodecContext* avctx, const AVCodec* codec, enum AVCodecConfig config,
                                 unsigned flags, const void** out_configs, int* out_num_configs);

inline constexpr unsigned AV_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS = 1u << 0;
// avcodec_receive_frame; 5.1 decoders cannot be asked for synchronous
// output, so any flag gives AVERROR(ENOSYS).
int avcodec_receive_frame_flags(AVCodecContext* avctx, AVFrame* frame, unsigned flags);

// ---- Buffer sink ----

// 5.1 filter links negotiate neither colour properties nor side data: the
// sink reports them unspecified and empty.
enum AVColorSpace av_buffersink_get_colorspace(const AVFilterContext* ctx);
enum AVColorRange av_buffersink_get_color_range(const AVFilterContext* ctx);
const AVFrameSideData* const* av_buffersink_get_side_data(const AVFilterContext* ctx, int* nb_side_data);

// ---- Small helpers ----

// Allocates mastering display metadata and gives its size.
AVMasteringDisplayMetadata* av_mastering_display_metadata_alloc_size(size_t* size);
// "packed", "left" or "right"; "unknown" for other values.
const char* av_stereo3d_view_name(unsigned int view);
// ts in seconds of tb with six significant decimals and no trailing zeros
// (or "NOPTS"), written into buf of AV_TS_MAX_STRING_SIZE bytes.
char* av_ts_make_time_string2(char* buf, int64_t ts, AVRational tb);

} // namespace Mediora
