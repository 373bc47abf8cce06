// The option rows every component puts at the head of its table (help,
// listings, log level, report, allocation limit, CPU flags and count), their
// handlers, and the report file.
//
// The log level and flags these rows set are those of the process-wide log
// worker, so an option string of any task, decoder or player changes them
// for every component. The report file, its level and its line-prefix state
// are process-wide too, under one lock: once a parse has seen FFREPORT or
// "-report", every library line at or below the report level goes to the
// report file (and nowhere else) until reset_report, and every later parse
// that sees either appends its own command line to the same report.
#pragma once

#include <cstdio>

#include "Mediora/Runtime/QxCmdUtils.h"

namespace Mediora {

// Number of rows InitCommonOptions writes.
constexpr int COMMON_OPTION_ROWS = 28;

// Writes the common rows at Rows and returns the next free row; the caller
// appends its own rows and a row with a nil name.
TOptionDef* InitCommonOptions(TOptionDef* Rows);

int opt_loglevel(void* optctx, const char* opt, const char* arg);
int opt_report(void* optctx, const char* opt, const char* arg);
int opt_max_alloc(void* optctx, const char* opt, const char* arg);
int opt_cpuflags(void* optctx, const char* opt, const char* arg);
int opt_cpucount(void* optctx, const char* opt, const char* arg);

// Opens the report file unless one is open; env is the text of FFREPORT (or
// nil). File receives the open report (when given).
int init_report(void* optctx, const char* env, FILE** file);
// Closes the report, resets its level (48) and prefix state, and gives the
// libraries' log back to the log worker.
void reset_report();

// Writes one argument as a shell would need it: plain when made only of
// safe characters, else double-quoted with escapes.
void dump_argument(FILE* f, const char* a);
// Appends "Command line:" and the arguments (credentials masked) to the open
// report, when there is one.
void report_command_line(int argc, char** argv);

// The report level (the most verbose library level written to it).
int report_file_level();

} // namespace Mediora
