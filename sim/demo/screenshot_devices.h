// The simulated devices the dialog's pictures are drawn with
// (vxflash-gui-shots), on the virtual clock: the serial ports ttyS0 and
// ttyUSB0 (only these), a cradle on ttyUSB0 that holds still in the middle of
// a transfer until it is let go, and a cradle that can be plugged in on USB.
// The pictures' only way into the simulator.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace vx::sim {

class ScreenshotDevices {
public:
    // The cradle on ttyUSB0 holds still once the host has sent it
    // `pauseAfterBytes` bytes.
    explicit ScreenshotDevices(size_t pauseAfterBytes);
    ~ScreenshotDevices();
    ScreenshotDevices(const ScreenshotDevices&) = delete;
    ScreenshotDevices& operator=(const ScreenshotDevices&) = delete;

    IPlatform& Platform();
    // Whether the transfer is held still now; lets it go on.
    bool TransferPaused();
    void ReleaseTransfer();
    // The cradle on ttyUSB0 replaced by one whose handheld unit reports a
    // failed check of the image.
    void FailVerification();
    // A cradle on USB, plugged in under `path` and listed among the HID
    // interfaces (its arrival is the caller's to announce).
    void PlugUsbCradle(const std::string& path);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}  // namespace vx::sim
