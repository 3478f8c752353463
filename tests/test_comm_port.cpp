// CCommPort on simulated lines (virtual clock) and on a real pseudo-terminal,
// whose master side the test holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pty.h"
#include "sim/virtual/virtual_platform.h"
#include "transport/comm_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vx::virt::VirtualPlatform;

constexpr auto kGenerous = 2s;  // only matters when something hangs

// --- simulated lines ----------------------------------------------------------

class SilentModel : public vx::virt::IDeviceModel {
public:
    // Bytes written to this device are taken and never answered, so a read from it can end only by
    // time-out, by closing or by removal of the device.
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink&) override {}
};

// Two silent devices on one simulated platform: the second path lets a test move a port from one
// device to another, or check that a path was left alone. GoogleTest builds a new fixture for
// every test, so clock and line settings carry nothing over from test to test.
class CommPortVirtualTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform_.AddDevice("/dev/ttyVX1", std::make_shared<SilentModel>());
        platform_.AddDevice("/dev/ttyVX2", std::make_shared<SilentModel>());
    }
    VirtualPlatform platform_;
};

TEST_F(CommPortVirtualTest, OpenSerialMapsABareNameAndSetsTheLineUp) {
    // The simulated driver starts out as drivers often do: text mode,
    // XON/XOFF on, RTS asserted.
    const vx::LineSettings before = platform_.HostLine("/dev/ttyVX1");
    // Guards the checks below: they would prove nothing about OpenSerial if the line already
    // started out binary and without XON/XOFF.
    ASSERT_FALSE(before.binary);
    ASSERT_TRUE(before.xonXoffOut);

    CCommPort port(&platform_);
    ASSERT_EQ(port.OpenSerial("ttyVX1", 115200), 1);
    // The path has /dev/ put in front of the bare name, while GetPortName keeps the name exactly
    // as the caller passed it.
    EXPECT_EQ(port.GetPath(), "/dev/ttyVX1");
    EXPECT_EQ(port.GetPortName(), "ttyVX1");
    EXPECT_EQ(port.GetBaudRate(), 115200);
    EXPECT_EQ(port.IsOpen(), 1);

    const vx::LineSettings line = platform_.HostLine("/dev/ttyVX1");
    EXPECT_EQ(line.baudRate, 115200);
    EXPECT_EQ(line.dataBits, 8);
    EXPECT_EQ(line.parity, 'N');
    EXPECT_EQ(line.stopBits, 1);
    EXPECT_TRUE(line.binary);
    EXPECT_FALSE(line.ctsFlow);
    EXPECT_FALSE(line.dsrFlow);
    EXPECT_FALSE(line.xonXoffOut);
    EXPECT_FALSE(line.xonXoffIn);
    EXPECT_FALSE(line.rtsOn);
}

