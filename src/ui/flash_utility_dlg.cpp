#include "ui/flash_utility_dlg.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "engine/device_text.h"
#include "platform/text_compare.h"
#include "transport/hid_discovery.h"
#include "upgrade/device_family.h"
#include "upgrade/failure_text.h"
#include "upgrade/job_advice.h"

using namespace vx::ui;

std::atomic<int> g_nUsbConnected{0};
std::atomic<uint16_t> g_nElapsedSeconds{0};

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    }
    return true;
}

// Port names longer than this are not taken into the list.
constexpr size_t kMaxPortNameLength = 255;

// The interface radio buttons and their links, in the order in which a job's
// start looks for the checked one.
struct InterfaceRadio {
    int id;
    vx::LinkKind link;
};
constexpr InterfaceRadio kInterfaceRadios[] = {{IDC_RADIO_USB, vx::LinkKind::Usb}, {IDC_RADIO_COM, vx::LinkKind::Com}};

// The speeds of the Baudrate list, slowest first, as numbers.
std::vector<int> BaudList() {
    std::vector<int> speeds;
    for (const char* rate : kBaudRates) speeds.push_back(std::atoi(rate));
    return speeds;
}

}  // namespace

namespace vx::ui {

const vx::LinkKindInfo* LinkOfInterfaceRadio(int id) {
    for (const auto& radio : kInterfaceRadios) {
        if (radio.id == id) return &vx::LinkOf(radio.link);
    }
    return nullptr;
}

std::string EscapeLogText(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n = 0;
        if ((c & 0xE0) == 0xC0 && c >= 0xC2) n = 1;
        else if ((c & 0xF0) == 0xE0) n = 2;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4) n = 3;
        bool ok = n > 0 && i + n < text.size();
        for (size_t k = 1; ok && k <= n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(text, i, n + 1);
            i += n + 1;
        } else {
            escape(c);
            ++i;
        }
    }
    return out;
}

std::string EscapeCauseText(const std::string& text) {
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t slash = text.find('\\', from);
        const size_t end = slash == std::string::npos ? text.size() : slash;
        out += vx::EscapeDeviceText(reinterpret_cast<const uint8_t*>(text.data() + from), end - from);
        if (slash == std::string::npos) return out;
        out += '\\';
        from = slash + 1;
    }
}

std::string WrapLogLine(const std::string& text, size_t width) {
    std::string out;
    size_t column = 0;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find(' ', from);
        if (end == std::string::npos) end = text.size();
        const size_t length = end - from;
        if (column > 0 && column + 1 + length > width) {
            out += "\r\n  ";
            column = 2;
        } else if (column > 0 || from > 0) {
            out += ' ';
            ++column;
        }
        out.append(text, from, length);
        column += length;
        from = end + 1;
    }
    return out + "\r\n";
}

std::string ReleaseText() {
#ifdef VX_VERSION
    return std::string("Release ") + VX_VERSION;
#else
    return "Release unknown";
#endif
}

int LeadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

}  // namespace vx::ui

CVX7K30FlashUtilityDlg::CVX7K30FlashUtilityDlg(IDialogView& view) : CVX7K30FlashUtilityDlg(view, Options{}) {}

CVX7K30FlashUtilityDlg::CVX7K30FlashUtilityDlg(IDialogView& view, Options options)
    : m_view(view),
      m_platform(options.platform ? *options.platform : vx::SystemPlatform()),
      m_deviceManager(options.deviceManager ? *options.deviceManager : GetDeviceManager()),
      m_upgrader(&m_platform),
      m_settings(kSettingsKeyPath,
                 options.settingsPath.empty() ? vx::settings::DefaultSettingsPath() : std::move(options.settingsPath)),
      m_strPort(""),
      m_strBaudRate("115200"),
      m_strFirmwarePath("") {}

CVX7K30FlashUtilityDlg::~CVX7K30FlashUtilityDlg() {
    // Then the members go in reverse order; the upgrader last stops its
    // worker, whose callbacks return at once from here on.
    BeginClose();
}

