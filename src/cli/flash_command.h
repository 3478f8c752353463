// vxflash flash: writes a firmware image into one or more devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "flash_jobs.h"
#include "job_options.h"

namespace vx::cli {

class FlashCommand final : public Command {
public:
    const char* Name() const override { return "flash"; }
    const char* Description() const override { return "Write a firmware image into one or more devices"; }
    void Define(CLI::App& command) override;
    int Run(CommandContext& context) override;
    const JobOptions* Jobs() const override { return &m_jobs; }

private:
    // The devices named on the command line, each once; the exit status
    // when they cannot be used.
    std::optional<int> Targets(CommandContext& context, std::vector<FlashDevice>& targets) const;
    // The exit status when no IMAGE is named and this program carries none:
    // there is nothing to write.
    std::optional<int> NoImageAtAll(CommandContext& context) const;
    // IMAGE, --reply-timeout and --wait into `settings`; the exit status
    // when one of them cannot be used.
    std::optional<int> ReadValues(CommandContext& context, FlashSettings& settings) const;
    // The image, read once before any job starts and checked (a bundle's
    // fields, --expect-sha256): it, its size, and the target and firmware
    // kind into `settings`, or the exit status when no job can start.
    std::optional<int> ProbeImage(CommandContext& context, const std::vector<FlashDevice>& targets,
                                  FlashSettings& settings) const;

    JobOptions m_jobs;
    std::string m_expectSha256;
    bool m_force = false;
    bool m_dryRun = false;
    CLI::Option* m_expectOption = nullptr;
    std::vector<std::string> m_ports, m_devices;
    bool m_usb = false;
    int m_baud = 115200;
    std::string m_image, m_wordsText, m_timeoutText, m_waitText;
    CLI::Option *m_baudOption = nullptr, *m_timeoutOption = nullptr, *m_wordsOption = nullptr, *m_waitOption = nullptr,
                *m_imageOption = nullptr;
};

}  // namespace vx::cli