// OpenSerial works in two stages, and this test covers a failure in the second: the device opens,
// its line cannot be set up, the result is 0 and the port still holds the device. A caller that
// takes 0 to mean "closed" would keep the device occupied.
TEST_F(CommPortVirtualTest, LineThatCannotBeSetFailsButStaysOpen) {
    struct Case {
        const char* what;
        vx::virt::DeviceOptions options;
    };
    const Case cases[] = {
        {"settings refused", {true, true}},
        {"no serial line at all", {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round registers the same path again with its own options; the port of the round
        // before is closed and destroyed by then.
        platform_.AddDevice("/dev/ttyBAD", std::make_shared<SilentModel>(), c.options);
        CCommPort port(&platform_);
        EXPECT_EQ(port.OpenSerial("/dev/ttyBAD", 9600), 0);
        // The caller closes it.
        EXPECT_EQ(port.IsOpen(), 1);
        EXPECT_EQ(port.GetPath(), "/dev/ttyBAD");
        // Returns 1 because there really was an open device to close, in spite of the failed
        // OpenSerial.
        EXPECT_EQ(port.Close(), 1);
    }
}

// The time-out grows with the number of bytes asked for, not with those received: 1 byte gives
// 1100 ms, 4 bytes 1400 ms and 256 bytes 26600 ms.
TEST_F(CommPortVirtualTest, SerialReadGivesUpAfter1000Plus100MsPerByte) {
    for (int count : {1, 4, 256}) {
        SCOPED_TRACE(std::to_string(count) + " bytes");
        CCommPort port(&platform_);
        ASSERT_EQ(port.OpenSerial("ttyVX1", 9600), 1);
        const uint64_t start = platform_.NowUs();
        std::vector<uint8_t> buf(static_cast<size_t>(count));
        EXPECT_EQ(port.Read(buf.data(), count), 0);
        // The virtual clock allows an exact comparison where real time would need a tolerance. The
        // factor 1000 turns milliseconds into the microseconds of NowUs, so 4 bytes must take
        // 1400000.
        EXPECT_EQ(platform_.NowUs() - start, (1000u + 100u * static_cast<uint64_t>(count)) * 1000u);
    }
}

TEST_F(CommPortVirtualTest, ApplyBaudRateChangesOnlyTheSpeed) {
    CCommPort port(&platform_);
    ASSERT_EQ(port.OpenSerial("ttyVX1", 9600), 1);
    // The snapshot is taken after OpenSerial has set the line up, so that the later comparison
    // shows only what ApplyBaudRate did.
    vx::LineSettings expected = platform_.HostLine("/dev/ttyVX1");
    ASSERT_EQ(port.ApplyBaudRate(460800), 1);
    // The speed is the one field allowed to differ; the others must come back as they were in the
    // snapshot.
    expected.baudRate = 460800;
    const vx::LineSettings after = platform_.HostLine("/dev/ttyVX1");
    EXPECT_EQ(after.baudRate, expected.baudRate);
    EXPECT_EQ(after.dataBits, expected.dataBits);
    EXPECT_EQ(after.parity, expected.parity);
    EXPECT_EQ(after.stopBits, expected.stopBits);
    EXPECT_EQ(after.binary, expected.binary);
    EXPECT_EQ(after.ctsFlow, expected.ctsFlow);
    EXPECT_EQ(after.dsrFlow, expected.dsrFlow);
    EXPECT_EQ(after.xonXoffOut, expected.xonXoffOut);
    EXPECT_EQ(after.xonXoffIn, expected.xonXoffIn);
    EXPECT_EQ(after.rtsOn, expected.rtsOn);
    EXPECT_EQ(port.GetBaudRate(), 460800);
}

// Open replaces the device of an open port, unlike OpenDevice, which keeps it. The pause between
// closing and opening runs on the platform's clock, so the test can measure it to the millisecond.
TEST_F(CommPortVirtualTest, OpenOnAnOpenPortClosesItAndWaits50Ms) {
    CCommPort port(&platform_);
    ASSERT_EQ(port.Open("/dev/ttyVX1"), 1);
    const uint32_t before = platform_.TickMs();
    ASSERT_EQ(port.Open("/dev/ttyVX2"), 1);
    EXPECT_EQ(platform_.TickMs() - before, 50u);
    EXPECT_EQ(port.GetPath(), "/dev/ttyVX2");
    // The first device was let go of: another port can have it.
    CCommPort other(&platform_);
    EXPECT_EQ(other.Open("/dev/ttyVX1"), 1);
}

// An open port answers 1 to OpenDevice whatever path is given, even an empty one, and stays on its
// device. The path counts only while the port is closed, and then an empty one is refused.
TEST_F(CommPortVirtualTest, OpenDeviceKeepsAnOpenPortAndNeedsAPathOtherwise) {
    CCommPort port(&platform_);
    EXPECT_EQ(port.OpenDevice(""), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    ASSERT_EQ(port.OpenDevice("/dev/ttyVX1"), 1);
    const uint32_t before = platform_.TickMs();
    EXPECT_EQ(port.OpenDevice("/dev/ttyVX2"), 1);
    EXPECT_EQ(port.OpenDevice(""), 1);
    // Still the first path: a result of 1 from OpenDevice does not mean that the device asked for
    // is the one in use.
    EXPECT_EQ(port.GetPath(), "/dev/ttyVX1");
    EXPECT_EQ(platform_.TickMs(), before);  // nothing was reopened
    CCommPort other(&platform_);
    EXPECT_EQ(other.Open("/dev/ttyVX2"), 1);  // never touched
}

TEST_F(CommPortVirtualTest, ClosedPortRefusesEverythingAndKeepsItsPath) {
    CCommPort port(&platform_);
    EXPECT_EQ(port.Close(), 0);  // never opened
    ASSERT_EQ(port.OpenSerial("ttyVX1", 9600), 1);
    uint8_t b = 0x55;
    // The same write succeeds while the port is open, so the 0 further down can come only from the
    // closing.
    EXPECT_EQ(port.Write(&b, 1), 1);
    EXPECT_EQ(port.Close(), 1);
    // Close reports whether it closed something: 1 the first time, 0 when repeated or when the
    // port was never opened.
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_FALSE(port.IsValid());
    EXPECT_EQ(port.GetPath(), "/dev/ttyVX1");
    const uint64_t now = platform_.NowUs();
    EXPECT_EQ(port.Write(&b, 1), 0);
    EXPECT_EQ(port.Read(&b, 1), 0);
    // Run to its end, this read would move the clock on by 100 ms, and the serial read before it
    // by 1100 ms; the unchanged clock shows that neither started waiting.
    EXPECT_EQ(port.ReadWithin(&b, 1, 100), 0);
    EXPECT_EQ(platform_.NowUs(), now);  // at once, no time-out run
    EXPECT_EQ(port.Configure(), 0);
    EXPECT_EQ(port.ApplyBaudRate(115200), 0);
}

TEST_F(CommPortVirtualTest, DeviceRemovedDuringAReadEndsItWithZero) {
    CCommPort port(&platform_);
    ASSERT_EQ(port.Open("/dev/ttyVX1"), 1);  // no serial time-outs: waits for data
    platform_.SetStalled(true);
    auto reader = std::async(std::launch::async, [&] {
        uint8_t buf[4];
        return port.Read(buf, 4);
    });
    // Without this wait the device could be gone before the reader has entered Read, and the test
    // would cover a read on a missing device instead of one cut short.
    platform_.WaitForStalledReader();
    platform_.RemoveDevice("/dev/ttyVX1");
    ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
    // The removal shows up as 0, the same result as a time-out, so a caller cannot tell the two
    // apart by the return value.
    EXPECT_EQ(reader.get(), 0);
    platform_.SetStalled(false);
}

// --- real pseudo-terminal -----------------------------------------------------

using vxtest::Pty;

// A macro because GTEST_SKIP returns from the function it stands in: here that must be the test
// body, and a helper function would end only itself. Used inside a loop, it ends the whole test
// and not just the round.
#define REQUIRE_PTY(pty) \
    if (!(pty).ok()) GTEST_SKIP() << "no pseudo-terminals here"

// Uses the steady clock, which changes to the system time do not move, and cuts fractions off:
// 149.9 ms counts as 149.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(CommPortPty, OpenSerialWithAPathUsesItAsIs) {
    Pty pty;
    REQUIRE_PTY(pty);
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(pty.slave(), 9600), 1);
    EXPECT_EQ(port.GetPath(), pty.slave());
    // With a full path there is nothing to map, so the name and the path are the same string.
    EXPECT_EQ(port.GetPortName(), pty.slave());
}

// The mapping looks at the text only and opens nothing, so the devices need not exist. A name
// without a slash gets /dev/ in front; one with a slash anywhere stays as it is, which is why
// "pts/3" does not become "/dev/pts/3".
TEST(CommPortPty, PortNamesMapToDevicePaths) {
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"ttyS0", "/dev/ttyS0"},
        {"ttyUSB1", "/dev/ttyUSB1"},
        {"/dev/pts/3", "/dev/pts/3"},
        {"pts/3", "pts/3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::SystemPlatform().SerialDevicePath(c.name), c.path) << c.name;
    }
}

