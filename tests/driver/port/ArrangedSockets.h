// The driver's socket calls as a port test arranges them for one socket (the port's data link as
// it is when arranged): its next receive fails with an error or waits until released, one of its
// sends fails with an error (and can run a step of the test inside that send), connects fail, a
// host-name look-up waits until released; every close is recorded. One arrangement at a time: the
// port tests run one at a time.
#pragma once

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "UdpClient.h"

namespace porttest {

class SocketArrangement {
public:
    SocketArrangement();
    ~SocketArrangement();
    SocketArrangement(const SocketArrangement&) = delete;
    SocketArrangement& operator=(const SocketArrangement&) = delete;

    // Installs the arranged calls on the socket layer's seam for the given socket; the test's
    // tear-down puts the real ones back (PortTest does).
    void Arrange(SOCKET socket);
    // Lets a held receive and a held look-up go on.
    void Release() { SetEvent(release); }

    // The next receive on the socket fails with the error, or waits until released.
    void FailNextReceive(int error) { failNextReceiveWith = error; }
    void HoldNextReceive();
    testing::AssertionResult WaitReceiveHeld();
    bool ReceiveHeld() const { return receiveHeld.load(); }
    // The nth send on the socket from now (1 for the next) fails once with the error; the step,
    // if any, runs inside that send before it fails.
    void FailSend(int nth, int error, std::function<void()> step = {});
    bool SendFailurePending() const { return failSendWith.load() != 0; }
    // The next count connects (of any socket) fail.
    void FailConnects(int count) { failConnects = count; }
    int ConnectsLeftToFail() const { return failConnects.load(); }
    // The next host-name look-up waits until released.
    void HoldNextLookUp();
    testing::AssertionResult WaitLookUpHeld();
    bool LookUpHeld() const { return lookUpHeld.load(); }
    bool WasClosed(SOCKET socket);

private:
    static int WSAAPI Recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
    static int WSAAPI Send(SOCKET s, const char* buffer, int length, int flags);
    static int WSAAPI Connect(SOCKET s, const sockaddr* address, int length);
    static int WSAAPI Closesocket(SOCKET s);
    static hostent* WSAAPI Gethostbyname(const char* name);
    static SocketArrangement* current;

    HANDLE release;
    std::atomic<SOCKET> target{INVALID_SOCKET};
    std::atomic<int> failNextReceiveWith{0};
    std::atomic<bool> holdNextReceive{false};
    std::atomic<bool> receiveHeld{false};
    std::atomic<int> sendsBeforeFailure{0};
    std::atomic<int> failSendWith{0};
    std::function<void()> inFailingSend;
    std::atomic<int> failConnects{0};
    std::atomic<bool> holdNextLookUp{false};
    std::atomic<bool> lookUpHeld{false};
    std::mutex closedLock;
    std::vector<SOCKET> closed;
};

}  // namespace porttest
