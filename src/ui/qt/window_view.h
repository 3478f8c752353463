// The view interface on the Qt window: what the behaviour asks of a control
// by number, done with the window's widgets. The log keeps the exact text
// last set, with its "\r\n" line ends, behind the lines a person sees.
#pragma once

#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <string>

#include "ui/dialog_view.h"
#include "ui/ui_call_gate.h"

namespace vx::ui {

class DialogWindow;

class WindowView final : public IDialogView {
public:
    // On the window's thread; `window` outlives the view.
    explicit WindowView(DialogWindow& window);
    ~WindowView() override;
    WindowView(const WindowView&) = delete;
    WindowView& operator=(const WindowView&) = delete;

    // How many calls from other threads wait for the window (tests).
    int WaitingUiCalls() const { return m_gate.Waiting(); }
    // The question that is open now, if one is (tests, pictures).
    QMessageBox* OpenQuestion() const { return m_question; }

    // IDialogView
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
    DialogWindow& m_window;
    std::string m_logText;  // the log exactly as set, "\r\n" line ends
    bool m_settingLog = false;
    QMetaObject::Connection m_logTyped;
    ColorRef m_barColor = kColorDefault;
    QPointer<QMessageBox> m_question;
    UiCallGate m_gate;
};

}  // namespace vx::ui
