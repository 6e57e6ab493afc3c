/*
 * Implements the port fixture: a gateway thread that answers settings requests, a process-wide
 * capture of event-log entries, swappable driver clocks and a receive-counting socket seam, and
 * HostedPortTest's set-up, tear-down and request helpers. Clocks and the socket API are swapped by
 * pointing the driver's driverClock and udpSocketApi globals at static tables, and TearDown points
 * them back at the real ones. SetUp clears the captured events, installs the event writer and the
 * log lock, then creates the device and its queue. The request helpers wait for completion, and
 * most also wait for the handler callbacks to return, before the test looks at driver state.
 */
#include "PortFixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace porttest {

// ---- SettingsGateway ----

namespace {
const std::string MARKER = "marker";   // not a settings request: 6 bytes
}

SettingsGateway::SettingsGateway() : listener(UDP_PORT_SETTINGS)
{
    // The thread waits at most 20 ms per datagram, so it sees the stop flag that often and the
    // destructor's join ends within about one wait.
    thread = std::thread([this] {
        while (!stop.load()) {
            auto request = listener.Next(20);
            // The marker is checked before unpacking, so it counts as a marker and never as a
            // request.
            if (request && *request == MARKER) {
                ++markers;
                continue;
            }
            uint32_t com = 0;
            // Datagrams that are not settings requests are dropped without being counted.
            if (!request || !UnpackSettingsRequest(request->data(), request->size(), com))
                continue;
            ++requests;
            const sockaddr_in sender = listener.LastSender();
            std::vector<std::string> replies;
            {
                std::lock_guard<std::mutex> guard(lock);
                // The answers are copied under the lock and sent outside it, so an AnswerWith made
                // meanwhile changes only the replies to later requests.
                replies = answers;
            }
            for (const std::string& reply : replies)
                listener.SendTo(ntohs(sender.sin_port), reply, inet_ntoa(sender.sin_addr));
        }
    });
}

SettingsGateway::~SettingsGateway()
{
    stop = true;
    thread.join();
}

void SettingsGateway::AnswerWith(const GatewaySettings& settings)
{
    AnswerWithRaw({PackedSettings(settings)});
}

void SettingsGateway::AnswerWithRaw(std::vector<std::string> datagrams)
{
    std::lock_guard<std::mutex> guard(lock);
    answers = std::move(datagrams);
}

void SettingsGateway::Silence()
{
    AnswerWithRaw({});
}

int SettingsGateway::Requests()
{
    const int seen = markers.load();
    listener.SendTo(UDP_PORT_SETTINGS, MARKER);
    // EXPECT rather than ASSERT: if the marker never arrives, the failure is logged and the count
    // read so far is still returned.
    EXPECT_TRUE(kvttest::WaitUntil([&] { return markers.load() != seen; }, "the settings gateway's marker"));
    return requests.load();
}

GatewaySettings Settings(int32_t controlId, int32_t mode, int32_t debug, int32_t port)
{
    GatewaySettings settings;
    settings.Debug = debug;
    settings.Port = port;
    settings.Mode = mode;
    settings.Timeout = 40;
    settings.ControlID = controlId;
    return settings;
}

