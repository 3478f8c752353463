// Serial ports and HID interfaces opened with overlapped I/O. Every transfer
// waits on its own OVERLAPPED event together with the device's cancel event,
// with the caller's time-out; a transfer that is given up is cancelled
// (CancelIoEx) and waited for before its buffer and record are used again.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/win32/win32_api.h"
// After <windows.h>, which they build on.
extern "C" {  // the HID headers declare C functions without saying so
#include <hidsdi.h>
}

namespace vx::win {

int64_t Counter() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<int64_t>(c.QuadPart);
}

int64_t CounterFrequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    return frequency;
}

int64_t NowMs() {
    const int64_t frequency = CounterFrequency();
    const int64_t ticks = Counter();
    return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

OpenError OpenErrorFromWin32(DWORD error, bool serial) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_NOT_READY: return OpenError::NotFound;
        case ERROR_ACCESS_DENIED:
            // A serial port takes one opener at a time and refuses every
            // other with "access denied"; ports carry no access rights that
            // keep an ordinary user out. For a serial port it therefore means
            // that another program has it. A HID interface that refuses read
            // and write access is one the system keeps for itself (keyboard,
            // mouse) or that the user may not open.
            return serial ? OpenError::Busy : OpenError::PermissionDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
        case ERROR_PIPE_BUSY:
        case ERROR_LOCK_VIOLATION: return OpenError::Busy;
        default: return OpenError::Other;
    }
}

namespace {

constexpr DWORD kDriverBufferBytes = 1024;
// Read and write time-outs of the serial line: a read of n bytes ends when n
// bytes have come or after 1000 + 100 x n ms; no limit between bytes.
constexpr DWORD kReadIntervalTimeout = MAXDWORD;
constexpr DWORD kReadTotalMultiplier = 100;
constexpr DWORD kReadTotalConstant = 1000;
constexpr DWORD kWriteTotalMultiplier = 100;
constexpr DWORD kWriteTotalConstant = 1000;
// A transfer that ends at once without a byte (a line that is gone, a driver
// that ignores the time-outs) is retried only after this pause, so a reader
// with a long time-out never spins.
constexpr int64_t kEmptyRetryPauseMs = 20;
// Upper bound of a single transfer.
constexpr int kMaxTransfer = 1 << 20;

class Win32Device final : public IDevice {
public:
    Win32Device(HANDLE file, bool serial, DWORD inputReportBytes, DWORD outputReportBytes)
        : m_file(file),
          m_serial(serial),
          m_inputReportBytes(inputReportBytes),
          m_outputReportBytes(outputReportBytes),
          m_readEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_writeEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_cancelEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        if (!m_serial) m_report.resize(std::max<DWORD>(m_inputReportBytes, 2));
    }

    bool Ready() const { return m_file && m_readEvent && m_writeEvent && m_cancelEvent; }

    DeviceKind Kind() const override { return m_serial ? DeviceKind::Stream : DeviceKind::Report; }

    int Read(uint8_t* buffer, int count, int timeoutMs) override {
        if (count <= 0 || !buffer) return 0;
        count = std::min(count, kMaxTransfer);
        const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
        if (!m_serial) return ReadReport(buffer, count, deadline);
        int done = 0;
        while (done < count && !m_cancelled.load()) {
            const int64_t started = NowMs();
            DWORD got = 0;
            const Outcome outcome = Transfer(true, buffer + done, static_cast<DWORD>(count - done), deadline, got);
            done += static_cast<int>(got);
            if (outcome != Outcome::Completed) break;
            if (got == 0 && !PauseAfterEmpty(started, deadline)) break;
        }
        return done;
    }

