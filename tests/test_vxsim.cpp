// vxsim as a process: what it does with --link, with bad fault numbers, and
// with a host that closes the line and opens it again at once. Real time,
// kept short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Gives an empty string when the path is missing or is no link. readlink writes no terminating
// zero, so the length has to come from its result.
std::string LinkTarget(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Follows links, so for a link to a file this is the text of the file behind it. Directories,
// dangling links and missing paths give an empty string.
std::string FileText(const std::string& path) {
    if (!std::filesystem::is_regular_file(path)) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat looks at the link itself; with stat a dangling link would count as absent, and a link left
// behind at exit would go unnoticed.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Each case puts something at the path and then starts vxsim on it. A refused case must end with
// status 2 and leave the entry untouched; the others must get a link to a live terminal that is
// gone again after SIGTERM.
TEST(Vxsim, LinkOnlyReplacesAnOldLinkToAPseudoTerminal) {
    struct Case {
        const char* what;
        std::function<void(const vxtest::TempDir&, const std::string& at)> put;
        bool refused;
    };
    const Case cases[] = {
        {"nothing", [](const vxtest::TempDir&, const std::string&) {}, false},
        {"a link left by an earlier run",
         [](const vxtest::TempDir&, const std::string& at) { ASSERT_EQ(::symlink("/dev/pts/98765", at.c_str()), 0); },
         false},
        {"a regular file",
         [](const vxtest::TempDir& dir, const std::string&) {
             // The same path as `at`, which is this directory's "port".
             dir.Write("port", {'k', 'e', 'e', 'p'});
         },
         true},
        {"a directory", [](const vxtest::TempDir&, const std::string& at) { std::filesystem::create_directory(at); },
         true},
        {"a link to a file",
         [](const vxtest::TempDir& dir, const std::string& at) {
             // The file has contents so that a write through the link would show in the text
             // comparison.
             const std::string file = dir.Write("file", {'k', 'e', 'e', 'p'});
             ASSERT_EQ(::symlink(file.c_str(), at.c_str()), 0);
         },
         true},
        {"a dangling link",
         [](const vxtest::TempDir&, const std::string& at) { ASSERT_EQ(::symlink("/nonexistent/x", at.c_str()), 0); },
         true},
        {"a link into /dev/pts that names no terminal",
         [](const vxtest::TempDir&, const std::string& at) { ASSERT_EQ(::symlink("/dev/pts/../tty", at.c_str()), 0); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vxtest::TempDir dir;
        const std::string at = dir.Path("port");
        c.put(dir, at);
        // Stays all zero when nothing is there; the refused cases, which compare against it, all
        // put something in place first.
        struct stat before {};
        const bool existed = ::lstat(at.c_str(), &before) == 0;
        const std::string targetBefore = LinkTarget(at);
        const std::string textBefore = FileText(at);

        vxtest::Child sim({VXSIM_PATH, "--link", at});
        ASSERT_TRUE(sim.Started());
        if (c.refused) {
            EXPECT_EQ(sim.Wait(5000), 2);
            // Nothing on standard output means that no port was announced to a caller waiting for
            // one.
            EXPECT_EQ(sim.Out(), "");
            EXPECT_NE(sim.Err().find(at), std::string::npos) << sim.Err();
            struct stat after {};
            ASSERT_EQ(::lstat(at.c_str(), &after), 0) << "what was there is gone";
            // Also catches an entry that was deleted and made again, which could pass on target
            // and text alone.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(LinkTarget(at), targetBefore);
            EXPECT_EQ(FileText(at), textBefore);
            continue;
        }
        // The line names the link, not the terminal behind it. The link must be in place by the
        // time it is printed, since a caller may open it at once, as the test does here.
        EXPECT_EQ(sim.ReadLine(5000), at) << sim.Err();
        const std::string target = LinkTarget(at);
        EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
        if (existed) {
            // The old link's target, /dev/pts/98765, must have given way to the new terminal.
            EXPECT_NE(target, targetBefore);
        }
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(5000), 0) << sim.Err();
        EXPECT_FALSE(Exists(at)) << "the link outlived vxsim";
    }
}

TEST(Vxsim, LinkThatIsNoLongerItsOwnStaysAtExit) {
    struct Case {
        const char* what;
        std::function<void(const std::string& at)> replace;
    };
    const Case cases[] = {
        {"a file put there", [](const std::string& at) { std::ofstream(at) << "mine"; }},
        {"another run's link", [](const std::string& at) { ASSERT_EQ(::symlink("/dev/pts/98765", at.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vxtest::TempDir dir;
        const std::string at = dir.Path("port");
        vxtest::Child sim({VXSIM_PATH, "--link", at});
        // Waiting for this line makes sure that vxsim has made its link before the test takes it
        // away.
        ASSERT_EQ(sim.ReadLine(5000), at) << sim.Err();
        // Must come before the replacement: an ofstream would follow the link and write into the
        // terminal, and symlink fails on a name that exists.
        ASSERT_EQ(::unlink(at.c_str()), 0);
        c.replace(at);
        struct stat before {};
        ASSERT_EQ(::lstat(at.c_str(), &before), 0);
        sim.Signal(SIGTERM);
        // Finding something else at the path is no error at exit, so the status is still 0.
        EXPECT_EQ(sim.Wait(5000), 0) << sim.Err();
        struct stat after {};
        ASSERT_EQ(::lstat(at.c_str(), &after), 0) << "vxsim removed what was no longer its link";
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

TEST(Vxsim, FaultNumbersThatWouldWrapAreRefused) {
    // In 32 unsigned bits -1 would turn into 4294967295, 4294967296 into 0 and 99999999999 into
    // 1215752191, each a plausible number that nobody asked for.
    const char* cases[] = {"mute-after:-1", "reject:-1", "delay:size=4294967296", "restart:99999999999"};
    for (const char* fault : cases) {
        SCOPED_TRACE(fault);
        vxtest::Child sim({VXSIM_PATH, "--fault", fault});
        ASSERT_TRUE(sim.Started());
        EXPECT_EQ(sim.Wait(5000), 2);
        EXPECT_EQ(sim.Out(), "") << "it went on to open a terminal";
        EXPECT_NE(sim.Err().find(fault), std::string::npos) << sim.Err();
    }
}

// The host's side of vxsim's terminal, raw fds: open, write, collect.
class HostLine {
public:
    explicit HostLine(const std::string& path) : m_path(path) { Open(); }
    ~HostLine() { Close(); }
    // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_CLOEXEC keeps a
    // child process started later from holding the line open after Close.
    void Open() { m_fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        // Lets the destructor run after an explicit Close without closing the same number twice,
        // when it may already belong to another file.
        m_fd = -1;
    }
    bool ok() const { return m_fd >= 0; }
    void Send(const std::string& bytes) const {
        // A failed ASSERT returns from Send only; the calling test goes on.
        ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Collects until `count` bytes came or `limit` passed.
    std::string Receive(size_t count, std::chrono::milliseconds limit) const {
        std::string got;
        // One deadline for the whole call: each poll gets only what is left, so bytes that trickle
        // in cannot stretch the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            // Also keeps a negative value from poll, which would take it as no time-out.
            if (left <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            // End of file or an error ends the collecting, and the caller gets what came so far.
            if (n <= 0) break;
            // A read takes up to 256 bytes, so the result can be longer than `count`. Callers that
            // compare the whole string thereby notice surplus bytes too.
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

TEST(Vxsim, LineClosedAndOpenedAgainAtOnceStartsACleanSession) {
    // Answers come 300 ms late, so that one is still due when the host
    // closes and at once opens the line again.
    vxtest::Child sim({VXSIM_PATH, "--reply-delay", "300"});
    const std::string port = sim.ReadLine(5000);
    ASSERT_FALSE(port.empty()) << sim.Err();

    HostLine host(port);
    ASSERT_TRUE(host.ok());
    host.Send("1");                      // the device answers "2" and then waits for a speed code
    std::this_thread::sleep_for(100ms);  // taken by the device, answer still due
    host.Close();
    host.Open();
    ASSERT_TRUE(host.ok());

    // Nothing of the old session reaches the new one...
    EXPECT_EQ(host.Receive(1, 700ms), "") << "an answer of the old session came through";
    // ...and the device starts from the beginning: "0" is the BIOS version
    // query there, where the old session would take it for a bad speed code.
    host.Send("0");
    EXPECT_EQ(host.Receive(14, 3000ms), "VXC BIOS V1.00");
    host.Close();
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(5000), 0) << sim.Err();
}

TEST(Vxsim, VersionReportsArePaddedUnlessCompact) {
    // A handheld-unit job command at 9600 baud: the echo, then the cradle's
    // version report, padded by default to the host's 50-byte read.
    const std::string report = std::string("P\x05") + "V1.02";
    // The report is 2 + 5 = 7 bytes, and 43 zero bytes bring it to 50. With "28" in front, a
    // padded answer has 52 bytes and a compact one 9.
    struct Case {
        std::vector<std::string> options;
        std::string answer;  // to "1", the speed code "2" and "8"
    } cases[] = {
        {{}, "28" + report + std::string(43, '\0')},
        {{"--reports", "padded"}, "28" + report + std::string(43, '\0')},
        {{"--reports", "compact"}, "28" + report},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
        std::vector<std::string> args{VXSIM_PATH};
        args.insert(args.end(), c.options.begin(), c.options.end());
        vxtest::Child sim(args);
        const std::string port = sim.ReadLine(5000);
        ASSERT_FALSE(port.empty()) << sim.Err();
        HostLine host(port);
        ASSERT_TRUE(host.ok());
        // All three bytes go out in one write, so the device has to take them one by one from what
        // has arrived.
        host.Send("128");
        // Comparing as std::string counts the zero bytes as well; a C string comparison would stop
        // at the first.
        EXPECT_EQ(host.Receive(c.answer.size(), 3000ms), c.answer);
        // Nothing may follow the answer, such as padding that comes late in the compact case.
        EXPECT_EQ(host.Receive(1, 300ms), "");
        host.Close();
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(5000), 0) << sim.Err();
    }
    // An unknown word after --reports is refused at start, before any port is announced.
    vxtest::Child bad({VXSIM_PATH, "--reports", "short"});
    EXPECT_EQ(bad.Wait(5000), 2);
    EXPECT_EQ(bad.Out(), "");
}

}  // namespace
