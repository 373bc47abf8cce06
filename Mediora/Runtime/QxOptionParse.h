// The parse of a component's option string that the transcoder task, the
// decoder and the player share. The string is logged with its secrets
// masked and split into an argument vector; the log level and report
// options take effect first; then the component's own step parses the
// vector into its own options. A failure's text begins with the first error
// line the libraries logged on the way to it, so that the same bad input
// fails with the same reason whichever component was given it.
#pragma once

#include <string>

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLogWorker.h"
#include "Mediora/Runtime/QxTextUtils.h"

namespace Mediora {

// What a component's step says of its failure; left as it is, the failure
// reads as the text of the step's error code.
struct TOptionFailure {
  std::string Text;
  TLogLevel Level = llError;   // of the line that logs Text
  bool Told = false;           // the step has logged Text itself
  bool Reasoned = true;        // the first error line logged goes before Text
};

// Parses the argument vector into the component's options: 0 or more, or a
// negative library error code (AVERROR_EXIT after a help or list option:
// an orderly stop, logged as no error).
using TOptionStep = TDelegate<int(int argc, char** argv, TOptionFailure& AFailure)>;

struct TOptionParseResult {
  int Code = 0;
  std::string Error;   // the text of a negative Code; empty unless Code < 0
};

// ABuf receives the argument block, which the parsed options may point
// into. A failure's text is logged on AOwner unless the step told it. An
// FFmpegException from the step fails the parse (code -1) with its
// message, any other std::exception with its text at the fatal level; what
// is no std::exception passes through.
TOptionParseResult ParseComponentOptions(TObject* AOwner, const std::string& AOptions, const TOptionDef* ADefs,
                                         TCmdLineBuf& ABuf, const TOptionStep& AStep);

// AMsg with ALine (the first error line logged on the way to it) before it,
// unless AMsg already holds it or ALine already ends with AMsg.
std::string WithReason(const std::string& ALine, const std::string& AMsg);

} // namespace Mediora
