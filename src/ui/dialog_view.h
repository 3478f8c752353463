// What the main dialog's behaviour needs of a window: its controls, reached
// by number, its menu, its timer, the file dialog, the About box and a way to
// run a call on the user-interface thread. The Qt window's view
// (ui/qt/window_view.h) and the native Windows dialog (ui/win32) implement
// it; tests use a plain fake.
//
// Every operation except RunOnUiThreadAndWait and StopUiCalls is called on
// the user-interface thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/dialog_ids.h"

namespace vx::ui {

class IDialogView {
public:
    virtual ~IDialogView() = default;

    // The text of a control. For the log box this is the exact text last
    // set, with its "\r\n" line ends, plus whatever the user typed (typed
    // line ends read as "\r\n"). For a drop-down list, the text of the
    // selected entry ("" when none is selected).
    virtual std::string GetText(int id) = 0;
    virtual void SetText(int id, const std::string& text) = 0;

    // Radio buttons.
    virtual bool GetCheck(int id) = 0;
    virtual void SetCheck(int id, bool checked) = 0;

    virtual void Enable(int id, bool enabled) = 0;
    virtual bool IsEnabled(int id) = 0;

    // Drop-down lists, in the order of their entries.
    virtual void ResetContent(int id) = 0;
    virtual void AddString(int id, const std::string& text) = 0;
    virtual int GetCount(int id) = 0;
    virtual std::string GetLBText(int id, int index) = 0;
    virtual int GetCurSel(int id) = 0;  // -1: none
    virtual void SetCurSel(int id, int index) = 0;

    // Progress bar (range 0 to 100).
    virtual void SetBarPos(int id, int pos) = 0;
    virtual int GetBarPos(int id) = 0;
    virtual void SetBarColor(int id, ColorRef color) = 0;
    virtual ColorRef GetBarColor(int id) = 0;

    // Brings the last line of a multi-line box into view.
    virtual void ScrollToEnd(int id) = 0;
    // The control's colours may have changed: ask the dialog again.
    virtual void Redraw(int id) = 0;

    // Check marks of menu commands.
    virtual void SetMenuCheck(int command, bool checked) = 0;
    virtual bool IsMenuChecked(int command) = 0;
    // Whether a menu command can be chosen; a disabled one is greyed.
    virtual void EnableMenu(int command, bool enabled) = 0;
    virtual bool IsMenuEnabled(int command) = 0;

    // A repeating timer whose ticks reach the dialog's OnTimer on the
    // user-interface thread. Starting a running timer starts it anew.
    virtual void StartTimer(int id, int periodMs) = 0;
    virtual void StopTimer(int id) = 0;

    // The open-file dialog. `filter` is "Name|pattern|Name|pattern|...|";
    // the first entry is selected. Nothing when the user cancels.
    virtual std::optional<std::string> ShowOpenFileDialog(const std::string& initialPath, const std::string& filter,
                                                          const std::string& defaultExt) = 0;
    // The About box, modal.
    virtual void ShowAbout() = 0;
    // A warning question, modal to the dialog, with the buttons Yes and No
    // under the dialog's caption; No is the default button, and Esc or
    // closing the question answers No. True for Yes. While it is open the
    // user-interface thread keeps running what other threads hand it
    // (RunOnUiThreadAndWait), and the timers keep ticking.
    virtual bool AskYesNo(const std::string& question) = 0;
    // Ends the dialog; the program ends with it.
    virtual void CloseDialog() = 0;

    // From any thread: runs `fn` on the user-interface thread and returns
    // once it has run (true). On that thread itself it runs `fn` at once.
    // Returns false without running `fn` once StopUiCalls() has been called,
    // also when the caller was already waiting then.
    virtual bool RunOnUiThreadAndWait(std::function<void()> fn) = 0;
    // From the user-interface thread: every waiting and every later
    // RunOnUiThreadAndWait gives up. Calls already handed to the event loop
    // are dropped when they come up.
    virtual void StopUiCalls() = 0;
};

}  // namespace vx::ui
