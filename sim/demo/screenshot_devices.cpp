/*
 * Puts a simulated cradle on a virtual serial line behind a gate that can freeze a transfer part
 * way. The gate hands bytes to the real model first, then blocks the delivering call itself, so
 * the release has to come from another thread. The platform, the virtual world and the gate live
 * together in one private struct, and later calls swap the serial device or add a USB one in that
 * same world.
 */
#include "sim/demo/screenshot_devices.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sim/cradle_model.h"
#include "sim/sim_platform.h"
#include "sim/virtual/virtual_platform.h"

namespace vx::sim {

namespace {

constexpr char kCradlePort[] = "/dev/ttyUSB0";

// The simulated cradle, held still once the host has sent a given number of
// bytes, until released: a transfer caught in the middle.
class GatedCradle final : public virt::IDeviceModel {
public:
    GatedCradle(std::shared_ptr<CradleModel> inner, size_t pauseAfter)
        : m_inner(std::move(inner)), m_pauseAfter(pauseAfter) {}
    void OnOpen() override { m_inner->OnOpen(); }
    void OnClose() override { m_inner->OnClose(); }
    void OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) override {
        // The model sees the bytes before the gate counts them, and the gate's lock is not held
        // meanwhile. The chunk that reaches the limit has therefore been handled when the pause
        // begins.
        m_inner->OnHostBytes(data, count, link);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_received += count;
        // A limit of 0 means no pause. With a limit of 1000 and chunks of 300, the totals 300, 600
        // and 900 pass and 1200 blocks.
        if (m_pauseAfter == 0 || m_released || m_received < m_pauseAfter) return;
        m_paused = true;
        m_cv.notify_all();
        // Waiting gives up the mutex, so Paused() and Release() can run. The predicate covers
        // spurious wake-ups, and the time limit keeps a forgotten release from blocking forever.
        m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
    }
    bool Paused() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paused;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::shared_ptr<CradleModel> m_inner;
    size_t m_pauseAfter;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_received = 0;
    bool m_paused = false;
    bool m_released = false;
};

}  // namespace

// The platform is built from `world`, so `world` must stay declared before it: members are built
// in this order and destroyed in reverse.
struct ScreenshotDevices::Parts {
    virt::VirtualPlatform world;
    SimPlatform platform{world, true};
    std::shared_ptr<GatedCradle> gate;
};

ScreenshotDevices::ScreenshotDevices(size_t pauseAfterBytes) : m_parts(std::make_unique<Parts>()) {
    Parts& p = *m_parts;
    p.platform.AddSerialPort({"ttyS0", "/dev/ttyS0", "", 0, 0});
    p.platform.AddSerialPort({"ttyUSB0", kCradlePort, "USB serial adapter", 0x0403, 0x6001});
    p.gate = std::make_shared<GatedCradle>(std::make_shared<CradleModel>(), pauseAfterBytes);
    p.world.AddDevice(kCradlePort, p.gate);
}

ScreenshotDevices::~ScreenshotDevices() = default;

IPlatform& ScreenshotDevices::Platform() {
    return m_parts->platform;
}

bool ScreenshotDevices::TransferPaused() {
    return m_parts->gate->Paused();
}

void ScreenshotDevices::ReleaseTransfer() {
    m_parts->gate->Release();
}

void ScreenshotDevices::FailVerification() {
    // The path is freed before the new model takes it. The gate stays owned here, so asking
    // whether it is paused and releasing it remain valid calls.
    m_parts->world.RemoveDevice(kCradlePort);
    SimOptions bad;
    bad.replace[Step::Verify] = {0x00};
    m_parts->world.AddDevice(kCradlePort, std::make_shared<CradleModel>(bad));
}

void ScreenshotDevices::PlugUsbCradle(const std::string& path) {
    virt::DeviceOptions notSerial;
    notSerial.serial = false;
    m_parts->world.AddDevice(path, std::make_shared<CradleModel>(), notSerial);
    m_parts->platform.AddHidInterface({path, true, 0x8865, 0x8856, 0x0200});
}

}  // namespace vx::sim
