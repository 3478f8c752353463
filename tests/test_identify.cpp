// vxflash identify (the cradle's BIOS version, nothing written), images that
// say what they are for (a bundle's fields, --expect-sha256, --force), and
// the evidence a flash result carries. In-process on the virtual clock.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "bundle.h"
#include "com_harness.h"
#include "command_line.h"
#include "engine/sha256.h"
#include "image_check.h"
#include "sim/hid_cradle_faults.h"
#include "sim/hid_cradle_model.h"
#include "transport/device_manager.h"

using namespace vxtest;

namespace {

constexpr char kHidNode[] = "/dev/hidraw0";

struct Result {
    int status = -1;
    std::string out, err;
};

class IdentifyTest : public testing::Test {
protected:
    void SetUp() override { setenv("VXFLASH_CONFIG_DIR", dir.Path("config").c_str(), 1); }
    void TearDown() override { unsetenv("VXFLASH_CONFIG_DIR"); }

    std::shared_ptr<vx::sim::CradleModel> AddCradle(vx::sim::SimOptions options = {}) {
        auto cradle = std::make_shared<vx::sim::CradleModel>(std::move(options));
        platform.AddDevice(kPortPath, cradle);
        return cradle;
    }
    std::shared_ptr<vx::sim::HidCradleModel> AddHidCradle(int reportSize, const std::vector<std::string>& faults = {}) {
        vx::sim::HidSimOptions o;
        o.reportSize = reportSize;
        o.oneStarts = vx::sim::HidJob::Cradle;
        for (const auto& f : faults) {
            std::string error;
            EXPECT_TRUE(vx::sim::ParseHidFault(f, o, error)) << error;
        }
        auto cradle = std::make_shared<vx::sim::HidCradleModel>(o);
        platform.AddDevice(kHidNode, cradle, vx::sim::HidCradleDeviceOptions(o));
        return cradle;
    }
    Result Run(std::vector<std::string> args) {
        Result r;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { r.out += s; };
        io.err = [&](const std::string& s) { r.err += s; };
        args.insert(args.begin(), "vxflash");
        r.status = vx::cli::Run(args, platform, io);
        return r;
    }
    // A copy of a "program" carrying `image`, bundled with `extra` options;
    // this program is that copy from then on.
    std::string Bundle(const std::vector<uint8_t>& image, std::vector<std::string> extra) {
        platform.SetSelfExecutablePath(dir.Write("vxflash-copy", RandomImage(4000, 9)));
        const std::string out = dir.Path("vxflash-bundled");
        std::vector<std::string> args = {"bundle", dir.Write("app-v2.bin", image), "-o", out, "--force"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result b = Run(args);
        EXPECT_EQ(b.status, 0) << b.err;
        platform.SetSelfExecutablePath(out);
        return out;
    }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
};

// Over a serial line: the query "0" and nothing after it, the answer shown,
// the line left at 9600 baud; then the cradle takes a job as if nothing had
// happened.
TEST_F(IdentifyTest, SerialSendsOnlyTheQueryAndTheCradleCanBeFlashedAfter) {
    auto cradle = AddCradle();
    const Result r = Run({"identify", "--com", kPortName});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ttyVX0: Cradle BIOS Version: VXC BIOS V1.00\n");
    EXPECT_EQ(cradle->Received(), std::vector<uint8_t>{'0'});
    EXPECT_TRUE(cradle->Jobs().empty());
    const std::vector<int> speeds = cradle->BaudHistory();
    for (int baud : speeds) EXPECT_EQ(baud, 9600);

    const auto image = RandomImage(700, 3);
    const Result f =
        Run({"flash", "--com", kPortName, "--target", "cradle", "--firmware", "loader", dir.Write("l.bin", image)});
    EXPECT_EQ(f.status, 0) << f.err;
    ASSERT_EQ(cradle->Jobs().size(), 1u);
    EXPECT_TRUE(cradle->LastJob().complete);
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
}

// A cradle that stays silent, or answers with zero bytes and control
// characters: the first ends within the query's window with exit 1, the
// second is shown escaped. JSON carries the same.
TEST_F(IdentifyTest, SerialSilentOrOddAnswers) {
    struct Case {
        const char* fault;
        int status;
        const char* out;  // on standard output
        const char* err;  // a part of standard error
    } cases[] = {
        {"silent:bios-version", 1, "", "ttyVX0: the cradle sent no version text within 6200 ms of the version query"},
        {"reply:bios-version=V+0x1b+0x07+0x00+0x00", 0, "ttyVX0: Cradle BIOS Version: V\\x1b\\x07\n", ""},
        {"reply:bios-version=0x00", 0, "ttyVX0: Cradle BIOS Version: (empty)\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        platform.RemoveDevice(kPortPath);
        auto cradle = AddCradle(WithFaults({c.fault}));
        const uint64_t start = platform.NowUs();
        const Result r = Run({"identify", "--com", kPortName});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(cradle->Received(), std::vector<uint8_t>{'0'});
        // The query's window: 200 ms, then one read of 50 bytes (6 s).
        EXPECT_LE(platform.NowUs() - start, 7000000u);
    }
    platform.RemoveDevice(kPortPath);
    AddCradle(WithFaults({"silent:bios-version"}));
    const Result j = Run({"identify", "--json", "--com", kPortName});
    EXPECT_EQ(j.status, 1);
    const auto result = nlohmann::json::parse(j.out);
    EXPECT_EQ(result["type"], "identify");
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["step"], "no_identify_reply");
    EXPECT_EQ(result["link"], "com");
}

// Over USB, with either report size: the probe "0" is the only command, the
// reply "0" the version; a silent cradle ends within two probe times.
TEST_F(IdentifyTest, UsbBothReportSizesAndSilence) {
    struct Case {
        int reportSize;
        std::vector<std::string> faults;
        int status;
        const char* out;
    } cases[] = {
        {65, {}, 0, "{\"biosVersion\":\"VXC BIOS V1.00\""},
        {34, {}, 0, "{\"biosVersion\":\"VXC BIOS V1.00\""},
        {65, {"silent:cradle-version"}, 1, "\"step\":\"no_identify_reply\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reportSize);
        platform.RemoveDevice(kHidNode);
        auto cradle = AddHidCradle(c.reportSize, c.faults);
        const uint64_t start = platform.NowUs();
        const Result r = Run({"identify", "--usb", "--device", kHidNode, "--json"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_LE(platform.NowUs() - start, 2500000u);
        // Taken commands: the probe alone (the long one is not taken by a
        // short-report cradle, and the reverse).
        std::string commands;
        for (const auto& job : cradle->Jobs()) commands += job.commands;
        EXPECT_EQ(commands, "0");
    }
    // A cradle identified can then be flashed: its boot loader job starts
    // afresh with its own probe.
    // The cradle restarts during the job: its arrivals reach the job.
    platform.SetDeviceChangeSink([](const vx::DeviceChange& c) {
        GetDeviceManager().OnDeviceChange(c.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete,
                                          vx::kDeviceTypeInterface, c.path);
    });
    // It comes back under its interface path, as the system names them.
    platform.RemoveDevice(kHidNode);
    vx::sim::HidSimOptions o;
    o.oneStarts = vx::sim::HidJob::Cradle;
    auto cradle = std::make_shared<vx::sim::HidCradleModel>(o);
    platform.AddDevice("\\\\?\\hid#vid_8865&pid_8856#7&1a2b3c4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", cradle,
                       vx::sim::HidCradleDeviceOptions(o, "/dev/hidraw5"));
    EXPECT_EQ(Run({"identify", "--usb"}).out, "usb: Cradle BIOS Version: VXC BIOS V1.00\n");
    const auto image = RandomImage(600, 4);
    const Result f = Run({"flash", "--usb", "--target", "cradle", "--firmware", "loader", dir.Write("l.bin", image)});
    EXPECT_EQ(f.status, 0) << f.err;
    ASSERT_EQ(cradle->Jobs().size(), 2u);
    EXPECT_EQ(cradle->Jobs()[0].commands, "0");
    EXPECT_EQ(cradle->LastJob().commands.substr(0, 4), "01A6");
    EXPECT_TRUE(cradle->LastJob().complete);
    platform.SetDeviceChangeSink(nullptr);
}

TEST_F(IdentifyTest, UsageAndMissingPort) {
    EXPECT_EQ(Run({"identify"}).status, 2);
    EXPECT_EQ(Run({"identify", "--usb", "--com", kPortName}).status, 2);
    EXPECT_EQ(Run({"identify", "--com", kPortName, "--com", kPortName}).status, 2);
    const Result r = Run({"identify", "--com", "ttyNOPE"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("ttyNOPE"), std::string::npos) << r.err;
}

// The name field: written with the fields given, read back strictly; a
// plain name (bundles from before) reads as a name alone.
TEST(BundleFields, FormatAndParse) {
    const std::string sha(64, 'a');
    using vx::cli::BundleFields;
    const BundleFields full{"app-v2.bin", "cradle", "loader", sha};
    const std::string text = vx::cli::FormatBundleField(full);
    EXPECT_EQ(text, "app-v2.bin\ntarget=cradle\nfirmware=loader\nsha256=" + sha + "\n");
    const auto back = vx::cli::ParseBundleField(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, "cradle");
    EXPECT_EQ(back->firmware, "loader");
    EXPECT_EQ(back->sha256, sha);
    // A long name gives way to the fields; control characters are replaced.
    const std::string longText = vx::cli::FormatBundleField({std::string(300, 'n') + "\n", "hhu", "", sha});
    EXPECT_LE(longText.size(), vx::cli::kBundleFieldText);
    ASSERT_TRUE(vx::cli::ParseBundleField(longText));
    EXPECT_EQ(vx::cli::ParseBundleField(longText)->target, "hhu");
    EXPECT_EQ(vx::cli::FormatBundleField({"a\tb.bin", "", "", ""}), "a?b.bin");

    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"app.bin", true},
        {"", true},
        {"app.bin\ntarget=hhu\n", true},
        {"app.bin\nfirmware=app\n", true},
        {"app.bin\ntarget=HHU\n", false},                // values are exact
        {"app.bin\ntarget=hhu", false},                  // every line ends
        {"app.bin\nfirmware=app\ntarget=hhu\n", false},  // out of order
        {"app.bin\ntarget=hhu\ntarget=hhu\n", false},    // twice
        {"app.bin\ncolour=red\n", false},
        {"app.bin\nsha256=" + std::string(63, 'a') + "\n", false},
        {"app.bin\nsha256=" + std::string(64, 'A') + "\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vx::cli::ParseBundleField(c.text).has_value(), c.ok) << c.text;

    EXPECT_EQ(vx::cli::ParseSha256Hex(std::string(64, 'A')), std::string(64, 'a'));
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'), std::string()}) {
        EXPECT_FALSE(vx::cli::ParseSha256Hex(bad)) << bad;
    }
}

// A bundle with fields: flash takes its target and firmware kind when they
// are left out; refuses before opening the port when they differ (exit 2,
// both named) unless --force; --expect-sha256 refuses another image (exit
// 3). No byte reaches the cradle on a refusal.
TEST_F(IdentifyTest, BundleFieldsDecideOrRefuse) {
    auto cradle = AddCradle();
    const auto image = RandomImage(900, 5);
    const std::string sha = vx::Sha256::Hex(vx::Sha256::Of(image.data(), image.size()));
    Bundle(image, {"--target", "cradle", "--firmware", "loader"});

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } refusals[] = {
        {{"--target", "hhu"}, 2, "--target hhu differs from the bundle's target cradle"},
        {{"--firmware", "app"}, 2, "--firmware app differs from the bundle's firmware kind loader"},
        {{"--expect-sha256", std::string(64, '0')}, 3, "--expect-sha256 asks for 0000"},
        {{"--expect-sha256", "abc"}, 2, "--expect-sha256: needs 64 hexadecimal digits"},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> args = {"flash", "--com", kPortName};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(cradle->Received().empty());
    }

    // Left out: the bundle's; the expected SHA-256 in upper case is taken.
    std::string upper = sha;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const Result ok = Run({"flash", "--com", kPortName, "--json", "--expect-sha256", upper});
    EXPECT_EQ(ok.status, 0) << ok.err;
    ASSERT_EQ(cradle->Jobs().size(), 1u);
    EXPECT_EQ(cradle->LastJob().command, '9');  // the cradle's boot loader
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
    const auto result = nlohmann::json::parse(ok.out.substr(ok.out.rfind('{')));
    EXPECT_EQ(result["imageSha256"], sha);
    EXPECT_EQ(result["imageSize"], 900);
    EXPECT_EQ(result["versions"], nlohmann::json::array({"Cradle BIOS Version: VXC BIOS V1.00"}));
    EXPECT_TRUE(result.contains("seconds"));

    // --force writes it as asked, with a note.
    const Result forced = Run({"flash", "--com", kPortName, "--target", "cradle", "--firmware", "app", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(cradle->LastJob().command, 'C');
    EXPECT_NE(forced.err.find("written anyway"), std::string::npos) << forced.err;
}

// A bundle without fields (as written before them) still flashes, with the
// options' target; one whose image no longer matches its recorded SHA-256
// is refused.
TEST_F(IdentifyTest, OldBundlesFlashAndDamagedOnesAreRefused) {
    auto cradle = AddCradle();
    const auto image = RandomImage(500, 6);
    const std::string plain = Bundle(image, {});
    {
        std::ifstream in(plain, std::ios::binary);
        const std::vector<char> all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(std::string(&all[all.size() - 264]), "app-v2.bin");
    }
    const Result f = Run({"flash", "--com", kPortName});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(cradle->LastJob().command, '8');  // the default: the handheld unit's application

    const std::string withFields = Bundle(image, {"--target", "cradle"});
    {
        // One byte of the image changed after the bundle was made.
        std::fstream io(withFields, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(4000 + 10);
        io.put(static_cast<char>(image[10] ^ 0xff));
    }
    const size_t jobs = cradle->Jobs().size();
    const size_t received = cradle->Received().size();
    const Result d = Run({"flash", "--com", kPortName});
    EXPECT_EQ(d.status, 3);
    EXPECT_NE(d.err.find("damaged"), std::string::npos) << d.err;
    EXPECT_EQ(cradle->Jobs().size(), jobs);
    EXPECT_EQ(cradle->Received().size(), received);
}

}  // namespace

namespace {

// --dry-run: the image and every device checked, nothing sent; a device
// that cannot be opened makes it end with 3 and its cause.
TEST_F(IdentifyTest, DryRunSendsNothing) {
    auto cradle = AddCradle();
    const std::string image = dir.Write("app.bin", RandomImage(300, 8));
    const Result ok = Run({"flash", "--com", kPortName, "--target", "cradle", "--dry-run", image});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("would write"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("(300 bytes, SHA-256 "), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("into the cradle's application"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("ttyVX0: present, opened and closed again"), std::string::npos) << ok.err;
    EXPECT_TRUE(cradle->Received().empty());
    EXPECT_TRUE(cradle->Jobs().empty());

    const Result missing = Run({"flash", "--com", kPortName, "--com", "ttyNOPE", "--dry-run", image});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("ttyNOPE"), std::string::npos) << missing.err;
    EXPECT_TRUE(cradle->Received().empty());

    const Result noImage = Run({"flash", "--com", kPortName, "--dry-run", dir.Path("none.bin")});
    EXPECT_EQ(noImage.status, 3);
    EXPECT_TRUE(cradle->Received().empty());
}

}  // namespace
