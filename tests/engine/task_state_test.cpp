// The state of a transcoding task: defaults after creation, independence of
// two tasks, the I/O interrupt callbacks, result merging, the per-frame side
// record, the stream iterators, the unused-option check and the carrier of
// per-frame data through a codec.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegHeader.h"
#include "LibraryLog.h"
#include "TaskTestSupport.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

// Tasks cannot be created until these libraries are loaded, so the environment loads them before
// the first test. GoogleTest owns and deletes it.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using TestSupport::TLibraryLog;

using TaskTest::TPackLog;

// The size test has to come first: for a tail longer than the string the unsigned subtraction
// would wrap, and compare would throw for a position past the end.
bool EndsWith(const std::string& s, const std::string& tail)
{
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- Defaults -------------------------------------------------------------------

TEST(TaskState, CreateGivesTheDefaults)
{
  TCustomFFmpeg t;
  struct TRow {
    const char* Field;
    double Actual;
    double Expected;
  };
  // Every value is converted to double so that one loop can compare integers, flags and floats.
  // Both sides go through the same conversion, but values near INT64_MAX lose their low bits, so a
  // slightly different limit would not be noticed. The error rate is compared with the float
  // quotient 2.0f / 3, as the double quotient is another number.
  const TRow rows[] = {
      {"Fnb_output_dumped", double(t.Fnb_output_dumped.load()), 0},
      {"Fnb_input_files", double(t.Fnb_input_files), 0},
      {"Fnb_output_files", double(t.Fnb_output_files), 0},
      {"Fnb_filtergraphs", double(t.Fnb_filtergraphs), 0},
      {"Fnb_decoders", double(t.Fnb_decoders), 0},
      {"Ftranscode_init_done", double(t.Ftranscode_init_done.load()), 0},
      {"Fcopy_ts_first_pts", double(t.Fcopy_ts_first_pts), double(AV_NOPTS_VALUE)},
      {"Flast_time", double(t.Flast_time), -1},
      {"Ffirst_report", double(t.Ffirst_report), 1},
      {"Fnb_enc_stats_files", double(t.Fnb_enc_stats_files), 0},
      {"Fdts_delta_threshold", t.Fdts_delta_threshold, 10.0},
      {"Fdts_error_threshold", t.Fdts_error_threshold, 108000.0},
      {"Fframe_drop_threshold", t.Fframe_drop_threshold, 0},
      {"Fdo_hex_dump", double(t.Fdo_hex_dump), 0},
      {"Fdo_pkt_dump", double(t.Fdo_pkt_dump), 0},
      {"Fcopy_ts", double(t.Fcopy_ts), 0},
      {"Fstart_at_zero", double(t.Fstart_at_zero), 0},
      {"Fcopy_tb", double(t.Fcopy_tb), -1},
      {"Fdebug_ts", double(t.Fdebug_ts), 0},
      {"Fexit_on_error", double(t.Fexit_on_error), 0},
      {"Fabort_on_flags", double(t.Fabort_on_flags), 0},
      {"Fprint_stats", double(t.Fprint_stats), -1},
      {"Fmax_error_rate", t.Fmax_error_rate, double(2.0f / 3)},
      {"Ffilter_complex_nbthreads", double(t.Ffilter_complex_nbthreads), 0},
      {"Ffilter_buffered_frames", double(t.Ffilter_buffered_frames), 0},
      {"Fvstats_version", double(t.Fvstats_version), 2},
      {"Fauto_conversion_filters", double(t.Fauto_conversion_filters), 1},
      {"Fstats_period", double(t.Fstats_period.load()), 500000},
      {"Ffile_overwrite", double(t.Ffile_overwrite), 0},
      {"Fno_file_overwrite", double(t.Fno_file_overwrite), 0},
      {"Fignore_unknown_streams", double(t.Fignore_unknown_streams), 0},
      {"Fcopy_unknown_streams", double(t.Fcopy_unknown_streams), 0},
      {"Frecast_media", double(t.Frecast_media), 0},
      {"FPreviewInterval", double(t.FPreviewInterval.load()), 100000},
      {"Frate_emu_on_the_fly", double(t.Frate_emu_on_the_fly.load()), 0},
      {"FBroken", double(t.FBroken.load()), 0},
      {"FShowDupOrDrop", double(t.FShowDupOrDrop.load()), 0},
      {"FTotalPauseTime", double(t.FTotalPauseTime.load()), 0},
      {"FReadTimeout", double(t.FReadTimeout.load()), 30000},
      {"FWriteTimeout", double(t.FWriteTimeout.load()), 30000},
      {"FLastRead", double(t.FLastRead.load()), double(INT64_MAX)},
      {"FLastWrite", double(t.FLastWrite.load()), double(INT64_MAX)},
      {"FInputDuration", double(t.FInputDuration), -1},
      {"FOutputDuration", double(t.FOutputDuration), -1},
      {"OutputDuration", double(t.OutputDuration()), -1},
      {"FPreviewAudio", double(t.FPreviewAudio.load()), 0},
      {"FWaveCanWrite", double(t.FWaveCanWrite.load()), 0},
      {"FResampledSize", double(t.FResampledSize), 0},
      {"FStep", double(t.FStep.load()), -1},
      {"FPauseTime", double(t.FPauseTime.load()), 0},
      {"FFinished", double(t.FFinished.load()), 0},
      {"FTerminated", double(t.FTerminated.load()), 0},
      {"FInputPictureBufSize", double(t.FInputPictureBufSize), 0},
      {"FOutputPictureBufSize", double(t.FOutputPictureBufSize), 0},
      {"preview_last_time", double(t.FOutputVideoHook.preview_last_time), 0},
      {"preview_cur_time", double(t.FOutputVideoHook.preview_cur_time), 0},
      {"Converting", double(t.Converting()), 0},
      {"ThreadID", double(t.ThreadID()), 0},
      {"FatalException", double(t.FatalException()), 0},
      {"VideoHookBitsPixel", double(t.VideoHookBitsPixel()), 32},
  };
  for (const TRow& r : rows) EXPECT_EQ(r.Actual, r.Expected) << r.Field;

  // Pointers of different types share one array, so a failure can only name the position, counted
  // from 0 in this list.
  const void* nils[] = {t.Fvstats_file, t.Fprogress_avio, t.Finput_files, t.Foutput_files,
                        t.Ffiltergraphs, t.Fdecoders, t.Fenc_stats_files, t.Ffilter_hw_device,
                        t.Fvstats_filename, t.Ffilter_nbthreads, t.FCmdLineBuf.get(), t.Fsch,
                        t.FResampledBuffer, t.FInputPictureBuf, t.FOutputPictureBuf,
                        t.FOutputVideoHook.Previewer.get(), t.FAudioParam.swr_ctx,
                        t.FDesireAudioParam.swr_ctx, t.Fhw_devices};
  for (size_t i = 0; i < std::size(nils); i++) EXPECT_EQ(nils[i], nullptr) << "pointer #" << i;
  EXPECT_NE(t.FWaveBuffer, nullptr);
  // 1048576 bytes is 1 MiB.
  EXPECT_EQ(t.FWaveBuffer->Capacity(), 1048576);
  EXPECT_NE(t.FInputVideoHook, nullptr);
  EXPECT_NE(t.FOutputVideoHook.Converter, nullptr);
  // Input and output need separate hook objects; one shared object would mix the state of the two
  // sides.
  EXPECT_NE(t.FInputVideoHook, t.FOutputVideoHook.Converter);
  EXPECT_TRUE(t.FPostHooks.Empty());
  // The option table is part of the task, which is why TwoTasksShareNoState can edit one table and
  // find the other unchanged.
  EXPECT_EQ(t.FOptionDef, &t._OptionDef[0]);
  EXPECT_EQ(t.FReadCallback.callback, &ReadInterruptCallback);
  // The callback receives nothing but this pointer, and through it reaches the stamps and
  // time-outs of its own task. The task must therefore stay at its address while a library may
  // still call.
  EXPECT_EQ(t.FReadCallback.opaque, &t);
  EXPECT_EQ(t.FWriteCallback.callback, &WriteInterruptCallback);
  EXPECT_EQ(t.FWriteCallback.opaque, &t);
  EXPECT_TRUE(t.FCmdOptions.empty());
  EXPECT_TRUE(t.LastErrMsg().empty());
  EXPECT_TRUE(t.FatalMessage().empty());
  EXPECT_FALSE(t.OnInputAudioHook().Assigned() || t.OnOutputAudioHook().Assigned() ||
               t.OnInputVideoHook().Assigned() || t.OnOutputVideoHook().Assigned() ||
               t.OnInputFrameHook().Assigned() || t.OnOutputFrameHook().Assigned() ||
               t.OnPreviewBitmap().Assigned() || t.OnProgress().Assigned() ||
               t.OnTerminate().Assigned() || t.OnDestroy().Assigned() ||
               t.OnBeforeFindStreamInfo().Assigned());
}

TEST(TaskState, TwoTasksShareNoState)
{
  TCustomFFmpeg a, b;
  // Every value set on the first task differs from its default, so a field shared by both would
  // show up in the second.
  a.FBroken = true;
  a.FLastRead = 0;
  a.FReadTimeout = 1;
  a.Fcopy_ts = 1;
  a.Fstats_period = 1;
  a.FCmdOptions = "-i x y";
  a._OptionDef[0].name = "y";
  a.SetVideoHookBitsPixel(24);
  a.FPostHooks.Include(TPostHook::phBitmap);

  EXPECT_FALSE(b.FBroken.load());
  EXPECT_EQ(b.FLastRead.load(), INT64_MAX);
  EXPECT_EQ(b.FReadTimeout.load(), 30000);
  EXPECT_EQ(b.Fcopy_ts, 0);
  EXPECT_EQ(b.Fstats_period.load(), 500000);
  EXPECT_TRUE(b.FCmdOptions.empty());
  EXPECT_STREQ(b._OptionDef[0].name, "h");   // its own table, untouched by a's edit
  EXPECT_EQ(b.VideoHookBitsPixel(), 32);
  EXPECT_TRUE(b.FPostHooks.Empty());
  EXPECT_EQ(b.FOptionDef, &b._OptionDef[0]);
  EXPECT_NE(a.FWaveBuffer, b.FWaveBuffer);
  EXPECT_NE(a.FInputVideoHook, b.FInputVideoHook);
  // Each task's callbacks judge only that task.
  EXPECT_EQ(a.FReadCallback.callback(a.FReadCallback.opaque), 1);
  // The second task is not broken and its read stamp still has the default INT64_MAX, so its
  // callback lets the read go on while the first one aborts.
  EXPECT_EQ(b.FReadCallback.callback(b.FReadCallback.opaque), 0);
}

TEST(TaskState, RepeatedCreateAndDestroy)
{
  int destroyed = 0;
  for (int i = 0; i < 50; i++) {
    auto* t = new TCustomFFmpeg;
    // The handler runs inside delete and captures the variable by reference, so the comparison
    // shows that the event's sender is the task being destroyed.
    t->SetOnDestroy(TNotifyEvent([&](TObject* Sender) {
      EXPECT_EQ(Sender, t);
      destroyed++;
    }));
    // Switches between 16 and 24 bits, both different from the default of 32, so each round also
    // destroys a task whose hook format was changed.
    t->SetVideoHookBitsPixel(i % 2 ? 24 : 16);
    delete t;
  }
  // Leaks of any round would be reported by the sanitizer at exit.
  EXPECT_EQ(destroyed, 50);
}

TEST(TaskState, CreateNeedsTheEncoderLibraries)
{
  // A task keeps its libraries: the loader refuses to unload them under it
  // (the task could not be finalized without them), and the task is
  // destroyed as usual.
  auto* task = new TCustomFFmpeg;
  // Unload must throw and leave the library loaded. Without the explicit failure after the call, a
  // silent unload would pass this block unnoticed.
  try {
    QxLoader->Unload(myUtil);
    ADD_FAILURE() << "unloaded under a task";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Cannot unload the libraries while a component still uses them.");
  }
  EXPECT_TRUE(QxLoader->Loaded(myUtil));
  {
    // The log covers only the destruction, and an empty one shows that the refused unload left the
    // task able to finish without complaint.
    TPackLog log;
    delete task;
    EXPECT_TRUE(log.Take().empty());
  }
  // With the task gone nothing holds the libraries any more, so the same call now goes through.
  QxLoader->Unload(myUtil);

  try {
    TCustomFFmpeg t;
    ADD_FAILURE() << "created without the C runtime bound";
  } catch (const EAssertionFailed& e) {
    // Only the file name and the start of the location are compared, so edits that shift the
    // assertion to another line do not break the test.
    EXPECT_NE(std::string(e.Message).find("(FFmpeg.cpp, line "), std::string::npos) << e.Message;
  }
  // Loaded libraries are shared by the whole process, so they have to be put back for the tests
  // that run after this one.
  ASSERT_TRUE(QxLoader->Load(myUtil)) << QxLoader->LastErrMsg();
}

// ---- Interrupt callbacks ---------------------------------------------------------

struct TInterruptCase {
  const char* Name;
  // Chooses the side under test: callback, stamp and time-out are all taken from the write or all
  // from the read half of the task.
  bool Write;
  // Only the read callback gives up on a broken task; writing goes on, so that output can still be
  // completed.
  bool Broken;
  int64_t Stamp;      // IO_IDLE, 0, or a time relative to now (µs, negative)
  int Timeout;        // ms
  int Expected;
  const char* Message;   // logged at llInfo, or nil
};

// The cases fix the order of the checks. Broken comes before idle and before a disabled time-out,
// and a stamp of 0 cancels whatever the time-out is. A time-out of 0 or less never expires. Stamps
// are in microseconds and time-outs in milliseconds: 31000000 µs is 31 s and exceeds 30000 ms,
// while 1 s does not.
const TInterruptCase kInterruptCases[] = {
    {"broken read aborts", false, true, -1, 30000, 1, "reading broken"},
    {"broken read aborts without time-out", false, true, IO_IDLE, 0, 1, "reading broken"},
    {"idle read goes on", false, false, IO_IDLE, 1, 0, nullptr},
    {"no read time-out", false, false, -60000000, 0, 0, nullptr},
    {"negative read time-out", false, false, -60000000, -5, 0, nullptr},
    {"read stamp 0 cancels", false, false, 0, 30000, 1, "connecting/reading canceled"},
    // Longer than the machine has been up: 0 still cancels at once.
    {"read stamp 0 cancels under a long time-out", false, false, 0, INT_MAX, 1,
     "connecting/reading canceled"},
    {"old read times out", false, false, -31000000, 30000, 1, "connecting/reading timeout"},
    {"recent read goes on", false, false, -1000000, 30000, 0, nullptr},
    {"broken task still writes", true, true, -1000000, 30000, 0, nullptr},
    {"idle write goes on", true, false, IO_IDLE, 1, 0, nullptr},
    {"no write time-out", true, false, -60000000, 0, 0, nullptr},
    {"write stamp 0 cancels", true, false, 0, 30000, 1, "connecting/writing canceled"},
    {"write stamp 0 cancels under a long time-out", true, false, 0, INT_MAX, 1,
     "connecting/writing canceled"},
    {"old write times out", true, true, -31000000, 30000, 1, "connecting/writing timeout"},
};

class TInterrupt : public ::testing::TestWithParam<TInterruptCase> {};

TEST_P(TInterrupt, AbortsAndLogs)
{
  const TInterruptCase& c = GetParam();
  TCustomFFmpeg t;
  // Declared after the task, so messages from creating the task are not among the lines checked.
  TPackLog log;
  t.FBroken = c.Broken;
  // IO_IDLE and 0 are special values and pass unchanged; any other stamp is an offset from now, so
  // -31000000 means an operation that started 31 s ago.
  int64_t stamp = c.Stamp == IO_IDLE || c.Stamp == 0 ? c.Stamp : av_gettime_relative() + c.Stamp;
  (c.Write ? t.FLastWrite : t.FLastRead) = stamp;
  (c.Write ? t.FWriteTimeout : t.FReadTimeout) = c.Timeout;
  const AVIOInterruptCB& cb = c.Write ? t.FWriteCallback : t.FReadCallback;

  // The library asks again while it unwinds: every abort is logged.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(cb.callback(cb.opaque), c.Expected);
    // Taking the lines also empties the log; otherwise the second round would find two lines and
    // fail.
    auto lines = log.Take();
    if (!c.Message) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Sender, &t);
    EXPECT_EQ(lines[0].Level, llInfo);
    // Only the end is compared, since the text may have something in front of the message.
    EXPECT_TRUE(EndsWith(lines[0].Text, c.Message)) << lines[0].Text;
  }
}

