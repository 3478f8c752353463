// Drives a running vxflash-dialog from another process, for the tests:
//   vx_dialog_clicker wait SECONDS      the dialog is up
//   vx_dialog_clicker upgrade SECONDS   click Upgrade, wait for the job to end,
//                                       print the log; 0 when it reads success
//                                       and its lines end in CR LF
//   vx_dialog_clicker about SECONDS     open the About box (Help, About), wait for it
//   vx_dialog_clicker about-ok SECONDS  press OK in the About box, wait until it is gone
//   vx_dialog_clicker close SECONDS     close the dialog, wait until it is gone
//   vx_dialog_clicker status SECONDS TEXT
//                                       wait until the USB status line reads TEXT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "find_dialog.h"

namespace {

constexpr char kCaption[] = "VX Series Cordless Flash Utility";
constexpr char kAboutCaption[] = "About VX Series Cordless Flash Utility";
constexpr int kHelpAbout = 32774;
constexpr int kLog = 1002;
constexpr int kUpgrade = 1012;
constexpr int kStatus = 1013;

HWND FindDialog(DWORD timeoutMs, const char* caption = kCaption) { return vxtest::FindDialog(caption, timeoutMs); }

std::string Text(HWND control) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return {};
    std::vector<char> text(length + 1);
    DWORD_PTR got = 0;
    SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 5000,
                        &got);
    return std::string(text.data(), std::strlen(text.data()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[1], "status") == 0)) {
        std::fprintf(stderr,
                     "usage: vx_dialog_clicker wait|upgrade|about|about-ok|close SECONDS\n"
                     "       vx_dialog_clicker status SECONDS TEXT\n");
        return 2;
    }
    const std::string what = argv[1];
    const DWORD timeoutMs = static_cast<DWORD>(std::atoi(argv[2])) * 1000u;
    HWND dialog = FindDialog(what == "wait" ? timeoutMs : 5000);
    if (!dialog) {
        std::fprintf(stderr, "vx_dialog_clicker: no dialog window\n");
        return 1;
    }
    if (what == "wait") return 0;
    if (what == "about") {
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(kHelpAbout, 0), 0);
        return FindDialog(timeoutMs, kAboutCaption) ? 0 : 1;
    }
    if (what == "about-ok") {
        HWND about = FindDialog(timeoutMs, kAboutCaption);
        if (!about) return 1;
        PostMessageA(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        const DWORD start = GetTickCount();
        while (IsWindow(about)) {
            if (GetTickCount() - start >= timeoutMs) return 1;
            Sleep(100);
        }
        return 0;
    }
    if (what == "close") {
        PostMessageA(dialog, WM_CLOSE, 0, 0);
        const DWORD start = GetTickCount();
        while (IsWindow(dialog)) {
            if (GetTickCount() - start >= timeoutMs) {
                std::fprintf(stderr, "vx_dialog_clicker: the dialog did not close\n");
                return 1;
            }
            Sleep(100);
        }
        return 0;
    }
    if (what == "status") {
        HWND status = GetDlgItem(dialog, kStatus);
        if (!status) return 1;
        const DWORD start = GetTickCount();
        for (;;) {
            const std::string text = Text(status);
            if (text == argv[3]) {
                std::printf("%s\n", text.c_str());
                return 0;
            }
            if (GetTickCount() - start >= timeoutMs) {
                std::fprintf(stderr, "vx_dialog_clicker: the status line reads \"%s\", not \"%s\"\n", text.c_str(),
                             argv[3]);
                return 1;
            }
            Sleep(100);
        }
    }
    if (what != "upgrade") return 2;

    HWND upgrade = GetDlgItem(dialog, kUpgrade);
    HWND log = GetDlgItem(dialog, kLog);
    if (!upgrade || !log) return 1;
    SetForegroundWindow(dialog);
    // The click, as the button itself would get it.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(upgrade, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, &ignored);
    const DWORD start = GetTickCount();
    // The job has ended when the button is enabled again with a last line in
    // the log that ends the job.
    for (;;) {
        const std::string text = Text(log);
        const bool ended = text.find("Update success.") != std::string::npos ||
                           text.find("Error: Updating abort !") != std::string::npos ||
                           text.find("Error: Can't") != std::string::npos;
        if (ended && IsWindowEnabled(upgrade)) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
            // The log's lines end as the job's texts do, in CR LF; a line
            // ending in CR CR LF would not show on screen, so it is looked for.
            if (text.find("\r\r\n") != std::string::npos) {
                std::fprintf(stderr, "vx_dialog_clicker: the log has a line ending in CR CR LF\n");
                return 1;
            }
            return text.find("Update success.") != std::string::npos ? 0 : 1;
        }
        if (GetTickCount() - start >= timeoutMs) {
            std::fprintf(stderr, "vx_dialog_clicker: the job did not end; log so far:\n%s\n", text.c_str());
            return 1;
        }
        Sleep(200);
    }
}
