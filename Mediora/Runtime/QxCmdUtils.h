// The option machinery shared by the transcoder task, the decoder and the
// player: option rows and their parsing, the split of a transcoder command
// line into file groups, the routing of unknown names to the libraries' own
// options, stream specifiers, option helpers, error texts, the capability
// listings, the help topics and the banner.
//
// Argument vectors carry no program name (index 0 is the first option) and
// always end with a nil entry. Every routine reports through the libraries'
// log function and returns 0 (or a count) or a negative library error code:
// AVERROR(EINVAL) for bad syntax, values and missing arguments,
// AVERROR(ENOMEM) for memory, AVERROR_OPTION_NOT_FOUND for unknown names and
// AVERROR_EXIT after a help or list row, which callers treat as an orderly
// stop.
//
// Option targets. A row either names a variable by address (dst_ptr, for
// global rows whose targets are fields of the task object), a field of the
// options context (OPT_FLAG_OFFSET), or a handler. A context field is named
// by a member pointer: OPT_OFF(&TMyContext::field) yields an accessor that
// finds the field in the context handed to the parse, whatever the record's
// layout, and the row builders check at build time (at compile time for
// constant tables) that the field's C++ type is the one the row's type
// writes. Raw aggregate rows stay possible for tables written by hand.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/QxUtils.h"

// The libraries' log, skipped while avutil is not bound (the caller includes
// AVUtilStubs.h).
#define CMD_LOG(ctx, level, ...)                                           \
  do {                                                                     \
    if (::Mediora::Bound::av_log) ::Mediora::Bound::av_log((ctx), (level), __VA_ARGS__); \
  } while (0)

// A stream group of newer libraries; the 5.1 libraries have none.
struct AVStreamGroup;