INSTANTIATE_TEST_SUITE_P(TaskState, TInterrupt, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) {
                           std::string n = info.param.Name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "no read time-out" becomes no_read_time_out. The cast is
                           // needed because isalnum is undefined for a negative char. Names must
                           // still differ after the replacement.
                           for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// ---- err_merge -------------------------------------------------------------------

TEST(TaskState, ErrMergePrefersRealErrors)
{
  // The trailing underscore avoids the EOF macro of cstdio. The rules in the table: a negative
  // code other than end of file wins, the first argument when both are such codes, so (-5, -22)
  // gives -5. Otherwise end of file wins over 0 and positive values, and two codes without any
  // error give 0, as (0, 3) does. AVERROR_EXIT counts as a real error.
  const int EOF_ = AVERROR_EOF, EXIT = AVERROR_EXIT;
  const struct { int a, b, expected; } cases[] = {
      {EOF_, -5, -5},   {-5, EOF_, -5},  {0, 3, 0},      {0, 0, 0},
      {3, 0, 0},        {0, -5, -5},     {-5, -22, -5},  {-22, -5, -22},
      {0, EOF_, EOF_},  {EOF_, 0, EOF_}, {EOF_, EOF_, EOF_}, {EOF_, 7, EOF_},
      {5, -12, -12},    {EXIT, -5, EXIT},
  };
  for (const auto& c : cases) EXPECT_EQ(err_merge(c.a, c.b), c.expected) << c.a << ", " << c.b;
}

// ---- Side records ----------------------------------------------------------------

using TFrameData = FFmpegHeader::TFrameData;

struct TFrameDeleter {
  // av_frame_free wants the address of the pointer in order to clear it, so it gets the address of
  // the parameter.
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;

TEST(TaskState, NewSideRecordHasUnknownStamps)
{
  TFramePtr frame(av_frame_alloc());
  // The frame has no record yet, and even the read-only accessor creates one, so callers get
  // initial values rather than null.
  const TFrameData* fd = frame_data_c(frame.get());
  ASSERT_NE(fd, nullptr);
  // The largest value marks an unknown frame number, because 0 would be a valid one.
  EXPECT_EQ(fd->dec.frame_num, UINT64_MAX);
  EXPECT_EQ(fd->dec.pts, AV_NOPTS_VALUE);
  for (int64_t stamp : fd->wallclock) EXPECT_EQ(stamp, INT64_MIN);
  EXPECT_EQ(fd->par_enc, nullptr);
  EXPECT_EQ(fd->nb_side_data, 0);
  EXPECT_EQ(frame_data(frame.get()), fd) << "an unshared record is already writable";
}

TEST(TaskState, SharedSideRecordIsCopiedOnlyForWriting)
{
  TFramePtr a(av_frame_alloc()), b(av_frame_alloc());
  TFrameData* fd = frame_data(a.get());
  ASSERT_NE(fd, nullptr);
  fd->dec.pts = 1234;
  fd->wallclock[LATENCY_PROBE_DEC_POST] = 99;
  // Codec parameters and side data hang off the record by pointer. Copying only the pointers would
  // leave two records sharing them, so the test fills both and later checks that the copy has its
  // own.
  fd->par_enc = avcodec_parameters_alloc();
  fd->par_enc->width = 640;
  uint8_t payload[4] = {1, 2, 3, 4};
  {
    // The scratch frame exists only to produce a side data entry. The clone holds its own
    // reference to the data and survives the end of this block.
    TFramePtr scratch(av_frame_alloc());
    AVFrameSideData* sd = av_frame_new_side_data(scratch.get(), AV_FRAME_DATA_A53_CC, sizeof payload);
    ASSERT_NE(sd, nullptr);
    std::memcpy(sd->data, payload, sizeof payload);
    ASSERT_EQ(av_frame_side_data_clone(&fd->side_data, &fd->nb_side_data, sd, 0), 0);
  }

  b->opaque_ref = av_buffer_ref(a->opaque_ref);   // b shares a's record, as a frame reference does
  // Reading a shared record returns the shared one; only frame_data, which allows writing, makes a
  // copy.
  EXPECT_EQ(frame_data_c(b.get()), fd);

  // Two frames refer to the record now, so the request for write access gives the second frame its
  // own copy and leaves the first frame's record alone.
  TFrameData* own = frame_data(b.get());
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, fd);
  EXPECT_EQ(own->dec.pts, 1234);
  EXPECT_EQ(own->wallclock[LATENCY_PROBE_DEC_POST], 99);
  ASSERT_NE(own->par_enc, nullptr);
  EXPECT_NE(own->par_enc, fd->par_enc);
  EXPECT_EQ(own->par_enc->width, 640);
  ASSERT_EQ(own->nb_side_data, 1);
  // The entries must be different objects with equal content; the pointer check alone would accept
  // an empty copy.
  EXPECT_NE(own->side_data[0], fd->side_data[0]);
  ASSERT_EQ(own->side_data[0]->size, sizeof payload);
  EXPECT_EQ(std::memcmp(own->side_data[0]->data, payload, sizeof payload), 0);

  // The original keeps its own record, untouched by writes to the copy.
  own->dec.pts = 5;
  EXPECT_EQ(frame_data_c(a.get()), fd);
  EXPECT_EQ(fd->dec.pts, 1234);
}

TEST(TaskState, PacketSideRecord)
{
  AVPacket* a = av_packet_alloc();
  AVPacket* b = av_packet_alloc();
  // Gives the packet reference-counted data, so the av_packet_ref below shares it instead of
  // copying the payload.
  ASSERT_EQ(av_new_packet(a, 16), 0);
  TFrameData* fd = packet_data(a);
  ASSERT_NE(fd, nullptr);
  fd->dts_est = 42;
  ASSERT_EQ(av_packet_ref(b, a), 0);   // b shares a's record
  EXPECT_EQ(packet_data_c(b), fd);
  // The same copy-on-write rule as for frames: the estimate of 42 is carried over into the new
  // record.
  TFrameData* own = packet_data(b);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, fd);
  EXPECT_EQ(own->dts_est, 42);
  av_packet_free(&a);
  av_packet_free(&b);
}

