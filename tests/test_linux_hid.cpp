// The Linux platform layer against a simulated device tree: umockdev's
// preload library points libudev's sysfs, device nodes and event socket at a
// test bed that the tests fill with USB devices, raw HID nodes and serial
// ports. The program starts itself again under the preload library, so that
// it runs as it is from ctest.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "platform/clock_util.h"
#include "transport/comm_port.h"
#include "transport/device_manager.h"
#include "transport/hid_discovery.h"
#include "platform/linux/hidraw_device.h"
#include "platform/linux/report_writer.h"
#include "platform/linux/udev_devices.h"
#include "transport/msg_dispatcher.h"
#include "platform/platform.h"

namespace {

// The identifiers the test bed's cradles have (vendor 8865, product 8856,
// release 0200), as the upgrader looks for them.
const vx::UsbIdentity kBedCradle{0x8865, 0x8856, 0x0200};

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kWrappedVar[] = "VX_UMOCKDEV_WRAPPED";
// Only matters when something hangs.
constexpr int kGenerousMs = 3000;

bool PreloadActive() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libumockdev-preload") != std::string::npos) return true;
    }
    return false;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

vx::IPlatform& Platform() { return vx::SystemPlatform(); }

const std::string kPci = "/sys/devices/pci0000:00/0000:00:14.0";

// A USB device with one HID interface and its raw HID node.
struct UsbHid {
    std::string port = "1-2";  // where it is plugged in
    std::string vendor = "8865";
    std::string product = "8856";
    std::string release = "0200";  // empty: the attribute is missing
    int node = 3;                  // /dev/hidrawN
    int hidInstance = 0;  // 0: one more than the node number

    std::string Device() const { return kPci + "/usb1/" + port; }
    std::string Interface() const { return Device() + "/" + port + ":1.0"; }
    std::string Hid() const {
        char name[32];
        std::snprintf(name, sizeof name, "0003:%s:%s.%04X", vendor.c_str(), product.c_str(),
                      hidInstance ? hidInstance : node + 1);
        return Interface() + "/" + name;
    }
    std::string Hidraw() const { return Hid() + "/hidraw/" + NodeName(); }
    std::string NodeName() const { return "hidraw" + std::to_string(node); }
    std::string Node() const { return "/dev/" + NodeName(); }
};

class Testbed {
public:
    Testbed() : m_tb(umockdev_testbed_new()) {}
    ~Testbed() { g_object_unref(m_tb); }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Records in umockdev-record's format; each new device arrives with an
    // "add" event.
    void Add(const std::string& records) {
        GError* error = nullptr;
        const gboolean ok = umockdev_testbed_add_from_string(m_tb, records.c_str(), &error);
        ASSERT_TRUE(ok) << (error ? error->message : "?");
    }

    // The USB device and its interface, then the HID device and its node.
    void AddUsbHid(const UsbHid& d) {
        AddUsbParents(d);
        AddNode(d);
    }
    void AddUsbParents(const UsbHid& d) {
        std::string usb = "P: " + Sys(d.Device()) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" +
                          d.vendor + "\nA: idProduct=" + d.product + "\n";
        if (!d.release.empty()) usb += "A: bcdDevice=" + d.release + "\n";
        Add(usb + "\nP: " + Sys(d.Interface()) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\nP: " + Sys(d.Hid()) +
            "\nE: SUBSYSTEM=hid\n\n");
    }
    void AddNode(const UsbHid& d) { AddHidraw(d.Hidraw(), d.NodeName()); }
    // The node's device number (as the kernel gives raw HID nodes, minor =
    // the node's number) files it under /sys/dev/char, where it is told
    // from other character devices.
    void AddHidraw(const std::string& syspath, const std::string& name) {
        Add("P: " + Sys(syspath) + "\nN: " + name + "\nE: DEVNAME=/dev/" + name +
            "\nE: SUBSYSTEM=hidraw\nA: dev=" + kHidrawMajor + ":" + name.substr(6) + "\n\n");
    }
    static constexpr const char* kHidrawMajor = "241";

    // As the kernel does it: the event goes out, the device's sysfs entry is
    // gone by the time anyone reads the event.
    void Remove(const std::string& syspath) {
        umockdev_testbed_uevent(m_tb, syspath.c_str(), "remove");
        umockdev_testbed_remove_device(m_tb, syspath.c_str());
    }
    void Event(const std::string& syspath, const char* action) { umockdev_testbed_uevent(m_tb, syspath.c_str(), action); }

    void Attribute(const std::string& syspath, const char* name, const char* value) {
        umockdev_testbed_set_attribute(m_tb, syspath.c_str(), name, value);
    }
    // The HID device's report descriptor, as sysfs shows it.
    void Descriptor(const UsbHid& d, std::vector<uint8_t> bytes) {
        umockdev_testbed_set_attribute_binary(m_tb, d.Hid().c_str(), "report_descriptor", bytes.data(),
                                              static_cast<gint>(bytes.size()));
    }
    void Link(const std::string& syspath, const char* name, const char* target) {
        umockdev_testbed_set_attribute_link(m_tb, syspath.c_str(), name, target);
    }

    // The device's side of a node (a pseudo-terminal in the test bed).
    int DeviceSide(const std::string& node) { return umockdev_testbed_get_dev_fd(m_tb, node.c_str()); }

private:
    // The records name sysfs paths without the leading /sys.
    static std::string Sys(const std::string& path) { return path.substr(4); }

    UMockdevTestbed* m_tb;
};

class LinuxHid : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PreloadActive()) GTEST_SKIP() << "umockdev's preload library (" VX_UMOCKDEV_PRELOAD ") could not be loaded";
        bed = std::make_unique<Testbed>();
    }
    std::unique_ptr<Testbed> bed;
};