TEST(CommPortPty, ConfigureSetsEachSpeedOnARaw8N1LineWithoutFlowControl) {
    // The B constants of termios are codes that need not equal the speed in numbers, hence the
    // pairs.
    const struct {
        int baud;
        speed_t speed;
    } cases[] = {
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud");
        Pty pty;
        REQUIRE_PTY(pty);
        // Leave the line the way nobody wants it: cooked, two stop bits,
        // both kinds of flow control, another speed. (A pseudo-terminal
        // forces 8 data bits and no parity by itself; the simulated line
        // covers those.)
        termios messy{};
        ASSERT_TRUE(pty.GetAttr(messy));
        messy.c_cflag |= CSTOPB | CRTSCTS;
        messy.c_iflag |= IXON | IXOFF | ICRNL | ISTRIP;
        messy.c_oflag |= OPOST;
        messy.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        cfsetispeed(&messy, B1200);
        cfsetospeed(&messy, B1200);
        ASSERT_TRUE(pty.SetAttr(messy));
        termios held{};
        // Read back because a terminal may accept a change and yet apply only part of it. The
        // asserts that follow make sure the unwanted settings really are in force before the port
        // has to clear them.
        ASSERT_TRUE(pty.GetAttr(held));
        ASSERT_NE(held.c_cflag & CRTSCTS, 0u);
        ASSERT_NE(held.c_lflag & ICANON, 0u);
        // 1200 is not among the tested speeds, so a match after OpenSerial cannot be a leftover.
        ASSERT_NE(cfgetospeed(&held), static_cast<speed_t>(c.speed));

        CCommPort port;
        ASSERT_EQ(port.OpenSerial(pty.slave(), c.baud), 1);
        termios tio{};
        ASSERT_TRUE(pty.GetAttr(tio));
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        // CSIZE is a field of several bits, so it has to be compared as a whole; testing the CS8
        // bits alone would not be the same check.
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_NE(tio.c_cflag & CREAD, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), 0u);
        // Each of these flags would change the received data: carriage returns and newlines would
        // be swapped or dropped, the eighth bit cut off, or marker bytes put in.
        EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        // ICANON would hold input back until a line is complete, ECHO would send it back to the
        // device, and ISIG would turn some bytes into signals.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    }
}

