// The platform layer on Windows: devices, clock, events, threads, the
// program's own path and console interrupts.
#include <algorithm>
#include <atomic>

#include "platform/text_compare.h"
#include "platform/win32/win32_api.h"

namespace vx {

namespace {

class Win32Event final : public IEvent {
public:
    Win32Event(bool manualReset, bool initialState)
        : m_event(CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr)) {}
    bool Valid() const { return static_cast<bool>(m_event); }
    void Set() override { SetEvent(m_event.Get()); }
    void Reset() override { ResetEvent(m_event.Get()); }
    bool Wait(int timeoutMs) override {
        const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        return WaitForSingleObject(m_event.Get(), wait) == WAIT_OBJECT_0;
    }

private:
    win::Handle m_event;
};

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// The longest spin that ends a pause, after its sleep.
constexpr int64_t kMaxSpinUs = 25;

// A high-resolution waitable timer of the calling thread, where the system
// has them (Windows 10, version 1803 on); null elsewhere.
struct PauseTimer {
    PauseTimer()
        : timer(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS)) {}
    win::Handle timer;
    int64_t latenessUs = 0;  // how late its waits have ended lately (a running mean)
};

// A pause on the performance counter: a wait on the thread's high-resolution
// timer to just before its end, then a short spin to the end; without such a
// timer a busy wait. Never shorter than `us`.
void PauseOnCounter(uint32_t us) {
    const int64_t frequency = win::CounterFrequency();
    const int64_t deadline = win::Counter() + (static_cast<int64_t>(us) * frequency + 999999) / 1000000;
    thread_local PauseTimer t;
    if (t.timer) {
        const int64_t leftUs = (deadline - win::Counter()) * 1000000 / frequency - std::min(t.latenessUs, kMaxSpinUs);
        if (leftUs > 0) {
            LARGE_INTEGER due;
            due.QuadPart = -leftUs * 10;  // relative, in units of 100 ns
            if (SetWaitableTimer(t.timer.Get(), &due, 0, nullptr, nullptr, FALSE)) {
                const int64_t wakeAt = win::Counter() + leftUs * frequency / 1000000;
                // Bounded: a timer that never fires ends in the spin below.
                WaitForSingleObject(t.timer.Get(), static_cast<DWORD>(leftUs / 1000 + 50));
                const int64_t late = std::max<int64_t>(0, (win::Counter() - wakeAt) * 1000000 / frequency);
                t.latenessUs += (late - t.latenessUs) / 8;
            }
        }
    }
    while (win::Counter() < deadline) YieldProcessor();
}

class Win32Platform final : public IPlatform {
public:
    using IPlatform::OpenDevice;
    std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) override {
        return win::OpenDevice(path, why);
    }

    std::string SerialDevicePath(const std::string& portName) override { return win::SerialDevicePath(portName); }

    uint32_t TickMs() override { return GetTickCount(); }

    void SleepMs(uint32_t ms) override { Sleep(ms); }

    // The counter is the performance counter that pauses are measured on.
    uint64_t HighResolutionFrequency() override { return static_cast<uint64_t>(win::CounterFrequency()); }
    uint64_t HighResolutionCounter() override { return static_cast<uint64_t>(win::Counter()); }
    void PauseUs(uint32_t us) override { PauseOnCounter(us); }

    std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) override {
        auto event = std::make_unique<Win32Event>(manualReset, initialState);
        if (!event->Valid()) return nullptr;
        return event;
    }

    std::string SelfExecutablePath() override {
        std::string path(MAX_PATH, '\0');
        for (int attempt = 0; attempt < 6; ++attempt) {
            const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (n == 0) return {};
            if (n < path.size()) {
                path.resize(n);
                return path;
            }
            path.resize(path.size() * 2);  // cut short: try a larger buffer
        }
        return {};
    }

    std::vector<SerialPortInfo> EnumerateSerialPorts() override { return win::EnumerateSerialPorts(); }
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override { return win::EnumerateHidInterfaces(); }
    std::unique_ptr<IDeviceMonitor> CreateHidMonitor() override { return win::CreateHidMonitor(); }
    std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor() override { return win::CreateSerialPortMonitor(); }

    // A port is there when the system's list of serial ports names it; a
    // HID interface when enumeration finds its path.
    bool DevicePresent(const std::string& path) override {
        for (const auto& port : win::EnumerateSerialPorts()) {
            if (EqualNoCase(port.path, path) || EqualNoCase(port.name, path)) return true;
        }
        for (const auto& hid : win::EnumerateHidInterfaces()) {
            if (EqualNoCase(hid.path, path)) return true;
        }
        return false;
    }

    // The ports in the system's list are UARTs or adapters to one.
    bool IsPacedLine(const std::string& path) override {
        for (const auto& port : win::EnumerateSerialPorts()) {
            if (EqualNoCase(port.path, path) || EqualNoCase(port.name, path)) return true;
        }
        return false;
    }
};

std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_interrupts.fetch_add(1);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns: give the job a moment to
            // stop the device dialogue cleanly first.
            g_interrupts.fetch_add(1);
            Sleep(3000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void InstallInterruptHandler() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int InterruptCount() {
    return g_interrupts.load();
}

bool InterruptRequested() {
    return InterruptCount() > 0;
}

IPlatform& SystemPlatform() {
    static Win32Platform platform;
    return platform;
}

}  // namespace vx