// --- Discovery ----------------------------------------------------------

TEST_F(LinuxHid, EnumerationGivesInterfacePathsAndUsbIdentifiers) {
    UsbHid old{.port = "1-1", .release = "0100", .node = 0};
    UsbHid cradle{.port = "1-2", .release = "0200", .node = 1};
    UsbHid noRelease{.port = "1-3", .release = "", .node = 2};
    bed->AddUsbHid(old);
    bed->AddUsbHid(cradle);
    bed->AddUsbHid(noRelease);
    // A raw HID node that is not on USB (a device made in user space).
    const std::string virtualNode = "/sys/devices/virtual/misc/uhid/0003:8865:8856.0009/hidraw/hidraw9";
    bed->Add("P: /devices/virtual/misc/uhid\nE: SUBSYSTEM=misc\n\nP: /devices/virtual/misc/uhid/0003:8865:8856.0009\n"
             "E: SUBSYSTEM=hid\n\n");
    bed->AddHidraw(virtualNode, "hidraw9");

    const auto all = Platform().EnumerateHidInterfaces();
    ASSERT_EQ(all.size(), 4u);
    auto find = [&](const std::string& path) -> const vx::HidInterfaceInfo* {
        for (const auto& e : all) {
            if (e.path == path) return &e;
        }
        return nullptr;
    };
    const auto* a = find(old.Interface());
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->attributesRead);
    EXPECT_EQ(a->vendorId, 0x8865);
    EXPECT_EQ(a->productId, 0x8856);
    EXPECT_EQ(a->versionNumber, 0x0100);
    const auto* b = find(cradle.Interface());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->attributesRead);
    EXPECT_EQ(b->versionNumber, 0x0200);
    const auto* c = find(noRelease.Interface());
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->attributesRead);
    const auto* v = find(virtualNode);  // no USB interface: its own path
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(v->attributesRead);

    std::string path;
    ASSERT_EQ(FindHidDevicePath(path, Platform(), kBedCradle), 1);
    EXPECT_EQ(path, cradle.Interface());
}

TEST_F(LinuxHid, CradleIsFoundOnlyWithAllThreeIdentifiers) {
    struct Case {
        const char* name;
        UsbHid device;
        bool found;
    };
    const Case cases[] = {
        {"release 0100", {.release = "0100"}, false},
        {"release 0200", {.release = "0200"}, true},
        {"release 0201", {.release = "0201"}, false},
        {"other vendor", {.vendor = "8866"}, false},
        {"other product", {.product = "8857"}, false},
        {"no release", {.release = ""}, false},
    };
    bed.reset();  // each case has a tree of its own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed one;
        one.AddUsbHid(c.device);
        std::string path;
        EXPECT_EQ(FindHidDevicePath(path, Platform(), kBedCradle), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(path, c.device.Interface());
        }
    }
}

TEST_F(LinuxHid, NoHidDeviceNoCradle) {
    // Something on USB, but no raw HID node.
    bed->AddUsbParents(UsbHid{});
    EXPECT_TRUE(Platform().EnumerateHidInterfaces().empty());
    std::string path;
    EXPECT_EQ(FindHidDevicePath(path, Platform(), kBedCradle), 0);
    CCommPort port(&Platform());
    port.SetHidIdentity(kBedCradle);
    EXPECT_EQ(port.OpenDevice(""), 0);
    EXPECT_EQ(port.GetLastOpenFailure().kind, vx::OpenError::NotFound);
}

TEST_F(LinuxHid, TwoCradlesTheFirstInUdevsOrderWins) {
    // The node numbers run the other way round from udev's order, which a
    // search that sorted nodes itself would get wrong.
    UsbHid first{.port = "1-1", .node = 9, .hidInstance = 2};
    UsbHid second{.port = "1-4", .node = 2, .hidInstance = 1};
    bed->AddUsbHid(second);
    bed->AddUsbHid(first);

    // udev's own order, asked here directly.
    udev* u = udev_new();
    udev_enumerate* en = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(en, "hidraw");
    udev_enumerate_scan_devices(en);
    const std::string firstListed = udev_list_entry_get_name(udev_enumerate_get_list_entry(en));
    udev_enumerate_unref(en);
    udev_unref(u);
    ASSERT_EQ(firstListed, first.Hidraw());

    std::string path;
    ASSERT_EQ(FindHidDevicePath(path, Platform(), kBedCradle), 1);
    EXPECT_EQ(path, first.Interface());
}

// --- Paths and opening --------------------------------------------------

TEST(HidPaths, InterfacePathFromTheNodesSysfsPath) {
    struct Case {
        std::string syspath;
        std::string expected;
    };
    const Case cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:8865:8856.0001/hidraw/hidraw3",
         "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"},
        // behind hubs, second interface
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4.2/3-1.4.2:1.1/0003:8865:8856.000A/hidraw/hidraw12",
         "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4.2/3-1.4.2:1.1"},
        // without the class directory
        {"/sys/devices/usb1/1-2/1-2:1.0/0003:8865:8856.0001/hidraw3", "/sys/devices/usb1/1-2/1-2:1.0"},
        // not on USB: the node's own path
        {"/sys/devices/virtual/misc/uhid/0003:8865:8856.0009/hidraw/hidraw9",
         "/sys/devices/virtual/misc/uhid/0003:8865:8856.0009/hidraw/hidraw9"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0/hci0:256/0005:046D:B01A.0007/hidraw/"
         "hidraw5",
         "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0/hci0:256/0005:046D:B01A.0007/hidraw/"
         "hidraw5"},
        {"hidraw5", "hidraw5"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::lx::InterfacePathFromHidrawSyspath(c.syspath), c.expected) << c.syspath;
    }
}

