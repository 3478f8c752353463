// The simulated cradle as the peer of the USB upgrade exchange: a HID
// interface that takes output reports of one size (34 or 65 bytes) and
// answers with 33-byte input reports. It leads the exchange as the devices
// do, restarts where they restart (off the bus, then back, perhaps under
// another node), assembles the image it received and injects faults on
// request (their grammar is in hid_cradle_faults.h). It knows no clock of its
// own: everything it does is relative to the instant its link gives, so the
// virtual platform and a real-time driver can run it alike.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/image_sink.h"
#include "sim/virtual/device_model.h"

namespace vx::sim {

// The points of the exchange at which the cradle answers.
enum class HidStep {
    CradleVersion,  // "0" and the cradle's version text, first reply to the probe
    HhuVersion,     // "P" and the handheld unit's version text
    Ready,          // "2": ready for the begin command
    Begin,          // "6": the begin command was taken (after the restart for "A")
    Length,         // "5": the length was taken
    Data,           // "5": a data report (34-byte) or a block (65-byte) was taken
    Final,          // 0x87: the whole image arrived (65-byte reports, handheld unit)
};

// What the command "1" starts: the handheld unit's exchange or the cradle's
// own application upgrade (a real cradle knows which it is asked for).
enum class HidJob { Hhu, Cradle };

// A step, at its n-th occurrence (from 1), or at every occurrence (0).
using HidPoint = std::pair<HidStep, int>;

struct HidSimOptions {
    int reportSize = 65;            // the output reports it takes; others are ignored
    bool refuseOtherSizes = false;  // longer reports fail at the host's write
    HidJob oneStarts = HidJob::Hhu;
    std::string cradleBiosVersion = "VXC BIOS V1.00";
    std::string cradleLoaderVersion = "V1.02";
    std::string hhuVersion = "V2.10";
    // Keep every output report received (Received()), and each job's
    // assembled image in its record (HidJobRecord::image). Off, memory stays
    // flat whatever the image: the image only goes to the image sink, if
    // there is one.
    bool recordReports = true;
    bool keepImages = true;

    uint32_t replyDelayMs = 1;     // ordinary answers
    uint32_t finalDelayMs = 1500;  // 0x87 after the last block: writing the image
    // A restart: off the bus `leaveDelayMs` after its cause, back on the bus
    // `restartMs` after its cause (under `returnNode` when not empty).
    uint32_t leaveDelayMs = 20;
    uint32_t restartMs = 300;
    bool returns = true;
    std::string returnNode;

    // Faults, at a step (every occurrence: number 0).
    std::map<HidPoint, std::vector<uint8_t>> replace;              // code and bytes instead (empty: silence)
    std::map<HidPoint, std::vector<std::vector<uint8_t>>> before;  // further replies sent first
    std::map<HidPoint, uint32_t> delayMs;                          // extra delay of the answer
    std::map<HidPoint, int> versionLength;                         // length byte of a version answer
    std::set<HidPoint> remove;                                     // leaves the bus instead of answering, for good
    std::set<HidPoint> bounce;                                     // leaves the bus, comes back, answers once reopened
    std::set<HidPoint> badId;                                      // a copy with report ID 0x01 goes first
    std::set<HidPoint> shortReport;                                // a 20-byte copy goes first
    std::set<HidPoint> empty;                                      // an empty report goes first
    std::set<HidPoint> wedge;                                      // from this answer on the host's writes hang
    std::set<HidPoint> twice;                                      // the answer goes out twice
    std::map<HidPoint, uint32_t> again;                            // ... and once more, this much later
    // Data only: the data report (34-byte) or block (65-byte) that this
    // answer would answer is lost on the way: not taken, not answered.
    std::set<HidPoint> lose;
};

// One output report as the cradle got it.
struct HidReportRecord {
    uint64_t atUs = 0;
    std::vector<uint8_t> bytes;
    bool taken = false;  // of the size the cradle takes
};

// What the cradle got from one job.
struct HidJobRecord {
    std::string commands;  // command bytes taken, in order ("1B6", "01A6", ...)
    uint32_t announcedSize = 0;
    bool lengthSeen = false;
    std::vector<uint8_t> image;  // assembled from the data reports (when images are kept)
    uint64_t imageSize = 0;      // bytes of the data reports, in either case
    bool complete = false;       // every announced byte arrived
    int restarts = 0;
};

// Options of the virtual HID interface behind which the cradle sits: its
// identifiers, and whether reports of other sizes fail at the host.
virt::DeviceOptions HidCradleDeviceOptions(const HidSimOptions& options, std::string node = {});

// A quick cradle, as the demonstrations run one in real time: 65-byte
// reports, a short restart (off the bus after 20 ms, back after 300 ms), the
// image written in `finalDelayMs`, and no record of its reports or copy of
// its images, so that memory stays flat whatever the image. "1" starts
// `oneStarts`.
HidSimOptions QuickHidCradle(HidJob oneStarts, uint32_t finalDelayMs);

class HidCradleModel final : public virt::IDeviceModel {
public:
    explicit HidCradleModel(HidSimOptions options = {});

