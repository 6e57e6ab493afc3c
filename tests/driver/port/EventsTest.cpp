// Serial events: the wait mask, waits answered at once or kept pending (under each wait handler),
// their completers, cancel, and completions racing cancels.
#include "FamilyFixture.h"

#include "DriverState.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

// What a completer (a write or the receive path) does.
bool CompletePending(SerialQueue* queue, uint32_t events)
{
    return completeWaitOnMask(queue, &queue->pendingWaitRequest, events);
}

class EventsTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_EQ(Open(), S_OK);
    }
    bool CompletePending(uint32_t events) { return porttest::CompletePending(queue, events); }
};

// The wait handlers: DEFAULT's, which every other family uses too, and arcp_480's own. They answer
// alike; each says so in lines of its own.
struct WaitFamily {
    const char* name;
    int32_t controlId;
    const char* maskZero;    // the line of a wait under mask 0
    const char* available;   // the line of an RXCHAR wait, before the count
    const char* pending;     // the line of a wait kept pending
    const char* replaced;    // the line of a wait that completes the one pending before it
};

void PrintTo(const WaitFamily& family, std::ostream* out)
{
    *out << family.name;
}

class WaitOnMaskTest : public FamilyRowTest<WaitFamily> {};

struct WaitCase {
    const char* name;
    uint32_t mask;
    const char* ringAtSetMask;
    const char* arrivedAfter;
    bool pends;
    uint32_t events;   // when answered at once
    size_t information;
    const char* direct;   // the line of an RXCHAR wait answered at once
};

const WaitCase kWaitCases[] = {
    {"mask 0 answers at once with no data", 0, "", "", false, 0, 0, nullptr},
    {"RXCHAR with no new data pends", SERIAL_EV_RXCHAR, "12345", "", true, 0, 0, nullptr},
    {"RXCHAR with data after SET_WAIT_MASK answers at once", SERIAL_EV_RXCHAR, "", "abc", false, SERIAL_EV_RXCHAR, 4,
     "Available data (3) > CurrentInQueueSize (0)! COMPLETE DIRECTLY!!!"},
    {"RXCHAR with more data than at SET_WAIT_MASK answers at once", SERIAL_EV_RXCHAR, "12", "3", false,
     SERIAL_EV_RXCHAR, 4, "Available data (3) > CurrentInQueueSize (2)! COMPLETE DIRECTLY!!!"},
    {"TXEMPTY alone pends", SERIAL_EV_TXEMPTY, "", "", true, 0, 0, nullptr},
    {"RXFLAG alone pends even with new data", SERIAL_EV_RXFLAG, "", "abc", true, 0, 0, nullptr},
};

TEST_P(WaitOnMaskTest, AnsweredAtOnceOrKeptPending)
{
    const WaitFamily& family = GetParam();
    for (const WaitCase& c : kWaitCases) {
        queue->ring.Clear();
        PutInRing(c.ringAtSetMask);
        SetWaitMask(c.mask);
        PutInRing(c.arrivedAfter);
        debugLines.Take();
        HostRequest* wait = WaitOnMask();
        if (c.mask & SERIAL_EV_RXCHAR) {
            const std::string count = std::to_string(queue->ring.DataCount());
            EXPECT_TRUE(debugLines.WaitFor({family.available + count})) << c.name;
        }
        if (c.pends) {
            EXPECT_TRUE(WaitPending(wait)) << c.name;
            EXPECT_TRUE(debugLines.WaitFor({family.pending})) << c.name;
            SetWaitMask(0);   // completes it, for the next case
            ASSERT_TRUE(wait->WaitCompleted(HANG_MS)) << c.name;
            continue;
        }
        ASSERT_TRUE(wait->WaitCompleted(HANG_MS)) << c.name;
        EXPECT_EQ(wait->Status(), S_OK) << c.name;
        EXPECT_EQ(wait->Information(), c.information) << c.name;
        EXPECT_EQ(wait->OutputU32(), c.events) << c.name;
        EXPECT_TRUE(debugLines.WaitFor({c.direct != nullptr ? c.direct : family.maskZero})) << c.name;
    }
}

