/*
 * Turns a task's command line into opened inputs, outputs and decoders. A per-task option table
 * says where each value goes: into a field of the task, into a per-file context, or to a handler
 * that converts the text and often feeds it back to the parser under another name.
 * ffmpeg_parse_options splits the arguments, then applies the global options, builds the complex
 * graphs and opens inputs, outputs and loopback decoders in that order, because maps, targets and
 * overwrite checks look at the inputs already opened. Per-stream values wait in specifier lists,
 * and the opt_match functions pick the last entry that fits a stream. After the files come the
 * graph bindings and the timestamp offsets, and the help printer walks the same table.
 */
#include "Mediora/Engine/FFmpegOpt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Engine/FFmpegDec.h"
#include "Mediora/Engine/FFmpegDemux.h"
#include "Mediora/Engine/FFmpegFilter.h"
#include "Mediora/Engine/FFmpegHW.h"
#include "Mediora/Engine/FFmpegMuxInit.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxOptCommon.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// The lists of alternative names end with a null entry because OptionNames walks them until it
// meets one; an array without it would be read past its end. They have static storage, so table
// rows can point at them for as long as any task exists.
constexpr const char* GAlt_codec[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
constexpr const char* GAlt_pre[] = {"apre", "vpre", "spre", nullptr};
constexpr const char* GAlt_frames[] = {"aframes", "vframes", "dframes", nullptr};
constexpr const char* GAlt_tag[] = {"atag", "vtag", "stag", nullptr};
constexpr const char* GAlt_qscale[] = {"q", nullptr};
constexpr const char* GAlt_filter[] = {"af", "vf", nullptr};
constexpr const char* GAlt_channel_layout[] = {"ch_layout", nullptr};

} // namespace

// ---- The table ---------------------------------------------------------------------------

