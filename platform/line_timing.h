#pragma once
// Rate and character time of a programmed line format: the one place that turns a divisor
// into bits per second and a format into the time one character takes on the wire.

#include <cstdint>

#include "platform/clock.h"
#include "platform/serial_line.h"

namespace pc {

inline constexpr uint32_t uart_clock_rate = 115200;  // the rate at divisor 1 (1.8432 MHz / 16)

// The divisor the UART counts with: a divisor of 0 acts as 65536.
uint32_t effective_divisor(uint16_t divisor);
// 115200 / divisor, to the nearest bit per second.
uint32_t baud_rate(uint16_t divisor);
// Start, data, parity and stop bits (one and a half for a 5-bit word with two) at the rate.
Nanos character_time(const LineSettings &settings);

}  // namespace pc
