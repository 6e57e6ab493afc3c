// The control-device library (its test build) against a fake device: the search, the reader's
// set-up, input reports, wait failures, unplugging, a second init, the reader's start and the
// unload.
#include "ControlTestSupport.h"
#include "FakeHid.h"
#include "Wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace {

using Calls = std::vector<std::pair<int, int>>;

// An unload that returns before its own wait for the reader runs out did not have to give the
// reader up. No tighter bound: how long an unload takes on a loaded machine is not the behaviour.
constexpr int64_t PROMPT_UNLOAD_MS = SHUTDOWN_WAIT_MS;

using InstallFn = void (*)(const ControlPlatform*, uint32_t, uint32_t);

class ControlFake : public ::testing::Test {
protected:
    FakeHid& fake = FakeHid::Instance();
    std::unique_ptr<ControlLibrary> library;

    void SetUp() override
    {
        fake.Reset();
        firstLog.Clear();
        secondLog.Clear();
    }

    // Everything the library took from the device and the system is given back by the test's end,
    // unless the test keeps something on purpose (a reader that never ends).
    void TearDown() override
    {
        if (library)
            library->Unload();
        EXPECT_THAT(fake.Violations(), IsEmpty());
        EXPECT_EQ(fake.StartLocksOpen(), 0);
        if (allReleasedAtEnd) {
            EXPECT_EQ(fake.Outstanding(), "");
        }
    }

    bool allReleasedAtEnd = true;

    void Load(uint32_t shutdownWaitMs = SHUTDOWN_WAIT_MS, uint32_t startWaitMs = READER_START_WAIT_MS)
    {
        library = std::make_unique<ControlLibrary>(L"3916CtrlDLL_fake.dll");
        ASSERT_TRUE(library->Loaded());
        auto install = ProcAddress<InstallFn>(library->module, "SetControlPlatformForTest");
        ASSERT_NE(install, nullptr);
        install(&FakeHid::table, shutdownWaitMs, startWaitMs);
    }

    int Init(ControlEventCallback callback = RecordFirst) { return library->init(callback); }

    // An init that the client's window makes from its handler, on the thread inside the library.
    struct HandlerInit {
        int result = -1;
        int searchesBefore = -1;
        int searchesAfter = -1;
    };
    void InitFromHandler(WindowClient& client, HandlerInit& made)
    {
        const ControlLibrary::InitFn init = library->init;  // the handler may run inside the unload
        client.inHandler = [this, init, &made] {
            made.searchesBefore = fake.Searches();
            made.result = init(RecordSecond);
            made.searchesAfter = fake.Searches();
        };
    }
    // The refusal: no reader started, not even a probe of the device.
    static void ExpectRefused(const HandlerInit& made)
    {
        EXPECT_EQ(made.result, CTRL_ERR_THREAD);
        EXPECT_EQ(made.searchesAfter, made.searchesBefore);
    }

    // Starts the reader and waits until its first read is in flight.
    void StartReading(ControlEventCallback callback = RecordFirst)
    {
        Load();
        ASSERT_EQ(Init(callback), CTRL_OK);
        ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    }

    int64_t Unload() { return library->Unload(); }
};

// --- the search ----------------------------------------------------------------------------------

struct SearchCase {
    const char* name;
    SearchFailure failure;
    int failingSearch;
    int initResult;
    Calls calls;  // everything the callback gets, up to and including the unload
    friend void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }
};

