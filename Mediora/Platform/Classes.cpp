/*
 * Keeps trees of owned components, lists of pointers and strings, and byte streams over files and
 * memory. Destroying a component destroys its children, while a child destroyed on its own first
 * leaves its owner's list. The shared string operations are built on a few virtuals, which
 * TStringList answers from one vector, searched by halves once it is sorted. In the same way the
 * stream helpers loop over the virtual Read, Write and Seek. The objects hold no locks, so threads
 * that share one must take turns; only the two stream hooks are atomic.
 */
#include "Mediora/Platform/Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Mediora {

namespace {

[[noreturn]] void ListIndexError(int i)
{
  throw EListError(Format("List index out of bounds (%d)", {i}));
}

std::string ErrnoText(int err)
{
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  return strerror_r(err, buf, sizeof buf);
}

// ASCII-only case folding: the same rule as SameText, so sorted lists and
// lookups agree with it.
int CompareTextAscii(const std::string& a, const std::string& b)
{
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare unsigned, so UTF-8 bytes sort after ASCII. Letters fold to upper case, which
    // places '_' (95) after them: "a_" is greater than "ab", because 'B' is 66.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal beginnings the shorter text comes first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

// TComponent ---------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner)
{
  if (AOwner) {
    // The design state is taken over here only; InsertComponent does not pass it on to a component
    // that changes owner later.
    if (AOwner->FComponentState.Contains(TComponentStateItem::csDesigning))
      FComponentState.Include(TComponentStateItem::csDesigning);
    AOwner->InsertComponent(this);
  }
}

TComponent::~TComponent()
{
  FComponentState.Include(TComponentStateItem::csDestroying);
  // Newest first: a child may still use the ones created before it.
  while (!FComponents.empty()) {
    // The child is taken off the list and loses its owner before it is deleted, so its destructor
    // does not call back into RemoveComponent. The loop looks at the list afresh each time, so a
    // child may delete its siblings meanwhile.
    TComponent* child = FComponents.back();
    FComponents.pop_back();
    child->FOwner = nullptr;
    delete child;
  }
  // A component deleted directly must leave its owner's list, or the owner would delete it a
  // second time.
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::SetDesigning(bool v)
{
  if (v) FComponentState.Include(TComponentStateItem::csDesigning);
  else FComponentState.Exclude(TComponentStateItem::csDesigning);
  for (TComponent* c : FComponents) c->SetDesigning(v);
}

void TComponent::InsertComponent(TComponent* c)
{
  if (!c || c->FOwner == this) return;
  // Leaving the old owner first keeps the component in one list only, and so deleted by one owner
  // only.
  if (c->FOwner) c->FOwner->RemoveComponent(c);
  FComponents.push_back(c);
  c->FOwner = this;
}

// Releases without deleting: afterwards the caller is responsible for the component. One that is
// not in the list is left alone.
void TComponent::RemoveComponent(TComponent* c)
{
  auto it = std::find(FComponents.begin(), FComponents.end(), c);
  if (it == FComponents.end()) return;
  FComponents.erase(it);
  c->FOwner = nullptr;
}

// TList -----------------------------------------------------------------------------

void* TList::Items(int i) const
{
  if (i < 0 || i >= Count()) ListIndexError(i);
  return FItems[static_cast<size_t>(i)];
}

void TList::SetItems(int i, void* p)
{
  if (i < 0 || i >= Count()) ListIndexError(i);
  FItems[static_cast<size_t>(i)] = p;
}

int TList::Add(void* p)
{
  FItems.push_back(p);
  return Count() - 1;
}

void TList::Insert(int i, void* p)
{
  // An index equal to Count() is allowed here and appends.
  if (i < 0 || i > Count()) ListIndexError(i);
  FItems.insert(FItems.begin() + i, p);
}

void TList::Delete(int i)
{
  if (i < 0 || i >= Count()) ListIndexError(i);
  FItems.erase(FItems.begin() + i);
}

// Removes the first match only; later copies of the same pointer stay.
int TList::Remove(void* p)
{
  int i = IndexOf(p);
  if (i >= 0) Delete(i);
  return i;
}

int TList::IndexOf(void* p) const
{
  auto it = std::find(FItems.begin(), FItems.end(), p);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TList::Exchange(int i, int j)
{
  // Both indexes are checked before the swap, so a bad one leaves the list as it was.
  if (i < 0 || i >= Count()) ListIndexError(i);
  if (j < 0 || j >= Count()) ListIndexError(j);
  std::swap(FItems[static_cast<size_t>(i)], FItems[static_cast<size_t>(j)]);
}

// TStrings --------------------------------------------------------------------------

int TStrings::CompareStrings(const std::string& a, const std::string& b) const
{
  return CompareTextAscii(a, b);
}

int TStrings::IndexOf(const std::string& s) const
{
  // Comparing through the virtual CompareStrings lets a case-sensitive list use this same loop.
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(Strings(i), s) == 0) return i;
  return -1;
}

void TStrings::AddStrings(const TStrings& other)
{
  BeginUpdate();
  try {
    for (int i = 0; i < other.Count(); ++i) AddObject(other.Strings(i), other.Objects(i));
  } catch (...) {
    // The update must be closed on an exception too, or the count would stay above zero and
    // silence later change notifications.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Assign(const TStrings& other)
{
  // Assigning a list to itself would otherwise clear the lines before they could be copied.
  if (&other == this) return;
  BeginUpdate();
  try {
    Clear();
    for (int i = 0; i < other.Count(); ++i) AddObject(other.Strings(i), other.Objects(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::Text() const
{
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    r += Strings(i);
    // The last line gets a break as well: "a" and "b" give "a\nb\n". An empty list gives an empty
    // text.
    r += LineBreak;
  }
  return r;
}

void TStrings::SetText(const std::string& text)
{
  BeginUpdate();
  try {
    Clear();
    size_t start = 0;
    // A break at the very end adds no empty line, so SetText reads back what Text wrote. In
    // "a\r\nb\n" the first break is at 1 and start moves to 2, then to 3 past the LF; "b" ends at
    // 4, and start 5 equals the size and ends the loop.
    while (start < text.size()) {
      size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) {
        Add(text.substr(start));
        break;
      }
      Add(text.substr(start, end - start));
      start = end + 1;
      if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::DelimitedText(char delimiter) const
{
  const char quote = '"';
  // A single empty line is written as two quotes, to tell it from a list without lines, which
  // gives an empty text.
  if (Count() == 1 && Strings(0).empty()) return std::string(2, quote);
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    const std::string s = Strings(i);
    bool needsQuotes = false;
    // The unsigned type matters: as signed chars, UTF-8 bytes would be negative, count as below
    // the space and force quotes.
    for (unsigned char c : s)
      if (c <= ' ' || c == quote || c == static_cast<unsigned char>(delimiter)) { needsQuotes = true; break; }
    if (i > 0) r += delimiter;
    if (!needsQuotes) {
      r += s;
      continue;
    }
    r += quote;
    for (char c : s) {
      // A quote inside a quoted line is doubled: a"b becomes "a""b".
      if (c == quote) r += quote;
      r += c;
    }
    r += quote;
  }
  return r;
}

std::string TStrings::CommaText() const { return DelimitedText(','); }

std::string TStrings::Names(int i) const
{
  const std::string s = Strings(i);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int i) const
{
  if (i < 0) return {};
  const std::string s = Strings(i);
  // Only the first separator splits, so "a=b=c" has the name "a" and the value "b=c".
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStrings::IndexOfName(const std::string& name) const
{
  for (int i = 0; i < Count(); ++i) {
    const std::string s = Strings(i);
    size_t p = s.find(NameValueSeparator);
    // A line without a separator has no name and is passed over, even when an empty name is
    // sought.
    if (p != std::string::npos && CompareStrings(s.substr(0, p), name) == 0) return i;
  }
  return -1;
}

std::string TStrings::Values(const std::string& name) const
{
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValues(const std::string& name, const std::string& value)
{
  int i = IndexOfName(name);
  // An empty value removes the line, so SetValues cannot store "name=" with nothing after it.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = name + NameValueSeparator + value;
  if (i < 0) Add(line);
  else SetStrings(i, line);
}

void TStrings::SaveToFile(const std::string& fileName) const
{
  TFileStream f(fileName, fmCreate);
  const std::string t = Text();
  f.WriteBuffer(t.data(), static_cast<int64_t>(t.size()));
}

void TStrings::LoadFromFile(const std::string& fileName)
{
  TMemoryStream m;
  m.LoadFromFile(fileName);
  std::string t(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
  // A UTF-8 byte order mark is dropped, or it would become part of the first line and spoil a
  // lookup of its name.
  if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  SetText(t);
}

// TStringList -----------------------------------------------------------------------

TStringList::~TStringList()
{
  // The handler is detached first, so that Clear does not notify it about a list that is being
  // destroyed.
  OnChange = nullptr;
  Clear();
}

void TStringList::CheckIndex(int i, bool allowEnd) const
{
  if (i < 0 || i > Count() || (i == Count() && !allowEnd)) ListIndexError(i);
}

int TStringList::Compare(const std::string& a, const std::string& b) const
{
  // Byte order, brought to -1, 0 or 1 like the other branch.
  if (FCaseSensitive) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return CompareTextAscii(a, b);
}

int TStringList::CompareStrings(const std::string& a, const std::string& b) const { return Compare(a, b); }

void TStringList::Changed()
{
  // EndUpdate has already brought the count to 0 when it calls SetUpdateState(false), so the
  // closing notification passes this test. It is sent even if nothing was changed in between.
  if (FUpdateCount == 0 && OnChange.Assigned()) OnChange(this);
}

void TStringList::SetUpdateState(bool Updating)
{
  if (!Updating) Changed();
}

std::string TStringList::Strings(int i) const
{
  CheckIndex(i);
  return FItems[static_cast<size_t>(i)].S;
}

void TStringList::SetStrings(int i, const std::string& s)
{
  // Replacing text in place could break the order that Find depends on. SetObjects is allowed,
  // since objects play no part in the order.
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  CheckIndex(i);
  FItems[static_cast<size_t>(i)].S = s;
  Changed();
}

TObject* TStringList::Objects(int i) const
{
  CheckIndex(i);
  return FItems[static_cast<size_t>(i)].O;
}

void TStringList::SetObjects(int i, TObject* o)
{
  CheckIndex(i);
  FItems[static_cast<size_t>(i)].O = o;
  Changed();
}

int TStringList::AddObject(const std::string& s, TObject* o)
{
  int index = Count();
  // Find sets index even when it returns false, to the place that keeps the order: adding "b" to
  // "a", "c" gives 1. An unsorted list skips Find, so index stays at the end and Duplicates has no
  // effect.
  if (FSorted && Find(s, index)) {
    // The line already there keeps its own object; the one passed in is not stored, so the list
    // does not take ownership of it.
    if (Duplicates == TDuplicates::dupIgnore) return index;
    if (Duplicates == TDuplicates::dupError) throw EListError("String list does not allow duplicates");
  }
  FItems.insert(FItems.begin() + index, TItem{s, o});
  Changed();
  return index;
}

void TStringList::Insert(int i, const std::string& s)
{
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  CheckIndex(i, true);
  FItems.insert(FItems.begin() + i, TItem{s, nullptr});
  Changed();
}

void TStringList::Delete(int i)
{
  CheckIndex(i);
  // The item leaves the list before its object is deleted, so a destructor that looks at the list
  // no longer finds it.
  TObject* o = FItems[static_cast<size_t>(i)].O;
  FItems.erase(FItems.begin() + i);
  if (OwnsObjects) delete o;
  Changed();
}

void TStringList::Clear()
{
  if (FItems.empty()) return;
  std::vector<TItem> items;
  // Swapping empties the list before the objects are deleted, for the same reason as in Delete.
  items.swap(FItems);
  if (OwnsObjects)
    for (auto& item : items) delete item.O;
  Changed();
}

int TStringList::IndexOf(const std::string& s) const
{
  if (!FSorted) return TStrings::IndexOf(s);
  int index;
  return Find(s, index) ? index : -1;
}

// Binary search of a sorted list. With duplicates accepted it finds the first
// of equal lines; otherwise index is where s is or would be inserted.
bool TStringList::Find(const std::string& s, int& index) const
{
  // The list must already be in Compare order; this is not checked. For "b" in "a", "b", "b", "c"
  // with duplicates accepted, mid 1 matches and hi becomes 0; mid 0 is smaller, so lo becomes 1,
  // the first "b".
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c = Compare(FItems[static_cast<size_t>(mid)].S, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // With hi already at mid - 1, this ends the loop at the match.
        if (Duplicates != TDuplicates::dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

void TStringList::Sort()
{
  if (Count() < 2) return;
  // Equal lines keep their relative order, and each object moves with its line. FSorted is not set
  // here, so later additions go to the end unless SetSorted is used.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const TItem& a, const TItem& b) { return Compare(a.S, b.S) < 0; });
  Changed();
}

void TStringList::SetSorted(bool v)
{
  if (v == FSorted) return;
  // Sorting comes before the flag, so the handler called by Sort still sees an unsorted list.
  // Switching the flag off leaves the order as it is.
  if (v) Sort();
  FSorted = v;
}

void TStringList::SetCaseSensitive(bool v)
{
  if (v == FCaseSensitive) return;
  // Set before sorting, because Compare reads it.
  FCaseSensitive = v;
  if (FSorted) Sort();
}

const std::vector<std::string> TStringList::ToVector() const
{
  std::vector<std::string> r;
  r.reserve(FItems.size());
  for (const auto& item : FItems) r.push_back(item.S);
  return r;
}

// TStream ---------------------------------------------------------------------------

namespace {

// Constant-initialised, so streams built at any time read them safely.
std::atomic<TStreamHook> GStreamCreated{nullptr};
std::atomic<TStreamHook> GStreamDestroying{nullptr};

} // namespace

void SetStreamHooks(TStreamHook ACreated, TStreamHook ADestroying)
{
  // The leaving hook goes first so that no stream is listed without a way out.
  GStreamDestroying.store(ADestroying);
  GStreamCreated.store(ACreated);
}

TStream::TStream()
{
  if (TStreamHook created = GStreamCreated.load()) {
    // Only the base part exists at this point, so the hook may keep the pointer but must not call
    // Read, Write or Seek yet.
    created(this);
    FListed = true;
  }
}

// A copy is another object with its own number.
TStream::TStream(const TStream&) : TStream() {}

TStream::~TStream() { LeaveTable(); }

void TStream::LeaveTable()
{
  if (!FListed) return;
  // Clearing the flag first makes the second call, from ~TStream after a derived destructor, do
  // nothing.
  FListed = false;
  if (TStreamHook destroying = GStreamDestroying.load()) destroying(this);
}

int64_t TStream::Size()
{
  // Measures by seeking to the end and back, so the position moves for a moment and no other
  // thread may read or write meanwhile. A stream that cannot seek gives -1.
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  if (pos < 0) return -1;
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* Buffer, int64_t Count)
{
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  // A stream may hand out less than asked (pipes, event streams): keep
  // reading until it has nothing more.
  while (done < Count) {
    int64_t n = Read(p + done, Count - done);
    // The end of the data and a failed read raise the same error; the bytes read so far are
    // already in Buffer.
    if (n <= 0) throw EStreamError("Stream read error");
    done += n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count)
{
  const auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    int64_t n = Write(p + done, Count - done);
    if (n <= 0) throw EStreamError("Stream write error");
    done += n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count)
{
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  // The block is at most 1 MiB, and at least one byte even when Count is not positive. 3,000,000
  // bytes take two blocks of 1,048,576 and one of 902,848.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Count, 1), 1 << 20)));
  int64_t left = Count;
  while (left > 0) {
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
    // A source that ends early raises here, and the blocks already written stay in this stream.
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= n;
  }
  return Count;
}

// TFileStream -----------------------------------------------------------------------

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode) : FFileName(FileName)
{
  if ((Mode & fmCreate) == fmCreate) {
    FHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0)
      throw EFOpenError(Format("Cannot create file \"%s\". %s", {FileName, ErrnoText(errno)}));
    return;
  }
  int access;
  // The mask drops the share flags: fmOpenRead | fmShareDenyNone is 0x40, which leaves 0 and opens
  // read-only.
  switch (Mode & 3) {
    case fmOpenWrite: access = O_WRONLY; break;
    case fmOpenReadWrite: access = O_RDWR; break;
    default: access = O_RDONLY; break;
  }
  FHandle = ::open(FileName.c_str(), access | O_CLOEXEC);
  // Saved at once, since fstat and close may change errno before the message is built.
  int err = errno;
  if (FHandle >= 0) {
    // A folder opens for reading on Linux; the framework refuses it as a file.
    struct stat st;
    if (fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(FHandle);
      FHandle = -1;
      err = EISDIR;
    }
  }
  // After a throw from the constructor ~TFileStream does not run, which is why the folder's handle
  // was closed above. ~TStream does run and takes the stream off the table.
  if (FHandle < 0)
    throw EFOpenError(Format("Cannot open file \"%s\". %s", {FileName, ErrnoText(err)}));
}

TFileStream::~TFileStream()
{
  // Users found through the table must be gone before the close, or they could read from a closed
  // descriptor or one already reused for another file.
  LeaveTable();
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count)
{
  if (Count <= 0) return 0;
  ssize_t n;
  // Interrupted by a signal, the read is simply repeated. Other errors return -1, and fewer bytes
  // than asked are a normal result.
  do n = ::read(FHandle, Buffer, static_cast<size_t>(Count));
  while (n < 0 && errno == EINTR);
  return n;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count)
{
  if (Count <= 0) return 0;
  ssize_t n;
  do n = ::write(FHandle, Buffer, static_cast<size_t>(Count));
  while (n < 0 && errno == EINTR);
  return n;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
  int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  return ::lseek(FHandle, Offset, whence);
}

void TFileStream::SetSize(int64_t NewSize)
{
  // Leaves the position at the new end; a file that grows is filled with zeros.
  Seek(NewSize, TSeekOrigin::soBeginning);
  if (::ftruncate(FHandle, NewSize) != 0) throw EStreamError("Stream write error");
}

// TMemoryStream -----------------------------------------------------------------------

TMemoryStream::~TMemoryStream() { LeaveTable(); }

int64_t TMemoryStream::Read(void* Buffer, int64_t Count)
{
  int64_t size = Size();
  // Seek may leave the position before the start or past the end; both read as the end of the
  // data.
  if (FPosition < 0 || Count <= 0 || FPosition >= size) return 0;
  int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count)
{
  if (FPosition < 0 || Count <= 0) return 0;
  int64_t end = FPosition + Count;
  // Writing past the end fills the gap with zeros: with 4 bytes and position 10, writing 2 gives
  // 12 bytes, of which 4 to 9 are zero.
  if (end > Size()) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
  // The result is not limited to the data, so a later Write can extend the stream from there.
  switch (Origin) {
    case TSeekOrigin::soBeginning: FPosition = Offset; break;
    case TSeekOrigin::soCurrent: FPosition += Offset; break;
    case TSeekOrigin::soEnd: FPosition = Size() + Offset; break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize)
{
  if (NewSize < 0) NewSize = 0;
  FData.resize(static_cast<size_t>(NewSize));
  // Shrinking pulls the position back to the new end; growing leaves it alone.
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::LoadFromStream(TStream& Source)
{
  Source.SetPosition(0);
  int64_t count = Source.Size();
  // The new contents replace the old, but the position is kept unless it lies past the new end; a
  // caller that wants to read from the start must rewind.
  SetSize(count);
  if (count > 0) Source.ReadBuffer(FData.data(), count);
}

void TMemoryStream::SaveToStream(TStream& Dest)
{
  // Writes all the data, whatever the position here, to the current position of Dest.
  if (!FData.empty()) Dest.WriteBuffer(FData.data(), Size());
}

void TMemoryStream::LoadFromFile(const std::string& FileName)
{
  // The file is opened first, so a failed open leaves the present contents untouched.
  TFileStream f(FileName, fmOpenRead | fmShareDenyNone);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName)
{
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

} // namespace Mediora
