// init3916DLL called from several threads at once, against the fake device: one reader starts, the
// other calls find it running, and the unload leaves nothing of either behind. Also the calls that
// reach the library again while another thread holds or waits for its start lock.
#include "ControlTestSupport.h"
#include "FakeHid.h"
#include "Wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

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
        ASSERT_EQ(fake.StartLocksOpen(), 0) << "round " << round;
        ASSERT_THAT(fake.Violations(), IsEmpty()) << "round " << round;
    }
}

// A first reader that finds the device gone when it opens it, so its one call is its last.
class ControlLockedInit : public ::testing::Test {
protected:
    FakeHid& fake = FakeHid::Instance();
    std::unique_ptr<ControlLibrary> library;

    void SetUp() override
    {
        fake.Reset();
        firstLog.Clear();
        secondLog.Clear();
        fake.searchFailure = SearchFailure::Vanished;
        fake.failingSearch = 2;
        library = std::make_unique<ControlLibrary>(L"3916CtrlDLL_fake.dll");
        ASSERT_TRUE(library->Loaded());
        auto install = ProcAddress<InstallFn>(library->module, "SetControlPlatformForTest");
        ASSERT_NE(install, nullptr);
        install(&FakeHid::table, SHUTDOWN_WAIT_MS, READER_START_WAIT_MS);
    }

    void TearDown() override
    {
        library->Unload();
        EXPECT_THAT(fake.Violations(), IsEmpty());
        EXPECT_EQ(fake.Outstanding(), "");
        EXPECT_EQ(fake.StartLocksOpen(), 0);
    }
};

// The reader's last call hands its notice to the window of a thread that waits for the start lock,
// which another thread holds while it waits for that reader's end. The wait for the lock hears the
// message: the reader ends, the holder starts the next reader, and the waiter then finds it running.
TEST_F(ControlLockedInit, AThreadWaitingForTheStartLockHearsWhatTheFinishingReaderSendsIt)
{
    WindowClient client(CTRL_ERR_NO_DEVICE);
    const DWORD self = GetCurrentThreadId();
    client.beforeSend = [&] { fake.WaitForWaitBy(self, FakeHid::Waiting::ForStartLock, HANG_MS); };
    ASSERT_EQ(library->init(WindowClient::Callback), CTRL_OK);
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    std::atomic<DWORD> holder{0};
    std::atomic<int> holderResult{-1};
    std::thread holding([&] {
        holder = GetCurrentThreadId();
        holderResult = library->init(RecordSecond);
    });
    ASSERT_TRUE(kvttest::WaitUntil([&] { return holder.load() != 0; }, "the holding thread"));
    ASSERT_TRUE(fake.WaitForWaitBy(holder, FakeHid::Waiting::ForReader, HANG_MS));
    const int result = ClientCall([&] { return library->init(RecordSecond); });
    client.AnswerTheSend();
    holding.join();

    EXPECT_EQ(holderResult, CTRL_OK);
    ASSERT_EQ(result, CTRL_OK);
    EXPECT_TRUE(client.handledInsideTheCall);
    EXPECT_TRUE(client.sendReturnedInsideTheCall);
    EXPECT_EQ(client.sendResult, WindowClient::ANSWER);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_EQ(fake.ThreadsCreated(), 2);
    library->Unload();
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_ERR_NO_DEVICE, 0)));
    EXPECT_THAT(secondLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// This thread holds the start lock and waits for the finishing reader, another thread waits for the
// lock, and the reader's last call sends to this thread's window, whose handler calls init: that
// call is refused at once, takes nothing and searches nothing; the outer init and the waiting
// thread's both succeed with one new reader.
TEST_F(ControlLockedInit, AnInitFromAMessageHeardWhileItsThreadHoldsTheStartLockIsRefused)
{
    WindowClient client(CTRL_ERR_NO_DEVICE);
    const DWORD self = GetCurrentThreadId();
    std::atomic<DWORD> other{0};
    std::atomic<bool> nextInitCalled{false};
    client.beforeSend = [&] {
        kvttest::WaitUntil([&] { return nextInitCalled.load() && other.load() != 0; }, "the next inits");
        fake.WaitForWaitBy(self, FakeHid::Waiting::ForReader, HANG_MS);
        fake.WaitForWaitBy(other, FakeHid::Waiting::ForStartLock, HANG_MS);
    };
    int handlerResult = -1, searchesBefore = -1, searchesAfter = -1, threadsAfter = -1;
    client.inHandler = [&] {
        searchesBefore = fake.Searches();
        handlerResult = library->init(RecordSecond);
        searchesAfter = fake.Searches();
        threadsAfter = fake.ThreadsCreated();
    };
    ASSERT_EQ(library->init(WindowClient::Callback), CTRL_OK);
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    std::atomic<int> otherResult{-1};
    std::thread waiting([&] {
        other = GetCurrentThreadId();
        fake.WaitForWaitBy(self, FakeHid::Waiting::ForReader, HANG_MS);
        otherResult = library->init(RecordSecond);
    });
    nextInitCalled = true;
    const int result = ClientCall([&] { return library->init(RecordSecond); });
    client.AnswerTheSend();
    waiting.join();

    EXPECT_EQ(otherResult, CTRL_OK);
    ASSERT_EQ(result, CTRL_OK);
    EXPECT_TRUE(client.handledInsideTheCall);
    EXPECT_EQ(handlerResult, CTRL_ERR_THREAD);
    EXPECT_EQ(searchesAfter, searchesBefore);
    EXPECT_EQ(threadsAfter, 1);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_EQ(fake.ThreadsCreated(), 2);
    library->Unload();
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_ERR_NO_DEVICE, 0)));
    EXPECT_THAT(secondLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// The reader's last call calls init while another thread holds the start lock and waits for that
// reader's end: the reader's own call neither waits for the lock nor for itself, so it is refused at
// once, the reader ends, and the other thread starts the next reader.
ControlLibrary::InitFn readerInit;
std::atomic<DWORD> readerInitWaitFor{0};
std::atomic<int> readerInitResult{-1};

void InitFromTheLastCallOnceAnotherThreadWaits(int32_t code, int32_t value)
{
    RecordFirst(code, value);
    kvttest::WaitUntil([] { return readerInitWaitFor.load() != 0; }, "the next init");
    FakeHid::Instance().WaitForWaitBy(readerInitWaitFor, FakeHid::Waiting::ForReader, HANG_MS);
    readerInitResult = readerInit(RecordSecond);
}

TEST_F(ControlLockedInit, TheReadersInitFromItsLastCallWaitsNeitherForTheLockNorForItself)
{
    readerInit = library->init;
    readerInitResult = -1;
    readerInitWaitFor = 0;
    ASSERT_EQ(library->init(InitFromTheLastCallOnceAnotherThreadWaits), CTRL_OK);
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    readerInitWaitFor = GetCurrentThreadId();  // this thread's first init has no wait left
    ASSERT_EQ(library->init(RecordSecond), CTRL_OK);

    EXPECT_EQ(readerInitResult, CTRL_ERR_THREAD);
    const DWORD reader = firstLog.Calls()[0].thread;
    EXPECT_EQ(fake.WaitsBy(reader), 0);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_EQ(fake.ThreadsCreated(), 2);
    library->Unload();
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_ERR_NO_DEVICE, 0)));
    EXPECT_THAT(secondLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_READER_ENDED, 0)));
}

}  // namespace
