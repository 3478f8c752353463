// A HID interface opened through its raw HID node (/dev/hidrawN): every
// write() sends one output report, every read() returns one input report.
// Waits use poll() on the node and on an eventfd, so that Cancel() from
// another thread releases a waiting reader or writer at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "transport/platform.h"

namespace vx::lx {

class HidrawDevice final : public IDevice {
public:
    // Opens the node read/write, non-blocking and exclusively. Null (with
    // `why` set) when it cannot be opened.
    static std::shared_ptr<HidrawDevice> Open(const std::string& node, OpenFailure* why = nullptr);
    ~HidrawDevice() override;

    DeviceKind Kind() const override { return DeviceKind::Report; }
    // Waits for the next input report and hands it on with a report-ID byte
    // 0x00 in front (the interface has no numbered reports, so the node
    // leaves it out): a 32-byte report comes out as 33 bytes. 0 when none
    // came in time, on cancel, or when the device has gone.
    int Read(uint8_t* buffer, int count, int timeoutMs) override;
    // Sends buffer[0..count) -- report ID first -- in one write(); `count`
    // when the node took the whole report, else 0.
    int Write(const uint8_t* buffer, int count, int timeoutMs) override;
    bool GetLine(LineSettings&) override { return false; }
    bool SetLine(const LineSettings&) override { return false; }
    // rx: drops the input reports queued on the node; tx: nothing is queued
    // on the way out (a write either took the whole report or failed).
    bool Purge(bool rx, bool tx) override;
    void Cancel() override;

    // Largest input report the node hands out (the kernel's HID buffer size).
    static constexpr int kMaxReport = 16384;

private:
    HidrawDevice(int fd, int cancelFd) : m_fd(fd), m_cancelFd(cancelFd) {}
    enum class Wait { Ready, Cancelled, TimedOut, Gone };
    Wait WaitFor(short events, int64_t deadlineMs);
    // A device that has gone answers nothing ever again: the first transfer
    // that finds it gone ends at once, every later one waits out its time-out
    // (or a cancel), so that a caller retrying in a loop does not spin.
    int GoneAfterWait(int64_t deadlineMs);

    const int m_fd;
    const int m_cancelFd;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_gone{false};
};

}  // namespace vx::lx
