// Texts that come from outside (the user's arguments, file names, what
// devices and the system's device database call themselves), as vxflash
// shows them back: never obeyed by the terminal.
#pragma once

#include <string>

namespace vx::cli {

// The user's own text (an argument, a path), with control characters made
// visible as "\xNN".
std::string Visible(const std::string& text);
// The same in single quotes: 'ttyUSB0'.
std::string Quoted(const std::string& text);
// A name or text from a device or the system, escaped as device texts are.
std::string Shown(const std::string& text);

}  // namespace vx::cli
