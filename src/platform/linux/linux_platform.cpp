// The platform layer on Linux.
#include <dirent.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/clock_util.h"
#include "platform/linux/hidraw_device.h"
#include "platform/linux/tty_device.h"
#include "platform/linux/udev_devices.h"
#include "platform/platform.h"
#include "platform/std_event.h"

namespace vx {

namespace {

int64_t MonotonicClockNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What DeviceHolders looks at, at most: the processes, the open files of
// one, the holders named, and the time taken.
constexpr int kMaxProcesses = 65536;
constexpr int kMaxFilesPerProcess = 65536;
constexpr size_t kMaxHolders = 4;
constexpr int64_t kMaxHolderSearchNs = 500000000;

// The processes other than this one with the character device `device`
// open: /proc/PID/fd, where this user may read it.
std::vector<DeviceHolder> ProcessesHolding(dev_t device) {
    std::vector<DeviceHolder> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    const int64_t deadline = MonotonicClockNs() + kMaxHolderSearchNs;
    const pid_t self = getpid();
    int processes = 0;
    while (const dirent* entry = readdir(proc)) {
        if (found.size() >= kMaxHolders || ++processes > kMaxProcesses || MonotonicClockNs() > deadline) break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        DIR* fds = opendir((base + "/fd").c_str());
        if (!fds) continue;  // another user's, or gone
        bool holds = false;
        int files = 0;
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            if (++files > kMaxFilesPerProcess) break;
            struct stat st {};
            if (::stat((base + "/fd/" + fd->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == device) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds) continue;
        std::string name;
        std::ifstream comm(base + "/comm");
        std::getline(comm, name);
        if (name.size() > 64) name.resize(64);
        found.push_back({static_cast<int>(pid), name});
    }
    closedir(proc);
    return found;
}

// The longest spin that ends a pause, after its sleep.
constexpr int64_t kMaxSpinNs = 25000;

// How late this thread's sleeps have woken lately (a running mean): a pause
// sleeps to that much before its end and spins the rest, if any is left.
thread_local int64_t t_wakeLatenessNs = 0;

// A pause on the monotonic clock: an absolute sleep to just before its end,
// then a short spin to the end. Never shorter than `us`.
void PauseOnMonotonicClock(uint32_t us) {
    const int64_t deadline = MonotonicClockNs() + static_cast<int64_t>(us) * 1000;
    // Sleeps of this thread end within a microsecond of their time instead
    // of the default slack of 50: the pause would otherwise be that much late.
    thread_local const bool kSlackSet = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)kSlackSet;
    const int64_t wakeAt = deadline - std::min(t_wakeLatenessNs, kMaxSpinNs);
    if (wakeAt > MonotonicClockNs()) {
        const timespec at{static_cast<time_t>(wakeAt / 1000000000), static_cast<long>(wakeAt % 1000000000)};
        // An absolute time: a signal that breaks the sleep does not make
        // it longer or shorter.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const int64_t late = std::max<int64_t>(0, MonotonicClockNs() - wakeAt);
        t_wakeLatenessNs += (late - t_wakeLatenessNs) / 8;
    }
    while (MonotonicClockNs() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

class LinuxPlatform final : public IPlatform {
public:
    using IPlatform::OpenDevice;
    std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) override {
        if (path.empty()) {
            if (why) *why = {OpenError::NotFound, ENOENT};
            return nullptr;
        }
        // A HID interface is named by its raw HID node or by a sysfs path
        // (see udev_devices.h); the node it has now is opened.
        if (lx::IsHidPath(path)) {
            std::string node;
            if (!lx::FindHidNode(path, node, why)) return nullptr;
            return lx::HidrawDevice::Open(node, why);
        }
        return lx::TtyDevice::Open(path, why);
    }

    std::shared_ptr<IDevice> OpenHidDevice(const std::string& path, OpenFailure* why) override {
        // Decided before anything is opened: opening some devices already
        // does something (a watchdog starts counting, a modem line rises).
        int error = 0;
        if (!path.empty() && !lx::IsHidPath(path, &error)) {
            // Nothing there (errno), or something that is no raw HID node.
            if (why) *why = {error ? lx::OpenErrorFromErrno(error) : OpenError::NotADevice, error};
            return nullptr;
        }
        return OpenDevice(path, why);
    }

    std::string StableDevicePath(const std::string& path) override { return lx::StableHidPath(path); }

    std::string SerialDevicePath(const std::string& portName) override {
        if (portName.empty() || portName.find('/') != std::string::npos) return portName;
        return "/dev/" + portName;
    }

    uint32_t TickMs() override { return static_cast<uint32_t>(MonotonicMs()); }

    void SleepMs(uint32_t ms) override {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }

    // The counter is the monotonic clock that pauses are measured on.
    uint64_t HighResolutionCounter() override { return static_cast<uint64_t>(MonotonicClockNs()); }
    void PauseUs(uint32_t us) override { PauseOnMonotonicClock(us); }

    std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) override {
        return std::make_unique<StdEvent>(manualReset, initialState);
    }

    std::vector<SerialPortInfo> EnumerateSerialPorts() override { return lx::EnumerateSerialPorts(); }
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override { return lx::EnumerateHidInterfaces(); }
    std::unique_ptr<IDeviceMonitor> CreateHidMonitor() override { return lx::CreateHidMonitor(); }
    std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor() override { return lx::CreateSerialPortMonitor(); }
    // The device-change source reports raw HID nodes only.
    bool IsHidInterfacePath(const std::string&) override { return true; }

    // A node, a link to one, or an interface's sysfs path: there while the
    // device is.
    bool DevicePresent(const std::string& path) override {
        struct stat st {};
        return !path.empty() && ::stat(path.c_str(), &st) == 0;
    }

    std::vector<DeviceHolder> DeviceHolders(const std::string& path) override {
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
        return ProcessesHolding(st.st_rdev);
    }

    // Told by the node's major number: pseudo-terminals (Unix 98 slaves,
    // the old BSD pairs, /dev/ptmx and /dev/tty), virtual consoles and USB
    // modem-class ports (ttyACM, which ignore the speed) carry bytes as fast
    // as they come; other serial lines (ttyS, ttyUSB, ttyAMA, ...) have a
    // UART that sends at the line speed.
    bool IsPacedLine(const std::string& path) override {
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
        const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
        if (maj >= 136 && maj <= 143) return false;  // /dev/pts/N
        if (maj == 2 || maj == 3 || maj == 5) return false;
        if (maj == 4 && min < 64) return false;  // tty0..tty63
        if (maj == 166) return false;            // ttyACM
        if (maj == 1) return false;              // /dev/null and friends: no line at all
        return true;
    }

    std::string SelfExecutablePath() override {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        return std::string(buf, static_cast<size_t>(n));
    }
};

}  // namespace

namespace {
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The requests, read as data: blocked in the thread that installs them (and
// in every thread it starts after), they wait in the kernel until looked
// at. A handler alone can see a request late or never where a runtime
// (a sanitizer) defers handlers to a moment of its own.
std::atomic<int> g_signalFd{-1};
void OnInterrupt(int) {
    g_interrupts.fetch_add(1);
}
}  // namespace

void InstallInterruptHandler() {
    // Threads started before, which do not block the requests, still set
    // the flag.
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGINT);
    sigaddset(&requests, SIGTERM);
    sigaddset(&requests, SIGHUP);
    if (g_signalFd.load() < 0) {
        const int fd = signalfd(-1, &requests, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd >= 0 && pthread_sigmask(SIG_BLOCK, &requests, nullptr) == 0) {
            g_signalFd.store(fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    // A closed pipe on standard output must not kill a job half-way, nor
    // a file size limit (ulimit -f) on the log or on standard output: the
    // write fails with EFBIG instead, and the job goes on.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int InterruptCount() {
    const int fd = g_signalFd.load();
    if (fd >= 0) {
        signalfd_siginfo info{};
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) g_interrupts.fetch_add(1);
    }
    return g_interrupts.load();
}

bool InterruptRequested() {
    return InterruptCount() > 0;
}

IPlatform& SystemPlatform() {
    static LinuxPlatform platform;
    return platform;
}

}  // namespace vx
