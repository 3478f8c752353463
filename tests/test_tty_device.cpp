// TtyDevice on a pseudo-terminal: the test holds the master side and plays
// the device; the code under test opens the slave side as its serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "platform/linux/tty_device.h"
#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vx::lx::TtyDevice;

// Only matters when something hangs.
constexpr auto kGenerous = 2s;

using vxtest::Pty;

#define REQUIRE_PTY(pty) \
    if (!(pty).ok()) GTEST_SKIP() << "no pseudo-terminals here"

std::vector<uint8_t> AllByteValues() {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    return all;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(TtyDevice, RawLineCarriesEveryByteValueUnchangedBothWays) {
    Pty pty;
    REQUIRE_PTY(pty);
    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));  // 9600 8N1, binary, no flow control

    // Control characters (interrupt, end of file, XON/XOFF, CR, LF, 0xFF)
    // would be eaten, translated or echoed on a line that is not raw.
    const std::vector<uint8_t> all = AllByteValues();
    pty.Send(all);
    std::vector<uint8_t> in(all.size());
    ASSERT_EQ(dev->Read(in.data(), static_cast<int>(in.size()), 2000), static_cast<int>(all.size()));
    EXPECT_EQ(in, all);

    ASSERT_EQ(dev->Write(all.data(), static_cast<int>(all.size()), 2000), static_cast<int>(all.size()));
    EXPECT_EQ(pty.Receive(all.size() + 1, 300ms), all);  // nothing echoed, nothing added
}

// A pseudo-terminal has no low-latency mode (no serial_struct at all): the
// request fails, changes nothing, and the line carries bytes as before.
TEST(TtyDevice, PseudoTerminalRefusesLowLatencyAndStaysUsable) {
    Pty pty;
    REQUIRE_PTY(pty);
    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));
    termios before{};
    ASSERT_TRUE(pty.GetAttr(before));
    EXPECT_FALSE(dev->RequestLowLatency());
    termios after{};
    ASSERT_TRUE(pty.GetAttr(after));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);

    pty.Send({'G'});
    uint8_t b = 0;
    ASSERT_EQ(dev->Read(&b, 1, 2000), 1);
    EXPECT_EQ(b, 'G');
    const uint8_t frame[3] = {1, 2, 3};
    ASSERT_EQ(dev->Write(frame, 3, 2000), 3);
    EXPECT_EQ(pty.Receive(3, 300ms), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(TtyDevice, TimedReadEndsAfterItsTimeOutWithWhatHasArrived) {
    struct Case {
        std::vector<uint8_t> sent;
        int expected;
    };
    const Case cases[] = {{{}, 0}, {{0x31, 0x32}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent.size()) + " bytes sent");
        Pty pty;
        REQUIRE_PTY(pty);
        auto dev = TtyDevice::Open(pty.slave());
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));
        if (!c.sent.empty()) pty.Send(c.sent);

        uint8_t buf[4] = {};
        const auto start = Clock::now();
        EXPECT_EQ(dev->Read(buf, 4, 150), c.expected);
        const long ms = ElapsedMs(start);
        EXPECT_GE(ms, 140);
        EXPECT_LT(ms, 700);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.expected), c.sent);
    }
}

TEST(TtyDevice, ReadWithNoTimeLeftStillTakesWhatIsThere) {
    Pty pty;
    REQUIRE_PTY(pty);
    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));
    pty.Send({0x55, 0x87});
    // The bytes reach the slave side a moment after the master's write.
    pollfd p{dev->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    uint8_t buf[4] = {};
    const auto start = Clock::now();
    EXPECT_EQ(dev->Read(buf, 4, 0), 2);
    EXPECT_LT(ElapsedMs(start), 100);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(buf[1], 0x87);
}

TEST(TtyDevice, HungUpLineTimesOutWithoutSpinning) {
    Pty pty;
    REQUIRE_PTY(pty);
    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));
    pty.CloseMaster();

    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const auto start = Clock::now();
    uint8_t b = 0;
    EXPECT_EQ(dev->Read(&b, 1, 300), 0);
    const long ms = ElapsedMs(start);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const double cpuMs = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e3 +
                         static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 900);
    EXPECT_LT(cpuMs, 50.0) << "the read spun instead of waiting";
}

