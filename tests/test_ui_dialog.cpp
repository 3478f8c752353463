// The main dialog's behaviour on a fake view and the virtual platform: start
// state, stored values, choices and their storage, a job from Upgrade to the
// coloured bar, the counter, the connection status and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include "com_harness.h"
#include "settings/linux/reg_file_store.h"
#include "sim/cradle_model.h"
#include "sim/hid_cradle_model.h"
#include "temp_dir.h"
#include "test_ui_fakes.h"
#include "ui/flash_utility_dlg.h"

namespace {

using namespace vxtest;
using Dlg = CVX7K30FlashUtilityDlg;
using Bytes = std::vector<uint8_t>;

const std::string kVersions = "Cradle Loader Version: V1.02\r\nHHU Loader Version: V2.10\r\n";
const std::string kUpdating = "Updating, don't remove power ...\r\n";
const std::string kVerifying = "Flash verifying ...\r\n";
const std::string kSuccess = "Update success.\r\n";
const std::string kAbort = "Error: Updating abort !\r\n";
const std::string kCantOpenPort = "Error: Can't open communication port !\r\n";
// What a failure ends with: the next step, in lines the log's width holds
// (it does not wrap).
const std::string kCheckCable =
    "What to do: check that the cradle's cable is plugged in at\r\n"
    "  both ends, or choose its port in the Port list, then press\r\n"
    "  Upgrade again\r\n";
const std::string kPlugInUsb =
    "What to do: plug the cradle in by USB, check that it has\r\n"
    "  power, then press Upgrade again\r\n";
const std::string kChooseFile =
    "What to do: choose the firmware file again (Browse), then\r\n"
    "  press Upgrade again\r\n";
constexpr const char kCradleHid[] = "/dev/hidraw1";
constexpr const char kKeyboardHid[] = "/dev/hidraw0";

class QuietDevice final : public vx::virt::IDeviceModel {
public:
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink&) override {}
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_nUsbConnected.store(0);
        g_nElapsedSeconds.store(0);
        platform.SetPorts({"ttyUSB0", "ttyUSB1"});
        manager.SetPlatform(&platform);
        manager.SetPoster([this](std::function<void()> fn) { view.Post(std::move(fn)); });
    }
    void TearDown() override {
        dlg.reset();
        manager.Stop();
    }

    // Settings as an earlier run left them.
    CRegSettings& Stored() {
        if (!stored) stored = std::make_unique<CRegSettings>(kSettingsKeyPath, settingsPath);
        return *stored;
    }
    void Open() {
        dlg = make ? make() : std::make_unique<Dlg>(view, Dlg::Options{&platform, settingsPath, &manager});
        EXPECT_TRUE(dlg->OnInitDialog());
    }
    void AttachCradleByUsb() {
        platform.virt.AddDevice(kCradleHid, std::make_shared<QuietDevice>(), {false, false, 0});
        platform.AddHid(kCradleHid, 0x8865, 0x8856, 0x0200);
    }
    std::map<std::string, std::string> PathSettings() {
        std::map<std::string, std::string> m;
        for (const char* n : {kValHhuLoaderPath, kValHhuAppPath, kValCradleLoaderPath, kValCradleAppPath}) {
            m[n] = Stored().ReadString(n);
        }
        return m;
    }
    std::string Log() { return view.GetText(IDC_LOG); }

    TempDir dir;
    std::string settingsPath = dir.Path("config/settings.reg");
    TestPlatform platform;
    FakeView view;
    CZRDeviceManager manager;
    std::unique_ptr<CRegSettings> stored;
    std::function<std::unique_ptr<Dlg>()> make;  // null: a plain dialog
    std::unique_ptr<Dlg> dlg;
};

// --- start-up -------------------------------------------------------------------

TEST_F(DialogTest, StartStateWithEmptySettings) {
    Open();
    EXPECT_TRUE(view.IsMenuChecked(ID_FIRMWARE_APP));
    EXPECT_FALSE(view.IsMenuChecked(ID_FIRMWARE_LOADER));
    EXPECT_TRUE(view.GetCheck(IDC_RADIO_HHU));
    EXPECT_FALSE(view.GetCheck(IDC_RADIO_CRADLE));
    EXPECT_TRUE(view.GetCheck(IDC_RADIO_USB));
    EXPECT_FALSE(view.GetCheck(IDC_RADIO_COM));
    EXPECT_FALSE(view.IsEnabled(IDC_PORT));
    EXPECT_FALSE(view.IsEnabled(IDC_BAUD));
    EXPECT_TRUE(view.IsEnabled(IDC_STATUS));
    EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
    EXPECT_EQ(view.GetText(IDC_PATH), "");
    EXPECT_EQ(view.GetText(IDC_BAUD), "115200");
    EXPECT_EQ(view.At(IDC_PORT).items, (std::vector<std::string>{"ttyUSB0", "ttyUSB1"}));
    EXPECT_EQ(view.GetText(IDC_PORT), "ttyUSB0");
    EXPECT_EQ(dlg->PortName(), "ttyUSB0");
    EXPECT_EQ(view.GetText(IDC_STATUS), kUsbDisconnectedText);
    EXPECT_EQ(dlg->OnCtlColor(IDC_STATUS), kColorBlack);
    EXPECT_EQ(dlg->OnCtlColor(IDC_TITLE), kColorRed);
    EXPECT_EQ(dlg->OnCtlColor(IDC_LOG), std::nullopt);
    EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 0);
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorDefault);
    EXPECT_EQ(view.GetText(IDC_LOG), "");
    // The key exists and holds nothing: the defaults were not written.
    EXPECT_TRUE(Stored().IsOpen());
    EXPECT_EQ(Stored().ValueNames(), std::vector<std::string>{});
}

