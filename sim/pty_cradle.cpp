#include "sim/pty_cradle.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "sim/virtual/adapter_buffer.h"
#include "platform/clock_util.h"
#include "platform/linux/tty_device.h"

namespace vx::sim {

// Opens and closes of the device side, in the order they happened.
class PtyCradle::OpenWatch {
public:
    struct Change {
        bool opened = false;    // someone opened it
        bool ended = false;     // the last opener closed it
        bool reopened = false;  // and someone opened it again since
    };

    ~OpenWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Start(const std::string& slave) {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return m_fd >= 0 && inotify_add_watch(m_fd, slave.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0;
    }
    int Fd() const { return m_fd; }
    bool Open() const { return m_openers > 0; }

    // Takes every queued event. `master` is asked who has the terminal open
    // only when events were lost.
    Change Drain(int master) {
        Change change;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            for (ssize_t off = 0; off < n;) {
                inotify_event event;
                std::memcpy(&event, buf + off, sizeof event);
                off += static_cast<ssize_t>(sizeof event + event.len);
                if (event.mask & IN_Q_OVERFLOW) {
                    // Events were lost: count again from what the terminal
                    // says, and start afresh to be safe.
                    change.ended = true;
                    pollfd p{master, POLLIN, 0};
                    m_openers = ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) ? 0 : 1;
                    change.reopened = m_openers > 0;
                }
                if (event.mask & IN_OPEN) {
                    ++m_openers;
                    change.opened = true;
                    if (change.ended) change.reopened = true;
                }
                if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && m_openers > 0 && --m_openers == 0) {
                    change.ended = true;
                    change.reopened = false;
                }
            }
        }
        if (change.ended && m_openers > 0) change.reopened = true;
        return change;
    }

private:
    int m_fd = -1;
    int m_openers = 0;
};

namespace {

// Time one byte (start, 8 data bits, stop) takes on a line at `baud`, in
// nanoseconds: at 460800 baud a microsecond count would be 3 % short.
uint64_t ByteTimeNs(int baud) {
    return baud > 0 ? 10000000000ull / static_cast<uint64_t>(baud) : 0;
}

// The device's side of the pseudo-terminal. Bytes the device sends at a
// speed other than the host's arrive garbled, as on a line.
//
// Paced, it is a line in both directions: the host's bytes reach the model
// no sooner than the wire would carry them at the speed the host had set
// when it wrote them, one after the other, and the device's bytes leave no
// sooner than the wire would carry them at the device's speed. Unpaced,
// bytes take no time at all. Behind a simulated USB serial adapter, the
// device's bytes then wait in the adapter until a packet is full or its
// latency timer has run out (adapter_buffer.h).
class PtyLink final : public virt::DeviceLink {
public:
    PtyLink(int master, bool paced, uint32_t adapterLatencyMs) : m_master(master), m_paced(paced) {
        m_adapter.SetTimer(static_cast<uint64_t>(adapterLatencyMs) * 1000000u);
    }
    uint64_t NowUs() const override { return m_nowNs / 1000u; }
    int HostBaud() const override { return m_hostBaud; }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        const bool garbled = deviceBaud != m_hostBaud;
        uint64_t t = m_nowNs + delayUs * 1000u;
        // A reply cannot overtake bytes that are still to leave.
        if (m_lastOutNs > t) t = m_lastOutNs;
        const uint64_t step = m_paced ? ByteTimeNs(deviceBaud) : 0;
        for (size_t i = 0; i < count; ++i) {
            t += step;  // a byte is there once its stop bit is
            size_t held = 0;
            const uint64_t at = m_adapter.Arrive(t, held);
            // A full packet takes the bytes waiting with it.
            for (auto it = m_out.rbegin(); held > 0 && it != m_out.rend(); ++it, --held) it->atNs = at;
            m_out.push_back({at, garbled ? virt::GarbleByte(data[i]) : data[i]});
        }
        m_lastOutNs = t;
    }

