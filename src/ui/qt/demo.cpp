#include "ui/qt/demo.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "ui/dialog_ids.h"
#include "ui/reg_settings.h"

namespace vx::ui {

namespace {

sim::SimOptions DemoOptions() {
    sim::SimOptions o;
    o.switchTimeMs = 0;  // real time on a terminal: no switching window
    return o;
}

}  // namespace

Demo::Demo() : m_cradle(DemoOptions()) {}

Demo::~Demo() {
    m_cradle.Stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool Demo::Start(std::string& error) {
    if (!m_cradle.Start(&error)) return false;
    AttachUsbCradle();
    m_platform = std::make_unique<sim::SimPlatform>(m_usb ? static_cast<IPlatform&>(*m_usb) : SystemPlatform());
    m_platform->AddSerialPort({m_cradle.SlavePath(), m_cradle.SlavePath(), "Simulated cradle", 0, 0});

    std::string dir = (std::filesystem::temp_directory_path() / "vxflash-demo-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        error = "cannot make a directory for the demonstration";
        return false;
    }
    m_dir = dir;
    m_settingsPath = dir + "/settings.reg";

    // An image of 48 KiB for the handheld unit's application.
    const std::string image = dir + "/demo-app.bin";
    {
        std::ofstream out(image, std::ios::binary);
        std::mt19937 gen(42);
        for (int i = 0; i < 48 * 1024; ++i) out.put(static_cast<char>(gen() & 0xFF));
    }
    CRegSettings settings(kSettingsKeyPath, m_settingsPath);
    settings.WriteNumber(kValInterface, IDC_RADIO_COM);
    settings.WriteString(kValPortName, m_cradle.SlavePath());
    settings.WriteString(kValBaudRate, "460800");
    settings.WriteString(kValHhuAppPath, image);
    settings.WriteString(kValCradleAppPath, image);
    settings.WriteString(kValHhuLoaderPath, image);
    settings.WriteString(kValCradleLoaderPath, image);
    return true;
}

bool Demo::AttachUsbCradle() {
    // The cradle answers for the handheld unit (the dialog's first target);
    // a short restart and a short write of the image keep the demonstration
    // quick.
    sim::HidSimOptions options;
    options.oneStarts = sim::HidJob::Hhu;
    options.reportSize = 65;
    options.finalDelayMs = 600;
    options.leaveDelayMs = 20;
    options.restartMs = 300;
    m_usbCradle = std::make_shared<sim::HidCradleModel>(options);
    try {
        m_usb = std::make_unique<sim::RealTimeHidPlatform>(SystemPlatform(), m_usbCradle,
                                                           sim::HidCradleDeviceOptions(options));
    } catch (const std::system_error&) {
        // No thread for the cradle's scheduler: the demonstration goes on
        // over COM only.
        m_usbCradle.reset();
        return false;
    }
    return true;
}

}  // namespace vx::ui
