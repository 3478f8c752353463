// A pseudo-terminal for tests: the test holds the master side and plays the
// device; the code under test opens the slave path as its serial line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vxtest {

class Pty {
public:
    Pty() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0) return;
        char name[128];
        if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 || ::ptsname_r(m_master, name, sizeof name) != 0) {
            ::close(m_master);
            m_master = -1;
            return;
        }
        m_slave = name;
    }
    ~Pty() {
        if (m_master >= 0) ::close(m_master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return m_master >= 0; }
    int master() const { return m_master; }
    // The device's side goes away, as when an adapter is pulled.
    void CloseMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    const std::string& slave() const { return m_slave; }

    void Send(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Collects `count` bytes from the master side, giving up after `limit`.
    std::vector<uint8_t> Receive(size_t count, std::chrono::milliseconds limit) const {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
            uint8_t buf[512];
            const ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // The line's settings as the terminal holds them, through a descriptor
    // of our own (the port's lock is advisory and does not stop this).
    bool GetAttr(termios& tio) const {
        const int fd = ::open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::tcgetattr(fd, &tio) == 0;
        ::close(fd);
        return ok;
    }
    bool SetAttr(const termios& tio) const {
        const int fd = ::open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::tcsetattr(fd, TCSANOW, &tio) == 0;
        ::close(fd);
        return ok;
    }

private:
    int m_master = -1;
    std::string m_slave;
};

}  // namespace vxtest