    // Bytes the host wrote, read at `nowNs`: handed to the model at once, or,
    // paced, queued for the instants they come off the wire. The line speed
    // is the host's now: the bytes of one read were written together.
    void FromHost(const uint8_t* data, size_t count, uint64_t nowNs, virt::IDeviceModel& model) {
        const int baud = LookUpHostBaud();
        if (!m_paced) {
            m_nowNs = nowNs;
            m_hostBaud = baud;
            model.OnHostBytes(data, count, *this);
            return;
        }
        const uint64_t step = ByteTimeNs(baud);
        uint64_t t = std::max(nowNs, m_lastInNs);
        for (size_t i = 0; i < count; ++i) {
            t += step;
            m_in.push_back({t, data[i], baud});
        }
        m_lastInNs = t;
    }
    // Paced: hands the model the host's bytes that have come off the wire
    // by `nowNs` (all of them when `all`), each run of one speed in one call
    // at the instant its last byte arrived. Returns the instant the last
    // byte on the wire is due (0: none): the host writes a command or a
    // frame whole and waits for its answer, so the loop wakes once for all
    // of it instead of once a byte.
    uint64_t Deliver(uint64_t nowNs, virt::IDeviceModel& model, bool all = false) {
        uint8_t buf[512];
        while (!m_in.empty() && (all || m_in.front().atNs <= nowNs)) {
            const int baud = m_in.front().baud;
            size_t n = 0;
            uint64_t at = 0;
            while (n < sizeof buf && !m_in.empty() && m_in.front().baud == baud &&
                   (all || m_in.front().atNs <= nowNs)) {
                at = m_in.front().atNs;
                buf[n++] = m_in.front().value;
                m_in.pop_front();
            }
            m_nowNs = std::min(at, nowNs);
            m_hostBaud = baud;
            model.OnHostBytes(buf, n, *this);
        }
        return m_in.empty() ? 0 : m_in.back().atNs;
    }

    // Writes what is due; returns the instant of the next byte (0: none).
    uint64_t Flush() {
        uint8_t buf[512];
        size_t n = 0;
        const uint64_t now = MonotonicNs();
        while (!m_out.empty() && m_out.front().atNs <= now && n < sizeof buf) {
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
                break;  // nobody on the other side: the bytes are lost, as on a line
            }
        }
        return m_out.empty() ? 0 : m_out.front().atNs;
    }
    // The session is over: what was still to be said is never said.
    void Drop() {
        m_out.clear();
        m_adapter.Clear();
        m_lastInNs = m_lastOutNs = 0;
    }
    bool Idle() const { return m_out.empty(); }

private:
    struct Pending {
        uint64_t atNs;
        uint8_t value;
    };
    struct Inbound {
        uint64_t atNs;
        uint8_t value;
        int baud;
    };
    int LookUpHostBaud() const {
        termios tio{};
        return tcgetattr(m_master, &tio) == 0 ? lx::SpeedToBaud(cfgetospeed(&tio)) : 0;
    }

    int m_master;
    bool m_paced;
    uint64_t m_nowNs = 0;
    int m_hostBaud = 0;
    std::deque<Pending> m_out;  // the device's bytes, at the instants the host gets them
    virt::AdapterBuffer m_adapter;
    std::deque<Inbound> m_in;  // paced: the host's bytes still on the wire
    uint64_t m_lastInNs = 0;   // paced: when the host's last byte comes off the wire
    uint64_t m_lastOutNs = 0;  // when the device's last byte is off the wire
};

std::string Failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

PtyCradle::PtyCradle(SimOptions options) : m_model(std::make_unique<CradleModel>(std::move(options))) {}

PtyCradle::~PtyCradle() {
    Stop();
}

