// A HID interface opened through its raw HID node (/dev/hidrawN): every
// write() sends one output report, every read() returns one input report.
// Waits use poll() on the node and on an eventfd, so that Cancel() from
// another thread releases a waiting reader or writer at once. Writes run on
// a thread of their own (see report_writer.h): the node's write() waits for
// the USB transfer however the node was opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/report_writer.h"
#include "platform/platform.h"

namespace vx::lx {

class HidrawDevice final : public IDevice {
public:
    // Opens the node read/write, non-blocking and exclusively, and reads
    // the interface's report descriptor for the length of its output
    // reports (from the node, else from sysfs). Null (with `why` set) when
    // it cannot be opened.
    static std::shared_ptr<HidrawDevice> Open(const std::string& node, OpenFailure* why = nullptr);
    ~HidrawDevice() override;

    DeviceKind Kind() const override { return DeviceKind::Report; }
    // Waits for the next input report and hands it on with a report-ID byte
    // 0x00 in front (the interface has no numbered reports, so the node
    // leaves it out): a 32-byte report comes out as 33 bytes. 0 when none
    // came in time, on cancel, or when the device has gone.
    int Read(uint8_t* buffer, int count, int timeoutMs) override;
    // Sends buffer[0..count) -- report ID first -- in one write(); `count`
    // when the node took the whole report, else 0. A report longer than the
    // interface's output reports (OutputReportBytes) is refused before it
    // reaches the node, as the system's HID driver does on Windows: the
    // node would send it anyway, and the device would take its tail for
    // another report.
    int Write(const uint8_t* buffer, int count, int timeoutMs) override;
    bool GetLine(LineSettings&) override { return false; }
    bool SetLine(const LineSettings&) override { return false; }
    // rx: drops the input reports queued on the node; tx: nothing is queued
    // on the way out (a report is written whole or not at all; one given up
    // on may still be with the kernel, and the next waits for it).
    bool Purge(bool rx, bool tx) override;
    void Cancel() override;

    // Longest output report the interface takes, report ID included, as
    // its report descriptor declares it; 0 when the descriptor could not be
    // read or made sense of (or declares no output report): then no limit
    // applies, and the device decides.
    int OutputReportBytes() const { return m_outputReportBytes; }

    // Largest input report the node hands out (the kernel's HID buffer size).
    static constexpr int kMaxReport = 16384;

private:
    struct Node;
    HidrawDevice(std::shared_ptr<Node> node, int outputReportBytes);

    const std::shared_ptr<Node> m_node;
    const int m_outputReportBytes;
    ReportWriter m_writer;
};

}  // namespace vx::lx
