// A child process for tests and benchmarks: spawned with its standard output
// and error read into strings, its resource use taken when it is reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vxtest {

// A child process with its standard output (and error) read into strings.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
        if (m_err >= 0) close(m_err);
    }

    // Reads until standard output holds a full line (or `ms` pass).
    std::string ReadLine(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_stdout.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) Pump(50);
        const size_t nl = m_stdout.find('\n');
        return nl == std::string::npos ? std::string() : m_stdout.substr(0, nl);
    }

    // Reads until standard output holds `text` (or `ms` pass).
    bool WaitForOutput(const std::string& text, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_stdout.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) Pump(50);
        return m_stdout.find(text) != std::string::npos;
    }

    // Waits for the exit status, draining both pipes; -1 on time-out.
    int Wait(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            Pump(50);
            int status = 0;
            const pid_t r = wait4(m_pid, &status, WNOHANG, &m_usage);
            if (r == m_pid) {
                m_reaped = true;
                Pump(0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // CPU time the child used, in seconds (valid once Wait has reaped it).
    double UserSeconds() const { return Seconds(m_usage.ru_utime); }
    double SystemSeconds() const { return Seconds(m_usage.ru_stime); }
    double CpuSeconds() const { return UserSeconds() + SystemSeconds(); }
    const std::string& Out() const { return m_stdout; }
    const std::string& Err() const { return m_stderr; }

private:
    static double Seconds(const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    }
    void Pump(int ms) {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0) return;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? m_stdout : m_stderr).append(buf, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    rusage m_usage{};
    bool m_reaped = false;
    int m_out = -1, m_err = -1;
    std::string m_stdout, m_stderr;
};

}  // namespace vxtest