std::vector<uint8_t> U32(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    // The value is copied in host byte order, as the driver reads a 4-byte input.
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// ---- event log ----

namespace {

std::mutex eventsLock;
std::vector<std::string> events;

void CaptureEvent(const wchar_t* text, uint16_t)
{
    std::string narrow;
    // Keeps only the low byte of each wide character, so texts compare as expected only for ASCII
    // entries; the second argument is ignored.
    for (const wchar_t* c = text; *c != L'\0'; ++c)
        narrow.push_back(static_cast<char>(*c));
    std::lock_guard<std::mutex> guard(eventsLock);
    events.push_back(narrow);
}

std::atomic<int> clockScale{1};
std::atomic<uint64_t> clockStart{0};

uint64_t FastNowMs()
{
    // Driver time runs scale times faster than real time from the moment of the switch: at scale
    // 100, 50 ms of real time reads as start + 5000 ms.
    return clockStart.load() + (GetTickCount64() - clockStart.load()) * clockScale.load();
}

void FastSleepMs(uint32_t milliseconds)
{
    // Pauses shrink by the same scale: 3000 ms at scale 100 sleeps 30 ms, and a pause shorter than
    // scale becomes Sleep(0).
    Sleep(milliseconds / clockScale.load());
}

const DriverClock fastClock = {FastNowMs, FastSleepMs};

std::mutex pausesLock;
std::vector<uint32_t> pauses;

void RecordSleepMs(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> guard(pausesLock);
    pauses.push_back(milliseconds);
}

// The recording clock keeps real time, so only the pauses are faked.
const DriverClock recordingClock = {realDriverClock.NowMs, RecordSleepMs};

std::atomic<uint64_t> steppedNow{0};

uint64_t SteppedNowMs()
{
    return steppedNow.load();
}

void SteppedSleepMs(uint32_t milliseconds)
{
    steppedNow += milliseconds;
    // Time moves only by the pause just taken, and Sleep(0) gives up the slice so other threads
    // run between rounds.
    Sleep(0);
}

const DriverClock steppedClock = {SteppedNowMs, SteppedSleepMs};

uint64_t FrozenNowMs()
{
    // The frozen clock always reads 1000000 ms, so no deadline computed from it ever passes.
    return 1000000;
}

const DriverClock frozenClock = {FrozenNowMs, realDriverClock.SleepMs};

std::atomic<int> polledReceives{0};
std::atomic<int> receiveThreadReceives{0};
std::atomic<DWORD> receiveThreadId{0};

// The poll and the receive thread make the same call; only the receive thread runs on its own thread.
int WSAAPI CountingRecvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    // Any receive not on the recorded receive thread counts as a poll; until an id is recorded it
    // holds 0, and every receive counts as polled.
    if (GetCurrentThreadId() != receiveThreadId.load())
        ++polledReceives;
    else
        ++receiveThreadReceives;
    return realUdpSocketApi.recvfrom(s, buffer, length, flags, from, fromLength);
}

const UdpSocketApi* CountingSocketApi()
{
    // The static is built once: a copy of the real API with only recvfrom replaced.
    static const UdpSocketApi api = [] {
        UdpSocketApi counting = realUdpSocketApi;
        counting.recvfrom = CountingRecvfrom;
        return counting;
    }();
    return &api;
}

}  // namespace

std::vector<std::string> EventTexts()
{
    std::lock_guard<std::mutex> guard(eventsLock);
    return events;
}

int EventCount(const std::string& text)
{
    std::lock_guard<std::mutex> guard(eventsLock);
    int count = 0;
    for (const std::string& event : events)
        count += event == text;
    return count;
}

void UseFastClock(int scale)
{
    // The start is taken before the clock is installed, so the fast clock's first reading is the
    // current tick.
    clockStart = GetTickCount64();
    clockScale = scale;
    driverClock = &fastClock;
}

void UseSteppedClock()
{
    // Starts at the same 1000000 ms as the frozen clock, and every stepped pause adds to it.
    steppedNow = 1000000;
    driverClock = &steppedClock;
}

void UseFrozenClock()
{
    driverClock = &frozenClock;
}

void UseRecordingClock()
{
    {
        std::lock_guard<std::mutex> guard(pausesLock);
        // Cleared before the clock is installed, so RecordedPauses holds only the pauses taken on
        // this switch.
        pauses.clear();
    }
    driverClock = &recordingClock;
}

std::vector<uint32_t> RecordedPauses()
{
    std::lock_guard<std::mutex> guard(pausesLock);
    return pauses;
}

void UseRealClock()
{
    driverClock = &realDriverClock;
}

// ---- the host's findings ----

testing::AssertionResult ContractHeld(const std::vector<std::string>& breaches)
{
    if (breaches.empty())
        return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    // Lists every breach, one line each, in the failure message.
    for (const std::string& breach : breaches)
        failure << "framework contract: " << breach << "\n";
    return failure;
}