TEST(HidPaths, EveryDeviceMessageIsAboutAHidInterface) {
    EXPECT_TRUE(Platform().IsHidInterfacePath("/sys/devices/usb1/1-2/1-2:1.0"));
    EXPECT_TRUE(Platform().IsHidInterfacePath("anything"));
}

TEST_F(LinuxHid, NodeAndInterfacePathNameTheSameInterface) {
    UsbHid cradle;
    bed->AddUsbHid(cradle);
    EXPECT_EQ(Platform().StableDevicePath(cradle.Node()), cradle.Interface());
    EXPECT_EQ(Platform().StableDevicePath(cradle.Hidraw()), cradle.Interface());
    EXPECT_EQ(Platform().StableDevicePath(cradle.Interface()), cradle.Interface());
    EXPECT_EQ(Platform().StableDevicePath(cradle.Interface() + "/"), cradle.Interface());
    // Not raw HID: unchanged.
    EXPECT_EQ(Platform().StableDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(Platform().StableDevicePath("/dev/hidraw77"), "/dev/hidraw77");  // no such node

    for (const std::string& path : {cradle.Node(), cradle.Interface(), cradle.Interface() + "/", cradle.Hidraw()}) {
        SCOPED_TRACE(path);
        vx::OpenFailure why;
        auto dev = Platform().OpenDevice(path, &why);
        ASSERT_NE(dev, nullptr) << vx::DescribeOpenError(why.kind) << " " << why.systemError;
        EXPECT_EQ(dev->Kind(), vx::DeviceKind::Report);
        EXPECT_FALSE(dev->SetLine(vx::LineSettings{}));
    }
    // The port keeps the interface path, however it was opened.
    CCommPort port(&Platform());
    ASSERT_EQ(port.OpenDevice(cradle.Node()), 1);
    EXPECT_EQ(port.GetPath(), cradle.Interface());
    port.Close();
    CCommPort found(&Platform());
    found.SetHidIdentity(kBedCradle);
    ASSERT_EQ(found.OpenDevice(""), 1);
    EXPECT_EQ(found.GetPath(), cradle.Interface());
}

TEST_F(LinuxHid, ReturningCradleIsReopenedUnderItsNewNode) {
    UsbHid before{.node = 3, .hidInstance = 1};
    bed->AddUsbHid(before);
    CCommPort port(&Platform());
    port.SetHidIdentity(kBedCradle);
    ASSERT_EQ(port.OpenDevice(""), 1);
    const std::string path = port.GetPath();
    ASSERT_EQ(path, before.Interface());
    port.Close();

    // Restart: another node number (and HID instance) under the same port.
    bed->Remove(before.Hidraw());
    bed->Remove(before.Hid());
    UsbHid after = before;
    after.node = 4;
    after.hidInstance = 2;
    bed->Add("P: " + after.Hid().substr(4) + "\nE: SUBSYSTEM=hid\n\n");
    bed->AddNode(after);

    ASSERT_EQ(port.OpenDevice(path), 1);
    EXPECT_EQ(port.GetPath(), path);
    // It is the new node that the port now talks to.
    const int device = bed->DeviceSide(after.Node());
    ASSERT_GE(device, 0);
    uint8_t report[34] = {0x00, 'A'};
    ASSERT_EQ(port.Write(report, 34), 34);
    pollfd pfd{device, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, kGenerousMs), 1);
    uint8_t got[64];
    EXPECT_EQ(::read(device, got, sizeof got), 34);
}

TEST_F(LinuxHid, OpenFailuresCarryTheirCause) {
    UsbHid cradle;
    bed->AddUsbParents(cradle);  // interface there, but no raw HID node
    struct Case {
        std::string path;
        vx::OpenError kind;
    };
    const Case cases[] = {
        {cradle.Interface(), vx::OpenError::NotFound},
        {"/sys/devices/usb9/9-9/9-9:1.0", vx::OpenError::NotFound},
        {"/dev/hidraw42", vx::OpenError::NotFound},
    };
    for (const auto& c : cases) {
        vx::OpenFailure why;
        EXPECT_EQ(Platform().OpenDevice(c.path, &why), nullptr) << c.path;
        EXPECT_EQ(why.kind, c.kind) << c.path;
    }
}

// HID reports go to raw HID nodes only. What a node is, sysfs tells (its
// device number's subsystem), whatever it is called; the answer comes
// before anything is opened.
TEST_F(LinuxHid, OnlyARawHidNodeIsOpenedForReports) {
    UsbHid cradle;
    bed->AddUsbHid(cradle);
    bed->Add(
        "P: /devices/virtual/tty/ttyS5\nN: ttyS5\nE: DEVNAME=/dev/ttyS5\nE: SUBSYSTEM=tty\nA: dev=4:69\n\n"
        "P: /devices/virtual/tty/hidraw9\nN: hidraw9\nE: DEVNAME=/dev/hidraw9\nE: SUBSYSTEM=tty\nA: dev=4:70\n\n");
    vxtest::Pty pty;
    struct Case {
        std::string path;
        vx::OpenError kind;  // None: opens
    };
    std::vector<Case> cases = {
        {cradle.Node(), vx::OpenError::None},
        {cradle.Interface(), vx::OpenError::None},
        {"/dev/ttyS5", vx::OpenError::NotADevice},
        {"/dev/hidraw9", vx::OpenError::NotADevice},  // named like one, but a terminal
        {"/dev/null", vx::OpenError::NotADevice},
        {"/dev/zero", vx::OpenError::NotADevice},
        {"/dev/hidraw42", vx::OpenError::NotFound},
    };
    if (pty.ok()) cases.push_back({pty.slave(), vx::OpenError::NotADevice});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vx::OpenFailure why;
        auto dev = Platform().OpenHidDevice(c.path, &why);
        if (c.kind == vx::OpenError::None) {
            ASSERT_NE(dev, nullptr) << vx::DescribeOpenError(why.kind);
            EXPECT_EQ(dev->Kind(), vx::DeviceKind::Report);
            continue;
        }
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(why.kind, c.kind);

        // The cradle's port refuses it as well; a port for any device opens
        // the ones that are there.
        CCommPort hid(&Platform());
        hid.SetHidOnly(true);
        EXPECT_EQ(hid.OpenDevice(c.path), 0);
        EXPECT_EQ(hid.GetLastOpenFailure().kind, c.kind);
        if (c.kind == vx::OpenError::NotADevice) {
            CCommPort any(&Platform());
            EXPECT_EQ(any.OpenDevice(c.path), 1);
        }
    }
    // Nothing was written to the terminal.
    if (pty.ok()) {
        EXPECT_TRUE(pty.Receive(1, std::chrono::milliseconds(20)).empty());
    }
}

