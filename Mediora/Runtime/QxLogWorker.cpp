#include "Mediora/Runtime/QxLogWorker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Runtime/QxUTF8.h"

namespace Mediora {
using namespace Mediora::Bound;

// Locks of the log worker, in the order they may be taken:
//   callback lock (pending library lines, the held repeat)
//   -> log lock (Log, the setters)
//   -> worker lock (GWorker while a deliverer reads the worker's handler)
//   -> the worker's handler lock, a queue's own lock, the start lock, the
//      file lock.
// None of them is held while a line is delivered.
namespace {

constexpr int kLogMsgSize = 2048;
constexpr int kReporterInfoSize = 256;
constexpr int kRingSlots = 1024;
constexpr int kBlockStep = 2048;
// The largest text block of a library line; what does not fit it less the
// terminating zero is cut.
constexpr int kMaxLibraryBlock = 10240;

const char* const kLevelNames[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"};

enum TLogType { ltAVLog, ltLogger };

// One log line, moved by value through the queues. The text lives in LogMsg
// while it fits and in ExtraMsg otherwise.
struct TLogItem {
  int64_t LogTime = 0;   // wall clock in microseconds, when the line was started
  TLogType LogType = ltLogger;
  // The reporting object (ltLogger) or the library context (ltAVLog).
  const void* Reporter = nullptr;
  TThreadID ThreadID = 0;
  TLogLevel LogLevel = llQuiet;
  int Repeats = 0;
  std::unique_ptr<char[]> ExtraMsg;
  int ExtraSize = 0;
  bool NoPrefix = false;
  int TextLen = 0;
  char LogMsg[kLogMsgSize];
  char ReporterInfo[kReporterInfoSize];

  TLogItem() { LogMsg[0] = 0; ReporterInfo[0] = 0; }
  TLogItem(const TLogItem&) = delete;
  TLogItem& operator=(const TLogItem&) = delete;

  char* Text() { return ExtraMsg ? ExtraMsg.get() : LogMsg; }
  const char* Text() const { return ExtraMsg ? ExtraMsg.get() : LogMsg; }
  int Capacity() const { return ExtraMsg ? ExtraSize : kLogMsgSize; }
};

void ClearItem(TLogItem& item)
{
  item.LogTime = 0;
  item.LogType = ltLogger;
  item.Reporter = nullptr;
  item.ThreadID = 0;
  item.LogLevel = llQuiet;
  item.Repeats = 0;
  item.ExtraMsg.reset();
  item.ExtraSize = 0;
  item.NoPrefix = false;
  item.TextLen = 0;
  item.LogMsg[0] = 0;
  item.ReporterInfo[0] = 0;
}

void CopyHeader(TLogItem& dst, const TLogItem& src)
{
  dst.LogTime = src.LogTime;
  dst.LogType = src.LogType;
  dst.Reporter = src.Reporter;
  dst.ThreadID = src.ThreadID;
  dst.LogLevel = src.LogLevel;
  dst.Repeats = src.Repeats;
  dst.NoPrefix = src.NoPrefix;
  dst.TextLen = src.TextLen;
  std::memcpy(dst.ReporterInfo, src.ReporterInfo, std::strlen(src.ReporterInfo) + 1);
}

// Moves src into dst, copying only the bytes in use, and leaves src empty.
void MoveItem(TLogItem& dst, TLogItem& src)
{
  CopyHeader(dst, src);
  dst.ExtraSize = src.ExtraSize;
  dst.ExtraMsg = std::move(src.ExtraMsg);
  if (dst.ExtraMsg) dst.LogMsg[0] = 0;
  else std::memcpy(dst.LogMsg, src.LogMsg, static_cast<size_t>(src.TextLen) + 1);
  ClearItem(src);
}

// A deep copy, with a text block of its own.
void CopyItem(TLogItem& dst, const TLogItem& src)
{
  CopyHeader(dst, src);
  dst.ExtraSize = src.ExtraSize;
  if (src.ExtraMsg) {
    dst.ExtraMsg = std::make_unique<char[]>(static_cast<size_t>(src.ExtraSize));
    std::memcpy(dst.ExtraMsg.get(), src.ExtraMsg.get(), static_cast<size_t>(src.TextLen) + 1);
    dst.LogMsg[0] = 0;
  } else {
    dst.ExtraMsg.reset();
    std::memcpy(dst.LogMsg, src.LogMsg, static_cast<size_t>(src.TextLen) + 1);
  }
}

// Stores Len bytes of text in a fresh block of BlockSize bytes (zero-filled)
// or in LogMsg when BlockSize is 0.
void StoreText(TLogItem& item, const char* text, int len, int blockSize)
{
  if (blockSize > 0) {
    item.ExtraMsg = std::make_unique<char[]>(static_cast<size_t>(blockSize));
    item.ExtraSize = blockSize;
  } else {
    item.ExtraMsg.reset();
    item.ExtraSize = 0;
  }
  std::memcpy(item.Text(), text, static_cast<size_t>(len));
  item.Text()[len] = 0;
  item.TextLen = len;
}

bool SameLine(const TLogItem& a, const TLogItem& b)
{
  return a.ThreadID == b.ThreadID && a.Reporter == b.Reporter && a.TextLen == b.TextLen &&
         std::memcmp(a.Text(), b.Text(), static_cast<size_t>(a.TextLen)) == 0;
}

int64_t NowMicroseconds()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A ring of 1024 preallocated items holding at most 1023; a push into a
// full ring drops the oldest item. Its event is signalled exactly while the
// ring holds items.
class TLogQueue {
public:
  TLogQueue() : FList(new std::unique_ptr<TLogItem>[kRingSlots]) {}

  void Push(TLogItem& item)
  {
    std::lock_guard<std::mutex> lock(FLock);
    MoveItem(Slot(FTailer), item);
    FTailer = Next(FTailer);
    if (FTailer == FHeader) {
      ClearItem(Slot(FHeader));
      FHeader = Next(FHeader);
    }
    FEvent.SetEvent();
  }

  bool Pop(TLogItem& item)
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FHeader == FTailer) return false;
    MoveItem(item, Slot(FHeader));
    FHeader = Next(FHeader);
    if (FHeader == FTailer) FEvent.ResetEvent();
    return true;
  }

