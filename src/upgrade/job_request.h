// One job as a value: what to write, into which device, over which link,
// with which settings. The upgrader keeps a copy of the request it runs; the
// same request may be started again once that job has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/firmware_file.h"
#include "engine/job_codes.h"
#include "upgrade/com/handshake_words.h"
#include "upgrade/link_kinds.h"

namespace vx {

struct JobRequest {
    int target = kTargetHhu;  // TargetObject
    int kind = kFirmwareApp;  // FirmwareKind
    LinkKind link = LinkKind::Com;
    // Only asks the cradle for the version of the code it runs, the one
    // question it answers outside upgrade mode: writes nothing, opens no
    // image, and leaves the line at 9600 baud.
    bool identify = false;
    // The image: a file, or "" for the image appended to this program. Only
    // jobs that write one open it.
    std::string imagePath;
    // The image read once, whole: when set, the job writes these bytes and
    // does not open imagePath (which then only names it).
    std::shared_ptr<const LoadedImage> image;
    // The device: a serial port's name ("ttyUSB0", "COM3"), or the cradle's
    // HID interface path ("" finds the cradle).
    std::string device;
    // The line speed a serial job moves to after the entry command; the
    // port always opens at 9600 baud.
    int baudRate = 115200;
    // The handshake words; none: the upgrader's setting.
    std::optional<HandshakeWords> words;
    // Longest wait for a reply byte over a serial line, and for the reply
    // that moves one USB step on; 0: the upgrader's setting.
    uint32_t replyTimeoutMs = 0;
    uint32_t usbReplyTimeoutMs = 0;

    bool operator==(const JobRequest&) const = default;
};

}  // namespace vx
