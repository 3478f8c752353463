/*
 * Puts a simulated cradle on a pseudo-terminal (not on Windows) or on a HID bus in real time, and
 * judges afterwards whether it received the expected image. In both variants the model hands each
 * piece of the assembled image to an ImageCheck, which gets the expected bytes from the caller's
 * generator, so neither side keeps a whole image. The serial cradle answers once Start succeeds;
 * the USB one is reachable through Platform only between a successful Attach and Detach.
 */
#include "sim/demo/cli_demo.h"

#include <system_error>

#include "sim/hid_cradle_model.h"
#include "sim/image_sink.h"
#include "sim/realtime_hid.h"

#if !defined(_WIN32)
#include "sim/pty_cradle.h"
#endif

namespace vx::sim {

#if !defined(_WIN32)

struct DemoSerialCradle::Parts {
    Parts(const HandshakeWords& words, ExpectedImage expected, bool paced)
        : check(std::move(expected.restart), std::move(expected.next), expected.size), cradle(Options(words)) {
        cradle.Model().SetImageSink(&check);
        cradle.SetPaced(paced);
    }
    static SimOptions Options(const HandshakeWords& words) {
        SimOptions options;
        options.words = words;
        options.switchTimeMs = 0;  // a pseudo-terminal has no line time to measure it by
        // With the next line, cuts the waits of a job from the defaults of 4500 + 1500 ms to 800 +
        // 600 ms, 1.4 s in all.
        options.readyDelayMs = 800;
        options.verifyDelayMs = 600;
        // Memory stays flat whatever the image: no record of every byte, and
        // the image is compared as it arrives.
        options.recordReceived = false;
        options.keepImages = false;
        return options;
    }

    ImageCheck check;  // compares what the device assembles with the image as it arrives
    PtyCradle cradle;  // after the check, which it feeds
};

DemoSerialCradle::DemoSerialCradle(const HandshakeWords& words, ExpectedImage expected, bool paced)
    : m_parts(std::make_unique<Parts>(words, std::move(expected), paced)) {}

DemoSerialCradle::~DemoSerialCradle() = default;

bool DemoSerialCradle::Start(std::string& error) {
    return m_parts->cradle.Start(&error);
}

const std::string& DemoSerialCradle::PortPath() const {
    return m_parts->cradle.SlavePath();
}

bool DemoSerialCradle::Paced() const {
    return m_parts->cradle.Paced();
}

void DemoSerialCradle::Stop() {
    m_parts->cradle.Stop();
}

bool DemoSerialCradle::HoldsImage() const {
    // Both halves are needed: `complete` only says that every announced block arrived, not that
    // the bytes match. Before any job LastJob is an empty record, so the answer is false.
    return m_parts->cradle.Model().LastJob().complete && m_parts->check.Holds();
}

#endif

struct DemoUsbCradle::Parts {
    Parts(bool cradleJob, ExpectedImage expected)
        : options(Options(cradleJob)),
          check(std::move(expected.restart), std::move(expected.next), expected.size),
          model(std::make_shared<HidCradleModel>(options)) {
        model->SetImageSink(&check);
    }
    // The image is compared as it arrives.
    static HidSimOptions Options(bool cradleJob) {
        return QuickHidCradle(cradleJob ? HidJob::Cradle : HidJob::Hhu, 300);
    }

    // Declared before the model, which is built from it; Attach describes the device to the bus
    // from the same options, so the two agree.
    const HidSimOptions options;
    ImageCheck check;
    std::shared_ptr<HidCradleModel> model;
    // Declared last, so destroyed first. Null until Attach succeeds.
    std::unique_ptr<RealTimeHidPlatform> bus;
};

DemoUsbCradle::DemoUsbCradle(bool cradleJob, ExpectedImage expected)
    : m_parts(std::make_unique<Parts>(cradleJob, std::move(expected))) {}

DemoUsbCradle::~DemoUsbCradle() {
    Detach();
}

bool DemoUsbCradle::Attach(IPlatform& base, std::string& error) {
    try {
        m_parts->bus =
            std::make_unique<RealTimeHidPlatform>(base, m_parts->model, HidCradleDeviceOptions(m_parts->options));
    } catch (const std::system_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

IPlatform& DemoUsbCradle::Platform() {
    return *m_parts->bus;
}

void DemoUsbCradle::Detach() {
    // Only the bus goes; the model and the check stay, so HoldsImage and Restarts still answer
    // afterwards. A repeated call does nothing.
    m_parts->bus.reset();
}

bool DemoUsbCradle::HoldsImage() const {
    return m_parts->model->LastJob().complete && m_parts->check.Holds();
}

int DemoUsbCradle::Restarts() const {
    return m_parts->model->LastJob().restarts;
}

}  // namespace vx::sim
