/*
 * Sends and reads single bytes on the job's serial port and switches its speed. ReadByteWithin
 * repeats ReadAttempt until a byte comes, the time runs out or the job is stopped.
 */
#include "upgrade/com/serial_link.h"

#include <algorithm>

namespace vx {

int SerialLink::SendByte(uint8_t b) {
    if (!m_port.IsValid()) return 0;
    return m_port.Write(&b, 1) == 1 ? 1 : 0;
}

int SerialLink::ReadAttempt(uint8_t& b, uint32_t limitMs) {
    const uint32_t start = m_platform.TickMs();
    const int wait = static_cast<int>(std::min<uint32_t>(limitMs, CCommPort::ReadTimeoutMs(1)));
    if (m_port.IsValid() && m_port.ReadWithin(&b, 1, wait) == 1) return 1;
    const uint32_t spent = m_platform.TickMs() - start;
    // With 250 ms left and a failed read after 3 ms, this pauses 100 ms; with 40 left, 37.
    if (spent < 10 && limitMs > spent) m_job.PauseMs(std::min<uint32_t>(100, limitMs - spent));
    return 0;
}

int SerialLink::ReadByteWithin(uint8_t& b, uint32_t limitMs) {
    const uint32_t start = m_platform.TickMs();
    for (;;) {
        if (m_job.Stopping()) return 0;
        uint8_t got = 0;
        const int n = ReadAttempt(got, CCommPort::ReadTimeoutMs(1));
        // Checked before the result, so a byte that came too late is dropped.
        if (m_platform.TickMs() - start > limitMs) return 0;
        if (n == 1) {
            b = got;
            return 1;
        }
    }
}

bool SerialLink::FollowSpeed(int baudRate) {
    m_port.SetBaudRate(baudRate);
    return m_port.ApplyBaudRate(baudRate) != 0;
}

}  // namespace vx
