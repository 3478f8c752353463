// vx_wine_cradle: the simulated USB cradle as a device of the machine, for a
// program that finds and opens it through the system's own HID stack (the
// Windows build under Wine). It makes a umockdev test bed with the cradle's
// USB device, HID device and raw HID node (vendor 0x8865, product 0x8856,
// release 0x0200, a report descriptor with 32-byte input reports and output
// reports of the cradle's size), runs COMMAND inside the test bed, and
// answers on the node as the simulated cradle (HidCradleModel) does, in real
// time: it leaves the bus and comes back where the cradle restarts, under
// the same node or a new one.
//
//   vx_wine_cradle [options] -- COMMAND [ARG...]
//     --sim SETTING         a setting or fault of the simulated cradle
//                           (report-size=34, job=cradle, new-node=x,
//                           no-return, leave-delay=MS...; --help lists them)
//     --answer-after MS     after a return, the cradle's first report comes
//                           this long after its node is back (default 250)
//     --image-out FILE      the image of the last job, written when it came
//                           whole
//     --summary FILE        what the cradle saw: commands, restarts, ...
//     --plug-on FILE        the cradle stays off the bus until FILE exists
//     --timeout SECONDS     COMMAND's process group is ended after this long
//
// COMMAND runs with the test bed's environment (UMOCKDEV_DIR, umockdev's
// preload library in LD_PRELOAD), in a process group of its own; the exit
// status is COMMAND's (125 when this program itself failed, 124 on its
// time-out).
//
// The node is a pseudo-terminal in the test bed. Three things follow:
//  - A terminal keeps no report boundaries, and it hands what is written on
//    to its reader only a moment later (later still on a busy machine), so
//    reports written one after the other can reach the reader as one.
//    Reads of the node are therefore answered here, through umockdev's
//    emulation of reads: each read takes one whole input report from a
//    queue. The terminal only rings the reader's bell: one byte written
//    for each report queued (which is what poll() sees), taken back by the
//    read that takes the report.
//  - A reader that opens the node without O_NOCTTY while it leads a session
//    without a terminal (Wine's device host does) gets the node as its
//    controlling terminal, and a terminal whose device side closes hangs
//    up: the kernel would send SIGHUP to that reader when the cradle leaves
//    the bus. The device side of every node is therefore kept open until
//    COMMAND has ended; the cradle's leaving and return are what the
//    reader's udev sees (their events, and the entries of a node that goes
//    for good taken off the test bed).
//  - A reader's open of the node is not seen here. After a return, the
//    cradle answers `--answer-after` ms after its node is back, as a device
//    starts to talk a while after the host's driver has set it up.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "sim/hid_cradle_faults.h"
#include "platform/clock_util.h"

namespace {

constexpr int kExitOwnFailure = 125;
constexpr int kExitTimeout = 124;
constexpr char kWrappedVar[] = "VX_WINE_CRADLE_WRAPPED";
constexpr char kPci[] = "/devices/pci0000:00/0000:00:14.0";
constexpr char kPort[] = "1-2";
// Input reports of the cradle: 32 bytes, no report ID (0x00 in front for
// the host).
constexpr int kInputBytes = 32;

volatile sig_atomic_t g_stopRequested = 0;
void OnStopSignal(int) {
    g_stopRequested = 1;
}

void Say(const std::string& text) {
    const std::string line = "vx_wine_cradle: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The report descriptor: vendor page, one collection, 32-byte input reports
// and output reports of `outputBytes` (33 or 64), no report IDs.
std::vector<uint8_t> ReportDescriptor(int outputBytes) {
    return {0x06, 0x00,
            0xFF,        // usage page (vendor 0xFF00)
            0x09, 0x01,  // usage 1
            0xA1, 0x01,  // collection (application)
            0x15, 0x00,  //   logical minimum 0
            0x26, 0xFF,
            0x00,        //   logical maximum 255
            0x75, 0x08,  //   report size 8
            0x95, static_cast<uint8_t>(kInputBytes),
            0x09, 0x01,  //   usage 1
            0x81, 0x02,  //   input (data, variable, absolute)
            0x95, static_cast<uint8_t>(outputBytes),
            0x09, 0x02,  //   usage 2
            0x91, 0x02,  //   output (data, variable, absolute)
            0xC0};       // end collection
}

// The input reports on their way to the node's reader, shared between the
// cradle's thread and umockdev's, which answers the reads.
class InputQueue {
public:
    // A report (as the node hands it out) for the next read, and its bell.
    void Push(std::vector<uint8_t> report) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_deviceSide < 0) return;
        m_reports.push_back(std::move(report));
        (void)!::write(m_deviceSide, "\x01", 1);
        ++m_queued;
    }
    // The next report into `buffer`; its length, or -1 when there is none.
    int Pop(uint8_t* buffer, int room) {
        std::lock_guard<std::mutex> lock(m_mutex);
        TakeBells(m_reports.empty() ? 4096 : 1);
        if (m_reports.empty()) return -1;
        const std::vector<uint8_t> report = std::move(m_reports.front());
        m_reports.pop_front();
        const int n = std::min(room, static_cast<int>(report.size()));
        std::memcpy(buffer, report.data(), static_cast<size_t>(n));
        ++m_taken;
        return n;
    }
    // A node (device side and a descriptor of the node itself), or none.
    void SetNode(int deviceSide, int node) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
        m_deviceSide = deviceSide;
        m_node = node;
    }
    // Reports lost when the node goes, and bells not rung for them.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
        if (m_node >= 0) ::tcflush(m_node, TCIFLUSH);
    }
    int Queued() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queued;
    }
    int Taken() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_taken;
    }

