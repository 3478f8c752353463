// <windows.h> for the files of this folder, after the platform interfaces, so
// that the system's macros do not rename our own members.
#pragma once

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// IPlatform::CreateEvent is ours; the system's is called CreateEventA here.
#undef CreateEvent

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
