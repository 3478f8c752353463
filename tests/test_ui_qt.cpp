// The dialog's Qt window, off screen: it shows what the behaviour sets, routes
// the user's actions to it, and a click on Upgrade runs a job to its bar.
#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "sim/cradle_model.h"
#include "sim/sim_platform.h"
#include "sim/virtual/virtual_platform.h"
#include "temp_dir.h"
#include "transport/device_manager.h"
#include "ui/flash_utility_dlg.h"
#include "ui/qt/demo.h"
#include "ui/qt/dialog_window.h"
#include "ui/qt/window_view.h"

using namespace vx::ui;

namespace {

// The generator starts from the same seed on each call, so calls with the same size give the same
// bytes and a failing job can be repeated. The returned path goes into the settings as the
// firmware image to send.
std::string WriteImage(const vxtest::TempDir& dir, const std::string& name, size_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 gen(3);
    for (auto& b : bytes) b = static_cast<uint8_t>(gen());
    return dir.Write(name, bytes);
}

// A window and its behaviour on simulated devices.
struct Bench {
    // Both arguments are optional: without a platform the simulated one is used, and without a
    // settings path a file in the bench's own folder. The initialisers rely on the member order
    // below, since platform is built on virt and settingsPath may come from dir.
    explicit Bench(vx::IPlatform* other = nullptr, std::string settings = {})
        : platform(virt, true), settingsPath(settings.empty() ? dir.Path("settings.reg") : std::move(settings)) {
        // This global outlives a Bench, so it is zeroed here; a cradle announced in an earlier
        // test must not make the next dialog start as connected.
        g_nUsbConnected.store(0);
        // These two ports are what the port list shows when no other platform is given. The /dev
        // path links a port to a simulated device: tests that run a job add their cradle to virt
        // under the same "/dev/ttyUSB0".
        platform.AddSerialPort({"ttyS0", "/dev/ttyS0", "", 0, 0});
        platform.AddSerialPort({"ttyUSB0", "/dev/ttyUSB0", "", 0, 0});
        use = other ? other : &platform;
        manager.SetPlatform(use);
        manager.SetPoster(&DialogWindow::PostToUiThread);
    }
    // Takes things down against the order of Open. The window first lets go of the dialog, then
    // the dialog goes before the view it refers to, and the view before its window. The manager,
    // which the dialog was given by pointer, is stopped last. A test that never called Open has no
    // window to detach.
    ~Bench() {
        if (window) window->Attach(nullptr);
        dialog.reset();
        view.reset();
        window.reset();
        manager.Stop();
    }
    // Kept apart from the constructor so that a test can store settings and add devices first;
    // OnInitDialog is where the stored choices reach the controls. The dialog is attached before
    // it is initialised and the window shown only after that.
    void Open() {
        window = std::make_unique<DialogWindow>();
        view = std::make_unique<WindowView>(*window);
        dialog = std::make_unique<CVX7K30FlashUtilityDlg>(*view,
                                                          CVX7K30FlashUtilityDlg::Options{use, settingsPath, &manager});
        window->Attach(dialog.get());
        dialog->OnInitDialog();
        window->show();
    }
    // Gives null when the control is of another type than T. The tests use the result unchecked,
    // so T must match the kind of control that the id names.
    template <class T>
    T* Get(int id) {
        return qobject_cast<T*>(window->Control(id));
    }
    // Opens the same key and file as the dialog, on first use. Tests write through it before Open
    // and read it afterwards to see what the dialog has stored, so it relies on one store seeing
    // what another one saved.
    CRegSettings& Stored() {
        if (!stored) stored = std::make_unique<CRegSettings>(kSettingsKeyPath, settingsPath);
        return *stored;
    }

    // The order of these members matters: dir comes before settingsPath and virt before platform,
    // because the constructor builds the later ones from the earlier ones.
    vxtest::TempDir dir;
    vx::virt::VirtualPlatform virt;
    vx::sim::SimPlatform platform;
    // Not owned. It points either at platform above or at the caller's platform, which then has to
    // outlive the bench.
    vx::IPlatform* use = nullptr;
    std::string settingsPath;
    CZRDeviceManager manager;
    std::unique_ptr<CRegSettings> stored;
    std::unique_ptr<DialogWindow> window;
    std::unique_ptr<WindowView> view;
    std::unique_ptr<CVX7K30FlashUtilityDlg> dialog;
};

// Asks for the Active group by name, so the answer is the colour that was set, whether or not the
// window is active or the control greyed.
QColor TextColor(QWidget* w) {
    return w->palette().color(QPalette::Active, QPalette::WindowText);
}

}  // namespace

