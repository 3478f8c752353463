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
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find(m_registry.begin(), m_registry.end(), handler);
    if (it != m_registry.end()) m_registry.erase(it);
}

void CMsgDispatcher::SendMsg(const MsgData& msg) {
    // Walk a snapshot, so that a receiver that adds or removes receivers
    // (or a registry change on another thread) cannot pull the list from
    // under the walk.
    std::vector<CMsgHandler*> receivers;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        receivers.assign(m_registry.begin(), m_registry.end());
    }
    for (CMsgHandler* handler : receivers) handler->HandleMsg(msg);
}