namespace Mediora {

// ---- Option rows ----------------------------------------------------------

enum TOptionType : int {
  OPT_TYPE_FUNC = 0,   // a handler
  OPT_TYPE_BOOL,
  OPT_TYPE_STRING,
  OPT_TYPE_INT,
  OPT_TYPE_INT64,
  OPT_TYPE_FLOAT,
  OPT_TYPE_DOUBLE,
  OPT_TYPE_TIME,       // a duration, stored as Int64 microseconds
};

constexpr int OPT_FUNC_ARG = 1;           // a handler row that takes an argument
constexpr int OPT_EXIT = 2;               // applying the row ends parsing with AVERROR_EXIT
constexpr int OPT_EXPERT = 4;             // advanced help sections only
constexpr int OPT_VIDEO = 8;
constexpr int OPT_AUDIO = 16;
constexpr int OPT_SUBTITLE = 32;
constexpr int OPT_DATA = 64;
constexpr int OPT_PERFILE = 128;          // belongs to the file group it precedes
constexpr int OPT_FLAG_OFFSET = 256;      // the target is a field of the options context
constexpr int OPT_FLAG_SPEC = 512;        // the target is a TSpecifierOptList
constexpr int OPT_FLAG_PERSTREAM = 1024;  // the specifier is a stream specifier
constexpr int OPT_INPUT = 2048;
constexpr int OPT_OUTPUT = 4096;
constexpr int OPT_HAS_ALT = 8192;         // u1.names_alt lists alternative names
constexpr int OPT_HAS_CANON = 16384;      // u1.name_canon names the canonical row
constexpr int OPT_DECODER = 32768;

// A handler: (options context, the option name as typed, the argument or
// nil); 0 or more when done, a negative error code otherwise.
using TOptionFunc = int (*)(void* optctx, const char* opt, const char* arg);
// Finds the target field in an options context.
using TOptionFieldAccess = void* (*)(void* optctx);

union TOptionTarget {
  void* dst_ptr;             // address of the target variable
  TOptionFunc func_arg;      // OPT_TYPE_FUNC rows
  TOptionFieldAccess off;    // OPT_FLAG_OFFSET rows
};

union TOptionNames {
  const char* name_canon;           // OPT_HAS_CANON
  const char* const* names_alt;     // OPT_HAS_ALT, nil-terminated
};

// One row; a row with a nil name ends a table.
struct TOptionDef {
  const char* name;
  TOptionType type_;
  int flags;
  TOptionTarget u;
  const char* help;
  const char* argname;   // nil for none; "" still prints its angle brackets
  TOptionNames u1;
};

// Stream specifiers --------------------------------------------------------

enum TStreamList : int {
  STREAM_LIST_ALL = 0,
  STREAM_LIST_STREAM_ID,
  STREAM_LIST_PROGRAM,
  STREAM_LIST_GROUP_ID,
  STREAM_LIST_GROUP_IDX,
};

// A parsed stream specifier. It owns its three texts (library-allocated);
// stream_specifier_uninit frees them and zeroes the record.
struct TStreamSpecifier {
  int idx;                  // position among the matching streams, -1 for any
  TStreamList stream_list;
  int64_t list_id;          // program ID, stream ID, group ID or group index
  int media_type;           // AVMediaType, -1 for any
  uint8_t no_apic;          // 1: attached pictures do not match
  uint8_t usable_only;
  int disposition;          // required disposition bits
  char* meta_key;
  char* meta_val;
  char* remainder;          // text after the specifier, when allowed
};

// One value of a per-stream option.
struct TSpecifierOpt {
  char* specifier;               // text after the first ":" of the name, "" for none
  TStreamSpecifier stream_spec;  // OPT_FLAG_PERSTREAM rows only
  union {
    char* str;
    int i;
    int64_t i64;
    uint64_t ui64;
    float f;
    double dbl;
  } u;
};

// The values of one per-stream option in command-line order; the last
// matching one wins.
struct TSpecifierOptList {
  TSpecifierOpt* opt;
  int nb_opt;
  const TOptionDef* opt_canon;   // the canonical row
  TOptionType type_;             // type of the stored values
};

// Row builders ---------------------------------------------------------------

// What a target field holds, as the row's type writes it.
enum class TOptionStorage { Unknown, Int, Int64, Float, Double, String, List };

template <typename T>
constexpr TOptionStorage OptionStorageOf()
{
  if constexpr (std::is_same_v<T, int>) return TOptionStorage::Int;
  else if constexpr (std::is_same_v<T, int64_t>) return TOptionStorage::Int64;
  else if constexpr (std::is_same_v<T, float>) return TOptionStorage::Float;
  else if constexpr (std::is_same_v<T, double>) return TOptionStorage::Double;
  else if constexpr (std::is_same_v<T, char*>) return TOptionStorage::String;
  else if constexpr (std::is_same_v<T, TSpecifierOptList>) return TOptionStorage::List;
  else return TOptionStorage::Unknown;
}

// The storage a row of this type and these flags writes.
constexpr TOptionStorage OptionStorageFor(TOptionType type, int flags)
{
  if (flags & OPT_FLAG_SPEC) return TOptionStorage::List;
  switch (type) {
    case OPT_TYPE_BOOL:
    case OPT_TYPE_INT: return TOptionStorage::Int;
    case OPT_TYPE_INT64:
    case OPT_TYPE_TIME: return TOptionStorage::Int64;
    case OPT_TYPE_FLOAT: return TOptionStorage::Float;
    case OPT_TYPE_DOUBLE: return TOptionStorage::Double;
    case OPT_TYPE_STRING: return TOptionStorage::String;
    default: return TOptionStorage::Unknown;
  }
}

template <typename M> struct TMemberTraits;
template <typename C, typename F> struct TMemberTraits<F C::*> {
  using Class = C;
  using Field = F;
};

// A field of an options context, for OPT_FLAG_OFFSET rows.
struct TOptionField {
  TOptionFieldAccess access;
  TOptionStorage storage;
};

template <auto Member>
void* OptionFieldAccess(void* optctx)
{
  using C = typename TMemberTraits<decltype(Member)>::Class;
  return &(static_cast<C*>(optctx)->*Member);
}

template <auto Member>
constexpr TOptionField OptionField()
{
  using F = typename TMemberTraits<decltype(Member)>::Field;
  static_assert(OptionStorageOf<F>() != TOptionStorage::Unknown,
                "an option field must be int, int64_t, float, double, char* or TSpecifierOptList");
  return TOptionField{&OptionFieldAccess<Member>, OptionStorageOf<F>()};
}

#define OPT_OFF(member_pointer) ::Mediora::OptionField<member_pointer>()

constexpr TOptionNames OptCanon(const char* name) { TOptionNames n{}; n.name_canon = name; return n; }
constexpr TOptionNames OptAlt(const char* const* names) { TOptionNames n{}; n.names_alt = names; return n; }

// A handler row.
constexpr TOptionDef OptionRow(const char* name, int flags, TOptionFunc func, const char* help,
                               const char* argname = nullptr, TOptionNames u1 = {})
{
  if (flags & (OPT_FLAG_OFFSET | OPT_FLAG_SPEC)) AssertFailed("handler rows have no field target", __FILE__, __LINE__);
  TOptionDef row{};
  row.name = name;
  row.type_ = OPT_TYPE_FUNC;
  row.flags = flags;
  row.u.func_arg = func;
  row.help = help;
  row.argname = argname;
  row.u1 = u1;
  return row;
}

// A row that writes a field of the options context (OPT_FLAG_OFFSET is
// added); the field must hold what the row's type writes.
constexpr TOptionDef OptionRow(const char* name, TOptionType type, int flags, TOptionField field,
                               const char* help, const char* argname = nullptr, TOptionNames u1 = {})
{
  if (type == OPT_TYPE_FUNC || field.storage != OptionStorageFor(type, flags))
    AssertFailed("option field does not fit the row's type", __FILE__, __LINE__);
  TOptionDef row{};
  row.name = name;
  row.type_ = type;
  row.flags = flags | OPT_FLAG_OFFSET;
  row.u.off = field.access;
  row.help = help;
  row.argname = argname;
  row.u1 = u1;
  return row;
}

// A row that writes a variable by address.
template <typename T>
constexpr TOptionDef OptionRow(const char* name, TOptionType type, int flags, T* dst, const char* help,
                               const char* argname = nullptr, TOptionNames u1 = {})
{
  static_assert(OptionStorageOf<T>() != TOptionStorage::Unknown,
                "an option variable must be int, int64_t, float, double, char* or TSpecifierOptList");
  if (type == OPT_TYPE_FUNC || (flags & OPT_FLAG_OFFSET) || OptionStorageOf<T>() != OptionStorageFor(type, flags))
    AssertFailed("option variable does not fit the row's type", __FILE__, __LINE__);
  TOptionDef row{};
  row.name = name;
  row.type_ = type;
  row.flags = flags;
  row.u.dst_ptr = dst;
  row.help = help;
  row.argname = argname;
  row.u1 = u1;
  return row;
}

// The address a value row writes in this context (nil for handler rows).
void* option_target(void* optctx, const TOptionDef* po);

// ---- Parsed command lines ------------------------------------------------------

// One parsed occurrence; key and val point into the argument vector.
struct TOption {
  const TOptionDef* opt;
  const char* key;   // the name as typed, without "-"
  const char* val;
};

struct TOptionGroupDef {
  const char* name;
  const char* sep;   // separator option, nil for the group a bare argument closes
  int flags;         // every option of the group must have one of these
};

struct TOptionGroup {
  const TOptionGroupDef* group_def;
  const char* arg;   // the file name or URL that closed the group
  TOption* opts;
  int nb_opts;
  AVDictionary* codec_opts;
  AVDictionary* format_opts;
  AVDictionary* sws_dict;
  AVDictionary* swr_opts;
};

struct TOptionGroupList {
  const TOptionGroupDef* group_def;
  TOptionGroup* groups;
  int nb_groups;
};

struct TOptionParseContext {
  TOptionGroup global_opts;
  TOptionGroupList* groups;   // one per group definition, in their order
  int nb_groups;
  TOptionGroup cur_group;     // being filled
};

// ---- Options contexts ---------------------------------------------------------

// The library option dictionaries of one options context.
struct TCmdUtilsOpts {
  AVDictionary* sws_dict;
  AVDictionary* swr_opts;
  AVDictionary* format_opts;
  AVDictionary* codec_opts;
  int sws_flags;   // evaluated "sws_flags", 0 until evaluated
};

// Help for the topics the option layer does not handle itself.
using TShowHelpDefault = void (*)(TObject* Owner, const char* topic, const char* par);

// Head of every options context: the decoder's and the player's contexts are
// this record plus their own fields, the transcoder's begins with it. With
// av_class set the context is a logging context of the libraries.
struct TDefaultOptions {
  const AVClass* av_class;
  TObject* Owner;
  TCmdUtilsOpts def_opts;
  TShowHelpDefault show_help_default;
};

// The class record of options contexts ("SarnikObject").
const AVClass* get_options_context_class();
// The owner's "Class.Name" (its class name when it is no component, "NULL"
// without owner). The text lives in a buffer of the calling thread until
// that thread's next call: long enough for the libraries, which print it at
// once.
const char* options_context_item_name(void* ctx);

// ---- Exceptions ---------------------------------------------------------------

class FFmpegException : public Exception {
public:
  using Exception::Exception;
  // Sets the message and logs it, trimmed and with a line feed, on logctx.
  FFmpegException(void* logctx, int loglevel, const std::string& msg);
  FFmpegException(void* logctx, int loglevel, std::string_view fmt, TVarRecs args);
};

// ---- Parsing --------------------------------------------------------------------

const TOptionDef* find_option(const TOptionDef* po, const char* name);
bool opt_has_arg(const TOptionDef* o);
int write_option(void* optctx, const TOptionDef* po, const char* opt, const char* arg, const TOptionDef* defs);
int parse_number(void* logctx, const char* context, const char* numstr, TOptionType type_, double min, double max,
                 double& dst);
int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options);
using TParseArgFunction = int (*)(void* optctx, const char* arg);
int parse_options(void* optctx, int argc, char** argv, const TOptionDef* options,
                  TParseArgFunction parse_arg_function);
