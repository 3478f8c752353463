// The demonstration mode: the simulated cradle attached so that a person can
// try the dialog without a device. Over COM it answers on a pseudo-terminal
// that the port list shows; the settings live in a directory of their own,
// preset for a job, with an image to send.
#pragma once

#include <memory>
#include <string>

#include "sim/hid_cradle_model.h"
#include "sim/pty_cradle.h"
#include "sim/realtime_hid.h"
#include "sim/sim_platform.h"

namespace vx::ui {

class Demo {
public:
    Demo();
    ~Demo();

    // False (with the reason in `error`) when the simulated cradle could not
    // be attached.
    bool Start(std::string& error);

    IPlatform& Platform() { return *m_platform; }
    const std::string& SettingsPath() const { return m_settingsPath; }
    const std::string& PortPath() const { return m_cradle.SlavePath(); }
    sim::CradleModel& Cradle() { return m_cradle.Model(); }
    // The simulated cradle on USB that answered the last job of the given
    // target (IDC_RADIO_HHU, IDC_RADIO_CRADLE); null before Start.
    sim::HidCradleModel* UsbCradle(int target);

private:
    // The simulated HID cradle in real time: its interface joins the
    // platform's HID interfaces, its restarts the platform's device changes.
    bool AttachUsbCradle();

    sim::PtyCradle m_cradle;
    class UsbTargets;
    std::shared_ptr<UsbTargets> m_usbCradle;
    std::unique_ptr<sim::RealTimeHidPlatform> m_usb;  // under m_platform, so it goes after it
    std::unique_ptr<sim::SimPlatform> m_platform;
    std::string m_dir;
    std::string m_settingsPath;
};

}  // namespace vx::ui
