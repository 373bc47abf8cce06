// The process-wide table of live objects that text may name by number.
//
// Some texts carry an object's address as a decimal number: the per-file
// option "memory" names a stream object, an adapter's or the joiner's URL
// names the component, the capture input's option "pause_pointer" names a
// pause flag. Such a number is never turned into a pointer on trust. Every
// object that may be named this way enters this table (address and kind)
// when it is created and leaves it when it is destroyed; a user parses the
// number, looks it up with the kind it expects and holds a lease for as long
// as it uses the object. An unknown number, a number of an object of another
// kind and a malformed text all give the same empty lease.
//
// Leaving the table waits until no lease on the object is held, so an object
// must leave the table first thing in its destructor, while it is still
// whole. A GUI thread that waits there keeps serving the synchronisation
// queue, so a lease holder that waits for the GUI thread can finish.
//
// The table needs no start-up: its lock is constant-initialised and its
// storage exists only while it holds entries. Every stream of the layer is
// listed (kind okStream) from its construction to its destruction through
// the layer's stream hooks, which InstallStreamListing sets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Mediora {

enum class TObjectKind : uint8_t {
  okStream,        // a TStream (the option "memory")
  okFrameInput,    // the frame input adapter
  okPacketInput,   // the packet input adapter
  okWaveInput,     // the wave input adapter
  okFrameOutput,   // the frame output adapter
  okWaveOutput,    // the wave output adapter
  okJoiner,        // the joiner
  okPauseFlag,     // an application's pause flag (the option "pause_pointer")
};

// Adds an object. An object already listed under that kind stays listed
// once; the result tells whether it was added.
bool RegisterObject(const void* AObject, TObjectKind AKind);
// Removes an object, waiting until every lease on it has ended. Unknown
// objects are ignored. Must not be called by a thread that holds a lease on
// the object.
void UnregisterObject(const void* AObject, TObjectKind AKind);
bool IsObjectRegistered(const void* AObject, TObjectKind AKind);

// Lists every stream built from now on. Called once by the pack's start-up
// and never undone: a stream that outlives the pack must still leave.
void InstallStreamListing();

// The whole text as an unsigned decimal number: digits only, no sign, no
// blanks, no base prefix, at most 2^64 - 1.
bool ParseObjectNumber(std::string_view AText, uint64_t& AValue);
// The decimal text of an object's address, as text names it.
std::string ObjectNumberText(const void* AObject);

// A held use of a listed object. Empty when the lookup failed. Move-only; the
// lease ends with Release or the destructor.
class TObjectLease {
public:
  TObjectLease() = default;
  TObjectLease(TObjectLease&& o) noexcept;
  TObjectLease& operator=(TObjectLease&& o) noexcept;
  TObjectLease(const TObjectLease&) = delete;
  TObjectLease& operator=(const TObjectLease&) = delete;
  ~TObjectLease() { Release(); }

  explicit operator bool() const { return FEntry != nullptr; }
  void* Object() const { return FObject; }
  template <typename T> T* As() const { return static_cast<T*>(FObject); }
  void Release();

private:
  friend TObjectLease LeaseObject(uint64_t, TObjectKind);
  TObjectLease(void* entry, void* object) : FEntry(entry), FObject(object) {}
  void* FEntry = nullptr;
  void* FObject = nullptr;
};

// Looks a number up; the lease is empty unless an object of that kind is
// listed at that address and is not leaving the table.
TObjectLease LeaseObject(uint64_t ANumber, TObjectKind AKind);
// The same for a text, parsed with ParseObjectNumber.
TObjectLease LeaseObject(std::string_view AText, TObjectKind AKind);

// Lists an object for the lifetime of this member. Call Release first thing
// in the owner's destructor so that no lease outlives the owner's members.
class TObjectRegistration {
public:
  TObjectRegistration(const void* AObject, TObjectKind AKind) : FObject(AObject), FKind(AKind)
  {
    RegisterObject(AObject, AKind);
  }
  TObjectRegistration(const TObjectRegistration&) = delete;
  TObjectRegistration& operator=(const TObjectRegistration&) = delete;
  ~TObjectRegistration() { Release(); }
  void Release()
  {
    if (FObject) UnregisterObject(FObject, FKind);
    FObject = nullptr;
  }

private:
  const void* FObject;
  TObjectKind FKind;
};

} // namespace Mediora