// A settings file that cannot be used is said in the log at start-up. One
// that may not be read stays as it was, whatever the user chooses.
TEST_F(DialogTest, ASettingsFileThatCannotBeUsedIsReportedInTheLog) {
    Stored().WriteNumber(kValObject, 1023);
    stored.reset();
    const std::string before = [&] {
        std::ifstream in(settingsPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    vx::settings::RegFileStore::SetOpenHook([] { return EACCES; });
    Open();
    vx::settings::RegFileStore::SetOpenHook(nullptr);
    EXPECT_EQ(Log(), "Settings: " + settingsPath + "\r\ncannot be opened: " + std::strerror(EACCES) +
                         ".\r\nChoices made now are not kept.\r\n");
    EXPECT_TRUE(view.GetCheck(IDC_RADIO_HHU));  // the defaults
    view.SetCheck(IDC_RADIO_CRADLE, true);
    dlg->OnObjectClicked(IDC_RADIO_CRADLE);
    view.SetCheck(IDC_RADIO_COM, true);
    dlg->OnInterfaceClicked(IDC_RADIO_COM);
    std::ifstream in(settingsPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);

    // Upgrade clears it like any log.
    dlg->OnUpgrade();
    EXPECT_EQ(Log().find("Settings: "), std::string::npos);
}

TEST_F(DialogTest, StartUpWithoutSerialPorts) {
    platform.SetPorts({});
    Open();
    EXPECT_EQ(view.GetCount(IDC_PORT), 0);
    EXPECT_EQ(dlg->PortName(), "");
    EXPECT_EQ(view.GetCurSel(IDC_PORT), -1);
}

TEST_F(DialogTest, StoredNumbersOutOfRangeOrOfTheWrongTypeGiveTheDefaults) {
    struct Case {
        const char* name;
        std::function<void(CRegSettings&)> store;
        int loaderChecked, comChecked, cradleChecked;
    };
    const Case cases[] = {
        {"Loader", [](CRegSettings& s) { s.WriteNumber(kValFirmware, 32772); }, 1, 0, 0},
        {"Firmware 0", [](CRegSettings& s) { s.WriteNumber(kValFirmware, 0); }, 0, 0, 0},
        {"Firmware 5", [](CRegSettings& s) { s.WriteNumber(kValFirmware, 5); }, 0, 0, 0},
        {"Firmware 32774", [](CRegSettings& s) { s.WriteNumber(kValFirmware, 32774); }, 0, 0, 0},
        {"Firmware 0xFFFFFFFF", [](CRegSettings& s) { s.WriteNumber(kValFirmware, 0xFFFFFFFFu); }, 0, 0, 0},
        {"Firmware as text", [](CRegSettings& s) { s.WriteString(kValFirmware, "32772"); }, 0, 0, 0},
        {"COM", [](CRegSettings& s) { s.WriteNumber(kValInterface, 1009); }, 0, 1, 0},
        {"Interface 1010", [](CRegSettings& s) { s.WriteNumber(kValInterface, 1010); }, 0, 0, 0},
        {"Cradle", [](CRegSettings& s) { s.WriteNumber(kValObject, 1023); }, 0, 0, 1},
        {"Object 1021", [](CRegSettings& s) { s.WriteNumber(kValObject, 1021); }, 0, 0, 0},
        {"Object as binary",
         [](CRegSettings& s) {
             s.SetValue(kValObject, vx::settings::kRegBinary, {0xFF, 0x03, 0, 0});
         },
         0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        stored.reset();
        std::filesystem::remove(settingsPath);
        view.Reset();
        c.store(Stored());
        const std::string before = [&] {
            std::ifstream in(settingsPath);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        Open();
        EXPECT_EQ(view.IsMenuChecked(ID_FIRMWARE_LOADER), c.loaderChecked == 1);
        EXPECT_EQ(view.IsMenuChecked(ID_FIRMWARE_APP), c.loaderChecked == 0);
        EXPECT_EQ(view.GetCheck(IDC_RADIO_COM), c.comChecked == 1);
        EXPECT_EQ(view.GetCheck(IDC_RADIO_USB), c.comChecked == 0);
        EXPECT_EQ(view.GetCheck(IDC_RADIO_CRADLE), c.cradleChecked == 1);
        EXPECT_EQ(view.GetCheck(IDC_RADIO_HHU), c.cradleChecked == 0);
        EXPECT_TRUE(view.IsEnabled(IDC_STATUS));  // never greyed: it tells of USB with either
        EXPECT_EQ(view.IsEnabled(IDC_PORT), c.comChecked == 1);
        EXPECT_EQ(view.IsEnabled(IDC_BAUD), c.comChecked == 1);
        // What was stored stays as it was until the user chooses again.
        std::ifstream in(settingsPath);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    }
}

TEST_F(DialogTest, StoredTextsAndTheirLimits) {
    const std::string p1023 = "/" + std::string(1018, 'p') + ".bin";
    const std::string p1024 = "/" + std::string(1019, 'q') + ".bin";
    struct Case {
        const char* name;
        std::function<void(CRegSettings&)> store;
        std::string path, port, baud;
        int portSel, baudSel;
    };
    const Case cases[] = {
        {"nothing stored", [](CRegSettings&) {}, "", "ttyUSB0", "115200", 0, 1},
        {"cradle loader path",
         [](CRegSettings& s) {
             s.WriteNumber(kValObject, 1023);
             s.WriteNumber(kValFirmware, 32772);
             s.WriteString(kValCradleLoaderPath, "/fw/cl.bin");
             s.WriteString(kValHhuLoaderPath, "/fw/hl.bin");
         },
         "/fw/cl.bin", "ttyUSB0", "115200", 0, 1},
        {"1023 characters", [&](CRegSettings& s) { s.WriteString(kValHhuAppPath, p1023); }, p1023, "ttyUSB0", "115200",
         0, 1},
        {"1024 characters", [&](CRegSettings& s) { s.WriteString(kValHhuAppPath, p1024); }, "", "ttyUSB0", "115200", 0,
         1},
        {"expandable text stays unexpanded",
         [](CRegSettings& s) {
             const std::string t = "$HOME/%USERPROFILE%/a.bin";
             Bytes d(t.begin(), t.end());
             d.push_back(0);
             s.SetValue(kValHhuAppPath, vx::settings::kRegExpandSz, d);
         },
         "$HOME/%USERPROFILE%/a.bin", "ttyUSB0", "115200", 0, 1},
        {"port and baud rate",
         [](CRegSettings& s) {
             s.WriteString(kValPortName, "ttyusb1");
             s.WriteString(kValBaudRate, "460800");
         },
         "", "ttyusb1", "460800", 1, 3},
        {"empty port and baud texts",
         [](CRegSettings& s) {
             s.WriteString(kValPortName, "");
             s.WriteString(kValBaudRate, "");
         },
         "", "ttyUSB0", "115200", 0, 1},
        {"a port that is not listed",
         [](CRegSettings& s) {
             s.WriteString(kValPortName, "COM9");
             s.WriteString(kValBaudRate, "57600");
         },
         "", "COM9", "57600", -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        stored.reset();
        std::filesystem::remove(settingsPath);
        view.Reset();
        c.store(Stored());
        Open();
        EXPECT_EQ(view.GetText(IDC_PATH), c.path);
        EXPECT_EQ(dlg->FirmwarePath(), c.path);
        EXPECT_EQ(dlg->PortName(), c.port);
        EXPECT_EQ(dlg->BaudRateText(), c.baud);
        EXPECT_EQ(view.GetCurSel(IDC_PORT), c.portSel);
        EXPECT_EQ(view.GetCurSel(IDC_BAUD), c.baudSel);
    }
}

// --- choices ----------------------------------------------------------------------

TEST_F(DialogTest, ObjectAndKindChangesLoadThePathSettingOfTheSelection) {
    Stored().WriteString(kValHhuLoaderPath, "/hl.bin");
    Stored().WriteString(kValHhuAppPath, "/ha.bin");
    Stored().WriteString(kValCradleLoaderPath, "/cl.bin");
    Stored().WriteString(kValCradleAppPath, "/ca.bin");
    Open();
    EXPECT_EQ(view.GetText(IDC_PATH), "/ha.bin");

    view.SetText(IDC_PATH, "/typed.bin");
    view.SetCheck(IDC_RADIO_CRADLE, true);
    dlg->OnObjectClicked(IDC_RADIO_CRADLE);
    EXPECT_EQ(view.GetText(IDC_PATH), "/ca.bin");
    EXPECT_EQ(Stored().ReadNumber(kValObject), 1023u);

    dlg->OnCommand(ID_FIRMWARE_LOADER);
    EXPECT_TRUE(view.IsMenuChecked(ID_FIRMWARE_LOADER));
    EXPECT_FALSE(view.IsMenuChecked(ID_FIRMWARE_APP));
    EXPECT_EQ(view.GetText(IDC_PATH), "/cl.bin");
    EXPECT_EQ(Stored().ReadNumber(kValFirmware), 32772u);

    // Choosing the checked item again reloads the path.
    Stored().WriteString(kValCradleLoaderPath, "/cl2.bin");
    view.SetText(IDC_PATH, "/typed.bin");
    dlg->OnCommand(ID_FIRMWARE_LOADER);
    EXPECT_EQ(view.GetText(IDC_PATH), "/cl2.bin");
    EXPECT_EQ(dlg->FirmwarePath(), "/cl2.bin");

    view.SetCheck(IDC_RADIO_HHU, true);
    dlg->OnObjectClicked(IDC_RADIO_HHU);
    EXPECT_EQ(view.GetText(IDC_PATH), "/hl.bin");
    EXPECT_EQ(Stored().ReadNumber(kValObject), 1022u);

    dlg->OnCommand(ID_FIRMWARE_APP);
    EXPECT_EQ(view.GetText(IDC_PATH), "/ha.bin");
    EXPECT_EQ(Stored().ReadNumber(kValFirmware), 32773u);

    dlg->OnObjectClicked(1021);  // not an object: nothing
    EXPECT_EQ(Stored().ReadNumber(kValObject), 1022u);

    view.SetCheck(IDC_RADIO_COM, true);
    dlg->OnInterfaceClicked(IDC_RADIO_COM);
    EXPECT_TRUE(view.IsEnabled(IDC_STATUS));  // the USB status is not greyed while COM is chosen
    EXPECT_TRUE(view.IsEnabled(IDC_PORT));
    EXPECT_TRUE(view.IsEnabled(IDC_BAUD));
    EXPECT_EQ(Stored().ReadNumber(kValInterface), 1009u);
    view.SetCheck(IDC_RADIO_USB, true);
    dlg->OnInterfaceClicked(IDC_RADIO_USB);
    EXPECT_TRUE(view.IsEnabled(IDC_STATUS));
    EXPECT_FALSE(view.IsEnabled(IDC_PORT));
    EXPECT_FALSE(view.IsEnabled(IDC_BAUD));
    EXPECT_EQ(Stored().ReadNumber(kValInterface), 1008u);
}

TEST_F(DialogTest, BrowseStoresOnlyTheValueOfTheCurrentSelection) {
    Stored().WriteString(kValHhuLoaderPath, "/hl.bin");
    Stored().WriteString(kValHhuAppPath, "/ha.bin");
    Stored().WriteString(kValCradleAppPath, "/ca.bin");
    Stored().WriteNumber(kValObject, 1023);
    Stored().WriteNumber(kValFirmware, 32772);
    Open();
    auto before = PathSettings();

    view.fileAnswers.push_back(std::nullopt);  // cancelled
    dlg->OnBrowse();
    EXPECT_EQ(view.GetText(IDC_PATH), "");
    EXPECT_EQ(PathSettings(), before);

    view.fileAnswers.push_back(std::string("/new/cradle loader.bin"));
    dlg->OnBrowse();
    ASSERT_EQ(view.fileRequests.size(), 2u);
    EXPECT_EQ(view.fileRequests[1].initial, "");
    EXPECT_EQ(view.fileRequests[1].filter, "Bin Files(*.bin)|*.bin|ALL Files(*.*)|*.*|");
    EXPECT_EQ(view.fileRequests[1].ext, "bin");
    EXPECT_EQ(view.GetText(IDC_PATH), "/new/cradle loader.bin");
    before[kValCradleLoaderPath] = "/new/cradle loader.bin";
    EXPECT_EQ(PathSettings(), before);

    view.fileAnswers.push_back(std::string("/third.bin"));
    dlg->OnBrowse();
    EXPECT_EQ(view.fileRequests[2].initial, "/new/cradle loader.bin");
}

TEST_F(DialogTest, PortAndBaudChangesAreStoredAndTakeTheTypedPath) {
    Open();
    view.SetCurSel(IDC_PORT, 1);
    view.SetText(IDC_PATH, "/typed.bin");
    dlg->OnSelchangePort();
    EXPECT_EQ(Stored().ReadString(kValPortName), "ttyUSB1");
    EXPECT_EQ(dlg->PortName(), "ttyUSB1");
    EXPECT_EQ(dlg->FirmwarePath(), "/typed.bin");
    view.SetCurSel(IDC_BAUD, 2);
    dlg->OnSelchangeBaudRate();
    EXPECT_EQ(Stored().ReadString(kValBaudRate), "230400");
    EXPECT_EQ(dlg->BaudRateText(), "230400");
}

TEST_F(DialogTest, EnterInThePathBoxTakesThePathOverAndNothingElse) {
    Open();
    view.SetText(IDC_LOG, "earlier log\r\n");
    view.SetText(IDC_PATH, "/typed/app.bin");
    dlg->OnPathEnter();
    EXPECT_EQ(dlg->FirmwarePath(), "/typed/app.bin");
    EXPECT_EQ(Stored().ReadString(kValHhuAppPath), "/typed/app.bin");
    EXPECT_EQ(view.closed, 0);
    EXPECT_FALSE(dlg->IsClosing());
    EXPECT_FALSE(dlg->Upgrader().IsBusy());
    EXPECT_EQ(Log(), "earlier log\r\n");
    EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorDefault);
}

TEST_F(DialogTest, MenuAboutExitAndSystemCommands) {
    Open();
    dlg->OnCommand(ID_HELP_ABOUT);
    EXPECT_EQ(view.aboutShown, 1);
    EXPECT_TRUE(dlg->OnSysCommand(0x0010));
    EXPECT_TRUE(dlg->OnSysCommand(0x001F));
    EXPECT_EQ(view.aboutShown, 3);
    EXPECT_FALSE(dlg->OnSysCommand(0xF060));  // close: the default handling
    EXPECT_FALSE(dlg->OnSysCommand(0x0020));
    EXPECT_EQ(view.aboutShown, 3);
    dlg->OnCommand(ID_FILE_EXIT);
    EXPECT_EQ(view.closed, 1);
    EXPECT_TRUE(dlg->IsClosing());
}

// --- the job ------------------------------------------------------------------------

class DialogJobTest : public DialogTest {
protected:
    void SetUpCom(vx::sim::SimOptions options = {}) {
        cradle = std::make_shared<vx::sim::CradleModel>(std::move(options));
        platform.virt.AddDevice(kPortPath, cradle);
        platform.SetPorts({"ttyS0", kPortName});
        Stored().WriteNumber(kValInterface, 1009);
        Stored().WriteString(kValPortName, kPortName);
        Open();
    }
    bool WaitForEnd() {
        return view.PumpUntil([this] { return view.IsEnabled(IDC_UPGRADE) && !dlg->Upgrader().IsBusy(); });
    }

    std::shared_ptr<vx::sim::CradleModel> cradle;
};

TEST_F(DialogJobTest, ComUpgradeEndsGreenWithTheExactLog) {
    SetUpCom();
    const auto image = RandomImage(3000);
    const std::string imagePath = dir.Write("typed app.bin", image);
    view.SetCurSel(IDC_BAUD, 2);  // 230400
    dlg->OnSelchangeBaudRate();
    // Typed, not confirmed: Upgrade flashes what the box shows.
    view.SetText(IDC_PATH, imagePath);
    view.SetText(IDC_LOG, "old log\r\n");
    dlg->OnUpgrade();
    EXPECT_FALSE(view.IsEnabled(IDC_UPGRADE));
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorBlue);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Log(), kVersions + kUpdating + kVerifying + kSuccess);
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 100);
    EXPECT_EQ(view.timerStarts, (std::vector<int>{kJobStatusTimerId, kElapsedTimerId}));
    EXPECT_TRUE(view.timers.empty());
    EXPECT_GT(view.At(IDC_LOG).scrolls, 0);
    const auto job = cradle->LastJob();
    EXPECT_TRUE(job.complete);
    EXPECT_EQ(job.command, '8');
    EXPECT_EQ(job.baud, 230400);
    EXPECT_EQ(job.image, AsSent(image));
    EXPECT_EQ(Stored().ReadString(kValHhuAppPath), imagePath);
}

TEST_F(DialogJobTest, AFailingJobEndsRedWithTheButtonEnabled) {
    SetUpCom(WithFaults({"reply:size=N"}));
    view.SetText(IDC_PATH, dir.Write("app.bin", RandomImage(600)));
    dlg->OnUpgrade();
    ASSERT_TRUE(WaitForEnd());
    // The job's texts as they are, then why it failed, on a line of its own,
    // in words without the exchange's bytes, and what to do.
    EXPECT_EQ(Log(), kVersions + "Error: Wrong application file !\r\n" + kAbort +
                         "the job failed: the device refused the firmware file\r\n"
                         "What to do: check that the file is firmware of the kind\r\n"
                         "  chosen in the Firmware menu for the device chosen under\r\n"
                         "  Object, then press Upgrade again; upgrade the device again\r\n"
                         "  before using it\r\n");
    EXPECT_EQ(dlg->Upgrader().GetFailureCode(), vx::JobStep::SizeRefused);
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorRed);
    EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 0);
    EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
    EXPECT_TRUE(view.timers.empty());

    // The next press begins again: empty log, bar at 0.
    cradle = nullptr;
    platform.virt.RemoveDevice(kPortPath);
    dlg->OnUpgrade();
    EXPECT_EQ(Log(), kCantOpenPort + kPortPath + ": no such device\r\n" + kCheckCable);
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorRed);
    EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 0);
    EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
}

