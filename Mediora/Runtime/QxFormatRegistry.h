// The pack's registry of its own input and output formats, and the class
// record under which format options are looked up when pack formats take
// part.
//
// The registry lets the adapters, the joiner and the capture input offer
// format descriptions that the libraries themselves do not know: whoever
// opens an input or sets up an output looks a format name up here before
// asking the libraries. Entries are the addresses of static descriptions
// owned by the units that register them; they stay until the unit shuts
// down. Registration happens after the libraries are loaded and before the
// formats are used; lookups may run on any thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace Mediora {

// Appends a description unless that address is listed already; the index of
// its entry either way.
int RegisterInputFormat(const AVInputFormat* Format);
int RegisterOutputFormat(const AVOutputFormat* Format);
// The first listed format whose name equals Name exactly (case-sensitive);
// nil for a nil name or no match.
const AVInputFormat* FindInputFormat(const char* Name);
const AVOutputFormat* FindOutputFormat(const char* Name);

// The class given to a format context of a pack format: class name
// "CustomFormatContext", item name the context's format name, the options
// of the library's own format contexts once avformat is bound (before that
// only "use_wallclock_as_timestamps"), the private data and I/O context as
// children, and the private classes of every listed format as child classes
// (output formats first, then input formats).
const AVClass* GetCustomFormatContextClass();

} // namespace Mediora
