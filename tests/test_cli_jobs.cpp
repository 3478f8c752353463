// vxflash for people and scripts: several devices at once, JSON lines, the
// bundle round trip, list, version. In-process on the virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>

#include "com_harness.h"
#include "command_line.h"
#include "job_view.h"
#include "device_options.h"
#include "sim/hid_cradle_faults.h"
#include "upgrade/com/handshake_words.h"
#include "sim/hid_cradle_model.h"
#include "transport/device_manager.h"

using namespace vxtest;

namespace {

constexpr char kSecondPortName[] = "ttyVX1";
constexpr char kSecondPortPath[] = "/dev/ttyVX1";

struct Result {
    int status = -1;
    std::string out, err;
};

class CliJobsTest : public testing::Test {
protected:
    void SetUp() override { setenv("VXFLASH_CONFIG_DIR", dir.Path("config").c_str(), 1); }
    void TearDown() override { unsetenv("VXFLASH_CONFIG_DIR"); }

    std::shared_ptr<vx::sim::CradleModel> AddCradle(const char* path, vx::sim::SimOptions options = {}) {
        auto cradle = std::make_shared<vx::sim::CradleModel>(std::move(options));
        platform.AddDevice(path, cradle);
        return cradle;
    }

    Result Run(
        std::vector<std::string> args, std::function<bool()> interrupted = [] { return false; }) {
        Result r;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { r.out += s; };
        io.err = [&](const std::string& s) { r.err += s; };
        io.interrupted = std::move(interrupted);
        args.insert(args.begin(), "vxflash");
        r.status = vx::cli::Run(args, platform, io);
        return r;
    }

    // Runs `args` and presses Ctrl-C once every job waits on its stalled
    // device.
    Result RunUntilCtrlC(std::vector<std::string> args) {
        std::atomic<bool> stop{false};
        std::thread presser([&] {
            platform.WaitForStalledReader();
            stop = true;
        });
        platform.SetStalled(true);
        Result r = Run(std::move(args), [&] { return stop.load(); });
        presser.join();
        platform.SetStalled(false);
        return r;
    }

    // A simulated USB cradle at `node` taking reports of `reportSize`,
    // with faults of the USB grammar.
    void AddHidCradle(const char* node, int reportSize, const std::vector<std::string>& faults = {}) {
        vx::sim::HidSimOptions o;
        o.reportSize = reportSize;
        for (const auto& f : faults) {
            std::string error;
            EXPECT_TRUE(vx::sim::ParseHidFault(f, o, error)) << error;
        }
        platform.AddDevice(node, std::make_shared<vx::sim::HidCradleModel>(o), vx::sim::HidCradleDeviceOptions(o));
    }

    // "flash --json ARGS IMAGE": the run, and its last JSON object.
    std::pair<Result, nlohmann::json> FlashJson(const std::vector<std::string>& args, const std::string& image) {
        std::vector<std::string> all = {"flash", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(image);
        Result r = Run(all);
        const size_t last = r.out.rfind('{');
        nlohmann::json result = last == std::string::npos ? nlohmann::json() : nlohmann::json::parse(r.out.substr(last));
        return {std::move(r), std::move(result)};
    }

    // As on a terminal of `columns` columns (with cursor control or not):
    // standard output and error also go, in the order written, into `both`.
    Result RunOnTerminal(
        std::vector<std::string> args, bool cursor, int columns, std::string* both = nullptr,
        std::function<bool()> interrupted = [] { return false; }) {
        Result r;
        vx::cli::Io io;
        io.out = [&](const std::string& s) {
            r.out += s;
            if (both) *both += s;
        };
        io.err = [&](const std::string& s) {
            r.err += s;
            if (both) *both += s;
        };
        io.progress = true;
        io.cursor = cursor;
        io.colour = cursor;
        io.columns = [columns] { return columns; };
        io.interrupted = std::move(interrupted);
        args.insert(args.begin(), "vxflash");
        r.status = vx::cli::Run(args, platform, io);
        return r;
    }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
};

// `text` without its escape sequences, as lines: a carriage return or a
// line feed ends one.
std::vector<std::string> ShownLines(std::string text) {
    for (size_t at; (at = text.find('\x1b')) != std::string::npos;) {
        size_t end = at + 2;
        while (end < text.size() && !((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= 'a' && text[end] <= 'z')))
            ++end;
        text.erase(at, end + 1 - at);
    }
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST_F(CliJobsTest, SeveralPortsInParallelOneFailing) {
    auto good = AddCradle(kPortPath);
    auto bad = AddCradle(kSecondPortPath, WithFaults({"reply:handshake2=2"}));
    const auto image = RandomImage(2000);
    const auto r = Run({"flash", "--com", kPortName, "--com", kSecondPortName, "--target", "cradle",
                        dir.Write("i.bin", image)});
    EXPECT_EQ(r.status, vx::cli::kExitJobFailed);
    EXPECT_EQ(good->LastJob().image, AsSent(image));
    EXPECT_FALSE(bad->LastJob().complete);
    // Every text names its device; the table sums up.
    EXPECT_NE(r.out.find("ttyVX0: Update success.\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ttyVX1: Error4:handshake failed!\r\n"), std::string::npos) << r.out;
    std::istringstream table(r.out.substr(r.out.find("DEVICE")));
    std::string header, first, second;
    std::getline(table, header);
    std::getline(table, first);
    std::getline(table, second);
    EXPECT_EQ(first.rfind("ttyVX0  success", 0), 0u) << first;
    EXPECT_EQ(second.rfind("ttyVX1  failed", 0), 0u) << second;
    EXPECT_NE(second.find("the cradle refused the handshake"), std::string::npos) << second;
    EXPECT_EQ(r.err, "vxflash: ttyVX1: the job failed: the cradle refused the handshake\n");

    // Both succeed: 0. One cannot start: the others still run; not 0.
    const auto both = Run({"flash", "--com", kPortName, "--com", kPortName, dir.Write("j.bin", image)});
    EXPECT_EQ(both.status, vx::cli::kExitUsage);  // the same port twice
    platform.RemoveDevice(kSecondPortPath);
    AddCradle(kSecondPortPath);
    EXPECT_EQ(Run({"flash", "--com", kPortName, "--com", kSecondPortName, dir.Write("k.bin", image)}).status,
              vx::cli::kExitSuccess);
    const auto missing = Run({"flash", "--com", kPortName, "--com", "ttyNONE", dir.Write("l.bin", image)});
    EXPECT_EQ(missing.status, vx::cli::kExitJobFailed);
    EXPECT_NE(missing.err.find("vxflash: /dev/ttyNONE: no such device ('vxflash list' shows the serial ports)\n"),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.out.find("ttyNONE  not started"), std::string::npos) << missing.out;

    // Each column of the table begins where its heading does.
    std::istringstream rows(missing.out.substr(missing.out.find("DEVICE")));
    std::string heading;
    std::getline(rows, heading);
    const size_t result = heading.find("RESULT"), time = heading.find("TIME"), written = heading.find("WRITTEN"),
                 rate = heading.find("RATE");
    int n = 0;
    for (std::string row; std::getline(rows, row) && !row.empty(); ++n) {
        SCOPED_TRACE(row);
        ASSERT_GT(row.size(), rate);
        for (size_t column : {result, time, written, rate}) {
            EXPECT_EQ(row[column - 1], ' ');
            EXPECT_NE(row[column], ' ');
        }
        EXPECT_EQ(row.substr(time, written - time).find_first_not_of(" -.0123456789s"), std::string::npos);
    }
    EXPECT_EQ(n, 2);
    // What each wrote: the whole image, or nothing (not started).
    EXPECT_NE(missing.out.find("ttyVX0   success      "), std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find("  2.0 KiB  "), std::string::npos) << missing.out;
}

TEST_F(CliJobsTest, MissingPortIsStatusThreeWithOneLine) {
    const auto r = Run({"flash", "--com", "ttyNONE", dir.Write("i.bin", RandomImage(300))});
    EXPECT_EQ(r.status, vx::cli::kExitCannotStart);
    EXPECT_EQ(r.out, "Error: Can't open communication port !\r\n");
    EXPECT_EQ(r.err, "vxflash: /dev/ttyNONE: no such device ('vxflash list' shows the serial ports)\n");
}

TEST_F(CliJobsTest, JsonLinesParseAndEndWithTheResult) {
    AddCradle(kPortPath);
    const auto r = Run({"flash", "--json", "--com", kPortName, dir.Write("i.bin", RandomImage(3000))});
    EXPECT_EQ(r.status, vx::cli::kExitSuccess) << r.err;
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_NO_THROW(objects.push_back(nlohmann::json::parse(line))) << line;
    }
    ASSERT_GE(objects.size(), 3u);
    EXPECT_EQ(objects.front()["type"], "log");
    EXPECT_EQ(objects.front()["text"], "Cradle Loader Version: V1.02\r\n");
    int lastPercent = -1;
    for (const auto& o : objects) {
        if (o["type"] == "progress") lastPercent = o["percent"];
    }
    EXPECT_EQ(lastPercent, 100);
    const auto& result = objects.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["exit"], 0);
    EXPECT_EQ(result["device"], kPortName);

