// A plain view for the dialog's behaviour, with an event loop of its own, and
// a platform with serial ports, HID interfaces and device changes that the
// test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/virtual/virtual_platform.h"
#include "ui/dialog_view.h"
#include "ui/ui_call_gate.h"

namespace vxtest {

using namespace vx::ui;

// Stands in for the dialog's window and for the machine under it, so that a test can drive the
// dialog without a screen or hardware. The view keeps each control's state in plain maps that a
// test reads and sets directly, and calls from other threads reach it through a gate that posts to
// a locked queue, which runs when the UI thread pumps. The platform hands out lists and refusals
// set by the test and passes the rest to a virtual platform. Changing a list announces nothing: a
// test also pushes the change into the monitor that the platform created.
class FakeView final : public IDialogView {
public:
    struct Control {
        std::string text;
        bool checked = false;
        bool enabled = true;
        std::vector<std::string> items;
        // -1 means no selection; GetText() then gives an empty string for the two drop-down lists.
        int sel = -1;
        int pos = 0;
        ColorRef color = kColorDefault;
        int redraws = 0;
        int scrolls = 0;
        int resets = 0;  // ResetContent
    };
    struct FileRequest {
        std::string initial, filter, ext;
    };

    // The controls of the template, as the window starts.
    explicit FakeView(std::thread::id uiThread = std::this_thread::get_id())
        : m_uiThread(uiThread), m_gate(MakeGate()) {
        Reset();
    }

    // Back to the template's state, as a new window.
    void Reset() {
        // A new gate, so that a StopUiCalls() on the previous window does not carry over to this
        // one.
        m_gate = MakeGate();
        controls.clear();
        menu.clear();
        menuDisabled.clear();
        timers.clear();
        timerStarts.clear();
        fileAnswers.clear();
        fileRequests.clear();
        aboutShown = 0;
        closed = 0;
        questions.clear();
        answer = nullptr;
        controls[IDC_TITLE].text = kTitleText;
        // Indexing the map is enough to create the control with its defaults. Without an entry
        // here, At() reports the id as unknown.
        controls[IDC_LOG];
        controls[IDC_PROGRESS];
        controls[IDC_GROUP_INTERFACE].text = "Interface";
        controls[IDC_RADIO_USB].text = "USB";
        controls[IDC_RADIO_COM].text = "COM";
        controls[IDC_PATH];
        controls[IDC_BROWSE].text = "Browse";
        controls[IDC_UPGRADE].text = "Upgrade";
        controls[IDC_STATUS].text = kUsbDisconnectedText;
        controls[IDC_LABEL_PORT].text = "Port:";
        controls[IDC_LABEL_BAUD].text = "Baudrate:";
        controls[IDC_PORT];
        // Fills the list but selects nothing, so the baud rate reads as empty until SetCurSel() is
        // called.
        for (const char* rate : kBaudRates) controls[IDC_BAUD].items.push_back(rate);
        controls[IDC_GROUP_OBJECT].text = "Object";
        controls[IDC_RADIO_HHU].text = "Handheld unit";
        controls[IDC_RADIO_CRADLE].text = "Cradle";
        controls[IDC_JOB_STATUS];
        menu[ID_FIRMWARE_LOADER] = false;
        menu[ID_FIRMWARE_APP] = false;
    }

    // An unknown id fails the test without stopping it: the lookup then creates a default control,
    // so the caller still gets a valid reference. A second use of the same id finds that entry and
    // reports nothing more, so the first failure is the one to look at. References stay valid
    // while other controls are added, as map nodes do not move.
    Control& At(int id) {
        auto it = controls.find(id);
        EXPECT_NE(it, controls.end()) << "no control " << id;
        return controls[id];
    }

