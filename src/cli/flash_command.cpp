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
#include <sys/stat.h>
#endif

#include "bundle.h"
#include "completion.h"
#include "demo_command.h"
#include "engine/firmware_file.h"
#include "flash_jobs.h"
#include "job_view.h"
#include "list_command.h"
#include "log_file.h"
#include "upgrade/com/handshake_words.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace vx::cli {

namespace {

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

// What a device is, whatever it is called: the node it resolves to (links
// followed) by its device number, else the file by its inode, else its path
// as the platform spells it. Empty for the cradle that USB finds by itself.
std::string DeviceIdentity(const FlashDevice& device, IPlatform& platform) {
    if (device.usb && device.name.empty()) return {};
    std::string path = device.usb ? platform.StableDevicePath(device.name) : platform.SerialDevicePath(device.name);
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "node " + std::to_string(st.st_rdev);
        return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
#else
    // Port and device names ignore case there.
    std::transform(path.begin(), path.end(), path.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
#endif
    return "path " + path;
}

const char kExitStatusText[] =
    "Exit status: 0 after \"Update success.\" (every job succeeded), 1 when a job ran and failed, 2 for a usage "
    "error or a settings file that cannot be used, 3 when no job could start (the image, the port or the --log "
    "file cannot be opened, or the device did not appear within --wait), 130 when interrupted.";

// Edit distance of two short words, for "did you mean".
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The values an option takes, from its definition ("INT:{9600,19200}").
std::vector<std::string> Choices(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    const size_t open = type.find(":{");
    if (open == std::string::npos || type.back() != '}') return {};
    std::vector<std::string> out;
    std::string item;
    for (char c : type.substr(open + 2, type.size() - open - 3)) {
        if (c == ',') {
            out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    out.push_back(item);
    return out;
}

std::string JoinedWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// What is wrong with the command line before the parser sees it, in words
// that name the option or command at fault; "" when nothing is. `args` is
// the command line without the program's name.
std::string CheckCommandLine(const CLI::App& app, const std::vector<std::string>& args) {
    std::vector<const CLI::App*> commands;
    std::vector<std::string> listed;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        commands.push_back(sub);
        if (!sub->get_group().empty()) listed.push_back(sub->get_name());
    }
    size_t at = 0;
    if (at < args.size() && !args[at].empty() && args[at][0] == '-') {
        if (args[at] == "-h" || args[at] == "--help" || args[at] == "--help-all" || args[at] == "--version") return {};
        return "unknown option " + Quoted(args[at]) + " before the command; the commands are " + JoinedWords(listed);
    }
    if (at == args.size()) return "no command given; the commands are " + JoinedWords(listed);
    const CLI::App* command = nullptr;
    for (const CLI::App* sub : commands) {
        if (sub->get_name() == args[at]) command = sub;
    }
    if (!command) {
        std::string near;
        for (const auto& name : listed) {
            if (Distance(args[at], name) <= 2) near = name;
        }
        return "unknown command " + Quoted(args[at]) + (near.empty() ? "" : " (did you mean '" + near + "'?)") +
               "; the commands are " + JoinedWords(listed);
    }
    const std::string name = command->get_name();
    for (size_t i = at + 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        const bool longName = arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
        const bool shortName =
            arg.size() == 2 && arg[0] == '-' && ((arg[1] >= 'a' && arg[1] <= 'z') || (arg[1] >= 'A' && arg[1] <= 'Z'));
        if (!longName && !shortName) continue;
        const size_t equals = arg.find('=');
        const std::string option = arg.substr(0, equals);
        const CLI::Option* found = command->get_option_no_throw(option);
        if (!found) {
            for (const CLI::App* other : commands) {
                if (other != command && !other->get_group().empty() && other->get_option_no_throw(option)) {
                    return Quoted(option) + " is an option of '" + other->get_name() + "', not of '" + name +
                           "' (see 'vxflash " + name + " --help')";
                }
            }
            return "unknown option " + Quoted(option) + " for '" + name + "' (see 'vxflash " + name + " --help')";
        }
        if (found->get_items_expected_max() == 0) continue;  // a flag
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            if (value.empty()) return option + ": no value after '='";
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return option + ": needs a value";
        }
        const std::vector<std::string> choices = Choices(*found);
        if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
            return option + ": " + Quoted(value) + " is not one of " + JoinedWords(choices);
        }
    }
    return {};
}

// Whether a command line asks for JSON lines, as far as can be told before
// it is parsed: flash or demo with --json. `args` is the command line
// without the program's name.
bool AsksForJson(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "flash" && args[0] != "demo")) return false;
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--json") return true;
    }
    return false;
}