void CVX7K30FlashUtilityDlg::BeginClose() {
    if (m_closing.exchange(true)) return;
    // The job stops where it is, then a worker waiting for the window in a
    // callback is released; it comes back here, finds the dialog closing
    // and returns into a job that is over.
    m_upgrader.CancelJob();
    m_view.StopUiCalls();
    m_view.StopTimer(kElapsedTimerId);
    m_view.StopTimer(kJobStatusTimerId);
    if (m_deviceManager.Handler() == this) m_deviceManager.Stop();
}

void CVX7K30FlashUtilityDlg::RunOnUi(const std::function<void()>& fn) {
    if (m_closing.load()) return;
    m_view.RunOnUiThreadAndWait([this, &fn] {
        if (!m_closing.load()) fn();
    });
}

// --- initialisation ---------------------------------------------------------

bool CVX7K30FlashUtilityDlg::OnInitDialog() {
    // The window has its controls, the baud list its four entries; the first
    // exchange shows the constructor's values.
    UpdateData(false);
    // The system-menu item, the icon and the title font are the window's.

    // A settings file that cannot be used is said once, in the log, which
    // the next Upgrade clears.
    std::string notice = EscapeLogText(m_settings.Notice());
    for (size_t at = notice.find('\n'); at != std::string::npos; at = notice.find('\n', at + 2)) {
        notice.insert(at, 1, '\r');  // one character: inserting "\r" makes GCC 12 at -O3 warn
    }
    if (!notice.empty()) AppendLog(notice);

    const uint32_t firmware = m_settings.ReadNumber(kValFirmware);
    const int kind = (firmware >= ID_FIRMWARE_LOADER && firmware <= ID_FIRMWARE_APP) ? static_cast<int>(firmware)
                                                                                      : ID_FIRMWARE_APP;
    m_view.SetMenuCheck(kind, true);

    const uint32_t object = m_settings.ReadNumber(kValObject);
    m_view.SetCheck((object >= IDC_RADIO_HHU && object <= IDC_RADIO_CRADLE) ? static_cast<int>(object) : IDC_RADIO_HHU,
                    true);

    // Stored as the number of its radio button.
    const uint32_t iface = m_settings.ReadNumber(kValInterface);
    const bool knownInterface = iface <= INT_MAX && LinkOfInterfaceRadio(static_cast<int>(iface));
    m_view.SetCheck(knownInterface ? static_cast<int>(iface) : IDC_RADIO_USB, true);

    // The port and baud lists serve COM only. The USB status stays as it
    // is drawn with either interface: it tells whether the cradle is
    // plugged in, which is worth reading also while COM is chosen.
    if (!m_view.GetCheck(IDC_RADIO_COM) && m_view.GetCheck(IDC_RADIO_USB)) {
        m_view.Enable(IDC_PORT, false);
        m_view.Enable(IDC_BAUD, false);
    }

    if (auto name = CurrentPathSetting()) m_strFirmwarePath = m_settings.ReadString(*name);
    m_view.SetText(IDC_PATH, m_strFirmwarePath);

    m_strPort = m_settings.ReadString(kValPortName);
    m_strBaudRate = m_settings.ReadString(kValBaudRate);
    if (m_strBaudRate.empty()) m_strBaudRate = "115200";

    m_deviceManager.Start(this);

    // The same test as after a device change: is the cradle among the HID
    // interfaces? Opening it would tell "not allowed" or "held by another
    // program" apart from "not there" only at start-up, and on Linux would
    // take the node from whoever holds it.
    if (CradlePresent()) SetStatus(true);

    FillPortList(IDC_PORT);
    UpdateData(false);
    ShowChoices();
    return true;
}

// --- exchange ---------------------------------------------------------------

void CVX7K30FlashUtilityDlg::SelectString(int comboId, const std::string& text) {
    const int count = m_view.GetCount(comboId);
    for (int i = 0; i < count; ++i) {
        if (StartsWithNoCase(m_view.GetLBText(comboId, i), text)) {
            m_view.SetCurSel(comboId, i);
            return;
        }
    }
}

