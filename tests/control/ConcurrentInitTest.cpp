// init3916DLL called from several threads at once, against the fake device: one reader starts, the
// other calls find it running, and the unload leaves nothing of either behind.
#include "ControlTestSupport.h"
#include "FakeHid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using ::testing::Each;
using ::testing::IsEmpty;

namespace {

using InstallFn = void (*)(const ControlPlatform*, uint32_t, uint32_t);

// Each thread calls init3916DLL once, all released together by a start gate of plain atomics
// (std::barrier once left a thread waiting for ever under load). The results, in thread order.
std::vector<int> InitAtOnce(ControlLibrary::InitFn init, size_t callers)
{
    std::atomic<size_t> ready{0};
    std::atomic<bool> open{false};
    std::vector<int> results(callers, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!open.load())
                std::this_thread::yield();
            results[i] = init(RecordFirst);
        });
    }
    while (ready.load() != callers)
        std::this_thread::yield();
    open = true;
    for (std::thread& thread : threads)
        thread.join();
    return results;
}

TEST(ControlConcurrentInit, ManyRoundsOfInitsAtOnceStartOneReaderAndLeaveNothing)
{
    FakeHid& fake = FakeHid::Instance();
    constexpr int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        const size_t callers = round % 2 == 0 ? 2 : 3;
        fake.Reset();
        firstLog.Clear();
        auto library = std::make_unique<ControlLibrary>(L"3916CtrlDLL_fake.dll");
        ASSERT_TRUE(library->Loaded());
        auto install = ProcAddress<InstallFn>(library->module, "SetControlPlatformForTest");
        ASSERT_NE(install, nullptr);
        install(&FakeHid::table, SHUTDOWN_WAIT_MS, READER_START_WAIT_MS);

        // Every call reports success: one started the reader, the others found it running.
        ASSERT_THAT(InitAtOnce(library->init, callers), Each(CTRL_OK)) << "round " << round;
        ASSERT_EQ(fake.ThreadsCreated(), 1) << "round " << round;
        ASSERT_TRUE(fake.WaitForPendingRead(60000)) << "round " << round;
        // The one reader gets the report, once.
        fake.Deliver({0x00, 0x2A});
        ASSERT_TRUE(firstLog.WaitForCalls(1, 60000)) << "round " << round;

        library->Unload();
        const auto calls = firstLog.Pairs();
        ASSERT_EQ(calls.size(), 2u) << "round " << round;
        EXPECT_EQ(calls[0], std::make_pair(CTRL_EVENT_DATA, 0x2A)) << "round " << round;
        EXPECT_EQ(calls[1], std::make_pair(CTRL_EVENT_READER_ENDED, 0)) << "round " << round;
        ASSERT_EQ(fake.Outstanding(), "") << "round " << round;
        ASSERT_EQ(fake.ThreadHandlesOpen(), 0) << "round " << round;
        ASSERT_THAT(fake.Violations(), IsEmpty()) << "round " << round;
    }
}

}  // namespace
