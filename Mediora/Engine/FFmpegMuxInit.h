// Output set-up: turns one output group of a task's command line into a
// ready output (the muxer record, the format context and its sink, the
// output streams with their encoders or stream copy, the muxer node in the
// scheduler, metadata, chapters, programs, dispositions, forced key frames
// and the sync queues). Runs on the thread that parses the task, before the
// scheduler starts; nothing here is locked.
//
// Stream choice: one stream per unlabeled output of each complex filter
// graph, then either the explicit maps ("map") or the automatic choice (the
// largest video, the audio with most channels, the first usable subtitle,
// the data streams of the format's data codec), then the attachments.
//
// The pack's own output formats are looked up before the libraries' ones; a
// stream object can serve as the byte sink (option "memory"). Stream groups
// are parsed but refused: the loaded libraries have none.
#pragma once

#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegSched.h"

namespace Mediora {

// Opens the output `filename` with the file options `o` and appends it to
// the task's output files. The URL is kept by reference (it belongs to the
// parsed command line). 0 or a negative error code; on failure the partly
// built output stays in the task's list and is freed with the task.
int of_open(TBaseFFmpeg* task, const TOptionsContext* o, const char* filename, TScheduler* sch);

// Closes every encoding-statistics file of the task and empties the table;
// called once every thread of the task is gone.
void of_enc_stats_close(TBaseFFmpeg* task);

} // namespace Mediora
