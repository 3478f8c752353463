// The serial cradle's fault grammar (vxsim --fault): faults and settings of
// the simulated cradle on a COM line, one text at a time.
#pragma once

#include <string>

#include "sim/cradle_model.h"

namespace vx::sim {

// Takes one fault into `options`; false (with the reason in `error`, and
// `options` as it was) when the text is not one. See vxsim --help.
bool ParseFault(const std::string& text, SimOptions& options, std::string& error);

}  // namespace vx::sim
