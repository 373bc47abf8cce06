// The floating-point control word, as the framework offers it.
//
// The word is the x87 control word (exception masks in bits 0-5, precision
// control in bits 8-9, rounding control in bits 10-11). Setting it also
// puts the same six exception masks into the SSE control register (MXCSR),
// where 64-bit code does most of its arithmetic, so masking or unmasking an
// exception acts on both units.
#pragma once

#include <cstdint>

namespace Mediora {

// The calling thread's x87 control word.
uint16_t Get8087CW();
// Loads NewCW on the calling thread (pending x87 exceptions are cleared
// first, MXCSR masks follow the word) and makes it the default word that
// every thread started by TThread loads before it runs.
void Set8087CW(uint16_t NewCW);
// The word TThread loads at the start of each thread: the word of the
// thread that initialised the pack until Set8087CW changes it.
uint16_t Default8087CW();
// Loads the default word on the calling thread (what TThread does).
void LoadDefault8087CW();

// The calling thread's MXCSR exception masks in the x87 order (bit 0
// invalid, 1 denormal, 2 zero divide, 3 overflow, 4 underflow, 5 precision).
uint16_t GetMXCSRMasks();

// For the layer's start-up: takes the calling thread's word as the default.
void InitDefault8087CW();

} // namespace Mediora
