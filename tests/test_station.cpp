// The station: slots that flash one unit after another as units arrive,
// with a record for each. On the virtual clock, against simulated cradles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "command_line.h"
#include "station.h"
#include "unit_record.h"
#include "usb_harness.h"

using namespace vxtest;

namespace {

std::string SlotPath(int i) {
    return "\\\\?\\hid#vid_8865&pid_8856#7&1a2b3c4&0&000" + std::to_string(i) +
           "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

// One unit the operator put in: its cradle and how it was made faulty.
struct PluggedUnit {
    int slot = 0;
    std::string fault;
    std::shared_ptr<vx::sim::HidCradleModel> model;
};

class StationTest : public testing::Test {
protected:
    void SetUp() override {
        // The station's loop and the jobs in parallel slots each wait on the
        // clock: time moves on once they all wait.
        platform.SetFairTime(true);
        platform.JoinTime();
        setenv("VXFLASH_CONFIG_DIR", dir.Path("config").c_str(), 1);
        platform.SetDeviceChangeSink([](const vx::DeviceChange& c) {
            GetDeviceManager().OnDeviceChange(c.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete,
                                              vx::kDeviceTypeInterface, c.path);
        });
    }
    void TearDown() override {
        platform.SetDeviceChangeSink(nullptr);
        platform.LeaveTime();
        unsetenv("VXFLASH_CONFIG_DIR");
    }

    std::shared_ptr<vx::sim::HidCradleModel> Plug(int slot, const std::string& fault, int target = kCradle) {
        vx::sim::HidSimOptions o = CradleFor(target, 65);
        o.recordReports = false;
        o.finalDelayMs = 50;
        if (!fault.empty()) o = HidWith({fault}, o);
        auto model = std::make_shared<vx::sim::HidCradleModel>(o);
        platform.AddDevice(SlotPath(slot), model,
                           vx::sim::HidCradleDeviceOptions(o, "/dev/hidraw" + std::to_string(10 + slot)));
        return model;
    }

    vx::cli::StationSettings Settings(int slots, const std::vector<uint8_t>& image) {
        vx::cli::StationSettings s;
        for (int i = 0; i < slots; ++i) s.slots.push_back({vx::LinkKind::Usb, SlotPath(i)});
        s.object = kCradle;
        s.kind = kApp;
        auto loaded = std::make_shared<vx::LoadedImage>();
        loaded->path = "app.bin";
        loaded->bytes = image;
        loaded->sha256 = vx::Sha256::Of(image.data(), image.size());
        s.image = loaded;
        s.imageName = "app.bin";
        s.replyTimeoutMs = 2000;
        s.version = "test";
        return s;
    }

    vx::virt::VirtualPlatform platform;
    TempDir dir;
};

// 4 slots, 1000 units put in and taken out at random, some of them faulty
// (silence, rejection, removal mid-job, a duplicated reply, a failure that
// a second attempt gets past), and one slot whose cable goes bad: the
// records, the tally and the cradles agree unit by unit.
TEST_F(StationTest, FourSlotsServeAThousandUnitsThatComeAndGoAtRandom) {
    constexpr int kSlots = 4, kUnits = 1000, kSickSlot = 3, kSickAfter = 40;
    const auto image = RandomImage(1500);
    const std::vector<std::string> faults = {"silent:begin", "reply:begin=8", "remove:data#3", "twice:data#2",
                                             "silent:begin#1"};
    std::mt19937 random(12345);
    std::mutex mutex;  // the operator's state, read by the station's outputs
    std::vector<PluggedUnit> units;
    std::vector<int> current(kSlots, -1);  // index in `units` of what is in each slot
    std::vector<int> perSlot(kSlots, 0);
    std::vector<bool> lastFailedForGood(kSlots, false);
    std::atomic<bool> finished{false};
    std::vector<vx::cli::UnitRecord> records;
    vx::cli::CsvReport report;
    std::string error;
    ASSERT_TRUE(report.Open(dir.Path("units.csv"), error)) << error;
    std::vector<std::string> said;

    vx::cli::StationOutput out;
    out.unitEnded = [&](const vx::cli::UnitRecord& r) {
        records.push_back(r);
        report.Append(r);
    };
    out.say = [&](const std::string& s) { said.push_back(s); };
    auto settings = Settings(kSlots, image);
    settings.retries = 1;
    settings.slotFailures = 3;
    settings.pollMs = 50;
    vx::cli::Station station(
        settings, platform, nullptr, [&] { return finished.load() ? 1 : 0; }, out);

    // The operator looks every 40 ms: takes out what the station is done
    // with (sometimes a little later), puts a new unit into an empty slot.
    std::function<void()> look = [&] {
        const auto views = station.Slots();
        bool allDone = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int s = 0; s < kSlots; ++s) {
                const auto phase = views[s].phase;
                if (current[s] >= 0) {
                    const bool gone = !platform.IsPresent(SlotPath(s));
                    if ((phase == vx::cli::SlotPhase::Remove && random() % 3 == 0) ||
                        (gone && phase == vx::cli::SlotPhase::Waiting) ||
                        (phase == vx::cli::SlotPhase::Off && s != kSickSlot)) {
                        platform.RemoveDevice(SlotPath(s));
                        current[s] = -1;
                    }
                }
                if (current[s] < 0 && static_cast<int>(units.size()) < kUnits && phase == vx::cli::SlotPhase::Waiting &&
                    random() % 4 == 0) {
                    std::string fault;
                    if (s == kSickSlot && perSlot[s] >= kSickAfter) {
                        fault = "silent:cradle-version";
                    } else if (random() % 10 == 0) {
                        fault = faults[random() % faults.size()];
                        // Two units failing for good one after the other on
                        // a healthy slot would look like a bad cable.
                        const bool forGood = fault != "twice:data#2" && fault != "silent:begin#1";
                        if (forGood && lastFailedForGood[s]) fault.clear();
                    }
                    lastFailedForGood[s] = !fault.empty() && fault != "twice:data#2" && fault != "silent:begin#1";
                    units.push_back({s, fault, Plug(s, fault)});
                    current[s] = static_cast<int>(units.size()) - 1;
                    ++perSlot[s];
                }
                allDone = allDone && (current[s] < 0 || phase == vx::cli::SlotPhase::Off);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (static_cast<int>(units.size()) >= kUnits && allDone) {
            finished = true;
            return;
        }
        platform.ScheduleCall(platform.NowUs() + 40000, look);
    };
    platform.ScheduleCall(platform.NowUs() + 40000, look);

    const int status = station.Run();
    EXPECT_EQ(status, vx::cli::kExitJobFailed);

    // Every unit with a job has one record, numbered in order; the sick
    // slot was switched off after 3 failures in a row and flashed nothing
    // after that.
    const auto tally = station.GetTally();
    ASSERT_EQ(static_cast<int>(records.size()), tally.started);
    EXPECT_EQ(tally.passed + tally.failed, tally.started);
    EXPECT_EQ(tally.running, 0);
    std::vector<int> numbers;
    for (const auto& r : records) numbers.push_back(r.unit);
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i) + 1);
    EXPECT_EQ(station.Slots()[kSickSlot].phase, vx::cli::SlotPhase::Off);
    EXPECT_NE(std::find(said.begin(), said.end(),
                        "3 failures in a row on " + SlotPath(kSickSlot) +
                            ": check its cable and power; the other "
                            "slots go on"),
              said.end());
    for (int s = 0; s < kSlots; ++s) {
        if (s != kSickSlot) {
            EXPECT_NE(station.Slots()[s].phase, vx::cli::SlotPhase::Off) << s;
        }
    }

