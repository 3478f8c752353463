// vxflash list: the serial ports and the attached cradles.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "command.h"
#include "platform/platform.h"

namespace vx::cli {

// Whether the list tells where an FTDI adapter's latency timer is set: on
// Windows, where no standard call can set it for the job (on Linux the job
// asks the driver for low latency itself).
#ifdef _WIN32
inline constexpr bool kAdviseLatencyTimer = true;
#else
inline constexpr bool kAdviseLatencyTimer = false;
#endif

// USB vendor identifier of FTDI, whose USB serial adapters hold received
// bytes until their latency timer runs out (16 ms as they come).
inline constexpr uint16_t kFtdiVendorId = 0x0403;

// The list for people: one line per port and per cradle, or a line that
// says there are none. A port on an FTDI adapter is named as such, and with
// `adviseLatencyTimer` a line after the ports says where its timer is set.
// With `versions` (a cradle's path -> what it said to identify), each
// cradle's line ends with its BIOS version, or why there is none.
using CradleVersions = std::map<std::string, std::pair<bool, std::string>>;
std::string ListForPeople(IPlatform& platform, bool adviseLatencyTimer = kAdviseLatencyTimer,
                          const CradleVersions* versions = nullptr);
// The same as one JSON object: {"ports":[...],"cradles":[...]}.
std::string ListAsJson(IPlatform& platform, const CradleVersions* versions = nullptr);

// The names a shell offers as values: `kind` "ports", the serial ports as
// --com takes them ("ttyUSB0", "COM3"); "cradles", the cradles on USB as
// --device takes them. One a line; a name with anything a shell would
// expand or split is left out (the names come from the system).
std::string NamesForShell(IPlatform& platform, const std::string& kind);

class ListCommand final : public Command {
public:
    const char* Name() const override { return "list"; }
    const char* Description() const override { return "List the serial ports and the cradles attached by USB"; }
    void Define(CLI::App& command) override;
    int Run(CommandContext& context) override;

private:
    bool m_json = false;
    bool m_identify = false;
    std::string m_names;
    CLI::Option* m_namesOption = nullptr;
};

}  // namespace vx::cli
