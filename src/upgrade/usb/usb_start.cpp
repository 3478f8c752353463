// The start of a job over the cradle's USB interface.
#include <utility>

#include "upgrade/vx7k30_upgrade_util.h"

int CVX7K30UpgradeUtil::StartUsbUpgrade(std::string path, int kind, int object, CZRUpgradeCallback* callback,
                                        std::string devicePath) {
    vx::JobRequest request;
    request.target = object;
    request.kind = kind;
    request.link = vx::LinkKind::Usb;
    request.imagePath = std::move(path);
    request.device = std::move(devicePath);
    return StartJob(request, callback);
}
