// The native dialog's window with the system's own controls: the log shows
// the job's texts, which are UTF-8, in every character.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "sim/cradle_model.h"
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

// While a job runs the Firmware items are greyed: a greyed item that is
// checked still reads as checked (the kind is read from the check marks),
// and the job status line shows its texts in every character.
TEST(Win32DialogWindow, GreyedFirmwareItemsKeepTheirCheckMark) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    const std::string store = kTestRoot + "\\menu";
    RegDeleteTreeA(HKEY_CURRENT_USER, store.c_str());
    vx::virt::VirtualPlatform platform;
    CZRDeviceManager manager;
    manager.SetPlatform(&platform);
    manager.SetPoster(&win::DialogWindow::PostToUiThread);
    bool found = false, checked = false, greyed = false, enabledAgain = false, loaderChecked = true;
    std::wstring status;
    {
        win::DialogWindow window;
        CVX7K30FlashUtilityDlg dialog(window, {&platform, store, &manager});
        std::thread worker([&] {
            HWND box = vxtest::FindDialog(kDialogCaption, 30000);
            if (!box) return;
            found = true;
            window.RunOnUiThreadAndWait([&] {
                window.SetMenuCheck(ID_FIRMWARE_APP, true);
                window.EnableMenu(ID_FIRMWARE_APP, false);
                window.EnableMenu(ID_FIRMWARE_LOADER, false);
                checked = window.IsMenuChecked(ID_FIRMWARE_APP);
                loaderChecked = window.IsMenuChecked(ID_FIRMWARE_LOADER);
                greyed = !window.IsMenuEnabled(ID_FIRMWARE_APP);
                window.EnableMenu(ID_FIRMWARE_APP, true);
                enabledAgain = window.IsMenuEnabled(ID_FIRMWARE_APP) && window.IsMenuChecked(ID_FIRMWARE_APP);
                window.SetText(IDC_JOB_STATUS, "Connecting to the cradle on COM5 \xE2\x80\xA6 3 s");
            });
            wchar_t buffer[256] = {};
            GetWindowTextW(GetDlgItem(box, IDC_JOB_STATUS), buffer, 255);
            status = buffer;
            PostMessageA(box, WM_CLOSE, 0, 0);
        });
        window.Run(dialog);
        worker.join();
    }
    manager.Stop();
    RegDeleteTreeA(HKEY_CURRENT_USER, kTestRoot.c_str());
    ASSERT_TRUE(found);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(loaderChecked);
    EXPECT_TRUE(greyed);
    EXPECT_TRUE(enabledAgain);
    EXPECT_EQ(status, L"Connecting to the cradle on COM5 \u2026 3 s");
}

