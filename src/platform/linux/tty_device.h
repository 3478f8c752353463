// A device opened through POSIX file descriptors: serial lines (termios) and
// hidraw interfaces. Waits use poll() on the device and on an eventfd, so that
// Cancel() from another thread releases a waiting reader or writer at once;
// a serial line that is set up is read through a second, blocking descriptor
// instead (see Read), which Cancel() releases as well.
//
// A serial line is handed back as it was found: the line settings and the RTS
// line read at open, and the driver's flags when low latency was asked for,
// are put back when the device is destroyed, that is when its last user lets
// go of it (not at Cancel(), while a transfer may still be under way on
// another thread).
#pragma once

#include <termios.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace vx::lx {

class TtyDevice final : public IDevice {
public:
    // Opens `path` read/write, non-blocking, without becoming the controlling
    // terminal. Returns null (errno and `why` set) when it cannot be opened.
    static std::shared_ptr<TtyDevice> Open(const std::string& path, OpenFailure* why = nullptr);
    ~TtyDevice() override;

    int Read(uint8_t* buffer, int count, int timeoutMs) override;
    int Write(const uint8_t* buffer, int count, int timeoutMs) override;
    bool GetLine(LineSettings& settings) override;
    bool SetLine(const LineSettings& settings) override;
    bool Purge(bool rx, bool tx) override;
    // TIOCSSERIAL with ASYNC_LOW_LATENCY (a flag any user may set).
    bool RequestLowLatency() override;
    void Cancel() override;

    int fd() const { return m_fd; }

private:
    TtyDevice(int fd, int cancelFd);
    // Waits for `events` on the device; false on cancel, time-out or error.
    // A line that has hung up with nothing left to give waits out the
    // deadline (as a silent line would) and then returns false.
    bool WaitFor(short events, int64_t deadlineMs);
    // Sleeps until the deadline (none: returns at once) or a cancel.
    void WaitOut(int64_t deadlineMs);
    void RestoreLine();

    const int m_fd;
    const int m_cancelFd;
    // A blocking descriptor of the same line for reads, -1 if none; used
    // once SetLine has given reads their limit (m_blockingReads).
    const int m_reader;
    std::atomic<bool> m_blockingReads{false};
    std::atomic<bool> m_cancelled{false};
    // The line as it was found at open; only for a terminal.
    bool m_haveSavedLine = false;
    termios m_savedLine{};
    int m_savedModemLines = -1;  // TIOCM_* bits at open; < 0: no modem lines
    // The driver's flags (serial_struct) before low latency was set; only
    // when this device set it.
    bool m_restoreSerialFlags = false;
    int m_savedSerialFlags = 0;
};

// Opens a character device read/write, non-blocking and exclusively (flock).
// Returns the descriptor, or -1 with errno and `why` set.
int OpenDeviceFd(const std::string& path, OpenFailure* why);

// An open device and the event (an eventfd) that ends its waits: a transfer
// polls both, and Cancel() writes to the event.
struct CancellableFd {
    int fd = -1;
    int cancelFd = -1;
};
// OpenDeviceFd and a cancel event for it (non-blocking, closed on exec).
// Both -1 on failure, with errno and `why` set.
CancellableFd OpenCancellableDevice(const std::string& path, OpenFailure* why);
OpenError OpenErrorFromErrno(int error);

// Speed constant for a baud rate; false when the system has none for it.
bool BaudToSpeed(int baudRate, unsigned& speed);
int SpeedToBaud(unsigned speed);

}  // namespace vx::lx