// ---- HostedPortTest and PortTest ----

void PortTest::SetUp()
{
    ASSERT_TRUE(gateway.Bound()) << "port 11181 is taken:\n" << UdpPortHolders(UDP_PORT_SETTINGS);
    // The gateway answers with control 3 and the Settings defaults before the port exists, so even
    // the first open finds it answering.
    gateway.AnswerWith(Settings(3));
    HostedPortTest::SetUp();
}

void HostedPortTest::SetUp()
{
    RequireHostNameIsLoopback();
    ASSERT_TRUE(debugLines.Bound()) << "port 11178 is taken";
    ASSERT_TRUE(data.Bound()) << "the data port is taken";
    {
        std::lock_guard<std::mutex> guard(eventsLock);
        events.clear();
    }
    SetEventLogWriter(CaptureEvent);
    CreateLogLock();   // as the driver's initialise callback does: lines from several threads
    // The same debug values are restored in TearDown, so a test that changes them leaves the next
    // test the defaults.
    debugEnabled = true;
    debugPort = -1;
    device = new PortDevice();
    device->portNumber = COM;
    ASSERT_EQ(SerialQueue::CreateInstance(device, host.Device(), &queue), S_OK);
}

void HostedPortTest::TearDown()
{
    // Closes first, then restores the real clock and socket API, then waits for the callbacks, so
    // no handler still runs when the queue and device are released.
    if (open)
        Close();
    UseRealClock();
    udpSocketApi = &realUdpSocketApi;
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    if (queue != nullptr)
        queue->Release();
    if (device != nullptr)
        device->Release();
    SetEventLogWriter(nullptr);
    DeleteLogLock();
    debugEnabled = true;
    debugPort = -1;
    EXPECT_TRUE(ContractHeld(host.Breaches()));
}

HRESULT HostedPortTest::Open(unsigned timeoutMs)
{
    umdfhost::HostRequest* request = host.Create();
    if (!request->WaitCompleted(timeoutMs))
        return E_PENDING;
    // Once an open succeeds, the flag stays true until Close, even if a later open fails.
    open = open || SUCCEEDED(request->Status());
    return request->Status();
}

testing::AssertionResult HostedPortTest::WaitParked(size_t count)
{
    return kvttest::WaitUntil([&] { return host.ManualQueue()->Count() == count; },
                              std::to_string(count) + " parked reads");
}

void HostedPortTest::Close()
{
    host.FileCleanup([this] { queue->doCleanUp(); });
    open = false;
}

void HostedPortTest::CloseRacing(const std::vector<std::function<void()>>& calls)
{
    // A start gate of plain atomics: every thread spins until all are ready and the gate opens,
    // so all start within a scheduling slice of each other. (With std::barrier, under load, the
    // closing thread was once left waiting for ever after every other thread had ended.)
    std::atomic<size_t> ready{0};
    // This local gate shadows the member flag, which is why the end writes this->open.
    std::atomic<bool> open{false};
    std::vector<std::thread> threads;
    for (const std::function<void()>& call : calls) {
        threads.emplace_back([&ready, &open, &call] {
            ++ready;
            while (!open.load())
                std::this_thread::yield();
            call();
        });
    }
    // Waits until every thread is spinning at the gate, then opens it and runs the close here, so
    // the close and the calls start together.
    while (ready.load() != calls.size())
        std::this_thread::yield();
    open = true;
    queue->doCleanUp();
    for (std::thread& thread : threads)
        thread.join();
    // The racing callbacks have returned: whatever the driver holds now it has left behind.
    host.FileCleanup([] {});
    this->open = false;
}

umdfhost::HostRequest* HostedPortTest::IoctlDone(uint32_t code, const std::vector<uint8_t>& input,
                                                 size_t outputSize, bool hasInput, bool hasOutput)
{
    umdfhost::HostRequest* request = host.Ioctl(code, input, outputSize, hasInput, hasOutput);
    EXPECT_TRUE(request->WaitCompleted(HANG_MS)) << "I/O control " << std::hex << code << " not completed";
    // A setter completes its request before it stores: wait for the handler to return.
    EXPECT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    return request;
}

