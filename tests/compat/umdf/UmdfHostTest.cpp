// The host's own contract checks, against a small driver whose callbacks the test scripts.
#include "UmdfHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Wait.h"

namespace {

using umdfhost::Host;

// A count that threads wait to reach zero (a manual-reset event once it does).
class Countdown {
public:
    // The event is manual-reset and starts signalled only when the count is already zero, so
    // Countdown(0) never blocks while Countdown(2) needs two CountDown calls.
    explicit Countdown(LONG count) : remaining(count), reached(CreateEventW(nullptr, TRUE, count == 0, nullptr)) {}
    ~Countdown() { CloseHandle(reached); }
    // InterlockedDecrement returns the new value, so only the call that brings the count to
    // exactly zero sets the event. Later calls push it below zero without resetting anything.
    void CountDown()
    {
        if (InterlockedDecrement(&remaining) == 0)
            SetEvent(reached);
    }
    // True only if the count reached zero within the timeout. Because the event stays signalled,
    // any number of waiters pass once it has.
    bool Wait(DWORD timeoutMs = HANG_MS) { return WaitForSingleObject(reached, timeoutMs) == WAIT_OBJECT_0; }
    // Works as a barrier. With Countdown(2), each of two threads decrements and then waits, and
    // both return true only when both have arrived. A thread left alone times out after HANG_MS
    // and gets false.
    bool ArriveAndWait()
    {
        CountDown();
        return Wait();
    }

private:
    // Decremented from several threads at once, hence the interlocked operation.
    volatile LONG remaining;
    HANDLE reached;
};
using umdfhost::HostRequest;

// A fake driver whose ioctl and cancel behaviour each test sets through the std::function fields
// below. Reads are always completed at once with S_OK.
class ScriptedDriver final : public IQueueCallbackDeviceIoControl, public IQueueCallbackRead,
                             public IRequestCallbackCancel {
public:
    // IUnknown answers with the IQueueCallbackDeviceIoControl base. Any other unknown id clears
    // the out pointer and fails with E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IQueueCallbackDeviceIoControl)
            *object = static_cast<IQueueCallbackDeviceIoControl*>(this);
        else if (iid == IID_IQueueCallbackRead)
            *object = static_cast<IQueueCallbackRead*>(this);
        else if (iid == IID_IRequestCallbackCancel)
            *object = static_cast<IRequestCallbackCancel*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // Reference counts are fixed at 1 and nothing is ever deleted. The object lives as a member of
    // the fixture, which alone decides its lifetime.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // Only the request and the control code reach the scripted handler; the queue and the buffer
    // sizes are dropped.
    void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T, SIZE_T) override
    {
        onIoctl(request, code);
    }
    // The read count lets ZeroLengthReadsNeverReachTheDriver check which reads actually got here.
    void STDMETHODCALLTYPE OnRead(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T) override
    {
        ++reads;
        request->Complete(S_OK);
    }
    // The thread is recorded before the scripted handler runs, so a test can compare it with the
    // thread of the ioctl callback.
    void STDMETHODCALLTYPE OnCancel(IWDFIoRequest* request) override
    {
        cancelThread = GetCurrentThreadId();
        onCancel(request);
    }

    // By default each ioctl completes at once with S_OK, which is what
    // ACorrectDriverLeavesNoBreach relies on.
    std::function<void(IWDFIoRequest*, ULONG)> onIoctl = [](IWDFIoRequest* r, ULONG) { r->Complete(S_OK); };
    // By default a cancel completes the request with E_WDF_CANCEL_UNDER_WAY, the status the cancel
    // tests check for.
    std::function<void(IWDFIoRequest*)> onCancel = [](IWDFIoRequest* r) { r->Complete(E_WDF_CANCEL_UNDER_WAY); };
    std::atomic<int> reads{0};
    std::atomic<DWORD> cancelThread{0};
};

// The driver is declared before the host, so the host is destroyed first and never outlives the
// callbacks it calls.
class UmdfHostTest : public testing::Test {
protected:
    void SetUp() override
    {
        // This parallel queue dispatches to the driver but is not kept after SetUp. Only the
        // manual queue, which has no callback, is stored for tests to forward requests into.
        IWDFIoQueue* queue = nullptr;
        ASSERT_EQ(host.CreateIoQueue(static_cast<IQueueCallbackDeviceIoControl*>(&driver), TRUE,
                                     WdfIoQueueDispatchParallel, TRUE, FALSE, &queue), S_OK);
        ASSERT_EQ(host.CreateIoQueue(nullptr, FALSE, WdfIoQueueDispatchManual, FALSE, FALSE, &manual), S_OK);
    }