int parse_optgroup(void* optctx, TOptionGroup* g, const TOptionDef* defs);
int split_commandline(void* optctx, TOptionParseContext* octx, int argc, char** argv, const TOptionDef* options,
                      const TOptionGroupDef* groups, int nb_groups);
void uninit_parse_context(void* optctx, TOptionParseContext* octx);
int locate_option(int argc, char** argv, const TOptionDef* options, const char* optname);
int opt_default(void* optctx, const char* opt, const char* arg);
void uninit_opts(void* optctx);
int FetchSwsFlags(void* optctx);
// The table invariants; a broken one is an assertion failure.
void check_options(const TOptionDef* po);
// Sets the log level and opens the report file before a component parses.
void parse_loglevel(void* optctx, int argc, char** argv, const TOptionDef* options);

// PtrIdx over these records' arrays: the template of Runtime/QxUtils.h.

// ---- Stream specifiers and option helpers ---------------------------------------

int stream_specifier_parse(TStreamSpecifier* ss, const char* spec, bool allow_remainder, void* logctx);
void stream_specifier_uninit(TStreamSpecifier* ss);
int stream_specifier_match(const TStreamSpecifier* ss, const AVFormatContext* s, const AVStream* st,
                           void* logctx);
// Stream groups do not exist in the loaded libraries: never a match.
int stream_group_specifier_match(const TStreamSpecifier* ss, const AVFormatContext* s,
                                 const AVStreamGroup* stg, void* logctx);
