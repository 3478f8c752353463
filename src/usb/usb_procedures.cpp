// The USB procedures of the upgrader. The USB start does not exist yet, so no
// job reaches these; until it does they end the job as failed.
#include "serial/vx7k30_upgrade_util.h"

int CVX7K30UpgradeUtil::StartUsbUpgrade(std::string path, int kind, int object, CZRUpgradeCallback* callback,
                                        std::string devicePath) {
    (void)path;
    (void)kind;
    (void)object;
    (void)devicePath;
    if (callback) callback->OnUpgradeMessage(GetCantOpenPortText());
    return 0;
}

int CVX7K30UpgradeUtil::UpgradeHhuOverUsb() { return FinishUpgrade(0); }

int CVX7K30UpgradeUtil::UpgradeCradleOverUsb() { return FinishUpgrade(0); }
