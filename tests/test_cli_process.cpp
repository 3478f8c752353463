// vxflash as a real process, for faults that only a process shows: closed
// standard descriptors, and files that block whoever opens them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "com_harness.h"
#include "device_options.h"
#include "pty.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Exit {
    int status = -1;  // -1: still running after the time allowed (then killed)
    std::string err;
};

// Runs `argv` with standard input and output closed and standard error read
// into a string.
Exit RunWithClosedInAndOut(const std::vector<std::string>& argv, int ms) {
    Exit result;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (spawned != 0) {
        close(err[0]);
        return result;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool open = true;
    for (;;) {
        if (open) {
            pollfd fd{err[0], POLLIN, 0};
            if (poll(&fd, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(err[0], buf, sizeof buf);
                if (n > 0)
                    result.err.append(buf, static_cast<size_t>(n));
                else
                    open = false;
            }
        } else {
            usleep(20000);
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
    }
    close(err[0]);
    return result;
}

TEST(VxflashProcess, ClosedStandardInputAndOutputStayOutOfTheJob) {
    // Without care the image would open as descriptor 0 and the port as 1,
    // and the job's texts would go into the serial line.
    vxtest::TempDir dir;
    const auto image = vxtest::RandomImage(1000, 3);
    const std::string imagePath = dir.Write("image.bin", image);
    const std::string received = dir.Path("received.bin");
    vxtest::Child sim({VXSIM_PATH, "--image-out", received, "--once"});
    ASSERT_TRUE(sim.Started());
    const std::string port = sim.ReadLine(5000);
    ASSERT_FALSE(port.empty()) << sim.Err();

    const Exit flash =
        RunWithClosedInAndOut({VXFLASH_PATH, "flash", "--com", port, "--target", "cradle", imagePath}, 60000);
    EXPECT_EQ(flash.status, 0) << flash.err;
    EXPECT_EQ(flash.err, "");
    EXPECT_EQ(sim.Wait(10000), 0) << sim.Err();
    EXPECT_EQ(ReadFile(received), vxtest::AsSent(image));
}

TEST(VxflashProcess, FifoNeverBlocks) {
    // Nobody writes into these FIFOs: opening one to read would wait for ever.
    vxtest::TempDir dir;
    std::filesystem::create_directories(dir.Path("config"));
    const std::string settingsFifo = dir.Path("config/handshake-words");
    const std::string imageFifo = dir.Path("image.bin");
    ASSERT_EQ(mkfifo(settingsFifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(imageFifo.c_str(), 0600), 0);
    const std::string image = dir.Write("good.bin", vxtest::RandomImage(300));
    const std::string emptyConfig = dir.Path("nothing");

    struct Case {
        const char* name;
        std::string configDir;
        std::string image;
        int status;
        std::string out, err;
    } cases[] = {
        {"settings file", dir.Path("config"), image, 2, "", "vxflash: " + settingsFifo + ": not a regular file\n"},
        {"image", emptyConfig, imageFifo, 3, "Error: Can't open application file ! \r\n",
         "vxflash: " + imageFifo + ": not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("VXFLASH_CONFIG_DIR", c.configDir.c_str(), 1);
        vxtest::Child flash({VXFLASH_PATH, "flash", "--com", "/dev/null", c.image});
        unsetenv("VXFLASH_CONFIG_DIR");
        ASSERT_TRUE(flash.Started());
        EXPECT_EQ(flash.Wait(10000), c.status);  // -1: it blocked
        EXPECT_EQ(flash.Out(), c.out);
        EXPECT_EQ(flash.Err(), c.err);
    }
}

}  // namespace

namespace {

TEST(VxflashProcess, CtrlCDuringATransferEndsWithStatus130) {
    vxtest::TempDir dir;
    // Slow answers, so that the transfer is still under way when the
    // interrupt comes.
    vxtest::Child sim({VXSIM_PATH, "--reply-delay", "20"});
    const std::string port = sim.ReadLine(5000);
    ASSERT_FALSE(port.empty()) << sim.Err();
    vxtest::Child flash({VXFLASH_PATH, "flash", "--com", port, "--target", "cradle",
                         dir.Write("i.bin", vxtest::RandomImage(256 * 400))});
    ASSERT_TRUE(flash.WaitForOutput("Updating, don't remove power", 20000)) << flash.Out() << flash.Err();
    flash.Signal(SIGINT);
    EXPECT_EQ(flash.Wait(5000), 130) << flash.Err();
    EXPECT_NE(flash.Err().find("interrupted"), std::string::npos) << flash.Err();
    EXPECT_EQ(flash.Out().find("Update success."), std::string::npos);
    // Gone for good: nothing of it is left to answer a signal.
    EXPECT_NE(kill(flash.Pid(), 0), 0);
}

}  // namespace

namespace {

// --usb --device takes HID interfaces only: any other character device is
// refused before a report is written to it (the machine's own sysfs says
// what a node is).
TEST(VxflashProcess, UsbDeviceThatIsNoHidInterfaceIsRefused) {
    vxtest::TempDir dir;
    const std::string image = dir.Write("i.bin", vxtest::RandomImage(300));
    vxtest::Pty pty;
    std::vector<std::string> paths = {"/dev/null", "/dev/zero"};
    if (pty.ok()) paths.push_back(pty.slave());
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        vxtest::Child flash({VXFLASH_PATH, "flash", "--usb", "--device", path, "--reply-timeout", "1", image});
        ASSERT_TRUE(flash.Started());
        EXPECT_EQ(flash.Wait(10000), 3);
        EXPECT_EQ(flash.Out(), "Error: Can't open communication port !\r\n");
        // The short reply time-out keeps the test short if the refusal ever
        // fails; it is warned of first.
        const std::string warning =
            "vxflash: warning: " + vx::cli::ReplyTimeoutWarning(1000, {{vx::LinkKind::Usb, path}}, kTargetHhu) + "\n";
        EXPECT_EQ(flash.Err(), warning + "vxflash: " + path + ": not a HID device\n");
    }
    if (pty.ok()) {
        EXPECT_TRUE(pty.Receive(1, std::chrono::milliseconds(50)).empty());
    }
}

}  // namespace

namespace {

// A log or standard output that cannot be written never stops a firmware
// write: not a file size limit (whose signal would otherwise end the
// process right after "Updating, don't remove power ..."), not a full disk.
// The job ends as it would have, and the failure is told once, at the end,
// naming the file.
TEST(VxflashProcess, OutputThatCannotBeWrittenNeverStopsTheJob) {
    vxtest::TempDir dir;
    const auto image = vxtest::RandomImage(256 * 40, 5);
    const std::string imagePath = dir.Write("image.bin", image);
    const std::string log = dir.Path("vxflash.log"), out = dir.Path("out.json");
    const std::string tooLarge = std::strerror(EFBIG), full = std::strerror(ENOSPC);
    struct Case {
        const char* name;
        std::string limit;     // shell words before vxflash runs
        std::string options;   // after the port
        std::string redirect;  // of standard output
        std::string told;      // standard error, all of it
    } cases[] = {
        {"--log over a size limit", "ulimit -f 2 && ", "--log '" + log + "'", "",
         "vxflash: --log: " + log + ": the record is incomplete: " + tooLarge + "\n"},
        {"--json into a file over a size limit", "ulimit -f 2 && ", "--json", " > '" + out + "'",
         "vxflash: standard output: the output is incomplete: " + tooLarge + "\n"},
        {"--json into a full disk", "", "--json", " > /dev/full",
         "vxflash: standard output: the output is incomplete: " + full + "\n"},
        {"texts into a full disk", "", "", " > /dev/full",
         "vxflash: standard output: the output is incomplete: " + full + "\n"},
    };
    // All at once, each against a simulated cradle of its own.
    struct Running {
        std::string received;
        std::unique_ptr<vxtest::Child> sim, flash;
    };
    std::vector<Running> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running r;
        r.received = dir.Path("received-" + std::to_string(runs.size()) + ".bin");
        r.sim =
            std::make_unique<vxtest::Child>(std::vector<std::string>{VXSIM_PATH, "--image-out", r.received, "--once"});
        ASSERT_TRUE(r.sim->Started());
        const std::string port = r.sim->ReadLine(5000);
        ASSERT_FALSE(port.empty()) << r.sim->Err();
        const std::string script = c.limit + "exec '" + VXFLASH_PATH + "' flash --com '" + port + "' --target cradle " +
                                   c.options + " '" + imagePath + "'" + c.redirect;
        r.flash = std::make_unique<vxtest::Child>(std::vector<std::string>{"/bin/sh", "-c", script});
        ASSERT_TRUE(r.flash->Started());
        runs.push_back(std::move(r));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].flash->Wait(60000), 0) << runs[i].flash->Err();
        EXPECT_EQ(runs[i].flash->Err(), cases[i].told);
        EXPECT_EQ(runs[i].sim->Wait(10000), 0) << runs[i].sim->Err();
        EXPECT_EQ(ReadFile(runs[i].received), vxtest::AsSent(image));
    }
    // What came before the limit was written.
    EXPECT_GT(std::filesystem::file_size(log), 0u);
    EXPECT_GT(std::filesystem::file_size(out), 0u);
}

}  // namespace
