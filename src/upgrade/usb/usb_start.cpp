// The start of a job over the cradle's USB interface.
#include "transport/device_manager.h"
#include "upgrade/vx7k30_upgrade_util.h"

int CVX7K30UpgradeUtil::StartUsbUpgrade(std::string path, int kind, int object, CZRUpgradeCallback* callback,
                                        std::string devicePath) {
    // Arrival and removal messages must flow before the job needs them. The
    // device-change source watches the machine's own devices, so it is
    // started for an upgrader on the machine's platform only; an upgrader on
    // another platform (simulated devices) hears of its devices from there.
    if (&m_platform == &vx::SystemPlatform()) GetDeviceManager().Start(nullptr);

    return StartJob(path, kind, object, kInterfaceUsb, callback, m_usbPort, {},
                    [&] { return m_usbPort.OpenDevice(devicePath); });
}
