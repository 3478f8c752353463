// vxsim: the simulated cradle on a pseudo-terminal, in real time. It prints
// the path of the terminal's device side, which a flasher opens as its serial
// port, and answers there as the cradle and its handheld unit do.
//
// A session is the time between the host's open of the device side and its
// last close. Opens and closes are followed through inotify on the device
// node, which queues every one of them in order: a host that closes and opens
// the line again at once still ends the old session, and nothing scheduled
// for the old one (a "U", a 0x87) reaches the new one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <utility>

#include "sim/cradle_model.h"
#include "transport/linux/tty_device.h"
#include "transport/std_streams.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

uint64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct Pending {
    uint64_t atUs;
    uint8_t value;
};

// The device's side of the pseudo-terminal. The host's line speed is the one
// it set on its side of the terminal, looked up once for each read: the bytes
// of one read arrived together.
class PtyLink final : public vx::virt::DeviceLink {
public:
    explicit PtyLink(int master) : m_master(master) {}
    uint64_t NowUs() const override { return m_now; }
    int HostBaud() const override { return m_hostBaud; }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        const bool garbled = deviceBaud != m_hostBaud;
        uint64_t t = m_now + delayUs;
        if (!m_out.empty() && m_out.back().atUs > t) t = m_out.back().atUs;
        for (size_t i = 0; i < count; ++i) m_out.push_back({t, garbled ? vx::virt::GarbleByte(data[i]) : data[i]});
    }
    // The instant and line speed of the bytes about to be handed over.
    void Arrived(uint64_t now) {
        m_now = now;
        termios tio{};
        m_hostBaud = tcgetattr(m_master, &tio) == 0 ? vx::lx::SpeedToBaud(cfgetospeed(&tio)) : 0;
    }
    // Writes what is due; returns the instant of the next byte (0: none).
    uint64_t Flush() {
        uint8_t buf[512];
        size_t n = 0;
        const uint64_t now = ::NowUs();
        while (!m_out.empty() && m_out.front().atUs <= now && n < sizeof buf) {
            buf[n++] = m_out.front().value;
            m_out.pop_front();
        }
        size_t off = 0;
        while (off < n) {
            ssize_t w = ::write(m_master, buf + off, n - off);
            if (w > 0) {
                off += static_cast<size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 10);
            } else if (w < 0 && errno != EINTR) {
                break;  // nobody on the other side: the bytes are lost, as on a line
            }
        }
        return m_out.empty() ? 0 : m_out.front().atUs;
    }
    // The session is over: what was still to be said is never said.
    void Drop() { m_out.clear(); }
    bool Idle() const { return m_out.empty(); }

private:
    int m_master;
    uint64_t m_now = 0;
    int m_hostBaud = 0;
    std::deque<Pending> m_out;
};

// Streams each job's image into a temporary file beside --image-out and puts
// it in place when the job is complete: the image is never held in memory.
class ImageFileSink final : public vx::sim::IImageSink {
public:
    explicit ImageFileSink(std::string path) : m_path(std::move(path)) {}
    ~ImageFileSink() override { Discard(); }

    void BeginImage(uint64_t) override {
        Discard();
        std::string name = m_path + ".XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0 || !(m_file = ::fdopen(fd, "wb"))) {
            m_error = errno;
            if (fd >= 0) ::close(fd);
            if (fd >= 0) ::unlink(name.c_str());
            return;
        }
        m_partPath = name;
        std::setvbuf(m_file, nullptr, _IOFBF, 1 << 16);
        m_error = 0;
    }
    void ImageBytes(uint64_t, const uint8_t* data, size_t count) override {
        if (m_file && std::fwrite(data, 1, count, m_file) != count && !m_error) m_error = errno ? errno : EIO;
    }
    void EndImage(bool complete) override {
        if (!complete) {
            Discard();
            return;
        }
        if (!m_file) {
            m_failed = m_error ? m_error : EIO;
            return;
        }
        ::fchmod(::fileno(m_file), 0644 & ~Umask());
        if (std::fclose(m_file) != 0 && !m_error) m_error = errno;
        m_file = nullptr;
        if (!m_error && ::rename(m_partPath.c_str(), m_path.c_str()) != 0) m_error = errno;
        if (m_error) ::unlink(m_partPath.c_str());
        m_partPath.clear();
        m_failed = m_error;
        m_error = 0;
    }
    // errno of the last complete job's image that could not be saved; 0 if
    // it was saved. Reading it clears it.
    int TakeFailure() { return std::exchange(m_failed, 0); }

private:
    static mode_t Umask() {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }
    void Discard() {
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
        if (!m_partPath.empty()) ::unlink(m_partPath.c_str());
        m_partPath.clear();
    }

    std::string m_path;
    std::string m_partPath;
    std::FILE* m_file = nullptr;
    int m_error = 0;   // of the image being written
    int m_failed = 0;  // of the last complete one
};

// The target of a symbolic link, or "" when `path` is none.
std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<size_t>(n));
}