void InitFFmpegOptions(TBaseFFmpeg* task)
{
  // The common options fill the front of the task's table, and the returned pointer is the first
  // free row, where the transcoder's own rows are then copied.
  TOptionDef* next = InitCommonOptions(task->FOptionDef);
  // Two kinds of target are mixed here. Rows with a task field hold its address, so the finished
  // table belongs to this one task and must not be copied to another. Rows marked OPT_FLAG_OFFSET
  // hold an offset into TOptionsContext, which option_target turns into an address for whichever
  // context is being filled. The array has a fixed bound, so a new row needs
  // TRANSCODER_OPTION_ROWS raised as well, or the initializer does not compile.
  const TOptionDef rows[TRANSCODER_OPTION_ROWS] = {
    OptionRow("f", OPT_TYPE_STRING, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::format), "force container format (auto-detected otherwise)", "fmt"),
    OptionRow("y", OPT_TYPE_BOOL, 0, &task->Ffile_overwrite, "overwrite output files", nullptr),
    OptionRow("n", OPT_TYPE_BOOL, 0, &task->Fno_file_overwrite, "never overwrite output files", nullptr),
    OptionRow("ignore_unknown", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fignore_unknown_streams, "Ignore unknown stream types", nullptr),
    OptionRow("copy_unknown", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fcopy_unknown_streams, "Copy unknown stream types", nullptr),
    OptionRow("recast_media", OPT_TYPE_BOOL, OPT_EXPERT, &task->Frecast_media, "allow recasting stream type in order to force a decoder of different media type", nullptr),
    OptionRow("c", OPT_TYPE_STRING, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON | OPT_DECODER, OPT_OFF(&TOptionsContext::codec_names), "select encoder/decoder ('copy' to copy stream without reencoding)", "codec", OptCanon("codec")),
    OptionRow("codec", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT | OPT_DECODER, OPT_OFF(&TOptionsContext::codec_names), "alias for -c (select encoder/decoder)", "codec", OptAlt(GAlt_codec)),
    OptionRow("pre", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT | OPT_HAS_ALT, OPT_OFF(&TOptionsContext::presets), "preset name", "preset", OptAlt(GAlt_pre)),
    OptionRow("map", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, opt_map, "set input stream mapping", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
    OptionRow("map_metadata", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT, OPT_OFF(&TOptionsContext::metadata_map), "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
    OptionRow("map_chapters", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OPT_OFF(&TOptionsContext::chapters_input_file), "set chapters mapping", "input_file_index"),
    OptionRow("t", OPT_TYPE_TIME, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::recording_time), "stop transcoding after specified duration", "duration"),
    OptionRow("to", OPT_TYPE_TIME, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::stop_time), "stop transcoding after specified time is reached", "time_stop"),
    OptionRow("fs", OPT_TYPE_INT64, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OPT_OFF(&TOptionsContext::limit_filesize), "set the limit file size in bytes", "limit_size"),
    OptionRow("ss", OPT_TYPE_TIME, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::start_time), "start transcoding at specified time", "time_off"),
    OptionRow("sseof", OPT_TYPE_TIME, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::start_time_eof), "set the start time offset relative to EOF", "time_off"),
    OptionRow("seek_timestamp", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::seek_timestamp), "enable/disable seeking by timestamp with -ss", nullptr),
    OptionRow("accurate_seek", OPT_TYPE_BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::accurate_seek), "enable/disable accurate seeking with -ss", nullptr),
    OptionRow("isync", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::input_sync_ref), "Indicate the input index for sync reference", "sync ref"),
    OptionRow("itsoffset", OPT_TYPE_TIME, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::input_ts_offset), "set the input ts offset", "time_off"),
    OptionRow("itsscale", OPT_TYPE_DOUBLE, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::ts_scale), "set the input ts scale", "scale"),
    OptionRow("timestamp", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, opt_recording_timestamp, "set the recording timestamp ('now' to set the current time)", "time"),
    OptionRow("metadata", OPT_TYPE_STRING, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT, OPT_OFF(&TOptionsContext::metadata), "add metadata", "key=value"),
    OptionRow("program", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT, OPT_OFF(&TOptionsContext::program_), "add program with specified streams", "title=string:st=number..."),
    OptionRow("stream_group", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT, OPT_OFF(&TOptionsContext::stream_groups), "add stream group with specified streams and group type-specific arguments", "id=number:st=number..."),
    OptionRow("dframes", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_data_frames, "set the number of data frames to output", "number", OptCanon("frames")),
    OptionRow("progress", OPT_FUNC_ARG | OPT_EXPERT, opt_progress, "write program-readable progress information", "url"),
    OptionRow("dump", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fdo_pkt_dump, "dump each input packet", nullptr),
    OptionRow("hex", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fdo_hex_dump, "when dumping packets, also dump the payload", nullptr),
    OptionRow("re", OPT_TYPE_BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::rate_emu), "read input at native frame rate; equivalent to -readrate 1", ""),
    OptionRow("readrate", OPT_TYPE_FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::readrate), "read input at specified rate", "speed"),
    OptionRow("readrate_initial_burst", OPT_TYPE_DOUBLE, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::readrate_initial_burst), "The initial amount of input to burst read before imposing any readrate", "seconds"),
    OptionRow("readrate_catchup", OPT_TYPE_FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::readrate_catchup), "Temporary readrate used to catch up if an input lags behind the specified readrate", "speed"),
    OptionRow("target", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, opt_target, "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes \"pal-\", \"ntsc-\" or \"film-\")", "type"),
    OptionRow("frame_drop_threshold", OPT_TYPE_FLOAT, OPT_EXPERT, &task->Fframe_drop_threshold, "frame drop threshold", ""),
    OptionRow("copyts", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fcopy_ts, "copy timestamps", nullptr),
    OptionRow("start_at_zero", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fstart_at_zero, "shift input timestamps to start at 0 when using copyts", nullptr),
    OptionRow("copytb", OPT_TYPE_INT, OPT_EXPERT, &task->Fcopy_tb, "copy input stream time base when stream copying", "mode"),
    OptionRow("shortest", OPT_TYPE_BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OPT_OFF(&TOptionsContext::shortest), "finish encoding within shortest input", nullptr),
    OptionRow("shortest_buf_duration", OPT_TYPE_FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OPT_OFF(&TOptionsContext::shortest_buf_duration), "maximum buffering duration (in seconds) for the -shortest option", nullptr),
    OptionRow("bitexact", OPT_TYPE_BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::bitexact), "bitexact mode", nullptr),
    OptionRow("dts_delta_threshold", OPT_TYPE_FLOAT, OPT_EXPERT, &task->Fdts_delta_threshold, "timestamp discontinuity delta threshold", "threshold"),
    OptionRow("dts_error_threshold", OPT_TYPE_FLOAT, OPT_EXPERT, &task->Fdts_error_threshold, "timestamp error delta threshold", "threshold"),
    OptionRow("xerror", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fexit_on_error, "exit on error", "error"),
    OptionRow("abort_on", OPT_FUNC_ARG | OPT_EXPERT, opt_abort_on, "abort on the specified condition flags", "flags"),
    OptionRow("copyinkf", OPT_TYPE_BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::copy_initial_nonkeyframes), "copy initial non-keyframes", nullptr),
    OptionRow("copypriorss", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::copy_prior_start), "copy or discard frames before start time", nullptr),
    OptionRow("frames", OPT_TYPE_INT64, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT | OPT_HAS_ALT, OPT_OFF(&TOptionsContext::max_frames), "set the number of frames to output", "number", OptAlt(GAlt_frames)),
    OptionRow("tag", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT, OPT_OFF(&TOptionsContext::codec_tags), "force codec tag/fourcc", "fourcc/tag", OptAlt(GAlt_tag)),
    OptionRow("q", OPT_TYPE_DOUBLE, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT | OPT_HAS_CANON, OPT_OFF(&TOptionsContext::qscale), "use fixed quality scale (VBR)", "q", OptCanon("qscale")),
    OptionRow("qscale", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_ALT, opt_qscale, "use fixed quality scale (VBR)", "q", OptAlt(GAlt_qscale)),
    OptionRow("profile", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, opt_profile, "set profile", "profile"),
    OptionRow("filter", OPT_TYPE_STRING, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT | OPT_HAS_ALT, OPT_OFF(&TOptionsContext::filters), "apply specified filters to audio/video", "filter_graph", OptAlt(GAlt_filter)),
    OptionRow("filter_threads", OPT_FUNC_ARG | OPT_EXPERT, opt_filter_threads, "number of non-complex filter threads", nullptr),
    OptionRow("filter_buffered_frames", OPT_TYPE_INT, OPT_EXPERT, &task->Ffilter_buffered_frames, "maximum number of buffered frames in a filter graph", nullptr),
    OptionRow("reinit_filter", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::reinit_filters), "reinit filtergraph on input parameter changes", ""),
    OptionRow("drop_changed", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::drop_changed), "drop frame instead of reiniting filtergraph on input parameter changes", ""),
    OptionRow("filter_complex", OPT_FUNC_ARG | OPT_EXPERT, opt_filter_complex, "create a complex filtergraph", "graph_description"),
    OptionRow("filter_complex_threads", OPT_TYPE_INT, OPT_EXPERT, &task->Ffilter_complex_nbthreads, "number of threads for -filter_complex", nullptr),
    OptionRow("lavfi", OPT_FUNC_ARG | OPT_EXPERT, opt_filter_complex, "create a complex filtergraph", "graph_description"),
    OptionRow("auto_conversion_filters", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fauto_conversion_filters, "enable automatic conversion filters globally", nullptr),
    OptionRow("stats", OPT_TYPE_BOOL, 0, &task->Fprint_stats, "print progress report during encoding", nullptr),
    OptionRow("stats_period", OPT_FUNC_ARG | OPT_EXPERT, opt_stats_period, "set the period at which ffmpeg updates stats and -progress output", "time"),
    OptionRow("attach", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, opt_attach, "add an attachment to the output file", "filename"),
    OptionRow("dump_attachment", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_INPUT, OPT_OFF(&TOptionsContext::dump_attachment), "extract an attachment into a file", "filename"),
    OptionRow("stream_loop", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::loop), "set number of times input stream shall be looped", "loop count"),
    OptionRow("debug_ts", OPT_TYPE_BOOL, OPT_EXPERT, &task->Fdebug_ts, "print timestamp debugging info", nullptr),
    OptionRow("max_error_rate", OPT_TYPE_FLOAT, OPT_EXPERT, &task->Fmax_error_rate, "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an error instead of success.", "maximum error rate"),
    OptionRow("discard", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::discard), "discard", ""),
    OptionRow("disposition", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::disposition), "disposition", ""),
    OptionRow("thread_queue_size", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::thread_queue_size), "set the maximum number of queued packets from the demuxer", nullptr),
    OptionRow("find_stream_info", OPT_TYPE_BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OPT_OFF(&TOptionsContext::find_stream_info), "read and decode the streams to fill missing information with heuristics", nullptr),
    OptionRow("bits_per_raw_sample", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::bits_per_raw_sample), "set the number of bits per raw sample", "number"),
    OptionRow("stats_enc_pre", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::enc_stats_pre), "write encoding stats before encoding", nullptr),
    OptionRow("stats_enc_post", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::enc_stats_post), "write encoding stats after encoding", nullptr),
    OptionRow("stats_mux_pre", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::mux_stats), "write packets stats before muxing", nullptr),
    OptionRow("stats_enc_pre_fmt", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::enc_stats_pre_fmt), "format of the stats written with -stats_enc_pre", nullptr),
    OptionRow("stats_enc_post_fmt", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::enc_stats_post_fmt), "format of the stats written with -stats_enc_post", nullptr),
    OptionRow("stats_mux_pre_fmt", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::mux_stats_fmt), "format of the stats written with -stats_mux_pre", nullptr),
    OptionRow("vframes", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_video_frames, "set the number of video frames to output", "number", OptCanon("frames")),
    OptionRow("r", OPT_TYPE_STRING, OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::frame_rates), "override input framerate/convert to given output framerate (Hz value, fraction or abbreviation)", "rate"),
    OptionRow("fpsmax", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::max_frame_rates), "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
    OptionRow("s", OPT_TYPE_STRING, OPT_VIDEO | OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::frame_sizes), "set frame size (WxH or abbreviation)", "size"),
    OptionRow("aspect", OPT_TYPE_STRING, OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::frame_aspect_ratios), "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
    OptionRow("pix_fmt", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::frame_pix_fmts), "set pixel format", "format"),
    OptionRow("display_rotation", OPT_TYPE_DOUBLE, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::display_rotations), "set pure counter-clockwise rotation in degrees for stream(s)", "angle"),
    OptionRow("display_hflip", OPT_TYPE_BOOL, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::display_hflips), "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)", nullptr),
    OptionRow("display_vflip", OPT_TYPE_BOOL, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::display_vflips), "set display vertical flip for stream(s) (overrides any display rotation if it is not set)", nullptr),
    OptionRow("mastering_display", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::mastering_displays), "set SMPTE2084 mastering display color volume info", nullptr),
    OptionRow("content_light", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::content_lights), "set SMPTE2084 Max CLL and Max FALL values", nullptr),
    OptionRow("vn", OPT_TYPE_BOOL, OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::video_disable), "disable video", nullptr),
    OptionRow("rc_override", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::rc_overrides), "rate control override for specific intervals", "override"),
    OptionRow("vcodec", OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, opt_video_codec, "alias for -c:v (select encoder/decoder for video streams)", "codec", OptCanon("codec")),
    OptionRow("timecode", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, opt_timecode, "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
    OptionRow("pass", OPT_TYPE_INT, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::pass), "select the pass number (1 to 3)", "n"),
    OptionRow("passlogfile", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::passlogfiles), "select two pass log file name prefix", "prefix"),
    OptionRow("vstats", OPT_EXPERT | OPT_VIDEO, opt_vstats, "dump video coding statistics to file", nullptr),
    OptionRow("vstats_file", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO, opt_vstats_file, "dump video coding statistics to file", "file"),
    OptionRow("vstats_version", OPT_TYPE_INT, OPT_EXPERT | OPT_VIDEO, &task->Fvstats_version, "Version of the vstats format to use.", nullptr),
    OptionRow("vf", OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_video_filters, "alias for -filter:v (apply filters to video streams)", "filter_graph", OptCanon("filter")),
    OptionRow("intra_matrix", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::intra_matrices), "specify intra matrix coeffs", "matrix"),
    OptionRow("inter_matrix", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::inter_matrices), "specify inter matrix coeffs", "matrix"),
    OptionRow("chroma_intra_matrix", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::chroma_intra_matrices), "specify intra matrix coeffs", "matrix"),
    OptionRow("vtag", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, opt_old2new, "force video tag/fourcc", "fourcc/tag", OptCanon("tag")),
    OptionRow("fps_mode", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::fps_mode), "set framerate mode for matching video streams", nullptr),
    OptionRow("force_fps", OPT_TYPE_BOOL, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::force_fps), "force the selected framerate, disable the best supported framerate selection", nullptr),
    OptionRow("streamid", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, opt_streamid, "set the value of an outfile streamid", "streamIndex:value"),
    OptionRow("force_key_frames", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::forced_key_frames), "force key frames at specified timestamps", "timestamps"),
    OptionRow("b", OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, opt_bitrate, "video bitrate (please use -b:v)", "bitrate"),
    OptionRow("hwaccel", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::hwaccels), "use HW accelerated decoding", "hwaccel name"),
    OptionRow("hwaccel_device", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::hwaccel_devices), "select a device for HW acceleration", "devicename"),
    OptionRow("hwaccel_output_format", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::hwaccel_output_formats), "select output format used with HW accelerated decoding", "format"),
    OptionRow("hwaccels", OPT_EXIT | OPT_EXPERT, show_hwaccels, "show available HW acceleration methods", nullptr),
    OptionRow("autorotate", OPT_TYPE_BOOL, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::autorotate), "automatically insert correct rotate filters", nullptr),
    OptionRow("autoscale", OPT_TYPE_BOOL, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::autoscale), "automatically insert a scale filter at the end of the filter graph", nullptr),
    OptionRow("apply_cropping", OPT_TYPE_STRING, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::apply_cropping), "select the cropping to apply", nullptr),
    OptionRow("fix_sub_duration_heartbeat", OPT_TYPE_BOOL, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::fix_sub_duration_heartbeat), "set this video output stream to be a heartbeat stream for fix_sub_duration, according to which subtitles should be split at random access points", nullptr),
    OptionRow("aframes", OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_audio_frames, "set the number of audio frames to output", "number", OptCanon("frames")),
    OptionRow("aq", OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, opt_audio_qscale, "set audio quality (codec-specific)", "quality"),
    OptionRow("ar", OPT_TYPE_INT, OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::audio_sample_rate), "set audio sampling rate (in Hz)", "rate"),
    OptionRow("ac", OPT_TYPE_INT, OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::audio_channels), "set number of audio channels", "channels"),
    OptionRow("an", OPT_TYPE_BOOL, OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::audio_disable), "disable audio", nullptr),
    OptionRow("acodec", OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, opt_audio_codec, "alias for -c:a (select encoder/decoder for audio streams)", "codec", OptCanon("codec")),
    OptionRow("ab", OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, opt_bitrate, "alias for -b:a (select bitrate for audio streams)", "bitrate"),
    OptionRow("apad", OPT_TYPE_STRING, OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::apad), "audio pad", ""),
    OptionRow("atag", OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_old2new, "force audio tag/fourcc", "fourcc/tag", OptCanon("tag")),
    OptionRow("sample_fmt", OPT_TYPE_STRING, OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::sample_fmts), "set sample format", "format"),
    OptionRow("channel_layout", OPT_TYPE_STRING, OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT, OPT_OFF(&TOptionsContext::audio_ch_layouts), "set channel layout", "layout", OptAlt(GAlt_channel_layout)),
    OptionRow("ch_layout", OPT_TYPE_STRING, OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, OPT_OFF(&TOptionsContext::audio_ch_layouts), "set channel layout", "layout", OptCanon("channel_layout")),
    OptionRow("af", OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_audio_filters, "alias for -filter:a (apply filters to audio streams)", "filter_graph", OptCanon("filter")),
    OptionRow("guess_layout_max", OPT_TYPE_INT, OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::guess_layout_max), "set the maximum number of channels to try to guess the channel layout", nullptr),
    OptionRow("sn", OPT_TYPE_BOOL, OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::subtitle_disable), "disable subtitle", nullptr),
    OptionRow("scodec", OPT_FUNC_ARG | OPT_SUBTITLE | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, opt_subtitle_codec, "alias for -c:s (select encoder/decoder for subtitle streams)", "codec", OptCanon("codec")),
    OptionRow("stag", OPT_FUNC_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_old2new, "force subtitle tag/fourcc", "fourcc/tag", OptCanon("tag")),
    OptionRow("fix_sub_duration", OPT_TYPE_BOOL, OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::fix_sub_duration), "fix subtitles duration", nullptr),
    OptionRow("canvas_size", OPT_TYPE_STRING, OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT, OPT_OFF(&TOptionsContext::canvas_sizes), "set canvas size (WxH or abbreviation)", "size"),
    OptionRow("muxdelay", OPT_TYPE_FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OPT_OFF(&TOptionsContext::mux_max_delay), "set the maximum demux-decode delay", "seconds"),
    OptionRow("muxpreload", OPT_TYPE_FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OPT_OFF(&TOptionsContext::mux_preload), "set the initial demux-decode delay", "seconds"),
    OptionRow("sdp_file", OPT_FUNC_ARG | OPT_EXPERT | OPT_OUTPUT, opt_sdp_file, "specify a file in which to print sdp information", "file"),
    OptionRow("time_base", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::time_bases), "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio"),
    OptionRow("enc_time_base", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::enc_time_bases), "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base", "ratio"),
    OptionRow("bsf", OPT_TYPE_STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::bitstream_filters), "A comma-separated list of bitstream filters", "bitstream_filters"),
    OptionRow("apre", OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_preset, "set the audio options to the indicated preset", "preset", OptCanon("pre")),
    OptionRow("vpre", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_preset, "set the video options to the indicated preset", "preset", OptCanon("pre")),
    OptionRow("spre", OPT_FUNC_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_preset, "set the subtitle options to the indicated preset", "preset", OptCanon("pre")),
    OptionRow("fpre", OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_preset, "set options from indicated preset file", "filename", OptCanon("pre")),
    OptionRow("max_muxing_queue_size", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::max_muxing_queue_size), "maximum number of packets that can be buffered while waiting for all streams to initialize", "packets"),
    OptionRow("muxing_queue_data_threshold", OPT_TYPE_INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::muxing_queue_data_threshold), "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),
    OptionRow("dcodec", OPT_FUNC_ARG | OPT_EXPERT | OPT_DATA | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, opt_data_codec, "alias for -c:d (select encoder/decoder for data streams)", "codec", OptCanon("codec")),
    OptionRow("dn", OPT_TYPE_BOOL, OPT_DATA | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::data_disable), "disable data", nullptr),
    OptionRow("qsv_device", OPT_FUNC_ARG | OPT_EXPERT, opt_qsv_device, "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device"),
    OptionRow("init_hw_device", OPT_FUNC_ARG | OPT_EXPERT, opt_init_hw_device, "initialise hardware device", "args"),
    OptionRow("filter_hw_device", OPT_FUNC_ARG | OPT_EXPERT, opt_filter_hw_device, "set hardware device used when filtering", "device"),
    OptionRow("top", OPT_TYPE_INT, OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT, OPT_OFF(&TOptionsContext::top_field_first), "top=1/bottom=0/auto=-1 field first", ""),
    OptionRow("absf", OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_old2new, "deprecated", "audio bitstream_filters", OptCanon("bsf")),
    OptionRow("vbsf", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON, opt_old2new, "deprecated", "video bitstream_filters", OptCanon("bsf")),
    OptionRow("adrift_threshold", OPT_TYPE_FLOAT, OPT_EXPERT, &task->Faudio_drift_threshold, "audio drift threshold", "threshold"),
    OptionRow("vaapi_device", OPT_FUNC_ARG | OPT_EXPERT, opt_vaapi_device, "set VAAPI hardware device (DRM path or X11 display name)", "device"),
    OptionRow("VideoHookBitsPixel", OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO, opt_video_hook_bits_pixel, "specifies the number of adjacent color bits on each plane needed to define a pixel. one of (8, 15[555, BI_RGB], 16[565, BI_BITFIELDS], 24, 32), default to 32", "bpp"),
    OptionRow("memory", OPT_TYPE_INT64, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OPT_OFF(&TOptionsContext::memory_access), "memory access via stream object", "integer value of stream object"),
  };
  // The extra 1 is the empty row that ends the table. Loops such as the one in uninit_options stop
  // at its null name, so it needs room like the others.
  static_assert(COMMON_OPTION_ROWS + TRANSCODER_OPTION_ROWS + 1 <= MAX_OPTION_ROWS, "the table must fit the task");
  // The copy leaves next just behind the last row, which is where the empty end row has to go.
  for (const TOptionDef& row : rows) *next++ = row;
  *next = TOptionDef{};
}

// ---- Contexts ------------------------------------------------------------------------------

void init_options(TBaseFFmpeg* task, TOptionsContext* o)
{
  *o = TOptionsContext{};
  // INT64_MAX stands for no limit in the stop time, the duration and the file size, so that later
  // comparisons need no separate flag for an option that was not given.
  o->stop_time = INT64_MAX;
  o->recording_time = INT64_MAX;
  o->limit_filesize = INT64_MAX;
  // AV_NOPTS_VALUE marks a seek position that was not given, which differs from an explicit
  // position of 0. Code that adds the value up must test for it first, as SeekStart does.
  o->start_time = AV_NOPTS_VALUE;
  o->start_time_eof = AV_NOPTS_VALUE;
  // INT_MAX is a value no real input index reaches, so an omitted chapter mapping can be told from
  // a given one, including a mapping to input 0.
  o->chapters_input_file = INT_MAX;
  o->mux_max_delay = 0.7f;
  o->shortest_buf_duration = 10.0f;
  o->accurate_seek = 1;
  o->thread_queue_size = 0;
  // With -1 the file follows no other input, and apply_sync_offsets passes over it. Zero would not
  // do as a default, since it names the first input.
  o->input_sync_ref = -1;
  o->find_stream_info = 1;
  o->av_class = get_options_context_class();
  // TaskOf finds the task through this field, so a context that has not been through here or
  // InitGlobalContext cannot be handed to the option handlers.
  o->Owner = task;
  o->show_help_default = show_transcoder_help;
}

