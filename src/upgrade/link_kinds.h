// The links a job runs over: the cradle's serial line ("com") and its USB
// HID interface ("usb"). One row per link says what it is called, how its
// devices are named, found and listed, and how one is opened for a job;
// whoever has to tell the links apart (the command line, the dialog, the
// upgrader's start) asks the row instead of keeping its own flag.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job_codes.h"
#include "platform/platform.h"

class CCommPort;

namespace vx {

enum class LinkKind : int { Com = kInterfaceCom, Usb = kInterfaceUsb };

// A device of a link that is present now.
struct LinkDevice {
    std::string name;         // what a user types: "ttyUSB0", "COM3"; a cradle's interface path
    std::string path;         // the path it is opened by
    std::string description;  // e.g. a serial adapter's product name; may be empty
};

struct LinkKindInfo {
    LinkKind kind;
    JobInterface code;  // the interface code of its jobs
    const char* name;   // "com", "usb": in options, results and records
    const char* label;  // "COM", "USB": what the dialog shows
    // The device path that a device's name stands for: a serial port's
    // name becomes its device path ("ttyUSB0" -> "/dev/ttyUSB0", "COM3" ->
    // "\\.\COM3"; a path stays as it is); a HID interface path is itself
    // ("": the first cradle present, found when the job opens it).
    std::string (*devicePath)(IPlatform& platform, const std::string& name);
    // Whether `name` names a device of this link that is present now: a
    // serial port in the platform's list (by name or path), a HID interface
    // path of a cradle that HID discovery finds. False says nothing about
    // whether it can be opened (a pseudo-terminal is in no list).
    bool (*recognises)(IPlatform& platform, const std::string& name);
    // Its devices present now: the platform's serial ports; the cradles
    // that HID discovery finds, in the system's order.
    std::vector<LinkDevice> (*listDevices)(IPlatform& platform);
    // Opens `port` for a job on the device `name`: a serial port at 9600
    // baud (the job's dialogue moves it to its line speed later); the
    // cradle's HID interface for its reports only ("" finds the cradle),
    // with the machine's device-change source started first when `platform`
    // is the machine's own, so that the job hears of the cradle's removal
    // and return. False when it could not be opened (the cause in the
    // port's GetLastOpenFailure()).
    bool (*openForJob)(CCommPort& port, IPlatform& platform, const std::string& name);
};

// Every link, COM first.
std::span<const LinkKindInfo> LinkKinds();
const LinkKindInfo& LinkOf(LinkKind kind);
// The link of an interface code; null for a code that is none.
const LinkKindInfo* LinkOfInterface(int code);
// The link called `name` ("com", "usb"); null when there is none.
const LinkKindInfo* FindLink(std::string_view name);

}  // namespace vx
