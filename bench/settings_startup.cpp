// Start-up of the dialog's settings store with a large settings file: the
// store opened, the values the dialog reads at start-up, and one choice
// written back. Run by hand:
//
//   build/dev/bench/vx_bench_settings [VALUES]     (default 55000, about 990 KB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ui/dialog_ids.h"
#include "ui/reg_settings.h"

using namespace vx::ui;

namespace {

// Converting to a floating-point duration keeps the fraction: 1,500,000 ns gives 1.5, where whole
// milliseconds would give 1.
double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int values = argc > 1 ? std::atoi(argv[1]) : 55000;
    // mkdtemp overwrites the six X's in place, so this has to be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/vx-bench-settings-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string file = dir + "/settings.reg";
    {
        // The stream lives only in this block: its destructor flushes and closes the file before
        // the size is taken and the store opens it.
        std::ofstream out(file, std::ios::binary);
        out << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" << kSettingsKeyPath << "]\n";
        char line[64];
        for (int i = 0; i < values; ++i) {
            // The modulo keeps names at five digits, so each line is 18 bytes and 55000 of them
            // make 990,000. From 100000 values on, names repeat: i = 100000 writes N00000 again.
            std::snprintf(line, sizeof line, "\"N%05d\"=\"v%05d\"\n", i % 100000, i % 100000);
            out << line;
        }
        // The values checked below, in hexadecimal: 0x8004 = 32772, 0x3ff = 1023, 0x3f1 = 1009.
        // They follow all the filler values.
        out << "\"Firmware\"=dword:00008004\n\"HHUCRADLE\"=dword:000003ff\n\"Interface\"=dword:000003f1\n"
               "\"CradleLoaderPath\"=\"/fw/cradle loader.bin\"\n\"PortName\"=\"ttyUSB0\"\n\"BaudRate\"=\"460800\"\n";
    }
    const auto size = std::filesystem::file_size(file);

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    CRegSettings settings(kSettingsKeyPath, file);
    const auto t1 = Clock::now();
    // What the dialog reads while it initialises.
    const bool ok = settings.ReadNumber(kValFirmware) == 32772 && settings.ReadNumber(kValObject) == 1023 &&
                    settings.ReadNumber(kValInterface) == 1009 &&
                    settings.ReadString(kValCradleLoaderPath) == "/fw/cradle loader.bin" &&
                    settings.ReadString(kValPortName) == "ttyUSB0" && settings.ReadString(kValBaudRate) == "460800";
    // The && chain stops at the first mismatch, so t2 - t1 covers all six reads only when ok is
    // true.
    const auto t2 = Clock::now();
    settings.WriteNumber(kValInterface, 1008);  // a click on USB
    const auto t3 = Clock::now();
    // A second store on the same file, opened after t3 to stay out of the write's time. The file
    // began with 1009, so 1008 shows the write arrived.
    const bool written = CRegSettings(kSettingsKeyPath, file).ReadNumber(kValInterface) == 1008;

    std::printf("settings file: %d values, %llu bytes\n", values, static_cast<unsigned long long>(size));
    std::printf("open:                %9.1f ms\n", Ms(t1 - t0));
    std::printf("start-up reads (6):  %9.1f ms\n", Ms(t2 - t1));
    std::printf("one write:           %9.1f ms\n", Ms(t3 - t2));
    std::printf("start-up total:      %9.1f ms\n", Ms(t2 - t0));
    // Removed before the check, so a run with wrong values leaves no directory behind either.
    std::filesystem::remove_all(dir);
    if (!ok || !written) {
        std::printf("wrong values read back\n");
        return 1;
    }
    return 0;
}
