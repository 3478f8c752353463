// The output report length read from a HID report descriptor: device data,
// so every malformed or absurd descriptor must give no answer (no limit)
// rather than a wrong one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/hid_report_descriptor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Order of the parts matters: a size, count or report ID holds for the fields after it until
// another replaces it, so each must stand before the field it describes.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Items, as a device writes them.
const Bytes kHead = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00};  // page, usage, coll.
const Bytes kEnd = {0xC0};
// One data byte, so at most 255; the cases that need wider values, such as 257 bits, spell out
// their item bytes by hand.
Bytes Size(uint8_t bits) {
    return {0x75, bits};
}
Bytes Count(uint8_t n) {
    return {0x95, n};
}
Bytes Id(uint8_t id) {
    return {0x85, id};
}
const Bytes kInput = {0x09, 0x01, 0x81, 0x02};
const Bytes kOutput = {0x09, 0x02, 0x91, 0x02};
const Bytes kFeature = {0x09, 0x03, 0xB1, 0x02};
// Push saves the size, count and report ID in force and pop restores them, so what is set between
// the two does not reach later fields.
const Bytes kPush = {0xA4};
const Bytes kPop = {0xB4};

// The cradle's: 32-byte input reports, `out`-byte output reports, no IDs.
Bytes Cradle(uint8_t out) {
    // Size(8) serves both fields, while the second Count replaces the input's 32 before the output
    // field. Cradle(33) thus gives 33 data bytes plus the ID byte, 34.
    return Cat({kHead, Size(8), Count(32), kInput, Count(out), kOutput, kEnd});
}

TEST(HidReportDescriptor, OutputReportBytes) {
    struct Case {
        const char* name;
        Bytes descriptor;
        // Zero and nullopt differ: 0 is a readable descriptor without an output report, nullopt
        // one that gives no answer.
        std::optional<int> expected;
    };
    Bytes pushes;
    // Sixteen unmatched pushes are still accepted; the seventeenth, added below, must lose the
    // whole answer.
    for (int i = 0; i < 16; ++i) pushes.push_back(0xA4);
    Bytes tooManyPushes = pushes;
    tooManyPushes.push_back(0xA4);
    Bytes longest = Cat({kHead, Size(8), Count(255)});
    // Size and count stay in force, so each repeated output field adds another 255 bytes to the
    // same report.
    for (int i = 0; i < 64; ++i) longest = Cat({longest, kOutput});  // 64 x 255 = 16320 bytes
    Bytes tooLong = Cat({longest, Count(64), kOutput});              // 16384 bytes
    Bytes huge = Cradle(33);
    // Inserted before the closing item, so the descriptor stays well formed and only its length,
    // 27 + 4096 = 4123 bytes, can refuse it.
    huge.insert(huge.end() - 1, 4096, 0x00);  // empty items take it past the bound

    // Expected lengths include one ID byte even where no report ID is declared: 12 fields of 1 bit
    // fill 2 bytes, giving 3. Where report 1 is resumed, the count of 10 set under report 2 still
    // holds, so it gets 8 + 10 bytes. In the report ID push case, a pop that left ID 2 in force
    // would give 10 + 3 + 1 = 14, not 11.
    const Case cases[] = {
        {"the short cradle: 33 data bytes and the ID byte", Cradle(33), 34},
        {"the long cradle", Cradle(64), 65},
        {"input and feature reports do not count", Cat({kHead, Size(8), Count(200), kInput, kFeature, kEnd}), 0},
        {"bits round up to whole bytes", Cat({kHead, Size(1), Count(12), kOutput, kEnd}), 3},
        {"fields of a report add up", Cat({kHead, Size(8), Count(3), kOutput, Size(4), Count(3), kOutput, kEnd}),
         1 + 5},
        {"the longest of several report IDs, its ID byte included",
         Cat({kHead, Id(1), Size(8), Count(8), kOutput, Id(2), Count(20), kOutput, Count(100), kInput, Id(3), Count(12),
              kOutput, kEnd}),
         21},
        {"a report ID item comes back to its report",
         Cat({kHead, Size(8), Id(1), Count(8), kOutput, Id(2), Count(10), kOutput, Id(1), kOutput, kEnd}), 1 + 18},
        {"2- and 4-byte item data", Cat({kHead, {0x76, 0x08, 0x00}, {0x97, 33, 0, 0, 0}, kOutput, kEnd}), 34},
        {"push and pop bring the globals back",
         Cat({kHead, Size(8), Count(4), kPush, Size(16), Count(10), kOutput, kPop, kOutput, kEnd}), 1 + 20 + 4},
        {"push and pop bring the report ID back",
         Cat({kHead, Size(8), Id(1), Count(3), kPush, Id(2), Count(10), kOutput, kPop, kOutput, kEnd}), 11},
        {"a long item is stepped over", Cat({kHead, {0xFE, 3, 0x10, 0x91, 0x91, 0x91}, Size(8), Count(33), kOutput}),
         34},
        {"pushes up to the stack's depth", Cat({pushes, Cradle(33)}), 34},
        {"the longest report a driver takes", longest, 1 + 64 * 255},
        {"empty", {}, std::nullopt},
        {"cut inside an item's data", Cat({kHead, Size(8), Count(33), kOutput, {0x95}}), std::nullopt},
        {"cut inside 4-byte data", Cat({kHead, {0x97, 33, 0}}), std::nullopt},
        {"cut inside a long item's head", Cat({Cradle(33), {0xFE, 3}}), std::nullopt},
        {"cut inside a long item's data", Cat({Cradle(33), {0xFE, 9, 0x10, 1, 2}}), std::nullopt},
        {"report ID 0", Cat({kHead, Id(0), Size(8), Count(33), kOutput, kEnd}), std::nullopt},
        {"report ID 256", Cat({kHead, {0x86, 0x00, 0x01}, Size(8), Count(33), kOutput, kEnd}), std::nullopt},
        {"a field of 257 bits", Cat({kHead, {0x76, 0x01, 0x01}, Count(1), kOutput, kEnd}), std::nullopt},
        {"a field of 4 billion entries", Cat({kHead, Size(8), {0x97, 0xFF, 0xFF, 0xFF, 0xFF}, kOutput, kEnd}),
         std::nullopt},
        {"a report of 16384 bytes", tooLong, std::nullopt},
        {"a pop without a push", Cat({kHead, kPop, Size(8), Count(33), kOutput, kEnd}), std::nullopt},
        {"pushes beyond the stack's depth", Cat({tooManyPushes, Cradle(33)}), std::nullopt},
        {"longer than a descriptor can be", huge, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vx::OutputReportBytes(c.descriptor.data(), c.descriptor.size()), c.expected);
    }
    // A null pointer with a nonzero length must be turned away before any byte is read; the
    // "empty" case covers length zero.
    EXPECT_EQ(vx::OutputReportBytes(nullptr, 10), std::nullopt);
}

}  // namespace