  // Takes out the oldest item of that thread; the items behind it move up.
  bool TakeThreadItem(TThreadID threadID, TLogItem& item)
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (int i = FHeader; i != FTailer; i = Next(i)) {
      if (Slot(i).ThreadID != threadID) continue;
      MoveItem(item, Slot(i));
      for (int j = i; Next(j) != FTailer; j = Next(j)) MoveItem(Slot(j), Slot(Next(j)));
      FTailer = FTailer == 0 ? kRingSlots - 1 : FTailer - 1;
      if (FHeader == FTailer) FEvent.ResetEvent();
      return true;
    }
    return false;
  }

  TEvent& Event() { return FEvent; }
  // Wakes a waiter whether or not items wait (for shut-down).
  void Wake() { FEvent.SetEvent(); }

private:
  static int Next(int i) { return (i + 1) % kRingSlots; }
  // A slot's item is made when the slot is first used: the whole ring is
  // megabytes that most processes never fill.
  TLogItem& Slot(int i)
  {
    std::unique_ptr<TLogItem>& item = FList[i];
    if (!item) item = std::make_unique<TLogItem>();
    return *item;
  }

  std::mutex FLock;
  TEvent FEvent{true, false};
  std::unique_ptr<std::unique_ptr<TLogItem>[]> FList;
  int FHeader = 0;   // the oldest item
  int FTailer = 0;   // the next free slot
};

void DeliverSafely(TLogItem& item) noexcept;

// The delivery thread: delivers the output queue's lines one at a time and
// sleeps while there are none. The queue's event is signalled while lines
// wait and by the shut-down (Terminate, then Wake), so the wait needs no
// time-out: a wake-up is a line or the end.
class TLogThread : public TThread {
public:
  explicit TLogThread(TLogQueue& queue) : TThread(true), FQueue(queue) { SetName("QxLogDelivery"); }

protected:
  void Execute() override
  {
    auto item = std::make_unique<TLogItem>();
    while (!Terminated()) {
      if (FQueue.Pop(*item)) DeliverSafely(*item);
      else FQueue.Event().WaitFor(INFINITE);
    }
    // Lines still waiting at shut-down reach the log file, not OnLog.
    while (FQueue.Pop(*item)) DeliverSafely(*item);
  }

private:
  TLogQueue& FQueue;
};

// Process-wide state of the worker. The settings are plain atomics; the
// objects are created by QxLogWorker_Initialize or on first use and freed by
// QxLogWorker_Finalize.
std::atomic<TQxLogWorker*> GWorker{nullptr};
std::atomic<int> GWorkerCount{0};
std::mutex GCallbackLock;
std::mutex GLogLock;
// Shut-down clears GWorker under this lock before it frees the worker, so a
// thread delivering a line never reads a freed worker.
std::mutex GWorkerLock;
std::atomic<bool> GHasHandler{false};   // OnLog is assigned
std::mutex GStartLock;   // creating the output queue and the delivery thread
std::mutex GFileLock;    // the log file and its name