TEST(CommPortPty, ApplyBaudRateChangesOnlyTheSpeed) {
    Pty pty;
    REQUIRE_PTY(pty);
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(pty.slave(), 9600), 1);
    // Settings the port has no business with must survive.
    termios tio{};
    ASSERT_TRUE(pty.GetAttr(tio));
    // These changes are made behind the port's back after it opened. ApplyBaudRate has to start
    // from the settings now in force; writing back a copy saved at opening would undo them.
    tio.c_cflag |= HUPCL;
    tio.c_iflag |= IGNPAR;
    tio.c_cc[VINTR] = 0x01;
    ASSERT_TRUE(pty.SetAttr(tio));
    termios before{};
    // The comparison uses what the terminal really kept, not what was asked for in tio.
    ASSERT_TRUE(pty.GetAttr(before));

    ASSERT_EQ(port.ApplyBaudRate(230400), 1);
    termios after{};
    ASSERT_TRUE(pty.GetAttr(after));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B230400));
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B230400));
    // Where CBAUD and CIBAUD exist, the speeds sit inside c_cflag next to the other control flags.
    // Masking them out lets the rest of the word be compared. Neither macro is in POSIX, hence the
    // #ifdef.
    tcflag_t speedBits = 0;
#ifdef CBAUD
    speedBits |= CBAUD;
#endif
#ifdef CIBAUD
    speedBits |= CIBAUD;
#endif
    EXPECT_EQ(after.c_cflag & ~speedBits, before.c_cflag & ~speedBits);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
    EXPECT_EQ(port.GetBaudRate(), 230400);
}

TEST(CommPortPty, BytesFromTheDeviceAreRead) {
    Pty pty;
    REQUIRE_PTY(pty);
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(pty.slave(), 115200), 1);
    // Bytes a terminal in text mode would not pass on unchanged: carriage return and newline, XON
    // and XOFF (0x11, 0x13), the usual interrupt character 0x03, and 0xFF, which needs all eight
    // bits.
    const std::vector<uint8_t> sent = {0x02, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0xFF};
    // Sent only after OpenSerial, because the terminal treats input by the mode in force when it
    // arrives.
    pty.Send(sent);
    std::vector<uint8_t> got(sent.size());
    const auto start = Clock::now();
    // The count arrives long before the serial time-out would run out.
    EXPECT_EQ(port.Read(got.data(), static_cast<int>(got.size())), static_cast<int>(sent.size()));
    EXPECT_EQ(got, sent);
    // Seven bytes have a serial time-out of 1000 + 7 * 100 = 1700 ms, so staying under 500 ms
    // shows that the full count ended the read.
    EXPECT_LT(ElapsedMs(start), 500);
}

TEST(CommPortPty, TimedReadOfASilentLineReturnsZeroAfterItsTimeOut) {
    Pty pty;
    REQUIRE_PTY(pty);
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(pty.slave(), 9600), 1);
    uint8_t buf[3];
    const auto start = Clock::now();
    // The limit given here replaces the serial one, which would be 1300 ms for 3 bytes; the upper
    // bound of 700 ms below tells the two apart. The lower bound leaves 10 ms for clock
    // granularity.
    EXPECT_EQ(port.ReadWithin(buf, 3, 150), 0);
    const long ms = ElapsedMs(start);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 700);
}

