// Requests a handler keeps (waits on the mask, polling reads) and the close: a request kept before
// the close is ended by it, one that arrives after the close began is refused, and a polling read
// never outlives its open into the next one.
#include "FamilyFixture.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "HandlerSlots.h"
#include "Wait.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class LateRequestTest : public FamilyPortTest {
protected:
    void TearDown() override
    {
        SetEvent(release);   // never leave a held thread behind a failed check
        FamilyPortTest::TearDown();
        CloseHandle(release);
    }
    // A wait-on-mask request handed to the port's callback on this thread, as the framework
    // dispatches one that arrives now.
    HostRequest* WaitNow()
    {
        HostRequest* wait = host.Undispatched(HostRequest::Kind::DeviceIoControl, 4);
        queue->OnDeviceIoControl(host.DefaultQueue(), wait, IOCTL_SERIAL_WAIT_ON_MASK, 0, 4);
        return wait;
    }

    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

const struct Family {
    const char* name;
    int32_t controlId;
} FAMILIES[] = {
    {"HRD", FAMILY_HRD}, {"arcp_480", FAMILY_ARCP_480}, {"icom_rs_ba1", FAMILY_ICOM_RS_BA1},
    {"DEFAULT", FAMILY_DEFAULT}, {"PCC", FAMILY_PCC},
};

// Under every family (each keeps a wait whose mask the ring cannot answer yet): the wait kept
// before the close is ended by it, one that reaches the handler after the close began is refused
// at once, and the next open finds nothing of either.
TEST_F(LateRequestTest, AWaitAfterTheCloseBeganIsRefusedUnderEveryFamily)
{
    for (const Family& family : FAMILIES) {
        OpenAs(family.controlId);
        SetWaitMask(SERIAL_EV_RXCHAR);
        HostRequest* kept = PendingWait();
        Close();
        ASSERT_TRUE(kept->IsCompleted()) << family.name;
        EXPECT_EQ(kept->Status(), HR_ABORTED) << family.name;

        HostRequest* late = WaitNow();
        ASSERT_TRUE(late->IsCompleted()) << family.name << ": a wait after the close is kept by no one";
        EXPECT_EQ(late->Status(), HR_ABORTED) << family.name;
        EXPECT_FALSE(late->IsCancelable()) << family.name;

        // The next open and its close: the file clean-up reports every request the driver holds.
        ASSERT_EQ(Open(), S_OK) << family.name;
        Close();
    }
}

// Waits racing the close: each is kept and ended by the close, refused, or answered by a later
// wait; none is left.
TEST_F(LateRequestTest, WaitsRacingTheCloseAreAllEndedUnderEveryFamily)
{
    constexpr int rounds = 10;
    constexpr int waiters = 3;
    for (const Family& family : FAMILIES) {
        for (int round = 0; round < rounds; ++round) {
            OpenAs(family.controlId);
            SetWaitMask(SERIAL_EV_RXCHAR);
            std::vector<HostRequest*> waits;
            std::vector<std::function<void()>> calls;
            for (int i = 0; i < waiters; ++i) {
                HostRequest* wait = host.Undispatched(HostRequest::Kind::DeviceIoControl, 4);
                waits.push_back(wait);
                calls.push_back([this, wait] {
                    queue->OnDeviceIoControl(host.DefaultQueue(), wait, IOCTL_SERIAL_WAIT_ON_MASK, 0, 4);
                });
            }
            CloseRacing(calls);
            for (HostRequest* wait : waits) {
                ASSERT_TRUE(wait->IsCompleted()) << family.name << ", round " << round;
                // S_OK with no events: a later wait took its place before the close.
                EXPECT_TRUE(wait->Status() == HR_ABORTED || (wait->Status() == S_OK && wait->OutputU32() == 0))
                    << family.name << ", round " << round << ": status " << std::hex << wait->Status();
            }
        }
    }
}

// ---- a polling read and the next open ----

// A clock that holds the first thread to read it after arming at that thread's second reading:
// for a polling read, the check of its deadline after its first receive.
std::atomic<bool> holdArmed{false};
std::atomic<DWORD> holdThread{0};
std::atomic<int> holdThreadReadings{0};
std::atomic<bool> holding{false};
HANDLE holdRelease = nullptr;

uint64_t HoldingNowMs()
{
    if (holdArmed.load()) {
        DWORD first = 0;
        const DWORD self = GetCurrentThreadId();
        if ((holdThread.compare_exchange_strong(first, self) || first == self) && ++holdThreadReadings == 2) {
            holding = true;
            WaitForSingleObject(holdRelease, HANG_MS);
            holding = false;
        }
    }
    return realDriverClock.NowMs();
}

const DriverClock holdingClock = {HoldingNowMs, realDriverClock.SleepMs};

// The close and the next open both fall between two receives of a polling read (the read is held
// in its deadline check meanwhile): the read ends with the close, and the next open's data is
// left to the next open's reads.
TEST_F(LateRequestTest, APollingReadEndsWithItsOpenWhenTheNextOpenFollowsBeforeItsNextPoll)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 60000);
    holdRelease = release;
    holdThread = 0;
    holdThreadReadings = 0;
    holdArmed = true;
    driverClock = &holdingClock;
    HostRequest* old = host.Read(10);
    ASSERT_TRUE(kvttest::WaitUntil([] { return holding.load(); }, "the polling read to reach its deadline check"));
    holdArmed = false;

    queue->doCleanUp();
    ASSERT_EQ(Open(), S_OK);
    SendToPort(std::string("\0new;", 5));
    SetEvent(release);

    ASSERT_TRUE(old->WaitCompleted(HANG_MS));
    EXPECT_EQ(old->Status(), HR_ABORTED);
    EXPECT_EQ(Taken(old), "");

    // The datagram waits on the new link: a read of the new open gets it at once.
    SetTimeouts(0, 0, 10000);
    HostRequest* fresh = host.Read(10);
    ASSERT_TRUE(fresh->WaitCompleted(HANG_MS));
    EXPECT_EQ(fresh->Status(), S_OK);
    EXPECT_EQ(Taken(fresh), "new;");
}

}  // namespace
}  // namespace porttest
