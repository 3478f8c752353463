#include "flash_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine/firmware_file.h"
#include "serial/handshake_words.h"
#include "serial/vx7k30_upgrade_util.h"
#include "transport/std_event.h"

namespace vx::cli {

namespace {

const std::vector<int> kBaudRates = {9600, 19200, 38400, 57600, 115200, 230400, 460800};

// Passes the job's texts through, draws progress, and signals the end.
class ConsoleCallback final : public CZRUpgradeCallback {
public:
    // The wait for the end runs in real time, whatever clock the job runs on.
    explicit ConsoleCallback(Io& io) : m_io(io) {}

    void OnUpgradeMessage(std::string text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearProgressLine();
        m_io.out(text);
    }
    void OnUpgradeProgress(int percent) override {
        if (!m_io.progress) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        const int width = 40;
        const int filled = percent * width / 100;
        m_io.err("\r[" + std::string(static_cast<size_t>(filled), '#') +
                 std::string(static_cast<size_t>(width - filled), ' ') + "] " + std::to_string(percent) + "%");
        m_progressShown = true;
    }
    void OnUpgradeComplete(int result) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ClearProgressLine();
        }
        m_result.store(result);
        m_done.Set();
    }

    bool WaitDone(int ms) { return m_done.Wait(ms); }
    int Result() const { return m_result.load(); }

private:
    void ClearProgressLine() {
        if (!m_progressShown) return;
        m_io.err("\n");
        m_progressShown = false;
    }

    Io& m_io;
    StdEvent m_done{true, false};
    std::mutex m_mutex;
    bool m_progressShown = false;
    std::atomic<int> m_result{0};
};

// The user's own text (an argument, a path), shown back with control
// characters made visible.
std::string Visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string Quoted(const std::string& text) {
    return "'" + Visible(text) + "'";
}

// Seconds as a plain decimal number ("30", "0.5", "-1"); nothing else, so
// that "nan", "inf", "1e400" or "0x10" never become a time-out.
bool ParseSeconds(const std::string& text, double& seconds) {
    size_t digits = 0, points = 0;
    const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;  // refused by the range check
    for (char c : text.substr(sign)) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1) return false;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && !std::isnan(seconds);  // too many digits: inf, out of range
}

// The group whose members may open the serial line at `path`, as far as
// its file says; "dialout" when that cannot be told.
std::string SerialPortGroup(const std::string& path) {
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (st.st_gid == 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return {};
        std::vector<char> buf(16384);
        group entry{};
        group* found = nullptr;
        if (getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->gr_name) {
            return found->gr_name;
        }
        return {};
    }
    return "dialout";
#else
    (void)path;
    return {};
#endif
}

std::string DescribePortFailure(const std::string& path, const vx::OpenFailure& failure) {
    std::string text = vx::DescribeOpenError(failure.kind);
    if (failure.kind == vx::OpenError::PermissionDenied) {
        const std::string group = SerialPortGroup(path);
        if (!group.empty()) text += ": add yourself to group " + group;
    } else if (failure.kind == vx::OpenError::Other && failure.systemError != 0) {
        text += std::string(": ") + std::strerror(failure.systemError);
    }
    return text;
}

}  // namespace

