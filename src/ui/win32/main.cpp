// vxflash-dialog: the firmware flasher's native Windows dialog.
#include "ui/win32/dialog_window.h"
// After <windows.h>, which it builds on.
#include <commctrl.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // 1. The common controls of the dialog (progress bar among them).
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    // Device changes reach the dialog through its message loop.
    GetDeviceManager().SetPoster(&vx::ui::win::DialogWindow::PostToUiThread);
    {
        // 4. The dialog, run modally.
        vx::ui::win::DialogWindow window;
        CVX7K30FlashUtilityDlg dialog(window);
        window.Run(dialog);
        // 5. The dialog goes: a running job's worker is stopped.
    }
    GetDeviceManager().Stop();
    GetDeviceManager().SetPoster(nullptr);
    return 0;
}
