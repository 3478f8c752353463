// What the device manager (udev) knows of the machine's devices: the raw
// HID interfaces with their USB identifiers, their arrival and removal, and
// the serial ports.
//
// A raw HID node (/dev/hidrawN) gets a new number whenever its device comes
// back, so nodes do not name an interface for good. The path that stands for
// a HID interface here is the sysfs path of the USB interface behind the
// node, e.g. /sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0: it stays
// the same for as long as the device sits in the same USB port. A node that
// is not on USB keeps its own sysfs path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vx::lx {

// The HID interfaces present now, in udev's enumeration order.
std::vector<HidInterfaceInfo> EnumerateHidInterfaces();

// A udev monitor of raw HID nodes arriving and going; null when udev's
// event source cannot be reached.
std::unique_ptr<IDeviceMonitor> CreateHidMonitor();
// A udev monitor of the serial ports that EnumerateSerialPorts() lists by
// name (ttyUSBn, ttyACMn, ttySn) arriving and going, with their /dev paths;
// null when udev's event source cannot be reached.
std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor();

// Whether `path` names a raw HID interface: a raw HID node (by whatever
// name, see IsHidrawNode), the sysfs path of one, or (under /sys) the USB
// interface above one. `error` as for IsHidrawNode.
bool IsHidPath(const std::string& path, int* error = nullptr);

// Whether `path` is a raw HID node, as sysfs tells it: a character device
// whose /sys/dev/char/MAJOR:MINOR/subsystem is hidraw. The node itself is
// not opened. False with `error` set to errno when nothing is at `path`
// (`error` 0: something is there, but no raw HID node).
bool IsHidrawNode(const std::string& path, int* error);

// The interface path (see above) of a raw HID node or of its sysfs path;
// another sysfs path in udev's spelling of it; any other path unchanged, as
// is one that udev does not know.
std::string StableHidPath(const std::string& path);

// The raw HID node to open for `path` (a node, or a sysfs path as above,
// looked up among the nodes present now). False with `why` set when there
// is none.
bool FindHidNode(const std::string& path, std::string& node, OpenFailure* why);

// The sysfs file that holds the report descriptor of the HID device behind
// the raw HID node `node` (its report_descriptor); empty when udev does not
// know the node.
std::string ReportDescriptorFile(const std::string& node);

// The interface path of a raw HID node from its sysfs path alone, without
// asking udev: .../<usb interface>/<hid device>/hidraw/hidrawN gives
// .../<usb interface>. A removed node's parents can no longer be looked up,
// but its sysfs path is still known. Same result as StableHidPath while the
// node is present.
std::string InterfacePathFromHidrawSyspath(const std::string& syspath);

// The serial ports with hardware behind them, ordered by name as people
// count (ttyACM0, ttyS0, ttyS1, ttyUSB2, ttyUSB10).
std::vector<SerialPortInfo> EnumerateSerialPorts();
// That order: runs of digits compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace vx::lx