// A link such as vxsim makes: to the device side of a pseudo-terminal.
bool IsTerminalLink(const std::string& path) {
    const std::string target = LinkTarget(path);
    const std::string prefix = "/dev/pts/";
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9') return false;
    }
    return true;
}

// The symbolic link of --link. Only a link left behind by an earlier run (to
// some /dev/pts/N) is replaced; at exit the link goes only if it still is the
// one made here.
class TerminalLink {
public:
    ~TerminalLink() { Remove(); }

    // 0 when made; else the exit status, with the message written.
    int Make(const std::string& path, const std::string& slave) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::symlink(slave.c_str(), path.c_str()) == 0) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) == 0) {
                    m_path = path;
                    m_target = slave;
                    m_dev = st.st_dev;
                    m_ino = st.st_ino;
                }
                return 0;
            }
            if (errno != EEXIST) {
                std::cerr << "vxsim: --link " << path << ": " << std::strerror(errno) << "\n";
                return 1;
            }
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
            if (!S_ISLNK(st.st_mode) || !IsTerminalLink(path)) {
                std::cerr << "vxsim: --link " << path
                          << ": something is there that is no link to a pseudo-terminal; not replacing it\n";
                return 2;
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                std::cerr << "vxsim: --link " << path << ": " << std::strerror(errno) << "\n";
                return 1;
            }
        }
        std::cerr << "vxsim: --link " << path << ": keeps being replaced by something else\n";
        return 1;
    }

    void Remove() {
        if (m_path.empty()) return;
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_dev == m_dev && st.st_ino == m_ino &&
            LinkTarget(m_path) == m_target) {
            ::unlink(m_path.c_str());
        }
        m_path.clear();
    }

private:
    std::string m_path, m_target;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Opens and closes of the device side, in the order they happened.
class OpenWatch {
public:
    struct Change {
        bool opened = false;    // someone opened it
        bool ended = false;     // the last opener closed it
        bool reopened = false;  // and someone opened it again since
    };