// Qt Test runs each private slot as one test. Each slot builds its own Bench, so windows, settings
// files and simulated devices are not shared; a failed QVERIFY or QCOMPARE returns from the slot,
// and the Bench destructor then cleans up.
class DialogWindowTest : public QObject {
    Q_OBJECT

private slots:
    void showsTheTemplateAndWhatTheBehaviourSets() {
        Bench b;
        // The stored numbers are the ids of the chosen controls and menu items: 1009 selects COM,
        // 1023 Cradle and 32772 the loader, as the checks below show. They must be written before
        // Open, which reads them.
        b.Stored().WriteNumber(kValInterface, 1009);
        b.Stored().WriteNumber(kValObject, 1023);
        b.Stored().WriteNumber(kValFirmware, 32772);
        // There is a path per combination of object and firmware. Cradle with loader is the
        // combination chosen above, so this is the one the path box has to show.
        b.Stored().WriteString(kValCradleLoaderPath, "/fw/cradle loader.bin");
        b.Stored().WriteString(kValPortName, "ttyUSB0");
        b.Open();
        DialogWindow& w = *b.window;
        WindowView& v = *b.view;

        QCOMPARE(w.windowTitle(), QStringLiteral("VX Series Cordless Flash Utility"));
        QVERIFY(b.Get<QRadioButton>(IDC_RADIO_COM)->isChecked());
        QVERIFY(!b.Get<QRadioButton>(IDC_RADIO_USB)->isChecked());
        QVERIFY(b.Get<QRadioButton>(IDC_RADIO_CRADLE)->isChecked());
        QVERIFY(!b.Get<QRadioButton>(IDC_RADIO_HHU)->isChecked());
        QVERIFY(w.MenuAction(ID_FIRMWARE_LOADER)->isChecked());
        QVERIFY(!w.MenuAction(ID_FIRMWARE_APP)->isChecked());
        QCOMPARE(b.Get<QLineEdit>(IDC_PATH)->text(), QStringLiteral("/fw/cradle loader.bin"));
        QCOMPARE(b.Get<QComboBox>(IDC_PORT)->count(), 2);
        QCOMPARE(b.Get<QComboBox>(IDC_PORT)->currentText(), QStringLiteral("ttyUSB0"));
        // No baud rate was stored, so this is the default.
        QCOMPARE(b.Get<QComboBox>(IDC_BAUD)->currentText(), QStringLiteral("115200"));
        QVERIFY(b.Get<QComboBox>(IDC_PORT)->isEnabled());
        QVERIFY(b.Get<QLabel>(IDC_STATUS)->isEnabled());  // not greyed while COM is chosen
        QCOMPARE(b.Get<QLabel>(IDC_STATUS)->text(), QStringLiteral("USB is disconnected"));

        // The template: texts, kinds and dialog-unit positions.
        struct Placed {
            int id;
            int x, y, cx, cy;
            const char* text;
        };
        // Positions are in dialog units, as id, x, y, width and height. A null text means that the
        // loop below does not check the control's text.
        const Placed placed[] = {
            {IDC_LOG, 7, 36, 269, 133, nullptr},
            {IDC_TITLE, 110, 7, 265, 22, kTitleText},
            {IDC_PROGRESS, 7, 198, 368, 14, nullptr},
            {IDC_GROUP_INTERFACE, 284, 35, 91, 79, "Interface"},
            {IDC_RADIO_USB, 294, 49, 30, 10, "USB"},
            {IDC_RADIO_COM, 294, 63, 32, 10, "COM"},
            {IDC_PATH, 7, 177, 322, 14, nullptr},
            {IDC_BROWSE, 339, 176, 36, 15, "Browse"},
            {IDC_UPGRADE, 325, 219, 50, 16, "Upgrade"},
            {IDC_LABEL_PORT, 304, 80, 18, 8, "Port:"},
            {IDC_LABEL_BAUD, 289, 96, 33, 8, "Baudrate:"},
            {IDC_GROUP_OBJECT, 284, 124, 91, 45, "Object"},
            {IDC_RADIO_HHU, 294, 138, 60, 10, "Handheld unit"},
            {IDC_RADIO_CRADLE, 294, 152, 36, 10, "Cradle"},
            {IDC_STATUS, 7, 226, 73, 9, nullptr},
            {IDC_JOB_STATUS, 84, 226, 237, 9, nullptr},
        };
        for (const auto& p : placed) {
            QWidget* c = w.Control(p.id);
            QVERIFY2(c, qPrintable(QString::number(p.id)));
            // The expected rectangle goes through the window's own unit conversion, so the check
            // does not depend on the pixel size of the font in use.
            QCOMPARE(c->geometry(), w.Units().Rect(p.x, p.y, p.cx, p.cy));
            if (p.text) QCOMPARE(QString::fromStdString(v.GetText(p.id)), QString::fromUtf8(p.text));
        }
        QCOMPARE(w.Client()->size(), w.Units().Rect(0, 0, 382, 242).size());
        // Tab order: the template's, statics left out.
        const int order[] = {IDC_LOG,     IDC_RADIO_USB, IDC_RADIO_COM, IDC_PATH,      IDC_BROWSE,
                             IDC_UPGRADE, IDC_PORT,      IDC_BAUD,      IDC_RADIO_HHU, IDC_RADIO_CRADLE};
        // Ten controls give nine neighbouring pairs; the step from the last back to the first is
        // not checked. Qt's focus chain also holds widgets that take no focus, such as labels, so
        // those are skipped before comparing.
        for (size_t i = 0; i + 1 < std::size(order); ++i) {
            QWidget* next = w.Control(order[i])->nextInFocusChain();
            while (next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
            // A control's object name is its id in decimal, which identifies it here whatever its
            // type.
            QCOMPARE(next->objectName(), QString::number(order[i + 1]));
        }
        // The menu and its command numbers.
        const auto menus = w.findChild<QMenuBar*>()->actions();
        QCOMPARE(menus.size(), 3);
        QCOMPARE(menus[0]->text(), QStringLiteral("File"));
        QCOMPARE(menus[1]->text(), QStringLiteral("Firmware"));
        QCOMPARE(menus[2]->text(), QStringLiteral("Help"));
        QCOMPARE(w.MenuAction(ID_FILE_EXIT)->text(), QStringLiteral("Exit"));
        // Compares pointers: the entry in the menu must be the very action that MenuAction
        // returns, or triggering it by id would test something the user cannot reach.
        QCOMPARE(menus[1]->menu()->actions()[0], w.MenuAction(ID_FIRMWARE_LOADER));
        QCOMPARE(menus[1]->menu()->actions()[1], w.MenuAction(ID_FIRMWARE_APP));
        QCOMPARE(w.MenuAction(ID_HELP_ABOUT)->text(), QStringLiteral("About"));

        // The title: red, a character cell 30 pixels high.
        auto* title = b.Get<QLabel>(IDC_TITLE);
        QCOMPARE(TextColor(title), QColor(255, 0, 0));
        const QFontMetricsF tm(title->font());
        // Ascent plus descent is the height of the character cell. The tolerance of 1.5 pixels
        // allows for fonts that cannot be scaled to exactly 30.
        QVERIFY(qAbs(tm.ascent() + tm.descent() - 30) <= 1.5);

        // The log: what the behaviour wrote, line ends as a person sees them.
        b.dialog->AppendLog("Cradle Loader Version: V1.02\r\n");
        b.dialog->AppendLog("Updating, don't remove power ...\r\n");
        // The behaviour writes "\r\n" but the edit control shows a plain line break. The view's
        // GetText has to turn it back, so the behaviour reads the same text that it wrote.
        QCOMPARE(b.Get<QPlainTextEdit>(IDC_LOG)->toPlainText(),
                 QStringLiteral("Cradle Loader Version: V1.02\nUpdating, don't remove power ...\n"));
        QCOMPARE(v.GetText(IDC_LOG),
                 std::string("Cradle Loader Version: V1.02\r\nUpdating, don't remove power ...\r\n"));

        // The bar's colours are really drawn.
        for (const auto& [color, name] :
             {std::pair{kColorBlue, "#0000ff"}, {kColorGreen, "#00ff00"}, {kColorRed, "#ff0000"}}) {
            v.SetBarColor(IDC_PROGRESS, color);
            // At 100 the filled part covers the middle of the bar, so the pixel sampled there has
            // the bar's colour and not that of the empty part.
            v.SetBarPos(IDC_PROGRESS, 100);
            const QImage shot = b.Get<QProgressBar>(IDC_PROGRESS)->grab().toImage();
            QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(QString::fromUtf8(name)));
        }
        // A failure before any block was sent shows too.
        v.SetBarPos(IDC_PROGRESS, 0);
        for (const auto& [color, name] : {std::pair{kColorRed, "#ffe0e0"}, {kColorBlue, "#ffffff"}}) {
            v.SetBarColor(IDC_PROGRESS, color);
            const QImage shot = b.Get<QProgressBar>(IDC_PROGRESS)->grab().toImage();
            QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(QString::fromUtf8(name)));
        }