TEST(TtyDevice, CancelReleasesAReadWithoutTimeOutPromptly) {
    Pty pty;
    REQUIRE_PTY(pty);
    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));

    std::promise<void> reading;
    auto reader = std::async(std::launch::async, [&] {
        uint8_t buf[8];
        reading.set_value();
        return dev->Read(buf, 8, -1);
    });
    reading.get_future().wait();
    const auto cancelAt = Clock::now();
    dev->Cancel();
    ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_LT(ElapsedMs(cancelAt), 500);

    // Cancelled for good: even bytes that are there are not taken any more.
    pty.Send({0x41});
    uint8_t b = 0;
    EXPECT_EQ(dev->Read(&b, 1, -1), 0);
    EXPECT_EQ(dev->Write(&b, 1, -1), 0);
}

// Whether the thread `tid` of this process sleeps in the system (state S).
bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

// A read on a line that is set up waits in the system; Cancel() ends it at
// once, well before the tenth of a second such a read waits at most, with or
// without a time-out of its own.
TEST(TtyDevice, CancelEndsAReadThatWaitsInTheSystemAtOnce) {
    for (const int timeoutMs : {-1, 5000}) {
        SCOPED_TRACE("time-out " + std::to_string(timeoutMs));
        Pty pty;
        REQUIRE_PTY(pty);
        auto dev = TtyDevice::Open(pty.slave());
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));
        std::atomic<pid_t> tid{0};
        auto reader = std::async(std::launch::async, [&] {
            tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            uint8_t buf[8];
            return dev->Read(buf, 8, timeoutMs);
        });
        const auto until = Clock::now() + kGenerous;
        while ((tid.load() == 0 || !ThreadSleeps(tid.load())) && Clock::now() < until) std::this_thread::yield();
        ASSERT_TRUE(ThreadSleeps(tid.load()));
        const auto cancelAt = Clock::now();
        dev->Cancel();
        ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
        EXPECT_EQ(reader.get(), 0);
        EXPECT_LT(ElapsedMs(cancelAt), 50);
    }
}

// The settings a terminal keeps, compared field by field.
void ExpectSameLine(const termios& got, const termios& want) {
    EXPECT_EQ(got.c_iflag, want.c_iflag);
    EXPECT_EQ(got.c_oflag, want.c_oflag);
    EXPECT_EQ(got.c_cflag, want.c_cflag);
    EXPECT_EQ(got.c_lflag, want.c_lflag);
    EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
    EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
    for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(got.c_cc[i], want.c_cc[i]) << "c_cc[" << i << "]";
}

TEST(TtyDevice, LineIsHandedBackAsItWasFoundWhenTheLastUserLetsGo) {
    Pty pty;
    REQUIRE_PTY(pty);
    // A terminal as a shell keeps it, with a few settings of its own, so
    // that only putting back what was found can pass.
    termios found{};
    ASSERT_TRUE(pty.GetAttr(found));
    found.c_iflag |= ICRNL | IXON | IXANY;
    found.c_oflag |= OPOST | ONLCR;
    found.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    found.c_cflag |= CSTOPB | HUPCL;
    found.c_cc[VINTR] = 0x05;
    found.c_cc[VMIN] = 1;
    cfsetispeed(&found, B38400);
    cfsetospeed(&found, B38400);
    ASSERT_TRUE(pty.SetAttr(found));
    ASSERT_TRUE(pty.GetAttr(found));

    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    vx::LineSettings fast;
    fast.baudRate = 460800;
    ASSERT_TRUE(dev->SetLine(fast));
    termios changed{};
    ASSERT_TRUE(pty.GetAttr(changed));
    ASSERT_EQ(cfgetospeed(&changed), static_cast<speed_t>(B460800));
    ASSERT_EQ(changed.c_lflag & (ICANON | ECHO), 0u);

    // Cancel ends the transfers, not the use: another thread may still be
    // inside a read, and the line stays as it was set.
    dev->Cancel();
    termios cancelled{};
    ASSERT_TRUE(pty.GetAttr(cancelled));
    EXPECT_EQ(cfgetospeed(&cancelled), static_cast<speed_t>(B460800));
    EXPECT_EQ(cancelled.c_lflag & ICANON, 0u);

    dev.reset();
    termios after{};
    ASSERT_TRUE(pty.GetAttr(after));
    ExpectSameLine(after, found);
}

