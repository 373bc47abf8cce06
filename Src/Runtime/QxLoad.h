// The process-wide loader of the media libraries and the process-wide log
// worker.
#pragma once

#include <cstdint>
#include <string>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {

// ---- Library loader ----

} // namespace Mediora

#include "Mediora/Platform/EnumSet.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {

// The run-time libraries. The order is the load order of every set
// operation: each library's dependencies are loaded before it.
enum TLibrary : int { avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice, myUtil, SDL2, libSoundTouch };
using TLibraries = EnumSet<TLibrary>;

inline constexpr TLibraries CFFmpegLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice};
inline constexpr TLibraries CDecoderLibraries = CFFmpegLibraries + myUtil;
inline constexpr TLibraries CEncoderLibraries = CFFmpegLibraries + myUtil;
inline constexpr TLibraries CPlayerLibraries = CDecoderLibraries + SDL2;
inline constexpr TLibraries CAllLibraries = CPlayerLibraries + libSoundTouch;

// What the pack knows of a library before loading it. The file name is
// "lib" + Name + ".so." + Version (Version -1: no number); a system library
// is never loaded from the library folder.
struct TLibraryItem {
  TLibrary Lib;
  const char* Name;
  bool SysLib;
  int Version;
  TFixupProc Fixup;
  TUnfixProc Unfix;
};
const TLibraryItem& LibraryItem(TLibrary ALibrary);

// The banner's first line, the pack's name and version; set by
// QxBaseComponent at its start-up.
inline const char* Nembra_COMPONENT = "";

// The loader's calls into the log worker and the option machinery. Each
// owner sets its members at its start-up and clears them at its shut-down;
// a nil member means nothing to do (a listing then fails its assertion).
//   InstallAVLogCallback (log worker): after every successful Load of avUtil
//     while InstallLogger is on.
//   show_banner (QxCmdUtils): once per process, the first time every FFmpeg
//     library is loaded.
//   show_xxx (QxCmdUtils): the listings behind GetBSFs ... GetColors.
using TLibraryListingProc = int (*)(TStrings& AList);
struct TLoaderHooks {
  void (*InstallAVLogCallback)() = nullptr;
  void (*show_banner)() = nullptr;
  TLibraryListingProc show_bsfs = nullptr;
  TLibraryListingProc show_codecs = nullptr;
  TLibraryListingProc show_decoders = nullptr;
  TLibraryListingProc show_demuxers = nullptr;
  TLibraryListingProc show_devices = nullptr;
  TLibraryListingProc show_encoders = nullptr;
  TLibraryListingProc show_filters = nullptr;
  TLibraryListingProc show_formats = nullptr;
  TLibraryListingProc show_layouts = nullptr;
  TLibraryListingProc show_muxers = nullptr;
  TLibraryListingProc show_pix_fmts = nullptr;
  TLibraryListingProc show_protocols = nullptr;
  TLibraryListingProc show_sample_fmts = nullptr;
  TLibraryListingProc show_dispositions = nullptr;
  TLibraryListingProc show_colors = nullptr;
};
inline TLoaderHooks LoaderHooks;

// Loads, binds and unloads the run-time libraries. Every instance shares
// one process-wide state (status of each library, library folder, last
// error): a library is loaded at most once per process, and any Unload
// unloads it for everybody. Loading and unloading belong on one thread (the
// GUI thread) and take no lock; the queries may run on any thread while the
// libraries stay loaded.
class TQxLoader : public TObject {
public:
  TQxLoader() = default;