void CVX7K30FlashUtilityDlg::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        // A port list without a selection (the chosen port is not plugged
        // in now) keeps the port chosen: it is selected again when it
        // comes back, and no job goes to another one meanwhile.
        if (m_view.GetCurSel(IDC_PORT) >= 0) m_strPort = m_view.GetText(IDC_PORT);
        m_strBaudRate = m_view.GetText(IDC_BAUD);
        m_strFirmwarePath = m_view.GetText(IDC_PATH);
    } else {
        SelectString(IDC_PORT, m_strPort);
        SelectString(IDC_BAUD, m_strBaudRate);
        m_view.SetText(IDC_PATH, m_strFirmwarePath);
    }
}

// --- selection handlers -----------------------------------------------------

std::optional<std::string> CVX7K30FlashUtilityDlg::CurrentPathSetting() {
    bool loader;
    if (m_view.IsMenuChecked(ID_FIRMWARE_LOADER)) loader = true;
    else if (m_view.IsMenuChecked(ID_FIRMWARE_APP)) loader = false;
    else return std::nullopt;
    if (m_view.GetCheck(IDC_RADIO_HHU)) return std::string(loader ? kValHhuLoaderPath : kValHhuAppPath);
    if (m_view.GetCheck(IDC_RADIO_CRADLE)) return std::string(loader ? kValCradleLoaderPath : kValCradleAppPath);
    return std::nullopt;
}

void CVX7K30FlashUtilityDlg::OnObjectClicked(int id) {
    if (id != IDC_RADIO_HHU && id != IDC_RADIO_CRADLE) return;
    m_settings.WriteNumber(kValObject, static_cast<uint32_t>(id));
    const bool hhu = id == IDC_RADIO_HHU;
    if (m_view.IsMenuChecked(ID_FIRMWARE_LOADER)) {
        m_strFirmwarePath = m_settings.ReadString(hhu ? kValHhuLoaderPath : kValCradleLoaderPath);
    } else if (m_view.IsMenuChecked(ID_FIRMWARE_APP)) {
        m_strFirmwarePath = m_settings.ReadString(hhu ? kValHhuAppPath : kValCradleAppPath);
    }
    m_view.SetText(IDC_PATH, m_strFirmwarePath);
    ShowChoices();
}

void CVX7K30FlashUtilityDlg::OnInterfaceClicked(int id) {
    const vx::LinkKindInfo* link = LinkOfInterfaceRadio(id);
    if (!link) return;
    // The port and baud lists serve the serial link only.
    const bool serial = link->kind == vx::LinkKind::Com;
    m_view.Enable(IDC_PORT, serial);
    m_view.Enable(IDC_BAUD, serial);
    m_settings.WriteNumber(kValInterface, static_cast<uint32_t>(id));
    ShowChoices();
}

void CVX7K30FlashUtilityDlg::OnFirmwareChosen(int command) {
    const bool loader = command == ID_FIRMWARE_LOADER;
    m_view.SetMenuCheck(ID_FIRMWARE_LOADER, loader);
    m_view.SetMenuCheck(ID_FIRMWARE_APP, !loader);
    m_settings.WriteNumber(kValFirmware, static_cast<uint32_t>(command));
    if (m_view.GetCheck(IDC_RADIO_HHU)) {
        m_strFirmwarePath = m_settings.ReadString(loader ? kValHhuLoaderPath : kValHhuAppPath);
    } else if (m_view.GetCheck(IDC_RADIO_CRADLE)) {
        m_strFirmwarePath = m_settings.ReadString(loader ? kValCradleLoaderPath : kValCradleAppPath);
    }
    m_view.SetText(IDC_PATH, m_strFirmwarePath);
    ShowChoices();
}

void CVX7K30FlashUtilityDlg::OnUpdateFirmwareLoader() { OnFirmwareChosen(ID_FIRMWARE_LOADER); }

void CVX7K30FlashUtilityDlg::OnUpdateFirmwareApp() { OnFirmwareChosen(ID_FIRMWARE_APP); }