        // The status follows the cradle, blue while it is there.
        b.platform.AddHidInterface({"/dev/hidraw4", true, 0x8865, 0x8856, 0x0200});
        // The interface was added to the platform first, so it can be found when its arrival is
        // announced. The label is read straight afterwards without running the event loop, so a
        // change announced on this thread must take effect within the call.
        b.manager.OnDeviceChange(vx::kDeviceArrival, vx::kDeviceTypeInterface, "/dev/hidraw4");
        QCOMPARE(b.Get<QLabel>(IDC_STATUS)->text(), QStringLiteral("USB is connected"));
        QCOMPARE(TextColor(b.Get<QLabel>(IDC_STATUS)), QColor(0, 0, 255));

        // Clicks reach the behaviour.
        QTest::mouseClick(b.Get<QRadioButton>(IDC_RADIO_HHU), Qt::LeftButton);
        // The click is stored at once, not on closing. No path was stored for the handheld unit's
        // loader, so the path box empties instead of keeping the cradle's path.
        QCOMPARE(b.Stored().ReadNumber(kValObject), 1022u);
        QCOMPARE(b.Get<QLineEdit>(IDC_PATH)->text(), QString());
        w.MenuAction(ID_FIRMWARE_APP)->trigger();
        QVERIFY(w.MenuAction(ID_FIRMWARE_APP)->isChecked());
        QVERIFY(!w.MenuAction(ID_FIRMWARE_LOADER)->isChecked());
        QCOMPARE(b.Stored().ReadNumber(kValFirmware), 32773u);
        QTest::mouseClick(b.Get<QRadioButton>(IDC_RADIO_USB), Qt::LeftButton);
        QVERIFY(b.Get<QLabel>(IDC_STATUS)->isEnabled());
        QVERIFY(!b.Get<QComboBox>(IDC_PORT)->isEnabled());

