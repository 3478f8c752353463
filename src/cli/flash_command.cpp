/*
 * Turns the command line of the flash command into a list of devices and one FlashSettings, then
 * hands both to RunFlashJobs, or to CheckDevices for a dry run. Define only ties options to
 * members; the values are judged later, in Run, which calls NoImageAtAll, Targets, ReadValues and
 * ProbeImage in that order. Each of these returns nullopt to go on, or an exit status that Run
 * returns at once. The order counts: ProbeImage needs the image path from ReadValues, and the
 * targets so that each device gets a result when the image is refused.
 */
#include "flash_command.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "dry_run.h"
#include "engine/firmware_file.h"
#include "device_options.h"
#include "image_check.h"
#include "link_texts.h"
#include "upgrade/vx7k30_upgrade_util.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// Seconds as a plain decimal number ("30", "0.5", "-1"); nothing else, so
// that "nan", "inf", "1e400" or "0x10" never become a time-out.
bool ParseSeconds(const std::string& text, double& seconds) {
    // The scan admits only digits, points and one leading minus, so strtod below meets no
    // exponent, hex prefix or blank. "1.5" counts two digits and one point and passes; "." and "-"
    // fail for want of a digit, "1.2.3" for its second point.
    size_t digits = 0, points = 0;
    // Letting "-1" through here gives the user the caller's message about the range instead of
    // "not a number of seconds".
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
    // The end check refuses text that strtod took only in part. strtod follows the locale's
    // decimal point, so where that is a comma, "0.5" stops after the 0 and is refused instead of
    // being read as zero.
    return end == text.c_str() + text.size() && !std::isnan(seconds);  // too many digits: inf, out of range
}


}  // namespace

// The option objects are kept beside the values because count() tells an option that was left out
// from one given with an empty or default value, and the later checks treat the two differently.
void FlashCommand::Define(CLI::App& flash) {
    AddPortOption(flash, m_ports, "Serial port of a cradle (ttyUSB0, /dev/ttyS1, ...); repeat for several");
    flash.add_flag("--usb", m_usb, "Talk to the cradle over USB");
    AddDeviceOption(flash, m_devices,
                    "With --usb: the cradle's /dev/hidrawN node or USB interface path (default: the first cradle "
                    "found); repeat for several");
    m_baudOption = AddBaudOption(flash, m_baud,
                                 "Line speed of the transfer over --com: 9600, 19200, 38400, 57600, 115200 "
                                 "(default), 230400 or 460800");
    m_jobs.Define(flash);
    // Bound as text, not as a number, so that ParseSeconds alone decides what counts as seconds
    // and the error can quote what was typed. --wait below does the same.
    m_timeoutOption = flash
                          .add_option("--reply-timeout", m_timeoutText,
                                      "Seconds to wait for a reply before giving up, from 0.1 to 3600 (default 30 "
                                      "with --com, 60 with --usb); a healthy job may need 5, and 45 for the "
                                      "handheld unit over USB")
                          ->type_name("SECONDS");
    m_wordsOption = flash
                        .add_option("--handshake-words", m_wordsText,
                                    "Six hexadecimal handshake words, set 1 then set 2 (default: the user's settings "
                                    "file, else the built-in values)")
                        ->type_name("W1,...,W6");
    m_waitOption = flash
                       .add_option("--wait", m_waitText,
                                   "Wait up to SECONDS (0.1 to 86400) for the port or the cradle to appear before the "
                                   "job starts")
                       ->type_name("SECONDS");
    m_expectOption = flash
                         .add_option("--expect-sha256", m_expectSha256,
                                     "Refuse (exit 3) before any port is opened unless the image's SHA-256 is HEX "
                                     "(64 hexadecimal digits)")
                         ->type_name("HEX");
    flash.add_flag("--dry-run", m_dryRun,
                   "Check the image, every port or cradle (opened and closed again), the handshake words and the "
                   "--log file without sending a byte; say what would be done");
    flash.add_flag("--force", m_force,
                   "Write a bundled image even when --target or --firmware differ from what its bundle records");
    m_imageOption =
        flash.add_option("IMAGE", m_image, "Firmware image file (default: the image appended to this program)")
            ->type_name("FILE");
    flash.footer(
        "Examples:\n"
        "  vxflash flash --com ttyUSB0 app.bin\n"
        "  vxflash flash --com ttyUSB0 --com ttyUSB1 --baud 460800 --target cradle app.bin\n"
        "  vxflash flash --usb --firmware loader hhu-loader.bin\n"
        "  vxflash flash --usb --device /dev/hidraw3 --json app.bin\n"
        "Several devices are flashed at the same time; the exit status is 0 only if every job succeeded.\n\n"
        "Verified or acknowledged: the handheld unit over USB with 65-byte reports, and over a serial port when it "
        "takes whole blocks, checks the image it wrote and confirms it: the image is verified. The cradle's own jobs "
        "and the handheld unit with 34-byte reports end after the device's last acknowledgement: every block was "
        "acknowledged, the whole image is not confirmed. The closing line and --json's \"confirmed\" say which.\n\n"
        "A USB serial adapter with an FTDI chip (vxflash list names it) holds each reply up to its latency timer, "
        "16 ms as it comes. On Linux vxflash asks its driver for low latency (1 ms) for the job. On Windows set "
        "Latency Timer to 1 ms yourself (Device Manager, the port's Properties, Port Settings, Advanced): a job at "
        "460800 baud then runs about 3 times as fast, at 115200 about 1.6 times.\n\n" +
        std::string(kExitStatusText));
}

