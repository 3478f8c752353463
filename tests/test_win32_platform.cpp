// The Windows platform layer on the system it runs on (under Wine in CI).
// Serial-port cases need ports whose far end the test script holds:
// VX_TEST_SILENT_COM (never answers), VX_TEST_ECHO_COM (sends back what it
// gets) and VX_TEST_MISSING_COM (a name with nothing behind it); each case
// is skipped when its variable is not set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "transport/comm_port.h"
#include "transport/device_manager.h"
#include "transport/hid_discovery.h"
#include "platform/win32/win32_api.h"
// After <windows.h>, which it builds on.
#include <dbt.h>

// The device manager numbers device changes as the system's notifications
// do (the platform layer below it cannot say so itself).
static_assert(vx::kDeviceArrival == DBT_DEVICEARRIVAL && vx::kDeviceRemoveComplete == DBT_DEVICEREMOVECOMPLETE &&
              vx::kDeviceTypeInterface == DBT_DEVTYP_DEVICEINTERFACE && vx::kDeviceTypePort == DBT_DEVTYP_PORT);

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 299.9 ms counts as 299. Clock is the steady clock, so a change
// of the system time during a case cannot spoil the bounds checked on the result.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Wine's ntdll exports wine_get_version and the one of Windows does not, so the lookup alone
// decides. GetModuleHandleA takes no reference on the module, so there is nothing to free.
bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A null pointer must not reach the std::string constructor, so an unset variable becomes an empty
// string, the same as one set to nothing.
std::string EnvPort(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(Win32Platform, SerialDevicePathAddsThePrefixToBareNames) {
    const struct {
        std::string name, path;
    } cases[] = {
        {"COM3", "\\\\.\\COM3"},
        {"COM12", "\\\\.\\COM12"},
        {"\\\\.\\COM4", "\\\\.\\COM4"},
        {"//./COM5", "//./COM5"},
        {"", ""},
    };
    // A name that already starts with a device prefix, in either slash style, must come back
    // unchanged, and so must an empty name. The prefix matters from COM10 up, which Windows does
    // not open by the bare name.
    for (const auto& c : cases) EXPECT_EQ(vx::SystemPlatform().SerialDevicePath(c.name), c.path) << c.name;
}

TEST(Win32Platform, OpenErrorsCarryTheirCause) {
    const struct {
        DWORD error;
        bool serial;
        vx::OpenError kind;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, true, vx::OpenError::NotFound},
        {ERROR_PATH_NOT_FOUND, false, vx::OpenError::NotFound},
        {ERROR_DEVICE_NOT_CONNECTED, false, vx::OpenError::NotFound},
        {ERROR_ACCESS_DENIED, true, vx::OpenError::Busy},  // a port in use
        {ERROR_ACCESS_DENIED, false, vx::OpenError::PermissionDenied},
        {ERROR_SHARING_VIOLATION, false, vx::OpenError::Busy},
        {ERROR_GEN_FAILURE, true, vx::OpenError::Other},
    };
    // The serial flag changes the meaning of one code: ERROR_ACCESS_DENIED is Busy for a port but
    // PermissionDenied for another device. A sharing violation is Busy even without the flag.
    for (const auto& c : cases) {
        EXPECT_EQ(vx::win::OpenErrorFromWin32(c.error, c.serial), c.kind) << c.error << " " << c.serial;
    }
}

TEST(Win32Platform, OpeningWhatIsNoDeviceFailsWithItsCause) {
    vxtest::TempDir dir;
    const std::string file = dir.Path("plain.bin");
    // The temporary stream closes at the end of this statement, so the file is not still held open
    // for writing when OpenDevice tries it.
    std::ofstream(file) << "not a device";
    const struct {
        std::string what, path;
        vx::OpenError kind;
    } cases[] = {
        {"empty path", "", vx::OpenError::NotFound},
        {"no such port", "\\\\.\\COM219", vx::OpenError::NotFound},
        {"plain file", file, vx::OpenError::NotADevice},
    };
    for (const auto& c : cases) {
        vx::OpenFailure why;
        EXPECT_EQ(vx::SystemPlatform().OpenDevice(c.path, &why), nullptr) << c.what;
        EXPECT_EQ(why.kind, c.kind) << c.what << ": " << why.systemError;
    }
}

