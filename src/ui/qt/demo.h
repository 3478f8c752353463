// The demonstration mode: the simulated cradle attached so that a person can
// try the dialog without a device. Over COM it answers on a pseudo-terminal
// that the port list shows, over USB as a HID interface in real time; the
// settings live in a directory of their own, preset for a job, with an image
// to send.
#pragma once

#include <string>

#include "sim/demo/dialog_demo.h"

namespace vx::ui {

class Demo {
public:
    Demo();
    ~Demo();

    // False (with the reason in `error`) when the simulated cradle could not
    // be attached.
    bool Start(std::string& error);

    IPlatform& Platform() { return m_devices.Platform(); }
    const std::string& SettingsPath() const { return m_settingsPath; }
    const std::string& PortPath() const { return m_devices.PortPath(); }
    const std::string& PortName() const { return m_devices.PortName(); }
    // The last job of the cradle on the pseudo-terminal.
    sim::DemoJob LastSerialJob() const { return m_devices.LastSerialJob(); }

private:
    // Whether the target stored in the settings is the cradle (the USB
    // cradle asks at every fresh open; the dialog stores a choice at once).
    bool CradleChosen() const;

    std::string m_dir;
    std::string m_settingsPath;
    sim::DialogDemoDevices m_devices;  // last: it goes first
};

}  // namespace vx::ui