    bool Start(const std::string& slave) {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return m_fd >= 0 && inotify_add_watch(m_fd, slave.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0;
    }
    ~OpenWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int fd() const { return m_fd; }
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

}  // namespace

int main(int argc, char** argv) {
    if (!vx::EnsureStandardStreams()) return 1;
    CLI::App app{"Simulated cradle (with a handheld unit behind it) on a pseudo-terminal."};
    vx::sim::SimOptions options;
    std::string imageOut, linkPath, wordsText;
    std::vector<std::string> faults;
    bool once = false;
    app.add_option("--image-out", imageOut,
                   "After each complete job, write the image the device assembled to this file: the announced "
                   "size, always whole 256-byte blocks, so an image whose size is not a multiple of 256 ends with "
                   "the host's fill bytes (compare the first SIZE bytes)")
        ->type_name("FILE");
    app.add_option("--link", linkPath,
                   "Also make a symbolic link to the terminal at this path (only a link to a pseudo-terminal "
                   "that is there already is replaced)")
        ->type_name("PATH");
    app.add_flag("--once", once, "Exit after the first complete job");
    app.add_option("--handshake-words", wordsText, "Six hexadecimal words the device expects (set 1, then set 2)");
    app.add_option("--ready-delay", options.readyDelayMs, "Milliseconds before the handheld unit sends \"U\"");
    app.add_option("--verify-delay", options.verifyDelayMs, "Milliseconds the handheld unit takes to verify");
    app.add_option("--reply-delay", options.replyDelayMs, "Milliseconds before an ordinary answer");
    app.add_option("--cradle-version", options.cradleLoaderVersion, "Version text of the cradle's loader");
    app.add_option("--hhu-version", options.hhuVersion, "Version text of the handheld unit");
    std::string reports = "padded";
    app.add_option("--reports", reports,
                   "How version reports (\"P\", length, text) are sent: padded with zero bytes to the host's read "
                   "(the handheld unit's to 32 bytes, the cradle's to 50), or compact, so that the unit's \"U\" "
                   "can follow its text at once")
        ->check(CLI::IsMember({"padded", "compact"}))
        ->capture_default_str();
    app.add_flag("--pad-texts", options.padTexts,
                 "Pad the cradle's plain version texts (BIOS, loader) with zero bytes to the host's 50-byte read");
    app.add_option("--fault", faults,
                   "Inject a fault (repeatable): packet-mode | silent:STEP | reply:STEP=BYTES | delay:STEP=MS | "
                   "reject:FRAME[xCOUNT] | reject-byte:BYTE | restart:FRAMES | mute-after:FRAMES. STEP: entry "
                   "bios-version job-echo "
                   "version handshake1 handshake2 handshake3 confirm-echo hhu-version ready size verify. BYTES: "
                   "none, characters, or 0xNN joined by '+'.");
    // Times on a pseudo-terminal are when this program got round to reading,
    // not when the bytes were written: no switching window by default.
    options.switchTimeMs = 0;
    app.add_option("--switch-time", options.switchTimeMs,
                   "Milliseconds the device is deaf after a line-speed code (real time: keep it well under 50)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end well; every other parse error is a usage
        // error (exit 2), as for the faults below.
        return app.exit(e) == 0 ? 0 : 2;
    }

    options.padReports = reports == "padded";
    if (!wordsText.empty() && !vx::ParseHandshakeWords(wordsText, options.words)) {
        std::cerr << "vxsim: --handshake-words needs six hexadecimal words\n";
        return 2;
    }
    if (wordsText.empty()) {
        std::string error;
        if (!vx::LoadHandshakeWords(options.words, error)) {
            std::cerr << "vxsim: " << error << "\n";
            return 2;
        }
    }
    for (const auto& f : faults) {
        std::string error;
        if (!vx::sim::ParseFault(f, options, error)) {
            std::cerr << "vxsim: " << error << "\n";
            return 2;
        }
    }
    // Memory stays flat whatever the image: no record of every byte, and the
    // image goes straight to its file.
    options.recordReceived = false;
    options.keepImages = false;

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("vxsim: pseudo-terminal");
        return 1;
    }
    const char* name = ptsname(master);
    if (!name) {
        std::perror("vxsim: ptsname");
        return 1;
    }
    const std::string slave = name;
    // Watched before anyone can know the name, so that every open counts.
    OpenWatch watch;
    if (!watch.Start(slave)) {
        std::perror("vxsim: watching the terminal");
        return 1;
    }
    // Raw at 9600 until the host sets the line up itself.
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tcsetattr(master, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    TerminalLink link;
    if (!linkPath.empty()) {
        if (const int status = link.Make(linkPath, slave)) return status;
    }

    // The stop signals are let through only while waiting, so that none is
    // missed between a look at the flag and the wait.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    // Answers are due to the microsecond; the default slack of the timer
    // would add tens of them to every wait.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    std::cout << (linkPath.empty() ? slave : linkPath) << std::endl;

    vx::sim::CradleModel model(options);
    std::unique_ptr<ImageFileSink> sink;
    if (!imageOut.empty()) {
        sink = std::make_unique<ImageFileSink>(imageOut);
        model.SetImageSink(sink.get());
    }
    PtyLink line(master);
    const auto feed = [&](const uint8_t* data, size_t count) {
        line.Arrived(NowUs());
        model.OnHostBytes(data, count, line);
    };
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
        model.OnClose();
        line.Drop();
    };
    size_t jobsSaved = 0;
    int completed = 0;
    bool hungUp = false;  // the terminal reports a hang-up: wait for a new open
    constexpr uint64_t kOnceGraceUs = 5000000;
    uint64_t onceDoneAtUs = 0;
    int rc = 0;
    while (!g_stop) {
        const uint64_t next = line.Flush();
        uint64_t waitUs = 1000000;
        if (once && completed > 0 && line.Idle()) {
            // Everything is said; the host still has to read it, and a
            // terminal closed under it throws unread bytes away. Go when the
            // host has let go of the line, or after a grace time.
            if (!watch.Open()) break;
            const uint64_t now = NowUs();
            if (!onceDoneAtUs) onceDoneAtUs = now;
            if (now - onceDoneAtUs >= kOnceGraceUs) break;
            waitUs = std::min<uint64_t>(waitUs, onceDoneAtUs + kOnceGraceUs - now);
        }
        if (next) {
            const uint64_t now = NowUs();
            waitUs = next > now ? std::min<uint64_t>(next - now, waitUs) : 0;
        }
        const timespec wait{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000L};
        pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {master, POLLIN, 0}};
        const nfds_t nfds = watch.Open() && !hungUp ? 2 : 1;
        const int r = ::ppoll(fds, nfds, &wait, &waitMask);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;

        uint8_t buf[4096];
        ssize_t got = 0;
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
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
            if (nfds == 2 && !(fds[1].revents & POLLIN) && (fds[1].revents & (POLLHUP | POLLERR))) {
                // Hung up while still open (a vhangup): the session is over,
                // and the terminal is not watched until it is opened again.
                endSession();
                hungUp = true;
            }
        }
        if (change.opened) hungUp = false;

        const size_t jobCount = model.JobCount();
        while (jobsSaved < jobCount) {
            if (!model.JobComplete(jobsSaved)) {
                if (jobsSaved + 1 == jobCount) break;  // still under way
                ++jobsSaved;                           // given up by the host
                continue;
            }
            const auto job = model.Job(jobsSaved);
            ++jobsSaved;
            ++completed;
            if (sink) {
                if (const int error = sink->TakeFailure()) {
                    std::cerr << "vxsim: --image-out " << imageOut << ": " << std::strerror(error) << "\n";
                    rc = 1;
                }
            }
            const double transfer = static_cast<double>(job.completedAtUs - job.sizeTakenAtUs) / 1e6;
            std::cerr << "vxsim: job '" << job.command << "' at " << job.baud << " baud: " << job.imageSize
                      << " bytes in " << job.framesAccepted << " frames, " << job.framesRejected << " rejected, "
                      << job.crcErrors << " CRC errors, transfer " << transfer << " s\n";
        }
    }
    link.Remove();
    ::close(master);
    return rc;
}
