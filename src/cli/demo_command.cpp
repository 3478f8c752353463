#include "demo_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "sim/hid_cradle_model.h"
#include "sim/realtime_hid.h"
#include "transport/device_manager.h"

#if !defined(_WIN32)
#include "sim/pty_cradle.h"
#endif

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

// Compares what the simulated device assembles with the generated image as
// it arrives: neither is held whole.
struct ImageCheckFor {
    explicit ImageCheckFor(uint64_t size, bool usb)
        : image(size, usb),
          check([this] { image.Restart(); }, [this](uint8_t* out, size_t n) { image.Next(out, n); }, image.HeldSize()) {
    }
    DemoImage image;
    sim::ImageCheck check;
};

// The job over USB against the simulated HID cradle in real time. The job
// finds the cradle by enumeration; its restarts reach the job through the
// device-change source, which watches the simulated bus for the length of
// the job.
int RunUsbDemo(const DemoSettings& s, const FlashSettings& flash, Io& io) {
    const char* what = s.object == 1 ? "cradle" : "handheld unit";
    sim::HidSimOptions options;
    options.oneStarts = s.object == 1 ? sim::HidJob::Cradle : sim::HidJob::Hhu;
    options.reportSize = 65;
    options.replyDelayMs = 1;
    options.finalDelayMs = 300;
    options.leaveDelayMs = 20;
    options.restartMs = 300;
    // Memory stays flat whatever the image: no record of every report, and
    // the image is compared as it arrives.
    options.recordReports = false;
    options.keepImages = false;
    auto model = std::make_shared<sim::HidCradleModel>(options);
    ImageCheckFor held(s.size, true);
    model->SetImageSink(&held.check);
    std::unique_ptr<sim::RealTimeHidPlatform> bus;
    try {
        bus = std::make_unique<sim::RealTimeHidPlatform>(SystemPlatform(), model, sim::HidCradleDeviceOptions(options));
    } catch (const std::system_error& e) {
        io.err(std::string("vxflash: demo: cannot start the simulated cradle: ") + e.what() + "\n");
        return kExitCannotStart;
    }
    CZRDeviceManager& manager = GetDeviceManager();
    manager.Stop();
    manager.SetPlatform(bus.get());
    manager.Start(nullptr);
    if (s.output != OutputMode::Json) {
        io.err("vxflash demo: simulated cradle on USB (HID 8865:8856); writing a " + std::to_string(s.size) + "-byte " +
               (s.kind == 1 ? "boot loader" : "application") + " image into the " + what + "\n");
    }
    const int status = RunFlashJobs({{true, ""}}, flash, *bus, io);
    // The source stops watching before the simulated bus goes away.
    manager.Stop();
    manager.SetPlatform(nullptr);
    bus.reset();
    if (status != kExitSuccess) return status;
    const auto job = model->LastJob();
    if (!job.complete || !held.check.Holds()) {
        io.err("vxflash demo: FAILED: the simulated " + std::string(what) + " does not hold the image that was sent\n");
        return kExitJobFailed;
    }
    if (s.output != OutputMode::Json) {
        io.err("vxflash demo: the simulated " + std::string(what) + " holds exactly the " + std::to_string(s.size) +
               "-byte image (restarts: " + std::to_string(job.restarts) + ")\n");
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

    if (s.usb) return RunUsbDemo(s, flash, io);
#if defined(_WIN32)
    io.err("vxflash: demo: the simulated cradle needs a pseudo-terminal, which this system lacks\n");
    return kExitCannotStart;
#else
    sim::SimOptions options;
    options.words = s.words;
    options.switchTimeMs = 0;  // a pseudo-terminal has no line time to measure it by
    options.readyDelayMs = 800;
    options.verifyDelayMs = 600;
    // Memory stays flat whatever the image: no record of every byte, and
    // the image is compared as it arrives.
    options.recordReceived = false;
    options.keepImages = false;
    sim::PtyCradle cradle(options);
    ImageCheckFor held(s.size, false);
    cradle.Model().SetImageSink(&held.check);
    std::string error;
    if (!cradle.Start(&error)) {
        io.err("vxflash: demo: " + error + "\n");
        return kExitCannotStart;
    }
    if (s.output != OutputMode::Json) {
        io.err("vxflash demo: simulated cradle on " + cradle.SlavePath() + "; writing a " + std::to_string(s.size) +
               "-byte " + (s.kind == 1 ? "boot loader" : "application") + " image into the " + what + " at " +
               std::to_string(s.baud) + " baud\n");
    }
    const int status = RunFlashJobs({{false, cradle.SlavePath()}}, flash, SystemPlatform(), io);
    cradle.Stop();
    if (status != kExitSuccess) return status;
    if (!cradle.Model().LastJob().complete || !held.check.Holds()) {
        io.err("vxflash demo: FAILED: the simulated " + std::string(what) + " does not hold the image that was sent\n");
        return kExitJobFailed;
    }
    if (s.output != OutputMode::Json) {
        io.err("vxflash demo: the simulated " + std::string(what) + " holds exactly the " + std::to_string(s.size) +
               "-byte image\n");
    }
    return kExitSuccess;
#endif
}

}  // namespace vx::cli