void CVX7K30FlashUtilityDlg::OnBrowse() {
    auto chosen = m_view.ShowOpenFileDialog(m_strFirmwarePath, kBrowseFilter, kBrowseDefaultExt);
    if (!chosen) return;
    m_strFirmwarePath = *chosen;
    m_view.SetText(IDC_PATH, m_strFirmwarePath);
    if (auto name = CurrentPathSetting()) m_settings.WriteString(*name, m_strFirmwarePath);
}

void CVX7K30FlashUtilityDlg::OnSelchangePort() {
    UpdateData(true);
    m_settings.WriteString(kValPortName, m_strPort);
    ShowChoices();
}

void CVX7K30FlashUtilityDlg::OnSelchangeBaudRate() {
    UpdateData(true);
    m_settings.WriteString(kValBaudRate, m_strBaudRate);
    ShowChoices();
}

void CVX7K30FlashUtilityDlg::TakeOverPath() {
    m_strFirmwarePath = m_view.GetText(IDC_PATH);
    if (auto name = CurrentPathSetting()) {
        if (m_settings.ReadString(*name) != m_strFirmwarePath) m_settings.WriteString(*name, m_strFirmwarePath);
    }
}

void CVX7K30FlashUtilityDlg::OnPathEnter() { TakeOverPath(); }

bool CVX7K30FlashUtilityDlg::OnClose() {
    if (!ConfirmClose()) return false;
    BeginClose();
    return true;
}

void CVX7K30FlashUtilityDlg::OnExit() {
    if (!ConfirmClose()) return;
    BeginClose();
    m_view.CloseDialog();
}

bool CVX7K30FlashUtilityDlg::ConfirmClose() {
    if (m_closing.load()) return true;
    // One question at a time: another request to close while it is open
    // (the close box again, a key behind it) waits for its answer.
    if (m_asking) return false;
    // The job goes on while the question is open: its texts, its progress
    // and its end reach the window from the question's own event loop.
    while (m_jobRunning) {
        const uint64_t job = m_jobSerial;
        m_asking = true;
        const bool stop = m_view.AskYesNo(kStopJobQuestion);
        m_asking = false;
        // Closed meanwhile without asking (a termination request).
        if (m_closing.load()) return true;
        if (!stop) return false;
        // Yes stops the job it was asked about, if that still runs; one
        // that ended meanwhile leaves nothing to stop. A job begun since
        // was not asked about.
        if (m_jobSerial == job) {
            if (m_jobRunning) StopAndClose();
            return true;
        }
    }
    return true;
}

void CVX7K30FlashUtilityDlg::StopAndClose() {
    if (m_closing.load()) return;
    const bool stopped = m_jobRunning;
    // The job stops where it is, with no callback after this.
    BeginClose();
    if (!stopped) return;
    m_jobRunning = false;
    m_counter = Counter::Off;
    AppendLog(kJobStoppedText);
    m_view.SetBarColor(IDC_PROGRESS, kColorRed);
}

void CVX7K30FlashUtilityDlg::OnAbout() { m_view.ShowAbout(); }

bool CVX7K30FlashUtilityDlg::OnSysCommand(int id) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        OnAbout();
        return true;
    }
    return false;
}

void CVX7K30FlashUtilityDlg::OnCommand(int id) {
    switch (id) {
        case ID_FILE_EXIT: OnExit(); break;
        case ID_FIRMWARE_LOADER: OnUpdateFirmwareLoader(); break;
        case ID_FIRMWARE_APP: OnUpdateFirmwareApp(); break;
        case ID_HELP_ABOUT: OnAbout(); break;
        default: break;
    }
}

// --- the job ------------------------------------------------------------------