  // Text of the last failure of Load.
  std::string LastErrMsg() const;
  // Folder of the non-system libraries whose names hold no folder; empty:
  // the system's search.
  std::string LibraryPath() const;
  void SetLibraryPath(const std::string& Value);
  // Whether a successful Load of avUtil installs the log worker's library
  // callback (True after Create).
  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool Value) { FInstallLogger = Value; }
  // The file name used for a library: its override (which may hold a
  // folder), else the name built from its table row. Setting an override
  // unloads the library first; an empty one restores the built name.
  std::string LibraryName(TLibrary Index) const;
  void SetLibraryName(TLibrary Index, const std::string& Value);

  // Loads and binds one library; False with LastErrMsg set on failure.
  bool Load(TLibrary ALibrary);
  // Loads a non-empty set in TLibrary order, all or nothing: the first
  // failure unloads every member of the set, also those loaded before.
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  // Raises Exception "Library %s not loaded." for the first member that is
  // not loaded.
  void CheckLibAV(TLibraries ALibraries) const;
  void Unload(TLibrary ALibrary);
  void Unload(TLibraries ALibraries);

  // The version the pack was built for (major << 16 | minor << 8 | micro),
  // -1 for the libraries outside FFmpeg.
  int GetLibBuildVer(TLibrary ALibrary) const;
  // The version that the loaded library reports; 0 while not loaded and for
  // the libraries outside FFmpeg.
  int GetLibFileVer(TLibrary ALibrary) const;
  // "major.minor.micro" of the above for FFmpeg, "N/A" for the others.
  std::string GetLibBuildVerStr(TLibrary ALibrary) const;
  std::string GetLibFileVerStr(TLibrary ALibrary) const;
  // The library's own texts; empty while not loaded and outside FFmpeg.
  std::string GetLibLicense(TLibrary ALibrary) const;
  std::string GetLibConfiguration(TLibrary ALibrary) const;
  // True when every loaded FFmpeg library reports the same configuration.
  bool CheckLibConfigurations() const;

  // Capability listings of the option machinery: each checks that the
  // FFmpeg libraries and myUtil are loaded, then adds its lines to AList and
  // returns its count.
  int GetBSFs(TStrings& AList) const;
  int GetCodecs(TStrings& AList) const;
  int GetDecoders(TStrings& AList) const;
  int GetDemuxers(TStrings& AList) const;
  int GetDevices(TStrings& AList) const;
  int GetEncoders(TStrings& AList) const;
  int GetFilters(TStrings& AList) const;
  int GetFormats(TStrings& AList) const;
  int GetLayouts(TStrings& AList) const;
  int GetMuxers(TStrings& AList) const;
  int GetPixFmts(TStrings& AList) const;
  int GetProtocols(TStrings& AList) const;
  int GetSampleFmts(TStrings& AList) const;
  int GetDispositions(TStrings& AList) const;
  int GetColors(TStrings& AList) const;

private:
  int Listing(TLibraryListingProc Proc, TStrings& AList) const;

  bool FInstallLogger = true;
};

// The process-wide loader, created at the pack's start-up and freed at its
// shut-down (which leaves loaded libraries loaded).
inline TQxLoader* QxLoader = nullptr;

// Start-up and shut-down of the log worker (section below), called by the
// unit's own after creating and before freeing the loader.
void LogWorkerInitialize();
void LogWorkerFinalize();

// ---- Log worker ----

} // namespace Mediora
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string_view>

#include "Mediora/Platform/Delegate.h"
namespace Mediora {

// Log levels; the library's numeric level of each is LogLevelToInt.
enum TLogLevel : int { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

// llQuiet -8, llPanic 0, ... llInfo 32, ... llTrace 56.
constexpr int LogLevelToInt(TLogLevel L) { return static_cast<int>(L) * 8 - 8; }
// Every negative level gives llQuiet, 32..39 give llInfo, 56 and above llTrace.
constexpr TLogLevel IntToLogLevel(int N)
{
  if (N < 0) return llQuiet;
  int l = N / 8 + 1;
  return static_cast<TLogLevel>(l > static_cast<int>(llTrace) ? static_cast<int>(llTrace) : l);
}

// One delivered log line: the reporting object (nil for a bare line, the
// worker for a line of the libraries), the thread that logged it, its level
// and the composed text.
using TLogEvent = TDelegate<void(TObject* Sender, TThreadID AThreadID, TLogLevel ALogLevel, const std::string& ALogMsg)>;

// The process-wide log worker. Every thread may log; lines pass the level
// and are queued for one delivery thread, which raises OnLog (on the GUI
// thread while TriggerEventInMainThread is on) and appends them to the log
// file. With Synchronous on, a line is delivered inside the logging call.
// The settings are process-wide: they outlive the worker object.
class TQxLogWorker : public TObject {
public:
  TQxLogWorker();
  ~TQxLogWorker() override;
  TQxLogWorker(const TQxLogWorker&) = delete;
  TQxLogWorker& operator=(const TQxLogWorker&) = delete;

