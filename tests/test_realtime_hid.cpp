// The simulated HID cradle in real time: the USB demonstration end to end,
// and the platform's interface (reports at their instants, leaving the bus
// and coming back, cancels, refused report sizes).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "sim/hid_cradle_model.h"
#include "sim/realtime_hid.h"

namespace {

using Clock = std::chrono::steady_clock;
using vx::sim::RealTimeHidPlatform;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(RealTimeHidDemo, AllFourUsbJobsWriteTheImage) {
    struct Case {
        const char* target;
        const char* firmware;
    };
    const Case cases[] = {{"hhu", "app"}, {"hhu", "loader"}, {"cradle", "app"}, {"cradle", "loader"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.firmware);
        std::string out, err;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { out += s; };
        io.err = [&](const std::string& s) { err += s; };
        const auto started = Clock::now();
        const int status =
            vx::cli::Run({"vxflash", "demo", "--usb", "--target", c.target, "--firmware", c.firmware, "--size", "3000"},
                         vx::SystemPlatform(), io);
        EXPECT_EQ(status, 0) << out << err;
        EXPECT_NE(err.find("holds exactly the 3000-byte image"), std::string::npos) << err;
        EXPECT_NE(out.find("Update success.\r\n"), std::string::npos) << out;
        // The cradle's own jobs restart it; the job heard it leave and come back.
        const std::string restarts = std::string("(restarts: ") + (std::string(c.target) == "cradle" ? "1)" : "0)");
        EXPECT_NE(err.find(restarts), std::string::npos) << err;
        EXPECT_LT(MsSince(started), 8000);
    }
}

// Echoes every report it takes, 100 ms later; a report starting 'R' (after
// the ID) restarts it instead: off the bus after 20 ms, back after 150 ms.
class EchoModel final : public vx::virt::IDeviceModel {
public:
    void OnHostOpen(vx::virt::DeviceLink&) override { ++opens; }
    void OnClose() override { ++closes; }
    void OnHostBytes(const uint8_t* data, size_t count, vx::virt::DeviceLink& link) override {
        if (count > 1 && data[1] == 'R') {
            link.Leave(20000);
            link.Return(150000, "/dev/hidraw9");
            return;
        }
        std::vector<uint8_t> reply(33, 0);
        for (size_t i = 1; i < count && i < reply.size(); ++i) reply[i] = data[i];
        link.SendReport(reply.data(), reply.size(), 100000);  // 100 ms later
    }
    int opens = 0;  // touched with the platform's world locked
    int closes = 0;
};

std::vector<uint8_t> Report(char first, size_t size = 34) {
    std::vector<uint8_t> r(size, 0);
    r[1] = static_cast<uint8_t>(first);
    return r;
}

TEST(RealTimeHidPlatform, ReportsComeAtTheirInstantAndRestartsAreAnnounced) {
    auto model = std::make_shared<EchoModel>();
    auto options = vx::virt::HidOptions(0x8865, 0x8856, 0x0200);
    options.maxReportSize = 34;
    RealTimeHidPlatform platform(vx::SystemPlatform(), model, options);
    const std::string path = platform.CradlePath();
    EXPECT_TRUE(platform.IsHidInterfacePath(path));
    EXPECT_EQ(platform.StableDevicePath(path), path);
    auto monitor = platform.CreateHidMonitor();
    ASSERT_NE(monitor, nullptr);

    const auto listed = platform.EnumerateHidInterfaces();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].path, path);
    EXPECT_EQ(listed[0].vendorId, 0x8865);
    EXPECT_EQ(listed[0].productId, 0x8856);
    EXPECT_EQ(listed[0].versionNumber, 0x0200);

    auto dev = platform.OpenDevice(path);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Kind(), vx::DeviceKind::Report);
    vx::OpenFailure why;
    EXPECT_EQ(platform.OpenDevice(path, &why), nullptr);
    EXPECT_EQ(why.kind, vx::OpenError::Busy);

    // A report longer than the interface takes fails whole at the write.
    EXPECT_EQ(dev->Write(Report('x', 65).data(), 65, 1000), 0);

    // The echo is due 100 ms after the write: not before, and then whole,
    // ID 0x00 first; a short buffer gets its head and the whole length.
    ASSERT_EQ(dev->Write(Report('a').data(), 34, 1000), 34);
    auto t = Clock::now();
    uint8_t buf[64] = {};
    EXPECT_EQ(dev->Read(buf, 64, 30), 0);
    EXPECT_EQ(dev->Read(buf, 8, 1000), 33);
    EXPECT_GE(MsSince(t), 90);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 'a');

    // A restart: the handle dies at the leave, opens fail while away, the
    // removal and then the arrival are announced, and it opens again.
    ASSERT_EQ(dev->Write(Report('R').data(), 34, 1000), 34);
    t = Clock::now();
    EXPECT_EQ(dev->Read(buf, 64, 2000), 0);  // cancelled by the leave, long before its time-out
    EXPECT_LT(MsSince(t), 1000);
    vx::DeviceChange change;
    ASSERT_TRUE(monitor->Next(change, 1000));
    EXPECT_FALSE(change.arrived);
    EXPECT_EQ(change.path, path);
    EXPECT_EQ(platform.OpenDevice(path, &why), nullptr);
    EXPECT_EQ(why.kind, vx::OpenError::NotFound);
    EXPECT_TRUE(platform.EnumerateHidInterfaces().empty() || platform.EnumerateHidInterfaces()[0].path != path);
    ASSERT_TRUE(monitor->Next(change, 1000));
    EXPECT_TRUE(change.arrived);
    EXPECT_EQ(change.path, path);
    EXPECT_GE(MsSince(t), 120);
    EXPECT_EQ(dev->Write(Report('b').data(), 34, 100), 0);  // the old handle stays dead
    dev = platform.OpenDevice(path);
    ASSERT_NE(dev, nullptr);

    // Cancel from another thread ends an unbounded read at once.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dev->Cancel();
    });
    t = Clock::now();
    EXPECT_EQ(dev->Read(buf, 64, -1), 0);
    EXPECT_LT(MsSince(t), 1000);
    canceller.join();

    // A monitor's waiting Next ends when it is cancelled.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        monitor->Cancel();
    });
    EXPECT_FALSE(monitor->Next(change, 5000));
    stopper.join();
    dev.reset();
}

TEST(RealTimeHidPlatform, ShutdownEndsWaitsAndOpens) {
    auto model = std::make_shared<EchoModel>();
    std::shared_ptr<vx::IDevice> dev;
    std::unique_ptr<vx::IDeviceMonitor> monitor;
    {
        RealTimeHidPlatform platform(vx::SystemPlatform(), model, vx::virt::HidOptions(0x8865, 0x8856, 0x0200));
        dev = platform.OpenDevice(platform.CradlePath());
        ASSERT_NE(dev, nullptr);
        monitor = platform.CreateHidMonitor();
        ASSERT_NE(monitor, nullptr);
        // A restart is still pending when the platform goes.
        ASSERT_EQ(dev->Write(Report('R').data(), 34, 1000), 34);
    }
    uint8_t buf[64];
    const auto t = Clock::now();
    EXPECT_EQ(dev->Read(buf, 64, -1), 0);
    vx::DeviceChange change;
    EXPECT_FALSE(monitor->Next(change, -1));
    EXPECT_LT(MsSince(t), 1000);
    EXPECT_EQ(model->opens, 1);
    EXPECT_EQ(model->closes, 1);
}

}  // namespace