TEST(TtyDevice, LineIsTakenExclusively) {
    Pty pty;
    REQUIRE_PTY(pty);
    auto first = TtyDevice::Open(pty.slave());
    ASSERT_NE(first, nullptr);
    errno = 0;
    EXPECT_EQ(TtyDevice::Open(pty.slave()), nullptr);
    EXPECT_EQ(errno, EBUSY);
    first.reset();
    EXPECT_NE(TtyDevice::Open(pty.slave()), nullptr);
}

TEST(TtyDevice, PathsThatAreNoDevicesAreRefused) {
    const auto dir = std::filesystem::temp_directory_path() / ("vx_tty_dev_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "plain.txt";
    std::ofstream(file) << "not a device";
    const std::string cases[] = {(dir / "missing").string(), file.string(), dir.string(), ""};
    for (const auto& path : cases) {
        SCOPED_TRACE("path '" + path + "'");
        EXPECT_EQ(TtyDevice::Open(path), nullptr);
    }
    std::filesystem::remove_all(dir);
}

TEST(TtyDevice, LineSettingsRoundTrip) {
    // A pseudo-terminal keeps 8 data bits and no parity whatever one sets,
    // so only speed, stop bits and flow control can go round here.
    struct Case {
        int baud;
        int stopBits;
        bool xonXoff;
        bool hardwareFlow;
    };
    const Case cases[] = {
        {9600, 1, false, false}, {19200, 2, false, false}, {38400, 1, true, false},
        {115200, 1, false, true}, {460800, 2, true, true}, {9600, 1, false, false},
    };
    Pty pty;
    REQUIRE_PTY(pty);
    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.stopBits) + " stop bits" +
                     (c.xonXoff ? ", XON/XOFF" : "") + (c.hardwareFlow ? ", RTS/CTS" : ""));
        vx::LineSettings set;
        set.baudRate = c.baud;
        set.stopBits = c.stopBits;
        set.xonXoffIn = set.xonXoffOut = c.xonXoff;
        set.ctsFlow = set.dsrFlow = c.hardwareFlow;
        ASSERT_TRUE(dev->SetLine(set));

        vx::LineSettings got;
        ASSERT_TRUE(dev->GetLine(got));
        EXPECT_EQ(got.baudRate, c.baud);
        EXPECT_EQ(got.dataBits, 8);
        EXPECT_EQ(got.parity, 'N');
        EXPECT_EQ(got.stopBits, c.stopBits);
        EXPECT_TRUE(got.binary);
        EXPECT_EQ(got.xonXoffIn, c.xonXoff);
        EXPECT_EQ(got.xonXoffOut, c.xonXoff);
        EXPECT_EQ(got.ctsFlow, c.hardwareFlow);
    }
}

TEST(TtyDevice, SpeedWithoutASystemConstantIsRefused) {
    Pty pty;
    REQUIRE_PTY(pty);
    auto dev = TtyDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->SetLine(vx::LineSettings{}));
    vx::LineSettings odd;
    odd.baudRate = 12345;
    EXPECT_FALSE(dev->SetLine(odd));
    vx::LineSettings got;
    ASSERT_TRUE(dev->GetLine(got));
    EXPECT_EQ(got.baudRate, 9600);  // the line keeps its speed
}

// What the platform tells of a path without opening it: whether something
// is there, and whether a line there is paced (a pseudo-terminal is not).
TEST(TtyDevice, PlatformTellsPresenceAndPacingWithoutOpening) {
    vxtest::Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    vx::IPlatform& platform = vx::SystemPlatform();
    EXPECT_TRUE(platform.DevicePresent(pty.slave()));
    EXPECT_FALSE(platform.IsPacedLine(pty.slave()));
    EXPECT_FALSE(platform.IsPacedLine("/dev/ptmx"));
    EXPECT_FALSE(platform.IsPacedLine("/dev/null"));
    EXPECT_FALSE(platform.IsPacedLine("/dev/nothing-here"));
    EXPECT_FALSE(platform.IsPacedLine(""));
    EXPECT_FALSE(platform.DevicePresent("/dev/nothing-here"));
    EXPECT_FALSE(platform.DevicePresent(""));
    // Nothing was opened: the master side still reads as hung up.
    EXPECT_TRUE(pty.Receive(1, std::chrono::milliseconds(20)).empty());
}

}  // namespace
