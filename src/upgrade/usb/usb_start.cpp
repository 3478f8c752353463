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

    if (IsBusy()) {
        if (callback) callback->OnUpgradeMessage(GetUpdatingText());
        return 0;
    }
    m_nProcedure.store(kind);
    m_pCallback.store(callback);
    m_nInterface.store(kInterfaceUsb);
    m_nObject.store(object);

    if (!m_file.Open(path)) {
        Log(kind == kFirmwareApp ? GetCantOpenAppFileText() : GetCantOpenLoaderFileText());
        return 0;
    }
    if (!m_usbPort.OpenDevice(devicePath)) {
        Log(GetCantOpenPortText());
        m_usbPort.Close();
        m_file.Close();
        return 0;
    }
    if (!StartWorker()) {
        Log(GetUpdatingAbortText());
        m_file.Close();
        m_usbPort.Close();
        return 0;
    }
    return 1;
}