void CVX7K30FlashUtilityDlg::OnUpgrade() {
    m_view.SetText(IDC_LOG, "");
    m_counter = Counter::Off;
    m_view.SetBarPos(IDC_PROGRESS, 0);
    m_view.SetBarColor(IDC_PROGRESS, kColorBlue);
    // What is flashed is the file named on screen.
    TakeOverPath();

    int kind;
    if (m_view.IsMenuChecked(ID_FIRMWARE_LOADER)) kind = kFirmwareLoader;
    else if (m_view.IsMenuChecked(ID_FIRMWARE_APP)) kind = kFirmwareApp;
    else return;
    int object = -1;
    if (m_view.GetCheck(IDC_RADIO_HHU)) object = kTargetHhu;
    else if (m_view.GetCheck(IDC_RADIO_CRADLE)) object = kTargetCradle;
    int iface = -1;
    for (const auto& radio : kInterfaceRadios) {
        if (m_view.GetCheck(radio.id)) {
            iface = vx::LinkOf(radio.link).code;
            break;
        }
    }
    if (object < 0 || iface < 0) return;

    // A start refused because the last job's worker is still ending says so
    // in its own text; the failure recorded is that job's.
    const bool busy = m_upgrader.IsBusy();
    int started;
    if (iface == kInterfaceCom) {
        started = m_upgrader.StartComUpgrade(m_strFirmwarePath, kind, object, m_strPort,
                                             LeadingNumber(m_strBaudRate), this);
    } else {
        started = m_upgrader.StartUsbUpgrade(m_strFirmwarePath, kind, object, this, "");
    }
    if (started != 0) {
        m_jobRunning = true;
        ++m_jobSerial;
        m_view.Enable(IDC_UPGRADE, false);
        LockChoices(true);
        m_job = {kind, object, iface, EscapeCauseText(m_strPort), LeadingNumber(m_strBaudRate)};
        m_phase = Phase::Connecting;
        m_percent = 0;
        m_phaseSeconds = 0;
        m_view.StartTimer(kJobStatusTimerId, kJobStatusTimerPeriodMs);
        ShowJobStatus();
        return;
    }
    // After the start's own text, why, and what to do about it.
    m_view.SetBarColor(IDC_PROGRESS, kColorRed);
    m_job = {kind, object, iface, EscapeCauseText(m_strPort), LeadingNumber(m_strBaudRate)};
    if (busy) {
        m_view.SetText(IDC_JOB_STATUS, "Not started: the last upgrade is still ending; press Upgrade again");
        return;
    }
    const std::string cause = StartFailureCause(iface);
    if (!cause.empty()) AppendLog(cause);
    vx::AdviceContext context;
    context.audience = vx::AdviceAudience::Dialog;
    context.usb = iface == kInterfaceUsb;
    context.port = LinkWords(iface);
    context.baud = m_job.baud;
    context.speeds = BaudList();
    const vx::JobStep step = m_upgrader.GetFailureCode();
    std::string advice;
    if (step == vx::JobStep::PortNotOpened) {
        advice = vx::OpenFailureAdvice(
            context.usb ? m_upgrader.UsbPort().GetLastOpenFailure() : m_upgrader.ComPort().GetLastOpenFailure(),
            context);
    } else {
        advice = vx::JobFailureAdvice(step, context);
    }
    if (!advice.empty()) AppendLog(WrapLogLine("What to do: " + EscapeCauseText(advice)));
    std::string what = EscapeCauseText(vx::PlainStepText(step, context));
    if (what.empty()) what = "the upgrade could not start";
    m_view.SetText(IDC_JOB_STATUS, "Not started: " + what);
}

std::string CVX7K30FlashUtilityDlg::StartFailureCause(int iface) {
    std::string cause;
    switch (m_upgrader.GetFailureCode()) {
        case vx::JobStep::None:
            return {};
        case vx::JobStep::ImageNotOpened: {
            const std::string why = vx::DescribeImageOpenFailure(m_upgrader.GetImageOpenFailure());
            cause = m_strFirmwarePath.empty() ? "the image appended to this program cannot be used: " + why
                                              : EscapeCauseText(m_strFirmwarePath) + ": " + why;
            break;
        }
        case vx::JobStep::PortNotOpened:
            if (iface == kInterfaceUsb) {
                const vx::OpenFailure failure = m_upgrader.UsbPort().GetLastOpenFailure();
                cause = "USB: " + (failure.kind == vx::OpenError::NotFound
                                       ? std::string("no cradle found (is it plugged in?)")
                                       : vx::DescribePortOpenFailure(failure, {}, true));
            } else if (m_strPort.empty()) {
                cause = "no serial port is chosen";
            } else {
                const std::string path = m_platform.SerialDevicePath(m_strPort);
                cause = EscapeCauseText(path) + ": " +
                        vx::DescribePortOpenFailure(m_upgrader.ComPort().GetLastOpenFailure(), path, false);
            }
            break;
        default:
            cause = EscapeCauseText(m_upgrader.GetFailureStep());
            break;
    }
    return cause + "\r\n";
}