// A message box of the dialog's thread, owned by the dialog; null when none
// is up within `timeoutMs`.
HWND FindQuestion(HWND dialog, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        struct Search {
            HWND owner, found;
        } search{dialog, nullptr};
        EnumThreadWindows(
            GetWindowThreadProcessId(dialog, nullptr),
            [](HWND w, LPARAM p) -> BOOL {
                auto* s = reinterpret_cast<Search*>(p);
                char cls[16] = {};
                GetClassNameA(w, cls, sizeof cls);
                if (w != s->owner && std::string(cls) == "#32770" && GetWindow(w, GW_OWNER) == s->owner &&
                    IsWindowVisible(w)) {
                    s->found = w;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        if (GetTickCount() - start >= timeoutMs) return nullptr;
        Sleep(50);
    }
}

// The texts of a window's children, one after the other.
std::string ChildTexts(HWND window) {
    std::string all;
    EnumChildWindows(
        window,
        [](HWND w, LPARAM p) -> BOOL {
            char text[512] = {};
            GetWindowTextA(w, text, sizeof text);
            *reinterpret_cast<std::string*>(p) += std::string(text) + "|";
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    return all;
}

bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(20);
    }
    return true;
}

// Esc and the close box during a firmware write ask first, in a warning
// message box whose default button is No. No keeps the job and the dialog;
// Yes stops the job (its worker, blocked on a device that does not answer,
// stops at once) and the dialog closes.
TEST(Win32DialogWindow, EscDuringAJobAsksFirst) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    const std::string store = kTestRoot + "\\question";
    RegDeleteTreeA(HKEY_CURRENT_USER, store.c_str());
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string image = std::string(temp) + "vx-question-app.bin";
    {
        FILE* f = std::fopen(image.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 20000; ++i) std::fputc((i * 7) & 0xFF, f);
        std::fclose(f);
        CRegSettings settings(kSettingsKeyPath, store);
        settings.WriteNumber(kValInterface, IDC_RADIO_COM);
        settings.WriteString(kValPortName, "ttyVX0");
        settings.WriteString(kValHhuAppPath, image);
    }
    vx::virt::VirtualPlatform platform;
    auto cradle = std::make_shared<vx::sim::CradleModel>();
    platform.AddDevice("/dev/ttyVX0", cradle);
    platform.SetStalled(true);  // the device never answers: the job waits
    CZRDeviceManager manager;
    manager.SetPlatform(&platform);
    manager.SetPoster(&win::DialogWindow::PostToUiThread);

    bool found = false, running = false, keptAfterNo = false;
    std::string texts;
    bool noIsDefault = false;
    std::atomic<bool> closed{false};
    {
        win::DialogWindow window;
        CVX7K30FlashUtilityDlg dialog(window, {&platform, store, &manager});
        std::thread driver([&] {
            HWND box = vxtest::FindDialog(kDialogCaption, 30000);
            if (!box) return;
            found = true;
            HWND upgrade = GetDlgItem(box, IDC_UPGRADE);
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDC_UPGRADE, BN_CLICKED), reinterpret_cast<LPARAM>(upgrade));
            running = WaitFor([&] { return !IsWindowEnabled(upgrade); }, 10000);
            // Esc, in the path box.
            PostMessageA(GetDlgItem(box, IDC_PATH), WM_KEYDOWN, VK_ESCAPE, 0);
            if (HWND question = FindQuestion(box, 10000)) {
                texts = ChildTexts(question);
                auto isDefault = [&](int id) {
                    return (GetWindowLongA(GetDlgItem(question, id), GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON;
                };
                noIsDefault = isDefault(IDNO) && !isDefault(IDYES);
                PostMessageA(GetDlgItem(question, IDNO), BM_CLICK, 0, 0);
                WaitFor([&] { return !IsWindow(question); }, 10000);
                keptAfterNo = IsWindow(box) && IsWindowVisible(box) && !IsWindowEnabled(upgrade) && !closed.load();
            }
            // The close box, answered Yes.
            PostMessageA(box, WM_CLOSE, 0, 0);
            if (HWND question = FindQuestion(box, 10000)) {
                PostMessageA(GetDlgItem(question, IDYES), BM_CLICK, 0, 0);
            }
            // Whatever happened, the dialog ends.
            while (!closed.load() && IsWindow(box)) {
                if (HWND question = FindQuestion(box, 0)) PostMessageA(GetDlgItem(question, IDYES), BM_CLICK, 0, 0);
                PostMessageA(box, WM_CLOSE, 0, 0);
                Sleep(200);
            }
        });
        window.Run(dialog);
        closed.store(true);
        driver.join();
        EXPECT_TRUE(dialog.IsClosing());
        // The worker was stopped where it waited.
        EXPECT_TRUE(WaitFor([&] { return !dialog.Upgrader().IsBusy(); }, 5000));
    }
    manager.Stop();
    RegDeleteTreeA(HKEY_CURRENT_USER, kTestRoot.c_str());
    std::remove(image.c_str());
    ASSERT_TRUE(found);
    EXPECT_TRUE(running);
    EXPECT_NE(texts.find("An upgrade is running."), std::string::npos) << texts;
    EXPECT_TRUE(noIsDefault);
    EXPECT_TRUE(keptAfterNo);
    EXPECT_FALSE(cradle->LastJob().complete);
}

}  // namespace
