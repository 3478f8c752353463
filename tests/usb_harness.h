// A USB job against the simulated HID cradle on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "com_harness.h"
#include "sim/hid_cradle_faults.h"
#include "transport/device_manager.h"

namespace vxtest {

// Interface paths as the system names them (the class between braces), and
// the node the cradle's interface is reached by at first.
constexpr const char kCradlePath[] =
    "\\\\?\\hid#vid_8865&pid_8856#7&1a2b3c4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const char kCradleNode[] = "/dev/hidraw3";
constexpr const char kKeyboardPath[] =
    "\\\\?\\hid#vid_046d&pid_c31c#7&2b3c4d5&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class NullHidModel : public vx::virt::IDeviceModel {
public:
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink&) override {}
};

// The image as the cradle should hold it: whole blocks, the last one padded
// with zeros.
inline std::vector<uint8_t> ZeroPadded(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out(image);
    out.resize((image.size() + 255) / 256 * 256, 0);
    return out;
}

// Where two images first differ, for a short failure message.
inline std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got == want) return "equal";
    const size_t n = std::min(got.size(), want.size());
    size_t i = 0;
    while (i < n && got[i] == want[i]) ++i;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}
#define EXPECT_IMAGE(got, want) EXPECT_EQ(FirstDifference((got), (want)), "equal")

inline vx::sim::HidSimOptions HidWith(const std::vector<std::string>& faults, vx::sim::HidSimOptions o = {}) {
    for (const auto& f : faults) {
        std::string error;
        EXPECT_TRUE(vx::sim::ParseHidFault(f, o, error)) << error;
    }
    return o;
}

// The options of a cradle for a job: what "1" starts, and the report size.
inline vx::sim::HidSimOptions CradleFor(int object, int reportSize, vx::sim::HidSimOptions o = {}) {
    o.oneStarts = object == kHhu ? vx::sim::HidJob::Hhu : vx::sim::HidJob::Cradle;
    o.reportSize = reportSize;
    return o;
}

// One simulated cradle on its HID interface and an upgrader to drive it.
// Device changes reach the upgrader through the device-change source, on the
// thread that lets virtual time pass.
class UsbBench {
public:
    // `maxReportSize` >= 0 replaces the longest output report the interface
    // lets through. Without `findable` the search for the cradle passes the
    // interface by (its identifiers cannot be read): only a job given its
    // path reaches it.
    explicit UsbBench(vx::sim::HidSimOptions options = {}, int maxReportSize = -1, bool findable = true) {
        cradle = std::make_shared<vx::sim::HidCradleModel>(options);
        auto device = vx::sim::HidCradleDeviceOptions(options, kCradleNode);
        if (maxReportSize >= 0) device.maxReportSize = maxReportSize;
        device.attributesReadable = findable;
        platform.AddDevice(kCradlePath, cradle, device);
        platform.SetDeviceChangeSink([](const vx::DeviceChange& c) {
            GetDeviceManager().OnDeviceChange(c.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete,
                                              vx::kDeviceTypeInterface, c.path);
        });
        upgrader = std::make_unique<CVX7K30UpgradeUtil>(&platform);
    }
    ~UsbBench() {
        upgrader.reset();
        platform.SetDeviceChangeSink(nullptr);
    }

    // Runs one job to its end; returns its result (-1: it did not end,
    // -2: it did not start).
    int Run(const std::string& imagePath, int kind, int object, const std::string& devicePath = {}) {
        recorder = std::make_unique<Recorder>();
        startedUs = platform.NowUs();
        if (!upgrader->StartUsbUpgrade(imagePath, kind, object, recorder.get(), devicePath)) return -2;
        if (!recorder->WaitComplete()) return -1;
        WaitIdle();
        const auto results = recorder->Results();
        return results.size() == 1 ? results[0] : -3;
    }
    // Runs one job given as a request.
    int RunRequest(const vx::JobRequest& request) {
        recorder = std::make_unique<Recorder>();
        startedUs = platform.NowUs();
        if (!upgrader->StartJob(request, recorder.get())) return -2;
        if (!recorder->WaitComplete()) return -1;
        WaitIdle();
        const auto results = recorder->Results();
        return results.size() == 1 ? results[0] : -3;
    }
    int Run(const std::vector<uint8_t>& image, int kind, int object, const std::string& devicePath = {}) {
        return Run(dir.Write("image.bin", image), kind, object, devicePath);
    }

    void WaitIdle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (upgrader->IsBusy() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }

    std::vector<std::string> Messages() const { return recorder->Messages(); }
    uint64_t ElapsedMs() { return (platform.NowUs() - startedUs) / 1000u; }
    // The output reports the cradle got, from the first of this job on.
    std::vector<vx::sim::HidReportRecord> Reports() const { return cradle->Received(); }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
    std::shared_ptr<vx::sim::HidCradleModel> cradle;
    std::unique_ptr<Recorder> recorder;  // outlives the upgrader's worker
    std::unique_ptr<CVX7K30UpgradeUtil> upgrader;
    uint64_t startedUs = 0;
};

}  // namespace vxtest
