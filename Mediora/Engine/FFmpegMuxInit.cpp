/*
 * Builds one output file of a task from its parsed options, up to the point where the scheduler
 * can run it. The path starts in of_open, which appends a muxer record to the task, and goes on in
 * muxinit_open, which makes the library's format context, registers the muxer with the scheduler,
 * creates the streams, opens the sink and fills in metadata, chapters, programs, dispositions and
 * sync queues. A stream goes through muxinit_add_stream, which picks an encoder or stream copy,
 * applies the matching options and connects its source to the scheduler. Later steps rely on
 * earlier ones, so their order in muxinit_open and muxinit_add_stream is part of the design.
 * Errors travel up as negative codes, and a half-built output stays in the task's list, because
 * nothing here frees it.
 */
#include "Mediora/Engine/FFmpegMuxInit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
}

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegDemux.h"
#include "Mediora/Engine/FFmpegEnc.h"
#include "Mediora/Engine/FFmpegFilter.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/QxSyncQueue.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxMemoryProtocol.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Runtime/QxUTF8.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;

namespace {

// Used when no log file prefix was given. The stream number is appended, so the first stream of
// the first output logs to "ffmpeg2pass-0.log".
constexpr const char* DEFAULT_PASS_LOGFILENAME_PREFIX = "ffmpeg2pass";
// Parsed by muxinit_enc_stats_init into seven components: four directives with three single spaces
// between them. None of the four is bound to one side of the encoder, so the default suits the
// statistics taken before encoding as well as those taken after it.
constexpr const char* DEFAULT_STATS_FORMAT = "{fidx} {sidx} {n} {t}";
// Requested encoder time bases that name no ratio.
constexpr int ENC_TIME_BASE_DEMUX = -1;
constexpr int ENC_TIME_BASE_FILTER = -2;
// The encoder needs audio frames of one fixed size.
constexpr int FLAG2_FIXED_FRAME_SIZE = 0x20000;
// A format whose audio streams must keep one frame size.
constexpr int FMT_FLAG_FIXED_FRAME_SIZE = 0x80000;
// Codec property of an enhancement layer (a stream that cannot stand alone).
constexpr int CODEC_PROP_ENHANCEMENT = 0x20;
// Stream group types that take parameters.
constexpr int STREAM_GROUP_IAMF_AUDIO_ELEMENT = 1;
constexpr int STREAM_GROUP_IAMF_MIX_PRESENTATION = 2;

// Output names can be URLs with a user name and password, so they go through here before they are
// logged. A nil URL becomes an empty string. The result is a temporary, which is why callers take
// c_str() inside the log call itself.
std::string masked(const char* url) { return MaskURLCredentials(url ? url : ""); }

// The library returns nil for types it has no name for. The result is printed with %s, so it must
// not be nil.
const char* media_type_name(AVMediaType type)
{
  const char* s = av_get_media_type_string(type);
  return s ? s : "unknown";
}

// Lets a smart pointer own a dictionary. av_dict_free wants the address of a pointer and clears
// it, so it works on the local copy d.
struct TDictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using TDictPtr = std::unique_ptr<AVDictionary, TDictFree>;

// The dictionary behind a smart pointer, for the library's calls that
// replace it.
struct TDictRef {
  // While a TDictRef lives, the smart pointer is empty and raw holds the dictionary. Library calls
  // may reallocate it or set it to nil, and the destructor gives the owner whatever is left. Use
  // it as a local variable that ends before the owner does; a copy would give the dictionary two
  // owners.
  TDictPtr& owner;
  AVDictionary* raw;
  explicit TDictRef(TDictPtr& p) : owner(p), raw(p.release()) {}
  ~TDictRef() { owner.reset(raw); }
  operator AVDictionary**() { return &raw; }
};

// Memory from av_malloc or av_strdup has to go back through av_free, not through delete, which
// unique_ptr would call by default.
struct TAVFree {
  void operator()(void* p) const { av_free(p); }
};
using TAVString = std::unique_ptr<char, TAVFree>;

// ---- Log classes -------------------------------------------------------------

const char* output_file_item_name(void* obj) { return static_cast<TMuxer*>(obj)->log_name; }
// av_log passes the object it was given, often a TOutputStream. That is the first member of
// TMuxStream, so the same address can be read as the whole record to reach its log_name.
const char* output_stream_item_name(void* obj) { return static_cast<TMuxStream*>(obj)->log_name; }

// av_log expects the first field of an object to point to an AVClass and calls item_name with that
// object to get the prefix of the line. The version tells the library which layout of AVClass it
// is looking at, so it has to be the one this code is built against.
AVClass make_log_class(const char* name, const char* (*item_name)(void*))
{
  AVClass c{};
  c.class_name = name;
  c.item_name = item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  c.category = AV_CLASS_CATEGORY_MUXER;
  return c;
}

// The records keep a pointer to these two classes, which is why they are globals that outlive
// every output.
const AVClass output_file_class = make_log_class("OutputFile", output_file_item_name);
const AVClass output_stream_class = make_log_class("OutputStream", output_stream_item_name);

// ---- Small helpers ---------------------------------------------------------------

TInputFile* input_file(TBaseFFmpeg* task, int i) { return PPtrIdx(task->Finput_files, i); }

// Whether the flags option opt_name given in opts sets flag on ctx.
bool muxinit_opt_has_flag(void* ctx, const AVDictionary* opts, const char* opt_name, int flag)
{
  // The value is evaluated by the library's own flags parser, so a combined text such as
  // "+bitexact+genpts" is understood. val starts at 0, so flags that ctx has set by default do not
  // count as given. A missing entry or an option that ctx does not know gives false.
  const AVDictionaryEntry* e = av_dict_get(opts, opt_name, nullptr, 0);
  if (!e) return false;
  const AVOption* o = av_opt_find(ctx, opt_name, nullptr, 0, 0);
  if (!o) return false;
  int val = 0;
  av_opt_eval_flags(ctx, o, e->value, &val);
  return (val & flag) != 0;
}

// The local path behind a URL of the file protocol ("file:" stripped), or ""
// for any other protocol.
std::string local_path_of(const char* url)
{
  const char* proto = avio_find_protocol_name(url);
  if (!proto || strcmp(proto, "file")) return "";
  // av_strstart moves path only when the prefix matches, so a bare name stays whole:
  // "file:/tmp/a.mp4" and "/tmp/a.mp4" both give "/tmp/a.mp4".
  const char* path = url;
  av_strstart(url, "file:", &path);
  return path;
}

// The record is appended to the task's outputs before anything can go wrong, so an output whose
// set-up fails later can still be found and freed through the task. The count already includes the
// new record, hence the index of count minus one.
TMuxer* muxinit_alloc_muxer(TBaseFFmpeg* task)
{
  TMuxer* mux = ALLOC_ARRAY_ELEM<TMuxer>(task->Foutput_files, task->Fnb_output_files);
  if (!mux) return nullptr;
  TOutputFile* of = &mux->ofile;
  mux->Owner = task;
  // The stamp must read as idle until the first blocking write is stamped; otherwise the zero of
  // the fresh record would be taken for the time of a write.
  mux->last_write.store(IO_IDLE);
  mux->int_cb = {&mux_interrupt_cb, mux};
  of->class_ = &output_file_class;
  of->index = task->Fnb_output_files - 1;
  snprintf(mux->log_name, sizeof(mux->log_name), "out#%d", of->index);
  return mux;
}

// ---- Encoding statistics -----------------------------------------------------------

struct TStatsDirective {
  TEncStatsType type_;
  const char* str;
  // pre_only and post_only exclude each other in the table. With both false the directive may be
  // used on either side of the encoder.
  bool pre_only;
  bool post_only;
  // Leads to a warning, not an error, when the output stream has no input stream, for example when
  // it is fed from a complex filter graph.
  bool need_input_data;
};

// Names are compared as a whole, so "t", "ti" and "tb" do not clash and the order of the rows does
// not matter. No row has the type ENC_STATS_LITERAL, which leaves that value free to mean failure
// in muxinit_stats_directive.
const TStatsDirective stats_directives[] = {
  {ENC_STATS_FILE_IDX, "fidx", false, false, false},   {ENC_STATS_STREAM_IDX, "sidx", false, false, false},
  {ENC_STATS_FRAME_NUM, "n", false, false, false},     {ENC_STATS_FRAME_NUM_IN, "ni", false, false, true},
  {ENC_STATS_TIMEBASE, "tb", false, false, false},     {ENC_STATS_TIMEBASE_IN, "tbi", false, false, true},
  {ENC_STATS_PTS, "pts", false, false, false},         {ENC_STATS_PTS_TIME, "t", false, false, false},
  {ENC_STATS_PTS_IN, "ptsi", false, false, true},      {ENC_STATS_PTS_TIME_IN, "ti", false, false, true},
  {ENC_STATS_DTS, "dts", false, true, false},          {ENC_STATS_DTS_TIME, "dt", false, true, false},
  {ENC_STATS_SAMPLE_NUM, "sn", true, false, false},    {ENC_STATS_NB_SAMPLES, "samp", true, false, false},
  {ENC_STATS_PKT_SIZE, "size", false, true, false},    {ENC_STATS_BITRATE, "br", false, true, false},
  {ENC_STATS_AVG_BITRATE, "abr", false, true, false},  {ENC_STATS_KEYFRAME, "key", false, true, false},
};

// Copies text up to delim (or the end) into a new string, a backslash
// escaping the character after it. Nil for an empty token, and the cursor
// stays; otherwise the cursor is left on the delimiter or the end.
int muxinit_stats_token(const char*& cursor, char delim, char*& dst, size_t& dst_len)
{
  // With '{' as the delimiter, the text a\{b{n} gives the token "a{b" and leaves the cursor on the
  // second brace. Dropping escapes only shortens the text, so a buffer of the remaining length
  // plus one is large enough. The caller owns the token.
  const char* str = cursor;
  dst = nullptr;
  dst_len = 0;
  const size_t len = strlen(str);
  if (!len) return 0;
  char* out = static_cast<char*>(av_malloc(len + 1));
  if (!out) return AVERROR(ENOMEM);
  size_t idx = 0;
  for (; *str; idx++, str++) {
    // The test of str[1] keeps a backslash at the very end as an ordinary character, since there
    // is nothing after it to escape and stepping over it would run past the terminator.
    if (str[0] == '\\' && str[1])
      str++;
    else if (*str == delim)
      break;
    out[idx] = *str;
  }
  // Nothing was copied, so the text begins with the delimiter and the unmoved cursor already
  // stands on it. The caller can look at the cursor the same way after an empty token as after a
  // full one.
  if (!idx) {
    av_free(out);
    return 0;
  }
  out[idx] = 0;
  dst = out;
  dst_len = idx;
  cursor = str;
  return 0;
}

// Statistics files belong to the task, not to one output. Streams that give the same path share
// one open file, so a second request must not open and truncate it again. Paths are compared as
// text, so two spellings of one file count as two files.
int muxinit_enc_stats_file(TBaseFFmpeg* task, AVIOContext*& io, const char* path)
{
  for (int i = 0; i < task->Fnb_enc_stats_files; i++) {
    TEncStatsFile* esf = task->Fenc_stats_files + i;
    if (!strcmp(path, esf->path)) {
      io = esf->io;
      return 0;
    }
  }
  int ret = GROW_ARRAY(task->Fenc_stats_files, task->Fnb_enc_stats_files);
  if (ret < 0) return ret;
  TEncStatsFile* esf = task->Fenc_stats_files + task->Fnb_enc_stats_files - 1;
  // This file is opened under the task's write callback, not the output's own, so it is the task's
  // stamp that has to be fresh before the open, which may block.
  task->FLastWrite.store(av_gettime_relative());
  ret = avio_open2(&esf->io, path, AVIO_FLAG_WRITE, &task->FWriteCallback, nullptr);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", masked(path).c_str(),
           print_error(ret).c_str());
    return ret;
  }
  esf->path = av_strdup(path);
  if (!esf->path) return AVERROR(ENOMEM);
  io = esf->io;
  return 0;
}

// Takes over str in every case: it is stored in the component, or freed here when the array cannot
// grow. Callers must not free it afterwards. Directive components carry no text and pass nil with
// length 0.
int muxinit_add_stats_component(TEncStats* es, TEncStatsType type, char* str, size_t len)
{
  int ret = GROW_ARRAY(es->components, es->nb_components);
  if (ret < 0) {
    av_free(str);
    return ret;
  }
  TEncStatsComponent* c = PtrIdx(es->components, es->nb_components - 1);
  c->type_ = type;
  c->str = reinterpret_cast<uint8_t*>(str);
  c->str_len = len;
  return 0;
}

// The directive's type; ENC_STATS_LITERAL (0) when it failed (logged).
TEncStatsType muxinit_stats_directive(TOutputStream* ost, const char* val, bool pre)
{
  // A directive on the wrong side of the encoder is refused: "size" in a format for statistics
  // before encoding fails with the hint that it may only be used post-encoding, because no packet
  // exists yet at that point.
  for (const TStatsDirective& d : stats_directives) {
    if (strcmp(val, d.str)) continue;
    if ((pre && d.post_only) || (!pre && d.pre_only)) {
      av_log(ost, AV_LOG_ERROR, "Format directive \"%s\" may only be used %s-encoding\n", val, pre ? "post" : "pre");
      return ENC_STATS_LITERAL;
    }
    if (d.need_input_data && !ost->ist)
      av_log(ost, AV_LOG_WARNING,
             "Format directive \"%s\" is unavailable, because this output stream has no associated input stream\n",
             val);
    return d.type_;
  }
  av_log(nullptr, AV_LOG_ERROR, "Invalid format directive: %s\n", val);
  return ENC_STATS_LITERAL;
}

// Splits the format into literals and directives in turn and then opens the file. "n={n} t={t}"
// becomes four components: the literal "n=", the frame number, the literal " t=" and the time.
// Components already added stay in es when a later part is wrong, and the error ends the set-up of
// the output.
int muxinit_enc_stats_init(TOutputStream* ost, TEncStats* es, bool pre, const char* path, const char* fmt_spec)
{
  const char* next = fmt_spec;
  while (*next) {
    char* val = nullptr;
    size_t val_len = 0;
    int ret = muxinit_stats_token(next, '{', val, val_len);
    if (ret < 0) return ret;
    if (val && (ret = muxinit_add_stats_component(es, ENC_STATS_LITERAL, val, val_len)) < 0) return ret;
    // The text may end after a literal; that is the normal way out for a format with no directive
    // at its end. Otherwise the cursor stands on the opening brace, which the next line skips.
    if (!*next) break;
    next++;

    ret = muxinit_stats_token(next, '}', val, val_len);
    if (ret < 0) return ret;
    // The name is needed only to look up the directive, so it is freed at the end of each round
    // whatever happens. The literal above went into a component instead.
    TAVString directive(val);
    if (!val) {
      av_log(ost, AV_LOG_ERROR, "Empty formatting directive in: %s\n", fmt_spec);
      return AVERROR(EINVAL);
    }
    if (!*next) {
      av_log(ost, AV_LOG_ERROR, "Missing closing brace in: %s\n", fmt_spec);
      return AVERROR(EINVAL);
    }
    next++;
    const TEncStatsType type = muxinit_stats_directive(ost, val, pre);
    if (type == ENC_STATS_LITERAL) return AVERROR(EINVAL);
    if ((ret = muxinit_add_stats_component(es, type, nullptr, 0)) < 0) return ret;
  }

  // The lock is made before the file is opened, and the flag is set only once it exists. A
  // positive errno value is turned into a negative code, because callers test for ret < 0 and
  // would take it for success.
  int ret = pthread_mutex_init(es->lock);
  if (ret) return ret < 0 ? ret : AVERROR(ret);
  es->lock_initialized = 1;
  return muxinit_enc_stats_file(owner_from_ost(ost), es->io, path);
}

// ---- Presets -------------------------------------------------------------------

// One line of the file without its line feed; nil when the buffer could not
// hold it.
const char* muxinit_read_line(AVIOContext* s, AVBPrint* bprint)
{
  // avio_r8 returns 0 at the end of the file, so a last line without a line feed is still
  // returned. A zero byte inside the text ends the line as well.
  char c;
  while ((c = static_cast<char>(avio_r8(s))) && c != '\n') av_bprint_chars(bprint, c, 1);
  return av_bprint_is_complete(bprint) ? bprint->str : nullptr;
}

// Searches the folder in AVCONV_DATADIR, then .avconv under HOME, then the program's own folder,
// and stops at the first file that opens. In each folder the file for the codec goes first: preset
// "fast" for libx264 under HOME tries "libx264-fast.avpreset" and then "fast.avpreset". On success
// the caller owns the open context.
int muxinit_open_preset(const char* preset_name, const char* codec_name, AVIOContext** s)
{
  char* env_datadir = getenv_utf8("AVCONV_DATADIR");
  char* env_home = getenv_utf8("HOME");
  std::string exe_dir = StringReplace(ExePath(), "\\", "/");
  while (exe_dir.size() > 1 && exe_dir.back() == '/') exe_dir.pop_back();
  const char* base[3] = {env_datadir, env_home, exe_dir.empty() ? nullptr : exe_dir.c_str()};

  // Negative from the start, so the loop runs, and so the result is a failure when no folder is
  // known at all.
  int ret = -1;
  char filename[1000];
  for (int i = 0; i < 3 && ret < 0; i++) {
    if (!base[i]) continue;
    const char* sub = i == 1 ? "/.avconv" : "";
    if (codec_name) {
      snprintf(filename, sizeof(filename), "%s%s/%s-%s.avpreset", base[i], sub, codec_name, preset_name);
      ret = avio_open2(s, filename, AVIO_FLAG_READ, nullptr, nullptr);
    }
    if (ret < 0) {
      snprintf(filename, sizeof(filename), "%s%s/%s.avpreset", base[i], sub, preset_name);
      ret = avio_open2(s, filename, AVIO_FLAG_READ, nullptr, nullptr);
    }
  }
  // base points into these strings, so they can be released only after the search.
  freeenv_utf8(env_home);
  freeenv_utf8(env_datadir);
  return ret;
}