void CVX7K30FlashUtilityDlg::OnUpgradeMessage(std::string text) {
    const std::string safe = EscapeLogText(text);
    RunOnUi([this, &safe, &text] {
        AppendLog(safe);
        OnLogged(text);
    });
}

void CVX7K30FlashUtilityDlg::OnLogged(const std::string& text) {
    // The verdict is the job's last text: no tick may join or follow it
    // (closing the port after it can take a second).
    if (text == CZRUpgradeUtil::GetUpdateSuccessText() || text == CZRUpgradeUtil::GetUpdatingAbortText()) {
        m_counter = Counter::Off;
    }
}

void CVX7K30FlashUtilityDlg::OnUpgradeProgress(int percent) {
    RunOnUi([this, percent] {
        m_view.SetBarPos(IDC_PROGRESS, percent);
        if (percent == 100) {
            g_nElapsedSeconds.store(0);
            m_counter = Counter::Armed;
            m_view.StartTimer(kElapsedTimerId, kElapsedTimerPeriodMs);
        }
        if (m_jobRunning) {
            m_percent = percent;
            const Phase phase = percent >= 100 ? Phase::Checking : Phase::Writing;
            if (phase != m_phase) m_phaseSeconds = 0;
            m_phase = phase;
            ShowJobStatus();
        }
    });
}

void CVX7K30FlashUtilityDlg::OnUpgradeComplete(int result) {
    // Why it failed, read on the worker while the record is this job's. It
    // follows the verdict on a line of its own.
    // In plain words, then what to do next.
    const vx::JobStep step = result != 1 ? m_upgrader.GetFailureCode() : vx::JobStep::None;
    const bool confirmed = m_upgrader.GetImageConfirmed();
    RunOnUi([this, result, step, confirmed] {
        vx::AdviceContext context;
        context.audience = vx::AdviceAudience::Dialog;
        context.usb = m_job.iface == kInterfaceUsb;
        context.port = LinkWords(m_job.iface);
        context.baud = m_job.baud;
        context.speeds = BaudList();
        const std::string what = EscapeCauseText(vx::PlainStepText(step, context));
        const std::string advice = EscapeCauseText(vx::JobFailureAdvice(step, context));
        if (!what.empty()) AppendLog(WrapLogLine("the job failed: " + what));
        if (!advice.empty()) AppendLog(WrapLogLine("What to do: " + advice));
        m_jobRunning = false;
        m_view.StopTimer(kElapsedTimerId);
        m_view.StopTimer(kJobStatusTimerId);
        m_counter = Counter::Off;
        m_view.SetBarColor(IDC_PROGRESS, result == 1 ? kColorGreen : kColorRed);
        m_view.Enable(IDC_UPGRADE, true);
        LockChoices(false);
        m_phase = Phase::Ended;
        if (result == 1) {
            m_endText = "Done: " + KindWords(m_job.kind) + " written into " + TargetWords(m_job.object) +
                        (confirmed ? ", which confirmed it" : "");
        } else {
            m_endText = "Failed: " + (what.empty() ? std::string("the upgrade did not end well") : what);
        }
        ShowJobStatus();
    });
}

void CVX7K30FlashUtilityDlg::AppendLog(const std::string& text) {
    std::string log = m_view.GetText(IDC_LOG);
    log += text;
    m_view.SetText(IDC_LOG, log);
    m_view.ScrollToEnd(IDC_LOG);
}

