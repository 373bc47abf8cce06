// What the formats whose URL names a component of the pack (the frame,
// packet and wave input adapters, the frame and wave output adapters, the
// joiner) have in common: the URL read as an object number and leased from
// the object registry, the lease kept in the format's private data until the
// format closes, and the check that an output has exactly one stream of its
// kind.
//
// Each format passes its kind and its name ("FrameInputAdapter",
// "QxJoiner", ...); the texts it logs are built from the name, so every
// format words its errors alike.
#pragma once

#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "Runtime/QxObjectRegistry.h"

namespace Mediora {

// Leases the object of kind AKind whose number is the whole URL of s. A URL
// that is not such a number logs "Could not parse <AName>: "<url>", it should
// be address of <AName>"; a number that names no live object of that kind
// (0 included) logs "Invalid <AName>". Both answer AVERROR(EINVAL) and leave
// ALease empty.
int LeaseUrlObject(AVFormatContext* s, TObjectKind AKind, const char* AName, TObjectLease& ALease);

// The object a format's URL names, held in the format's private data. That
// memory is zero-filled by the library and freed without a destructor, so
// this is a plain record: all zero holds nothing, and the format's close
// (read_close or deinit, which also run after a failed header) calls End.
template <typename T> struct TUrlObject {
  T* Object;
  TObjectLease* Lease;

  explicit operator bool() const { return Lease != nullptr; }
  T* operator->() const { return Object; }

  // LeaseUrlObject, kept on success.
  int Take(AVFormatContext* s, TObjectKind AKind, const char* AName)
  {
    TObjectLease lease;
    const int ret = LeaseUrlObject(s, AKind, AName, lease);
    if (ret >= 0) Keep(std::move(lease));
    return ret;
  }
  void Keep(TObjectLease&& ALease)
  {
    Lease = new TObjectLease(std::move(ALease));
    Object = Lease->As<T>();
  }
  // Lets go of the object; nothing when nothing is held.
  void End()
  {
    Object = nullptr;
    delete Lease;
    Lease = nullptr;
  }
};

// 0 when s has exactly one stream and it is of type AType. Otherwise logs
// "<muxer> muxer does not support more than one|any stream of type <type>."
// for the first stream too many or of another type, or "<muxer> muxer needs
// one <type> stream." when there is none, and answers AVERROR(EINVAL). The
// loaded libraries do not check this for a format outside themselves.
int CheckSingleStream(AVFormatContext* s, AVMediaType AType);

} // namespace Mediora
