// The receive thread: its start and stop, the loop that hands each datagram of the data link to
// the family's receive handler, and the ring the received bytes are stored in and read from.
#include "SerialQueue.h"

#include "Diagnostics.h"
#include "Dispatch.h"
#include "DriverClock.h"
#include "DriverConstants.h"
#include "DriverState.h"
#include "SerialDefs.h"

using namespace serial;

void SerialQueue::DrainRing()
{
    uint8_t discard[256];
    uint64_t got = 0;
    do {
        got = 0;
        if (ring.Read(discard, sizeof discard, &got) != HR_OK)
            break;
    } while (got != 0);
}

DWORD SerialQueue::ReceiveThreadId()
{
    std::lock_guard<std::mutex> guard(rxThreadLock);
    return rxThreadId;
}

bool SerialQueue::ReadRing(uint8_t* destination, uint64_t count, uint64_t* taken)
{
    *taken = 0;
    if (ring.Read(destination, count, taken) != HR_OK) {
        DebugPrintf("-> ringbuffer read failed");
        return false;
    }
    return *taken != 0;
}

int32_t SerialQueue::StoreReceived(const uint8_t* bytes, uint64_t count)
{
    uint64_t dropped = 0;
    const int32_t status = ring.Write(bytes, count, &dropped);
    if (dropped != 0)
        DebugPrintf("Ring buffer full: %llu of %llu received bytes dropped", static_cast<unsigned long long>(dropped),
                    static_cast<unsigned long long>(count));
    return status;
}

bool SerialQueue::StopRxThread()
{
    rxStop = true;
    for (int check = 0; check < RX_STOP_CHECKS && rxRunning.load(); ++check)
        driverClock->SleepMs(RX_STOP_CHECK_MS);
    return !rxRunning.load();
}

void SerialQueue::StartRxThread()
{
    // Under the lock the close takes to mark its start: a start either comes before the close's
    // stop, which then ends the thread, or sees the close and starts nothing.
    std::lock_guard<std::mutex> guard(rxThreadLock);
    if (closeStarted.load())
        return;
    InitGatewaySocket();
    // Exactly one receive thread per port: claiming the running flag is the start.
    bool running = false;
    if (!rxRunning.compare_exchange_strong(running, true)) {
        DebugPrintf("RX THREAD aleady running");
        return;
    }
    rxStarted = false;
    rxStop = false;
    if (rxThreadHandle != nullptr) {
        // The previous thread has ended (the flag was clear): only its handle is left.
        WaitForSingleObject(rxThreadHandle, INFINITE);
        CloseHandle(rxThreadHandle);
    }
    rxThreadHandle = CreateThread(nullptr, 0, RxdThread, this, 0, &rxThreadId);
    if (rxThreadHandle == nullptr) {
        rxRunning = false;
        LogEvent(L"Setting timeouts: Failed starting receive thread", EVENT_TYPE_ERROR);
        return;
    }
    DebugPrintf("--- RX THREAD STARTED ---");
}

void SerialQueue::ForgetEndedRxThread()
{
    std::lock_guard<std::mutex> guard(rxThreadLock);
    if (rxThreadHandle != nullptr && !rxRunning.load()) {
        WaitForSingleObject(rxThreadHandle, INFINITE);
        CloseHandle(rxThreadHandle);
        rxThreadHandle = nullptr;
    }
}

DWORD WINAPI SerialQueue::RxdThread(void* queue)
{
    static_cast<SerialQueue*>(queue)->ReceiveLoop();
    return 0;
}

int SerialQueue::ReceiveDatagram(uint8_t* buffer, int size, int* error)
{
    // The link taken is held for the call, so its socket is never one that was closed or reused
    // meanwhile.
    const std::shared_ptr<UdpClient> link = TakeDataLink();
    const SOCKET s = link != nullptr ? link->Socket() : INVALID_SOCKET;
    if (s == INVALID_SOCKET) {
        *error = WSAENOTSOCK;
        return -1;
    }
    const int received = udpSocketApi->recvfrom(s, reinterpret_cast<char*>(buffer), size, 0, nullptr, nullptr);
    *error = received < 0 ? udpSocketApi->WSAGetLastError() : 0;
    return received;
}

void SerialQueue::ReceiveLoop()
{
    DebugPrintf("rxThread starting");
    rxRunning = true;
    {
        CriticalSectionGuard guard(WaitMaskLock());
        pendingReadRequest = nullptr;
    }
    rxStarted = true;
    uint8_t buffer[RX_BUFFER_SIZE];
    while (!rxStop.load()) {
        int error = 0;
        const int received = ReceiveDatagram(buffer, sizeof buffer, &error);
        if (received > 0) {
            if (SerialQueue* q = lastSerialQueue.load()) {
                const ReceiveParams params = {&q->pendingWaitRequest, &q->pendingReadRequest,
                                              static_cast<uint64_t>(received), static_cast<uint64_t>(received),
                                              buffer, q};
                CallProcRead(RowForControlId(q->ControlId()), params);
            }
        } else if (received == 0) {
            DebugPrintf("RxThread: Socket gracefully closed");
        } else if (error == WSAENOTSOCK) {
            DebugPrintf("RxdThread: Socket is invalid");
        } else if (error == WSAEDISCON) {
            DebugPrintf("RxdThread: socket disconnected");
        } else if (error == 0) {
            DebugPrintf("RxdThread: unknown error");
        } else if (error != WSAEWOULDBLOCK) {
            DebugPrintf("RxdThread: socket error %d", error);
        }
        Sleep(1);
    }
    rxRunning = false;
    DebugPrintf("rxThread stopping");
}
