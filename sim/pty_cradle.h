// The simulated cradle behind a pseudo-terminal, in real time: a program opens
// SlavePath() as its serial port and talks to the cradle there. vxsim runs the
// session loop on its main thread; the demonstrations (vxflash demo, the
// dialog's --demo) run it on a thread of its own.
//
// A session is the time between the host's open of the device side and its
// last close. Opens and closes are followed through inotify on the device
// node, which queues every one of them in order: a host that closes and opens
// the line again at once still ends the old session, and nothing scheduled
// for the old one (a "U", a 0x87) reaches the new one. The host's line speed
// is the one it set on its side of the terminal, looked up once for each read:
// the bytes of one read were written together. A paced terminal gives every
// byte its time on the wire (SetPaced).
#pragma once

#include <signal.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/cradle_model.h"

namespace vx::sim {

class PtyCradle {
public:
    // On a pseudo-terminal, times are when this side got round to reading:
    // the options' switching window is best left at 0.
    explicit PtyCradle(SimOptions options);
    // Stops the loop and closes the terminal.
    ~PtyCradle();
    PtyCradle(const PtyCradle&) = delete;
    PtyCradle& operator=(const PtyCradle&) = delete;

    // Opens the terminal, raw at 9600 baud until the host sets the line up,
    // and watches its device side before anyone can know its name, so that
    // every open counts. False (with the reason in `error`, e.g.
    // "pseudo-terminal: ...") when no terminal could be had.
    bool Open(std::string* error = nullptr);
    // The path of the terminal's device side, e.g. "/dev/pts/3".
    const std::string& SlavePath() const { return m_slave; }
    // The model, for what it received and assembled.
    CradleModel& Model() { return *m_model; }
    // A paced line (set before Run or Start): every byte, in both directions,
    // takes the time the wire would take at the line's current speed (10
    // bits a byte), so a job takes as long as on a real line, speed switches
    // included. The host's bytes reach the model no sooner than they would
    // come off the wire at the speed the host had set when it wrote them;
    // the device's bytes leave one after the other at the device's speed.
    // Unpaced (the default), bytes take no time.
    void SetPaced(bool paced) { m_paced = paced; }
    bool Paced() const { return m_paced; }
    // A USB serial adapter between the line and the host (set before Run or
    // Start): the device's bytes reach the host when 62 of them wait in the
    // adapter or `ms` milliseconds after the first of them, as such an
    // adapter delivers them with its latency timer at `ms` (16 by default
    // on FTDI chips, 1 once a host has asked the driver for low latency,
    // which a pseudo-terminal cannot pass on). 0 (the default): none.
    void SetAdapterLatency(uint32_t ms) { m_adapterLatencyMs = ms; }
    uint32_t AdapterLatency() const { return m_adapterLatencyMs; }

    struct RunOptions {
        // Return after the first complete job, once everything is said and
        // the host has let go of the line (or after a grace time).
        bool once = false;
        // The signal mask while waiting (null: the thread's own): signals
        // that would end the loop are let through only there, so that none
        // is missed between a look at `stop` and the wait.
        const sigset_t* waitMask = nullptr;
        // The loop also ends when this is set (a signal handler's flag).
        const volatile std::sig_atomic_t* stop = nullptr;
        // Each complete job, in order, on the loop's thread.
        std::function<void(const JobRecord&)> jobDone;
    };
    // The session loop, on the calling thread, after Open(): answers the
    // host until Stop(), `stop` or `once` ends it.
    void Run(const RunOptions& options);

    // Open() and Run() on a thread of its own.
    bool Start(std::string* error = nullptr);
    // Ends the loop at once (from any thread), waits for its thread and
    // closes the terminal.
    void Stop();

private:
    class OpenWatch;

    std::unique_ptr<CradleModel> m_model;
    int m_master = -1;
    std::unique_ptr<OpenWatch> m_watch;  // opens and closes of the device side
    int m_wake = -1;                     // eventfd: Stop() wakes the loop
    std::string m_slave;
    bool m_paced = false;
    uint32_t m_adapterLatencyMs = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace vx::sim