    AddCradle(kSecondPortPath, WithFaults({"silent:entry"}));
    const auto failed =
        Run({"flash", "--json", "--reply-timeout", "1", "--com", kSecondPortName, dir.Write("j.bin", RandomImage(10))});
    EXPECT_EQ(failed.status, vx::cli::kExitJobFailed);
    const auto last = nlohmann::json::parse(failed.out.substr(failed.out.rfind('{')));
    EXPECT_EQ(last["success"], false);
    EXPECT_EQ(last["exit"], 1);
    EXPECT_EQ(last["failure"], "the cradle did not answer the entry command");
    EXPECT_EQ(last["step"], "entry_unanswered");
    EXPECT_FALSE(result.contains("step"));
}

// The result names the step that failed twice: in words (as standard error
// shows them) and as a code for scripts; over both interfaces, for a job
// that could not start and for one that failed.
TEST_F(CliJobsTest, JsonResultCarriesTheFailedStepAsACode) {
    AddCradle(kPortPath, WithFaults({"reject:1x4"}));
    AddHidCradle("/dev/hidraw3", 65, {"reply:ready=8"});
    AddHidCradle("/dev/hidraw4", 34, {"wedge:data#9"});
    const std::string image = dir.Write("i.bin", RandomImage(1000));  // 4 blocks
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string step, failure;
    } cases[] = {
        {"COM: a block rejected",
         {"--com", kPortName},
         vx::cli::kExitJobFailed,
         "block_rejected",
         "the device rejected block 2 of 4 four times"},
        {"COM: no such port",
         {"--com", "ttyNONE"},
         vx::cli::kExitCannotStart,
         "port_not_opened",
         "/dev/ttyNONE: no such device"},
        {"USB: the image refused",
         {"--usb", "--device", "/dev/hidraw3"},
         vx::cli::kExitJobFailed,
         "image_refused",
         "the device refused the image (reply \"8\")"},
        {"USB: a data report hangs",
         {"--usb", "--device", "/dev/hidraw4", "--reply-timeout", "2"},
         vx::cli::kExitJobFailed,
         "data_not_sent",
         "block 2 of 4 could not be sent to the device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [r, result] = FlashJson(c.args, image);
        EXPECT_EQ(r.status, c.exit);
        EXPECT_EQ(result["exit"], c.exit);
        EXPECT_EQ(result["step"], c.step);
        EXPECT_EQ(result["failure"], c.failure);
        // Standard error keeps its words.
        EXPECT_EQ(r.err, "vxflash: " + std::string(c.exit == vx::cli::kExitJobFailed ? "the job failed: " : "") +
                             c.failure + "\n");
    }
}

// A job that succeeded says whether the device confirmed the whole image
// or only acknowledged every block; a failed one says neither.
TEST_F(CliJobsTest, JsonResultSaysWhetherTheImageWasVerified) {
    AddCradle(kPortPath);
    AddHidCradle("/dev/hidraw3", 65);
    AddHidCradle("/dev/hidraw4", 34);
    const std::string image = dir.Write("i.bin", RandomImage(1000));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool confirmed;
    } cases[] = {
        {"COM, handheld unit taking whole blocks", {"--com", kPortName}, true},
        {"COM, cradle", {"--com", kPortName, "--target", "cradle"}, false},
        {"USB, handheld unit, 65-byte reports", {"--usb", "--device", "/dev/hidraw3"}, true},
        {"USB, handheld unit, 34-byte reports", {"--usb", "--device", "/dev/hidraw4"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [r, result] = FlashJson(c.args, image);
        ASSERT_EQ(r.status, vx::cli::kExitSuccess) << r.err;
        EXPECT_EQ(result["confirmed"], c.confirmed);
    }
    EXPECT_FALSE(FlashJson({"--com", "ttyNONE"}, image).second.contains("confirmed"));
}

// Whatever stops the jobs, --json ends with one result per device.
TEST_F(CliJobsTest, JsonEndsWithOneResultPerDeviceWhateverHappens) {
    const auto image = RandomImage(700);
    auto program = [&](const char* name, uint32_t appendedLength, size_t appendedBytes) {
        auto bytes = RandomImage(3000, 5);
        bytes.insert(bytes.end(), appendedBytes, 0x5A);
        bytes.resize(bytes.size() + 256, 0);
        for (int b : {0x11, 0x22, 0x33, 0x44}) bytes.push_back(static_cast<uint8_t>(b));
        for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<uint8_t>(appendedLength >> shift));
        return dir.Write(name, bytes);
    };
    const std::string emptyAppended = program("empty-appended", 0, 0);
    const std::string badTrailer = program("bad-trailer", 100000, 10);
    struct Case {
        const char* name;
        std::string self;  // this program's file
        std::string image;
        std::string failure;
    } cases[] = {
        {"missing image", "", dir.Path("nope.bin"), dir.Path("nope.bin") + ": no such file"},
        {"empty image", "", dir.Write("empty.bin", {}), dir.Path("empty.bin") + ": the firmware image is empty"},
        {"empty appended image", emptyAppended, "", "no IMAGE given, and the image appended to this program is empty"},
        {"bad trailer", badTrailer, "", "no IMAGE given, and the image appended to this program cannot be used: "},
    };
    AddCradle(kPortPath);
    AddCradle(kSecondPortPath);
    auto results = [](const std::string& out) {
        std::vector<nlohmann::json> found;
        std::istringstream lines(out);
        bool onlyResultsNow = false;
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line);
            if (j["type"] == "result") {
                onlyResultsNow = true;
                found.push_back(j);
            } else {
                EXPECT_FALSE(onlyResultsNow) << "after the results: " << line;
            }
        }
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.SetSelfExecutablePath(c.self);
        std::vector<std::string> args{"flash", "--json", "--com", kPortName, "--com", kSecondPortName};
        if (!c.image.empty()) args.push_back(c.image);
        const auto r = Run(args);
        EXPECT_EQ(r.status, vx::cli::kExitCannotStart);
        const auto found = results(r.out);
        ASSERT_EQ(found.size(), 2u) << r.out;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(found[i]["device"], i == 0 ? kPortName : kSecondPortName);
            EXPECT_EQ(found[i]["exit"], vx::cli::kExitCannotStart);
            EXPECT_EQ(found[i]["success"], false);
            EXPECT_EQ(found[i]["failure"].get<std::string>().rfind(c.failure, 0), 0u) << found[i];
            EXPECT_EQ(found[i]["step"], "image_not_opened");
        }
        EXPECT_EQ(r.err, "vxflash: " + found[0]["failure"].get<std::string>() + "\n");
    }

    // Ctrl-C while both jobs wait for their cradles; a third could not start.
    platform.SetSelfExecutablePath("");
    platform.RemoveDevice(kPortPath);
    platform.RemoveDevice(kSecondPortPath);
    AddCradle(kPortPath, WithFaults({"silent:entry"}));
    AddCradle(kSecondPortPath, WithFaults({"silent:entry"}));
    const auto r = RunUntilCtrlC({"flash", "--json", "--reply-timeout", "3600", "--com", kPortName, "--com", "ttyNONE",
                                  "--com", kSecondPortName, dir.Write("i.bin", image)});
    EXPECT_EQ(r.status, vx::cli::kExitInterrupted);
    const auto found = results(r.out);
    ASSERT_EQ(found.size(), 3u) << r.out;
    std::map<std::string, int> exits;
    std::map<std::string, std::string> steps;
    for (const auto& j : found) {
        exits[j["device"]] = j["exit"];
        steps[j["device"]] = j["step"];
    }
    EXPECT_EQ(exits, (std::map<std::string, int>{{kPortName, vx::cli::kExitInterrupted},
                                                 {"ttyNONE", vx::cli::kExitCannotStart},
                                                 {kSecondPortName, vx::cli::kExitInterrupted}}));
    EXPECT_EQ(steps,
              (std::map<std::string, std::string>{
                  {kPortName, "interrupted"}, {"ttyNONE", "port_not_opened"}, {kSecondPortName, "interrupted"}}));
}

