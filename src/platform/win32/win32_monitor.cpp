// HID and serial port arrival and removal from the system's device
// notifications. They are delivered to a window; this one is a hidden
// message-only window that lives on a thread of the monitor with its own
// message loop, registered for the HID interface class (or, for serial
// ports, the COM port interface class and the ports class). Its window
// procedure only queues what it hears; the device manager takes the queue
// with Next() and hands each change to the user-interface thread.
//
// The window and its registration are the wide-character ones: a record of
// the wide form carries the interface path the same way on every system,
// whereas what a registration of the single-byte form gets differs (Wine
// hands it the wide record all the same, and read as single bytes its path
// is "\"). The path is then turned into the system's single-byte code page,
// the form every other path of the program has.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/win32_api.h"
// After <windows.h>, which they build on.
#include <dbt.h>
extern "C" {  // the HID headers declare C functions without saying so
#include <hidsdi.h>
}

namespace vx::win {

namespace {

constexpr wchar_t kWindowClass[] = L"VxDeviceChangeWindow";
constexpr wchar_t kWindowName[] = L"CZRDeviceManager";
// Longest interface path taken from a notification, in characters; a longer
// one is cut.
constexpr size_t kMaxPathChars = 4096;
// Changes kept for a reader that is slow to take them.
constexpr size_t kMaxQueued = 1024;
// Creating the window is quick; the bound is for a system busy starting up.
constexpr DWORD kStartTimeoutMs = 30000;
// Serial ports: the COM port interface class, which the drivers of serial
// ports and USB serial adapters register, and the ports class, under which
// older drivers announce theirs.
constexpr GUID kComPortInterfaceClass = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// An interface path in the system's single-byte code page.
std::string SingleBytePath(const wchar_t* name, size_t length) {
    if (length == 0) return {};
    const int n = static_cast<int>(length);
    const int bytes = WideCharToMultiByte(CP_ACP, 0, name, n, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string path(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, name, n, path.data(), bytes, nullptr, nullptr);
    return path;
}

class ChangeMonitor final : public IDeviceMonitor {
public:
    // Watches the interfaces of `classes`.
    explicit ChangeMonitor(std::vector<GUID> classes) : m_classes(std::move(classes)) {}
    ~ChangeMonitor() override {
        Cancel();
        if (m_thread.joinable()) m_thread.join();
    }

    // Starts the window's thread and waits until the window is registered.
    bool Start() {
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(kStartTimeoutMs), [this] { return m_started; });
        return m_started && m_window != nullptr;
    }

    bool Next(DeviceChange& change, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this] { return m_cancelled || !m_queue.empty(); };
        if (timeoutMs < 0) {
            m_changed.wait(lock, ready);
        } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
            return false;
        }
        if (m_cancelled) return false;
        change = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    void Cancel() override {
        HWND window = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
            window = m_window;
        }
        m_changed.notify_all();
        // Ends the window's message loop; the thread destroys the window.
        if (window) PostMessageW(window, WM_CLOSE, 0, 0);
    }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<ChangeMonitor*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_DEVICECHANGE:
                if (self) self->OnDeviceChange(wParam, lParam);
                return TRUE;
            case WM_CLOSE: DestroyWindow(window); return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
            default: return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    void OnDeviceChange(WPARAM event, LPARAM data) {
        if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
        if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
        const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        const size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
        // The name ends at its zero or at the end of the record, whichever
        // comes first.
        size_t room = header->dbch_size > nameOffset ? (header->dbch_size - nameOffset) / sizeof(wchar_t) : 0;
        if (room > kMaxPathChars) room = kMaxPathChars;
        DeviceChange change;
        change.arrived = event == DBT_DEVICEARRIVAL;
        change.path = SingleBytePath(iface->dbcc_name, wcsnlen(iface->dbcc_name, room));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_cancelled) return;
            if (m_queue.size() >= kMaxQueued) m_queue.pop_front();
            m_queue.push_back(std::move(change));
        }
        m_changed.notify_all();
    }

    void Run() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = WindowProc;
        cls.hInstance = instance;
        cls.lpszClassName = kWindowClass;
        RegisterClassExW(&cls);  // fails harmlessly when already registered
        // Message-only: never shown, no parent but the system's message
        // window, so no control number either (for a window that is no
        // child that slot takes a menu).
        HWND window =
            CreateWindowExW(0, kWindowClass, kWindowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        std::vector<HDEVNOTIFY> registrations;
        if (window) {
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            for (const GUID& watched : m_classes) {
                DEV_BROADCAST_DEVICEINTERFACE_W filter{};
                filter.dbcc_size = sizeof filter;
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_classguid = watched;
                if (HDEVNOTIFY r = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE)) {
                    registrations.push_back(r);
                }
            }
            if (registrations.empty()) {
                DestroyWindow(window);
                window = nullptr;
            }
        }
        bool cancelled;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_window = window;
            m_started = true;
            cancelled = m_cancelled;
        }
        m_changed.notify_all();
        if (!window) return;
        if (cancelled) PostMessageW(window, WM_CLOSE, 0, 0);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        for (HDEVNOTIFY r : registrations) UnregisterDeviceNotification(r);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_window = nullptr;
    }

    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_cancelled = false;
    HWND m_window = nullptr;
    std::deque<DeviceChange> m_queue;
    std::thread m_thread;
    const std::vector<GUID> m_classes;
};

std::unique_ptr<IDeviceMonitor> StartMonitor(std::vector<GUID> classes) {
    auto monitor = std::make_unique<ChangeMonitor>(std::move(classes));
    if (!monitor->Start()) return nullptr;
    return monitor;
}

}  // namespace

std::unique_ptr<IDeviceMonitor> CreateHidMonitor() {
    GUID hid;
    HidD_GetHidGuid(&hid);
    return StartMonitor({hid});
}

std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor() {
    return StartMonitor({kComPortInterfaceClass, kPortsClass});
}

}  // namespace vx::win