    // Unit by unit, slot by slot in order: a record for every cradle that was
    // opened, none for one that was not, pass exactly when the cradle holds
    // the image, every cradle flashed as one unit only.
    std::map<int, std::vector<const vx::cli::UnitRecord*>> bySlot;
    for (const auto& r : records) {
        for (int s = 0; s < kSlots; ++s) {
            if (r.slot == SlotPath(s)) bySlot[s].push_back(&r);
        }
    }
    std::map<int, size_t> next;
    int passed = 0;
    for (const auto& u : units) {
        ASSERT_TRUE(u.model);
        if (u.model->Opens() == 0) continue;  // never flashed (the switched-off slot)
        ASSERT_LT(next[u.slot], bySlot[u.slot].size()) << "a flashed unit without a record";
        const auto& r = *bySlot[u.slot][next[u.slot]++];
        const auto jobs = u.model->Jobs();
        const bool holdsImage = !jobs.empty() && jobs.back().complete && jobs.back().image == ZeroPadded(image);
        EXPECT_EQ(r.passed, holdsImage) << "unit " << r.unit << " fault " << u.fault;
        EXPECT_GE(r.attempts, 1);
        EXPECT_LE(r.attempts, 2);
        if (u.fault.empty()) {
            std::string seen;
            for (const auto& j : jobs) seen += "[" + j.commands + " r" + std::to_string(j.restarts) + "]";
            EXPECT_TRUE(r.passed) << "unit " << r.unit << " " << r.slot << " " << r.step << " " << r.cause << " att "
                                  << r.attempts << " opens " << u.model->Opens() << " jobs " << seen;
        }
        if (u.fault == "silent:begin#1") {
            EXPECT_TRUE(r.passed) << "unit " << r.unit << " " << r.step << " " << r.cause << " att " << r.attempts;
            EXPECT_EQ(r.attempts, 2);
        }
        if (u.fault == "remove:data#3") {
            EXPECT_FALSE(r.passed);
            EXPECT_EQ(r.attempts, 1);  // gone: not tried again
        }
        if (!r.passed) {
            EXPECT_FALSE(r.step.empty());
        }
        EXPECT_EQ(r.size, image.size());
        passed += r.passed;
    }
    for (int s = 0; s < kSlots; ++s) EXPECT_EQ(next[s], bySlot[s].size()) << "a record without a flashed unit";
    EXPECT_EQ(passed, tally.passed);
    EXPECT_GE(static_cast<int>(units.size()), kUnits);

