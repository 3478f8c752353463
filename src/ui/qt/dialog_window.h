// The main dialog's window in Qt 6 Widgets: the controls of the template at
// their dialog-unit positions, the menu, the logo and the title. What the
// user does there (clicks, menu commands, Enter, Esc, the close box) and the
// timers' ticks go to the behaviour (CVX7K30FlashUtilityDlg); the behaviour
// works the controls through the view on this window (window_view.h).
#pragma once

#include <QDialog>
#include <functional>
#include <map>

#include "ui/dialog_ids.h"
#include "ui/qt/dialog_units.h"

class CVX7K30FlashUtilityDlg;
class QAction;
class QComboBox;
class QMenuBar;
class QPlainTextEdit;
class QTimer;

namespace vx::ui {

class DialogWindow final : public QDialog {
public:
    // Needs the QApplication; runs on its thread.
    explicit DialogWindow(QWidget* parent = nullptr);
    ~DialogWindow() override;

    // The behaviour that handles this window's events. Set before the
    // dialog's OnInitDialog; the dialog must outlive the window's events
    // (it detaches itself by closing).
    void Attach(CVX7K30FlashUtilityDlg* dialog);

    // A control by number, a menu command by number.
    QWidget* Control(int id) const;
    QAction* MenuAction(int command) const;
    // A drop-down list by number; null for any other control.
    QComboBox* Combo(int id) const;
    QPlainTextEdit* Log() const { return m_log; }
    const DialogUnits& Units() const { return m_units; }
    // The top-left corner of the client area (below the menu bar).
    QWidget* Client() const { return m_client; }

    // Draws the control's text in the colour the behaviour gives it, if it
    // gives one.
    void ApplyTextColor(int id);
    // Draws the progress bar in `color` (kColorDefault: the system's).
    void PaintBar(ColorRef color);
    // A repeating timer whose ticks reach the behaviour's OnTimer; starting
    // a running one starts it anew.
    void StartTimer(int id, int periodMs);
    void StopTimer(int id);

    // A call posted into the Qt event loop, from any thread.
    static void PostToUiThread(std::function<void()> fn);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void done(int result) override;

private:
    void Build();

    DialogUnits m_units;
    CVX7K30FlashUtilityDlg* m_dialog = nullptr;
    QMenuBar* m_menuBar = nullptr;
    QWidget* m_client = nullptr;
    QPlainTextEdit* m_log = nullptr;
    std::map<int, QWidget*> m_controls;
    std::map<int, QAction*> m_actions;
    std::map<int, QTimer*> m_timers;
};

}  // namespace vx::ui
