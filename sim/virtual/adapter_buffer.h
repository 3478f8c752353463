// The receive side of a USB serial adapter (an FTDI chip and its kind): what
// comes off the wire waits in the chip and goes to the host in one USB packet
// when 62 bytes are waiting, or when the latency timer has run out since the
// first of them. The simulated lines put every byte the device sends through
// one of these to learn when the host gets it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::virt {

// Payload of one USB packet of such an adapter (64 bytes less 2 of status).
inline constexpr size_t kAdapterPacketBytes = 62;

// Times are in whatever unit the caller counts in (microseconds,
// nanoseconds), the timer in the same unit.
class AdapterBuffer {
public:
    // The latency timer; 0: no adapter, a byte reaches the host as it comes
    // off the wire. A packet already begun keeps the time it began with.
    void SetTimer(uint64_t timer) { m_timer = timer; }
    uint64_t Timer() const { return m_timer; }

    // A byte came off the wire into the adapter at `at` (never before the
    // byte before it). Returns the instant the host gets it. When the byte
    // fills a packet, the `held` bytes before it in that packet (given to
    // the caller earlier, with a later instant) go with it: their instant
    // becomes the returned one too.
    uint64_t Arrive(uint64_t at, size_t& held) {
        held = 0;
        if (m_timer == 0) return at;
        if (m_waiting == 0 || at > m_deadline) {
            m_waiting = 0;
            m_deadline = at + m_timer;
        }
        if (++m_waiting == kAdapterPacketBytes) {
            held = m_waiting - 1;
            m_waiting = 0;
            return at;
        }
        return m_deadline;
    }

    // Nothing waits in the adapter any more (the line was opened afresh).
    void Clear() { m_waiting = 0; }

private:
    uint64_t m_timer = 0;
    uint64_t m_deadline = 0;  // when the packet begun goes out by the timer
    size_t m_waiting = 0;     // bytes in the packet begun
};

}  // namespace vx::virt
