/*
 * Checks the device listing against a fake platform whose ports and HID interfaces are plain
 * vectors that a test fills. The data goes through the two Enumerate overrides into the text, JSON
 * and shell forms, which are compared with literal strings or parsed fields, so a change of
 * wording or spacing in the listing must be repeated here. The hardware ID test needs no platform
 * and calls the parser directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "list_command.h"
#include "platform/platform.h"
#include "platform/usb_ids.h"

namespace {

// A platform that knows a fixed set of ports and HID interfaces and nothing
// else.
class ListedPlatform : public vx::IPlatform {
public:
    using IPlatform::OpenDevice;
    // An override hides the base's other overloads of its name; the using line above keeps them
    // callable.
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
    // Zero ids mean no USB part in the output. The hex escape ends at '[', so the description
    // holds a real ESC character, which the listing must print as the four characters \x1b.
    p.ports = {{"ttyS0", "/dev/ttyS0", "", 0, 0},
               {"ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART\x1b[2J", 0x0403, 0x6001}};
    p.hids = {{"/sys/a", true, 0x046d, 0xc077, 0x0100},   // a mouse
              {"/sys/b", true, 0x8865, 0x8856, 0x0100},   // right ids, wrong release
              {"/sys/c", true, 0x8865, 0x8856, 0x0200},   // the cradle
              {"/sys/d", false, 0, 0, 0}};
    EXPECT_EQ(vx::cli::ListForPeople(p, false),
              "Serial ports:\n"
              "  /dev/ttyS0\n"
              "  /dev/ttyUSB0  usb 0403:6001  FT232R USB UART\\x1b[2J  (FTDI adapter)\n"
              "Cradles on USB:\n"
              "  /sys/c  vendor 8865, product 8856, release 0200\n");
    const auto j = nlohmann::json::parse(vx::cli::ListAsJson(p));
    // An assertion that stops the test: indexing a const json array past its end is undefined
    // behaviour.
    ASSERT_EQ(j["ports"].size(), 2u);
    // Ids are strings of four hex digits, so the leading zero of 0403 survives.
    EXPECT_EQ(j["ports"][1]["usbVendor"], "0403");
    EXPECT_EQ(j["ports"][1]["adapter"], "FTDI");
    // Without USB ids the keys are left out, not written as empty or zero.
    EXPECT_FALSE(j["ports"][0].contains("usbVendor"));
    EXPECT_FALSE(j["ports"][0].contains("adapter"));
    ASSERT_EQ(j["cradles"].size(), 1u);
    EXPECT_EQ(j["cradles"][0]["path"], "/sys/c");
    EXPECT_EQ(j["cradles"][0]["release"], "0200");

    ListedPlatform empty;
    // With no FTDI port there is no advice line, so the default of the second argument does not
    // matter here.
    EXPECT_EQ(vx::cli::ListForPeople(empty), "Serial ports:\n  (none)\nCradles on USB:\n  (none)\n");
    // Parsed values are compared, so spacing and key order are free, but both arrays must be
    // present even when empty.
    EXPECT_EQ(nlohmann::json::parse(vx::cli::ListAsJson(empty)), nlohmann::json::parse(R"({"ports":[],"cradles":[]})"));
}

// Where the system gives no call to set an FTDI adapter's latency timer
// (Windows), the list says where the user sets it; only an FTDI adapter
// (USB vendor 0403, whatever its product) brings that line.
TEST(ListCommand, FtdiAdaptersAndWhereTheirTimerIsSet) {
    const std::string advice =
        "  An FTDI adapter holds each reply up to its latency timer, 16 ms as it comes: set Latency Timer to 1 ms "
        "(Device Manager, the port's Properties, Port Settings, Advanced) and a serial job at 460800 baud runs "
        "about 3 times as fast.\n";
    // advise is what the call asks for, not what is expected: two cases ask for advice and must
    // get none. serialPart is all the text between the two headings.
    struct Case {
        const char* what;
        std::vector<vx::SerialPortInfo> ports;
        bool advise;
        std::string serialPart;
    };
    // In the first case COM1 stands between the FTDI port and the advice: the line follows the
    // whole list of ports, not the adapter.
    const std::vector<Case> cases = {
        {"an FT-X adapter, advice asked",
         {{"COM3", "COM3", "", 0x0403, 0x6015}, {"COM1", "COM1", "", 0, 0}},
         true,
         "  COM3  usb 0403:6015  (FTDI adapter)\n  COM1\n" + advice},
        {"an FTDI adapter, no advice",
         {{"ttyUSB0", "/dev/ttyUSB0", "", 0x0403, 0x6001}},
         false,
         "  /dev/ttyUSB0  usb 0403:6001  (FTDI adapter)\n"},
        {"another maker's adapter",
         {{"COM4", "COM4", "CP2102", 0x10c4, 0xea60}},
         true,
         "  COM4  usb 10c4:ea60  CP2102\n"},
        {"a product id of FTDI's under another vendor",
         {{"COM5", "COM5", "", 0x1234, 0x6001}},
         true,
         "  COM5  usb 1234:6001\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListedPlatform p;
        p.ports = c.ports;
        EXPECT_EQ(vx::cli::ListForPeople(p, c.advise),
                  "Serial ports:\n" + c.serialPart + "Cradles on USB:\n  (none)\n");
    }
}

// Windows names a port's adapter by its hardware IDs; the identifiers are
// taken only from whole fields of four hexadecimal digits.
TEST(ListCommand, UsbIdentifiersFromHardwareIds) {
    struct Case {
        const char* id;
        bool found;
        uint16_t vendor, product;
    };
    // Lower case is accepted and the field may follow either a backslash or '&', but XVID_0403
    // must not match from its second letter.
    for (const Case& c : {
             Case{"USB\\VID_0403&PID_6001&REV_0600", true, 0x0403, 0x6001},
             Case{"FTDIBUS\\COMPORT&VID_0403&PID_6015", true, 0x0403, 0x6015},
             Case{"usb\\vid_10c4&pid_ea60", true, 0x10c4, 0xea60},
             Case{"USB\\VID_0403", false, 0, 0},
             Case{"USB\\VID_403&PID_6001", false, 0, 0},
             Case{"USB\\VID_04031&PID_6001", false, 0, 0},
             Case{"USB\\XVID_0403&PID_6001", false, 0, 0},
             Case{"ACPI\\PNP0501", false, 0, 0},
             Case{"", false, 0, 0},
         }) {
        SCOPED_TRACE(c.id);
        // A failed parse must leave both at zero: for USB\VID_0403 the vendor alone must not come
        // through.
        uint16_t vendor = 0, product = 0;
        EXPECT_EQ(vx::UsbIdsFromHardwareId(c.id, vendor, product), c.found);
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(product, c.product);
    }
}

}  // namespace

// What the shell completion offers after --com and --device: the ports as
// --com takes them and the cradles' paths, and nothing a shell would expand
// (the names come from the system).
TEST(ListCommand, NamesForTheShell) {
    ListedPlatform p;
    // The first field, the name, is offered, not the path. A leading '-' would read as an option.
    p.ports = {{"ttyS0", "/dev/ttyS0", "", 0, 0},
               {"ttyUSB0", "/dev/ttyUSB0", "FT232R", 0x0403, 0x6001},
               {"tty$(reboot)", "/dev/x", "", 0, 0},
               {"tty USB1", "/dev/y", "", 0, 0},
               {"-rf", "/dev/z", "", 0, 0},
               {"", "/dev/w", "", 0, 0}};
    // Colons, dots and inner dashes are normal in these paths and must not get one dropped.
    p.hids = {{"/sys/devices/pci0000:00/usb1/1-2/1-2:1.0", true, 0x8865, 0x8856, 0x0200},
              {"/sys/a", true, 0x046d, 0xc077, 0x0100},  // a mouse
              {"/sys/b`x`", true, 0x8865, 0x8856, 0x0200}};
    // An unsuitable name is dropped whole, not escaped.
    EXPECT_EQ(vx::cli::NamesForShell(p, "ports"), "ttyS0\nttyUSB0\n");
    EXPECT_EQ(vx::cli::NamesForShell(p, "cradles"), "/sys/devices/pci0000:00/usb1/1-2/1-2:1.0\n");
    ListedPlatform empty;
    // No "(none)" here: the shell would offer it as a word.
    EXPECT_EQ(vx::cli::NamesForShell(empty, "ports"), "");
    EXPECT_EQ(vx::cli::NamesForShell(empty, "cradles"), "");
}
