// The step at which a job failed: its table of codes and words, what the
// start records on both interfaces, and the steps whose words carry numbers.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "usb_harness.h"

using namespace vxtest;
using vx::JobStep;

namespace {

TEST(JobSteps, EveryStepHasItsOwnIdentifierAndWords) {
    EXPECT_STREQ(vx::JobStepId(JobStep::None), "");
    EXPECT_EQ(vx::JobStepText({}), "");
    std::set<std::string> ids;
    for (int i = static_cast<int>(JobStep::None) + 1; i <= static_cast<int>(JobStep::Interrupted); ++i) {
        const auto step = static_cast<JobStep>(i);
        const std::string id = vx::JobStepId(step);
        SCOPED_TRACE(id);
        ASSERT_FALSE(id.empty()) << i;
        for (char ch : id) EXPECT_TRUE(std::islower(static_cast<unsigned char>(ch)) || ch == '_' || std::isdigit(ch));
        EXPECT_TRUE(ids.insert(id).second) << "said twice";
        const std::string text = vx::JobStepText({step, {1, 2}});
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('%'), std::string::npos);  // every placeholder filled
    }
    // A code beyond the table has neither.
    EXPECT_STREQ(vx::JobStepId(static_cast<JobStep>(999)), "");

    EXPECT_EQ(vx::JobStepText({JobStep::BlockRejected, {2, 2}}), "the device rejected block 2 of 2 four times");
    EXPECT_EQ(vx::JobStepText({JobStep::UnitReportNotUnderstood, {0x0a}}),
              "the handheld unit's version report is not understood (byte 0x0a where its padding or \"U\" was "
              "expected)");
    EXPECT_STREQ(vx::JobStepId(JobStep::ReplyTimeout), "reply_timeout");
}