TEST(Win32Platform, EventsClockAndOwnPath) {
    vx::IPlatform& p = vx::SystemPlatform();
    // The first argument asks for manual reset and the second for the starting state. This event
    // starts set, so the first wait succeeds without a Set call and consumes the signal.
    auto autoReset = p.CreateEvent(false, true);
    ASSERT_NE(autoReset, nullptr);
    EXPECT_TRUE(autoReset->Wait(0));
    EXPECT_FALSE(autoReset->Wait(0));  // reset by the wait
    auto manual = p.CreateEvent(true, false);
    EXPECT_FALSE(manual->Wait(10));
    // It does not matter whether Set runs before or during the wait below, because a manual-reset
    // event keeps its state. The 5000 ms only bound a failing run.
    std::thread setter([&] { manual->Set(); });
    EXPECT_TRUE(manual->Wait(5000));
    setter.join();
    EXPECT_TRUE(manual->Wait(0));  // stays set
    manual->Reset();
    EXPECT_FALSE(manual->Wait(0));

    // The unsigned subtraction below stays right when the counter wraps: from 0xFFFFFFF0 to 0x50
    // gives 0x60, which is 96 ms. One step of 16 ms could turn the 100 ms slept into 84, so 80 is
    // the least accepted.
    const uint32_t t0 = p.TickMs();
    p.SleepMs(100);
    // The tick count moves in steps of up to 16 ms.
    EXPECT_GE(static_cast<uint32_t>(p.TickMs() - t0), 80u);

    const std::string self = p.SelfExecutablePath();
    EXPECT_EQ(std::filesystem::path(self).filename().string(), "vx_tests.exe") << self;
}

TEST(Win32Platform, DiscoveryListsWhatIsThere) {
    const vx::UsbIdentity kCradle{0x8865, 0x8856, 0x0200};
    // No assumption about what is attached: every HID interface listed has
    // a path, the cradle search agrees with the list, the serial ports have
    // their device paths.
    auto hid = vx::SystemPlatform().EnumerateHidInterfaces();
    bool cradle = false;
    for (const auto& h : hid) {
        EXPECT_FALSE(h.path.empty());
        // An interface whose attributes could not be read is excused from the path check, but its
        // path must still not be empty.
        EXPECT_TRUE(vx::SystemPlatform().IsHidInterfacePath(h.path) || !h.attributesRead) << h.path;
        // The identity fields count only when the attributes were read. Vendor, product and
        // version must all match, and one matching interface is enough to keep the flag set.
        cradle = cradle || (h.attributesRead && h.vendorId == kCradle.vendorId && h.productId == kCradle.productId &&
                            h.versionNumber == kCradle.versionNumber);
    }
    std::string path;
    EXPECT_EQ(FindHidDevicePath(path, vx::SystemPlatform(), kCradle), cradle ? 1 : 0);
    for (const auto& port : vx::SystemPlatform().EnumerateSerialPorts()) {
        EXPECT_EQ(port.path, "\\\\.\\" + port.name);
    }
}

TEST(Win32Platform, DeviceMonitorWaitsBoundedAndCancels) {
    auto monitor = vx::SystemPlatform().CreateHidMonitor();
    ASSERT_NE(monitor, nullptr) << "no device-change window";
    vx::DeviceChange change;
    EXPECT_FALSE(monitor->Next(change, 0));
    // launch::async forces a thread of its own; a deferred task would never start waiting. The
    // future is destroyed before the monitor and the change it refers to, and its destructor waits
    // for the task, so those references stay valid even if an assertion leaves the test early.
    auto waiting = std::async(std::launch::async, [&] { return monitor->Next(change, -1); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    monitor->Cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    // The cancellation is not used up by the call it ended. If it were, this wait without a limit
    // would hang the test.
    EXPECT_FALSE(monitor->Next(change, -1));  // later calls fail at once
}

TEST(Win32Platform, DeviceManagerStartsAndStopsOnTheSystemSource) {
    CZRDeviceManager manager;
    manager.Start(nullptr);
    EXPECT_TRUE(manager.IsCreated());
    // A time-out of 0 makes this a poll, so the test does not depend on a device being plugged in
    // or removed.
    EXPECT_EQ(manager.PumpMessages(0), 0);
    manager.Stop();
    EXPECT_FALSE(manager.IsCreated());
}

class Win32SerialPort : public ::testing::Test {
protected:
    // ADD_FAILURE records the failure but does not leave the function, so the caller goes on with
    // an empty name. The ASSERT macros cannot be used here, as they need a function returning
    // void.
    std::string Port(const char* variable) {
        const std::string port = EnvPort(variable);
        if (port.empty()) ADD_FAILURE() << variable << " not set";
        return port;
    }
    // Skipping in SetUp keeps the test body from running at all, so no case gets as far as opening
    // a port.
    void SetUp() override {
        if (EnvPort("VX_TEST_SILENT_COM").empty()) GTEST_SKIP() << "no serial ports set up for the test";
    }
};

TEST_F(Win32SerialPort, ConfigureSetsTheProtocolsLine) {
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(Port("VX_TEST_SILENT_COM"), 9600), 1);
    EXPECT_EQ(port.GetPath(), "\\\\.\\" + Port("VX_TEST_SILENT_COM"));
    // The rate is changed on a port that is already open, and GetBaudRate must then report the new
    // rate, not the 9600 it was opened with.
    ASSERT_EQ(port.ApplyBaudRate(460800), 1);
    EXPECT_EQ(port.GetBaudRate(), 460800);
}

TEST_F(Win32SerialPort, LineSettingsRoundTrip) {
    vx::OpenFailure why;
    auto device = vx::SystemPlatform().OpenDevice("\\\\.\\" + Port("VX_TEST_SILENT_COM"), &why);
    ASSERT_NE(device, nullptr) << why.systemError;
    EXPECT_EQ(device->Kind(), vx::DeviceKind::Stream);
    vx::LineSettings line;
    // The current settings are read first so that fields not assigned below go back to the device
    // as it reported them.
    ASSERT_TRUE(device->GetLine(line));
    line.baudRate = 115200;
    line.dataBits = 8;
    line.parity = 'N';
    line.stopBits = 1;
    line.ctsFlow = line.dsrFlow = line.xonXoffIn = line.xonXoffOut = false;
    line.rtsOn = false;
    ASSERT_TRUE(device->SetLine(line));
    // A fresh structure is used for reading back, so a field that GetLine left alone could not
    // pass by still holding the value written above.
    vx::LineSettings back;
    ASSERT_TRUE(device->GetLine(back));
    EXPECT_EQ(back.baudRate, 115200);
    EXPECT_EQ(back.dataBits, 8);
    EXPECT_EQ(back.parity, 'N');
    EXPECT_EQ(back.stopBits, 1);
    EXPECT_FALSE(back.ctsFlow);
    EXPECT_FALSE(back.dsrFlow);
    EXPECT_FALSE(back.xonXoffIn);
    EXPECT_FALSE(back.xonXoffOut);
    // Wine reads the RTS control back as enabled on a line without CRTSCTS,
    // whatever was set; Windows gives back what was set.
    if (!RunningUnderWine()) {
        EXPECT_FALSE(back.rtsOn);
    }
    EXPECT_TRUE(device->Purge(true, true));
}

TEST_F(Win32SerialPort, ReadsHonourTheCallersTimeOut) {
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(Port("VX_TEST_SILENT_COM"), 9600), 1);
    uint8_t buf[4];
    // Shorter than the line's own time-out (1000 + 100 x n ms): cancelled.
    auto start = Clock::now();
    // For one byte the line's own time-out is 1000 + 100 x 1 = 1100 ms. Ending below 1000 ms
    // therefore proves that the caller's 300 ms cut the read short.
    EXPECT_EQ(port.ReadWithin(buf, 1, 300), 0);
    int64_t took = MsSince(start);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 1000);
    // Longer than it: the read goes on past the line's time-out.
    start = Clock::now();
    // 2500 ms is more than two line time-outs of 1100 ms each, so a read that gave up after the
    // first or second would miss the lower bound of 2400.
    EXPECT_EQ(port.ReadWithin(buf, 1, 2500), 0);
    took = MsSince(start);
    EXPECT_GE(took, 2400);
    EXPECT_LT(took, 4500);
    // The plain read ends with the line's time-out.
    start = Clock::now();
    // For two bytes the line allows 1000 + 100 x 2 = 1200 ms, which lies between the bounds below.
    EXPECT_EQ(port.Read(buf, 2), 0);
    took = MsSince(start);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 3000);
}

