#include "platform/line_timing.h"

namespace pc {

uint32_t effective_divisor(uint16_t divisor) { return divisor == 0 ? 65536 : divisor; }

uint32_t baud_rate(uint16_t divisor)
{
    const uint32_t effective = effective_divisor(divisor);
    return (uart_clock_rate + effective / 2) / effective;
}

Nanos character_time(const LineSettings &settings)
{
    constexpr int64_t nanos_per_second = 1'000'000'000;
    const bool parity_bit = settings.parity != Parity::none;
    // In half bits, for the one and a half stop bits of a 5-bit word.
    int64_t half_bits = 2 * (1 + settings.data_bits + (parity_bit ? 1 : 0));
    if (settings.stop_bits == 1)
        half_bits += 2;
    else
        half_bits += settings.data_bits == 5 ? 3 : 4;
    return Nanos{half_bits * effective_divisor(settings.divisor) * nanos_per_second /
                 (2 * int64_t{uart_clock_rate})};
}

}  // namespace pc
