// The options that name devices and the line, defined alike by every command
// that talks to a cradle (flash, and the commands to come): the same names,
// the same aliases people type from habit, the same checks.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "flash_jobs.h"
#include "platform/platform.h"

namespace vx::cli {

// --com PORT, also -p and --port: a cradle's serial port; repeatable.
CLI::Option* AddPortOption(CLI::App& command, std::vector<std::string>& ports, const std::string& description);
// --device PATH: a cradle on USB by its node or interface path; repeatable.
CLI::Option* AddDeviceOption(CLI::App& command, std::vector<std::string>& devices, const std::string& description);
// --baud RATE, also -b: one of kBaudRates. The description names the default.
CLI::Option* AddBaudOption(CLI::App& command, int& baud, const std::string& description);

// What is wrong with `name` as a serial port of this system, as typed after
// --com; "" when nothing is. On Linux a Windows name such as "COM3" that
// names nothing here.
std::string PortNameMistake(const std::string& name, IPlatform& platform);

// The shortest reply time-out (ms) with which a healthy device finishes a
// job of `target` (kTargetHhu, kTargetCradle) over `link`: the longest a
// device may take for an answer that the reply time-out bounds.
uint32_t LeastReplyTimeoutMs(LinkKind link, int target);

// The warning for --reply-timeout `ms` on jobs of `target` over the links
// of `devices`, below what a healthy job needs; "" when it is not.
std::string ReplyTimeoutWarning(uint32_t ms, const std::vector<FlashDevice>& devices, int target);

// What a device is, whatever it is called: the node it resolves to (links
// followed) by its device number, else the file by its inode, else its path
// as the platform spells it. Empty for a device that the job finds by itself.
// Two names of one device give the same text.
std::string DeviceIdentity(const FlashDevice& device, IPlatform& platform);

}  // namespace vx::cli