std::atomic<bool> GActive{true};
std::atomic<int> GLogFlags{3};
std::atomic<int> GLogLevel{32};
std::atomic<bool> GLogToFile{false};
std::atomic<bool> GHasLogFile{false};
std::atomic<bool> GLogWithThreadID{true};
std::atomic<bool> GLogWithTime{true};
std::atomic<bool> GSynchronous{false};
// This thread's own choice (TLogDeliveryScope): -1 none, else 0 or 1.
thread_local int GThreadSynchronous = -1;
// The calling thread's receiver of error lines (TLogErrorScope).
thread_local TLogErrorScope::TReceiver GThreadErrorReceiver = nullptr;
thread_local void* GThreadErrorContext = nullptr;

std::string* GLogFile = nullptr;         // under GFileLock
TFileStream* GLogStream = nullptr;       // under GFileLock
TLogQueue* GPending = nullptr;           // under GCallbackLock
TLogItem* GHeld = nullptr;               // under GCallbackLock
bool GHeldValid = false;                 // under GCallbackLock
std::atomic<TLogQueue*> GOutput{nullptr};
std::atomic<TLogThread*> GThread{nullptr};

// FSkip of the worker, from the process-wide settings alone.
bool SkipLines()
{
  return !(GActive.load(std::memory_order_relaxed) &&
           (GHasHandler.load(std::memory_order_relaxed) ||
            (GLogToFile.load(std::memory_order_relaxed) && GHasLogFile.load(std::memory_order_relaxed))));
}

TLogQueue& OutputQueue()
{
  TLogQueue* queue = GOutput.load(std::memory_order_acquire);
  if (queue) return *queue;
  std::lock_guard<std::mutex> lock(GStartLock);
  queue = GOutput.load(std::memory_order_relaxed);
  if (!queue) {
    queue = new TLogQueue;
    GOutput.store(queue, std::memory_order_release);
  }
  return *queue;
}

TLogQueue& PendingQueue()
{
  if (!GPending) GPending = new TLogQueue;
  return *GPending;
}

void StartDeliveryThread()
{
  if (GThread.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(GStartLock);
  if (GThread.load(std::memory_order_relaxed)) return;
  auto* thread = new TLogThread(*GOutput.load());
  thread->Start();
  GThread.store(thread, std::memory_order_release);
}

// A completed line: queued for the delivery thread, or, with Synchronous
// on, moved to `ready` for the caller to deliver once it holds no lock.
// True when the caller must deliver it.
bool HandOver(TLogItem& item, TLogItem& ready)
{
  const bool synchronous = GThreadSynchronous >= 0 ? GThreadSynchronous != 0 : GSynchronous.load();
  if (synchronous) {
    MoveItem(ready, item);
    return true;
  }
  OutputQueue().Push(item);
  StartDeliveryThread();
  return false;
}

void ShowLogError(const char* text)
{
  std::fprintf(stderr, "Information: %s\n", text);
}

// Reporter prefixes ---------------------------------------------------------

const char* ContextItemName(void* ctx)
{
  const AVClass* cls = *static_cast<const AVClass* const*>(ctx);
  const char* name = nullptr;
  if (cls->item_name) name = cls->item_name(ctx);
  else if (av_default_item_name) name = av_default_item_name(ctx);
  else name = cls->class_name;
  return name ? name : "NULL";
}

void AppendReporter(char* out, size_t& used, const char* fmt, const char* name, const void* address)
{
  if (used + 1 >= static_cast<size_t>(kReporterInfoSize)) return;
  int n = address ? std::snprintf(out + used, kReporterInfoSize - used, fmt, name, address)
                  : std::snprintf(out + used, kReporterInfoSize - used, fmt, name);
  if (n > 0) used = std::min(used + static_cast<size_t>(n), static_cast<size_t>(kReporterInfoSize - 1));
}

// "[parent @ address] [name @ address] " of a library context; an options
// context names itself without its address.
void FormatLibraryReporter(char* out, void* ctx)
{
  const AVClass* cls = *static_cast<const AVClass* const*>(ctx);
  if (!cls) return;
  size_t used = 0;
  if (cls->parent_log_context_offset) {
    void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(ctx) + cls->parent_log_context_offset);
    if (parent && *static_cast<const AVClass* const*>(parent))
      AppendReporter(out, used, "[%s @ %p] ", ContextItemName(parent), parent);
  }
  if (cls->class_name && std::strcmp(cls->class_name, "SarnikObject") == 0)
    AppendReporter(out, used, "[%s] ", ContextItemName(ctx), nullptr);
  else
    AppendReporter(out, used, "[%s @ %p] ", ContextItemName(ctx), ctx);
}

