/*
 * Declares a write job's options and turns the parsed values into what the job needs: firmware
 * kind, target, handshake words and the log record. Define has to run before Prepare, which asks
 * the stored --log option whether it was given. Prepare returns an exit status when the command
 * must end and nothing when it may go on.
 */
#include "job_options.h"

#include "upgrade/vx7k30_upgrade_util.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// The code of the result when the user's settings file cannot be used.
constexpr char kStepSettingsFile[] = "settings_file";

}  // namespace

void JobOptions::Define(CLI::App& command) {
    // The parser refuses any other value, so Object only has to test for "cradle". A further name
    // here would also need a case there and in the image check's ValidValue.
    m_targetOption =
        command.add_option("--target", m_target, "Device to write: the handheld unit (hhu, the default) or the cradle")
            ->check(CLI::IsMember({"hhu", "cradle"}));
    m_firmwareOption = command.add_option(
        "--firmware", m_firmware,
        "Kind of firmware in the image: the application (app, the default) or the boot loader")->check(CLI::IsMember({"app", "loader"}));
    command.add_flag("--quiet,-q", m_quiet, "Show only errors");
    command.add_flag("--json", m_json, "One JSON object per line on standard output instead of the texts");
    command.add_flag("--verbose,-v", m_verbose,
                     "Show every exchange with the device, with its time, on standard error (and in the --log record)");
    // The option is kept because Prepare goes by its count, not by the path: an empty FILE still
    // counts as given. The type name is not one of the parser's own, so --help shows it as it
    // stands.
    m_logOption = command
                      .add_option("--log", m_logPath,
                                  "Append every JSON line, with its time, to FILE (made with mode 0600 if missing), "
                                  "whatever the terminal shows")
                      ->type_name("FILE");
}

int JobOptions::Kind() const {
    // Whatever is not "loader" counts as the application, which covers an option that was not
    // given.
    return m_firmware == "loader" ? kFirmwareLoader : kFirmwareApp;
}

int JobOptions::Object() const {
    return m_target == "cradle" ? kTargetCradle : kTargetHhu;
}

std::optional<int> JobOptions::ReadWords(CommandContext& context, const CLI::Option* wordsOption,
                                         const std::string& wordsText) {
    // Words on the command line take precedence, and the settings file is then not read at all, so
    // a faulty file cannot stop such a job. A null wordsOption leads straight to the file.
    if (wordsOption && wordsOption->count() > 0) {
        if (wordsText.empty()) {
            return context.Usage("--handshake-words: empty (give six words, or leave the option out)");
        }
        if (!ParseHandshakeWords(wordsText, m_words)) {
            return context.Usage(
                "--handshake-words: needs six hexadecimal words, set 1 then set 2, separated by commas: " +
                Quoted(wordsText));
        }
        return std::nullopt;
    }
    std::string error;
    // A failed load ends the command with the usage status, but under a step code of its own, so
    // scripts can tell it from a mistyped option.
    if (!LoadHandshakeWords(m_words, error)) return context.EndEarly(kExitUsage, error, kStepSettingsFile);
    return std::nullopt;
}

std::optional<int> JobOptions::Prepare(CommandContext& context, const CLI::Option* wordsOption,
                                       const std::string& wordsText, const std::vector<std::string>& notThese) {
    // Checked first, before the settings file is read or the record opened.
    if (m_quiet && m_json) return context.Usage("--quiet and --json do not go together");
    if (const auto end = ReadWords(context, wordsOption, wordsText)) return end;
    // The record, opened before anything can fail, so that it holds every
    // job's result.
    if (m_logOption->count() > 0) {
        if (const auto end = context.OpenRecord(m_logPath, notThese)) return end;
    }
    return std::nullopt;
}

}  // namespace vx::cli
