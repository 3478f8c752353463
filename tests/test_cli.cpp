// vxflash run in-process against the simulated cradle on the virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "com_harness.h"
#include "command_line.h"
#include "demo_command.h"
#include "link_texts.h"
#include "sim/hid_cradle_faults.h"

using namespace vxtest;

namespace {


// Runs vxflash commands in-process and checks the exit status, both output streams and the job the
// simulated cradle recorded. CliTest gives a test its own temporary directory, virtual platform
// and cradle; Run hands the arguments to vx::cli::Run and gathers the texts in a CliRun through
// the Io callbacks. UseCradle replaces the cradle and so has to come before the run that needs its
// words or faults. Time-outs are measured on the platform's clock, as differences of NowUs. The
// tests at the end call the demo image and the link texts directly, without a command.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// googletest builds a new fixture for every test, so no job record, file or clock reading carries
// over from one to the next.
class CliTest : public testing::Test {
protected:
    // The config folder is named here but not created, so a run finds no settings file until a
    // test writes one.
    void SetUp() override {
        // Keep the user's own settings out of the tests.
        setenv("VXFLASH_CONFIG_DIR", dir.Path("config").c_str(), 1);
        UseCradle({});
    }
    void TearDown() override { unsetenv("VXFLASH_CONFIG_DIR"); }

    // Removes the old device first, so that kPortPath leads to the new model. The platform and the
    // test share the model, which is how a test reads the jobs after a run; records of the earlier
    // cradle are gone from view.
    void UseCradle(vx::sim::SimOptions options) {
        cradle = std::make_shared<vx::sim::CradleModel>(std::move(options));
        platform.RemoveDevice(kPortPath);
        platform.AddDevice(kPortPath, cradle);
    }

    // Takes the arguments after the program's name, which is put in front here. The output
    // callbacks append to the local result by reference, so they must not be called once
    // vx::cli::Run has returned. Without a second argument the job is never interrupted.
    CliRun Run(
        std::vector<std::string> args, std::function<bool()> interrupted = [] { return false; }) {
        CliRun run;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { run.out += s; };
        io.err = [&](const std::string& s) { run.err += s; };
        io.interrupted = std::move(interrupted);
        args.insert(args.begin(), "vxflash");
        run.status = vx::cli::Run(args, platform, io);
        return run;
    }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
    std::shared_ptr<vx::sim::CradleModel> cradle;
};

// The plain case: no options beyond the port, a status of success, the exact job texts and an
// empty standard error.
TEST_F(CliTest, FlashPrintsTheJobsTextsAndNothingElse) {
    const auto image = RandomImage(3000);
    const std::string path = dir.Write("app.bin", image);
    const auto run = Run({"flash", "--com", kPortName, path});
    EXPECT_EQ(run.status, vx::cli::kExitSuccess) << run.err;
    EXPECT_EQ(run.out,
              "Cradle Loader Version: V1.02\r\nHHU Loader Version: V2.10\r\nUpdating, don't remove power ...\r\n"
              "Flash verifying ...\r\nUpdate success.\r\n");
    EXPECT_EQ(run.err, "");  // progress only on a terminal
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
    // The defaults: 115200 baud, and command '8' for the application of the handheld unit.
    EXPECT_EQ(cradle->LastJob().baud, 115200);
    EXPECT_EQ(cradle->LastJob().command, '8');
}

// The command byte follows from target and firmware together. With '8' from the test above, the
// three cases cover the four pairs; an option left out takes its default, so "--target cradle"
// alone sends the application at 115200.
TEST_F(CliTest, OptionsChooseTheJob) {
    struct Case {
        std::vector<std::string> options;
        char command;
        int baud;
    } cases[] = {
        {{"--target", "cradle", "--firmware", "loader", "--baud", "460800"}, '9', 460800},
        {{"--target", "cradle"}, 'C', 115200},
        {{"--firmware", "loader", "--baud", "57600"}, 'E', 57600},
    };
    const std::string path = dir.Write("img.bin", RandomImage(700));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The port is given by its full path here and by its short name in the test above; both
        // must reach the same cradle.
        std::vector<std::string> args{"flash", "--com", kPortPath};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path);
        const auto run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(cradle->LastJob().command, c.command);
        EXPECT_EQ(cradle->LastJob().baud, c.baud);
    }
}