// Ctrl-C during several jobs, for people: the table still sums up, with
// "interrupted" for the jobs that were running.
TEST_F(CliJobsTest, CtrlCDuringSeveralJobsStillShowsTheTable) {
    AddCradle(kPortPath, WithFaults({"silent:entry"}));
    AddCradle(kSecondPortPath, WithFaults({"silent:entry"}));
    const auto r = RunUntilCtrlC({"flash", "--reply-timeout", "3600", "--com", kPortName, "--com", "ttyNONE", "--com",
                                  kSecondPortName, dir.Write("i.bin", RandomImage(700))});
    EXPECT_EQ(r.status, vx::cli::kExitInterrupted);
    const size_t table = r.out.find("\nDEVICE ");
    ASSERT_NE(table, std::string::npos) << r.out;
    std::istringstream rows(r.out.substr(table + 1));
    std::vector<std::string> lines;
    for (std::string line; std::getline(rows, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].rfind("DEVICE   RESULT       TIME", 0), 0u) << lines[0];
    // Each device in its place, with what it came to.
    EXPECT_EQ(lines[1].rfind("ttyVX0   interrupted  ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" s  0 B of 700 B"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("ttyNONE  not started  -  ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("ttyVX1   interrupted  ", 0), 0u) << lines[3];
    // Where each stopped, and why one never started, in the table too.
    EXPECT_NE(lines[1].find("  while connecting: nothing was written yet"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("  /dev/ttyNONE: no such device"), std::string::npos) << lines[2];
    // For each interrupted job: its phase, what it wrote, and about power.
    const std::string tail =
        "vxflash: ttyVX0: interrupted while connecting (0 B of 700 B written)\n"
        "vxflash: ttyVX0: nothing was written yet\n"
        "vxflash: ttyVX1: interrupted while connecting (0 B of 700 B written)\n"
        "vxflash: ttyVX1: nothing was written yet\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

// -v: every exchange on standard error, in order, with its time; with
// --json never on standard output; in the record with --log. The job's
// texts and its result stay as they are.
TEST_F(CliJobsTest, VerboseTracesEveryExchange) {
    auto cradle = AddCradle(kPortPath);
    const auto image = RandomImage(700);
    const std::string imagePath = dir.Write("i.bin", image);
    const auto plain = Run({"flash", "--com", kPortName, "--target", "cradle", imagePath});
    const auto r = Run({"flash", "-v", "--com", kPortName, "--target", "cradle", imagePath});
    ASSERT_EQ(r.status, vx::cli::kExitSuccess) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
    std::vector<std::string> trace;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("trace: ttyVX0: ", 0) == 0) trace.push_back(line);
    }
    ASSERT_GE(trace.size(), 6u) << r.err;
    // The entry command first, and its answer.
    EXPECT_NE(trace[0].find(" ms sent 1 B: 31 \"1\""), std::string::npos) << trace[0];
    EXPECT_NE(trace[1].find(" ms received 1 B: 32 \"2\""), std::string::npos) << trace[1];
    // The blocks: 258 bytes each, shortened.
    size_t frames = 0;
    long last = -1;
    for (const auto& line : trace) {
        frames += line.find(" sent 258 B: ") != std::string::npos && line.find("(+242)") != std::string::npos;
        EXPECT_LT(line.size(), 160u) << line;
        const long ms = std::stol(line.substr(std::string("trace: ttyVX0: ").size()));
        EXPECT_GE(ms, last) << line;  // in order
        last = ms;
    }
    EXPECT_EQ(frames, 3u) << r.err;
    // The handshake words are the host's secret: their length is shown, not
    // their bytes, on the terminal and in the record.
    size_t hidden = 0;
    for (const auto& line : trace) hidden += line.find(" sent 4 B: (a handshake word, not shown)") != std::string::npos;
    EXPECT_EQ(hidden, 3u) << r.err;
    std::vector<std::string> secrets;
    const auto words = vx::DefaultHandshakeWords();
    for (const auto& set : {words.set1, words.set2}) {
        for (uint32_t w : set) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%02x %02x %02x %02x", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF,
                          (w >> 24) & 0xFF);
            secrets.push_back(hex);
        }
    }
    for (const auto& secret : secrets) EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;

    // --json: standard output stays JSON only; the record has the trace.
    const std::string record = dir.Path("record.log");
    const auto json = Run({"flash", "--json", "--verbose", "--log", record, "--com", kPortName, "--target", "cradle",
                           imagePath});
    ASSERT_EQ(json.status, vx::cli::kExitSuccess) << json.err;
    std::istringstream out(json.out);
    for (std::string line; std::getline(out, line);) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        EXPECT_NE(nlohmann::json::parse(line)["type"], "trace");
    }
    EXPECT_NE(json.err.find("trace: ttyVX0: "), std::string::npos);
    std::ifstream in(record);
    size_t traced = 0;
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);
        if (j["type"] == "trace") {
            ++traced;
            EXPECT_TRUE(j.contains("time") && j.contains("ms") && j.contains("hex")) << line;
        }
    }
    EXPECT_GE(traced, trace.size() - 2);
    std::ifstream again(record);
    const std::string recorded((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    for (const auto& secret : secrets) EXPECT_EQ(recorded.find(secret), std::string::npos) << secret;
}

// The table fits the terminal: a long cause wraps at words under DETAIL,
// or below its row when DETAIL has too little room, or each job takes
// lines of its own; no word is split, no line is longer than the terminal.
TEST_F(CliJobsTest, SummaryTableFitsTheTerminal) {
    AddCradle(kPortPath);
    AddCradle(kSecondPortPath, WithFaults({"reply:size=N"}));
    const std::string image = dir.Write("i.bin", RandomImage(900));
    const std::string missing = "ttyNONE-with-a-long-name-that-is-not-there";
    for (int columns : {200, 100, 80, 60, 40, 12}) {
        SCOPED_TRACE(testing::Message() << columns << " columns");
        const auto r = RunOnTerminal({"flash", "--com", kPortName, "--com", kSecondPortName, "--com", missing,
                                      "--target", "cradle", image},
                                     false, columns);
        EXPECT_EQ(r.status, vx::cli::kExitJobFailed) << r.err;
        const size_t table = r.out.find("\n\n");
        ASSERT_NE(table, std::string::npos) << r.out;
        if (std::getenv("VX_SHOW_TABLES")) std::cout << r.out.substr(table) << "\n";
        std::string words;
        for (const auto& line : ShownLines(r.out.substr(table + 2))) {
            EXPECT_LT(vx::cli::TextColumns(line), static_cast<size_t>(columns)) << line;
            words += line + " ";
        }
        // The causes whole, word for word, at any width that has room for
        // the words.
        if (columns >= 40) {
            std::string joined;
            std::istringstream in(words);
            for (std::string word; in >> word;) joined += word + " ";
            EXPECT_NE(joined.find("the device refused the transfer size"), std::string::npos) << r.out;
            EXPECT_NE(joined.find("no such device"), std::string::npos) << r.out;
        }
        if (columns >= 200) {
            EXPECT_NE(r.out.find("DETAIL"), std::string::npos) << r.out;
        }
    }
}

TEST_F(CliJobsTest, QuietKeepsOnlyErrors) {
    AddCradle(kPortPath, WithFaults({"reply:size=N"}));
    const auto r = Run({"flash", "-q", "--com", kPortName, "--target", "cradle", dir.Write("i.bin", RandomImage(600))});
    EXPECT_EQ(r.status, vx::cli::kExitJobFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("transfer size"), std::string::npos) << r.err;
}

TEST_F(CliJobsTest, BundleRoundTripFlashesTheCarriedImage) {
    auto cradle = AddCradle(kPortPath);
    const std::string program = dir.Write("vxflash-copy", RandomImage(5000, 9));
    platform.SetSelfExecutablePath(program);
    const auto image = RandomImage(1500, 4);
    const std::string bundled = dir.Path("vxflash-app");
    const auto b = Run({"bundle", dir.Write("app.bin", image), "-o", bundled});
    ASSERT_EQ(b.status, vx::cli::kExitSuccess) << b.err;
    EXPECT_EQ(Run({"bundle", dir.Path("app.bin"), "-o", bundled}).status, vx::cli::kExitCannotStart);  // exists

    // The copy, run with no IMAGE, flashes what it carries.
    platform.SetSelfExecutablePath(bundled);
    const auto f = Run({"flash", "--com", kPortName});
    EXPECT_EQ(f.status, vx::cli::kExitSuccess) << f.err;
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
}

TEST_F(CliJobsTest, VersionListAndUsage) {
    const auto v = Run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("vxflash 1.", 0), 0u) << v.out;
    const auto l = Run({"list", "--json"});
    EXPECT_EQ(l.status, 0);
    EXPECT_TRUE(nlohmann::json::accept(l.out));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"flash", "--usb", "--com", "ttyVX0", "i.bin"}, "--usb and --com do not go together"},
        {{"flash", "--usb", "--baud", "9600", "i.bin"}, "--baud applies to --com only"},
        {{"flash", "--device", "/dev/hidraw0", "--com", "x", "i.bin"}, "--device needs --usb"},
        {{"flash", "i.bin"}, "name the cradle's port with --com PORT, or use --usb"},
        {{"flash", "--quiet", "--json", "--com", "x", "i.bin"}, "--quiet and --json do not go together"},
        {{"flash", "--usb", "--device", "", "i.bin"}, "--device: empty path"},
        {{"flash", "--com", "ttyVX0", "--com", "/dev/ttyVX0", "i.bin"}, "'ttyVX0' and '/dev/ttyVX0' are the same port"},
        {{"bundle", "i.bin", "-o", ""}, "bundle: --output: empty path"},
        {{"bundle", "", "-o", "out"}, "bundle: IMAGE: empty path"},
        {{"bundle", "i.bin", "-o", "out", "--program", ""}, "bundle: --program: empty path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, vx::cli::kExitUsage);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

#if !defined(_WIN32)
    // A link to a node is that node (Windows has no /dev/null to link to, and
    // Wine may not make links at all).
    const std::string link = dir.Path("port-link");
    std::filesystem::create_symlink("/dev/null", link);
    const auto r = Run({"flash", "--com", "/dev/null", "--com", link, dir.Write("i.bin", RandomImage(300))});
    EXPECT_EQ(r.status, vx::cli::kExitUsage);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "vxflash: '/dev/null' and '" + link + "' are the same port");
