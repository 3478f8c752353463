// The source of device messages: turns every arrival and removal of a HID
// interface, and of a serial port, into a MsgData and delivers it on the
// user-interface thread, first to the dispatcher's registry, then to one
// direct receiver.
//
// The system's events are watched on a thread of the manager's own and handed
// to the user-interface thread through a poster. A GUI sets a poster that
// queues the call into its event loop; a program without one keeps the
// default, a queue that its main thread drains with PumpMessages().
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport/msg_dispatcher.h"
#include "platform/platform.h"

namespace vx {
// Event codes of a device change and the device type of a device interface,
// numbered as the system's notifications number them (the Windows tests
// check that they are the same).
inline constexpr unsigned kDeviceArrival = 0x8000;
inline constexpr unsigned kDeviceRemoveComplete = 0x8004;
inline constexpr int kDeviceTypeInterface = 5;
// The device type of a serial port.
inline constexpr int kDeviceTypePort = 3;
}  // namespace vx

class CZRDeviceManager {
public:
    using Poster = std::function<void(std::function<void()>)>;

    CZRDeviceManager();
    ~CZRDeviceManager();
    CZRDeviceManager(const CZRDeviceManager&) = delete;
    CZRDeviceManager& operator=(const CZRDeviceManager&) = delete;

    // Before the first Start: where events come from (default: the system)
    // and how a call reaches the user-interface thread (default: the queue
    // of PumpMessages).
    void SetPlatform(vx::IPlatform* platform);
    void SetPoster(Poster poster);

    // Makes `handler` the direct receiver when it is not null; the first
    // call also starts watching. Later calls only change the receiver.
    void Start(CMsgHandler* handler);

    // One notification, on the user-interface thread: arrival or removal of
    // a HID interface (kDeviceTypeInterface) or a serial port
    // (kDeviceTypePort) at `path`. Other events and device types are
    // ignored. Always returns true.
    bool OnDeviceChange(unsigned event, int deviceType, const std::string& path);

    // For programs without a GUI: delivers the queued notifications on the
    // calling thread, waiting up to `timeoutMs` for the first. Returns how
    // many were delivered.
    int PumpMessages(int timeoutMs);

    // Stops watching and forgets the receiver (process end, tests). A later
    // Start begins afresh.
    void Stop();

    bool IsCreated() const { return m_bCreated.load() != 0; }
    CMsgHandler* Handler() const { return m_pHandler.load(); }

private:
    void Post(std::function<void()> fn);
    void Watch(std::shared_ptr<vx::IDeviceMonitor> monitor, int deviceType);

    std::atomic<int> m_bCreated{0};
    std::atomic<CMsgHandler*> m_pHandler{nullptr};

    std::mutex m_mutex;  // guards what follows
    vx::IPlatform* m_platform = nullptr;
    Poster m_poster;
    bool m_registered = false;
    std::shared_ptr<vx::IDeviceMonitor> m_monitor;  // HID interfaces
    std::thread m_thread;
    std::shared_ptr<vx::IDeviceMonitor> m_portMonitor;  // serial ports
    std::thread m_portThread;
    std::deque<std::function<void()>> m_queue;
    std::condition_variable m_queued;
};

CZRDeviceManager& GetDeviceManager();