// While a job runs, every control that names it shows the job's values and
// cannot be changed: the finished window never shows another link, target,
// kind, file, port or speed beside its verdict. Afterwards they come back,
// the port and speed lists with the interface.
TEST_F(DialogJobTest, TheControlsThatNameAJobAreGreyedWhileItRuns) {
    SetUpCom();
    const int choices[] = {IDC_RADIO_USB, IDC_RADIO_COM, IDC_RADIO_HHU, IDC_RADIO_CRADLE,
                           IDC_PATH,      IDC_BROWSE,    IDC_PORT,      IDC_BAUD};
    view.SetText(IDC_PATH, dir.Write("app.bin", RandomImage(600)));
    dlg->OnUpgrade();
    ASSERT_FALSE(view.IsEnabled(IDC_UPGRADE));
    for (int id : choices) EXPECT_FALSE(view.IsEnabled(id)) << id;
    for (int command : {ID_FIRMWARE_LOADER, ID_FIRMWARE_APP}) EXPECT_FALSE(view.IsMenuEnabled(command)) << command;
    // They still show what the job was started with.
    EXPECT_TRUE(view.GetCheck(IDC_RADIO_COM));
    EXPECT_TRUE(view.GetCheck(IDC_RADIO_HHU));
    EXPECT_TRUE(view.IsMenuChecked(ID_FIRMWARE_APP));
    EXPECT_EQ(view.GetText(IDC_PORT), kPortName);
    // Help, About and File, Exit stay.
    EXPECT_TRUE(view.IsMenuEnabled(ID_HELP_ABOUT));
    EXPECT_TRUE(view.IsMenuEnabled(ID_FILE_EXIT));
    ASSERT_TRUE(WaitForEnd());
    for (int id : choices) EXPECT_TRUE(view.IsEnabled(id)) << id;
    for (int command : {ID_FIRMWARE_LOADER, ID_FIRMWARE_APP}) EXPECT_TRUE(view.IsMenuEnabled(command)) << command;

    // Over USB the port and speed lists come back greyed, as USB has them.
    view.SetCheck(IDC_RADIO_USB, true);
    dlg->OnInterfaceClicked(IDC_RADIO_USB);
    vx::sim::HidSimOptions options;
    options.oneStarts = vx::sim::HidJob::Hhu;
    auto usbCradle = std::make_shared<vx::sim::HidCradleModel>(options);
    platform.virt.AddDevice(kCradleHid, usbCradle, vx::sim::HidCradleDeviceOptions(options));
    platform.AddHid(kCradleHid, 0x8865, 0x8856, 0x0200);
    dlg->OnUpgrade();
    ASSERT_FALSE(view.IsEnabled(IDC_UPGRADE));
    for (int id : choices) EXPECT_FALSE(view.IsEnabled(id)) << id;
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    for (int id : {IDC_RADIO_USB, IDC_RADIO_COM, IDC_RADIO_HHU, IDC_RADIO_CRADLE, IDC_PATH, IDC_BROWSE}) {
        EXPECT_TRUE(view.IsEnabled(id)) << id;
    }
    EXPECT_FALSE(view.IsEnabled(IDC_PORT));
    EXPECT_FALSE(view.IsEnabled(IDC_BAUD));

    // A start that fails greys nothing.
    platform.virt.RemoveDevice(kCradleHid);
    platform.RemoveHid(kCradleHid);
    dlg->OnUpgrade();
    EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
    for (int id : {IDC_RADIO_USB, IDC_RADIO_COM, IDC_RADIO_HHU, IDC_RADIO_CRADLE, IDC_PATH, IDC_BROWSE}) {
        EXPECT_TRUE(view.IsEnabled(id)) << id;
    }
    for (int command : {ID_FIRMWARE_LOADER, ID_FIRMWARE_APP}) EXPECT_TRUE(view.IsMenuEnabled(command)) << command;
}

