// Why a job could not start, in words for the user, the same wherever it is
// shown: the command line's standard error and the dialog's log.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace vx {

// Why the serial port or the HID interface at `path` could not be opened
// (`usb`: the cradle's HID interface), with what the user can do about it:
// "permission denied: add yourself to group dialout, then log in again";
// busy, the programs that have it open, as `holders` names them (see
// IPlatform::DeviceHolders). Without the path or the port's name in front.
std::string DescribePortOpenFailure(const OpenFailure& failure, const std::string& path, bool usb,
                                    const std::vector<DeviceHolder>& holders = {});

// The group whose members may open the device at `path`, as far as its file
// says; "dialout" when there is nothing at `path`; "" when no group may
// (or the system has no such groups).
std::string DeviceGroup(const std::string& path);

}  // namespace vx
