#include "ui/qt/demo.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include "ui/dialog_ids.h"
#include "ui/reg_settings.h"

namespace vx::ui {

namespace {

sim::SimOptions DemoOptions() {
    sim::SimOptions o;
    o.switchTimeMs = 0;  // real time on a terminal: no switching window
    // Memory stays flat whatever image the person picks: no record of every
    // byte, no copy of the image.
    o.recordReceived = false;
    o.keepImages = false;
    return o;
}

// Forwards to the model but notes when the device leaves the bus.
class NotingLink final : public virt::DeviceLink {
public:
    NotingLink(virt::DeviceLink& link, bool& left) : m_link(link), m_left(left) {}
    uint64_t NowUs() const override { return m_link.NowUs(); }
    int HostBaud() const override { return m_link.HostBaud(); }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        m_link.Send(data, count, delayUs, deviceBaud);
    }
    void SendReport(const uint8_t* data, size_t count, uint64_t delayUs) override {
        m_link.SendReport(data, count, delayUs);
    }
    void Leave(uint64_t delayUs) override {
        m_left = true;
        m_link.Leave(delayUs);
    }
    void Return(uint64_t delayUs, const std::string& newNode) override { m_link.Return(delayUs, newNode); }
    void StallWrites() override { m_link.StallWrites(); }

private:
    virt::DeviceLink& m_link;
    bool& m_left;
};

sim::HidSimOptions UsbOptions(sim::HidJob oneStarts) {
    // A short restart and a short write of the image keep the
    // demonstration quick.
    sim::HidSimOptions options;
    options.oneStarts = oneStarts;
    options.reportSize = 65;
    options.finalDelayMs = 600;
    options.leaveDelayMs = 20;
    options.restartMs = 300;
    options.recordReports = false;
    options.keepImages = false;
    return options;
}

}  // namespace

// The command that starts a job reads alike for the handheld unit and the
// cradle; a real cradle knows which one it is asked for. The simulated one
// has a model for each and takes, at every fresh open, the one for the
// target the dialog has chosen (it stores the choice at once); an open
// after a restart stays with the model that restarted.
class Demo::UsbTargets final : public virt::IDeviceModel {
public:
    explicit UsbTargets(std::string settingsPath)
        : m_settingsPath(std::move(settingsPath)),
          m_hhu(std::make_shared<sim::HidCradleModel>(UsbOptions(sim::HidJob::Hhu))),
          m_cradle(std::make_shared<sim::HidCradleModel>(UsbOptions(sim::HidJob::Cradle))) {}

    void OnHostOpen(virt::DeviceLink& link) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_restarting) {
            CRegSettings settings(kSettingsKeyPath, m_settingsPath);
            m_current = settings.ReadNumber(kValObject) == IDC_RADIO_CRADLE ? m_cradle : m_hhu;
        }
        m_restarting = false;
        NotingLink noting(link, m_restarting);
        m_current->OnHostOpen(noting);
    }
    void OnClose() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current->OnClose();
    }
    void OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        NotingLink noting(link, m_restarting);
        m_current->OnHostBytes(data, count, noting);
    }
    sim::HidCradleModel* Model(int target) const { return target == IDC_RADIO_CRADLE ? m_cradle.get() : m_hhu.get(); }
    virt::VirtualPlatform::DeviceOptions DeviceOptions() const { return sim::HidCradleDeviceOptions(m_hhu->Options()); }

private:
    std::mutex m_mutex;
    const std::string m_settingsPath;
    const std::shared_ptr<sim::HidCradleModel> m_hhu, m_cradle;
    std::shared_ptr<sim::HidCradleModel> m_current = m_hhu;
    bool m_restarting = false;
};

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

    std::string dir = (std::filesystem::temp_directory_path() / "vxflash-demo-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        error = "cannot make a directory for the demonstration";
        return false;
    }
    m_dir = dir;
    m_settingsPath = dir + "/settings.reg";

    AttachUsbCradle();
    m_platform = std::make_unique<sim::SimPlatform>(m_usb ? static_cast<IPlatform&>(*m_usb) : SystemPlatform());
    m_platform->AddSerialPort({m_cradle.SlavePath(), m_cradle.SlavePath(), "Simulated cradle", 0, 0});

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
    m_usbCradle = std::make_shared<UsbTargets>(m_settingsPath);
    try {
        m_usb = std::make_unique<sim::RealTimeHidPlatform>(SystemPlatform(), m_usbCradle, m_usbCradle->DeviceOptions());
    } catch (const std::system_error&) {
        // No thread for the cradle's scheduler: the demonstration goes on
        // over COM only.
        m_usbCradle.reset();
        return false;
    }
    return true;
}

sim::HidCradleModel* Demo::UsbCradle(int target) {
    return m_usbCradle ? m_usbCradle->Model(target) : nullptr;
}

}  // namespace vx::ui
