// The USB procedures of the upgrader. The USB start does not exist yet, so no
// job reaches these; until it does they end the job as failed.
#include "serial/vx7k30_upgrade_util.h"

int CVX7K30UpgradeUtil::UpgradeHhuOverUsb() { return FinishUpgrade(0); }

int CVX7K30UpgradeUtil::UpgradeCradleOverUsb() { return FinishUpgrade(0); }
