#include "demo_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <system_error>

#include "device_options.h"
#include "sim/demo/cli_demo.h"
#include "transport/device_manager.h"
#include "user_text.h"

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

// What the demonstration writes into.
std::string TargetName(const DemoSettings& s) {
    return s.object == 1 ? "cradle" : "handheld unit";
}

// For people: where the simulated cradle is and what goes into it.
void Introduce(const DemoSettings& s, const std::string& where, const std::string& how, Io& io) {
    if (s.output != OutputMode::Texts) return;
    io.err("vxflash demo: simulated cradle on " + where + "; writing a " + std::to_string(s.size) + "-byte " +
           (s.kind == 1 ? "boot loader" : "application") + " image into the " + TargetName(s) + how + "\n");
}

// The demonstration's last word: the job's exit status, unless the job
// succeeded and the simulated device does not hold exactly the image it was
// sent (`holdsImage` is asked then only). `more` follows the verdict for
// people.
int Verdict(const DemoSettings& s, int status, const std::function<bool()>& holdsImage, const std::string& more,
            Io& io) {
    if (status != kExitSuccess) return status;
    if (!holdsImage()) {
        io.err("vxflash demo: FAILED: the simulated " + TargetName(s) + " does not hold the image that was sent\n");
        return kExitJobFailed;
    }
    if (s.output == OutputMode::Texts) {
        io.err("vxflash demo: the simulated " + TargetName(s) + " holds exactly the " + std::to_string(s.size) +
               "-byte image" + more + "\n");
    }
    return kExitSuccess;
}

// The job over USB against the simulated HID cradle in real time. The job
// finds the cradle by enumeration; its restarts reach the job through the
// device-change source, which watches the simulated bus for the length of
// the job.
int RunUsbDemo(const DemoSettings& s, const FlashSettings& flash, Io& io) {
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
    Introduce(s, "USB (HID 8865:8856)", "", io);
    const int status = RunFlashJobs({{LinkKind::Usb, ""}}, flash, cradle.Platform(), io);
    // The source stops watching before the simulated bus goes away.
    manager.Stop();
    manager.SetPlatform(nullptr);
    cradle.Detach();
    const auto holdsImage = [&cradle] { return cradle.HoldsImage(); };
    return Verdict(s, status, holdsImage, " (restarts: " + std::to_string(cradle.Restarts()) + ")", io);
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
    flash.verbose = s.verbose;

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
    Introduce(s, cradle.PortPath(), " at " + std::to_string(s.baud) + " baud", io);
    const int status = RunFlashJobs({{LinkKind::Com, cradle.PortPath(), cradle.Paced()}}, flash, SystemPlatform(), io);
    cradle.Stop();
    const auto holdsImage = [&cradle] { return cradle.HoldsImage(); };
    return Verdict(s, status, holdsImage, "", io);
#endif
}

void DemoCommand::Define(CLI::App& demo) {
    demo.add_flag("--usb", m_usb, "Over USB instead of a serial line");
    AddBaudOption(demo, m_baud, "Line speed of the transfer on the serial line, as for flash (default 115200)");
    m_sizeOption = demo.add_option("--size", m_sizeText,
                                   "Size of the generated image in bytes, from 1 to 67108864 (64 MiB; default 65536)")
                       ->type_name("BYTES");
    m_jobs.Define(demo);
    demo.footer(
        "Examples:\n"
        "  vxflash demo\n"
        "  vxflash demo --baud 460800\n"
        "  vxflash demo --usb --target cradle --firmware loader --size 100000");
}

int DemoCommand::Run(CommandContext& context) {
    // The generated image is no file of the user's: the record may be any file.
    if (const auto end = m_jobs.Prepare(context, nullptr, "", {})) return *end;
    uint64_t size = m_size;
    if (m_sizeOption->count() > 0) {
        const bool digits = !m_sizeText.empty() && m_sizeText.size() <= 18 &&
                            m_sizeText.find_first_not_of("0123456789") == std::string::npos;
        size = digits ? std::stoull(m_sizeText) : 0;
        if (size < 1 || size > kMaxDemoSize) {
            return context.Usage("--size: must be a whole number of bytes from 1 to " + std::to_string(kMaxDemoSize) +
                                 ": " + Quoted(m_sizeText));
        }
    }
    DemoSettings d;
    d.usb = m_usb;
    d.kind = m_jobs.Kind();
    d.object = m_jobs.Object();
    d.baud = m_baud;
    d.size = size;
    d.words = m_jobs.Words();
    d.output = m_jobs.Output();
    d.log = context.Record();
    d.verbose = m_jobs.Verbose();
    return context.WithRecordChecked(RunDemo(d, context.io));
}

}  // namespace vx::cli
