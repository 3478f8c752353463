#include "transport/linux/hidraw_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "transport/clock_util.h"
#include "transport/linux/tty_device.h"

namespace vx::lx {

namespace {

// Milliseconds left until `deadlineMs` for poll(): -1 without a deadline,
// 0 once it has passed.
int LeftMs(int64_t deadlineMs) {
    if (deadlineMs < 0) return -1;
    const int64_t left = deadlineMs - MonotonicMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

std::shared_ptr<HidrawDevice> HidrawDevice::Open(const std::string& node, OpenFailure* why) {
    const int fd = OpenDeviceFd(node, why);
    if (fd < 0) return nullptr;
    const int cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        const int error = errno;
        ::close(fd);
        if (why) *why = {OpenError::Other, error};
        return nullptr;
    }
    return std::shared_ptr<HidrawDevice>(new HidrawDevice(fd, cancelFd));
}

HidrawDevice::~HidrawDevice() {
    ::close(m_fd);
    ::close(m_cancelFd);
}

HidrawDevice::Wait HidrawDevice::WaitFor(short events, int64_t deadlineMs) {
    for (;;) {
        if (m_cancelled.load()) return Wait::Cancelled;
        const int wait = LeftMs(deadlineMs);
        if (wait == 0) return Wait::TimedOut;
        pollfd fds[2] = {{m_fd, events, 0}, {m_cancelFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Wait::Gone;
        }
        if (fds[1].revents) return Wait::Cancelled;
        // Readiness first: what the node still holds can be taken; the
        // transfer itself then tells whether the device has gone.
        if (fds[0].revents & events) return Wait::Ready;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Wait::Gone;
    }
}

int HidrawDevice::GoneAfterWait(int64_t deadlineMs) {
    for (;;) {
        if (m_cancelled.load()) return 0;
        const int wait = LeftMs(deadlineMs);
        if (wait == 0) return 0;
        pollfd c{m_cancelFd, POLLIN, 0};
        const int rc = ::poll(&c, 1, wait);
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) return 0;
    }
}

int HidrawDevice::Read(uint8_t* buffer, int count, int timeoutMs) {
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
    if (m_gone.load()) return GoneAfterWait(deadline);
    // Byte 0 is the report ID that the node leaves out for a device without
    // numbered reports.
    std::array<uint8_t, kMaxReport + 1> report;
    report[0] = 0x00;
    while (!m_cancelled.load()) {
        const ssize_t n = ::read(m_fd, report.data() + 1, kMaxReport);
        if (n > 0) {
            const int length = static_cast<int>(n) + 1;
            if (buffer && count > 0) std::memcpy(buffer, report.data(), static_cast<size_t>(std::min(length, count)));
            return length;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // ENODEV, EIO: the interface has been removed.
            m_gone.store(true);
            return 0;
        }
        switch (WaitFor(POLLIN, deadline)) {
            case Wait::Ready:
                continue;
            case Wait::Gone:
                m_gone.store(true);
                return 0;
            case Wait::Cancelled:
            case Wait::TimedOut:
                return 0;
        }
    }
    return 0;
}

int HidrawDevice::Write(const uint8_t* buffer, int count, int timeoutMs) {
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
    if (!buffer || count <= 0) return 0;
    if (m_gone.load()) return GoneAfterWait(deadline);
    while (!m_cancelled.load()) {
        const ssize_t n = ::write(m_fd, buffer, static_cast<size_t>(count));
        if (n == count) return count;
        // A report goes whole or not at all; the rest of one cannot follow.
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno == ENODEV || errno == ENXIO) {
            m_gone.store(true);
            return 0;
        }
        // Any other refusal (a report the device does not take, a stalled
        // transfer) fails this write only.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        switch (WaitFor(POLLOUT, deadline)) {
            case Wait::Ready:
                continue;
            case Wait::Gone:
                m_gone.store(true);
                return 0;
            case Wait::Cancelled:
            case Wait::TimedOut:
                return 0;
        }
    }
    return 0;
}

bool HidrawDevice::Purge(bool rx, bool /*tx*/) {
    if (!rx) return true;
    std::array<uint8_t, kMaxReport> sink;
    // Bounded: a device that keeps sending must not hold the caller here.
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::read(m_fd, sink.data(), sink.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void HidrawDevice::Cancel() {
    m_cancelled.store(true);
    const uint64_t one = 1;
    const ssize_t rc = ::write(m_cancelFd, &one, sizeof one);
    (void)rc;
}

}  // namespace vx::lx