// The codes of the result when no job could be set up, for scripts.
constexpr char kStepUsage[] = "usage";
constexpr char kStepSettingsFile[] = "settings_file";
constexpr char kStepLogNotOpened[] = "log_not_opened";

// The one result of a run that ends before any device is looked at: no
// device, the cause in words and as a code.
std::string RunResult(int exitStatus, const std::string& failure, const char* step) {
    return JsonResult("", 0, exitStatus, failure, step);
}

}  // namespace

int Run(const std::vector<std::string>& args, IPlatform& platform, Io& io) {
    CLI::App app{"vxflash: writes new firmware into the handheld unit or the cradle of a cordless scanner set."};
    app.name("vxflash");
    // Options begin with "-" on every system: a Windows path such as "/images/app.bin"
    // is an image, not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("vxflash ") + VX_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  vxflash list\n"
        "  vxflash flash --com ttyUSB0 --baud 460800 app.bin\n"
        "  vxflash flash --usb --target cradle --firmware loader loader.bin\n"
        "  vxflash demo\n"
        "Run 'vxflash COMMAND --help' for the options of a command.\n\n" +
        std::string(kExitStatusText));

    std::vector<std::string> ports, devices;
    bool usb = false, quiet = false, json = false;
    std::string target = "hhu", firmware = "app", image, wordsText, timeoutText, waitText, logPath;
    int baud = 115200;

    auto addJobOptions = [&](CLI::App* cmd) {
        cmd->add_option("--target", target, "Device to write: the handheld unit or the cradle")
            ->check(CLI::IsMember({"hhu", "cradle"}))
            ->capture_default_str();
        cmd->add_option("--firmware", firmware, "Kind of firmware in the image")
            ->check(CLI::IsMember({"app", "loader"}))
            ->capture_default_str();
        cmd->add_flag("--quiet,-q", quiet, "Show only errors");
        cmd->add_flag("--json", json, "One JSON object per line on standard output instead of the texts");
        cmd->add_option("--log", logPath,
                        "Append every JSON line, with its time, to FILE (made with mode 0600 if missing), whatever "
                        "the terminal shows")
            ->type_name("FILE");
    };

    CLI::App* flash = app.add_subcommand("flash", "Write a firmware image into one or more devices");
    flash->add_option("--com", ports, "Serial port of a cradle (ttyUSB0, /dev/ttyS1, ...); repeat for several")
        ->type_name("PORT")
        ->allow_extra_args(false);
    flash->add_flag("--usb", usb, "Talk to the cradle over USB");
    flash
        ->add_option("--device", devices,
                     "With --usb: the cradle's /dev/hidrawN node or USB interface path (default: the first cradle "
                     "found); repeat for several")
        ->type_name("PATH")
        ->allow_extra_args(false);
    CLI::Option* baudOption = flash->add_option("--baud", baud, "Line speed of the transfer (--com)")
                                  ->check(CLI::IsMember(kBaudRates))
                                  ->capture_default_str();
    addJobOptions(flash);
    CLI::Option* timeoutOption =
        flash
            ->add_option("--reply-timeout", timeoutText,
                         "Seconds to wait for a reply before giving up, from 0.1 to 3600 (default 30 with --com, 60 "
                         "with --usb)")
            ->type_name("SECONDS");
    CLI::Option* wordsOption =
        flash
            ->add_option("--handshake-words", wordsText,
                         "Six hexadecimal handshake words, set 1 then set 2 (default: the user's settings file, "
                         "else the built-in values)")
            ->type_name("W1,...,W6");
    CLI::Option* waitOption =
        flash
            ->add_option("--wait", waitText,
                         "Wait up to SECONDS (0.1 to 86400) for the port or the cradle to appear before the job starts")
            ->type_name("SECONDS");
    CLI::Option* imageOption =
        flash->add_option("IMAGE", image, "Firmware image file (default: the image appended to this program)")
            ->type_name("FILE");
    flash->footer(
        "Examples:\n"
        "  vxflash flash --com ttyUSB0 app.bin\n"
        "  vxflash flash --com ttyUSB0 --com ttyUSB1 --baud 460800 --target cradle app.bin\n"
        "  vxflash flash --usb --firmware loader hhu-loader.bin\n"
        "  vxflash flash --usb --device /dev/hidraw3 --json app.bin\n"
        "Several devices are flashed at the same time; the exit status is 0 only if every job succeeded.\n\n"
        "Verified or acknowledged: the handheld unit over USB with 65-byte reports, and over a serial port when it\n"
        "takes whole blocks, checks the image it wrote and confirms it: the image is verified. The cradle's own jobs\n"
        "and the handheld unit with 34-byte reports end after the device's last acknowledgement: every block was\n"
        "acknowledged, the whole image is not confirmed. The closing line and --json's \"confirmed\" say which.\n\n"
        "A USB serial adapter with an FTDI chip (vxflash list names it) holds each reply up to its latency timer, "
        "16 ms as it comes. On Linux vxflash asks its driver for low latency (1 ms) for the job. On Windows set "
        "Latency Timer to 1 ms yourself (Device Manager, the port's Properties, Port Settings, Advanced): a job at "
        "460800 baud then runs about 3 times as fast, at 115200 about 1.6 times.\n\n" +
        std::string(kExitStatusText));

    CLI::App* list = app.add_subcommand("list", "List the serial ports and the cradles attached by USB");
    bool listJson = false;
    list->add_flag("--json", listJson, "The list as JSON");

    CLI::App* demo = app.add_subcommand(
        "demo", "Flash a generated image into the simulated cradle through the real code path, then check it");
    uint64_t demoSize = 64 * 1024;
    demo->add_flag("--usb", usb, "Over USB instead of a serial line");
    demo->add_option("--baud", baud, "Line speed of the transfer (serial line)")
        ->check(CLI::IsMember(kBaudRates))
        ->capture_default_str();
    demo->add_option("--size", demoSize, "Size of the generated image in bytes")
        ->check(CLI::Range(uint64_t{1}, uint64_t{64} << 20))
        ->capture_default_str();
    addJobOptions(demo);
    demo->footer("Examples:\n  vxflash demo\n  vxflash demo --usb --target cradle --firmware loader --size 100000");

    CLI::App* bundle = app.add_subcommand("bundle", "Write a copy of a program that carries a firmware image");
    std::string bundleImage, bundleOut, bundleProgram;
    bool force = false;
    bundle->add_option("IMAGE", bundleImage, "The firmware image to carry")->required()->type_name("FILE");
    bundle->add_option("-o,--output", bundleOut, "The file to write")->required()->type_name("FILE");
    bundle->add_option("--program", bundleProgram, "The program to copy (default: this one)")->type_name("FILE");
    bundle->add_flag("--force", force, "Replace OUTPUT if it exists");
    bundle->footer(
        "Running the copy's flash command without IMAGE flashes the image it carries.\n"
        "Examples:\n  vxflash bundle app-v2.bin -o vxflash-app-v2\n"
        "  vxflash bundle app-v2.bin -o dialog-app-v2 --program /usr/bin/vxflash-gui");

    // Not listed in --help: `vxflash completion bash|zsh|fish` prints the
    // shell's completion script, made from the definitions above.
    CLI::App* completion = app.add_subcommand("completion", "Print the completion script for a shell");
    completion->group("");
    std::string shell;
    completion->add_option("SHELL", shell, "bash, zsh or fish")->required()->check(CLI::IsMember(CompletionShells()));

    std::vector<std::string> argvTail(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    // With --json every run ends in a result on standard output, a usage
    // error's too, so that a script reading the lines always gets one; the
    // record (--log), once open, has it as well.
    bool jsonResult = AsksForJson(argvTail);
    LogFile log;
    bool logChecked = false;  // the record is open, and neither the image nor this program
    auto usage = [&io, &jsonResult, &log, &logChecked](const std::string& message) {
        io.err("vxflash: " + message + "\nRun 'vxflash --help' for usage.\n");
        const std::string result = RunResult(kExitUsage, message, kStepUsage);
        if (logChecked) log.Write(result);
        if (jsonResult) io.out(result);
        return kExitUsage;
    };
    if (const std::string wrong = CheckCommandLine(app, argvTail); !wrong.empty()) return usage(wrong);
    std::reverse(argvTail.begin(), argvTail.end());  // CLI11 takes them last first
    try {
        app.parse(argvTail);
    } catch (const CLI::CallForHelp&) {
        io.out(app.help());
        return kExitSuccess;
    } catch (const CLI::CallForAllHelp&) {
        io.out(app.help("", CLI::AppFormatMode::All));
        return kExitSuccess;
    } catch (const CLI::CallForVersion& v) {
        io.out(std::string(v.what()) + "\n");
        return kExitSuccess;
    } catch (const CLI::ParseError& e) {
        return usage(Visible(e.what()));
    }
    jsonResult = json && (flash->parsed() || demo->parsed());
    if (completion->parsed()) {
        io.out(CompletionScript(app, shell));
        return kExitSuccess;
    }
    if (quiet && json) return usage("--quiet and --json do not go together");
    const OutputMode output = json ? OutputMode::Json : quiet ? OutputMode::Quiet : OutputMode::Texts;

    if (list->parsed()) {
        io.out(listJson ? ListAsJson(platform) : ListForPeople(platform));
        return kExitSuccess;
    }
    if (bundle->parsed()) {
        // As for flash: an empty value (an unset variable) is no name.
        if (bundleImage.empty()) return usage("bundle: IMAGE: empty path");
        if (bundleOut.empty()) return usage("bundle: --output: empty path");
        if (bundle->get_option("--program")->count() > 0 && bundleProgram.empty()) {
            return usage("bundle: --program: empty path (leave it out to copy this program)");
        }
        if (bundleProgram.empty()) bundleProgram = platform.SelfExecutablePath();
        if (bundleProgram.empty()) return usage("bundle: this program's own path is unknown; name it with --program");
        std::string error;
        if (!WriteBundle({bundleProgram, bundleImage, bundleOut, force}, error)) {
            io.err("vxflash: " + Visible(error) + "\n");
            return kExitCannotStart;
        }
        if (!quiet) io.err("vxflash: wrote " + Visible(bundleOut) + "\n");
        return kExitSuccess;
    }

    // Shared by flash and demo.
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
            if (jsonResult) io.out(RunResult(kExitUsage, error, kStepSettingsFile));
            return kExitUsage;
        }
    }
    const int kind = firmware == "loader" ? kFirmwareLoader : kFirmwareApp;
    const int object = target == "cradle" ? kTargetCradle : kTargetHhu;

    // The record, opened before anything can fail, so that it holds every
    // job's result.
    if ((demo->parsed() ? demo : flash)->get_option("--log")->count() > 0) {
        if (logPath.empty()) return usage("--log: empty path");
        std::string error;
        if (!log.Open(logPath, error)) {
            if (log.RefusedLink())
                return usage("--log: " + Quoted(logPath) + " is a symbolic link: name the file itself");
            const std::string cause = "--log: " + Visible(logPath) + ": " + error;
            io.err("vxflash: " + cause + "\n");
            if (jsonResult) io.out(RunResult(kExitCannotStart, cause, kStepLogNotOpened));
            return kExitCannotStart;
        }
        // Appending to the image, or to this program with the image it
        // carries, would change what is flashed.
        const std::string self = platform.SelfExecutablePath();
        if (!demo->parsed() && (log.IsFile(image.empty() ? self : image) || log.IsFile(self))) {
            return usage("--log: " + Quoted(logPath) + " is the firmware image or this program; name another file");
        }
        logChecked = true;
    }

    // A record that could not be written to the end is said once, when
    // everything else is done; it changes neither the jobs nor the status.
    auto withRecordChecked = [&](int status) {
        const std::string error = log.IsOpen() ? log.WriteError() : std::string();
        if (!error.empty())
            io.err("vxflash: --log: " + Visible(logPath) + ": the record is incomplete: " + error + "\n");
        return status;
    };

    if (demo->parsed()) {
        DemoSettings d;
        d.usb = usb;
        d.kind = kind;
        d.object = object;
        d.baud = baud;
        d.size = demoSize;
        d.words = words;
        d.output = output;
        d.log = log.IsOpen() ? &log : nullptr;
        return withRecordChecked(RunDemo(d, io));
    }

    // Empty values come from unset variables; none of them means a default.
    std::vector<FlashDevice> targets;
    if (usb) {
        if (!ports.empty()) return usage("--usb and --com do not go together");
        if (baudOption->count() > 0) return usage("--baud applies to --com only");
        if (devices.empty()) targets.push_back({true, ""});
        for (const auto& d : devices) {
            if (d.empty()) return usage("--device: empty path");
            targets.push_back({true, d});
        }
    } else {
        if (!devices.empty()) return usage("--device needs --usb");
        if (ports.empty()) return usage("flash: name the cradle's port with --com PORT, or use --usb");
        for (const auto& p : ports) {
            if (p.empty()) return usage("--com: empty port name");
            targets.push_back({false, p, platform.IsPacedLine(platform.SerialDevicePath(p))});
        }
    }
    // The same device under two spellings ("ttyUSB0" and "/dev/ttyUSB0", a
    // link to the node) would make the second job fail as "busy".
    std::vector<std::string> identities;
    for (const auto& t : targets) identities.push_back(DeviceIdentity(t, platform));
    for (size_t i = 0; i < targets.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (targets[i].name == targets[j].name) return usage("the same device twice: " + Quoted(targets[i].name));
            if (!identities[i].empty() && identities[i] == identities[j]) {
                return usage(Quoted(targets[j].name) + " and " + Quoted(targets[i].name) + " are the same " +
                             (targets[i].usb ? "device" : "port"));
            }
        }
    }
    if (imageOption->count() > 0 && image.empty()) {
        return usage("IMAGE: empty path (leave IMAGE out to send the image appended to this program)");
    }
    double replyTimeout = 0;  // the upgrader's defaults
    if (timeoutOption->count() > 0) {
        if (!ParseSeconds(timeoutText, replyTimeout)) {
            return usage("--reply-timeout: not a number of seconds: " + Quoted(timeoutText));
        }
        if (!(replyTimeout >= 0.1 && replyTimeout <= 3600.0)) {
            return usage("--reply-timeout: must be from 0.1 to 3600 seconds: " + Quoted(timeoutText));
        }
    }

    uint32_t waitMs = 0;
    if (waitOption->count() > 0) {
        double seconds = 0;
        if (!ParseSeconds(waitText, seconds)) return usage("--wait: not a number of seconds: " + Quoted(waitText));
        if (!(seconds >= 0.1 && seconds <= 86400.0)) {
            return usage("--wait: must be from 0.1 to 86400 seconds: " + Quoted(waitText));
        }
        waitMs = static_cast<uint32_t>(std::lround(seconds * 1000.0));
    }

    // Looked at first, so that a failure to open it can say why. Flashing
    // nothing is never what was meant: an empty image is refused here.
    uint64_t imageSize = 0;
    {
        // The job's own text, as the upgrader would have logged it.
        const std::string jobText = kind == kFirmwareApp ? CZRUpgradeUtil::GetCantOpenAppFileText()
                                                         : CZRUpgradeUtil::GetCantOpenLoaderFileText();
        CFirmwareFile probe(&platform);
        if (!probe.Open(image)) {
            const std::string cause = vx::DescribeImageOpenFailure(probe.GetLastOpenFailure());
            return withRecordChecked(RefuseJobs(
                targets, output, jobText,
                image.empty() ? "no IMAGE given, and the image appended to this program cannot be used: " + cause
                              : Visible(image) + ": " + cause,
                io, log.IsOpen() ? &log : nullptr));
        }
        if (probe.GetSize() == 0) {
            return withRecordChecked(RefuseJobs(
                targets, output, jobText,
                image.empty() ? std::string("no IMAGE given, and the image appended to this program is empty")
                              : Visible(image) + ": the firmware image is empty",
                io, log.IsOpen() ? &log : nullptr));
        }
        imageSize = static_cast<uint64_t>(probe.GetSize());
    }

    FlashSettings settings;
    settings.image = image;
    settings.imageSize = imageSize;
    settings.kind = kind;
    settings.object = object;
    settings.baud = baud;
    settings.replyTimeoutMs = static_cast<uint32_t>(std::lround(replyTimeout * 1000.0));
    settings.words = words;
    settings.output = output;
    settings.waitMs = waitMs;
    settings.log = log.IsOpen() ? &log : nullptr;
    return withRecordChecked(RunFlashJobs(targets, settings, platform, io));
}

}  // namespace vx::cli