namespace {

// Frees the entries of one specifier list. The flag texts must be true just for string lists: the
// value field u holds an owned pointer in those, and a plain number in the others, which must not
// be freed as if it were an address.
void FreeList(TSpecifierOptList* sol, bool texts)
{
  for (int i = 0; i < sol->nb_opt; i++) {
    // Taken by reference so that av_freep clears the pointer in the entry itself and not in a
    // copy.
    TSpecifierOpt& e = sol->opt[i];
    av_freep(&e.specifier);
    stream_specifier_uninit(&e.stream_spec);
    if (texts) av_freep(&e.u.str);
  }
  // Pointer and count are cleared together. A second visit through an alias row then loops zero
  // times and frees null, which av_freep accepts.
  av_freep(&sol->opt);
  sol->nb_opt = 0;
}

} // namespace

// Empties a file context by walking the option table, so the task's table must already be built
// and still be unchanged. Fields that handlers fill directly, with no offset row of their own, are
// released by hand after the loop. A new handler that stores owned memory in the context needs a
// matching release here.
void uninit_options(TBaseFFmpeg* task, TOptionsContext* o)
{
  // Aliases share their canonical row's field; the first visit empties it,
  // so later visits find nothing left to free.
  for (const TOptionDef* po = task->FOptionDef; po->name; po++) {
    // Rows without an offset point at a handler or at a field of the task itself. Freeing through
    // them would destroy task settings that must outlive this context.
    if (!(po->flags & OPT_FLAG_OFFSET)) continue;
    // Resolves the row's offset against this particular context. For a list row the target is the
    // list record, and for a plain string row it is the address of the pointer, which is what
    // av_freep expects.
    void* dst = option_target(o, po);
    if (po->flags & OPT_FLAG_SPEC)
      FreeList(static_cast<TSpecifierOptList*>(dst), po->type_ == OPT_TYPE_STRING);
    else if (po->type_ == OPT_TYPE_STRING)
      av_freep(dst);
  }
  // Maps come from opt_map. Only the label is owned by an entry; the null label of an ordinary
  // stream map is harmless to av_freep.
  for (int i = 0; i < o->nb_stream_maps; i++) av_freep(&o->stream_maps[i].linklabel);
  av_freep(&o->stream_maps);
  o->nb_stream_maps = 0;
  // Attachment names are copies made by AppendCopy, so each one is freed before the array that
  // holds them.
  for (int i = 0; i < o->nb_attachments; i++) av_freep(&o->attachments[i]);
  av_freep(&o->attachments);
  o->nb_attachments = 0;
  // Filled by opt_streamid. The call also sets the pointer to null, so a later release finds
  // nothing.
  av_dict_free(&o->streamid);
  uninit_opts(o);
}

// ---- Handlers --------------------------------------------------------------------------------

namespace {

// Moves p behind the prefix when the text starts with it and leaves p alone otherwise, so that
// callers can try several prefixes in a row. With p at "pal-dvd" and the prefix "pal-", p ends at
// "dvd" and the result is true.
bool SkipPrefix(const char*& p, const char* prefix)
{
  // The length also limits the comparison, so whatever follows the prefix does not matter. The
  // test is case-sensitive.
  size_t n = std::strlen(prefix);
  if (std::strncmp(p, prefix, n) != 0) return false;
  p += n;
  return true;
}

// Recovers the task from the untyped context a handler receives. It works for file contexts and
// for the global one, because both begin with TDefaultOptions; a cast from void* adjusts no
// address, so that base has to stay first.
TBaseFFmpeg* TaskOf(void* optctx)
{
  // The dynamic_cast gives null when the owner is some other kind of object, and the assertion
  // below then stops the handler before it writes into the wrong record.
  auto* task = dynamic_cast<TBaseFFmpeg*>(static_cast<TDefaultOptions*>(optctx)->Owner);
  MEDIORA_ASSERT(task);
  return task;
}

// Valid only in handlers whose rows are marked OPT_PERFILE. A global option is parsed with a
// TGlobalOptionsContext, and this cast would silently read that as the wrong type.
TOptionsContext* FileContext(void* optctx) { return static_cast<TOptionsContext*>(optctx); }

// Sends the argument through the parser again under another name, so an alias gets the same checks
// and storage as the option it stands for. For example -acodec aac becomes codec:a with aac and
// lands in the codec_names list. The new name must not lead back to the calling handler, or the
// two would call each other without end.
int Rename(void* optctx, const char* newname, const char* arg)
{
  return parse_option(optctx, newname, arg, TaskOf(optctx)->FOptionDef);
}

// Replaces an owned string field. The last value given wins, and null as the old value is fine
// because av_free accepts it.
int ReplaceText(char*& field, const char* arg)
{
  // The copy is made before the old text is freed. If memory runs out the field keeps its earlier
  // value, and the call still works when arg points into the old text.
  char* copy = av_strdup(arg);
  if (!copy) return AVERROR(ENOMEM);
  av_free(field);
  field = copy;
  return 0;
}

// Appends a copy of text to a library-allocated array of owned texts.
int AppendCopy(char**& array, int& count, const char* text)
{
  // Duplicated before the array grows, so that running out of memory here leaves the array and its
  // count as they were.
  char* copy = av_strdup(text);
  if (!copy) return AVERROR(ENOMEM);
  int ret = GROW_ARRAY(array, count);
  if (ret < 0) {
    // The copy has no owner yet when growing fails, so it has to be freed here.
    av_free(copy);
    return ret;
  }
  // GROW_ARRAY has already raised the count, so the new slot is the last one.
  array[count - 1] = copy;
  return 0;
}

// Stores a codec option in the option group directly, without asking the libraries whether the key
// exists. A key given again replaces the earlier value.
int SetCodecOption(void* optctx, const char* key, const char* arg)
{
  TOptionsContext* o = FileContext(optctx);
  // A group is attached by open_files before it parses. The scratch context used for splitting the
  // command line has none set in this code, so this must not be reached from there.
  MEDIORA_ASSERT(o->g);
  int ret = av_dict_set(&o->g->codec_opts, key, arg, 0);
  // Callers test for negative results and pass the rest on as success, so any non-negative result
  // is reduced to 0.
  return ret < 0 ? ret : 0;
}

} // namespace

// The number is kept as text and is not checked here, so a malformed value is not reported at this
// point.
int opt_filter_threads(void* optctx, const char*, const char* arg)
{
  return ReplaceText(TaskOf(optctx)->Ffilter_nbthreads, arg);
}

