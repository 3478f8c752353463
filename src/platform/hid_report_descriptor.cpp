#include "platform/hid_report_descriptor.h"

#include <algorithm>
#include <array>

namespace vx {

namespace {

// What a HID driver takes at most: bits of one field, entries of one field,
// bits of one report (its buffer less the report-ID byte).
constexpr uint32_t kMaxFieldBits = 256;
constexpr uint32_t kMaxFieldCount = 12288;
constexpr uint64_t kMaxReportBits = (16384 - 1) * 8;
constexpr int kMaxPushDepth = 16;
constexpr uint32_t kMaxReportId = 255;

// Item types and the tags used here.
constexpr int kTypeMain = 0;
constexpr int kTypeGlobal = 1;
constexpr int kMainOutput = 9;
constexpr int kGlobalReportSize = 7;
constexpr int kGlobalReportId = 8;
constexpr int kGlobalReportCount = 9;
constexpr int kGlobalPush = 10;
constexpr int kGlobalPop = 11;
// The prefix of a long item: data size and tag follow in two bytes.
constexpr uint8_t kLongItem = 0xFE;

// The global items that the length of a report depends on.
struct Globals {
    uint32_t reportSize = 0;   // bits per entry
    uint32_t reportCount = 0;  // entries per main item
    uint32_t reportId = 0;     // 0: no numbered reports (yet)
};

}  // namespace

std::optional<int> OutputReportBytes(const uint8_t* descriptor, size_t size) {
    if (!descriptor || size == 0 || size > kMaxReportDescriptorBytes) return std::nullopt;
    std::array<uint64_t, kMaxReportId + 1> outputBits{};
    std::array<bool, kMaxReportId + 1> hasOutput{};
    Globals globals;
    std::array<Globals, kMaxPushDepth> stack;
    int depth = 0;

    size_t at = 0;
    while (at < size) {
        const uint8_t prefix = descriptor[at++];
        if (prefix == kLongItem) {
            // No long item is defined that matters here: stepped over whole.
            if (size - at < 2) return std::nullopt;
            const size_t length = descriptor[at];
            at += 2;
            if (size - at < length) return std::nullopt;
            at += length;
            continue;
        }
        static constexpr size_t kDataBytes[4] = {0, 1, 2, 4};
        const size_t length = kDataBytes[prefix & 3];
        if (size - at < length) return std::nullopt;
        uint32_t value = 0;  // unsigned, little-endian
        for (size_t k = 0; k < length; ++k) value |= static_cast<uint32_t>(descriptor[at + k]) << (8 * k);
        at += length;

        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == kTypeGlobal) {
            switch (tag) {
                case kGlobalReportSize:
                    if (value > kMaxFieldBits) return std::nullopt;
                    globals.reportSize = value;
                    break;
                case kGlobalReportId:
                    if (value == 0 || value > kMaxReportId) return std::nullopt;
                    globals.reportId = value;
                    break;
                case kGlobalReportCount:
                    if (value > kMaxFieldCount) return std::nullopt;
                    globals.reportCount = value;
                    break;
                case kGlobalPush:
                    if (depth == kMaxPushDepth) return std::nullopt;
                    stack[static_cast<size_t>(depth++)] = globals;
                    break;
                case kGlobalPop:
                    if (depth == 0) return std::nullopt;
                    globals = stack[static_cast<size_t>(--depth)];
                    break;
                default:
                    break;  // usage page, logical and physical range, units
            }
        } else if (type == kTypeMain && tag == kMainOutput) {
            uint64_t& bits = outputBits[globals.reportId];
            bits += static_cast<uint64_t>(globals.reportSize) * globals.reportCount;
            if (bits > kMaxReportBits) return std::nullopt;
            hasOutput[globals.reportId] = true;
        }
        // Input, feature, collections, local items: no bearing on output
        // reports.
    }

    int longest = 0;
    for (size_t id = 0; id <= kMaxReportId; ++id) {
        if (!hasOutput[id]) continue;
        longest = std::max(longest, 1 + static_cast<int>((outputBits[id] + 7) / 8));
    }
    return longest;
}

}  // namespace vx