TEST_F(CliTest, JobThatCannotStartSaysWhy) {
    // Standard output keeps the job's fixed text; standard error gets one
    // line with the cause.
    const std::string image = dir.Write("img.bin", RandomImage(700));
    const std::string empty = dir.Write("empty.bin", {});
    std::filesystem::create_directories(dir.Path("folder.bin"));
    // Created empty and then stretched, so that 3 GiB need not be written.
    const std::string huge = dir.Write("huge.bin", {});
    std::filesystem::resize_file(huge, 3ull << 30);                           // sparse: no disk used
    platform.SetSelfExecutablePath(dir.Write("vxflash", RandomImage(5000)));  // nothing appended
    vx::virt::DeviceOptions notSerial;
    notSerial.serial = false;
    platform.AddDevice("/dev/ttyACM7", std::make_shared<vx::sim::CradleModel>(vx::sim::SimOptions{}), notSerial);
    platform.AddDevice("/dev/ttyBUSY", std::make_shared<vx::sim::CradleModel>(vx::sim::SimOptions{}));
    // The handle has to live until the cases are through: it is what makes ttyBUSY busy.
    const auto holder = platform.OpenDevice("/dev/ttyBUSY");
    ASSERT_TRUE(holder);

    const std::string appText = "Error: Can't open application file ! \r\n";
    const std::string portText = "Error: Can't open communication port !\r\n";
    // Standard output depends on what could not be opened (application, loader or port), while the
    // cause and the full path stand on standard error. A port given as ttyNONE is therefore
    // reported as /dev/ttyNONE.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;  // exact standard output
        std::string err;  // exact standard error
    } cases[] = {
        {"missing image",
         {"flash", "--com", kPortName, dir.Path("nope.bin")},
         appText,
         "vxflash: " + dir.Path("nope.bin") + ": no such file\n"},
        {"missing loader image",
         {"flash", "--com", kPortName, "--firmware", "loader", dir.Path("nope.bin")},
         "Error: Can't open boot loader file ! \r\n",
         "vxflash: " + dir.Path("nope.bin") + ": no such file\n"},
        {"image is a directory",
         {"flash", "--com", kPortName, dir.Path("folder.bin")},
         appText,
         "vxflash: " + dir.Path("folder.bin") + ": is a directory\n"},
        {"image is a device",
         {"flash", "--com", kPortName, "/dev/null"},
         appText,
         "vxflash: /dev/null: not a regular file\n"},
        {"image too large",
         {"flash", "--com", kPortName, huge},
         appText,
         "vxflash: " + huge + ": too large (3 GiB; the limit is 2 GiB less 256 bytes)\n"},
        {"empty image",
         {"flash", "--com", kPortName, empty},
         appText,
         "vxflash: " + empty + ": the firmware image is empty\n"},
        {"missing port",
         {"flash", "--com", "ttyNONE", image},
         portText,
         "vxflash: /dev/ttyNONE: no such device ('vxflash list' shows the serial ports)\n"},
        {"port is no serial line",
         {"flash", "--com", "/dev/ttyACM7", image},
         portText,
         "vxflash: /dev/ttyACM7: not a serial port\n"},
        {"port held by another program",
         {"flash", "--com", "ttyBUSY", image},
         portText,
         "vxflash: /dev/ttyBUSY: busy: another program has the port\n"},
        {"USB device that is no HID interface",
         {"flash", "--usb", "--device", kPortPath, image},
         portText,
         std::string("vxflash: ") + kPortPath + ": not a HID device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(_WIN32)
        if (c.name == std::string("image is a device")) continue;  // no device files there
#endif
        const auto run = Run(c.args);
        // The status is the same for every cause, so a script can tell these from a job that
        // failed on the way.
        EXPECT_EQ(run.status, vx::cli::kExitCannotStart);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // Several cases name the good port, yet none may have started a job on it.
    EXPECT_TRUE(cradle->Jobs().empty());
}

TEST_F(CliTest, UsageErrorsSayWhatIsWrong) {
    const std::string image = dir.Write("img.bin", RandomImage(700));
    // Settings that would serve, to show that "--handshake-words ''" does
    // not fall back to them.
    std::filesystem::create_directories(dir.Path("config"));
    // The file holds the default words, which the cradle accepts: had the empty option fallen back
    // to it, the run would go through instead of ending as a usage error.
    const std::string words = vx::FormatHandshakeWords(vx::DefaultHandshakeWords());
    dir.Write("config/handshake-words", std::vector<uint8_t>(words.begin(), words.end()));
    // For text that is not a plain decimal number: exponents, hexadecimal, units, blanks and names
    // such as nan are refused, and control characters are shown escaped.
    const std::string seconds = "--reply-timeout: not a number of seconds: ";
    // For proper numbers outside the bounds. 400 nines are more than a double can hold, and must
    // still be reported as out of range, not as something that is no number.
    const std::string range = "--reply-timeout: must be from 0.1 to 3600 seconds: ";
    // Empty fields count: "1,,2,3,4,5,6" has six words but seven fields and is refused.
    // "1,2,3,4,5,0x" has six fields, but the last has no digits.
    const std::string sixWords =
        "--handshake-words: needs six hexadecimal words, set 1 then set 2, separated by commas: ";
    struct Case {
        std::vector<std::string> options;  // before the image
        std::string message;               // first line of standard error, after "vxflash: "
        // False where the options already hold the image argument, here the empty path.
        bool withImage = true;
    } cases[] = {
        {{"--reply-timeout", "nan"}, seconds + "'nan'"},
        {{"--reply-timeout", "NaN"}, seconds + "'NaN'"},
        {{"--reply-timeout", "inf"}, seconds + "'inf'"},
        {{"--reply-timeout", "1e3"}, seconds + "'1e3'"},
        {{"--reply-timeout", "0x10"}, seconds + "'0x10'"},
        {{"--reply-timeout", "2s"}, seconds + "'2s'"},
        {{"--reply-timeout", "1.2.3"}, seconds + "'1.2.3'"},
        {{"--reply-timeout", ""}, seconds + "''"},
        {{"--reply-timeout", " 5"}, seconds + "' 5'"},
        {{"--reply-timeout", "5\x1b[31m"}, seconds + "'5\\x1b[31m'"},
        {{"--reply-timeout", "-1"}, range + "'-1'"},
        {{"--reply-timeout", "0"}, range + "'0'"},
        {{"--reply-timeout", "0.09"}, range + "'0.09'"},
        {{"--reply-timeout", "3600.001"}, range + "'3600.001'"},
        {{"--reply-timeout", std::string(400, '9')}, range + "'" + std::string(400, '9') + "'"},
        {{"--handshake-words", ""}, "--handshake-words: empty (give six words, or leave the option out)"},
        {{"--handshake-words", "1,2,3"}, sixWords + "'1,2,3'"},
        {{"--handshake-words", "1,,2,3,4,5,6"}, sixWords + "'1,,2,3,4,5,6'"},
        {{"--handshake-words", "1,2,3,4,5,6,"}, sixWords + "'1,2,3,4,5,6,'"},
        {{"--handshake-words", ",1,2,3,4,5,6"}, sixWords + "',1,2,3,4,5,6'"},
        {{"--handshake-words", "1,2,3,4,5,0x"}, sixWords + "'1,2,3,4,5,0x'"},
        {{"--baud", "12345"}, "--baud: '12345' is not one of 9600, 19200, 38400, 57600, 115200, 230400, 460800"},
        {{"--target", "scanner"}, "--target: 'scanner' is not one of hhu, cradle"},
        {{""}, "IMAGE: empty path (leave IMAGE out to send the image appended to this program)", false},
        {{"--com", ""}, "--com: empty port name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"flash"};
        // Gives the run a good port, except in the case that tests --com itself, where a second
        // --com would blur what is being tested. The size is looked at first because the
        // empty-path case has one option only.
        if (c.options.size() != 2 || c.options[0] != "--com") args.insert(args.end(), {"--com", kPortName});
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (c.withImage) args.push_back(image);
        const auto run = Run(args);
        EXPECT_EQ(run.status, vx::cli::kExitUsage);
        EXPECT_EQ(run.out, "");
        // Compares the first line alone, as more text may follow it; without a line break, substr
        // takes the whole text.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "vxflash: " + c.message);
    }
    // No command, no port, and --com without its value. Here just the "vxflash: " at the very
    // start is checked, not the wording.
    const std::vector<std::vector<std::string>> others = {{}, {"flash", image}, {"flash", "--com"}};
    for (const auto& args : others) {
        const auto run = Run(args);
        EXPECT_EQ(run.status, vx::cli::kExitUsage);
        EXPECT_EQ(run.err.rfind("vxflash: ", 0), 0u) << run.err;
    }
    EXPECT_TRUE(cradle->Jobs().empty());

    // The ends of the range are time-outs (0.1 s may be too short for the
    // job; that is no usage error).
    for (const char* ok : {"0.1", "3600", "3600.000", "007.50"}) {
        SCOPED_TRACE(ok);
        const auto run = Run({"flash", "--com", kPortName, "--reply-timeout", ok, image});
        // Success and a failed job are both fine here; what must not come back is the usage error.
        EXPECT_NE(run.status, vx::cli::kExitUsage) << run.err;
        EXPECT_EQ(run.err.find("vxflash: --reply-timeout"), std::string::npos) << run.err;
    }
}

// A device that keeps rejecting a block ends the job with status 1, unlike a job that could not
// start.
TEST_F(CliTest, FailedJobExitsOne) {
    UseCradle(WithFaults({"reject:0x4"}));
    // 600 bytes make three blocks of 256 (256 + 256 + 88), hence "of 3" in the message below.
    const auto run = Run({"flash", "--com", kPortName, "--target", "cradle", dir.Write("i.bin", RandomImage(600))});
    EXPECT_EQ(run.status, vx::cli::kExitJobFailed);
    // The four rejections give four "Retransmit data." lines before the error. A job for the
    // cradle prints no HHU loader version.
    EXPECT_EQ(run.out,
              "Cradle Loader Version: V1.02\r\nUpdating, don't remove power ...\r\nRetransmit data.\r\n"
              "Retransmit data.\r\nRetransmit data.\r\nRetransmit data.\r\nError: Transfer data error !\r\n"
              "Error: Updating abort !\r\n");
    // Standard error names the failed step, on one line.
    EXPECT_EQ(run.err, "vxflash: the job failed: the device rejected block 1 of 3 four times\n");
}

// The cradle stays silent on the entry command, so the job gets no further than its first wait,
// and the time used is nearly all time-out.
TEST_F(CliTest, ReplyTimeoutOption) {
    UseCradle(WithFaults({"silent:entry"}));
    const uint64_t start = platform.NowUs();
    const auto run = Run({"flash", "--com", kPortName, "--reply-timeout", "2", dir.Write("i.bin", RandomImage(600))});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error : Time out !\r\nError: Updating abort !\r\n");
    const uint64_t elapsedMs = (platform.NowUs() - start) / 1000;
    // The wait may not end before the 2 s asked for, and may run over by less than 1.2 s.
    EXPECT_GE(elapsedMs, 2000u);
    EXPECT_LT(elapsedMs, 3200u);
}

// Without --reply-timeout each interface keeps its own bound: a USB step
// outlasts the 45 s the handheld unit may write before it answers; the
// option sets both.
TEST_F(CliTest, ReplyTimeoutDefaultsPerInterfaceAndTheOptionSetsBoth) {
    UseCradle(WithFaults({"silent:entry"}));
    vx::sim::HidSimOptions hid;
    std::string error;
    // This fault strikes later than the serial one: the USB job still prints both loader versions
    // and the warning before the device goes silent, which is why its expected text is longer.
    ASSERT_TRUE(vx::sim::ParseHidFault("silent:length", hid, error)) << error;
    const std::string hidPath = "/dev/hidraw3";
    // A path of its own lets the USB cradle and the serial one stand on the platform side by side.
    platform.AddDevice(hidPath, std::make_shared<vx::sim::HidCradleModel>(hid), vx::sim::HidCradleDeviceOptions(hid));
    const std::string image = dir.Write("i.bin", RandomImage(600));
    const std::string com = "Error : Time out !\r\nError: Updating abort !\r\n";
    const std::string usb =
        "Cradle Loader Version: V1.02\r\nHHU Loader Version: V2.10\r\nUpdating, don't remove power ...\r\n" + com;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        uint64_t atLeastMs;  // and less than 1.2 s more
    };
    // Without the option a serial job waits 30 s and a USB job 60 s; with it both wait 2 s.
    const Case cases[] = {
        {{"flash", "--com", kPortName, image}, com, 30000},
        {{"flash", "--com", kPortName, "--reply-timeout", "2", image}, com, 2000},
        {{"flash", "--usb", "--device", hidPath, image}, usb, 60000},
        {{"flash", "--usb", "--device", hidPath, "--reply-timeout", "2", image}, usb, 2000},
    };
    for (const auto& c : cases) {
        // args[1] is --com or --usb. The plain commands have 4 and 5 arguments, those with the
        // option 6 and 7, so more than 5 means that the option is given.
        SCOPED_TRACE(c.args[1] + (c.args.size() > 5 ? " --reply-timeout" : ""));
        // Read anew for each case, since the clock runs on from one run to the next.
        const uint64_t start = platform.NowUs();
        const auto run = Run(c.args);
        EXPECT_EQ(run.status, vx::cli::kExitJobFailed);
        EXPECT_EQ(run.out, c.out);
        const uint64_t elapsedMs = (platform.NowUs() - start) / 1000;
        EXPECT_GE(elapsedMs, c.atLeastMs);
        EXPECT_LT(elapsedMs, c.atLeastMs + 1200u);
    }
}

// Disabled until the link layer bounds each read attempt by the time left:
// now every attempt waits up to 1.1 s, so 0.1 s ends after about 1.2 s.
TEST_F(CliTest, ShortReplyTimeoutIsKept) {
    UseCradle(WithFaults({"silent:entry"}));
    const uint64_t start = platform.NowUs();
    const auto run = Run({"flash", "--com", kPortName, "--reply-timeout", "0.1", dir.Write("i.bin", RandomImage(600))});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error : Time out !\r\nError: Updating abort !\r\n");
    // The entry command, its 20 ms pause, then the reply awaited 0.1 s; 100 ms
    // of slack.
    const uint64_t elapsedMs = (platform.NowUs() - start) / 1000;
    EXPECT_GE(elapsedMs, 100u);
    // 220 ms at most. A wait stretched to a full second would pass the 1.2 s allowance of the
    // tests above, but fails here.
    EXPECT_LE(elapsedMs, 20u + 100u + 100u);
}

// The steps add one source of words at a time, so each success can be put down to one of them:
// first none, then the option while no file exists, then the file without the option.
TEST_F(CliTest, HandshakeWordsFromRunThenSettingsFileThenDefaults) {
    vx::sim::SimOptions options;
    // Set 1 keeps its default; a difference in set 2 is enough to make the job fail.
    options.words.set2 = {0x11111111, 0x22222222, 0x33333333};
    UseCradle(options);
    const std::string image = dir.Write("i.bin", RandomImage(300));
    // The built-in words do not fit this device.
    EXPECT_EQ(Run({"flash", "--com", kPortName, image}).status, 1);

    const std::string words = vx::FormatHandshakeWords(options.words);
    EXPECT_EQ(Run({"flash", "--com", kPortName, "--handshake-words", words, image}).status, 0);

    std::filesystem::create_directories(dir.Path("config"));
    dir.Write("config/handshake-words", std::vector<uint8_t>(words.begin(), words.end()));
    EXPECT_EQ(Run({"flash", "--com", kPortName, image}).status, 0);

    // Replaces the good file with text that is no list of words. The run must stop with status 2
    // and name the file, rather than try the defaults.
    dir.Write("config/handshake-words", {'x', 'y'});
    const auto broken = Run({"flash", "--com", kPortName, image});
    EXPECT_EQ(broken.status, 2);
    EXPECT_NE(broken.err.find("handshake-words"), std::string::npos);

    // A settings file that is there but cannot be read is no silent fall-back.
    std::filesystem::remove(dir.Path("config/handshake-words"));
    std::filesystem::create_directories(dir.Path("config/handshake-words"));
    EXPECT_EQ(Run({"flash", "--com", kPortName, image}).status, 2);
}

// Only a settings file that does not exist may lead to the default words. Whatever else stands at
// the path is either read in full or reported with its path and cause, before any job text is
// printed.
TEST_F(CliTest, SettingsFileThatIsThereButUnusableIsAnError) {
    vx::sim::SimOptions options;
    // The cradle does not accept the default words, so a run that succeeds must have taken these
    // from the file.
    options.words.set1 = {0xA, 0xB, 0xC};
    options.words.set2 = {0x11111111, 0x22222222, 0x33333333};
    UseCradle(options);
    const std::string image = dir.Write("i.bin", RandomImage(300));
    const std::string words = vx::FormatHandshakeWords(options.words);
    // Turns text into the byte vector that TempDir::Write takes.
    auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };

    struct Case {
        const char* name;
        // Makes what stands at the settings path; returns the settings folder.
        std::function<std::string(const std::string& folder)> make;
        // Status 0 goes with an empty error: the file was read and the job done.
        int status;
        std::string error;  // standard error after "vxflash: <path>: "
    } cases[] = {
        {"UTF-8 byte-order mark",
         [&](const std::string& f) {
             // The mark before the first word and the CR at the end of the line must not spoil the
             // words.
             dir.Write(f + "/handshake-words", bytes("\xEF\xBB\xBF" + words + "\r\n"));
             return f;
         },
         0, ""},
        {"64 KiB",
         [&](const std::string& f) {
             std::string text = words + "\n#";
             // Fills the file up to exactly the limit. The filler stands after a '#' on its own
             // line and does not count as words.
             text.resize(vx::kMaxHandshakeWordsFileSize, '-');
             dir.Write(f + "/handshake-words", bytes(text));
             return f;
         },
         0, ""},
        {"one byte over 64 KiB",
         [&](const std::string& f) {
             std::string text = words + "\n#";
             // The same content with one byte more, so nothing but the size can be the cause.
             text.resize(vx::kMaxHandshakeWordsFileSize + 1, '-');
             dir.Write(f + "/handshake-words", bytes(text));
             return f;
         },
         2, "too large for a settings file (over 64 KiB)"},
        {"1 GiB",
         [&](const std::string& f) {
             // Good words at the start do not help a file of this size; stretching it avoids
             // writing 1 GiB.
             std::filesystem::resize_file(dir.Write(f + "/handshake-words", bytes(words)), 1ull << 30);
             return f;
         },
         2, "too large for a settings file (over 64 KiB)"},
        {"an empty field",
         [&](const std::string& f) {
             // Seven fields, one of them empty: the same rule as for --handshake-words.
             dir.Write(f + "/handshake-words", bytes("1,,2,3,4,5,6"));
             return f;
         },
         2, "expected six hexadecimal words (set 1, then set 2)"},
        {"a directory",
         [&](const std::string& f) {
             std::filesystem::create_directories(dir.Path(f + "/handshake-words"));
             return f;
         },
         2, "is a directory"},
        {"a device",
         [&](const std::string& f) {
             // /dev/zero has no end, so a reader that went on until the end of the file would
             // never return.
             std::filesystem::create_symlink("/dev/zero", dir.Path(f + "/handshake-words"));
             return f;
         },
         2, "not a regular file"},
        {"a symbolic-link loop",
         [&](const std::string& f) {
             // The link names itself, so resolving it fails with ELOOP.
             std::filesystem::create_symlink("handshake-words", dir.Path(f + "/handshake-words"));
             return f;
         },
         2, std::strerror(ELOOP)},
        {"a symbolic link to nothing",
         [&](const std::string& f) {
             // Opening this link fails as if there were no file, but somebody put it there, so it
             // must not count as a missing settings file.
             std::filesystem::create_symlink("gone", dir.Path(f + "/handshake-words"));
             return f;
         },
         2, "a symbolic link to nothing"},
        {"a file in place of the settings folder",
         [&](const std::string& f) {
             // Returns the path of a regular file as the settings folder, so looking up
             // handshake-words below it fails with ENOTDIR.
             dir.Write(f + "/file", bytes(words));
             return f + "/file";
         },
         2, std::strerror(ENOTDIR)},
        {"a settings folder that may not be searched",
         [&](const std::string& f) {
             dir.Write(f + "/handshake-words", bytes(words));
             // 0600 lacks the search bit: the file is there and its words are good, but its name
             // cannot be reached through the folder.
             chmod(dir.Path(f).c_str(), 0600);
             return f;
         },
         2, std::strerror(EACCES)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(_WIN32)
        if (c.error == std::strerror(EACCES)) continue;  // no such folder mode there
#else
        if (c.error == std::strerror(EACCES) && geteuid() == 0) continue;  // root searches any folder
#endif
        // A folder for each case, because they put different things under the same name.
        const std::string folder = "settings" + std::to_string(n++);
        std::filesystem::create_directories(dir.Path(folder));
        std::string made;
        try {
            made = c.make(folder);
        } catch (const std::filesystem::filesystem_error& e) {
            // The Windows runtime makes no symbolic links.
            if (e.code() == std::errc::function_not_supported) continue;
            throw;
        }
        const std::string config = dir.Path(made);
        setenv("VXFLASH_CONFIG_DIR", config.c_str(), 1);
        const auto run = Run({"flash", "--com", kPortName, image});
        // Gives the search bit back after the 0600 case, so that the temporary directory can be
        // removed. It uses the folder made here and not the returned path, which in one case is a
        // file.
        chmod(dir.Path(folder).c_str(), 0700);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            // The whole of standard error is compared: one line with the path and the cause, and
            // nothing of a job.
            EXPECT_EQ(run.err, "vxflash: " + config + "/handshake-words: " + c.error + "\n");
            EXPECT_EQ(run.out, "");
        }
    }
}

