// vxsim: the simulated cradle on a pseudo-terminal, in real time. It prints
// the path of the terminal's device side, which a flasher opens as its serial
// port, and answers there as the cradle and its handheld unit do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>

#include "cradle_model.h"
#include "transport/linux/tty_device.h"
#include "transport/std_streams.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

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
// it set on its side of the terminal.
class PtyLink final : public vx::virt::DeviceLink {
public:
    explicit PtyLink(int master) : m_master(master) {}
    uint64_t NowUs() const override { return m_now; }
    int HostBaud() const override {
        termios tio{};
        if (tcgetattr(m_master, &tio) != 0) return 0;
        return vx::lx::SpeedToBaud(cfgetospeed(&tio));
    }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        const bool garbled = deviceBaud != HostBaud();
        uint64_t t = m_now + delayUs;
        if (!m_out.empty() && m_out.back().atUs > t) t = m_out.back().atUs;
        for (size_t i = 0; i < count; ++i) m_out.push_back({t, garbled ? vx::virt::GarbleByte(data[i]) : data[i]});
    }
    void SetNow(uint64_t now) { m_now = now; }
    // Writes what is due; returns the instant of the next byte (0: none).
    uint64_t Flush() {
        uint8_t buf[512];
        size_t n = 0;
        while (!m_out.empty() && m_out.front().atUs <= ::NowUs() && n < sizeof buf) {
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
    bool Idle() const { return m_out.empty(); }

private:
    int m_master;
    uint64_t m_now = 0;
    std::deque<Pending> m_out;
};

bool SaveImage(const std::string& path, const std::vector<uint8_t>& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (!vx::EnsureStandardStreams()) return 1;
    CLI::App app{"Simulated cradle (with a handheld unit behind it) on a pseudo-terminal."};
    vx::sim::SimOptions options;
    std::string imageOut, linkPath, wordsText;
    std::vector<std::string> faults;
    bool once = false;
    app.add_option("--image-out", imageOut, "After each complete job, write the assembled image to this file");
    app.add_option("--link", linkPath, "Also make a symbolic link to the terminal at this path");
    app.add_flag("--once", once, "Exit after the first complete job");
    app.add_option("--handshake-words", wordsText, "Six hexadecimal words the device expects (set 1, then set 2)");
    app.add_option("--ready-delay", options.readyDelayMs, "Milliseconds before the handheld unit sends \"U\"");
    app.add_option("--verify-delay", options.verifyDelayMs, "Milliseconds the handheld unit takes to verify");
    app.add_option("--reply-delay", options.replyDelayMs, "Milliseconds before an ordinary answer");
    app.add_option("--cradle-version", options.cradleLoaderVersion, "Version text of the cradle's loader");
    app.add_option("--hhu-version", options.hhuVersion, "Version text of the handheld unit");
    app.add_option("--fault", faults,
                   "Inject a fault (repeatable): packet-mode | silent:STEP | reply:STEP=BYTES | delay:STEP=MS | "
                   "reject:FRAME[xCOUNT] | reject-byte:BYTE | restart:FRAMES | mute-after:FRAMES. STEP: entry bios-version job-echo "
                   "version handshake1 handshake2 handshake3 confirm-echo hhu-version ready size verify. BYTES: "
                   "none, characters, or 0xNN joined by '+'.");
    // Times on a pseudo-terminal are when this program got round to reading,
    // not when the bytes were written: no switching window by default.
    options.switchTimeMs = 0;
    app.add_option("--switch-time", options.switchTimeMs,
                   "Milliseconds the device is deaf after a line-speed code (real time: keep it well under 50)");
    CLI11_PARSE(app, argc, argv);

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
    // Raw at 9600 until the host sets the line up itself.
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tcsetattr(master, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!linkPath.empty()) {
        ::unlink(linkPath.c_str());
        if (::symlink(slave.c_str(), linkPath.c_str()) != 0) {
            std::perror("vxsim: --link");
            return 1;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::cout << (linkPath.empty() ? slave : linkPath) << std::endl;

    vx::sim::CradleModel model(options);
    PtyLink link(master);
    size_t jobsSaved = 0;
    int completed = 0;
    bool hostWasThere = false;
    int rc = 0;
    while (!g_stop) {
        const uint64_t next = link.Flush();
        int wait = 100;
        if (next) {
            const uint64_t now = NowUs();
            wait = next > now ? static_cast<int>((next - now + 999) / 1000) : 0;
            if (wait > 100) wait = 100;
        }
        pollfd p{master, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (p.revents & POLLIN)) {
            uint8_t buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                hostWasThere = true;
                link.SetNow(NowUs());
                model.OnHostBytes(buf, static_cast<size_t>(n), link);
            }
        } else if (r > 0 && (p.revents & POLLHUP)) {
            // No one has the terminal open: the host closed its port.
            if (hostWasThere) {
                model.OnClose();
                hostWasThere = false;
            }
            timespec ts{0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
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
            if (!imageOut.empty() && !SaveImage(imageOut, job.image)) {
                std::perror("vxsim: --image-out");
                rc = 1;
            }
            std::cerr << "vxsim: job '" << job.command << "' at " << job.baud << " baud: " << job.image.size()
                      << " bytes in " << job.framesAccepted << " frames, " << job.framesRejected
                      << " rejected, " << job.crcErrors << " CRC errors\n";
        }
        if (once && completed > 0 && link.Idle()) break;
    }
    if (!linkPath.empty()) ::unlink(linkPath.c_str());
    ::close(master);
    return rc;
}
