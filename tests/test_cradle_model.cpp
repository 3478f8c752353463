// The simulated cradle on its own: its fault grammar, what it records and the
// transfer sizes it takes, driven byte by byte through a scripted link.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/cradle_faults.h"
#include "sim/cradle_model.h"
#include "upgrade/com/crc16.h"

namespace {

using vx::sim::CradleModel;
using vx::sim::JobRecord;
using vx::sim::SimOptions;
using vx::sim::Step;

// --- fault grammar -------------------------------------------------------------

TEST(SimFaults, NumbersAreTakenWithinTheirRange) {
    // Each check looks at the one field its fault should set. The lambdas capture nothing, which
    // is what lets them convert to plain function pointers.
    struct Case {
        const char* text;
        void (*check)(const SimOptions&);
    };
    // The limits come from the field types: delays go up to the largest unsigned 32-bit value,
    // frame numbers and counts up to the largest signed one. Delays and bytes may also be
    // hexadecimal (0x10 is 16), while in "reject" the x separates the frame from the number of
    // times, which is 4 when left out.
    const Case cases[] = {
        {"delay:size=4294967295", [](const SimOptions& o) { EXPECT_EQ(o.delayMs.at(Step::SizeReply), 4294967295u); }},
        {"delay:verify=0x10", [](const SimOptions& o) { EXPECT_EQ(o.delayMs.at(Step::Verify), 16u); }},
        {"mute-after:2147483647", [](const SimOptions& o) { EXPECT_EQ(o.muteAfterFrames, 2147483647); }},
        {"mute-after:0", [](const SimOptions& o) { EXPECT_EQ(o.muteAfterFrames, 0); }},
        {"restart:12", [](const SimOptions& o) { EXPECT_EQ(o.restartAfterFrames, 12); }},
        {"reject:12", [](const SimOptions& o) { EXPECT_EQ(o.rejectFrame.at(12), 4); }},
        // Decimal only: frame 0, four times.
        {"reject:0x4", [](const SimOptions& o) { EXPECT_EQ(o.rejectFrame.at(0), 4); }},
        {"reject:2147483647x2147483647",
         [](const SimOptions& o) { EXPECT_EQ(o.rejectFrame.at(2147483647), 2147483647); }},
        {"reply:verify=0xFF",
         [](const SimOptions& o) { EXPECT_EQ(o.replace.at(Step::Verify), std::vector<uint8_t>{0xFF}); }},
        {"reject-byte:0x00", [](const SimOptions& o) { EXPECT_EQ(o.rejectByte, 0x00); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh options for every case, so that a fault parsed earlier cannot make a later check
        // pass.
        SimOptions o;
        std::string error;
        ASSERT_TRUE(vx::sim::ParseFault(c.text, o, error)) << error;
        c.check(o);
    }
}

TEST(SimFaults, NumbersThatWouldWrapOrAreNoNumbersAreRefusedWithAMessage) {
    // The text in named must occur somewhere in the message; mostly it is the offending piece in
    // quotes, so that a user with a long fault list can find it.
    struct Case {
        const char* text;
        const char* named;  // the message names what is wrong
    };
    // Several entries would pass a careless conversion: 18446744073709551617 is 2^64 + 1 and would
    // wrap to 1, 0x100000000 would become 0 in 32 bits, and the C conversion functions skip a
    // leading blank and accept a plus sign. "3x4x5" is split at the first x, so the message names
    // the rest, '4x5'.
    const Case cases[] = {
        {"mute-after:-1", "'-1'"},
        {"mute-after:2147483648", "'2147483648'"},
        {"mute-after:+5", "'+5'"},
        {"mute-after:", "''"},
        {"mute-after: 3", "' 3'"},
        {"restart:-1", "'-1'"},
        {"reject:-1", "'-1'"},
        {"reject:2147483648", "'2147483648'"},
        {"reject:3x-1", "'-1'"},
        {"reject:3x", "''"},
        {"reject:x3", "''"},
        {"reject:3x0", "0"},
        {"reject:3x4x5", "'4x5'"},
        {"delay:size=4294967296", "'4294967296'"},
        {"delay:size=18446744073709551617", "'18446744073709551617'"},
        {"delay:size=-1", "'-1'"},
        {"delay:size=1e3", "'1e3'"},
        {"delay:size=0x", "'0x'"},
        {"delay:size=0x100000000", "'0x100000000'"},
        {"delay:size", "STEP"},
        {"delay:nostep=5", "'nostep'"},
        {"reply:size=0x100", "'0x100'"},
        {"reply:size=", "''"},
        {"silent:nostep", "'nostep'"},
        {"reject-byte:AB", "'AB'"},
        {"packet-mode:1", "packet-mode:1"},
        {"bogus:1", "bogus:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SimOptions o;
        // A refused fault must not leave half its effect behind: the options are compared with
        // this copy, and the maps must still be empty.
        const SimOptions before = o;
        std::string error;
        EXPECT_FALSE(vx::sim::ParseFault(c.text, o, error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(o.muteAfterFrames, before.muteAfterFrames);
        EXPECT_EQ(o.restartAfterFrames, before.restartAfterFrames);
        EXPECT_TRUE(o.rejectFrame.empty());
        EXPECT_TRUE(o.delayMs.empty());
    }
}

// --- the device, byte by byte ----------------------------------------------------

// The device's side of a line whose clock and host speed the test sets.
class ScriptedLink final : public vx::virt::DeviceLink {
public:
    uint64_t NowUs() const override { return now; }
    int HostBaud() const override { return baud; }
    // The last two arguments are ignored: a reply is available at once, whatever time it was meant
    // for, so these tests see what is sent but not when.
    void Send(const uint8_t* data, size_t count, uint64_t, int) override {
        sent.insert(sent.end(), data, data + count);
    }
    // Hands over what has gathered since the last call and leaves the buffer empty, so that each
    // reply can be compared on its own.
    std::vector<uint8_t> TakeSent() { return std::exchange(sent, {}); }

    // In microseconds. Nothing but the test moves it, so the device sees time pass only where a
    // test adds to it.
    uint64_t now = 0;
    int baud = 9600;
    std::vector<uint8_t> sent;
};

// Keeps what a sink is given.
class RecordingSink final : public vx::sim::IImageSink {
public:
    // Drops the bytes of the image before, while begun and ended go on counting over all images.
    void BeginImage(uint64_t announcedSize) override {
        ++begun;
        announced = announcedSize;
        bytes.clear();
    }
    void ImageBytes(uint64_t offset, const uint8_t* data, size_t count) override {
        // Pieces must arrive in order, without gaps or overlaps: each has to start where the bytes
        // so far end.
        EXPECT_EQ(offset, bytes.size());
        bytes.insert(bytes.end(), data, data + count);
    }
    void EndImage(bool complete) override { ended.push_back(complete); }

    int begun = 0;
    uint64_t announced = 0;
    std::vector<uint8_t> bytes;
    std::vector<bool> ended;
};

// Lowest byte first, as the size and the handshake words go over the line: 768 (0x300) becomes 00
// 03 00 00.
std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Plays the host of a cradle application job at 115200 baud up to the
// size announcement, whose reply it returns.
class Host {
public:
    explicit Host(CradleModel& model) : m_model(model) {}

    void Bytes(const std::vector<uint8_t>& bytes) { m_model.OnHostBytes(bytes.data(), bytes.size(), link); }
    // Goes through the whole opening dialogue in the order the device expects and returns its
    // answer to the size. The result is 0 unless that answer is exactly one byte, so silence and
    // surplus bytes both fail a comparison with '7' or 'N'.
    uint8_t AnnounceJob(uint32_t size) {
        Bytes({'1'});
        Bytes({'f'});  // 115200; the device is deaf while it switches
        // 100 ms, to get past the time in which the device hears nothing. The host's own speed
        // changes only after this, because the 'f' still has to go out at the old one.
        link.now += 100000;
        link.baud = 115200;
        Bytes({'C'});
        for (uint32_t word : vx::DefaultHandshakeWords().set2) Bytes(Le32(word));
        Bytes({'f'});
        // Throws away the replies to the job, the handshake and the confirmation, so that only the
        // answer to the size is left to look at.
        link.TakeSent();
        Bytes(Le32(size));
        const auto reply = link.TakeSent();
        return reply.size() == 1 ? reply[0] : 0;
    }
    // Sends one block of exactly 256 bytes, which the caller must provide in full, followed by its
    // CRC with the low byte first: 258 bytes in all. The clock moves on by 1 ms per frame.
    uint8_t Frame(const uint8_t* block) {
        std::vector<uint8_t> frame(block, block + 256);
        const uint16_t crc = vx::Crc16X25(block, 256);
        frame.push_back(static_cast<uint8_t>(crc));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        link.now += 1000;
        Bytes(frame);
        const auto reply = link.TakeSent();
        return reply.size() == 1 ? reply[0] : 0;
    }

    ScriptedLink link;

private:
    // Only a reference, so the model has to be created before the host and outlive it.
    CradleModel& m_model;
};

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> v(size);
    // The term i * 7 alone repeats every 256 bytes, which would make all blocks alike. Adding i /
    // 256 sets them apart: bytes 0, 256 and 512 are 0, 1 and 2, so a block that is repeated or out
    // of place shows up.
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return v;
}

TEST(SimModel, RecordsOfEveryByteAndOfTheImageCanBeTurnedOff) {
    struct Case {
        const char* name;
        bool record;
        bool keep;
    };
    // The two switches are tried together, both on or both off. What the sink and the job's
    // counters report must be the same in both cases.
    const Case cases[] = {{"everything kept (in-process tests)", true, true}, {"nothing kept (vxsim)", false, false}};
    const auto image = Pattern(3 * 256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions o;
        o.recordReceived = c.record;
        o.keepImages = c.keep;
        CradleModel model(o);
        RecordingSink sink;
        model.SetImageSink(&sink);
        Host host(model);
        // '7' is the device's answer to a size it accepts; only then do frames make sense.
        ASSERT_EQ(host.AnnounceJob(static_cast<uint32_t>(image.size())), '7');
        for (size_t i = 0; i < image.size(); i += 256)
            ASSERT_EQ(host.Frame(image.data() + i), 'G') << "block " << i / 256;

        const JobRecord job = model.LastJob();
        EXPECT_TRUE(job.complete);
        EXPECT_EQ(job.imageSize, image.size());
        EXPECT_EQ(job.framesAccepted, 3);
        // The sink gets the image either way.
        EXPECT_EQ(sink.begun, 1);
        EXPECT_EQ(sink.announced, image.size());
        EXPECT_EQ(sink.bytes, image);
        EXPECT_EQ(sink.ended, std::vector<bool>{true});
        // Everything that crossed the line: 1, f, C, 12 handshake bytes, f,
        // the size and three frames.
        const size_t onTheLine = 3 + 12 + 1 + 4 + 3 * 258;
        if (c.record) {
            EXPECT_EQ(model.Received().size(), onTheLine);
            ASSERT_EQ(model.ReceivedTimes().size(), onTheLine);
            EXPECT_EQ(model.ReceivedTimes().front(), 0u);
            // Every byte is stamped with the link's clock at its arrival. The last frame comes at
            // 100000 + 3 * 1000 = 103000 microseconds, and the clock has not moved since.
            EXPECT_EQ(model.ReceivedTimes().back(), host.link.now);
        } else {
            EXPECT_TRUE(model.Received().empty());
            EXPECT_TRUE(model.ReceivedTimes().empty());
        }
        // Without keepImages the job still knows the size, as checked above, but holds no bytes.
        EXPECT_EQ(job.image, c.keep ? image : std::vector<uint8_t>{});
    }
}

TEST(SimModel, VersionRepliesArePaddedToTheHostsReadsUnlessCompact) {
    // What the host reads in one piece: the unit's report 32 bytes, the
    // cradle's replies 50.
    const auto reply = [](const std::string& text, bool framed, size_t padTo) {
        std::vector<uint8_t> v;
        // A framed reply starts with 'P' and the length of the text alone; neither these two bytes
        // nor the padding are counted in it. They do count towards padTo: a text of 10 padded to
        // 32 gets 20 zeros.
        if (framed) v = {'P', static_cast<uint8_t>(text.size())};
        for (char ch : text) v.push_back(static_cast<uint8_t>(ch));
        while (v.size() < padTo) v.push_back(0x00);
        return v;
    };
    const auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // All four combinations, because the two switches work on different replies: padReports on the
    // framed ones, padTexts on those sent as bare text.
    for (bool padReports : {true, false}) {
        for (bool padTexts : {false, true}) {
            SCOPED_TRACE(testing::Message() << "reports " << (padReports ? "padded" : "compact") << ", texts "
                                            << (padTexts ? "padded" : "as they are"));
            SimOptions o;
            o.padReports = padReports;
            o.padTexts = padTexts;
            // 0 stands for no padding, since the filling loop in reply then never runs.
            const size_t reportPad = padReports ? 32 : 0, loaderPad = padReports ? 50 : 0, textPad = padTexts ? 50 : 0;
            // The jobs differ in what they send back: '8' and 'E' a framed loader version after
            // the echoed letter, 'C' the same version as bare text, and '9' the echo alone.
            for (char job : {'8', 'E', 'C', '9'}) {
                SCOPED_TRACE(job);
                CradleModel model(o);
                Host host(model);
                // Only this job is preceded by the question for the BIOS version, asked before the
                // change of speed and so still at 9600 baud.
                if (job == '9') {
                    host.Bytes({'0'});
                    EXPECT_EQ(host.link.TakeSent(), reply(o.cradleBiosVersion, false, textPad));
                }
                host.Bytes({'1', 'f'});
                host.link.now += 100000;
                host.link.baud = 115200;
                host.link.TakeSent();
                host.Bytes({static_cast<uint8_t>(job)});
                const auto afterJob = host.link.TakeSent();
                if (job == '8' || job == 'E') {
                    EXPECT_EQ(afterJob,
                              cat({static_cast<uint8_t>(job)}, reply(o.cradleLoaderVersion, true, loaderPad)));
                } else if (job == 'C') {
                    EXPECT_EQ(afterJob, cat({'C'}, reply(o.cradleLoaderVersion, false, textPad)));
                } else {
                    EXPECT_EQ(afterJob, std::vector<uint8_t>{'9'});
                }
                // Job '9' has a set of handshake words of its own; the other three share the
                // second set.
                const auto& words = job == '9' ? o.words.set1 : o.words.set2;
                for (uint32_t word : words) host.Bytes(Le32(word));
                // One '1' for each word of four bytes, so three for the twelve bytes of the
                // handshake.
                EXPECT_EQ(host.link.TakeSent(), (std::vector<uint8_t>{'1', '1', '1'}));
                host.Bytes({'f'});
                const auto afterConfirm = host.link.TakeSent();
                if (job == '8' || job == 'E') {
                    // After the confirming 'f', these two jobs also deliver the unit's own version
                    // in a frame, closed by a 'U' that comes after any padding.
                    EXPECT_EQ(afterConfirm, cat(cat({'f'}, reply(o.hhuVersion, true, reportPad)), {'U'}));
                } else {
                    EXPECT_EQ(afterConfirm, std::vector<uint8_t>{'f'});
                }
            }
        }
    }
    // A text longer than the read is not cut.
    SimOptions o;
    // With its two leading bytes this report is 42 long, more than the 32 it would be padded to.
    // It must come through whole and without zeros, which is why the expected reply is built with
    // padTo 0.
    o.hhuVersion = std::string(40, 'H');
    CradleModel model(o);
    Host host(model);
    host.Bytes({'1', 'f'});
    host.link.now += 100000;
    host.link.baud = 115200;
    host.Bytes({'8'});
    for (uint32_t word : o.words.set2) host.Bytes(Le32(word));
    host.link.TakeSent();
    host.Bytes({'f'});
    EXPECT_EQ(host.link.TakeSent(), cat(cat({'f'}, reply(o.hhuVersion, true, 0)), {'U'}));
}

TEST(SimModel, TakesEveryTransferSizeTheHostCanAnnounce) {
    struct Case {
        uint32_t size;
        uint32_t maxImageSize;
        uint8_t reply;
    };
    // Taken from default options, so these cases test what the device accepts when nobody sets a
    // limit.
    const uint32_t noLimit = SimOptions{}.maxImageSize;
    // A size is refused with 'N' if it is no multiple of 256 (300 leaves 44) or lies above the
    // device's limit. The limit itself is still allowed: 1024 passes with a limit of 1024, 2048
    // does not.
    const Case cases[] = {
        {512, noLimit, '7'},         {17u << 20, noLimit, '7'},  // beyond 16 MiB
        {0x7FFFFF00u, noLimit, '7'},                             // the largest image the flasher sends
        {0xFFFFFF00u, noLimit, '7'},                             // the largest the size can carry
        {0xFFFFFFFFu, noLimit, 'N'},                             // no whole number of blocks
        {300, noLimit, 'N'},         {2048, 1024, 'N'},          // a device with a limit of its own
        {1024, 1024, '7'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.maxImageSize));
        SimOptions o;
        o.maxImageSize = c.maxImageSize;
        CradleModel model(o);
        RecordingSink sink;
        model.SetImageSink(&sink);
        Host host(model);
        EXPECT_EQ(host.AnnounceJob(c.size), c.reply);
        // The announced size is recorded even when it is refused.
        EXPECT_EQ(model.LastJob().announcedSize, c.size);
        // The sink hears of an image only once its size has been accepted, so a refusal must not
        // reach it at all.
        EXPECT_EQ(sink.begun, c.reply == '7' ? 1 : 0);
        if (c.reply != '7') continue;
        // The host goes away in the middle: the job is given up.
        const auto block = Pattern(256);
        // One block never completes an image here, as the smallest size accepted in the table is
        // 512.
        EXPECT_EQ(host.Frame(block.data()), 'G');
        model.OnClose();
        // The sink is told exactly once that the image ended, and that it is incomplete. What had
        // arrived, one block of 256 bytes, stays in the job's record.
        EXPECT_EQ(sink.ended, std::vector<bool>{false});
        EXPECT_FALSE(model.LastJob().complete);
        EXPECT_EQ(model.LastJob().imageSize, 256u);
        EXPECT_EQ(model.LastJob().image, block);
    }
}

// --- the check that compares an image as it arrives -----------------------------

TEST(SimImageCheck, TheLastCompleteTransferDecides) {
    // 1000 is not a multiple of the 97-byte pieces used below: ten full ones are followed by one
    // of 30.
    const auto want = Pattern(1000);
    struct Transfer {
        std::vector<uint8_t> bytes;
        bool complete;
    };
    const auto changed = [&](size_t at) {
        auto v = want;
        // Flips a single bit, the smallest difference the check has to notice.
        v[at] ^= 0x01;
        return v;
    };
    const auto first = [&](size_t n) {
        return std::vector<uint8_t>(want.begin(), want.begin() + static_cast<long>(n));
    };
    // The extra byte is a zero, and so is what the source below returns past its end. No byte
    // differs, therefore, and only the length can give this transfer away.
    auto longer = want;
    longer.push_back(0);
    struct Case {
        const char* name;
        std::vector<Transfer> transfers;
        bool holds;
        // The offset of the first differing byte, or -1 if there is none. A wrong length or a
        // transfer given up also leaves -1 although the image does not hold, so both results have
        // to be looked at together.
        int64_t difference;
    } cases[] = {
        {"none yet", {}, false, -1},
        {"exactly the image", {{want, true}}, true, -1},
        {"one byte differs", {{changed(777), true}}, false, 777},
        {"the first byte differs", {{changed(0), true}}, false, 0},
        {"too short", {{first(999), true}}, false, -1},
        {"too long", {{longer, true}}, false, -1},
        {"given up", {{first(500), false}}, false, -1},
        {"given up after a good one", {{want, true}, {changed(3), false}}, true, -1},
        {"a bad one after a good one", {{want, true}, {changed(3), true}}, false, 3},
        {"a good one after a bad one", {{changed(3), true}, {want, true}}, true, -1},
        {"a good one after one given up", {{first(300), false}, {want, true}}, true, -1},
    };
    // The transfers of one case go through the same check one after the other. One given up counts
    // for nothing: it neither undoes a good one before it nor reports its differing byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t pos = 0;
        // The check keeps no copy of the wanted image but gets it from two callbacks: one goes
        // back to the start, the other delivers the next n bytes. They share pos, which must
        // therefore live longer than the check; without the way back, a second transfer would be
        // compared with the wrong bytes.
        vx::sim::ImageCheck check([&] { pos = 0; },
                                  [&](uint8_t* out, size_t n) {
                                      for (size_t i = 0; i < n; ++i, ++pos) out[i] = pos < want.size() ? want[pos] : 0;
                                  },
                                  want.size());
        for (const auto& t : c.transfers) {
            check.BeginImage(t.bytes.size());
            // In pieces of odd sizes, as frames and reports bring them.
            for (size_t at = 0; at < t.bytes.size(); at += 97) {
                // Offsets count from the start of the image, not of the piece. The changed byte
                // 777 is the second one of the piece starting at 776, and must still be reported
                // as 777.
                check.ImageBytes(at, t.bytes.data() + at, std::min<size_t>(97, t.bytes.size() - at));
            }
            check.EndImage(t.complete);
        }
        EXPECT_EQ(check.Holds(), c.holds);
        EXPECT_EQ(check.FirstDifference(), c.difference);
    }
}

}  // namespace