class ControlSearch : public ControlFake, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(ControlSearch, FailureGivesItsCodeOnceAndReleasesEverything)
{
    const SearchCase& c = GetParam();
    fake.searchFailure = c.failure;
    fake.failingSearch = c.failingSearch;
    Load();
    EXPECT_EQ(Init(), c.initResult);
    if (c.initResult == CTRL_OK)
        EXPECT_TRUE(firstLog.WaitForCalls(1));
    else
        EXPECT_EQ(fake.ThreadsCreated(), 0);
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_EQ(firstLog.Pairs(), c.calls);
    EXPECT_EQ(fake.Reads(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ControlSearch,
    ::testing::Values(
        SearchCase{"ListAtInit", SearchFailure::List, 1, CTRL_ERR_DEVICE_LIST, {}},
        SearchCase{"DetailSizeAtInit", SearchFailure::DetailSize, 1, CTRL_ERR_DETAIL_SIZE, {}},
        SearchCase{"DetailAtInit", SearchFailure::Detail, 1, CTRL_ERR_DETAIL, {}},
        SearchCase{"DetailMemoryAtInit", SearchFailure::DetailMemory, 1, CTRL_ERR_DETAIL_MEMORY, {}},
        SearchCase{"NoDeviceAtInit", SearchFailure::Vanished, 1, CTRL_ERR_NO_DEVICE, {}},
        SearchCase{"ListInReader", SearchFailure::List, 2, CTRL_OK, {{CTRL_ERR_DEVICE_LIST, 0}}},
        SearchCase{"DetailSizeInReader", SearchFailure::DetailSize, 2, CTRL_OK, {{CTRL_ERR_DETAIL_SIZE, 0}}},
        SearchCase{"DetailInReader", SearchFailure::Detail, 2, CTRL_OK, {{CTRL_ERR_DETAIL, 0}}},
        SearchCase{"DetailMemoryInReader", SearchFailure::DetailMemory, 2, CTRL_OK, {{CTRL_ERR_DETAIL_MEMORY, 0}}},
        SearchCase{"GoneWhenReaderOpens", SearchFailure::Vanished, 2, CTRL_OK, {{CTRL_ERR_NO_DEVICE, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlFake, DevicesWithOtherIdsAreOpenedClosedAndReportedAsNoDevice)
{
    // Wine's virtual mouse and keyboard, and devices with one of the two ids.
    fake.devices = {{0x845E, 0x0001}, {0x845E, 0x0002}, {CTRL_DEVICE_VENDOR_ID, 0x0001}, {0x1234, CTRL_DEVICE_PRODUCT_ID}};
    Load();
    EXPECT_EQ(Init(), CTRL_ERR_NO_DEVICE);
    EXPECT_EQ(fake.ThreadsCreated(), 0);
    EXPECT_THAT(fake.Opened(), ElementsAre(0, 1, 2, 3));
}

TEST_F(ControlFake, FirstMatchingDeviceWinsAndTheOthersAreClosed)
{
    FakeDevice unopenable;
    unopenable.opens = false;
    FakeDevice unreadable;
    unreadable.attributesReadable = false;
    fake.devices = {{0x845E, 0x0001}, unopenable, unreadable, {CTRL_DEVICE_VENDOR_ID, 0x0001}, {}, {}};
    StartReading();
    // Probe and reader each open 0, 2, 3 and the first match, 4; the second match is never opened.
    EXPECT_THAT(fake.Opened(), ElementsAre(0, 2, 3, 4, 0, 2, 3, 4));
    EXPECT_THAT(fake.OpenNow(), ElementsAre(4));
    fake.Deliver({0x00, 0x2A});
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(fake.ReadDevices(), ::testing::Each(4));
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_DATA, 0x2A), Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// --- init and set-up failures ----------------------------------------------------------------------

struct SetupCase {
    const char* name;
    SetupFailure failure;
    int code;
    friend void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }
};

class ControlSetup : public ControlFake, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(ControlSetup, FailureReachesTheCallbackOnceAndTheReaderEnds)
{
    fake.setupFailure = GetParam().failure;
    Load();
    ASSERT_EQ(Init(), CTRL_OK);
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    EXPECT_EQ(fake.PreparsedOutstanding(), 0);
    EXPECT_THAT(fake.OpenNow(), IsEmpty());
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(GetParam().code, 0)));
    EXPECT_EQ(fake.Reads(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ControlSetup,
    ::testing::Values(SetupCase{"ReportMemory", SetupFailure::ReportMemory, CTRL_ERR_REPORT_MEMORY},
                      SetupCase{"UnloadEvent", SetupFailure::UnloadEvent, CTRL_ERR_UNLOAD_EVENT},
                      SetupCase{"DataInEvent", SetupFailure::DataInEvent, CTRL_ERR_DATAIN_EVENT},
                      SetupCase{"PreparsedData", SetupFailure::Preparsed, CTRL_ERR_PREPARSED},
                      SetupCase{"CapsStatus", SetupFailure::CapsStatus, CTRL_ERR_CAPS},
                      SetupCase{"ReportShorterThanTwoBytes", SetupFailure::ShortReport, CTRL_ERR_CAPS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlFake, InitFailuresReturnTheirCodeAndLeaveNothingBehind)
{
    Load();
    fake.heapAllocFails = true;
    EXPECT_EQ(Init(), CTRL_ERR_NO_MEMORY);
    fake.heapAllocFails = false;
    fake.createThreadFails = true;
    EXPECT_EQ(Init(), CTRL_ERR_THREAD);
    EXPECT_EQ(fake.Outstanding(), "");
    // Nothing of the failed calls stands in the way of a reader.
    fake.createThreadFails = false;
    EXPECT_EQ(Init(), CTRL_OK);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// --- reading -------------------------------------------------------------------------------------

TEST_F(ControlFake, ReportsReachTheCallbackInOrderOnTheReaderThread)
{
    StartReading();
    fake.Deliver({0x01});              // only the report-id byte: no callback
    fake.Deliver({0x00, 0x07});
    fake.Deliver({0x00, 0xFF, 0x33});  // byte 1 as a number from 0 to 255
    ASSERT_TRUE(firstLog.WaitForCalls(2));
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    fake.FailRead();                   // a failed read is ignored and the next one started
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    fake.Deliver({0x02, 0x80});
    ASSERT_TRUE(firstLog.WaitForCalls(3));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);

    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_DATA, 0x07), Pair(CTRL_EVENT_DATA, 0xFF),
                                              Pair(CTRL_EVENT_DATA, 0x80), Pair(CTRL_EVENT_READER_ENDED, 0)));
    for (const CallbackLog::Call& call : firstLog.Calls())
        EXPECT_NE(call.thread, GetCurrentThreadId());
}

struct WaitFailureCase {
    const char* name;
    CancelMode cancel;
    bool eventGone;  // the read's event is what fails: only the read's record tells its end
    friend void PrintTo(const WaitFailureCase& c, std::ostream* out) { *out << c.name; }
};

class ControlWaitFailure : public ControlFake, public ::testing::WithParamInterface<WaitFailureCase> {};

TEST_P(ControlWaitFailure, IsReportedOncePerRunWithoutSpinningOrReusingTheRead)
{
    const WaitFailureCase& c = GetParam();
    fake.cancelMode = c.cancel;  // a delayed cancel: the failed wait's read must end before it is reused
    StartReading();
    fake.FailWaits(1000000, c.eventGone);
    fake.Deliver({0x00, 0x01});  // wakes the reader's wait that is already under way
    ASSERT_TRUE(firstLog.WaitForCalls(2));
    // A failing wait is retried after a pause, not in a loop: three more retries, each begun at
    // least the pause after the one before (times the fake took as each wait began).
    const int failedSoFar = fake.Waits();
    ASSERT_TRUE(kvttest::WaitUntil([&] { return fake.Waits() >= failedSoFar + 3; }, "three more failing waits"));
    const auto began = fake.WaitTimes();
    for (int i = failedSoFar; i < failedSoFar + 3; ++i)
        EXPECT_GE(began[i] - began[i - 1], std::chrono::milliseconds(WAIT_RETRY_PAUSE_MS * 9 / 10))  // clocks' grain
            << "wait " << i;
    fake.FailWaits(0);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    fake.Deliver({0x00, 0x05});
    ASSERT_TRUE(firstLog.WaitForCalls(3));
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    fake.FailWaits(1, c.eventGone);  // a later failure is a new run and is reported again
    fake.Deliver({0x00, 0x06});
    ASSERT_TRUE(firstLog.WaitForCalls(5));
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    fake.FailWaits(0);
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);

    EXPECT_THAT(firstLog.Pairs(),
                ElementsAre(Pair(CTRL_EVENT_DATA, 0x01), Pair(CTRL_EVENT_WAIT_FAILED, 0), Pair(CTRL_EVENT_DATA, 0x05),
                            Pair(CTRL_EVENT_DATA, 0x06), Pair(CTRL_EVENT_WAIT_FAILED, 0),
                            Pair(CTRL_EVENT_READER_ENDED, 0)));
    EXPECT_GE(fake.Cancels(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cancels, ControlWaitFailure,
    ::testing::Values(WaitFailureCase{"CancelAtOnce", CancelMode::Immediate, false},
                      WaitFailureCase{"CancelLater", CancelMode::Delayed, false},
                      WaitFailureCase{"CancelLaterWithTheEventGone", CancelMode::Delayed, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlFake, UnpluggedDeviceGivesNoCallbacksUntilTheUnload)
{
    StartReading();
    fake.Deliver({0x00, 0x11});
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    const int waitsBefore = fake.Waits();
    fake.Unplug();
    // Reads that cannot start leave the reader waiting, not spinning: it is back in a wait that
    // only the unload ends, having tried few reads.
    ASSERT_TRUE(fake.WaitForReaderWaitingAfter(waitsBefore, HANG_MS));
    EXPECT_LE(fake.Reads(), 3);
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_DATA, 0x11), Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// --- unload --------------------------------------------------------------------------------------

const char* CancelName(CancelMode mode)
{
    return mode == CancelMode::Immediate ? "CancelAtOnce" : "CancelLater";
}

class ControlUnload : public ControlFake, public ::testing::WithParamInterface<CancelMode> {};

TEST_P(ControlUnload, ReaderEndsBeforeUnloadReturnsAndTheReadIsGivenBackFirst)
{
    fake.cancelMode = GetParam();
    StartReading();
    const int64_t took = Unload();
    EXPECT_LT(took, PROMPT_UNLOAD_MS);
    const auto calls = firstLog.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, CTRL_EVENT_READER_ENDED);
    EXPECT_EQ(calls[0].value, 0);
    EXPECT_FALSE(calls[0].unloadFinished);
    EXPECT_NE(calls[0].thread, GetCurrentThreadId());
    EXPECT_EQ(fake.Cancels(), 1);
}

INSTANTIATE_TEST_SUITE_P(CancelModes, ControlUnload, ::testing::Values(CancelMode::Immediate, CancelMode::Delayed),
                         [](const auto& info) { return std::string(CancelName(info.param)); });

// The unload asks the reader to stop before the reader has made its events: it finds none to
// signal, and the reader, once it has them, stops before it reads.
TEST_F(ControlFake, UnloadWhileTheReaderStillSearchesStopsItPromptly)
{
    fake.HoldSearchesFrom(2);
    Load();
    ASSERT_EQ(Init(), CTRL_OK);
    int64_t took = 0;
    std::atomic<DWORD> unloading{0};
    std::thread unloader([&] {
        unloading = GetCurrentThreadId();
        took = Unload();
    });
    // The unload waits for the reader's end, so it is past asking the reader to stop.
    const bool waiting = kvttest::WaitUntil([&] { return unloading.load() != 0; }, "the unloading thread") &&
                         fake.WaitForWaitBy(unloading.load(), FakeHid::Waiting::ForReader, HANG_MS);
    EXPECT_TRUE(waiting) << "the unload never waited for the reader";
    fake.ReleaseSearches();
    unloader.join();
    EXPECT_EQ(fake.Reads(), 0);
    EXPECT_LT(took, PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// A client may unload the library at any moment once init3916DLL has returned, also at once:
// the reader has begun by then, so the unload always finds it and it always ends first.
class ControlInitThenUnload : public ControlFake, public ::testing::WithParamInterface<int> {};

TEST_P(ControlInitThenUnload, HundredRoundsEachEndWithTheReaderBeforeTheUnloadReturns)
{
    const int pauseMs = GetParam();
    int64_t slowest = 0;
    for (int round = 0; round < 100; ++round) {
        fake.Reset();
        firstLog.Clear();
        Load();
        ASSERT_EQ(Init(), CTRL_OK) << "round " << round;
        if (pauseMs > 0)
            Sleep(pauseMs);  // the moment of the unload is what varies; any moment must do
        const int64_t took = Unload();
        slowest = std::max(slowest, took);
        ASSERT_LT(took, PROMPT_UNLOAD_MS) << "round " << round;
        const auto calls = firstLog.Calls();
        ASSERT_EQ(calls.size(), 1u) << "round " << round;
        ASSERT_EQ(calls[0].code, CTRL_EVENT_READER_ENDED) << "round " << round;
        ASSERT_FALSE(calls[0].unloadFinished) << "round " << round;
        ASSERT_EQ(fake.Outstanding(), "") << "round " << round;
        ASSERT_EQ(fake.StartLocksOpen(), 0) << "round " << round;
        ASSERT_THAT(fake.Violations(), IsEmpty()) << "round " << round;
    }
    std::printf("init, pause %d ms, unload: slowest of 100 unloads %lld ms\n", pauseMs,
                static_cast<long long>(slowest));
}

INSTANTIATE_TEST_SUITE_P(Pauses, ControlInitThenUnload, ::testing::Values(0, 1, 20),
                         [](const auto& info) { return "Pause" + std::to_string(info.param) + "ms"; });

// A reader thread that cannot begin in time (its start waits for the loader's lock, say): init
// gives it up and says so; the library stays mapped until that reader, once it begins, has
// released its record and its reference to the library, so it never begins in unmapped code.
TEST_F(ControlFake, ReaderThatCannotBeginIsGivenUpAndLeavesNothingWhenItBegins)
{
    Load(SHUTDOWN_WAIT_MS, 200);
    fake.HoldThreadStarts();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Init(), CTRL_ERR_THREAD);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(fake.ThreadsCreated(), 1);
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_NE(GetModuleHandleW(L"3916CtrlDLL_fake.dll"), nullptr);  // the late reader's reference
    fake.ReleaseThreads();
    EXPECT_TRUE(kvttest::WaitUntil([] { return GetModuleHandleW(L"3916CtrlDLL_fake.dll") == nullptr; },
                                   "the late reader to release the library"));
    EXPECT_EQ(fake.Searches(), 1);  // only the probe: the given-up reader searched nothing
    EXPECT_THAT(firstLog.Pairs(), IsEmpty());
}

// A reader that begins just as init's wait for it runs out is kept, as if it had begun in time:
// init reports it running, and the unload ends it and releases the library.
TEST_F(ControlFake, ReaderThatBeginsAsInitsWaitRunsOutIsKept)
{
    Load();
    fake.HoldThreadStarts();
    fake.BeginHeldThreadsAsTheNextWaitRunsOut();
    EXPECT_EQ(Init(), CTRL_OK);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    fake.Deliver({0x00, 0x03});
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_EQ(GetModuleHandleW(L"3916CtrlDLL_fake.dll"), nullptr);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_DATA, 3), Pair(CTRL_EVENT_READER_ENDED, 0)));
}

TEST_F(ControlFake, ReaderThatDoesNotEndKeepsItsBufferAndRecord)
{
    fake.cancelMode = CancelMode::Never;  // the device never gives the read back
    allReleasedAtEnd = false;             // the reader that does not end keeps what it holds
    Load(300);
    ASSERT_EQ(Init(), CTRL_OK);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    const int64_t took = Unload();
    EXPECT_GE(took, 250);
    EXPECT_LT(took, PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), IsEmpty());
    // Violations (the buffer freed or the device closed under the read) are checked at tear-down.
    EXPECT_THAT(fake.OpenNow(), ElementsAre(0));
}

// --- a second init, and no callback ---------------------------------------------------------------

TEST_F(ControlFake, SecondInitWhileReadingStartsNoSecondReader)
{
    StartReading();
    EXPECT_EQ(Init(RecordSecond), CTRL_OK);
    EXPECT_EQ(fake.ThreadsCreated(), 1);
    fake.Deliver({0x00, 0x04});
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_DATA, 4), Pair(CTRL_EVENT_READER_ENDED, 0)));
    EXPECT_THAT(secondLog.Pairs(), IsEmpty());
}

