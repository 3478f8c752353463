/*
 * Runs one job at a time on a worker thread: StartWorker launches it, UpgradeThreadProc calls the
 * virtual procedure and reports the result, and StopWorker cuts the callback, signals the stop and
 * joins. The stop request is both a flag to poll and an event that ends a Pause early.
 */
#include "engine/zr_upgrade_util.h"

CZRUpgradeUtil::CZRUpgradeUtil(vx::IPlatform* platform)
    : m_platform(platform ? *platform : vx::SystemPlatform()),
      m_file(&m_platform),
      m_stopEvent(m_platform.CreateEvent(true, false)) {}

CZRUpgradeUtil::~CZRUpgradeUtil() {
    m_pCallback.store(nullptr);
    StopWorker();
    m_file.Close();
}

void CZRUpgradeUtil::Log(std::string text) {
    if (CZRUpgradeCallback* cb = m_pCallback.load()) cb->OnUpgradeMessage(std::move(text));
}

unsigned CZRUpgradeUtil::UpgradeThreadProc(void* param) {
    auto* self = static_cast<CZRUpgradeUtil*>(param);
    self->m_bRunning.store(1);
    // Any kind other than kFirmwareLoader runs UpgradeApp.
    const int result = self->m_nProcedure.load() == kFirmwareLoader ? self->UpgradeLoader() : self->UpgradeApp();
    if (CZRUpgradeCallback* cb = self->m_pCallback.load()) cb->OnUpgradeComplete(result);
    self->m_file.Close();
    self->m_bRunning.store(0);
    self->m_workerActive.store(false);
    return 0;
}

bool CZRUpgradeUtil::StartWorker() {
    if (m_pThread && m_pThread->joinable()) m_pThread->join();  // an earlier job's, already returned
    m_stopRequested.store(false);
    m_stopEvent->Reset();
    // Set before the thread exists, so IsBusy is already true when this returns and a very short
    // job cannot have its own clearing overwritten.
    m_workerActive.store(true);
    auto thread = std::make_unique<std::thread>();
    if (!m_platform.StartThread([this] { UpgradeThreadProc(this); }, *thread)) {
        m_workerActive.store(false);
        return false;
    }
    m_pThread = std::move(thread);
    return true;
}

void CZRUpgradeUtil::RequestStop() {
    m_stopRequested.store(true);
    m_stopEvent->Set();
}

void CZRUpgradeUtil::StopWorker() {
    // Nothing of the stopped job reaches the owner any more.
    m_pCallback.store(nullptr);
    RequestStop();
    if (m_pThread && m_pThread->joinable()) m_pThread->join();
}

bool CZRUpgradeUtil::Pause(uint32_t ms) {
    if (m_stopRequested.load()) return false;
    return !m_stopEvent->Wait(static_cast<int>(ms));
}
