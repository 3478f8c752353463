// Device messages (arrival, removal) and the process-wide registry of their
// receivers.
#pragma once

#include <list>
#include <mutex>
#include <string>

enum : int {
    // A HID interface; the text is its path.
    MSG_DEVICE_REMOVED = 8,
    MSG_DEVICE_ARRIVED = 9,
    // A serial port (a USB serial adapter plugged in or out); the text is
    // its device path.
    MSG_PORT_REMOVED = 10,
    MSG_PORT_ARRIVED = 11,
};

struct MsgData {
    int nType = 0;
    int nParam1 = 0;
    int nParam2 = 0;
    std::string strText;
};

class CMsgHandler {
public:
    virtual ~CMsgHandler() = default;
    virtual void HandleMsg(MsgData msg) = 0;
};

class CMsgDispatcher {
public:
    void AddHandler(CMsgHandler* handler);
    // Once this has returned, `handler` is never called again, also when a
    // delivery was under way on another thread.
    void RemoveHandler(CMsgHandler* handler);
    // Hands each registered receiver its own copy, in registration order.
    void SendMsg(const MsgData& msg);

private:
    bool IsRegistered(CMsgHandler* handler);

    std::recursive_mutex m_sendLock;  // held for the whole of a delivery
    std::mutex m_lock;
    std::list<CMsgHandler*> m_registry;
};

CMsgDispatcher* GetMsgDispatcher();
