// The input side of a task: opening an input (format lookup, probing, the
// start, stop and seek options, rate emulation, one record per stream and
// per stream group, attachments), the demuxer thread that reads it
// (timestamp repair and prediction, looping, the read-rate throttle,
// bitstream filters, subtitle heartbeats) and the claims through which
// outputs and filter graphs take its streams.
//
// Each input keeps a private record (TDemuxer, TDemuxStream) that begins
// with the public TInputFile / TInputStream of FFmpegHeader; only this
// unit's .cpp sees the rest.
//
// Threads: ifile_open, ist_use, ist_filter_add and ist_find_unused run on the
// thread that parses the task, before its scheduler starts; demuxer_thread
// runs on the input's scheduler thread; ifile_close after the scheduler
// stopped. The rate-emulation switch and ifile_stop_reading may come from
// any thread while the task runs.
//
// I/O: every input has a read stamp and interrupt callback of its own, so
// that reading from one input never keeps a stalled one from timing out
// (the task's FReadTimeout applies to each). A read is aborted once the
// task is being stopped (FBroken) or ifile_stop_reading was called.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegSched.h"

namespace Mediora {

// Opens one input of the task with its per-file options; on success the
// task's input list has the new record, whose demuxer node (index = file
// index) runs demuxer_thread. After a failure the record may stay in the
// list; ifile_close frees it with the others. 0 or an error code.
int ifile_open(TBaseFFmpeg* task, TOptionsContext* o, const char* filename, TScheduler* sch);

// The demuxer thread's body (arg: the input's record); 0 on a normal end.
int demuxer_thread(void* arg);

// Claims an input stream for an output (decoding_needed 1), a filter graph
// (2) or stream copy (0): registers its scheduler stream on first use and
// creates its decoder when decoding is first needed. *src receives the node
// consumers connect to (the decoder output giving the requested view, or the
// demuxer stream for stream copy). 0 or an error code.
int ist_use(TBaseFFmpeg* task, PInputStream ist, int decoding_needed, const TViewSpecifier* vs,
            TSchedulerNode* src);

// Claims an input stream for a filter graph input and fills the input's
// options (frame rate, cropping, canvas size, fallback parameters, trim
// bounds, name and flags). 0 or an error code.
int ist_filter_add(TBaseFFmpeg* task, PInputStream ist, PInputFilter ifilter, TSchedulerNode* src,
                   TInputFilterOptions* opts, const TViewSpecifier* vs, int is_simple);

// The first input stream of the type (all inputs in order) that nothing has
// claimed and the user has not disabled; nil when none.
PInputStream ist_find_unused(TBaseFFmpeg* task, AVMediaType type);

// Reports the input's totals when reading started, frees it and clears the
// pointer; nothing for nil.
void ifile_close(PInputFile* pf);

// ---- While the task runs ------------------------------------------------------

// Rate emulation switched at run time: on reads at 1.0 × real time, off
// reads at full speed and keeps the current read position (see
// ifile_rate_emu_last_pts).
void ifile_set_rate_emu(PInputFile f, int on);
// The current demuxing timestamp (µs) of the input's first stream that has
// one; AV_NOPTS_VALUE when none has.
int64_t ifile_current_dts(PInputFile f);
// The read position kept when rate emulation was last switched off (µs);
// AV_NOPTS_VALUE when none was kept.
int64_t ifile_rate_emu_last_pts(PInputFile f);

// Makes every input of the task stop reading: a blocking read aborts
// ("reading broken") and the read loop ends, also one that the library keeps
// answering with "try again". The scheduler's stop waits for the demuxer
// threads, so the task calls this before sch_stop.
void ifile_stop_reading(TBaseFFmpeg* task);

// Closes the streams of the inputs served through the option "memory" once
// the scheduler has stopped, so that a close handler that raises fails the
// task before its end is reported; ifile_close then closes only the rest.
void ifile_end_memory_streams(TBaseFFmpeg* task);

// AVERROR(ETIMEDOUT) when a read of any input (while probing or reading) ran
// into the task's read time-out, else 0. Such an input ends there like at
// its end of file, so the others are read on and what came before the
// time-out is written; the task reports the time-out once it is done.
int ifile_read_timeouts(TBaseFFmpeg* task);

// ---- Steps of input opening, open for tests ----------------------------------

// Whether a name taken from a media file may name a file to write: only
// letters, digits, '_', '-', and '.' not at the start of a component; with
// allow_subdirs, '/' between components. Reserved device names are refused.
bool attachment_name_is_safe(const char* name, bool allow_subdirs);
// Whether any '/'-separated component names a reserved device (AUX, CON,
// NUL, PRN, COM1-9, LPT1-9, with or without an extension).
bool name_is_reserved_device(const char* name);

} // namespace Mediora
