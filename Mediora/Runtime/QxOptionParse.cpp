/*
 * Splits an option string into argv and, inside the splitter's callback, walks that argv twice:
 * first over a throwaway option set that settles log level and flags, then with the caller's step.
 * While both passes run, an error scope feeds a local string that keeps the first line. Once the
 * callback has returned, the code decides between success, an orderly stop and a failure text. A
 * std::exception becomes code -1 within the callback, so this last stage still runs after it.
 */
#include "Mediora/Runtime/QxOptionParse.h"

#include <exception>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

void Log(TObject* AOwner, TLogLevel ALevel, const std::string& AMsg)
{
  if (TQxLogWorker* w = QxLogger()) w->Log(AOwner, ALevel, AMsg);
}

void KeepFirstLine(void* AContext, const std::string& ALine)
{
  auto* first = static_cast<std::string*>(AContext);
  if (first->empty()) *first = ALine;
}

// The log level and the report come first, so that the parse itself is
// logged as they ask.
void ApplyLogOptions(TObject* AOwner, int argc, char** argv, const TOptionDef* ADefs)
{
  // The component's own options stay untouched by this pass: what is wanted is its effect on the
  // library's level and flags, which the lines below copy to the worker.
  TDefaultOptions scratch{};
  scratch.av_class = get_options_context_class();
  scratch.Owner = AOwner;
  parse_loglevel(&scratch, argc, argv, ADefs);
  uninit_opts(&scratch);
  if (TQxLogWorker* w = QxLogger()) {
    w->SetLogFlags(av_log_get_flags());
    w->SetLogLevel(IntToLogLevel(av_log_get_level()));
  }
}

int RunStep(TObject* AOwner, const TOptionDef* ADefs, const TOptionStep& AStep, int argc, char** argv,
            TOptionFailure& AFailure)
{
  try {
    ApplyLogOptions(AOwner, argc, argv, ADefs);
    return AStep(argc, argv, AFailure);
  } catch (const FFmpegException& e) {
    AFailure.Text = e.Message;   // logged when it was raised
    AFailure.Told = true;
  } catch (const std::exception& e) {
    AFailure.Text = e.what();
    AFailure.Level = llFatal;
  }
  return -1;
}

} // namespace

std::string WithReason(const std::string& ALine, const std::string& AMsg)
{
  if (ALine.empty() || AMsg.find(ALine) != std::string::npos) return AMsg;
  // "x.mkv: No such file or directory" gives the reason already.
  if (ALine.size() >= AMsg.size() && ALine.compare(ALine.size() - AMsg.size(), AMsg.size(), AMsg) == 0) return ALine;
  return ALine + "\r\n" + AMsg;
}

TOptionParseResult ParseComponentOptions(TObject* AOwner, const std::string& AOptions, const TOptionDef* ADefs,
                                         TCmdLineBuf& ABuf, const TOptionStep& AStep)
{
  Log(AOwner, llInfo, "ParseOptions: " + MaskedCommandLine(AOptions));
  std::string firstLine;
  TOptionFailure failure;
  TOptionParseResult result;
  result.Code = parse_cmdline(AOptions, ABuf, Tparse_cmdline_callback([&](int argc, char** argv) {
                                // The scope ends with the callback, so the failure text logged
                                // further down cannot become its own first line.
                                TLogErrorScope errors(&KeepFirstLine, &firstLine);
                                return RunStep(AOwner, ADefs, AStep, argc, argv, failure);
                              }));
  if (TQxLogWorker* w = QxLogger()) w->FlushRepeats();
  if (result.Code >= 0) return result;
  // After a help or list option: no error, but the caller learns why
  // nothing was opened.
  if (result.Code == AVERROR_EXIT) {
    result.Error = print_error(result.Code);
    return result;
  }
  if (failure.Text.empty()) failure.Text = print_error(result.Code);
  if (!failure.Told) Log(AOwner, failure.Level, failure.Text);
  // A step that logged Text itself may have made it firstLine too; WithReason then finds the line
  // inside Text and adds nothing.
  result.Error = failure.Reasoned ? WithReason(firstLine, failure.Text) : failure.Text;
  return result;
}

} // namespace Mediora