bool PtyCradle::Open(std::string* error) {
    if (m_master >= 0) return true;
    const auto fail = [&](const char* what) {
        if (error) *error = Failed(what);
        Stop();
        return false;
    };
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return fail("pseudo-terminal");
    char name[128];
    if (::ptsname_r(m_master, name, sizeof name) != 0) return fail("ptsname");
    m_slave = name;
    // Watched before anyone can know the name, so that every open counts.
    m_watch = std::make_unique<OpenWatch>();
    if (!m_watch->Start(m_slave)) return fail("watching the terminal");
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) return fail("eventfd");
    // Raw at 9600 baud until the host sets the line up itself.
    termios tio{};
    if (::tcgetattr(m_master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        ::tcsetattr(m_master, TCSANOW, &tio);
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_stop.store(false);
    return true;
}

bool PtyCradle::Start(std::string* error) {
    if (m_thread.joinable()) return true;
    if (!Open(error)) return false;
    try {
        m_thread = std::thread([this] { Run({}); });
    } catch (const std::system_error& e) {
        if (error) *error = std::string("cannot start the cradle's thread: ") + e.what();
        Stop();
        return false;
    }
    return true;
}

void PtyCradle::Stop() {
    m_stop.store(true);
    if (m_wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    if (m_thread.joinable()) m_thread.join();
    m_watch.reset();
    if (m_wake >= 0) ::close(m_wake);
    m_wake = -1;
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
}

void PtyCradle::Run(const RunOptions& options) {
    if (m_master < 0) return;
    // Answers are due to the microsecond; the default slack of the timer
    // would add tens of them to every wait.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    CradleModel& model = *m_model;
    OpenWatch& watch = *m_watch;
    const int master = m_master;
    PtyLink line(master, m_paced, m_adapterLatencyMs);
    const auto feed = [&](const uint8_t* data, size_t count) { line.FromHost(data, count, MonotonicNs(), model); };
    // Bytes still in the terminal from a session whose host has gone.
    const auto feedLeftovers = [&] {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                feed(buf, static_cast<size_t>(n));
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
    };
    const auto endSession = [&] {
        // What the host wrote before it let go is on the wire still, and
        // reaches the device before the line is given up.
        line.Deliver(MonotonicNs(), model, true);
        model.OnClose();
        line.Drop();
    };
    const auto stopped = [&] { return m_stop.load() || (options.stop && *options.stop); };
    size_t jobsSeen = 0;
    int completed = 0;
    bool hungUp = false;  // the terminal reports a hang-up: wait for a new open
    constexpr uint64_t kOnceGraceUs = 5000000;
    uint64_t onceDoneAtUs = 0;
    const auto reportJobs = [&] {
        const size_t jobCount = model.JobCount();
        while (jobsSeen < jobCount) {
            if (!model.JobComplete(jobsSeen)) {
                if (jobsSeen + 1 == jobCount) break;  // still under way
                ++jobsSeen;                           // given up by the host
                continue;
            }
            const JobRecord job = model.Job(jobsSeen);
            ++jobsSeen;
            ++completed;
            if (options.jobDone) options.jobDone(job);
        }
    };
    while (!stopped()) {
        // The host's bytes that are off the wire first: their answers may be
        // due at once.
        const uint64_t nextIn = line.Deliver(MonotonicNs(), model);
        if (m_paced) reportJobs();
        const uint64_t nextOut = line.Flush();
        uint64_t waitNs = 1000000000;
        if (options.once && completed > 0 && line.Idle() && !nextIn) {
            // Everything is said; the host still has to read it, and a
            // terminal closed under it throws unread bytes away. Go when the
            // host has let go of the line, or after a grace time.
            if (!watch.Open()) break;
            const uint64_t now = MonotonicUs();
            if (!onceDoneAtUs) onceDoneAtUs = now;
            if (now - onceDoneAtUs >= kOnceGraceUs) break;
            waitNs = std::min<uint64_t>(waitNs, (onceDoneAtUs + kOnceGraceUs - now) * 1000u);
        }
        for (const uint64_t next : {nextIn, nextOut}) {
            if (!next) continue;
            const uint64_t now = MonotonicNs();
            waitNs = next > now ? std::min<uint64_t>(next - now, waitNs) : 0;
        }
        const timespec wait{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
        // The terminal last: it is watched only while someone has it open.
        pollfd fds[3] = {{watch.Fd(), POLLIN, 0}, {m_wake, POLLIN, 0}, {master, POLLIN, 0}};
        const nfds_t nfds = watch.Open() && !hungUp ? 3 : 2;
        const int r = ::ppoll(fds, nfds, &wait, options.waitMask);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (fds[1].revents & POLLIN) continue;  // Stop()

        uint8_t buf[4096];
        ssize_t got = 0;
        if (nfds == 3 && (fds[2].revents & POLLIN)) {
            got = ::read(master, buf, sizeof buf);
            if (got < 0) got = 0;
        }
        // Looked at after the read: a close or open that came before these
        // bytes were read is known before they are handed over.
        const OpenWatch::Change change = watch.Drain(master);
        if (change.ended && !change.reopened) {
            // Nobody has the line: everything still in it came before the close.
            if (got > 0) feed(buf, static_cast<size_t>(got));
            feedLeftovers();
            endSession();
            hungUp = false;
        } else if (change.ended) {
            // Closed and opened again: a new session; the bytes just read
            // most likely belong to it.
            endSession();
            hungUp = false;
            if (got > 0) feed(buf, static_cast<size_t>(got));
        } else {
            if (got > 0) feed(buf, static_cast<size_t>(got));
            if (nfds == 3 && !(fds[2].revents & POLLIN) && (fds[2].revents & (POLLHUP | POLLERR))) {
                // Hung up while still open (a vhangup): the session is over,
                // and the terminal is not watched until it is opened again.
                endSession();
                hungUp = true;
            }
        }
        if (change.opened) hungUp = false;
        reportJobs();
    }
}

}  // namespace vx::sim