    // IDialogView
    std::string GetText(int id) override {
        Control& c = At(id);
        // The index is not checked against the list, so a selection must be -1 or below
        // GetCount().
        if (id == IDC_PORT || id == IDC_BAUD) return c.sel >= 0 ? c.items[static_cast<size_t>(c.sel)] : std::string();
        return c.text;
    }
    void SetText(int id, const std::string& text) override {
        if (id == IDC_PORT || id == IDC_BAUD) return;  // drop-down lists show their selection
        At(id).text = text;
    }
    bool GetCheck(int id) override { return At(id).checked; }
    void SetCheck(int id, bool checked) override {
        // Automatic radio buttons: checking one unchecks the rest of its group.
        if (checked) {
            // Only checking touches the partner: checking COM clears USB, while unchecking COM
            // leaves USB as it was, so both can be off. The two groups are independent of each
            // other.
            if (id == IDC_RADIO_USB || id == IDC_RADIO_COM)
                At(id == IDC_RADIO_USB ? IDC_RADIO_COM : IDC_RADIO_USB).checked = false;
            if (id == IDC_RADIO_HHU || id == IDC_RADIO_CRADLE)
                At(id == IDC_RADIO_HHU ? IDC_RADIO_CRADLE : IDC_RADIO_HHU).checked = false;
        }
        At(id).checked = checked;
    }
    void Enable(int id, bool enabled) override { At(id).enabled = enabled; }
    bool IsEnabled(int id) override { return At(id).enabled; }
    void ResetContent(int id) override {
        ++At(id).resets;
        At(id).items.clear();
        // The old index would point into a list that is now empty, and GetText() would read past
        // its end.
        At(id).sel = -1;
    }
    void AddString(int id, const std::string& text) override { At(id).items.push_back(text); }
    int GetCount(int id) override { return static_cast<int>(At(id).items.size()); }
    // at() throws std::out_of_range for a bad index; -1 becomes a huge size_t and is caught the
    // same way.
    std::string GetLBText(int id, int index) override { return At(id).items.at(static_cast<size_t>(index)); }
    int GetCurSel(int id) override { return At(id).sel; }
    void SetCurSel(int id, int index) override { At(id).sel = index; }
    void SetBarPos(int id, int pos) override { At(id).pos = pos; }
    int GetBarPos(int id) override { return At(id).pos; }
    void SetBarColor(int id, ColorRef color) override { At(id).color = color; }
    ColorRef GetBarColor(int id) override { return At(id).color; }
    void ScrollToEnd(int id) override { ++At(id).scrolls; }
    void Redraw(int id) override { ++At(id).redraws; }
    void SetMenuCheck(int command, bool checked) override { menu[command] = checked; }
    bool IsMenuChecked(int command) override { return menu[command]; }
    // Only disabled commands are stored, so a command that was never mentioned counts as enabled,
    // and disabling one twice is undone by a single enable.
    void EnableMenu(int command, bool enabled) override {
        if (enabled) menuDisabled.erase(command);
        else menuDisabled.insert(command);
    }
    bool IsMenuEnabled(int command) override { return menuDisabled.count(command) == 0; }
    // Nothing fires here: the view only records the timer. Starting a running id replaces its
    // period and keeps one entry in `timers`, while `timerStarts` gains an entry at each start, so
    // restarts can be counted.
    void StartTimer(int id, int periodMs) override {
        timers[id] = periodMs;
        timerStarts.push_back(id);
    }
    void StopTimer(int id) override { timers.erase(id); }
    // Answers are used up in the order the test queued them. An empty queue acts as a cancelled
    // dialog, and a queued nullopt does the same for one request in the middle of a series.
    std::optional<std::string> ShowOpenFileDialog(const std::string& initialPath, const std::string& filter,
                                                  const std::string& defaultExt) override {
        fileRequests.push_back({initialPath, filter, defaultExt});
        if (fileAnswers.empty()) return std::nullopt;
        auto chosen = fileAnswers.front();
        fileAnswers.pop_front();
        return chosen;
    }
    void ShowAbout() override { ++aboutShown; }
    // The question is "open" while `answer` runs: like a modal question's
    // own event loop, it may pump the loop. Without `answer`: No, the
    // default button.
    bool AskYesNo(const std::string& question) override {
        // Recorded before `answer` runs, so that the callback can already look at the question it
        // is answering.
        questions.push_back(question);
        return answer ? answer() : false;
    }
    void CloseDialog() override { ++closed; }
    bool RunOnUiThreadAndWait(std::function<void()> fn) override {
        ++uiCalls;
        return m_gate.RunAndWait(std::move(fn));
    }
    void StopUiCalls() override { m_gate.Stop(); }