TEST_P(WaitOnMaskTest, ASecondWaitCompletesTheFirst)
{
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* first = WaitOnMask();
    ASSERT_TRUE(WaitPending(first));
    HostRequest* second = WaitOnMask();
    ASSERT_TRUE(first->WaitCompleted(HANG_MS));
    EXPECT_EQ(first->Status(), S_OK);
    EXPECT_EQ(first->OutputU32(), 0u);
    EXPECT_TRUE(debugLines.WaitFor({GetParam().replaced}));
    EXPECT_TRUE(WaitPending(second));

    PutInRing("x");   // with data in the ring the replaced wait reports RXCHAR
    HostRequest* third = WaitOnMask();
    ASSERT_TRUE(second->WaitCompleted(HANG_MS));
    EXPECT_EQ(second->OutputU32(), SERIAL_EV_RXCHAR);
    // The data came after SET_WAIT_MASK: the third wait is answered at once.
    ASSERT_TRUE(third->WaitCompleted(HANG_MS));
    EXPECT_EQ(third->OutputU32(), SERIAL_EV_RXCHAR);
}

TEST_P(WaitOnMaskTest, CancellingAPendingWaitCompletesItAborted)
{
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* wait = WaitOnMask();
    ASSERT_TRUE(WaitPending(wait));
    EXPECT_TRUE(host.Cancel(wait));
    ASSERT_TRUE(wait->IsCompleted());
    EXPECT_EQ(wait->Status(), HR_ABORTED);
    EXPECT_EQ(EventCount("COM port OnCancel"), 1);
    EXPECT_FALSE(CompletePending(queue, SERIAL_EV_TXEMPTY));   // the slot is empty
    EXPECT_EQ(IoctlDone(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4)->OutputU32(), SERIAL_EV_RXCHAR);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, WaitOnMaskTest,
    testing::Values(WaitFamily{"DEFAULT", FAMILY_DEFAULT, "DEFAULT wait_on_mask: <none>", "-> Available data = ",
                               "-> WaitOnMask Pending!!", "DEFAULT wait_on_mask: Complete previous WaitOnMask"},
                    WaitFamily{"arcp_480", FAMILY_ARCP_480, "arcp_480_wait_on_mask: COMPLETE",
                               "arcp_480_wait_on_mask: Available data = ", "arcp_480_wait_on_mask: WaitOnMask Pending!!",
                               "arcp_480_wait_on_mask: Complete previous WaitOnMask"}),
    [](const testing::TestParamInfo<WaitFamily>& info) { return std::string(info.param.name); });

TEST_F(EventsTest, ACompleterReportsItsEventsAndRxcharWhenTheRingHoldsData)
{
    PutInRing("12345");
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* wait = WaitOnMask();
    ASSERT_TRUE(WaitPending(wait));
    EXPECT_TRUE(CompletePending(SERIAL_EV_RXFLAG));
    ASSERT_TRUE(wait->IsCompleted());
    EXPECT_EQ(wait->Status(), S_OK);
    EXPECT_EQ(wait->Information(), 4u);
    EXPECT_EQ(wait->OutputU32(), SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR);
    EXPECT_FALSE(CompletePending(SERIAL_EV_RXFLAG));   // nothing pending any more

    // A TXEMPTY wait on an empty ring gets exactly what the completer reports.
    queue->ring.Clear();
    SetWaitMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
    wait = WaitOnMask();
    ASSERT_TRUE(WaitPending(wait));
    EXPECT_TRUE(CompletePending(SERIAL_EV_TXEMPTY));
    EXPECT_EQ(wait->OutputU32(), SERIAL_EV_TXEMPTY);
}

