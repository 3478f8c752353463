/*
 * Tests CMsgDispatcher's registry and delivery: order of calls, removal, duplicate entries,
 * separate copies, and changes made during a send or from several threads. The tests register
 * Receivers that append to one shared Log, send messages and compare the log with the exact
 * sequence expected. Receivers are registered by pointer and refer to their Log, so the Log is
 * declared first and both outlive the sends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/msg_dispatcher.h"

namespace {

// Every receiver writes into one shared log, so the order across receivers
// shows.
struct Log {
    std::vector<std::string> entries;
};

class Receiver : public CMsgHandler {
public:
    Receiver(std::string name, Log& log) : m_name(std::move(name)), m_log(log) {}
    void HandleMsg(MsgData msg) override {
        // The entry holds type, both parameters and text, so a removal with 3 and -4 logs as
        // A:8,3,-4 and the path. It is written before the text is changed or the callback runs, so
        // it shows the message as delivered.
        m_log.entries.push_back(m_name + ":" + std::to_string(msg.nType) + "," + std::to_string(msg.nParam1) + "," +
                                std::to_string(msg.nParam2) + "," + msg.strText);
        if (scribble) msg.strText = "changed by " + m_name;
        if (onMsg) onMsg();
    }
    bool scribble = false;  // changes its copy's text
    std::function<void()> onMsg;

private:
    std::string m_name;
    Log& m_log;
};

MsgData Arrived(const std::string& path) {
    MsgData m;
    // nParam1 and nParam2 keep their defaults, which appear as 0,0 in the expected entries.
    m.nType = MSG_DEVICE_ARRIVED;
    m.strText = path;
    return m;
}

const std::string kHidPath = R"(\\?\hid#vid_1234&pid_5678#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

TEST(MsgDispatcher, ReceiversGetEveryMessageInTheOrderTheyWereAdded) {
    Log log;
    Receiver a("A", log), b("B", log);
    CMsgDispatcher d;
    d.AddHandler(&a);
    d.AddHandler(&b);

    MsgData removed;
    removed.nType = MSG_DEVICE_REMOVED;
    removed.nParam1 = 3;
    removed.nParam2 = -4;
    removed.strText = kHidPath;
    d.SendMsg(removed);
    d.SendMsg(Arrived("p2"));

    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:8,3,-4," + kHidPath, "B:8,3,-4," + kHidPath, "A:9,0,0,p2",
                                                     "B:9,0,0,p2"}));
}

TEST(MsgDispatcher, WithoutReceiversNothingIsCalled) {
    Log log;
    Receiver bystander("X", log);
    CMsgDispatcher d;
    d.SendMsg(Arrived(kHidPath));

    // Added and removed again: the registry is empty once more.
    d.AddHandler(&bystander);
    d.RemoveHandler(&bystander);
    d.SendMsg(Arrived(kHidPath));
    EXPECT_TRUE(log.entries.empty());
}

TEST(MsgDispatcher, RemovedReceiverHearsNoMoreAndRemovingAStrangerChangesNothing) {
    Log log;
    Receiver a("A", log), b("B", log), stranger("S", log);
    CMsgDispatcher d;
    d.AddHandler(&a);
    d.AddHandler(&b);

    d.RemoveHandler(&stranger);
    d.SendMsg(Arrived("1"));
    d.RemoveHandler(&a);
    d.SendMsg(Arrived("2"));
    d.RemoveHandler(&a);  // a second time: no longer there
    d.SendMsg(Arrived("3"));

    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:9,0,0,1", "B:9,0,0,1", "B:9,0,0,2", "B:9,0,0,3"}));
}

TEST(MsgDispatcher, ReceiverAddedTwiceIsCalledPerEntryAndRemovedOneEntryAtATime) {
    Log log;
    Receiver a("A", log), b("B", log);
    CMsgDispatcher d;
    d.AddHandler(&a);
    d.AddHandler(&b);
    d.AddHandler(&a);
    d.SendMsg(Arrived("1"));
    // Removes the first entry of A; the one behind B stays.
    d.RemoveHandler(&a);
    d.SendMsg(Arrived("2"));

    EXPECT_EQ(log.entries,
              (std::vector<std::string>{"A:9,0,0,1", "B:9,0,0,1", "A:9,0,0,1", "B:9,0,0,2", "A:9,0,0,2"}));
}

TEST(MsgDispatcher, EachReceiverGetsItsOwnCopy) {
    Log log;
    Receiver a("A", log), b("B", log);
    // A is called first, so its change comes before B's turn; with a shared message B would log
    // "changed by A".
    a.scribble = true;
    CMsgDispatcher d;
    d.AddHandler(&a);
    d.AddHandler(&b);
    const MsgData sent = Arrived(kHidPath);
    d.SendMsg(sent);

    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:9,0,0," + kHidPath, "B:9,0,0," + kHidPath}));
    EXPECT_EQ(sent.strText, kHidPath);
}

TEST(MsgDispatcher, ReceiverThatRemovesItselfWhileCalledDoesNotDisturbTheWalk) {
    Log log;
    Receiver a("A", log), b("B", log), c("C", log);
    CMsgDispatcher d;
    // Runs inside SendMsg, once B has logged, so the registry shrinks while the walk is at B. In a
    // plain walk by index over the live list, C would slide from slot 2 to slot 1 and be skipped;
    // the expected log demands that C still gets message 1.
    b.onMsg = [&] { d.RemoveHandler(&b); };
    d.AddHandler(&a);
    d.AddHandler(&b);
    d.AddHandler(&c);
    d.SendMsg(Arrived("1"));
    d.SendMsg(Arrived("2"));

    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:9,0,0,1", "B:9,0,0,1", "C:9,0,0,1", "A:9,0,0,2",
                                                     "C:9,0,0,2"}));
}

TEST(MsgDispatcher, RegistryChangesFromSeveralThreadsStayConsistent) {
    Log unused;
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < kThreads; ++i) receivers.push_back(std::make_unique<Receiver>("R", unused));
    CMsgDispatcher d;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread adds and removes a receiver of its own, so its pairs balance however the
        // threads interleave.
        threads.emplace_back([&d, r = receivers[static_cast<size_t>(i)].get()] {
            for (int n = 0; n < 500; ++n) {
                d.AddHandler(r);
                d.RemoveHandler(r);
            }
        });
    }
    // Sending waits for the join because Log has no lock. By then the 500 pairs of each thread
    // have cancelled out, and an entry left behind would write to the log.
    for (auto& t : threads) t.join();
    d.SendMsg(Arrived("after"));
    EXPECT_TRUE(unused.entries.empty());
}

TEST(MsgDispatcher, ProcessWideDispatcherIsOneAndDelivers) {
    CMsgDispatcher* d = GetMsgDispatcher();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(GetMsgDispatcher(), d);

    Log log;
    Receiver a("A", log);
    d->AddHandler(&a);
    d->SendMsg(Arrived("p"));
    // The receiver is a local while the dispatcher lives on, so it must be taken out before the
    // test ends, or a later send would call a dead object.
    d->RemoveHandler(&a);
    d->SendMsg(Arrived("q"));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"A:9,0,0,p"}));
}

}  // namespace
