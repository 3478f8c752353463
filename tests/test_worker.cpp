#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine/zr_upgrade_util.h"
#include "sim/virtual/virtual_platform.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Only matters when something is broken: a healthy job ends in microseconds.
constexpr auto kGenerous = 10s;

class Latch {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// The owner's side: records every call in order, from whichever thread.
class Recorder : public CZRUpgradeCallback {
public:
    void OnUpgradeMessage(std::string text) override { Add("msg:" + text); }
    void OnUpgradeProgress(int percent) override { Add("progress:" + std::to_string(percent)); }
    void OnUpgradeComplete(int result) override {
        if (atComplete) atComplete(result);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back("complete:" + std::to_string(result));
            ++m_completes;
        }
        m_cv.notify_all();
    }

    bool WaitForCompletes(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kGenerous, [&] { return m_completes >= count; });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    // Runs on the worker inside OnUpgradeComplete; set before the start.
    std::function<void(int)> atComplete;

private:
    void Add(std::string e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    int m_completes = 0;
};

// An upgrader whose procedures return chosen values, with a start operation
// that behaves as the real ones do towards the base.
class TestUpgrader : public CZRUpgradeUtil {
public:
    enum class Mode {
        Immediate,     // return at once
        Gated,         // wait until the test opens the gate
        UntilStopped,  // pause again and again until a stop is requested
    };

    explicit TestUpgrader(vx::IPlatform* platform) : CZRUpgradeUtil(platform) {}
    ~TestUpgrader() override {
        // Release what the worker may wait on, then stop it while this
        // object is still whole.
        gate.Open();
        StopWorker();
    }

    int Start(int procedure, const std::string& imagePath, CZRUpgradeCallback* callback) {
        if (IsBusy()) {
            if (callback) callback->OnUpgradeMessage(GetUpdatingText());
            return 0;
        }
        m_nProcedure.store(procedure);
        m_pCallback.store(callback);
        if (!imagePath.empty() && !m_file.Open(imagePath)) {
            Log(GetCantOpenAppFileText());
            return 0;
        }
        if (!StartWorker()) {
            m_file.Close();
            Log(GetUpdatingAbortText());
            return 0;
        }
        return 1;
    }

    int UpgradeApp() override {
        appCalls.fetch_add(1);
        return Run(appResult.load());
    }
    int UpgradeLoader() override {
        loaderCalls.fetch_add(1);
        return Run(loaderResult.load());
    }

    // Waits until the last job's worker has returned.
    void WaitIdle() {
        if (m_pThread && m_pThread->joinable()) m_pThread->join();
    }
    // Only from the worker, or once it has returned.
    bool ImageOpen() const { return m_file.IsOpen(); }

    std::atomic<Mode> mode{Mode::Immediate};
    std::atomic<int> appResult{1};
    std::atomic<int> loaderResult{1};
    std::atomic<int> appCalls{0};
    std::atomic<int> loaderCalls{0};
    Latch entered;          // the procedure has begun
    Latch gate;             // lets a gated procedure end
    std::string imageSeen;  // what the procedure read of the image

private:
    int Run(int result) {
        Log("working\r\n");
        char buf[64];
        const int n = m_file.Read(buf, sizeof buf);
        imageSeen.assign(buf, static_cast<size_t>(n > 0 ? n : 0));
        entered.Open();
        switch (mode.load()) {
            case Mode::Immediate:
                break;
            case Mode::Gated:
                gate.Wait();
                break;
            case Mode::UntilStopped:
                while (Pause(100)) {
                }
                // A job cut short by its upgrader's end must not reach the
                // owner any more, not even with a log line.
                Log("after stop\r\n");
                break;
        }
        return result;
    }
};

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tmp_.path(); }
    std::string Image(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    vxtest::TempDir tmp_;
    fs::path dir_;
    vx::virt::VirtualPlatform platform_;
};

