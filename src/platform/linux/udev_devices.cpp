#include "platform/linux/udev_devices.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <string_view>

#include "platform/clock_util.h"

namespace vx::lx {

namespace {

template <typename T, T* (*Release)(T*)>
struct Unref {
    void operator()(T* p) const {
        if (p) Release(p);
    }
};
using Udev = std::unique_ptr<udev, Unref<udev, udev_unref>>;
using UdevDevice = std::unique_ptr<udev_device, Unref<udev_device, udev_device_unref>>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, Unref<udev_enumerate, udev_enumerate_unref>>;
using UdevMonitor = std::unique_ptr<udev_monitor, Unref<udev_monitor, udev_monitor_unref>>;

constexpr std::string_view kSysPrefix = "/sys/";
constexpr std::string_view kDevPrefix = "/dev/";

std::string Text(const char* s) {
    return s ? std::string(s) : std::string();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string_view LastComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Parent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// One to four hexadecimal digits (a sysfs identifier such as "8865"),
// nothing else but a line end.
bool ParseHex16(const char* text, uint16_t& value) {
    if (!text) return false;
    unsigned v = 0;
    int digits = 0;
    const char* p = text;
    for (; *p; ++p) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (++digits > 4) return false;
        v = v * 16 + d;
    }
    while (*p == '\n' || *p == ' ') ++p;
    if (digits == 0 || *p) return false;
    value = static_cast<uint16_t>(v);
    return true;
}

// The kernel's name of a USB interface: bus-port[.port...]:config.interface,
// e.g. "1-2:1.0" or "3-1.4.2:1.1".
bool IsUsbInterfaceName(std::string_view name) {
    size_t i = 0;
    auto number = [&] {
        const size_t start = i;
        while (i < name.size() && IsDigit(name[i])) ++i;
        return i > start;
    };
    auto expect = [&](char c) {
        if (i < name.size() && name[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    if (!number() || !expect('-') || !number()) return false;
    while (expect('.')) {
        if (!number()) return false;
    }
    return expect(':') && number() && expect('.') && number() && i == name.size();
}

// The path that stands for the raw HID node `hidraw` (see the header).
std::string InterfacePathOf(udev_device* hidraw) {
    if (udev_device* intf = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_interface")) {
        return Text(udev_device_get_syspath(intf));
    }
    return Text(udev_device_get_syspath(hidraw));
}

bool IsSubsystem(udev_device* dev, const char* subsystem) {
    const char* s = udev_device_get_subsystem(dev);
    return s && std::string_view(s) == subsystem;
}

// The udev record of a raw HID node given by its /dev path: by device
// number, else (a node that udev cannot map back) by its name.
UdevDevice HidrawFromNode(udev* u, const std::string& node) {
    struct stat st {};
    if (stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        UdevDevice dev(udev_device_new_from_devnum(u, 'c', st.st_rdev));
        if (dev && IsSubsystem(dev.get(), "hidraw")) return dev;
    }
    const std::string name(LastComponent(node));
    if (!StartsWith(name, "hidraw")) return nullptr;
    return UdevDevice(udev_device_new_from_subsystem_sysname(u, "hidraw", name.c_str()));
}

bool IsWantedTtyName(std::string_view name);

// Arrivals and removals of raw HID nodes, or (`ports`) of serial ports.
class UdevChangeMonitor final : public IDeviceMonitor {
public:
    UdevChangeMonitor(Udev u, UdevMonitor monitor, int cancelFd, bool ports)
        : m_udev(std::move(u)), m_monitor(std::move(monitor)), m_cancelFd(cancelFd), m_ports(ports) {}
    ~UdevChangeMonitor() override { ::close(m_cancelFd); }

    bool Next(DeviceChange& change, int timeoutMs) override {
        const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
        const int monitorFd = udev_monitor_get_fd(m_monitor.get());
        while (!m_cancelled.load() && !m_broken) {
            int wait = -1;
            if (deadline >= 0) {
                const int64_t left = deadline - MonotonicMs();
                if (left <= 0) return false;
                wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
            }
            pollfd fds[2] = {{monitorFd, POLLIN, 0}, {m_cancelFd, POLLIN, 0}};
            const int rc = ::poll(fds, 2, wait);
            if (rc < 0) {
                if (errno == EINTR) continue;
                m_broken = true;
                break;
            }
            if (rc == 0) return false;
            if (fds[1].revents) break;
            if (fds[0].revents & (POLLHUP | POLLNVAL)) {
                m_broken = true;
                break;
            }
            // POLLIN, or POLLERR after lost events: receiving clears the error.
            UdevDevice dev(udev_monitor_receive_device(m_monitor.get()));
            if (!dev) {
                // An error that does not clear would have poll() report it
                // for ever: give up on the source rather than spin.
                if ((fds[0].revents & POLLERR) && ++m_errors > 100) m_broken = true;
                continue;
            }
            m_errors = 0;
            if (m_ports ? TranslatePort(dev.get(), change) : Translate(dev.get(), change)) return true;
        }
        return false;
    }

    void Cancel() override {
        m_cancelled.store(true);
        const uint64_t one = 1;
        const ssize_t rc = ::write(m_cancelFd, &one, sizeof one);
        (void)rc;
    }

private:
    bool Translate(udev_device* dev, DeviceChange& change) {
        const std::string action = Text(udev_device_get_action(dev));
        const std::string syspath = Text(udev_device_get_syspath(dev));
        if (syspath.empty()) return false;
        if (action == "add") {
            const std::string path = InterfacePathOf(dev);
            // Kept for the removal, when the parents are gone; bounded in
            // case removals were lost.
            if (m_known.size() >= 256) m_known.clear();
            m_known[syspath] = path;
            change = {true, path};
            return true;
        }
        if (action == "remove") {
            std::string path;
            auto it = m_known.find(syspath);
            if (it != m_known.end()) {
                path = it->second;
                m_known.erase(it);
            } else {
                path = InterfacePathFromHidrawSyspath(syspath);
            }
            change = {false, path};
            return true;
        }
        return false;  // change, bind, unbind: not an arrival or a removal
    }

    // A serial port of the kinds the port list shows, by its device node.
    static bool TranslatePort(udev_device* dev, DeviceChange& change) {
        const std::string action = Text(udev_device_get_action(dev));
        if (action != "add" && action != "remove") return false;
        const std::string name = Text(udev_device_get_sysname(dev));
        if (!IsWantedTtyName(name)) return false;
        std::string node = Text(udev_device_get_devnode(dev));
        if (node.empty()) node = std::string(kDevPrefix) + name;
        change = {action == "add", node};
        return true;
    }

    Udev m_udev;
    UdevMonitor m_monitor;
    const int m_cancelFd;
    const bool m_ports;
    std::atomic<bool> m_cancelled{false};
    // Used by the thread that calls Next() only.
    bool m_broken = false;
    int m_errors = 0;
    std::map<std::string, std::string> m_known;  // node's sysfs path -> interface path
};

bool IsWantedTtyName(std::string_view name) {
    for (std::string_view prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        if (name.size() > prefix.size() && StartsWith(name, prefix) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), IsDigit)) {
            return true;
        }
    }
    return false;
}

// Whether a sysfs number reads 0 ("0", "0\n").
bool IsZero(const char* text) {
    if (!text || *text != '0') return false;
    for (++text; *text; ++text) {
        if (*text != '\n' && *text != ' ') return false;
    }
    return true;
}

// A device's own words, shown to the user: printable ASCII only, bounded.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 128)) {
        const auto b = static_cast<unsigned char>(c);
        out += (b >= 0x20 && b < 0x7f) ? c : '?';
    }
    return out;
}

}  // namespace

