/*
 * Turns a failed open of a serial port or HID node into one line for the user. The text starts as
 * the general words for the error kind; known holders replace it, while a refused permission or
 * another system error adds to it. For a refused permission, DeviceGroup and NodeAccess each look
 * at the node, and which of them comes back empty decides the advice. On Windows both come back
 * empty.
 */
#include "upgrade/failure_text.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/device_text.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#endif

namespace vx {

std::string DeviceGroup(const std::string& path) {
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Group 0 is root's own, and a group needs both read and write: mode 0640 gives "" here,
        // 0660 goes on to the name.
        if (st.st_gid == 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return {};
        std::vector<char> buf(16384);
        group entry{};
        group* found = nullptr;
        // The call also returns 0 when the id has no entry, leaving found null, so both are
        // tested; a group without a name ends as "".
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

namespace {

std::string Escaped(const std::string& text) {
    return EscapeDeviceText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The owner, group and mode of the device node at `path`, as in
// "owner root, group root, mode 0600"; "" when it is no such node.
std::string NodeAccess(const std::string& path) {
#if !defined(_WIN32)
    struct stat st {};
    // Only a character device counts, so a plain file at the path gives "" here although
    // DeviceGroup may still name its group.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
    std::vector<char> buf(16384);
    passwd user{};
    passwd* owner = nullptr;
    // The numeric ids stand in when the system knows no name for them.
    std::string ownerName = std::to_string(st.st_uid), groupName = std::to_string(st.st_gid);
    if (getpwuid_r(st.st_uid, &user, buf.data(), buf.size(), &owner) == 0 && owner && owner->pw_name) {
        // Copied into the string at once, because the group lookup below writes over the same
        // buffer.
        ownerName = owner->pw_name;
    }
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->gr_name) {
        groupName = found->gr_name;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "owner " + Escaped(ownerName) + ", group " + Escaped(groupName) + ", mode " + mode;
#else
    (void)path;
    return {};
#endif
}

// Who has the device open, for "busy: ..."; "" when nobody is known.
std::string HoldersText(const std::vector<DeviceHolder>& holders) {
    std::string names;
    for (size_t i = 0; i < holders.size(); ++i) {
        // Three holders read "a (pid 1), b (pid 2) and c (pid 3) have it open"; a single one takes
        // "has".
        if (i > 0) names += i + 1 == holders.size() ? " and " : ", ";
        const std::string& program = holders[i].program;
        names += (program.empty() ? std::string("a program") : Escaped(program)) +
                 " (pid " + std::to_string(holders[i].pid) + ")";
    }
    return names.empty() ? names : names + (holders.size() == 1 ? " has" : " have") + " it open";
}

}  // namespace

std::string DescribePortOpenFailure(const OpenFailure& failure, const std::string& path, bool usb,
                                    const std::vector<DeviceHolder>& holders) {
    if (usb && failure.kind == OpenError::NotADevice) return "not a HID device";
    std::string text = DescribeOpenError(failure.kind);
    if (failure.kind == OpenError::Busy && !holders.empty()) {
        text = "busy: " + HoldersText(holders);
    } else if (failure.kind == OpenError::PermissionDenied) {
        // A serial port needs only a group for the join advice, so a node that has gone still
        // yields "dialout". USB needs the node as well; without either it gets the udev rule.
        const std::string group = DeviceGroup(path);
        const std::string access = NodeAccess(path);
        const std::string joinGroup = ": add yourself to group " + group + ", then log in again";
        if (usb) {
            // The rule lets the user at the machine in; a group that may
            // use the node lets its members in from anywhere.
            text += !access.empty() && !group.empty()
                        ? joinGroup
                        : ": install the udev rule 70-vxflash-cradle.rules (see README), then plug the cradle in again";
        } else if (!group.empty()) {
            text += joinGroup;
        } else if (!access.empty()) {
            // No group may use it: the node is root's alone.
            text += " (" + access +
                    "): only root may open it; have a udev rule give it to group dialout (GROUP=\"dialout\", "
                    "MODE=\"0660\"), add yourself to that group, then log in again";
        }
    } else if (failure.kind == OpenError::Other && failure.systemError != 0) {
        text += std::string(": ") + std::strerror(failure.systemError);
    }
    return text;
}

}  // namespace vx
