#include "ui/win32/dialog_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <uxtheme.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::ui::win {

namespace {

// Calls queued for the user-interface thread, and the window whose message
// loop runs them.
constexpr UINT kRunQueuedCalls = WM_APP + 1;
std::mutex g_queueMutex;
std::deque<std::function<void()>> g_queue;
HWND g_queueWindow = nullptr;

void SetQueueWindow(HWND window) {
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(g_queueMutex);
    g_queueWindow = window;
    if (!window) dropped.swap(g_queue);  // run nowhere; destroyed outside the lock below
}

void RunQueuedCalls() {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        ready.swap(g_queue);
    }
    for (auto& fn : ready) fn();
}

bool IsCombo(int id) { return id == IDC_PORT || id == IDC_BAUD; }

// The log shows the job's texts, which are UTF-8 (a device's text included,
// escaped by characters), and so goes through the wide-character calls.
// Every other control keeps the single-byte calls of the system's code page:
// paths typed by the user and port names are what those calls give.
bool ShowsJobTexts(int id) { return id == IDC_LOG || id == IDC_JOB_STATUS; }

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string ToUtf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// "Name|pattern|Name|pattern|" as the open-file dialog wants it: pairs of
// zero-terminated texts, ended by one more zero.
std::string FilterForDialog(const std::string& filter) {
    std::string out = filter;
    for (char& c : out) {
        if (c == '|') c = '\0';
    }
    out.push_back('\0');
    return out;
}

}  // namespace

DialogWindow::DialogWindow() : m_gate(&DialogWindow::PostToUiThread, std::this_thread::get_id()) {}

DialogWindow::~DialogWindow() {
    m_gate.Stop();
    if (m_titleFont) DeleteObject(m_titleFont);
}

void DialogWindow::PostToUiThread(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (!g_queueWindow) return;
    g_queue.push_back(std::move(fn));
    PostMessageA(g_queueWindow, kRunQueuedCalls, 0, 0);
}

void DialogWindow::Run(CVX7K30FlashUtilityDlg& dialog) {
    m_dialog = &dialog;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    m_hIcon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    // Of the wide kind, so that its controls keep wide text: the log shows
    // every character of the job's texts, not only the code page's.
    DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, &DialogWindow::DialogProc,
                    reinterpret_cast<LPARAM>(this));
    SetQueueWindow(nullptr);
    m_dialog = nullptr;
}

INT_PTR CALLBACK DialogWindow::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<DialogWindow*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        self->m_window = window;
        return self->Handle(message, wParam, lParam);
    }
    auto* self = reinterpret_cast<DialogWindow*>(GetWindowLongPtrA(window, DWLP_USER));
    return self ? self->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR DialogWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: OnInit(); return TRUE;  // focus to the first tab stop, the log
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
            return TRUE;
        case WM_SYSCOMMAND:
            if (m_dialog && m_dialog->OnSysCommand(static_cast<int>(wParam & 0xFFFF))) {
                SetWindowLongPtrA(m_window, DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;  // move, minimise, close...: the system's handling
        case WM_CLOSE: Close(); return TRUE;
        case WM_TIMER:
            if (m_dialog) m_dialog->OnTimer(static_cast<int>(wParam));
            return TRUE;
        case WM_PAINT: Paint(); return TRUE;
        case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(m_hIcon);
        case WM_CTLCOLORSTATIC:
            return ControlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
        case kRunQueuedCalls: RunQueuedCalls(); return TRUE;
        default: return FALSE;
    }
}

