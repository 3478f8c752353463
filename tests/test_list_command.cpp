#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "list_command.h"
#include "transport/platform.h"

namespace {

// A platform that knows a fixed set of ports and HID interfaces and nothing
// else.
class ListedPlatform : public vx::IPlatform {
public:
    using IPlatform::OpenDevice;
    std::shared_ptr<vx::IDevice> OpenDevice(const std::string&, vx::OpenFailure*) override { return nullptr; }
    std::string SerialDevicePath(const std::string& name) override { return name; }
    uint32_t TickMs() override { return 0; }
    void SleepMs(uint32_t) override {}
    std::unique_ptr<vx::IEvent> CreateEvent(bool, bool) override { return nullptr; }
    bool StartThread(std::function<void()>, std::thread&) override { return false; }
    std::string SelfExecutablePath() override { return {}; }

    std::vector<vx::SerialPortInfo> ports;
    std::vector<vx::HidInterfaceInfo> hids;
    std::vector<vx::SerialPortInfo> EnumerateSerialPorts() override { return ports; }
    std::vector<vx::HidInterfaceInfo> EnumerateHidInterfaces() override { return hids; }
};

TEST(ListCommand, PortsAndOnlyRealCradles) {
    ListedPlatform p;
    p.ports = {{"ttyS0", "/dev/ttyS0", "", 0, 0},
               {"ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART\x1b[2J", 0x0403, 0x6001}};
    p.hids = {{"/sys/a", true, 0x046d, 0xc077, 0x0100},   // a mouse
              {"/sys/b", true, 0x8865, 0x8856, 0x0100},   // right ids, wrong release
              {"/sys/c", true, 0x8865, 0x8856, 0x0200},   // the cradle
              {"/sys/d", false, 0, 0, 0}};
    EXPECT_EQ(vx::cli::ListForPeople(p),
              "Serial ports:\n"
              "  /dev/ttyS0\n"
              "  /dev/ttyUSB0  usb 0403:6001  FT232R USB UART\\x1b[2J\n"
              "Cradles on USB:\n"
              "  /sys/c  vendor 8865, product 8856, release 0200\n");
    const auto j = nlohmann::json::parse(vx::cli::ListAsJson(p));
    ASSERT_EQ(j["ports"].size(), 2u);
    EXPECT_EQ(j["ports"][1]["usbVendor"], "0403");
    EXPECT_FALSE(j["ports"][0].contains("usbVendor"));
    ASSERT_EQ(j["cradles"].size(), 1u);
    EXPECT_EQ(j["cradles"][0]["path"], "/sys/c");
    EXPECT_EQ(j["cradles"][0]["release"], "0200");

    ListedPlatform empty;
    EXPECT_EQ(vx::cli::ListForPeople(empty), "Serial ports:\n  (none)\nCradles on USB:\n  (none)\n");
    EXPECT_EQ(nlohmann::json::parse(vx::cli::ListAsJson(empty)), nlohmann::json::parse(R"({"ports":[],"cradles":[]})"));
}

}  // namespace