namespace {

// Gives the libraries a name to print in front of messages about this small option class.
const char* AbortOnItemName(void*) { return "abort_on"; }

// The first row is the flags option itself, and the two constants are the names it accepts. They
// are tied to it by the shared unit "flags". Their values are separate bits, so
// "empty_output+empty_output_stream" evaluates to 1 | 2 = 3; a further constant would need the
// next free bit, 4. The row with a null name ends the list.
const AVOption GAbortOnOptions[] = {
  {"abort_on", "set abort on flags", 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, double(INT64_MIN), double(INT64_MAX), 0, "flags"},
  {"empty_output", "abort on empty output", 0, AV_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, 0, "flags"},
  {"empty_output_stream", "abort on empty output stream", 0, AV_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, 0, "flags"},
  {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The library finds the option rows through this record, and the version tells it which layout the
// record was compiled with.
const AVClass GAbortOnClass = {"", &AbortOnItemName, GAbortOnOptions, LIBAVUTIL_VERSION_INT};

} // namespace

// Lets the library's flag parser read the text instead of splitting it by hand.
int opt_abort_on(void* optctx, const char*, const char* arg)
{
  // av_opt_eval_flags wants an object whose first member is a pointer to its AVClass. The address
  // of this local pointer serves as such an object, so no real one has to be built.
  const AVClass* pclass = &GAbortOnClass;
  return av_opt_eval_flags(&pclass, &GAbortOnOptions[0], arg, &TaskOf(optctx)->Fabort_on_flags);
}

// Sets how often statistics and progress are reported, in microseconds. The task keeps its earlier
// period when the text cannot be read or is not positive.
int opt_stats_period(void* optctx, const char*, const char* arg)
{
  int64_t us = 0;
  // The last argument, 1, asks for a duration rather than a date, so "0.5" gives 500000.
  // opt_recording_timestamp passes 0 to the same function because it wants a point in time.
  int ret = av_parse_time(&us, arg, 1);
  if (ret < 0) return ret;
  // Zero and negative durations parse without an error, so they have to be refused separately.
  if (us <= 0) {
    CMD_LOG(optctx, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
    return AVERROR(EINVAL);
  }
  TaskOf(optctx)->Fstats_period = us;
  CMD_LOG(optctx, AV_LOG_INFO, "ffmpeg stats and -progress period set to %s.\n", arg);
  return 0;
}

// Only collects the description. The graphs are created in CreateComplexGraphs once all global
// options have been applied, so options written after -filter_complex still count. The option may
// be repeated, and each use adds one graph.
int opt_filter_complex(void* optctx, const char*, const char* arg)
{
  // The context here is the global one, unlike in the per-file handlers. Calling this with a file
  // context would write past that record, which is what NeedsGlobalContext prevents for presets.
  auto* go = static_cast<TGlobalOptionsContext*>(optctx);
  return AppendCopy(go->filtergraphs, go->nb_filtergraphs, arg);
}

// Opens the progress target at once, so a bad URL fails during parsing and not after the work has
// started. The new target is opened before the old one is closed, and a failure therefore leaves
// the earlier target in use.
int opt_progress(void* optctx, const char*, const char* arg)
{
  TBaseFFmpeg* task = TaskOf(optctx);
  // The file convention of "-" for standard output is translated to the pipe protocol, because the
  // I/O layer would otherwise take it for a file name.
  if (std::strcmp(arg, "-") == 0) arg = "pipe:";
  // The task's write time-out bounds the open; the stamp goes back to idle
  // afterwards so that it cannot cut short a later, unrelated write.
  task->FLastWrite = av_gettime_relative();
  // The task's write callback is handed over with the open and stays attached to the context, so
  // later writes to this target can be interrupted in the same way.
  AVIOContext* avio = nullptr;
  int ret = avio_open2(&avio, arg, AVIO_FLAG_WRITE, &task->FWriteCallback, nullptr);
  // Reset before the result is looked at, so that a failed open does not leave the time-out
  // running either.
  task->FLastWrite = IO_IDLE;
  if (ret < 0) {
    // The URL passes through MaskArgument before it is logged, since it may contain credentials.
    CMD_LOG(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", MaskArgument("-progress", arg).c_str(),
            print_error(ret).c_str());
    return ret;
  }
  // Given twice, the later target replaces the earlier one.
  if (task->Fprogress_avio) avio_closep(&task->Fprogress_avio);
  task->Fprogress_avio = avio;
  return 0;
}

// Hands the file name to the scheduler, which is the object that keeps it; the task stores nothing
// here.
int opt_sdp_file(void* optctx, const char* opt, const char* arg)
{
  TBaseFFmpeg* task = TaskOf(optctx);
  // The scheduler exists before the command line is parsed; a context
  // without one is not a task's.
  if (!task->Fsch) {
    CMD_LOG(optctx, AV_LOG_ERROR, "Option '%s' needs the task's scheduler.\n", opt);
    return AVERROR(EINVAL);
  }
  return sch_sdp_filename(task->Fsch, arg);
}

// Stores a private copy of the name, so the caller's text may be temporary. opt_vstats relies on
// this when it passes a buffer from its own stack.
int opt_vstats_file(void* optctx, const char*, const char* arg)
{
  return ReplaceText(TaskOf(optctx)->Fvstats_filename, arg);
}

// The form without an argument: it makes up a file name from the local time of day and then acts
// like -vstats_file. At 14:05:09 the name is vstats_140509.log.
int opt_vstats(void* optctx, const char* opt, const char*)
{
  time_t now = time(nullptr);
  struct tm local{};
  // localtime_r fills a record owned by the caller. The plain localtime uses one buffer for the
  // whole process, which another thread could overwrite between the call and the formatting.
  localtime_r(&now, &local);
  // The name takes 7 + 6 + 4 = 17 characters plus the end mark, so 32 bytes leave room.
  char name[32];
  snprintf(name, sizeof name, "vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
  return opt_vstats_file(optctx, opt, name);
}

// Builds a device description and creates the device right away, so a missing device is reported
// while the options are parsed. For the argument 1 the text is
// "qsv=__qsv_device:hw_any,child_device=1", where the part after the equals sign names the device
// and the rest are its settings.
int opt_qsv_device(void* optctx, const char*, const char* arg)
{
  char* spec = av_asprintf("qsv=__qsv_device:hw_any,child_device=%s", arg);
  if (!spec) return AVERROR(ENOMEM);
  int ret = hw_device_init_from_string(TaskOf(optctx), spec, nullptr);
  // Freed before the result is returned, whether or not the device could be created.
  av_free(spec);
  return ret;
}

// Shorthand for -init_hw_device with the type vaapi: the argument is appended after the colon and
// no device name is given.
int opt_vaapi_device(void* optctx, const char*, const char* arg)
{
  char* spec = av_asprintf("vaapi:%s", arg);
  if (!spec) return AVERROR(ENOMEM);
  int ret = hw_device_init_from_string(TaskOf(optctx), spec, nullptr);
  av_free(spec);
  return ret;
}

// Creates a hardware device from a description, or prints the known device types when the argument
// is exactly "list".
int opt_init_hw_device(void* optctx, const char*, const char* arg)
{
  TBaseFFmpeg* task = TaskOf(optctx);
  if (std::strcmp(arg, "list") == 0) {
    QxLogger()->Log(task, llInfo, "Supported hardware device types:");
    // The iterator starts from AV_HWDEVICE_TYPE_NONE and returns the same value when there are no
    // more types, so it serves as both the start and the end mark.
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
         t = av_hwdevice_iterate_types(t))
      QxLogger()->Log(task, llInfo, Format("%s", {av_hwdevice_get_type_name(t)}));
    // This code stops the parse like an error but is a wanted end; ffmpeg_parse_options returns it
    // without printing a failure message.
    return AVERROR_EXIT;
  }
  return hw_device_init_from_string(task, arg, nullptr);
}

// Looks up an existing device by its name and creates nothing, so the device must have been
// initialised before this option is applied.
int opt_filter_hw_device(void* optctx, const char*, const char* arg)
{
  TBaseFFmpeg* task = TaskOf(optctx);
  // One field holds the device for all filters, so a second choice is refused instead of replacing
  // the first in silence.
  if (task->Ffilter_hw_device) {
    QxLogger()->Log(task, llError, "Only one filter device can be used.");
    return AVERROR(EINVAL);
  }
  task->Ffilter_hw_device = hw_device_get_by_name(task, arg);
  // A failed lookup has stored null in the field, which is the same state as no device chosen.
  if (!task->Ffilter_hw_device) {
    QxLogger()->Log(task, llError, Format("Invalid filter device %s.", {arg}));
    return AVERROR(EINVAL);
  }
  return 0;
}

// Collects all names into one text and logs it in a single call, so messages of other threads
// cannot fall between the lines. It returns 0 where the list branch of opt_init_hw_device returns
// AVERROR_EXIT; its table row carries OPT_EXIT instead.
int show_hwaccels(void*, const char*, const char*)
{
  std::string text = "Hardware acceleration methods:\n";
  for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
       t = av_hwdevice_iterate_types(t))
    text += std::string(av_hwdevice_get_type_name(t)) + "\n";
  QxLogger()->Log(text);
  return 0;
}

// Reads a whole decimal number and passes it to the task's setter. Failures are turned into
// exceptions inside and into an error code at the edge, because the option parser works with
// codes.
int opt_video_hook_bits_pixel(void* optctx, const char*, const char* arg)
{
  try {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    long v = std::strtol(arg, &end, 10);
    // The four tests refuse text without digits, trailing characters, overflow of long, and
    // numbers that fit long but not int. "32" passes, while "32a", "0x20" and an empty argument
    // fail.
    if (end == arg || *end || errno || v < INT_MIN || v > INT_MAX)
      throw EConvertError(Format("'%s' is not a valid integer value", {arg}));
    TaskOf(optctx)->SetVideoHookBitsPixel(static_cast<int>(v));
    return 0;
  } catch (const std::exception& e) {
    // This also catches a refusal thrown by the setter, so its message reaches the log in the same
    // form as a malformed number.
    std::string msg = std::string(e.what()) + "\n";
    CMD_LOG(optctx, AV_LOG_ERROR, "%s", msg.c_str());
    return AVERROR(EINVAL);
  }
}

// These one-line aliases ignore the name they were called under and rename to a fixed one whose
// last letter limits the value to one media type. SetTarget can therefore call them directly with
// any name. The general row keeps its specifier list, so -vcodec and -c:v end up in the same list
// and the later one wins.
int opt_video_codec(void* optctx, const char*, const char* arg) { return Rename(optctx, "codec:v", arg); }
int opt_audio_codec(void* optctx, const char*, const char* arg) { return Rename(optctx, "codec:a", arg); }
int opt_subtitle_codec(void* optctx, const char*, const char* arg) { return Rename(optctx, "codec:s", arg); }
int opt_data_codec(void* optctx, const char*, const char* arg) { return Rename(optctx, "codec:d", arg); }
int opt_video_frames(void* optctx, const char*, const char* arg) { return Rename(optctx, "frames:v", arg); }
int opt_audio_frames(void* optctx, const char*, const char* arg) { return Rename(optctx, "frames:a", arg); }
int opt_data_frames(void* optctx, const char*, const char* arg) { return Rename(optctx, "frames:d", arg); }
int opt_video_filters(void* optctx, const char*, const char* arg) { return Rename(optctx, "filter:v", arg); }
int opt_audio_filters(void* optctx, const char*, const char* arg) { return Rename(optctx, "filter:a", arg); }
// The audio quality goes to the "q" option for audio streams, the same storage that -q:a uses.
int opt_audio_qscale(void* optctx, const char*, const char* arg) { return Rename(optctx, "q:a", arg); }

// Works for any old name whose first letter is the media type and whose remainder is the present
// option name. Rows that use it must follow that pattern: "absf" becomes "bsf:a" and "stag"
// becomes "tag:s".
int opt_old2new(void* optctx, const char* opt, const char* arg)
{
  // "vtag" becomes "tag:v".
  std::string name = std::string(opt + 1) + ":" + opt[0];
  return Rename(optctx, name.c_str(), arg);
}

// Translates the long name to "q" while keeping the stream specifier. Without a specifier the
// value is applied to video and a warning says so.
int opt_qscale(void* optctx, const char* opt, const char* arg)
{
  if (std::strcmp(opt, "qscale") == 0) {
    QxLogger()->Log(TaskOf(optctx), llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return Rename(optctx, "q:v", arg);
  }
  // The offset 6 is the length of "qscale", so what remains is the specifier with its colon:
  // "qscale:a" gives "q" + ":a" = "q:a".
  std::string name = std::string("q") + (opt + 6);
  return Rename(optctx, name.c_str(), arg);
}

// Bit rates are options of the codec libraries, so they are stored in the group's codec options
// and not in a field of the context. "ab" becomes "b:a", and a bare "b" is taken as video with a
// warning.
int opt_bitrate(void* optctx, const char* opt, const char* arg)
{
  if (std::strcmp(opt, "ab") == 0) return SetCodecOption(optctx, "b:a", arg);
  if (std::strcmp(opt, "b") == 0) {
    QxLogger()->Log(TaskOf(optctx), llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    return SetCodecOption(optctx, "b:v", arg);
  }
  // Names that already carry a specifier, such as "b:a" or "b:v:0", are stored unchanged.
  return SetCodecOption(optctx, opt, arg);
}

// Follows the same pattern as opt_bitrate: a bare name means video and draws a warning, a name
// with a specifier is kept as it is.
int opt_profile(void* optctx, const char* opt, const char* arg)
{
  if (std::strcmp(opt, "profile") == 0) {
    QxLogger()->Log(TaskOf(optctx), llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous");
    return SetCodecOption(optctx, "profile:v", arg);
  }
  return SetCodecOption(optctx, opt, arg);
}

// Records the timecode in two places: as global metadata for the container, and as the codec
// option gop_timecode for encoders that write it into the stream. The second step is skipped when
// the first one fails.
int opt_timecode(void* optctx, const char*, const char* arg)
{
  char* tcr = av_asprintf("timecode=%s", arg);
  if (!tcr) return AVERROR(ENOMEM);
  // The specifier g addresses the metadata of the file as a whole. The text is copied or refused
  // during this call, so it can be freed straight afterwards.
  int ret = Rename(optctx, "metadata:g", tcr);
  av_free(tcr);
  if (ret < 0) return ret;
  return SetCodecOption(optctx, "gop_timecode", arg);
}

namespace {

// Adds a map entry and returns it, or null when memory runs out. The pointer is good only until
// the next append, because growing may move the array.
TStreamMap* AppendMap(TOptionsContext* o)
{
  if (GROW_ARRAY(o->stream_maps, o->nb_stream_maps) < 0) return nullptr;
  return &o->stream_maps[o->nb_stream_maps - 1];
}

// The list id means a group index only for this one kind of specifier. For other kinds it may hold
// something else, so the answer is -1, meaning no group was named.
int GroupIndex(const TStreamSpecifier& ss)
{
  return ss.stream_list == STREAM_LIST_GROUP_IDX ? static_cast<int>(ss.list_id) : -1;
}

// "[label]": a filter-graph output. When the label also reads completely
// as "index[:specifier]" of an opened input, the map names that input too.
int MapLinkLabel(TBaseFFmpeg* task, TOptionsContext* o, const char* map)
{
  // The entry joins the context before its label is known. If a later step fails it is already
  // part of the list, and uninit_options frees it with the rest.
  TStreamMap* m = AppendMap(o);
  if (!m) return AVERROR(ENOMEM);
  m->group_index = -1;
  // Skips the opening bracket. av_get_token then advances c, which is a separate variable so that
  // map still holds the full text for the message and for the number below.
  const char* c = map + 1;
  m->linklabel = av_get_token(&c, "]");
  if (!m->linklabel) {
    CMD_LOG(o, AV_LOG_ERROR, "Invalid output link label: %s.\n", map);
    return AVERROR(EINVAL);
  }

  char* endptr = nullptr;
  // For "[0:v]" the number is 0 and the rest is ":v]". A label such as "[out]" has no digits and
  // reads as 0 too; the checks on the remaining text are what keep it from being taken for an
  // input.
  long file_idx = std::strtol(map + 1, &endptr, 0);
  // No such input is not an error here: the entry simply stays a filter-graph label, to be matched
  // to a graph output later.
  if (file_idx < 0 || file_idx >= task->Fnb_input_files) return 0;
  const char* p = endptr;
  if (*p == ':') p++;
  TStreamSpecifier ss{};
  if (stream_specifier_parse(&ss, p, true, nullptr) >= 0) {
    const char* rest = ss.remainder ? ss.remainder : "";
    TViewSpecifier vs{};
    // The file fields are written only when everything up to the closing bracket was understood.
    // With other text left over, the entry keeps just its label.
    if (view_specifier_parse(rest, vs) == 0 && std::strcmp(rest, "]") == 0) {
      m->file_index = static_cast<int>(file_idx);
      m->stream_index = ss.idx;
      m->group_index = GroupIndex(ss);
      m->vs = vs;
    }
  }
  // Reached on success and on failure of the parse, since a specifier may own strings in either
  // case.
  stream_specifier_uninit(&ss);
  return 0;
}

// Handles a map that names an input. A positive map adds one entry for each matching stream, in
// the order of the input's streams; a negative one switches off matching entries made earlier.
// With a video stream 0 and audio streams 1 and 2, "0:a" adds entries for 1 and 2, and a following
// "-0:2" disables the second. The specifier belongs to opt_map, so this function may return early
// without freeing it.
int MapStreams(TBaseFFmpeg* task, TOptionsContext* o, const char* arg, const char* map, bool negative,
               TStreamSpecifier& ss)
{
  char* endptr = nullptr;
  long file_idx = std::strtol(map, &endptr, 0);
  // The inputs must already be open for this test to mean anything, which the order in
  // ProcessGroups provides. A negative number is refused here as well.
  if (file_idx < 0 || file_idx >= task->Fnb_input_files) {
    CMD_LOG(o, AV_LOG_ERROR, "Invalid input file index: %d.\n", static_cast<int>(file_idx));
    return AVERROR(EINVAL);
  }
  const char* p = endptr;
  // The colon is optional, so "0" alone gives an empty specifier, which takes the streams of the
  // whole file.
  if (*p == ':') p++;
  int ret = stream_specifier_parse(&ss, p, true, o);
  if (ret < 0) {
    CMD_LOG(o, AV_LOG_ERROR, "Invalid stream specifier: %s\n", p);
    return ret;
  }
  const char* rest = ss.remainder ? ss.remainder : "";
  TViewSpecifier vs{};
  // Moves rest behind a view selector if there is one, so that the test below sees just what
  // follows it.
  ret = view_specifier_parse(rest, vs);
  if (ret < 0) return ret;
  // A question mark is the one thing allowed after the specifier. Anything else is a typing error
  // that would otherwise be ignored.
  if (*rest && std::strcmp(rest, "?") != 0) {
    CMD_LOG(o, AV_LOG_ERROR, "Trailing garbage after stream specifier: %s\n", rest);
    return AVERROR(EINVAL);
  }
  // "0:s?" asks for subtitles if there are some: the map then counts as successful even without a
  // match.
  bool allow_unused = *rest == '?';

  TInputFile* f = task->Finput_files[file_idx];
  bool any = false;
  bool disabled = false;
  if (negative) {
    // A negative map counts as used as soon as an earlier map exists, even if it switches nothing
    // off. As the first map it has nothing to remove and is treated as unmatched.
    any = o->nb_stream_maps > 0;
    for (int i = 0; i < o->nb_stream_maps; i++) {
      TStreamMap& m = o->stream_maps[i];
      // Leaves alone the entries of other inputs and those made from a link label, and checks the
      // index against the stream count before it is used to read the array.
      if (m.file_index != file_idx || m.linklabel || m.stream_index < 0 ||
          m.stream_index >= static_cast<int>(f->ctx->nb_streams))
        continue;
      // The entry is only marked, not removed, so the positions of the others do not change.
      if (stream_specifier_match(&ss, f->ctx, f->ctx->streams[m.stream_index], nullptr) > 0) m.disabled = 1;
    }
  } else {
    for (int i = 0; i < f->nb_streams; i++) {
      if (stream_specifier_match(&ss, f->ctx, f->streams[i]->st, nullptr) <= 0) continue;
      // A stream the user discarded is not read from the input, so it cannot be mapped. It is
      // remembered separately, so the message below can say that the streams exist but are
      // disabled.
      if (f->streams[i]->user_set_discard == AVDISCARD_ALL) {
        disabled = true;
        continue;
      }
      // A new entry for each match. Earlier entries for the same stream stay, so mapping a stream
      // twice gives it two entries.
      TStreamMap* m = AppendMap(o);
      if (!m) return AVERROR(ENOMEM);
      m->file_index = static_cast<int>(file_idx);
      m->stream_index = i;
      m->group_index = GroupIndex(ss);
      m->vs = vs;
      any = true;
    }
  }
  if (any) return 0;
  if (allow_unused) {
    QxLogger()->Log(task, llVerbose, Format("Stream map '%s' matches no streams; ignoring.", {arg}));
    return 0;
  }
  // Both messages quote arg, the text as the user typed it, including a leading minus that map no
  // longer has.
  if (disabled)
    CMD_LOG(o, AV_LOG_FATAL,
            "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n", arg);
  else
    CMD_LOG(o, AV_LOG_FATAL, "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
            arg);
  return AVERROR(EINVAL);
}

} // namespace

// Splits off the leading minus and the link-label form, then leaves the rest to MapLinkLabel or
// MapStreams.
int opt_map(void* optctx, const char*, const char* arg)
{
  TOptionsContext* o = FileContext(optctx);
  TBaseFFmpeg* task = TaskOf(optctx);
  const char* map = arg;
  bool negative = *map == '-';
  if (negative) map++;
  if (map[0] == '[') return MapLinkLabel(task, o, map);
  // Owned here, so one release covers every way MapStreams can return.
  TStreamSpecifier ss{};
  int ret = MapStreams(task, o, arg, map, negative, ss);
  stream_specifier_uninit(&ss);
  return ret;
}

// Remembers a copy of the file name for the output. The attachment itself is not opened or checked
// at this point.
int opt_attach(void* optctx, const char*, const char* arg)
{
  TOptionsContext* o = FileContext(optctx);
  return AppendCopy(o->attachments, o->nb_attachments, arg);
}

// Turns the date into a creation_time metadata entry, so the old option and the metadata tag share
// one path. The warning is logged whether or not storing the tag succeeded.
int opt_recording_timestamp(void* optctx, const char* opt, const char* arg)
{
  int64_t us = 0;
  // The 0 asks for a date instead of a duration. The result counts microseconds since 1970, so it
  // is divided down to whole seconds below.
  int ret = av_parse_time(&us, arg, 0);
  if (ret < 0) return ret;
  // ISO 8601 in UTC with "Z": the one form the muxers' own date parser reads
  // back (a local time with a zone abbreviation is not understood and the
  // tag would be lost).
  const time_t t = static_cast<time_t>(std::llround(us / 1000000.0));
  struct tm tm{};
  // The UTC variant, because the text ends in Z; local fields here would shift the recorded time
  // by the zone offset.
  gmtime_r(&t, &tm);
  // A date with a four-digit year takes 20 characters, such as 2001-02-03T04:05:06Z, plus the end
  // mark.
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string text = std::string("creation_time=") + date;
  ret = Rename(optctx, "metadata", text.c_str());
  QxLogger()->Log(TaskOf(optctx), llWarning,
                  Format("%s is deprecated, set the 'creation_time' metadata tag instead.", {opt}));
  return ret;
}

// Splits "index:value" and stores both parts as text, so "0:33" gives the key "0" with the value
// "33". Whether they are numbers is not checked here.
int opt_streamid(void* optctx, const char* opt, const char* arg)
{
  TOptionsContext* o = FileContext(optctx);
  // The argument is constant, so the split is made in a local copy, where the colon can be
  // overwritten with an end mark.
  char idx_str[16];
  av_strlcpy(idx_str, arg, sizeof idx_str);
  char* p = std::strchr(idx_str, ':');
  if (!p) {
    CMD_LOG(optctx, AV_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
            opt);
    return AVERROR(EINVAL);
  }
  *p++ = '\0';
  // The dictionary copies both strings, which is needed because they point into the local buffer.
  // Naming the same index again replaces its value.
  int ret = av_dict_set(&o->streamid, idx_str, p, 0);
  return ret < 0 ? ret : 0;
}

namespace {

// The first three values index the frame_rates array in SetTarget, so their order must match it.
// NORM_UNKNOWN has no entry there and must not reach it.
enum TNorm { NORM_PAL, NORM_NTSC, NORM_FILM, NORM_UNKNOWN };

// The norm of the first video stream of the inputs opened so far whose time
// base reads as a PAL or NTSC rate.
TNorm NormFromInputs(TBaseFFmpeg* task)
{
  // Inputs are searched in the order they were opened, and the first recognisable stream decides,
  // even if later ones have another rate.
  for (int j = 0; j < task->Fnb_input_files; j++) {
    AVFormatContext* ctx = task->Finput_files[j]->ctx;
    for (unsigned i = 0; ctx && i < ctx->nb_streams; i++) {
      const AVStream* st = ctx->streams[i];
      // A numerator of zero or below marks a time base that is not set, and it would be the
      // divisor in the next step.
      if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0) continue;
      // The inverse of the time base in thousandths, rounded so that whole numbers can be
      // compared. 1/25 gives 25000, 1001/30000 gives 29970.03, rounded to 29970, and 1001/24000
      // gives 23976. A stream with a fine time base such as 1/90000 gives 90000000 and is passed
      // over.
      long long fr = std::llround(st->time_base.den * 1000.0 / st->time_base.num);
      if (fr == 25000) return NORM_PAL;
      // Film rate counts as NTSC here, so NORM_FILM comes only from an explicit "film-" prefix.
      if (fr == 29970 || fr == 23976) return NORM_NTSC;
    }
  }
  return NORM_UNKNOWN;
}

// Shortens the long lists of settings in SetTarget. Results are not passed on, so a false from
// SetTarget means an unknown target name and nothing else.
struct TTargetSetter {
  TOptionsContext* o;
  const TOptionDef* rows;
  // For options that have a row in the task's table; the value goes where that row points.
  void Row(const char* name, const char* value) { parse_option(o, name, value, rows); }
  // For options of the libraries. They gather in the context's def_opts, from where opt_target
  // copies them to the group.
  void Lib(const char* name, const char* value) { opt_default(o, name, value); }
};

// Applies the settings of one disc or tape format. The name must have lost its norm prefix
// already, and the norm must be one of the first three. For dvd with NORM_FILM this gives 720x480
// at 24000/1001 with a group length of 18, because everything that is not PAL shares the NTSC
// sizes. An unknown name returns false before any option has been changed.
bool SetTarget(TOptionsContext* o, const char* target, TNorm norm)
{
  // Exact fractions, since 29.97 and 23.976 are only rounded forms of these rates. The position in
  // the array is the value of the norm.
  static const char* const frame_rates[] = {"25", "30000/1001", "24000/1001"};
  const bool pal = norm == NORM_PAL;
  TTargetSetter set{o, TaskOf(o)->FOptionDef};
  if (std::strcmp(target, "vcd") == 0) {
    // The middle argument is unused by these handlers, so any name would do there. The calls add
    // to the codec list like an option from the command line.
    opt_video_codec(o, "c:v", "mpeg1video");
    opt_audio_codec(o, "c:a", "mp2");
    set.Row("f", "vcd");
    set.Row("s", pal ? "352x288" : "352x240");
    set.Row("r", frame_rates[norm]);
    // 15 frames at 25 per second last 0.6 seconds, and 18 frames at 30000/1001 also last about 0.6
    // seconds.
    set.Lib("g", pal ? "15" : "18");
    set.Lib("b:v", "1150000");
    set.Lib("maxrate:v", "1150000");
    set.Lib("minrate:v", "1150000");
    set.Lib("bufsize:v", "327680");
    set.Lib("b:a", "224000");
    set.Row("ar", "44100");
    set.Row("ac", "2");
    set.Lib("packetsize", "2324");
    set.Lib("muxrate", "1411200");
    // A fixed preload keeps the stream within the player buffer these discs assume.
    o->mux_preload = 0.44f;
  } else if (std::strcmp(target, "svcd") == 0) {
    opt_video_codec(o, "c:v", "mpeg2video");
    opt_audio_codec(o, "c:a", "mp2");
    set.Row("f", "svcd");
    set.Row("s", pal ? "480x576" : "480x480");
    set.Row("r", frame_rates[norm]);
    set.Row("pix_fmt", "yuv420p");
    set.Lib("g", pal ? "15" : "18");
    set.Lib("b:v", "2040000");
    set.Lib("maxrate:v", "2516000");
    set.Lib("minrate:v", "0");
    set.Lib("bufsize:v", "1835008");
    set.Lib("scan_offset", "1");
    set.Lib("b:a", "224000");
    set.Row("ar", "44100");
    set.Lib("packetsize", "2324");
  } else if (std::strcmp(target, "dvd") == 0) {
    opt_video_codec(o, "c:v", "mpeg2video");
    opt_audio_codec(o, "c:a", "ac3");
    set.Row("f", "dvd");
    set.Row("s", pal ? "720x576" : "720x480");
    set.Row("r", frame_rates[norm]);
    set.Row("pix_fmt", "yuv420p");
    set.Lib("g", pal ? "15" : "18");
    set.Lib("b:v", "6000000");
    set.Lib("maxrate:v", "9000000");
    set.Lib("minrate:v", "0");
    set.Lib("bufsize:v", "1835008");
    set.Lib("packetsize", "2048");
    set.Lib("muxrate", "10080000");
    set.Lib("b:a", "448000");
    set.Row("ar", "48000");
  } else if (std::strncmp(target, "dv", 2) == 0) {
    // Every remaining name that starts with "dv" arrives here, dv50 included. The test for "dvd"
    // has to stay in front of this one, or dvd would match the shorter prefix.
    set.Row("f", "dv");
    set.Row("s", pal ? "720x576" : "720x480");
    // dv50 uses yuv422p for either norm. Plain dv depends on it: yuv420p for PAL and yuv411p for
    // the others.
    set.Row("pix_fmt", std::strcmp(target, "dv50") == 0 ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    set.Row("r", frame_rates[norm]);
    set.Row("ar", "48000");
    set.Row("ac", "2");
  } else {
    return false;
  }
  return true;
}

} // namespace

// Finds the norm from the prefix or, without one, from the inputs, then applies the target's
// settings and fills the group with its library options. "pal-vcd" gives NORM_PAL and leaves "vcd"
// as the target name.
int opt_target(void* optctx, const char*, const char* arg)
{
  TOptionsContext* o = FileContext(optctx);
  TBaseFFmpeg* task = TaskOf(optctx);
  TNorm norm = NORM_UNKNOWN;
  if (SkipPrefix(arg, "pal-"))
    norm = NORM_PAL;
  else if (SkipPrefix(arg, "ntsc-"))
    norm = NORM_NTSC;
  else if (SkipPrefix(arg, "film-"))
    norm = NORM_FILM;
  else {
    // Guessing needs open inputs. This is an output option, and outputs are parsed after the
    // inputs have been opened.
    norm = NormFromInputs(task);
    if (norm != NORM_UNKNOWN)
      QxLogger()->Log(task, llInfo, Format("Assuming %s for target.", {norm == NORM_PAL ? "PAL" : "NTSC"}));
  }
  // Stops here because SetTarget would use the norm as an array index, and NORM_UNKNOWN lies
  // behind the last entry.
  if (norm == NORM_UNKNOWN) {
    CMD_LOG(o, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
    CMD_LOG(o, AV_LOG_FATAL, "Please prefix target with 'pal-', 'ntsc-' or 'film-',\n");
    CMD_LOG(o, AV_LOG_FATAL, "or set a framerate with '-r xxx'.\n");
    return AVERROR(EINVAL);
  }
  if (!SetTarget(o, arg, norm)) {
    CMD_LOG(o, AV_LOG_ERROR, "Unknown target: %s\n", arg);
    return AVERROR(EINVAL);
  }
  MEDIORA_ASSERT(o->g);
  // Entries already in the group keep their value, and the target fills only the gaps. A bit rate
  // that the group already holds under "b:v" is therefore not replaced by the one of the target.
  av_dict_copy(&o->g->codec_opts, o->def_opts.codec_opts, AV_DICT_DONT_OVERWRITE);
  av_dict_copy(&o->g->format_opts, o->def_opts.format_opts, AV_DICT_DONT_OVERWRITE);
  return 0;
}
namespace {

// A library option read from a preset goes straight into the group.
int opt_default_new(TOptionsContext* o, const char* key, const char* value)
{
  // The context's defaults are set aside, so that opt_default writes into empty dictionaries and
  // just the options from this call are copied to the group. Without the exchange, all defaults
  // gathered earlier would be copied too and would overwrite the group's own values.
  AVDictionary* codec_opts = o->def_opts.codec_opts;
  AVDictionary* format_opts = o->def_opts.format_opts;
  // Cleared so that the library call starts new dictionaries instead of adding to the ones saved
  // above.
  o->def_opts.codec_opts = nullptr;
  o->def_opts.format_opts = nullptr;
  int ret = opt_default(o, key, value);
  MEDIORA_ASSERT(o->g);
  // Copied with overwriting, unlike in opt_target: a line of a preset replaces a value the group
  // already holds.
  av_dict_copy(&o->g->codec_opts, o->def_opts.codec_opts, 0);
  av_dict_copy(&o->g->format_opts, o->def_opts.format_opts, 0);
  // The temporary dictionaries are freed before the saved ones are put back; in the other order
  // the saved ones would be destroyed. This also runs when opt_default failed.
  av_dict_free(&o->def_opts.codec_opts);
  av_dict_free(&o->def_opts.format_opts);
  o->def_opts.codec_opts = codec_opts;
  o->def_opts.format_opts = format_opts;
  return ret;
}

// Gives the handler for the four codec keys of a preset, or null for any other key. ReadPreset
// asks here before it looks at the option table.
TOptionFunc PresetCodecHandler(const char* key)
{
  if (std::strcmp(key, "acodec") == 0) return opt_audio_codec;
  if (std::strcmp(key, "vcodec") == 0) return opt_video_codec;
  if (std::strcmp(key, "scodec") == 0) return opt_subtitle_codec;
  if (std::strcmp(key, "dcodec") == 0) return opt_data_codec;
  return nullptr;
}

// A preset is applied to one file's context; a handler that collects into
// the global context (graph descriptions) would write past that record.
bool NeedsGlobalContext(const TOptionDef* po)
{
  // The type is tested first because func_arg is a valid member of u only in function rows. A key
  // without a row has a null name and gives false, so it can go on to the library options.
  // Comparing the handler and not the name covers both -filter_complex and -lavfi.
  return po->name && po->type_ == OPT_TYPE_FUNC && po->u.func_arg == opt_filter_complex;
}

// Applies a preset file line by line, each as key=value. Lines already applied stay in force when
// a later one fails.
int ReadPreset(TOptionsContext* o, FILE* f, const char* filename)
{
  char line[1000];
  while (std::fgets(line, sizeof line, f)) {
    // Lines that start with # are comments. Empty lines are recognised by their line ending, in
    // the Unix form or the Windows form.
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
    // Cuts at the first line-end character. Without one, as on a last line that is not terminated,
    // strcspn returns the length and the end mark is written over itself.
    line[std::strcspn(line, "\r\n")] = '\0';
    // Splits at the first equals sign, so a value may contain more of them: "x=a=b" gives the key
    // x and the value a=b.
    char* eq = std::strchr(line, '=');
    // Refuses a line without an equals sign, one with nothing before it and one with nothing after
    // it.
    if (!eq || eq == line || !eq[1]) {
      CMD_LOG(o, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename, line);
      return AVERROR(EINVAL);
    }
    std::string key(line, eq - line);
    const char* value = eq + 1;
    CMD_LOG(o, AV_LOG_DEBUG, "ffpreset[%s]: set '%s' = '%s'\n", filename, key.c_str(), value);
    int ret;
    // The order decides who gets a key: first the codec handlers, then the refusal of graph
    // descriptions, then the option table, and last the libraries. A key that a table row refuses
    // is still offered to the libraries.
    if (TOptionFunc codec = PresetCodecHandler(key.c_str()))
      ret = codec(o, key.c_str(), value);
    else if (NeedsGlobalContext(find_option(TaskOf(o)->FOptionDef, key.c_str())))
      ret = AVERROR(EINVAL);
    else if ((ret = parse_option(o, key.c_str(), value, TaskOf(o)->FOptionDef)) < 0)
      ret = opt_default_new(o, key.c_str(), value);
    // The cause is replaced by AVERROR(EINVAL), so callers cannot tell an unknown key from a bad
    // value; the log line names the text.
    if (ret < 0) {
      CMD_LOG(o, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n", filename, line,
              key.c_str(), value);
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

} // namespace

// Finds the preset file for the media type in the option's first letter and applies it to the same
// file context. A preset may itself contain a preset option, which leads back into this handler.
int opt_preset(void* optctx, const char* opt, const char* arg)
{
  TOptionsContext* o = FileContext(optctx);
  // Counts the presets being read at this moment. Levels 0, 1 and 2 may open a file, so three can
  // be nested, and a preset that names itself ends here instead of recursing without limit.
  if (o->depth > 2) {
    CMD_LOG(o, AV_LOG_ERROR, "too deep recursion\n");
    return AVERROR(EINVAL);
  }
  // The codec chosen so far for this type, or null. For -vpre the letter v finds a codec given as
  // -c:v or -vcodec, but only if it was parsed before the preset.
  const char* codec_name = opt_match_per_type_str(&o->codec_names, opt[0]);
  char filename[1000];
  // With -fpre the argument is the path of a file rather than the name of a preset, which the
  // fourth argument tells the search.
  FILE* f = get_preset_file(filename, sizeof filename, arg, opt[0] == 'f', codec_name);
  if (!f) {
    if (std::strncmp(arg, "libx264-lossless", std::strlen("libx264-lossless")) == 0)
      CMD_LOG(o, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
    else
      CMD_LOG(o, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
    return AVERROR(ENOENT);
  }
  o->depth++;
  int ret = ReadPreset(o, f, filename);
  // Taken back on failure as well, so that one bad preset does not use up the nesting allowance
  // for the next.
  o->depth--;
  std::fclose(f);
  return ret;
}

// ---- Per-stream values ------------------------------------------------------------------------

const char* opt_match_per_type_str(const TSpecifierOptList* sol, char mediatype)
{
  // Finds the first entry whose specifier is exactly the one media letter: "v" fits, while "v:0"
  // and an empty specifier do not. The per-stream functions take the last match instead. The text
  // returned still belongs to the list.
  MEDIORA_ASSERT(!sol->nb_opt || sol->type_ == OPT_TYPE_STRING);
  for (int i = 0; i < sol->nb_opt; i++) {
    const char* spec = sol->opt[i].specifier;
    if (spec[0] == mediatype && !spec[1]) return sol->opt[i].u.str;
  }
  return nullptr;
}

namespace {

// Writes an option value as text for the warning in MatchLast. The type must be that of the list,
// because it selects which member of u is read.
std::string ValueText(const TSpecifierOpt& e, TOptionType type)
{
  char buf[32];
  switch (type) {
    // A null value becomes an empty text, since a std::string cannot be built from a null pointer.
    case OPT_TYPE_STRING: return e.u.str ? e.u.str : "";
    case OPT_TYPE_INT: snprintf(buf, sizeof buf, "%d", e.u.i); break;
    case OPT_TYPE_INT64: snprintf(buf, sizeof buf, "%lld", static_cast<long long>(e.u.i64)); break;
    case OPT_TYPE_FLOAT: snprintf(buf, sizeof buf, "%f", e.u.f); break;
    default: snprintf(buf, sizeof buf, "%f", e.u.dbl); break;
  }
  return buf;
}

// "-codec/-c/-acodec/...", at most 127 characters.
std::string OptionNames(const TOptionDef* canon)
{
  // For the codec row the result is "-codec/-c/-acodec/-vcodec/-scodec/-dcodec". The alternatives
  // are read only if the row has the matching flag, because u1 means something else in other rows.
  std::string names = std::string("-") + canon->name;
  if (canon->flags & OPT_HAS_ALT)
    for (const char* const* alt = canon->u1.names_alt; *alt; alt++) names += std::string("/-") + *alt;
  if (names.size() > 127) names.resize(127);
  return names;
}

// Index + 1 of the last element that Matches, 0 for none; warns when
// several did, since only the last one is used.
template <typename TMatch>
int MatchLast(void* logctx, const TSpecifierOptList* sol, TOptionType type, const char* what, int index,
              TMatch matches)
{
  // An empty list may have no type set yet. In a filled one the type must agree, or the wrong
  // member of u would be read.
  MEDIORA_ASSERT(!sol->nb_opt || sol->type_ == type);
  // Starting at -1 makes the final +1 give 0 for no match, so the result can be tested like a
  // boolean and still gives the position.
  int last = -1;
  int count = 0;
  for (int i = 0; i < sol->nb_opt; i++) {
    // Only positive answers count. A negative one, an error from the matcher, is treated like a
    // stream that does not fit.
    if (matches(&sol->opt[i].stream_spec) > 0) {
      last = i;
      count++;
    }
  }
  // For a video stream, "-c x264 -c:v mpeg4" matches twice. The second is used, and the warning
  // points out that the first has no effect on this stream.
  if (count > 1 && sol->opt_canon) {
    const TSpecifierOpt& e = sol->opt[last];
    std::string names = OptionNames(sol->opt_canon);
    std::string value = ValueText(e, type);
    CMD_LOG(logctx, AV_LOG_WARNING,
            "Multiple %s options specified for %s %d, only the last option '-%s%s%s %s' will be used.\n", names.c_str(),
            what, index, sol->opt_canon->name, e.specifier[0] ? ":" : "", e.specifier, value.c_str());
  }
  // With the match at index 1 of the list the result is 2, and the caller subtracts 1 again to
  // reach the entry.
  return last + 1;
}

// For a stream (AVStream) or a stream group (AVStreamGroup).
template <typename TNode, typename T, typename TRead>
int MatchPerStream(void* logctx, const TSpecifierOptList* sol, TOptionType type, AVFormatContext* s, TNode* node,
                   T& out, TRead read)
{
  // Decided while compiling, so one body serves both node types and each instance contains just
  // the calls for its own.
  constexpr bool group = std::is_same_v<TNode, AVStreamGroup>;
  // The group record is opaque to this build, so its index is not known.
  int index = -1;
  // The if has to be a constexpr one: reading a member of a type that is not defined here does not
  // compile, even in a branch that would not run.
  if constexpr (!group) index = node->index;
  int found = MatchLast(logctx, sol, type, group ? "stream group" : "stream", index, [&](const TStreamSpecifier* ss) {
    if constexpr (group)
      return stream_group_specifier_match(ss, s, node, logctx);
    else
      return stream_specifier_match(ss, s, node, logctx);
  });
  // The output stays untouched without a match, so callers can set a default before the call and
  // need not look at the result.
  if (found) out = read(sol->opt[found - 1]);
  return found;
}

// One reader for each member of u. The reader passed to MatchPerStream has to agree with the type
// passed beside it, because nothing else ties the two together.
const char* ReadStr(const TSpecifierOpt& e) { return e.u.str; }
int ReadInt(const TSpecifierOpt& e) { return e.u.i; }
int64_t ReadInt64(const TSpecifierOpt& e) { return e.u.i64; }
double ReadDbl(const TSpecifierOpt& e) { return e.u.dbl; }

} // namespace

// The string comes straight from the list and is not copied. It is valid until uninit_options
// empties the context, so a caller that keeps it longer needs its own copy.
int opt_match_per_stream_str(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st,
                             const char*& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_STRING, s, st, out, ReadStr);
}
// Shares the rules of the string variant. Boolean rows use lists of this kind only if their list
// type is OPT_TYPE_INT, as the assertion in MatchLast checks.
int opt_match_per_stream_int(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st, int& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_INT, s, st, out, ReadInt);
}
int opt_match_per_stream_int64(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st,
                               int64_t& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_INT64, s, st, out, ReadInt64);
}
int opt_match_per_stream_dbl(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st,
                             double& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_DOUBLE, s, st, out, ReadDbl);
}
// The stream-group variants differ just in the matcher that is called and in the message, where
// the group number appears as -1.
int opt_match_per_stream_group_str(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                   AVStreamGroup* stg, const char*& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_STRING, s, stg, out, ReadStr);
}
int opt_match_per_stream_group_int(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                   AVStreamGroup* stg, int& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_INT, s, stg, out, ReadInt);
}
int opt_match_per_stream_group_int64(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                     AVStreamGroup* stg, int64_t& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_INT64, s, stg, out, ReadInt64);
}
int opt_match_per_stream_group_dbl(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                   AVStreamGroup* stg, double& out)
{
  return MatchPerStream(logctx, sol, OPT_TYPE_DOUBLE, s, stg, out, ReadDbl);
}

// ---- View specifiers, frame-rate modes, codecs, overwriting ------------------------------------

namespace {

// Reads an unsigned number at p and moves p behind it. On failure p and val are left alone, and
// start supplies the whole selector for the message.
int ViewNumber(const char*& p, const char* start, unsigned& val, const char* message)
{
  char* end = nullptr;
  // Cleared because strtoul reports overflow only through errno, and an older value would be
  // mistaken for one.
  errno = 0;
  // Base 0 accepts decimal, octal and hexadecimal text: "0x10" gives 16 and "010" gives 8.
  unsigned long v = std::strtoul(p, &end, 0);
  // The range test is needed where unsigned long is wider than unsigned int, since the later cast
  // would cut off the upper bits.
  if (end == p || errno || v > UINT_MAX) {
    CMD_LOG(nullptr, AV_LOG_ERROR, message, start);
    return AVERROR(EINVAL);
  }
  val = static_cast<unsigned>(v);
  p = end;
  return 0;
}

} // namespace

// Reads an optional view selector. Text that does not begin with one is no error: the result is
// NONE, and the cursor stays where it was. A malformed selector gives AVERROR(EINVAL), and a
// well-formed one other than "view:all" gives AVERROR(ENOSYS).
int view_specifier_parse(const char*& cursor, TViewSpecifier& vs)
{
  const char* start = cursor;
  // Works on its own pointer, so the caller's cursor does not move when the selector is malformed.
  const char* p = cursor;
  vs = TViewSpecifier{VIEW_SPECIFIER_TYPE_NONE, 0};
  int ret = 0;
  if (SkipPrefix(p, "view:")) {
    if (SkipPrefix(p, "all")) {
      vs.type_ = VIEW_SPECIFIER_TYPE_ALL;
    } else {
      // The type is set before the number is read; if the number is bad, the reset below clears it
      // again.
      vs.type_ = VIEW_SPECIFIER_TYPE_ID;
      ret = ViewNumber(p, start, vs.val, "Invalid view ID: %s\n");
    }
  } else if (SkipPrefix(p, "vidx:")) {
    vs.type_ = VIEW_SPECIFIER_TYPE_IDX;
    ret = ViewNumber(p, start, vs.val, "Invalid view index: %s\n");
  } else if (SkipPrefix(p, "vpos:")) {
    vs.type_ = VIEW_SPECIFIER_TYPE_POS;
    if (SkipPrefix(p, "left"))
      vs.val = 1;
    else if (SkipPrefix(p, "right"))
      vs.val = 2;
    // A val of 0 means neither word was found. The second test catches words that merely begin
    // with one, such as "lefty", where p stands on the y.
    if (!vs.val || cmdutils_isalnum(*p)) {
      CMD_LOG(nullptr, AV_LOG_ERROR, "Invalid view position: %s\n", start);
      ret = AVERROR(EINVAL);
    }
  } else {
    return 0;
  }
  if (ret < 0) {
    // Cleared so that a failed parse does not leave a selector that is half filled in.
    vs = TViewSpecifier{VIEW_SPECIFIER_TYPE_NONE, 0};
    return ret;
  }
  // Set before the check for support, so the cursor is already behind the selector when
  // AVERROR(ENOSYS) is returned.
  cursor = p;
  // The loaded libraries decode every stream as a single view, so choosing
  // one view of several cannot be honoured; using the whole stream instead
  // would quietly give a different picture than asked for.
  if (vs.type_ != VIEW_SPECIFIER_TYPE_ALL) {
    CMD_LOG(nullptr, AV_LOG_ERROR, "View selection '%.*s' is not supported: streams have a single view\n",
            static_cast<int>(p - start), start);
    return AVERROR(ENOSYS);
  }
  return 0;
}

// Compares without regard to case, so "CFR" works as well as "cfr". On an unknown name method
// keeps its value; the two indexes serve only the message.
int parse_and_set_vsync(TBaseFFmpeg* task, const char* arg, TVideoSyncMethod& method, int file_idx, int st_idx)
{
  static const struct {
    const char* Name;
    TVideoSyncMethod Method;
  } modes[] = {{"cfr", VSYNC_CFR}, {"vfr", VSYNC_VFR}, {"passthrough", VSYNC_PASSTHROUGH}, {"auto", VSYNC_AUTO}};
  for (const auto& m : modes) {
    if (av_strcasecmp(arg, m.Name) == 0) {
      method = m.Method;
      return 0;
    }
  }
  QxLogger()->Log(task, llFatal,
                  Format("Invalid value %s specified for fps_mode of #%d:%d.", {arg, file_idx, st_idx}));
  return AVERROR(EINVAL);
}

// Looks first for a coder with exactly this name, then for a codec of this name and the default
// coder for it. "libx264" is found in the first step, while "h264" as an encoder is resolved
// through its descriptor. The output is written only on success.
int find_codec(TBaseFFmpeg* task, void* logctx, const char* name, AVMediaType type, bool encoder,
               const AVCodec*& codec)
{
  const char* kind = encoder ? "encoder" : "decoder";
  const AVCodec* found = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
  if (!found) {
    // Reached when no coder has the name. A descriptor can exist without a coder in the loaded
    // library, so found may still be null afterwards.
    const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
    if (desc) {
      found = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
      if (found) CMD_LOG(logctx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", kind, found->name, desc->name);
    }
  }
  if (!found) {
    CMD_LOG(logctx, AV_LOG_FATAL, "Unknown %s '%s'\n", kind, name);
    return encoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
  }
  // Guards against giving, say, an audio coder to a video stream. The option -recast_media lifts
  // the check on purpose.
  if (found->type != type && !task->Frecast_media) {
    CMD_LOG(logctx, AV_LOG_FATAL, "Invalid %s type '%s'\n", kind, name);
    return AVERROR(EINVAL);
  }
  codec = found;
  return 0;
}

namespace {

// The local path of a name the file protocol serves.
const char* LocalPath(const char* url)
{
  const char* p = url;
  SkipPrefix(p, "file:");
  return p;
}

// Two names of the file protocol that reach the same existing file, however
// they are spelt (relative, through links, with or without "file:").
bool SameExistingFile(const char* a, const char* b)
{
  // Device and inode number together identify a file. Both names must exist, so two spellings of a
  // file not yet created are not recognised; callers therefore compare the plain strings as well.
  struct stat sa{}, sb{};
  return stat(LocalPath(a), &sa) == 0 && stat(LocalPath(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool IsFileURL(const char* url)
{
  // The lookup gives null when no protocol fits the name, which has to be tested before the
  // comparison.
  const char* proto_name = avio_find_protocol_name(url);
  return proto_name && std::strcmp(proto_name, "file") == 0;
}

} // namespace

// Refuses a second output to a file that an earlier output of the task already uses. The new
// output must not be in the task's list with its URL set when this is called, or it would be found
// as its own duplicate.
int assert_output_unique(TBaseFFmpeg* task, const char* filename)
{
  // Other protocols have no local file to compare, so they are let through.
  if (!IsFileURL(filename)) return 0;
  // A device or a pipe may well take two outputs; a file keeps only one.
  struct stat st{};
  if (stat(LocalPath(filename), &st) == 0 && !S_ISREG(st.st_mode)) return 0;
  for (int i = 0; i < task->Fnb_output_files; i++) {
    const TOutputFile* of = task->Foutput_files[i];
    const char* other = of->url;
    // Passes over outputs whose URL is not set, those that write to a stream object, and those on
    // other protocols.
    if (!other || of->memory_handle || !IsFileURL(other)) continue;
    if (std::strcmp(filename, other) == 0 || SameExistingFile(filename, other)) {
      CMD_LOG(nullptr, AV_LOG_FATAL, "Output %s same as Output #%d - exiting\n", filename, i);
      // Tells the callers that the reason has been logged, so open_files and ffmpeg_parse_options
      // do not add their more general messages.
      task->Fparse_failure_told = true;
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Checks an output name against -y, -n and the inputs before the file is opened. An existing file
// is refused just with -n; with neither option nothing is asked and the check goes on. The
// comparison with the inputs applies even when -y is given.
int assert_file_overwrite(TBaseFFmpeg* task, const char* filename)
{
  // The two options contradict each other, and this is tested first so that it is reported for
  // every kind of output.
  if (task->Ffile_overwrite && task->Fno_file_overwrite) {
    CMD_LOG(nullptr, AV_LOG_ERROR, "Error, both -y and -n supplied. Exiting.\n");
    return AVERROR(EINVAL);
  }
  const char* proto_name = avio_find_protocol_name(filename);
  bool is_file = proto_name && std::strcmp(proto_name, "file") == 0;
  if (!is_file) return 0;
  // A result of 0 from avio_check with no access flags means that the file exists.
  if (!task->Ffile_overwrite && task->Fno_file_overwrite && avio_check(filename, 0) == 0) {
    CMD_LOG(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", filename);
    task->Fparse_failure_told = true;
    return AVERROR(EEXIST);
  }
  for (int i = 0; i < task->Fnb_input_files; i++) {
    const TInputFile* file = task->Finput_files[i];
    if (!file->ctx || !file->ctx->url) continue;
    // Formats with this flag open no file by themselves, so their URL may be a device or a
    // description that merely looks like a file name.
    if (file->ctx->iformat && (file->ctx->iformat->flags & AVFMT_NOFILE)) continue;
    // Opening the output truncates it, so an input reached under another
    // spelling of its name would be destroyed before it is read.
    if (std::strcmp(filename, file->ctx->url) == 0 || SameExistingFile(filename, file->ctx->url)) {
      CMD_LOG(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", filename, i);
      CMD_LOG(nullptr, AV_LOG_WARNING, "Cannot edit existing files in-place.\n");
      task->Fparse_failure_told = true;
      return AVERROR(EINVAL);
    }
  }
  return 0;
}


// ---- Command-line processing -------------------------------------------------------------------

const TOptionGroupDef GTranscoderGroups[NB_TRANSCODER_GROUPS] = {
  {"output url", nullptr, OPT_OUTPUT},
  {"input url", "i", OPT_INPUT},
  {"loopback decoder", "dec", OPT_DECODER},
};

namespace {

using TOpenRoutine = int (*)(TBaseFFmpeg* task, TOptionsContext* o, const char* url, TScheduler* sch);

// of_open takes a constant context, so its type differs from TOpenRoutine and it cannot be passed
// directly. This wrapper has the matching signature.
int OpenOutput(TBaseFFmpeg* task, TOptionsContext* o, const char* url, TScheduler* sch)
{
  return of_open(task, o, url, sch);
}

// A file's options context, emptied however its use ends.
struct TScopedOptions {
  // Sets up the context at once, so the destructor has defined fields to release even if parsing
  // fails at the first option.
  explicit TScopedOptions(TBaseFFmpeg* task) : Task(task) { init_options(task, &o); }
  // Walks the task's option table, so the task must outlive this object.
  ~TScopedOptions() { uninit_options(Task, &o); }
  // A copy would hold the same owned pointers, and both destructors would free them.
  TScopedOptions(const TScopedOptions&) = delete;
  TScopedOptions& operator=(const TScopedOptions&) = delete;
  TBaseFFmpeg* Task;
  TOptionsContext o;
};

// Applies each group of the list to a context of its own and opens it.
int open_files(TBaseFFmpeg* task, TOptionGroupList* l, const char* kind, TOpenRoutine open_file, TScheduler* sch)
{
  // Stops at the first failure. Files opened before it stay with the task, which releases them.
  for (int i = 0; i < l->nb_groups; i++) {
    TOptionGroup* g = &l->groups[i];
    // A fresh context for every file, destroyed at the end of the round, so options of one file
    // cannot carry over to the next.
    TScopedOptions file(task);
    TOptionsContext* o = &file.o;
    // Set before parsing, because SetCodecOption, opt_target and the preset reader assert it and
    // write into the group.
    o->g = g;
    // The name as every log receiver sees it: without a URL's password.
    const std::string shown = MaskURLCredentials(g->arg ? g->arg : "");
    int ret = parse_optgroup(o, g, task->FOptionDef);
    if (ret < 0) {
      CMD_LOG(o, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", kind, shown.c_str());
      return ret;
    }
    CMD_LOG(o, AV_LOG_DEBUG, "Opening an %s file: %s.\n", kind, shown.c_str());
    // The open routine gets the real argument; the masked form is only for the log, since it could
    // not be used to connect.
    if ((ret = open_file(task, o, g->arg, sch)) < 0) {
      if (!task->Fparse_failure_told) CMD_LOG(o, AV_LOG_ERROR, "Error opening %s file %s.\n", kind, shown.c_str());
      return ret;
    }
    CMD_LOG(o, AV_LOG_DEBUG, "Successfully opened the file.\n");
  }
  return 0;
}

// Gives the global context the same owner and help callback as a file context, so shared handlers
// can use TaskOf on either.
void InitGlobalContext(TBaseFFmpeg* task, TGlobalOptionsContext& go, TScheduler* sch)
{
  go = TGlobalOptionsContext{};
  go.av_class = get_options_context_class();
  go.Owner = task;
  go.show_help_default = show_transcoder_help;
  go.sch = sch;
}

void FreeGraphDescriptions(TGlobalOptionsContext& go)
{
  // Slots taken over by fg_create are null by now, and av_freep does nothing for those.
  for (int i = 0; i < go.nb_filtergraphs; i++) av_freep(&go.filtergraphs[i]);
  av_freep(&go.filtergraphs);
  go.nb_filtergraphs = 0;
}

// The global context and the split command line of one parse, freed
// however the parse ends.
struct TParseContexts {
  TParseContexts(TBaseFFmpeg* task, TScheduler* sch) { InitGlobalContext(task, go, sch); }
  ~TParseContexts()
  {
    // The descriptions belong to the context but are released separately, and first, before the
    // rest of the parse state goes.
    FreeGraphDescriptions(go);
    uninit_parse_context(&go, &octx);
  }
  TParseContexts(const TParseContexts&) = delete;
  TParseContexts& operator=(const TParseContexts&) = delete;
  TGlobalOptionsContext go;
  // Zeroed at the start, so that releasing it is defined even if splitting the command line fails
  // early.
  TOptionParseContext octx{};
};

// fg_create takes each description over and clears its slot, also when it
// fails, so that only the descriptions not reached are freed afterwards.
int CreateComplexGraphs(TBaseFFmpeg* task, TGlobalOptionsContext& go, TScheduler* sch)
{
  for (int i = 0; i < go.nb_filtergraphs; i++) {
    int ret = fg_create(task, nullptr, go.filtergraphs[i], sch, nullptr);
    if (ret < 0) return ret;
  }
  return 0;
}

// The steps after splitting; errmsg names the step that failed.
int ProcessGroups(TBaseFFmpeg* task, TGlobalOptionsContext& go, TOptionParseContext& octx, TScheduler* sch,
                  const char*& errmsg)
{
  // Carries out the steps in an order that later ones depend on. Global options come first because
  // graphs and files read them from the task. Inputs precede outputs because maps, -target and the
  // overwrite check examine the open inputs. Bindings come when all files exist, and the offsets
  // last. Setting errmsg before each step lets the caller name the one that failed.
  errmsg = "parsing global options";
  int ret = parse_optgroup(&go, &octx.global_opts, task->FOptionDef);
  // Done before the result is tested, so it also happens when parsing failed.
  uninit_opts(&go);
  if (ret < 0) return ret;

  errmsg = "";
  if ((ret = CreateComplexGraphs(task, go, sch)) < 0) return ret;

  errmsg = "opening input files";
  if ((ret = open_files(task, &octx.groups[GROUP_INFILE], "input", ifile_open, sch)) < 0) return ret;
  errmsg = "opening output files";
  if ((ret = open_files(task, &octx.groups[GROUP_OUTFILE], "output", OpenOutput, sch)) < 0) return ret;
  // Loopback decoders read back what an encoder of this task produces, so the outputs have to
  // exist first.
  errmsg = "creating loopback decoders";
  if ((ret = open_files(task, &octx.groups[GROUP_DECODER], "decoder", dec_create, sch)) < 0) return ret;

  errmsg = "binding filtergraph inputs/outputs";
  if ((ret = fg_finalise_bindings(task)) < 0) return ret;

  // Has to run before apply_sync_offsets: this call assigns ts_offset anew for some inputs, and
  // the next one adds to it. Reversed, the adjustment would be overwritten.
  correct_input_start_times(task);
  errmsg = "";
  return apply_sync_offsets(task);
}

} // namespace

// Entry point for a task's command line. Returns 0 or a negative code; AVERROR_EXIT means an
// option such as -init_hw_device list has done its work and the task should not run. Files opened
// before a failure stay with the task.
int ffmpeg_parse_options(TBaseFFmpeg* task, int argc, char** argv, TScheduler* sch)
{
  TParseContexts parse(task, sch);
  const char* errmsg = "splitting the argument list";
  int ret;
  // The flag lives in the task, so a value from an earlier parse would suppress the message of
  // this one.
  task->Fparse_failure_told = false;
  {
    // A scratch context for the splitter alone. The inner block ends its life before any file is
    // opened, and each file then gets its own.
    TScopedOptions collect(task);
    ret = split_commandline(&collect.o, &parse.octx, argc, argv, task->FOptionDef, GTranscoderGroups,
                            NB_TRANSCODER_GROUPS);
  }
  if (ret >= 0) ret = ProcessGroups(task, parse.go, parse.octx, sch, errmsg);
  // Prints the general message unless the stop was wanted or the exact reason has already been
  // logged.
  if (ret < 0 && ret != AVERROR_EXIT && !task->Fparse_failure_told)
    CMD_LOG(&parse.go, AV_LOG_FATAL, "Error %s: %s\n", errmsg, print_error(ret).c_str());
  return ret;
}

// ---- Start times -----------------------------------------------------------------------------

namespace {

// The earliest start, in microseconds, of the streams that are read; INT64_MAX for none.
int64_t EarliestStreamStart(const AVFormatContext* is)
{
  // INT64_MAX is larger than any real start, so the minimum needs no special case for the first
  // stream and the value itself reports that none was found.
  int64_t start = INT64_MAX;
  for (unsigned j = 0; j < is->nb_streams; j++) {
    const AVStream* st = is->streams[j];
    // Streams that are not read must not count, since their timestamps never reach the task.
    if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE) continue;
    // Streams may use different time bases, so values are comparable only after rescaling. A start
    // of 126000 at 1/90000 is 1.4 seconds, or 1400000.
    start = std::min(start, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
  }
  return start;
}

} // namespace

// Recomputes the offset of inputs whose format allows timestamp jumps, using the streams that are
// really read. If the file starts at 1000000 but the earliest stream read starts at 1400000, the
// offset becomes -1400000, so the output begins at 0. With a seek of 2000000 the seek point
// 3000000 is later, and the offset is -3000000.
void correct_input_start_times(TBaseFFmpeg* task)
{
  for (int i = 0; i < task->Fnb_input_files; i++) {
    TInputFile* ifile = task->Finput_files[i];
    const AVFormatContext* is = ifile->ctx;
    // Set for every input before any of the early exits, because SyncStartTimes reads it for all
    // of them.
    ifile->start_time_effective = is->start_time;
    // Other formats, and files without a known start, keep the offset they got when they were
    // opened.
    if (is->start_time == AV_NOPTS_VALUE || !is->iformat || !(is->iformat->flags & AVFMT_TS_DISCONT)) continue;

    int64_t new_start_time = EarliestStreamStart(is);
    // Without a stream that says when it starts there is nothing to correct
    // by; the file's own start time stays.
    if (new_start_time == INT64_MAX) continue;
    int64_t diff = new_start_time - is->start_time;
    // The start was already right, so the existing offset is too.
    if (!diff) continue;

    QxLogger()->Log(task, llVerbose, Format("Correcting start time of Input #%d by %d us.", {i, diff}));
    ifile->start_time_effective = new_start_time;
    if (task->Fcopy_ts && task->Fstart_at_zero) {
      // With copied timestamps moved to zero, only the start is subtracted; the seek position does
      // not enter.
      ifile->ts_offset = -new_start_time;
    } else if (task->Fcopy_ts) {
      // Plain copying of timestamps must not shift them at all, apart from the user's own offset
      // added below.
      ifile->ts_offset = 0;
    } else {
      // The seek position is relative to the start of the file, so the two are added to get a
      // point on the input's own clock. A missing seek counts as 0.
      int64_t abs_start_seek = is->start_time + (ifile->start_time != AV_NOPTS_VALUE ? ifile->start_time : 0);
      ifile->ts_offset = -std::max(abs_start_seek, new_start_time);
    }
    // The three branches above assigned a new value, which dropped the user's -itsoffset, so it is
    // added again.
    ifile->ts_offset += ifile->input_ts_offset;
  }
}

namespace {

// Both files' real-time start times when both have one, else both
// effective start times; false when neither pair is complete.
bool SyncStartTimes(const TInputFile* self, const TInputFile* ref, int64_t& self_start, int64_t& ref_start)
{
  // Real-time starts are preferred because they refer to a common clock. The two kinds are not
  // mixed: one wall-clock value and one stream timestamp would give a meaningless difference.
  if (self->ctx->start_time_realtime != AV_NOPTS_VALUE && ref->ctx->start_time_realtime != AV_NOPTS_VALUE) {
    self_start = self->ctx->start_time_realtime;
    ref_start = ref->ctx->start_time_realtime;
    return true;
  }
  if (self->start_time_effective != AV_NOPTS_VALUE && ref->start_time_effective != AV_NOPTS_VALUE) {
    self_start = self->start_time_effective;
    ref_start = ref->start_time_effective;
    return true;
  }
  return false;
}

// AV_NOPTS_VALUE is an extreme number and must not enter the sum in apply_sync_offsets, so a
// missing seek becomes 0.
int64_t SeekStart(const TInputFile* f) { return f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time; }

} // namespace

// Shifts each input that has an -isync reference onto the time line of that input. It adds to
// ts_offset, so it must run exactly once, after correct_input_start_times. A wrong index or an
// unsuitable combination of options is an error, while missing start times only leave the input as
// it is.
int apply_sync_offsets(TBaseFFmpeg* task)
{
  for (int i = 0; i < task->Fnb_input_files; i++) {
    TInputFile* self = task->Finput_files[i];
    const int sync = self->input_sync_ref;
    // No reference, or a reference to itself, needs no shift.
    if (sync == -1 || sync == i) continue;
    if (sync < -1 || sync >= task->Fnb_input_files) {
      QxLogger()->Log(task, llFatal, Format("-isync for input %d references non-existent input %d.", {i, sync}));
      return AVERROR(EINVAL);
    }
    // With timestamps copied unchanged the offsets are 0 by design, so an adjustment would
    // contradict the option.
    if (task->Fcopy_ts && !task->Fstart_at_zero) {
      QxLogger()->Log(task, llFatal, "Use of -isync requires that start_at_zero be set if copyts is set.");
      return AVERROR(EINVAL);
    }
    const TInputFile* ref = task->Finput_files[sync];
    // A reference that follows a third input is refused, because its own offset may change in this
    // same loop and the result would depend on the order. A reference to itself counts as none.
    if (ref->input_sync_ref != -1 && ref->input_sync_ref != sync) {
      QxLogger()->Log(task, llError,
                      Format("-isync for input %d references a resynced input %d. Sync not set.", {i, sync}));
      continue;
    }
    int64_t self_start = 0, ref_start = 0;
    if (!SyncStartTimes(self, ref, self_start, ref_start)) {
      QxLogger()->Log(task, llInfo,
                      Format("Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.",
                             {i, sync}));
      continue;
    }
    // With starts of 5000000 and 3000000 and no other offsets the adjustment is 2000000: the later
    // input is moved 2 seconds back so that it keeps its distance. The reference's own -itsoffset
    // is included, since its timestamps are shifted by it.
    int64_t adjustment = self_start - ref_start + ref->input_ts_offset;
    // Without copied timestamps each offset already subtracts that file's seek position. Adding
    // the difference cancels this file's seek and applies the reference's instead, so both are
    // measured from the same point.
    if (!task->Fcopy_ts) adjustment += SeekStart(self) - SeekStart(ref);
    self->ts_offset += adjustment;
    QxLogger()->Log(task, llInfo,
                    Format("Adjusted ts offset for Input #%d by %d us to sync with Input #%d.", {i, adjustment, sync}));
  }
  return 0;
}

// ---- Help ------------------------------------------------------------------------------------------

void ShowUsage()
{
  CMD_LOG(nullptr, AV_LOG_INFO, "Nembra - Nembrakit\n");
  CMD_LOG(nullptr, AV_LOG_INFO,
          "usage: QxEncoder.AddTask([options] [[infile options] -i infile]... {[outfile options] outfile}...)\n\n");
}

namespace {

// One heading of the help text with the flag masks that select its options. Advanced sections
// appear only in the long and full help.
struct THelpSection {
  const char* Title;
  int Required;
  int Rejected;
  bool Advanced;
};

// Sections print in this order. Where a basic section is followed by its advanced twin, the twin
// has the bit 4 in Required and the basic one has it in Rejected, so an option cannot appear in
// both. The masks are plain numbers: if the values of the option flags change, every row here has
// to be worked out again.
const THelpSection GHelpSections[] = {
  {"Print help / information / capabilities:", 2, 4, false},
  {"Advanced information / capabilities:", 6, 0, true},
  {"Global options (affect whole program instead of just one file):", 0, 134, false},
  {"Advanced global options:", 4, 130, true},
  {"Per-file options (input and output):", 6272, 1150, false},
  {"Advanced per-file options (input and output):", 6276, 1146, true},
  {"Per-file options (input-only):", 2176, 5246, false},
  {"Advanced per-file options (input-only):", 2180, 5242, true},
  {"Per-file options (output-only):", 4224, 3198, false},
  {"Advanced per-file options (output-only):", 4228, 3194, true},
  {"Per-stream options:", 1024, 126, false},
  {"Advanced per-stream options:", 1028, 122, true},
  {"Video options:", 8, 116, false},
  {"Advanced Video options:", 12, 112, true},
  {"Audio options:", 16, 108, false},
  {"Advanced Audio options:", 20, 104, true},
  {"Subtitle options:", 32, 92, false},
  {"Advanced Subtitle options:", 36, 88, true},
  {"Data stream options:", 64, 56, true},
};

// Prints the options of the loaded libraries, which make up most of the full help. The flags keep
// out options that do not fit the use, such as anything but audio options for the resampler.
void ShowLibraryOptions()
{
  CMD_LOG(nullptr, AV_LOG_INFO, "\n");
  const int coding = AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM;
  show_help_children(avcodec_get_class(), coding);
  show_help_children(avformat_get_class(), coding);
  show_help_children(sws_get_class(), coding);
  show_help_children(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
  show_help_children(avfilter_get_class(),
                     AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_FILTERING_PARAM);
  show_help_children(av_bsf_get_class(), AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_BSF_PARAM);
}

} // namespace

// Callback stored in the contexts as show_help_default. An unknown topic is reported, but the
// basic help still follows, and a null topic asks for the basic help.
void show_transcoder_help(TObject* Owner, const char* topic, const char* /*par*/)
{
  // The owner arrives as the general base type. The assertion below guards the later use of the
  // task's option table.
  auto* task = dynamic_cast<TBaseFFmpeg*>(Owner);
  MEDIORA_ASSERT(task);
  const std::string t = topic ? topic : "";
  const bool show_avoptions = t == "full";
  // The full help includes everything the long one shows, so the wider choice switches on the
  // advanced sections too.
  const bool show_advanced = show_avoptions || t == "long";
  if (!t.empty() && !show_advanced) CMD_LOG(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic);

  ShowUsage();
  CMD_LOG(nullptr, AV_LOG_INFO,
          "Getting help:\n"
          "    -h      -- print basic options\n"
          "    -h long -- print more options\n"
          "    -h full -- print all options (including all format and codec specific options, very long)\n"
          "    -h type=name -- print all options for the named decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
          "\n"
          "Per-stream options can be followed by :<stream_spec> to apply that option to specific streams only. "
          "<stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for full syntax).\n"
          "\n");
  for (const THelpSection& section : GHelpSections)
    if (show_advanced || !section.Advanced)
      show_help_options(task->FOptionDef, section.Title, section.Required, section.Rejected);
  if (show_avoptions) ShowLibraryOptions();
}

} // namespace Mediora