// Reads lines of the form key=value, skipping empty lines and those that begin with '#'. The
// preset comes after the user's options are in the dictionary.
int muxinit_apply_preset(TOutputStream* ost, const char* preset, const char* codec_name, AVDictionary** encoder_opts)
{
  AVIOContext* s = nullptr;
  int ret = muxinit_open_preset(preset, codec_name, &s);
  if (ret >= 0) {
    AVBPrint bprint;
    av_bprint_init(&bprint, 0, AV_BPRINT_SIZE_UNLIMITED);
    do {
      av_bprint_clear(&bprint);
      const char* line = muxinit_read_line(s, &bprint);
      if (!line) {
        ret = AVERROR(ENOMEM);
        break;
      }
      // In a do-while loop, continue jumps to the end-of-file test. A blank line at the end of the
      // file therefore ends the loop and does not read on.
      if (!line[0] || line[0] == '#') continue;
      const char* eq = strchr(line, '=');
      if (!eq) {
        av_log(ost, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
        ret = AVERROR(EINVAL);
        break;
      }
      std::string key(line, eq - line);
      // DONT_OVERWRITE lets the options the user gave win over the preset, and an earlier line of
      // the preset win over a later one with the same key. Only the first '=' splits the line, so
      // the value may contain more of them.
      av_dict_set(encoder_opts, key.c_str(), eq + 1, AV_DICT_DONT_OVERWRITE);
    } while (!s->eof_reached);
    av_bprint_finalize(&bprint, nullptr);
    avio_closep(&s);
  }
  if (ret) {
    av_log(ost, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", preset);
    return ret < 0 ? ret : AVERROR(EINVAL);
  }
  return 0;
}

// ---- Stream records --------------------------------------------------------------

TMuxStream* muxinit_alloc_stream(TMuxer* mux, AVMediaType type)
{
  TOutputFile* of = &mux->ofile;
  TMuxStream* ms = ALLOC_ARRAY_ELEM<TMuxStream>(of->streams, of->nb_streams);
  if (!ms) return nullptr;
  const char* type_str = av_get_media_type_string(type);
  ms->ost.class_ = &output_stream_class;
  ms->ost.file_ = of;
  ms->ost.index = of->nb_streams - 1;
  ms->ost.type_ = type;
  ms->ost.top_field_first = -1;
  // 0 is a valid index in the scheduler and in the sync queue, so the zeroes of the fresh record
  // would name real nodes. Code further on tests these fields for being negative or not.
  ms->sch_idx = -1;
  ms->sch_idx_enc = -1;
  ms->sch_idx_src = -1;
  ms->sq_idx_mux = -1;
  // Uses the first letter of the type, so the second stream of output 0 is "aost#0:1" if it is
  // audio. muxinit_create_stream later adds the encoder's name or "/copy".
  snprintf(ms->log_name, sizeof(ms->log_name), "%cost#%d:%d", type_str ? *type_str : '?', of->index, ms->ost.index);
  return ms;
}

// Tells the caller by *enc what to do with the stream: an encoder means encode, nil with result 0
// means copy. Without a codec name, audio, video and subtitle streams get the default encoder of
// the format, and other types, such as data and attachments, are passed on as they are.
int muxinit_choose_encoder(TMuxer* mux, const TOptionsContext* o, TMuxStream* ms, const AVCodec** enc)
{
  TOutputStream* ost = &ms->ost;
  AVFormatContext* s = mux->fc;
  const AVMediaType type = ost->type_;
  const char* codec_name = nullptr;
  *enc = nullptr;
  opt_match_per_stream_str(ost, &o->codec_names, s, ost->st, codec_name);

  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) {
    if (codec_name && strcmp(codec_name, "copy")) {
      av_log(ost, AV_LOG_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
             codec_name, media_type_name(type));
      return AVERROR(ENOSYS);
    }
    return 0;
  }
  if (!codec_name) {
    // The URL takes part in the guess, because image formats pick their codec from the file's
    // extension. If the format has no codec for this type, the encoder lookup below fails and the
    // user is told to choose one.
    ms->par_in->codec_id = av_guess_codec(s->oformat, nullptr, s->url, nullptr, type);
    *enc = avcodec_find_encoder(ms->par_in->codec_id);
    if (!*enc) {
      av_log(ost, AV_LOG_FATAL,
             "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably disabled. "
             "Please choose an encoder manually.\n",
             s->oformat->name, avcodec_get_name(ms->par_in->codec_id));
      return AVERROR_ENCODER_NOT_FOUND;
    }
  } else if (strcmp(codec_name, "copy")) {
    int ret = find_codec(mux->Owner, ost, codec_name, type, true, *enc);
    if (ret < 0) return ret;
    ms->par_in->codec_id = (*enc)->id;
  }
  return 0;
}

// The "encoder" tag names the libavcodec that is loaded, which is the one
// that encodes.
int muxinit_set_encoder_tag(TOutputStream* ost, const AVCodec* codec)
{
  // A tag that is already on the stream is left alone. Otherwise the packed version is split into
  // its three parts: 0x010203 with libx264 gives "Lavc1.2.3 libx264". Under bitexact the numbers
  // are dropped, so the same input gives the same bytes with another library version.
  if (av_dict_get(ost->st->metadata, "encoder", nullptr, 0)) return 0;
  std::string tag;
  if (!ost->file_->bitexact && !ost->bitexact) {
    const unsigned v = avcodec_version();
    char ident[32];
    snprintf(ident, sizeof(ident), "Lavc%u.%u.%u ", v >> 16, (v >> 8) & 0xff, v & 0xff);
    tag = ident;
  } else {
    tag = "Lavc ";
  }
  tag += codec->name;
  return av_dict_set(&ost->st->metadata, "encoder", tag.c_str(), AV_DICT_DONT_OVERWRITE);
}

// ---- Per-type options ------------------------------------------------------------

int muxinit_parse_matrix(TOutputStream* ost, uint16_t* dest, const char* str)
{
  // Reads 64 numbers separated by commas into dest, which must have room for all of them. The loop
  // ends at index 63 before it looks for another comma, so the last number needs none and text
  // after it is ignored. With fewer numbers the error names the index of the last one read.
  const char* p = str;
  for (int i = 0;; i++) {
    dest[i] = static_cast<uint16_t>(atoi(p));
    if (i == 63) break;
    p = strchr(p, ',');
    if (!p) {
      av_log(ost, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", str, i);
      return AVERROR(EINVAL);
    }
    p++;
  }
  return 0;
}

// The list has no count; it ends with AV_PIX_FMT_NONE, so it must not be nil.
bool pix_fmt_in_list(const AVPixelFormat* fmts, AVPixelFormat fmt)
{
  for (; *fmts != AV_PIX_FMT_NONE; fmts++)
    if (*fmts == fmt) return true;
  return false;
}

// The pixel formats the encoder takes. This library version negotiates no
// colour range, and its MJPEG encoder refuses limited-range YUV unless told
// to be unofficial, so MJPEG is offered its full-range formats only.
int encoder_pix_fmts(const AVCodecContext* avctx, const AVPixelFormat** fmts)
{
  // Static, because callers keep the pointer after this function has returned.
  static const AVPixelFormat mjpeg_formats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                                AV_PIX_FMT_NONE};
  // A result of 0 with a nil list means that the encoder states no restriction. Callers therefore
  // test the result and the pointer separately, and the MJPEG list replaces only a list that
  // exists.
  int ret = avcodec_get_supported_config(avctx, nullptr, AV_CODEC_CONFIG_PIX_FORMAT, 0,
                                         reinterpret_cast<const void**>(fmts), nullptr);
  if (ret >= 0 && *fmts && avctx->codec && !strcmp(avctx->codec->name, "mjpeg") &&
      avctx->strict_std_compliance > FF_COMPLIANCE_UNOFFICIAL)
    *fmts = mjpeg_formats;
  return ret;
}

// Walks the encoder's list, keeping the better of the best so far and the next format, and returns
// target at once if the list has it. An even number of components counts as having alpha: 2 for
// grey with alpha, 4 for RGBA. Without a list there is nothing to choose from and the result is
// AV_PIX_FMT_NONE.
AVPixelFormat muxinit_choose_pix_fmt(const AVCodecContext* avctx, AVPixelFormat target)
{
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(target);
  // Counting components stands in for an alpha flag that pal8 lacks.
  const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
  const AVPixelFormat* p = nullptr;
  if (encoder_pix_fmts(avctx, &p) < 0 || !p) return AV_PIX_FMT_NONE;
  AVPixelFormat best = AV_PIX_FMT_NONE;
  for (; *p != AV_PIX_FMT_NONE; p++) {
    best = av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
    if (*p == target) return *p;
  }
  if (target != AV_PIX_FMT_NONE)
    av_log(nullptr, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
           av_get_pix_fmt_name(target), avctx->codec->name, av_get_pix_fmt_name(best));
  return best;
}

// Turns the name from the options into a format the encoder accepts: the named one if possible,
// then the same one in the other byte order, then the closest of the encoder's list. An unknown
// name fails. When the encoder gives no list, the named format is used as it is.
AVPixelFormat muxinit_pix_fmt_for_encoder(TOutputStream* ost, const char* name)
{
  AVPixelFormat fmt = av_get_pix_fmt(name);
  if (fmt == AV_PIX_FMT_NONE) {
    av_log(ost, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", name);
    return AV_PIX_FMT_NONE;
  }
  const AVCodecContext* enc_ctx = ost->enc->enc_ctx;
  const AVPixelFormat* fmts = nullptr;
  if (encoder_pix_fmts(enc_ctx, &fmts) < 0) return AV_PIX_FMT_NONE;

  // A name without byte order means the machine's; the encoder may take
  // only the other one.
  if (fmts && !pix_fmt_in_list(fmts, fmt)) {
    // On a little-endian machine "yuv420p10" resolves to "yuv420p10le". If the encoder lacks that,
    // the code tries "yuv420p10be", made from the user's name and the opposite suffix. A name that
    // already spells out its byte order equals the canonical one and is not swapped.
    const char* canonical = av_get_pix_fmt_name(fmt);
    const size_t len = strlen(canonical);
    if (strcmp(name, canonical) && len >= 2 &&
        (!strcmp(canonical + len - 2, "le") || !strcmp(canonical + len - 2, "be"))) {
      char other[64];
      snprintf(other, sizeof(other), "%s%ce", name, canonical[len - 2] == 'l' ? 'b' : 'l');
      const AVPixelFormat fmt_other = av_get_pix_fmt(other);
      if (fmt_other != AV_PIX_FMT_NONE && pix_fmt_in_list(fmts, fmt_other)) {
        av_log(ost, AV_LOG_VERBOSE, "Mapping pixel format %s.%s\n", name, other);
        fmt = fmt_other;
      }
    }
  }
  if (fmts && !pix_fmt_in_list(fmts, fmt)) fmt = muxinit_choose_pix_fmt(enc_ctx, fmt);
  return fmt;
}

// Does nothing when the option is not given for this stream, so the encoder keeps its own matrix.
// Otherwise an earlier matrix is freed and replaced; the new one belongs to the codec context from
// then on, even if its text turns out to be wrong.
int muxinit_matrix_option(TMuxer* mux, TOutputStream* ost, const TSpecifierOptList* sol, uint16_t** dst)
{
  const char* text = nullptr;
  opt_match_per_stream_str(ost, sol, mux->fc, ost->st, text);
  if (!text) return 0;
  av_freep(dst);
  *dst = static_cast<uint16_t*>(av_mallocz(sizeof(uint16_t) * 64));
  if (!*dst) return AVERROR(ENOMEM);
  return muxinit_parse_matrix(ost, *dst, text);
}


// Reads groups "start,end,q" separated by '/'. For "0,100,20/101,200,-50" the first range gets the
// fixed quantiser 20 and the second the quality factor 0.5, since a q of 0 or less is divided by
// -100. A '/' at the end leaves an empty group, which is an error.
int muxinit_rc_overrides(TMuxer* mux, const TOptionsContext* o, TOutputStream* ost, AVCodecContext* video_enc)
{
  const char* p = nullptr;
  opt_match_per_stream_str(ost, &o->rc_overrides, mux->fc, ost->st, p);
  int i = 0;
  for (; p; i++) {
    int start, end, q;
    if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
      av_log(ost, AV_LOG_FATAL, "error parsing rc_override\n");
      return AVERROR(EINVAL);
    }
    auto* grown = static_cast<RcOverride*>(av_realloc_array(video_enc->rc_override, i + 1, sizeof(RcOverride)));
    if (!grown) {
      av_log(ost, AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
      return AVERROR(ENOMEM);
    }
    video_enc->rc_override = grown;
    // The count goes up with the array, so the context describes what it holds even when a later
    // group is wrong.
    video_enc->rc_override_count = i + 1;
    RcOverride& rc = video_enc->rc_override[i];
    rc.start_frame = start;
    rc.end_frame = end;
    if (q > 0) {
      rc.qscale = q;
      rc.quality_factor = 1.0f;
    } else {
      rc.qscale = 0;
      rc.quality_factor = -q / 100.0f;
    }
    p = strchr(p, '/');
    if (p) p++;
  }
  video_enc->rc_override_count = i;
  return 0;
}

// The number of this stream among all streams of the task's outputs so far.
int global_stream_index(TOutputStream* ost)
{
  // Starts at -1 because the stream being set up is already in its file's count. With two streams
  // in output 0, the first stream of output 1 gets -1 + 2 + 1 = 2. The number is right only while
  // the stream is the last one of its output, as it is during its own set-up.
  TBaseFFmpeg* task = owner_from_ost(ost);
  int idx = -1;
  for (int i = 0; i <= ost->file_->index && i < task->Fnb_output_files; i++)
    idx += PPtrIdx(task->Foutput_files, i)->nb_streams;
  return idx;
}

// Gives two-pass encoding its log file. The encoders named here read and write the file themselves
// and just get its name as an option; for the others this code reads the old log into stats_in and
// opens the new one in logfile2pass.
int muxinit_pass_log(TOutputStream* ost, AVCodecContext* video_enc)
{
  char logfilename[1024];
  snprintf(logfilename, sizeof(logfilename), "%s-%d.log",
           ost->logfile_prefix ? ost->logfile_prefix : DEFAULT_PASS_LOGFILENAME_PREFIX, global_stream_index(ost));
  const char* codec = video_enc->codec->name;
  const char* stats_opt = !strcmp(codec, "libx264") || !strcmp(codec, "libvvenc") ? "stats"
                          : !strcmp(codec, "libx265")                            ? "x265-stats"
                                                                                 : nullptr;
  if (stats_opt) {
    // Sets the name only when the option still has its default value, so a statistics file that
    // the user named in the encoder's own options is kept.
    if (av_opt_is_set_to_default_by_name(video_enc, stats_opt, AV_OPT_SEARCH_CHILDREN) > 0)
      av_opt_set(video_enc, stats_opt, logfilename, AV_OPT_SEARCH_CHILDREN);
    return 0;
  }
  // Both flags may be set, in which case one run reads the old log and writes a new one. The
  // reading has to come first, because opening the file with "wb" empties it.
  if (video_enc->flags & AV_CODEC_FLAG_PASS2) {
    char* logbuffer = read_file_to_string(logfilename);
    if (!logbuffer) {
      av_log(ost, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logfilename);
      return AVERROR(EIO);
    }
    video_enc->stats_in = logbuffer;
  }
  if (video_enc->flags & AV_CODEC_FLAG_PASS1) {
    FILE* f = fopen_utf8(logfilename, "wb");
    if (!f) {
      av_log(ost, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding\n", logfilename);
      return -1;
    }
    ost->logfile2pass = f;
  }
  return 0;
}

// Turns VSYNC_AUTO into a definite method and checks a chosen one. A frame rate or maximum rate
// fits only the constant-rate methods, so with any other chosen method it is refused and not
// silently dropped.
int muxinit_resolve_vsync(TMuxer* mux, TMuxStream* ms, TVideoSyncMethod& vsync)
{
  TOutputStream* ost = &ms->ost;
  const AVOutputFormat* ofmt = mux->fc->oformat;
  const bool rate_given = ms->frame_rate.num || ms->max_frame_rate.num;
  if (rate_given && !(vsync == VSYNC_AUTO || vsync == VSYNC_CFR || vsync == VSYNC_VSCFR)) {
    av_log(ost, AV_LOG_FATAL,
           "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
    return AVERROR(EINVAL);
  }
  if (vsync != VSYNC_AUTO) return 0;
  // The first rule that fits decides. A given rate asks for a constant rate, and "avi" is singled
  // out by name before its flags are looked at. Otherwise a format that allows a variable rate
  // gets VFR, or passthrough if it stores no timestamps, and the remaining formats get CFR.
  if (rate_given)
    vsync = VSYNC_CFR;
  else if (!strcmp(ofmt->name, "avi"))
    vsync = VSYNC_VFR;
  else
    vsync = (ofmt->flags & AVFMT_VARIABLE_FPS) ? ((ofmt->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR)
                                               : VSYNC_CFR;
  // Reached only when the method was chosen automatically. CFR becomes VSCFR for an input file
  // with a single stream and no time offset, and below also under -copyts. A CFR that the user
  // asked for returned earlier and stays as it is.
  if (ost->ist && vsync == VSYNC_CFR) {
    const TInputFile* ifile = ost->ist->file_;
    if (ifile->nb_streams == 1 && ifile->input_ts_offset == 0) vsync = VSYNC_VSCFR;
  }
  if (vsync == VSYNC_CFR && mux->Owner->Fcopy_ts) vsync = VSYNC_VSCFR;
  return 0;
}

// Stores the rates in the stream record and not in an encoder, because stream copy uses them too,
// in muxinit_copy_timing.
int muxinit_video_rates(TMuxer* mux, const TOptionsContext* o, TMuxStream* ms)
{
  TOutputStream* ost = &ms->ost;
  const char *frame_rate = nullptr, *max_frame_rate = nullptr, *aspect = nullptr;
  opt_match_per_stream_str(ost, &o->frame_rates, mux->fc, ost->st, frame_rate);
  if (frame_rate && av_parse_video_rate(&ms->frame_rate, frame_rate) < 0) {
    av_log(ost, AV_LOG_FATAL, "Invalid framerate value: %s\n", frame_rate);
    return AVERROR(EINVAL);
  }
  opt_match_per_stream_str(ost, &o->max_frame_rates, mux->fc, ost->st, max_frame_rate);
  if (max_frame_rate && av_parse_video_rate(&ms->max_frame_rate, max_frame_rate) < 0) {
    av_log(ost, AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", max_frame_rate);
    return AVERROR(EINVAL);
  }
  // One asks for an exact rate and the other for an upper bound, so together they have no clear
  // meaning.
  if (frame_rate && max_frame_rate) {
    av_log(ost, AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
    return AVERROR(EINVAL);
  }
  opt_match_per_stream_str(ost, &o->frame_aspect_ratios, mux->fc, ost->st, aspect);
  if (aspect) {
    AVRational q;
    // The parser also accepts ratios such as 1:0 or negative ones, so both parts are tested for
    // being positive.
    if (av_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      av_log(ost, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
      return AVERROR(EINVAL);
    }
    ost->frame_aspect_ratio = q;
  }
  return 0;
}

int muxinit_video_options(TMuxer* mux, const TOptionsContext* o, TOutputStream* ost, TVideoSyncMethod& vsync,
                          bool& keep_pix_fmt)
{
  TMuxStream* ms = ms_from_ost(ost);
  AVFormatContext* oc = mux->fc;
  AVStream* st = ost->st;
  // Rates and aspect ratio apply to copied streams as well, so they are read before the test for
  // an encoder. Everything after that test changes the encoder's context, which a copied stream
  // does not have.
  int ret = muxinit_video_rates(mux, o, ms);
  if (ret < 0 || !ost->enc) return ret;

  AVCodecContext* video_enc = ost->enc->enc_ctx;
  opt_match_per_stream_int(ost, &o->top_field_first, oc, st, ost->top_field_first);
  const char* frame_size = nullptr;
  opt_match_per_stream_str(ost, &o->frame_sizes, oc, st, frame_size);
  if (frame_size && av_parse_video_size(&video_enc->width, &video_enc->height, frame_size) < 0) {
    av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", frame_size);
    return AVERROR(EINVAL);
  }

  const char* frame_pix_fmt = nullptr;
  opt_match_per_stream_str(ost, &o->frame_pix_fmts, oc, st, frame_pix_fmt);
  // A leading '+' asks to keep the format without conversion: "+yuv420p" sets keep_pix_fmt and
  // asks for yuv420p. A lone "+" sets the flag and names no format, so the pointer is cleared to
  // skip the lookup below.
  if (frame_pix_fmt && *frame_pix_fmt == '+') {
    keep_pix_fmt = true;
    if (!*++frame_pix_fmt) frame_pix_fmt = nullptr;
  }
  if (frame_pix_fmt) {
    video_enc->pix_fmt = muxinit_pix_fmt_for_encoder(ost, frame_pix_fmt);
    if (video_enc->pix_fmt == AV_PIX_FMT_NONE) return AVERROR(EINVAL);
  }

  if ((ret = muxinit_matrix_option(mux, ost, &o->intra_matrices, &video_enc->intra_matrix)) < 0) return ret;
  if ((ret = muxinit_matrix_option(mux, ost, &o->chroma_intra_matrices, &video_enc->chroma_intra_matrix)) < 0)
    return ret;
  if ((ret = muxinit_matrix_option(mux, ost, &o->inter_matrices, &video_enc->inter_matrix)) < 0) return ret;
  if ((ret = muxinit_rc_overrides(mux, o, ost, video_enc)) < 0) return ret;

  int do_pass = 0;
  // The value is a set of two bits: 1 for the first pass, 2 for the second, and 3 for both at
  // once.
  opt_match_per_stream_int(ost, &o->pass, oc, st, do_pass);
  if (do_pass & 1) video_enc->flags |= AV_CODEC_FLAG_PASS1;
  if (do_pass & 2) video_enc->flags |= AV_CODEC_FLAG_PASS2;
  const char* prefix = nullptr;
  opt_match_per_stream_str(ost, &o->passlogfiles, oc, st, prefix);
  // The prefix has to be stored before muxinit_pass_log runs, since the name of the log file is
  // built from it.
  if (prefix && !(ost->logfile_prefix = av_strdup(prefix))) return AVERROR(ENOMEM);
  if (do_pass && (ret = muxinit_pass_log(ost, video_enc)) < 0) return ret;

  opt_match_per_stream_int(ost, &o->force_fps, oc, st, ms->force_fps);
  const char* fps_mode = nullptr;
  opt_match_per_stream_str(ost, &o->fps_mode, oc, st, fps_mode);
  if (fps_mode && (ret = parse_and_set_vsync(mux->Owner, fps_mode, vsync, ost->file_->index, ost->index)) < 0)
    return ret;
  // Last, because it needs the rates read at the top and any method the user chose.
  return muxinit_resolve_vsync(mux, ms, vsync);
}

int muxinit_audio_options(TMuxer* mux, const TOptionsContext* o, TOutputStream* ost)
{
  // Copied audio has no encoder to configure, so its channel, format and rate options have no
  // effect.
  if (!ost->enc) return 0;
  TMuxStream* ms = ms_from_ost(ost);
  AVFormatContext* oc = mux->fc;
  AVStream* st = ost->st;
  AVCodecContext* audio_enc = ost->enc->enc_ctx;

  int channels = 0;
  opt_match_per_stream_int(ost, &o->audio_channels, oc, st, channels);
  // A bare channel count fixes no speaker positions, so the order is left unspecified. A layout
  // given below replaces it, so the layout wins when both options are present.
  if (channels) {
    av_channel_layout_uninit(&audio_enc->ch_layout);
    audio_enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    audio_enc->ch_layout.nb_channels = channels;
  }
  const char* layout = nullptr;
  opt_match_per_stream_str(ost, &o->audio_ch_layouts, oc, st, layout);
  if (layout) {
    av_channel_layout_uninit(&audio_enc->ch_layout);
    if (av_channel_layout_from_string(&audio_enc->ch_layout, layout) < 0) {
      av_log(ost, AV_LOG_FATAL, "Unknown channel layout: %s\n", layout);
      return AVERROR(EINVAL);
    }
  }
  const char* sample_fmt = nullptr;
  opt_match_per_stream_str(ost, &o->sample_fmts, oc, st, sample_fmt);
  if (sample_fmt && (audio_enc->sample_fmt = av_get_sample_fmt(sample_fmt)) == AV_SAMPLE_FMT_NONE) {
    av_log(ost, AV_LOG_FATAL, "Invalid sample format '%s'\n", sample_fmt);
    return AVERROR(EINVAL);
  }
  opt_match_per_stream_int(ost, &o->audio_sample_rate, oc, st, audio_enc->sample_rate);
  // The pointer still belongs to the options. muxinit_hand_on_apad copies the text to where it is
  // needed and clears this field before the set-up ends.
  opt_match_per_stream_str(ost, &o->apad, oc, st, ms->apad);
  return 0;
}

int muxinit_subtitle_options(TMuxer* mux, const TOptionsContext* o, TOutputStream* ost)
{
  if (!ost->enc) return 0;
  AVCodecContext* subtitle_enc = ost->enc->enc_ctx;
  const char* frame_size = nullptr;
  opt_match_per_stream_str(ost, &o->frame_sizes, mux->fc, ost->st, frame_size);
  if (frame_size) {
    int ret = av_parse_video_size(&subtitle_enc->width, &subtitle_enc->height, frame_size);
    if (ret < 0) {
      av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", frame_size);
      return ret;
    }
  }
  constexpr int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
  const AVCodecDescriptor* in_desc = ost->ist ? avcodec_descriptor_get(ost->ist->par->codec_id) : nullptr;
  const AVCodecDescriptor* out_desc = avcodec_descriptor_get(subtitle_enc->codec_id);
  // Text and bitmap subtitles cannot be turned into each other here. Only a clear conflict is
  // refused: if either side has neither property, its value is 0 and the stream is let through.
  const int in_props = in_desc ? in_desc->props & kinds : 0;
  const int out_props = out_desc ? out_desc->props & kinds : 0;
  if (in_props && out_props && in_props != out_props) {
    av_log(ost, AV_LOG_ERROR,
           "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// ---- Filters and stream copy -------------------------------------------------------

int muxinit_stream_filters(TMuxer* mux, const TOptionsContext* o, TOutputStream* ost, char** dst)
{
  // Chooses the filter text for a simple graph. A stream with no input stream comes from a complex
  // graph, which already holds its filters, so *dst stays nil and extra filters are an error.
  // Other streams without filters get "null" or "anull", which pass frames through unchanged, so
  // an encoded stream has a graph in any case. The caller frees the text.
  const char* filters = nullptr;
  opt_match_per_stream_str(ost, &o->filters, mux->fc, ost->st, filters);
  *dst = nullptr;
  if (!ost->ist) {
    if (filters) {
      av_log(ost, AV_LOG_ERROR,
             "Filtergraph '%s' was specified for a stream fed from a complex filtergraph. Simple and complex "
             "filtering cannot be used together for the same stream.\n",
             filters);
      return AVERROR(EINVAL);
    }
    return 0;
  }
  *dst = av_strdup(filters ? filters : ost->type_ == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
  return *dst ? 0 : AVERROR(ENOMEM);
}

int muxinit_encoder_lists(TOutputStream* ost, const TMuxStream* ms, bool keep_pix_fmt, TOutputFilterOptions& opts)
{
  const AVCodecContext* enc_ctx = ost->enc->enc_ctx;
  // The lists stay the library's property and are only pointed to. A nil list means that the
  // encoder sets no limit.
  auto query = [&](AVCodecConfig config, const void* dst) {
    return avcodec_get_supported_config(enc_ctx, nullptr, config, 0, static_cast<const void**>(const_cast<void*>(dst)),
                                        nullptr);
  };
  int ret = 0;
  if (ost->type_ == AVMEDIA_TYPE_VIDEO) {
    // With keep_pix_fmt the list of formats stays empty, so it cannot cause a conversion. In the
    // same way force_fps below leaves out the encoder's frame rates, so a forced rate is not moved
    // to the nearest supported one.
    if (!keep_pix_fmt && (ret = encoder_pix_fmts(enc_ctx, reinterpret_cast<const AVPixelFormat**>(&opts.formats))) < 0)
      return ret;
    if (!ms->force_fps && (ret = query(AV_CODEC_CONFIG_FRAME_RATE, &opts.frame_rates)) < 0) return ret;
    if ((ret = query(AV_CODEC_CONFIG_COLOR_SPACE, &opts.color_spaces)) < 0) return ret;
    return query(AV_CODEC_CONFIG_COLOR_RANGE, &opts.color_ranges);
  }
  if ((ret = query(AV_CODEC_CONFIG_SAMPLE_FORMAT, &opts.formats)) < 0) return ret;
  if ((ret = query(AV_CODEC_CONFIG_SAMPLE_RATE, &opts.sample_rates)) < 0) return ret;
  return query(AV_CODEC_CONFIG_CHANNEL_LAYOUT, &opts.ch_layouts);
}

// Gathers what the filter graph must know about its consumer, binds the stream to a complex
// graph's output or makes a simple graph for it, and reports the encoder as the source of the
// muxer stream. The encoder options have to be set already, because size, format, sample rate and
// threads are read from its context.
int muxinit_bind_filter(TMuxer* mux, const TOptionsContext* o, TMuxStream* ms, POutputFilter ofilter,
                        TSchedulerNode* src, const TViewSpecifier* vs, bool threads_manual, int autoscale,
                        bool keep_pix_fmt, TVideoSyncMethod vsync, AVRational enc_tb)
{
  TOutputStream* ost = &ms->ost;
  TOutputFile* of = &mux->ofile;
  AVCodecContext* enc_ctx = ost->enc->enc_ctx;
  // opts.name points into this local buffer, so the pointer is good only until this function
  // returns.
  char name[16];
  snprintf(name, sizeof(name), "#%d:%d", of->index, ost->index);

  TOutputFilterOptions opts{};
  opts.enc = enc_ctx->codec;
  opts.name = name;
  // One integer field carries either a pixel format or a sample format; the type of the stream
  // tells which.
  opts.format = ost->type_ == AVMEDIA_TYPE_VIDEO ? int(enc_ctx->pix_fmt) : int(enc_ctx->sample_fmt);
  opts.width = enc_ctx->width;
  opts.height = enc_ctx->height;
  opts.color_space = enc_ctx->colorspace;
  opts.color_range = enc_ctx->color_range;
  opts.vsync_method = vsync;
  opts.frame_rate = ms->frame_rate;
  opts.max_frame_rate = ms->max_frame_rate;
  opts.sample_rate = enc_ctx->sample_rate;
  opts.ch_layout = enc_ctx->ch_layout;
  opts.sws_opts = o->g->sws_dict;
  opts.swr_opts = o->g->swr_opts;
  opts.output_tb = enc_tb;
  opts.trim_start_us = of->start_time;
  opts.trim_duration_us = of->recording_time;
  opts.ts_offset = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
  if (vs) opts.vs = *vs;
  // -1 means not given. The encoder's thread count is passed to the filters only when the user set
  // "threads" for this stream.
  opts.nb_threads = -1;
  opts.flags = (keep_pix_fmt ? unsigned(OFILTER_FLAG_DISABLE_CONVERT) : 0u) |
               (autoscale ? unsigned(OFILTER_FLAG_AUTOSCALE) : 0u) |
               (av_get_exact_bits_per_sample(enc_ctx->codec_id) == 24 ? unsigned(OFILTER_FLAG_AUDIO_24BIT) : 0u);

  int ret = muxinit_encoder_lists(ost, ms, keep_pix_fmt, opts);
  if (ret < 0) return ret;
  if (threads_manual && (ret = av_opt_get_int(enc_ctx, "threads", 0, &opts.nb_threads)) < 0) return ret;

  char* filters = nullptr;
  if ((ret = muxinit_stream_filters(mux, o, ost, &filters)) < 0) return ret;
  TBaseFFmpeg* task = mux->Owner;
  if (ofilter) {
    // Exactly one way feeds the stream. muxinit_stream_filters returns no text for a stream
    // without an input stream, and such a stream comes with an ofilter.
    MEDIORA_ASSERT(!filters);
    ost->filter = ofilter;
    ret = ofilter_bind_enc(task, ofilter, ms->sch_idx_enc, &opts);
  } else {
    ret = fg_create_simple(task, &ost->fg_simple, ost->ist, &opts, ms->sch_idx_enc, mux->sch, filters);
    if (ret >= 0) ost->filter = PPtrIdx(ost->fg_simple->outputs, 0);
  }
  // The text is released on success and on failure alike, before ret is looked at.
  av_free(filters);
  if (ret < 0) return ret;
  *src = SCH_ENC(ms->sch_idx_enc);
  return 0;
}

// Copied streams are never decoded, so nothing that needs their frames can
// run.
int muxinit_refuse_copy_with_hooks(TMuxer* mux, TOutputStream* ost, AVMediaType type)
{
  // The hooks are members of the derived class, so this relies on the task being a TCustomFFmpeg.
  // Refusing the copy tells the user at set-up what would otherwise show only as hooks that are
  // never called.
  auto* task = static_cast<TCustomFFmpeg*>(mux->Owner);
  const char* msg = nullptr;
  if (type == AVMEDIA_TYPE_AUDIO) {
    if (task->OnInputAudioHook().Assigned() || task->OnOutputAudioHook().Assigned())
      msg = "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)\n";
    else if (task->FPreviewAudio.load())
      msg = "-acodec/-c:audio copy and PreviewAudio are incompatible (frames are not decoded)\n";
  } else if (type == AVMEDIA_TYPE_VIDEO) {
    if (task->OnInputVideoHook().Assigned() || task->OnOutputVideoHook().Assigned())
      msg = "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n";
    else if (task->OnInputFrameHook().Assigned() || task->OnOutputFrameHook().Assigned())
      msg = "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)\n";
    else if (!task->FPostHooks.Empty())
      msg = "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)\n";
  }
  if (!msg) return 0;
  av_log(ost, AV_LOG_FATAL, "%s", msg);
  return AVERROR(EINVAL);
}

int muxinit_copy_coded_side_data(const AVStream* from, AVStream* to)
{
  for (int i = 0; i < from->nb_side_data; i++) {
    const AVPacketSideData* sd = &from->side_data[i];
    // The bytes are copied, so the output stream does not depend on the input file staying open.
    uint8_t* dst = av_stream_new_side_data(to, sd->type, sd->size);
    if (!dst) return AVERROR(ENOMEM);
    memcpy(dst, sd->data, sd->size);
  }
  return 0;
}

void muxinit_copy_tag(TMuxer* mux, AVCodecParameters* par, uint32_t forced_tag)
{
  // A tag forced by the options wins. Otherwise the input's tag is kept when the format has no tag
  // table, when the table gives this tag to the same codec, or when it knows no tag for the codec.
  // In the remaining case the tag would mean something else in this format, so it becomes 0 and
  // the muxer can pick its own.
  uint32_t codec_tag = forced_tag;
  if (!codec_tag) {
    const AVCodecTag* const* ct = mux->fc->oformat->codec_tag;
    unsigned tmp;
    if (!ct || av_codec_get_id(ct, par->codec_tag) == par->codec_id || !av_codec_get_tag2(ct, par->codec_id, &tmp))
      codec_tag = par->codec_tag;
  }
  par->codec_tag = codec_tag;
}

// Sets frame rate, time base and copy start for a stream whose packets are not encoded again. The
// average rate comes from -r, then from the rate set on the input, then from the input stream
// itself.
void muxinit_copy_timing(TMuxer* mux, TMuxStream* ms)
{
  TOutputStream* ost = &ms->ost;
  const TInputStream* ist = ost->ist;
  const TInputFile* ifile = ist->file_;
  AVRational fr = ms->frame_rate;
  if (!fr.num) fr = ist->framerate;
  ost->st->avg_frame_rate = fr.num ? fr : ist->st->avg_frame_rate;
  // The copy takes over the input's coded timing as -copytb chooses (-1
  // the library's pick for the format, 0 the decoder's, 1 the demuxer's):
  // AVI, for one, then counts in fields or frames and not in the demuxer's
  // ticks. An output without a time base of its own takes that timing's.
  const int ret = avformat_transfer_internal_stream_timing_info(
      mux->fc->oformat, ost->st, ist->st, static_cast<AVTimebaseSource>(mux->Owner->Fcopy_tb));
  // A valid time base at this point was set by the user or by the transfer above, and it is kept.
  // Otherwise a known rate decides, so 30000/1001 frames per second give 1001/30000. Without a
  // rate the codec's time base is used, or the input stream's if that is not valid either.
  if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
    if (fr.num) {
      ost->st->time_base = av_inv_q(fr);
    } else {
      AVRational tb = ret >= 0 ? av_stream_get_codec_timebase(ost->st) : ist->st->time_base;
      if (tb.num <= 0 || tb.den <= 0) tb = ist->st->time_base;
      av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
      ost->st->time_base = tb;
    }
  }
  // Only an explicit 0 sets the start here; the unset value -1 and a value of 1 both leave
  // ts_copy_start at zero. With -copyts the start is not before the input's own: an output start
  // of 5 s and an input that begins at 8 s with no offset give 8 s.
  if (!ms->copy_prior_start) {
    const TOutputFile* of = &mux->ofile;
    ms->ts_copy_start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    if (mux->Owner->Fcopy_ts && ifile->start_time != AV_NOPTS_VALUE)
      ms->ts_copy_start = FFMAX(ms->ts_copy_start, ifile->start_time + ifile->ts_offset);
  }
}

int muxinit_copy_type_params(TMuxer* mux, TOutputStream* ost, AVCodecParameters* par)
{
  const TInputStream* ist = ost->ist;
  // Checked before any field is changed, so a refused copy leaves the parameters untouched.
  int ret = muxinit_refuse_copy_with_hooks(mux, ost, par->codec_type);
  if (ret < 0) return ret;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    // With these three values for MP3, and with any value for AC-3, the block size is cleared,
    // which leaves it unstated for the muxer.
    if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
        par->codec_id == AV_CODEC_ID_MP3)
      par->block_align = 0;
    if (par->codec_id == AV_CODEC_ID_AC3) par->block_align = 0;
  } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    AVRational sar;
    if (ost->frame_aspect_ratio.num) {
      // The option gives the shape of the whole picture, while the stream stores the shape of one
      // pixel. For 16:9 at 720x576 that is 16/9 * 576/720 = 64/45. Without the option the input
      // stream's ratio goes before the one in the codec parameters.
      sar = av_mul_q(ost->frame_aspect_ratio, AVRational{par->height, par->width});
      av_log(ost, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
    } else if (ist->st->sample_aspect_ratio.num) {
      sar = ist->st->sample_aspect_ratio;
    } else {
      sar = par->sample_aspect_ratio;
    }
    ost->st->sample_aspect_ratio = par->sample_aspect_ratio = sar;
    ost->st->r_frame_rate = ist->st->r_frame_rate;
  }
  return 0;
}

struct TCodecCtxFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Prepares a stream whose packets go from input to output unchanged. The input's parameters are
// loaded into a temporary codec context, the user's codec options are applied there, and the
// result is read back into par_in, so the options can still correct what the muxer is told.
int muxinit_streamcopy_init(const TOptionsContext* o, TMuxer* mux, TOutputStream* ost, AVDictionary** encoder_opts)
{
  TMuxStream* ms = ms_from_ost(ost);
  const TInputStream* ist = ost->ist;
  AVCodecParameters* par = ms->par_in;
  // Read first, because muxinit_common_options left the user's tag here and
  // avcodec_parameters_from_context below overwrites the whole structure.
  const uint32_t forced_tag = par->codec_tag;

  const char* filters = nullptr;
  opt_match_per_stream_str(ost, &o->filters, mux->fc, ost->st, filters);
  // Filters need decoded frames, which a copied stream does not have.
  if (filters) {
    av_log(ost, AV_LOG_ERROR,
           "Filtergraph '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
           "together.\n",
           filters);
    return AVERROR(EINVAL);
  }

  std::unique_ptr<AVCodecContext, TCodecCtxFree> codec_ctx(avcodec_alloc_context3(nullptr));
  if (!codec_ctx) return AVERROR(ENOMEM);
  int ret = avcodec_parameters_to_context(codec_ctx.get(), ist->par);
  // Options the context recognises are taken out of the dictionary; others stay in it and are not
  // an error here.
  if (ret >= 0) ret = av_opt_set_dict(codec_ctx.get(), encoder_opts);
  if (ret < 0) {
    av_log(ost, AV_LOG_FATAL, "Error setting up codec context options.\n");
    return ret;
  }
  ret = avcodec_parameters_from_context(par, codec_ctx.get());
  if (ret < 0) {
    av_log(ost, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
    return ret;
  }
  // The tag and the timing have to follow the parameters, since the tag is compared with the codec
  // and tag just read back.
  muxinit_copy_tag(mux, par, forced_tag);
  muxinit_copy_timing(mux, ms);
  if ((ret = muxinit_copy_coded_side_data(ist->st, ost->st)) < 0) return ret;
  return muxinit_copy_type_params(mux, ost, par);
}

// ---- Output streams -------------------------------------------------------------------

// What muxinit_add_stream learns while it applies the options of an encoded
// stream, for binding it to its filter graph.
struct TEncoderSetup {
  // 0/0 means that no time base was asked for. The other values come from muxinit_enc_time_base.
  AVRational enc_tb{0, 0};
  bool threads_manual = false;
  int autoscale = 1;
};

int muxinit_enc_time_base(TOutputStream* ost, const char* text, AVRational& enc_tb)
{
  if (!text) return 0;
  if (ost->type_ == AVMEDIA_TYPE_SUBTITLE) {
    av_log(ost, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
    return 0;
  }
  // The two named choices are stored as a negative numerator with a denominator of 0. No accepted
  // ratio looks like that, because the branch below requires a positive denominator.
  if (!strcmp(text, "demux")) {
    enc_tb = AVRational{ENC_TIME_BASE_DEMUX, 0};
  } else if (!strcmp(text, "filter")) {
    enc_tb = AVRational{ENC_TIME_BASE_FILTER, 0};
  } else {
    AVRational q;
    int ret = av_parse_ratio(&q, text, INT_MAX, 0, nullptr);
    // 1/0 parses but is no time base, so the denominator is tested too; in that case ret holds no
    // error and EINVAL is returned instead. A ratio of 0 passes. A negative one is the old way to
    // write "demux".
    if (ret < 0 || q.den <= 0) {
      av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", text);
      return ret < 0 ? ret : AVERROR(EINVAL);
    }
    // The older spelling of "demux", which the option's help still offers.
    if (q.num < 0) {
      av_log(ost, AV_LOG_WARNING, "-enc_time_base -1 is deprecated, use -enc_time_base demux\n");
      q = AVRational{ENC_TIME_BASE_DEMUX, 0};
    }
    enc_tb = q;
  }
  return 0;
}

// Up to three statistics files per stream: one before encoding, one after it and one in the muxer.
// A file is made only when its path is given, so a format alone has no effect. The muxer's file
// counts as after encoding, which makes packet size and bit rate available to it.
int muxinit_stats_files(TMuxer* mux, const TOptionsContext* o, TMuxStream* ms)
{
  TOutputStream* ost = &ms->ost;
  if (ost->type_ != AVMEDIA_TYPE_VIDEO && ost->type_ != AVMEDIA_TYPE_AUDIO) return 0;
  struct {
    const TSpecifierOptList* path;
    const TSpecifierOptList* fmt;
    TEncStats* stats;
    bool pre;
  } const files[] = {
    {&o->enc_stats_pre, &o->enc_stats_pre_fmt, &ost->enc_stats_pre, true},
    {&o->enc_stats_post, &o->enc_stats_post_fmt, &ost->enc_stats_post, false},
    {&o->mux_stats, &o->mux_stats_fmt, &ms->stats, false},
  };
  for (const auto& f : files) {
    const char* path = nullptr;
    opt_match_per_stream_str(ost, f.path, mux->fc, ost->st, path);
    if (!path) continue;
    const char* format = DEFAULT_STATS_FORMAT;
    opt_match_per_stream_str(ost, f.fmt, mux->fc, ost->st, format);
    int ret = muxinit_enc_stats_init(ost, f.stats, f.pre, path, format);
    if (ret < 0) return ret;
  }
  return 0;
}

// Collects the encoder's options, applies them and checks that none is left over. The dictionary
// is filled from the user's options first and from the preset second, since the preset only adds
// keys that are missing. mux->enc_opts_used gathers what the streams took, for the check in
// muxinit_open.
int muxinit_encoder_options(TMuxer* mux, const TOptionsContext* o, TMuxStream* ms, const AVCodec* enc,
                            AVDictionary** encoder_opts, TEncoderSetup& setup)
{
  TOutputStream* ost = &ms->ost;
  AVFormatContext* oc = mux->fc;
  AVStream* st = ost->st;
  int ret = filter_codec_opts(o->g->codec_opts, enc->id, oc, st, enc, *encoder_opts, &mux->enc_opts_used);
  if (ret < 0) return ret;

  const char* preset = nullptr;
  opt_match_per_stream_str(ost, &o->presets, oc, st, preset);
  opt_match_per_stream_int(ost, &o->autoscale, oc, st, setup.autoscale);
  if (preset && (ret = muxinit_apply_preset(ost, preset, enc->name, encoder_opts)) < 0) return ret;
  if ((ret = muxinit_stats_files(mux, o, ms)) < 0) return ret;

  const char* enc_time_base = nullptr;
  opt_match_per_stream_str(ost, &o->enc_time_bases, oc, st, enc_time_base);
  if ((ret = muxinit_enc_time_base(ost, enc_time_base, setup.enc_tb)) < 0) return ret;

  // Must be asked before the options are applied, because av_opt_set_dict2 removes the entries it
  // uses from the dictionary and "threads" would be gone.
  setup.threads_manual = av_dict_get(*encoder_opts, "threads", nullptr, 0) != nullptr;
  ret = av_opt_set_dict2(ost->enc->enc_ctx, encoder_opts, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    av_log(ost, AV_LOG_ERROR, "Error applying encoder options: %s\n", print_error(ret).c_str());
    return ret;
  }
  // What remains in the dictionary is an option that neither the codec context nor the encoder
  // knows.
  if ((ret = check_avoptions(*encoder_opts)) < 0) return ret;
  // 0 lets the library choose the number of threads. It is set only when the user gave no number.
  if (!setup.threads_manual) ost->enc->enc_ctx->thread_count = 0;
  return 0;
}

int muxinit_stream_id(TMuxer* mux, const TOptionsContext* o, TOutputStream* ost)
{
  if (!o->streamid) return 0;
  // The ids are kept under the text of the stream index. For stream 1 the key is "1", and a value
  // of "0x101" gives the id 257, because base 0 accepts decimal, hexadecimal and octal. An empty
  // value or trailing text is an error.
  char idx[16];
  snprintf(idx, sizeof(idx), "%d", ost->index);
  const AVDictionaryEntry* e = av_dict_get(o->streamid, idx, nullptr, 0);
  if (!e) return 0;
  char* end = nullptr;
  ost->st->id = static_cast<int>(strtol(e->value, &end, 0));
  if (!e->value[0] || *end) {
    av_log(ost, AV_LOG_FATAL, "Invalid stream id: %s\n", e->value);
    return AVERROR(EINVAL);
  }
  return 0;
}

// Options shared by encoded and copied streams. It has to run before the copy set-up, which reads
// the time base, the codec tag and copy_prior_start stored here, and before the sync queues, which
// read max_frames.
int muxinit_common_options(TMuxer* mux, const TOptionsContext* o, TMuxStream* ms)
{
  TOutputStream* ost = &ms->ost;
  AVFormatContext* oc = mux->fc;
  AVStream* st = ost->st;

  const char* time_base = nullptr;
  opt_match_per_stream_str(ost, &o->time_bases, oc, st, time_base);
  if (time_base) {
    AVRational q;
    if (av_parse_ratio(&q, time_base, INT_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", time_base);
      return AVERROR(EINVAL);
    }
    st->time_base = q;
  }

  ms->max_frames = INT64_MAX;
  opt_match_per_stream_int64(ost, &o->max_frames, oc, st, ms->max_frames);
  // Looks for a frame limit without a stream specifier that also reaches this stream. It only
  // warns, once per stream, since the limit may be meant for all streams.
  for (int i = 0; i < o->max_frames.nb_opt; i++) {
    if (!*o->max_frames.opt[i].specifier && ost->type_ != AVMEDIA_TYPE_VIDEO) {
      av_log(ost, AV_LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
      break;
    }
  }

  // -1 keeps an option that was not given apart from an explicit 0; muxinit_copy_timing acts only
  // on the 0.
  ms->copy_prior_start = -1;
  opt_match_per_stream_int(ost, &o->copy_prior_start, oc, st, ms->copy_prior_start);
  const char* bsfs = nullptr;
  opt_match_per_stream_str(ost, &o->bitstream_filters, oc, st, bsfs);
  if (bsfs && *bsfs) {
    int ret = av_bsf_list_parse_str(bsfs, &ms->bsf_ctx);
    if (ret < 0) {
      av_log(ost, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs, print_error(ret).c_str());
      return ret;
    }
  }

  const char* codec_tag = nullptr;
  opt_match_per_stream_str(ost, &o->codec_tags, oc, st, codec_tag);
  if (codec_tag) {
    char* next = nullptr;
    // A tag is a number or up to four characters. For "avc1" the conversion stops at once, so the
    // bytes are read in little-endian order and give 0x31637661. Shorter text is padded with zero
    // bytes and longer text is cut after four.
    uint32_t tag = static_cast<uint32_t>(strtol(codec_tag, &next, 0));
    if (*next) {
      uint8_t buf[4] = {0};
      memcpy(buf, codec_tag, FFMIN(sizeof(buf), strlen(codec_tag)));
      tag = AV_RL32(buf);
    }
    // The tag goes to the library's stream, to the input side of the bitstream filter and, if
    // there is one, to the encoder. The copy set-up takes the middle one as the forced tag.
    st->codecpar->codec_tag = tag;
    ms->par_in->codec_tag = tag;
    if (ost->enc) ost->enc->enc_ctx->codec_tag = tag;
  }

  double qscale = -1;
  opt_match_per_stream_dbl(ost, &o->qscale, oc, st, qscale);
  // A negative value means that the option was not given, while 0 is a valid quality. The encoder
  // expects the value in lambda units, hence the factor.
  if (ost->enc && qscale >= 0) {
    ost->enc->enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ost->enc->enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * qscale);
  }

  // Attachments have no scheduler stream and so nothing to buffer. By default a stream may hold
  // 128 packets, with a data threshold of 50 MiB. A negative threshold is raised to 0 first,
  // because the cast to size_t would turn it into a huge one.
  if (ms->sch_idx >= 0) {
    int max_muxing_queue_size = 128;
    int muxing_queue_data_threshold = 50 * 1024 * 1024;
    opt_match_per_stream_int(ost, &o->max_muxing_queue_size, oc, st, max_muxing_queue_size);
    opt_match_per_stream_int(ost, &o->muxing_queue_data_threshold, oc, st, muxing_queue_data_threshold);
    sch_mux_stream_buffering(mux->sch, mux->sch_idx, ms->sch_idx,
                             static_cast<size_t>(FFMAX(muxing_queue_data_threshold, 0)), max_muxing_queue_size);
  }

  opt_match_per_stream_int(ost, &o->bits_per_raw_sample, oc, st, ost->bits_per_raw_sample);
  opt_match_per_stream_int(ost, &o->fix_sub_duration_heartbeat, oc, st, ost->fix_sub_duration_heartbeat);
  if (ost->enc) {
    // Formats with a global header store the codec's headers once at the front, so the encoder
    // must deliver them separately and not inside the packets.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ost->enc->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (oc->oformat->flags & FMT_FLAG_FIXED_FRAME_SIZE) ost->enc->enc_ctx->flags2 |= FLAG2_FIXED_FRAME_SIZE;
  }
  opt_match_per_stream_int(ost, &o->copy_initial_nonkeyframes, oc, st, ms->copy_initial_nonkeyframes);
  return 0;
}

void muxinit_log_created(TOutputStream* ost, AVMediaType type, PInputStream ist, POutputFilter ofilter)
{
  // A stream comes from an input stream, from a filter graph or from an attached file. Anything
  // else is a programming error and throws, unlike the user errors here, which are returned as
  // codes.
  if (ist)
    av_log(ost, AV_LOG_VERBOSE, "Created %s stream from input stream %d:%d\n", media_type_name(type),
           ist->file_->index, ist->index);
  else if (ofilter)
    av_log(ost, AV_LOG_VERBOSE, "Created %s stream from complex filtergraph %d:[%s]\n", media_type_name(type),
           ofilter->graph->index, ofilter->name ? reinterpret_cast<const char*>(ofilter->name) : "");
  else if (type == AVMEDIA_TYPE_ATTACHMENT)
    av_log(ost, AV_LOG_VERBOSE, "Created %s stream from attached file\n", media_type_name(type));
  else
    throw FFmpegException("should never occur");
}

// The library stream, the record and its scheduler stream; the encoder node
// and record when the stream is encoded.
int muxinit_create_stream(TMuxer* mux, const TOptionsContext* o, AVMediaType type, PInputStream ist,
                          POutputFilter ofilter, TMuxStream*& ms_out, const AVCodec*& enc)
{
  // The library's stream and the record are created as a pair, so ost->index and the index in the
  // format context stay the same number. Later code uses one to find the other.
  AVStream* st = avformat_new_stream(mux->fc, nullptr);
  if (!st) return AVERROR(ENOMEM);
  TMuxStream* ms = muxinit_alloc_stream(mux, type);
  if (!ms) return AVERROR(ENOMEM);
  ms_out = ms;
  TOutputStream* ost = &ms->ost;

  // Only streams with a source (not attachments) pass the scheduler.
  if (ist || ofilter) {
    // Room in the table is made before the scheduler hands out the number. The scheduler's numbers
    // and the table must run in step, which the assertion below checks; the table then leads from
    // the scheduler's number back to the output stream.
    int ret = GROW_ARRAY(mux->sch_stream_idx, mux->nb_sch_stream_idx);
    if (ret < 0) return ret;
    ret = sch_add_mux_stream(mux->sch, mux->sch_idx);
    if (ret < 0) return ret;
    MEDIORA_ASSERT(ret == mux->nb_sch_stream_idx - 1);
    mux->sch_stream_idx[ret] = ost->index;
    ms->sch_idx = ret;
  }
  ost->st = st;
  int ret = muxinit_stream_id(mux, o, ost);
  if (ret < 0) return ret;

  ms->par_in = avcodec_parameters_alloc();
  if (!ms->par_in) return AVERROR(ENOMEM);
  ms->last_mux_dts = AV_NOPTS_VALUE;
  ost->ist = ist;
  ost->kf.ref_pts = AV_NOPTS_VALUE;
  ms->par_in->codec_type = type;
  // The type has to be on the stream before muxinit_choose_encoder runs, because option specifiers
  // such as "v" or "a:0" are matched against the stream's parameters.
  st->codecpar->codec_type = type;

  ret = muxinit_choose_encoder(mux, o, ms, &enc);
  if (ret < 0) {
    av_log(ost, AV_LOG_FATAL, "Error selecting an encoder\n");
    return ret;
  }
  if (enc) {
    // Subtitle encoders are registered without an open callback; audio and video encoders get
    // enc_open.
    ret = sch_add_enc(mux->sch, encoder_thread, ost, type == AVMEDIA_TYPE_SUBTITLE ? nullptr : enc_open);
    if (ret < 0) return ret;
    ms->sch_idx_enc = ret;
    ret = enc_alloc(&ost->enc, enc, mux->sch, ms->sch_idx_enc, ost);
    if (ret < 0) return ret;
    av_strlcat(ms->log_name, "/", sizeof(ms->log_name));
    av_strlcat(ms->log_name, enc->name, sizeof(ms->log_name));
  } else {
    // The output of a filter graph is raw frames, so there is no packet to copy.
    if (ofilter) {
      av_log(ost, AV_LOG_ERROR,
             "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
             "cannot be used together.\n");
      return AVERROR(EINVAL);
    }
    av_strlcat(ms->log_name, "/copy", sizeof(ms->log_name));
  }
  muxinit_log_created(ost, type, ist, ofilter);
  ms->pkt = av_packet_alloc();
  return ms->pkt ? 0 : AVERROR(ENOMEM);
}

// Connects the stream to its source: the filter graph for encoded audio and
// video, the input stream (through the encoder for subtitles) otherwise.
int muxinit_link_source(TMuxer* mux, const TOptionsContext* o, TMuxStream* ms, POutputFilter ofilter,
                        const TViewSpecifier* vs, const TEncoderSetup& setup, bool keep_pix_fmt,
                        TVideoSyncMethod vsync)
{
  TOutputStream* ost = &ms->ost;
  // src names the node that feeds the muxer stream and stays without a type when there is none.
  // The chains are: filter graph, encoder, muxer for audio and video; input, encoder, muxer for
  // encoded subtitles; input, muxer for copies; nothing for attachments.
  TSchedulerNode src{};
  int ret = 0;
  if (ost->enc && (ost->type_ == AVMEDIA_TYPE_VIDEO || ost->type_ == AVMEDIA_TYPE_AUDIO)) {
    ret = muxinit_bind_filter(mux, o, ms, ofilter, &src, vs, setup.threads_manual, setup.autoscale, keep_pix_fmt,
                              vsync, setup.enc_tb);
    if (ret < 0) return ret;
  } else if (ost->ist) {
    // The third argument asks for decoding and is 1 only when an encoder follows. src then names
    // the node that delivers the frames or packets.
    ret = ist_use(mux->Owner, ost->ist, ost->enc ? 1 : 0, nullptr, &src);
    if (ret < 0) {
      av_log(ost, AV_LOG_ERROR, "Error binding an input stream\n");
      return ret;
    }
    // Kept for encoded subtitles in particular: muxinit_sub_heartbeats sends its heartbeats to
    // this node.
    ms->sch_idx_src = static_cast<int>(src.idx);
    if (ost->enc) {
      if ((ret = sch_connect(mux->sch, src, SCH_ENC(ms->sch_idx_enc))) < 0) return ret;
      src = SCH_ENC(ms->sch_idx_enc);
    }
  }
  if (src.type_ != SCH_NODE_TYPE_NONE) return sch_connect(mux->sch, src, SCH_MSTREAM(mux->sch_idx, ms->sch_idx));
  MEDIORA_ASSERT_MSG(ost->type_ == AVMEDIA_TYPE_ATTACHMENT && ms->sch_idx < 0, "only attachments have no source");
  return 0;
}

int muxinit_type_options(TMuxer* mux, const TOptionsContext* o, TOutputStream* ost, TVideoSyncMethod& vsync,
                         bool& keep_pix_fmt)
{
  switch (ost->type_) {
    case AVMEDIA_TYPE_VIDEO: return muxinit_video_options(mux, o, ost, vsync, keep_pix_fmt);
    case AVMEDIA_TYPE_AUDIO: return muxinit_audio_options(mux, o, ost);
    case AVMEDIA_TYPE_SUBTITLE: return muxinit_subtitle_options(mux, o, ost);
    default: return 0;
  }
}

// The way every output stream is made, whether mapped by hand, automatically or from an
// attachment. At most one of ofilter and ist is given, and neither for an attachment. The order is
// fixed: record and encoder, encoder options, common options, options by type, connection to the
// source, and the copy set-up last.
int muxinit_add_stream(TMuxer* mux, const TOptionsContext* o, AVMediaType type, TOutputStream** post,
                       const TViewSpecifier* vs, POutputFilter ofilter, PInputStream ist)
{
  TMuxStream* ms = nullptr;
  const AVCodec* enc = nullptr;
  int ret = muxinit_create_stream(mux, o, type, ist, ofilter, ms, enc);
  if (ret < 0) return ret;
  TOutputStream* ost = &ms->ost;

  AVDictionary* encoder_opts = nullptr;
  TEncoderSetup setup;
  if (ost->enc)
    ret = muxinit_encoder_options(mux, o, ms, enc, &encoder_opts, setup);
  else
    ret = filter_codec_opts(o->g->codec_opts, AV_CODEC_ID_NONE, mux->fc, ost->st, nullptr, encoder_opts,
                            &mux->enc_opts_used);
  // Takes ownership before ret is tested, so a dictionary that was partly filled when an error
  // occurred is freed too.
  TDictPtr encoder_opts_owner(encoder_opts);
  if (ret < 0) return ret;

  // Must be known before the encoder tag is written, since that leaves out the library version
  // under bitexact. A global -bitexact wins; otherwise the encoder's flags, already set from its
  // options, decide.
  ost->bitexact = o->bitexact ? 1 : ost->enc ? !!(ost->enc->enc_ctx->flags & AV_CODEC_FLAG_BITEXACT) : 0;
  if (enc && (ret = muxinit_set_encoder_tag(ost, enc)) < 0) return ret;
  if ((ret = muxinit_common_options(mux, o, ms)) < 0) return ret;

  TVideoSyncMethod vsync = VSYNC_AUTO;
  bool keep_pix_fmt = false;
  if ((ret = muxinit_type_options(mux, o, ost, vsync, keep_pix_fmt)) < 0) return ret;
  if ((ret = muxinit_link_source(mux, o, ms, ofilter, vs, setup, keep_pix_fmt, vsync)) < 0) return ret;

  if (ost->ist && !ost->enc) {
    // The copy set-up may replace the dictionary, so the smart pointer lends it out until the end
    // of this block.
    TDictRef opts(encoder_opts_owner);
    if ((ret = muxinit_streamcopy_init(o, mux, ost, opts)) < 0) return ret;
  }
  // The estimated duration is a hint to the muxer.
  if (ost->ist && ost->ist->st->duration > 0) {
    ms->stream_duration = ost->ist->st->duration;
    ms->stream_duration_tb = ost->ist->st->time_base;
  }
  // Only the attachment code asks for the stream, to add its file name and data.
  if (post) *post = ost;
  return 0;
}

// ---- Stream mapping ---------------------------------------------------------------------

constexpr int64_t SCORE_NEW_PACKETS = 100000000;
// The sizes of the bonuses set the order of importance. A default 640x480 video scores 5307200 and
// beats a plain 1920x1080 one with 2073600, while having received packets outweighs both.
constexpr int64_t SCORE_DEFAULT = 5000000;

// Streams the user switched off take no part in automatic mapping and are an error when mapped by
// hand.
bool ist_discarded(const TInputStream* ist) { return ist->user_set_discard == AVDISCARD_ALL; }

int64_t base_score(const AVStream* st)
{
  return SCORE_NEW_PACKETS * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
         SCORE_DEFAULT * !!(st->disposition & AV_DISPOSITION_DEFAULT);
}

bool is_enhancement_layer(const AVCodecParameters* par)
{
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  return desc && (desc->props & CODEC_PROP_ENHANCEMENT);
}

// The input stream chosen over all files: in each file the stream with the
// highest score (above 0, earlier ones winning ties); over the files the
// highest score after remove_bonus has taken what only decides within a
// file. score gives a negative value for streams that cannot be chosen.
template <typename TScore, typename TRemoveBonus>
PInputStream best_over_files(TBaseFFmpeg* task, TScore score, TRemoveBonus remove_bonus)
{
  // The comparisons are strict and start from 0, so a later stream or file needs a higher score to
  // replace an earlier one, and a score of 0 or less is not chosen.
  PInputStream best_ist = nullptr;
  int64_t best_score = 0;
  for (int j = 0; j < task->Fnb_input_files; j++) {
    TInputFile* ifile = input_file(task, j);
    PInputStream file_best_ist = nullptr;
    int64_t file_best_score = 0;
    for (int i = 0; i < ifile->nb_streams; i++) {
      PInputStream ist = PPtrIdx(ifile->streams, i);
      if (ist_discarded(ist)) continue;
      const int64_t s = score(ist);
      if (s > file_best_score) {
        file_best_score = s;
        file_best_ist = ist;
      }
    }
    if (!file_best_ist) continue;
    // If file 0 offers a default 640x480 video and file 1 a plain 1920x1080 one, their scores are
    // 5307200 and 2073600. Without the default bonus they are 307200 and 2073600, and file 1 wins.
    file_best_score = remove_bonus(file_best_ist, file_best_score);
    if (file_best_score > best_score) {
      best_score = file_best_score;
      best_ist = file_best_ist;
    }
  }
  return best_ist;
}

// Takes back exactly what base_score added for the default flag. The bonus for received packets
// stays, so it still counts between files.
int64_t without_default_bonus(const TInputStream* ist, int64_t score)
{
  return score - SCORE_DEFAULT * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
}

int muxinit_map_video(TMuxer* mux, const TOptionsContext* o)
{
  AVFormatContext* oc = mux->fc;
  // A format without a video codec simply gets no video stream; that is a success, as is finding
  // no suitable input.
  if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO) == AV_CODEC_ID_NONE) return 0;
  // Formats answering 'APIC' take video only as attached pictures.
  const bool apic = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0) == MKTAG('A', 'P', 'I', 'C');
  auto score = [apic](const TInputStream* ist) -> int64_t {
    const AVCodecParameters* par = ist->st->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO || is_enhancement_layer(par)) return -1;
    const bool attached = ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC;
    if (apic && !attached) return -1;
    // An ordinary format takes an attached picture only as a last resort: it scores 1, less than
    // real video but still above 0. The score carries no default bonus, which is why remove_bonus
    // leaves it alone; subtracting would make it negative and drop the stream.
    return !apic && attached ? 1 : int64_t(par->width) * par->height + base_score(ist->st);
  };
  // The default bonus decides only between the streams of one file.
  auto remove_bonus = [apic](const TInputStream* ist, int64_t s) {
    return apic || !(ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? without_default_bonus(ist, s) : s;
  };
  PInputStream best = best_over_files(mux->Owner, score, remove_bonus);
  return best ? muxinit_add_stream(mux, o, AVMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr, best) : 0;
}

int muxinit_map_audio(TMuxer* mux, const TOptionsContext* o)
{
  AVFormatContext* oc = mux->fc;
  if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO) == AV_CODEC_ID_NONE) return 0;
  auto score = [](const TInputStream* ist) -> int64_t {
    const AVCodecParameters* par = ist->st->codecpar;
    // The stream with the most channels wins among equals, so six channels beat two. A default
    // stream is worth far more than its channels: default stereo scores 5000002.
    return par->codec_type != AVMEDIA_TYPE_AUDIO ? -1 : par->ch_layout.nb_channels + base_score(ist->st);
  };
  PInputStream best = best_over_files(mux->Owner, score, without_default_bonus);
  return best ? muxinit_add_stream(mux, o, AVMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr, best) : 0;
}

int muxinit_map_subtitle(TMuxer* mux, const TOptionsContext* o)
{
  AVFormatContext* oc = mux->fc;
  // Subtitles are mapped when the format has a default encoder or the user named one. With a named
  // encoder the first subtitle stream is taken whatever its kind, otherwise its kind, text or
  // bitmap, has to match what the default encoder writes.
  const char* subtitle_codec_name = opt_match_per_type_str(&o->codec_names, 's');
  const AVCodec* output_codec = avcodec_find_encoder(oc->oformat->subtitle_codec);
  if (!output_codec && !subtitle_codec_name) return 0;

  constexpr int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
  const AVCodecDescriptor* output_descriptor = output_codec ? avcodec_descriptor_get(output_codec->id) : nullptr;
  const int output_props = output_descriptor ? output_descriptor->props & kinds : 0;
  // Goes over the streams of all input files and adds the first that fits. Later ones are left
  // out, so automatic mapping gives at most one subtitle stream.
  for (PInputStream ist = ist_iter(mux->Owner, nullptr); ist; ist = ist_iter(mux->Owner, ist)) {
    if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE || ist_discarded(ist)) continue;
    const AVCodecDescriptor* input_descriptor = avcodec_descriptor_get(ist->st->codecpar->codec_id);
    const int input_props = input_descriptor ? input_descriptor->props & kinds : 0;
    // Teletext has neither kind and goes to any subtitle encoder.
    if (subtitle_codec_name || (input_props & output_props) ||
        (input_descriptor && output_descriptor && (!input_descriptor->props || !output_descriptor->props)))
      return muxinit_add_stream(mux, o, AVMEDIA_TYPE_SUBTITLE, nullptr, nullptr, nullptr, ist);
  }
  return 0;
}

int muxinit_map_data(TMuxer* mux, const TOptionsContext* o)
{
  AVFormatContext* oc = mux->fc;
  const AVCodecID codec_id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_DATA);
  if (codec_id == AV_CODEC_ID_NONE) return 0;
  for (PInputStream ist = ist_iter(mux->Owner, nullptr); ist; ist = ist_iter(mux->Owner, ist)) {
    if (ist_discarded(ist)) continue;
    // Here the loop goes on after a match: all data streams with the format's own data codec are
    // added, unlike the other types, which get one stream at most.
    if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA && ist->st->codecpar->codec_id == codec_id) {
      int ret = muxinit_add_stream(mux, o, AVMEDIA_TYPE_DATA, nullptr, nullptr, nullptr, ist);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

POutputFilter find_labelled_output(TBaseFFmpeg* task, const char* label)
{
  for (int j = 0; j < task->Fnb_filtergraphs; j++) {
    PFilterGraph fg = PPtrIdx(task->Ffiltergraphs, j);
    for (int k = 0; k < fg->nb_outputs; k++) {
      POutputFilter ofilter = PPtrIdx(fg->outputs, k);
      const char* linklabel = reinterpret_cast<const char*>(ofilter->linklabel);
      // An output that is already bound is passed over, so a label serves one output stream. A
      // second map of the same label then fails with the "already used" message.
      if (!ofilter->bound && linklabel && !strcmp(linklabel, label)) return ofilter;
    }
  }
  return nullptr;
}

// Applies to explicit maps. Types without a switch of their own, such as attachments, are never
// disabled here.
bool type_disabled(const TOptionsContext* o, AVMediaType type)
{
  switch (type) {
    case AVMEDIA_TYPE_SUBTITLE: return o->subtitle_disable;
    case AVMEDIA_TYPE_AUDIO: return o->audio_disable;
    case AVMEDIA_TYPE_VIDEO: return o->video_disable;
    case AVMEDIA_TYPE_DATA: return o->data_disable;
    default: return false;
  }
}

// Makes the stream for one -map entry, which names either the label of a filter graph output or a
// stream of an input file. Entries that a later option switched off are skipped without a message.
int muxinit_map_explicit(TMuxer* mux, const TOptionsContext* o, const TStreamMap* map)
{
  TBaseFFmpeg* task = mux->Owner;
  if (map->disabled) return 0;

  if (map->linklabel) {
    POutputFilter ofilter = find_labelled_output(task, map->linklabel);
    if (!ofilter) {
      av_log(mux, AV_LOG_FATAL,
             "Output with label '%s' does not exist in any defined filter graph, or was already used elsewhere.\n",
             map->linklabel);
      return AVERROR(EINVAL);
    }
    av_log(mux, AV_LOG_VERBOSE,
           "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n",
           ofilter->graph->index, map->linklabel);
    return muxinit_add_stream(mux, o, ofilter->type_, nullptr, nullptr, ofilter, nullptr);
  }

  PInputStream ist = PPtrIdx(input_file(task, map->file_index)->streams, map->stream_index);
  const AVMediaType type = ist->st->codecpar->codec_type;
  // Mapping a stream that the user discarded contradicts itself and fails, whereas a type disabled
  // for this output, as by -an, is just left out below.
  if (ist_discarded(ist)) {
    av_log(mux, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map->file_index,
           map->stream_index);
    return AVERROR(EINVAL);
  }
  if (type_disabled(o, type)) return 0;
  // For a stream of unknown type, -copy_unknown maps it, -ignore_unknown warns and skips it, and
  // with neither option the set-up fails. If both are given, copying wins.
  if (type == AVMEDIA_TYPE_UNKNOWN && !task->Fcopy_unknown_streams) {
    av_log(mux, task->Fignore_unknown_streams ? AV_LOG_WARNING : AV_LOG_FATAL,
           "Cannot map stream #%d:%d - unsupported type.\n", map->file_index, map->stream_index);
    if (task->Fignore_unknown_streams) return 0;
    av_log(mux, AV_LOG_FATAL,
           "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\n"
           "If you want them copied, please use -copy_unknown\n");
    return AVERROR(EINVAL);
  }
  // A view specifier selects one of several views of a video, so it is an error for other types. A
  // specifier of type none is passed on as nil.
  const TViewSpecifier* vs = map->vs.type_ == VIEW_SPECIFIER_TYPE_NONE ? nullptr : &map->vs;
  if (vs && type != AVMEDIA_TYPE_VIDEO) {
    av_log(mux, AV_LOG_ERROR, "View specifier given for mapping a %s input stream\n", media_type_name(type));
    return AVERROR(EINVAL);
  }
  return muxinit_add_stream(mux, o, type, nullptr, vs, nullptr, ist);
}

// The name of an attachment without its folders, for its "filename" tag.
const char* attachment_base_name(const char* name)
{
  // A '/' goes before a backslash: "/fonts/a.ttf" and "C:\fonts\a.ttf" both give "a.ttf", but the
  // backslash is looked for only when the name has no '/'. The result points into name and is not
  // a copy.
  const char* p = strrchr(name, '/');
  if (!p) p = strrchr(name, '\\');
  return p ? p + 1 : name;
}

// Reads a whole attachment file into a padded buffer (owned by the caller).
int muxinit_read_attachment(TMuxer* mux, const char* path, uint8_t*& data, int64_t& len)
{
  TBaseFFmpeg* task = mux->Owner;
  AVIOContext* pb = nullptr;
  // Stamps the task's read clock before the open and again before the read, as each of them may
  // block and is measured on its own.
  task->FLastRead.store(av_gettime_relative());
  int err = avio_open2(&pb, path, AVIO_FLAG_READ, &task->FReadCallback, nullptr);
  if (err < 0) {
    av_log(mux, AV_LOG_FATAL, "Could not open attachment file %s.\n", path);
    return err;
  }
  data = nullptr;
  len = avio_size(pb);
  // A size of 0 is refused as invalid data, and a negative size is the error code itself.
  if (len <= 0) {
    av_log(mux, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", path);
    err = len ? static_cast<int>(len) : AVERROR_INVALIDDATA;
  } else if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    av_log(mux, AV_LOG_FATAL, "Attachment %s too large.\n", path);
    err = AVERROR(ERANGE);
  } else if (!(data = static_cast<uint8_t*>(av_malloc(len + AV_INPUT_BUFFER_PADDING_SIZE)))) {
    err = AVERROR(ENOMEM);
  } else {
    task->FLastRead.store(av_gettime_relative());
    err = avio_read(pb, data, static_cast<int>(len));
    if (err < 0) {
      av_log(mux, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", path, print_error(err).c_str());
    } else if (err != len) {
      av_log(mux, AV_LOG_FATAL, "Could not read all %" PRId64 " bytes for attachment file %s\n", len, path);
      err = AVERROR(EIO);
    }
  }
  // All results after a successful open meet here, so the clock is set to idle and the file closed
  // on each of them. On success err holds the number of bytes read, so only a negative value is an
  // error.
  task->FLastRead.store(IO_IDLE);
  avio_closep(&pb);
  if (err < 0) {
    av_freep(&data);
    return err;
  }
  // The library's parsers may read a little past the end of extradata and expect zeroes there.
  memset(data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return 0;
}

int muxinit_add_attachments(TMuxer* mux, const TOptionsContext* o)
{
  for (int i = 0; i < o->nb_attachments; i++) {
    const char* path = o->attachments[i];
    uint8_t* data = nullptr;
    int64_t len = 0;
    int err = muxinit_read_attachment(mux, path, data, len);
    if (err < 0) return err;
    // Until the stream exists these two smart pointers own the data and the name, so a failure of
    // muxinit_add_stream frees them. Afterwards both move into the stream and are released with
    // it.
    TAVString data_owner(reinterpret_cast<char*>(data));

    av_log(mux, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", path);
    TAVString name(av_strdup(path));
    if (!name) return AVERROR(ENOMEM);
    TOutputStream* ost = nullptr;
    err = muxinit_add_stream(mux, o, AVMEDIA_TYPE_ATTACHMENT, &ost, nullptr, nullptr, nullptr);
    if (err < 0) return err;
    TMuxStream* ms = ms_from_ost(ost);
    ost->attachment_filename = name.release();
    ms->par_in->extradata = reinterpret_cast<uint8_t*>(data_owner.release());
    ms->par_in->extradata_size = static_cast<int>(len);
    // A "filename" that is already on the stream is kept.
    av_dict_set(&ost->st->metadata, "filename", attachment_base_name(path), AV_DICT_DONT_OVERWRITE);
  }
  return 0;
}

// Pairs each stream that has the heartbeat option with the encoded subtitle streams whose input
// fixes durations, so that packets of the first can push out subtitles that wait for their end. It
// needs every stream to exist, so it runs after all of them are made.
int muxinit_sub_heartbeats(TMuxer* mux)
{
  TOutputFile* of = &mux->ofile;
  for (int i = 0; i < of->nb_streams; i++) {
    TMuxStream* src = ms_from_ost(PPtrIdx(of->streams, i));
    if (!src->ost.fix_sub_duration_heartbeat) continue;
    for (int j = 0; j < of->nb_streams; j++) {
      TMuxStream* dst = ms_from_ost(PPtrIdx(of->streams, j));
      if (src == dst || dst->ost.type_ != AVMEDIA_TYPE_SUBTITLE || !dst->ost.enc || !dst->ost.ist ||
          !dst->ost.ist->fix_sub_duration)
        continue;
      int ret = sch_mux_sub_heartbeat_add(mux->sch, mux->sch_idx, src->sch_idx, dst->sch_idx_src);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

int muxinit_hand_on_apad(TMuxer* mux, const TOptionsContext* o)
{
  TOutputFile* of = &mux->ofile;
  // Audio is padded only under -shortest and only next to a video stream; the padding lets the
  // audio last until the video ends. In any other case the first loop does nothing and the option
  // has no effect.
  bool have_video = false;
  for (int i = 0; i < of->nb_streams; i++) have_video |= PPtrIdx(of->streams, i)->type_ == AVMEDIA_TYPE_VIDEO;
  for (int i = 0; o->shortest && have_video && i < of->nb_streams; i++) {
    TMuxStream* ms = ms_from_ost(PPtrIdx(of->streams, i));
    POutputFilter ofilter = ms->ost.filter;
    if (ms->ost.type_ != AVMEDIA_TYPE_AUDIO || !ms->apad || !ofilter) continue;
    // The filter output owns its text, so an earlier one is freed and the new one copied.
    av_freep(&ofilter->apad);
    ofilter->apad = av_strdup(ms->apad);
    if (!ofilter->apad) return AVERROR(ENOMEM);
  }
  // Cleared on all streams, used or not, because the text belongs to the options and must not be
  // kept after the set-up.
  for (int i = 0; i < of->nb_streams; i++) ms_from_ost(PPtrIdx(of->streams, i))->apad = nullptr;
  return 0;
}

int muxinit_make_streams(TMuxer* mux, const TOptionsContext* o)
{
  TBaseFFmpeg* task = mux->Owner;
  AVFormatContext* oc = mux->fc;
  // One bit per media type. -vn and -an set the bits of video and audio, and the automatic mapping
  // below skips a type whose bit is set.
  int auto_disable = o->video_disable * (1 << AVMEDIA_TYPE_VIDEO) | o->audio_disable * (1 << AVMEDIA_TYPE_AUDIO) |
                     o->subtitle_disable * (1 << AVMEDIA_TYPE_SUBTITLE) | o->data_disable * (1 << AVMEDIA_TYPE_DATA);
  int ret;

  for (int i = 0; i < task->Fnb_filtergraphs; i++) {
    PFilterGraph fg = PPtrIdx(task->Ffiltergraphs, i);
    for (int j = 0; j < fg->nb_outputs; j++) {
      POutputFilter ofilter = PPtrIdx(fg->outputs, j);
      // A labelled output waits for a -map that names it, and a bound one already has its stream.
      if (ofilter->linklabel || ofilter->bound) continue;
      // A stream from a filter graph stands in for the automatic choice of its type, so a graph
      // that delivers video does not lead to a second video stream.
      auto_disable |= 1 << ofilter->type_;
      std::string line = Format("Creating output stream from unlabeled output of complex filtergraph %d.", {fg->index});
      if (!o->nb_stream_maps)
        line += Format(" This overrides automatic %s mapping.", {media_type_name(ofilter->type_)});
      av_log(mux, AV_LOG_VERBOSE, "%s\n", line.c_str());
      if ((ret = muxinit_add_stream(mux, o, ofilter->type_, nullptr, nullptr, ofilter, nullptr)) < 0) return ret;
    }
  }

  // A single explicit map turns the automatic choice off for all types, not just its own.
  if (o->nb_stream_maps) {
    av_log(mux, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
    for (int i = 0; i < o->nb_stream_maps; i++)
      if ((ret = muxinit_map_explicit(mux, o, PtrIdx(o->stream_maps, i))) < 0) return ret;
  } else {
    av_log(mux, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
    using TMapFunc = int (*)(TMuxer*, const TOptionsContext*);
    const std::pair<AVMediaType, TMapFunc> map_funcs[] = {
      {AVMEDIA_TYPE_VIDEO, muxinit_map_video},
      {AVMEDIA_TYPE_AUDIO, muxinit_map_audio},
      {AVMEDIA_TYPE_SUBTITLE, muxinit_map_subtitle},
      {AVMEDIA_TYPE_DATA, muxinit_map_data},
    };
    // The order of this table is the order of the streams in the file: video, audio, subtitles,
    // data.
    for (const auto& [type, func] : map_funcs)
      if (!(auto_disable & (1 << type)) && (ret = func(mux, o)) < 0) return ret;
  }

  // Attachments come after the mapped streams. The two steps that follow look at the whole list of
  // streams, so they come last.
  if ((ret = muxinit_add_attachments(mux, o)) < 0) return ret;
  if ((ret = muxinit_sub_heartbeats(mux)) < 0) return ret;
  if ((ret = muxinit_hand_on_apad(mux, o)) < 0) return ret;

  // An output with no streams is an error unless the format says that it can do without. The
  // format is dumped first to show the user what was set up.
  if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
    av_dump_format(oc, task->Fnb_output_files - 1, oc->url, 1);
    av_log(mux, AV_LOG_ERROR, "Output file does not contain any stream\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// ---- Metadata and chapters ------------------------------------------------------------

// A metadata specifier: 'g' (global, also for an empty text), 's' with an
// optional stream specifier, 'c' or 'p' with an optional index.
int muxinit_meta_type(void* logctx, const char* arg, char& type, int& index, const char*& stream_spec)
{
  // index and stream_spec are written only when the text gives them, so the caller's starting
  // values serve as defaults.
  if (!*arg) {
    type = 'g';
    return 0;
  }
  type = *arg;
  switch (*arg) {
    case 'g': break;
    case 's':
      // "s" alone gives an empty stream specifier, which matches all streams, and "s:a:0" gives
      // "a:0". Any other character after the 's' is an error.
      if (*(++arg) && *arg != ':') {
        av_log(logctx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", arg);
        return AVERROR(EINVAL);
      }
      stream_spec = *arg == ':' ? arg + 1 : "";
      break;
    case 'c':
    case 'p':
      // "c:2" selects chapter 2; a plain "c" or "p" keeps the caller's index. The range is checked
      // later, against the file it applies to.
      if (*(++arg) == ':') index = static_cast<int>(strtol(++arg, nullptr, 0));
      break;
    default: {
      const char letter[2] = {*arg, 0};
      av_log(logctx, AV_LOG_FATAL, "Invalid metadata type %s.\n", letter);
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// Records which kinds of metadata the user's maps have dealt with. A true field turns off the
// default copying of that kind in muxinit_copy_meta.
struct TMetadataManual {
  bool global = false;
  bool streams = false;
  bool chapters = false;
};

// The dictionary of the context that a 'g', 'c' or 'p' specifier names; nil
// for 's' (or after an invalid index, with *err set).
AVDictionary** meta_dict_of(TMuxer* mux, AVFormatContext* ctx, char type, int index, int* err)
{
  auto check = [&](int nb, const char* desc) {
    if (index >= 0 && index < nb) return true;
    av_log(mux, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", desc, index);
    *err = AVERROR(EINVAL);
    return false;
  };
  switch (type) {
    case 'g': return &ctx->metadata;
    case 'c': return check(static_cast<int>(ctx->nb_chapters), "chapter") ? &ctx->chapters[index]->metadata : nullptr;
    case 'p': return check(static_cast<int>(ctx->nb_programs), "program") ? &ctx->programs[index]->metadata : nullptr;
    default: return nullptr;
  }
}

// Copies one set of metadata between two places named by specifiers. A kind counts as handled if
// it appears on either side: a map from "s:0" to an empty output specifier marks streams and
// global metadata, so neither is copied by default any more.
int muxinit_map_metadata(TMuxer* mux, AVFormatContext* ic, const char* outspec, const char* inspec,
                         TMetadataManual& manual)
{
  AVFormatContext* oc = mux->fc;
  char type_in = 0, type_out = 0;
  const char *istream_spec = nullptr, *ostream_spec = nullptr;
  int idx_in = 0, idx_out = 0;
  int ret = muxinit_meta_type(mux, inspec, type_in, idx_in, istream_spec);
  if (ret >= 0) ret = muxinit_meta_type(mux, outspec, type_out, idx_out, ostream_spec);
  if (ret < 0) return ret;

  // A map from no input with no output specifier (-map_metadata -1)
  // switches every kind of default copying off.
  const bool none = !*outspec && !ic;
  if (type_in == 'g' || type_out == 'g' || none) manual.global = true;
  if (type_in == 's' || type_out == 's' || none) manual.streams = true;
  if (type_in == 'c' || type_out == 'c' || none) manual.chapters = true;
  // Without an input the map only switches default copying off.
  if (!ic) return 0;

  int err = 0;
  AVDictionary** meta_in = meta_dict_of(mux, ic, type_in, idx_in, &err);
  if (err < 0) return err;
  AVDictionary** meta_out = meta_dict_of(mux, oc, type_out, idx_out, &err);
  if (err < 0) return err;

  if (type_in == 's') {
    // On the input side the first stream that matches is the source, and finding none is an error.
    // On the output side below, all matching streams receive the copy, and none is accepted.
    for (unsigned i = 0; i < ic->nb_streams && !meta_in; i++) {
      if ((ret = check_stream_specifier(ic, ic->streams[i], istream_spec)) > 0)
        meta_in = &ic->streams[i]->metadata;
      else if (ret < 0)
        return ret;
    }
    if (!meta_in) {
      av_log(mux, AV_LOG_FATAL, "Stream specifier %s does not match any streams.\n", istream_spec);
      return AVERROR(EINVAL);
    }
  }
  // Keys that are already there stay, so of two maps to the same target the earlier one wins.
  if (type_out != 's') return av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
  for (unsigned i = 0; i < oc->nb_streams; i++) {
    if ((ret = check_stream_specifier(oc, oc->streams[i], ostream_spec)) > 0) {
      if ((ret = av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE)) < 0) return ret;
    } else if (ret < 0) {
      return ret;
    }
  }
  return 0;
}

// Copies the chapters that overlap the recorded part and moves them to the output's clock. With a
// start of 10 s, a length of 20 s and a chapter clock in milliseconds, ts_off is 10000 and rt is
// 20000: a chapter from 5000 to 15000 becomes 0 to 5000, and one from 25000 to 40000 becomes 15000
// to 20000.
int muxinit_copy_chapters(TMuxer* mux, TInputFile* ifile, bool copy_metadata)
{
  AVFormatContext* is = ifile->ctx;
  AVFormatContext* os = mux->fc;
  const TOutputFile* of = &mux->ofile;
  // On failure the array stays as it was, so the context still frees the
  // chapters it holds.
  auto** grown = static_cast<AVChapter**>(
      av_realloc_array(os->chapters, is->nb_chapters + os->nb_chapters, sizeof(*os->chapters)));
  if (!grown) return AVERROR(ENOMEM);
  os->chapters = grown;

  const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
  for (unsigned i = 0; i < is->nb_chapters; i++) {
    const AVChapter* in_ch = is->chapters[i];
    const int64_t ts_off = av_rescale_q(start_time - ifile->ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
    const int64_t rt = of->recording_time == INT64_MAX
                           ? INT64_MAX
                           : av_rescale_q(of->recording_time, AV_TIME_BASE_Q, in_ch->time_base);
    // A chapter that ended before the start is skipped. One that begins after the end stops the
    // loop, which relies on the chapters being sorted by start time.
    if (in_ch->end < ts_off) continue;
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;

    auto* out_ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!out_ch) return AVERROR(ENOMEM);
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    out_ch->start = FFMAX(0, in_ch->start - ts_off);
    out_ch->end = FFMIN(rt, in_ch->end - ts_off);
    // The chapter is counted before its metadata is copied, so the context owns it if that copy
    // fails.
    os->chapters[os->nb_chapters++] = out_ch;
    if (copy_metadata) {
      int ret = av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

int muxinit_copy_meta(TMuxer* mux, const TOptionsContext* o)
{
  TBaseFFmpeg* task = mux->Owner;
  TOutputFile* of = &mux->ofile;
  AVFormatContext* oc = mux->fc;
  TMetadataManual manual;
  int ret;

  for (int i = 0; i < o->metadata_map.nb_opt; i++) {
    const TSpecifierOpt& m = o->metadata_map.opt[i];
    char* p = nullptr;
    // The option's text is an input index with an optional specifier: "0:s:1" gives file 0 and
    // "s:1", and the step past the ':' is taken only if text follows the number. A negative index
    // means no input.
    const int in_file_index = static_cast<int>(strtol(m.u.str, &p, 0));
    if (in_file_index >= task->Fnb_input_files) {
      av_log(mux, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", in_file_index);
      return AVERROR(EINVAL);
    }
    AVFormatContext* ic = in_file_index >= 0 ? input_file(task, in_file_index)->ctx : nullptr;
    if ((ret = muxinit_map_metadata(mux, ic, m.specifier, *p ? p + 1 : p, manual)) < 0) return ret;
  }

  // INT_MAX stands for an option that was not given: the first input with chapters is then used,
  // or none. Any other index beyond the last input is an error, and a negative one turns the
  // copying off.
  int chapters_input_file = o->chapters_input_file;
  if (chapters_input_file >= task->Fnb_input_files) {
    if (chapters_input_file != INT_MAX) {
      av_log(mux, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", chapters_input_file);
      return AVERROR(EINVAL);
    }
    chapters_input_file = -1;
    for (int i = 0; i < task->Fnb_input_files; i++)
      if (input_file(task, i)->ctx->nb_chapters) {
        chapters_input_file = i;
        break;
      }
  }
  if (chapters_input_file >= 0) {
    // The chapters themselves are copied even when a map has dealt with chapter metadata; only
    // their tags are then left out.
    ret = muxinit_copy_chapters(mux, input_file(task, chapters_input_file), !manual.chapters);
    if (ret < 0) {
      av_log(mux, AV_LOG_FATAL, "Error copying chapters: %s\n", print_error(ret).c_str());
      return ret;
    }
  }

  // By default the global tags of the first input are taken over. This comes after the user's maps
  // and before muxinit_add_metadata, so a tag removed here can still be set with -metadata.
  if (!manual.global && task->Fnb_input_files) {
    if ((ret = av_dict_copy(&oc->metadata, input_file(task, 0)->ctx->metadata, AV_DICT_DONT_OVERWRITE)) < 0)
      return ret;
    // Setting a key to nil deletes it. The input's duration does not hold for an output that is
    // cut to a recording time, and the tags below describe the source file and not this one.
    if (of->recording_time != INT64_MAX) av_dict_set(&oc->metadata, "duration", nullptr, 0);
    for (const char* key : {"creation_time", "company_name", "product_name", "product_version"})
      av_dict_set(&oc->metadata, key, nullptr, 0);
  }
  if (!manual.streams) {
    for (int i = 0; i < of->nb_streams; i++) {
      TOutputStream* ost = PPtrIdx(of->streams, i);
      // Streams from filter graphs and attachments have no input stream to take tags from.
      if (!ost->ist) continue;
      if ((ret = av_dict_copy(&ost->st->metadata, ost->ist->st->metadata, AV_DICT_DONT_OVERWRITE)) < 0) return ret;
    }
  }
  return 0;
}

int muxinit_add_metadata(TMuxer* mux, const TOptionsContext* o)
{
  AVFormatContext* oc = mux->fc;
  TOutputFile* of = &mux->ofile;
  // Runs after all copying and overwrites, so the user's own tags win over those of the inputs. An
  // entry for streams is applied to each stream that matches, and matching none is no error.
  for (int i = 0; i < o->metadata.nb_opt; i++) {
    const TSpecifierOpt& m = o->metadata.opt[i];
    const char* eq = strchr(m.u.str, '=');
    if (!eq) {
      av_log(of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", m.u.str);
      return AVERROR(EINVAL);
    }
    // Only the first '=' splits the text: "title=a=b" sets title to "a=b".
    const std::string key(m.u.str, eq - m.u.str);
    const char* val = *(eq + 1) ? eq + 1 : nullptr;   // empty: delete the key
    char type = 0;
    int index = 0;
    const char* stream_spec = nullptr;
    int ret = muxinit_meta_type(of, m.specifier, type, index, stream_spec);
    if (ret < 0) return ret;

    if (type == 's') {
      for (unsigned j = 0; j < oc->nb_streams; j++) {
        if ((ret = check_stream_specifier(oc, oc->streams[j], stream_spec)) > 0)
          av_dict_set(&oc->streams[j]->metadata, key.c_str(), val, 0);
        else if (ret < 0)
          return ret;
      }
      continue;
    }
    AVDictionary** dict = nullptr;
    if (type == 'g') {
      dict = &oc->metadata;
    } else if (type == 'c') {
      if (index < 0 || index >= static_cast<int>(oc->nb_chapters)) {
        av_log(of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
        return AVERROR(EINVAL);
      }
      dict = &oc->chapters[index]->metadata;
    } else if (type == 'p') {
      if (index < 0 || index >= static_cast<int>(oc->nb_programs)) {
        av_log(of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", index);
        return AVERROR(EINVAL);
      }
      dict = &oc->programs[index]->metadata;
    }
    // dict is set at this point, because muxinit_meta_type lets only four letters through, 's' has
    // been handled above and the other three have a branch each.
    av_dict_set(dict, key.c_str(), val, 0);
  }
  return 0;
}

// ---- Dispositions -------------------------------------------------------------------

// The flags option "disposition" with every disposition name the loaded
// library knows as a constant (streams of this library version carry no
// option class of their own).
struct TDispositionOptions {
  std::vector<AVOption> options;
  AVClass cls{};
  // The option functions expect an object whose first field points to its class. A pointer to the
  // class is the smallest such object, so the address of pclass is what apply_disposition passes.
  const AVClass* pclass = &cls;

  TDispositionOptions()
  {
    AVOption flags{};
    flags.name = "disposition";
    flags.type = AV_OPT_TYPE_FLAGS;
    flags.min = double(INT_MIN);
    flags.max = double(INT_MAX);
    flags.unit = "flags";
    options.push_back(flags);
    // Stops before bit 31, the sign bit of an int. Bits without a name in the loaded library are
    // left out.
    for (int bit = 0; bit < 31; bit++) {
      const char* name = av_disposition_to_string(1 << bit);
      if (!name) continue;
      AVOption c{};
      c.name = name;
      c.type = AV_OPT_TYPE_CONST;
      c.default_val.i64 = 1 << bit;
      c.unit = "flags";
      options.push_back(c);
    }
    // The library looks for an option without a name to find the end of the list. The class may
    // take the address of the array only after this last addition, since a growing vector can move
    // its contents.
    options.push_back(AVOption{});
    cls.class_name = "disposition";
    cls.item_name = av_default_item_name;
    cls.option = options.data();
    cls.version = LIBAVUTIL_VERSION_INT;
  }
};

int apply_disposition(AVStream* st, const char* text)
{
  // Built once, on first use, and shared by all outputs. The evaluation starts from the stream's
  // present flags, so "+forced" adds to those copied from the input, while "forced" replaces them.
  static const TDispositionOptions table;
  return av_opt_eval_flags(const_cast<const AVClass**>(&table.pclass), &table.options[0], text, &st->disposition);
}

// Streams first take over the flags of their inputs. If the user gave a disposition for any
// stream, only those are applied and no default is chosen, even for the other streams. Otherwise
// missing default flags are filled in for each type.
int muxinit_dispositions(TMuxer* mux, const TOptionsContext* o)
{
  TOutputFile* of = &mux->ofile;
  AVFormatContext* ctx = mux->fc;
  // Indexed by type + 1: unknown is -1.
  int nb_streams[AVMEDIA_TYPE_NB + 1] = {0};
  bool have_default[AVMEDIA_TYPE_NB + 1] = {false};
  std::vector<const char*> dispositions(of->nb_streams, nullptr);
  bool have_manual = false;

  for (int i = 0; i < of->nb_streams; i++) {
    TOutputStream* ost = PPtrIdx(of->streams, i);
    nb_streams[ost->type_ + 1]++;
    opt_match_per_stream_str(ost, &o->disposition, ctx, ost->st, dispositions[i]);
    have_manual |= dispositions[i] != nullptr;
    if (ost->ist) {
      // Has to come before the user's text is applied, so that a '+' or '-' in it changes the
      // input's flags.
      ost->st->disposition = ost->ist->st->disposition;
      if (ost->st->disposition & AV_DISPOSITION_DEFAULT) have_default[ost->type_ + 1] = true;
    }
  }

  if (have_manual) {
    for (int i = 0; i < of->nb_streams; i++) {
      if (!dispositions[i]) continue;
      int ret = apply_disposition(PPtrIdx(of->streams, i)->st, dispositions[i]);
      if (ret < 0) return ret;
    }
    return 0;
  }
  // Of each type with several streams the first that is no attached
  // picture becomes the default, unless one already is.
  for (int i = 0; i < of->nb_streams; i++) {
    TOutputStream* ost = PPtrIdx(of->streams, i);
    const int t = ost->type_ + 1;
    // A type with a single stream needs no default mark. Setting have_default below makes sure
    // that only the first suitable stream of a type gets the flag.
    if (nb_streams[t] < 2 || have_default[t] || (ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    ost->st->disposition |= AV_DISPOSITION_DEFAULT;
    have_default[t] = true;
  }
  return 0;
}

// ---- Stream groups and programs ---------------------------------------------------------

struct TDictParsed {
  TDictPtr dict;
  int ret = 0;
};

// Reads pairs such as "title=News:st=0:st=1". MULTIKEY keeps both "st" entries, where the second
// would otherwise replace the first. The dictionary is handed over even after an error, so a
// partly read one is freed with the result.
TDictParsed parse_key_values(const char* text)
{
  TDictParsed r;
  AVDictionary* d = nullptr;
  r.ret = av_dict_parse_string(&d, text, "=", ":", AV_DICT_MULTIKEY);
  r.dict.reset(d);
  return r;
}

// The group type named by text: 1 or 2 (the named constants or their
// numbers), 0 when it names none.
int stream_group_type(const char* text)
{
  static const AVOption opts[] = {
    {"type", "Stream group type", 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, 0, "type"},
    {"iamf_audio_element", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = STREAM_GROUP_IAMF_AUDIO_ELEMENT}, 0, 0, 0, "type"},
    {"iamf_mix_presentation", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = STREAM_GROUP_IAMF_MIX_PRESENTATION}, 0, 0, 0,
     "type"},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  static const AVClass cls = [] {
    AVClass c{};
    c.class_name = "StreamGroupType";
    c.item_name = av_default_item_name;
    c.option = opts;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
  }();
  const AVClass* pclass = &cls;
  int type = 0;
  // The option evaluator accepts the constant's name as well as a number. A number other than the
  // two known types, such as 3, parses but is answered with 0 below.
  if (av_opt_eval_int(&pclass, &opts[0], text, &type) < 0) return 0;
  return type == STREAM_GROUP_IAMF_AUDIO_ELEMENT || type == STREAM_GROUP_IAMF_MIX_PRESENTATION ? type : 0;
}

int muxinit_map_group(TMuxer* mux, const char* map)
{
  TBaseFFmpeg* task = mux->Owner;
  char* end = nullptr;
  // The text has the form "file=group", so "0=1" is group 1 of input 0. The second number must be
  // present and end the text, which the tests of *end and *rest check.
  const long file_idx = strtol(map, &end, 0);
  if (file_idx < 0 || file_idx >= task->Fnb_input_files) {
    av_log(mux, AV_LOG_ERROR, "Invalid input file index: %d.\n", static_cast<int>(file_idx));
    return AVERROR(EINVAL);
  }
  if (*end == '=') end++;
  char* rest = nullptr;
  const long group_idx = strtol(end, &rest, 0);
  if (!*end || *rest || group_idx < 0 || group_idx >= input_file(task, file_idx)->nb_stream_groups) {
    av_log(mux, AV_LOG_ERROR, "Invalid input stream group index: %d.\n", static_cast<int>(group_idx));
    return AVERROR(EINVAL);
  }
  return 0;
}

// Reads one group the way newer libraries take it, then refuses it: the
// loaded libavformat has no stream groups to create.
int muxinit_parse_group(TMuxer* mux, const char* group, const char* params)
{
  // The specification is checked as far as possible before the final refusal, so a mistake in it
  // gets a message of its own. No path returns 0, so any group option ends the set-up of the
  // output.
  TDictParsed parsed = parse_key_values(group);
  if (parsed.ret < 0) {
    av_log(mux, AV_LOG_ERROR, "Error parsing group specification %s\n", group);
    return parsed.ret;
  }
  AVDictionary* dict = parsed.dict.get();
  bool mapped = false;
  if (const AVDictionaryEntry* e = av_dict_get(dict, "map", nullptr, 0)) {
    if (params) {
      av_log(mux, AV_LOG_ERROR, "Unexpected extra parameters when mapping a stream group\n");
      return AVERROR(EINVAL);
    }
    int ret = muxinit_map_group(mux, e->value);
    if (ret < 0) return ret;
    mapped = true;
  }
  if (!mapped) {
    const AVDictionaryEntry* e = av_dict_get(dict, "type", nullptr, 0);
    if (!e) {
      av_log(mux, AV_LOG_ERROR, "No type specified for Stream Group in \"%s\"\n", group);
      return AVERROR(EINVAL);
    }
    if (!stream_group_type(e->value)) {
      av_log(mux, AV_LOG_ERROR, "Invalid group type \"%s\"\n", e->value);
      return AVERROR(EINVAL);
    }
  }
  av_log(mux, AV_LOG_ERROR, "Stream groups are not supported: the loaded libavformat %d.%d has no stream groups\n",
         LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR);
  return AVERROR(ENOSYS);
}

int muxinit_add_groups(TMuxer* mux, const TOptionsContext* o)
{
  // The text before the first comma describes the group and the rest its parameters. A comma with
  // nothing after it still counts as parameters: nil is passed only when there is no comma, and
  // muxinit_parse_group tells the two apart for mapped groups.
  for (int i = 0; i < o->stream_groups.nb_opt; i++) {
    std::string spec = o->stream_groups.opt[i].u.str;
    const size_t comma = spec.find(',');
    std::string params;
    if (comma != std::string::npos) {
      params = spec.substr(comma + 1);
      spec.resize(comma);
      params.erase(0, params.find_first_not_of(" \n\t\r"));
    }
    int ret = muxinit_parse_group(mux, spec.c_str(), comma == std::string::npos ? nullptr : params.c_str());
    if (ret < 0) return ret;
  }
  return 0;
}

// For "program_num=5:title=News:st=0:st=1" this makes program 5 with the title News and the
// streams 0 and 1. Each key is taken out of the dictionary once it is used, except "st", so
// whatever else remains at the end is unknown and an error.
int muxinit_add_program(TMuxer* mux, const char* spec, int position)
{
  AVFormatContext* oc = mux->fc;
  TDictParsed parsed = parse_key_values(spec);
  if (parsed.ret < 0) {
    av_log(mux, AV_LOG_ERROR, "Error parsing program specification %s\n", spec);
    return parsed.ret;
  }
  TDictRef dict(parsed.dict);
  // Without a number the program is named after its position among the options, counted from 1.
  int progid = position + 1;
  if (const AVDictionaryEntry* e = av_dict_get(dict.raw, "program_num", nullptr, 0)) {
    // The entry is read before the next line deletes it; e must not be used after that. The title
    // below follows the same order.
    progid = static_cast<int>(strtol(e->value, nullptr, 0));
    av_dict_set(dict, "program_num", nullptr, 0);
  }
  AVProgram* program = av_new_program(oc, progid);
  if (!program) return AVERROR(ENOMEM);
  if (const AVDictionaryEntry* e = av_dict_get(dict.raw, "title", nullptr, 0)) {
    av_dict_set(&program->metadata, "title", e->value, 0);
    av_dict_set(dict, "title", nullptr, 0);
  }
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(dict.raw, "st", e, 0));)
    av_program_add_stream_index(oc, progid, static_cast<unsigned>(strtol(e->value, nullptr, 0)));
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(dict.raw, e));) {
    if (!strcmp(e->key, "st")) continue;
    av_log(mux, AV_LOG_FATAL, "Unknown program key %s.\n", e->key);
    return AVERROR(EINVAL);
  }
  return 0;
}

int muxinit_add_programs(TMuxer* mux, const TOptionsContext* o)
{
  for (int i = 0; i < o->program_.nb_opt; i++) {
    int ret = muxinit_add_program(mux, o->program_.opt[i].u.str, i);
    if (ret < 0) return ret;
  }
  return 0;
}

// ---- Sync queues --------------------------------------------------------------------------

bool is_av_enc(const TOutputStream* ost)
{
  // Audio and video encoders are the streams that can join the encoders' sync queue in the
  // scheduler. Subtitles and copies are handled by the muxer's queue.
  return ost->enc && (ost->type_ == AVMEDIA_TYPE_VIDEO || ost->type_ == AVMEDIA_TYPE_AUDIO);
}

// Attachments have no packets, so they have no place in time and take no part in the queues.
bool is_interleaved(const TOutputStream* ost) { return ost->type_ != AVMEDIA_TYPE_ATTACHMENT; }

// True for an audio encoder that cannot take frames of varying length, or that was told by its
// flags to keep one size because the format needs it.
bool needs_fixed_frame_size(const TOutputStream* ost)
{
  if (!ost->enc || ost->type_ != AVMEDIA_TYPE_AUDIO) return false;
  const AVCodecContext* enc_ctx = ost->enc->enc_ctx;
  return !(enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ||
         (enc_ctx->flags2 & FLAG2_FIXED_FRAME_SIZE);
}

// Decides whether the output needs a sync queue before the encoders, one in the muxer, both or
// neither. Encoded video and audio with -shortest use only the first. Encoded video with copied
// audio and -shortest uses only the second, since a single encoder has no partner in the first.
int muxinit_sync_queues(TMuxer* mux, int64_t buf_size_us, int shortest)
{
  TOutputFile* of = &mux->ofile;
  int nb_av_enc = 0, nb_audio_fs = 0, nb_interleaved = 0;
  bool limit_frames = false, limit_frames_av_enc = false;
  for (int i = 0; i < of->nb_streams; i++) {
    TOutputStream* ost = PPtrIdx(of->streams, i);
    TMuxStream* ms = ms_from_ost(ost);
    ms->sq_idx_mux = -1;
    nb_interleaved += is_interleaved(ost);
    nb_av_enc += is_av_enc(ost);
    nb_audio_fs += needs_fixed_frame_size(ost);
    limit_frames |= ms->max_frames < INT64_MAX;
    limit_frames_av_enc |= ms->max_frames < INT64_MAX && is_av_enc(ost);
  }
  // No queue is needed unless -shortest has several streams to compare, a frame limit is set, or
  // an audio encoder needs frames of one size, for which one stream is enough.
  if (!((nb_interleaved > 1 && shortest) || (nb_interleaved > 0 && limit_frames) || nb_audio_fs)) return 0;

  // A stream with "shortest" or a frame limit is limiting: the others end
  // where it ends.
  //
  // Encoders run on threads of their own, so their queue lives in the
  // scheduler; the muxer's queue is served on the muxer's one thread. The
  // encoders' queue counts the frames of encoded video; encoded audio is
  // counted in packets by the muxer, since an encoder's input frames (cut
  // to its frame size) need not be its packets: ten 64-sample frames would
  // end the video before its first picture. Such audio stays limiting in
  // the encoders' queue and ends there with its input, past the packets the
  // muxer keeps.
  const auto limiting = [shortest](const TMuxStream* ms) { return shortest || ms->max_frames < INT64_MAX; };
  if ((shortest && nb_av_enc > 1) || limit_frames_av_enc || nb_audio_fs) {
    const int sq_idx = sch_add_sq_enc(mux->sch, static_cast<uint64_t>(buf_size_us), mux);
    if (sq_idx < 0) return sq_idx;
    for (int i = 0; i < of->nb_streams; i++) {
      TOutputStream* ost = PPtrIdx(of->streams, i);
      TMuxStream* ms = ms_from_ost(ost);
      if (!is_av_enc(ost)) continue;
      const int64_t frames = ost->type_ == AVMEDIA_TYPE_VIDEO ? ms->max_frames : INT64_MAX;
      int ret = sch_sq_add_enc(mux->sch, sq_idx, ms->sch_idx_enc, limiting(ms), static_cast<uint64_t>(frames));
      if (ret < 0) return ret;
    }
  }
  // Streams that bypass the encoders' queue keep in step with them here.
  if (nb_interleaved > nb_av_enc) {
    // The limit is in microseconds of buffered data, as for the encoders' queue. The muxer owns
    // the queue and its packet, so a failure after this point leaves them to be freed with the
    // output.
    mux->sq_mux = sq_alloc(SYNC_QUEUE_PACKETS, static_cast<uint64_t>(buf_size_us), mux);
    if (!mux->sq_mux) return AVERROR(ENOMEM);
    mux->sq_pkt = av_packet_alloc();
    if (!mux->sq_pkt) return AVERROR(ENOMEM);
    for (int i = 0; i < of->nb_streams; i++) {
      TOutputStream* ost = PPtrIdx(of->streams, i);
      TMuxStream* ms = ms_from_ost(ost);
      if (!is_interleaved(ost)) continue;
      ms->sq_idx_mux = sq_add_stream(mux->sq_mux, limiting(ms));
      if (ms->sq_idx_mux < 0) return ms->sq_idx_mux;
      // Without a limit the queue is told nothing, so the stream ends only with its input or with
      // a limiting stream.
      if (ms->max_frames != INT64_MAX)
        sq_limit_frames(mux->sq_mux, ms->sq_idx_mux, static_cast<uint64_t>(ms->max_frames));
    }
  }
  return 0;
}

// ---- Opening ----------------------------------------------------------------------------

int muxinit_time_options(TMuxer* mux, const TOptionsContext* o)
{
  TOutputFile* of = &mux->ofile;
  int64_t recording_time = o->recording_time;
  int64_t stop_time = o->stop_time;
  // Both describe where the output ends, so one has to give way: -t is kept and -to dropped with a
  // warning.
  if (stop_time != INT64_MAX && recording_time != INT64_MAX) {
    stop_time = INT64_MAX;
    av_log(mux, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  if (stop_time != INT64_MAX && recording_time == INT64_MAX) {
    // -to is a position and is turned into a length: a start of 10 s and a stop at 25 s give 15 s.
    // Without -ss the start counts as 0. A stop at or before the start would leave nothing to
    // record and is an error.
    const int64_t start_time = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
    if (stop_time <= start_time) {
      av_log(mux, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    recording_time = stop_time - start_time;
  }
  of->recording_time = recording_time;
  of->start_time = o->start_time;
  mux->limit_filesize = o->limit_filesize;
  // A copy for this output alone, because opening the sink takes the entries it uses out of the
  // dictionary.
  return av_dict_copy(&mux->opts, o->g->format_opts, 0);
}

int muxinit_alloc_context(TMuxer* mux, const TOptionsContext* o, const char* filename)
{
  // The pack's own formats go before the libraries' of the same name.
  const AVOutputFormat* own = o->format ? FindOutputFormat(o->format) : nullptr;
  // A format the libraries' muxers do not know may be a device.
  if (o->format && !own && !av_guess_format(o->format, nullptr, nullptr) && QxLoader &&
      !QxLoader->Loaded(avDevice) && !NeedDeviceLibrary())
    av_log(mux, AV_LOG_WARNING, "%s\n", QxLoader->LastErrMsg().c_str());
  AVFormatContext* oc = nullptr;
  int err = avformat_alloc_output_context2(&oc, own, o->format, filename);
  // Success is judged by the context and not by the code, so the result must be turned into a real
  // error if the code does not say one.
  if (!oc) {
    av_log(mux, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", masked(filename).c_str(),
           print_error(err).c_str());
    return err < 0 ? err : AVERROR(ENOMEM);
  }
  mux->fc = oc;
  if (own) {
    // The options have to be freed while the context still has its old class, and the defaults set
    // when it has the new one, because each class describes its own fields.
    av_opt_free(oc);
    oc->av_class = GetCustomFormatContextClass();
    av_opt_set_defaults(oc);
  }
  av_strlcatf(mux->log_name, sizeof(mux->log_name), "/%s", oc->oformat->name);
  return 0;
}

// Fills in what later steps read from the context. It comes before the streams are made, because
// the encoder tag depends on of->bitexact, and before the sink is opened, because the interrupt
// callback must be in place for the open.
void muxinit_context_settings(TMuxer* mux, const TOptionsContext* o)
{
  TBaseFFmpeg* task = mux->Owner;
  TOutputFile* of = &mux->ofile;
  AVFormatContext* oc = mux->fc;
  if (of->recording_time != INT64_MAX) {
    oc->duration = of->recording_time;
    // The task keeps the longest recording time of its outputs.
    if (of->recording_time > task->FOutputDuration) task->FOutputDuration = of->recording_time;
  }
  oc->interrupt_callback = mux->int_cb;
  if (o->bitexact) {
    oc->flags |= AVFMT_FLAG_BITEXACT;
    of->bitexact = 1;
  } else {
    // Read from this output's copy of the options while they are complete; the context itself has
    // not seen them yet.
    of->bitexact = muxinit_opt_has_flag(oc, mux->opts, "fflags", AVFMT_FLAG_BITEXACT);
  }
}

// Opens the URL for writing, noting whether this task created the file it
// names, so that only such a file is removed when it stays empty.
int muxinit_open_file(TMuxer* mux, const char* filename)
{
  AVFormatContext* oc = mux->fc;
  const std::string path = local_path_of(filename);
  struct stat before{};
  // Must be found out before the open, which creates the file. Anything but a clear "no such file"
  // counts as existing, as do sinks that are no local file, so in doubt the file is not treated as
  // this task's own. lstat does not follow links, so a link counts as existing too.
  const bool existed = path.empty() || lstat(path.c_str(), &before) == 0 || errno != ENOENT;

  mux_stamp_write(mux);
  int err = avio_open2(&oc->pb, filename, AVIO_FLAG_WRITE, &oc->interrupt_callback, &mux->opts);
  if (err < 0) {
    av_log(mux, AV_LOG_FATAL, "Error opening output %s: %s\n", masked(filename).c_str(), print_error(err).c_str());
    return err;
  }
  struct stat after{};
  // Only a regular file is remembered. Device and inode are kept with the path, so that a
  // different file put there later under the same name can be told apart from this one.
  if (!existed && lstat(path.c_str(), &after) == 0 && S_ISREG(after.st_mode)) {
    mux->created_path = av_strdup(path.c_str());
    mux->created_dev = static_cast<uint64_t>(after.st_dev);
    mux->created_ino = static_cast<uint64_t>(after.st_ino);
  }
  return 0;
}

// Opens the place the muxer writes to: nothing for formats that handle their own files, a file or
// URL, or memory access supplied by the caller. An existing output is checked for overwriting
// before it is opened.
int muxinit_open_sink(TMuxer* mux, const TOptionsContext* o, const char* filename)
{
  TBaseFFmpeg* task = mux->Owner;
  AVFormatContext* oc = mux->fc;
  if (oc->oformat->flags & AVFMT_NEEDNUMBER && !av_filename_number_test(oc->url)) {
    av_log(mux, AV_LOG_FATAL,
           "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output format "
           "'%s'.\n",
           masked(oc->url).c_str(), oc->oformat->name);
    return AVERROR(EINVAL);
  }
  if (oc->oformat->flags & AVFMT_NOFILE) {
    // This format opens its files itself. A name without a number pattern means one single
    // picture, whose file can be checked for overwriting here.
    if (!strcmp(oc->oformat->name, "image2") && !av_filename_number_test(filename))
      return assert_file_overwrite(task, filename);
    return 0;
  }
  int err = assert_file_overwrite(task, filename);
  if (err < 0) return err;
  if (!o->memory_access) {
    // Names are compared between outputs only for real files and URLs; memory sinks skip this
    // test.
    if ((err = assert_output_unique(task, filename)) < 0) return err;
    return muxinit_open_file(mux, filename);
  }

  AVIOContext* pb = nullptr;
  err = memory_open(o->memory_access, filename, 2, pb);
  if (err < 0) return err;
  mux->ofile.memory_handle = pb->opaque;
  oc->pb = pb;
  // Tells the library that the I/O context is not its own, so it does not close it.
  oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  return 0;
}

int muxinit_fail(TMuxer* mux, int err, const char* what)
{
  if (err < 0) av_log(mux, AV_LOG_FATAL, "%s", what);
  return err;
}

// Runs the steps of the set-up in an order in which each finds what it needs. The chain is: times,
// context, scheduler node, streams, sink, metadata, groups and programs, user tags, dispositions,
// key frames, sync queues, and finally the streams that need no encoder. The first error ends it.
int muxinit_open(TMuxer* mux, const TOptionsContext* o, const char* filename, TScheduler* sch)
{
  TOutputFile* of = &mux->ofile;
  int err = muxinit_time_options(mux, o);
  if (err < 0) return err;
  if ((err = muxinit_alloc_context(mux, o, filename)) < 0) return err;
  AVFormatContext* oc = mux->fc;
  muxinit_context_settings(mux, o);

  // On success the result is the muxer's number in the scheduler. The streams need it to register
  // themselves, so this comes before they are made. The scheduler is also told whether the format
  // is "rtp".
  err = sch_add_mux(sch, muxer_thread, mux_check_init, mux, !strcmp(oc->oformat->name, "rtp"), o->thread_queue_size);
  if (err < 0) return err;
  mux->sch = sch;
  mux->sch_idx = static_cast<unsigned>(err);

  if ((err = muxinit_make_streams(mux, o)) < 0) return err;
  // Finds codec options that no stream of this output used. It makes sense only after all streams
  // have added theirs to enc_opts_used, which is not needed any more afterwards.
  err = check_avoptions_used(o->g->codec_opts, mux->enc_opts_used, mux, 0);
  av_dict_free(&mux->enc_opts_used);
  if (err < 0) return err;
  // Opened only after the streams are set up, so a mistake in maps or encoder options does not
  // create a file or overwrite one.
  if ((err = muxinit_open_sink(mux, o, filename)) < 0) return err;

  // The options give seconds and the library wants microseconds: 0.5 becomes 500000. A preload of
  // 0 is not passed on, which leaves the muxer's own default.
  if (o->mux_preload) av_dict_set_int(&mux->opts, "preload", static_cast<int64_t>(o->mux_preload * AV_TIME_BASE), 0);
  oc->max_delay = static_cast<int>(o->mux_max_delay * AV_TIME_BASE);

  if ((err = muxinit_copy_meta(mux, o)) < 0) return err;
  if ((err = muxinit_add_groups(mux, o)) < 0) return err;
  if ((err = muxinit_add_programs(mux, o)) < 0) return err;
  // Tags can name chapters and programs by index, so both must exist by now. They also have to
  // overwrite what muxinit_copy_meta brought in.
  if ((err = muxinit_add_metadata(mux, o)) < 0) return err;
  err = muxinit_dispositions(mux, o);
  if (err < 0) return muxinit_fail(mux, err, "Error setting output stream dispositions\n");
  // Key frames at chapters need the chapters copied first.
  err = muxinit_forced_keyframes(mux, o);
  if (err < 0) return muxinit_fail(mux, err, "Error processing forced keyframes\n");
  err = muxinit_sync_queues(mux, static_cast<int64_t>(o->shortest_buf_duration * AV_TIME_BASE), o->shortest);
  if (err < 0) return muxinit_fail(mux, err, "Error setting up output sync queues\n");

  // The name is kept as a pointer, not copied, so the caller's string has to live as long as the
  // output.
  of->url = filename;
  for (int i = 0; i < of->nb_streams; i++) {
    // Copies and attachments are complete now and report ready; encoded streams follow when their
    // encoder opens. This has to be the last step, because the header can be written once all
    // streams are ready, and everything it contains must be in place by then.
    TOutputStream* ost = PPtrIdx(of->streams, i);
    if (!ost->enc && (err = of_stream_init(of, ost, nullptr)) < 0) return err;
  }
  return 0;
}

} // namespace

// Adds one output to the task and sets it up. After an error the record stays in the task's list
// in whatever state it reached, so it still has to be freed there, and the indexes of other
// outputs do not change.
int of_open(TBaseFFmpeg* task, const TOptionsContext* o, const char* filename, TScheduler* sch)
{
  TMuxer* mux = muxinit_alloc_muxer(task);
  if (!mux) return AVERROR(ENOMEM);
  return muxinit_open(mux, o, filename, sch);
}

// Closes the statistics files of the whole task. Streams of several outputs can share a file, so
// this is done once for all of them, after the last one has stopped writing. The list is emptied,
// so a second call does nothing.
void of_enc_stats_close(TBaseFFmpeg* task)
{
  for (int i = 0; i < task->Fnb_enc_stats_files; i++) {
    av_freep(&task->Fenc_stats_files[i].path);
    avio_closep(&task->Fenc_stats_files[i].io);
  }
  av_freep(&task->Fenc_stats_files);
  task->Fnb_enc_stats_files = 0;
}

} // namespace Mediora