// A client that takes its time over the reader's last call, from the moment the test makes its
// next init: that init finds the reader inside the call. The pause is the client's slowness; the
// outcome is the same whenever the call ends.
std::atomic<bool> nextInitMade{false};
void RecordFirstSlowly(int32_t code, int32_t value)
{
    RecordFirst(code, value);
    while (!nextInitMade)
        Sleep(1);
    Sleep(300);
}

TEST_F(ControlFake, InitAfterTheReadersLastCallReleasesItAndStartsAnother)
{
    fake.searchFailure = SearchFailure::Vanished;
    fake.failingSearch = 2;  // only the first reader finds the device gone
    Load();
    nextInitMade = false;
    ASSERT_EQ(Init(RecordFirstSlowly), CTRL_OK);
    ASSERT_TRUE(firstLog.WaitForCalls(1));  // the reader is inside its last call until the next init
    nextInitMade = true;
    ASSERT_EQ(Init(RecordSecond), CTRL_OK);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_EQ(fake.ThreadsCreated(), 2);
    fake.Deliver({0x00, 0x09});
    ASSERT_TRUE(secondLog.WaitForCalls(1));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_ERR_NO_DEVICE, 0)));
    EXPECT_THAT(secondLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_DATA, 9), Pair(CTRL_EVENT_READER_ENDED, 0)));
}

