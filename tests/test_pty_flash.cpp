// Real time, real processes: vxflash against vxsim on a pseudo-terminal.
// Kept few: each handheld-unit job takes over ten seconds of device waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "com_harness.h"

extern char** environ;

namespace {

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

    // Waits for the exit status, draining both pipes; -1 on time-out.
    int Wait(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            Pump(50);
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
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
    const std::string& Out() const { return m_stdout; }
    const std::string& Err() const { return m_stderr; }

private:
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
    bool m_reaped = false;
    int m_out = -1, m_err = -1;
    std::string m_stdout, m_stderr;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PtyCase {
    const char* name;
    std::vector<std::string> flashOptions;
    size_t imageSize;
    std::vector<std::string> faults;
    int status;
    std::string outTail;
};

class PtyFlash : public testing::TestWithParam<PtyCase> {};

TEST_P(PtyFlash, Job) {
    const PtyCase& c = GetParam();
    vxtest::TempDir dir;
    const auto image = vxtest::RandomImage(c.imageSize, 11);
    const std::string imagePath = dir.Write("image.bin", image);
    const std::string received = dir.Path("received.bin");

    std::vector<std::string> simArgs{VXSIM_PATH, "--image-out", received, "--verify-delay", "300"};
    if (c.status == 0) simArgs.push_back("--once");
    for (const auto& f : c.faults) simArgs.insert(simArgs.end(), {"--fault", f});
    Child sim(simArgs);
    ASSERT_TRUE(sim.Started());
    const std::string port = sim.ReadLine(5000);
    ASSERT_FALSE(port.empty()) << sim.Err();

    std::vector<std::string> flashArgs{VXFLASH_PATH, "flash", "--com", port};
    flashArgs.insert(flashArgs.end(), c.flashOptions.begin(), c.flashOptions.end());
    flashArgs.push_back(imagePath);
    Child flash(flashArgs);
    ASSERT_TRUE(flash.Started());
    const int status = flash.Wait(60000);
    EXPECT_EQ(status, c.status) << flash.Out() << flash.Err();
    ASSERT_GE(flash.Out().size(), c.outTail.size());
    EXPECT_EQ(flash.Out().substr(flash.Out().size() - c.outTail.size()), c.outTail);

    if (c.status == 0) {
        EXPECT_EQ(sim.Wait(10000), 0) << sim.Err();
        EXPECT_EQ(ReadFile(received), vxtest::AsSent(image));
    } else {
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(10000), 0) << sim.Err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealTime, PtyFlash,
    testing::Values(
        PtyCase{"HandheldUnitAppAt115200",
                {"--baud", "115200", "--target", "hhu", "--firmware", "app"},
                70000,
                {},
                0,
                "HHU Loader Version: V2.10\r\nUpdating, don't remove power ...\r\nFlash verifying ...\r\n"
                "Update success.\r\n"},
        PtyCase{"CradleLoaderAt460800",
                {"--baud", "460800", "--target", "cradle", "--firmware", "loader"},
                100001,
                {},
                0,
                "Cradle BIOS Version: VXC BIOS V1.00\r\nUpdating, don't remove power ...\r\nUpdate success.\r\n"},
        PtyCase{"RefusedHandshake",
                {"--baud", "230400", "--target", "cradle"},
                5000,
                {"reply:handshake2=2"},
                1,
                "Cradle Loader Version: V1.02\r\nError4:handshake failed!\r\nError: Updating abort !\r\n"}),
    [](const testing::TestParamInfo<PtyCase>& param) { return std::string(param.param.name); });

}  // namespace