void CVX7K30FlashUtilityDlg::OnTimer(int id) {
    if (id == kPortListTimerId) {
        m_view.StopTimer(kPortListTimerId);
        RefreshPortList();
        return;
    }
    if (id == kJobStatusTimerId) {
        if (!m_jobRunning) {
            m_view.StopTimer(kJobStatusTimerId);
            return;
        }
        ++m_phaseSeconds;
        ShowJobStatus();
        return;
    }
    if (id != kElapsedTimerId) return;
    const uint16_t n = static_cast<uint16_t>(g_nElapsedSeconds.load() + 1);
    g_nElapsedSeconds.store(n);
    if (m_counter == Counter::Off) return;
    std::string log = m_view.GetText(IDC_LOG);
    if (m_counter == Counter::Shown) {
        // Only the counter's own text is rewritten. Once anything follows it
        // (a time-out, the verdict, typing), every text stays whole and the
        // counter stops where it is.
        if (log != m_counterLog) {
            m_counter = Counter::Off;
            return;
        }
        log.resize(log.size() - 5);
    } else if (log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0) {
        // The first tick joins the last line: its line end goes after the
        // counter.
        log.resize(log.size() - 2);
    }
    std::string counter = "00S\r\n";
    counter[0] = static_cast<char>('0' + (n / 10) % 10);
    counter[1] = static_cast<char>('0' + n % 10);
    log += counter;
    m_view.SetText(IDC_LOG, log);
    m_counterLog = log;
    m_counter = Counter::Shown;
}

// --- the job status line -----------------------------------------------------

void CVX7K30FlashUtilityDlg::LockChoices(bool locked) {
    for (int id : {IDC_RADIO_USB, IDC_RADIO_COM, IDC_RADIO_HHU, IDC_RADIO_CRADLE, IDC_PATH, IDC_BROWSE}) {
        m_view.Enable(id, !locked);
    }
    const bool com = m_view.GetCheck(IDC_RADIO_COM);
    m_view.Enable(IDC_PORT, !locked && com);
    m_view.Enable(IDC_BAUD, !locked && com);
    m_view.EnableMenu(ID_FIRMWARE_LOADER, !locked);
    m_view.EnableMenu(ID_FIRMWARE_APP, !locked);
}

std::string CVX7K30FlashUtilityDlg::KindWords(int kind) const {
    return kind == kFirmwareLoader ? "the Loader" : "the APP";
}

std::string CVX7K30FlashUtilityDlg::TargetWords(int object) const {
    return object == kTargetCradle ? "the cradle" : "the handheld unit";
}

std::string CVX7K30FlashUtilityDlg::LinkWords(int iface) const {
    return iface == kInterfaceUsb ? std::string("USB") : m_job.port;
}

void CVX7K30FlashUtilityDlg::ShowChoices() {
    if (m_jobRunning) return;
    int kind;
    if (m_view.IsMenuChecked(ID_FIRMWARE_LOADER)) kind = kFirmwareLoader;
    else if (m_view.IsMenuChecked(ID_FIRMWARE_APP)) kind = kFirmwareApp;
    else return;
    const int object = m_view.GetCheck(IDC_RADIO_CRADLE) ? kTargetCradle : kTargetHhu;
    std::string text = "Ready: " + KindWords(kind) + " for " + TargetWords(object);
    if (m_view.GetCheck(IDC_RADIO_COM)) {
        text += m_strPort.empty() ? std::string(" over COM (no port chosen)")
                                  : " over " + EscapeCauseText(m_strPort) + " at " +
                                        EscapeCauseText(m_strBaudRate) + " baud";
    } else {
        text += " over USB";
    }
    m_view.SetText(IDC_JOB_STATUS, text);
}

void CVX7K30FlashUtilityDlg::ShowJobStatus() {
    static const char kEllipsis[] = "\xE2\x80\xA6";
    std::string text;
    switch (m_phase) {
        case Phase::Connecting:
            text = "Connecting to the cradle on " + (m_job.iface == kInterfaceUsb ? std::string("USB") : m_job.port) +
                   " " + kEllipsis + " " + std::to_string(m_phaseSeconds) + " s";
            break;
        case Phase::Writing:
            text = "Writing " + KindWords(m_job.kind) + " into " + TargetWords(m_job.object) + ": " +
                   std::to_string(m_percent) + " %";
            break;
        case Phase::Checking:
            text = "Sent; waiting for " + TargetWords(m_job.object) + " to finish " + kEllipsis + " " +
                   std::to_string(m_phaseSeconds) + " s";
            break;
        case Phase::Ended:
            text = m_endText;
            break;
    }
    m_view.SetText(IDC_JOB_STATUS, text);
}

