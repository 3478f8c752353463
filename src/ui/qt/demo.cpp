/*
 * Attaches the simulated devices, then fills a temporary directory with a generated image and a
 * settings file preset for a COM job. The devices learn the target from that settings file through
 * a callback, so they follow the choice stored there. The destructor removes the directory.
 */
#include "ui/qt/demo.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "ui/dialog_ids.h"
#include "ui/reg_settings.h"

namespace vx::ui {

// The callback reads m_settingsPath when it is called, so it uses the path that Start sets later.
Demo::Demo() : m_devices([this] { return CradleChosen(); }) {}

Demo::~Demo() {
    if (!m_dir.empty()) {
        // With an error_code, a failed removal is ignored instead of throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool Demo::CradleChosen() const {
    CRegSettings settings(kSettingsKeyPath, m_settingsPath);
    return settings.ReadNumber(kValObject) == IDC_RADIO_CRADLE;
}

bool Demo::Start(std::string& error) {
    if (!m_devices.Start(error)) return false;

    // mkdtemp replaces the six X's in place, so the string must be writable.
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
        // The fixed seed gives the same 49152 bytes on every run.
        std::mt19937 gen(42);
        for (int i = 0; i < 48 * 1024; ++i) out.put(static_cast<char>(gen() & 0xFF));
    }
    CRegSettings settings(kSettingsKeyPath, m_settingsPath);
    settings.WriteNumber(kValInterface, IDC_RADIO_COM);
    settings.WriteString(kValPortName, PortName());
    settings.WriteString(kValBaudRate, "460800");
    settings.WriteString(kValHhuAppPath, image);
    settings.WriteString(kValCradleAppPath, image);
    settings.WriteString(kValHhuLoaderPath, image);
    settings.WriteString(kValCradleLoaderPath, image);
    return true;
}

}  // namespace vx::ui