std::string InterfacePathFromHidrawSyspath(const std::string& syspath) {
    std::string_view dir = Parent(syspath);  // .../<hid device>/hidraw
    if (LastComponent(dir) == "hidraw") dir = Parent(dir);
    const std::string_view usbInterface = Parent(dir);  // above the HID device
    if (!usbInterface.empty() && IsUsbInterfaceName(LastComponent(usbInterface))) return std::string(usbInterface);
    return syspath;
}

std::vector<HidInterfaceInfo> EnumerateHidInterfaces() {
    std::vector<HidInterfaceInfo> found;
    Udev u(udev_new());
    if (!u) return found;
    UdevEnumerate en(udev_enumerate_new(u.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0) {
        return found;
    }
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        UdevDevice dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!dev) continue;  // gone meanwhile
        HidInterfaceInfo info;
        info.path = InterfacePathOf(dev.get());
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device")) {
            info.attributesRead = ParseHex16(udev_device_get_sysattr_value(usb, "idVendor"), info.vendorId) &&
                                  ParseHex16(udev_device_get_sysattr_value(usb, "idProduct"), info.productId) &&
                                  ParseHex16(udev_device_get_sysattr_value(usb, "bcdDevice"), info.versionNumber);
        }
        found.push_back(std::move(info));
    }
    return found;
}