// The words that name a wait, a report size or the verdict byte take them
// from the device family's values, and read as they always did.
TEST(JobSteps, WordsWithTheFamilysValuesReadAsBefore) {
    struct Case {
        vx::FailedStep failed;
        const char* text;
    };
    const Case cases[] = {
        {{JobStep::SizeUnanswered}, "nothing answered the transfer size within 5 s"},
        {{JobStep::VerifyWrongReply, {0x41}},
         "the handheld unit did not confirm the written image (0x41 where 0x87 was expected)"},
        {{JobStep::ProbeNotSent}, "the device did not answer the probe command and took no 34-byte report"},
        {{JobStep::CradleNotBack}, "the cradle did not come back within 5 s of its restart"},
        {{JobStep::ImageNotConfirmed}, "the handheld unit did not confirm the written image within 45 s"},
        {{JobStep::CommandOneAskedAgain},
         "the device asked again for the command \"1\" after it was sent, and did not go on (with 65-byte reports no "
         "command goes out twice)"},
        {{JobStep::BeginAskedAgain},
         "the device asked again for the begin command after it was sent, and did not go on (with 65-byte reports no "
         "command goes out twice)"},
        {{JobStep::LengthAskedAgain},
         "the device asked again for the length after it was sent, and did not go on (with 65-byte reports no "
         "command goes out twice)"},
        // A name between braces that is no value of the family stays as it is.
        {{JobStep::LineSpeedRefused, {9600}, "{verdict_s}"},
         "{verdict_s} cannot run at 9600 baud: choose a lower speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx::JobStepId(c.failed.step));
        EXPECT_EQ(vx::JobStepText(c.failed), c.text);
    }
}

// Both start operations take the same road: a start that fails records its
// own step, and a job under way has none, whatever the job before it left.
TEST(JobSteps, BothStartsRecordTheirStepAndForgetTheLastJobs) {
    struct Interface {
        const char* name;
        bool usb;
    };
    for (const Interface& iface : {Interface{"COM", false}, Interface{"USB", true}}) {
        SCOPED_TRACE(iface.name);
        // A cradle on each interface that refuses the job command ("reply 8"
        // over USB, a wrong echo over COM).
        ComBench com(WithFaults({"reply:job-echo=X"}));
        UsbBench usb(HidWith({"reply:ready=8"}));
        vx::virt::VirtualPlatform& platform = iface.usb ? usb.platform : com.platform;
        CVX7K30UpgradeUtil& up = iface.usb ? *usb.upgrader : *com.upgrader;
        TempDir& dir = iface.usb ? usb.dir : com.dir;
        const std::string image = dir.Write("i.bin", RandomImage(600));
        auto start = [&](const std::string& path, const std::string& device, Recorder& rec) {
            return iface.usb ? up.StartUsbUpgrade(path, kApp, kHhu, &rec, device)
                             : up.StartComUpgrade(path, kApp, kHhu, device.empty() ? kPortName : device, 115200, &rec);
        };
        const JobStep refused = iface.usb ? JobStep::ImageRefused : JobStep::JobCommandWrongReply;

        ASSERT_EQ(iface.usb ? usb.Run(image, kApp, kHhu) : com.Run(image, kApp, kHhu), 0);
        EXPECT_EQ(up.GetFailureCode(), refused);

        struct Case {
            const char* name;
            std::string path, device;
            bool threadFails;
            JobStep step;
        } cases[] = {
            {"image cannot be opened", dir.Path("missing.bin"), "", false, JobStep::ImageNotOpened},
            {"device cannot be opened", image, "/dev/nothing-here", false, JobStep::PortNotOpened},
            {"no worker", image, "", true, JobStep::WorkerNotStarted},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            platform.SetThreadStartFails(c.threadFails);
            Recorder rec;
            EXPECT_EQ(start(c.path, c.device, rec), 0);
            platform.SetThreadStartFails(false);
            EXPECT_EQ(rec.Messages().size(), 1u);
            EXPECT_EQ(up.GetFailureCode(), c.step);
            EXPECT_EQ(up.GetFailureStep(), vx::JobStepText({c.step}));
            ASSERT_EQ(iface.usb ? usb.Run(image, kApp, kHhu) : com.Run(image, kApp, kHhu), 0);
            EXPECT_EQ(up.GetFailureCode(), refused);
        }

        // A job under way: no step yet.
        platform.ScheduleCall(platform.NowUs() + 500, [&platform] { platform.SetStalled(true); });
        Recorder rec;
        ASSERT_EQ(start(image, "", rec), 1);
        platform.WaitForStalledReader();
        EXPECT_EQ(up.GetFailureCode(), JobStep::None);
        EXPECT_EQ(up.GetFailureStep(), "");
        platform.SetStalled(false);
        ASSERT_TRUE(rec.WaitComplete());
        iface.usb ? usb.WaitIdle() : com.WaitIdle();
        EXPECT_EQ(up.GetFailureCode(), refused);
    }
}

// A cradle that answers the probe, and every return to the bus, with its
// version and then restarts: it never gets on with the job.
class RestartingCradle : public vx::virt::IDeviceModel {
public:
    void OnHostOpen(vx::virt::DeviceLink& link) override {
        if (m_opens++ > 0) VersionAndRestart(link);  // not when the job opens it
    }
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink& link) override { VersionAndRestart(link); }

private:
    static void VersionAndRestart(vx::virt::DeviceLink& link) {
        const uint8_t version[33] = {0x00, '0', 1, 'V'};
        link.SendReport(version, sizeof version, 1000);
        link.Leave(100000);
        link.Return(150000, {});
    }
    int m_opens = 0;
};

