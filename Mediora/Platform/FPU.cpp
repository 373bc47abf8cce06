#include "Mediora/Platform/FPU.h"

#include <atomic>

namespace Mediora {

namespace {

// The x87 word and the MXCSR share the exception masks in the same order,
// at bits 0-5 and 7-12 respectively.
constexpr uint16_t kX87MaskBits = 0x3F;
constexpr unsigned kMXCSRMaskShift = 7;

std::atomic<uint16_t> GDefault8087CW{0x037F};

#if defined(__x86_64__) || defined(__i386__)

uint16_t ReadX87()
{
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void LoadX87(uint16_t cw)
{
  // A pending exception would trap on the next x87 instruction once its
  // mask is cleared, so drop pending ones first.
  asm volatile("fnclex\n\tfldcw %0" : : "m"(cw));
}

uint32_t ReadMXCSR()
{
  uint32_t csr;
  asm volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}

void LoadMXCSR(uint32_t csr) { asm volatile("ldmxcsr %0" : : "m"(csr)); }

#else

// No x87 unit: keep the word so that callers see what they set.
thread_local uint16_t tWord = 0x037F;
uint16_t ReadX87() { return tWord; }
void LoadX87(uint16_t cw) { tWord = cw; }
thread_local uint32_t tMXCSR = 0x1F80;
uint32_t ReadMXCSR() { return tMXCSR; }
void LoadMXCSR(uint32_t csr) { tMXCSR = csr; }

#endif

void LoadWord(uint16_t cw)
{
  LoadX87(cw);
  uint32_t csr = ReadMXCSR();
  csr &= ~(uint32_t(kX87MaskBits) << kMXCSRMaskShift);
  csr |= uint32_t(cw & kX87MaskBits) << kMXCSRMaskShift;
  LoadMXCSR(csr);
}

} // namespace

uint16_t Get8087CW() { return ReadX87(); }

void Set8087CW(uint16_t NewCW)
{
  GDefault8087CW.store(NewCW);
  LoadWord(NewCW);
}

uint16_t Default8087CW() { return GDefault8087CW.load(); }

void LoadDefault8087CW() { LoadWord(GDefault8087CW.load()); }

uint16_t GetMXCSRMasks() { return static_cast<uint16_t>((ReadMXCSR() >> kMXCSRMaskShift) & kX87MaskBits); }

void InitDefault8087CW() { GDefault8087CW.store(ReadX87()); }

} // namespace Mediora