// Appends to `targets` in command-line order and returns nullopt, or ends with a usage error at
// the first mistake. It opens no port itself; it only checks names and how the options go
// together.
std::optional<int> FlashCommand::Targets(CommandContext& context, std::vector<FlashDevice>& targets) const {
    IPlatform& platform = context.platform;
    // Empty values come from unset variables; none of them means a default.
    if (m_usb) {
        if (!m_ports.empty()) return context.Usage("--usb and --com do not go together");
        // Asks whether --baud was typed, not what it holds: m_baud is 115200 either way when the
        // user types the default.
        if (m_baudOption->count() > 0) return context.Usage("--baud applies to --com only");
        // An empty name stands for the first cradle found. It can only come from here, since an
        // empty --device is refused just below.
        if (m_devices.empty()) targets.push_back({LinkKind::Usb, ""});
        for (const auto& d : m_devices) {
            if (d.empty()) return context.Usage("--device: empty path");
            targets.push_back({LinkKind::Usb, d});
        }
    } else {
        if (!m_devices.empty()) return context.Usage("--device needs --usb");
        if (m_ports.empty()) return context.Usage("flash: name the cradle's port with --com PORT, or use --usb");
        for (const auto& p : m_ports) {
            if (p.empty()) return context.Usage("--com: empty port name");
            if (const std::string wrong = PortNameMistake(p, platform); !wrong.empty()) return context.Usage(wrong);
            // The third value says whether the line is paced, and is asked of the full device
            // path, not of the name as typed. Job gives its tracker the line speed only for such a
            // device, and 0 otherwise.
            targets.push_back({LinkKind::Com, p, platform.IsPacedLine(LinkOf(LinkKind::Com).devicePath(platform, p))});
        }
    }
    // The same device under two spellings ("ttyUSB0" and "/dev/ttyUSB0", a
    // link to the node) would make the second job fail as "busy".
    std::vector<std::string> identities;
    // Runs parallel to `targets`: identities[i] belongs to targets[i] in the loops below.
    for (const auto& t : targets) identities.push_back(DeviceIdentity(t, platform));
    // Compares each pair once, the later device against the earlier ones. With "ttyUSB0" and
    // "/dev/ttyUSB0", i is 1 and j is 0: the names differ, but equal identities end the command,
    // and the message names them in the order they were typed.
    for (size_t i = 0; i < targets.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (targets[i].name == targets[j].name) {
                return context.Usage("the same device twice: " + Quoted(targets[i].name));
            }
            // An empty identity matches nothing; without this test, two devices that both lack one
            // would be taken for the same.
            if (!identities[i].empty() && identities[i] == identities[j]) {
                return context.Usage(Quoted(targets[j].name) + " and " + Quoted(targets[i].name) + " are the same " +
                                     TextsOf(targets[i].link).deviceWord);
            }
        }
    }
    return std::nullopt;
}

