// The device family this program writes: the cradle and the handheld unit it
// relays to. Every number and byte of their two upgrade protocols that the
// procedures use is named here once: the block and frame sizes, the frame
// check, the USB identifiers and report sizes, the command and reply bytes,
// the fixed waits and time-outs, the version texts' prefixes, and the jobs
// of both links by target and firmware kind.
//
// A second family would be a second `DeviceFamily` value; the procedures
// read the one they run for through `kVx7k30` today.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/job_codes.h"
#include "transport/hid_discovery.h"
#include "upgrade/com/crc16.h"

namespace vx {

// A frame check over `count` bytes.
using FrameCheckFn = uint16_t (*)(const uint8_t* data, size_t count);


// The bytes of the serial dialogue, by what they do.
struct ComBytes {
    uint8_t entry = 0;          // the entry command, at 9600 baud
    uint8_t entryReply = 0;     // the device's answer to it
    uint8_t versionQuery = 0;   // the cradle's BIOS version, asked for at 9600 baud
    uint8_t sizeAccepted = 0;   // the answer to the transfer size
    uint8_t cradleAck = 0;      // a frame taken, the cradle the target
    uint8_t unitAck = 0;        // a frame taken, the handheld unit the target
    uint8_t unitReady = 0;      // the handheld unit is ready for the image
    uint8_t versionReport = 0;  // starts a version report ("P", length, text)
    uint8_t wordAccepted = 0;   // a handshake word accepted
    uint8_t wordRefused = 0;    // a handshake word refused
    uint8_t verdictGood = 0;    // the handheld unit holds the image
    // Line-speed codes; `speedDefault` for any speed without its own.
    uint8_t speed19200 = 0;
    uint8_t speed38400 = 0;
    uint8_t speed57600 = 0;
    uint8_t speed115200 = 0;
    uint8_t speedDefault = 0;
};

// The bytes of the USB exchange: the report commands, and the reply codes
// that lead it.
struct UsbBytes {
    uint8_t reportId = 0;       // first byte of every report, both ways
    uint8_t lengthCommand = 0;  // the length report
    uint8_t dataCommand = 0;    // a 34-byte data report
    uint8_t replyCradleVersion = 0;
    uint8_t replyUnitVersion = 0;
    uint8_t replyWantsBegin = 0;
    uint8_t replyWantsLength = 0;
    uint8_t replyWantsData = 0;
    uint8_t replyRefused = 0;  // the device refuses the image
    uint8_t verdictGood = 0;   // the handheld unit holds the image
};

// Sizes of the serial frames and of the HID reports, in bytes.
struct FrameSizes {
    int block = 0;   // the image goes in blocks of this size, the last one padded
    int frame = 0;   // a block with its frame check
    int packet = 0;  // a short frame's image bytes (the unit that takes packets)
    int packetsPerBlock = 0;
    int frameAttempts = 0;    // a frame goes out at most this often
    int shortReport = 0;      // output report, the cradles that take short ones
    int longReport = 0;       // output report, the others
    int inputReport = 0;      // every input report
    int longReportData = 0;   // image bytes in one long data report
    int shortReportData = 0;  // image bytes in one short data report
    int unitReport = 0;       // the handheld unit pads its version report to this
    int versionRead = 0;      // the first version read over a serial line takes up to this
};

// The fixed waits and time-outs, in milliseconds.
struct Waits {
    uint32_t comReply = 0;      // default bound on a reply byte over a serial line
    uint32_t usbStep = 0;       // default bound on one step of the USB exchange
    uint32_t entryPause = 0;    // after the entry command
    uint32_t speedPause = 0;    // after a line-speed code
    uint32_t speedSettle = 0;   // after the port followed the speed
    uint32_t wordPause = 0;     // after a handshake word
    uint32_t sizePause = 0;     // after the transfer size
    uint32_t sizeReply = 0;     // for the answer to the transfer size
    uint32_t replySettle = 0;   // stray bytes after a reply get this long
    uint32_t versionPause = 0;  // before the cradle's version after the job command
    uint32_t biosPause = 0;     // before the cradle's BIOS version
    uint32_t textGap = 0;       // a quiet line this long ends a text that ran past its read
    uint32_t verdict = 0;       // the handheld unit writes and checks the image
    uint32_t probe = 0;         // the answer to the report-size probe; one input report
    uint32_t cradleReturn = 0;  // the cradle's return after its restart
};

// One serial job: what the procedures send and show for a target and a
// firmware kind.
struct ComJob {
    uint8_t command = 0;                // the job command, which the cradle echoes
    bool biosVersionFirst = false;      // the cradle's BIOS version before the entry command
    bool cradleVersionAfter = false;    // the cradle's version text after the job command
    const char* cradleVersion = "";     // prefix of the cradle's version text
    const char* unitVersion = nullptr;  // prefix of the handheld unit's; null: none
    int wordSet = 2;                    // the handshake words: set 1 or set 2
};

// One USB job: a target with a firmware kind. The exchange is the same for
// all; the device leads it with its replies.
struct UsbJob {
    uint8_t probe = 0;       // the report-size probe (state Probe)
    uint8_t commandOne = 0;  // sent in state CommandOne, to which the
                             // cradle's version reply leads; 0: the job has
                             // no such state
    uint8_t begin = 0;       // the begin command (state Begin)
    // The cradle restarts and must come back within the return wait: after
    // its version reply (into its boot loader), or after the begin command.
    bool returnAfterVersion = false;
    bool returnAfterBegin = false;
    const char* cradleVersion = "";     // prefix of the cradle's version text (reply "0")
    const char* unitVersion = nullptr;  // prefix of the unit's (reply "P"); null: ignored
    // With long reports the unit's final report (the verdict byte) is the
    // verdict; otherwise the answer to the last data.
    bool unitVerdict = false;
};

struct DeviceFamily {
    const char* name = "";
    FrameSizes sizes;
    FrameCheckFn frameCheck = nullptr;
    UsbIdentity usb;
    ComBytes com;
    UsbBytes usbBytes;
    Waits waits;
    // The jobs, [target][firmware kind].
    ComJob comJobs[2][2];
    UsbJob usbJobs[2][2];

