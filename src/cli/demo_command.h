// vxflash demo: a whole job against the simulated cradle, through the real
// code path, with no hardware and no privileges, checked at the end.
#pragma once

#include <cstdint>

#include "flash_jobs.h"

namespace vx::cli {

struct DemoSettings {
    bool usb = false;
    int kind = 0;
    int object = 0;
    int baud = 115200;
    uint64_t size = 64 * 1024;
    uint32_t replyTimeoutMs = 0;  // as FlashSettings
    HandshakeWords words;
    OutputMode output = OutputMode::Texts;
};

// Exit status as for flash; 1 also when the job succeeded but the simulated
// device does not hold exactly the image.
int RunDemo(const DemoSettings& settings, Io& io);

// The image as a device holds it after a transfer of whole 256-byte blocks:
// COM fills the last block's tail from the block before (zeros for the first
// block), USB with zeros.
std::vector<uint8_t> ImageAsHeld(const std::vector<uint8_t>& image, bool usb);

}  // namespace vx::cli
