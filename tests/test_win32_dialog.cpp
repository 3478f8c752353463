// The native dialog's window with the system's own controls: the log shows
// the job's texts, which are UTF-8, in every character.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sim/virtual/virtual_platform.h"
#include "transport/device_manager.h"
#include "ui/flash_utility_dlg.h"
#include "ui/win32/dialog_window.h"
#include "win32/find_dialog.h"
// After <windows.h>, which it builds on.
#include <commctrl.h>

namespace {

using namespace vx::ui;

// The dialog's settings, in a key of their own below this one.
const std::string kTestRoot = "Software\\vxflash-tests";

TEST(Win32DialogWindow, TheLogShowsTheJobsTextsInEveryCharacter) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    const std::string store = kTestRoot + "\\dialog";
    RegDeleteTreeA(HKEY_CURRENT_USER, store.c_str());
    vx::virt::VirtualPlatform platform;
    CZRDeviceManager manager;
    manager.SetPlatform(&platform);
    manager.SetPoster(&win::DialogWindow::PostToUiThread);

    // A version text with characters of no single-byte code page, as the
    // job logs it, and what a person must see of it.
    const std::string text = "Cradle Loader Version: V1.02 \xE2\x80\x94 \xCE\xB1\xCE\xB2\r\n";
    const std::wstring seen = L"Cradle Loader Version: V1.02 \u2014 \u03B1\u03B2\r\n";
    bool found = false;
    std::wstring shown;
    std::string read;
    {
        win::DialogWindow window;
        CVX7K30FlashUtilityDlg dialog(window, {&platform, store, &manager});
        std::thread worker([&] {
            HWND box = vxtest::FindDialog(kDialogCaption, 30000);
            if (!box) return;
            found = true;
            dialog.OnUpgradeMessage(text);  // as a job's worker reports it
            wchar_t buffer[256] = {};
            GetWindowTextW(GetDlgItem(box, IDC_LOG), buffer, 255);
            shown = buffer;
            window.RunOnUiThreadAndWait([&] { read = window.GetText(IDC_LOG); });
            PostMessageA(box, WM_CLOSE, 0, 0);
        });
        window.Run(dialog);
        worker.join();
    }
    manager.Stop();
    RegDeleteTreeA(HKEY_CURRENT_USER, kTestRoot.c_str());
    ASSERT_TRUE(found);
    EXPECT_EQ(shown, seen);
    EXPECT_EQ(read, text);  // what the counter and the next text build on
}

}  // namespace