// The job is stopped while it waits for a reply that will not come, by a second thread in the part
// of the user.
TEST_F(CliTest, InterruptStopsTheJobAndExits130) {
    UseCradle(WithFaults({"silent:entry"}));
    platform.SetStalled(true);
    // Atomic because the presser thread writes it while the job's thread reads it through the
    // callback.
    std::atomic<bool> stop{false};
    std::thread presser([&] {
        // Holds the press back until the job is waiting in a read; set earlier, the flag could
        // stop the run before it got there.
        platform.WaitForStalledReader();
        stop = true;
    });
    // The longest time-out allowed, so that the interrupt and not the time-out ends the job.
    const auto run = Run({"flash", "--com", kPortName, "--reply-timeout", "3600", dir.Write("i.bin", RandomImage(600))},
                         [&] { return stop.load(); });
    // Joined before the flag and the platform, which the thread uses by reference, go out of
    // scope.
    presser.join();
    EXPECT_EQ(run.status, vx::cli::kExitInterrupted);
    EXPECT_EQ(run.out, "");  // no texts of the stopped job
}

// Reads the made image twice: first just its own bytes, then, after a restart, as many as the
// device holds. The second reading must equal what ImageAsHeld makes of the first, for both links.
TEST(DemoImage, MadeAsItIsReadItIsTheImageAsTheDeviceHoldsIt) {
    for (bool usb : {false, true}) {
        // Sizes on, just below and just above the edges at 256 and 512, then larger ones.
        for (uint64_t size : {1u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u, 70000u}) {
            SCOPED_TRACE(testing::Message() << size << (usb ? " bytes, USB" : " bytes, COM"));
            vx::cli::DemoImage made(size, usb);
            std::vector<uint8_t> image(size);
            made.Next(image.data(), image.size());
            // Goes back to the first byte; without it the second reading would carry on where the
            // first one ended.
            made.Restart();
            // The size rounded up to whole blocks of 256: 256 stays 256, while 257 gives 512 / 256
            // * 256 = 512. A mismatch ends the test, as the buffer below takes its length from
            // this.
            ASSERT_EQ(made.HeldSize(), (size + 255) / 256 * 256);
            std::vector<uint8_t> held(made.HeldSize());
            // Pieces of 100 do not divide 256, so they run across block edges and across the end
            // of the image. The last one is cut to what is left: 256 is read as 100, 100 and 56.
            for (size_t at = 0; at < held.size(); at += 100)
                made.Next(held.data() + at, std::min<size_t>(100, held.size() - at));
            EXPECT_EQ(held, vx::cli::ImageAsHeld(image, usb));
        }
    }
}

}  // namespace

// Every link a job can run over has the command line's own words for it: a
// link added to the table without them would be spoken of as another one.
TEST(LinkTexts, EveryLinkHasItsOwnRow) {
    for (const vx::LinkKindInfo& link : vx::LinkKinds()) {
        // The row found must carry the kind that was asked for; a row of another link, given for
        // want of a better one, would carry its own.
        EXPECT_EQ(vx::cli::TextsOf(link.kind).kind, link.kind) << link.name;
    }
}