    // The report: the header and one row per unit.
    std::ifstream csv(dir.Path("units.csv"), std::ios::binary);
    std::string line;
    int rows = -1;
    while (std::getline(csv, line)) ++rows;
    EXPECT_EQ(rows, tally.started);
}

// --count: no more units start than can still pass; the station stops when
// they have.
TEST_F(StationTest, CountStopsTheStationAndNoCradleLeftInPlaceIsFlashedTwice) {
    const auto image = RandomImage(700);
    std::vector<std::shared_ptr<vx::sim::HidCradleModel>> models;
    for (int i = 0; i < 2; ++i) models.push_back(Plug(i, ""));
    std::vector<vx::cli::UnitRecord> records;
    std::atomic<size_t> ended{0};
    vx::cli::StationOutput out;
    out.unitEnded = [&](const vx::cli::UnitRecord& r) {
        records.push_back(r);
        ++ended;
    };
    auto settings = Settings(2, image);
    settings.count = 3;
    // The cradles stay in place: only one new unit comes, into slot 1,
    // once the first two are done.
    bool swapped = false;
    std::function<void()> look = [&] {
        if (!swapped && ended.load() == 2) {
            swapped = true;
            platform.RemoveDevice(SlotPath(1));
            models.push_back(Plug(1, ""));
        }
        platform.ScheduleCall(platform.NowUs() + 100000, look);
    };
    platform.ScheduleCall(platform.NowUs() + 100000, look);
    vx::cli::Station station(
        settings, platform, nullptr, [&] { return ended.load() >= 3 || platform.NowUs() > 3600000000u ? 1 : 0; }, out);
    EXPECT_EQ(station.Run(), vx::cli::kExitSuccess);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(models[0]->Jobs().size(), 1u);  // left in place: flashed once
    EXPECT_EQ(models[2]->LastJob().image, ZeroPadded(image));
    EXPECT_EQ(station.GetTally().passed, 3);
}

// Ctrl-C during a write: the first lets the running write finish and starts
// nothing new; a second stops it (130).
TEST_F(StationTest, FirstInterruptLetsTheWriteFinishASecondStopsIt) {
    const struct {
        int requests;
        int status;
        bool holdsImage;
    } cases[] = {{1, vx::cli::kExitSuccess, true}, {2, vx::cli::kExitInterrupted, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requests);
        const auto image = RandomImage(64 * 1024);
        auto model = Plug(0, "");
        std::vector<vx::cli::UnitRecord> records;
        std::vector<std::string> said;
        vx::cli::StationOutput out;
        out.unitEnded = [&](const vx::cli::UnitRecord& r) { records.push_back(r); };
        out.say = [&](const std::string& text) { said.push_back(text); };
        int requests = 0;
        // The operator presses Ctrl-C once the write is under way, and again
        // (when the case asks for two) at the station's next look.
        auto interrupts = [&] {
            if (requests == 0 && model->LastJob().imageSize > 0) {
                requests = 1;
            } else if (requests > 0 && requests < c.requests) {
                ++requests;
            }
            // Never for ever, whatever happens.
            if (platform.NowUs() > 3600000000u) requests = 2;
            return requests;
        };
        vx::cli::Station station(Settings(1, image), platform, nullptr, interrupts, out);
        EXPECT_EQ(station.Run(), c.status);
        EXPECT_NE(std::find(said.begin(), said.end(),
                            "stopping: no new unit starts; the running writes finish (Ctrl-C again interrupts them)"),
                  said.end());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].passed, c.holdsImage);
        if (!c.holdsImage) {
            EXPECT_EQ(records[0].step, "interrupted");
        }
        EXPECT_EQ(model->LastJob().complete && model->LastJob().image == ZeroPadded(image), c.holdsImage);
        EXPECT_EQ(model->Jobs().size(), 1u);  // never started again
        platform.RemoveDevice(SlotPath(0));
    }
}

