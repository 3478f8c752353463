/*
 * Checks that time in a VirtualPlatform is a number the test controls: sleeps, timed reads and
 * timed event waits move it on by exact amounts while hardly any real time passes. The device
 * tests put an EchoModel behind a path with AddDevice, open it with OpenDevice and then use the
 * handle that comes back. Instants are worked out from byte count, line speed and the model's
 * delay, and compared with the clock to the microsecond. Each test builds its own platform, so no
 * clock or device state carries over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sim/virtual/virtual_platform.h"

namespace {

using namespace std::chrono_literals;
using vx::virt::VirtualPlatform;
using vx::virt::WireTimeUs;

constexpr auto kGenerous = 10s;  // only matters when something hangs

// Sends every byte it gets straight back, `delayUs` after it arrived, at the
// host's speed unless told another.
class EchoModel : public vx::virt::IDeviceModel {
public:
    explicit EchoModel(uint64_t delayUs = 0, int replyBaud = 0) : m_delayUs(delayUs), m_replyBaud(replyBaud) {}
    void OnOpen() override { opens.fetch_add(1); }
    void OnClose() override { closes.fetch_add(1); }
    void OnHostBytes(const uint8_t* data, size_t count, vx::virt::DeviceLink& link) override {
        // The host's speed is asked for at each reply, so a SetLine between two writes is
        // followed. 0 stands for no fixed speed.
        link.Send(data, count, m_delayUs, m_replyBaud ? m_replyBaud : link.HostBaud());
    }
    // Atomic, so that a test may read the counts whichever thread the platform calls the hooks on.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};

private:
    uint64_t m_delayUs;
    int m_replyBaud;
};

const char kPath[] = "/dev/ttyVX0";

std::string AsText(const uint8_t* b, int n) {
    // A negative count gives an empty string; cast to size_t unchecked, it would become a huge
    // length.
    return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n > 0 ? n : 0));
}

TEST(VirtualClock, SleepAdvancesVirtualTimeExactlyAndTakesNoRealTime) {
    VirtualPlatform p;
    const auto realStart = std::chrono::steady_clock::now();
    uint64_t expectedMs = 0;
    // The 0 ms sleep must leave the clock where it is; the sums then run 1, 45001, 45008 and 46007
    // ms.
    for (uint32_t ms : {0u, 1u, 45000u, 7u, 999u}) {
        p.SleepMs(ms);
        expectedMs += ms;
        EXPECT_EQ(p.TickMs(), expectedMs) << "after sleeping " << ms;
        EXPECT_EQ(p.NowUs(), expectedMs * 1000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 500ms);
}

TEST(VirtualClock, TickCountWrapsLikeA32BitCounter) {
    VirtualPlatform p;
    // 16 ms short of 2^32. The sleep of 0x20 = 32 ms uses 16 to reach zero and leaves 16, which is
    // 0x10.
    p.AdvanceMs(0xFFFFFFF0u);
    const uint32_t before = p.TickMs();
    EXPECT_EQ(before, 0xFFFFFFF0u);
    p.SleepMs(0x20);
    EXPECT_EQ(p.TickMs(), 0x10u);
    // Elapsed time taken the usual way stays right across the wrap.
    EXPECT_EQ(static_cast<uint32_t>(p.TickMs() - before), 0x20u);
}

TEST(VirtualClock, TimedReadOnASilentDeviceWaitsExactlyItsTimeOut) {
    for (int timeoutMs : {0, 1, 1500, 45000}) {
        SCOPED_TRACE("time-out " + std::to_string(timeoutMs));
        VirtualPlatform p;
        p.AddDevice(kPath, std::make_shared<EchoModel>());
        auto dev = p.OpenDevice(kPath);
        ASSERT_NE(dev, nullptr);
        // Moves the clock off zero, so that a time-out taken as an absolute instant would show:
        // with 1500 the read must end at 1623 ms, not at 1500.
        p.AdvanceMs(123);
        const auto realStart = std::chrono::steady_clock::now();
        uint8_t buf[4];
        EXPECT_EQ(dev->Read(buf, 4, timeoutMs), 0);
        EXPECT_EQ(p.NowUs(), (123u + static_cast<uint64_t>(timeoutMs)) * 1000u);
        EXPECT_LT(std::chrono::steady_clock::now() - realStart, 500ms);
    }
}

TEST(VirtualClock, DelayedReplyArrivesAtItsVirtualInstant) {
    VirtualPlatform p;
    p.AddDevice(kPath, std::make_shared<EchoModel>(50000));
    auto dev = p.OpenDevice(kPath);
    ASSERT_NE(dev, nullptr);
    const int baud = p.HostBaud(kPath);
    ASSERT_EQ(baud, 9600);

    const uint8_t out[] = {'a', 'b', 'c'};
    ASSERT_EQ(dev->Write(out, 3, -1), 3);
    // Three bytes to the device, 50 ms of thought, then one byte after the
    // other back; at 9600 baud a byte takes 1041.67 us, never less.
    const uint64_t repliedAt = WireTimeUs(3, baud) + 50000;
    EXPECT_EQ(repliedAt, 3125u + 50000u);
    const uint64_t firstAt = repliedAt + WireTimeUs(1, baud);
    const uint64_t lastAt = repliedAt + WireTimeUs(3, baud);
    // One byte's 1041.67 us is rounded up to 1042, and 3125 - 1042 = 2083.
    EXPECT_EQ(lastAt - firstAt, 2083u);

    uint8_t in[3] = {};
    // firstAt is 54167 us, which gives 54 ms, 167 us too early for the byte. Taking 1 off first
    // keeps the result before the byte even when firstAt is a whole millisecond.
    const int justBeforeMs = static_cast<int>((firstAt - 1) / 1000);
    EXPECT_EQ(dev->Read(in, 1, justBeforeMs), 0);
    // Exactly 54000 us: the write took no virtual time from the host, so the clock still counted
    // from 0 when the read began.
    EXPECT_EQ(p.NowUs(), static_cast<uint64_t>(justBeforeMs) * 1000u);

    // A time-out that reaches past the first byte ends with it, at its instant.
    EXPECT_EQ(dev->Read(in, 1, 10), 1);
    EXPECT_EQ(in[0], 'a');
    EXPECT_EQ(p.NowUs(), firstAt);

    // Without a time-out the read takes the clock on to the last byte it asked for, at 53125 +
    // 3125 = 56250 us.
    EXPECT_EQ(dev->Read(in, 2, -1), 2);
    EXPECT_EQ(AsText(in, 2), "bc");
    EXPECT_EQ(p.NowUs(), lastAt);

    // Bytes that arrived before the read began are there at once.
    ASSERT_EQ(dev->Write(out, 1, -1), 1);
    // The echo of one byte is complete after 1042 + 50000 + 1042 us, so 1000 ms is ample. The read
    // with time-out 0 must then find it without moving the clock.
    p.AdvanceMs(1000);
    const uint64_t now = p.NowUs();
    EXPECT_EQ(dev->Read(in, 1, 0), 1);
    EXPECT_EQ(in[0], 'a');
    EXPECT_EQ(p.NowUs(), now);
}

TEST(VirtualClock, ReplyAtAnotherSpeedArrivesGarbled) {
    VirtualPlatform p;
    p.AddDevice(kPath, std::make_shared<EchoModel>(0, 115200));
    auto dev = p.OpenDevice(kPath);
    ASSERT_NE(dev, nullptr);
    vx::LineSettings line;
    ASSERT_TRUE(dev->GetLine(line));
    ASSERT_EQ(line.baudRate, 9600);

    const uint8_t out[] = {0x55, 0x02};
    uint8_t in[2] = {};
    ASSERT_EQ(dev->Write(out, 2, -1), 2);
    ASSERT_EQ(dev->Read(in, 2, 1000), 2);
    EXPECT_EQ(in[0], vx::virt::GarbleByte(0x55));
    EXPECT_EQ(in[1], vx::virt::GarbleByte(0x02));
    // Guards the two checks above, which would also pass with no garbling at all if GarbleByte
    // returned its input.
    EXPECT_NE(in[0], 0x55);

    // The other settings are still those GetLine gave, so only the speed changes.
    line.baudRate = 115200;
    ASSERT_TRUE(dev->SetLine(line));
    ASSERT_EQ(dev->Write(out, 2, -1), 2);
    ASSERT_EQ(dev->Read(in, 2, 1000), 2);
    EXPECT_EQ(in[0], 0x55);
    EXPECT_EQ(in[1], 0x02);
}

TEST(VirtualClock, TimedEventWaitAdvancesTheClock) {
    VirtualPlatform p;
    // The first argument chooses manual reset, the second whether the event starts out set.
    auto autoReset = p.CreateEvent(false, false);
    EXPECT_FALSE(autoReset->Wait(250));
    EXPECT_EQ(p.TickMs(), 250u);

    autoReset->Set();
    EXPECT_TRUE(autoReset->Wait(250));  // set: no time passes
    EXPECT_EQ(p.TickMs(), 250u);
    EXPECT_FALSE(autoReset->Wait(40));  // the wait has reset it
    EXPECT_EQ(p.TickMs(), 290u);

    auto manual = p.CreateEvent(true, true);
    EXPECT_TRUE(manual->Wait(100));
    EXPECT_TRUE(manual->Wait(100));
    EXPECT_EQ(p.TickMs(), 290u);
    // Two successful waits have left the manual event set; it takes Reset to clear it.
    manual->Reset();
    EXPECT_FALSE(manual->Wait(10));
    EXPECT_EQ(p.TickMs(), 300u);
}

TEST(VirtualClock, EventSetFromAnotherThreadReleasesAnUntimedWait) {
    VirtualPlatform p;
    auto ev = p.CreateEvent(false, false);
    auto waiter = std::async(std::launch::async, [&] { return ev->Wait(-1); });
    // This may run before the waiter has begun to wait. Both orders must release it, as the event
    // stays set until a wait takes it.
    ev->Set();
    ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(VirtualClock, CancelFromAnotherThreadReleasesAWaitingRead) {
    // Stalled, the read is known to wait in the device before the cancel
    // comes; not stalled, it waits for data that never comes.
    for (bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "stalled line" : "silent line");
        VirtualPlatform p;
        p.AddDevice(kPath, std::make_shared<EchoModel>());
        auto dev = p.OpenDevice(kPath);
        ASSERT_NE(dev, nullptr);
        p.SetStalled(stalled);
        auto reader = std::async(std::launch::async, [&] {
            uint8_t buf[8];
            return dev->Read(buf, 8, -1);
        });
        if (stalled) p.WaitForStalledReader();
        // On the silent line this may come before the read has started. The read must return 0 all
        // the same, which works because a cancel lasts.
        dev->Cancel();
        ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
        EXPECT_EQ(reader.get(), 0);
        uint8_t b = 0;
        EXPECT_EQ(dev->Read(&b, 1, 5), 0);  // stays cancelled
    }
}

TEST(VirtualClock, RemovedDeviceCannotBeOpenedAndItsHandleIsDead) {
    VirtualPlatform p;
    auto model = std::make_shared<EchoModel>();
    p.AddDevice(kPath, model);
    EXPECT_EQ(p.OpenDevice("/dev/ttyVX9"), nullptr);

    auto dev = p.OpenDevice(kPath);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(model->opens.load(), 1);
    p.RemoveDevice(kPath);
    // The model is told of the close at removal, while the handle is still held.
    EXPECT_EQ(model->closes.load(), 1);

    const uint8_t out[] = {1};
    uint8_t in[1];
    EXPECT_EQ(dev->Write(out, 1, -1), 0);
    EXPECT_EQ(dev->Read(in, 1, -1), 0);
    vx::LineSettings line;
    EXPECT_FALSE(dev->GetLine(line));
    EXPECT_EQ(p.OpenDevice(kPath), nullptr);

    p.AddDevice(kPath, model);  // plugged in again
    // Opens although the dead handle from before the removal has not been released.
    EXPECT_NE(p.OpenDevice(kPath), nullptr);
}

TEST(VirtualClock, DeviceServesOneOpenerAtATime) {
    VirtualPlatform p;
    auto model = std::make_shared<EchoModel>();
    p.AddDevice(kPath, model);
    auto first = p.OpenDevice(kPath);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p.OpenDevice(kPath), nullptr);
    // Releasing the handle closes the device, which frees it for the next opener.
    first.reset();
    EXPECT_EQ(model->closes.load(), 1);
    EXPECT_NE(p.OpenDevice(kPath), nullptr);
}

TEST(VirtualClock, ThreadStartCanBeMadeToFail) {
    VirtualPlatform p;
    std::atomic<bool> ran{false};
    std::thread t;
    p.SetThreadStartFails(true);
    EXPECT_FALSE(p.StartThread([&] { ran = true; }, t));
    // Matters to callers: destroying or assigning to a joinable std::thread ends the program.
    EXPECT_FALSE(t.joinable());

    p.SetThreadStartFails(false);
    ASSERT_TRUE(p.StartThread([&] { ran = true; }, t));
    t.join();
    EXPECT_TRUE(ran.load());
}

TEST(VirtualClock, SerialPortNamesMapToDevicePaths) {
    VirtualPlatform p;
    // A bare name gets "/dev/" in front, a full path stays as it is, and an empty name stays empty
    // instead of becoming "/dev/".
    EXPECT_EQ(p.SerialDevicePath("ttyS0"), "/dev/ttyS0");
    EXPECT_EQ(p.SerialDevicePath("/dev/pts/7"), "/dev/pts/7");
    EXPECT_EQ(p.SerialDevicePath(""), "");
}

}  // namespace