// The status line: what Upgrade would do; from the press on, what the job
// waits for with the seconds counting, then how far the transfer is, then
// the wait for the device; at the end the verdict in words.
TEST_F(DialogJobTest, TheStatusLineSaysWhatTheJobDoesAndWaitsFor) {
    SetUpCom();
    const std::string kDots = "\xE2\x80\xA6";
    auto status = [this] { return view.GetText(IDC_JOB_STATUS); };
    EXPECT_EQ(status(), std::string("Ready: the APP for the handheld unit over ") + kPortName + " at 115200 baud");
    view.SetCheck(IDC_RADIO_CRADLE, true);
    dlg->OnObjectClicked(IDC_RADIO_CRADLE);
    dlg->OnCommand(ID_FIRMWARE_LOADER);
    EXPECT_EQ(status(), std::string("Ready: the Loader for the cradle over ") + kPortName + " at 115200 baud");
    view.SetCheck(IDC_RADIO_USB, true);
    dlg->OnInterfaceClicked(IDC_RADIO_USB);
    EXPECT_EQ(status(), "Ready: the Loader for the cradle over USB");
    view.SetCheck(IDC_RADIO_COM, true);
    dlg->OnInterfaceClicked(IDC_RADIO_COM);
    view.SetCheck(IDC_RADIO_HHU, true);
    dlg->OnObjectClicked(IDC_RADIO_HHU);
    dlg->OnCommand(ID_FIRMWARE_APP);

    view.SetText(IDC_PATH, dir.Write("app.bin", RandomImage(3000)));
    dlg->OnUpgrade();
    // At once, before the device says anything; the worker's reports wait
    // for the window's loop, which the test runs only later.
    EXPECT_EQ(status(), std::string("Connecting to the cradle on ") + kPortName + " " + kDots + " 0 s");
    ASSERT_EQ(view.timers.count(kJobStatusTimerId), 1u);
    EXPECT_EQ(view.timers[kJobStatusTimerId], 1000);
    dlg->OnTimer(kJobStatusTimerId);
    dlg->OnTimer(kJobStatusTimerId);
    EXPECT_EQ(status(), std::string("Connecting to the cradle on ") + kPortName + " " + kDots + " 2 s");
    EXPECT_EQ(Log(), "");  // the log's texts stay the job's own
    dlg->OnUpgradeProgress(42);
    EXPECT_EQ(status(), "Writing the APP into the handheld unit: 42 %");
    dlg->OnTimer(kJobStatusTimerId);
    EXPECT_EQ(status(), "Writing the APP into the handheld unit: 42 %");
    dlg->OnUpgradeProgress(100);
    EXPECT_EQ(status(), "Sent; waiting for the handheld unit to finish " + kDots + " 0 s");
    dlg->OnTimer(kJobStatusTimerId);
    EXPECT_EQ(status(), "Sent; waiting for the handheld unit to finish " + kDots + " 1 s");
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    EXPECT_EQ(status(), "Done: the APP written into the handheld unit, which confirmed it");
    EXPECT_EQ(view.timers.count(kJobStatusTimerId), 0u);
    // The verdict stays until a choice changes.
    dlg->OnTimer(kJobStatusTimerId);
    EXPECT_EQ(status(), "Done: the APP written into the handheld unit, which confirmed it");
    view.SetCurSel(IDC_BAUD, 3);
    dlg->OnSelchangeBaudRate();
    EXPECT_EQ(status(), std::string("Ready: the APP for the handheld unit over ") + kPortName + " at 460800 baud");

    // A failure, and a start that failed, say so in few words; the log has
    // the next step.
    cradle = std::make_shared<vx::sim::CradleModel>(WithFaults({"reply:size=N"}));
    platform.virt.RemoveDevice(kPortPath);
    platform.virt.AddDevice(kPortPath, cradle);
    dlg->OnUpgrade();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(status(), "Failed: the device refused the firmware file");
    platform.virt.RemoveDevice(kPortPath);
    dlg->OnUpgrade();
    EXPECT_EQ(status(), std::string("Not started: ") + kPortName + " could not be opened");
}

