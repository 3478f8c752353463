#include "upgrade/failure_text.h"

#include <cstring>
#include <vector>

#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#endif

namespace vx {

std::string DeviceGroup(const std::string& path) {
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (st.st_gid == 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return {};
        std::vector<char> buf(16384);
        group entry{};
        group* found = nullptr;
        if (getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->gr_name) {
            return found->gr_name;
        }
        return {};
    }
    return "dialout";
#else
    (void)path;
    return {};
#endif
}

std::string DescribePortOpenFailure(const OpenFailure& failure, const std::string& path, bool usb) {
    if (usb && failure.kind == OpenError::NotADevice) return "not a HID device";
    std::string text = DescribeOpenError(failure.kind);
    if (failure.kind == OpenError::PermissionDenied) {
        if (usb) {
            text += ": install the udev rule 70-vxflash-cradle.rules (see README), then plug the cradle in again";
        } else {
            const std::string group = DeviceGroup(path);
            if (!group.empty()) text += ": add yourself to group " + group + ", then log in again";
        }
    } else if (failure.kind == OpenError::Other && failure.systemError != 0) {
        text += std::string(": ") + std::strerror(failure.systemError);
    }
    return text;
}

}  // namespace vx