    ScriptedDriver driver;
    Host host;
    IWDFIoQueue* manual = nullptr;
};

TEST_F(UmdfHostTest, ACorrectDriverLeavesNoBreach)
{
    // The arguments are the control code, the input bytes and the output length.
    // MemoryCopiesAreBoundsChecked shows this, with 4 input bytes and an output of 3.
    HostRequest* request = host.Ioctl(1, {}, 4);
    ASSERT_TRUE(request->WaitCompleted(HANG_MS));
    EXPECT_EQ(request->Status(), S_OK);
    // Every request is already completed, so clean-up has nothing left to report.
    host.FileCleanup([] {});
    EXPECT_TRUE(host.Breaches().empty());
}

TEST_F(UmdfHostTest, SecondCompletionIsABreach)
{
    // The second completion must neither replace the first status nor its information of 4.
    driver.onIoctl = [](IWDFIoRequest* r, ULONG) {
        r->CompleteWithInformation(S_OK, 4);
        r->Complete(E_FAIL);
    };
    HostRequest* request = host.Ioctl(1, {}, 4);
    // This waits for the callback to return rather than for completion, because the breach is
    // recorded only by the second Complete call.
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_EQ(request->Status(), S_OK);   // the first completion stands
    EXPECT_EQ(request->Information(), 4u);
    ASSERT_EQ(host.Breaches().size(), 1u);
    EXPECT_NE(host.Breaches()[0].find("completed twice"), std::string::npos);
}

TEST_F(UmdfHostTest, CompletionWhileCancelableIsABreach)
{
    // The request is completed while still marked cancelable, with no UnmarkCancelable in between.
    driver.onIoctl = [this](IWDFIoRequest* r, ULONG) {
        r->MarkCancelable(&driver);
        r->Complete(S_OK);
    };
    host.Ioctl(1, {}, 4);
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    ASSERT_EQ(host.Breaches().size(), 1u);
    EXPECT_NE(host.Breaches()[0].find("still marked cancelable"), std::string::npos);
}

TEST_F(UmdfHostTest, MarkCancelableOnACancelledRequestCallsTheCallbackAtOnce)
{
    // entered tells the test that the callback is running, and cancelled holds the callback until
    // the cancel has been asked for.
    Countdown entered(1), cancelled(1);
    DWORD callbackThread = 0;
    driver.onIoctl = [&](IWDFIoRequest* r, ULONG) {
        entered.CountDown();
        cancelled.Wait();
        callbackThread = GetCurrentThreadId();
        r->MarkCancelable(&driver);
    };
    HostRequest* request = host.Ioctl(1, {}, 4);
    ASSERT_TRUE(entered.Wait());
    // The cancel is only noted here. The later MarkCancelable then runs OnCancel at once on the
    // callback's own thread, which the cancelThread check confirms.
    EXPECT_TRUE(host.Cancel(request));   // not cancelable yet: only noted
    EXPECT_FALSE(request->IsCompleted());
    cancelled.CountDown();
    ASSERT_TRUE(request->WaitCompleted(HANG_MS));
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_EQ(request->Status(), E_WDF_CANCEL_UNDER_WAY);
    EXPECT_EQ(driver.cancelThread.load(), callbackThread);
    EXPECT_TRUE(host.Breaches().empty());
}

TEST_F(UmdfHostTest, UnmarkCancelableFailsOnceACancelHasBegun)
{
    // The request is held so that the cancel callback can call UnmarkCancelable, as a completer
    // racing the cancel would.
    IWDFIoRequest* held = nullptr;
    HRESULT unmark = S_OK;
    driver.onIoctl = [&](IWDFIoRequest* r, ULONG) {
        held = r;
        r->MarkCancelable(&driver);
    };
    driver.onCancel = [&](IWDFIoRequest* r) {
        unmark = held->UnmarkCancelable();   // a completer racing the cancel
        r->Complete(E_WDF_CANCEL_UNDER_WAY);
    };
    HostRequest* request = host.Ioctl(1, {}, 4);
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_TRUE(request->IsCancelable());
    EXPECT_TRUE(host.Cancel(request));
    // The check runs straight after Cancel returns, so the cancel callback has already run inside
    // that call.
    EXPECT_EQ(unmark, E_WDF_CANCEL_UNDER_WAY);
    EXPECT_EQ(request->Status(), E_WDF_CANCEL_UNDER_WAY);
    EXPECT_FALSE(host.Cancel(request));   // completed: nothing to cancel
    EXPECT_TRUE(host.Breaches().empty());
}

