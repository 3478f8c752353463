// The user's configuration folder: where vxflash keeps the files a user may
// put there (the handshake words) and, on Linux, the dialog's settings file.
#pragma once

#include <string>

namespace vx::settings {

// $VXFLASH_CONFIG_DIR when it is set; otherwise on Windows %APPDATA%\vxflash,
// elsewhere $XDG_CONFIG_HOME/vxflash, else ~/.config/vxflash. Empty when
// none of these variables is set (each caller decides what that means).
std::string UserConfigDir();

}  // namespace vx::settings
