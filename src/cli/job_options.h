// The options of the commands that run jobs (flash, demo): what to write,
// how the jobs are shown, and the record they keep; and what both do with
// them before the jobs start.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "flash_jobs.h"
#include "upgrade/com/handshake_words.h"

namespace vx::cli {

class JobOptions {
public:
    // Adds --target, --firmware, --quiet, --json, --verbose and --log to
    // `command`.
    void Define(CLI::App& command);

    // After parsing, in this order: --quiet with --json is refused; the
    // handshake words are read (from `wordsText` when `wordsOption` was
    // given, else from the user's settings file); the record (--log) is
    // opened, and refused when it is one of `notThese`. The exit status
    // when the run ends here; none when the jobs may start.
    std::optional<int> Prepare(CommandContext& context, const CLI::Option* wordsOption, const std::string& wordsText,
                               const std::vector<std::string>& notThese);

    bool Json() const { return m_json; }
    bool Verbose() const { return m_verbose; }
    OutputMode Output() const { return m_json ? OutputMode::Json : m_quiet ? OutputMode::Quiet : OutputMode::Texts; }
    int Kind() const;    // kFirmwareApp or kFirmwareLoader
    int Object() const;  // kTargetHhu or kTargetCradle
    const HandshakeWords& Words() const { return m_words; }
    // --target and --firmware as given; "" when left out (a bundle's fields
    // may then decide).
    std::string GivenTarget() const { return m_targetOption && m_targetOption->count() > 0 ? m_target : ""; }
    std::string GivenFirmware() const { return m_firmwareOption && m_firmwareOption->count() > 0 ? m_firmware : ""; }

private:
    std::optional<int> ReadWords(CommandContext& context, const CLI::Option* wordsOption, const std::string& wordsText);

    std::string m_target = "hhu", m_firmware = "app", m_logPath;
    bool m_quiet = false, m_json = false, m_verbose = false;
    CLI::Option* m_logOption = nullptr;
    CLI::Option *m_targetOption = nullptr, *m_firmwareOption = nullptr;
    HandshakeWords m_words;
};

}  // namespace vx::cli
