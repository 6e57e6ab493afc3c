/*
 * Replaces five calls of the driver's UDP socket seam with static hooks that find the live
 * SocketArrangement through the static current pointer, act on its settings, then fall through to
 * the real calls. A test constructs the arrangement, which makes it current, calls Arrange with
 * the socket to target, then sets holds or failures. The hooks consume each one-shot setting with
 * an atomic exchange or decrement, so it affects a single call. Held calls block on a manual-reset
 * event that Release or the destructor sets.
 */
#include "ArrangedSockets.h"

#include <algorithm>

#include "Wait.h"

namespace porttest {

// The hooks take no context pointer and read this instead; while it is null they pass every call
// straight through.
SocketArrangement* SocketArrangement::current = nullptr;

namespace {

// A held call waits longer than any wait of a test: a fault that keeps the held call's caller
// waiting fails the test before the hold gives up.
DWORD HoldMs()
{
    return static_cast<DWORD>(2 * kvttest::HANG_BOUND.count());
}

}  // namespace

// Manual-reset and unset at first: once set it stays set and lets every held call through until a
// Hold call resets it.
SocketArrangement::SocketArrangement() : release(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    current = this;
}

SocketArrangement::~SocketArrangement()
{
    // Never leave a thread held behind a failed check.
    SetEvent(release);
    // Puts the real calls back only if this arrangement is the one installed.
    if (udpSocketApi != &realUdpSocketApi && current == this)
        udpSocketApi = &realUdpSocketApi;
    current = nullptr;
    CloseHandle(release);
}

void SocketArrangement::Arrange(SOCKET socket)
{
    // Built once per process as a copy of the real table with five entries replaced, so calls not
    // hooked, such as ioctlsocket, stay real.
    static const UdpSocketApi arranged = [] {
        UdpSocketApi api = realUdpSocketApi;
        api.recvfrom = Recvfrom;
        api.send = Send;
        api.connect = Connect;
        api.closesocket = Closesocket;
        api.gethostbyname = Gethostbyname;
        return api;
    }();
    // Only receive and send compare against this socket; the connect, close and look-up hooks act
    // on any socket.
    target = socket;
    udpSocketApi = &arranged;
}

void SocketArrangement::HoldNextReceive()
{
    // Resetting before the flag is set keeps an earlier Release from letting the new hold pass at
    // once.
    ResetEvent(release);
    holdNextReceive = true;
}

void SocketArrangement::HoldNextLookUp()
{
    ResetEvent(release);
    holdNextLookUp = true;
}

void SocketArrangement::FailSend(int nth, int error, std::function<void()> step)
{
    inFailingSend = std::move(step);
    // Counts the sends to let through: nth 1 gives 0, so the next send fails; nth 3 gives 2, so
    // sends see 2, 1, then 0 and the third fails.
    sendsBeforeFailure = nth - 1;
    failSendWith = error;
}

testing::AssertionResult SocketArrangement::WaitReceiveHeld()
{
    return kvttest::WaitUntil([this] { return receiveHeld.load(); }, "a receive to be held");
}

testing::AssertionResult SocketArrangement::WaitLookUpHeld()
{
    return kvttest::WaitUntil([this] { return lookUpHeld.load(); }, "a host-name look-up to be held");
}

bool SocketArrangement::WasClosed(SOCKET socket)
{
    std::lock_guard<std::mutex> guard(closedLock);
    return std::find(closed.begin(), closed.end(), socket) != closed.end();
}

int WSAAPI SocketArrangement::Recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    SocketArrangement* self = current;
    if (self != nullptr && s == self->target.load()) {
        // Cleared as it is read, so only one receive fails; an error of 0 injects nothing.
        if (const int error = self->failNextReceiveWith.exchange(0); error != 0) {
            WSASetLastError(error);
            return SOCKET_ERROR;
        }
        // receiveHeld is true only while the hook waits; after the wait, released or timed out,
        // the real receive runs.
        if (self->holdNextReceive.exchange(false)) {
            self->receiveHeld = true;
            WaitForSingleObject(self->release, HoldMs());
            self->receiveHeld = false;
        }
    }
    return realUdpSocketApi.recvfrom(s, buffer, length, flags, from, fromLength);
}

int WSAAPI SocketArrangement::Send(SOCKET s, const char* buffer, int length, int flags)
{
    SocketArrangement* self = current;
    // The count drops only once the socket matches and a failure is pending, so other sends do not
    // use it up.
    if (self != nullptr && s == self->target.load() && self->failSendWith.load() != 0 &&
        self->sendsBeforeFailure.fetch_sub(1) <= 0) {
        if (self->inFailingSend)
            self->inFailingSend();
        // exchange(0) both reports the error and ends the failure, which SendFailurePending then
        // reads as false.
        WSASetLastError(self->failSendWith.exchange(0));
        return SOCKET_ERROR;
    }
    return realUdpSocketApi.send(s, buffer, length, flags);
}

int WSAAPI SocketArrangement::Connect(SOCKET s, const sockaddr* address, int length)
{
    SocketArrangement* self = current;
    if (self != nullptr && self->failConnects.load() > 0) {
        --self->failConnects;
        WSASetLastError(WSAENETUNREACH);
        return SOCKET_ERROR;
    }
    return realUdpSocketApi.connect(s, address, length);
}

int WSAAPI SocketArrangement::Closesocket(SOCKET s)
{
    // Records every socket closed while an arrangement is current, target or not.
    if (SocketArrangement* self = current) {
        std::lock_guard<std::mutex> guard(self->closedLock);
        self->closed.push_back(s);
    }
    return realUdpSocketApi.closesocket(s);
}

hostent* WSAAPI SocketArrangement::Gethostbyname(const char* name)
{
    SocketArrangement* self = current;
    if (self != nullptr && self->holdNextLookUp.exchange(false)) {
        self->lookUpHeld = true;
        WaitForSingleObject(self->release, HoldMs());
        self->lookUpHeld = false;
    }
    return realUdpSocketApi.gethostbyname(name);
}

}  // namespace porttest