// The lines the dialog adds are broken at blanks to the log's width: the
// log does not wrap, and a next step cut off at its right edge is lost.
TEST(DialogLogLines, LongLinesBreakAtBlanksAndIndentTheRest) {
    struct Case {
        std::string text;
        size_t width;
        std::string lines;
    };
    const Case cases[] = {
        {"short", 60, "short\r\n"},
        {"", 60, "\r\n"},
        {"aaa bbb ccc", 7, "aaa bbb\r\n  ccc\r\n"},
        {"aaa bbb ccc", 6, "aaa\r\n  bbb\r\n  ccc\r\n"},
        // A word longer than the width stands whole on its line.
        {"a /very/long/path/name b", 8, "a\r\n  /very/long/path/name\r\n  b\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WrapLogLine(c.text, c.width), c.lines);
    }
}

TEST_F(DialogJobTest, APortThatCannotRunAtTheSpeedIsNamedInTheLog) {
    SetUpCom();
    vx::virt::DeviceOptions limited;
    limited.maxBaud = 230400;
    platform.virt.RemoveDevice(kPortPath);
    platform.virt.AddDevice(kPortPath, cradle, limited);
    view.SetCurSel(IDC_BAUD, 3);  // 460800
    dlg->OnSelchangeBaudRate();
    view.SetText(IDC_PATH, dir.Write("app.bin", RandomImage(600)));
    dlg->OnUpgrade();
    ASSERT_TRUE(WaitForEnd());
    // The fixed text as it is, then the port and the speed, not the cradle.
    EXPECT_EQ(Log(), kAbort + "the job failed: " + kPortName + " cannot run at 460800 baud\r\n" +
                         "What to do: choose 230400 or lower in the Baudrate list\r\n");
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorRed);
}

TEST_F(DialogJobTest, AStartThatFailsLeavesTheButtonEnabled) {
    SetUpCom();
    view.SetText(IDC_PATH, dir.Write("app.bin", RandomImage(600)));
    view.SetCurSel(IDC_PORT, 0);  // ttyS0: not there
    dlg->OnSelchangePort();
    for (int i = 0; i < 2; ++i) {
        dlg->OnUpgrade();
        EXPECT_EQ(Log(), kCantOpenPort + "/dev/ttyS0: no such device\r\n" + kCheckCable);
        EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorRed);
        EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 0);
        EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
    }
    view.SetText(IDC_PATH, dir.Path("missing.bin"));
    dlg->OnCommand(ID_FIRMWARE_LOADER);
    view.SetText(IDC_PATH, dir.Path("missing.bin"));
    dlg->OnUpgrade();
    EXPECT_EQ(Log(),
              "Error: Can't open boot loader file ! \r\n" + dir.Path("missing.bin") + ": no such file\r\n" + kChooseFile);
}

// Every start that fails says why on a line of its own, after the start's
// own text, which stays as it is. What comes from outside (a path, a port
// name) cannot break the line or reach the log as a control character.
TEST_F(DialogJobTest, AFailedStartSaysWhyAfterItsText) {
    SetUpCom();
    const std::string image = dir.Write("app.bin", RandomImage(600));
    const std::string escapes = dir.Path("new\nline \x1B[2J.bin");
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string log;
    };
    const Case cases[] = {
        {"no image", [&] { view.SetText(IDC_PATH, dir.Path("missing.bin")); },
         "Error: Can't open application file ! \r\n" + dir.Path("missing.bin") + ": no such file\r\n" + kChooseFile},
        {"a folder for an image", [&] { view.SetText(IDC_PATH, dir.Path("")); },
         "Error: Can't open application file ! \r\n" + dir.Path("") + ": is a directory\r\n" + kChooseFile},
        {"control characters in the path", [&] { view.SetText(IDC_PATH, escapes); },
         "Error: Can't open application file ! \r\n" + dir.Path("new\\x0aline \\x1b[2J.bin") + ": no such file\r\n" +
             kChooseFile},
        {"a port the user may not open",
         [&] {
             view.SetText(IDC_PATH, image);
             platform.Deny(kPortPath);
         },
         kCantOpenPort + kPortPath + ": permission denied: add yourself to group dialout, then log in again\r\n"},
        {"no port chosen",
         [&] {
             view.SetText(IDC_PATH, image);
             platform.SetPorts({});
             Stored().WriteString(kValPortName, "");
             TearDown();
             view.Reset();
             Open();
         },
         kCantOpenPort + "no serial port is chosen\r\n" + kCheckCable},
        {"no cradle on USB",
         [&] {
             view.SetText(IDC_PATH, image);
             view.SetCheck(IDC_RADIO_USB, true);
             dlg->OnInterfaceClicked(IDC_RADIO_USB);
         },
         kCantOpenPort + "USB: no cradle found (is it plugged in?)\r\n" + kPlugInUsb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        dlg->OnUpgrade();
        EXPECT_EQ(Log(), c.log);
        EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
        EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorRed);
    }
}

// The USB start does not find a cradle yet on the virtual platform: it fails
// like a port that cannot be opened.
TEST_F(DialogJobTest, UsbStartWithoutCradleLeavesTheButtonEnabled) {
    Open();
    view.SetText(IDC_PATH, dir.Write("app.bin", RandomImage(600)));
    dlg->OnUpgrade();
    EXPECT_EQ(Log(), kCantOpenPort + "USB: no cradle found (is it plugged in?)\r\n" + kPlugInUsb);
    EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorRed);
}

TEST_F(DialogJobTest, UsbUpgradeEndsGreenWithTheExactLog) {
    // The simulated HID cradle behind the interface the dialog finds.
    vx::sim::HidSimOptions options;
    options.oneStarts = vx::sim::HidJob::Hhu;
    auto usbCradle = std::make_shared<vx::sim::HidCradleModel>(options);
    platform.virt.AddDevice(kCradleHid, usbCradle, vx::sim::HidCradleDeviceOptions(options));
    platform.AddHid(kCradleHid, 0x8865, 0x8856, 0x0200);
    Open();
    const auto image = RandomImage(3000);
    view.SetText(IDC_PATH, dir.Write("app.bin", image));
    dlg->OnUpgrade();
    EXPECT_FALSE(view.IsEnabled(IDC_UPGRADE));
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorBlue);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Log(), kVersions + kUpdating + kSuccess);
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 100);
    const auto job = usbCradle->LastJob();
    EXPECT_TRUE(job.complete);
    EXPECT_EQ(job.commands, "1B6");
    // Whole 256-byte blocks, the last one padded with zeros.
    Bytes held(image);
    held.resize((image.size() + 255) / 256 * 256, 0);
    EXPECT_EQ(job.image, held);
}

TEST_F(DialogJobTest, CounterFollowsTheLastLine) {
    Open();
    view.SetText(IDC_LOG, "Updating, don't remove power ...\r\n" + kVerifying);
    dlg->OnUpgradeProgress(99);
    EXPECT_TRUE(view.timers.empty());
    EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 99);
    dlg->OnUpgradeProgress(100);
    ASSERT_EQ(view.timers.count(kElapsedTimerId), 1u);
    EXPECT_EQ(view.timers[kElapsedTimerId], 1000);

    struct Tick {
        int after;
        const char* last;
    };
    const Tick ticks[] = {{1, "01S"}, {3, "03S"}, {100, "00S"}, {105, "05S"}};
    int done = 0;
    for (const auto& t : ticks) {
        while (done < t.after) {
            dlg->OnTimer(kElapsedTimerId);
            ++done;
        }
        EXPECT_EQ(Log(), "Updating, don't remove power ...\r\nFlash verifying ..." + std::string(t.last) + "\r\n")
            << "after " << t.after;
    }
    dlg->OnTimer(2);  // another timer: nothing
    EXPECT_EQ(Log(), "Updating, don't remove power ...\r\nFlash verifying ...05S\r\n");

    // A second 100 starts the count again. A last line without its line end
    // keeps all of its text; a log that changed under the counter is left
    // as it is.
    dlg->OnUpgradeProgress(100);
    EXPECT_EQ(g_nElapsedSeconds.load(), 0);
    view.SetText(IDC_LOG, "abc");
    dlg->OnTimer(kElapsedTimerId);
    EXPECT_EQ(Log(), "abc01S\r\n");
    view.SetText(IDC_LOG, "abc");
    dlg->OnTimer(kElapsedTimerId);
    EXPECT_EQ(Log(), "abc");

    for (int result : {1, 0, 2}) {
        dlg->OnUpgradeProgress(100);
        view.Enable(IDC_UPGRADE, false);
        dlg->OnUpgradeComplete(result);
        EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), result == 1 ? kColorGreen : kColorRed);
        EXPECT_EQ(view.GetBarPos(IDC_PROGRESS), 100);
        EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
        EXPECT_TRUE(view.timers.empty());
    }
}

