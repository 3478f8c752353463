// vxflash-gui: the firmware flasher's dialog.
#include <cstdio>
#include <cstring>

#include "platform/std_streams.h"
#include "ui/qt/flash_utility_app.h"

int main(int argc, char** argv) {
    // A closed standard descriptor must not be taken by a port or a file.
    if (!vx::EnsureStandardStreams()) return 1;
    CVX7K30FlashUtilityApp::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--demo") == 0) {
            options.demo = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "Usage: vxflash-gui [--demo] [Qt options]\n"
                "Writes firmware into the handheld unit or the cradle, over a serial port or USB.\n"
                "  --demo   attach a simulated cradle (on a pseudo-terminal, listed among the\n"
                "           serial ports), with settings of its own and an image to send\n");
            return 0;
        }
    }
    CVX7K30FlashUtilityApp app;
    return app.InitInstance(argc, argv, options);
}
