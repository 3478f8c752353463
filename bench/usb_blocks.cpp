// Time per 256-byte block of the USB path, for both report sizes.
//
// On the virtual clock, against the simulated HID cradle: the CPU the host
// side spends per block (the simulated cradle's share included), and the
// virtual time a block takes. On the virtual clock the 1 ms pauses between
// the four 64-byte reports cost no CPU, so the CPU measured is all spent
// outside them.
//
// In real time, against the cradle of `vxflash demo --usb` (65-byte reports,
// answering 1 ms after the last report of a block): the wall time per block
// against the 4 ms that the pauses mandate, and the CPU per block and as a
// share of the job's wall time (the simulated cradle's share included). The
// fixed cost of a job is taken off by running two sizes. Then what one real
// 1 ms pause costs.
//
//   vx_bench_usb [SIZE_BYTES]
//
// Targets: wall time per block <= 1.12 x 4 ms; CPU <= 5 % of the wall time.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sim/demo/cli_demo.h"
#include "usb_harness.h"

namespace {

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The upgrader's own 1 ms pause, on the machine's clock.
class PauseProbe : public CVX7K30UpgradeUtil {
public:
    using CVX7K30UpgradeUtil::CVX7K30UpgradeUtil;
    using CVX7K30UpgradeUtil::DelayOneMillisecond;
};

struct RealTimeRun {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, the whole process
    bool ok = false;
};

// One handheld-unit APP job of `size` bytes against the demonstration's USB
// cradle, in real time.
RealTimeRun RunRealTime(size_t size) {
    RealTimeRun run;
    const auto image = vxtest::RandomImage(size, 9);
    const auto padded = vxtest::ZeroPadded(image);
    size_t pos = 0;
    vx::sim::ExpectedImage expected;
    expected.restart = [&pos] { pos = 0; };
    expected.next = [&](uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] = pos < padded.size() ? padded[pos++] : 0;
    };
    expected.size = padded.size();
    vx::sim::DemoUsbCradle cradle(false, expected);
    std::string error;
    if (!cradle.Attach(vx::SystemPlatform(), error)) {
        std::fprintf(stderr, "the USB cradle did not start: %s\n", error.c_str());
        return run;
    }
    vxtest::TempDir dir;
    const std::string path = dir.Write("image.bin", image);
    {
        vxtest::Recorder recorder;
        CVX7K30UpgradeUtil upgrader(&cradle.Platform());
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        if (upgrader.StartUsbUpgrade(path, vxtest::kApp, vxtest::kHhu, &recorder, {}) &&
            recorder.WaitComplete(static_cast<int>(60 + size / 256 / 100))) {
            run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            run.cpu = ProcessCpuSeconds() - cpu0;
            const auto results = recorder.Results();
            run.ok = results.size() == 1 && results[0] == 1 && cradle.HoldsImage();
        }
        while (upgrader.IsBusy()) std::this_thread::yield();
    }
    cradle.Detach();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : (1u << 20);
    if (size < 128 * 256) {
        std::fprintf(stderr, "usage: vx_bench_usb [SIZE_BYTES >= 32768]\n");
        return 2;
    }
    const size_t blocks = (size + 255) / 256;
    const auto image = vxtest::RandomImage(size, 5);
    std::printf("USB path, %zu bytes (%zu blocks), simulated cradle on the virtual clock\n", size, blocks);
    for (int reportSize : {65, 34}) {
        vx::sim::HidSimOptions options;
        options.reportSize = reportSize;
        options.replyDelayMs = 1;
        options.finalDelayMs = 0;
        vxtest::UsbBench bench(options);
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        const int result = bench.Run(image, vxtest::kApp, vxtest::kHhu);
        const double cpu = ProcessCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const bool same = bench.cradle->LastJob().image == vxtest::ZeroPadded(image);
        if (result != 1 || !same) {
            std::fprintf(stderr, "%d-byte reports: the job failed (result %d, image %s)\n", reportSize, result,
                         same ? "equal" : "different");
            return 1;
        }
        const double virtualMs = static_cast<double>(bench.ElapsedMs());
        const double pausesMs = reportSize == 65 ? 4.0 * static_cast<double>(blocks) : 0.0;
        std::printf(
            "%d-byte reports: CPU %.2f us per block (all outside the 1 ms pauses), wall %.2f us per block;"
            " virtual %.3f ms per block, of which %.3f ms mandated pauses\n",
            reportSize, cpu * 1e6 / static_cast<double>(blocks), wall * 1e6 / static_cast<double>(blocks),
            virtualMs / static_cast<double>(blocks), pausesMs / static_cast<double>(blocks));
    }

    // In real time: two sizes, so that the fixed cost of a job drops out.
    const size_t smallSize = 64 * 256;
    const RealTimeRun small = RunRealTime(smallSize);
    const RealTimeRun big = RunRealTime(size);
    if (!small.ok || !big.ok) {
        std::fprintf(stderr, "a real-time USB job failed\n");
        return 1;
    }
    {
        const double n = static_cast<double>(blocks - smallSize / 256);
        const double wallPerBlockMs = (big.wall - small.wall) / n * 1e3;
        const double cpuPerBlockUs = (big.cpu - small.cpu) / n * 1e6;
        const double cpuShare = big.cpu / big.wall;
        std::printf("\nreal time, the demonstration's cradle, 65-byte reports, %zu blocks: job %.2f s, CPU %.3f s\n",
                    blocks, big.wall, big.cpu);
        std::printf("  wall per block %.3f ms = %.3f x the mandated 4 ms  (target <= 1.12 x: %s)\n", wallPerBlockMs,
                    wallPerBlockMs / 4.0, wallPerBlockMs / 4.0 <= 1.12 ? "met" : "MISSED");
        std::printf("  CPU per block %.1f us; CPU %.2f %% of the job's wall time  (target <= 5 %%: %s)\n",
                    cpuPerBlockUs, cpuShare * 100, cpuShare <= 0.05 ? "met" : "MISSED");
    }

    PauseProbe probe;
    const int pauses = 200;
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pauses; ++i) probe.DelayOneMillisecond();
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("\none real 1 ms pause: wall %.3f ms, CPU %.3f ms (a sleep, then at most a short spin)\n",
                wall * 1e3 / pauses, cpu * 1e3 / pauses);
    return 0;
}
