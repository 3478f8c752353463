// The exchange loop of the USB path: the variables of one run. What sets
// each job apart is its row (vx::UsbJob, upgrade/device_family.h).
#pragma once

#include <cstdint>

#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"

struct CVX7K30UpgradeUtil::UsbExchange {
    // How often one job sends the command of one state (the state 1 command,
    // the begin command, the length) and awaits the cradle's return: the
    // first time and three more when the device asks again. A device that
    // starts over three times running will not get through a fourth.
    static constexpr int kMaxSends = 4;
    // Version texts one step logs at most; further ones are read and not
    // shown (a normal step shows two: the cradle's and the handheld unit's).
    static constexpr int kMaxVersionLines = 8;

    int state = 0;           // 0 to 6
    bool awaiting = false;   // replies to what was sent are still to be read
    bool firstReply = true;  // the probe left the first reply in `reply`
    int block = 0;           // block being sent, from 1
    int reportIndex = 0;     // next data report inside the block
    int blocks = 0;          // image size rounded up to whole blocks
    int imageSize = 0;
    uint8_t reply[kInputReportSize] = {};
    uint8_t data[vx::kVx7k30.sizes.block] = {};

    // The current step: from a report written (or the device awaited anew)
    // to the reply that moves the exchange on.
    uint32_t stepStartMs = 0;
    int stepReplies = 0;   // valid reports read in it
    int versionLines = 0;  // version texts logged in it
    int sends[4] = {};     // per state 1 to 3: how often its command went out
    int returns = 0;       // restarts awaited

    // How far the exchange has gone: the last state whose report went out
    // (1 the command "1", 2 the begin command, 3 the length, 4 data; 0
    // only the probe). It only goes forward: once data went out, a request
    // for an earlier step means the device started its reception over, and
    // with 65-byte reports a command is never sent twice (a device that
    // has moved on would take it for image bytes).
    int written = 0;
    // The state whose command the device asked for again and did not get
    // (65-byte reports); 0: none. Names the cause when the step times out.
    int askedAgain = 0;
};
