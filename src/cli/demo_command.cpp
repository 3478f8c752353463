#include "demo_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "hid_cradle_model.h"
#include "realtime_hid.h"
#include "transport/device_manager.h"

#if !defined(_WIN32)
#include "pty_cradle.h"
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

std::vector<uint8_t> MakeImage(uint64_t size) {
    std::vector<uint8_t> image(size);
    std::mt19937 gen(20261216u);
    for (auto& b : image) b = static_cast<uint8_t>(gen());
    return image;
}

// The job over USB against the simulated HID cradle in real time. The job
// finds the cradle by enumeration; its restarts reach the job through the
// device-change source, which watches the simulated bus for the length of
// the job.
int RunUsbDemo(const DemoSettings& s, const FlashSettings& flash, const std::vector<uint8_t>& image, Io& io) {
    const char* what = s.object == 1 ? "cradle" : "handheld unit";
    sim::HidSimOptions options;
    options.oneStarts = s.object == 1 ? sim::HidJob::Cradle : sim::HidJob::Hhu;
    options.reportSize = 65;
    options.replyDelayMs = 1;
    options.finalDelayMs = 300;
    options.leaveDelayMs = 20;
    options.restartMs = 300;
    auto model = std::make_shared<sim::HidCradleModel>(options);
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
        io.err("vxflash demo: simulated cradle on USB (HID 8865:8856); writing a " + std::to_string(image.size()) +
               "-byte " + (s.kind == 1 ? "boot loader" : "application") + " image into the " + what + "\n");
    }
    const int status = RunFlashJobs({{true, ""}}, flash, *bus, io);
    // The source stops watching before the simulated bus goes away.
    manager.Stop();
    manager.SetPlatform(nullptr);
    bus.reset();
    if (status != kExitSuccess) return status;
    const auto job = model->LastJob();
    if (!job.complete || job.image != ImageAsHeld(image, true)) {
        io.err("vxflash demo: FAILED: the simulated " + std::string(what) + " does not hold the image that was sent\n");
        return kExitJobFailed;
    }
    if (s.output != OutputMode::Json) {
        io.err("vxflash demo: the simulated " + std::string(what) + " holds exactly the " +
               std::to_string(image.size()) + "-byte image (restarts: " + std::to_string(job.restarts) + ")\n");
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

int RunDemo(const DemoSettings& s, Io& io) {
    [[maybe_unused]] const char* what = s.object == 1 ? "cradle" : "handheld unit";  // not on Windows
    ScratchDir dir;
    if (!dir.ok()) {
        io.err("vxflash: demo: no scratch folder for the image\n");
        return kExitCannotStart;
    }
    const auto image = MakeImage(s.size);
    const std::string imagePath = (dir / (s.kind == 1 ? "demo-loader.bin" : "demo-app.bin")).string();
    {
        std::ofstream out(imagePath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out) {
            io.err("vxflash: demo: cannot write the image to " + imagePath + "\n");
            return kExitCannotStart;
        }
    }

    FlashSettings flash;
    flash.image = imagePath;
    flash.imageSize = image.size();
    flash.kind = s.kind;
    flash.object = s.object;
    flash.baud = s.baud;
    flash.replyTimeoutMs = s.replyTimeoutMs;
    flash.words = s.words;
    flash.output = s.output;

    if (s.usb) return RunUsbDemo(s, flash, image, io);
#if defined(_WIN32)
    io.err("vxflash: demo: the simulated cradle needs a pseudo-terminal, which this system lacks\n");
    return kExitCannotStart;
#else
    sim::SimOptions options;
    options.words = s.words;
    options.switchTimeMs = 0;  // a pseudo-terminal has no line time to measure it by
    options.readyDelayMs = 800;
    options.verifyDelayMs = 600;
    sim::PtyCradle cradle(options);
    std::string error;
    if (!cradle.Start(&error)) {
        io.err("vxflash: demo: " + error + "\n");
        return kExitCannotStart;
    }
    if (s.output != OutputMode::Json) {
        io.err("vxflash demo: simulated cradle on " + cradle.SlavePath() + "; writing a " +
               std::to_string(image.size()) + "-byte " + (s.kind == 1 ? "boot loader" : "application") +
               " image into the " + what + " at " + std::to_string(s.baud) + " baud\n");
    }
    const int status = RunFlashJobs({{false, cradle.SlavePath()}}, flash, SystemPlatform(), io);
    cradle.Stop();
    if (status != kExitSuccess) return status;
    const auto held = cradle.Model().LastJob().image;
    if (held != ImageAsHeld(image, false)) {
        io.err("vxflash demo: FAILED: the simulated " + std::string(what) + " does not hold the image that was sent\n");
        return kExitJobFailed;
    }
    if (s.output != OutputMode::Json) {
        io.err("vxflash demo: the simulated " + std::string(what) + " holds exactly the " +
               std::to_string(image.size()) + "-byte image\n");
    }
    return kExitSuccess;
#endif
}

}  // namespace vx::cli
