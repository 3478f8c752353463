#include "transport/device_manager.h"

#include <chrono>

CZRDeviceManager::CZRDeviceManager() = default;

CZRDeviceManager::~CZRDeviceManager() { Stop(); }

void CZRDeviceManager::SetPlatform(vx::IPlatform* platform) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_platform = platform;
}

void CZRDeviceManager::SetPoster(Poster poster) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poster = std::move(poster);
}

void CZRDeviceManager::Start(CMsgHandler* handler) {
    if (handler) m_pHandler.store(handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_registered) return;
    m_registered = true;
    m_bCreated.store(1);
    vx::IPlatform& platform = m_platform ? *m_platform : vx::SystemPlatform();
    std::shared_ptr<vx::IDeviceMonitor> monitor = platform.CreateHidMonitor();
    // Without a source of events the rest still works; the messages are
    // simply never sent.
    if (!monitor) return;
    m_monitor = monitor;
    try {
        m_thread = std::thread([this, monitor] { Watch(monitor); });
    } catch (const std::system_error&) {
        m_monitor.reset();
    }
}

void CZRDeviceManager::Watch(std::shared_ptr<vx::IDeviceMonitor> monitor) {
    vx::DeviceChange change;
    while (monitor->Next(change, -1)) {
        const unsigned event = change.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete;
        Post([this, event, path = change.path] { OnDeviceChange(event, vx::kDeviceTypeInterface, path); });
    }
}

void CZRDeviceManager::Post(std::function<void()> fn) {
    Poster poster;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        poster = m_poster;
        if (!poster) {
            m_queue.push_back(std::move(fn));
            m_queued.notify_all();
            return;
        }
    }
    poster(std::move(fn));
}

bool CZRDeviceManager::OnDeviceChange(unsigned event, int deviceType, const std::string& path) {
    int kind;
    if (event == vx::kDeviceArrival) {
        kind = MSG_DEVICE_ARRIVED;
    } else if (event == vx::kDeviceRemoveComplete) {
        kind = MSG_DEVICE_REMOVED;
    } else {
        return true;
    }
    if (deviceType != vx::kDeviceTypeInterface) return true;
    MsgData msg;
    msg.nType = kind;
    msg.strText = path;
    // The registry always hears of a change before the direct receiver.
    GetMsgDispatcher()->SendMsg(msg);
    if (CMsgHandler* handler = m_pHandler.load()) handler->HandleMsg(msg);
    return true;
}

int CZRDeviceManager::PumpMessages(int timeoutMs) {
    std::deque<std::function<void()>> ready;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_queue.empty() && timeoutMs != 0) {
            auto pred = [this] { return !m_queue.empty(); };
            if (timeoutMs < 0) m_queued.wait(lock, pred);
            else m_queued.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
        }
        ready.swap(m_queue);
    }
    for (auto& fn : ready) fn();
    return static_cast<int>(ready.size());
}

void CZRDeviceManager::Stop() {
    std::shared_ptr<vx::IDeviceMonitor> monitor;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        monitor = std::move(m_monitor);
        thread = std::move(m_thread);
        m_registered = false;
        m_queue.clear();
    }
    if (monitor) monitor->Cancel();
    if (thread.joinable()) thread.join();
    m_pHandler.store(nullptr);
    m_bCreated.store(0);
}

CZRDeviceManager& GetDeviceManager() {
    static CZRDeviceManager manager;
    return manager;
}