    int Write(const uint8_t* buffer, int count, int timeoutMs) override {
        if (count <= 0 || !buffer || count > kMaxTransfer) return 0;
        const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
        if (!m_serial) {
            // One output report, whole or not at all. A report longer than
            // the interface's output reports is refused here: a driver may
            // cut it to that length and send the piece, which the device
            // would take for a whole report of its own size (Wine's does).
            if (m_outputReportBytes > 0 && static_cast<DWORD>(count) > m_outputReportBytes) return 0;
            DWORD put = 0;
            const Outcome outcome = Transfer(false, const_cast<uint8_t*>(buffer), static_cast<DWORD>(count), deadline, put);
            return outcome == Outcome::Completed && put == static_cast<DWORD>(count) ? count : 0;
        }
        int done = 0;
        while (done < count && !m_cancelled.load()) {
            const int64_t started = NowMs();
            DWORD put = 0;
            const Outcome outcome =
                Transfer(false, const_cast<uint8_t*>(buffer) + done, static_cast<DWORD>(count - done), deadline, put);
            done += static_cast<int>(put);
            if (outcome != Outcome::Completed) break;
            if (put == 0 && !PauseAfterEmpty(started, deadline)) break;
        }
        return done;
    }

    bool GetLine(LineSettings& s) override {
        DCB dcb;
        if (!ReadState(dcb)) return false;
        s.baudRate = static_cast<int>(dcb.BaudRate);
        s.dataBits = dcb.ByteSize;
        s.parity = dcb.Parity == EVENPARITY ? 'E' : dcb.Parity == ODDPARITY ? 'O' : 'N';
        s.stopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
        s.binary = dcb.fBinary != 0;
        s.ctsFlow = dcb.fOutxCtsFlow != 0;
        s.dsrFlow = dcb.fOutxDsrFlow != 0;
        s.xonXoffOut = dcb.fOutX != 0;
        s.xonXoffIn = dcb.fInX != 0;
        s.rtsOn = dcb.fRtsControl != RTS_CONTROL_DISABLE;
        return true;
    }

    bool SetLine(const LineSettings& s) override {
        if (s.baudRate <= 0) return false;
        // Starts from what the driver holds now, so that every setting not
        // named here keeps the driver's value (DTR control among them).
        DCB dcb;
        if (!ReadState(dcb)) return false;
        dcb.BaudRate = static_cast<DWORD>(s.baudRate);
        dcb.ByteSize = static_cast<BYTE>(s.dataBits);
        dcb.Parity = s.parity == 'E' ? EVENPARITY : s.parity == 'O' ? ODDPARITY : NOPARITY;
        if (s.parity != 'N') dcb.fParity = TRUE;
        dcb.StopBits = s.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        dcb.fBinary = s.binary ? TRUE : FALSE;
        dcb.fOutxCtsFlow = s.ctsFlow ? TRUE : FALSE;
        dcb.fOutxDsrFlow = s.dsrFlow ? TRUE : FALSE;
        dcb.fOutX = s.xonXoffOut ? TRUE : FALSE;
        dcb.fInX = s.xonXoffIn ? TRUE : FALSE;
        if (!s.rtsOn) {
            dcb.fRtsControl = RTS_CONTROL_DISABLE;
        } else if (dcb.fRtsControl == RTS_CONTROL_DISABLE) {
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
        }
        if (!SetCommState(m_file.Get(), &dcb)) return false;
        DCB check;
        if (!ReadState(check) || check.BaudRate != dcb.BaudRate) return false;
        if (!m_lineSetUp) {
            // Once, when the line is first set up; results ignored.
            SetupComm(m_file.Get(), kDriverBufferBytes, kDriverBufferBytes);
            COMMTIMEOUTS timeouts{};
            timeouts.ReadIntervalTimeout = kReadIntervalTimeout;
            timeouts.ReadTotalTimeoutMultiplier = kReadTotalMultiplier;
            timeouts.ReadTotalTimeoutConstant = kReadTotalConstant;
            timeouts.WriteTotalTimeoutMultiplier = kWriteTotalMultiplier;
            timeouts.WriteTotalTimeoutConstant = kWriteTotalConstant;
            SetCommTimeouts(m_file.Get(), &timeouts);
            m_lineSetUp = true;
        }
        return true;
    }

