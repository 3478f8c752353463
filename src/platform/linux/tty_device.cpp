#include "platform/linux/tty_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/clock_util.h"

namespace vx::lx {

namespace {

struct SpeedEntry {
    int baud;
    speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {1200, B1200},   {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

}  // namespace

bool BaudToSpeed(int baudRate, unsigned& speed) {
    for (const auto& e : kSpeeds) {
        if (e.baud == baudRate) {
            speed = e.speed;
            return true;
        }
    }
    return false;
}

int SpeedToBaud(unsigned speed) {
    for (const auto& e : kSpeeds) {
        if (e.speed == speed) return e.baud;
    }
    return 0;
}

OpenError OpenErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return OpenError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return OpenError::PermissionDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return OpenError::Busy;
        default:
            return OpenError::Other;
    }
}

int OpenDeviceFd(const std::string& path, OpenFailure* why) {
    auto fail = [why](OpenError kind, int error) {
        if (why) *why = {kind, error};
        errno = error;
        return -1;
    };
    // O_NONBLOCK also keeps a FIFO or a modem line from blocking the open.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return fail(OpenErrorFromErrno(error), error);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        // Only character devices (serial lines, hidraw) are devices here.
        ::close(fd);
        return fail(OpenError::NotADevice, ENODEV);
    }
    // A device serves one program at a time, as on other systems.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail(OpenError::Busy, EBUSY);
    }
    return fd;
}

CancellableFd OpenCancellableDevice(const std::string& path, OpenFailure* why) {
    const int fd = OpenDeviceFd(path, why);
    if (fd < 0) return {};
    const int cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        const int error = errno;
        ::close(fd);
        if (why) *why = {OpenError::Other, error};
        errno = error;
        return {};
    }
    return {fd, cancelFd};
}

std::shared_ptr<TtyDevice> TtyDevice::Open(const std::string& path, OpenFailure* why) {
    const CancellableFd device = OpenCancellableDevice(path, why);
    if (device.fd < 0) return nullptr;
    return std::shared_ptr<TtyDevice>(new TtyDevice(device.fd, device.cancelFd));
}