  // Makes LogCallback the libraries' log callback and hands them the
  // current flags and level. avutil must be bound.
  void InstallAVLogCallback();

  // A bare line: no prefix, not filtered by level.
  void Log(const std::string& ALogMsg);
  void Log(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg);
  // Formats only a line that passes the level.
  void Log(TObject* Sender, TLogLevel ALogLevel, std::string_view Fmt, TVarRecs Args);
  // Delivers the held repeated library line now.
  void FlushRepeats();
  // Truncates the open log file, or deletes LogFile when none is open.
  void ClearLogFile();

  bool Active() const;
  void SetActive(bool Value);
  std::string LogFile() const;
  void SetLogFile(const std::string& Value);
  // Bit 0 folds repeated library lines, bit 1 prints the level.
  int LogFlags() const;
  void SetLogFlags(int Value);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel Value);
  bool LogToFile() const;
  void SetLogToFile(bool Value);
  bool LogWithLevel() const { return (LogFlags() & 2) != 0; }
  void SetLogWithLevel(bool Value);
  bool LogWithThreadID() const;
  void SetLogWithThreadID(bool Value);
  bool LogWithTime() const;
  void SetLogWithTime(bool Value);
  bool Synchronous() const;
  void SetSynchronous(bool Value);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread.store(Value); }
  TLogEvent OnLog() const;
  void SetOnLog(const TLogEvent& Value);

  // True when no line would reach anybody: nothing is queued then.
  bool Skip() const;

private:
  void LogItem(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg, bool NoPrefix);
  void StoreLogFlags(int Value);

  std::atomic<bool> FTriggerEventInMainThread{true};
  mutable std::mutex FHandlerLock;   // guards FOnLog
  TLogEvent FOnLog;
};

// The process-wide log worker; nil before the pack has started and after
// it has shut down.
TQxLogWorker* QxLogger();

// Overrides Synchronous for the lines the calling thread logs while the
// scope lives (scopes nest). The process-wide setting stays as the
// application left it, so threads that switch their own delivery at the
// same time never undo each other.
class TLogDeliveryScope {
public:
  explicit TLogDeliveryScope(bool ASynchronous);
  ~TLogDeliveryScope();
  TLogDeliveryScope(const TLogDeliveryScope&) = delete;
  TLogDeliveryScope& operator=(const TLogDeliveryScope&) = delete;

private:
  int FPrevious;
};

// Hands the receiver each error line (level error or worse) that the
// libraries log on the calling thread while the scope lives (scopes nest),
// so that a failure can carry the reason the log gives. The receiver runs
// on the logging thread, after the line is queued; it must not log.
class TLogErrorScope {
public:
  using TReceiver = void (*)(void* AContext, const std::string& ALine);
  TLogErrorScope(TReceiver AReceiver, void* AContext);
  ~TLogErrorScope();
  TLogErrorScope(const TLogErrorScope&) = delete;
  TLogErrorScope& operator=(const TLogErrorScope&) = delete;

private:
  TReceiver FPreviousReceiver;
  void* FPreviousContext;
};

// The libraries' log callback: filters by level, assembles each thread's
// partial lines, folds repeats and queues whole lines. Never throws.
void LogCallback(void* avcl, int level, const char* fmt, va_list vl) noexcept;

// Masks the password of every "scheme://user:password@" in Text.
std::string MaskURLCredentials(std::string_view Text);

} // namespace Mediora
