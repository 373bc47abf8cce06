// The framework's core classes: components with owners, pointer and string
// lists, and streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/EnumSet.h"
#include "Mediora/Platform/SysCore.h"

namespace Mediora {

// Components ------------------------------------------------------------------

enum class TComponentStateItem { csLoading, csReading, csWriting, csDestroying, csDesigning };
using TComponentState = EnumSet<TComponentStateItem>;

// A component belongs to its owner, which destroys it with itself. Children
// are destroyed in reverse order of insertion.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& v) { FName = v; }
  TComponentState ComponentState() const { return FComponentState; }
  // For tests and the design environment: marks the component (and later
  // children) as living at design time.
  void SetDesigning(bool v);

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int i) const { return FComponents.at(static_cast<size_t>(i)); }
  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);
  // Called after construction is complete (the framework's Loaded).
  virtual void Loaded() {}

protected:
  TComponentState FComponentState;

private:
  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
};

// Lists ---------------------------------------------------------------------

// The framework's list of untyped pointers.
class TList : public TObject {
public:
  int Count() const { return static_cast<int>(FItems.size()); }
  void* Items(int i) const;
  void SetItems(int i, void* p);
  int Add(void* p);
  void Insert(int i, void* p);
  void Delete(int i);
  int Remove(void* p);      // index it had, or -1
  int IndexOf(void* p) const;
  void* First() const { return Items(0); }
  void* Last() const { return Items(Count() - 1); }
  void Clear() { FItems.clear(); }
  void Exchange(int i, int j);

private:
  std::vector<void*> FItems;
};

// A list of strings, each with an optional object. Text joins the lines with
// LineBreak ("\n" unless changed); Values reads "name=value" lines.
class TStrings : public TObject {
public:
  virtual int Count() const = 0;
  virtual std::string Strings(int i) const = 0;
  virtual void SetStrings(int i, const std::string& s) = 0;
  virtual TObject* Objects(int i) const = 0;
  virtual void SetObjects(int i, TObject* o) = 0;
  virtual int AddObject(const std::string& s, TObject* o) = 0;
  virtual void Insert(int i, const std::string& s) = 0;
  virtual void Delete(int i) = 0;
  virtual void Clear() = 0;
  virtual int IndexOf(const std::string& s) const;   // case-insensitive, as the framework

  int Add(const std::string& s) { return AddObject(s, nullptr); }
  void AddStrings(const TStrings& other);
  void Assign(const TStrings& other);
  std::string Text() const;
  void SetText(const std::string& text);   // splits at LF, CRLF and CR
  std::string CommaText() const;
  std::string DelimitedText(char delimiter) const;
  std::string Names(int i) const;
  std::string ValueFromIndex(int i) const;
  std::string Values(const std::string& name) const;
  void SetValues(const std::string& name, const std::string& value);
  int IndexOfName(const std::string& name) const;
  // Changes between BeginUpdate and the matching EndUpdate raise one
  // change notification at the end.
  void BeginUpdate() { if (FUpdateCount++ == 0) SetUpdateState(true); }
  void EndUpdate() { if (FUpdateCount > 0 && --FUpdateCount == 0) SetUpdateState(false); }
  void SaveToFile(const std::string& fileName) const;
  void LoadFromFile(const std::string& fileName);

  std::string LineBreak = "\n";
  char NameValueSeparator = '=';

protected:
  // How names and lines compare; case-insensitive unless a list says otherwise.
  virtual int CompareStrings(const std::string& a, const std::string& b) const;
  virtual void SetUpdateState(bool /*Updating*/) {}
  int FUpdateCount = 0;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TStrings {
public:
  TStringList() = default;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  ~TStringList() override;

  int Count() const override { return static_cast<int>(FItems.size()); }
  std::string Strings(int i) const override;
  void SetStrings(int i, const std::string& s) override;
  TObject* Objects(int i) const override;
  void SetObjects(int i, TObject* o) override;
  int AddObject(const std::string& s, TObject* o) override;
  void Insert(int i, const std::string& s) override;
  void Delete(int i) override;
  void Clear() override;
  int IndexOf(const std::string& s) const override;

  // Sorted lists keep their order on Add (case-insensitive unless
  // CaseSensitive) and refuse or ignore duplicates as Duplicates says.
  bool Sorted() const { return FSorted; }
  void SetSorted(bool v);
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool v);   // re-sorts a sorted list
  TDuplicates Duplicates = TDuplicates::dupIgnore;
  bool Find(const std::string& s, int& index) const;
  void Sort();
  // When set, the list deletes its objects when they are removed.
  bool OwnsObjects = false;
  TNotifyEvent OnChange;

  const std::vector<std::string> ToVector() const;

protected:
  int CompareStrings(const std::string& a, const std::string& b) const override;
  void SetUpdateState(bool Updating) override;

private:
  struct TItem { std::string S; TObject* O = nullptr; };
  int Compare(const std::string& a, const std::string& b) const;
  void Changed();
  void CheckIndex(int i, bool allowEnd = false) const;
  std::vector<TItem> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
};

// Streams -------------------------------------------------------------------

enum class TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Every stream can be named by number in text (the per-file option "memory"),
// so each one enters the table of such objects when its base part is built
// and leaves it when destroyed. The table lives outside the layer and
// installs these hooks; until it does, streams are simply not listed.
class TStream;
using TStreamHook = void (*)(TStream* AStream);
void SetStreamHooks(TStreamHook ACreated, TStreamHook ADestroying);

// A user found a stream through its number may still be calling Read, Write
// or Seek when the stream's destruction begins; leaving the table waits for
// that use to end. The wait is sound only while the overriding class is
// still whole, so a class that overrides them calls LeaveTable first thing
// in its own destructor (the pack's streams do). ~TStream leaves as a last
// resort, which is safe only when no input or output opened on the stream is
// still in use: a stream must outlive the inputs and outputs opened on it.
class TStream : public TObject {
public:
  TStream();
  TStream(const TStream&);
  // Assignment copies no identity: each stream keeps its own listing.
  TStream& operator=(const TStream&) { return *this; }
  ~TStream() override;

  // Reads up to Count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes up to Count bytes; returns how many were written.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position; returns the new position, or -1 when the stream
  // cannot seek.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);
  // False for streams that cannot move their position (pipes, events).
  virtual bool CanSeek() const { return true; }

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t p) { Seek(p, TSeekOrigin::soBeginning); }
  // Exactly Count bytes, or EStreamError "Stream read error" / "Stream write error".
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes from Source (all of it from its start when Count is 0).
  int64_t CopyFrom(TStream& Source, int64_t Count);

protected:
  // Leaves the table of named objects, waiting for current users; once done,
  // later calls do nothing. Must not run on a thread that uses the stream
  // through its number.
  void LeaveTable();

private:
  bool FListed = false;
};

// fmCreate creates or truncates; the others open an existing file.
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

class TFileStream : public TStream {
public:
  // Raises EFOpenError "Cannot open file \"%s\". %s" (or "Cannot create file").
  TFileStream(const std::string& FileName, uint32_t Mode);
  ~TFileStream() override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

private:
  std::string FFileName;
  int FHandle = -1;
};

class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = default;
  TMemoryStream& operator=(const TMemoryStream&) = default;
  ~TMemoryStream() override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;
  void* Memory() { return FData.data(); }
  void Clear() { FData.clear(); FPosition = 0; }
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);
  void LoadFromStream(TStream& Source);
  void SaveToStream(TStream& Dest);

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

} // namespace Mediora
