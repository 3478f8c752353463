// The operating-system layer. Protocol and engine code reach devices, time,
// events and threads only through these interfaces, so that the same code runs
// on POSIX, on Windows and on simulated devices driven by a virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vx {

// Why a device could not be opened; carried up to the user.
enum class OpenError {
    None,
    NotFound,          // no such device (nothing at the path, or it went away)
    PermissionDenied,  // the user may not open it
    Busy,              // another program has it
    NotADevice,        // something is at the path, but no device of ours
    Other,
};

struct OpenFailure {
    OpenError kind = OpenError::None;
    int systemError = 0;  // errno / GetLastError(), 0 when none
};

// Short human text for a failure kind ("no such device", ...).
const char* DescribeOpenError(OpenError kind);

// Interface class text of the HID device interface, as device paths carry it
// between braces on systems that name the class in the path.
inline constexpr const char kHidClassText[] = "4d1e55b2-f16f-11cf-88cb-001111000030";
// The text between the last '{' and the last '}' of a device path; from the
// start when there is no '{', empty when there is no '}' after it.
std::string InterfaceClassText(const std::string& path);

// Serial line settings that the protocols care about. Everything else the
// driver reports is kept as it is when the settings are applied.
struct LineSettings {
    int baudRate = 9600;
    int dataBits = 8;
    char parity = 'N';  // 'N', 'E' or 'O'
    int stopBits = 1;
    bool binary = true;       // no character translation of any kind
    bool ctsFlow = false;     // CTS output flow control
    bool dsrFlow = false;     // DSR output flow control
    bool xonXoffOut = false;  // XON/XOFF on output
    bool xonXoffIn = false;   // XON/XOFF on input
    bool rtsOn = false;       // RTS line asserted (where the line has one)
};

// How a device hands out what it receives.
enum class DeviceKind {
    // A byte stream (serial line): a read fills the buffer from the stream.
    Stream,
    // A HID interface: every read returns one whole input report, every
    // write sends one whole output report.
    Report,
};

// An open device: a serial line or a HID interface. Reads and writes may run
// on one thread while Cancel() is called on another; Cancel() ends every
// waiting and every later transfer at once with what it has (0 if nothing).
//
// Stream devices: Read(buffer, count, t) returns when `count` bytes have
// arrived, when `t` ms have passed since the call began (t < 0: no limit), or
// when the device is cancelled, with the number of bytes read.
//
// Report devices: Read(buffer, count, t) waits (as above) for the next input
// report and returns its length, 0 when none came. Byte 0 of the report is
// its report ID; a device without numbered reports gets 0x00 there, so a
// 32-byte report arrives as 33 bytes. A report longer than `count` has only
// its first `count` bytes copied and still returns its whole length, so the
// caller sees it is not of the length it wants. Write(buffer, count, t) sends
// buffer[0..count) as one output report, report ID first, and returns
// `count`, or 0 when the report could not be sent whole.
class IDevice {
public:
    virtual ~IDevice() = default;

    virtual DeviceKind Kind() const { return DeviceKind::Stream; }
    virtual int Read(uint8_t* buffer, int count, int timeoutMs) = 0;
    virtual int Write(const uint8_t* buffer, int count, int timeoutMs) = 0;

    // Serial line set-up; a device that is no serial line fails both.
    virtual bool GetLine(LineSettings& settings) = 0;
    virtual bool SetLine(const LineSettings& settings) = 0;
    // Throws away received (rx) and/or not yet transmitted (tx) bytes.
    virtual bool Purge(bool rx, bool tx) = 0;
    // Serial line: asks the driver to pass received bytes on at once
    // (low-latency mode). A USB serial adapter holds what it receives until
    // its buffer fills or its latency timer runs out (16 ms by default on an
    // FTDI chip, whose driver runs it at 1 ms in this mode); with one short
    // reply to every frame, that wait would be most of a transfer. The flags
    // found are put back when the device is closed, as the line settings
    // are. False when the line or its driver has no such mode (a
    // pseudo-terminal, a built-in UART, a system without the call): the line
    // is then used as it is.
    virtual bool RequestLowLatency() { return false; }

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

// One present HID interface, as the system enumerates it.
struct HidInterfaceInfo {
    // The path to open it by and that device messages carry for it. It names
    // the same interface again after the device has gone and come back,
    // even when the system gives it another node.
    std::string path;
    bool attributesRead = false;  // false: its identifiers could not be read
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t versionNumber = 0;  // release number (bcdDevice)
};

// One serial port of the machine.
struct SerialPortInfo {
    std::string name;          // what a user types: "ttyUSB0", "COM3"
    std::string path;          // the device path to open
    std::string description;   // e.g. the USB adapter's product name; may be empty
    uint16_t usbVendorId = 0;  // 0 when the port is not on USB
    uint16_t usbProductId = 0;
};

// A program that has a device open.
struct DeviceHolder {
    int pid = 0;
    std::string program;  // its name as the system keeps it: untrusted, shown escaped
};

// Arrival or removal of a HID interface or of a serial port.
struct DeviceChange {
    bool arrived = false;
    std::string path;  // as in HidInterfaceInfo::path, or a serial port's device path
};

// A source of arrival and removal events (of HID interfaces, or of serial
// ports).
class IDeviceMonitor {
public:
    virtual ~IDeviceMonitor() = default;
    // Waits up to `timeoutMs` (< 0: no limit) for the next change. False on
    // time-out or after Cancel().
    virtual bool Next(DeviceChange& change, int timeoutMs) = 0;
    // Ends a waiting Next() at once, from any thread; later calls fail.
    virtual void Cancel() = 0;
};

class IPlatform {
public:
    virtual ~IPlatform() = default;

