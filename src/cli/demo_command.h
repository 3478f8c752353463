// vxflash demo: a whole job against the simulated cradle, through the real
// code path, with no hardware and no privileges, checked at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "command.h"
#include "flash_jobs.h"
#include "job_options.h"

namespace vx::cli {

// The largest image the demonstration generates: 64 MiB.
inline constexpr uint64_t kMaxDemoSize = uint64_t{64} << 20;

struct DemoSettings {
    bool usb = false;
    int kind = 0;
    int object = 0;
    int baud = 115200;
    uint64_t size = 64 * 1024;
    uint32_t replyTimeoutMs = 0;  // as FlashSettings
    HandshakeWords words;
    OutputMode output = OutputMode::Texts;
    LogFile* log = nullptr;  // as FlashSettings
    bool verbose = false;    // as FlashSettings
};

// Exit status as for flash; 1 also when the job succeeded but the simulated
// device does not hold exactly the image.
int RunDemo(const DemoSettings& settings, Io& io);

class DemoCommand final : public Command {
public:
    const char* Name() const override { return "demo"; }
    const char* Description() const override {
        return "Flash a generated image into the simulated cradle through the real code path, then check it";
    }
    void Define(CLI::App& command) override;
    int Run(CommandContext& context) override;
    const JobOptions* Jobs() const override { return &m_jobs; }

private:
    JobOptions m_jobs;
    bool m_usb = false;
    int m_baud = 115200;
    uint64_t m_size = 64 * 1024;
    std::string m_sizeText;
    CLI::Option* m_sizeOption = nullptr;
};

// The image as a device holds it after a transfer of whole 256-byte blocks:
// COM fills the last block's tail from the block before (zeros for the first
// block), USB with zeros.
std::vector<uint8_t> ImageAsHeld(const std::vector<uint8_t>& image, bool usb);

// The demonstration's generated image, made as it is read: never held
// whole, so that memory stays flat whatever its size.
class DemoImage {
public:
    // An image of `size` bytes; `usb`: padded as a USB transfer pads it.
    DemoImage(uint64_t size, bool usb);
    // Back to the first byte.
    void Restart();
    // The next `count` bytes of the image as the device holds it: the image,
    // then the tail that completes its last block (HeldSize() in all).
    void Next(uint8_t* out, size_t count);
    uint64_t Size() const { return m_size; }
    uint64_t HeldSize() const { return (m_size + 255) / 256 * 256; }

private:
    uint64_t m_size;
    bool m_usb;
    uint64_t m_pos = 0;
    std::mt19937 m_gen;
    uint8_t m_lastBlock[256] = {};  // the last 256 bytes made, by position
};

}  // namespace vx::cli