// Steps whose words carry numbers (which block, how often) over USB; those
// over a serial line are in the COM tests.
TEST(JobSteps, UsbStepsCarryTheirNumbers) {
    struct Case {
        const char* name;
        int kind, object, size;
        std::vector<std::string> faults;
        std::string step;
    } cases[] = {
        {"a short data report of block 2 hangs",
         kApp,
         kHhu,
         34,
         {"wedge:data#9"},
         "block 2 of 4 could not be sent to the device"},
        {"the quarters after block 2 hang",
         kLoader,
         kCradle,
         65,
         {"wedge:data#2"},
         "block 3 of 4 could not be sent to the device"},
        {"the final report says no",
         kApp,
         kHhu,
         65,
         {"reply:final=0x35"},
         "the handheld unit did not confirm the written image within 45 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::sim::HidSimOptions o;
        o.oneStarts = c.object == kHhu ? vx::sim::HidJob::Hhu : vx::sim::HidJob::Cradle;
        o.reportSize = c.size;
        UsbBench bench(HidWith(c.faults, o));
        bench.upgrader->SetReplyTimeoutMs(2000);  // a hung write waits as long
        ASSERT_EQ(bench.Run(RandomImage(1000), c.kind, c.object), 0);
        EXPECT_EQ(bench.upgrader->GetFailureStep(), c.step);
    }

    SCOPED_TRACE("a cradle that restarts again and again");
    vx::virt::VirtualPlatform platform;
    platform.AddDevice(kCradlePath, std::make_shared<RestartingCradle>(),
                       vx::virt::HidOptions(0x8865, 0x8856, 0x0200));
    platform.SetDeviceChangeSink([](const vx::DeviceChange& change) {
        GetDeviceManager().OnDeviceChange(change.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete,
                                          vx::kDeviceTypeInterface, change.path);
    });
    {
        TempDir dir;
        Recorder rec;
        CVX7K30UpgradeUtil up(&platform);
        ASSERT_EQ(up.StartUsbUpgrade(dir.Write("a.bin", RandomImage(600)), kApp, kCradle, &rec, ""), 1);
        ASSERT_TRUE(rec.WaitComplete());
        while (up.IsBusy()) std::this_thread::yield();
        EXPECT_EQ(rec.Results(), std::vector<int>{0});
        EXPECT_EQ(rec.Messages().size(), 5u + 2u);  // five versions, the time-out, the end
        EXPECT_EQ(up.GetFailureCode(), JobStep::CradleRestartedAgain);
        EXPECT_EQ(up.GetFailureStep(), "the cradle restarted 5 times without going on");
    }
    platform.SetDeviceChangeSink(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- a job as a value

// The request a job runs is kept with the settings it ran with, and the same
// request runs again, over both links.
TEST(JobRequests, TheSameRequestRunsAgainOnBothLinks) {
    for (const vx::LinkKind link : {vx::LinkKind::Com, vx::LinkKind::Usb}) {
        const bool usb = link == vx::LinkKind::Usb;
        SCOPED_TRACE(vx::LinkOf(link).name);
        ComBench com;
        UsbBench usbBench(CradleFor(kHhu, 65));
        CVX7K30UpgradeUtil& up = usb ? *usbBench.upgrader : *com.upgrader;
        vx::JobRequest request;
        request.target = kHhu;
        request.kind = kApp;
        request.link = link;
        request.imagePath = (usb ? usbBench.dir : com.dir).Write("i.bin", RandomImage(600));
        request.device = usb ? "" : kPortName;
        up.SetReplyTimeoutMs(7000);
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            Recorder rec;
            ASSERT_EQ(up.StartJob(request, &rec), 1);
            ASSERT_TRUE(rec.WaitComplete());
            if (usb) {
                usbBench.WaitIdle();
            } else {
                com.WaitIdle();
            }
            EXPECT_EQ(rec.Results(), std::vector<int>{1}) << up.GetFailureStep();
        }
        // The request as it ran: its own fields, the settings it left open.
        const vx::JobRequest& ran = up.GetJobRequest();
        EXPECT_EQ(ran.imagePath, request.imagePath);
        EXPECT_EQ(ran.link, link);
        EXPECT_EQ(ran.replyTimeoutMs, 7000u);
        EXPECT_EQ(ran.usbReplyTimeoutMs, 7000u);
        ASSERT_TRUE(ran.words.has_value());
        EXPECT_EQ(*ran.words, vx::DefaultHandshakeWords());
    }
}

// Words the request names are used instead of the upgrader's setting.
TEST(JobRequests, TheRequestsWordsComeBeforeTheSetting) {
    vx::sim::SimOptions options;
    options.words.set2 = {0xDEADBEEF, 0x01020304, 0xA5A5A5A5};
    ComBench bench(options);
    vx::JobRequest request;
    request.target = kHhu;
    request.imagePath = bench.dir.Write("i.bin", RandomImage(100));
    request.device = kPortName;
    request.words = vx::DefaultHandshakeWords();
    request.words->set2 = options.words.set2;
    Recorder rec;
    ASSERT_EQ(bench.upgrader->StartJob(request, &rec), 1);
    ASSERT_TRUE(rec.WaitComplete());
    bench.WaitIdle();
    EXPECT_EQ(rec.Results(), std::vector<int>{1}) << bench.upgrader->GetFailureStep();
}

// An upgrader with a job of its own for the cradle over USB that writes
// nothing: it only looks whether the cradle's interface is open.
class LookOnlyUpgrader : public CVX7K30UpgradeUtil {
public:
    using CVX7K30UpgradeUtil::CVX7K30UpgradeUtil;
    std::atomic<int> imageOpenInJob{-1};

protected:
    const JobRow* FindJobRow(int target, vx::LinkKind link, bool identify) const override {
        static const JobRow look{kTargetCradle, vx::LinkKind::Usb,
                                 static_cast<int (CVX7K30UpgradeUtil::*)()>(&LookOnlyUpgrader::Look), false, false};
        if (target == look.target && link == look.link && !identify) return &look;
        return CVX7K30UpgradeUtil::FindJobRow(target, link, identify);
    }

private:
    int Look() {
        imageOpenInJob.store(IsFileOpen());
        return FinishUpgrade(UsbPort().IsOpen() ? 1 : 0);
    }
};

// A job whose row writes no image starts without one: the image is opened
// only by the jobs that need it.
TEST(JobRequests, AJobThatWritesNothingStartsWithoutAnImage) {
    UsbBench bench(CradleFor(kCradle, 65));
    auto upgrader = std::make_unique<LookOnlyUpgrader>(&bench.platform);
    LookOnlyUpgrader& up = *upgrader;
    bench.upgrader = std::move(upgrader);
    const std::string missing = (bench.dir.path() / "no-such-image.bin").string();

    Recorder rec;
    ASSERT_EQ(up.StartUsbUpgrade(missing, kApp, kCradle, &rec, {}), 1) << up.GetFailureStep();
    ASSERT_TRUE(rec.WaitComplete());
    bench.WaitIdle();
    EXPECT_EQ(rec.Results(), std::vector<int>{1});
    EXPECT_EQ(up.imageOpenInJob.load(), 0);
    EXPECT_EQ(up.GetFailureCode(), JobStep::None);

    // A job that writes one does not start without it.
    Recorder refused;
    EXPECT_EQ(up.StartUsbUpgrade(missing, kApp, kHhu, &refused, {}), 0);
    EXPECT_EQ(up.GetFailureCode(), JobStep::ImageNotOpened);
}

// ---------------------------------------------------------------- links

// Each link is found by its name and its code, and lists and recognises its
// own devices only.
TEST(LinkKinds, EachLinkIsFoundAndKnowsItsDevices) {
    for (const vx::LinkKindInfo& link : vx::LinkKinds()) {
        SCOPED_TRACE(link.name);
        EXPECT_EQ(vx::FindLink(link.name), &link);
        EXPECT_EQ(vx::LinkOfInterface(link.code), &link);
        EXPECT_EQ(&vx::LinkOf(link.kind), &link);
    }
    const vx::LinkKindInfo& com = vx::LinkOf(vx::LinkKind::Com);
    const vx::LinkKindInfo& usb = vx::LinkOf(vx::LinkKind::Usb);
    EXPECT_EQ(std::string(com.name) + com.label + usb.name + usb.label, "comCOMusbUSB");
    EXPECT_EQ(com.code, kInterfaceCom);
    EXPECT_EQ(usb.code, kInterfaceUsb);
    EXPECT_EQ(vx::LinkOfInterface(2), nullptr);
    EXPECT_EQ(vx::FindLink("hid"), nullptr);

    UsbBench bench(CradleFor(kHhu, 65));
    bench.platform.AddDevice(kKeyboardPath, std::make_shared<NullHidModel>(),
                             vx::virt::HidOptions(0x046d, 0xc31c, 0x0200));
    const std::vector<vx::LinkDevice> cradles = usb.listDevices(bench.platform);
    ASSERT_EQ(cradles.size(), 1u);
    EXPECT_EQ(cradles[0].path, kCradlePath);
    EXPECT_TRUE(usb.recognises(bench.platform, kCradlePath));
    EXPECT_TRUE(usb.recognises(bench.platform, kCradleNode));  // the node it is reached by
    EXPECT_FALSE(usb.recognises(bench.platform, kKeyboardPath));
    EXPECT_FALSE(usb.recognises(bench.platform, ""));
    EXPECT_EQ(usb.devicePath(bench.platform, kCradlePath), kCradlePath);
    EXPECT_EQ(com.devicePath(bench.platform, "ttyVX0"), "/dev/ttyVX0");
    EXPECT_FALSE(com.recognises(bench.platform, kCradlePath));
    EXPECT_TRUE(com.listDevices(bench.platform).empty());  // no serial port on it
}