namespace {

// A monitor of udev's events (after its rules have run) for `subsystem`.
std::unique_ptr<IDeviceMonitor> CreateMonitor(const char* subsystem, bool ports) {
    Udev u(udev_new());
    if (!u) return nullptr;
    UdevMonitor monitor(udev_monitor_new_from_netlink(u.get(), "udev"));
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), subsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return nullptr;
    }
    // Room for a burst of events (a hub full of devices plugged in at once);
    // without it the default is used.
    udev_monitor_set_receive_buffer_size(monitor.get(), 1 << 20);
    const int cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) return nullptr;
    return std::make_unique<UdevChangeMonitor>(std::move(u), std::move(monitor), cancelFd, ports);
}

}  // namespace

std::unique_ptr<IDeviceMonitor> CreateHidMonitor() {
    return CreateMonitor("hidraw", false);
}

std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor() {
    return CreateMonitor("tty", true);
}

bool IsHidrawNode(const std::string& path, int* error) {
    if (error) *error = 0;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (error) *error = errno;
        return false;
    }
    if (!S_ISCHR(st.st_mode)) return false;
    // The kernel files every character device under its number, with a link
    // to the class it belongs to.
    const std::string link =
        "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    return LastComponent(std::string_view(target, static_cast<size_t>(n))) == "hidraw";
}

bool IsHidPath(const std::string& path, int* error) {
    if (error) *error = 0;
    // Nothing under /sys opens as a serial line.
    if (StartsWith(path, kSysPrefix)) return true;
    return IsHidrawNode(path, error);
}

std::string StableHidPath(const std::string& path) {
    const bool sys = StartsWith(path, kSysPrefix);
    if (!sys && !StartsWith(path, kDevPrefix)) return path;
    Udev u(udev_new());
    if (!u) return path;
    UdevDevice dev =
        sys ? UdevDevice(udev_device_new_from_syspath(u.get(), path.c_str())) : HidrawFromNode(u.get(), path);
    if (!dev) return path;
    if (IsSubsystem(dev.get(), "hidraw")) return InterfacePathOf(dev.get());
    // Another sysfs path in udev's own spelling (no trailing slash, no
    // /sys/class link), as device messages carry it.
    return sys ? Text(udev_device_get_syspath(dev.get())) : path;
}

