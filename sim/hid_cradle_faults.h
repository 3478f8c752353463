// The USB cradle's fault grammar: faults and settings of the simulated HID
// cradle, one text at a time ("silent:data#3", "reply:begin=8",
// "report-size=34", ...; HidFaultHelp() lists them).
#pragma once

#include <string>

#include "sim/hid_cradle_model.h"

namespace vx::sim {

// Takes one fault or setting into `options`; false (with the reason in
// `error`) when the text is not one. Numbers are decimal or 0x and
// hexadecimal, without sign or blanks.
bool ParseHidFault(const std::string& text, HidSimOptions& options, std::string& error);
const char* HidFaultHelp();

}  // namespace vx::sim
