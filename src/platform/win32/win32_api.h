// <windows.h> for the files of this folder, after the platform interfaces, so
// that the system's macros do not rename our own members.
#pragma once

#include "platform/platform.h"
#include "platform/win32/windows_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx::win {

// A kernel handle closed by its destructor.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    void Reset() {
        if (m_h) CloseHandle(m_h);
        m_h = nullptr;
    }

private:
    HANDLE m_h = nullptr;
};

// The high-resolution (performance) counter: its ticks, and its ticks per
// second, read from the system once.
int64_t Counter();
int64_t CounterFrequency();
// Milliseconds from the high-resolution counter; never wraps.
int64_t NowMs();

// Why CreateFileA failed, from its GetLastError() value. `serial` tells a
// serial port from other devices (see the definition).
OpenError OpenErrorFromWin32(DWORD error, bool serial);

// Present HID interfaces and serial ports (win32_discovery.cpp).
std::vector<HidInterfaceInfo> EnumerateHidInterfaces();
std::vector<SerialPortInfo> EnumerateSerialPorts();
// The "\\.\" prefix and a port name, unless the name already is a path.
std::string SerialDevicePath(const std::string& portName);

// Opens a serial port or HID interface for overlapped transfers.
std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why);

// Device-change source: a message-only window on a thread of its own.
std::unique_ptr<IDeviceMonitor> CreateHidMonitor();
// Serial ports arriving and going; each change carries the port's device
// interface path.
std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor();

}  // namespace vx::win
