// The open's search for settings when the gateway is absent, starts late, or when a request after
// the last close met a stopped socket layer. The search's time comes from a clock of this file
// that moves only by the pauses taken on it and by 1 ms for each reading, so a search that never
// pauses still ends, and every outcome is the same however loaded the machine is.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "PortFixture.h"
#include "Wait.h"

namespace porttest {
namespace {

// ---- the search's clock, with a gate at which the test starts the gateway ----

std::mutex clockLock;
std::condition_variable clockMoved;
uint64_t clockNow = 0;
uint64_t gateAt = 0;              // 0: no gate
bool gateReached = false;
bool gateOpen = false;

void Advance(uint64_t milliseconds)
{
    std::unique_lock<std::mutex> guard(clockLock);
    clockNow += milliseconds;
    if (gateAt != 0 && clockNow >= gateAt && !gateOpen) {
        gateReached = true;
        clockMoved.notify_all();
        clockMoved.wait_for(guard, kvttest::HANG_BOUND, [] { return gateOpen; });
    }
}

uint64_t ReadingNowMs()
{
    Advance(1);
    std::lock_guard<std::mutex> guard(clockLock);
    return clockNow;
}

void SteppingSleepMs(uint32_t milliseconds)
{
    Advance(milliseconds);
    Sleep(0);
}

const DriverClock searchClock = {ReadingNowMs, SteppingSleepMs};

// Starts the clock at 1,000,000 ms; with gateAfterMs, a pause or reading that reaches that time
// after the start waits until OpenGate.
void UseSearchClock(uint64_t gateAfterMs = 0)
{
    std::lock_guard<std::mutex> guard(clockLock);
    clockNow = 1000000;
    gateAt = gateAfterMs == 0 ? 0 : clockNow + gateAfterMs;
    gateReached = gateOpen = false;
    driverClock = &searchClock;
}

uint64_t ClockSinceStart()
{
    std::lock_guard<std::mutex> guard(clockLock);
    return clockNow - 1000000;
}

bool WaitGateReached()
{
    std::unique_lock<std::mutex> guard(clockLock);
    return clockMoved.wait_for(guard, kvttest::HANG_BOUND, [] { return gateReached; });
}

void OpenGate()
{
    std::lock_guard<std::mutex> guard(clockLock);
    gateOpen = true;
    clockMoved.notify_all();
}

// ---- the settings link's socket calls ----
// Requests sent on settings links are counted. While no gateway listens, each request is refused
// as the system refuses a datagram to a closed port (the next receive fails with 10054), at once,
// so the refusal never depends on when the system's notice arrives. While the gateway answers,
// the first receive after a request waits for the answer, so the search's clock cannot run past
// it however late the gateway's thread runs. While the layer is "stopped", no socket can be made.

std::mutex linksLock;
std::set<SOCKET> settingsSockets;
std::set<SOCKET> refusalDue;
std::set<SOCKET> answerDue;
std::atomic<int> requestsSent{0};
std::atomic<int> refusals{0};
std::atomic<bool> gatewayAbsent{false};
std::atomic<bool> gatewayAnswers{false};
std::atomic<bool> layerStopped{false};

SOCKET WSAAPI CountingSocket(int af, int type, int protocol)
{
    if (layerStopped.load()) {
        WSASetLastError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    return realUdpSocketApi.socket(af, type, protocol);
}

int WSAAPI CountingConnect(SOCKET s, const sockaddr* address, int length)
{
    const int result = realUdpSocketApi.connect(s, address, length);
    if (result == 0 && ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == UDP_PORT_SETTINGS) {
        std::lock_guard<std::mutex> guard(linksLock);
        settingsSockets.insert(s);
    }
    return result;
}

int WSAAPI CountingSend(SOCKET s, const char* buffer, int length, int flags)
{
    {
        std::lock_guard<std::mutex> guard(linksLock);
        if (settingsSockets.count(s) != 0) {
            ++requestsSent;
            if (gatewayAbsent.load())
                refusalDue.insert(s);
            if (gatewayAnswers.load())
                answerDue.insert(s);
        }
    }
    return realUdpSocketApi.send(s, buffer, length, flags);
}

bool AnswerDue(SOCKET s)
{
    std::lock_guard<std::mutex> guard(linksLock);
    return answerDue.erase(s) != 0;
}

int WSAAPI RefusingRecvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    if (AnswerDue(s)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval bound{static_cast<long>(kvttest::HANG_BOUND.count() / 1000), 0};
        select(0, &readable, nullptr, nullptr, &bound);
    }
    const int received = realUdpSocketApi.recvfrom(s, buffer, length, flags, from, fromLength);
    int error = received == SOCKET_ERROR ? realUdpSocketApi.WSAGetLastError() : 0;
    int result = received;
    {
        std::lock_guard<std::mutex> guard(linksLock);
        if (settingsSockets.count(s) != 0 && received == SOCKET_ERROR) {
            // The system's own notice of the refusal may come first: it counts the same.
            const bool due = refusalDue.erase(s) != 0;
            if (error != WSAEWOULDBLOCK) {
                ++refusals;
            } else if (due) {
                ++refusals;
                error = WSAECONNRESET;
            }
        }
    }
    if (result == SOCKET_ERROR)
        WSASetLastError(error);
    return result;
}

int WSAAPI ForgettingClosesocket(SOCKET s)
{
    {
        std::lock_guard<std::mutex> guard(linksLock);
        settingsSockets.erase(s);
        refusalDue.erase(s);
        answerDue.erase(s);
    }
    return realUdpSocketApi.closesocket(s);
}

UdpSocketApi CountingApi()
{
    UdpSocketApi api = realUdpSocketApi;
    api.socket = CountingSocket;
    api.connect = CountingConnect;
    api.send = CountingSend;
    api.recvfrom = RefusingRecvfrom;
    api.closesocket = ForgettingClosesocket;
    return api;
}

const UdpSocketApi countingApi = CountingApi();

// A port without a gateway on the settings port until the test starts one.
class SettingsSearchTest : public HostedPortTest {
protected:
    void SetUp() override
    {
        requestsSent = 0;
        refusals = 0;
        gatewayAbsent = true;
        gatewayAnswers = false;
        layerStopped = false;
        udpSocketApi = &countingApi;
        HostedPortTest::SetUp();
    }

