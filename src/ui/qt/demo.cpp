#include "ui/qt/demo.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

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
    m_platform = std::make_unique<sim::SimPlatform>(SystemPlatform());
    m_platform->AddSerialPort({m_cradle.SlavePath(), m_cradle.SlavePath(), "Simulated cradle", 0, 0});
    AttachUsbCradle();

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
    // No simulated HID cradle exists yet; USB jobs in the demonstration
    // report that the cradle cannot be opened.
    return false;
}

}  // namespace vx::ui
