#include "flash_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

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

}  // namespace

int Run(const std::vector<std::string>& args, IPlatform& platform, Io& io) {
    CLI::App app{"vxflash: writes new firmware into the handheld unit or the cradle of a cordless scanner set."};
    app.name("vxflash");
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 after \"Update success.\", 1 when the job ran and failed, 2 for a usage error, 3 when the job "
        "could not start (image or port cannot be opened), 130 when interrupted.");

    std::string port, target = "hhu", firmware = "app", image, wordsText;
    int baud = 115200;
    double replyTimeout = CVX7K30UpgradeUtil::kDefaultReplyTimeoutMs / 1000.0;

    CLI::App* flash = app.add_subcommand("flash", "Write a firmware image into a device");
    flash->add_option("--com", port, "Serial port of the cradle (ttyUSB0, /dev/ttyS1, ...)")->required();
    flash->add_option("--baud", baud, "Line speed of the transfer")
        ->check(CLI::IsMember(kBaudRates))
        ->capture_default_str();
    flash->add_option("--target", target, "Device to write: the handheld unit or the cradle")
        ->check(CLI::IsMember({"hhu", "cradle"}))
        ->capture_default_str();
    flash->add_option("--firmware", firmware, "Kind of firmware in the image")
        ->check(CLI::IsMember({"app", "loader"}))
        ->capture_default_str();
    flash->add_option("--reply-timeout", replyTimeout, "Seconds to wait for a reply byte before giving up")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    flash->add_option("--handshake-words", wordsText,
                      "Six hexadecimal handshake words, set 1 then set 2 (default: the user's settings file, "
                      "else the built-in values)");
    flash->add_option("IMAGE", image, "Firmware image file (default: the image appended to this program)");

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

    HandshakeWords words;
    if (!wordsText.empty()) {
        if (!ParseHandshakeWords(wordsText, words)) {
            io.err("vxflash: --handshake-words needs six hexadecimal words (set 1, then set 2)\n");
            return kExitUsage;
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

    // Flashing nothing is never what was meant: refuse an empty image here.
    {
        CFirmwareFile probe(&platform);
        if (probe.Open(image) && probe.GetSize() == 0) {
            io.err("vxflash: the firmware image is empty" + (image.empty() ? std::string() : ": " + image) + "\n");
            return kExitCannotStart;
        }
    }

    ConsoleCallback callback(io);
    auto upgrader = std::make_unique<CVX7K30UpgradeUtil>(&platform);
    upgrader->SetHandshakeWords(words);
    upgrader->SetReplyTimeoutMs(static_cast<uint32_t>(replyTimeout * 1000.0 + 0.5));
    if (!upgrader->StartComUpgrade(image, kind, object, port, baud, &callback)) return kExitCannotStart;

    for (;;) {
        if (callback.WaitDone(50)) break;
        if (io.interrupted()) {
            // Stops the job where it is; no report of it comes after this.
            upgrader.reset();
            io.err("\nvxflash: interrupted; the device may need the job again\n");
            return kExitInterrupted;
        }
    }
    upgrader.reset();
    return callback.Result() == 1 ? kExitSuccess : kExitJobFailed;
}

}  // namespace vx::cli