bool FindHidNode(const std::string& path, std::string& node, OpenFailure* why) {
    auto fail = [why](OpenError kind, int error) {
        if (why) *why = {kind, error};
        return false;
    };
    if (!StartsWith(path, kSysPrefix)) {
        node = path;
        return true;
    }
    Udev u(udev_new());
    if (!u) return fail(OpenError::Other, errno);
    UdevDevice dev(udev_device_new_from_syspath(u.get(), path.c_str()));
    if (!dev) return fail(OpenError::NotFound, ENOENT);
    if (IsSubsystem(dev.get(), "hidraw")) {
        node = Text(udev_device_get_devnode(dev.get()));
        return node.empty() ? fail(OpenError::NotFound, ENOENT) : true;
    }
    // An interface path: the node that stands under it now.
    const std::string interface = Text(udev_device_get_syspath(dev.get()));
    UdevEnumerate en(udev_enumerate_new(u.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0) {
        return fail(OpenError::Other, errno);
    }
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        UdevDevice hidraw(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!hidraw || InterfacePathOf(hidraw.get()) != interface) continue;
        node = Text(udev_device_get_devnode(hidraw.get()));
        if (!node.empty()) return true;
    }
    // Something is there, but no raw HID node of it.
    return fail(OpenError::NotFound, ENODEV);
}

std::string ReportDescriptorFile(const std::string& node) {
    Udev u(udev_new());
    if (!u) return {};
    UdevDevice hidraw = HidrawFromNode(u.get(), node);
    if (!hidraw) return {};
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw.get(), "hid", nullptr);
    if (!hid) return {};
    // Read as a file: the descriptor is binary, which udev's attribute
    // values (text up to the first zero byte) do not carry.
    const std::string syspath = Text(udev_device_get_syspath(hid));
    return syspath.empty() ? std::string() : syspath + "/report_descriptor";
}

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && IsDigit(a[ie])) ++ie;
            while (je < b.size() && IsDigit(b[je])) ++je;
            // Compare the runs as numbers: leading zeros aside, the longer
            // run is the larger one.
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const std::string_view na(a.data() + is, ie - is), nb(b.data() + js, je - js);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;  // equal as numbers ("ttyS01", "ttyS1"): still a strict order
}

std::vector<SerialPortInfo> EnumerateSerialPorts() {
    std::vector<SerialPortInfo> ports;
    Udev u(udev_new());
    if (!u) return ports;
    UdevEnumerate en(udev_enumerate_new(u.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 || udev_enumerate_scan_devices(en.get()) < 0) {
        return ports;
    }
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        UdevDevice dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!dev) continue;
        const std::string name = Text(udev_device_get_sysname(dev.get()));
        if (!IsWantedTtyName(name)) continue;
        // Hardware behind the port: a parent device that a driver has taken.
        // The legacy serial ports that the kernel sets up whether or not a
        // chip answers hang off a placeholder; the ones with no chip say so
        // with port type 0 (unknown).
        udev_device* parent = udev_device_get_parent(dev.get());
        if (!parent || !udev_device_get_driver(parent)) continue;
        if (IsZero(udev_device_get_sysattr_value(dev.get(), "type"))) continue;
        SerialPortInfo info;
        info.name = name;
        info.path = Text(udev_device_get_devnode(dev.get()));
        if (info.path.empty()) info.path = std::string(kDevPrefix) + name;
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
        if (usb) {
            uint16_t vendor = 0, product = 0;
            if (ParseHex16(udev_device_get_sysattr_value(usb, "idVendor"), vendor) &&
                ParseHex16(udev_device_get_sysattr_value(usb, "idProduct"), product)) {
                info.usbVendorId = vendor;
                info.usbProductId = product;
            }
        }
        std::string description = Text(udev_device_get_property_value(dev.get(), "ID_MODEL_FROM_DATABASE"));
        if (description.empty() && usb) description = Text(udev_device_get_sysattr_value(usb, "product"));
        if (description.empty()) description = Text(udev_device_get_property_value(dev.get(), "ID_MODEL"));
        info.description = Printable(description);
        ports.push_back(std::move(info));
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return NaturalLess(a.name, b.name); });
    return ports;
}

}  // namespace vx::lx