    bool Purge(bool rx, bool tx) override {
        if (!m_serial) {
            if (rx) HidD_FlushQueue(m_file.Get());
            return true;
        }
        if (!rx && !tx) return true;
        // Buffers only: a transfer of another thread is not aborted here.
        const DWORD flags = (rx ? PURGE_RXCLEAR : 0u) | (tx ? PURGE_TXCLEAR : 0u);
        return PurgeComm(m_file.Get(), flags) != 0;
    }

    void Cancel() override {
        m_cancelled.store(true);
        // Every wait includes this event: waiting transfers end, cancel their
        // own I/O and return what they have.
        SetEvent(m_cancelEvent.Get());
    }

private:
    enum class Outcome { Completed, TimedOut, Cancelled, Failed };

    bool ReadState(DCB& dcb) {
        if (!m_serial) return false;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        return GetCommState(m_file.Get(), &dcb) != 0;
    }

    // After a transfer that moved nothing: waits out a short pause (bounded
    // by the deadline) unless the attempt itself took a while. False when no
    // time is left or the device was cancelled.
    bool PauseAfterEmpty(int64_t started, int64_t deadline) {
        const int64_t now = NowMs();
        if (deadline >= 0 && now >= deadline) return false;
        int64_t pause = kEmptyRetryPauseMs - (now - started);
        if (pause <= 0) return true;
        if (deadline >= 0) pause = std::min(pause, deadline - now);
        return WaitForSingleObject(m_cancelEvent.Get(), static_cast<DWORD>(pause)) == WAIT_TIMEOUT;
    }

    // One overlapped ReadFile or WriteFile, waited for until `deadline`
    // (< 0: none) or Cancel(). `moved` receives the bytes transferred, also
    // when the transfer was cut short. The OVERLAPPED record and the buffer
    // are free again when this returns.
    Outcome Transfer(bool read, uint8_t* data, DWORD count, int64_t deadline, DWORD& moved) {
        moved = 0;
        if (m_cancelled.load()) return Outcome::Cancelled;
        HANDLE event = read ? m_readEvent.Get() : m_writeEvent.Get();
        OVERLAPPED ov{};
        ov.hEvent = event;
        ResetEvent(event);
        DWORD n = 0;
        const BOOL ok = read ? ReadFile(m_file.Get(), data, count, &n, &ov)
                             : WriteFile(m_file.Get(), data, count, &n, &ov);
        if (ok) {
            // Finished at once; the count comes from the record, as for an
            // overlapped transfer.
            moved = GetOverlappedResult(m_file.Get(), &ov, &n, FALSE) ? std::min(n, count) : 0;
            return Outcome::Completed;
        }
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return Finished(error, std::min(Transferred(ov, n), count), moved);

        HANDLE waits[2] = {event, m_cancelEvent.Get()};
        DWORD wait = INFINITE;
        if (deadline >= 0) {
            const int64_t left = deadline - NowMs();
            wait = left > 0 ? static_cast<DWORD>(std::min<int64_t>(left, INFINITE - 1)) : 0;
        }
        const DWORD which = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (which == WAIT_OBJECT_0) {
            if (GetOverlappedResult(m_file.Get(), &ov, &n, FALSE)) {
                moved = std::min(n, count);
                return Outcome::Completed;
            }
            return Finished(GetLastError(), std::min(Transferred(ov, n), count), moved);
        }
        // Given up (time-out, cancel, or a failed wait): the I/O is
        // cancelled and waited for, so nothing writes into the buffer or the
        // record after this.
        CancelIoEx(m_file.Get(), &ov);
        n = 0;
        const BOOL late = GetOverlappedResult(m_file.Get(), &ov, &n, TRUE);
        moved = std::min(n, count);
        if (late && n > 0) return Outcome::Completed;  // finished meanwhile
        if (which == WAIT_OBJECT_0 + 1) return Outcome::Cancelled;
        return which == WAIT_TIMEOUT ? Outcome::TimedOut : Outcome::Failed;
    }

