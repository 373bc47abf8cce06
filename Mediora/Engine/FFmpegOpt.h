// The transcoder's options: the option table every task carries (its global
// rows point at that task's own fields), the per-file options context, the
// option handlers, and the readers with which the opening code takes
// per-stream values, view specifiers, frame-rate modes, codecs and the
// overwrite decision out of a file's options.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Mediora/Engine/FFmpegHeader.h"

namespace Mediora {

// Rows InitFFmpegOptions writes after the common ones (the terminator not
// counted).
constexpr int TRANSCODER_OPTION_ROWS = 161;

// Builds the task's table: the common rows, the transcoder's rows, a row with
// a nil name. Called once by the task's constructor.
void InitFFmpegOptions(TBaseFFmpeg* task);

// The context the global group is applied with; the global rows' handlers
// receive it. Lives for one call of ffmpeg_parse_options.
struct TGlobalOptionsContext : TDefaultOptions {
  TScheduler* sch;
  char** filtergraphs;         // descriptions of "filter_complex"/"lavfi", owned
  int nb_filtergraphs;
};

// ---- Command-line processing --------------------------------------------------------------

// The file groups of a task's command line, in this order: output files
// (closed by a bare URL), input files ("-i URL"), loopback decoders
// ("-dec output:stream").
enum { GROUP_OUTFILE, GROUP_INFILE, GROUP_DECODER, NB_TRANSCODER_GROUPS };
extern const TOptionGroupDef GTranscoderGroups[NB_TRANSCODER_GROUPS];

// Turns the task's argument vector (no program name) into complex filter
// graphs, opened inputs, set-up outputs and loopback decoders, in that
// order, then binds the graphs and corrects and syncs the input start
// times. 0; AVERROR_EXIT after a help or list option (an orderly stop,
// nothing logged); else a negative error, logged as "Error <step>: <text>".
// What was built before a failure stays with the task for its cleanup.
int ffmpeg_parse_options(TBaseFFmpeg* task, int argc, char** argv, TScheduler* sch);

// Steps of ffmpeg_parse_options after the files are open. The first sets
// every input's effective start time (streams of formats with timestamp
// discontinuities may start later than the file says) and its timestamp
// offset; the second shifts inputs given -isync onto their reference.
void correct_input_start_times(TBaseFFmpeg* task);
int apply_sync_offsets(TBaseFFmpeg* task);

// The usage lines; the task shows them for a line without inputs and outputs.
void ShowUsage();
// The transcoder's help topics ("", "long", "full"); the options contexts'
// help callback, called while the help text is captured.
void show_transcoder_help(TObject* Owner, const char* topic, const char* par);

// A context with every field at its "not given" value, owned by the task.
void init_options(TBaseFFmpeg* task, TOptionsContext* o);
// Frees everything the context owns (lists and their texts, stream maps,
// attachments, stream ids, library dictionaries); the context can be filled
// again after init_options.
void uninit_options(TBaseFFmpeg* task, TOptionsContext* o);

// ---- Option handlers ----------------------------------------------------------------------
// Global rows receive a context that begins with TDefaultOptions whose Owner
// is the task; per-file rows receive the file's TOptionsContext.

int opt_filter_threads(void* optctx, const char* opt, const char* arg);
int opt_abort_on(void* optctx, const char* opt, const char* arg);
int opt_stats_period(void* optctx, const char* opt, const char* arg);
int opt_filter_complex(void* optctx, const char* opt, const char* arg);
int opt_progress(void* optctx, const char* opt, const char* arg);
int opt_sdp_file(void* optctx, const char* opt, const char* arg);
int opt_vstats_file(void* optctx, const char* opt, const char* arg);
int opt_vstats(void* optctx, const char* opt, const char* arg);
int opt_qsv_device(void* optctx, const char* opt, const char* arg);
int opt_vaapi_device(void* optctx, const char* opt, const char* arg);
int opt_init_hw_device(void* optctx, const char* opt, const char* arg);
int opt_filter_hw_device(void* optctx, const char* opt, const char* arg);
int show_hwaccels(void* optctx, const char* opt, const char* arg);
int opt_video_hook_bits_pixel(void* optctx, const char* opt, const char* arg);

int opt_video_codec(void* optctx, const char* opt, const char* arg);
int opt_audio_codec(void* optctx, const char* opt, const char* arg);
int opt_subtitle_codec(void* optctx, const char* opt, const char* arg);
int opt_data_codec(void* optctx, const char* opt, const char* arg);
int opt_video_frames(void* optctx, const char* opt, const char* arg);
int opt_audio_frames(void* optctx, const char* opt, const char* arg);
int opt_data_frames(void* optctx, const char* opt, const char* arg);
int opt_video_filters(void* optctx, const char* opt, const char* arg);
int opt_audio_filters(void* optctx, const char* opt, const char* arg);
int opt_audio_qscale(void* optctx, const char* opt, const char* arg);
int opt_old2new(void* optctx, const char* opt, const char* arg);
int opt_qscale(void* optctx, const char* opt, const char* arg);
int opt_bitrate(void* optctx, const char* opt, const char* arg);
int opt_profile(void* optctx, const char* opt, const char* arg);
int opt_timecode(void* optctx, const char* opt, const char* arg);
int opt_map(void* optctx, const char* opt, const char* arg);
int opt_attach(void* optctx, const char* opt, const char* arg);
int opt_recording_timestamp(void* optctx, const char* opt, const char* arg);
int opt_streamid(void* optctx, const char* opt, const char* arg);
int opt_target(void* optctx, const char* opt, const char* arg);
int opt_preset(void* optctx, const char* opt, const char* arg);

// ---- Per-stream values ----------------------------------------------------------------------

// The text whose specifier is exactly the one media-type letter, or nil.
const char* opt_match_per_type_str(const TSpecifierOptList* sol, char mediatype);

// Write the value that applies to stream st of s (the last matching one,
// with a warning when several matched) and return its index + 1; 0 when
// none applies and out keeps its value.
int opt_match_per_stream_str(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st,
                             const char*& out);
int opt_match_per_stream_int(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st,
                             int& out);
int opt_match_per_stream_int64(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st,
                               int64_t& out);
int opt_match_per_stream_dbl(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s, AVStream* st,
                             double& out);
// The same for a stream group; the loaded libraries have none, so no
// element ever matches.
int opt_match_per_stream_group_str(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                   AVStreamGroup* stg, const char*& out);
int opt_match_per_stream_group_int(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                   AVStreamGroup* stg, int& out);
int opt_match_per_stream_group_int64(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                     AVStreamGroup* stg, int64_t& out);
int opt_match_per_stream_group_dbl(void* logctx, const TSpecifierOptList* sol, AVFormatContext* s,
                                   AVStreamGroup* stg, double& out);

// ---- Other helpers ---------------------------------------------------------------------------

// Reads a view specifier at cursor ("view:all", "view:<id>", "vidx:<n>",
// "vpos:left|right"); text without a view prefix gives the type NONE and is
// left alone. 0, or AVERROR(EINVAL) with a message.
int view_specifier_parse(const char*& cursor, TViewSpecifier& vs);

// "cfr", "vfr", "passthrough", "auto" in any letter case.
int parse_and_set_vsync(TBaseFFmpeg* task, const char* arg, TVideoSyncMethod& method, int file_idx, int st_idx);

// An encoder or decoder by its own name or by its codec's name.
int find_codec(TBaseFFmpeg* task, void* logctx, const char* name, AVMediaType type, bool encoder,
               const AVCodec*& codec);

// Whether the task may write filename: refuses -y with -n, an existing file
// under -n, and an output that is one of the task's inputs. Never asks.
int assert_file_overwrite(TBaseFFmpeg* task, const char* filename);
// Refuses a file that an earlier output of the task writes already.
int assert_output_unique(TBaseFFmpeg* task, const char* filename);

} // namespace Mediora