// ---- Iterators -------------------------------------------------------------------

// Files with 2, 0 and 1 streams: the empty file in the middle must be
// stepped over, and every stream visited once in order.
TEST(TaskState, IteratorsVisitEveryStreamInOrder)
{
  TCustomFFmpeg t;
  TOutputStream os[3] = {};
  TInputStream is[3] = {};
  POutputStream ostreams[3] = {&os[0], &os[1], &os[2]};
  PInputStream istreams[3] = {&is[0], &is[1], &is[2]};
  TOutputFile of[3] = {};
  TInputFile inf[3] = {};
  const int counts[3] = {2, 0, 1};
  for (int f = 0, s = 0; f < 3; f++) {
    of[f].index = inf[f].index = f;
    // The variable s runs on over all files while k restarts in each. The second file has no
    // streams and points at position 2, where the third file's stream begins, so only its count of
    // 0 keeps an iterator from visiting that stream twice.
    of[f].streams = ostreams + s;
    inf[f].streams = istreams + s;
    of[f].nb_streams = inf[f].nb_streams = counts[f];
    for (int k = 0; k < counts[f]; k++, s++) {
      // An iterator is given just the previous stream, so the file link and the index within that
      // file are what tell it where to continue.
      os[s].file_ = &of[f];
      is[s].file_ = &inf[f];
      os[s].index = is[s].index = k;
    }
  }
  POutputFile ofiles[3] = {&of[0], &of[1], &of[2]};
  PInputFile ifiles[3] = {&inf[0], &inf[1], &inf[2]};
  t.Foutput_files = ofiles;
  t.Finput_files = ifiles;
  t.Fnb_output_files = t.Fnb_input_files = 3;

  std::vector<POutputStream> outs;
  // Null asks for the first stream, and a null result ends the walk.
  for (POutputStream o = ost_iter(&t, nullptr); o; o = ost_iter(&t, o)) outs.push_back(o);
  std::vector<PInputStream> ins;
  for (PInputStream i = ist_iter(&t, nullptr); i; i = ist_iter(&t, i)) ins.push_back(i);
  // The records are local arrays, so they are taken off before any check and before the task is
  // destroyed. The last check of this test also relies on the count being 0.
  t.Foutput_files = nullptr;
  t.Finput_files = nullptr;
  t.Fnb_output_files = t.Fnb_input_files = 0;

  EXPECT_EQ(outs, (std::vector<POutputStream>{&os[0], &os[1], &os[2]}));
  EXPECT_EQ(ins, (std::vector<PInputStream>{&is[0], &is[1], &is[2]}));
  EXPECT_EQ(ost_iter(&t, nullptr), nullptr) << "a task without outputs has no streams";
}