#endif
}

// On a terminal of any width the live lines fit it; after the jobs they are
// not drawn again under the table; without cursor control they are plain
// lines with no escape sequence; one device gets a closing line.
TEST_F(CliJobsTest, LiveLinesFitTheTerminalAndEndCleanly) {
    AddCradle(kPortPath);
    AddCradle(kSecondPortPath);
    const std::string image = dir.Write("i.bin", RandomImage(5000));
    auto progressLinesOf = [](const std::string& err, int columns) {
        int n = 0;
        for (const auto& line : ShownLines(err)) {
            if (line.rfind("ttyVX", 0) != 0) continue;
            ++n;
            EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
        }
        return n;
    };
    // One job at a time: two workers on one virtual clock could let one
    // job's waits run out the other's time while it is not scheduled.
    for (bool cursor : {true, false}) {
        for (int columns : {10, 40, 80, 200}) {
            SCOPED_TRACE(testing::Message() << (cursor ? "cursor, " : "plain, ") << columns << " columns");
            const auto r = RunOnTerminal({"flash", "--com", kPortName, "--target", "cradle", image}, cursor, columns);
            EXPECT_EQ(r.status, vx::cli::kExitSuccess) << r.err;
            if (!cursor) {
                EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
            }
            EXPECT_GE(progressLinesOf(r.err, columns), 1);
        }
    }
    // Two devices: after the jobs their lines are not drawn again under the
    // table.
    std::string both;
    const auto r = RunOnTerminal({"flash", "--com", kPortName, "--com", kSecondPortName, "--target", "cradle", image},
                                 true, 80, &both);
    EXPECT_EQ(r.status, vx::cli::kExitSuccess) << r.err;
    EXPECT_GE(progressLinesOf(r.err, 80), 2);
    const size_t table = both.find("DEVICE");
    ASSERT_NE(table, std::string::npos) << r.out;
    for (const auto& line : ShownLines(both.substr(table))) EXPECT_EQ(line.find("  done"), std::string::npos) << line;

    // A port that cannot be opened has no live line.
    const auto missing = RunOnTerminal({"flash", "--com", kPortName, "--com", "ttyNONE", image}, true, 80);
    EXPECT_EQ(missing.status, vx::cli::kExitJobFailed);
    for (const auto& line : ShownLines(missing.err)) EXPECT_NE(line.rfind("ttyNONE  ", 0), 0u) << line;
    EXPECT_EQ(RunOnTerminal({"flash", "--com", "ttyNONE", image}, true, 80).err,
              "vxflash: /dev/ttyNONE: no such device ('vxflash list' shows the serial ports)\n");

    // One device: a closing line with what was written, the time, the rate.
    const auto one = RunOnTerminal({"flash", "--com", kPortName, "--target", "cradle", image}, true, 80);
    EXPECT_EQ(one.status, vx::cli::kExitSuccess);
    EXPECT_NE(one.err.find("vxflash: 4.9 KiB written in "), std::string::npos) << one.err;
    // The job's texts stay as they are.
    EXPECT_EQ(one.out, "Cradle Loader Version: V1.02\r\nUpdating, don't remove power ...\r\nUpdate success.\r\n");
}