TEST_F(LinuxHid, NodeIsOpenedExclusively) {
    UsbHid cradle;
    bed->AddUsbHid(cradle);
    auto first = Platform().OpenDevice(cradle.Interface());
    ASSERT_NE(first, nullptr);
    vx::OpenFailure why;
    EXPECT_EQ(Platform().OpenDevice(cradle.Node(), &why), nullptr);
    EXPECT_EQ(why.kind, vx::OpenError::Busy);
}

// --- Hotplug ------------------------------------------------------------

TEST_F(LinuxHid, MonitorReportsArrivalAndRemovalUnderTheInterfacePath) {
    auto monitor = Platform().CreateHidMonitor();
    ASSERT_NE(monitor, nullptr);
    UsbHid cradle;
    bed->AddUsbParents(cradle);  // no raw HID node yet: nothing to report
    bed->AddNode(cradle);

    vx::DeviceChange change;
    ASSERT_TRUE(monitor->Next(change, kGenerousMs));
    EXPECT_TRUE(change.arrived);
    EXPECT_EQ(change.path, cradle.Interface());

    // Other actions are no arrival or removal.
    bed->Event(cradle.Hidraw(), "change");
    bed->Remove(cradle.Hidraw());
    ASSERT_TRUE(monitor->Next(change, kGenerousMs));
    EXPECT_FALSE(change.arrived);
    EXPECT_EQ(change.path, cradle.Interface());

    const auto start = Clock::now();
    EXPECT_FALSE(monitor->Next(change, 50));
    EXPECT_GE(ElapsedMs(start), 45);
}

TEST_F(LinuxHid, RemovalOfANodeNeverSeenArrivingIsMatchedByItsPath) {
    UsbHid cradle;
    bed->AddUsbHid(cradle);
    auto monitor = Platform().CreateHidMonitor();  // after the arrival
    ASSERT_NE(monitor, nullptr);
    bed->Remove(cradle.Hidraw());
    bed->Remove(cradle.Device());
    vx::DeviceChange change;
    ASSERT_TRUE(monitor->Next(change, kGenerousMs));
    EXPECT_FALSE(change.arrived);
    EXPECT_EQ(change.path, cradle.Interface());
}

TEST_F(LinuxHid, CancelEndsAWaitingMonitorAtOnce) {
    auto monitor = Platform().CreateHidMonitor();
    ASSERT_NE(monitor, nullptr);
    auto waiting = std::async(std::launch::async, [&] {
        vx::DeviceChange change;
        return monitor->Next(change, -1);
    });
    std::this_thread::sleep_for(50ms);  // let it wait
    const auto start = Clock::now();
    monitor->Cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(ElapsedMs(start), 1000);
    vx::DeviceChange change;
    EXPECT_FALSE(monitor->Next(change, 0));
}