    void OnHostOpen(virt::DeviceLink& link) override;
    void OnClose() override;
    void OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) override;

    // Takes each job's image as it is assembled. The sink is not owned and
    // must outlive the model (null: none).
    void SetImageSink(IImageSink* sink);

    // Empty unless HidSimOptions::recordReports.
    std::vector<HidReportRecord> Received() const;
    std::vector<HidJobRecord> Jobs() const;
    HidJobRecord LastJob() const;
    int Opens() const;
    int Restarts() const;
    const HidSimOptions& Options() const { return m_opt; }

private:
    struct Pending {
        HidStep step;
        std::vector<uint8_t> body;
        uint32_t baseDelayMs;
    };

    // Sends `body` (code first) as the answer at `step`, unless a fault
    // says otherwise; `baseDelayMs` is the ordinary delay. Returns the code
    // that went out or will go out once the cradle is back (-1: none).
    int Answer(virt::DeviceLink& link, HidStep step, std::vector<uint8_t> body, uint32_t baseDelayMs,
               bool faultsMayMove = true);
    void SendRaw(virt::DeviceLink& link, const std::vector<uint8_t>& report, uint64_t delayUs);
    std::vector<uint8_t> VersionBody(uint8_t code, const std::string& text) const;
    // Off the bus `afterUs` from now, back later; `then` is answered once
    // the host has opened it again.
    void Restart(virt::DeviceLink& link, std::optional<Pending> then, uint64_t afterUs);
    void OnCommand(uint8_t cmd, const uint8_t* report, virt::DeviceLink& link);
    void OnData(const uint8_t* bytes, size_t count, virt::DeviceLink& link);
    HidJobRecord& Job();
    // Ends the sink's transfer under way, if any.
    void EndTransfer(bool complete);

    mutable std::mutex m_mutex;
    HidSimOptions m_opt;
    std::map<HidStep, int> m_seen;  // answers so far, per step
    std::vector<HidReportRecord> m_received;
    std::vector<HidJobRecord> m_jobs;
    IImageSink* m_sink = nullptr;
    bool m_transferOpen = false;      // the sink has had BeginImage, not EndImage
    std::vector<Pending> m_onReopen;  // answers for when the host is back
    bool m_away = false;              // restarting: answers wait for the reopen
    uint64_t m_lastDelayUs = 0;       // delay of the last answer sent
    bool m_loaderStarted = false;     // "0" came: "1" asks for "2"
    bool m_hhuJob = false;
    bool m_dataPhase = false;
    uint32_t m_inBlock = 0;  // bytes of the current 256-byte block (65-byte reports)
    int m_opens = 0;
    int m_restarts = 0;
    int m_dataReports = 0;  // data reports of this transfer, lost ones too
};

}  // namespace vx::sim
