// Time per 256-byte block of the USB path against the simulated HID cradle
// on the virtual clock, for both report sizes: the CPU the host side spends
// per block (the simulated cradle's share included), and the virtual time a
// block takes. On the virtual clock the 1 ms pauses between the four 64-byte
// reports cost no CPU, so the CPU measured is all spent outside them. For
// comparison, the CPU one real 1 ms pause (a busy wait) costs on this machine.
//
//   vx_bench_usb [SIZE_BYTES]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main(int argc, char** argv) {
    const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : (1u << 20);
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

    PauseProbe probe;
    const int pauses = 200;
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pauses; ++i) probe.DelayOneMillisecond();
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("one real 1 ms pause: wall %.3f ms, CPU %.3f ms (a busy wait)\n", wall * 1e3 / pauses,
                cpu * 1e3 / pauses);
    return 0;
}
