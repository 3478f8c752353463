// The variables of one run of the USB exchange loop.
#pragma once

#include <cstdint>

#include "serial/vx7k30_upgrade_util.h"

struct CVX7K30UpgradeUtil::UsbExchange {
    int state = 0;           // 0 to 6
    bool awaiting = false;   // replies to what was sent are still to be read
    bool firstReply = true;  // the probe left the first reply in `reply`
    int block = 0;           // block being sent, from 1
    int reportIndex = 0;     // next data report inside the block
    int blocks = 0;          // image size rounded up to whole blocks
    int imageSize = 0;
    uint8_t reply[kInputReportSize] = {};
    uint8_t data[256] = {};
};