int check_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec);
bool cmdutils_isalnum(char c);
int filter_codec_opts(const AVDictionary* opts, AVCodecID codec_id, AVFormatContext* s, AVStream* st,
                      const AVCodec* codec, AVDictionary*& dst, AVDictionary** opts_used);
int setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary**& dst);

// Grows a library-allocated array to new_size zeroed elements.
int grow_array(void*& array, int elem_size, int& size, int new_size);
template <typename T>
int GROW_ARRAY(T*& array, int& nb_elems)
{
  static_assert(std::is_trivially_copyable_v<T>, "arrays grown by reallocation hold plain records");
  void* p = array;
  int ret = grow_array(p, static_cast<int>(sizeof(T)), nb_elems, nb_elems + 1);
  array = static_cast<T*>(p);
  return ret;
}
// Appends a new zeroed element to a library pointer array; nil on failure.
void* allocate_array_elem(void* ptr, size_t elem_size, int* nb_elems);
template <typename T>
T* ALLOC_ARRAY_ELEM(T**& array, int& nb_elems)
{
  return static_cast<T*>(allocate_array_elem(&array, sizeof(T), &nb_elems));
}
// The array may hold pointers to the public record P that a private
// record T begins with: a T is made and entered as a P.
template <typename T, typename P>
  requires(!std::is_same_v<T, P>)