// --- connection status and ports ----------------------------------------------

void CVX7K30FlashUtilityDlg::SetStatus(bool connected) {
    // The flag first, so the text is drawn in its colour.
    g_nUsbConnected.store(connected ? 1 : 0);
    m_view.SetText(IDC_STATUS, connected ? kUsbConnectedText : kUsbDisconnectedText);
    m_view.Redraw(IDC_STATUS);
}

void CVX7K30FlashUtilityDlg::HandleMsg(MsgData msg) {
    if (m_closing.load()) return;
    if (msg.nType == MSG_PORT_ARRIVED || msg.nType == MSG_PORT_REMOVED) {
        // A serial adapter came or went. The system may list it a moment
        // after it says so (or still list it a moment after its removal):
        // the list is made now and once more a little later.
        RefreshPortList();
        m_view.StartTimer(kPortListTimerId, kPortListRecheckMs);
        return;
    }
    if (msg.nType != MSG_DEVICE_REMOVED && msg.nType != MSG_DEVICE_ARRIVED) return;
    // Whatever came or went, the status tells whether the cradle is there:
    // a keyboard's arrival does not connect it, a mouse's removal does not
    // disconnect it.
    SetStatus(CradlePresent());
}

bool CVX7K30FlashUtilityDlg::CradlePresent() {
    // Only looked for, not opened: a running job's port is left alone.
    std::string path;
    return FindHidDevicePath(path, m_platform, vx::kVx7k30.usb) != 0;
}

std::vector<std::string> CVX7K30FlashUtilityDlg::ListedPorts() {
    std::vector<std::string> names;
    for (const auto& port : m_platform.EnumerateSerialPorts()) {
        if (port.name.empty() || port.name.size() > kMaxPortNameLength) continue;
        names.push_back(EscapeLogText(port.name));
    }
    return names;
}

void CVX7K30FlashUtilityDlg::FillPortList(int comboId) {
    m_view.ResetContent(comboId);
    for (const auto& name : ListedPorts()) m_view.AddString(comboId, name);
    if (m_strPort.empty() && m_view.GetCount(comboId) > 0) m_strPort = m_view.GetLBText(comboId, 0);
}

void CVX7K30FlashUtilityDlg::RefreshPortList() {
    const std::vector<std::string> names = ListedPorts();
    bool same = static_cast<int>(names.size()) == m_view.GetCount(IDC_PORT);
    for (size_t i = 0; same && i < names.size(); ++i)
        same = m_view.GetLBText(IDC_PORT, static_cast<int>(i)) == names[i];
    // An unchanged list is left alone (a list the user has opened stays
    // open).
    if (!same) {
        m_view.ResetContent(IDC_PORT);
        for (const auto& name : names) m_view.AddString(IDC_PORT, name);
    }
    // Without a port chosen, the first one listed, as at start-up (not
    // stored).
    if (m_strPort.empty() && !names.empty()) m_strPort = names.front();
    // The port chosen stays selected while it is listed. While it is not,
    // nothing is selected, and its name stays the one a job is started on:
    // never another port in its place (ttyUSB10 for a ttyUSB1 that went).
    // A running job keeps the port it was started on either way.
    int selected = -1;
    for (size_t i = 0; i < names.size(); ++i) {
        if (vx::EqualNoCase(names[i], m_strPort)) {
            selected = static_cast<int>(i);
            break;
        }
    }
    m_view.SetCurSel(IDC_PORT, selected);
}

std::optional<ColorRef> CVX7K30FlashUtilityDlg::OnCtlColor(int id) const {
    if (id == IDC_TITLE) return kColorRed;
    if (id == IDC_STATUS) return g_nUsbConnected.load() == 1 ? kColorBlue : kColorBlack;
    return std::nullopt;
}
