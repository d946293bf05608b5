/*
 * Keeps the budget as a single moment up to which reading is paid for: spending moves it ahead by
 * the bytes' time, and its distance behind `now` is what may be read.
 */
#include "platform/host/lines/read_budget.h"

#include <algorithm>

#include "platform/line_timing.h"

namespace pc::host {

ReadBudget::ReadBudget() { set_character_time(character_time(LineSettings{})); }

void ReadBudget::set_character_time(Nanos character_time)
{
    // The floor keeps later divisions by m_byte_time from dividing by zero.
    m_byte_time = std::max(Nanos{1}, character_time / rate_multiple);
}

// A budget left unused builds up to a burst, no more.
Nanos ReadBudget::paid_until(Nanos now) const
{
    return std::max(m_paid_until, now - m_byte_time * static_cast<long>(burst));
}

size_t ReadBudget::available(Nanos now) const
{
    const Nanos unpaid = now - paid_until(now);
    // After overspending the moment lies ahead of `now`, and a negative count would turn into a
    // huge size_t.
    return unpaid <= Nanos{0} ? 0 : static_cast<size_t>(unpaid / m_byte_time);
}

void ReadBudget::spend(size_t bytes, Nanos now)
{
    m_paid_until = paid_until(now) + m_byte_time * static_cast<long>(bytes);
}

size_t ReadBudget::step() const
{
    // At 1 ms per character a byte costs 250 µs, so 1000 bytes are cut to 512.
    return std::clamp<size_t>(static_cast<size_t>(wake_interval / m_byte_time), 1, burst / 2);
}

Nanos ReadBudget::available_at(size_t bytes, Nanos now) const
{
    return std::max(now, paid_until(now) + m_byte_time * static_cast<long>(std::min(bytes, burst)));
}

}  // namespace pc::host
