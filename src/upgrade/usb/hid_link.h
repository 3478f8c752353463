// The HID link of a job: output reports of the short or the long size,
// input reports, the report-size probe's write, over the cradle's HID
// interface. Every write and read is bounded; the waits of the exchange
// (a step's time in all, the cradle's return) are the upgrader's.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "transport/comm_port.h"
#include "upgrade/device_family.h"

namespace vx {

class HidLink {
public:
    HidLink(CCommPort& port, IPlatform& platform) : m_port(port), m_platform(platform) {}
    HidLink(const HidLink&) = delete;
    HidLink& operator=(const HidLink&) = delete;

    static constexpr int kInputReportSize = kVx7k30.sizes.inputReport;

    CCommPort& Port() { return m_port; }
    bool IsOpen() const { return m_port.IsValid(); }
    // The bound on one report write: the job's step time-out. Set before a
    // job's worker starts.
    void SetWriteLimitMs(uint32_t ms) { m_writeLimitMs = ms; }

    // One command report (`shortReports`: of the short size); true when all
    // of it went out within the write bound.
    bool WriteCommand(uint8_t cmd, bool shortReports);
    // The report-size probe: a long command report, given the probe's time
    // to go out. A cradle that takes only short reports may refuse it or let
    // it hang: the reply alone decides.
    void ProbeLong(uint8_t cmd);
    bool WriteLength(uint32_t count, bool shortReports);
    // One data report: the short size carries kVx7k30.sizes.shortReportData
    // bytes behind its command, the long size longReportData and none.
    bool WriteData(const uint8_t* data, bool shortReports);

    // An input report within `timeoutMs`: the bytes that came (0 or less
    // when none, or the port is closed).
    int ReadReport(uint8_t* buffer, int timeoutMs);
    // Whether `n` bytes read into `buffer` are a valid input report.
    static bool IsReport(const uint8_t* buffer, int n) {
        return n == kInputReportSize && buffer[0] == kVx7k30.usbBytes.reportId;
    }
    // Throws away the input reports that have come and not been read.
    void DropQueued() { m_port.Purge(true, false); }
    // At least 1 ms on the high-resolution counter, sleeping rather than
    // spinning: a job must not cost a whole processor.
    void DelayOneMillisecond() { m_platform.PauseUs(1000); }

private:
    // Writes one output report within the write bound; true when all of it
    // went out.
    bool WriteReport(const uint8_t* report, int length);

    CCommPort& m_port;
    IPlatform& m_platform;
    uint32_t m_writeLimitMs = kVx7k30.waits.usbStep;
};

}  // namespace vx