class Recorder : public CMsgHandler {
public:
    Recorder(const char* name, std::vector<std::string>& log) : m_name(name), m_log(log) {}
    void HandleMsg(MsgData msg) override {
        m_log.push_back(m_name + " " + std::to_string(msg.nType) + " " + msg.strText);
    }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

TEST_F(LinuxHid, DeviceManagerDeliversRegistryFirstThenDirectReceiver) {
    std::vector<std::string> log;
    Recorder registry("registry", log), direct("direct", log);
    GetMsgDispatcher()->AddHandler(&registry);
    CZRDeviceManager manager;
    manager.SetPlatform(&Platform());
    manager.Start(&direct);

    UsbHid cradle;
    bed->AddUsbHid(cradle);
    bed->Remove(cradle.Hidraw());
    const auto start = Clock::now();
    while (log.size() < 4 && ElapsedMs(start) < kGenerousMs) manager.PumpMessages(100);
    manager.Stop();
    GetMsgDispatcher()->RemoveHandler(&registry);

    const std::string path = cradle.Interface();
    const std::vector<std::string> expected = {
        "registry 9 " + path,
        "direct 9 " + path,
        "registry 8 " + path,
        "direct 8 " + path,
    };
    EXPECT_EQ(log, expected);
}

// Serial adapters plugged in and out: the ports the list shows, by their
// device nodes; other terminals and HID nodes are not reported.
TEST_F(LinuxHid, SerialPortMonitorReportsAdaptersComingAndGoing) {
    auto monitor = Platform().CreateSerialPortMonitor();
    ASSERT_NE(monitor, nullptr);
    const std::string dev = "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    const std::string serial = dev + "/1-3:1.0/ttyUSB0";
    bed->Add("P: /devices/virtual/tty/tty5\nN: tty5\nE: DEVNAME=/dev/tty5\nE: SUBSYSTEM=tty\n\n");
    bed->AddUsbHid(UsbHid{});
    bed->Add("P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n\nP: " + dev +
             "/1-3:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\nP: " + serial +
             "\nE: SUBSYSTEM=usb-serial\n\nP: " + serial +
             "/tty/ttyUSB0\nN: ttyUSB0\nE: DEVNAME=/dev/ttyUSB0\n"
             "E: SUBSYSTEM=tty\n\n");
    vx::DeviceChange change;
    ASSERT_TRUE(monitor->Next(change, kGenerousMs));
    EXPECT_TRUE(change.arrived);
    EXPECT_EQ(change.path, "/dev/ttyUSB0");

    bed->Event("/sys" + serial + "/tty/ttyUSB0", "change");
    bed->Remove("/sys" + serial + "/tty/ttyUSB0");
    ASSERT_TRUE(monitor->Next(change, kGenerousMs));
    EXPECT_FALSE(change.arrived);
    EXPECT_EQ(change.path, "/dev/ttyUSB0");
    EXPECT_FALSE(monitor->Next(change, 50));

    // Through the device manager: messages of their own kinds, the
    // registry first.
    std::vector<std::string> log;
    Recorder registry("registry", log), direct("direct", log);
    GetMsgDispatcher()->AddHandler(&registry);
    CZRDeviceManager manager;
    manager.SetPlatform(&Platform());
    manager.Start(&direct);
    bed->Add("P: " + serial + "/tty/ttyUSB1\nN: ttyUSB1\nE: DEVNAME=/dev/ttyUSB1\nE: SUBSYSTEM=tty\n\n");
    bed->Remove("/sys" + serial + "/tty/ttyUSB1");
    const auto start = Clock::now();
    while (log.size() < 4 && ElapsedMs(start) < kGenerousMs) manager.PumpMessages(100);
    manager.Stop();
    GetMsgDispatcher()->RemoveHandler(&registry);
    const std::vector<std::string> expected = {"registry 11 /dev/ttyUSB1", "direct 11 /dev/ttyUSB1",
                                               "registry 10 /dev/ttyUSB1", "direct 10 /dev/ttyUSB1"};
    EXPECT_EQ(log, expected);
}

// --- Reports through the raw HID node -----------------------------------

class HidrawIo : public LinuxHid {
protected:
    void SetUp() override {
        LinuxHid::SetUp();
        if (IsSkipped()) return;
        bed->AddUsbHid(cradle);
        dev = Platform().OpenDevice(cradle.Interface());
        ASSERT_NE(dev, nullptr);
        device = bed->DeviceSide(cradle.Node());
        ASSERT_GE(device, 0);
    }
    // What the host wrote, as the device got it.
    std::vector<uint8_t> DeviceReceives(size_t count) {
        std::vector<uint8_t> got;
        const auto start = Clock::now();
        while (got.size() < count && ElapsedMs(start) < kGenerousMs) {
            pollfd pfd{device, POLLIN, 0};
            if (::poll(&pfd, 1, 100) != 1) continue;
            uint8_t buf[512];
            const ssize_t n = ::read(device, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    void DeviceSends(const std::vector<uint8_t>& report) {
        ASSERT_EQ(::write(device, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    }

    UsbHid cradle;
    std::shared_ptr<vx::IDevice> dev;
    int device = -1;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 37);
    return v;
}

TEST_F(HidrawIo, OutputReportsGoOutWholeWithTheirReportIdFirst) {
    for (size_t size : {34u, 65u}) {
        SCOPED_TRACE(size);
        auto report = Pattern(size, static_cast<uint8_t>(size));
        report[0] = 0x00;
        ASSERT_EQ(dev->Write(report.data(), static_cast<int>(size), 1000), static_cast<int>(size));
        EXPECT_EQ(DeviceReceives(size), report);
    }
}

// The report descriptor: 32-byte input reports and output reports of
// `outputBytes`, no report IDs (as the cradle has it).
std::vector<uint8_t> CradleDescriptor(uint8_t outputBytes) {
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 32,
            0x09, 0x01, 0x81, 0x02, 0x95, outputBytes, 0x09, 0x02, 0x91, 0x02, 0xC0};
}

// A report longer than the interface's output reports never reaches the
// node: the node would send it all the same, and a cradle of 34-byte
// reports would take its tail for a command. The limit comes from the
// descriptor in sysfs; without one that makes sense, no limit applies.
TEST_F(LinuxHid, ReportsLongerThanTheDescriptorDeclaresAreRefused) {
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> descriptor;  // none: no sysfs file
        int limit;
        std::vector<int> writes;  // report lengths, in order
    };
    std::vector<uint8_t> cut = CradleDescriptor(33);
    cut.resize(15);  // inside the report count item
    const Case cases[] = {
        {"34-byte cradle", CradleDescriptor(33), 34, {65, 34, 20, 35}},
        {"65-byte cradle", CradleDescriptor(64), 65, {65, 34, 66}},
        {"no descriptor", std::nullopt, 0, {65, 34}},
        {"cut descriptor", cut, 0, {65, 34}},
        {"no output reports", std::vector<uint8_t>{0x75, 0x08, 0x95, 32, 0x81, 0x02}, 0, {65, 34}},
    };
    bed.reset();  // each case has a device of its own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed one;
        UsbHid cradle;
        one.AddUsbHid(cradle);
        if (c.descriptor) one.Descriptor(cradle, *c.descriptor);
        auto dev = vx::lx::HidrawDevice::Open(cradle.Node());
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->OutputReportBytes(), c.limit);
        const int device = one.DeviceSide(cradle.Node());
        ASSERT_GE(device, 0);
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            const int length = c.writes[i];
            SCOPED_TRACE(length);
            auto report = Pattern(static_cast<size_t>(length), static_cast<uint8_t>(i));
            report[0] = 0x00;
            const bool fits = c.limit == 0 || length <= c.limit;
            const auto start = Clock::now();
            EXPECT_EQ(dev->Write(report.data(), length, 1000), fits ? length : 0);
            if (!fits) {
                EXPECT_LT(ElapsedMs(start), 100) << "a refused report ends at once";
            }
            if (fits) expected.insert(expected.end(), report.begin(), report.end());
        }
        // What the node got, in order: the reports that fit and nothing else.
        std::vector<uint8_t> got;
        for (;;) {
            pollfd pfd{device, POLLIN, 0};
            if (::poll(&pfd, 1, got.size() < expected.size() ? kGenerousMs : 100) != 1) break;
            uint8_t buf[512];
            const ssize_t n = ::read(device, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(got, expected);
    }
}

// Whether a node is opened by its interface's path or by itself, the same
// descriptor applies.
TEST_F(LinuxHid, TheDescriptorIsFoundWhicheverPathOpensTheNode) {
    UsbHid cradle;
    bed->AddUsbHid(cradle);
    bed->Descriptor(cradle, CradleDescriptor(33));
    for (const std::string& path : {cradle.Node(), cradle.Interface(), cradle.Hidraw()}) {
        SCOPED_TRACE(path);
        auto dev = Platform().OpenDevice(path);
        ASSERT_NE(dev, nullptr);
        uint8_t report[65] = {};
        EXPECT_EQ(dev->Write(report, 65, 1000), 0);
    }
}

TEST_F(HidrawIo, InputReportsComeWithAReportIdZeroInFront) {
    struct Case {
        const char* name;
        size_t sent;  // bytes the node hands out in one read
        int count;    // buffer the caller offers
        int expected;
    };
    const Case cases[] = {
        {"the cradle's 32-byte report", 32, 33, 33},
        {"a short report is not made to look right", 10, 33, 11},
        {"a long report is cut but keeps its length", 40, 33, 41},
        {"a small buffer", 32, 8, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = Pattern(c.sent, 5);
        DeviceSends(sent);
        std::vector<uint8_t> in(static_cast<size_t>(c.count) + 4, 0xEE);
        ASSERT_EQ(dev->Read(in.data(), c.count, kGenerousMs), c.expected);
        std::vector<uint8_t> want(sent.size() + 1, 0x00);
        std::copy(sent.begin(), sent.end(), want.begin() + 1);
        want.resize(std::min<size_t>(want.size(), static_cast<size_t>(c.count)));
        EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + static_cast<long>(want.size())), want);
        EXPECT_EQ(in[static_cast<size_t>(c.count)], 0xEE) << "written beyond the buffer";
    }
}

TEST_F(HidrawIo, ReadWaitsForTheReportThatComesLater) {
    auto reader = std::async(std::launch::async, [&] {
        uint8_t in[33];
        return dev->Read(in, 33, kGenerousMs);
    });
    std::this_thread::sleep_for(50ms);
    DeviceSends(Pattern(32, 1));
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 33);
}

