// The main dialog's behaviour: every handler, the user's choices and their
// storage, the upgrader and its callback, the connection status and the port
// list. It reaches its window only through IDialogView, so it has no toolkit
// in it; the Qt window (ui/qt), the native Windows dialog (ui/win32) and the
// tests' fake view drive it alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/upgrade_callback.h"
#include "transport/device_manager.h"
#include "transport/msg_dispatcher.h"
#include "platform/platform.h"
#include "ui/dialog_view.h"
#include "ui/reg_settings.h"
#include "upgrade/link_kinds.h"
#include "upgrade/vx7k30_upgrade_util.h"

// 1 while the cradle is connected by USB. Set and read on the user-interface
// thread only.
extern std::atomic<int> g_nUsbConnected;
// Seconds since the transfer reached 100 percent; wraps after 65535.
extern std::atomic<uint16_t> g_nElapsedSeconds;

namespace vx::ui {
// The link that an interface radio button (IDC_RADIO_USB, IDC_RADIO_COM)
// chooses, whose label it shows; null for any other control.
const vx::LinkKindInfo* LinkOfInterfaceRadio(int id);
}  // namespace vx::ui

class CVX7K30FlashUtilityDlg : public CZRUpgradeCallback, public CMsgHandler {
public:
    struct Options {
        vx::IPlatform* platform = nullptr;          // null: the system's
        std::string settingsPath;                   // empty: the user's settings file
        CZRDeviceManager* deviceManager = nullptr;  // null: GetDeviceManager()
    };

    explicit CVX7K30FlashUtilityDlg(vx::ui::IDialogView& view);
    CVX7K30FlashUtilityDlg(vx::ui::IDialogView& view, Options options);
    ~CVX7K30FlashUtilityDlg() override;
    CVX7K30FlashUtilityDlg(const CVX7K30FlashUtilityDlg&) = delete;
    CVX7K30FlashUtilityDlg& operator=(const CVX7K30FlashUtilityDlg&) = delete;

    // The window exists with the controls of its template; read the
    // settings and bring the controls up to date. Returns true: the focus
    // goes to the first control.
    bool OnInitDialog();

    // Handlers, on the user-interface thread.
    // System-menu command; true when handled here, false for the default
    // handling (move, minimise, close...).
    bool OnSysCommand(int id);
    void OnSelchangePort();
    void OnSelchangeBaudRate();
    void OnObjectClicked(int id);
    void OnInterfaceClicked(int id);
    void OnBrowse();
    void OnUpgrade();
    void OnUpdateFirmwareApp();
    void OnUpdateFirmwareLoader();
    void OnExit();
    void OnAbout();
    void OnTimer(int id);
    // A menu command by number: Exit, Loader, APP, About.
    void OnCommand(int id);
    // Enter in the path box: the typed path becomes the image path and is
    // stored, as Upgrade would take it; nothing else happens.
    void OnPathEnter();
    // Esc or the window's close box (and File, Exit): true when the dialog
    // ends. While a job writes firmware the user is asked first (No, the
    // default, keeps the job and the dialog; Yes stops the job, logged, and
    // the dialog ends); otherwise it ends at once.
    bool OnClose();
    // A termination request: a running job is stopped, logged, and the
    // dialog begins to close without asking. The window then closes itself.
    void StopAndClose();
    // The text colour of a control, when it has its own.
    std::optional<vx::ui::ColorRef> OnCtlColor(int id) const;

    // CZRUpgradeCallback: from the worker (or, during a start, the
    // user-interface thread). Each takes effect on the user-interface thread
    // before it returns; once the dialog is closing they do nothing.
    void OnUpgradeMessage(std::string text) override;
    void OnUpgradeProgress(int percent) override;
    void OnUpgradeComplete(int result) override;
    // CMsgHandler: a device arrived or was removed.
    void HandleMsg(MsgData msg) override;

    void AppendLog(const std::string& text);
    void FillPortList(int comboId);
    // A serial port came or went: the port list as the system has it now,
    // the chosen port selected while it is listed.
    void RefreshPortList();

    // The dialog is going away: no callback touches the window from now on,
    // a worker waiting in one is released, the timer stops and device
    // messages no longer come here. Runs once; the destructor calls it too.
    void BeginClose();
    bool IsClosing() const { return m_closing.load(); }