void FormatReporterInfo(TLogItem& item)
{
  item.ReporterInfo[0] = 0;
  if (!item.Reporter) return;
  if (item.LogType == ltAVLog) {
    FormatLibraryReporter(item.ReporterInfo, const_cast<void*>(item.Reporter));
    return;
  }
  const auto* object = static_cast<const TObject*>(item.Reporter);
  if (const auto* component = dynamic_cast<const TComponent*>(object))
    std::snprintf(item.ReporterInfo, kReporterInfoSize, "[%s.%s] ", component->ClassName().c_str(),
                  component->Name().c_str());
  else
    std::snprintf(item.ReporterInfo, kReporterInfoSize, "[%s] ", object->ClassName().c_str());
}

void InitLogItem(TLogItem& item, TLogType type, const void* reporter, TLogLevel level)
{
  ClearItem(item);
  item.LogType = type;
  item.Reporter = reporter;
  item.ThreadID = GetCurrentThreadId();
  item.LogLevel = level;
  item.LogTime = NowMicroseconds();
  FormatReporterInfo(item);
}

// Library lines ---------------------------------------------------------------

// Control bytes other than backspace, tab, line feed, vertical tab, form
// feed and carriage return become "?".
void ReplaceControlBytes(char* text, int len)
{
  for (int i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 8 || (c >= 14 && c <= 31)) text[i] = '?';
  }
}

// Gives the item a text block of at least `need` bytes (at most the largest
// one): LogMsg moves into a 4096-byte block, a block grows by 2048 bytes.
void GrowLibraryText(TLogItem& item, int need)
{
  int size = item.ExtraMsg ? item.ExtraSize + kBlockStep : 2 * kBlockStep;
  while (size < need && size < kMaxLibraryBlock) size += kBlockStep;
  if (size > kMaxLibraryBlock) size = std::max(kMaxLibraryBlock, item.Capacity());
  if (size <= item.Capacity()) return;
  auto block = std::make_unique<char[]>(static_cast<size_t>(size));
  std::memcpy(block.get(), item.Text(), static_cast<size_t>(item.TextLen) + 1);
  item.ExtraMsg = std::move(block);
  item.ExtraSize = size;
}

// The block for a tail of `len` bytes carried over to the thread's next line.
int TailBlockSize(int len) { return len < kLogMsgSize ? 0 : len / kBlockStep * kBlockStep + kBlockStep; }

struct TPiece {
  bool Complete = false;       // the text now ends a line
  const char* Tail = nullptr;  // text after the line's last line feed
  int TailLen = 0;
  std::unique_ptr<char[]> Overlong;   // holds a piece longer than the largest block
};

