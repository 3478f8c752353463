#include "transport/msg_dispatcher.h"

#include <algorithm>
#include <vector>

CMsgDispatcher* GetMsgDispatcher() {
    static CMsgDispatcher dispatcher;
    return &dispatcher;
}

void CMsgDispatcher::AddHandler(CMsgHandler* handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_registry.push_back(handler);
}

void CMsgDispatcher::RemoveHandler(CMsgHandler* handler) {
    // Waits for a delivery under way on another thread, so that once this
    // returns the receiver is never called again. A receiver that removes
    // itself from inside its own HandleMsg holds the delivery lock already.
    std::lock_guard<std::recursive_mutex> delivering(m_sendLock);
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find(m_registry.begin(), m_registry.end(), handler);
    if (it != m_registry.end()) m_registry.erase(it);
}

bool CMsgDispatcher::IsRegistered(CMsgHandler* handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::find(m_registry.begin(), m_registry.end(), handler) != m_registry.end();
}

void CMsgDispatcher::SendMsg(const MsgData& msg) {
    std::lock_guard<std::recursive_mutex> delivering(m_sendLock);
    // Walk a snapshot, so that a receiver that adds or removes receivers
    // cannot pull the list from under the walk; a receiver removed during
    // the walk is skipped from then on.
    std::vector<CMsgHandler*> receivers;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        receivers.assign(m_registry.begin(), m_registry.end());
    }
    for (CMsgHandler* handler : receivers) {
        if (IsRegistered(handler)) handler->HandleMsg(msg);
    }
}