namespace {

// A second descriptor of the open line, blocking, for reads only (see
// TtyDevice::Read); -1 when there is none. Opened without waiting for the
// carrier (the line may not ignore it yet), then made blocking.
int OpenBlockingReader(int fd) {
    if (!isatty(fd)) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int reader = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return -1;
    const int flags = fcntl(reader, F_GETFL);
    if (flags < 0 || fcntl(reader, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(reader);
        return -1;
    }
    return reader;
}

// How long one blocking read waits at most (VTIME, in tenths of a second),
// and how much time must be left for one to be started.
constexpr int kBlockingReadTenths = 1;
constexpr int64_t kBlockingReadMinLeftMs = 150;
// A blocking read that comes back empty sooner than this did not wait: the
// line has hung up.
constexpr int64_t kHungUpReadMs = 50;

}  // namespace

TtyDevice::TtyDevice(int fd, int cancelFd) : m_fd(fd), m_cancelFd(cancelFd), m_reader(OpenBlockingReader(fd)) {
    // Only a terminal has settings to keep; a hidraw node fails both calls.
    m_haveSavedLine = tcgetattr(m_fd, &m_savedLine) == 0;
    int lines = 0;
    if (m_haveSavedLine && ioctl(m_fd, TIOCMGET, &lines) == 0) m_savedModemLines = lines;
}

TtyDevice::~TtyDevice() {
    RestoreLine();
    ::close(m_fd);
    ::close(m_cancelFd);
    if (m_reader >= 0) ::close(m_reader);
}

void TtyDevice::RestoreLine() {
    if (m_restoreSerialFlags) {
        // Only the flags go back: the rest is as the driver reports it now.
        serial_struct now{};
        if (ioctl(m_fd, TIOCGSERIAL, &now) == 0 && now.flags != m_savedSerialFlags) {
            now.flags = m_savedSerialFlags;
            ioctl(m_fd, TIOCSSERIAL, &now);
        }
    }
    if (!m_haveSavedLine) return;
    // Bytes still queued for output get a short, bounded time to leave at
    // the speed they were written for. What is left then is dropped: on a
    // wedged adapter it would never leave, and would hold up the close.
    int queued = 0;
    if (ioctl(m_fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        termios now{};
        const int baud = tcgetattr(m_fd, &now) == 0 ? SpeedToBaud(cfgetospeed(&now)) : 0;
        int64_t limitMs = 50;
        if (baud > 0) limitMs += static_cast<int64_t>(queued) * 10 * 1000 / baud;
        if (limitMs > 1000) limitMs = 1000;
        const int64_t deadline = MonotonicMs() + limitMs;
        while (ioctl(m_fd, TIOCOUTQ, &queued) == 0 && queued > 0 && MonotonicMs() < deadline) {
            timespec pause{0, 2 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        if (queued > 0) tcflush(m_fd, TCOFLUSH);
    }
    // At once: a drain (TCSADRAIN) could wait for ever on a wedged line, and
    // the output queue is empty by now anyway.
    while (tcsetattr(m_fd, TCSANOW, &m_savedLine) != 0 && errno == EINTR) {
    }
    if (m_savedModemLines >= 0) {
        int rts = TIOCM_RTS;
        ioctl(m_fd, (m_savedModemLines & TIOCM_RTS) ? TIOCMBIS : TIOCMBIC, &rts);
    }
}

void TtyDevice::WaitOut(int64_t deadlineMs) {
    if (deadlineMs < 0) return;
    for (;;) {
        if (m_cancelled.load()) return;
        const int64_t left = deadlineMs - MonotonicMs();
        if (left <= 0) return;
        pollfd c{m_cancelFd, POLLIN, 0};
        const int rc = ::poll(&c, 1, static_cast<int>(left));
        if (rc > 0 || (rc < 0 && errno != EINTR)) return;
    }
}

bool TtyDevice::WaitFor(short events, int64_t deadlineMs) {
    for (;;) {
        if (m_cancelled.load()) return false;
        int wait = -1;
        if (deadlineMs >= 0) {
            const int64_t left = deadlineMs - MonotonicMs();
            // A deadline that has passed still gets one look at the device.
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd fds[2] = {{m_fd, events, 0}, {m_cancelFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) return false;  // time-out
        if (fds[1].revents) return false;
        // Readiness first: bytes that came before a hang-up are still there
        // to be read; the transfer itself then meets the hang-up.
        if (fds[0].revents & events) return true;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Nothing more will come: let the time-out run as for a silent
            // line, without spinning.
            WaitOut(deadlineMs);
            return false;
        }
    }
}

int TtyDevice::Read(uint8_t* buffer, int count, int timeoutMs) {
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
    int done = 0;
    // With the line set up (VMIN 0, VTIME 1), a read on the blocking reader
    // waits in the system until a byte comes or a tenth of a second has
    // passed: one call for a reply instead of a wait and a read. Cancel()
    // makes it return at once (see there); at worst it returns in that
    // tenth. The last part of a time-out is waited out as below.
    while (done < count && !m_cancelled.load() && m_blockingReads.load()) {
        const int64_t start = MonotonicMs();
        if (deadline >= 0 && deadline - start < kBlockingReadMinLeftMs) break;
        const ssize_t n = ::read(m_reader, buffer + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0 && MonotonicMs() - start >= kHungUpReadMs) continue;  // a tenth without a byte
        // Hung up (see below).
        WaitOut(deadline);
        return done;
    }
    // Wait, then read: a reply is hardly ever there already when its read
    // begins, so a read first would nearly always come back empty.
    while (done < count && !m_cancelled.load()) {
        if (!WaitFor(POLLIN, deadline)) break;
        const ssize_t n = ::read(m_fd, buffer + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // End of file or EIO: the line has hung up (adapter pulled, the
        // other end of a pseudo-terminal closed) and reports itself readable
        // for ever. Wait out the time-out as on a silent line.
        if (n == 0 || errno == EIO) WaitOut(deadline);
        break;
    }
    return done;
}

int TtyDevice::Write(const uint8_t* buffer, int count, int timeoutMs) {
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
    int done = 0;
    while (done < count && !m_cancelled.load()) {
        ssize_t n = ::write(m_fd, buffer + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!WaitFor(POLLOUT, deadline)) break;
    }
    return done;
}

bool TtyDevice::GetLine(LineSettings& s) {
    termios tio{};
    if (tcgetattr(m_fd, &tio) != 0) return false;
    s.baudRate = SpeedToBaud(cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            s.dataBits = 5;
            break;
        case CS6:
            s.dataBits = 6;
            break;
        case CS7:
            s.dataBits = 7;
            break;
        default:
            s.dataBits = 8;
            break;
    }
    s.parity = (tio.c_cflag & PARENB) ? ((tio.c_cflag & PARODD) ? 'O' : 'E') : 'N';
    s.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    s.binary = !(tio.c_lflag & ICANON) && !(tio.c_oflag & OPOST) && !(tio.c_iflag & (ICRNL | INLCR | IGNCR));
    s.ctsFlow = s.dsrFlow = (tio.c_cflag & CRTSCTS) != 0;
    s.xonXoffOut = (tio.c_iflag & IXON) != 0;
    s.xonXoffIn = (tio.c_iflag & IXOFF) != 0;
    int lines = 0;
    s.rtsOn = ioctl(m_fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_RTS);
    return true;
}

bool TtyDevice::SetLine(const LineSettings& s) {
    speed_t speed = 0;
    if (!BaudToSpeed(s.baudRate, speed)) return false;
    termios tio{};
    if (tcgetattr(m_fd, &tio) != 0) return false;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CREAD | CLOCAL;
    switch (s.dataBits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        default:
            tio.c_cflag |= CS8;
            break;
    }
    if (s.parity != 'N') tio.c_cflag |= PARENB | (s.parity == 'O' ? PARODD : 0);
    if (s.stopBits == 2) tio.c_cflag |= CSTOPB;
    // One flag carries both hardware handshakes here.
    if (s.ctsFlow || s.dsrFlow) tio.c_cflag |= CRTSCTS;
    if (s.binary) {
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (s.xonXoffOut) tio.c_iflag |= IXON;
    if (s.xonXoffIn) tio.c_iflag |= IXOFF;
    // Reads on the descriptor of the device never wait (non-blocking);
    // those of the blocking reader wait a tenth of a second at most.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = m_reader >= 0 ? kBlockingReadTenths : 0;
    // At once: waiting for the output to drain could hang on a wedged
    // adapter; the dialogue pauses before every speed change instead.
    if (tcsetattr(m_fd, TCSANOW, &tio) != 0) return false;
    termios check{};
    if (tcgetattr(m_fd, &check) != 0 || cfgetospeed(&check) != speed) return false;
    // A pseudo-terminal has no modem lines; it refuses this and that is fine.
    int rts = TIOCM_RTS;
    ioctl(m_fd, s.rtsOn ? TIOCMBIS : TIOCMBIC, &rts);
    if (m_reader >= 0) m_blockingReads.store(true);
    return true;
}

bool TtyDevice::Purge(bool rx, bool tx) {
    if (!rx && !tx) return true;
    if (!tx) {
        // Before every frame, and hardly ever is anything there: a look at
        // what is waiting costs less than a flush of the line's buffers.
        int waiting = 0;
        if (ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting == 0) return true;
    }
    return tcflush(m_fd, rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) == 0;
}

bool TtyDevice::RequestLowLatency() {
    // A pseudo-terminal and a driver without the call refuse it (ENOTTY,
    // EINVAL); a driver may also refuse the change (EPERM). Either way the
    // line is used as it is.
    serial_struct info{};
    if (ioctl(m_fd, TIOCGSERIAL, &info) != 0) return false;
    if (info.flags & ASYNC_LOW_LATENCY) return true;
    const int before = info.flags;
    info.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(m_fd, TIOCSSERIAL, &info) != 0) return false;
    if (!m_restoreSerialFlags) {
        m_restoreSerialFlags = true;
        m_savedSerialFlags = before;
    }
    return true;
}

void TtyDevice::Cancel() {
    m_cancelled.store(true);
    uint64_t one = 1;
    ssize_t rc = ::write(m_cancelFd, &one, sizeof one);
    (void)rc;
    if (m_reader >= 0) {
        // A blocked read looks at the non-blocking flag each time it is
        // woken, and any change of the line's settings wakes it: setting
        // them again as they are ends it at once.
        const int flags = fcntl(m_reader, F_GETFL);
        if (flags >= 0) fcntl(m_reader, F_SETFL, flags | O_NONBLOCK);
        termios now{};
        if (tcgetattr(m_fd, &now) == 0) tcsetattr(m_fd, TCSANOW, &now);
    }
}

}  // namespace vx::lx
