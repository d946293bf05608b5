#pragma once
// A host line on a descriptor that may go away (a USB adapter pulled, a pseudo-terminal whose
// master closed): a small receive queue filled in chunks, transmit bytes kept until the
// descriptor takes them (never dropped), and a lost line reported once, closed, reopened
// about every second, and reported again when it is back. The tty line builds on it.
//
// When a received byte is due. The UART takes a byte as due at its arrival or one character
// time after the previous one was due, whichever is later, so a look that came late catches up
// with the line; but never later than a wire could have brought it (not_after: the bytes a
// wire could have carried since the descriptor was last found drained), so a byte read late
// once leaves no lag behind it for the rest of a stream, while a burst faster than the wire
// keeps to the programmed rate. While bytes stream in, a tty line is not watched and is read
// once per several of them, as many as come within max_gather_hold (three at 4800 baud; a
// 1200-baud line is read at each byte), on the stream's own beat, at a deadline of the host's
// that the machine meets rather than passes within its lead (MachineClock::meet_host_time).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/host/lines/byte_queue.h"
#include "platform/host/process/report.h"
#include "platform/posix/fd.h"
#include "platform/posix/result.h"
#include "platform/serial_line.h"

namespace pc::host {

// Where a line's news goes ("COM1=/dev/ttyUSB0: line lost (...); retrying"): standard error
// in the machine, a record in tests.
using LineReporter = Reporter;

// The news of a host line that may go away, after its label.
std::string line_lost_news(const std::string &reason);
// The same for a line that is not tried again, and why.
std::string line_gone_news(const std::string &reason, const std::string &why_not_reopened);
inline constexpr const char *line_back_news = "line back";

// A descriptor found empty, or an output queue found full, is asked again after this.
inline constexpr Nanos line_recheck_interval = std::chrono::microseconds(100);
// Bytes the host may hold for the wire before the line takes another: about one.
inline constexpr size_t max_host_queue = 1;
// The time's worth of bytes a device's own output queue may hold beyond the one on the wire,
// so that the wire stays busy while the machine runs ahead of it (up to 16 ms) or wakes up
// late.
inline constexpr Nanos host_queue_time = std::chrono::milliseconds(24);
// While bytes stream in at the line's rate, the line is read once per several of them: as many
// as come within this much of the first, so that a stream's last byte waits for the read no
// longer than that. A line too slow for two is read at each byte.
inline constexpr Nanos max_gather_hold = std::chrono::milliseconds(5);
// A gathered read is made this long after the last byte of it is due (at most three quarters
// of a character time), so that a sender a little late is still found in time.
inline constexpr Nanos max_gather_margin = std::chrono::microseconds(1500);

class StreamLine : public SerialLine {
public:
    static constexpr Nanos retry_interval = std::chrono::seconds(1);
    // Bytes the descriptor did not take are offered again this often by an idle machine.
    static constexpr Nanos unsent_retry_interval = std::chrono::milliseconds(10);
    static constexpr size_t read_chunk = 256;
    static constexpr size_t write_chunk = 256;
    static constexpr size_t max_gathered = 256;  // gathered bytes beyond this hold the line

    bool can_transmit(Nanos now) override;
    void transmit(uint8_t byte, Nanos now) override;
    std::optional<uint8_t> receive(Nanos now) override;
    // Bytes read together at one look: the last arrived by then (or on a stream's beat, for a
    // planned read), and on a wire each one before it one character time earlier at the
    // latest, but none before the look that last found the descriptor drained. Bytes that a
    // wire could have carried since that look are due no later than those times (not_after).
    std::optional<ReceivedByte> receive_timed(Nanos now, Nanos character_time) override;
    WaitHint wait_hint(Nanos now) const override;

    // The bytes transmitted between two flush() calls go to the descriptor in one write.
    void gather_writes() override;
    void flush() override;
    void after_idle_wait(bool readable, Nanos now) override;

    bool line_up() const { return m_fd.valid(); }
    bool is_up(Nanos) override { return line_up(); }
    bool late_only_by_host() const override { return line_up(); }  // lost is not late
    void late_limit_passed(Nanos limit) override;

protected:
    StreamLine(Fd fd, std::string label, LineReporter reporter);

    int fd() const { return m_fd.get(); }
    // Brings a lost line back when an attempt is due; every entry that has a time calls it.
    void keep_up(Nanos now);
    // The line is gone: reported once, the descriptor closed, what waited to be sent dropped.
    void lose(const std::string &reason);
    // Hands what waits to be sent to the descriptor, as far as it takes it.
    void flush_unsent();
    bool has_unsent() const { return !m_unsent.empty(); }

    // One attempt to get the line again: its descriptor, or none for now.
    virtual Fd reopen(Nanos now) = 0;
    // Why a lost line is never tried again (its name may go to another line); none: it is
    // tried about every second.
    virtual std::optional<std::string> why_not_reopened() const { return std::nullopt; }
    // The line is there again: put its settings back. False: not usable after all.
    virtual bool on_back() { return true; }
    // The line is gone: its descriptor is closed right after this.
    virtual void on_lost() {}
    // Bytes the host still holds for the wire, when it can tell.
    virtual std::optional<int> unsent_bytes() = 0;
    // The programmed format: how many bytes the host's queue may hold (host_queue_time), and
    // how many received bytes are gathered per read while they stream in.
    void set_line_format(const LineSettings &settings);

private:
    void attempt_reopen(Nanos now);
    void fill_received(Nanos now);
    void found_drained(Nanos now);
    void time_chunk(ssize_t count, Nanos now);
    void gather_if_streaming(ssize_t count, Nanos now);
    bool host_queue_has_room(Nanos now);
    void ask_host_queue();
    bool within_queue_allowance() const;
    ssize_t write_bytes(const uint8_t *bytes, size_t count);
    ssize_t read_chunk_into(uint8_t *buffer);
    void report(const std::string &news) const;

    Fd m_fd;
    std::string m_label;
    LineReporter m_reporter;
    // A chunk read when the last one is all taken: never more than read_chunk.
    ByteQueue m_received{read_chunk};
    // What the UART transmitted and the descriptor has not taken. A UART asks can_transmit
    // first, which adds a byte only while the descriptor took all the rest and fewer than
    // max_gathered and one wait: the room reserved is all it needs.
    ByteQueue m_unsent{max_gathered + 1};
    bool m_gathering = false;
    bool m_refused = false;  // the descriptor did not take all of them at the last write
    Nanos m_last_seen{0};
    Nanos m_chunk_arrived_by{0};       // the last of the bytes in m_received had arrived by then
    Nanos m_chunk_not_before{0};       // and the descriptor's last drain before they were read
    size_t m_chunk_since_drained = 0;  // bytes read from that drain up to their last
    size_t m_since_drained = 0;        // bytes read since the descriptor was last found drained
    Nanos m_drained_at{0};             // a read last left nothing waiting in the descriptor then
    Nanos m_next_read{0};              // a wait that found the descriptor readable makes it now
    Nanos m_last_bytes_at{0};          // a read last found bytes then
    // Bytes stream in: the descriptor is not watched, and read at m_next_read, a margin after
    // the next m_gather_count of them are due.
    bool m_streaming = false;
    Nanos m_character_time{0};
    int m_gather_count = 0;  // none until the format is programmed
    Nanos m_gather_margin{0};
    Nanos m_next_queue_check{0};
    int m_queue_allowance = static_cast<int>(max_host_queue);
    int m_queued_at_most = 0;  // the host's queue as last asked, plus the bytes written since
    Nanos m_next_attempt{0};
};

}  // namespace pc::host
