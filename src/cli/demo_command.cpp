#include "demo_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "sim/demo/cli_demo.h"
#include "transport/device_manager.h"

namespace vx::cli {

namespace {

// A scratch folder for the demonstration's image, removed with it.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        m_path = std::filesystem::temp_directory_path() / ("vxflash-demo-" + std::to_string(rd()));
        std::filesystem::create_directories(m_path, m_ec);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    bool ok() const { return !m_ec; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
    std::error_code m_ec;
};

constexpr uint32_t kImageSeed = 20261216u;

// Writes the generated image to `path` in pieces.
bool WriteImage(const std::string& path, uint64_t size) {
    DemoImage image(size, false);
    std::ofstream out(path, std::ios::binary);
    uint8_t chunk[1 << 16];
    for (uint64_t done = 0; done < size && out;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, size - done));
        image.Next(chunk, n);
        out.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(n));
        done += n;
    }
    out.close();
    return static_cast<bool>(out);
}

// The generated image, as the simulated device is to hold it.
sim::ExpectedImage Expected(DemoImage& image) {
    return {[&image] { image.Restart(); }, [&image](uint8_t* out, size_t n) { image.Next(out, n); }, image.HeldSize()};
}

// The job over USB against the simulated HID cradle in real time. The job
// finds the cradle by enumeration; its restarts reach the job through the
// device-change source, which watches the simulated bus for the length of
// the job.
int RunUsbDemo(const DemoSettings& s, const FlashSettings& flash, Io& io) {
    const char* what = s.object == 1 ? "cradle" : "handheld unit";
    DemoImage image(s.size, true);
    sim::DemoUsbCradle cradle(s.object == 1, Expected(image));
    std::string error;
    if (!cradle.Attach(SystemPlatform(), error)) {
        io.err("vxflash: demo: cannot start the simulated cradle: " + error + "\n");
        return kExitCannotStart;
    }
    CZRDeviceManager& manager = GetDeviceManager();
    manager.Stop();
    manager.SetPlatform(&cradle.Platform());
    manager.Start(nullptr);
    const bool people = s.output == OutputMode::Texts;
    if (people) {
        io.err("vxflash demo: simulated cradle on USB (HID 8865:8856); writing a " + std::to_string(s.size) + "-byte " +
               (s.kind == 1 ? "boot loader" : "application") + " image into the " + what + "\n");
    }
    const int status = RunFlashJobs({{true, ""}}, flash, cradle.Platform(), io);
    // The source stops watching before the simulated bus goes away.
    manager.Stop();
    manager.SetPlatform(nullptr);
    cradle.Detach();
    if (status != kExitSuccess) return status;
    if (!cradle.HoldsImage()) {
        io.err("vxflash demo: FAILED: the simulated " + std::string(what) + " does not hold the image that was sent\n");
        return kExitJobFailed;
    }
    if (people) {
        io.err("vxflash demo: the simulated " + std::string(what) + " holds exactly the " + std::to_string(s.size) +
               "-byte image (restarts: " + std::to_string(cradle.Restarts()) + ")\n");
    }
    return kExitSuccess;
}

}  // namespace

std::vector<uint8_t> ImageAsHeld(const std::vector<uint8_t>& image, bool usb) {
    const size_t blocks = (image.size() + 255) / 256;
    std::vector<uint8_t> out(blocks * 256, 0);
    std::copy(image.begin(), image.end(), out.begin());
    if (!usb && blocks > 1 && image.size() % 256 != 0) {
        // The block buffer keeps the bytes of the block before.
        for (size_t i = image.size(); i < out.size(); ++i) out[i] = image[i - 256];
    }
    return out;
}

DemoImage::DemoImage(uint64_t size, bool usb) : m_size(size), m_usb(usb), m_gen(kImageSeed) {}

void DemoImage::Restart() {
    m_pos = 0;
    m_gen.seed(kImageSeed);
}

void DemoImage::Next(uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i, ++m_pos) {
        uint8_t b = 0;
        if (m_pos < m_size) {
            b = static_cast<uint8_t>(m_gen());
        } else if (!m_usb && m_pos >= 256) {
            b = m_lastBlock[m_pos % 256];  // the byte one block back
        }
        m_lastBlock[m_pos % 256] = b;
        out[i] = b;
    }
}

int RunDemo(const DemoSettings& s, Io& io) {
    [[maybe_unused]] const char* what = s.object == 1 ? "cradle" : "handheld unit";  // not on Windows
    ScratchDir dir;
    if (!dir.ok()) {
        io.err("vxflash: demo: no scratch folder for the image\n");
        return kExitCannotStart;
    }
    const std::string imagePath = (dir / (s.kind == 1 ? "demo-loader.bin" : "demo-app.bin")).string();
    if (!WriteImage(imagePath, s.size)) {
        io.err("vxflash: demo: cannot write the image to " + imagePath + "\n");
        return kExitCannotStart;
    }

    FlashSettings flash;
    flash.image = imagePath;
    flash.imageSize = s.size;
    flash.kind = s.kind;
    flash.object = s.object;
    flash.baud = s.baud;
    flash.replyTimeoutMs = s.replyTimeoutMs;
    flash.words = s.words;
    flash.output = s.output;
    flash.log = s.log;

    if (s.usb) return RunUsbDemo(s, flash, io);
#if defined(_WIN32)
    io.err("vxflash: demo: the simulated cradle needs a pseudo-terminal, which this system lacks\n");
    return kExitCannotStart;
#else
    DemoImage image(s.size, false);
    sim::DemoSerialCradle cradle(s.words, Expected(image));
    std::string error;
    if (!cradle.Start(error)) {
        io.err("vxflash: demo: " + error + "\n");
        return kExitCannotStart;
    }
    const bool people = s.output == OutputMode::Texts;
    if (people) {
        io.err("vxflash demo: simulated cradle on " + cradle.PortPath() + "; writing a " + std::to_string(s.size) +
               "-byte " + (s.kind == 1 ? "boot loader" : "application") + " image into the " + what + " at " +
               std::to_string(s.baud) + " baud\n");
    }
    const int status = RunFlashJobs({{false, cradle.PortPath(), cradle.Paced()}}, flash, SystemPlatform(), io);
    cradle.Stop();
    if (status != kExitSuccess) return status;
    if (!cradle.HoldsImage()) {
        io.err("vxflash demo: FAILED: the simulated " + std::string(what) + " does not hold the image that was sent\n");
        return kExitJobFailed;
    }
    if (people) {
        io.err("vxflash demo: the simulated " + std::string(what) + " holds exactly the " + std::to_string(s.size) +
               "-byte image\n");
    }
    return kExitSuccess;
#endif
}

}  // namespace vx::cli
