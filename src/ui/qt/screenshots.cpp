// vxflash-gui-shots DIR: pictures of the dialog, drawn off screen, written to
// DIR as PNG files: idle, during a transfer, after success, after failure,
// with the cradle connected by USB, with a settings file set aside, and the
// About box. The jobs run against the simulated cradle on the virtual clock.
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "sim/cradle_model.h"
#include "sim/sim_platform.h"
#include "sim/virtual/virtual_platform.h"
#include "transport/device_manager.h"
#include "ui/flash_utility_dlg.h"
#include "ui/qt/about_box.h"
#include "ui/qt/dialog_window.h"
#include "ui/qt/window_view.h"

namespace {

using namespace vx::ui;

// The simulated cradle, held still once the host has sent a given number of
// bytes, until released: a transfer caught in the middle.
class GatedCradle final : public vx::virt::IDeviceModel {
public:
    GatedCradle(std::shared_ptr<vx::sim::CradleModel> inner, size_t pauseAfter)
        : m_inner(std::move(inner)), m_pauseAfter(pauseAfter) {}
    void OnOpen() override { m_inner->OnOpen(); }
    void OnClose() override { m_inner->OnClose(); }
    void OnHostBytes(const uint8_t* data, size_t count, vx::virt::DeviceLink& link) override {
        m_inner->OnHostBytes(data, count, link);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_received += count;
        if (m_pauseAfter == 0 || m_released || m_received < m_pauseAfter) return;
        m_paused = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
    }
    bool Paused() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paused;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::shared_ptr<vx::sim::CradleModel> m_inner;
    size_t m_pauseAfter;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_received = 0;
    bool m_paused = false;
    bool m_released = false;
};

bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    return true;
}

bool Save(QWidget* w, const QString& dir, const char* name) {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QString path = dir + "/" + name;
    if (!w->grab().save(path, "PNG")) {
        std::fprintf(stderr, "vxflash-gui-shots: cannot write %s\n", path.toUtf8().constData());
        return false;
    }
    std::printf("%s\n", path.toUtf8().constData());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    static const char kUsage[] =
        "Usage: vxflash-gui-shots DIR\n"
        "Draws the dialog off screen (idle, during a transfer, after success and after failure,\n"
        "the USB status, a settings file set aside, the About box) into DIR as PNG files.\n"
        "A folder whose name starts with '-' is given as ./-NAME.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // An option is never taken for the folder: "--help" or a typo must not
    // fill a folder of that name.
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    std::string work = (std::filesystem::temp_directory_path() / "vxflash-shots-XXXXXX").string();
    if (!::mkdtemp(work.data())) return 1;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{work};

    const std::string image = work + "/hhu_app_v2.10.bin";
    {
        std::ofstream f(image, std::ios::binary);
        std::mt19937 gen(1);
        for (int i = 0; i < 64 * 1024; ++i) f.put(static_cast<char>(gen() & 0xFF));
    }
    const std::string settingsPath = work + "/settings.reg";
    {
        CRegSettings s(kSettingsKeyPath, settingsPath);
        s.WriteNumber(kValInterface, IDC_RADIO_COM);
        s.WriteString(kValPortName, "ttyUSB0");
        s.WriteString(kValBaudRate, "460800");
        s.WriteString(kValHhuAppPath, image);
    }

    vx::virt::VirtualPlatform virt;
    vx::sim::SimPlatform platform(virt, true);
    platform.AddSerialPort({"ttyS0", "/dev/ttyS0", "", 0, 0});
    platform.AddSerialPort({"ttyUSB0", "/dev/ttyUSB0", "USB serial adapter", 0x0403, 0x6001});
    auto gate = std::make_shared<GatedCradle>(std::make_shared<vx::sim::CradleModel>(), 30000);
    virt.AddDevice("/dev/ttyUSB0", gate);

    CZRDeviceManager manager;
    manager.SetPlatform(&platform);
    manager.SetPoster(&DialogWindow::PostToUiThread);

    bool ok = true;
    {
        DialogWindow window;
        WindowView view(window);
        CVX7K30FlashUtilityDlg dialog(view, {&platform, settingsPath, &manager});
        window.Attach(&dialog);
        dialog.OnInitDialog();
        window.show();
        ok &= Save(&window, out, "dialog-idle.png");

        auto* upgrade = static_cast<QPushButton*>(window.Control(IDC_UPGRADE));
        upgrade->click();
        ok &= PumpUntil([&] { return gate->Paused(); });
        ok &= Save(&window, out, "dialog-transfer.png");
        gate->Release();
        ok &= PumpUntil([&] { return upgrade->isEnabled() && !dialog.Upgrader().IsBusy(); });
        ok &= Save(&window, out, "dialog-success.png");

        virt.RemoveDevice("/dev/ttyUSB0");
        vx::sim::SimOptions bad;
        std::string error;
        vx::sim::ParseFault("reply:verify=0x00", bad, error);
        virt.AddDevice("/dev/ttyUSB0", std::make_shared<vx::sim::CradleModel>(bad));
        upgrade->click();
        ok &= PumpUntil([&] { return upgrade->isEnabled() && !dialog.Upgrader().IsBusy(); });
        ok &= Save(&window, out, "dialog-failure.png");

        // USB chosen, and the cradle arrives.
        static_cast<QRadioButton*>(window.Control(IDC_RADIO_USB))->click();
        virt.AddDevice("/dev/hidraw2", std::make_shared<vx::sim::CradleModel>(), {false, false, 0});
        platform.AddHidInterface({"/dev/hidraw2", true, 0x8865, 0x8856, 0x0200});
        manager.OnDeviceChange(vx::kDeviceArrival, vx::kDeviceTypeInterface, "/dev/hidraw2");
        ok &= Save(&window, out, "dialog-usb-connected.png");

        window.close();
        window.Attach(nullptr);
    }
    {
        // A settings file that is not one: said in the log at start-up.
        const std::string badPath = work + "/bad/settings.reg";
        std::filesystem::create_directories(work + "/bad");
        std::ofstream(badPath) << "[settings]\nport=ttyUSB0\n";
        DialogWindow window;
        WindowView view(window);
        CVX7K30FlashUtilityDlg dialog(view, {&platform, badPath, &manager});
        window.Attach(&dialog);
        dialog.OnInitDialog();
        window.show();
        ok &= Save(&window, out, "dialog-settings-set-aside.png");

        AboutBox about(&window);
        about.show();
        ok &= Save(&about, out, "about.png");
        about.close();

        window.close();
        window.Attach(nullptr);
    }
    manager.Stop();
    return ok ? 0 : 1;
}