    // Opens an existing device for reading and writing. Null on failure,
    // with the reason in `why` when it is not null.
    virtual std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) = 0;
    std::shared_ptr<IDevice> OpenDevice(const std::string& path) { return OpenDevice(path, nullptr); }
    // Opens a HID interface for its reports, as OpenDevice does, and nothing
    // else: anything at `path` that is no HID interface is refused with
    // NotADevice, where the system can tell without opening it (opening some
    // devices already does something). The default opens the path and
    // refuses a device that is not of kind Report.
    virtual std::shared_ptr<IDevice> OpenHidDevice(const std::string& path, OpenFailure* why);
    // The path under which an opened device is known for good: for a HID
    // node the interface's stable path (see HidInterfaceInfo), otherwise
    // `path` itself.
    virtual std::string StableDevicePath(const std::string& path) { return path; }
    // Device path of a serial port given by name ("ttyUSB0" -> "/dev/ttyUSB0",
    // "COM3" -> "\\.\COM3"); a name that already is a path stays as it is.
    virtual std::string SerialDevicePath(const std::string& portName) = 0;

    // Monotonic millisecond clock (wraps like a 32-bit tick count).
    virtual uint32_t TickMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
    // High-resolution monotonic counter and its ticks per second, for short
    // busy waits. SpinStep() is called between two reads of the counter in
    // such a wait: on a real machine it does nothing (time passes by itself);
    // a simulated clock lets one millisecond pass there instead of spinning.
    virtual uint64_t HighResolutionFrequency();
    virtual uint64_t HighResolutionCounter();
    virtual void SpinStep() {}
    // Lets at least `us` microseconds pass on the high-resolution counter,
    // never fewer, and returns soon after: for short pauses that a device
    // needs between two transfers. It sleeps where the system has a timer
    // fine enough and spins at most for the last few tens of microseconds,
    // so that a pause costs next to no processor time. The default is a busy
    // wait on the counter (with SpinStep between two reads).
    virtual void PauseUs(uint32_t us);
    virtual std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) = 0;

    // Starts `fn` on a new thread at once. False when no thread was created.
    // The default starts a std::thread.
    virtual bool StartThread(std::function<void()> fn, std::thread& thread);

    // Full path of the running program's own executable file ("" if unknown).
    virtual std::string SelfExecutablePath() = 0;

    // The serial ports with hardware behind them, in a stable order.
    virtual std::vector<SerialPortInfo> EnumerateSerialPorts() { return {}; }
    // The HID interfaces present now, in the system's enumeration order.
    virtual std::vector<HidInterfaceInfo> EnumerateHidInterfaces() { return {}; }
    // A new source of HID arrival and removal events; null when the system
    // offers none.
    virtual std::unique_ptr<IDeviceMonitor> CreateHidMonitor() { return nullptr; }
    // A new source of serial port arrival and removal events (a USB serial
    // adapter plugged in or out), each with a path that names the port (its
    // device path; on Windows its device interface path); null when the
    // system offers none. The ports present are then those of
    // EnumerateSerialPorts().
    virtual std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor() { return nullptr; }
    // Whether a device message's path names a HID-class interface. Where
    // paths carry the interface class (Windows) that text decides; where
    // the message source only reports HID interfaces, every path is one.
    virtual bool IsHidInterfacePath(const std::string& path);

    // Whether a device is at `path` now (a port's node, a HID interface's
    // path), found without opening it. The default cannot tell and says yes.
    virtual bool DevicePresent(const std::string& path);
    // The programs (at most a few) that have the device at `path` open, as
    // far as the system tells this user: on Linux the processes whose open
    // files this user may look at. None when it cannot tell (the default);
    // looking never fails and takes a bounded time.
    virtual std::vector<DeviceHolder> DeviceHolders(const std::string& path) {
        (void)path;
        return {};
    }
    // Whether the serial line at `path` carries its bytes at the line speed
    // set on it (a UART behind it), so that the speed bounds the transfer.
    // False for a pseudo-terminal, a USB modem-class port and whatever the
    // system cannot tell: no speed is promised then.
    virtual bool IsPacedLine(const std::string& path) {
        (void)path;
        return false;
    }
};

// The platform of the machine the program runs on.
IPlatform& SystemPlatform();

// Ctrl-C and termination requests, for command-line programs: after
// InstallInterruptHandler() they set a flag instead of ending the process.
void InstallInterruptHandler();
bool InterruptRequested();
// How many requests came so far (a second Ctrl-C can mean more than the
// first).
int InterruptCount();

}  // namespace vx