void DialogWindow::FitTitle() {
    // In that font the title is a few pixels wider than its control, and a
    // static text wraps: the version would be cut off below. The control is
    // widened to the text, never past the client area.
    HWND title = Item(IDC_TITLE);
    if (!title || !m_titleFont) return;
    wchar_t text[128] = {};
    const int length = GetWindowTextW(title, text, 127);
    SIZE size{};
    HDC dc = GetDC(title);
    if (!dc) return;
    HGDIOBJ previous = SelectObject(dc, m_titleFont);
    const bool measured = GetTextExtentPoint32W(dc, text, length, &size) != 0;
    SelectObject(dc, previous);
    ReleaseDC(title, dc);
    RECT rect{}, client{};
    GetWindowRect(title, &rect);
    MapWindowPoints(HWND_DESKTOP, m_window, reinterpret_cast<POINT*>(&rect), 2);
    GetClientRect(m_window, &client);
    const LONG width = rect.right - rect.left;
    if (!measured || size.cx <= width) return;
    const LONG wanted = std::min<LONG>(size.cx + 2, client.right - rect.left);
    if (wanted > width) {
        SetWindowPos(title, nullptr, 0, 0, wanted, rect.bottom - rect.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void DialogWindow::OnInit() {
    SetQueueWindow(m_window);
    // The baud rates of the template's list.
    for (const char* rate : kBaudRates) AddString(IDC_BAUD, rate);
    // The log holds whatever a job writes.
    SendMessageA(Item(IDC_LOG), EM_SETLIMITTEXT, 0, 0);
    // The bar shows the colours it is given, also where visual styles would
    // draw it in the theme's own.
    SetWindowTheme(Item(IDC_PROGRESS), L" ", L" ");
    SendMessageA(Item(IDC_PROGRESS), PBM_SETRANGE, 0, MAKELPARAM(0, 100));

    // The system menu's About item (a wide text: the item is not in the
    // machine's single-byte code page).
    if (HMENU system = GetSystemMenu(m_window, FALSE)) {
        wchar_t text[256] = {};
        if (LoadStringW(GetModuleHandleA(nullptr), IDS_ABOUTBOX, text, 255) > 0) {
            AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(system, MF_STRING, IDM_ABOUTBOX, text);
        }
    }
    SendMessageA(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    // The title: Arial, cell height 30, normal weight; drawn red.
    m_titleFont = CreateFontA(30, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
    SendMessageA(Item(IDC_TITLE), WM_SETFONT, reinterpret_cast<WPARAM>(m_titleFont), TRUE);
    FitTitle();

    if (m_dialog) m_dialog->OnInitDialog();
}

void DialogWindow::OnCommand(int id, int code, HWND control) {
    if (!m_dialog) return;
    // Enter and Esc: the dialog manager sends IDOK and IDCANCEL with the
    // template's button of that number, and this template has none.
    if (id == IDOK) {
        // Enter in the path box takes the typed path over. Elsewhere it does
        // nothing: ending the dialog during a firmware write stops the job
        // and leaves the device half-written, and Enter is pressed too
        // easily for that.
        if (GetFocus() == Item(IDC_PATH)) m_dialog->OnPathEnter();
        return;
    }
    if (id == IDCANCEL) {
        Close();  // asks first while a job runs
        return;
    }
    if (!control) {  // a menu command (or its accelerator)
        if (id >= ID_FILE_EXIT && id <= ID_HELP_ABOUT) m_dialog->OnCommand(id);
        return;
    }
    switch (id) {
        case IDC_RADIO_USB:
        case IDC_RADIO_COM:
            if (code == BN_CLICKED) m_dialog->OnInterfaceClicked(id);
            break;
        case IDC_RADIO_HHU:
        case IDC_RADIO_CRADLE:
            if (code == BN_CLICKED) m_dialog->OnObjectClicked(id);
            break;
        case IDC_BROWSE:
            if (code == BN_CLICKED) m_dialog->OnBrowse();
            break;
        case IDC_UPGRADE:
            if (code == BN_CLICKED) m_dialog->OnUpgrade();
            break;
        case IDC_PORT:
            if (code == CBN_SELCHANGE) m_dialog->OnSelchangePort();
            break;
        case IDC_BAUD:
            if (code == CBN_SELCHANGE) m_dialog->OnSelchangeBaudRate();
            break;
        default: break;
    }
}

void DialogWindow::Paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_window, &ps);
    if (IsIconic(m_window)) {
        SendMessageA(m_window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        const int cx = GetSystemMetrics(SM_CXICON);
        const int cy = GetSystemMetrics(SM_CYICON);
        RECT rect;
        GetClientRect(m_window, &rect);
        DrawIcon(dc, (rect.right - rect.left - cx + 1) / 2, (rect.bottom - rect.top - cy + 1) / 2, m_hIcon);
    } else {
        // The logo, 186 x 45 pixels of it at 7, 2, unscaled; white shows the
        // dialog's background.
        HBITMAP logo = LoadBitmapW(GetModuleHandleA(nullptr), MAKEINTRESOURCEW(IDB_LOGO));
        HDC memory = CreateCompatibleDC(dc);
        if (logo && memory) {
            HGDIOBJ previous = SelectObject(memory, logo);
            TransparentBlt(dc, 7, 2, 186, 45, memory, 0, 0, 186, 45, RGB(255, 255, 255));
            SelectObject(memory, previous);
        }
        if (memory) DeleteDC(memory);
        if (logo) DeleteObject(logo);
    }
    EndPaint(m_window, &ps);
}

INT_PTR DialogWindow::ControlColor(HDC dc, HWND control) {
    const auto color = m_dialog ? m_dialog->OnCtlColor(GetDlgCtrlID(control)) : std::nullopt;
    // The dialog's own background and brush, as the system would give them.
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    if (color) SetTextColor(dc, *color);
    return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
}

void DialogWindow::Close() {
    if (m_closing) return;
    // While a job runs the behaviour asks first; the dialog stays when the
    // user keeps the job.
    if (m_dialog && !m_dialog->OnClose()) return;
    m_closing = true;
    KillTimer(m_window, kElapsedTimerId);
    KillTimer(m_window, kPortListTimerId);
    EndDialog(m_window, IDCANCEL);
}

// --- IDialogView ---------------------------------------------------------------------

std::string DialogWindow::GetText(int id) {
    if (IsCombo(id)) {
        const int sel = GetCurSel(id);
        return sel < 0 ? std::string() : GetLBText(id, sel);
    }
    HWND item = Item(id);
    if (ShowsJobTexts(id)) {
        const int length = GetWindowTextLengthW(item);
        if (length <= 0) return {};
        std::vector<wchar_t> text(static_cast<size_t>(length) + 1);
        return ToUtf8(text.data(), GetWindowTextW(item, text.data(), length + 1));
    }
    const int length = GetWindowTextLengthA(item);
    if (length <= 0) return {};
    std::vector<char> text(static_cast<size_t>(length) + 1);
    const int got = GetWindowTextA(item, text.data(), length + 1);
    return std::string(text.data(), static_cast<size_t>(got > 0 ? got : 0));
}

void DialogWindow::SetText(int id, const std::string& text) {
    if (ShowsJobTexts(id)) {
        SetWindowTextW(Item(id), FromUtf8(text).c_str());
    } else {
        SetWindowTextA(Item(id), text.c_str());
    }
}

bool DialogWindow::GetCheck(int id) { return IsDlgButtonChecked(m_window, id) == BST_CHECKED; }

void DialogWindow::SetCheck(int id, bool checked) { CheckDlgButton(m_window, id, checked ? BST_CHECKED : BST_UNCHECKED); }

void DialogWindow::Enable(int id, bool enabled) { EnableWindow(Item(id), enabled ? TRUE : FALSE); }

bool DialogWindow::IsEnabled(int id) { return IsWindowEnabled(Item(id)) != 0; }

void DialogWindow::ResetContent(int id) { SendMessageA(Item(id), CB_RESETCONTENT, 0, 0); }

void DialogWindow::AddString(int id, const std::string& text) {
    SendMessageA(Item(id), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

int DialogWindow::GetCount(int id) {
    const LRESULT n = SendMessageA(Item(id), CB_GETCOUNT, 0, 0);
    return n < 0 ? 0 : static_cast<int>(n);
}

std::string DialogWindow::GetLBText(int id, int index) {
    const LRESULT length = SendMessageA(Item(id), CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length <= 0) return {};
    std::vector<char> text(static_cast<size_t>(length) + 1);
    const LRESULT got = SendMessageA(Item(id), CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    return got <= 0 ? std::string() : std::string(text.data(), static_cast<size_t>(got));
}

int DialogWindow::GetCurSel(int id) {
    const LRESULT sel = SendMessageA(Item(id), CB_GETCURSEL, 0, 0);
    return sel == CB_ERR ? -1 : static_cast<int>(sel);
}

void DialogWindow::SetCurSel(int id, int index) { SendMessageA(Item(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

void DialogWindow::SetBarPos(int id, int pos) { SendMessageA(Item(id), PBM_SETPOS, static_cast<WPARAM>(pos), 0); }

int DialogWindow::GetBarPos(int id) { return static_cast<int>(SendMessageA(Item(id), PBM_GETPOS, 0, 0)); }

void DialogWindow::SetBarColor(int id, ColorRef color) {
    m_barColor = color;  // kColorDefault is the system's CLR_DEFAULT
    SendMessageA(Item(id), PBM_SETBARCOLOR, 0, static_cast<LPARAM>(color));
    // A failure shows also where no block is drawn (a job that failed
    // before its transfer leaves the bar at 0): pale red behind the blocks.
    SendMessageA(Item(id), PBM_SETBKCOLOR, 0,
                 static_cast<LPARAM>(color == kColorRed ? RGB(0xFF, 0xE0, 0xE0) : CLR_DEFAULT));
}

ColorRef DialogWindow::GetBarColor(int) { return m_barColor; }

void DialogWindow::ScrollToEnd(int id) {
    HWND item = Item(id);
    const LRESULT lines = SendMessageA(item, EM_GETLINECOUNT, 0, 0);
    SendMessageA(item, EM_LINESCROLL, 0, lines);
}

void DialogWindow::Redraw(int id) { InvalidateRect(Item(id), nullptr, TRUE); }

void DialogWindow::SetMenuCheck(int command, bool checked) {
    CheckMenuItem(GetMenu(m_window), static_cast<UINT>(command), MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
}

bool DialogWindow::IsMenuChecked(int command) {
    // Checked only with no other state flag set; greyed while a job runs is
    // the dialog's own doing and does not count.
    const UINT state = GetMenuState(GetMenu(m_window), static_cast<UINT>(command), MF_BYCOMMAND);
    return state != static_cast<UINT>(-1) && (state & ~static_cast<UINT>(MF_GRAYED | MF_DISABLED)) == MF_CHECKED;
}

void DialogWindow::EnableMenu(int command, bool enabled) {
    EnableMenuItem(GetMenu(m_window), static_cast<UINT>(command), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

bool DialogWindow::IsMenuEnabled(int command) {
    const UINT state = GetMenuState(GetMenu(m_window), static_cast<UINT>(command), MF_BYCOMMAND);
    return state != static_cast<UINT>(-1) && (state & (MF_GRAYED | MF_DISABLED)) == 0;
}

void DialogWindow::StartTimer(int id, int periodMs) {
    SetTimer(m_window, static_cast<UINT_PTR>(id), static_cast<UINT>(periodMs), nullptr);  // a running one restarts
}

void DialogWindow::StopTimer(int id) { KillTimer(m_window, static_cast<UINT_PTR>(id)); }

std::optional<std::string> DialogWindow::ShowOpenFileDialog(const std::string& initialPath, const std::string& filter,
                                                            const std::string& defaultExt) {
    std::vector<char> file(32768, '\0');
    initialPath.copy(file.data(), std::min(initialPath.size(), file.size() - 1));
    const std::string filters = FilterForDialog(filter);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = filters.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = defaultExt.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    if (!GetOpenFileNameA(&ofn)) return std::nullopt;
    return std::string(file.data());
}

void DialogWindow::ShowAbout() {
    DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_ABOUTBOX), m_window,
                    [](HWND box, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
                        if (message == WM_INITDIALOG) {
                            SetDlgItemTextA(box, IDC_ABOUT_RELEASE, ReleaseText().c_str());
                            return TRUE;
                        }
                        if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
                            EndDialog(box, LOWORD(wParam));
                            return TRUE;
                        }
                        return FALSE;
                    },
                    0);
}

bool DialogWindow::AskYesNo(const std::string& question) {
    // Modal to the dialog, whose queued calls (the job's) and timers the
    // message box's own loop keeps running.
    const std::wstring caption = FromUtf8(kDialogCaption);
    return MessageBoxW(m_window, FromUtf8(question).c_str(), caption.c_str(),
                       MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING) == IDYES;
}

void DialogWindow::CloseDialog() { Close(); }

bool DialogWindow::RunOnUiThreadAndWait(std::function<void()> fn) { return m_gate.RunAndWait(std::move(fn)); }

void DialogWindow::StopUiCalls() { m_gate.Stop(); }

}  // namespace vx::ui::win