TEST_F(HidrawIo, SilentDeviceTimesOut) {
    uint8_t in[33];
    for (int timeout : {0, 150}) {
        const auto start = Clock::now();
        EXPECT_EQ(dev->Read(in, 33, timeout), 0);
        const long took = ElapsedMs(start);
        EXPECT_GE(took, timeout - 5);
        EXPECT_LT(took, timeout + 1000);
    }
}

TEST_F(HidrawIo, WriteTimesOutWhenTheDeviceTakesNothing) {
    // Fill the node until it takes no more (the device side reads nothing).
    auto report = Pattern(65, 3);
    report[0] = 0;
    // The terminal's buffers drain into each other a little later, so the
    // node is full only when writes fail again after waiting.
    int written = 0, failed = 0;
    for (int i = 0; i < 100000 && failed < 3; ++i) {
        if (dev->Write(report.data(), 65, 30) == 65) {
            ++written;
            failed = 0;
        } else {
            ++failed;
        }
    }
    ASSERT_GT(written, 0);
    ASSERT_EQ(failed, 3);
    const auto start = Clock::now();
    EXPECT_EQ(dev->Write(report.data(), 65, 150), 0);
    const long took = ElapsedMs(start);
    EXPECT_GE(took, 145);
    EXPECT_LT(took, 1150);
}

TEST_F(HidrawIo, CancelEndsAWaitingReadAtOnceAndEveryLaterTransfer) {
    auto reader = std::async(std::launch::async, [&] {
        uint8_t in[33];
        return dev->Read(in, 33, -1);
    });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    dev->Cancel();
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_LT(ElapsedMs(start), 1000);
    DeviceSends(Pattern(32, 1));
    uint8_t in[33] = {};
    EXPECT_EQ(dev->Read(in, 33, -1), 0);
    EXPECT_EQ(dev->Write(in, 33, -1), 0);
}

TEST_F(HidrawIo, PurgeDropsQueuedReports) {
    DeviceSends(Pattern(32, 1));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(dev->Purge(true, true));
    uint8_t in[33];
    EXPECT_EQ(dev->Read(in, 33, 50), 0);
}

