// The native Windows window of the main dialog: dialog template 102 from the
// program's resources, driven by the shared behaviour (CVX7K30FlashUtilityDlg)
// through IDialogView. Everything the user sees and does goes through here;
// every decision is the behaviour's.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "ui/dialog_view.h"
#include "ui/flash_utility_dlg.h"
#include "ui/ui_call_gate.h"

#include "platform/win32/windows_api.h"

namespace vx::ui::win {

// Resource numbers.
enum : int {
    IDD_ABOUTBOX = 100,
    IDS_ABOUTBOX = 101,
    IDD_MAIN = 102,
    IDB_LOGO = 129,
    IDR_MAINFRAME = 131,
    IDR_MENU = 132,
};

class DialogWindow final : public IDialogView {
public:
    DialogWindow();
    ~DialogWindow() override;
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    // Runs the dialog modally with `dialog` as its behaviour; returns when
    // it has closed.
    void Run(CVX7K30FlashUtilityDlg& dialog);

    // From any thread: queues `fn` to run on the user-interface thread
    // (dropped when the dialog has gone).
    static void PostToUiThread(std::function<void()> fn);

    // IDialogView.
    std::string GetText(int id) override;
    void SetText(int id, const std::string& text) override;
    bool GetCheck(int id) override;
    void SetCheck(int id, bool checked) override;
    void Enable(int id, bool enabled) override;
    bool IsEnabled(int id) override;
    void ResetContent(int id) override;
    void AddString(int id, const std::string& text) override;
    int GetCount(int id) override;
    std::string GetLBText(int id, int index) override;
    int GetCurSel(int id) override;
    void SetCurSel(int id, int index) override;
    void SetBarPos(int id, int pos) override;
    int GetBarPos(int id) override;
    void SetBarColor(int id, ColorRef color) override;
    ColorRef GetBarColor(int id) override;
    void ScrollToEnd(int id) override;
    void Redraw(int id) override;
    void SetMenuCheck(int command, bool checked) override;
    bool IsMenuChecked(int command) override;
    void EnableMenu(int command, bool enabled) override;
    bool IsMenuEnabled(int command) override;
    void StartTimer(int id, int periodMs) override;
    void StopTimer(int id) override;
    std::optional<std::string> ShowOpenFileDialog(const std::string& initialPath, const std::string& filter,
                                                  const std::string& defaultExt) override;
    void ShowAbout() override;
    bool AskYesNo(const std::string& question) override;
    void CloseDialog() override;
    bool RunOnUiThreadAndWait(std::function<void()> fn) override;
    void StopUiCalls() override;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInit();
    void OnCommand(int id, int code, HWND control);
    void Paint();
    INT_PTR ControlColor(HDC dc, HWND control);
    void Close();
    HWND Item(int id) const { return GetDlgItem(m_window, id); }
    void FitTitle();

    HWND m_window = nullptr;
    CVX7K30FlashUtilityDlg* m_dialog = nullptr;
    HICON m_hIcon = nullptr;
    HFONT m_titleFont = nullptr;
    ColorRef m_barColor = kColorDefault;
    bool m_closing = false;
    UiCallGate m_gate;
};

}  // namespace vx::ui::win