TEST_F(WorkerTest, ProcedureChoiceAndResultReachTheOwnerExactlyOnce) {
    struct Case {
        int procedure;  // 0 application, 1 boot loader
        int result;
    };
    const Case cases[] = {{0, 1}, {0, 0}, {0, 2}, {1, 1}, {1, 0}, {1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("procedure " + std::to_string(c.procedure) + ", result " + std::to_string(c.result));
        Recorder owner;
        auto upgrader = std::make_unique<TestUpgrader>(&platform_);
        // The procedure not chosen would give itself away with 99.
        upgrader->appResult = c.procedure == 0 ? c.result : 99;
        upgrader->loaderResult = c.procedure == 1 ? c.result : 99;

        ASSERT_EQ(upgrader->Start(c.procedure, "", &owner), 1);
        ASSERT_TRUE(owner.WaitForCompletes(1));
        // Destroying the now idle upgrader joins its finished worker; from
        // here on nothing more can arrive.
        const int appCalls = upgrader->appCalls.load();
        const int loaderCalls = upgrader->loaderCalls.load();
        upgrader.reset();

        EXPECT_EQ(appCalls, c.procedure == 0 ? 1 : 0);
        EXPECT_EQ(loaderCalls, c.procedure == 1 ? 1 : 0);
        EXPECT_EQ(owner.Events(),
                  (std::vector<std::string>{"msg:working\r\n", "complete:" + std::to_string(c.result)}));
    }
}

TEST_F(WorkerTest, CompletionComesBeforeTheImageClosesAndTheJobEnds) {
    Recorder owner;
    TestUpgrader upgrader(&platform_);
    bool busyAtComplete = false;
    bool imageOpenAtComplete = false;
    owner.atComplete = [&](int) {
        busyAtComplete = upgrader.IsBusy();
        imageOpenAtComplete = upgrader.ImageOpen();
    };
    ASSERT_EQ(upgrader.Start(0, Image("app.bin", "APPIMAGE"), &owner), 1);
    ASSERT_TRUE(owner.WaitForCompletes(1));
    upgrader.WaitIdle();

    EXPECT_TRUE(busyAtComplete);
    EXPECT_TRUE(imageOpenAtComplete);
    EXPECT_FALSE(upgrader.IsBusy());
    EXPECT_FALSE(upgrader.ImageOpen());
}

TEST_F(WorkerTest, ImageIsClosedAfterEveryJobSoTheNextStartOpensItsOwn) {
    for (int result : {1, 0}) {
        SCOPED_TRACE("first job's result " + std::to_string(result));
        Recorder owner;
        TestUpgrader upgrader(&platform_);
        upgrader.appResult = result;

        ASSERT_EQ(upgrader.Start(0, Image("first.bin", "FIRST-IMAGE"), &owner), 1);
        upgrader.WaitIdle();
        EXPECT_FALSE(upgrader.ImageOpen());
        EXPECT_EQ(upgrader.imageSeen, "FIRST-IMAGE");

        ASSERT_EQ(upgrader.Start(0, Image("second.bin", "SECOND-IMAGE"), &owner), 1);
        upgrader.WaitIdle();
        EXPECT_FALSE(upgrader.ImageOpen());
        EXPECT_EQ(upgrader.imageSeen, "SECOND-IMAGE");
    }
}

TEST_F(WorkerTest, JobWithoutCallbackRunsToItsEndSilently) {
    Recorder earlierOwner;
    TestUpgrader upgrader(&platform_);
    ASSERT_EQ(upgrader.Start(0, "", &earlierOwner), 1);
    upgrader.WaitIdle();
    const auto before = earlierOwner.Events();

    // The callback of the earlier job is not used for one that has none.
    upgrader.loaderResult = 0;
    ASSERT_EQ(upgrader.Start(1, Image("l.bin", "LOADER"), nullptr), 1);
    upgrader.WaitIdle();

    EXPECT_EQ(upgrader.loaderCalls.load(), 1);
    EXPECT_EQ(upgrader.imageSeen, "LOADER");
    EXPECT_FALSE(upgrader.IsBusy());
    EXPECT_FALSE(upgrader.ImageOpen());
    EXPECT_EQ(earlierOwner.Events(), before);
}

TEST_F(WorkerTest, StartWhileAJobRunsIsRefusedOnce) {
    Recorder owner;
    TestUpgrader upgrader(&platform_);
    upgrader.mode = TestUpgrader::Mode::Gated;
    ASSERT_EQ(upgrader.Start(0, "", &owner), 1);
    ASSERT_TRUE(upgrader.entered.WaitFor(kGenerous));

    EXPECT_TRUE(upgrader.IsBusy());
    EXPECT_EQ(upgrader.Start(1, "", &owner), 0);

    upgrader.gate.Open();
    ASSERT_TRUE(owner.WaitForCompletes(1));
    upgrader.WaitIdle();
    EXPECT_EQ(owner.Events(),
              (std::vector<std::string>{"msg:working\r\n", "msg:Updating, don't remove power ...\r\n", "complete:1"}));
    EXPECT_EQ(upgrader.appCalls.load(), 1);
    EXPECT_EQ(upgrader.loaderCalls.load(), 0);

    // Once the job has ended a start is accepted again.
    upgrader.mode = TestUpgrader::Mode::Immediate;
    EXPECT_EQ(upgrader.Start(1, "", &owner), 1);
    ASSERT_TRUE(owner.WaitForCompletes(2));
    upgrader.WaitIdle();
    EXPECT_EQ(upgrader.loaderCalls.load(), 1);
}

TEST_F(WorkerTest, DestroyingTheUpgraderDuringAJobReportsNothingMore) {
    Recorder owner;
    auto upgrader = std::make_unique<TestUpgrader>(&platform_);
    upgrader->mode = TestUpgrader::Mode::UntilStopped;
    ASSERT_EQ(upgrader->Start(0, Image("app.bin", "APP"), &owner), 1);
    ASSERT_TRUE(upgrader->entered.WaitFor(kGenerous));

    upgrader.reset();  // returns only once the worker has

    EXPECT_EQ(owner.Events(), (std::vector<std::string>{"msg:working\r\n"}));
}

TEST_F(WorkerTest, ThreadThatCannotStartLeavesTheUpgraderFree) {
    Recorder owner;
    TestUpgrader upgrader(&platform_);
    platform_.SetThreadStartFails(true);
    EXPECT_EQ(upgrader.Start(0, Image("app.bin", "APP"), &owner), 0);
    EXPECT_FALSE(upgrader.IsBusy());
    EXPECT_EQ(upgrader.appCalls.load(), 0);
    EXPECT_EQ(owner.Events(), (std::vector<std::string>{"msg:Error: Updating abort !\r\n"}));

    platform_.SetThreadStartFails(false);
    ASSERT_EQ(upgrader.Start(0, Image("app.bin", "APP"), &owner), 1);
    ASSERT_TRUE(owner.WaitForCompletes(1));
    upgrader.WaitIdle();
    EXPECT_EQ(upgrader.appCalls.load(), 1);
    EXPECT_EQ(owner.Events(),
              (std::vector<std::string>{"msg:Error: Updating abort !\r\n", "msg:working\r\n", "complete:1"}));
}

}  // namespace