TEST_F(UmdfHostTest, RequestsHeldOrParkedAtFileCleanupAreReported)
{
    // Code 1 is forwarded to the manual queue and left there, while code 2 is kept and never
    // completed. That makes one breach for each request.
    driver.onIoctl = [this](IWDFIoRequest* r, ULONG code) {
        if (code == 1)
            r->ForwardToIoQueue(manual);
        // code 2: kept and never completed
    };
    HostRequest* parked = host.Ioctl(1, {}, 4);
    HostRequest* forgotten = host.Ioctl(2, {}, 4);
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_TRUE(parked->IsForwarded());
    host.FileCleanup([] {});
    // The host does not empty the driver's queues: a parked request left there is the driver's fault.
    EXPECT_FALSE(parked->IsCompleted());
    const std::vector<std::string> breaches = host.Breaches();
    ASSERT_EQ(breaches.size(), 2u);
    // The trailing space keeps request #1 from matching the text of request #12.
    const std::string parkedText = "#" + std::to_string(parked->Id()) + " ";
    const std::string forgottenText = "#" + std::to_string(forgotten->Id()) + " ";
    for (const std::string& breach : breaches) {
        if (breach.find(parkedText) != std::string::npos)
            EXPECT_NE(breach.find("still parked in a manual queue after file clean-up"), std::string::npos) << breach;
        else if (breach.find(forgottenText) != std::string::npos)
            EXPECT_NE(breach.find("still held by the driver after file clean-up"), std::string::npos) << breach;
        else
            ADD_FAILURE() << "unexpected breach: " << breach;
    }
    // Both requests are then completed so that nothing is left outstanding. RetrieveNextRequest
    // hands over a reference, which is released afterwards.
    IWDFIoRequest* taken = nullptr;
    ASSERT_EQ(manual->RetrieveNextRequest(&taken), S_OK);
    taken->Complete(S_OK);
    taken->Release();
    forgotten->Complete(S_OK);
}

TEST_F(UmdfHostTest, RetrieveNextRequestTakesForwardedRequestsInOrder)
{
    driver.onIoctl = [this](IWDFIoRequest* r, ULONG) { r->ForwardToIoQueue(manual); };
    HostRequest* first = host.Ioctl(1, {}, 4);
    // The second request is issued only after the first callback has returned, which fixes their
    // order in the manual queue.
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    HostRequest* second = host.Ioctl(1, {}, 4);
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    IWDFIoRequest* taken = nullptr;
    ASSERT_EQ(manual->RetrieveNextRequest(&taken), S_OK);
    EXPECT_EQ(taken, first);
    taken->Complete(S_OK);
    taken->Release();
    ASSERT_EQ(manual->RetrieveNextRequest(&taken), S_OK);
    EXPECT_EQ(taken, second);
    taken->Complete(S_OK);
    taken->Release();
    // An empty queue answers E_WDF_NO_MORE_ITEMS and sets the out pointer to null.
    EXPECT_EQ(manual->RetrieveNextRequest(&taken), E_WDF_NO_MORE_ITEMS);
    EXPECT_EQ(taken, nullptr);
    EXPECT_TRUE(host.Breaches().empty());
}

TEST_F(UmdfHostTest, MemoryCopiesAreBoundsChecked)
{
    struct Result { HRESULT toSmall, toFits, fromBeyond, fromFits, overflow; uint32_t read; } result{};
    driver.onIoctl = [&](IWDFIoRequest* r, ULONG) {
        IWDFMemory* in = nullptr;
        IWDFMemory* out = nullptr;
        r->GetInputMemory(&in);
        r->GetOutputMemory(&out);
        uint8_t buffer[8] = {};
        // Copying 5 bytes from an input of 4 is refused.
        result.toSmall = in->CopyToBuffer(0, buffer, 5);          // input holds 4
        // The input bytes 78 56 34 12, read into a little-endian uint32_t, give 0x12345678.
        result.toFits = in->CopyToBuffer(0, &result.read, 4);
        const uint8_t three[3] = {7, 8, 9};
        // An offset of 1 plus 3 bytes comes to 4, which does not fit an output of 3.
        result.fromBeyond = out->CopyFromBuffer(1, three, 3);      // output holds 3
        result.fromFits = out->CopyFromBuffer(0, three, 3);
        // The SIZE_T maximum plus 2 wraps to 1 in unsigned arithmetic, which would fit. Expecting
        // a refusal shows that the bounds check does not let the sum wrap.
        result.overflow = out->CopyFromBuffer(static_cast<SIZE_T>(-1), three, 2);
        in->Release();
        out->Release();
        // Information 3 makes Output() hold exactly the three bytes copied in, {7, 8, 9}.
        r->CompleteWithInformation(S_OK, 3);
    };
    HostRequest* request = host.Ioctl(1, {0x78, 0x56, 0x34, 0x12}, 3);
    ASSERT_TRUE(request->WaitCompleted(HANG_MS));
    EXPECT_EQ(result.toSmall, E_WDF_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.toFits, S_OK);
    EXPECT_EQ(result.read, 0x12345678u);
    EXPECT_EQ(result.fromBeyond, E_WDF_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.fromFits, S_OK);
    EXPECT_EQ(result.overflow, E_WDF_BUFFER_TOO_SMALL);
    EXPECT_EQ(request->Output(), std::vector<uint8_t>({7, 8, 9}));
}

