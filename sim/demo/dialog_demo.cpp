#include "sim/demo/dialog_demo.h"

#include <mutex>
#include <system_error>

#include "sim/hid_cradle_model.h"
#include "sim/pty_cradle.h"
#include "sim/realtime_hid.h"
#include "sim/sim_platform.h"

namespace vx::sim {

namespace {

SimOptions SerialOptions() {
    SimOptions o;
    o.switchTimeMs = 0;  // real time on a terminal: no switching window
    // Memory stays flat whatever image the person picks: no record of every
    // byte, no copy of the image.
    o.recordReceived = false;
    o.keepImages = false;
    return o;
}

HidSimOptions UsbOptions(HidJob oneStarts) {
    return QuickHidCradle(oneStarts, 600);  // the image written in 0.6 s
}

// Passes everything on to the model's link but notes when the device leaves
// the bus.
class NotingLink final : public virt::DeviceLink {
public:
    NotingLink(virt::DeviceLink& link, bool& left) : m_link(link), m_left(left) {}
    uint64_t NowUs() const override { return m_link.NowUs(); }
    int HostBaud() const override { return m_link.HostBaud(); }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        m_link.Send(data, count, delayUs, deviceBaud);
    }
    void SendReport(const uint8_t* data, size_t count, uint64_t delayUs) override {
        m_link.SendReport(data, count, delayUs);
    }
    void Leave(uint64_t delayUs) override {
        m_left = true;
        m_link.Leave(delayUs);
    }
    void Return(uint64_t delayUs, const std::string& newNode) override { m_link.Return(delayUs, newNode); }
    void StallWrites() override { m_link.StallWrites(); }

private:
    virt::DeviceLink& m_link;
    bool& m_left;
};

// The USB cradle: a model for each target, the one for the dialog's target
// taken at every fresh open; an open after a restart stays with the model
// that restarted.
class UsbTargets final : public virt::IDeviceModel {
public:
    explicit UsbTargets(std::function<bool()> cradleChosen)
        : m_cradleChosen(std::move(cradleChosen)),
          m_hhu(std::make_shared<HidCradleModel>(UsbOptions(HidJob::Hhu))),
          m_cradle(std::make_shared<HidCradleModel>(UsbOptions(HidJob::Cradle))) {}

    void OnHostOpen(virt::DeviceLink& link) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_restarting) m_current = m_cradleChosen() ? m_cradle : m_hhu;
        m_restarting = false;
        NotingLink noting(link, m_restarting);
        m_current->OnHostOpen(noting);
    }
    void OnClose() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current->OnClose();
    }
    void OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        NotingLink noting(link, m_restarting);
        m_current->OnHostBytes(data, count, noting);
    }
    virt::DeviceOptions DeviceOptions() const { return HidCradleDeviceOptions(m_hhu->Options()); }

private:
    std::mutex m_mutex;
    const std::function<bool()> m_cradleChosen;
    const std::shared_ptr<HidCradleModel> m_hhu, m_cradle;
    std::shared_ptr<HidCradleModel> m_current = m_hhu;
    bool m_restarting = false;
};

}  // namespace

struct DialogDemoDevices::Parts {
    explicit Parts(std::function<bool()> cradleChosen)
        : serial(SerialOptions()), usbTargets(std::make_shared<UsbTargets>(std::move(cradleChosen))) {}

    PtyCradle serial;
    std::string portName;  // the port list's name of the terminal
    std::shared_ptr<UsbTargets> usbTargets;
    std::unique_ptr<RealTimeHidPlatform> usb;  // under `platform`, so it goes after it
    std::unique_ptr<SimPlatform> platform;
};

DialogDemoDevices::DialogDemoDevices(std::function<bool()> cradleChosen)
    : m_parts(std::make_unique<Parts>(std::move(cradleChosen))) {}

DialogDemoDevices::~DialogDemoDevices() {
    m_parts->platform.reset();
    m_parts->usb.reset();
    m_parts->serial.Stop();
}

bool DialogDemoDevices::Start(std::string& error) {
    Parts& p = *m_parts;
    if (!p.serial.Start(&error)) return false;
    try {
        p.usb = std::make_unique<RealTimeHidPlatform>(SystemPlatform(), p.usbTargets, p.usbTargets->DeviceOptions());
    } catch (const std::system_error&) {
        // No thread for the cradle's scheduler: the demonstration goes on
        // over COM only.
        p.usb.reset();
    }
    p.platform = std::make_unique<SimPlatform>(p.usb ? static_cast<IPlatform&>(*p.usb) : SystemPlatform());
    // Named as the system's own ports are, below /dev ("pts/6" beside
    // "ttyS0"), not by its full path.
    p.portName = p.serial.SlavePath();
    if (p.portName.rfind("/dev/", 0) == 0) p.portName.erase(0, 5);
    p.platform->AddSerialPort({p.portName, p.serial.SlavePath(), "Simulated cradle", 0, 0});
    return true;
}

IPlatform& DialogDemoDevices::Platform() {
    return *m_parts->platform;
}

const std::string& DialogDemoDevices::PortPath() const {
    return m_parts->serial.SlavePath();
}

const std::string& DialogDemoDevices::PortName() const {
    return m_parts->portName;
}

DemoJob DialogDemoDevices::LastSerialJob() const {
    const JobRecord job = m_parts->serial.Model().LastJob();
    return {job.complete, job.baud};
}

}  // namespace vx::sim