umdfhost::HostRequest* HostedPortTest::WriteDone(const std::string& bytes)
{
    umdfhost::HostRequest* request = host.Write(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(request->WaitCompleted(HANG_MS)) << "write not completed";
    EXPECT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    return request;
}

umdfhost::HostRequest* HostedPortTest::ReadDone(size_t length)
{
    // A read waits only for its completion, not for the handler callback to return.
    umdfhost::HostRequest* request = host.Read(length);
    EXPECT_TRUE(request->WaitCompleted(HANG_MS)) << "read not completed";
    return request;
}

void HostedPortTest::SendToPort(const std::string& datagram)
{
    SendToLink(queue->DataLinkSocket(), datagram);
}

void HostedPortTest::SendToLink(SOCKET link, const std::string& datagram)
{
    sockaddr_in local{};
    int size = sizeof local;
    // Finds the local port of the driver's data link, so the gateway's data listener sends to that
    // socket; the whole datagram must go out in one send.
    ASSERT_EQ(getsockname(link, reinterpret_cast<sockaddr*>(&local), &size), 0);
    ASSERT_EQ(data.SendTo(ntohs(local.sin_port), datagram), static_cast<int>(datagram.size()));
}

void HostedPortTest::SetBaudRate(uint32_t baud)
{
    ASSERT_EQ(IoctlDone(serial::IOCTL_SERIAL_SET_BAUD_RATE, U32(baud), 0)->Status(), S_OK);
}

testing::AssertionResult HostedPortTest::WaitPolling()
{
    // The receive thread's id is stored before the seam is installed, so its receives are never
    // counted as polls.
    receiveThreadId = queue->ReceiveThreadId();
    udpSocketApi = CountingSocketApi();
    const int seen = polledReceives.load();
    // Two polls past the count at the call: a poll already under way when the call began cannot
    // alone satisfy the wait.
    return kvttest::WaitUntil([&] { return polledReceives.load() >= seen + 2; }, "the read to poll the data link");
}

testing::AssertionResult HostedPortTest::WaitReceivePassed()
{
    receiveThreadId = queue->ReceiveThreadId();
    udpSocketApi = CountingSocketApi();
    // Counted as each receive begins: one begun after this point follows the end of whatever the
    // thread was handling now.
    const int seen = receiveThreadReceives.load();
    // A receive begun after the call shows that the thread has left the datagram it was handling
    // at the call.
    return kvttest::WaitUntil([&] { return receiveThreadReceives.load() > seen; },
                              "the receive thread to come back to its receive");
}

testing::AssertionResult HostedPortTest::WaitRing(uint64_t count)
{
    testing::AssertionResult reached = kvttest::WaitUntil([&] { return queue->ring.DataCount() >= count; },
                                                          std::to_string(count) + " bytes in the ring");
    // Reaching at least the count is not enough: if 5 bytes had arrived while waiting for 3, this
    // fails with "holds 5, not 3".
    if (reached && queue->ring.DataCount() != count)
        return testing::AssertionFailure() << "the ring holds " << queue->ring.DataCount() << " bytes, not " << count;
    return reached;
}

void HostedPortTest::PutInRing(const std::string& bytes)
{
    // Writes straight into the ring, with no datagram and no receive thread involved.
    queue->ring.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

testing::AssertionResult HostedPortTest::WaitPending(umdfhost::HostRequest* request)
{
    testing::AssertionResult ended = kvttest::WaitUntil(
        [&] { return request->IsCancelable() || request->IsCompleted(); }, "the request to be pending");
    // Both ends stop the wait; a request that completed without ever becoming cancelable is a
    // failure.
    if (ended && !request->IsCancelable())
        return testing::AssertionFailure() << "the request completed instead of pending";
    return ended;
}

}  // namespace porttest
