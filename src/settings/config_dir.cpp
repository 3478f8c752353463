#include "settings/config_dir.h"

#include <cstdlib>

namespace vx::settings {

namespace {

// The variable's value; empty when it is not set or set to nothing.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::string UserConfigDir() {
    if (std::string dir = Env("VXFLASH_CONFIG_DIR"); !dir.empty()) return dir;
#if defined(_WIN32)
    if (std::string appData = Env("APPDATA"); !appData.empty()) return appData + "\\vxflash";
#else
    if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg + "/vxflash";
    if (std::string home = Env("HOME"); !home.empty()) return home + "/.config/vxflash";
#endif
    return {};
}

}  // namespace vx::settings