    // What a transfer that ended in an error moved: the record holds it
    // when the call's own count was not filled in.
    static DWORD Transferred(const OVERLAPPED& ov, DWORD n) {
        return n != 0 ? n : static_cast<DWORD>(ov.InternalHigh);
    }

    // A transfer that ended with `error`; `n` is what it reported moved.
    Outcome Finished(DWORD error, DWORD n, DWORD& moved) {
        if (error == ERROR_TIMEOUT) {
            // The serial time-outs expired. Windows reports that as success
            // with what has arrived; some implementations report it as this
            // error instead, with the count still valid.
            moved = n;
            return Outcome::Completed;
        }
        moved = 0;
        return error == ERROR_OPERATION_ABORTED && m_cancelled.load() ? Outcome::Cancelled : Outcome::Failed;
    }

    // HID: the driver hands out one whole input report per read, and only
    // into a buffer that can hold the longest one.
    int ReadReport(uint8_t* buffer, int count, int64_t deadline) {
        DWORD got = 0;
        const Outcome outcome = Transfer(true, m_report.data(), static_cast<DWORD>(m_report.size()), deadline, got);
        if (outcome != Outcome::Completed || got == 0) return 0;
        std::memcpy(buffer, m_report.data(), std::min<size_t>(got, static_cast<size_t>(count)));
        return static_cast<int>(got);
    }

    Handle m_file;
    const bool m_serial;
    const DWORD m_inputReportBytes;
    const DWORD m_outputReportBytes;  // 0 when the driver did not say
    Handle m_readEvent;
    Handle m_writeEvent;
    Handle m_cancelEvent;
    std::atomic<bool> m_cancelled{false};
    bool m_lineSetUp = false;
    std::vector<uint8_t> m_report;  // the reading thread's report buffer
};

// Longest input and output reports of a HID interface, report ID included;
// 0 where unknown.
void ReportBytes(HANDLE file, DWORD& input, DWORD& output) {
    input = output = 0;
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(file, &data)) return;
    HIDP_CAPS caps{};
    if (HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS) {
        input = caps.InputReportByteLength;
        output = caps.OutputReportByteLength;
    }
    HidD_FreePreparsedData(data);
}

}  // namespace

std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) {
    auto fail = [why](OpenError kind, DWORD error) -> std::shared_ptr<IDevice> {
        if (why) *why = {kind, static_cast<int>(error)};
        return nullptr;
    };
    if (path.empty() || path.find('\0') != std::string::npos) return fail(OpenError::NotFound, ERROR_FILE_NOT_FOUND);
    const bool hidPath = InterfaceClassText(path).size() == sizeof kHidClassText - 1 &&
                         _stricmp(InterfaceClassText(path).c_str(), kHidClassText) == 0;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return fail(OpenErrorFromWin32(error, !hidPath), error);
    }
    // What it is decides how it is read: a serial port has a line state, a
    // HID interface has HID attributes; anything else is no device of ours.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const bool serial = GetCommState(file, &dcb) != 0;
    DWORD reportBytes = 0, outputBytes = 0;
    if (!serial) {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!HidD_GetAttributes(file, &attributes)) {
            CloseHandle(file);
            return fail(OpenError::NotADevice, ERROR_BAD_DEVICE);
        }
        ReportBytes(file, reportBytes, outputBytes);
        // Without the driver's figure, room for the longest report the
        // protocol knows and then some.
        if (reportBytes == 0) reportBytes = 1 + 64;
    }
    auto device = std::make_shared<Win32Device>(file, serial, reportBytes, outputBytes);
    if (!device->Ready()) {
        const DWORD error = GetLastError();
        return fail(OpenError::Other, error);
    }
    return device;
}

}  // namespace vx::win