    // The event loop. Post() from any thread; Pump() on the UI thread.
    void Post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_queue.push_back(std::move(fn));
        }
        m_queued.notify_all();
    }
    // Runs what is queued, waiting up to `timeoutMs` (real time) for the
    // first call. Returns how many ran.
    int Pump(int timeoutMs) {
        // The calls are taken out under the lock and run without it, because a call may itself
        // post or pump and would otherwise deadlock. Whatever is posted meanwhile waits for the
        // next Pump(). With three calls queued, if the first one pumps, that inner pump does not
        // see the other two; they run after the first returns.
        std::deque<std::function<void()>> ready;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queued.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_queue.empty(); });
            ready.swap(m_queue);
        }
        for (auto& fn : ready) fn();
        return static_cast<int>(ready.size());
    }
    // Runs the loop until `done` holds; false when it did not within
    // `seconds` of real time.
    bool PumpUntil(const std::function<bool()>& done, int seconds = 20) {
        // The steady clock keeps the limit unaffected by changes to the system time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The condition is tested before the deadline, so a result that arrives with the last pump
        // still counts, and with `seconds` 0 it is tested once without pumping. Each pass waits at
        // most 20 ms for a call, so a condition that another thread makes true without posting is
        // noticed too.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            Pump(20);
        }
        return true;
    }
    UiCallGate& Gate() { return m_gate; }

    // The control and menu state has no lock of its own; only the queue does. Other threads must
    // go through RunOnUiThreadAndWait() or Post() to touch it.
    std::map<int, Control> controls;
    std::map<int, bool> menu;
    std::set<int> menuDisabled;
    std::map<int, int> timers;  // running: id -> period
    std::vector<int> timerStarts;
    std::deque<std::optional<std::string>> fileAnswers;
    std::vector<FileRequest> fileRequests;
    int aboutShown = 0;
    int closed = 0;
    std::vector<std::string> questions;
    std::function<bool()> answer;
    // Atomic because it is raised on the calling thread, before the gate is entered. Reset()
    // leaves it alone, so a test that reuses the view should compare differences.
    std::atomic<int> uiCalls{0};  // RunOnUiThreadAndWait, from any thread

private:
    UiCallGate MakeGate() {
        return UiCallGate([this](std::function<void()> fn) { Post(std::move(fn)); }, m_uiThread);
    }

    // Must stay declared before `m_gate`: members are initialised in this order, and MakeGate()
    // reads the thread id.
    std::thread::id m_uiThread;
    UiCallGate m_gate;
    std::mutex m_queueMutex;
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_queue;
};

// Device changes that a test feeds in.
class FakeMonitor final : public vx::IDeviceMonitor {
public:
    // A negative timeout waits without limit, 0 only polls. False means either timed out or
    // cancelled, and `change` is then left untouched.
    bool Next(vx::DeviceChange& change, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this] { return m_cancelled || !m_changes.empty(); };
        if (timeoutMs < 0)
            m_cv.wait(lock, ready);
        else
            m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        // Cancelling wins over changes still in the queue, and the flag is never cleared, so after
        // Cancel() each call returns false at once, whatever is pushed later.
        if (m_cancelled || m_changes.empty()) return false;
        change = m_changes.front();
        m_changes.pop_front();
        return true;
    }
    void Cancel() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex so that a waiter cannot test the flag, miss the notification and
            // then sleep on.
            m_cancelled = true;
        }
        m_cv.notify_all();
    }
    void Push(bool arrived, const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.push_back({arrived, path});
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<vx::DeviceChange> m_changes;
    bool m_cancelled = false;
};

