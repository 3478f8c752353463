#include "platform/linux/hidraw_device.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock_util.h"
#include "platform/hid_report_descriptor.h"
#include "platform/linux/tty_device.h"
#include "platform/linux/udev_devices.h"

namespace vx::lx {

namespace {

// Milliseconds left until `deadlineMs` for poll(): -1 without a deadline,
// 0 once it has passed.
int LeftMs(int64_t deadlineMs) {
    if (deadlineMs < 0) return -1;
    const int64_t left = deadlineMs - MonotonicMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// The report descriptor, asked of the node itself. Empty when the node
// does not answer (or gives one longer than is taken).
std::vector<uint8_t> DescriptorFromNode(int fd) {
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size <= 0 ||
        static_cast<size_t>(size) > std::min<size_t>(kMaxReportDescriptorBytes, HID_MAX_DESCRIPTOR_SIZE)) {
        return {};
    }
    auto raw = std::make_unique<hidraw_report_descriptor>();
    raw->size = static_cast<__u32>(size);
    if (::ioctl(fd, HIDIOCGRDESC, raw.get()) != 0) return {};
    return std::vector<uint8_t>(raw->value, raw->value + size);
}

// The report descriptor from its sysfs file. Empty when there is none to
// read (or it is longer than is taken).
std::vector<uint8_t> DescriptorFromFile(const std::string& path) {
    if (path.empty()) return {};
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return {};
    // One byte more than is taken, to tell a descriptor that is too long.
    std::vector<uint8_t> descriptor(kMaxReportDescriptorBytes + 1);
    size_t got = 0;
    while (got < descriptor.size()) {
        const ssize_t n = ::read(file, descriptor.data() + got, descriptor.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(file);
    descriptor.resize(got > kMaxReportDescriptorBytes ? 0 : got);
    return descriptor;
}

}  // namespace

// The open node and what every transfer on it shares. The writer's thread
// holds it too, and may do so a while after the device has been destroyed
// (a write held in the kernel): the node is closed when both let go.
struct HidrawDevice::Node {
    Node(int f, int c) : fd(f), cancelFd(c) {}
    ~Node() {
        ::close(fd);
        ::close(cancelFd);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    enum class Wait { Ready, Cancelled, TimedOut, Gone };
    Wait WaitFor(short events, int64_t deadlineMs);
    // A device that has gone answers nothing ever again: the first transfer
    // that finds it gone ends at once, every later one waits out its time-out
    // (or a cancel), so that a caller retrying in a loop does not spin.
    int GoneAfterWait(int64_t deadlineMs);
    // One output report in one write(); on the writer's thread.
    int Send(const uint8_t* buffer, int count, int64_t deadlineMs);

    const int fd;
    const int cancelFd;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> gone{false};
};

std::shared_ptr<HidrawDevice> HidrawDevice::Open(const std::string& node, OpenFailure* why) {
    const CancellableFd device = OpenCancellableDevice(node, why);
    if (device.fd < 0) return nullptr;
    auto shared = std::make_shared<Node>(device.fd, device.cancelFd);
    // Without a descriptor that makes sense no limit applies: a cradle that
    // works is never refused for a descriptor that could not be read.
    std::vector<uint8_t> descriptor = DescriptorFromNode(device.fd);
    if (descriptor.empty()) descriptor = DescriptorFromFile(ReportDescriptorFile(node));
    const int outputBytes = vx::OutputReportBytes(descriptor.data(), descriptor.size()).value_or(0);
    return std::shared_ptr<HidrawDevice>(new HidrawDevice(std::move(shared), outputBytes));
}

HidrawDevice::HidrawDevice(std::shared_ptr<Node> node, int outputReportBytes)
    : m_node(std::move(node)),
      m_outputReportBytes(outputReportBytes),
      m_writer([node = m_node](const uint8_t* buffer, int count, int64_t deadlineMs) {
          return node->Send(buffer, count, deadlineMs);
      }) {}

HidrawDevice::~HidrawDevice() {
    // A report still on the writer's thread waits no longer for the node to
    // take it; one held in the kernel ends there, and the node is closed
    // after it.
    Cancel();
}

HidrawDevice::Node::Wait HidrawDevice::Node::WaitFor(short events, int64_t deadlineMs) {
    for (;;) {
        if (cancelled.load()) return Wait::Cancelled;
        const int wait = LeftMs(deadlineMs);
        if (wait == 0) return Wait::TimedOut;
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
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

int HidrawDevice::Node::GoneAfterWait(int64_t deadlineMs) {
    for (;;) {
        if (cancelled.load()) return 0;
        const int wait = LeftMs(deadlineMs);
        if (wait == 0) return 0;
        pollfd c{cancelFd, POLLIN, 0};
        const int rc = ::poll(&c, 1, wait);
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) return 0;
    }
}

int HidrawDevice::Read(uint8_t* buffer, int count, int timeoutMs) {
    Node& node = *m_node;
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
    if (node.gone.load()) return node.GoneAfterWait(deadline);
    // Byte 0 is the report ID that the node leaves out for a device without
    // numbered reports.
    std::array<uint8_t, kMaxReport + 1> report;
    report[0] = 0x00;
    while (!node.cancelled.load()) {
        const ssize_t n = ::read(node.fd, report.data() + 1, kMaxReport);
        if (n > 0) {
            const int length = static_cast<int>(n) + 1;
            if (buffer && count > 0) std::memcpy(buffer, report.data(), static_cast<size_t>(std::min(length, count)));
            return length;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // ENODEV, EIO: the interface has been removed.
            node.gone.store(true);
            return 0;
        }
        switch (node.WaitFor(POLLIN, deadline)) {
            case Node::Wait::Ready:
                continue;
            case Node::Wait::Gone:
                node.gone.store(true);
                return 0;
            case Node::Wait::Cancelled:
            case Node::Wait::TimedOut:
                return 0;
        }
    }
    return 0;
}

int HidrawDevice::Write(const uint8_t* buffer, int count, int timeoutMs) {
    if (!buffer || count <= 0) return 0;
    // Refused before anything else, as the HID driver does elsewhere: the
    // node would split it into transfers the device takes apart.
    if (m_outputReportBytes > 0 && count > m_outputReportBytes) return 0;
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
    return m_writer.Write(buffer, count, deadline);
}

int HidrawDevice::Node::Send(const uint8_t* buffer, int count, int64_t deadlineMs) {
    if (gone.load()) return GoneAfterWait(deadlineMs);
    for (bool first = true; !cancelled.load(); first = false) {
        // Nothing goes out once the caller has stopped waiting for it.
        if (!first && LeftMs(deadlineMs) == 0) return 0;
        const ssize_t n = ::write(fd, buffer, static_cast<size_t>(count));
        if (n == count) return count;
        // A report goes whole or not at all; the rest of one cannot follow.
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno == ENODEV || errno == ENXIO) {
            gone.store(true);
            return 0;
        }
        // Any other refusal (a report the device does not take, a stalled
        // transfer) fails this write only.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        switch (WaitFor(POLLOUT, deadlineMs)) {
            case Wait::Ready:
                continue;
            case Wait::Gone:
                gone.store(true);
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
        const ssize_t n = ::read(m_node->fd, sink.data(), sink.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void HidrawDevice::Cancel() {
    m_node->cancelled.store(true);
    const uint64_t one = 1;
    const ssize_t rc = ::write(m_node->cancelFd, &one, sizeof one);
    (void)rc;
    m_writer.Cancel();
}

}  // namespace vx::lx