// Appends the formatted piece to the item's text. Each formatting attempt
// works on its own copy of the argument list.
void AppendPiece(TLogItem& item, TPiece& piece, const char* fmt, va_list vl)
{
  const int len = item.TextLen;
  va_list ap;
  va_copy(ap, vl);
  int n = std::vsnprintf(item.Text() + len, static_cast<size_t>(item.Capacity() - len), fmt, ap);
  va_end(ap);
  if (n < 0) {
    item.Text()[len] = 0;
    return;
  }
  if (len + n >= item.Capacity() && len + n + 1 <= kMaxLibraryBlock) {
    GrowLibraryText(item, len + n + 1);
    va_copy(ap, vl);
    std::vsnprintf(item.Text() + len, static_cast<size_t>(item.Capacity() - len), fmt, ap);
    va_end(ap);
  }
  if (len + n < item.Capacity()) {
    item.TextLen = len + n;
    char* added = item.Text() + len;
    ReplaceControlBytes(added, n);
    auto* lf = static_cast<char*>(memrchr(added, '\n', static_cast<size_t>(n)));
    if (!lf) return;
    piece.Complete = true;
    piece.Tail = lf + 1;
    piece.TailLen = static_cast<int>(item.Text() + item.TextLen - piece.Tail);
    item.TextLen = static_cast<int>(lf - item.Text());
    return;
  }
  // Longer than the largest block: the line is cut, but a line feed past
  // the cut still ends it, so the thread's next line starts afresh.
  GrowLibraryText(item, kMaxLibraryBlock);
  piece.Overlong = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
  va_copy(ap, vl);
  std::vsnprintf(piece.Overlong.get(), static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  char* text = piece.Overlong.get();
  ReplaceControlBytes(text, n);
  auto* lf = static_cast<char*>(memrchr(text, '\n', static_cast<size_t>(n)));
  int head = lf ? static_cast<int>(lf - text) : n;
  int room = item.Capacity() - 1 - len;
  int keep = std::max(0, std::min(head, room));
  std::memcpy(item.Text() + len, text, static_cast<size_t>(keep));
  item.TextLen = len + keep;
  if (lf) {
    piece.Complete = true;
    piece.Tail = lf + 1;
    piece.TailLen = std::min(static_cast<int>(text + n - piece.Tail), kMaxLibraryBlock - 1);
  }
}

void LibraryLine(void* avcl, int level, const char* fmt, va_list vl)
{
  if (level > GLogLevel.load(std::memory_order_relaxed)) return;
  if (!GWorker.load(std::memory_order_acquire) || SkipLines() || !fmt) return;

  TLogItem current;
  TLogItem* item = &current;
  TLogItem ready[2];
  int readyCount = 0;
  {
    std::lock_guard<std::mutex> lock(GCallbackLock);
    if (!GWorker.load()) return;
    TLogQueue& pending = PendingQueue();
    const TThreadID threadID = GetCurrentThreadId();
    if (!pending.TakeThreadItem(threadID, *item)) InitLogItem(*item, ltAVLog, avcl, IntToLogLevel(level));

    TPiece piece;
    AppendPiece(*item, piece, fmt, vl);
    if (!piece.Complete) {
      // An empty piece starts no line: the thread's next line keeps its own
      // reporter, as the libraries' own formatter keeps its prefix.
      if (item->TextLen > 0) pending.Push(*item);
      return;
    }
    if (piece.TailLen > 0) {
      auto tail = std::make_unique<TLogItem>();
      InitLogItem(*tail, ltAVLog, avcl, IntToLogLevel(level));
      StoreText(*tail, piece.Tail, piece.TailLen, TailBlockSize(piece.TailLen));
      pending.Push(*tail);
    }
    item->Text()[item->TextLen] = 0;

    const bool fold = (GLogFlags.load() & 1) != 0;
    if (fold && GHeldValid && SameLine(*GHeld, *item)) {
      ++GHeld->Repeats;
      GHeld->LogTime = NowMicroseconds();
      return;
    }
    if (GHeldValid && GHeld->Repeats > 0) {
      if (HandOver(*GHeld, ready[readyCount])) ++readyCount;
      GHeldValid = false;
    }
    if (fold) {
      CopyItem(*GHeld, *item);
      GHeld->Repeats = 0;
      GHeldValid = true;
    } else if (GHeldValid) {
      // The held line is no longer the previous one: the next line equal
      // to it must be delivered, not counted.
      ClearItem(*GHeld);
      GHeldValid = false;
    }
    if (HandOver(*item, ready[readyCount])) ++readyCount;
  }
  for (int i = 0; i < readyCount; ++i) DeliverSafely(ready[i]);
}

// An error line for the thread's receiver, whatever the log keeps: a
// failure's message carries it also when nobody reads the log.
static void HandErrorLine(int level, const char* fmt, va_list vl)
{
  if (!GThreadErrorReceiver || level > AV_LOG_ERROR || !fmt) return;
  char text[1024];
  va_list copy;
  va_copy(copy, vl);
  const int n = std::vsnprintf(text, sizeof text, fmt, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string line(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) GThreadErrorReceiver(GThreadErrorContext, line);
}

// Delivery ----------------------------------------------------------------------

void AppendTime(std::string& s, int64_t micros)
{
  time_t seconds = static_cast<time_t>(micros / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(micros % 1000000 / 1000));
  s += buf;
}

// Whether my_utf8_decode may change the text: short, not plain ASCII, and
// without a zero byte that would end its C string early.
bool MayCarryLegacyText(const char* text, int len)
{
  if (len > 255 || std::memchr(text, 0, static_cast<size_t>(len))) return false;
  for (int i = 0; i < len; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  return false;
}

// The text decoded with my_utf8_decode, with every line break (CR LF, CR or
// LF) as a line feed and the passwords of URLs masked.
void AppendText(std::string& s, const char* text, int len)
{
  std::string_view view(text, static_cast<size_t>(len));
  std::string decoded;
  if (MayCarryLegacyText(text, len)) {
    decoded = my_utf8_decode(std::string(view).c_str());
    view = decoded;
  }
  std::string masked;
  if (view.find("://") != std::string_view::npos) {
    masked = MaskURLCredentials(view);
    view = masked;
  }
  if (view.find('\r') == std::string_view::npos) {
    s += view;
    return;
  }
  for (size_t i = 0; i < view.size(); ++i) {
    if (view[i] != '\r') s += view[i];
    else {
      s += '\n';
      if (i + 1 < view.size() && view[i + 1] == '\n') ++i;
    }
  }
}

std::string ComposeLine(const TLogItem& item)
{
  std::string s;
  s.reserve(static_cast<size_t>(item.TextLen) + 96);
  if (!item.NoPrefix) {
    if (GLogWithTime.load()) AppendTime(s, item.LogTime);
    if (GLogWithThreadID.load()) {
      char buf[40];
      std::snprintf(buf, sizeof buf, item.ThreadID == MainThreadID() ? "[%.8llX]* " : "[%.8llX] ",
                    static_cast<unsigned long long>(item.ThreadID));
      s += buf;
    }
    s += item.ReporterInfo;
    if (GLogFlags.load() & 2) {
      s += '[';
      s += kLevelNames[item.LogLevel];
      s += "] ";
    }
  }
  AppendText(s, item.Text(), item.TextLen);
  if (item.Repeats > 1) s += Format(" (repeated %d times)", {item.Repeats});
  return s;
}

// Under the file lock. An existing file is appended to.
void OpenLogFile(const std::string& name)
{
  struct stat st;
  if (stat(name.c_str(), &st) == 0) {
    GLogStream = new TFileStream(name, fmOpenReadWrite);
    GLogStream->Seek(0, TSeekOrigin::soEnd);
  } else {
    GLogStream = new TFileStream(name, fmCreate);
  }
}

void CloseLogFile()
{
  delete GLogStream;
  GLogStream = nullptr;
}

// A failing log file switches LogToFile off; the line still reaches OnLog.
void WriteToFile(const std::string& line)
{
  std::string error;
  {
    std::lock_guard<std::mutex> lock(GFileLock);
    if (!GLogToFile.load() || !GLogFile || GLogFile->empty()) return;
    try {
      if (!GLogStream) OpenLogFile(*GLogFile);
      GLogStream->WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
      GLogStream->WriteBuffer("\n", 1);
      return;
    } catch (const std::exception& e) {
      error = e.what();
    }
    CloseLogFile();
    GLogToFile.store(false);
  }
  ShowLogError(error.c_str());
}

// The live worker's handler and delivery switch; false when there is no
// worker or no handler.
bool CurrentHandler(TQxLogWorker*& worker, TLogEvent& handler, bool& inMainThread)
{
  std::lock_guard<std::mutex> lock(GWorkerLock);
  worker = GWorker.load();
  if (!worker) return false;
  handler = worker->OnLog();
  inMainThread = worker->TriggerEventInMainThread();
  return handler.Assigned();
}

void FireOnLog(const TLogItem& item, const std::string& line)
{
  TQxLogWorker* worker = nullptr;
  TLogEvent handler;
  bool inMainThread = false;
  if (!CurrentHandler(worker, handler, inMainThread)) return;
  // The handler is read again where it runs, so a handler cleared on the
  // GUI thread meanwhile is not called.
  auto fire = [&item, &line] {
    TQxLogWorker* current = nullptr;
    TLogEvent handler;
    bool unused;
    if (!CurrentHandler(current, handler, unused)) return;
    TObject* sender = item.LogType == ltAVLog ? current : static_cast<TObject*>(const_cast<void*>(item.Reporter));
    handler(sender, item.ThreadID, item.LogLevel, line);
  };
  if (inMainThread) MySynchronize(fire);
  else fire();
}

void DeliverSafely(TLogItem& item) noexcept
{
  try {
    std::string line = ComposeLine(item);
    WriteToFile(line);
    FireOnLog(item, line);
  } catch (const std::exception& e) {
    ShowLogError(e.what());
  } catch (...) {
    ShowLogError("Unknown exception while delivering a log line");
  }
  ClearItem(item);
}

// Pack lines keep their whole text.
int PackBlockSize(size_t len) { return len < kLogMsgSize ? 0 : static_cast<int>((len + 1) / 16 * 16 + 16); }

} // namespace

void LogCallback(void* avcl, int level, const char* fmt, va_list vl) noexcept
{
  try {
    HandErrorLine(level, fmt, vl);
    LibraryLine(avcl, level, fmt, vl);
  } catch (...) {
    // A library thread must never see an exception; the line is lost.
  }
}

std::string MaskURLCredentials(std::string_view Text)
{
  std::string out(Text);
  size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    size_t start = pos + 3;
    size_t end = out.find_first_of("/?#\"' \t\r\n", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      size_t colon = out.find(':', start);
      if (colon < at && colon + 1 < at) {
        out.replace(colon + 1, at - colon - 1, "***");
        end = colon + 1 + 3 + (end - at);
      }
    }
    pos = end;
  }
  return out;
}

TQxLogWorker* QxLogger() { return GWorker.load(std::memory_order_acquire); }

void LogFromCallback(TObject* Sender, TLogLevel ALogLevel, const char* ALogMsg) noexcept
{
  try {
    if (TQxLogWorker* logger = QxLogger()) logger->Log(Sender, ALogLevel, ALogMsg);
  } catch (...) {
  }
}

TLogDeliveryScope::TLogDeliveryScope(bool ASynchronous) : FPrevious(GThreadSynchronous)
{
  GThreadSynchronous = ASynchronous ? 1 : 0;
}

TLogDeliveryScope::~TLogDeliveryScope() { GThreadSynchronous = FPrevious; }

TLogErrorScope::TLogErrorScope(TReceiver AReceiver, void* AContext)
    : FPreviousReceiver(GThreadErrorReceiver), FPreviousContext(GThreadErrorContext)
{
  GThreadErrorReceiver = AReceiver;
  GThreadErrorContext = AContext;
}

TLogErrorScope::~TLogErrorScope()
{
  GThreadErrorReceiver = FPreviousReceiver;
  GThreadErrorContext = FPreviousContext;
}

TQxLogWorker::TQxLogWorker()
{
  if (GWorkerCount.fetch_add(1) != 0) {
    GWorkerCount.fetch_sub(1);
    AssertFailed("Allow creating only one instance of TQxLogWorker.", __FILE__, __LINE__);
  }
}

TQxLogWorker::~TQxLogWorker()
{
  GWorkerCount.fetch_sub(1);
  SetOnLog(nullptr);
  std::lock_guard<std::mutex> lock(GFileLock);
  CloseLogFile();
}

void TQxLogWorker::InstallAVLogCallback()
{
  MEDIORA_ASSERT(av_log_set_callback && av_log_set_flags && av_log_set_level);
  std::lock_guard<std::mutex> lock(GLogLock);
  av_log_set_callback(&LogCallback);
  av_log_set_flags(GLogFlags.load());
  av_log_set_level(GLogLevel.load());
}

void TQxLogWorker::LogItem(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg, bool NoPrefix)
{
  TLogItem item;
  InitLogItem(item, ltLogger, Sender, ALogLevel);
  item.NoPrefix = NoPrefix;
  StoreText(item, ALogMsg.data(), static_cast<int>(ALogMsg.size()), PackBlockSize(ALogMsg.size()));
  TLogItem ready;
  {
    std::lock_guard<std::mutex> lock(GLogLock);
    if (GWorker.load() != this) return;
    if (!HandOver(item, ready)) return;
  }
  DeliverSafely(ready);
}

void TQxLogWorker::Log(const std::string& ALogMsg)
{
  if (Skip()) return;
  LogItem(nullptr, llQuiet, ALogMsg, true);
}

void TQxLogWorker::Log(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg)
{
  if (Skip() || LogLevelToInt(ALogLevel) > GLogLevel.load(std::memory_order_relaxed)) return;
  LogItem(Sender, ALogLevel, ALogMsg, false);
}

void TQxLogWorker::Log(TObject* Sender, TLogLevel ALogLevel, std::string_view Fmt, TVarRecs Args)
{
  if (Skip() || LogLevelToInt(ALogLevel) > GLogLevel.load(std::memory_order_relaxed)) return;
  LogItem(Sender, ALogLevel, Format(Fmt, Args), false);
}

// Both delivery paths give a held line the same count: the repeats that
// were folded into it.
void TQxLogWorker::FlushRepeats()
{
  TLogItem ready;
  bool deliver = false;
  {
    std::lock_guard<std::mutex> lock(GCallbackLock);
    if (!GHeld) return;
    if (GHeldValid && GHeld->Repeats > 0 && GWorker.load() && !Skip()) deliver = HandOver(*GHeld, ready);
    ClearItem(*GHeld);
    GHeldValid = false;
  }
  if (deliver) DeliverSafely(ready);
}

void TQxLogWorker::ClearLogFile()
{
  std::lock_guard<std::mutex> lock(GLogLock);
  std::lock_guard<std::mutex> fileLock(GFileLock);
  if (GLogStream) {
    GLogStream->SetSize(0);
    GLogStream->Seek(0, TSeekOrigin::soBeginning);
  } else if (GLogFile && !GLogFile->empty()) {
    unlink(GLogFile->c_str());
  }
}

bool TQxLogWorker::Skip() const { return SkipLines(); }

bool TQxLogWorker::Active() const { return GActive.load(); }

void TQxLogWorker::SetActive(bool Value)
{
  std::lock_guard<std::mutex> lock(GLogLock);
  GActive.store(Value);
}

std::string TQxLogWorker::LogFile() const
{
  std::lock_guard<std::mutex> lock(GFileLock);
  return GLogFile ? *GLogFile : std::string();
}

void TQxLogWorker::SetLogFile(const std::string& Value)
{
  std::lock_guard<std::mutex> lock(GLogLock);
  std::lock_guard<std::mutex> fileLock(GFileLock);
  if (!GLogFile || *GLogFile == Value) return;
  *GLogFile = Value;
  GHasLogFile.store(!Value.empty());
  CloseLogFile();
}

bool TQxLogWorker::LogToFile() const { return GLogToFile.load(); }

void TQxLogWorker::SetLogToFile(bool Value)
{
  std::lock_guard<std::mutex> lock(GLogLock);
  std::lock_guard<std::mutex> fileLock(GFileLock);
  if (GLogToFile.load() == Value) return;
  GLogToFile.store(Value);
  CloseLogFile();
}

int TQxLogWorker::LogFlags() const { return GLogFlags.load(); }

// The libraries' flags and level follow the worker's, so lines the worker
// wants are never dropped by the libraries first.
void TQxLogWorker::StoreLogFlags(int Value)
{
  GLogFlags.store(Value);
  if (av_log_set_flags) av_log_set_flags(Value);
}

void TQxLogWorker::SetLogFlags(int Value)
{
  std::lock_guard<std::mutex> lock(GLogLock);
  StoreLogFlags(Value);
}

void TQxLogWorker::SetLogWithLevel(bool Value)
{
  std::lock_guard<std::mutex> lock(GLogLock);
  int flags = GLogFlags.load();
  StoreLogFlags(Value ? flags | 2 : flags & ~2);
}

TLogLevel TQxLogWorker::LogLevel() const { return IntToLogLevel(GLogLevel.load()); }

void TQxLogWorker::SetLogLevel(TLogLevel Value)
{
  std::lock_guard<std::mutex> lock(GLogLock);
  GLogLevel.store(LogLevelToInt(Value));
  if (av_log_set_level) av_log_set_level(LogLevelToInt(Value));
}

bool TQxLogWorker::LogWithThreadID() const { return GLogWithThreadID.load(); }
void TQxLogWorker::SetLogWithThreadID(bool Value) { GLogWithThreadID.store(Value); }
bool TQxLogWorker::LogWithTime() const { return GLogWithTime.load(); }
void TQxLogWorker::SetLogWithTime(bool Value) { GLogWithTime.store(Value); }
bool TQxLogWorker::Synchronous() const { return GSynchronous.load(); }
void TQxLogWorker::SetSynchronous(bool Value) { GSynchronous.store(Value); }

TLogEvent TQxLogWorker::OnLog() const
{
  std::lock_guard<std::mutex> lock(FHandlerLock);
  return FOnLog;
}

void TQxLogWorker::SetOnLog(const TLogEvent& Value)
{
  std::lock_guard<std::mutex> lock(GLogLock);
  std::lock_guard<std::mutex> handlerLock(FHandlerLock);
  FOnLog = Value;
  GHasHandler.store(Value.Assigned());
}

static void InstallWorkerCallback()
{
  if (TQxLogWorker* worker = QxLogger()) worker->InstallAVLogCallback();
}

void QxLogWorker_Initialize()
{
  LoaderHooks.InstallAVLogCallback = &InstallWorkerCallback;
  {
    std::lock_guard<std::mutex> lock(GFileLock);
    if (!GLogFile) GLogFile = new std::string;
  }
  {
    std::lock_guard<std::mutex> lock(GCallbackLock);
    if (!GHeld) GHeld = new TLogItem;
    GHeldValid = false;
  }
  if (!GWorker.load()) GWorker.store(new TQxLogWorker);
}

// WaitFor on the GUI thread serves the delivery thread's hand-over to it,
// so a shut-down on the GUI thread does not wait for ever.
static void StopDeliveryThread()
{
  TLogThread* thread = GThread.exchange(nullptr);
  if (!thread) return;
  thread->Terminate();
  if (TLogQueue* queue = GOutput.load()) queue->Wake();
  try {
    thread->WaitFor();
  } catch (...) {
    // Work of others run while waiting may fail at shut-down; not ours.
  }
  delete thread;
}

void QxLogWorker_Finalize()
{
  LoaderHooks.InstallAVLogCallback = nullptr;
  TQxLogWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> callbackLock(GCallbackLock);
    std::lock_guard<std::mutex> lock(GLogLock);
    std::lock_guard<std::mutex> workerLock(GWorkerLock);
    worker = GWorker.exchange(nullptr);
  }
  delete worker;
  StopDeliveryThread();
  {
    std::lock_guard<std::mutex> callbackLock(GCallbackLock);
    std::lock_guard<std::mutex> lock(GLogLock);
    delete GOutput.exchange(nullptr);
    delete GPending;
    GPending = nullptr;
    delete GHeld;
    GHeld = nullptr;
    GHeldValid = false;
  }
  std::lock_guard<std::mutex> fileLock(GFileLock);
  CloseLogFile();
  delete GLogFile;
  GLogFile = nullptr;
  GHasLogFile.store(false);
}

} // namespace Mediora