// Jobs started by Enter: only the slots the operator was asked to fill
// start; a slot not asked (here: more slots than units still to pass) keeps
// the unit it holds untouched.
TEST_F(StationTest, EnterStartsOnlyTheSlotsAskedFor) {
    const auto image = RandomImage(700);
    std::vector<std::shared_ptr<vx::sim::HidCradleModel>> models;
    for (int i = 0; i < 3; ++i) models.push_back(Plug(i, "", kHhu));
    std::vector<std::string> said;
    vx::cli::StationOutput out;
    out.say = [&](const std::string& text) { said.push_back(text); };
    vx::cli::EnterCounter enter;
    auto settings = Settings(3, image);
    settings.object = kHhu;
    settings.count = 2;
    int looks = 0;
    // Enter, pressed again and again.
    auto interrupts = [&] {
        enter.Press();
        return ++looks > 100000 ? 2 : 0;
    };
    vx::cli::Station station(settings, platform, &enter, interrupts, out);
    EXPECT_EQ(station.Run(), vx::cli::kExitSuccess);
    EXPECT_EQ(said, (std::vector<std::string>{"Put unit 1 of 2 in its cradle on " + SlotPath(0) + " and press Enter",
                                              "Put unit 2 of 2 in its cradle on " + SlotPath(1) + " and press Enter"}));
    EXPECT_EQ(models[0]->Jobs().size(), 1u);
    EXPECT_EQ(models[1]->Jobs().size(), 1u);
    EXPECT_EQ(models[2]->Opens(), 0);  // never asked for, never opened
}

// A slot asked for the next unit after a failure is the one Enter starts,
// not the first idle slot, which still holds the unit it has just passed.
TEST_F(StationTest, EnterNeverStartsASlotThatStillHoldsItsPassedUnit) {
    const auto image = RandomImage(64 * 1024);
    auto good = Plug(0, "", kHhu);
    auto bad = Plug(1, "reply:begin=8", kHhu);
    vx::cli::StationOutput out;
    vx::cli::EnterCounter enter;
    auto settings = Settings(2, image);
    settings.object = kHhu;
    settings.count = 2;
    settings.retries = 0;
    settings.maxFailures = 2;
    vx::cli::Station* station = nullptr;
    bool first = true;
    // The operator presses Enter at the start, then whenever no slot is
    // flashing.
    auto interrupts = [&] {
        bool flashing = false;
        if (station) {
            for (const auto& v : station->Slots()) flashing = flashing || v.phase == vx::cli::SlotPhase::Flashing;
        }
        if (first || !flashing) enter.Press();
        first = false;
        return platform.NowUs() > 3600000000u ? 2 : 0;
    };
    vx::cli::Station s(settings, platform, &enter, interrupts, out);
    station = &s;
    EXPECT_EQ(s.Run(), vx::cli::kExitJobFailed);
    EXPECT_EQ(good->Jobs().size(), 1u);  // flashed once
    EXPECT_EQ(bad->Jobs().size(), 2u);   // asked for, and tried again
    EXPECT_EQ(s.GetTally().passed, 1);
    EXPECT_EQ(s.GetTally().failed, 2);
}

struct CliResult {
    int status = -1;
    std::string out, err;
};

CliResult RunCli(vx::virt::VirtualPlatform& platform, std::vector<std::string> args) {
    CliResult r;
    vx::cli::Io io;
    io.out = [&](const std::string& t) { r.out += t; };
    io.err = [&](const std::string& t) { r.err += t; };
    args.insert(args.begin(), {"vxflash", "station"});
    r.status = vx::cli::Run(args, platform, io);
    return r;
}

