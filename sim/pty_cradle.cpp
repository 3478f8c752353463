#include "sim/pty_cradle.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "transport/linux/tty_device.h"

namespace vx::sim {

namespace {

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The device's side of the terminal. The host's line speed is what it set on
// its side of the terminal; bytes the device sends at another speed arrive
// garbled, as on a line.
class PtyLink final : public virt::DeviceLink {
public:
    explicit PtyLink(int master) : m_master(master) {}
    uint64_t NowUs() const override { return m_now; }
    int HostBaud() const override {
        termios tio{};
        if (tcgetattr(m_master, &tio) != 0) return 0;
        return lx::SpeedToBaud(cfgetospeed(&tio));
    }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        const bool garbled = deviceBaud != HostBaud();
        uint64_t t = m_now + delayUs;
        if (!m_out.empty() && m_out.back().atUs > t) t = m_out.back().atUs;
        for (size_t i = 0; i < count; ++i) m_out.push_back({t, garbled ? virt::GarbleByte(data[i]) : data[i]});
    }
    void SetNow(uint64_t now) { m_now = now; }
    // Writes what is due; returns the instant of the next byte (0: none).
    uint64_t Flush() {
        uint8_t buf[512];
        size_t n = 0;
        while (!m_out.empty() && m_out.front().atUs <= MonotonicUs() && n < sizeof buf) {
            buf[n++] = m_out.front().value;
            m_out.pop_front();
        }
        size_t off = 0;
        while (off < n) {
            const ssize_t w = ::write(m_master, buf + off, n - off);
            if (w > 0) {
                off += static_cast<size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 10);
            } else if (w < 0 && errno != EINTR) {
                break;  // nobody on the other side: lost, as on a line
            }
        }
        return m_out.empty() ? 0 : m_out.front().atUs;
    }

private:
    struct Pending {
        uint64_t atUs;
        uint8_t value;
    };
    int m_master;
    uint64_t m_now = 0;
    std::deque<Pending> m_out;
};

}  // namespace

PtyCradle::PtyCradle(SimOptions options) : m_model(std::make_unique<CradleModel>(std::move(options))) {}

PtyCradle::~PtyCradle() {
    Stop();
}

bool PtyCradle::Start(std::string* error) {
    if (m_master >= 0) return true;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        if (error) *error = std::string("pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return false;
    }
    // Raw at 9600 baud until the host sets the line up itself.
    termios tio{};
    if (::tcgetattr(master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        ::tcsetattr(master, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    m_master = master;
    m_slave = name;
    m_stop.store(false);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void PtyCradle::Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
}

void PtyCradle::Run() {
    PtyLink link(m_master);
    bool hostWasThere = false;
    while (!m_stop.load()) {
        const uint64_t next = link.Flush();
        int wait = 100;
        if (next) {
            const uint64_t now = MonotonicUs();
            wait = next > now ? static_cast<int>((next - now + 999) / 1000) : 0;
            if (wait > 100) wait = 100;
        }
        pollfd p{m_master, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (p.revents & POLLIN)) {
            uint8_t buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0) {
                hostWasThere = true;
                link.SetNow(MonotonicUs());
                m_model->OnHostBytes(buf, static_cast<size_t>(n), link);
            }
        } else if (r > 0 && (p.revents & POLLHUP)) {
            // No one has the terminal open: the host closed its port.
            if (hostWasThere) {
                m_model->OnClose();
                hostWasThere = false;
            }
            timespec ts{0, 20 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
    }
}

}  // namespace vx::sim