private:
    void TakeBells(size_t most) {
        uint8_t bells[4096];
        if (m_node >= 0) (void)!::read(m_node, bells, std::min(most, sizeof bells));
    }

    mutable std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_reports;
    int m_deviceSide = -1;
    int m_node = -1;
    int m_queued = 0;
    int m_taken = 0;
};

// Answers the raw HID node's requests for its descriptor and identity, and
// its reads; runs on umockdev's own thread. What it reads besides the queue
// is fixed before the first node is made.
struct NodeIdentity {
    std::vector<uint8_t> descriptor;
    std::string name = "VX Series Cradle";
    std::string phys = "usb-0000:00:14.0-2/input0";
    InputQueue input;
    // What the node's readers did, for the summary.
    std::atomic<int> opens{0};
    std::atomic<int> descriptorReads{0};
};

void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user) {
    static_cast<NodeIdentity*>(user)->opens.fetch_add(1);
}

gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* id = static_cast<NodeIdentity*>(user);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const int n = id->input.Pop(arg->data, arg->data_len);
    if (n < 0) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
    } else {
        umockdev_ioctl_client_complete(client, n, 0);
    }
    return TRUE;
}

void CopyString(UMockdevIoctlData* arg, size_t room, const std::string& text, UMockdevIoctlClient* client) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, room, &error);
    if (!data) {
        if (error) g_error_free(error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const size_t n = std::min(room ? room - 1 : 0, text.size());
    std::memset(data->data, 0, room);
    std::memcpy(data->data, text.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<glong>(n + 1), 0);
}

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* id = static_cast<NodeIdentity*>(user);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    auto resolve = [&](size_t size) -> uint8_t* {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        if (!data) {
            if (error) g_error_free(error);
            error = nullptr;
            return nullptr;
        }
        return data->data;
    };
    if (request == HIDIOCGRDESCSIZE) {
        uint8_t* p = resolve(sizeof(int));
        if (!p) return umockdev_ioctl_client_complete(client, -1, EFAULT), TRUE;
        const int size = static_cast<int>(id->descriptor.size());
        std::memcpy(p, &size, sizeof size);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == HIDIOCGRDESC) {
        id->descriptorReads.fetch_add(1);
        uint8_t* p = resolve(sizeof(hidraw_report_descriptor));
        if (!p) return umockdev_ioctl_client_complete(client, -1, EFAULT), TRUE;
        hidraw_report_descriptor d{};
        d.size = static_cast<__u32>(id->descriptor.size());
        std::memcpy(d.value, id->descriptor.data(), id->descriptor.size());
        std::memcpy(p, &d, sizeof d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == HIDIOCGRAWINFO) {
        uint8_t* p = resolve(sizeof(hidraw_devinfo));
        if (!p) return umockdev_ioctl_client_complete(client, -1, EFAULT), TRUE;
        hidraw_devinfo info{};
        info.bustype = 3;  // USB
        info.vendor = static_cast<__s16>(0x8865);
        info.product = static_cast<__s16>(0x8856);
        std::memcpy(p, &info, sizeof info);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    // Texts: name, physical path, unique id; the length is in the request.
    if (_IOC_TYPE(request) == 'H' && _IOC_DIR(request) == _IOC_READ) {
        const size_t room = _IOC_SIZE(request);
        switch (_IOC_NR(request)) {
            case 0x04:
                CopyString(arg, room, id->name, client);
                return TRUE;
            case 0x05:
                CopyString(arg, room, id->phys, client);
                return TRUE;
            case 0x08:
                CopyString(arg, room, "", client);
                return TRUE;
            default:
                break;
        }
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

// The test bed and the cradle's devices on it.
class Bed {
public:
    explicit Bed(int outputBytes) : m_tb(umockdev_testbed_new()) {
        m_identity.descriptor = ReportDescriptor(outputBytes);
        m_handler = umockdev_ioctl_base_new();
        g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(OnIoctl), &m_identity);
        g_signal_connect(m_handler, "handle-read", G_CALLBACK(OnRead), &m_identity);
        g_signal_connect(m_handler, "client-connected", G_CALLBACK(OnClientConnected), &m_identity);
    }
    ~Bed() {
        for (int fd : m_deviceSides) ::close(fd);
        g_object_unref(m_handler);
        g_object_unref(m_tb);
    }
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    std::string Root() const {
        gchar* root = umockdev_testbed_get_root_dir(m_tb);
        std::string r = root ? root : "";
        g_free(root);
        return r;
    }

    // Plugs the cradle in with raw HID node `node` (/dev/hidrawN): USB
    // device, interface, HID device and node, each announced. Returns the
    // device side of the node (-1 on failure).
    //
    // The test bed cannot take a node off and make it again under its name,
    // so a cradle that comes back under the node it had finds its entries
    // where they were and only their events are sent again; one that comes
    // back under a new node gets new HID and node entries.
    int Plug(int node) {
        GError* error = nullptr;
        const bool again = m_plugged && node == m_node;
        const bool usbThere = m_plugged;
        m_node = node;
        m_plugged = true;
        if (again) {
            for (const std::string& path : {Device(), Interface(), Hid(), Hidraw()}) Event(path, "add");
            return m_deviceSide;
        }
        // Before the node exists: a reader that opens it at once finds its
        // requests answered.
        if (!umockdev_testbed_attach_ioctl(m_tb, DevNode().c_str(), m_handler, &error)) {
            Say(std::string("cannot answer the node's requests: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return -1;
        }
        std::string records;
        if (usbThere) {
            Event(Device(), "add");
            Event(Interface(), "add");
        } else {
            records = "P: " + Device() +
                      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: PRODUCT=8865/8856/200\n"
                      "A: idVendor=8865\nA: idProduct=8856\nA: bcdDevice=0200\n"
                      "A: manufacturer=VX\nA: product=VX Series Cradle\n\n"
                      "P: " +
                      Interface() +
                      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: PRODUCT=8865/8856/200\n"
                      "E: INTERFACE=3/0/0\nA: bInterfaceNumber=00\nA: bInterfaceClass=03\n\n";
        }
        records += "P: " + Hid() +
                   "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00008865:00008856\nE: HID_NAME=" + m_identity.name +
                   "\nE: HID_PHYS=" + m_identity.phys + "\nE: HID_UNIQ=\n\nP: " + Hidraw() + "\nN: hidraw" +
                   std::to_string(node) + "\nE: DEVNAME=" + DevNode() + "\nE: SUBSYSTEM=hidraw\n\n";
        if (!umockdev_testbed_add_from_string(m_tb, records.c_str(), &error)) {
            Say(std::string("cannot add the cradle to the test bed: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return -1;
        }
        const int fd = umockdev_testbed_get_dev_fd(m_tb, DevNode().c_str());
        if (fd < 0) {
            Say("the test bed made no device side for " + DevNode());
            return -1;
        }
        // Kept open until the end (see the top of the file).
        m_deviceSide = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (m_deviceSide >= 0) m_deviceSides.push_back(m_deviceSide);
        return m_deviceSide;
    }

    // Unplugs the cradle: node, HID device, interface, USB device, each
    // announced as the kernel does it. With `nodeGoes` the HID and node
    // entries go too (the event first, then the entry).
    void Unplug(bool nodeGoes) {
        for (const std::string& path : {Hidraw(), Hid(), Interface(), Device()}) Event(path, "remove");
        if (!nodeGoes) return;
        for (const std::string& path : {Hidraw(), Hid()}) umockdev_testbed_remove_device(m_tb, ("/sys" + path).c_str());
        GError* error = nullptr;
        if (!umockdev_testbed_detach_ioctl(m_tb, DevNode().c_str(), &error) && error) g_error_free(error);
    }

    std::string DevNode() const { return "/dev/hidraw" + std::to_string(m_node); }
    InputQueue& Input() { return m_identity.input; }
    int NodeOpens() const { return m_identity.opens.load(); }
    int DescriptorReads() const { return m_identity.descriptorReads.load(); }

private:
    std::string Device() const { return std::string(kPci) + "/usb1/" + kPort; }
    std::string Interface() const { return Device() + "/" + kPort + ":1.0"; }
    std::string Hid() const {
        char name[32];
        std::snprintf(name, sizeof name, "0003:8865:8856.%04X", m_node + 1);
        return Interface() + "/" + name;
    }
    std::string Hidraw() const { return Hid() + "/hidraw/hidraw" + std::to_string(m_node); }
    void Event(const std::string& path, const char* action) {
        umockdev_testbed_uevent(m_tb, ("/sys" + path).c_str(), action);
    }

    UMockdevTestbed* m_tb;
    UMockdevIoctlBase* m_handler;
    NodeIdentity m_identity;
    int m_node = 0;
    bool m_plugged = false;
    int m_deviceSide = -1;
    std::vector<int> m_deviceSides;
};

// The simulated cradle on the node, in real time. The model is called with
// `m_mutex` held, from the loop thread only.
class Cradle final : public vx::virt::DeviceLink {
public:
    Cradle(Bed& bed, std::shared_ptr<vx::sim::HidCradleModel> model, int answerAfterMs)
        : m_bed(bed), m_model(std::move(model)), m_answerAfterUs(static_cast<uint64_t>(answerAfterMs) * 1000u) {
        m_outputBytes = m_model->Options().reportSize;
    }
    ~Cradle() {
        Stop();
        m_bed.Input().SetNode(-1, -1);
        if (m_nodeFd >= 0) ::close(m_nodeFd);
    }

    // Plugs the cradle in at once, or (with `plugOn`) once that file exists.
    bool Start(const std::string& plugOn) {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        m_start = vx::MonotonicUs();
        m_plugOn = plugOn;
        if (m_plugOn.empty() && !PlugFirst()) return false;
        m_away = !m_plugOn.empty();
        m_thread = std::thread([this] { Loop(); });
        return true;
    }

    void Stop() {
        if (!m_thread.joinable()) return;
        m_stop.store(true);
        (void)!::write(m_wake[1], "x", 1);
        m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    // DeviceLink, with m_mutex held.
    uint64_t NowUs() const override { return m_now; }
    int HostBaud() const override { return 0; }
    void Send(const uint8_t*, size_t, uint64_t, int) override {}
    void SendReport(const uint8_t* data, size_t count, uint64_t delayUs) override {
        if (m_away) return;  // nobody on the bus to hear it
        Push({m_now + delayUs, Kind::Report, std::vector<uint8_t>(data, data + count), {}});
    }
    void Leave(uint64_t delayUs) override { Push({m_now + delayUs, Kind::Leave, {}, {}}); }
    void Return(uint64_t delayUs, const std::string& newNode) override {
        Push({m_now + delayUs, Kind::Return, {}, newNode});
    }

    int Leaves() const { return m_leaves.load(); }
    int Returns() const { return m_returns.load(); }
    int ReportsSent() const { return m_bed.Input().Queued(); }
    int ReportsTaken() const { return m_bed.Input().Taken(); }
    const std::string& Nodes() const { return m_nodes; }
    // Bytes of the host's that made no whole report; read after Stop().
    size_t Leftover() const { return m_in.size(); }

private:
    enum class Kind { Report, Leave, Return, Answer };
    struct Timed {
        uint64_t atUs;
        Kind kind;
        std::vector<uint8_t> bytes;
        std::string node;
        uint64_t seq = 0;
    };
    struct Later {
        bool operator()(const Timed& a, const Timed& b) const {
            return a.atUs != b.atUs ? a.atUs > b.atUs : a.seq > b.seq;
        }
    };

    void Push(Timed t) {
        t.seq = m_seq++;
        // Reports keep their order behind the ones already queued.
        if (t.kind == Kind::Report) {
            t.atUs = std::max(t.atUs, m_lastReportUs);
            m_lastReportUs = t.atUs;
        }
        m_timed.push(std::move(t));
    }

    uint64_t Elapsed() const { return vx::MonotonicUs() - m_start; }

    // Output reports from the host: the node hands over a byte stream, cut
    // here into reports of the size the descriptor gives.
    void TakeHostBytes() {
        uint8_t buf[4096];
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n <= 0) return;
        m_in.insert(m_in.end(), buf, buf + n);
        const size_t size = static_cast<size_t>(m_outputBytes);
        while (m_in.size() >= size) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_now = Elapsed();
            m_model->OnHostBytes(m_in.data(), size, *this);
            m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(size));
        }
    }

    // The node's device side is now `fd`; the node itself is looked at
    // through a descriptor of its own (never a controlling terminal), which
    // takes back the bells of the reports read.
    void SetNode(int fd) {
        m_fd = fd;
        const int old = m_nodeFd;
        m_nodeFd = -1;
        char name[128];
        if (::ptsname_r(fd, name, sizeof name) == 0)
            m_nodeFd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        m_bed.Input().SetNode(fd, m_nodeFd);
        if (old >= 0) ::close(old);
    }

    // One input report for the node's reader, as the raw HID node hands it
    // out: without the report ID of an unnumbered report.
    void WriteReport(const std::vector<uint8_t>& report) {
        if (report.empty()) return;
        const size_t skip = report[0] == 0x00 ? 1 : 0;
        m_bed.Input().Push(std::vector<uint8_t>(report.begin() + static_cast<std::ptrdiff_t>(skip), report.end()));
    }

    bool PlugFirst() {
        const int fd = m_bed.Plug(0);
        if (fd < 0) return false;
        SetNode(fd);
        m_nodes = m_bed.DevNode();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now = Elapsed();
        m_away = false;
        m_model->OnHostOpen(*this);
        return true;
    }

    void Loop() {
        for (;;) {
            if (!m_plugOn.empty() && ::access(m_plugOn.c_str(), F_OK) == 0) {
                m_plugOn.clear();
                if (!PlugFirst()) return;
                Say("cradle plugged in (" + m_bed.DevNode() + ") at " + std::to_string(Elapsed() / 1000) + " ms");
            }
            int timeoutMs = m_plugOn.empty() ? 1000 : 50;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_timed.empty()) {
                    const uint64_t now = Elapsed();
                    const uint64_t at = m_timed.top().atUs;
                    timeoutMs = at <= now ? 0 : static_cast<int>(std::min<uint64_t>((at - now + 999) / 1000, 1000));
                    if (!m_plugOn.empty()) timeoutMs = std::min(timeoutMs, 50);
                }
            }
            pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_away ? -1 : m_fd, POLLIN, 0}};
            ::poll(fds, 2, timeoutMs);
            if (m_stop.load()) return;
            if (fds[1].revents & POLLIN) {
                TakeHostBytes();
            } else if (fds[1].revents & (POLLHUP | POLLERR)) {
                ::usleep(1000);  // nobody has the node open: no busy loop
            }
            RunDue();
        }
    }

    void RunDue() {
        for (;;) {
            Timed t;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_timed.empty() || m_timed.top().atUs > Elapsed()) return;
                t = m_timed.top();
                m_timed.pop();
                m_now = t.atUs;
                if (t.kind == Kind::Answer) {
                    // Back, and talking again.
                    m_model->OnHostOpen(*this);
                    continue;
                }
            }
            switch (t.kind) {
                case Kind::Report:
                    if (!m_away) WriteReport(t.bytes);
                    break;
                case Kind::Leave:
                    if (!m_away) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_away = true;
                        // Reports still queued die with the node.
                        std::priority_queue<Timed, std::vector<Timed>, Later> keep;
                        while (!m_timed.empty()) {
                            if (m_timed.top().kind != Kind::Report) keep.push(m_timed.top());
                            m_timed.pop();
                        }
                        m_timed.swap(keep);
                        m_lastReportUs = 0;
                        // Nor does anything still in the node: the same
                        // terminal serves the node if it comes back under it.
                        m_in.clear();
                        m_bed.Input().Clear();
                        ::tcflush(m_fd, TCIFLUSH);
                        m_bed.Unplug(!m_model->Options().returnNode.empty());
                        m_leaves.fetch_add(1);
                        Say("cradle off the bus (" + m_bed.DevNode() + ") at " + std::to_string(m_now / 1000) + " ms");
                    }
                    break;
                case Kind::Return: {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (!m_away) break;
                    const int node = t.node.empty() ? 0 : ++m_lastNode;
                    const int fd = m_bed.Plug(node);
                    if (fd < 0) break;  // stays away; the job sees that
                    SetNode(fd);
                    m_away = false;
                    m_returns.fetch_add(1);
                    m_nodes += " " + m_bed.DevNode();
                    Say("cradle back (" + m_bed.DevNode() + ") at " + std::to_string(Elapsed() / 1000) + " ms");
                    Push({Elapsed() + m_answerAfterUs, Kind::Answer, {}, {}});
                    break;
                }
                case Kind::Answer:
                    break;
            }
        }
    }

    Bed& m_bed;
    std::shared_ptr<vx::sim::HidCradleModel> m_model;
    const uint64_t m_answerAfterUs;
    int m_outputBytes = 65;
    int m_fd = -1;      // device side of the current node
    int m_nodeFd = -1;  // the current node, for what its reader has not taken
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::string m_plugOn;  // loop thread only
    std::atomic<bool> m_stop{false};
    uint64_t m_start = 0;
    std::vector<uint8_t> m_in;
    std::atomic<int> m_leaves{0}, m_returns{0};
    std::string m_nodes;  // the nodes it had, in order; read after Stop()

    std::mutex m_mutex;  // guards what follows
    uint64_t m_now = 0;
    bool m_away = false;
    int m_lastNode = 0;
    uint64_t m_seq = 0;
    uint64_t m_lastReportUs = 0;
    std::priority_queue<Timed, std::vector<Timed>, Later> m_timed;
};

