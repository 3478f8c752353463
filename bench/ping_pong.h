// The floor of a serial job: a minimal ping-pong of 258-byte frames and
// 1-byte replies between two processes over a pseudo-terminal, blocking reads
// and writes and nothing else. Paced, the peer answers a frame no sooner than
// a line at that speed would have carried the frame and the reply (10 bits a
// byte), as the paced simulator does.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxbench {

constexpr size_t kFrame = 258;

inline double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct PingPong {
    double wallPerBlockUs = 0;
    double hostCpuPerBlockUs = 0;
};

// `baud` 0: unpaced, the peer answers as soon as it has the frame.
inline bool RunPingPong(size_t blocks, PingPong& result, int baud = 0) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B460800);
    cfsetospeed(&t, B460800);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &t);

    const pid_t peer = fork();
    if (peer < 0) return false;
    if (peer == 0) {
        close(slave);
        const int64_t byteNs = baud > 0 ? 10000000000ll / baud : 0;
        uint8_t buf[4096];
        size_t have = 0;
        int64_t lineFreeNs = 0;  // paced: when the line is free again
        const uint8_t ack = 'G';
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) _exit(0);
            if (byteNs > 0) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
                lineFreeNs = (lineFreeNs > nowNs ? lineFreeNs : nowNs) + n * byteNs;
            }
            have += static_cast<size_t>(n);
            for (; have >= kFrame; have -= kFrame) {
                if (byteNs > 0) {
                    // The frame off the wire, then the reply's own byte.
                    lineFreeNs += byteNs;
                    const timespec at{static_cast<time_t>(lineFreeNs / 1000000000),
                                      static_cast<long>(lineFreeNs % 1000000000)};
                    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
                    }
                }
                if (write(master, &ack, 1) != 1) _exit(1);
            }
        }
    }
    close(master);

    std::vector<uint8_t> frame(kFrame);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31);
    bool ok = true;
    const double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (size_t b = 0; b < blocks && ok; ++b) {
        for (size_t off = 0; off < frame.size();) {
            const ssize_t w = write(slave, frame.data() + off, frame.size() - off);
            if (w <= 0) {
                ok = false;
                break;
            }
            off += static_cast<size_t>(w);
        }
        uint8_t reply = 0;
        if (!ok || read(slave, &reply, 1) != 1 || reply != 'G') ok = false;
    }
    const double wall1 = Seconds(CLOCK_MONOTONIC), cpu1 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    close(slave);
    int status = 0;
    waitpid(peer, &status, 0);
    const double n = static_cast<double>(blocks);
    result.wallPerBlockUs = (wall1 - wall0) / n * 1e6;
    result.hostCpuPerBlockUs = (cpu1 - cpu0) / n * 1e6;
    return ok;
}

}  // namespace vxbench