    void TearDown() override
    {
        OpenGate();   // a failed case must not leave the driver waiting at the gate
        HostedPortTest::TearDown();
    }

    umdfhost::HostRequest* StartOpen()
    {
        umdfhost::HostRequest* request = host.Create();
        return request;
    }

    HRESULT Opened(umdfhost::HostRequest* request)
    {
        EXPECT_TRUE(kvttest::WaitUntil([&] { return request->IsCompleted(); }, "the open to complete"));
        open = open || SUCCEEDED(request->Status());
        return request->Status();
    }

    // The highest attempt number of the open's "Requesting settings from Gateway %d" lines.
    int LastAttempt()
    {
        const std::string prefix = "Requesting settings from Gateway ";
        int last = 0;
        for (const std::string& line : debugLines.Take()) {
            const size_t at = line.find(prefix);
            if (at != std::string::npos)
                last = std::max(last, std::atoi(line.c_str() + at + prefix.size()));
        }
        return last;
    }
};

TEST_F(SettingsSearchTest, WithoutAGatewayTheOpenAsksAtTheSearchsPaceNotWithoutPause)
{
    UseSearchClock();
    debugLines.Take();
    ASSERT_EQ(Opened(StartOpen()), S_OK);

    ASSERT_GT(refusals.load(), 0) << "no request was refused: the case shows nothing";
    // Four attempts begin within the 30 s (at about 0, 9, 18 and 27 s), each of three requests
    // 3 s apart, each request on a link connected again after the refusal of the one before.
    EXPECT_EQ(LastAttempt(), 4);
    EXPECT_EQ(requestsSent.load(), 12);
    EXPECT_EQ(refusals.load(), 12);
    EXPECT_TRUE(queue->SettingsNeeded());
    EXPECT_EQ(queue->Settings().Mode, 4);   // the defaults
    EXPECT_GE(ClockSinceStart(), 30000u);
}

TEST_F(SettingsSearchTest, AGatewayThatStartsThreeSecondsIntoTheOpenIsFoundByIt)
{
    UseSearchClock(3000);
    umdfhost::HostRequest* opening = StartOpen();
    ASSERT_TRUE(WaitGateReached());
    ASSERT_EQ(refusals.load(), 1) << "the first request was not refused";
    SettingsGateway gateway;
    ASSERT_TRUE(gateway.Bound()) << "port 11181 is taken:\n" << UdpPortHolders(UDP_PORT_SETTINGS);
    gateway.AnswerWith(Settings(3, 1, 1, 7));
    gatewayAbsent = false;
    gatewayAnswers = true;
    OpenGate();

    ASSERT_EQ(Opened(opening), S_OK);
    EXPECT_FALSE(queue->SettingsNeeded());
    EXPECT_EQ(queue->Settings().Mode, 1);
    EXPECT_EQ(queue->Settings().Port, 7);
    EXPECT_EQ(debugPort.load(), 7);
    EXPECT_EQ(gateway.Requests(), 1);
    EXPECT_EQ(requestsSent.load(), 2);
    // Found by the first attempt's second request, not at the search's end.
    EXPECT_LT(ClockSinceStart(), 9000u);
}

TEST_F(SettingsSearchTest, ARequestAfterTheCloseLeavesNoLinkTheNextOpenTrusts)
{
    SettingsGateway gateway;
    ASSERT_TRUE(gateway.Bound()) << "port 11181 is taken:\n" << UdpPortHolders(UDP_PORT_SETTINGS);
    gatewayAbsent = false;
    gateway.Silence();
    UseSearchClock();
    ASSERT_EQ(Opened(StartOpen()), S_OK);
    ASSERT_TRUE(queue->SettingsNeeded());
    Close();

    // A write after the close, with the socket layer ended: it asks for settings once more and
    // can make no socket. The write has nothing to send on.
    layerStopped = true;
    umdfhost::HostRequest* late = host.Write({'l', 'a', 't', 'e'});
    ASSERT_TRUE(kvttest::WaitUntil([&] { return late->IsCompleted(); }, "the late write to complete"));
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_NE(late->Status(), S_OK);
    layerStopped = false;

    gateway.AnswerWith(Settings(3, 1, 1, 7));
    gatewayAnswers = true;
    const int asked = gateway.Requests();
    UseSearchClock();
    ASSERT_EQ(Opened(StartOpen()), S_OK);
    EXPECT_FALSE(queue->SettingsNeeded());
    EXPECT_EQ(queue->Settings().Mode, 1);
    EXPECT_EQ(gateway.Requests() - asked, 1);
    EXPECT_LT(ClockSinceStart(), 3000u);   // the first request was answered
}

}  // namespace
}  // namespace porttest