std::optional<int> FlashCommand::ReadValues(CommandContext& context, FlashSettings& settings) const {
    // An empty path further down means the appended image, so an IMAGE typed as "" must stop here
    // or an unset variable would silently pick that image.
    if (m_imageOption->count() > 0 && m_image.empty()) {
        return context.Usage("IMAGE: empty path (leave IMAGE out to send the image appended to this program)");
    }
    settings.image = m_image;
    // Stays 0 when the option is absent, which Job::Start passes on as "use the link's default".
    // The range check runs only for a typed value, so a user cannot ask for 0.
    double replyTimeout = 0;  // the upgrader's defaults
    if (m_timeoutOption->count() > 0) {
        if (!ParseSeconds(m_timeoutText, replyTimeout)) {
            return context.Usage("--reply-timeout: not a number of seconds: " + Quoted(m_timeoutText));
        }
        // Also stops the infinity that ParseSeconds lets through, before the conversion to an
        // integer. The largest value, 3600 seconds, becomes 3600000 ms and fits well.
        if (!(replyTimeout >= 0.1 && replyTimeout <= 3600.0)) {
            return context.Usage("--reply-timeout: must be from 0.1 to 3600 seconds: " + Quoted(m_timeoutText));
        }
    }
    // Rounds instead of cutting off, because products such as 1.005 * 1000.0 can land just below
    // the whole number: the result is 1005 ms, not 1004.
    settings.replyTimeoutMs = static_cast<uint32_t>(std::lround(replyTimeout * 1000.0));
    if (m_waitOption->count() > 0) {
        double seconds = 0;
        if (!ParseSeconds(m_waitText, seconds)) {
            return context.Usage("--wait: not a number of seconds: " + Quoted(m_waitText));
        }
        if (!(seconds >= 0.1 && seconds <= 86400.0)) {
            return context.Usage("--wait: must be from 0.1 to 86400 seconds: " + Quoted(m_waitText));
        }
        // Set only when --wait was given. RunFlashJobs waits only for a value above 0, and the
        // lower bound of 0.1 seconds makes this at least 100.
        settings.waitMs = static_cast<uint32_t>(std::lround(seconds * 1000.0));
    }
    return std::nullopt;
}

// Run calls this before Targets, so that a bare "vxflash flash" is told about both the file and
// the cradle instead of the missing port alone. nullopt means that there may be an image, not that
// it is usable: ProbeImage decides that.
std::optional<int> FlashCommand::NoImageAtAll(CommandContext& context) const {
    if (m_imageOption->count() > 0) return std::nullopt;
    CFirmwareFile probe(&context.platform);
    // The empty path asks for the appended image. Nothing read here is kept; ProbeImage loads the
    // image anew.
    if (probe.Open("")) return std::nullopt;
    const ImageOpenError why = probe.GetLastOpenFailure().kind;
    // An appended image that cannot be used is the program's fault, told
    // when the jobs are refused; none at all is the command line's.
    if (why != ImageOpenError::NoAppendedImage && why != ImageOpenError::NoProgramFile) return std::nullopt;
    if (m_ports.empty() && !m_usb) {
        return context.Usage("flash: name the firmware file and the cradle: vxflash flash --com PORT FILE (or --usb FILE)");
    }
    return context.Usage("flash: name the firmware file to write (this program carries no image of its own): vxflash "
                         "flash " +
                         std::string(m_usb ? "--usb" : "--com PORT") + " FILE");
}

