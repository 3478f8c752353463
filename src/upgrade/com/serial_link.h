// The serial link of a job: single bytes, frames and the line speed over the
// COM port. Every read is bounded; what waits for the job's reply time-out,
// logs and notes failures is the dialogue's (the upgrader's), not the link's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "transport/comm_port.h"
#include "upgrade/job_control.h"

namespace vx {

class SerialLink {
public:
    SerialLink(CCommPort& port, IPlatform& platform, IJobControl& job)
        : m_port(port), m_platform(platform), m_job(job) {}
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    CCommPort& Port() { return m_port; }
    bool IsOpen() const { return m_port.IsValid(); }
    std::string PortName() const { return m_port.GetPortName(); }

    // 1 when the byte went out.
    int SendByte(uint8_t b);
    // What went out of `count` bytes.
    int Write(const uint8_t* bytes, int count) { return m_port.Write(bytes, count); }
    // Writes a secret (a handshake word): a trace of the job sees its length
    // only.
    int WriteSecret(const uint8_t* bytes, int count) {
        m_port.HideFromTap(true);
        const int n = m_port.Write(bytes, count);
        m_port.HideFromTap(false);
        return n;
    }
    // A read with the port's own time-out for `count` bytes.
    int Read(uint8_t* buffer, int count) { return m_port.Read(buffer, count); }
    int ReadWithin(uint8_t* buffer, int count, int timeoutMs) { return m_port.ReadWithin(buffer, count, timeoutMs); }
    // Throws away what has been received and not read yet: nothing that came
    // before a command was sent may count as its answer.
    void DropStaleInput() { m_port.Purge(true, false); }

    // One read attempt of one byte, of at most the port's read time-out for
    // one byte and at most `limitMs`; 1 when a byte came. One that ends at
    // once without a byte (the port is gone) is followed by a short pause,
    // so that the waits around it pass in time, not in a busy loop.
    int ReadAttempt(uint8_t& b, uint32_t limitMs);
    // A byte within `limitMs`; 0 when none came or the job is being stopped.
    int ReadByteWithin(uint8_t& b, uint32_t limitMs);

    // Sets the port to `baudRate` (the speed the device now runs at); false
    // when the port cannot run at it.
    bool FollowSpeed(int baudRate);

private:
    CCommPort& m_port;
    IPlatform& m_platform;
    IJobControl& m_job;
};

}  // namespace vx
