// The operating-system layer. Protocol and engine code reach devices, time,
// events and threads only through these interfaces, so that the same code runs
// on POSIX, on Windows and on simulated devices driven by a virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vx {

// Serial line settings that the protocols care about. Everything else the
// driver reports is kept as it is when the settings are applied.
struct LineSettings {
    int baudRate = 9600;
    int dataBits = 8;
    char parity = 'N';  // 'N', 'E' or 'O'
    int stopBits = 1;
    bool binary = true;        // no character translation of any kind
    bool ctsFlow = false;      // CTS output flow control
    bool dsrFlow = false;      // DSR output flow control
    bool xonXoffOut = false;   // XON/XOFF on output
    bool xonXoffIn = false;    // XON/XOFF on input
    bool rtsOn = false;        // RTS line asserted (where the line has one)
};

// An open device: a serial line or a HID interface. Reads and writes may run
// on one thread while Cancel() is called on another; Cancel() ends every
// waiting and every later transfer at once with what it has (0 if nothing).
class IDevice {
public:
    virtual ~IDevice() = default;

    // Reads up to `count` bytes. Returns when `count` bytes have arrived, when
    // `timeoutMs` has passed since the call began (timeoutMs < 0: no limit),
    // or when the device is cancelled. Returns the number of bytes read.
    virtual int Read(uint8_t* buffer, int count, int timeoutMs) = 0;
    // Writes `count` bytes within `timeoutMs` (< 0: no limit). Returns the
    // number of bytes written.
    virtual int Write(const uint8_t* buffer, int count, int timeoutMs) = 0;

    // Serial line set-up; a device that is no serial line fails both.
    virtual bool GetLine(LineSettings& settings) = 0;
    virtual bool SetLine(const LineSettings& settings) = 0;
    // Throws away received (rx) and/or not yet transmitted (tx) bytes.
    virtual bool Purge(bool rx, bool tx) = 0;

    // Ends all waiting transfers; the device is unusable afterwards.
    virtual void Cancel() = 0;
};

// A manual- or auto-reset event.
class IEvent {
public:
    virtual ~IEvent() = default;
    virtual void Set() = 0;
    virtual void Reset() = 0;
    // Waits until the event is set or `timeoutMs` has passed (< 0: no
    // limit). Returns true when the event was set. An auto-reset event is
    // reset by a successful wait.
    virtual bool Wait(int timeoutMs) = 0;
};

class IPlatform {
public:
    virtual ~IPlatform() = default;

    // Opens an existing device for reading and writing. Null on failure.
    virtual std::shared_ptr<IDevice> OpenDevice(const std::string& path) = 0;
    // Device path of a serial port given by name ("ttyUSB0" -> "/dev/ttyUSB0",
    // "COM3" -> "\\.\COM3"); a name that already is a path stays as it is.
    virtual std::string SerialDevicePath(const std::string& portName) = 0;

    // Monotonic millisecond clock (wraps like a 32-bit tick count).
    virtual uint32_t TickMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
    virtual std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) = 0;

    // Starts `fn` on a new thread at once. False when no thread was created.
    virtual bool StartThread(std::function<void()> fn, std::thread& thread) = 0;

    // Full path of the running program's own executable file ("" if unknown).
    virtual std::string SelfExecutablePath() = 0;
};

// The platform of the machine the program runs on.
IPlatform& SystemPlatform();

// Ctrl-C and termination requests, for command-line programs: after
// InstallInterruptHandler() they set a flag instead of ending the process.
void InstallInterruptHandler();
bool InterruptRequested();

}  // namespace vx
