// Real time, real processes: vxflash against vxsim on a pseudo-terminal.
// Kept few: each handheld-unit job takes over ten seconds of device waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "com_harness.h"
#include "job_view.h"
#include "pty.h"

namespace {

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
    vxtest::Child sim(simArgs);
    ASSERT_TRUE(sim.Started());
    const std::string port = sim.ReadLine(5000);
    ASSERT_FALSE(port.empty()) << sim.Err();

    std::vector<std::string> flashArgs{VXFLASH_PATH, "flash", "--com", port};
    flashArgs.insert(flashArgs.end(), c.flashOptions.begin(), c.flashOptions.end());
    flashArgs.push_back(imagePath);
    vxtest::Child flash(flashArgs);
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

// vxflash pointed by mistake at a terminal: whatever way the job ends, the
// terminal keeps the settings it had.
TEST(PtyLine, FlasherHandsTheLineBackAsItFoundIt) {
    struct Case {
        const char* what;
        bool interrupt;
        int status;
        const char* replyTimeout;  // seconds
    };
    // Interrupted, the job must not be able to end on its own first: on a
    // loaded machine (a sanitizer, tests side by side) the interrupt can come
    // later than a short reply time-out.
    const Case cases[] = {{"nobody answers", false, 1, "1"}, {"interrupted", true, 130, "60"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vxtest::Pty pty;
        if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
        termios found{};
        ASSERT_TRUE(pty.GetAttr(found));
        found.c_iflag |= ICRNL | IXON;
        found.c_oflag |= OPOST | ONLCR;
        found.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        cfsetispeed(&found, B38400);
        cfsetospeed(&found, B38400);
        ASSERT_TRUE(pty.SetAttr(found));
        ASSERT_TRUE(pty.GetAttr(found));

        vxtest::TempDir dir;
        const std::string image = dir.Write("image.bin", vxtest::RandomImage(1000));
        vxtest::Child flash({VXFLASH_PATH, "flash", "--com", pty.slave(), "--reply-timeout", c.replyTimeout, image});
        ASSERT_TRUE(flash.Started());
        // The wake-up byte goes out on the line as the job has set it up.
        // Until vxflash has the line open, the master side reads as hung up.
        std::vector<uint8_t> wake;
        for (int i = 0; i < 500 && wake.empty(); ++i) {
            wake = pty.Receive(1, std::chrono::milliseconds(10));
            if (wake.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(wake, std::vector<uint8_t>{'1'}) << flash.Err();
        termios during{};
        ASSERT_TRUE(pty.GetAttr(during));
        EXPECT_EQ(during.c_lflag & ICANON, 0u);
        if (c.interrupt) flash.Signal(SIGINT);
        EXPECT_EQ(flash.Wait(10000), c.status) << flash.Out() << flash.Err();

        termios after{};
        ASSERT_TRUE(pty.GetAttr(after));
        EXPECT_EQ(after.c_iflag, found.c_iflag);
        EXPECT_EQ(after.c_oflag, found.c_oflag);
        EXPECT_EQ(after.c_cflag, found.c_cflag);
        EXPECT_EQ(after.c_lflag, found.c_lflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
        for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], found.c_cc[i]) << "c_cc[" << i << "]";
    }
}

// The live line on a real terminal of 40, 80 and 200 columns (tmux): it
// never wraps, and no stale copy of it is left, on screen or in the
// scroll-back; the job ends with one final line and the closing line.
TEST(Terminal, LiveLineNeverWrapsInTmux) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tmux is not installed: the live line is not checked on a terminal "
                        "(scripts/deps.sh all installs it)";
    }
    vxtest::TempDir dir;
    for (int width : {40, 80, 200}) {
        SCOPED_TRACE(testing::Message() << width << " columns");
        // A server of its own for each terminal, ended whatever happens.
        const std::string socket = dir.Path("tmux" + std::to_string(width) + ".sock");
        auto tmux = [&](const std::string& args) {
            return std::system(("tmux -S '" + socket + "' " + args + " >/dev/null 2>&1").c_str());
        };
        struct Server {
            std::function<int(const std::string&)> tmux;
            ~Server() { tmux("kill-server"); }
        } server{tmux};
        const std::string done = dir.Path("done" + std::to_string(width));
        const std::string capture = dir.Path("capture" + std::to_string(width));
        // COLUMNS left out: the width is the terminal's own. A size that keeps
        // the transfer going for several redraws.
        const std::string command = "env -u COLUMNS '" + std::string(VXFLASH_PATH) +
                                    "' demo --target cradle --baud 460800 --size 150000; echo \"exit=$?\" > '" + done +
                                    "'; sleep 60";
        ASSERT_EQ(tmux("-f /dev/null new-session -d -s vx -x " + std::to_string(width) + " -y 12 \"" + command + "\""),
                  0);
        bool finished = false;
        for (int i = 0; i < 1200 && !finished; ++i) {  // 60 s at most
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = std::ifstream(done).good();
        }
        // Without a capture the checks below say what is missing.
        [[maybe_unused]] const int captured =
            std::system(("tmux -S '" + socket + "' capture-pane -p -J -S - -t vx > '" + capture + "' 2>/dev/null").c_str());
        ASSERT_TRUE(finished) << "the demo did not end within 60 s";
        std::ifstream exit(done);
        std::string status;
        std::getline(exit, status);
        EXPECT_EQ(status, "exit=0");

        std::ifstream in(capture);
        std::vector<std::string> progress;
        std::string all;
        for (std::string line; std::getline(in, line);) {
            all += line + "\n";
            if (line.rfind("pts/", 0) == 0) progress.push_back(line);
        }
        // One line left: the last state; a wrapped line shows joined, longer
        // than the terminal.
        ASSERT_EQ(progress.size(), 1u) << all;
        EXPECT_LT(progress[0].size(), static_cast<size_t>(width)) << progress[0];
        EXPECT_NE(progress[0].find("  done"), std::string::npos) << progress[0];
        EXPECT_NE(all.find(" written in "), std::string::npos) << all;
        EXPECT_EQ(all.find("of line"), std::string::npos) << "a pseudo-terminal is not paced:\n" << all;
    }
}

// A tmux server of its own with one pane of `width` x 24 running a shell
// command; ended whatever happens.
class TmuxPane {
public:
    TmuxPane(vxtest::TempDir& dir, const std::string& name, int width)
        : m_socket(dir.Path("tmux-" + name + ".sock")), m_capture(dir.Path("capture-" + name)), m_width(width) {}
    ~TmuxPane() { Tmux("kill-server"); }
    bool Start(const std::string& command) {
        return Tmux("-f /dev/null new-session -d -s vx -x " + std::to_string(m_width) + " -y 24 \"" + command + "\"") ==
               0;
    }
    bool Keys(const std::string& keys) { return Tmux("send-keys -t vx " + keys) == 0; }
    // The pane and its scroll-back, wrapped lines joined.
    std::string Capture() {
        // Without a capture the text is empty and the caller's checks fail.
        [[maybe_unused]] const int captured =
            std::system(("tmux -S '" + m_socket + "' capture-pane -p -J -S - -t vx > '" + m_capture + "' 2>/dev/null").c_str());
        std::ifstream in(m_capture);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Captures until `text` shows, for `ms` at most.
    std::string CaptureWhen(const std::string& text, int ms) {
        std::string shown;
        for (int waited = 0; waited <= ms; waited += 100) {
            shown = Capture();
            if (shown.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return shown;
    }
    // Kept for people to look at when VX_CAPTURE_DIR names a folder.
    static void Keep(const std::string& name, const std::string& shown) {
        if (const char* dir = std::getenv("VX_CAPTURE_DIR")) {
            std::ofstream out(std::string(dir) + "/" + name);
            out << shown;
        }
    }

private:
    int Tmux(const std::string& args) {
        return std::system(("tmux -S '" + m_socket + "' " + args + " >/dev/null 2>&1").c_str());
    }
    std::string m_socket, m_capture;
    int m_width;
};

// Every line of `shown` fits `width` columns (a wrapped line shows joined).
void ExpectLinesFit(const std::string& shown, int width) {
    std::istringstream in(shown);
    for (std::string line; std::getline(in, line);) {
        EXPECT_LT(vx::cli::TextColumns(line), static_cast<size_t>(width)) << line;
    }
}

// At 80 columns, as a user sees it: the job waiting for its first answer
// shows the seconds waited of the bound; a transfer keeps its ETA; Ctrl-C
// says where each job stopped and whether power may go; the table of
// several jobs fits, a device that never started with its cause.
TEST(Terminal, At80ColumnsConnectingTransferCtrlCAndTable) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh all installs it)";
    }
    vxtest::TempDir dir;
    const std::string flash = "env -u COLUMNS '" + std::string(VXFLASH_PATH) + "' flash ";
    // The shell outlives Ctrl-C (which reaches the whole pane) to say how
    // vxflash ended.
    auto command = [&](const std::string& args, const std::string& done) {
        // A first line as a prompt would leave: tmux keeps in its scroll-back
        // what is cleared from the screen's first line.
        return "trap true INT; echo '$ vxflash flash ...'; " + flash + args + "; echo exit=\\$? > '" + done + "'; sleep 60";
    };
    // What the shell wrote of vxflash's end, within 15 s.
    auto waitFor = [](const std::string& file) {
        std::string status;
        for (int i = 0; i < 300 && status.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(file);
            std::getline(in, status);
        }
        return status;
    };
    const std::string image = dir.Write("image.bin", vxtest::RandomImage(40000));
    {
        SCOPED_TRACE("connecting, then Ctrl-C");
        vxtest::Child sim({VXSIM_PATH, "--fault", "silent:entry"});
        ASSERT_TRUE(sim.Started());
        const std::string port = sim.ReadLine(5000);
        ASSERT_FALSE(port.empty()) << sim.Err();
        TmuxPane pane(dir, "connecting", 80);
        const std::string done = dir.Path("done-connecting");
        ASSERT_TRUE(pane.Start(command("--com " + port + " --reply-timeout 60 --target cradle '" + image + "'", done)));
        const std::string waiting = pane.CaptureWhen("connecting 2 s of 60", 15000);
        TmuxPane::Keep("connecting.txt", waiting);
        EXPECT_NE(waiting.find("  connecting 2 s of 60"), std::string::npos) << waiting;
        ASSERT_TRUE(pane.Keys("C-c"));
        EXPECT_EQ(waitFor(done), "exit=130");
        const std::string stopped = pane.Capture();
        TmuxPane::Keep("ctrl-c-connecting.txt", stopped);
        EXPECT_NE(stopped.find("vxflash: interrupted while connecting (0 B of 39.1 KiB written)\n"
                               "vxflash: nothing was written yet\n"),
                  std::string::npos)
            << stopped;
        EXPECT_EQ(stopped.find("  connecting "), std::string::npos) << "the live line is cleared:\n" << stopped;
        ExpectLinesFit(stopped, 80);
        sim.Signal(SIGTERM);
    }
    {
        SCOPED_TRACE("transferring, then Ctrl-C");
        // A paced line at 19200 baud: the transfer takes some 20 s.
        vxtest::Child sim({VXSIM_PATH, "--pace"});
        ASSERT_TRUE(sim.Started());
        const std::string port = sim.ReadLine(5000);
        ASSERT_FALSE(port.empty()) << sim.Err();
        TmuxPane pane(dir, "transfer", 80);
        const std::string done = dir.Path("done-transfer");
        ASSERT_TRUE(pane.Start(
            command("--com " + port + " --baud 19200 --reply-timeout 60 --target cradle '" + image + "'", done)));
        const std::string running = pane.CaptureWhen("ETA ", 30000);
        TmuxPane::Keep("transferring.txt", running);
        EXPECT_NE(running.find("  transferring "), std::string::npos) << running;
        EXPECT_NE(running.find("  ETA "), std::string::npos) << running;
        ExpectLinesFit(running, 80);
        ASSERT_TRUE(pane.Keys("C-c"));
        EXPECT_EQ(waitFor(done), "exit=130");
        const std::string stopped = pane.Capture();
        TmuxPane::Keep("ctrl-c-transferring.txt", stopped);
        EXPECT_NE(stopped.find("vxflash: interrupted while transferring ("), std::string::npos) << stopped;
        EXPECT_NE(stopped.find(" written)\nvxflash: the device was being written: flash it again before removing power\n"),
                  std::string::npos)
            << stopped;
        ExpectLinesFit(stopped, 80);
        sim.Signal(SIGTERM);
    }
    {
        SCOPED_TRACE("the table of several jobs");
        vxtest::Child sim({VXSIM_PATH, "--fault", "reply:size=N"});
        ASSERT_TRUE(sim.Started());
        const std::string port = sim.ReadLine(5000);
        ASSERT_FALSE(port.empty()) << sim.Err();
        TmuxPane pane(dir, "table", 80);
        const std::string done = dir.Path("done-table");
        const std::string missing = "/dev/ttyNONE-not-there";
        ASSERT_TRUE(pane.Start(command("--com " + port + " --com " + missing + " --target cradle '" + image + "'", done)));
        EXPECT_EQ(waitFor(done), "exit=1");
        const std::string shown = pane.Capture();
        TmuxPane::Keep("table.txt", shown);
        const size_t table = shown.find("DEVICE ");
        ASSERT_NE(table, std::string::npos) << shown;
        ExpectLinesFit(shown.substr(table), 80);
        std::string words;
        std::istringstream in(shown.substr(table));
        for (std::string word; in >> word;) words += word + " ";
        EXPECT_NE(words.find("not started"), std::string::npos) << shown;
        EXPECT_NE(words.find("no such device"), std::string::npos) << shown;
        EXPECT_NE(words.find("the device refused the transfer size"), std::string::npos) << shown;
        sim.Signal(SIGTERM);
    }
}

// demo --quiet says nothing when all is well.
TEST(Terminal, QuietDemoIsQuiet) {
    vxtest::Child demo({VXFLASH_PATH, "demo", "--quiet", "--target", "cradle", "--size", "3000"});
    ASSERT_TRUE(demo.Started());
    EXPECT_EQ(demo.Wait(60000), 0) << demo.Err();
    EXPECT_EQ(demo.Out(), "");
    EXPECT_EQ(demo.Err(), "");
}

}  // namespace