// The virtual platform with the machine's serial ports and HID interfaces as
// the test sets them.
class TestPlatform final : public vx::IPlatform {
public:
    using IPlatform::OpenDevice;
    // A refused path never reaches the virtual platform. The lock covers only the lookup and is
    // released before the device is opened. `why` may be null, in which case the caller learns of
    // the refusal from the null device alone.
    std::shared_ptr<vx::IDevice> OpenDevice(const std::string& path, vx::OpenFailure* why) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (denied.count(path) != 0) {
                if (why) *why = {vx::OpenError::PermissionDenied, EACCES};
                return nullptr;
            }
        }
        return virt.OpenDevice(path, why);
    }
    std::string SerialDevicePath(const std::string& portName) override { return virt.SerialDevicePath(portName); }
    uint32_t TickMs() override { return virt.TickMs(); }
    void SleepMs(uint32_t ms) override { virt.SleepMs(ms); }
    std::unique_ptr<vx::IEvent> CreateEvent(bool manualReset, bool initialState) override {
        return virt.CreateEvent(manualReset, initialState);
    }
    bool StartThread(std::function<void()> fn, std::thread& thread) override {
        return virt.StartThread(std::move(fn), thread);
    }
    std::string SelfExecutablePath() override { return virt.SelfExecutablePath(); }
    std::vector<vx::SerialPortInfo> EnumerateSerialPorts() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy is made while the lock is held, so the caller's list does not change under a
        // later SetPorts().
        return serialPorts;
    }
    std::vector<vx::HidInterfaceInfo> EnumerateHidInterfaces() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return hid;
    }
    std::unique_ptr<vx::IDeviceMonitor> CreateHidMonitor() override {
        auto m = std::make_unique<FakeMonitor>();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Keeps a plain pointer for the test to push changes through, while ownership goes to the
        // caller. A second call makes this point at the newer monitor.
        monitor = m.get();
        return m;
    }
    std::unique_ptr<vx::IDeviceMonitor> CreateSerialPortMonitor() override {
        auto m = std::make_unique<FakeMonitor>();
        std::lock_guard<std::mutex> lock(m_mutex);
        portMonitor = m.get();
        return m;
    }
    bool IsHidInterfacePath(const std::string&) override { return true; }

    // Replaces the whole list: after {"a", "b"}, a call with {"b"} leaves one port, with the path
    // "/dev/b".
    void SetPorts(const std::vector<std::string>& names) {
        std::lock_guard<std::mutex> lock(m_mutex);
        serialPorts.clear();
        for (const auto& n : names) serialPorts.push_back({n, "/dev/" + n, "", 0, 0});
    }
    void AddHid(const std::string& path, uint16_t vid, uint16_t pid, uint16_t version) {
        std::lock_guard<std::mutex> lock(m_mutex);
        hid.push_back({path, true, vid, pid, version});
    }
    // Opening `path` fails as it does for a user without permission.
    void Deny(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        denied.insert(path);
    }
    void RemoveHid(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = hid.begin(); it != hid.end(); ++it) {
            if (it->path == path) {
                // Erasing invalidates the iterator, so the loop must end here. AddHid() does not
                // check for duplicates, so a path added twice needs two removals; an unknown path
                // changes nothing.
                hid.erase(it);
                return;
            }
        }
    }

    vx::virt::VirtualPlatform virt;
    // Null until CreateHidMonitor() is called, and usable only while the owner keeps the monitor
    // alive.
    FakeMonitor* monitor = nullptr;      // owned by the device manager
    FakeMonitor* portMonitor = nullptr;  // owned by the device manager

private:
    // Guards the lists below, which a test may change while another thread enumerates or opens
    // devices.
    std::mutex m_mutex;
    std::vector<vx::SerialPortInfo> serialPorts;
    std::vector<vx::HidInterfaceInfo> hid;
    std::set<std::string> denied;
};

}  // namespace vxtest