// The host's objects answer QueryInterface for IUnknown and their own interface, with a reference
// taken, and refuse any other.
TEST_F(UmdfHostTest, ObjectsAnswerIUnknownAndTheirOwnInterfaceOnly)
{
    HostRequest* request = host.Ioctl(1, {}, 4);
    ASSERT_TRUE(request->WaitCompleted(HANG_MS));
    IWDFMemory* memory = nullptr;
    request->GetOutputMemory(&memory);
    ASSERT_NE(memory, nullptr);
    const struct {
        const char* name;
        IUnknown* object;
        const GUID& own;
    } objects[] = {
        {"request", request, IID_IWDFIoRequest},
        {"memory", memory, IID_IWDFMemory},
        {"manual queue", manual, IID_IWDFIoQueue},
    };
    for (const auto& o : objects) {
        for (const GUID* iid : {&IID_IUnknown, &o.own}) {
            // AddRef returns the new count, so held is the count before. For example, a count of 2
            // gives 3 here, so held is 2, and the Release after QueryInterface must return 2
            // again.
            const ULONG held = o.object->AddRef() - 1;
            o.object->Release();
            void* answer = nullptr;
            ASSERT_EQ(o.object->QueryInterface(*iid, &answer), S_OK) << o.name;
            EXPECT_EQ(answer, static_cast<void*>(o.object)) << o.name;
            EXPECT_EQ(o.object->Release(), held) << o.name << ": the answer holds one reference";
        }
        // The answer starts pointing at itself, so the check below shows that a refused
        // QueryInterface writes null.
        void* answer = &answer;
        EXPECT_EQ(o.object->QueryInterface(IID_IRequestCallbackCancel, &answer), E_NOINTERFACE) << o.name;
        EXPECT_EQ(answer, nullptr) << o.name;
    }
    // GetOutputMemory handed over a reference, which this gives back.
    memory->Release();
}

TEST_F(UmdfHostTest, AbsentBuffersGiveNoMemory)
{
    bool noInput = false, noOutput = false;
    driver.onIoctl = [&](IWDFIoRequest* r, ULONG) {
        // The out pointer is preset to a non-null value so that a null result shows the host wrote
        // it.
        IWDFMemory* memory = reinterpret_cast<IWDFMemory*>(1);
        r->GetInputMemory(&memory);
        noInput = memory == nullptr;
        memory = reinterpret_cast<IWDFMemory*>(1);
        r->GetOutputMemory(&memory);
        noOutput = memory == nullptr;
        r->Complete(S_OK);
    };
    // The request has no input bytes, an output length of 0 and both trailing flags false, and
    // each Get*Memory call must then return null.
    ASSERT_TRUE(host.Ioctl(1, {}, 0, false, false)->WaitCompleted(HANG_MS));
    EXPECT_TRUE(noInput);
    EXPECT_TRUE(noOutput);
}

TEST_F(UmdfHostTest, RequestsAreDispatchedInParallel)
{
    // Each callback passes ArriveAndWait only if the other has also arrived within HANG_MS, which
    // needs both callbacks in flight at the same time.
    Countdown both(2);
    std::atomic<bool> together{true};
    driver.onIoctl = [&](IWDFIoRequest* r, ULONG) {
        // Reached only when the other callback runs at the same time.
        together = together && both.ArriveAndWait();
        r->Complete(S_OK);
    };
    HostRequest* a = host.Ioctl(1, {}, 0);
    HostRequest* b = host.Ioctl(1, {}, 0);
    EXPECT_TRUE(a->WaitCompleted(HANG_MS));
    EXPECT_TRUE(b->WaitCompleted(HANG_MS));
    EXPECT_TRUE(together.load());
}

TEST_F(UmdfHostTest, ZeroLengthReadsNeverReachTheDriver)
{
    // Read(0) is already complete on return, without reaching the driver. Read(5) does reach
    // OnRead, so the read count ends at 1.
    HostRequest* empty = host.Read(0);
    EXPECT_TRUE(empty->IsCompleted());
    ASSERT_TRUE(host.Read(5)->WaitCompleted(HANG_MS));
    EXPECT_EQ(driver.reads.load(), 1);
}

}  // namespace