// ---- Unused options --------------------------------------------------------------

TEST(TaskState, UnusedOptionsAreReported)
{
  const struct {
    const char* Given;    // key=value pairs
    const char* Used;
    // With 0 an unused option only brings a warning; with 1 an option that is not meant for
    // decoding is an error.
    int Decode;
    int Expected;
    const char* Logged;   // start of the one line logged, or nil
  } cases[] = {
      {"b=1M", "b=1M", 1, 0, nullptr},                       // used
      {"b:v=1M", "", 0, 0, "Codec AVOption b:v (set bitrate (in bits/s)) has not been used"},
      {"b=1M", "", 1, AVERROR(EINVAL), "Codec AVOption b (set bitrate (in bits/s)) is not a decoding option.\n"},
      {"strict=1", "", 1, 0, nullptr},                       // the format layer knows it too
      {"nosuchoption=1", "", 0, 0, nullptr},                 // nobody knows it
  };
  for (const auto& c : cases) {
    AVDictionary *given = nullptr, *used = nullptr;
    ASSERT_EQ(av_dict_parse_string(&given, c.Given, "=", ",", 0), 0);
    // An empty entry leaves the dictionary null, which stands for no option having been used.
    if (*c.Used) {
      ASSERT_EQ(av_dict_parse_string(&used, c.Used, "=", ",", 0), 0);
    }
    std::vector<std::pair<int, std::string>> lines;
    int ret;
    {
      // The inner block ends the capture right after the call, so only lines logged by the check
      // are counted.
      TLibraryLog log;
      ret = check_avoptions_used(given, used, nullptr, c.Decode);
      lines = log.Lines();
    }
    av_dict_free(&given);
    av_dict_free(&used);
    EXPECT_EQ(ret, c.Expected) << c.Given;
    if (!c.Logged) {
      EXPECT_TRUE(lines.empty()) << c.Given;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.Given;
    // The level follows the result: AV_LOG_ERROR goes with a negative return, AV_LOG_WARNING with
    // an unused option that lets the task go on.
    EXPECT_EQ(lines[0].first, c.Expected < 0 ? AV_LOG_ERROR : AV_LOG_WARNING);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].second.rfind(c.Logged, 0), 0u) << lines[0].second;
  }
}

