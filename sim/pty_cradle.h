// The simulated cradle behind a pseudo-terminal, in real time, on a thread of
// its own: a program opens SlavePath() as its serial port and talks to the
// cradle there (the dialog's demonstration mode, tests).
#pragma once

#include <atomic>
#include <cstdint>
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
    ~PtyCradle();
    PtyCradle(const PtyCradle&) = delete;
    PtyCradle& operator=(const PtyCradle&) = delete;

    // Opens the terminal and starts answering. False (with the reason in
    // `error`) when no terminal could be had.
    bool Start(std::string* error = nullptr);
    // Stops answering and closes the terminal; returns within 100 ms.
    void Stop();

    // The path of the terminal's device side, e.g. "/dev/pts/3".
    const std::string& SlavePath() const { return m_slave; }
    // The model, for what it received and assembled.
    CradleModel& Model() { return *m_model; }

private:
    void Run();

    std::unique_ptr<CradleModel> m_model;
    int m_master = -1;
    std::string m_slave;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace vx::sim
