// A COM job against the simulated cradle on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/cradle_faults.h"
#include "sim/virtual/virtual_platform.h"
#include "temp_dir.h"
#include "upgrade/vx7k30_upgrade_util.h"

// Failure steps show by their identifiers in test output.
namespace vx {
inline void PrintTo(JobStep step, std::ostream* os) {
    *os << '"' << JobStepId(step) << '"';
}
}  // namespace vx

namespace vxtest {

// Collects what a job reports; waits (real time) for its end.
class Recorder : public CZRUpgradeCallback {
public:
    void OnUpgradeMessage(std::string text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(text));
    }
    void OnUpgradeProgress(int percent) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.push_back(percent);
    }
    void OnUpgradeComplete(int result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(result);
        m_cv.notify_all();
    }
    // False when no completion came within `seconds` of real time.
    bool WaitComplete(int seconds = 20) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return !m_results.empty(); });
    }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<int> Progress() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }
    std::vector<int> Results() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_messages;
    std::vector<int> m_progress;
    std::vector<int> m_results;
};

inline std::vector<uint8_t> RandomImage(size_t size, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(size);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// The image as the device should hold it: padded to whole blocks, the pad
// being what was left in the block buffer from the block before.
inline std::vector<uint8_t> AsSent(const std::vector<uint8_t>& image) {
    const size_t blocks = (image.size() + 255) / 256;
    std::vector<uint8_t> out(blocks * 256, 0);
    std::vector<uint8_t> block(256, 0);
    for (size_t i = 0; i < blocks; ++i) {
        const size_t n = std::min<size_t>(256, image.size() - i * 256);
        std::copy(image.begin() + static_cast<std::ptrdiff_t>(i * 256),
                  image.begin() + static_cast<std::ptrdiff_t>(i * 256 + n), block.begin());
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(i * 256));
    }
    return out;
}

enum Kind { kApp = 0, kLoader = 1 };
enum Object { kHhu = 0, kCradle = 1 };

constexpr const char kPortName[] = "ttyVX0";
constexpr const char kPortPath[] = "/dev/ttyVX0";

// One simulated cradle on the virtual platform and an upgrader to drive it.
class ComBench {
public:
    explicit ComBench(vx::sim::SimOptions options = {}) { Reset(std::move(options)); }

    void Reset(vx::sim::SimOptions options) {
        upgrader.reset();
        cradle = std::make_shared<vx::sim::CradleModel>(std::move(options));
        platform.RemoveDevice(kPortPath);
        platform.AddDevice(kPortPath, cradle);
        upgrader = std::make_unique<CVX7K30UpgradeUtil>(&platform);
    }

    // Runs one job to its end; returns its result (-1: it did not end).
    int Run(const std::string& imagePath, int kind, int object, int baud = 115200) {
        recorder = std::make_unique<Recorder>();
        startedUs = platform.NowUs();
        if (!upgrader->StartComUpgrade(imagePath, kind, object, kPortName, baud, recorder.get())) return -2;
        if (!recorder->WaitComplete()) return -1;
        WaitIdle();
        const auto results = recorder->Results();
        return results.size() == 1 ? results[0] : -3;
    }
    int Run(const std::vector<uint8_t>& image, int kind, int object, int baud = 115200) {
        return Run(dir.Write("image.bin", image), kind, object, baud);
    }

    // The worker returns just after its completion report.
    void WaitIdle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (upgrader->IsBusy() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }

    std::vector<std::string> Messages() const { return recorder->Messages(); }
    uint64_t ElapsedMs() { return (platform.NowUs() - startedUs) / 1000u; }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
    std::shared_ptr<vx::sim::CradleModel> cradle;
    std::unique_ptr<Recorder> recorder;  // outlives the upgrader's worker
    std::unique_ptr<CVX7K30UpgradeUtil> upgrader;
    uint64_t startedUs = 0;
};

inline vx::sim::SimOptions WithFaults(const std::vector<const char*>& faults) {
    vx::sim::SimOptions o;
    for (const char* f : faults) {
        std::string error;
        EXPECT_TRUE(vx::sim::ParseFault(f, o, error)) << error;
    }
    return o;
}

}  // namespace vxtest
