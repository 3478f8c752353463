// What a job of any size costs at least: the fixed waits of each job kind (the
// pauses and windows the dialogue mandates) and the time per 256-byte block,
// measured on the virtual clock against simulated devices that answer at
// once (no reply delay, no time to erase, write or check the image, no
// restart time). A real device's own times come on top.
//
// A job of N blocks takes at least: fixed + N x per block.
//
//   vx_bench_waits
#include <cstdio>
#include <string>
#include <vector>

#include "com_harness.h"
#include "usb_harness.h"

namespace {

constexpr int kBlocks = 16;

vx::sim::SimOptions QuickCradle() {
    vx::sim::SimOptions o;
    o.replyDelayMs = 0;
    o.readyDelayMs = 0;
    o.verifyDelayMs = 0;
    o.recordReceived = false;
    return o;
}

// The demonstrations' quick cradle without a wait of its own.
vx::sim::HidSimOptions InstantHidCradle(bool cradleJob, int reportSize) {
    auto o = vx::sim::QuickHidCradle(cradleJob ? vx::sim::HidJob::Cradle : vx::sim::HidJob::Hhu, 0);
    o.reportSize = reportSize;
    o.replyDelayMs = 0;
    o.leaveDelayMs = 0;
    o.restartMs = 1;
    return o;
}

struct Figure {
    double fixedMs = 0;
    double perBlockMs = 0;
    bool ok = false;
};

template <class Run>
Figure Measure(Run run) {
    // One block and kBlocks + 1 blocks: the difference is kBlocks blocks.
    double one = 0, many = 0;
    Figure f;
    if (!run(256, one) || !run(256 * (kBlocks + 1), many)) return f;
    f.perBlockMs = (many - one) / kBlocks;
    f.fixedMs = one - f.perBlockMs;
    f.ok = true;
    return f;
}

void Print(const std::string& name, const Figure& f) {
    if (!f.ok) {
        std::printf("  %-44s the job failed\n", name.c_str());
        return;
    }
    std::printf("  %-44s fixed %8.1f ms, per block %7.3f ms\n", name.c_str(), f.fixedMs, f.perBlockMs);
}

const char* KindName(int kind) {
    return kind == vxtest::kApp ? "app" : "loader";
}
const char* ObjectName(int object) {
    return object == vxtest::kHhu ? "handheld unit" : "cradle";
}

}  // namespace

int main() {
    bool allOk = true;
    std::printf("Fixed waits of a job and time per 256-byte block, against devices that answer at once\n");
    std::printf("(virtual clock; a job of N blocks takes at least fixed + N x per block)\n\n");
    std::printf("COM (the frames' and acknowledgements' time on the wire included):\n");
    for (int baud : {9600, 115200, 230400, 460800}) {
        for (int object : {vxtest::kHhu, vxtest::kCradle}) {
            for (int kind : {vxtest::kApp, vxtest::kLoader}) {
                const Figure f = Measure([&](size_t size, double& ms) {
                    vxtest::ComBench bench(QuickCradle());
                    const int result = bench.Run(vxtest::RandomImage(size), kind, object, baud);
                    ms = static_cast<double>(bench.platform.NowUs() - bench.startedUs) / 1000.0;
                    return result == 1 && bench.cradle->LastJob().complete;
                });
                allOk = allOk && f.ok;
                Print(std::string(ObjectName(object)) + ", " + KindName(kind) + ", " + std::to_string(baud) + " baud",
                      f);
            }
        }
    }
    std::printf("\nUSB (the 1 ms pauses between the four 64-byte reports of a block included):\n");
    for (int reportSize : {65, 34}) {
        for (int object : {vxtest::kHhu, vxtest::kCradle}) {
            for (int kind : {vxtest::kApp, vxtest::kLoader}) {
                const Figure f = Measure([&](size_t size, double& ms) {
                    vxtest::UsbBench bench(InstantHidCradle(object == vxtest::kCradle, reportSize));
                    const auto image = vxtest::RandomImage(size);
                    const int result = bench.Run(image, kind, object);
                    ms = static_cast<double>(bench.platform.NowUs() - bench.startedUs) / 1000.0;
                    return result == 1 && bench.cradle->LastJob().complete;
                });
                allOk = allOk && f.ok;
                Print(std::string(ObjectName(object)) + ", " + KindName(kind) + ", " + std::to_string(reportSize) +
                          "-byte reports",
                      f);
            }
        }
    }
    return allOk ? 0 : 1;
}