int Run(const std::vector<std::string>& args, IPlatform& platform, Io& io) {
    CLI::App app{"vxflash: writes new firmware into the handheld unit or the cradle of a cordless scanner set."};
    app.name("vxflash");
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 after \"Update success.\", 1 when the job ran and failed, 2 for a usage error or a settings "
        "file that cannot be used, 3 when the job could not start (image or port cannot be opened), 130 when "
        "interrupted.");

    std::string port, target = "hhu", firmware = "app", image, wordsText, timeoutText;
    int baud = 115200;

    CLI::App* flash = app.add_subcommand("flash", "Write a firmware image into a device");
    flash->add_option("--com", port, "Serial port of the cradle (ttyUSB0, /dev/ttyS1, ...)")
        ->required()
        ->type_name("PORT");
    flash->add_option("--baud", baud, "Line speed of the transfer")
        ->check(CLI::IsMember(kBaudRates))
        ->capture_default_str();
    flash->add_option("--target", target, "Device to write: the handheld unit or the cradle")
        ->check(CLI::IsMember({"hhu", "cradle"}))
        ->capture_default_str();
    flash->add_option("--firmware", firmware, "Kind of firmware in the image")
        ->check(CLI::IsMember({"app", "loader"}))
        ->capture_default_str();
    CLI::Option* timeoutOption =
        flash
            ->add_option("--reply-timeout", timeoutText,
                         "Seconds to wait for a reply byte before giving up, from 0.1 to 3600 (default 30)")
            ->type_name("SECONDS");
    CLI::Option* wordsOption =
        flash
            ->add_option("--handshake-words", wordsText,
                         "Six hexadecimal handshake words, set 1 then set 2 (default: the user's settings file, "
                         "else the built-in values)")
            ->type_name("W1,...,W6");
    CLI::Option* imageOption =
        flash->add_option("IMAGE", image, "Firmware image file (default: the image appended to this program)")
            ->type_name("FILE");

    std::vector<std::string> argvTail(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    std::reverse(argvTail.begin(), argvTail.end());  // CLI11 takes them last first
    try {
        app.parse(argvTail);
    } catch (const CLI::CallForHelp&) {
        io.out(app.help());
        return kExitSuccess;
    } catch (const CLI::CallForAllHelp&) {
        io.out(app.help("", CLI::AppFormatMode::All));
        return kExitSuccess;
    } catch (const CLI::ParseError& e) {
        io.err("vxflash: " + std::string(e.what()) + "\n" + "Run 'vxflash --help' for usage.\n");
        return kExitUsage;
    }
    auto usage = [&io](const std::string& message) {
        io.err("vxflash: " + message + "\nRun 'vxflash --help' for usage.\n");
        return kExitUsage;
    };

    // Empty values come from unset variables; none of them means a default.
    if (port.empty()) return usage("--com: empty port name");
    if (imageOption->count() > 0 && image.empty()) {
        return usage("IMAGE: empty path (leave IMAGE out to send the image appended to this program)");
    }
    double replyTimeout = CVX7K30UpgradeUtil::kDefaultReplyTimeoutMs / 1000.0;
    if (timeoutOption->count() > 0) {
        if (!ParseSeconds(timeoutText, replyTimeout)) {
            return usage("--reply-timeout: not a number of seconds: " + Quoted(timeoutText));
        }
        if (!(replyTimeout >= 0.1 && replyTimeout <= 3600.0)) {
            return usage("--reply-timeout: must be from 0.1 to 3600 seconds: " + Quoted(timeoutText));
        }
    }
    HandshakeWords words;
    if (wordsOption->count() > 0) {
        if (wordsText.empty()) return usage("--handshake-words: empty (give six words, or leave the option out)");
        if (!ParseHandshakeWords(wordsText, words)) {
            return usage("--handshake-words: needs six hexadecimal words, set 1 then set 2, separated by commas: " +
                         Quoted(wordsText));
        }
    } else {
        std::string error;
        if (!LoadHandshakeWords(words, error)) {
            io.err("vxflash: " + error + "\n");
            return kExitUsage;
        }
    }

    const int kind = firmware == "loader" ? 1 : 0;
    const int object = target == "cradle" ? 1 : 0;

    // Looked at first, so that a failure to open it can say why. Flashing
    // nothing is never what was meant: an empty image is refused here.
    vx::ImageOpenFailure imageFailure;
    {
        CFirmwareFile probe(&platform);
        if (probe.Open(image) && probe.GetSize() == 0) {
            io.err(image.empty()
                       ? std::string("vxflash: no IMAGE given, and the image appended to this program is empty\n")
                       : "vxflash: " + Visible(image) + ": the firmware image is empty\n");
            return kExitCannotStart;
        }
        imageFailure = probe.GetLastOpenFailure();
    }

    ConsoleCallback callback(io);
    auto upgrader = std::make_unique<CVX7K30UpgradeUtil>(&platform);
    upgrader->SetHandshakeWords(words);
    upgrader->SetReplyTimeoutMs(static_cast<uint32_t>(std::lround(replyTimeout * 1000.0)));
    if (!upgrader->StartComUpgrade(image, kind, object, port, baud, &callback)) {
        // The upgrader has printed its fixed text; the cause goes beside it.
        const vx::OpenFailure portFailure = upgrader->ComPort().GetLastOpenFailure();
        if (imageFailure.kind != vx::ImageOpenError::None) {
            io.err(image.empty()
                       ? "vxflash: no IMAGE given, and the image appended to this program cannot be used: " +
                             vx::DescribeImageOpenFailure(imageFailure) + "\n"
                       : "vxflash: " + Visible(image) + ": " + vx::DescribeImageOpenFailure(imageFailure) + "\n");
        } else if (portFailure.kind != vx::OpenError::None) {
            const std::string path = platform.SerialDevicePath(port);
            io.err("vxflash: " + Visible(path) + ": " + DescribePortFailure(path, portFailure) + "\n");
        } else {
            io.err("vxflash: the job could not start\n");
        }
        return kExitCannotStart;
    }

    for (;;) {
        if (callback.WaitDone(50)) break;
        if (io.interrupted()) {
            // Stops the job where it is; no report of it comes after this.
            upgrader.reset();
            io.err("\nvxflash: interrupted; the device may need the job again\n");
            return kExitInterrupted;
        }
    }
    const bool success = callback.Result() == 1;
    if (!success) {
        const std::string step = upgrader->GetFailureStep();
        if (!step.empty()) io.err("vxflash: the job failed: " + step + "\n");
    }
    upgrader.reset();
    return success ? kExitSuccess : kExitJobFailed;
}

}  // namespace vx::cli