        // Enter in the path box takes the path over; the window stays.
        auto* path = b.Get<QLineEdit>(IDC_PATH);
        // The box is empty at this point, because the handheld unit's APP has no stored path
        // either. The typed text is therefore the whole path, and it is stored under the key for
        // that combination.
        path->setFocus();
        QTest::keyClicks(path, "/typed/app.bin");
        QTest::keyClick(path, Qt::Key_Return);
        QVERIFY(w.isVisible());
        QCOMPARE(b.Stored().ReadString(kValHhuAppPath), std::string("/typed/app.bin"));
        QVERIFY(!b.dialog->IsClosing());

        // Esc closes.
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(!w.isVisible());
        QVERIFY(b.dialog->IsClosing());
    }

    void clickOnUpgradeRunsAJobToItsGreenBar() {
        Bench b;
        auto cradle = std::make_shared<vx::sim::CradleModel>();
        // Object and firmware are left unset in this test, so the job runs with their defaults,
        // the handheld unit and its APP. That is why the image is stored under kValHhuAppPath.
        b.virt.AddDevice("/dev/ttyUSB0", cradle);
        b.Stored().WriteNumber(kValInterface, 1009);
        b.Stored().WriteString(kValPortName, "ttyUSB0");
        b.Stored().WriteString(kValHhuAppPath, WriteImage(b.dir, "app.bin", 20000));
        b.Open();
        auto* upgrade = b.Get<QPushButton>(IDC_UPGRADE);
        QTest::mouseClick(upgrade, Qt::LeftButton);
        // The button is greyed within the click itself, before any event is processed, so a second
        // click cannot start another job.
        QVERIFY(!upgrade->isEnabled());
        // Enter on any control leaves the dialog, and so the job, running.
        for (int id :
             {IDC_LOG, IDC_RADIO_USB, IDC_RADIO_COM, IDC_PATH, IDC_PORT, IDC_BAUD, IDC_RADIO_HHU, IDC_RADIO_CRADLE}) {
            QWidget* control = b.window->Control(id);
            control->setFocus();
            // Key_Return is the main key and Key_Enter the one on the keypad; Qt reports them
            // separately, so both are tried.
            for (auto key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(control, key);
            QVERIFY2(b.window->isVisible(), qPrintable(QString::number(id)));
            QVERIFY(!b.dialog->IsClosing());
        }
        // What names the job is greyed: clicks on USB and Cradle change
        // nothing, the Firmware items cannot be chosen.
        for (int id : {IDC_RADIO_USB, IDC_RADIO_CRADLE}) QTest::mouseClick(b.window->Control(id), Qt::LeftButton);
        QVERIFY(b.Get<QRadioButton>(IDC_RADIO_COM)->isChecked());
        QVERIFY(b.Get<QRadioButton>(IDC_RADIO_HHU)->isChecked());
        QVERIFY(!b.window->MenuAction(ID_FIRMWARE_LOADER)->isEnabled());
        QVERIFY(!b.Get<QLineEdit>(IDC_PATH)->isEnabled());
        // Waits for both conditions, as the button and the worker are separate signs of the end.
        // The macro runs the event loop while it waits, which the worker needs for its calls into
        // this thread.
        QTRY_VERIFY_WITH_TIMEOUT(upgrade->isEnabled() && !b.dialog->Upgrader().IsBusy(), 20000);
        QVERIFY(b.window->MenuAction(ID_FIRMWARE_LOADER)->isEnabled());
        QVERIFY(b.Get<QRadioButton>(IDC_RADIO_USB)->isEnabled());
        QVERIFY(b.Get<QLabel>(IDC_JOB_STATUS)->text().startsWith(QStringLiteral("Done: the APP written into")));
        QCOMPARE(b.Get<QProgressBar>(IDC_PROGRESS)->value(), 100);
        QCOMPARE(b.view->GetBarColor(IDC_PROGRESS), kColorGreen);
        QVERIFY(b.Get<QPlainTextEdit>(IDC_LOG)->toPlainText().endsWith(
            QStringLiteral("Flash verifying ...\nUpdate success.\n")));
        // Asks the simulated cradle itself, so a green bar alone does not pass the test.
        QVERIFY(cradle->LastJob().complete);
    }

    // Esc while the worker waits in a callback for this very thread: the
    // question opens and its own event loop lets the job go on (no
    // deadlock); No, the default and what Esc in the question gives, keeps
    // the job and the window, and the job ends green.
    void escDuringAJobAsksAndNoKeepsTheJob() {
        Bench b;
        auto cradle = std::make_shared<vx::sim::CradleModel>();
        b.virt.AddDevice("/dev/ttyUSB0", cradle);
        b.Stored().WriteNumber(kValInterface, 1009);
        b.Stored().WriteString(kValPortName, "ttyUSB0");
        b.Stored().WriteString(kValHhuAppPath, WriteImage(b.dir, "app.bin", 20000));
        b.Open();
        auto* upgrade = b.Get<QPushButton>(IDC_UPGRADE);
        QTest::mouseClick(upgrade, Qt::LeftButton);
        // Sleeps without processing events on purpose: serving them would answer the worker's
        // call, and the test could not catch it waiting. The 10 second limit turns a worker that
        // never calls into a failed check below.
        QElapsedTimer t;
        t.start();
        while (b.view->WaitingUiCalls() == 0 && t.elapsed() < 10000) QThread::msleep(1);
        QCOMPARE(b.view->WaitingUiCalls(), 1);

        QString text, title;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton, escapeButton = QMessageBox::NoButton;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Stays at -1 unless the timer has read the bar, so the later check for a value above 0
        // also shows that the question was really seen.
        int progress = -1;
        QTimer answer;
        // The key press further down does not return while the question is open, so the answer has
        // to come from a timer served by the question's own event loop. It tries every 10 ms and
        // holds the answer back until the bar has left 0, which proves that the job moves on
        // meanwhile.
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QMessageBox* box = b.view->OpenQuestion();
            if (!box || b.Get<QProgressBar>(IDC_PROGRESS)->value() == 0) return;
            // Stopped before the box is closed, so that the timer cannot fire again and send a
            // second Esc.
            answer.stop();
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            defaultButton = box->standardButton(box->defaultButton());
            escapeButton = box->standardButton(qobject_cast<QAbstractButton*>(box->escapeButton()));
            progress = b.Get<QProgressBar>(IDC_PROGRESS)->value();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        answer.start(10);
        QTest::keyClick(b.window.get(), Qt::Key_Escape);
        QCOMPARE(text, QString::fromUtf8(kStopJobQuestion));
        QCOMPARE(title, QString::fromUtf8(kDialogCaption));
        QCOMPARE(icon, QMessageBox::Warning);
        QCOMPARE(defaultButton, QMessageBox::No);
        QCOMPARE(escapeButton, QMessageBox::No);
        QVERIFY(progress > 0);  // the job went on while the question was open
        QVERIFY(b.window->isVisible());
        QVERIFY(!b.dialog->IsClosing());
        QVERIFY(b.view->OpenQuestion() == nullptr);

        // After No the job has to run to its normal end, not merely leave the window open.
        QTRY_VERIFY_WITH_TIMEOUT(upgrade->isEnabled() && !b.dialog->Upgrader().IsBusy(), 20000);
        QCOMPARE(b.view->GetBarColor(IDC_PROGRESS), kColorGreen);
        QVERIFY(cradle->LastJob().complete);
        // Without a job Esc closes at once.
        QTest::keyClick(b.window.get(), Qt::Key_Escape);
        QVERIFY(!b.window->isVisible());
    }

    // Yes stops the job: the worker, blocked on a device that does not
    // answer, stops at once, the window closes and the log says why.
    void yesStopsTheJobAndCloses() {
        Bench b;
        auto cradle = std::make_shared<vx::sim::CradleModel>();
        b.virt.AddDevice("/dev/ttyUSB0", cradle);
        b.Stored().WriteNumber(kValInterface, 1009);
        b.Stored().WriteString(kValPortName, "ttyUSB0");
        b.Stored().WriteString(kValHhuAppPath, WriteImage(b.dir, "app.bin", 20000));
        b.Open();
        // Set before the click, so the job meets a silent device from its first read.
        b.virt.SetStalled(true);
        QTest::mouseClick(b.Get<QPushButton>(IDC_UPGRADE), Qt::LeftButton);
        // Esc must arrive while the worker is blocked in a read; without this wait it could come
        // before the job got that far.
        b.virt.WaitForStalledReader();
        // Queued now, but run only once the question's event loop starts, since the key press
        // below blocks until the question is answered.
        QTimer::singleShot(0, [&] {
            if (QMessageBox* box = b.view->OpenQuestion()) box->button(QMessageBox::Yes)->click();
        });
        // Times everything from Esc to the destruction of the dialog. A stop or teardown that
        // waited for the silent device would run past the 5 second limit.
        QElapsedTimer t;
        t.start();
        QTest::keyClick(b.window.get(), Qt::Key_Escape);
        QVERIFY(!b.window->isVisible());
        QVERIFY(b.dialog->IsClosing());
        QVERIFY(b.view->GetText(IDC_LOG).ends_with(kJobStoppedText));
        QCOMPARE(b.view->GetBarColor(IDC_PROGRESS), kColorRed);
        QTRY_VERIFY_WITH_TIMEOUT(!b.dialog->Upgrader().IsBusy(), 5000);
        // No call into this thread may be left waiting, or the worker would hang on a window that
        // is already closed.
        QCOMPARE(b.view->WaitingUiCalls(), 0);
        b.window->Attach(nullptr);
        b.dialog.reset();
        QVERIFY(t.elapsed() < 5000);
        QVERIFY(!cradle->LastJob().complete);
    }

    // The file dialog's filters read as their names alone.
    void theFileFiltersReadAsOneItemEach() {
        Bench b;
        b.Open();
        QStringList shown, filters;
        // ShowOpenFileDialog blocks until its dialog closes, so the inspection is queued first and
        // ends by rejecting the dialog; the call then returns false.
        QTimer::singleShot(0, [&] {
            auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!files) return;
            if (auto* types = files->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
                // These are the entries as the user sees them, while nameFilters gives the full
                // strings with the patterns that do the matching.
                for (int i = 0; i < types->count(); ++i) shown << types->itemText(i);
            }
            filters = files->nameFilters();
            files->reject();
        });
        QVERIFY(!b.view->ShowOpenFileDialog("", kBrowseFilter, kBrowseDefaultExt));
        QCOMPARE(shown, (QStringList{QStringLiteral("Bin Files(*.bin)"), QStringLiteral("ALL Files(*.*)")}));
        // ALL Files means every file, with or without a dot in its name.
        QCOMPARE(filters,
                 (QStringList{QStringLiteral("Bin Files(*.bin) (*.bin)"), QStringLiteral("ALL Files(*.*) (*)")}));
    }

    // The window manager's title-bar menu takes no items from Qt: the About
    // box is reached through Help, About.
    void helpAboutOpensTheAboutBox() {
        Bench b;
        b.Open();
        QString caption, version, release;
        QTimer::singleShot(0, [&] {
            auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!about) return;
            caption = about->windowTitle();
            if (auto* label = about->findChild<QLabel*>(QStringLiteral("AboutVersion"))) version = label->text();
            if (auto* label = about->findChild<QLabel*>(QStringLiteral("AboutRelease"))) release = label->text();
            // Buttons are named by their id too; "1" is the one that closes the box and lets the
            // trigger below return.
            if (auto* ok = about->findChild<QPushButton*>(QStringLiteral("1"))) ok->click();
        });
        b.window->MenuAction(ID_HELP_ABOUT)->trigger();
        QCOMPARE(caption, QStringLiteral("About VX Series Cordless Flash Utility"));
        QCOMPARE(version, QStringLiteral("VX Series Cordless Flash Utility V2.0.1"));
        // VX_VERSION is a string literal joined on at compile time, so this line follows the
        // version of the build.
        QCOMPARE(release, QStringLiteral("Release " VX_VERSION));
        QVERIFY(!QApplication::activeModalWidget());
    }

    // The demonstration: the simulated cradle on a pseudo-terminal, in real
    // time, listed among the ports.
    void demoRunsAJobOnAPseudoTerminal() {
        // Declared before the bench so that it is destroyed after it: the bench only points at the
        // demo's platform. Start has to succeed before the platform and the settings path are
        // used.
        Demo demo;
        std::string error;
        QVERIFY2(demo.Start(error), error.c_str());
        Bench b(&demo.Platform(), demo.SettingsPath());
        b.Open();
        auto* port = b.Get<QComboBox>(IDC_PORT);
        // Named as the system's ports are: "pts/6" beside "ttyS0".
        QCOMPARE(port->currentText(), QString::fromStdString(demo.PortName()));
        QVERIFY(!demo.PortName().empty() && demo.PortName()[0] != '/');
        auto* upgrade = b.Get<QPushButton>(IDC_UPGRADE);
        QTest::mouseClick(upgrade, Qt::LeftButton);
        QVERIFY(!upgrade->isEnabled());
        // The limit is three times that of the other jobs, because this one runs in real time.
        QTRY_VERIFY_WITH_TIMEOUT(upgrade->isEnabled() && !b.dialog->Upgrader().IsBusy(), 60000);
        QCOMPARE(b.view->GetBarColor(IDC_PROGRESS), kColorGreen);
        QVERIFY(demo.LastSerialJob().complete);
        QCOMPARE(demo.LastSerialJob().baud, 460800);
    }
};

// Supplies main with a QApplication and runs the slots above. The include after it brings in the
// meta-object code that Q_OBJECT needs for a class defined in a .cpp file.
QTEST_MAIN(DialogWindowTest)
#include "test_ui_qt.moc"