// A device that goes away while a transfer waits. The test bed's nodes stay
// usable after their device is removed, so the node here is a
// pseudo-terminal whose device side the test closes: its reads then fail
// with EIO and poll() reports a hang-up, as a removed raw HID node does.
TEST(HidrawRemoval, RemovalEndsAWaitingReadAndLaterTransfersDoNotSpin) {
    vxtest::Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    auto dev = vx::lx::HidrawDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);

    auto reader = std::async(std::launch::async, [&] {
        uint8_t in[33];
        return dev->Read(in, 33, 10000);
    });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    pty.CloseMaster();
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_LT(ElapsedMs(start), 1000);

    // Gone for good: a caller that tries again waits out its time-out (or a
    // cancel) instead of getting 0 at once again and again.
    uint8_t in[65] = {};
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        const auto again = Clock::now();
        EXPECT_EQ(write ? dev->Write(in, 65, 150) : dev->Read(in, 33, 150), 0);
        EXPECT_GE(ElapsedMs(again), 145);
    }
    auto waiting = std::async(std::launch::async, [&] { return dev->Read(in, 33, -1); });
    std::this_thread::sleep_for(20ms);
    dev->Cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
}

TEST(HidrawRemoval, WriteToARemovedNodeFailsAtOnce) {
    vxtest::Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    auto dev = vx::lx::HidrawDevice::Open(pty.slave());
    ASSERT_NE(dev, nullptr);
    pty.CloseMaster();
    uint8_t report[34] = {};
    const auto start = Clock::now();
    EXPECT_EQ(dev->Write(report, 34, 5000), 0);
    EXPECT_LT(ElapsedMs(start), 1000);
}

// --- Writes held by the system -----------------------------------------

// A send that the system holds until the test lets it go, as the kernel
// holds a raw HID node's write() for the USB transfer. Shared with the
// writer's thread, which may outlive the writer.
struct HeldSend {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = true;
    int started = 0;
    int ended = 0;
    std::vector<std::vector<uint8_t>> sent;  // in the order they went out

    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        cv.notify_all();
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = true;
    }
    bool WaitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [&] { return started >= n; });
    }
    bool WaitEnded(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [&] { return ended >= n; });
    }
    static vx::lx::ReportWriter::Send For(const std::shared_ptr<HeldSend>& held) {
        return [held](const uint8_t* buffer, int count, int64_t) {
            std::unique_lock<std::mutex> lock(held->mutex);
            ++held->started;
            held->cv.notify_all();
            // Bounded, so that a failing test cannot hang.
            held->cv.wait_for(lock, std::chrono::milliseconds(5 * kGenerousMs), [&] { return !held->hold; });
            held->sent.emplace_back(buffer, buffer + count);
            ++held->ended;
            held->cv.notify_all();
            return count;
        };
    }
};

int64_t In(int ms) { return vx::MonotonicMs() + ms; }

TEST(HidrawWriter, AWriteTheSystemHoldsEndsAtItsDeadlineAndReportsKeepTheirOrder) {
    auto held = std::make_shared<HeldSend>();
    vx::lx::ReportWriter writer(HeldSend::For(held));
    const uint8_t a[2] = {0, 'A'}, b[2] = {0, 'B'}, c[2] = {0, 'C'};

    // The probe's case: the write is held; the caller still gets its answer
    // when its time is up.
    auto start = Clock::now();
    EXPECT_EQ(writer.Write(a, 2, In(150)), 0);
    EXPECT_GE(ElapsedMs(start), 145);
    EXPECT_LT(ElapsedMs(start), 1000);
    ASSERT_TRUE(held->WaitStarted(1));

    // The next report waits for the one still held, within its own time,
    // and does not go out when that has passed.
    start = Clock::now();
    EXPECT_EQ(writer.Write(b, 2, In(100)), 0);
    EXPECT_GE(ElapsedMs(start), 95);
    EXPECT_LT(ElapsedMs(start), 1000);

    // Once the system lets go, the held report has gone out, and the next
    // one goes after it.
    held->Release();
    EXPECT_EQ(writer.Write(c, 2, In(kGenerousMs)), 2);
    std::lock_guard<std::mutex> lock(held->mutex);
    const std::vector<std::vector<uint8_t>> expected = {{0, 'A'}, {0, 'C'}};
    EXPECT_EQ(held->sent, expected);
}

TEST(HidrawWriter, CancelAndDestructionDoNotWaitForAHeldWrite) {
    auto held = std::make_shared<HeldSend>();
    auto writer = std::make_unique<vx::lx::ReportWriter>(HeldSend::For(held));
    const uint8_t report[2] = {0, 'A'};
    auto waiting = std::async(std::launch::async, [&] { return writer->Write(report, 2, -1); });
    ASSERT_TRUE(held->WaitStarted(1));
    auto start = Clock::now();
    writer->Cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(writer->Write(report, 2, -1), 0) << "cancelled for good";
    // The writer goes while the system still holds its write; the write ends
    // later, on its own.
    writer.reset();
    EXPECT_LT(ElapsedMs(start), 1000);
    held->Release();
    EXPECT_TRUE(held->WaitEnded(1));
}

// --- Serial ports -------------------------------------------------------

TEST(SerialPortOrder, NamesCountAsPeopleCount) {
    std::vector<std::string> names = {"ttyUSB10", "ttyS1", "ttyUSB2", "ttyACM0", "ttyUSB0", "ttyS0", "ttyS01"};
    std::sort(names.begin(), names.end(), vx::lx::NaturalLess);
    const std::vector<std::string> expected = {"ttyACM0", "ttyS0", "ttyS01", "ttyS1", "ttyUSB0", "ttyUSB2", "ttyUSB10"};
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(vx::lx::NaturalLess("ttyS1", "ttyS1"));
    EXPECT_TRUE(vx::lx::NaturalLess("ttyS", "ttyS0"));
}

