// A USB serial adapter's latency timer on the virtual clock: how its bytes
// reach the host (a full packet of 62, or the timer since the first of
// them), the host's request for low latency and the flags put back when the
// port is closed, and what both do to a job.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com_harness.h"
#include "sim/virtual/adapter_buffer.h"
#include "sim/virtual/virtual_platform.h"
#include "transport/comm_port.h"

namespace {

using vx::virt::WireTimeUs;

const char kPath[] = "/dev/ttyVX0";

// Answers any byte of the host with `count` bytes at the host's speed, at
// once.
class BurstModel : public vx::virt::IDeviceModel {
public:
    explicit BurstModel(size_t count) : m_count(count) {}
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink& link) override {
        std::vector<uint8_t> burst(m_count);
        for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i);
        link.Send(burst.data(), burst.size(), 0, link.HostBaud());
    }

private:
    size_t m_count;
};

TEST(AdapterLatency, BytesReachTheHostInFullPacketsOrWhenTheTimerRunsOut) {
    struct Case {
        const char* what;
        uint32_t timerMs;
        bool askLowLatency;
        bool refuse;
        int baud;
        size_t count;
        // Byte (1-based) -> when the host has it, in microseconds after the
        // host's byte reached the device. `off(k)`: byte k off the wire.
        std::vector<std::pair<size_t, uint64_t>> expected;
    };
    const auto off = [](size_t k, int baud) { return WireTimeUs(k, baud); };
    const std::vector<Case> cases = {
        {"no adapter: as they come off the wire",
         0,
         false,
         false,
         115200,
         3,
         {{1, off(1, 115200)}, {2, off(2, 115200)}, {3, off(3, 115200)}}},
        {"one byte waits out the timer", 16, false, false, 115200, 1, {{1, off(1, 115200) + 16000}}},
        {"62 bytes go at once, the rest by the timer",
         16,
         false,
         false,
         115200,
         100,
         {{1, off(62, 115200)}, {62, off(62, 115200)}, {63, off(63, 115200) + 16000}, {100, off(63, 115200) + 16000}}},
        {"at 460800 three full packets, then the timer",
         16,
         false,
         false,
         460800,
         200,
         {{62, off(62, 460800)},
          {63, off(124, 460800)},
          {124, off(124, 460800)},
          {186, off(186, 460800)},
          {187, off(187, 460800) + 16000},
          {200, off(187, 460800) + 16000}}},
        {"a 1 ms timer sends what came within it",
         1,
         false,
         false,
         115200,
         20,
         // Bytes 1-12 are off the wire within 1 ms of the first.
         {{1, off(1, 115200) + 1000},
          {12, off(1, 115200) + 1000},
          {13, off(13, 115200) + 1000},
          {20, off(13, 115200) + 1000}}},
        {"low latency asked: the timer is 1 ms",
         16,
         true,
         false,
         115200,
         20,
         {{1, off(1, 115200) + 1000}, {13, off(13, 115200) + 1000}}},
        {"low latency refused: the timer stays",
         16,
         true,
         true,
         115200,
         20,
         {{1, off(1, 115200) + 16000}, {20, off(1, 115200) + 16000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vx::virt::VirtualPlatform p;
        vx::virt::DeviceOptions options;
        options.adapterLatencyMs = c.timerMs;
        options.refuseLowLatency = c.refuse;
        p.AddDevice(kPath, std::make_shared<BurstModel>(c.count), options);
        auto dev = p.OpenDevice(kPath);
        ASSERT_NE(dev, nullptr);
        vx::LineSettings line;
        line.baudRate = c.baud;
        ASSERT_TRUE(dev->SetLine(line));
        if (c.askLowLatency) {
            EXPECT_EQ(dev->RequestLowLatency(), !c.refuse);
        }
        p.AdvanceMs(5);
        const uint8_t go = 0x55;
        ASSERT_EQ(dev->Write(&go, 1, 1000), 1);
        const uint64_t atDevice = p.NowUs() + WireTimeUs(1, c.baud);
        std::vector<uint64_t> gotAt;
        for (size_t k = 1; k <= c.count; ++k) {
            uint8_t b = 0;
            ASSERT_EQ(dev->Read(&b, 1, 100), 1) << "byte " << k;
            EXPECT_EQ(b, static_cast<uint8_t>(k - 1));
            gotAt.push_back(p.NowUs() - atDevice);
        }
        for (const auto& [k, us] : c.expected) EXPECT_EQ(gotAt[k - 1], us) << "byte " << k;
    }
}

TEST(AdapterLatency, DeliveryRuleOnItsOwn) {
    // A packet begun by the timer takes every byte that comes within it,
    // and one that fills the packet takes the waiting ones with it.
    vx::virt::AdapterBuffer buffer;
    size_t held = 99;
    EXPECT_EQ(buffer.Arrive(5, held), 5u);  // no timer: at once
    EXPECT_EQ(held, 0u);
    buffer.SetTimer(100);
    EXPECT_EQ(buffer.Arrive(1000, held), 1100u);
    EXPECT_EQ(buffer.Arrive(1100, held), 1100u);  // just in time
    EXPECT_EQ(buffer.Arrive(1101, held), 1201u);  // the next packet
    for (uint64_t t = 1102; t < 1101 + vx::virt::kAdapterPacketBytes - 1; ++t) {
        EXPECT_EQ(buffer.Arrive(t, held), 1201u);
        EXPECT_EQ(held, 0u);
    }
    EXPECT_EQ(buffer.Arrive(1170, held), 1170u);
    EXPECT_EQ(held, vx::virt::kAdapterPacketBytes - 1);
    EXPECT_EQ(buffer.Arrive(1170, held), 1270u);  // a new packet begins
    buffer.Clear();
    EXPECT_EQ(buffer.Arrive(1180, held), 1280u);
}

TEST(AdapterLatency, SerialPortAsksForLowLatencyAndPutsTheFlagBackOnClose) {
    struct Case {
        const char* what;
        bool refuse;
        bool atStart;
        bool duringJob;
    };
    for (const Case& c : {Case{"granted", false, false, true}, Case{"refused", true, false, false},
                          Case{"set already: left set", false, true, true}}) {
        SCOPED_TRACE(c.what);
        vx::virt::VirtualPlatform p;
        vx::virt::DeviceOptions options;
        options.refuseLowLatency = c.refuse;
        options.lowLatencyAtStart = c.atStart;
        p.AddDevice(kPath, std::make_shared<BurstModel>(1), options);
        CCommPort port(&p);
        // A line without the mode is used as it is.
        ASSERT_EQ(port.OpenSerial("ttyVX0", 9600), 1);
        EXPECT_EQ(p.LowLatencyRequests(kPath), 1);
        EXPECT_EQ(p.LowLatency(kPath), c.duringJob);
        // Moving to the job's speed keeps it.
        ASSERT_EQ(port.ApplyBaudRate(460800), 1);
        EXPECT_EQ(p.LowLatency(kPath), c.duringJob);
        EXPECT_EQ(port.Close(), 1);
        EXPECT_EQ(p.LowLatency(kPath), c.atStart);
    }
}

// A job to the cradle through an adapter with the timer at 16 ms: granted,
// every block waits 1 ms for its acknowledgement; refused, 16 ms. The
// driver has its flag back after the job.
TEST(AdapterLatency, JobThroughAnAdapterWaitsItsTimerForEveryAcknowledgement) {
    constexpr int kBlocks = 20;
    constexpr int kBaud = 460800;
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "low latency refused" : "low latency granted");
        vx::sim::SimOptions sim;
        sim.replyDelayMs = 0;
        sim.switchTimeMs = 0;
        vxtest::ComBench bench(sim);
        vx::virt::DeviceOptions options;
        options.adapterLatencyMs = 16;
        options.refuseLowLatency = refuse;
        bench.platform.RemoveDevice(vxtest::kPortPath);
        bench.platform.AddDevice(vxtest::kPortPath, bench.cradle, options);
        const auto image = vxtest::RandomImage(256 * kBlocks, 3);
        ASSERT_EQ(bench.Run(image, vxtest::kApp, vxtest::kCradle, kBaud), 1);
        const vx::sim::JobRecord job = bench.cradle->LastJob();
        ASSERT_TRUE(job.complete);
        EXPECT_EQ(job.image, vxtest::AsSent(image));
        EXPECT_EQ(bench.platform.LowLatencyRequests(vxtest::kPortPath), 1);
        EXPECT_FALSE(bench.platform.LowLatency(vxtest::kPortPath));
        // After the first frame: every other frame, its acknowledgement and
        // the timer, each on the wire or in the adapter.
        const uint64_t timerUs = refuse ? 16000 : 1000;
        const uint64_t perBlockUs = WireTimeUs(258, kBaud) + WireTimeUs(1, kBaud) + timerUs;
        const uint64_t spent = job.completedAtUs - job.firstFrameAtUs;
        EXPECT_GE(spent, (kBlocks - 1) * perBlockUs);
        EXPECT_LE(spent, (kBlocks - 1) * (perBlockUs + 100));
    }
}

}  // namespace
