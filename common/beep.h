#pragma once
// The speaker signal: a tone of `Tone` hertz for a fixed time measured on the interval timer.
// The terminals share the 100 ms one (beep.cpp); the sender carries its own of 300 ms.

#include <cstdint>

void Beep(uint16_t Tone);