// Bad input gets its message and its status, and nothing is sent.
TEST_F(StationTest, BadInputIsRefusedBeforeAnythingIsSent) {
    const std::string image = dir.Write("app.bin", RandomImage(600));
    const std::string folder = dir.Path("folder");
    std::filesystem::create_directory(folder);
    auto model = Plug(0, "");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"--usb", "--count", "0", image}, 2, "--count: must be a whole number from 1 to 1000000: '0'"},
        {{"--usb", "--retries", "x", image}, 2, "--retries: must be a whole number from 0 to 10: 'x'"},
        {{"--com", "ttyVX0", "--com", "/dev/ttyVX0", image}, 2, "'ttyVX0' and '/dev/ttyVX0' are the same"},
        {{"--com", "ttyVX0", "--com", "ttyVX0", image}, 2, "the same slot twice: 'ttyVX0'"},
        {{"--usb", "--com", "ttyVX0", image}, 2, "--usb and --com do not go together"},
        {{"--com", "ttyVX0", folder}, 3, folder + ": "},
        {{"--usb", "--report", image, image}, 2, "--report: '" + image + "' is the image"},
        {{"--usb", "--report", folder, image}, 3, "--report: " + folder + ": is a directory"},
    };
#if !defined(_WIN32)
    const std::string fifo = dir.Path("fifo");
    ::mkfifo(fifo.c_str(), 0600);
    cases.push_back({{"--usb", "--report", fifo, image}, 3, "--report: " + fifo + ": not a regular file"});
    // A link in the report's place is not followed (whoever made it would
    // have the rows written where it points).
    const std::string link = dir.Path("link.csv");
    ASSERT_EQ(::symlink(dir.Path("elsewhere.csv").c_str(), link.c_str()), 0);
    cases.push_back({{"--usb", "--report", link, image}, 3, "--report: " + link + ": is a symbolic link"});
#endif
    for (const auto& c : cases) {
        const auto r = RunCli(platform, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(model->Opens(), 0);
#if !defined(_WIN32)
    EXPECT_FALSE(std::filesystem::exists(dir.Path("elsewhere.csv")));
#endif
}

// The command: the image's size and SHA-256 first, a JSON line per unit, the
// CSV report, the summary.
TEST_F(StationTest, CommandFlashesAndRecordsEachUnit) {
    const auto bytes = RandomImage(900);
    const std::string image = dir.Write("app.bin", bytes);
    auto good = Plug(0, "");
    auto bad = Plug(1, "reply:begin=8");
    const auto r =
        RunCli(platform, {"--usb", "--device", SlotPath(0), "--device", SlotPath(1), "--target", "cradle", "--json",
                          "--count", "2", "--max-failures", "1", "--report", dir.Path("units.csv"), image});
    EXPECT_EQ(r.status, vx::cli::kExitJobFailed) << r.err << r.out;
    EXPECT_EQ(good->LastJob().image, ZeroPadded(bytes));
    std::istringstream lines(r.out);
    std::string line;
    std::map<std::string, nlohmann::json> bySlot;
    while (std::getline(lines, line)) {
        const auto j = nlohmann::json::parse(line);
        if (j.value("type", "") == "unit") bySlot[j["slot"]] = j;
    }
    ASSERT_EQ(bySlot.size(), 2u) << r.out;
    EXPECT_EQ(bySlot[SlotPath(0)]["result"], "pass");
    EXPECT_EQ(bySlot[SlotPath(0)]["sha256"], vx::Sha256::Hex(vx::Sha256::Of(bytes.data(), bytes.size())));
    EXPECT_EQ(bySlot[SlotPath(1)]["result"], "fail");
    EXPECT_EQ(bySlot[SlotPath(1)]["attempts"], 2);
    std::ifstream csv(dir.Path("units.csv"), std::ios::binary);
    std::string header;
    std::getline(csv, header);
    EXPECT_EQ(header + "\n", vx::cli::CsvHeader());
}

TEST(UnitRecord, CsvFieldsAreQuotedAsRfc4180Wants) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {" lead", "\" lead\""},
        {"line\r\nbreak", "line\\x0D\\x0Abreak"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vx::cli::CsvField(c.in), c.out) << c.in;
    vx::cli::UnitRecord r;
    r.unit = 7;
    r.slot = "ttyUSB0";
    r.versions = {"Cradle Loader Version: V1,02"};
    r.passed = true;
    r.confirmed = false;
    r.attempts = 1;
    const std::string row = vx::cli::CsvRow(r);
    EXPECT_EQ(row.substr(row.size() - 2), "\r\n");
    EXPECT_NE(row.find(",\"Cradle Loader Version: V1,02\",pass,acknowledged,"), std::string::npos) << row;
    const auto json = nlohmann::json::parse(vx::cli::JsonUnit(r));
    EXPECT_EQ(json["type"], "unit");
    EXPECT_EQ(json["result"], "pass");
    EXPECT_EQ(json["confirmed"], false);
}

}  // namespace
