// vxflash list: the serial ports and the attached cradles.
#pragma once

#include <string>

#include "transport/platform.h"

namespace vx::cli {

// The list for people: one line per port and per cradle, or a line that
// says there are none.
std::string ListForPeople(IPlatform& platform);
// The same as one JSON object: {"ports":[...],"cradles":[...]}.
std::string ListAsJson(IPlatform& platform);

}  // namespace vx::cli