    // State, for the window and for tests.
    CVX7K30UpgradeUtil& Upgrader() { return m_upgrader; }
    CRegSettings& Settings() { return m_settings; }
    const std::string& PortName() const { return m_strPort; }
    const std::string& BaudRateText() const { return m_strBaudRate; }
    const std::string& FirmwarePath() const { return m_strFirmwarePath; }

private:
    // Exchange between members and controls (the port and baud lists and
    // the path box): true from the controls, false to them.
    void UpdateData(bool saveAndValidate);
    // Selects the first entry that begins with `text`, ignoring case; no
    // change when none does.
    void SelectString(int comboId, const std::string& text);
    // Name of the path setting of the checked object and firmware kind;
    // nothing when either has no checked choice.
    std::optional<std::string> CurrentPathSetting();
    void LoadPathForSelection(const char* loaderName, const char* appName);
    // The path box's text becomes the image path and is stored under the
    // path setting of the current selection.
    void TakeOverPath();
    void OnFirmwareChosen(int command);
    void SetStatus(bool connected);
    // Whether the cradle is among the HID interfaces present.
    bool CradlePresent();
    // The names of the serial ports present, as the port list shows them.
    std::vector<std::string> ListedPorts();
    void RunOnUi(const std::function<void()>& fn);
    // Whether the dialog may close now; asks while a job runs (see
    // OnClose), and stops the job when the user says so.
    bool ConfirmClose();
    // The reason a start failed, as a line for the log ("" when none can be
    // told): why the image or the port could not be opened.
    std::string StartFailureCause(int iface);
    // The log text `text` was appended: a verdict ends the counter.
    void OnLogged(const std::string& text);

    // Every control that names the job (interface, object, firmware kind,
    // path, Browse, port and speed) is greyed while one runs, so that the
    // window shows what is being done; afterwards the port and speed lists
    // follow the interface again.
    void LockChoices(bool locked);
    // The job status line: what the current choices would do while no job
    // has run since they changed; during a job what it does or waits for
    // (the seconds counting); after it, how it ended.
    void ShowChoices();
    void ShowJobStatus();
    // The firmware kind and the target in words: "APP", "the handheld unit".
    std::string KindWords(int kind) const;
    std::string TargetWords(int object) const;
    // The serial port as the port list shows it, or "USB".
    std::string LinkWords(int iface) const;
    // The last job started (or tried): its choices, for its status line and
    // its advice; the port's name escaped for display. User-interface
    // thread only, as the rest of the job status.
    struct JobChoice {
        int kind = 0, object = 0, iface = 0;
        std::string port;
        int baud = 0;
    };
    // Connecting: until the first progress report; Writing: the transfer;
    // Checking: after 100 %, until the device's verdict.
    enum class Phase { Connecting, Writing, Checking, Ended };
    JobChoice m_job;
    Phase m_phase = Phase::Ended;
    int m_percent = 0;
    unsigned m_phaseSeconds = 0;  // in the phase, counted by the status timer
    std::string m_endText;        // the status line once the job has ended

    // The seconds counter that runs once the transfer is complete. Its first
    // tick joins the last line of the log; every later tick rewrites only
    // the counter text of the tick before, and only while the log is exactly
    // as that tick left it. Whatever the job logs after the counter stands
    // as it is and the counter stops there; after the job's verdict it does
    // not begin at all. User-interface thread only.
    enum class Counter { Off, Armed, Shown };
    Counter m_counter = Counter::Off;
    std::string m_counterLog;  // the log as the last tick left it

    // User-interface thread only: a job was started and has not reported
    // its end; which job that was (counted from 1); a question about
    // closing is open.
    bool m_jobRunning = false;
    uint64_t m_jobSerial = 0;
    bool m_asking = false;

    vx::ui::IDialogView& m_view;
    vx::IPlatform& m_platform;
    CZRDeviceManager& m_deviceManager;
    std::atomic<bool> m_closing{false};  // outlives m_upgrader: its worker looks at it

    CVX7K30UpgradeUtil m_upgrader;
    CRegSettings m_settings;
    std::string m_strPort;
    std::string m_strBaudRate;
    std::string m_strFirmwarePath;
};

namespace vx::ui {
// The log's width in characters, about, for the lines the dialog adds.
inline constexpr size_t kLogLineWidth = 60;
// A device's text made safe for the log: control characters other than tab,
// CR and LF, and bytes that are not UTF-8, become "\xNN".
std::string EscapeLogText(const std::string& text);
// A cause for the log, on one line: every control character (line ends and
// tabs among them, as a path may hold them), every byte that is not UTF-8
// becomes \xNN as a device's text does (vx::EscapeDeviceText); backslashes
// stay single, as the paths of Windows have them.
std::string EscapeCauseText(const std::string& text);
// `text` as lines of the log, broken at blanks so that none is longer than
// `width` bytes where the words allow (the log does not wrap); the lines
// after the first are indented by two blanks; each ends in "\r\n".
std::string WrapLogLine(const std::string& text, size_t width = kLogLineWidth);
// The About box's release line: "Release " and the number that
// `vxflash --version` gives.
std::string ReleaseText();
// The decimal number at the start of `text`: blanks skipped, an optional
// sign, digits up to the first other character; 0 without digits. Clamped
// to the range of int.
int LeadingNumber(const std::string& text);
}  // namespace vx::ui