TEST_F(LinuxHid, SerialPortsWithHardwareBehindThem) {
    // A USB adapter with a serial converter driver; two more of them.
    auto usbSerial = [&](const std::string& port, const std::string& tty, const char* model) {
        const std::string dev = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
        const std::string intf = dev + "/" + port + ":1.0";
        const std::string serial = intf + "/" + tty;
        std::string ttyRecord = "P: " + serial + "/tty/" + tty + "\nN: " + tty + "\nE: DEVNAME=/dev/" + tty +
                                "\nE: SUBSYSTEM=tty\n";
        if (model) ttyRecord += std::string("E: ID_MODEL_FROM_DATABASE=") + model + "\n";
        bed->Add("P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=0403\nA: idProduct=6001\n" +
                 "A: product=FT232R USB UART\n\nP: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\nP: " +
                 serial + "\nE: SUBSYSTEM=usb-serial\n\n" + ttyRecord + "\n");
        bed->Link("/sys" + serial, "driver", "../../../../../../bus/usb-serial/drivers/ftdi_sio");
    };
    usbSerial("1-3", "ttyUSB0", "FT232 Serial (UART) IC");
    usbSerial("1-5", "ttyUSB10", nullptr);
    usbSerial("1-4", "ttyUSB2", nullptr);
    // A modem-class adapter whose product string carries a control byte.
    bed->Add("P: /devices/pci0000:00/0000:00:14.0/usb1/1-6\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
             "A: idVendor=8865\nA: idProduct=0001\n\n"
             "P: /devices/pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
             "P: /devices/pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0/tty/ttyACM0\nN: ttyACM0\nE: DEVNAME=/dev/ttyACM0\n"
             "E: SUBSYSTEM=tty\n\n");
    bed->Attribute("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-6", "product", "Cradle\x1b[2J");
    bed->Link("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0", "driver", "../../../../../bus/usb/drivers/cdc_acm");
    // A serial port on the main board, with a chip behind it.
    bed->Add("P: /devices/pnp0/00:05\nE: SUBSYSTEM=pnp\n\nP: /devices/pnp0/00:05/tty/ttyS0\nN: ttyS0\n"
             "E: DEVNAME=/dev/ttyS0\nE: SUBSYSTEM=tty\nA: type=4\n\n");
    bed->Link("/sys/devices/pnp0/00:05", "driver", "../../../bus/pnp/drivers/serial");
    // Legacy ports that the kernel sets up whether or not a chip answers.
    bed->Add("P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\n\nP: /devices/platform/serial8250/tty/ttyS1\n"
             "N: ttyS1\nE: DEVNAME=/dev/ttyS1\nE: SUBSYSTEM=tty\nA: type=0\n\n");
    bed->Link("/sys/devices/platform/serial8250", "driver", "../../../bus/platform/drivers/serial8250");
    bed->Add("P: /devices/virtual/tty/ttyS5\nN: ttyS5\nE: DEVNAME=/dev/ttyS5\nE: SUBSYSTEM=tty\n\n");
    // Terminals without hardware.
    bed->Add("P: /devices/virtual/tty/tty0\nN: tty0\nE: DEVNAME=/dev/tty0\nE: SUBSYSTEM=tty\n\n"
             "P: /devices/virtual/tty/ptmx\nN: ptmx\nE: DEVNAME=/dev/ptmx\nE: SUBSYSTEM=tty\n\n");

    const auto ports = Platform().EnumerateSerialPorts();
    std::vector<std::string> names;
    for (const auto& p : ports) names.push_back(p.name);
    const std::vector<std::string> expected = {"ttyACM0", "ttyS0", "ttyUSB0", "ttyUSB2", "ttyUSB10"};
    ASSERT_EQ(names, expected);

    EXPECT_EQ(ports[0].path, "/dev/ttyACM0");
    EXPECT_EQ(ports[0].usbVendorId, 0x8865);
    EXPECT_EQ(ports[0].usbProductId, 0x0001);
    EXPECT_EQ(ports[0].description, "Cradle?[2J");
    EXPECT_EQ(ports[1].path, "/dev/ttyS0");
    EXPECT_EQ(ports[1].usbVendorId, 0);
    EXPECT_EQ(ports[1].description, "");
    EXPECT_EQ(ports[2].path, "/dev/ttyUSB0");
    EXPECT_EQ(ports[2].usbVendorId, 0x0403);
    EXPECT_EQ(ports[2].usbProductId, 0x6001);
    EXPECT_EQ(ports[2].description, "FT232 Serial (UART) IC");
    EXPECT_EQ(ports[3].description, "FT232R USB UART");  // no database entry: the product string

    // A serial port opens as a serial line, not as a HID interface.
    auto line = Platform().OpenDevice(ports[2].path);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->Kind(), vx::DeviceKind::Stream);
    EXPECT_EQ(Platform().StableDevicePath(ports[2].path), ports[2].path);
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// umockdev serves its test bed from a worker thread of GLib's, and GLib
// synchronises through futexes that ThreadSanitizer does not see: what it
// reports between the two is GLib's business, not this program's. The
// program's own threads each use a udev context of their own.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libumockdev.so\n"
           "race:libumockdev-preload.so\n"
           // libudev remembers process-wide, without a lock, whether the
           // system has getrandom(); every thread stores the same answer.
           "race:getrandom\n";
}
#endif

int main(int argc, char** argv) {
    // Start again under umockdev's preload library; the marker keeps it from
    // happening twice. Without the library the tests that need it skip.
    if (!getenv(kWrappedVar)) {
        setenv(kWrappedVar, "1", 1);
        std::string preload = VX_UMOCKDEV_PRELOAD;
        if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // The sanitizer runtime is no longer first among the libraries.
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        execv("/proc/self/exe", argv);
        // Could not start again: go on without the preload library.
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
