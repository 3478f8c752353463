// vxflash-gui-shots DIR: pictures of the dialog, drawn off screen, written to
// DIR as PNG files: idle, connecting, during a transfer, the question when it is to close
// during a transfer, after success, after failure (with its cause), after a
// start that failed, with the cradle connected by USB, with a settings file
// set aside, and the About box. The jobs run against the simulated cradle on
// the virtual clock.
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "sim/demo/screenshot_devices.h"
#include "transport/device_manager.h"
#include "ui/flash_utility_dlg.h"
#include "ui/qt/about_box.h"
#include "ui/qt/dialog_window.h"
#include "ui/qt/window_view.h"

namespace {

using namespace vx::ui;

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

// The dialog with an open question over it, centred as the system places
// it: off screen every window is drawn on its own.
bool SaveWithQuestion(QWidget* window, QWidget* question, const QString& dir, const char* name) {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    QPixmap shot = window->grab();
    const QPixmap box = question->grab();
    {
        QPainter p(&shot);
        const QPoint at((shot.width() - box.width()) / 2, (shot.height() - box.height()) / 2);
        p.fillRect(QRect(at, box.size()).adjusted(-1, -1, 1, 1), QColor(0x60, 0x60, 0x60));
        p.drawPixmap(at, box);
    }
    const QString path = dir + "/" + name;
    if (!shot.save(path, "PNG")) {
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
        "Draws the dialog off screen (idle, connecting, during a transfer, the question on closing\n"
        "during a transfer, after success and after failure, after a failed start, the USB status, a\n"
        "settings file set aside, the About box) into DIR as PNG files.\n"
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

    vx::sim::ScreenshotDevices devices(30000);
    vx::IPlatform& platform = devices.Platform();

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
        // At once: what the job waits for, before the device has said a word.
        ok &= Save(&window, out, "dialog-connecting.png");
        ok &= PumpUntil([&] { return devices.TransferPaused(); });
        ok &= Save(&window, out, "dialog-transfer.png");

        // Esc during the transfer: the question, answered No; the job goes on.
        bool asked = false;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QMessageBox* box = view.OpenQuestion();
            if (!box || !box->isVisible()) return;
            answer.stop();
            asked = true;
            ok &= SaveWithQuestion(&window, box, out, "dialog-stop-question.png");
            box->button(QMessageBox::No)->click();
        });
        answer.start(20);
        window.reject();  // as Esc
        ok &= asked && window.isVisible();
        devices.ReleaseTransfer();
        ok &= PumpUntil([&] { return upgrade->isEnabled() && !dialog.Upgrader().IsBusy(); });
        ok &= Save(&window, out, "dialog-success.png");

        devices.FailVerification();
        upgrade->click();
        ok &= PumpUntil([&] { return upgrade->isEnabled() && !dialog.Upgrader().IsBusy(); });
        ok &= Save(&window, out, "dialog-failure.png");

        // A start that fails: the image is not there.
        auto* path = static_cast<QLineEdit*>(window.Control(IDC_PATH));
        path->setText(QString::fromStdString(work + "/hhu_app_v2.11.bin"));
        upgrade->click();
        ok &= Save(&window, out, "dialog-start-failure.png");
        path->setText(QString::fromStdString(image));
        dialog.OnPathEnter();

        // USB chosen, and the cradle arrives.
        static_cast<QRadioButton*>(window.Control(IDC_RADIO_USB))->click();
        devices.PlugUsbCradle("/dev/hidraw2");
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
