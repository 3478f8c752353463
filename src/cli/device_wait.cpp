/*
 * Holds jobs back until their devices can be found, by looking again and again on the calling
 * thread. WaitForDevices keeps only the devices absent at a first look, and WaitForMissing pumps
 * messages, pauses for a short step and looks again until they have come, the time is up or the
 * user interrupts. For links whose arrivals are reported, a dispatcher handler sets an event that
 * cuts the pause short. That event is the only state the handler and the loop share.
 */
#include "device_wait.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "link_texts.h"
#include "transport/device_manager.h"
#include "transport/msg_dispatcher.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// Tells the cradle of `device` from its arrival: a message from the
// device-change source wakes the wait, which then looks again.
class ArrivalWatch final : public CMsgHandler {
public:
    explicit ArrivalWatch(IEvent* event) : m_event(event) {}
    void HandleMsg(MsgData msg) override {
        if (msg.nType == MSG_DEVICE_ARRIVED && m_event) m_event->Set();
    }

private:
    // Not owned, and null when the platform gave no event; WaitForDevices declares the event
    // before the watch, so it outlives the watch.
    IEvent* m_event;
};

// A device without a name is there when its link lists one.
bool DeviceThere(const FlashDevice& device, IPlatform& platform) {
    const LinkKindInfo& link = LinkOf(device.link);
    if (device.name.empty()) return !link.listDevices(platform).empty();
    return platform.DevicePresent(link.devicePath(platform, device.name));
}

std::string WhatIsAwaited(const FlashDevice& device, IPlatform& platform) {
    const LinkTexts& texts = TextsOf(device.link);
    if (device.name.empty()) return texts.unnamed;
    return texts.awaitedPrefix + Shown(LinkOf(device.link).devicePath(platform, device.name));
}

// %g drops trailing zeros: 30000 ms reads "30 s" and 1500 ms reads "1.5 s".
std::string SecondsText(uint32_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", ms / 1000.0);
    return buf;
}

// Points into the caller's device list, which must stay unchanged for the whole wait.
struct Missing {
    const FlashDevice* device;
    bool there = false;
};

// Looks until every one of `missing` is there, the time is up or the user
// interrupts.
WaitEnd WaitForMissing(std::vector<Missing>& missing, const FlashSettings& settings, IEvent* arrived,
                       IPlatform& platform, Io& io) {
    constexpr uint32_t kStepMs = 200, kReportedLookMs = 1000;
    const bool people = settings.output != OutputMode::Quiet;
    const uint32_t start = platform.TickMs();
    uint32_t lastReportedLook = start;
    for (;;) {
        if (io.interrupted()) return WaitEnd::Interrupted;
        // Unsigned subtraction stays right when the tick value wraps: from 4294967290 to 10 gives
        // 16 ms.
        const uint32_t elapsed = platform.TickMs() - start;
        if (elapsed >= settings.waitMs) return WaitEnd::TimedOut;
        // Arrivals reach the dispatcher from this thread.
        GetDeviceManager().PumpMessages(0);
        // The last step is cut to the time left, so a wait of 500 ms pauses for 200, 200 and 100
        // ms. A look follows each pause before the time is checked again, so a device that comes
        // during the last step still counts.
        const uint32_t step = std::min(kStepMs, settings.waitMs - elapsed);
        bool woken = false;
        if (arrived) {
            woken = arrived->Wait(static_cast<int>(step));
        } else {
            // Without an event, links with reported arrivals are found by the one-second look
            // alone.
            platform.SleepMs(step);
        }
        const uint32_t now = platform.TickMs();
        // A look after a wake-up also restarts the second, so the next unprompted one comes at
        // least 1000 ms later.
        const bool lookReported = woken || now - lastReportedLook >= kReportedLookMs;
        if (lookReported) lastReportedLook = now;
        bool all = true;
        for (auto& m : missing) {
            // A device once seen is not looked for again, even if it goes away while others are
            // awaited.
            if (!m.there && (!TextsOf(m.device->link).arrivalsReported || lookReported)) {
                m.there = DeviceThere(*m.device, platform);
                if (m.there && people) io.err("vxflash: " + WhatIsAwaited(*m.device, platform) + " is there\n");
            }
            all = all && m.there;
        }
        if (all) return WaitEnd::AllThere;
    }
}

}  // namespace

WaitEnd WaitForDevices(const std::vector<FlashDevice>& devices, const FlashSettings& settings, IPlatform& platform,
                       Io& io) {
    const bool people = settings.output != OutputMode::Quiet;
    std::unique_ptr<IEvent> arrived = platform.CreateEvent(false, false);
    ArrivalWatch watch(arrived.get());
    const bool anyReported = std::any_of(devices.begin(), devices.end(),
                                         [](const FlashDevice& d) { return TextsOf(d.link).arrivalsReported; });
    if (anyReported) {
        // On another platform the source is not started here, so arrivals are reported only if the
        // caller has it running.
        if (&platform == &SystemPlatform()) GetDeviceManager().Start(nullptr);
        // Registered before the first look, so that a device arriving just after that look still
        // wakes the wait.
        GetMsgDispatcher()->AddHandler(&watch);
    }
    std::vector<Missing> missing;
    for (const auto& d : devices) {
        if (!DeviceThere(d, platform)) missing.push_back({&d});
    }
    WaitEnd end = WaitEnd::AllThere;
    if (!missing.empty()) {
        if (people) {
            for (const auto& m : missing) {
                io.err("vxflash: waiting up to " + SecondsText(settings.waitMs) + " for " +
                       WhatIsAwaited(*m.device, platform) + " to appear (Ctrl-C stops)\n");
            }
        }
        end = WaitForMissing(missing, settings, arrived.get(), platform, io);
        // An interrupt ends the wait without this list.
        if (end == WaitEnd::TimedOut) {
            for (const auto& m : missing) {
                if (!m.there) {
                    io.err("vxflash: " + WhatIsAwaited(*m.device, platform) + " did not appear within " +
                           SecondsText(settings.waitMs) + "\n");
                }
            }
        }
    }
    // The dispatcher was given the address of a local object, so it must let go of it before this
    // function returns.
    if (anyReported) GetMsgDispatcher()->RemoveHandler(&watch);
    return end;
}

}  // namespace vx::cli
