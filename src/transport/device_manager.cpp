/*
 * Carries device arrivals and removals from watcher threads to the message receivers. Start
 * creates a watcher for each monitor the platform supplies; it blocks in Watch and wraps every
 * change in a call, which Post gives to the poster or, without one, to m_queue for PumpMessages.
 * That call runs OnDeviceChange, which builds the message and sends it on. m_mutex guards the
 * setup and the queue, and is released before a poster, a delivered call or a join runs.
 */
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
    // Set before any watcher exists, so the first event already finds its receiver. A null handler
    // keeps the present one.
    if (handler) m_pHandler.store(handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_registered) return;
    m_registered = true;
    m_bCreated.store(1);
    vx::IPlatform& platform = m_platform ? *m_platform : vx::SystemPlatform();
    // Without a source of events the rest still works; those messages are
    // simply never sent.
    auto watch = [this](std::unique_ptr<vx::IDeviceMonitor> source, int deviceType,
                        std::shared_ptr<vx::IDeviceMonitor>& monitor, std::thread& thread) {
        if (!source) return;
        monitor = std::move(source);
        try {
            // The thread holds its own reference to the monitor, which therefore outlives the
            // member that Stop() empties.
            thread = std::thread([this, m = monitor, deviceType] { Watch(m, deviceType); });
        } catch (const std::system_error&) {
            monitor.reset();
        }
    };
    watch(platform.CreateHidMonitor(), vx::kDeviceTypeInterface, m_monitor, m_thread);
    watch(platform.CreateSerialPortMonitor(), vx::kDeviceTypePort, m_portMonitor, m_portThread);
}

void CZRDeviceManager::Watch(std::shared_ptr<vx::IDeviceMonitor> monitor, int deviceType) {
    vx::DeviceChange change;
    // A time-out of -1 waits without limit; Stop() relies on Cancel() to make Next() return false
    // and end the loop.
    while (monitor->Next(change, -1)) {
        const unsigned event = change.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete;
        Post([this, event, deviceType, path = change.path] { OnDeviceChange(event, deviceType, path); });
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
    // Called on the watcher's thread with the mutex released, so a poster that runs the call at
    // once may still use this object.
    poster(std::move(fn));
}

bool CZRDeviceManager::OnDeviceChange(unsigned event, int deviceType, const std::string& path) {
    if (event != vx::kDeviceArrival && event != vx::kDeviceRemoveComplete) return true;
    const bool arrived = event == vx::kDeviceArrival;
    int kind;
    // The same event gives different messages by device type: an arrival is MSG_DEVICE_ARRIVED for
    // an interface and MSG_PORT_ARRIVED for a port.
    if (deviceType == vx::kDeviceTypeInterface) {
        kind = arrived ? MSG_DEVICE_ARRIVED : MSG_DEVICE_REMOVED;
    } else if (deviceType == vx::kDeviceTypePort) {
        kind = arrived ? MSG_PORT_ARRIVED : MSG_PORT_REMOVED;
    } else {
        return true;
    }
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
        // A time-out of 0 only takes what is already queued; a negative one waits until something
        // is.
        if (m_queue.empty() && timeoutMs != 0) {
            auto pred = [this] { return !m_queue.empty(); };
            if (timeoutMs < 0) m_queued.wait(lock, pred);
            else m_queued.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
        }
        // The whole queue is taken at once and run without the lock. Calls queued while these run
        // wait for the next pump and are not counted.
        ready.swap(m_queue);
    }
    for (auto& fn : ready) fn();
    return static_cast<int>(ready.size());
}

void CZRDeviceManager::Stop() {
    std::shared_ptr<vx::IDeviceMonitor> monitors[2];
    std::thread threads[2];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moved out under the lock but joined after it is released: a watcher inside Post() needs
        // this mutex to finish, so joining while holding it would deadlock. Stop() must not run on
        // a watcher thread, which cannot join itself.
        monitors[0] = std::move(m_monitor);
        monitors[1] = std::move(m_portMonitor);
        threads[0] = std::move(m_thread);
        threads[1] = std::move(m_portThread);
        m_registered = false;
        m_queue.clear();
    }
    for (auto& monitor : monitors) {
        if (monitor) monitor->Cancel();
    }
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    {
        // What the watchers queued while they were being stopped.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.clear();
    }
    m_pHandler.store(nullptr);
    m_bCreated.store(0);
}

CZRDeviceManager& GetDeviceManager() {
    // Created on the first call and destroyed at process end, when the destructor stops any
    // watchers still running.
    static CZRDeviceManager manager;
    return manager;
}