// Ticks land anywhere between the job's texts, also after its verdict while
// the port is being closed: every text stays whole, and the counter runs only
// at the end of the line it joined while nothing followed it.
TEST_F(DialogJobTest, TheCounterNeverCutsWhatTheJobLogs) {
    const std::string kTimeOut = "Error : Time out !\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "100", "tick" or a text the job logs
        std::string log;
    };
    const Case cases[] = {
        {"success after the count",
         {kUpdating, "100", kVerifying, "tick", "tick", kSuccess, "tick", "tick"},
         kUpdating + "Flash verifying ...02S\r\n" + kSuccess},
        {"the first tick after the verdict", {kUpdating, "100", kSuccess, "tick", "tick"}, kUpdating + kSuccess},
        {"the first tick after a failure's verdict",
         {kUpdating, "100", kVerifying, kTimeOut, kAbort, "tick"},
         kUpdating + kVerifying + kTimeOut + kAbort},
        {"a time-out after the count",
         {kUpdating, "100", kVerifying, "tick", kTimeOut, "tick", kAbort, "tick"},
         kUpdating + "Flash verifying ...01S\r\n" + kTimeOut + kAbort},
        {"no text after the transfer",
         {kUpdating, "100", "tick", "tick", "tick", kSuccess, "tick"},
         "Updating, don't remove power ...03S\r\n" + kSuccess},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.SetText(IDC_LOG, "");
        for (const auto& step : c.steps) {
            if (step == "100")
                dlg->OnUpgradeProgress(100);
            else if (step == "tick")
                dlg->OnTimer(kElapsedTimerId);
            else
                dlg->OnUpgradeMessage(step);
        }
        EXPECT_EQ(Log(), c.log);
        dlg->OnUpgradeComplete(1);
        dlg->OnTimer(kElapsedTimerId);  // a tick already on its way
        EXPECT_EQ(Log(), c.log);
    }
}

TEST_F(DialogJobTest, DeviceTextsReachTheLogEscaped) {
    Open();
    dlg->OnUpgradeMessage(std::string("Version: V1\x07\x1B[2J\xFF\xC3\xA9\r\n", 21));
    EXPECT_EQ(Log(), "Version: V1\\x07\\x1B[2J\\xFF\xC3\xA9\r\n");
}

// --- connection status ------------------------------------------------------------

TEST_F(DialogTest, StartUpProbeFindsTheCradle) {
    AttachCradleByUsb();
    Open();
    EXPECT_EQ(view.GetText(IDC_STATUS), kUsbConnectedText);
    EXPECT_EQ(g_nUsbConnected.load(), 1);
    EXPECT_EQ(dlg->OnCtlColor(IDC_STATUS), kColorBlue);
}

// The cradle is attached but cannot be opened: the user may not, or another
// program holds it. It is there, at start-up as after any device change.
TEST_F(DialogTest, ACradleThatCannotBeOpenedIsConnectedAllTheSame) {
    const std::pair<const char*, std::function<std::shared_ptr<vx::IDevice>()>> cases[] = {
        {"no permission",
         [&] {
             platform.Deny(kCradleHid);
             return nullptr;
         }},
        {"held by another program", [&] { return platform.virt.OpenDevice(kCradleHid); }},
    };
    for (const auto& [name, makeUnopenable] : cases) {
        SCOPED_TRACE(name);
        TearDown();
        view.Reset();
        g_nUsbConnected.store(0);
        platform.RemoveHid(kCradleHid);
        platform.virt.RemoveDevice(kCradleHid);
        AttachCradleByUsb();
        const auto holder = makeUnopenable();
        ASSERT_EQ(platform.OpenDevice(kCradleHid), nullptr);
        Open();
        EXPECT_EQ(view.GetText(IDC_STATUS), kUsbConnectedText);
        EXPECT_EQ(g_nUsbConnected.load(), 1);

        // A keyboard comes and goes: the status stays as it was.
        ASSERT_NE(platform.monitor, nullptr);
        for (const bool arrived : {true, false}) {
            const int redraws = view.At(IDC_STATUS).redraws;
            platform.monitor->Push(arrived, kKeyboardHid);
            ASSERT_TRUE(view.PumpUntil([&] { return view.At(IDC_STATUS).redraws > redraws; }));
            EXPECT_EQ(view.GetText(IDC_STATUS), kUsbConnectedText);
        }
    }
}

TEST_F(DialogTest, StatusFollowsTheCradleThroughArrivalAndRemoval) {
    Open();
    ASSERT_NE(platform.monitor, nullptr);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool arrived;
        const char* path;
        bool connected;
    };
    const Step steps[] = {
        {"a keyboard arrives", [&] { platform.AddHid(kKeyboardHid, 0x046D, 0xC31C, 0x0110); }, true, kKeyboardHid,
         false},
        {"the cradle arrives", [&] { platform.AddHid(kCradleHid, 0x8865, 0x8856, 0x0200); }, true, kCradleHid, true},
        {"the keyboard goes, the cradle stays", [&] { platform.RemoveHid(kKeyboardHid); }, false, kKeyboardHid, true},
        {"COM chosen: still following",
         [&] {
             view.SetCheck(IDC_RADIO_COM, true);
             dlg->OnInterfaceClicked(IDC_RADIO_COM);
             platform.RemoveHid(kCradleHid);
         },
         false, kCradleHid, false},
        {"the cradle comes back", [&] { platform.AddHid(kCradleHid, 0x8865, 0x8856, 0x0200); }, true, kCradleHid, true},
        {"a wrong version is no cradle",
         [&] {
             platform.RemoveHid(kCradleHid);
             platform.AddHid(kCradleHid, 0x8865, 0x8856, 0x0201);
         },
         true, kCradleHid, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        const int redraws = view.At(IDC_STATUS).redraws;
        platform.monitor->Push(s.arrived, s.path);
        ASSERT_TRUE(view.PumpUntil([&] { return view.At(IDC_STATUS).redraws > redraws; }));
        EXPECT_EQ(view.GetText(IDC_STATUS), s.connected ? kUsbConnectedText : kUsbDisconnectedText);
        EXPECT_EQ(g_nUsbConnected.load(), s.connected ? 1 : 0);
        EXPECT_EQ(dlg->OnCtlColor(IDC_STATUS), s.connected ? kColorBlue : kColorBlack);
    }
    EXPECT_TRUE(view.IsEnabled(IDC_STATUS));

    // Other kinds of message change nothing.
    platform.AddHid("/dev/hidraw7", 0x8865, 0x8856, 0x0200);
    const int redraws = view.At(IDC_STATUS).redraws;
    dlg->HandleMsg(MsgData{7, 0, 0, "/dev/hidraw7"});
    EXPECT_EQ(view.At(IDC_STATUS).redraws, redraws);
    EXPECT_EQ(view.GetText(IDC_STATUS), kUsbDisconnectedText);
}

// --- the port list ------------------------------------------------------------------

