// The filtering stage: a task's filter graphs, from their descriptions to
// the frames they hand to the encoders.
//
// Two kinds of graph: complex graphs ("filter_complex", and the graphs that
// input stream groups derive), kept in the task's Ffiltergraphs with their
// position as index, and simple graphs, one per encoded output stream, owned
// by that stream (fg_simple) with index -1. Every pad of a graph gets a
// record (TInputFilter, TOutputFilter); inputs are bound to an input stream,
// a stand-alone decoder or another graph's output, outputs to an encoder or
// another graph's input, and each binding becomes an edge of the task's
// scheduler.
//
// Each graph runs filter_thread on its own scheduler thread: it configures
// the library graph once every input knows its parameters (a source chain
// in front of every input pad, a sink chain with the format, size, trim and
// padding the consumer needs behind every output pad), reconfigures it when
// the parameters of an input change, gives every output frame the encoder's
// time base and a timestamp in it, and converts the frame rate of video
// outputs (pass-through, constant with or without initial duplication,
// variable).
//
// The private records (TFilterGraphPriv, TInputFilterPriv,
// TOutputFilterPriv) begin with the public ones and stay inside the .cpp.
//
// Threads: creation and binding (fg_create, fg_create_simple,
// ofilter_bind_enc, fg_finalise_bindings) run on the thread that parses the
// task, before its scheduler starts; afterwards only the graph's own thread
// touches its records. fg_send_command may come from any thread: each call
// builds its own command frame and hands it to the scheduler. fg_free runs
// once the scheduler has stopped (or never started).
//
// Results: 0 or a negative library error code, each failure logged with the
// graph or output as context ("FilterGraph", "OutputFilter").
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegSched.h"

namespace Mediora {

// Output flags (TOutputFilterOptions::flags).
enum : unsigned {
  OFILTER_FLAG_DISABLE_CONVERT = 1u << 0,   // no automatic format conversion
  OFILTER_FLAG_AUDIO_24BIT = 1u << 1,       // resampler keeps 24 bits
  OFILTER_FLAG_AUTOSCALE = 1u << 2,         // scale to the requested size
  OFILTER_FLAG_AUTOROTATE = 1u << 3,        // apply the display matrix of the options
  OFILTER_FLAG_CROP = 1u << 4,              // apply the crop of the options
};

// Input flags (TInputFilterOptions::flags), set by the stream and decoder
// binders.
enum : unsigned {
  IFILTER_FLAG_AUTOROTATE = 1u << 0,        // apply the frames' display matrix
  IFILTER_FLAG_REINIT = 1u << 1,            // reconfigure when parameters change
  IFILTER_FLAG_CFR = 1u << 2,               // constant rate: time base 1/framerate
  IFILTER_FLAG_CROP = 1u << 3,              // apply the crop of the options
  IFILTER_FLAG_DROPCHANGED = 1u << 4,       // drop frames whose parameters changed
};

// Creates a graph from its description, which it takes over (graph_desc is
// cleared, also on failure). With pfg the graph is stored there with index
// -1 (a simple graph, finished by fg_create_simple); without, it is
// appended to the task's Ffiltergraphs. opts (may be nil) gives every
// output its flags, crop and side data (a graph of an input stream group).
// The graph is registered with sch; its pads are not bound yet.
int fg_create(TBaseFFmpeg* task, PFilterGraph* pfg, char*& graph_desc, TScheduler* sch,
              const TOutputFilterOptions* opts);

// The simple graph of one encoded output stream: exactly one input, bound
// to ist, and one output, bound to the encoder node sched_idx_enc with the
// stream's options. Takes over graph_desc as fg_create does.
int fg_create_simple(TBaseFFmpeg* task, PFilterGraph* pfg, PInputStream ist, const TOutputFilterOptions* opts,
                     unsigned sched_idx_enc, TScheduler* sch, char*& graph_desc);

// Binds an unbound output to an encoder: the encoder's requested and allowed
// formats, size, rates and layouts, the frame-rate mode, trim and timestamp
// offset; connects the graph output to the encoder node.
int ofilter_bind_enc(TBaseFFmpeg* task, POutputFilter ofilter, unsigned sched_idx_enc,
                     const TOutputFilterOptions* opts);

// Binds every input of every complex graph (labels naming input streams,
// stand-alone decoders or other graphs' outputs; unlabeled inputs take the
// first free output or input stream of their type) once all outputs are
// opened. A labelled output that nothing consumes is an error, except in a
// graph derived from a stream group, which is then removed.
int fg_finalise_bindings(TBaseFFmpeg* task);

// Frees a graph and everything it owns; clears the pointer; nothing for nil.
void fg_free(PFilterGraph* pfg);

// 1 for the simple graph of an output stream, else 0.
int filtergraph_is_simple(const TFilterGraph* fg);

// Posts a filter command to the graph from any thread: time < 0 runs it as
// soon as the graph thread takes it, otherwise it is queued in the library
// graph for that time (seconds; all_filters only). 0, AVERROR_EOF once the
// graph has ended, AVERROR(ENOMEM) when the command could not be built.
int fg_send_command(PFilterGraph fg, double time, const char* target, const char* command, const char* arg,
                    int all_filters);

// The graph's thread body (arg: the graph); 0 at a normal end.
int filter_thread(void* arg);

} // namespace Mediora
