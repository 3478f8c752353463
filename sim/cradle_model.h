// The simulated cradle, with a handheld unit behind it, as the peer of the
// COM upgrade dialogue. It answers as the devices do, checks every CRC,
// records every byte it received and the image it assembled (both can be
// turned off, for long images), and injects faults on request (their grammar
// is in cradle_faults.h). It runs behind the virtual platform (virtual time)
// and behind a pseudo-terminal (real time) alike.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/image_sink.h"
#include "sim/virtual/device_model.h"
#include "upgrade/com/handshake_words.h"

namespace vx::sim {

// The points of the dialogue at which the device answers.
enum class Step {
    Entry,           // "2" after "1"
    BiosVersion,     // cradle BIOS text after "0"
    JobEcho,         // echo of the job command
    Version,         // version text after the job command
    HandshakeWord1,  // "1" after each handshake word
    HandshakeWord2,
    HandshakeWord3,
    ConfirmEcho,  // echo of the second line-speed code
    HhuVersion,   // the handheld unit's version report
    Ready,        // "U"
    SizeReply,    // "7"
    Verify,       // 0x87 after the last block
};

struct SimOptions {
    HandshakeWords words = DefaultHandshakeWords();
    std::string cradleBiosVersion = "VXC BIOS V1.00";
    std::string cradleLoaderVersion = "V1.02";
    std::string hhuVersion = "V2.10";
    // The handheld unit's first reply is plain text: it takes the image in
    // 32-byte packets and is not verified.
    bool unframedVersion = false;
    // Version reports ("P", length, text) padded with zero bytes to the size
    // of the host's read, as devices built for a host that reads them in one
    // piece send them: the handheld unit's report to 32 bytes, the cradle's
    // report after a handheld-unit job command to 50. Off: compact, just the
    // report, so that the unit's "U" can follow its text at once.
    bool padReports = true;
    // The cradle's plain version texts (its BIOS version, its loader version
    // for a cradle job, the packet-mode unit's first reply) padded with zero
    // bytes to the host's 50-byte read.
    bool padTexts = false;
    // Largest transfer size the device takes; by default any that the
    // 32-bit size can carry.
    uint32_t maxImageSize = 0xFFFFFFFFu;
    // The speed the device takes for the code "2"; 0: it follows whatever
    // speed the host's next byte comes at.
    int speedForCode2 = 0;
    // After a speed code the device's line is deaf this long while it
    // switches; a byte arriving sooner is lost.
    uint32_t switchTimeMs = 50;

    // Answers replaced by other bytes (empty: the device stays silent).
    std::map<Step, std::vector<uint8_t>> replace;
    // Extra delays before an answer, in milliseconds.
    std::map<Step, uint32_t> delayMs;
    // Frame position (block, or packet in packet mode) -> how many times
    // the device rejects it before it takes it.
    std::map<int, int> rejectFrame;
    uint8_t rejectByte = 'N';
    // The device restarts (back to waiting for "1" at 9600 baud, the job
    // lost) after this many accepted frames; < 0: never.
    int restartAfterFrames = -1;
    // The device stops answering frames after this many accepted frames;
    // < 0: never.
    int muteAfterFrames = -1;

    uint32_t replyDelayMs = 1;      // ordinary answers
    uint32_t readyDelayMs = 4500;   // "U" after the version report: erasing
    uint32_t verifyDelayMs = 1500;  // writing and checking the image

    // Keep every byte received and its arrival instant (Received(),
    // ReceivedTimes()): some nine bytes of memory per byte on the line.
    bool recordReceived = true;
    // Keep each job's assembled image in its record (JobRecord::image).
    // Off, the image only goes to the image sink, if there is one.
    bool keepImages = true;
};

// What the device got from one job.
struct JobRecord {
    char command = 0;  // '8', 'E', 'C' or '9'
    int baud = 0;      // line speed of the job
    bool packetMode = false;
    uint32_t announcedSize = 0;
    // Assembled from the frames accepted so far, in order (when images are
    // kept); imageSize counts them in either case.
    std::vector<uint8_t> image;
    uint64_t imageSize = 0;
    int framesAccepted = 0;
    int framesRejected = 0;  // rejections sent, for any reason
    int crcErrors = 0;
    bool complete = false;  // every announced block arrived
    // Instants (link clock, microseconds) at which the size was taken, at
    // which the first frame was accepted, and at which the last block
    // arrived (complete jobs).
    uint64_t sizeTakenAtUs = 0;
    uint64_t firstFrameAtUs = 0;
    uint64_t completedAtUs = 0;
};

class CradleModel final : public virt::IDeviceModel {
public:
    explicit CradleModel(SimOptions options = {});

    void OnOpen() override;
    void OnClose() override;
    void OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) override;

    // Takes each job's image as it is assembled, frame by frame. The sink
    // is not owned and must outlive the model (null: none).
    void SetImageSink(IImageSink* sink);

    // Everything received since construction, as the device saw it, and
    // the instant (microseconds on the link's clock) each byte arrived.
    // Empty unless SimOptions::recordReceived.
    std::vector<uint8_t> Received() const;
    std::vector<uint64_t> ReceivedTimes() const;
    std::vector<JobRecord> Jobs() const;
    // Cheap looks at the jobs, for a loop that polls them.
    size_t JobCount() const;
    bool JobComplete(size_t index) const;
    JobRecord Job(size_t index) const;
    // The last job, or an empty record.
    JobRecord LastJob() const;
    // Line speeds the device has run at, in order (one entry per change).
    std::vector<int> BaudHistory() const;
    int LineErrors() const;

private:
    enum class State { Idle, AwaitCode, AwaitJob, Handshake, AwaitConfirm, AwaitSize, Frames };

    void OnByte(uint8_t b, virt::DeviceLink& link);
    // Sends `normal` for `step` unless a fault replaces it; `extraUs` is
    // added to the usual delay.
    void Answer(virt::DeviceLink& link, Step step, std::vector<uint8_t> normal, uint64_t extraUs = 0);
    // Back to waiting for "1" at 9600 baud; a transfer under way is given up.
    void Reset();
    void SetBaud(int baud);
    void OnFrame(virt::DeviceLink& link);
    void FinishJob(virt::DeviceLink& link);

    mutable std::mutex m_mutex;
    SimOptions m_opt;
    State m_state = State::Idle;
    int m_baud = 9600;  // 0: follows the host's speed at the next byte
    uint8_t m_code = 0;
    bool m_hhu = false;
    int m_wordIndex = 0;
    std::vector<uint8_t> m_buf;
    uint32_t m_blocks = 0;
    int m_frame = 0;  // position of the next frame
    std::map<int, int> m_rejected;
    int m_accepted = 0;
    int m_lineErrors = 0;
    std::vector<uint8_t> m_received;
    std::vector<uint64_t> m_receivedAtUs;
    uint64_t m_deafUntilUs = 0;
    std::vector<JobRecord> m_jobs;
    std::vector<int> m_baudHistory;
    IImageSink* m_sink = nullptr;
    bool m_transferOpen = false;  // the sink has had BeginImage, not EndImage
};

// Baud rate a line-speed code selects; 0 for "2" (the device follows the
// host), -1 for a byte that is no code.
int BaudForCode(uint8_t code);

}  // namespace vx::sim
