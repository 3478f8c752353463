// The exchange loop of the USB path: the variables of one run. What sets
// each job apart is its row (vx::UsbJob, upgrade/device_family.h).
#pragma once

#include <cstdint>

#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"

// The states of the exchange, in the order a job goes through them.
enum class CVX7K30UpgradeUtil::UsbState : int {
    Probe = 0,       // the report-size probe
    CommandOne = 1,  // the command "1" (jobs that have one)
    Begin = 2,       // the begin command
    Length = 3,      // the length
    Data = 4,        // the image's data reports
    Done = 5,        // the job succeeded
    Failed = 6,      // the job failed, its step noted
};

struct CVX7K30UpgradeUtil::UsbExchange {
    // How often one job sends the command of one state (the state 1 command,
    // the begin command, the length) and awaits the cradle's return: the
    // first time and three more when the device asks again. A device that
    // starts over three times running will not get through a fourth.
    static constexpr int kMaxSends = 4;
    // Version texts one step logs at most; further ones are read and not
    // shown (a normal step shows two: the cradle's and the handheld unit's).
    static constexpr int kMaxVersionLines = 8;

    UsbState state = UsbState::Probe;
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
    int sends[4] = {};     // per state CommandOne to Length: how often its command went out
    int returns = 0;       // restarts awaited

    // How far the exchange has gone: the last state whose report went out
    // (CommandOne to Data; Probe: only the probe). It only goes forward:
    // once data went out, a request for an earlier step means the device
    // started its reception over, and with 65-byte reports a command is
    // never sent twice (a device that has moved on would take it for image
    // bytes).
    UsbState written = UsbState::Probe;
    // The state whose command the device asked for again and did not get
    // (65-byte reports); Probe: none. Names the cause when the step times
    // out.
    UsbState askedAgain = UsbState::Probe;

    int& SendsOf(UsbState s) { return sends[static_cast<int>(s)]; }
};