TEST_F(CliJobsTest, CtrlCLeavesNoProgressLine) {
    AddCradle(kPortPath, WithFaults({"silent:entry"}));
    std::atomic<bool> stop{false};
    std::thread presser([&] {
        platform.WaitForStalledReader();
        // Long enough for the live line to be drawn.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop = true;
    });
    platform.SetStalled(true);
    const auto r =
        RunOnTerminal({"flash", "--reply-timeout", "3600", "--com", kPortName, dir.Write("i.bin", RandomImage(700))},
                      true, 80, nullptr, [&] { return stop.load(); });
    presser.join();
    platform.SetStalled(false);
    EXPECT_EQ(r.status, vx::cli::kExitInterrupted);
    const auto lines = ShownLines(r.err);
    // Waiting for the first answer: the seconds waited of the bound.
    ASSERT_NE(std::find(lines.begin(), lines.end(), "ttyVX0  connecting 0 s of 3600"), lines.end()) << r.err;
    // The last thing before the message clears what was drawn.
    const std::string tail =
        "vxflash: interrupted while connecting (0 B of 700 B written)\nvxflash: nothing was written yet\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    EXPECT_EQ(r.err.substr(0, r.err.size() - tail.size()).rfind("\x1b[J") + 3, r.err.size() - tail.size()) << r.err;
}

// Advice where it helps; options and commands named when they are wrong.
TEST_F(CliJobsTest, AdviceAndUsageMessagesNameWhatIsWrong) {
    AddCradle(kPortPath, WithFaults({"silent:entry"}));
    const std::string image = dir.Write("i.bin", RandomImage(300));
    const auto silent = Run({"flash", "--reply-timeout", "1", "--com", kPortName, image});
    EXPECT_EQ(silent.status, vx::cli::kExitJobFailed);
    EXPECT_EQ(silent.err,
              "vxflash: warning: " + vx::cli::ReplyTimeoutWarning(1000, {{vx::LinkKind::Com, kPortName}}, kTargetHhu) +
                  "\n"
                  "vxflash: the job failed: the cradle did not answer the entry command\n"
              "vxflash: nothing answers on /dev/ttyVX0: check that the cradle has power, that its cable is plugged in "
              "at both ends, and that this is its port ('vxflash list' shows the serial ports)\n");
    // Scripts get the same as before.
    const auto json = Run({"flash", "--json", "--reply-timeout", "1", "--com", kPortName, image});
    EXPECT_EQ(json.err, "vxflash: the job failed: the cradle did not answer the entry command\n");

    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line of standard error, after "vxflash: "
    } cases[] = {
        {{"flsh", "--com", kPortName, image},
         "unknown command 'flsh' (did you mean 'flash'?); the commands are flash, station, list, demo, bundle, identify, completion"},
        {{"frobnicate"}, "unknown command 'frobnicate'; the commands are flash, station, list, demo, bundle, identify, completion"},
        {{}, "no command given; the commands are flash, station, list, demo, bundle, identify, completion"},
        {{"--com", kPortName},
         "unknown option '--com' before the command; the commands are flash, station, list, demo, bundle, identify, completion"},
        {{"flash", "--baud", "fast", "--com", kPortName, image},
         "--baud: 'fast' is not one of 9600, 19200, 38400, 57600, 115200, 230400, 460800"},
        {{"flash", "--baud=1", "--com", kPortName, image},
         "--baud: '1' is not one of 9600, 19200, 38400, 57600, 115200, 230400, 460800"},
        {{"flash", "--firmware", "App", "--com", kPortName, image}, "--firmware: 'App' is not one of app, loader"},
        {{"demo", "--target", "\x1b[2J"}, "--target: '\\x1b[2J' is not one of hhu, cradle"},
        {{"flash", "--com", kPortName, "--size", "100", image},
         "'--size' is an option of 'demo', not of 'flash' (see 'vxflash flash --help')"},
        {{"list", "--com", kPortName}, "'--com' is an option of 'flash', not of 'list' (see 'vxflash list --help')"},
        {{"flash", "--colour", "--com", kPortName, image},
         "unknown option '--colour' for 'flash' (see 'vxflash flash --help')"},
        {{"flash", "--com"}, "--com: needs a value"},
        {{"flash", "--com=", image}, "--com: no value after '='"},
        {{"flash", "--wait", "soon", "--com", kPortName, image}, "--wait: not a number of seconds: 'soon'"},
        {{"flash", "--wait", "0", "--com", kPortName, image}, "--wait: must be from 0.1 to 86400 seconds: '0'"},
        {{"flash", "--log", "", "--com", kPortName, image}, "--log: empty path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, vx::cli::kExitUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "vxflash: " + c.message);
    }
    // Negative numbers and values that look like options are values.
    EXPECT_EQ(Run({"flash", "--reply-timeout", "-1", "--com", kPortName, image}).err.substr(0, 60),
              std::string("vxflash: --reply-timeout: must be from 0.1 to 3600 seconds: '-1'\n").substr(0, 60));

    // flash --help tells the exit statuses.
    const auto help = Run({"flash", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status: 0 after \"Update success.\""), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("130 when interrupted"), std::string::npos) << help.out;
}

// The advice after a failed job follows its cause: power and cable only when
// nothing answered; a port that cannot run at the speed asks for a lower one.
TEST_F(CliJobsTest, AdviceFollowsTheCause) {
    struct Case {
        const char* name;
        std::vector<const char*> faults;
        int maxBaud;  // of the port; 0: any
        std::string baud;
        std::string err;
    } cases[] = {
        {"a stray byte before \"2\"",
         {"reply:entry=0x00+2"},
         0,
         "115200",
         "vxflash: the job failed: the entry command was answered with 0x00 where \"2\" was expected\n"
         "vxflash: something answers on /dev/ttyVX0, but not as expected: start the job again; if this comes back, "
         "check that this is the cradle's port ('vxflash list' shows the serial ports) and that no other program "
         "uses it\n"},
        {"the port refuses the speed",
         {},
         230400,
         "460800",
         "vxflash: the job failed: ttyVX0 cannot run at 460800 baud: choose a lower speed\n"
         "vxflash: try --baud 230400 or lower\n"},
        {"nothing answers a handshake word",
         {"silent:handshake2"},
         0,
         "115200",
         "vxflash: the job failed: nothing answered handshake word 2 of 3\n"},
        {"a wrong byte where \"7\" is expected",
         {"reply:size=N"},
         0,
         "115200",
         "vxflash: the job failed: the device refused the transfer size (0x4e where \"7\" was expected)\n"},
    };
    const std::string image = dir.Write("i.bin", RandomImage(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::virt::DeviceOptions port;
        port.maxBaud = c.maxBaud;
        platform.RemoveDevice(kPortPath);
        platform.AddDevice(kPortPath, std::make_shared<vx::sim::CradleModel>(WithFaults(c.faults)), port);
        const auto r = Run({"flash", "--baud", c.baud, "--com", kPortName, image});
        EXPECT_EQ(r.status, vx::cli::kExitJobFailed);
        EXPECT_EQ(r.err, c.err);
    }
}

// --wait: the job starts once the port's node or the cradle is there;
// bounded, and Ctrl-C ends it.
TEST_F(CliJobsTest, WaitForTheDeviceToAppear) {
    const auto image = RandomImage(600);
    const std::string imagePath = dir.Write("i.bin", image);
    // A serial port that appears after 3 s.
    auto cradle = std::make_shared<vx::sim::CradleModel>(vx::sim::SimOptions{});
    uint64_t start = platform.NowUs();
    platform.ScheduleAddDevice(start + 3000000, kPortPath, cradle, vx::virt::DeviceOptions{});
    auto r = Run({"flash", "--wait", "10", "--com", kPortName, "--target", "cradle", imagePath});
    EXPECT_EQ(r.status, vx::cli::kExitSuccess) << r.out << r.err;
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
    EXPECT_EQ(r.err,
              "vxflash: waiting up to 10 s for /dev/ttyVX0 to appear (Ctrl-C stops)\n"
              "vxflash: /dev/ttyVX0 is there\n");
    EXPECT_GE(platform.NowUs() - start, 3000000u);

    // Already there: no waiting, nothing said.
    start = platform.NowUs();
    r = Run({"flash", "--wait", "10", "--com", kPortName, "--target", "cradle", imagePath});
    EXPECT_EQ(r.status, vx::cli::kExitSuccess);
    EXPECT_EQ(r.err, "");

    // Never there: the wait ends at its bound, the job cannot start.
    start = platform.NowUs();
    r = Run({"flash", "--wait", "2.5", "--com", kSecondPortName, imagePath});
    EXPECT_EQ(r.status, vx::cli::kExitCannotStart);
    EXPECT_EQ(r.out, "Error: Can't open communication port !\r\n");
    EXPECT_EQ(r.err,
              "vxflash: waiting up to 2.5 s for /dev/ttyVX1 to appear (Ctrl-C stops)\n"
              "vxflash: /dev/ttyVX1 did not appear within 2.5 s\n"
              "vxflash: /dev/ttyVX1: no such device ('vxflash list' shows the serial ports)\n");
    const uint64_t waitedUs = platform.NowUs() - start;
    EXPECT_GE(waitedUs, 2500000u);
    EXPECT_LT(waitedUs, 2800000u);

    // Ctrl-C while waiting.
    int asked = 0;
    r = Run({"flash", "--json", "--wait", "3600", "--com", kSecondPortName, imagePath}, [&] { return ++asked > 5; });
    EXPECT_EQ(r.status, vx::cli::kExitInterrupted);
    const auto result = nlohmann::json::parse(r.out);
    EXPECT_EQ(result["exit"], vx::cli::kExitInterrupted);
    EXPECT_EQ(result["step"], "interrupted");
    EXPECT_NE(r.err.find("interrupted while waiting"), std::string::npos) << r.err;

    // A cradle on USB: its arrival from the device-change source ends the wait.
    platform.SetDeviceChangeSink([](const vx::DeviceChange& c) {
        GetDeviceManager().OnDeviceChange(c.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete,
                                          vx::kDeviceTypeInterface, c.path);
    });
    vx::sim::HidSimOptions hid;
    auto usbCradle = std::make_shared<vx::sim::HidCradleModel>(hid);
    start = platform.NowUs();
    // Named as the system names interfaces, the class between braces.
    platform.ScheduleAddDevice(start + 4050000,
                               "\\\\?\\hid#vid_8865&pid_8856#7&1a2b3c4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                               usbCradle, vx::sim::HidCradleDeviceOptions(hid, "/dev/hidraw5"));
    r = Run({"flash", "--usb", "--wait", "30", imagePath});
    EXPECT_EQ(r.status, vx::cli::kExitSuccess) << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "vxflash: waiting up to 30 s for a cradle on USB to appear (Ctrl-C stops)");
    EXPECT_NE(r.err.find("vxflash: a cradle on USB is there\n"), std::string::npos) << r.err;
    const uint64_t usbWaitUs = platform.NowUs() - start;
    EXPECT_GE(usbWaitUs, 4050000u);
    // Woken by the arrival, not by the next look a second later: as long as
    // the same job with the cradle there from the start, and 4.05 s more.
    start = platform.NowUs();
    r = Run({"flash", "--usb", "--wait", "30", imagePath});
    EXPECT_EQ(r.status, vx::cli::kExitSuccess) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const uint64_t jobUs = platform.NowUs() - start;
    EXPECT_LT(usbWaitUs, 4050000u + jobUs + 250000u);
    platform.SetDeviceChangeSink(nullptr);
}

#if !defined(_WIN32)
// --log: every JSON line with its time, appended to a file made 0600, never
// truncated; anything but a regular file is refused at once.
TEST_F(CliJobsTest, LogKeepsARecordOfEveryJob) {
    AddCradle(kPortPath);
    const std::string image = dir.Write("i.bin", RandomImage(1000));
    const std::string log = dir.Path("vxflash.log");
    const mode_t oldMask = umask(0);
    const auto first = Run({"flash", "--log", log, "--com", kPortName, "--target", "cradle", image});
    umask(oldMask);
    EXPECT_EQ(first.status, vx::cli::kExitSuccess) << first.err;
    EXPECT_EQ(first.out, "Cradle Loader Version: V1.02\r\nUpdating, don't remove power ...\r\nUpdate success.\r\n");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second run appends, and so does one that cannot start; --quiet
    // and --json do not change what is recorded.
    EXPECT_EQ(Run({"flash", "-q", "--log", log, "--com", kPortName, "--target", "cradle", image}).status, 0);
    const auto json = Run({"flash", "--json", "--log", log, "--com", kPortName, "--target", "cradle", image});
    EXPECT_EQ(Run({"flash", "--log", log, "--com", kPortName, dir.Path("none.bin")}).status, vx::cli::kExitCannotStart);
    std::ifstream in(log);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        ASSERT_NO_THROW(lines.push_back(nlohmann::json::parse(line))) << line;
    }
    int results = 0;
    for (const auto& j : lines) {
        const std::string time = j.value("time", "");
        ASSERT_EQ(time.size(), 24u) << j;  // 2026-12-16T15:36:41.123Z
        EXPECT_EQ(time[10], 'T');
        EXPECT_EQ(time[19], '.');
        EXPECT_EQ(time.back(), 'Z');
        results += j["type"] == "result";
    }
    EXPECT_EQ(results, 4);
    EXPECT_EQ(lines.back()["step"], "image_not_opened");
    // What --json prints is what the record holds, less the time.
    std::istringstream printed(json.out);
    size_t matched = 0;
    for (std::string line; std::getline(printed, line);) {
        auto j = nlohmann::json::parse(line);
        for (auto k : lines) {
            k.erase("time");
            if (k == j) {
                ++matched;
                break;
            }
        }
    }
    EXPECT_GT(matched, 3u);

    // Refused at once, never waited on: a FIFO nobody reads, a folder, a device.
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir.Path("folder"));
    struct Case {
        std::string path, cause;
    } cases[] = {
        {fifo, "not a regular file"},
        {dir.Path("folder"), "is a directory"},
        {"/dev/null", "not a regular file"},
        {dir.Path("no/such/folder.log"), std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = Run({"flash", "--log", c.path, "--com", kPortName, image});
        EXPECT_EQ(r.status, vx::cli::kExitCannotStart);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vxflash: --log: " + c.path + ": " + c.cause + "\n");
    }
    // Never the image (under another name), nor the program that carries it.
    const std::string hardLink = dir.Path("image-link");
    std::filesystem::create_hard_link(image, hardLink);
    const std::string program = dir.Write("vxflash-copy", RandomImage(500));
    platform.SetSelfExecutablePath(program);
    const auto before = std::filesystem::file_size(image);
    for (const auto& path : {image, hardLink, program}) {
        SCOPED_TRACE(path);
        const auto r = Run({"flash", "--log", path, "--com", kPortName, image});
        EXPECT_EQ(r.status, vx::cli::kExitUsage);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
                  "vxflash: --log: '" + path + "' is the firmware image or this program; name another file");
    }
    EXPECT_EQ(std::filesystem::file_size(image), before);
    EXPECT_EQ(std::filesystem::file_size(program), 500u);
    platform.SetSelfExecutablePath("");

    // A symbolic link is never followed, wherever it points: to the image,
    // to a record, or nowhere (whoever can make it would otherwise have
    // any file appended to, or made, as the user who flashes).
    const std::string toImage = dir.Path("to-image"), toLog = dir.Path("to-log"), dangling = dir.Path("dangling");
    std::filesystem::create_symlink(image, toImage);
    std::filesystem::create_symlink(log, toLog);
    std::filesystem::create_symlink(dir.Path("made-through-a-link"), dangling);
    const auto logBefore = std::filesystem::file_size(log);
    for (const auto& path : {toImage, toLog, dangling}) {
        SCOPED_TRACE(path);
        const auto r = Run({"flash", "--log", path, "--com", kPortName, "--target", "cradle", image});
        EXPECT_EQ(r.status, vx::cli::kExitUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vxflash: --log: '" + path +
                             "' is a symbolic link: name the file itself\nRun 'vxflash --help' for usage.\n");
    }
    EXPECT_EQ(std::filesystem::file_size(image), before);
    EXPECT_EQ(std::filesystem::file_size(log), logBefore);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("made-through-a-link")));
}

