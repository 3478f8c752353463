// vxflash station: flashes one unit after another in every slot, each as it
// arrives or when the operator presses Enter, with a record for each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "job_options.h"
#include "station.h"

namespace vx::cli {

class StationCommand final : public Command {
public:
    const char* Name() const override { return "station"; }
    const char* Description() const override {
        return "Flash every unit as it arrives, slot after slot, with a record for each";
    }
    void Define(CLI::App& command) override;
    int Run(CommandContext& context) override;
    const JobOptions* Jobs() const override { return &m_jobs; }

    // Where Enter presses come from instead of standard input (tests);
    // null: standard input.
    static void SetEnterSource(IEnterSource* source);

private:
    std::optional<int> Slots(CommandContext& context, StationSettings& settings) const;
    std::optional<int> Numbers(CommandContext& context, StationSettings& settings) const;

    JobOptions m_jobs;
    std::vector<std::string> m_ports, m_devices;
    bool m_usb = false, m_dryRun = false;
    int m_baud = 115200;
    std::string m_image, m_wordsText, m_timeoutText, m_reportPath, m_expectSha256;
    std::string m_countText, m_retriesText, m_maxFailuresText, m_slotFailuresText;
    CLI::Option *m_baudOption = nullptr, *m_timeoutOption = nullptr, *m_wordsOption = nullptr,
                *m_reportOption = nullptr, *m_countOption = nullptr, *m_retriesOption = nullptr,
                *m_maxFailuresOption = nullptr, *m_slotFailuresOption = nullptr, *m_expectOption = nullptr;
};

}  // namespace vx::cli
