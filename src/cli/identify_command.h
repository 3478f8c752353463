// vxflash identify: the cradle's BIOS version, asked for the one way the
// cradle answers without entering upgrade mode. Writes nothing.
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "flash_jobs.h"

namespace vx::cli {

// What one cradle said.
struct Identified {
    FlashDevice device;
    std::string label;    // as shown
    int status = 0;       // kExitSuccess, kExitJobFailed, kExitCannotStart or kExitInterrupted
    std::string version;  // escaped; empty when none came
    std::string failure;  // in words, when it failed
    std::string step;     // the failure's code
};

// Asks every device at once and waits until each has answered or its
// query's window has passed (or the user interrupts: those still asking
// end as interrupted).
std::vector<Identified> IdentifyDevices(const std::vector<FlashDevice>& devices, IPlatform& platform, Io& io);

// The line for people ("ttyUSB0: Cradle BIOS Version: V1.00") and the JSON
// object for scripts.
std::string IdentifiedLine(const Identified& found);
std::string IdentifiedJson(const Identified& found);

// Why identify shows only the cradle's BIOS version: for the help and the
// man page.
extern const char kIdentifyLimits[];

class IdentifyCommand final : public Command {
public:
    const char* Name() const override { return "identify"; }
    const char* Description() const override {
        return "Show the cradle's BIOS version without entering upgrade mode (writes nothing)";
    }
    void Define(CLI::App& command) override;
    int Run(CommandContext& context) override;

private:
    std::vector<std::string> m_ports, m_devices;
    bool m_usb = false;
    bool m_json = false;
};

}  // namespace vx::cli
