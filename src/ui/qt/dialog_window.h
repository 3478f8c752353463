// The main dialog's window in Qt 6 Widgets: the controls of the template at
// their dialog-unit positions, the menu, the logo and the title, and the view
// interface through which the behaviour (CVX7K30FlashUtilityDlg) works them.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <map>
#include <string>

#include "ui/dialog_view.h"
#include "ui/qt/dialog_units.h"
#include "ui/ui_call_gate.h"

class CVX7K30FlashUtilityDlg;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QTimer;

namespace vx::ui {

class DialogWindow final : public QDialog, public IDialogView {
public:
    // Needs the QApplication; runs on its thread.
    explicit DialogWindow(QWidget* parent = nullptr);
    ~DialogWindow() override;

    // The behaviour that handles this window's events. Set before the
    // dialog's OnInitDialog; the dialog must outlive the window's events
    // (it detaches itself by closing).
    void Attach(CVX7K30FlashUtilityDlg* dialog);

    // A control by number, a menu command by number (tests, screenshots).
    QWidget* Control(int id) const;
    QAction* MenuAction(int command) const;
    const DialogUnits& Units() const { return m_units; }
    // The top-left corner of the client area (below the menu bar).
    QWidget* Client() const { return m_client; }
    // How many calls from other threads wait for this window (tests).
    int WaitingUiCalls() const { return m_gate.Waiting(); }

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
    void StartTimer(int id, int periodMs) override;
    void StopTimer(int id) override;
    std::optional<std::string> ShowOpenFileDialog(const std::string& initialPath, const std::string& filter,
                                                  const std::string& defaultExt) override;
    void ShowAbout() override;
    void CloseDialog() override;
    bool RunOnUiThreadAndWait(std::function<void()> fn) override;
    void StopUiCalls() override;

    // A call posted into the Qt event loop, from any thread.
    static void PostToUiThread(std::function<void()> fn);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void done(int result) override;

private:
    void Build();
    QComboBox* Combo(int id) const;
    void ApplyTextColor(int id);

    DialogUnits m_units;
    CVX7K30FlashUtilityDlg* m_dialog = nullptr;
    QMenuBar* m_menuBar = nullptr;
    QWidget* m_client = nullptr;
    std::map<int, QWidget*> m_controls;
    std::map<int, QAction*> m_actions;
    std::map<int, QTimer*> m_timers;
    QPlainTextEdit* m_log = nullptr;
    std::string m_logText;  // the log exactly as set, "\r\n" line ends
    bool m_settingLog = false;
    ColorRef m_barColor = kColorDefault;
    UiCallGate m_gate;
};

}  // namespace vx::ui
