#include "ui/qt/flash_utility_app.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "transport/device_manager.h"
#include "ui/flash_utility_dlg.h"
#include "ui/qt/demo.h"
#include "ui/qt/dialog_window.h"
#include "ui/qt/window_view.h"

int CVX7K30FlashUtilityApp::InitInstance(int& argc, char** argv, const Options& options) {
    // 1. The toolkit and its controls.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vxflash-gui"));
    // 2, 3. Nothing of the class library's own start-up has a counterpart here.

    std::unique_ptr<vx::ui::Demo> demo;
    CVX7K30FlashUtilityDlg::Options dialogOptions;
    if (options.demo) {
        demo = std::make_unique<vx::ui::Demo>();
        std::string error;
        if (!demo->Start(error)) {
            std::fprintf(stderr, "vxflash-gui: --demo: %s\n", error.c_str());
            return 1;
        }
        dialogOptions.platform = &demo->Platform();
        dialogOptions.settingsPath = demo->SettingsPath();
        GetDeviceManager().SetPlatform(&demo->Platform());
    }
    // Device changes reach the dialog through the event loop.
    GetDeviceManager().SetPoster(&vx::ui::DialogWindow::PostToUiThread);

    // 4. The dialog, run modally.
    {
        vx::ui::DialogWindow window;
        vx::ui::WindowView view(window);
        CVX7K30FlashUtilityDlg dialog(view, dialogOptions);
        window.Attach(&dialog);
        dialog.OnInitDialog();
        // Ctrl-C or a termination request closes the dialog without asking
        // (a running job is stopped, as Yes to the close box's question
        // would), so that a job stops cleanly and the demonstration tidies
        // up.
        vx::InstallInterruptHandler();
        QTimer interrupts;
        QObject::connect(&interrupts, &QTimer::timeout, &window, [&dialog, &view] {
            if (!vx::InterruptRequested()) return;
            dialog.StopAndClose();
            view.CloseDialog();
        });
        interrupts.start(200);
        window.exec();
        window.Attach(nullptr);
        // 5. The dialog goes: a running job's worker is stopped.
    }
    GetDeviceManager().Stop();
    GetDeviceManager().SetPoster(nullptr);
    GetDeviceManager().SetPlatform(nullptr);
    return 0;
}