ControlLibrary::InitFn retryInit;
std::atomic<int> retryResult{-1};

void RetryFromTheLastCall(int32_t code, int32_t value)
{
    RecordFirst(code, value);
    retryResult = retryInit(RecordSecond);
}

TEST_F(ControlFake, InitFromInsideTheLastCallStartsNoReader)
{
    fake.searchFailure = SearchFailure::Vanished;
    fake.failingSearch = 2;
    Load();
    retryInit = library->init;
    retryResult = -1;
    ASSERT_EQ(Init(RetryFromTheLastCall), CTRL_OK);
    ASSERT_TRUE(kvttest::WaitUntil([] { return retryResult != -1; }, "the init made inside the last call"));
    EXPECT_EQ(retryResult, CTRL_ERR_THREAD);
    EXPECT_EQ(fake.ThreadsCreated(), 1);
    // From outside the callback the next init starts a reader again.
    ASSERT_EQ(Init(RecordSecond), CTRL_OK);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_ERR_NO_DEVICE, 0)));
    EXPECT_THAT(secondLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// The system may give an ended reader's id to a new thread as soon as the reader's handle is
// closed. Such a thread calling init from that moment on passes for no reader: it takes the start
// lock like any other caller, then finds the next reader running and starts none.
TEST_F(ControlFake, AThreadGivenTheEndedReadersIdTakesTheStartLock)
{
    fake.searchFailure = SearchFailure::Vanished;
    fake.failingSearch = 2;  // the first reader finds the device gone and ends
    Load();
    ASSERT_EQ(Init(), CTRL_OK);
    ASSERT_TRUE(firstLog.WaitForCalls(1));
    fake.ReuseIdAtHandleClose(0, library->init, RecordSecond);
    // Releases the ended reader, whose handle it closes, and starts the next one.
    EXPECT_EQ(Init(RecordSecond), CTRL_OK);
    const FakeHid::Reuser reached = fake.IdReuserReached();
    EXPECT_EQ(fake.ReleaseIdReuser(), CTRL_OK);
    EXPECT_EQ(reached, FakeHid::Reuser::AtStartLock) << "the thread with the reused id skipped the start lock";
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_EQ(fake.ThreadsCreated(), 2);
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_ERR_NO_DEVICE, 0)));
    EXPECT_THAT(secondLog.Pairs(), ElementsAre(Pair(CTRL_EVENT_READER_ENDED, 0)));
}