std::string Preload() {
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    return preload;
}

// Runs the command in a process group of its own; its exit status, or
// kExitTimeout when it had to be ended.
int RunCommand(const std::vector<std::string>& command, const std::string& root, int timeoutSeconds) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        Say(std::string("cannot start the command: ") + std::strerror(errno));
        return kExitOwnFailure;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("UMOCKDEV_DIR", root.c_str(), 1);
        ::unsetenv(kWrappedVar);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "vx_wine_cradle: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    const uint64_t deadline = vx::MonotonicUs() + static_cast<uint64_t>(timeoutSeconds) * 1000000u;
    bool ended = false;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            if (ended) return kExitTimeout;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (got < 0 && errno != EINTR) return kExitOwnFailure;
        const bool late = timeoutSeconds > 0 && vx::MonotonicUs() >= deadline;
        if (!ended && (late || g_stopRequested)) {
            Say(late ? "the command did not end within " + std::to_string(timeoutSeconds) + " s: ended"
                     : std::string("stopped: the command is ended"));
            ::kill(-pid, SIGTERM);
            ::usleep(2000000);
            ::kill(-pid, SIGKILL);
            ended = true;
        }
        ::usleep(20000);
    }
}

int Usage(const char* why) {
    if (why) Say(why);
    std::fprintf(stderr,
                 "usage: vx_wine_cradle [--sim SETTING]... [--answer-after MS] [--image-out FILE]\n"
                 "                      [--summary FILE] [--plug-on FILE] [--timeout SECONDS]\n"
                 "                      -- COMMAND [ARG...]\n%s",
                 vx::sim::HidFaultHelp());
    return kExitOwnFailure;
}

}  // namespace