// A read in one thread must not outlive the device it reads from, whether another thread closes
// the port or moves it to a different device. In both cases the read returns 0.
TEST(CommPortPty, WaitingReadWithoutTimeOutIsReleasedPromptly) {
    struct Case {
        const char* what;
        std::function<void(CCommPort&, const Pty& other)> release;
        bool endsOpenOnOther;
    };
    const Case cases[] = {
        {"Close", [](CCommPort& p, const Pty&) { EXPECT_EQ(p.Close(), 1); }, false},
        {"Open of another device", [](CCommPort& p, const Pty& other) { EXPECT_EQ(p.Open(other.slave()), 1); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty, other;
        REQUIRE_PTY(pty);
        REQUIRE_PTY(other);
        CCommPort port;
        // Opened by path: no serial time-outs, the read waits for data.
        ASSERT_EQ(port.Open(pty.slave()), 1);

        // Declared before the reader on purpose: locals are destroyed in reverse order, and the
        // future from std::async waits for its thread when destroyed, so the port and the promise
        // are still there for as long as the thread runs.
        std::promise<void> reading;
        auto reader = std::async(std::launch::async, [&] {
            uint8_t buf[4];
            reading.set_value();
            return port.Read(buf, 4);
        });
        reading.get_future().wait();
        const auto releasedAt = Clock::now();
        c.release(port, other);
        ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
        EXPECT_EQ(reader.get(), 0);
        // The clock started before the release call, so the limit covers the call itself as well,
        // including the pause Open makes between two devices.
        EXPECT_LT(ElapsedMs(releasedAt), 500);
        EXPECT_EQ(port.IsOpen(), c.endsOpenOnOther ? 1 : 0);
        // Closing leaves the last path in place, while a successful Open replaces it.
        EXPECT_EQ(port.GetPath(), c.endsOpenOnOther ? other.slave() : pty.slave());
    }
}

// The settings found at opening must come back at closing, even after both OpenSerial and
// ApplyBaudRate have changed them.
TEST(CommPortPty, ClosedPortHandsTheLineBackAsItFoundIt) {
    Pty pty;
    REQUIRE_PTY(pty);
    termios found{};
    ASSERT_TRUE(pty.GetAttr(found));
    found.c_lflag |= ICANON | ECHO | ISIG;
    found.c_iflag |= ICRNL | IXON;
    cfsetispeed(&found, B19200);
    cfsetospeed(&found, B19200);
    ASSERT_TRUE(pty.SetAttr(found));
    // Read again so that the comparison at the end is with what the terminal accepted.
    ASSERT_TRUE(pty.GetAttr(found));

    CCommPort port;
    ASSERT_EQ(port.OpenSerial(pty.slave(), 9600), 1);
    // A second change of speed: the line must return to the 19200 found at first, not to the 9600
    // in force before this call.
    ASSERT_EQ(port.ApplyBaudRate(460800), 1);
    // A reader still waits when the port is closed: the line comes back
    // once it has let go of the device too.
    std::promise<void> reading;
    auto reader = std::async(std::launch::async, [&] {
        uint8_t buf[4];
        reading.set_value();
        return port.ReadWithin(buf, 4, -1);
    });
    reading.get_future().wait();
    ASSERT_EQ(port.Close(), 1);
    // The reader must be finished before the settings are read, since the line is handed back only
    // when the last user has let go; checking right after Close could still see the port's own
    // settings.
    ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);

    termios after{};
    ASSERT_TRUE(pty.GetAttr(after));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B19200));
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
}

TEST(CommPortPty, MissingDeviceFailsAndKeepsTheLastPath) {
    Pty pty;
    REQUIRE_PTY(pty);
    const std::string missing = "/dev/vx-no-such-tty";
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(pty.slave(), 9600), 1);
    ASSERT_EQ(port.Close(), 1);
    EXPECT_EQ(port.Open(missing), 0);
    // The path is that of the last device opened successfully; a failed attempt does not overwrite
    // it.
    EXPECT_EQ(port.GetPath(), pty.slave());

    // Open on an open port lets the old device go first, whatever follows.
    ASSERT_EQ(port.Open(pty.slave()), 1);
    EXPECT_EQ(port.OpenSerial(missing, 9600), 0);
    // Unlike a line that cannot be set up, a device that cannot be opened leaves the port closed.
    // The old device is already gone by then, so there is nothing to fall back to.
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.GetPath(), pty.slave());
}

TEST(CommPortPty, DeviceHeldByOnePortCannotBeOpenedByAnother) {
    Pty pty;
    REQUIRE_PTY(pty);
    CCommPort first, second;
    ASSERT_EQ(first.OpenSerial(pty.slave(), 9600), 1);
    EXPECT_EQ(second.OpenSerial(pty.slave(), 9600), 0);
    EXPECT_EQ(second.IsOpen(), 0);
    // Empty because this port has never opened anything; the refused path is not recorded.
    EXPECT_EQ(second.GetPath(), "");
    ASSERT_EQ(first.Close(), 1);
    // The same port object succeeds once the device is free, so a refused attempt leaves nothing
    // behind that blocks the next one.
    EXPECT_EQ(second.OpenSerial(pty.slave(), 9600), 1);
}

}  // namespace