// With --json every run ends in a result on standard output, also when the
// command line, the settings file or the --log file will not do: one object,
// no device, the cause as standard error words it and a code.
TEST_F(CliJobsTest, JsonGetsAResultWhenNoJobCanBeSetUp) {
    AddCradle(kPortPath);
    const std::string image = dir.Write("i.bin", RandomImage(300));
    const std::string log = dir.Path("record.log");
    std::filesystem::create_directories(dir.Path("folder"));
    const std::string link = dir.Path("link.log");
    std::filesystem::create_symlink(log, link);
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string step;
        bool settingsFileBroken = false;
    } cases[] = {
        {{"flash", "--json", "--baud", "fast", "--com", kPortName, image}, vx::cli::kExitUsage, "usage"},
        {{"flash", "--json", "--colour", "--com", kPortName, image}, vx::cli::kExitUsage, "usage"},
        {{"demo", "--json", "--size", "0"}, vx::cli::kExitUsage, "usage"},  // refused by the parser
        {{"flash", "--json", "-q", "--com", kPortName, image}, vx::cli::kExitUsage, "usage"},
        {{"flash", "--json", "--com", "", image}, vx::cli::kExitUsage, "usage"},
        {{"flash", "--json", "--usb", "--com", kPortName, image}, vx::cli::kExitUsage, "usage"},
        {{"flash", "--json", "--log", link, "--com", kPortName, image}, vx::cli::kExitUsage, "usage"},
        {{"flash", "--json", "--com", kPortName, image}, vx::cli::kExitUsage, "settings_file", true},
        {{"flash", "--json", "--log", dir.Path("folder"), "--com", kPortName, image},
         vx::cli::kExitCannotStart,
         "log_not_opened"},
        // After the record is open: it has the result too.
        {{"flash", "--json", "--log", log, "--wait", "0", "--com", kPortName, image}, vx::cli::kExitUsage, "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::filesystem::remove_all(dir.Path("config"));
        if (c.settingsFileBroken) {
            std::filesystem::create_directories(dir.Path("config"));
            dir.Write("config/handshake-words", {'x', 'y'});
        }
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, c.exit);
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const auto result = nlohmann::json::parse(r.out);
        EXPECT_EQ(result["type"], "result");
        EXPECT_EQ(result["device"], "");
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["exit"], c.exit);
        EXPECT_EQ(result["step"], c.step);
        EXPECT_EQ("vxflash: " + result["failure"].get<std::string>(), r.err.substr(0, r.err.find('\n')));
        // Without --json standard output stays empty.
        std::vector<std::string> texts = c.args;
        texts.erase(std::find(texts.begin(), texts.end(), "--json"));
        if (std::find(texts.begin(), texts.end(), "-q") != texts.end()) continue;  // no longer wrong
        const auto plain = Run(texts);
        EXPECT_EQ(plain.status, c.exit);
        EXPECT_EQ(plain.out, "");
    }
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    ASSERT_FALSE(last.empty());
    const auto recorded = nlohmann::json::parse(last);
    EXPECT_EQ(recorded["step"], "usage");
    EXPECT_EQ(recorded["failure"], "--wait: must be from 0.1 to 86400 seconds: '0'");
}
#endif

}  // namespace