T* ALLOC_ARRAY_ELEM(P**& array, int& nb_elems)
{
  return static_cast<T*>(allocate_array_elem(&array, sizeof(T), &nb_elems));
}

double get_rotation(const int32_t* displaymatrix);
double get_rotation(const AVStream* st);
char* read_file_to_string(const char* filename);
void remove_avoptions(AVDictionary*& a, AVDictionary* b);
int check_avoptions(AVDictionary* m);
void dump_dictionary(void* ctx, const AVDictionary* m, const char* name, const char* indent, int log_level);
FILE* get_preset_file(char* filename, size_t filename_size, const char* preset_name, bool is_path,
                      const char* codec_name);
int set_cpu_flags(const char* flags);
// MKTAG(a, b, c, d) is the libraries' own macro: a + b << 8 + c << 16 + d << 24.

// The pack's own lines into the libraries' log (as the argument of "%s").
void ff_log(void* avcl, int level, const std::string& Msg);
void ff_log(void* avcl, int level, std::string_view Fmt, TVarRecs Args);
// The same with the log worker's synchronous delivery off for the call.
void ff_log_async(void* avcl, int level, const std::string& Msg);
void ff_log_async(void* avcl, int level, std::string_view Fmt, TVarRecs Args);

// Credentials never reach a log line or the report in clear: the value of an
// option whose name says it carries a key, a password or headers, and the
// password of every user:password@ URL, are masked.
bool IsSecretOption(const char* name);
// Arg as it may be shown; PrevOption is the element before it (or nil).
std::string MaskArgument(const char* PrevOption, const char* Arg);
// A command line as it may be logged: split as the parse splits it, each
// argument masked as MaskArgument does, quoted when it has blanks.
std::string MaskedCommandLine(const std::string& ACmdLine);

// ---- Error texts ------------------------------------------------------------------

std::string print_error(int Err);
std::string print_error(const std::string& Prefix, int Err);
std::string print_error(const char* Prefix, int Err);

// ---- Listings, help and banner ----------------------------------------------------

// Each adds its lines to the list and returns its count.
int show_codecs(TStrings& S);
int show_decoders(TStrings& S);
int show_encoders(TStrings& S);
int show_bsfs(TStrings& S);
int show_filters(TStrings& S);
int show_formats(TStrings& S);
int show_muxers(TStrings& S);
int show_demuxers(TStrings& S);
int show_devices(TStrings& S);
int show_protocols(TStrings& S);
int show_colors(TStrings& S);
int show_pix_fmts(TStrings& S);
int show_layouts(TStrings& S);
int show_sample_fmts(TStrings& S);
int show_dispositions(TStrings& S);
int show_sources(TStrings& S, const char* device);
int show_sinks(TStrings& S, const char* device);
int show_version(TStrings& S);
// Logs the banner as one block.
void show_banner();

// Handlers of the help and list rows.
int show_help(void* optctx, const char* opt, const char* arg);
int show_by_name(void* optctx, const char* opt, const char* arg);
void show_help_options(const TOptionDef* options, const char* msg, int req_flags, int rej_flags);
void show_help_children(const AVClass* avclass, int flags);
// The libraries' log callback while a help topic runs.
void log_callback_help(void* ptr, int level, const char* fmt, va_list vl) noexcept;

} // namespace Mediora