TEST_F(Win32SerialPort, CloseFromAnotherThreadEndsAWaitingRead) {
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(Port("VX_TEST_SILENT_COM"), 9600), 1);
    auto reading = std::async(std::launch::async, [&] {
        uint8_t buf[8];
        return port.ReadWithin(buf, 8, -1);
    });
    // The 200 ms give the other thread time to get into its read, so that Close meets a waiting
    // read and not one yet to begin.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    const auto start = Clock::now();
    EXPECT_EQ(port.Close(), 1);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The line's time-out for 8 bytes would be 1800 ms, so an end within 1000 ms comes from Close
    // and not from the read running out.
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(reading.get(), 0);
    EXPECT_EQ(port.Close(), 0);
}

TEST_F(Win32SerialPort, BytesGoOutAndComeBackWhole) {
    CCommPort port;
    ASSERT_EQ(port.OpenSerial(Port("VX_TEST_ECHO_COM"), 460800), 1);
    std::vector<uint8_t> out(700);
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats. A
    // lost, doubled or shifted byte then shows in the comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(port.Write(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    std::vector<uint8_t> in(out.size());
    int got = 0;
    const auto start = Clock::now();
    // A read may return only part of the 700 bytes, so the loop asks for the rest at the matching
    // offset. The limit is checked between reads, so the last one may run up to 2 s past the 10 s.
    while (got < static_cast<int>(in.size()) && MsSince(start) < 10000) {
        got += port.ReadWithin(in.data() + got, static_cast<int>(in.size()) - got, 2000);
    }
    ASSERT_EQ(got, static_cast<int>(in.size()));
    EXPECT_EQ(in, out);
}

TEST_F(Win32SerialPort, APortWithNothingBehindItIsNotFound) {
    CCommPort port;
    EXPECT_EQ(port.OpenSerial(Port("VX_TEST_MISSING_COM"), 9600), 0);
    EXPECT_EQ(port.GetLastOpenFailure().kind, vx::OpenError::NotFound) << port.GetLastOpenFailure().systemError;
    // A port name the system does not know must give the same kind of failure as a known name with
    // nothing behind it.
    EXPECT_EQ(port.OpenSerial("COM231", 9600), 0);
    EXPECT_EQ(port.GetLastOpenFailure().kind, vx::OpenError::NotFound) << port.GetLastOpenFailure().systemError;
}

}  // namespace
