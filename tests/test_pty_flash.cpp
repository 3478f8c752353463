// Real time, real processes: vxflash against vxsim on a pseudo-terminal.
// Kept few: each handheld-unit job takes over ten seconds of device waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "com_harness.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PtyCase {
    const char* name;
    std::vector<std::string> flashOptions;
    size_t imageSize;
    std::vector<std::string> faults;
    int status;
    std::string outTail;
};

class PtyFlash : public testing::TestWithParam<PtyCase> {};

TEST_P(PtyFlash, Job) {
    const PtyCase& c = GetParam();
    vxtest::TempDir dir;
    const auto image = vxtest::RandomImage(c.imageSize, 11);
    const std::string imagePath = dir.Write("image.bin", image);
    const std::string received = dir.Path("received.bin");

    std::vector<std::string> simArgs{VXSIM_PATH, "--image-out", received, "--verify-delay", "300"};
    if (c.status == 0) simArgs.push_back("--once");
    for (const auto& f : c.faults) simArgs.insert(simArgs.end(), {"--fault", f});
    vxtest::Child sim(simArgs);
    ASSERT_TRUE(sim.Started());
    const std::string port = sim.ReadLine(5000);
    ASSERT_FALSE(port.empty()) << sim.Err();

    std::vector<std::string> flashArgs{VXFLASH_PATH, "flash", "--com", port};
    flashArgs.insert(flashArgs.end(), c.flashOptions.begin(), c.flashOptions.end());
    flashArgs.push_back(imagePath);
    vxtest::Child flash(flashArgs);
    ASSERT_TRUE(flash.Started());
    const int status = flash.Wait(60000);
    EXPECT_EQ(status, c.status) << flash.Out() << flash.Err();
    ASSERT_GE(flash.Out().size(), c.outTail.size());
    EXPECT_EQ(flash.Out().substr(flash.Out().size() - c.outTail.size()), c.outTail);

    if (c.status == 0) {
        EXPECT_EQ(sim.Wait(10000), 0) << sim.Err();
        EXPECT_EQ(ReadFile(received), vxtest::AsSent(image));
    } else {
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(10000), 0) << sim.Err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealTime, PtyFlash,
    testing::Values(
        PtyCase{"HandheldUnitAppAt115200",
                {"--baud", "115200", "--target", "hhu", "--firmware", "app"},
                70000,
                {},
                0,
                "HHU Loader Version: V2.10\r\nUpdating, don't remove power ...\r\nFlash verifying ...\r\n"
                "Update success.\r\n"},
        PtyCase{"CradleLoaderAt460800",
                {"--baud", "460800", "--target", "cradle", "--firmware", "loader"},
                100001,
                {},
                0,
                "Cradle BIOS Version: VXC BIOS V1.00\r\nUpdating, don't remove power ...\r\nUpdate success.\r\n"},
        PtyCase{"RefusedHandshake",
                {"--baud", "230400", "--target", "cradle"},
                5000,
                {"reply:handshake2=2"},
                1,
                "Cradle Loader Version: V1.02\r\nError4:handshake failed!\r\nError: Updating abort !\r\n"}),
    [](const testing::TestParamInfo<PtyCase>& param) { return std::string(param.param.name); });

}  // namespace
