// The start of a job over the cradle's USB interface.
#include "upgrade/link_kinds.h"
#include "upgrade/vx7k30_upgrade_util.h"

int CVX7K30UpgradeUtil::StartUsbUpgrade(std::string path, int kind, int object, CZRUpgradeCallback* callback,
                                        std::string devicePath) {
    const vx::LinkKindInfo& link = vx::LinkOf(vx::LinkKind::Usb);
    return StartJob(path, kind, object, kInterfaceUsb, callback, m_usbPort, {},
                    [&] { return link.openForJob(m_usbPort, m_platform, devicePath); });
}