int main(int argc, char** argv) {
    // The test bed's events are sent through libudev, which must see the
    // test bed as every program in it does: this program runs under
    // umockdev's preload library too, started again with it.
    if (!std::getenv(kWrappedVar)) {
        ::setenv(kWrappedVar, "1", 1);
        ::setenv("LD_PRELOAD", Preload().c_str(), 1);
        ::execv("/proc/self/exe", argv);
        Say(std::string("cannot start again under umockdev's preload library: ") + std::strerror(errno));
        return kExitOwnFailure;
    }
    vx::sim::HidSimOptions sim;
    sim.reportSize = 65;
    int answerAfterMs = 250;
    int timeoutSeconds = 0;
    std::string imageOut, summaryOut, plugOn;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (a == "--help") {
            Usage(nullptr);
            return 0;
        }
        const char* v = value();
        if (!v) return Usage(("missing value of " + a).c_str());
        if (a == "--sim") {
            std::string error;
            if (!vx::sim::ParseHidFault(v, sim, error)) return Usage(error.c_str());
        } else if (a == "--answer-after") {
            answerAfterMs = std::atoi(v);
        } else if (a == "--image-out") {
            imageOut = v;
        } else if (a == "--summary") {
            summaryOut = v;
        } else if (a == "--plug-on") {
            plugOn = v;
        } else if (a == "--timeout") {
            timeoutSeconds = std::atoi(v);
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    if (command.empty()) return Usage("no command");
    if (answerAfterMs < 0 || timeoutSeconds < 0) return Usage("negative time");
    // The helper ends with the test that started it, and ends its command
    // first.
    ::signal(SIGTERM, OnStopSignal);
    ::signal(SIGINT, OnStopSignal);
    ::signal(SIGHUP, OnStopSignal);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);

    Bed bed(sim.reportSize - 1);
    auto model = std::make_shared<vx::sim::HidCradleModel>(sim);
    int status;
    Cradle cradle(bed, model, answerAfterMs);
    if (!cradle.Start(plugOn)) {
        Say("the cradle could not be plugged into the test bed");
        return kExitOwnFailure;
    }
    status = RunCommand(command, bed.Root(), timeoutSeconds);
    cradle.Stop();

    const vx::sim::HidJobRecord job = model->LastJob();
    if (!imageOut.empty() && job.complete) {
        std::ofstream out(imageOut, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(job.image.data()), static_cast<std::streamsize>(job.image.size()));
        if (!out) {
            Say("cannot write " + imageOut);
            return kExitOwnFailure;
        }
    }
    std::string summary =
        "commands=" + job.commands + "\nannounced=" + std::to_string(job.announcedSize) +
        "\ncomplete=" + (job.complete ? "1" : "0") + "\nrestarts=" + std::to_string(job.restarts) +
        "\nleaves=" + std::to_string(cradle.Leaves()) + "\nreturns=" + std::to_string(cradle.Returns()) +
        "\nreports=" + std::to_string(cradle.ReportsSent()) +
        "\nreports_read=" + std::to_string(cradle.ReportsTaken()) + "\nnodes=" + cradle.Nodes() + "\n";
    // The output reports the cradle got, and those without report ID 0x00
    // first (a report cut apart on the way would show there).
    const auto received = model->Received();
    const auto misplaced = std::count_if(received.begin(), received.end(),
                                         [](const auto& r) { return r.bytes.empty() || r.bytes[0] != 0x00; });
    summary += "node_opens=" + std::to_string(bed.NodeOpens()) +
               "\ndescriptor_reads=" + std::to_string(bed.DescriptorReads()) + "\n";
    summary += "host_reports=" + std::to_string(received.size()) + "\nhost_misplaced=" + std::to_string(misplaced) +
               "\nhost_leftover=" + std::to_string(cradle.Leftover()) + "\n";
    if (!summaryOut.empty()) {
        std::ofstream out(summaryOut, std::ios::trunc);
        out << summary;
    }
    return status;
}