// On success the image, its size, the target and the firmware kind are in `settings`. There are
// three ways to end: a usage error for a malformed hash, CheckImage's own status through EndEarly,
// and RefuseJobs for an image that is unreadable or empty.
std::optional<int> FlashCommand::ProbeImage(CommandContext& context, const std::vector<FlashDevice>& targets,
                                            FlashSettings& settings) const {
    // Looked at first, so that a failure to open it can say why. Flashing
    // nothing is never what was meant: an empty image is refused here.
    // The job's own text, as the upgrader would have logged it.
    const std::string jobText = settings.kind == kFirmwareApp ? CZRUpgradeUtil::GetCantOpenAppFileText()
                                                              : CZRUpgradeUtil::GetCantOpenLoaderFileText();
    const std::string& image = settings.image;
    ImageCheckRequest check;
    check.target = m_jobs.GivenTarget();
    check.firmware = m_jobs.GivenFirmware();
    check.force = m_force;
    // Parsed before the image is read, so a mistyped hash is reported as a usage error even when
    // the image could not be opened either.
    if (m_expectOption->count() > 0) {
        const auto hex = ParseSha256Hex(m_expectSha256);
        if (!hex) return context.Usage("--expect-sha256: needs 64 hexadecimal digits: " + Quoted(m_expectSha256));
        check.expectSha256 = *hex;
    }
    ImageOpenFailure failure;
    // Read once, whole: every job writes these bytes, whatever happens to
    // the file meanwhile, and the SHA-256 shown is theirs.
    std::shared_ptr<const LoadedImage> loaded = LoadImage(image, &context.platform, failure);
    // Filled on the two paths that fall through to RefuseJobs at the end; the path with a
    // readable, non-empty image returns by itself.
    std::string cause;
    if (!loaded) {
        const std::string why = vx::DescribeImageOpenFailure(failure);
        cause = image.empty() ? "no IMAGE given, and the image appended to this program cannot be used: " + why
                              : Visible(image) + ": " + why;
    } else if (loaded->Size() == 0) {
        cause = image.empty() ? std::string("no IMAGE given, and the image appended to this program is empty")
                              : Visible(image) + ": the firmware image is empty";
    } else {
        const ImageCheckResult checked = CheckImage(*loaded, check);
        if (checked.status != 0) {
            return context.WithRecordChecked(context.EndEarly(checked.status, checked.cause, checked.step));
        }
        if (!checked.warning.empty()) context.io.err("vxflash: " + checked.warning + "\n");
        // Replaces the target and kind that Run took from the options with those CheckImage
        // settled on. jobText above still goes by the options, since it is needed when there is no
        // image to look into.
        settings.object = checked.target == "cradle" ? kTargetCradle : kTargetHhu;
        settings.kind = checked.firmware == "loader" ? kFirmwareLoader : kFirmwareApp;
        // The size must be taken before the move below, which leaves `loaded` empty.
        settings.imageSize = static_cast<uint64_t>(loaded->Size());
        // The jobs share this one read-only copy: each passes the pointer on in its request.
        settings.loaded = std::move(loaded);
        return std::nullopt;
    }
    // Every target gets its own kExitCannotStart result, in the record and with --json, so a
    // script finds one line per device even though no job was made.
    return context.WithRecordChecked(RefuseJobs(targets, settings.output, jobText, cause, context.io, settings.log));
}

int FlashCommand::Run(CommandContext& context) {
    // With no IMAGE the program file is itself the image, so its path then fills both entries of
    // the list given to Prepare.
    const std::string self = context.platform.SelfExecutablePath();
    // Appending the record to the image, or to this program with the image
    // it carries, would change what is flashed.
    if (const auto end = m_jobs.Prepare(context, m_wordsOption, m_wordsText, {m_image.empty() ? self : m_image, self}))
        return *end;
    if (const auto end = NoImageAtAll(context)) return *end;
    std::vector<FlashDevice> targets;
    if (const auto end = Targets(context, targets)) return *end;

    FlashSettings settings;
    // First values only: ProbeImage may change kind and object once it has looked at the image.
    settings.kind = m_jobs.Kind();
    settings.object = m_jobs.Object();
    settings.baud = m_baud;
    settings.words = m_jobs.Words();
    settings.output = m_jobs.Output();
    settings.log = context.Record();
    settings.verbose = m_jobs.Verbose();
    // Must come before ProbeImage, which reads settings.image, and before the warning below, which
    // needs the time-out.
    if (const auto end = ReadValues(context, settings)) return *end;
    if (settings.output == OutputMode::Texts) {
        // For people: a script gets the job's own result.
        const std::string warning = ReplyTimeoutWarning(settings.replyTimeoutMs, targets, settings.object);
        if (!warning.empty()) context.io.err("vxflash: warning: " + warning + "\n");
    }
    if (const auto end = ProbeImage(context, targets, settings)) return *end;
    if (m_dryRun) {
        // The image, the words and the record have passed by now.
        int status = kExitSuccess;
        context.io.err("vxflash: dry run: " + DryRunPlan(settings) + "\n");
        // Goes through the whole list even after a failure, so the user sees every device's state
        // in one run. One device that cannot be opened is enough to turn the status into
        // kExitCannotStart.
        for (const DryRunDevice& d : CheckDevices(targets, context.platform)) {
            if (d.ok) {
                context.io.err("vxflash: dry run: " + d.label + ": present, opened and closed again\n");
            } else {
                context.io.err("vxflash: dry run: " + d.label + ": " + d.cause + "\n");
                status = kExitCannotStart;
            }
        }
        context.io.err(status == kExitSuccess ? "vxflash: dry run: nothing was sent\n"
                                              : "vxflash: dry run: a job could not start; nothing was sent\n");
        return context.WithRecordChecked(status);
    }
    // The jobs hold a reference to `settings`, not a copy. That works because RunFlashJobs returns
    // only after its jobs are gone.
    return context.WithRecordChecked(RunFlashJobs(targets, settings, context.platform, context.io));
}

}  // namespace vx::cli
