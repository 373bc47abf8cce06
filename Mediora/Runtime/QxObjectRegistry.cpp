#include "Mediora/Runtime/QxObjectRegistry.h"

#include <pthread.h>
#include <time.h>

#include <unordered_map>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {

namespace {

struct TEntry {
  void* Object;
  TObjectKind Kind;
  int Leases = 0;       // guarded by GLock
  bool Leaving = false; // guarded by GLock: set while UnregisterObject waits
};

struct TKey {
  uintptr_t Address;
  TObjectKind Kind;
  bool operator==(const TKey& o) const { return Address == o.Address && Kind == o.Kind; }
};

struct TKeyHash {
  size_t operator()(const TKey& k) const
  {
    return std::hash<uintptr_t>()(k.Address) * 31u + static_cast<size_t>(k.Kind);
  }
};

using TTable = std::unordered_map<TKey, TEntry*, TKeyHash>;

// Lock order: GLock is a leaf; nothing else is taken while it is held.
pthread_mutex_t GLock = PTHREAD_MUTEX_INITIALIZER;
// Broadcast when a leaving object's last lease ends and when an entry goes.
pthread_cond_t GChanged = PTHREAD_COND_INITIALIZER;
// Exists only while it holds entries, so nothing is left at exit.
TTable* GTable = nullptr;

class TLocked {
public:
  TLocked() { pthread_mutex_lock(&GLock); }
  ~TLocked() { pthread_mutex_unlock(&GLock); }
  TLocked(const TLocked&) = delete;
  TLocked& operator=(const TLocked&) = delete;
};

TKey KeyOf(const void* object, TObjectKind kind)
{
  return TKey{reinterpret_cast<uintptr_t>(object), kind};
}

TEntry* FindLocked(const TKey& key)
{
  if (!GTable) return nullptr;
  auto it = GTable->find(key);
  return it == GTable->end() ? nullptr : it->second;
}

void WaitChangedLocked(int milliseconds)
{
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += static_cast<long>(milliseconds) * 1000000L;
  deadline.tv_sec += deadline.tv_nsec / 1000000000L;
  deadline.tv_nsec %= 1000000000L;
  pthread_cond_timedwait(&GChanged, &GLock, &deadline);
}

// Waits with GLock held until the entry has no lease. The GUI thread wakes
// every few milliseconds to run the work queued for it, since a lease holder
// may be waiting for exactly that.
void WaitForLeasesLocked(TEntry* entry)
{
  const bool gui = IsMainThread();
  while (entry->Leases > 0) {
    if (gui) {
      pthread_mutex_unlock(&GLock);
      CheckSynchronize(0);
      pthread_mutex_lock(&GLock);
      if (entry->Leases > 0) WaitChangedLocked(5);
    } else {
      pthread_cond_wait(&GChanged, &GLock);
    }
  }
}

void EraseLocked(const TKey& key, TEntry* entry)
{
  GTable->erase(key);
  delete entry;
  if (GTable->empty()) {
    delete GTable;
    GTable = nullptr;
  }
  pthread_cond_broadcast(&GChanged);
}

} // namespace

bool RegisterObject(const void* AObject, TObjectKind AKind)
{
  if (!AObject) return false;
  const TKey key = KeyOf(AObject, AKind);
  TLocked lock;
  if (FindLocked(key)) return false;
  if (!GTable) GTable = new TTable();
  GTable->emplace(key, new TEntry{const_cast<void*>(AObject), AKind});
  return true;
}

void UnregisterObject(const void* AObject, TObjectKind AKind)
{
  const TKey key = KeyOf(AObject, AKind);
  TLocked lock;
  TEntry* entry = FindLocked(key);
  if (!entry) return;
  if (entry->Leaving) {
    // Someone else is already removing it: wait until it is gone.
    while (FindLocked(key) == entry) pthread_cond_wait(&GChanged, &GLock);
    return;
  }
  entry->Leaving = true;
  WaitForLeasesLocked(entry);
  EraseLocked(key, entry);
}

bool IsObjectRegistered(const void* AObject, TObjectKind AKind)
{
  TLocked lock;
  TEntry* entry = FindLocked(KeyOf(AObject, AKind));
  return entry && !entry->Leaving;
}

namespace {

void StreamCreated(TStream* AStream) { RegisterObject(AStream, TObjectKind::okStream); }
void StreamDestroying(TStream* AStream) { UnregisterObject(AStream, TObjectKind::okStream); }

} // namespace

void InstallStreamListing() { SetStreamHooks(StreamCreated, StreamDestroying); }

bool ParseObjectNumber(std::string_view AText, uint64_t& AValue)
{
  AValue = 0;
  if (AText.empty() || AText.size() > 20) return false;
  uint64_t value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  AValue = value;
  return true;
}

std::string ObjectNumberText(const void* AObject)
{
  return std::to_string(reinterpret_cast<uintptr_t>(AObject));
}

TObjectLease LeaseObject(uint64_t ANumber, TObjectKind AKind)
{
  if (ANumber == 0 || ANumber > UINTPTR_MAX) return {};
  const TKey key{static_cast<uintptr_t>(ANumber), AKind};
  TLocked lock;
  TEntry* entry = FindLocked(key);
  if (!entry || entry->Leaving) return {};
  ++entry->Leases;
  return TObjectLease(entry, entry->Object);
}

TObjectLease LeaseObject(std::string_view AText, TObjectKind AKind)
{
  uint64_t number;
  if (!ParseObjectNumber(AText, number)) return {};
  return LeaseObject(number, AKind);
}

TObjectLease::TObjectLease(TObjectLease&& o) noexcept : FEntry(o.FEntry), FObject(o.FObject)
{
  o.FEntry = nullptr;
  o.FObject = nullptr;
}

TObjectLease& TObjectLease::operator=(TObjectLease&& o) noexcept
{
  if (this != &o) {
    Release();
    FEntry = o.FEntry;
    FObject = o.FObject;
    o.FEntry = nullptr;
    o.FObject = nullptr;
  }
  return *this;
}

void TObjectLease::Release()
{
  if (!FEntry) return;
  auto* entry = static_cast<TEntry*>(FEntry);
  FEntry = nullptr;
  FObject = nullptr;
  TLocked lock;
  if (--entry->Leases == 0 && entry->Leaving) pthread_cond_broadcast(&GChanged);
}

} // namespace Mediora