TEST_F(EventsTest, SetWaitMaskCompletesThePendingWaitEvenWithTheSameMask)
{
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* wait = WaitOnMask();
    ASSERT_TRUE(WaitPending(wait));
    SetWaitMask(SERIAL_EV_RXCHAR);
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), S_OK);
    EXPECT_EQ(wait->OutputU32(), 0u);
    EXPECT_TRUE(debugLines.WaitFor({"-> previous WaitOnMask Complete"}));
}

TEST_F(EventsTest, AnUnreadableWaitMaskLeavesMaskAndPendingWaitAlone)
{
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* wait = WaitOnMask();
    ASSERT_TRUE(WaitPending(wait));
    EXPECT_EQ(IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, {1, 0}, 0)->Status(), E_WDF_BUFFER_TOO_SMALL);
    EXPECT_EQ(device->serial.waitMask.load(), SERIAL_EV_RXCHAR);
    EXPECT_TRUE(wait->IsCancelable());
    EXPECT_FALSE(wait->IsCompleted());
}

TEST_F(EventsTest, AWaitWithoutRoomForTheEventsPendsAndFailsWhenCompleted)
{
    struct Case { const char* name; size_t outputSize; bool hasOutput; const char* event; };
    const Case cases[] = {
        {"2-byte output", 2, true, "completeWaitOnMask: Failed copying to output memory!"},
        {"no output", 0, false, "completeWaitOnMask: Failed getting output memory!"},
    };
    SetWaitMask(SERIAL_EV_RXCHAR);
    for (const Case& c : cases) {
        HostRequest* wait = WaitOnMask(c.outputSize, c.hasOutput);
        ASSERT_TRUE(WaitPending(wait)) << c.name;
        EXPECT_TRUE(CompletePending(SERIAL_EV_RXFLAG)) << c.name;
        ASSERT_TRUE(wait->IsCompleted()) << c.name;
        EXPECT_EQ(wait->Status(), HR_INVALID_DATA) << c.name;
        EXPECT_EQ(EventCount(c.event), 1) << c.name;
    }
}

TEST_F(EventsTest, AWaitCancelledBeforeItPendsIsCompletedByItsCancelOnce)
{
    SetWaitMask(SERIAL_EV_RXCHAR);
    // Hold the lock so the wait handler cannot run yet, cancel the request, then let it go.
    HostRequest* wait = nullptr;
    {
        CriticalSectionGuard guard(WaitMaskLock());
        wait = WaitOnMask();
        // The wait handler has entered the lock's wait: a contender raises the lock count above 0.
        ASSERT_TRUE(kvttest::WaitUntil([] { return WaitMaskLock().LockCount > 0; }, "the wait handler to block on the lock"));
        EXPECT_TRUE(host.Cancel(wait));
    }
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), HR_ABORTED);
    CriticalSectionGuard guard(WaitMaskLock());
    EXPECT_EQ(queue->pendingWaitRequest, nullptr);
}

// Cancels race completions by writes, by SET_WAIT_MASK and by new waits; the host reports any
// request completed twice or while still cancelable.
TEST_F(EventsTest, CancelsRacingCompletionsCompleteEveryWaitExactlyOnce)
{
    SetWaitMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
    std::vector<HostRequest*> waits;
    for (int round = 0; round < 150; ++round) {
        HostRequest* wait = WaitOnMask();
        ASSERT_TRUE(WaitPending(wait)) << "round " << round;
        waits.push_back(wait);
        std::thread canceller([&] { host.Cancel(wait); });
        std::thread completer([&] {
            switch (round % 3) {
            case 0: CompletePending(SERIAL_EV_TXEMPTY); break;
            case 1: IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY), 0); break;
            case 2: break;   // the next round's wait completes it
            }
        });
        canceller.join();
        completer.join();
    }
    SetWaitMask(0);
    for (HostRequest* wait : waits) {
        ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
        EXPECT_TRUE(wait->Status() == S_OK || wait->Status() == HR_ABORTED);
    }
    EXPECT_TRUE(host.Breaches().empty());
}

}  // namespace
}  // namespace porttest
