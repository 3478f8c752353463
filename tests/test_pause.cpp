// The short pauses a device needs between two transfers (PauseUs): never
// shorter than asked, on the virtual clock, on a counter whose frequency is no
// multiple of 1000, and in real time on the machine's own platform.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "sim/virtual/virtual_platform.h"
#include "platform/platform.h"

namespace {

using vx::virt::VirtualPlatform;

TEST(Pause, OnTheVirtualClockLastsExactlyItsLength) {
    VirtualPlatform p;
    uint64_t expectedUs = 0;
    for (uint32_t us : {1000u, 1u, 999u, 1000u, 45000u}) {
        const uint64_t before = p.HighResolutionCounter();
        p.PauseUs(us);
        expectedUs += us;
        EXPECT_EQ(p.NowUs(), expectedUs) << "after a pause of " << us << " us";
        EXPECT_EQ(p.HighResolutionCounter() - before, uint64_t{us} * 1000u);
    }
}

// A counter that advances one tick at each step of a busy wait, at the
// frequency of the power-management timer that some systems count with.
class TickingCounter : public vx::IPlatform {
public:
    std::shared_ptr<vx::IDevice> OpenDevice(const std::string&, vx::OpenFailure*) override { return nullptr; }
    std::string SerialDevicePath(const std::string& name) override { return name; }
    uint32_t TickMs() override { return 0; }
    void SleepMs(uint32_t) override {}
    uint64_t HighResolutionFrequency() override { return 3579545; }
    uint64_t HighResolutionCounter() override { return m_ticks; }
    void SpinStep() override { ++m_ticks; }
    std::unique_ptr<vx::IEvent> CreateEvent(bool, bool) override { return nullptr; }
    std::string SelfExecutablePath() override { return {}; }

private:
    uint64_t m_ticks = 0;
};

TEST(Pause, BusyWaitRoundsTheTickCountUp) {
    // 1 ms is 3579.545 ticks: 3579 would be a pause shorter than 1 ms.
    TickingCounter p;
    const uint64_t before = p.HighResolutionCounter();
    p.PauseUs(1000);
    const uint64_t ticks = p.HighResolutionCounter() - before;
    EXPECT_GE(ticks * 1000000u, uint64_t{1000} * p.HighResolutionFrequency());
    EXPECT_EQ(ticks, 3580u);
}

TEST(Pause, InRealTimeIsNeverShorterThanAsked) {
    // Only the lower bound: how much longer a pause is depends on the load
    // of the machine.
    vx::IPlatform& p = vx::SystemPlatform();
    const uint64_t frequency = p.HighResolutionFrequency();
    ASSERT_GT(frequency, 0u);
    for (uint32_t us : {1000u, 1000u, 1000u, 250u, 1000u, 2000u}) {
        for (int i = 0; i < 5; ++i) {
            const auto steady0 = std::chrono::steady_clock::now();
            const uint64_t before = p.HighResolutionCounter();
            p.PauseUs(us);
            const uint64_t ticks = p.HighResolutionCounter() - before;
            const auto steady = std::chrono::steady_clock::now() - steady0;
            EXPECT_GE(ticks * 1000000u, uint64_t{us} * frequency) << "a pause of " << us << " us";
#if !defined(_WIN32)
            // The same clock, looked at from outside the pause.
            EXPECT_GE(steady, std::chrono::microseconds(us)) << "a pause of " << us << " us";
#else
            (void)steady;
#endif
        }
    }
}

}  // namespace