// Serial adapters plugged in and out: the list follows, the chosen port stays
// selected while it is there and is never replaced by another one.
TEST_F(DialogTest, ThePortListFollowsSerialAdapters) {
    platform.SetPorts({"ttyS0", "ttyUSB1"});
    Stored().WriteString(kValPortName, "ttyUSB1");
    Open();
    ASSERT_NE(platform.portMonitor, nullptr);
    ASSERT_EQ(view.GetText(IDC_PORT), "ttyUSB1");
    using Names = std::vector<std::string>;
    struct Step {
        const char* name;
        Names present;
        bool arrived;
        const char* path;
        Names listed;
        std::string selected;  // "" none
    };
    const Step steps[] = {
        {"an adapter arrives before the one chosen",
         {"ttyS0", "ttyUSB0", "ttyUSB1"},
         true,
         "/dev/ttyUSB0",
         {"ttyS0", "ttyUSB0", "ttyUSB1"},
         "ttyUSB1"},
        {"another arrives after it",
         {"ttyS0", "ttyUSB0", "ttyUSB1", "ttyUSB10"},
         true,
         "/dev/ttyUSB10",
         {"ttyS0", "ttyUSB0", "ttyUSB1", "ttyUSB10"},
         "ttyUSB1"},
        {"the chosen one goes: nothing selected, not ttyUSB10",
         {"ttyS0", "ttyUSB0", "ttyUSB10"},
         false,
         "/dev/ttyUSB1",
         {"ttyS0", "ttyUSB0", "ttyUSB10"},
         ""},
        {"it comes back",
         {"ttyS0", "ttyUSB0", "ttyUSB1", "ttyUSB10"},
         true,
         "/dev/ttyUSB1",
         {"ttyS0", "ttyUSB0", "ttyUSB1", "ttyUSB10"},
         "ttyUSB1"},
        {"another goes",
         {"ttyS0", "ttyUSB1", "ttyUSB10"},
         false,
         "/dev/ttyUSB0",
         {"ttyS0", "ttyUSB1", "ttyUSB10"},
         "ttyUSB1"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        platform.SetPorts(st.present);
        platform.portMonitor->Push(st.arrived, st.path);
        ASSERT_TRUE(view.PumpUntil([&] { return view.At(IDC_PORT).items == st.listed; }));
        EXPECT_EQ(view.GetText(IDC_PORT), st.selected);
        // The port chosen is the user's: kept, and not stored anew.
        EXPECT_EQ(dlg->PortName(), "ttyUSB1");
        EXPECT_EQ(Stored().ReadString(kValPortName), "ttyUSB1");
        EXPECT_EQ(view.timers.count(kPortListTimerId), 1u);
        // A baud rate chosen meanwhile leaves the port chosen as it is.
        view.SetCurSel(IDC_BAUD, 3);
        dlg->OnSelchangeBaudRate();
        EXPECT_EQ(dlg->PortName(), "ttyUSB1");
    }

    // The system may still list a port a moment after it said it went: the
    // list is made once more a little later.
    const int resets = view.At(IDC_PORT).resets;
    const size_t starts = view.timerStarts.size();
    platform.portMonitor->Push(false, "/dev/ttyUSB10");
    ASSERT_TRUE(view.PumpUntil([&] { return view.timerStarts.size() > starts; }));
    EXPECT_EQ(view.At(IDC_PORT).items, (Names{"ttyS0", "ttyUSB1", "ttyUSB10"}));
    EXPECT_EQ(view.At(IDC_PORT).resets, resets);  // an unchanged list is left alone
    EXPECT_EQ(view.timers[kPortListTimerId], kPortListRecheckMs);
    platform.SetPorts({"ttyS0", "ttyUSB1"});
    dlg->OnTimer(kPortListTimerId);
    EXPECT_EQ(view.At(IDC_PORT).items, (Names{"ttyS0", "ttyUSB1"}));
    EXPECT_EQ(view.GetText(IDC_PORT), "ttyUSB1");
    EXPECT_EQ(view.timers.count(kPortListTimerId), 0u);  // once

    // The device messages of HID interfaces leave the list alone, and the
    // port messages the USB status.
    EXPECT_EQ(view.GetText(IDC_STATUS), kUsbDisconnectedText);
    EXPECT_EQ(view.At(IDC_STATUS).redraws, 0);
}

TEST_F(DialogTest, AFirstAdapterBecomesThePortWhenNoneWasChosen) {
    platform.SetPorts({});
    Open();
    ASSERT_NE(platform.portMonitor, nullptr);
    EXPECT_EQ(dlg->PortName(), "");
    platform.SetPorts({"ttyACM0"});
    platform.portMonitor->Push(true, "/dev/ttyACM0");
    ASSERT_TRUE(view.PumpUntil([&] { return view.GetCount(IDC_PORT) == 1; }));
    EXPECT_EQ(view.GetText(IDC_PORT), "ttyACM0");
    EXPECT_EQ(dlg->PortName(), "ttyACM0");
    EXPECT_EQ(Stored().ReadString(kValPortName), "");  // a default, not stored
}

// Adapters come and go during a COM job: the list follows, the job keeps its
// port and ends as it would have.
TEST_F(DialogJobTest, PortChangesDuringAJobLeaveItsPortAlone) {
    SetUpCom();
    const auto image = RandomImage(20000);
    view.SetText(IDC_PATH, dir.Write("app.bin", image));
    dlg->OnUpgrade();
    ASSERT_FALSE(view.IsEnabled(IDC_UPGRADE));
    ASSERT_TRUE(view.PumpUntil([&] { return view.GetBarPos(IDC_PROGRESS) >= 20; }));
    platform.SetPorts({"ttyS0", kPortName, "ttyUSB3"});
    platform.portMonitor->Push(true, "/dev/ttyUSB3");
    platform.SetPorts({kPortName, "ttyUSB3"});
    platform.portMonitor->Push(false, "/dev/ttyS0");
    ASSERT_TRUE(view.PumpUntil([&] { return view.GetCount(IDC_PORT) == 2; }));
    EXPECT_LT(view.GetBarPos(IDC_PROGRESS), 100);  // the job still ran meanwhile
    EXPECT_EQ(view.GetText(IDC_PORT), kPortName);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Log(), kVersions + kUpdating + kVerifying + kSuccess);
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
}

// --- closing ------------------------------------------------------------------------

// Counts the job's callbacks that reach the dialog, from whatever thread.
class CountingDlg final : public Dlg {
public:
    using Dlg::Dlg;
    void OnUpgradeMessage(std::string text) override {
        ++calls;
        Dlg::OnUpgradeMessage(std::move(text));
    }
    void OnUpgradeProgress(int percent) override {
        ++calls;
        Dlg::OnUpgradeProgress(percent);
    }
    void OnUpgradeComplete(int result) override {
        ++calls;
        Dlg::OnUpgradeComplete(result);
    }
    std::atomic<int> calls{0};
};

class DialogQuestionTest : public DialogJobTest {
protected:
    void SetUp() override {
        DialogJobTest::SetUp();
        make = [this] { return std::make_unique<CountingDlg>(view, Dlg::Options{&platform, settingsPath, &manager}); };
    }
    // A COM job under way; its worker waits in a callback for this thread.
    void StartJob() {
        SetUpCom();
        image = RandomImage(20000);
        view.SetText(IDC_PATH, dir.Write("app.bin", image));
        dlg->OnUpgrade();
        ASSERT_FALSE(view.IsEnabled(IDC_UPGRADE));
    }
    // While the question is open its own loop runs: the job goes on.
    bool PumpUntilProgress(int percent) {
        return view.PumpUntil([&] { return view.GetBarPos(IDC_PROGRESS) >= percent; });
    }
    int Calls() { return static_cast<CountingDlg&>(*dlg).calls.load(); }
    bool WorkerGone(int seconds = 10) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (dlg->Upgrader().IsBusy()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<uint8_t> image;
};

// Esc, the close box and File, Exit during a job ask first; No (the default)
// keeps the job, which goes on while the question is open and ends as it
// would have. Without a job they close at once.
TEST_F(DialogQuestionTest, NoKeepsTheJob) {
    StartJob();
    int progressWhileAsked = -1;
    view.answer = [&] {
        EXPECT_TRUE(PumpUntilProgress(50));
        progressWhileAsked = view.GetBarPos(IDC_PROGRESS);
        // Another request to close while it is open waits for its answer.
        EXPECT_FALSE(dlg->OnClose());
        dlg->OnExit();
        return false;
    };
    EXPECT_FALSE(dlg->OnClose());  // Esc or the close box
    EXPECT_EQ(view.questions, std::vector<std::string>{kStopJobQuestion});
    EXPECT_GE(progressWhileAsked, 50);
    EXPECT_FALSE(dlg->IsClosing());
    EXPECT_EQ(view.closed, 0);

    view.answer = nullptr;  // the default button
    dlg->OnCommand(ID_FILE_EXIT);
    EXPECT_EQ(view.questions.size(), 2u);
    EXPECT_EQ(view.closed, 0);
    EXPECT_FALSE(dlg->IsClosing());

    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Log(), kVersions + kUpdating + kVerifying + kSuccess);
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    EXPECT_TRUE(cradle->LastJob().complete);
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));

    // No job: no question.
    EXPECT_TRUE(dlg->OnClose());
    EXPECT_EQ(view.questions.size(), 2u);
    EXPECT_TRUE(dlg->IsClosing());
}

