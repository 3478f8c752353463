// The simulated cradles of `vxflash demo`: started for one job that the
// command runs through the product's own code path, and asked at the end
// whether they hold exactly the image that was sent. The command line's only
// way into the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "upgrade/com/handshake_words.h"

namespace vx::sim {

// The image a simulated device is to hold, made again from its first byte on
// request, so that it is never held whole: `restart` goes back to the start,
// `next` writes the next `count` bytes to `out`; `size` bytes in all.
struct ExpectedImage {
    std::function<void()> restart;
    std::function<void(uint8_t* out, size_t count)> next;
    uint64_t size = 0;
};

#if !defined(_WIN32)
// Whether the demonstration's serial cradle is on a paced line unless told
// otherwise: every byte takes its time on the wire at the line's speed, so a
// job takes as long as on a real line and a share of the line rate means
// something.
inline constexpr bool kDemoLinePacedByDefault = true;

// The cradle, with a handheld unit behind it, on a pseudo-terminal in real
// time; the unit erases in 0.8 s and checks the image in 0.6 s.
class DemoSerialCradle {
public:
    // It expects the handshake `words` and is to hold `expected`; `paced`:
    // on a paced line (see kDemoLinePacedByDefault).
    DemoSerialCradle(const HandshakeWords& words, ExpectedImage expected, bool paced = kDemoLinePacedByDefault);
    ~DemoSerialCradle();
    DemoSerialCradle(const DemoSerialCradle&) = delete;
    DemoSerialCradle& operator=(const DemoSerialCradle&) = delete;

    // Opens the terminal and starts answering; false (with the reason in
    // `error`) when no terminal could be had.
    bool Start(std::string& error);
    // The serial port to open: the terminal's device side.
    const std::string& PortPath() const;
    // Whether the line is paced: bytes take the wire's time at its speed.
    bool Paced() const;
    // Stops answering and closes the terminal.
    void Stop();
    // Whether the last job came to its end and the device holds exactly the
    // expected image.
    bool HoldsImage() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};
#endif

// The cradle on USB: a simulated HID interface (vendor 8865, product 8856) in
// real time, added to another platform's HID interfaces; its restarts are
// that platform's device changes.
class DemoUsbCradle {
public:
    // A cradle that takes the command "1" as the start of its own upgrade
    // (`cradleJob`) or of the handheld unit's; it is to hold `expected`.
    DemoUsbCradle(bool cradleJob, ExpectedImage expected);
    ~DemoUsbCradle();
    DemoUsbCradle(const DemoUsbCradle&) = delete;
    DemoUsbCradle& operator=(const DemoUsbCradle&) = delete;

    // Puts the cradle on a bus over `base`; false (with the reason in
    // `error`) when the bus cannot start.
    bool Attach(IPlatform& base, std::string& error);
    // `base` with the cradle on its bus (after Attach).
    IPlatform& Platform();
    // Takes the bus away: nothing reaches the cradle afterwards.
    void Detach();
    // Whether the last job came to its end and the device holds exactly the
    // expected image.
    bool HoldsImage() const;
    // How often the cradle restarted during the last job.
    int Restarts() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}  // namespace vx::sim