// ---- Per-frame data through a codec -------------------------------------------------

TEST(TaskState, OpaqueCarrierHandsBackWhatWasPut)
{
  TOpaqueCarrier carrier;
  // Starts at -1 so that the 0 seen afterwards must have been written by Put. The number 0 means
  // that nothing is carried, and real entries get positive numbers.
  int64_t none = -1;
  EXPECT_EQ(carrier.Put(nullptr, none), 0);
  EXPECT_EQ(none, 0) << "nothing to carry";

  AVBufferRef* refs[3];
  int64_t seq[3];
  for (int i = 0; i < 3; i++) {
    refs[i] = av_buffer_allocz(8);
    refs[i]->data[0] = uint8_t(i + 1);
    ASSERT_EQ(carrier.Put(refs[i], seq[i]), 0);
    EXPECT_GT(seq[i], 0);
  }
  // Outputs come in another order, and one input may give two outputs.
  for (int i : {2, 0, 1, 1}) {
    // Get hands out a new reference and keeps the entry, so number 1 can be asked for twice and
    // each result has to be released. The data pointers are compared because the reference objects
    // themselves differ.
    AVBufferRef* got = carrier.Get(seq[i]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data, refs[i]->data);
    av_buffer_unref(&got);
  }
  EXPECT_EQ(carrier.Get(0), nullptr);
  // A number that was not handed out yet gives null, just as 0 does.
  EXPECT_EQ(carrier.Get(seq[2] + 1), nullptr);
  for (AVBufferRef*& r : refs) av_buffer_unref(&r);   // the carrier holds its own references
  EXPECT_EQ(carrier.Count(), 3u);

  // Inputs the codec dropped are let go once they fall behind the window.
  AVBufferRef* late = av_buffer_allocz(8);
  int64_t last = 0;
  // One buffer is put in again and again; every call still makes an entry with its own number.
  for (int64_t i = 0; i < TOpaqueCarrier::ReorderWindow; i++) ASSERT_EQ(carrier.Put(late, last), 0);
  av_buffer_unref(&late);
  AVBufferRef* got = carrier.Get(last);
  av_buffer_unref(&got);
  EXPECT_EQ(carrier.Get(seq[0]), nullptr);
  // The window's worth of late entries and one older entry remain, so two of the first three have
  // been let go. This is what keeps the carrier from growing when a codec swallows inputs.
  EXPECT_EQ(carrier.Count(), size_t(TOpaqueCarrier::ReorderWindow) + 1);
  carrier.Clear();
  EXPECT_EQ(carrier.Count(), 0u);
}