// Yes stops the job: its worker stops promptly, nothing of it reaches the
// dialog afterwards, and the log says it was stopped.
TEST_F(DialogQuestionTest, YesStopsTheJobCleanly) {
    for (const bool viaExit : {false, true}) {
        SCOPED_TRACE(viaExit ? "File, Exit" : "Esc");
        TearDown();
        view.Reset();
        cradle = nullptr;
        platform.virt.RemoveDevice(kPortPath);
        StartJob();
        view.answer = [&] {
            EXPECT_TRUE(PumpUntilProgress(30));
            return true;
        };
        if (viaExit) {
            dlg->OnExit();
            EXPECT_EQ(view.closed, 1);
        } else {
            EXPECT_TRUE(dlg->OnClose());
            EXPECT_EQ(view.closed, 0);  // the window closes itself
        }
        EXPECT_EQ(view.questions.size(), 1u);
        EXPECT_TRUE(dlg->IsClosing());
        const std::string log = Log();
        ASSERT_GE(log.size(), std::strlen(kJobStoppedText));
        EXPECT_EQ(log.substr(log.size() - std::strlen(kJobStoppedText)), kJobStoppedText);
        EXPECT_EQ(log.find(kAbort), std::string::npos);
        EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorRed);
        EXPECT_TRUE(view.timers.empty());

        const int calls = Calls();
        EXPECT_TRUE(WorkerGone());
        view.Pump(50);
        EXPECT_EQ(Calls(), calls);
        EXPECT_EQ(Log(), log);
        EXPECT_FALSE(cradle->LastJob().complete);
    }
}

// The job ends while the question is open: Yes then only closes. A job
// begun meanwhile (the question is modal, but the behaviour does not count
// on it) is not the one asked about: it is asked about in turn.
TEST_F(DialogQuestionTest, AJobThatEndsWhileTheQuestionIsOpen) {
    StartJob();
    int asked = 0;
    view.answer = [&] {
        ++asked;
        EXPECT_TRUE(WaitForEnd());
        return true;
    };
    EXPECT_TRUE(dlg->OnClose());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Log(), kVersions + kUpdating + kVerifying + kSuccess);  // nothing stopped
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    EXPECT_TRUE(cradle->LastJob().complete);

    TearDown();
    view.Reset();
    platform.virt.RemoveDevice(kPortPath);
    StartJob();
    std::vector<uint8_t> second = RandomImage(5000, 11);
    view.answer = [&] {
        if (view.questions.size() == 1) {
            EXPECT_TRUE(WaitForEnd());
            view.SetText(IDC_PATH, dir.Write("second.bin", second));
            dlg->OnUpgrade();
            EXPECT_FALSE(view.IsEnabled(IDC_UPGRADE));
            return true;  // about the first job
        }
        return false;  // the second one goes on
    };
    EXPECT_FALSE(dlg->OnClose());
    EXPECT_EQ(view.questions.size(), 2u);
    EXPECT_FALSE(dlg->IsClosing());
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(view.GetBarColor(IDC_PROGRESS), kColorGreen);
    EXPECT_EQ(cradle->LastJob().image, AsSent(second));
}

// A termination request stops a job without asking, as Yes would.
TEST_F(DialogQuestionTest, ATerminationRequestStopsWithoutAsking) {
    StartJob();
    ASSERT_TRUE(PumpUntilProgress(10));
    dlg->StopAndClose();
    EXPECT_TRUE(view.questions.empty());
    EXPECT_TRUE(dlg->IsClosing());
    EXPECT_TRUE(dlg->OnClose());  // the window's own closing then goes through
    EXPECT_TRUE(view.questions.empty());
    const std::string log = Log();
    EXPECT_EQ(log.substr(log.size() - std::strlen(kJobStoppedText)), kJobStoppedText);
    EXPECT_TRUE(WorkerGone());
    EXPECT_FALSE(cradle->LastJob().complete);
}

// The window runs on a user-interface thread of its own, as in the program;
// the dialog is closed and destroyed there while the job's worker is either
// waiting in a callback for that very thread, or blocked on the device.
TEST(DialogClose, ClosingDuringAJobNeverDeadlocks) {
    for (const bool inCallback : {true, false}) {
        SCOPED_TRACE(inCallback ? "worker waits in a callback" : "worker waits on the device");
        g_nUsbConnected.store(0);
        TempDir dir;
        TestPlatform platform;
        CZRDeviceManager manager;
        manager.SetPlatform(&platform);
        auto cradle = std::make_shared<vx::sim::CradleModel>();
        platform.virt.AddDevice(kPortPath, cradle);
        platform.SetPorts({kPortName});
        const std::string image = dir.Write("app.bin", RandomImage(20000));

        std::unique_ptr<FakeView> view;
        std::atomic<bool> stop{false};
        std::promise<void> viewMade;
        std::thread ui([&] {
            view = std::make_unique<FakeView>();
            viewMade.set_value();
            while (!stop.load()) view->Pump(20);
        });
        viewMade.get_future().wait();
        auto onUi = [&](std::function<void()> fn) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            view->Post([fn, done] {
                fn();
                done->set_value();
            });
            return finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        };

        std::unique_ptr<Dlg> dlg;
        ASSERT_TRUE(onUi([&] {
            dlg = std::make_unique<Dlg>(*view, Dlg::Options{&platform, dir.Path("settings.reg"), &manager});
            dlg->OnInitDialog();
            view->SetCheck(IDC_RADIO_COM, true);
            dlg->OnInterfaceClicked(IDC_RADIO_COM);
            view->SetText(IDC_PATH, image);
        }));
        if (!inCallback) platform.virt.SetStalled(true);
        bool running = false, waited = false;
        const bool closed = onUi([&] {
            dlg->OnUpgrade();
            running = !view->IsEnabled(IDC_UPGRADE);
            if (inCallback) {
                // This thread does not come back to its loop: the worker's
                // first callback waits for it.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (view->Gate().Waiting() == 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                waited = view->Gate().Waiting() == 1;
            } else {
                platform.virt.WaitForStalledReader();
                waited = true;
            }
            view->answer = [] { return true; };  // stop the job
            dlg->OnExit();                       // File, Exit
            dlg.reset();                         // the window goes; its upgrader stops the worker
        });
        if (!closed) {
            ADD_FAILURE() << "closing the dialog did not finish: deadlock";
            std::_Exit(1);
        }
        EXPECT_TRUE(running);
        EXPECT_TRUE(waited);
        EXPECT_EQ(view->closed, 1);
        EXPECT_EQ(view->questions.size(), 1u);
        EXPECT_EQ(view->Gate().Waiting(), 0);
        EXPECT_FALSE(cradle->LastJob().complete);
        stop.store(true);
        ui.join();
        manager.Stop();
    }
}

}  // namespace
