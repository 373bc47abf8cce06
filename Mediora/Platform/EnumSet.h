// Sets over an enumeration of at most 64 values, iterated in ordinal order.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace Mediora {

// Stores a set as one 64-bit word in which the value with ordinal n owns bit n, so union,
// intersection and difference are single bitwise operations. Ordinals must lie in 0 to 63, because
// Bit shifts by the ordinal unchecked. Iteration walks a copy of the word, so changing the set
// inside a loop does not affect that loop.
template <typename E>
class EnumSet {
public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> items)
  {
    for (E e : items) FBits |= Bit(e);
  }
  // Takes the word as it is: a bit that matches no enumerator stays in the set, counts in Count
  // and comes out of the iteration.
  static constexpr EnumSet FromBits(uint64_t bits) { EnumSet s; s.FBits = bits; return s; }
  constexpr uint64_t Bits() const { return FBits; }

  constexpr bool Contains(E e) const { return (FBits & Bit(e)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr EnumSet& Include(E e) { FBits |= Bit(e); return *this; }
  constexpr EnumSet& Exclude(E e) { FBits &= ~Bit(e); return *this; }
  constexpr int Count() const { return __builtin_popcountll(FBits); }

  constexpr EnumSet operator|(EnumSet o) const { return FromBits(FBits | o.FBits); }
  constexpr EnumSet operator&(EnumSet o) const { return FromBits(FBits & o.FBits); }
  constexpr EnumSet operator-(EnumSet o) const { return FromBits(FBits & ~o.FBits); }
  constexpr EnumSet operator+(E e) const { return FromBits(FBits | Bit(e)); }
  constexpr EnumSet operator-(E e) const { return FromBits(FBits & ~Bit(e)); }
  constexpr EnumSet& operator|=(EnumSet o) { FBits |= o.FBits; return *this; }
  constexpr EnumSet& operator-=(EnumSet o) { FBits &= ~o.FBits; return *this; }
  constexpr EnumSet& operator+=(E e) { return Include(e); }
  constexpr EnumSet& operator-=(E e) { return Exclude(e); }
  constexpr bool operator==(const EnumSet&) const = default;

  class iterator {
  public:
    constexpr iterator(uint64_t rest) : FRest(rest) {}
    constexpr E operator*() const { return static_cast<E>(__builtin_ctzll(FRest)); }
    // Subtracting one flips the lowest set bit and the zeros below it, so the AND removes just
    // that bit: 0b10100 gives ordinal 2, becomes 0b10000, gives 4, then reaches 0, which is end().
    constexpr iterator& operator++() { FRest &= FRest - 1; return *this; }
    constexpr bool operator!=(const iterator& o) const { return FRest != o.FRest; }
  private:
    uint64_t FRest;
  };
  constexpr iterator begin() const { return iterator(FBits); }
  constexpr iterator end() const { return iterator(0); }

private:
  static constexpr uint64_t Bit(E e) { return uint64_t(1) << static_cast<unsigned>(e); }
  uint64_t FBits = 0;
};

} // namespace Mediora