TEST(TaskState, OpaqueCarrierHandsItsOwnReferenceToTheLastOutput)
{
  TOpaqueCarrier carrier;
  AVBufferRef* refs[2] = {av_buffer_allocz(8), av_buffer_allocz(8)};
  int64_t seq[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(carrier.Put(refs[i], seq[i]), 0);
    // From here on the carrier holds the only reference, which the check for a writable buffer
    // below depends on.
    av_buffer_unref(&refs[i]);   // the input lets go of its record
  }
  // Take moves the carrier's reference to the caller and removes the entry, so both Get and a
  // second Take find nothing under that number.
  AVBufferRef* last = carrier.Take(seq[1]);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(av_buffer_is_writable(last)) << "the only reference left";
  EXPECT_EQ(carrier.Get(seq[1]), nullptr);
  EXPECT_EQ(carrier.Take(seq[1]), nullptr);
  av_buffer_unref(&last);

  // The entry before the taken one is still there.
  AVBufferRef* first = carrier.Get(seq[0]);
  ASSERT_NE(first, nullptr);
  // Get added a second reference beside the carrier's own, so this buffer is shared and must not
  // be written to in place.
  EXPECT_FALSE(av_buffer_is_writable(first));
  av_buffer_unref(&first);
  EXPECT_EQ(carrier.Take(seq[1] + 1), nullptr);
}

} // namespace
} // namespace Mediora