    const ComJob& Com(int target, int kind) const { return comJobs[target == kTargetCradle][kind == kFirmwareLoader]; }
    const UsbJob& Usb(int target, int kind) const { return usbJobs[target == kTargetCradle][kind == kFirmwareLoader]; }
};

namespace family_text {
inline constexpr const char kCradleLoader[] = "Cradle Loader Version: ";
inline constexpr const char kCradleBios[] = "Cradle BIOS Version: ";
inline constexpr const char kUnitLoader[] = "HHU Loader Version: ";
inline constexpr const char kUnitBios[] = "HHU BIOS Version: ";
}  // namespace family_text

inline constexpr DeviceFamily kVx7k30{
    .name = "VX7K30",
    .sizes = {.block = 256,
              .frame = 258,
              .packet = 32,
              .packetsPerBlock = 8,
              .frameAttempts = 4,
              .shortReport = 34,
              .longReport = 65,
              .inputReport = 33,
              .longReportData = 64,
              .shortReportData = 32,
              .unitReport = 32,
              .versionRead = 50},
    .frameCheck = &Crc16X25,
    .usb = {.vendorId = 0x8865, .productId = 0x8856, .versionNumber = 0x0200},
    .com = {.entry = '1',
            .entryReply = '2',
            .versionQuery = '0',
            .sizeAccepted = '7',
            .cradleAck = 'G',
            .unitAck = 'Y',
            .unitReady = 'U',
            .versionReport = 'P',
            .wordAccepted = '1',
            .wordRefused = '2',
            .verdictGood = 0x87,
            .speed19200 = '3',
            .speed38400 = '4',
            .speed57600 = 'e',
            .speed115200 = 'f',
            .speedDefault = '2'},
    .usbBytes = {.reportId = 0x00,
                 .lengthCommand = '6',
                 .dataCommand = '5',
                 .replyCradleVersion = '0',
                 .replyUnitVersion = 'P',
                 .replyWantsBegin = '2',
                 .replyWantsLength = '6',
                 .replyWantsData = '5',
                 .replyRefused = '8',
                 .verdictGood = 0x87},
    .waits = {.comReply = 30000,
              .usbStep = 60000,
              .entryPause = 20,
              .speedPause = 50,
              .speedSettle = 10,
              .wordPause = 30,
              .sizePause = 10,
              .sizeReply = 5000,
              .replySettle = 20,
              .versionPause = 500,
              .biosPause = 200,
              .textGap = 20,
              .verdict = 45000,
              .probe = 1000,
              .cradleReturn = 5000},
    .comJobs =
        {
            {
                // The handheld unit, application, then boot loader.
                {.command = '8',
                 .cradleVersion = family_text::kCradleLoader,
                 .unitVersion = family_text::kUnitLoader,
                 .wordSet = 2},
                {.command = 'E',
                 .cradleVersion = family_text::kCradleLoader,
                 .unitVersion = family_text::kUnitBios,
                 .wordSet = 2},
            },
            {
                // The cradle, application: its loader's version after the
                // job command.
                {.command = 'C', .cradleVersionAfter = true, .cradleVersion = family_text::kCradleLoader, .wordSet = 2},
                // The cradle, boot loader: its BIOS version first, at 9600
                // baud.
                {.command = '9', .biosVersionFirst = true, .cradleVersion = family_text::kCradleBios, .wordSet = 1},
            },
        },
    .usbJobs =
        {
            {
                // The handheld unit, application.
                {.probe = '1',
                 .begin = 'B',
                 .cradleVersion = family_text::kCradleLoader,
                 .unitVersion = family_text::kUnitLoader,
                 .unitVerdict = true},
                // The handheld unit, boot loader.
                {.probe = '1',
                 .begin = 'E',
                 .cradleVersion = family_text::kCradleLoader,
                 .unitVersion = family_text::kUnitBios,
                 .unitVerdict = true},
            },
            {
                // The cradle, application: its application hands over to its
                // boot loader after the version reply.
                {.probe = '1', .begin = '8', .returnAfterVersion = true, .cradleVersion = family_text::kCradleLoader},
                // The cradle, boot loader: the boot loader restarts the
                // cradle into itself after the begin command.
                {.probe = '0',
                 .commandOne = '1',
                 .begin = 'A',
                 .returnAfterBegin = true,
                 .cradleVersion = family_text::kCradleBios},
            },
        },
};

// Blocks of an image of `size` bytes: the count rounded up.
constexpr int BlockCount(int64_t size, const DeviceFamily& family = kVx7k30) {
    const int64_t block = family.sizes.block;
    return static_cast<int>((size + block - 1) / block);
}

// The transfer size announced to the device: whole blocks.
constexpr uint32_t TransferSize(int blocks, const DeviceFamily& family = kVx7k30) {
    return static_cast<uint32_t>(blocks) * static_cast<uint32_t>(family.sizes.block);
}

// How many bytes of the image block `index` (from 1) of `blocks` holds: a
// whole block but for the last, which holds what the size leaves.
constexpr int BlockBytes(int index, int blocks, int size, const DeviceFamily& family = kVx7k30) {
    return index < blocks ? family.sizes.block : size - family.sizes.block * (blocks - 1);
}

static_assert(BlockCount(0) == 0 && BlockCount(1) == 1 && BlockCount(256) == 1 && BlockCount(257) == 2);
static_assert(TransferSize(BlockCount(257)) == 512 && BlockBytes(2, 2, 257) == 1 && BlockBytes(1, 2, 257) == 256);
static_assert(kVx7k30.sizes.frame == kVx7k30.sizes.block + 2, "a frame is a block and its 16-bit check");
static_assert(kVx7k30.sizes.packet * kVx7k30.sizes.packetsPerBlock == kVx7k30.sizes.block);
static_assert(kVx7k30.sizes.longReportData * 4 == kVx7k30.sizes.block);

}  // namespace vx

// The cradle's identifiers (its family's), by the names the rest of the
// system knows them by.
inline constexpr uint16_t kCradleVendorId = vx::kVx7k30.usb.vendorId;
inline constexpr uint16_t kCradleProductId = vx::kVx7k30.usb.productId;
inline constexpr uint16_t kCradleVersionNumber = vx::kVx7k30.usb.versionNumber;
