// The simulated cradles of the dialog's demonstration (vxflash-gui --demo): one
// on a pseudo-terminal, listed among the serial ports, and one on USB in real
// time, among the HID interfaces, so that a person can try the dialog without
// a device. The dialog's only way into the simulator.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace vx::sim {

// What a simulated cradle got from a job.
struct DemoJob {
    bool complete = false;  // every announced byte arrived
    int baud = 0;           // the line speed of the job (serial line)
};

class DialogDemoDevices {
public:
    // The command that starts a job over USB reads alike for the handheld
    // unit and the cradle; a real cradle knows which one it is asked for.
    // The simulated one asks `cradleChosen` at every fresh open (an open
    // after its own restart stays with the job that restarted it) whether
    // the dialog's target is the cradle.
    explicit DialogDemoDevices(std::function<bool()> cradleChosen);
    ~DialogDemoDevices();
    DialogDemoDevices(const DialogDemoDevices&) = delete;
    DialogDemoDevices& operator=(const DialogDemoDevices&) = delete;

    // Starts both cradles; false (with the reason in `error`) when no
    // terminal could be had. Without a thread for the USB cradle the
    // demonstration goes on over the serial line only.
    bool Start(std::string& error);
    // The machine's platform with the two cradles added (after Start).
    IPlatform& Platform();
    // The serial port of the cradle on the terminal.
    const std::string& PortPath() const;
    // Its name in the port list ("pts/6").
    const std::string& PortName() const;
    // The last job of the cradle on the terminal.
    DemoJob LastSerialJob() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}  // namespace vx::sim