// --- a client with a window thread --------------------------------------------------------------

// The unload makes the reader's end notice, which a window client hands to the unloading thread's
// window. The unload's wait for the reader hears that message, so the notice comes back before the
// unload returns and the reader ends in mapped code; a message posted to the thread stays for its
// own loop. An init made from that handler (the library is still mapped) only gets the refusal.
class ControlUnloadSending : public ControlFake, public ::testing::WithParamInterface<bool> {};

TEST_P(ControlUnloadSending, TheUnloadingThreadHearsTheEndNoticeAndAnInitFromItIsRefused)
{
    const bool handlerInits = GetParam();
    WindowClient client(CTRL_EVENT_READER_ENDED);
    StartReading(WindowClient::Callback);
    HandlerInit made;
    if (handlerInits)
        InitFromHandler(client, made);
    ASSERT_TRUE(PostMessageW(client.window, WindowClient::NOTICE + 1, 0, 0));
    ClientCall([&] { return Unload(); });

    EXPECT_EQ(client.handled, 1);
    EXPECT_EQ(client.handledOn, GetCurrentThreadId());
    EXPECT_TRUE(client.handledInsideTheCall);
    EXPECT_TRUE(client.sendReturned);
    EXPECT_TRUE(client.sendReturnedInsideTheCall);
    EXPECT_EQ(client.sendResult, WindowClient::ANSWER);
    const auto calls = firstLog.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, CTRL_EVENT_READER_ENDED);
    EXPECT_FALSE(calls[0].unloadFinished);
    MSG posted;
    EXPECT_TRUE(PeekMessageW(&posted, client.window, WindowClient::NOTICE + 1, WindowClient::NOTICE + 1, PM_REMOVE));
    if (handlerInits) {
        ExpectRefused(made);
        EXPECT_EQ(fake.ThreadsCreated(), 1);
        EXPECT_THAT(secondLog.Pairs(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Handlers, ControlUnloadSending, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandlerInits" : "HandlerAnswers"; });

// The reader's last call (the device gone) hands its notice to the window of the thread that calls
// init meanwhile: init's wait for that reader's end hears it, so the reader ends and init starts the
// next one, instead of waiting the whole shutdown wait and giving up. An init made from the handler,
// on the thread that holds the start lock, is refused without touching the reader waited for.
class ControlReinitSending : public ControlFake, public ::testing::WithParamInterface<bool> {};

TEST_P(ControlReinitSending, InitHearsTheFinishingReadersNoticeAndStartsTheNextReader)
{
    const bool handlerInits = GetParam();
    fake.searchFailure = SearchFailure::Vanished;
    fake.failingSearch = 2;  // only the first reader finds the device gone
    Load();
    WindowClient client(CTRL_ERR_NO_DEVICE);
    const DWORD self = GetCurrentThreadId();
    std::atomic<bool> nextInitCalled{false};
    client.beforeSend = [&] {
        // The first init's own waits are over by then: this is the next init waiting for this reader.
        kvttest::WaitUntil([&] { return nextInitCalled.load(); }, "the next init");
        fake.WaitForWaitBy(self, FakeHid::Waiting::ForReader, HANG_MS);
    };
    HandlerInit made;
    if (handlerInits)
        InitFromHandler(client, made);
    ASSERT_EQ(Init(WindowClient::Callback), CTRL_OK);
    ASSERT_TRUE(firstLog.WaitForCalls(1));  // the reader is in its last call
    nextInitCalled = true;
    ASSERT_EQ(ClientCall([&] { return Init(RecordSecond); }), CTRL_OK);

    EXPECT_EQ(client.handled, 1);
    EXPECT_TRUE(client.handledInsideTheCall);
    EXPECT_TRUE(client.sendReturnedInsideTheCall);
    EXPECT_EQ(client.sendResult, WindowClient::ANSWER);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_EQ(fake.ThreadsCreated(), 2);
    if (handlerInits) {
        ExpectRefused(made);
    }
    fake.Deliver({0x00, 0x0B});
    ASSERT_TRUE(secondLog.WaitForCalls(1));
    Unload();
    EXPECT_THAT(firstLog.Pairs(), ElementsAre(Pair(CTRL_ERR_NO_DEVICE, 0)));
    const auto calls = secondLog.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, CTRL_EVENT_DATA);
    EXPECT_EQ(calls[0].value, 0x0B);
    EXPECT_EQ(calls[1].code, CTRL_EVENT_READER_ENDED);
    EXPECT_FALSE(calls[1].unloadFinished);  // the second reader ended inside the unload
}

INSTANTIATE_TEST_SUITE_P(Handlers, ControlReinitSending, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandlerInits" : "HandlerAnswers"; });

// Another thread of the client sends to the window of the thread whose init waits for its new
// reader to begin: the send comes back before the reader begins, and an init from the handler is
// refused (that thread holds the start lock) without starting a second reader.
TEST_F(ControlFake, InitWaitingForItsReaderToBeginHearsWhatIsSentToItsThread)
{
    Load();
    WindowClient client(-1);
    HandlerInit made;
    InitFromHandler(client, made);
    fake.HoldThreadStarts();
    const DWORD self = GetCurrentThreadId();
    std::atomic<bool> sentBeforeTheReaderBegan{false};
    std::thread sender([&] {
        fake.WaitForWaitBy(self, FakeHid::Waiting::ForReader, HANG_MS);
        client.Send();
        sentBeforeTheReaderBegan = fake.ThreadsCreated() == 1 && firstLog.Calls().empty() && fake.Searches() == 1;
        fake.ReleaseThreads();
    });
    const int result = ClientCall([&] { return Init(); });
    client.AnswerTheSend();  // when init did not hear it, the sender still waits for this thread
    sender.join();

    ASSERT_EQ(result, CTRL_OK);
    EXPECT_TRUE(client.handledInsideTheCall);
    EXPECT_TRUE(client.sendReturnedInsideTheCall);
    EXPECT_TRUE(sentBeforeTheReaderBegan);
    ExpectRefused(made);
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_EQ(fake.ThreadsCreated(), 1);
    Unload();
    const auto calls = firstLog.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, CTRL_EVENT_READER_ENDED);
    EXPECT_FALSE(calls[0].unloadFinished);
    EXPECT_THAT(secondLog.Pairs(), IsEmpty());
}

TEST_F(ControlFake, NullCallbackIsNeverCalled)
{
    StartReading(nullptr);
    fake.Deliver({0x00, 0x01});
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    fake.FailWaits(1);
    fake.Deliver({0x00, 0x02});
    ASSERT_TRUE(fake.WaitForPendingRead(HANG_MS));
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_GE(fake.Reads(), 3);
}

TEST_F(ControlFake, NullCallbackWithFailingReaderIsNeverCalled)
{
    fake.setupFailure = SetupFailure::CapsStatus;
    Load();
    ASSERT_EQ(Init(nullptr), CTRL_OK);
    ASSERT_TRUE(fake.WaitThreadsEnded(HANG_MS));  // the reader has failed its set-up and ended
    EXPECT_LT(Unload(), PROMPT_UNLOAD_MS);
    EXPECT_EQ(fake.PreparsedOutstanding(), 0);
}

// --- process exit --------------------------------------------------------------------------------

constexpr char EXIT_CHILD_SWITCH[] = "--exit-while-reading";
constexpr int EXIT_CHILD_CODE = 7;
// The child's library would wait this long for a reader that the process exit has already ended:
// far beyond the test's own wait for the child, so a child that waits is seen not to end.
constexpr uint32_t EXIT_CHILD_SHUTDOWN_WAIT_MS = 600000;

// The child: starts a reader and ends the process under it, leaving the library loaded.
int ExitWhileReading()
{
    FakeHid& fake = FakeHid::Instance();
    fake.Reset();
    HMODULE module = LoadLibraryW(L"3916CtrlDLL_fake.dll");
    auto install = ProcAddress<InstallFn>(module, "SetControlPlatformForTest");
    auto init = ProcAddress<ControlLibrary::InitFn>(module, "init3916DLL");
    if (!install || !init)
        return 1;
    install(&FakeHid::table, EXIT_CHILD_SHUTDOWN_WAIT_MS, READER_START_WAIT_MS);
    if (init(RecordFirst) != CTRL_OK || !fake.WaitForPendingRead(HANG_MS))
        return 2;
    ExitProcess(EXIT_CHILD_CODE);
}

TEST(ControlExit, ProcessExitDoesNotWaitForTheEndedReader)
{
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" ";
    commandLine.append(std::begin(EXIT_CHILD_SWITCH), std::end(EXIT_CHILD_SWITCH) - 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    const DWORD waited = WaitForSingleObject(child.hProcess, HANG_MS);
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(child.hProcess, 99);
    DWORD exitCode = 0;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(exitCode, static_cast<DWORD>(EXIT_CHILD_CODE));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == EXIT_CHILD_SWITCH)
        return ExitWhileReading();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
