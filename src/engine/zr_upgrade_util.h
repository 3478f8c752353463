// Base of every upgrader: one job at a time on a worker thread, the firmware
// image, the callback to the owner, logging and the fixed status texts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine/firmware_file.h"
#include "engine/job_codes.h"
#include "engine/upgrade_callback.h"
#include "platform/platform.h"

class CZRUpgradeUtil {
public:
    // `platform` null means the system's own.
    explicit CZRUpgradeUtil(vx::IPlatform* platform = nullptr);
    virtual ~CZRUpgradeUtil();
    CZRUpgradeUtil(const CZRUpgradeUtil&) = delete;
    CZRUpgradeUtil& operator=(const CZRUpgradeUtil&) = delete;

    // Procedures run by the worker, chosen by the firmware kind of the job;
    // 1 is success, any other value failure.
    virtual int UpgradeApp() { return 0; }
    virtual int UpgradeLoader() { return 0; }

    void Log(std::string text);

    // The worker routine: runs the chosen procedure, reports its result once,
    // closes the image. `param` is the upgrader itself; returns 0.
    static unsigned UpgradeThreadProc(void* param);

    // True while a job runs or its worker has not yet returned.
    bool IsBusy() const { return m_bRunning.load() != 0 || m_workerActive.load(); }

    static std::string GetUpdateSuccessText();
    static std::string GetUpdatingAbortText();
    static std::string GetUpdatingText();
    static std::string GetFlashVerifyingText();
    static std::string GetRetransmitDataText();
    static std::string GetWrongAppFileText();
    static std::string GetWrongLoaderFileText();
    static std::string GetCantOpenAppFileText();
    static std::string GetCantOpenLoaderFileText();
    static std::string GetCantOpenPortText();
    static std::string GetTransferDataErrorText();
    static std::string GetFlashVerifyErrorText();
    static std::string GetTimeOutText();

protected:
    // Starts the worker on UpgradeThreadProc. False when no thread was made.
    // Joins the thread of an earlier, finished job first.
    bool StartWorker();
    // Stops a running job cooperatively: no further callback, every wait of
    // the job ends, and the worker has returned when this returns. A subclass
    // calls it first in its destructor, before its own members go, after it
    // has released whatever the worker may be blocked on.
    void StopWorker();
    // Asks the job to stop; the procedures see it through StopRequested().
    void RequestStop();
    bool StopRequested() const { return m_stopRequested.load(); }
    // A pause that a stop request cuts short. False when stopped.
    bool Pause(uint32_t ms);

    vx::IPlatform& m_platform;

    std::atomic<int> m_bRunning{0};
    std::unique_ptr<std::thread> m_pThread;
    std::atomic<int> m_nProcedure{0};
    CFirmwareFile m_file;
    std::atomic<CZRUpgradeCallback*> m_pCallback{nullptr};

private:
    std::atomic<bool> m_workerActive{false};
    std::atomic<bool> m_stopRequested{false};
    std::unique_ptr<vx::IEvent> m_stopEvent;
};
