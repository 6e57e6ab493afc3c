// The receive thread: its start and stop, the loop that hands each datagram of the data link to
// the family's receive handler, and the ring the received bytes are stored in and read from.
#include "SerialQueue.h"

#include <new>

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
    for (int check = 0; check < RX_STOP_CHECKS && RxThreadRunning(); ++check)
        driverClock->SleepMs(RX_STOP_CHECK_MS);
    return !RxThreadRunning();
}

namespace {

// What a receive thread is started with: its queue, the open it serves and its start's number.
struct RxStart {
    SerialQueue* queue;
    uint32_t open;
    uint32_t generation;
};

}  // namespace

void SerialQueue::StartRxThread(uint32_t open)
{
    // The thread receives on the data link: one made here is announced, in the open.
    InitGatewaySocket(open);
    // In the open, under the lock the close takes to mark its start: a start either comes before
    // the close's stop, which then ends the thread, or starts nothing.
    WhileSessionLasts(open, [&] {
        std::lock_guard<std::mutex> guard(rxThreadLock);
        // Exactly one receive thread per open. One of an ended open that did not stop within the
        // close's wait is not this open's: it ends at its next turn, replaced by this start.
        if (RxThreadServes(open)) {
            DebugPrintf("RX THREAD aleady running");
            return;
        }
        uint32_t generation = rxGeneration.load() + 1;
        if (generation == 0)
            generation = 1;   // 0 stands for no running thread
        auto* start = new (std::nothrow) RxStart{this, open, generation};
        if (start == nullptr) {
            LogEvent(L"Setting timeouts: Failed starting receive thread", EVENT_TYPE_ERROR);
            return;
        }
        if (rxThreadHandle != nullptr) {
            if (RxThreadRunning())
                lateRxThreads.push_back(rxThreadHandle);
            else {
                // The previous thread has ended (the flag was clear): only its handle is left.
                WaitForSingleObject(rxThreadHandle, INFINITE);
                CloseHandle(rxThreadHandle);
            }
            rxThreadHandle = nullptr;
        }
        rxStarted = false;
        rxStop = false;
        rxGeneration = generation;
        rxSession = open;
        rxRunningGeneration = generation;
        rxThreadHandle = CreateThread(nullptr, 0, RxdThread, start, 0, &rxThreadId);
        if (rxThreadHandle == nullptr) {
            rxRunningGeneration = 0;
            delete start;
            LogEvent(L"Setting timeouts: Failed starting receive thread", EVENT_TYPE_ERROR);
            return;
        }
        DebugPrintf("--- RX THREAD STARTED ---");
    });
}

void SerialQueue::ForgetEndedRxThreads()
{
    std::lock_guard<std::mutex> guard(rxThreadLock);
    if (rxThreadHandle != nullptr && !RxThreadRunning()) {
        WaitForSingleObject(rxThreadHandle, INFINITE);
        CloseHandle(rxThreadHandle);
        rxThreadHandle = nullptr;
    }
    for (auto late = lateRxThreads.begin(); late != lateRxThreads.end();) {
        if (WaitForSingleObject(*late, 0) == WAIT_OBJECT_0) {
            CloseHandle(*late);
            late = lateRxThreads.erase(late);
        } else {
            ++late;
        }
    }
}

void SerialQueue::JoinRxThreads()
{
    std::lock_guard<std::mutex> guard(rxThreadLock);
    if (rxThreadHandle != nullptr)
        lateRxThreads.push_back(rxThreadHandle);
    rxThreadHandle = nullptr;
    for (HANDLE thread : lateRxThreads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    lateRxThreads.clear();
}

DWORD WINAPI SerialQueue::RxdThread(void* start)
{
    const RxStart started = *static_cast<RxStart*>(start);
    delete static_cast<RxStart*>(start);
    started.queue->ReceiveLoop(started.open, started.generation);
    return 0;
}

bool SerialQueue::ReceiveDatagram(uint32_t open, uint8_t* buffer, int size, int* received, int* error)
{
    // The link taken is held for the call, so its socket is never one that was closed or reused
    // meanwhile; a receive held across a close gets only what came to its own open's link.
    std::shared_ptr<UdpClient> link;
    if (!WhileSessionLasts(open, [&] { link = TakeDataLink(); }))
        return false;
    const SOCKET s = link != nullptr ? link->Socket() : INVALID_SOCKET;
    if (s == INVALID_SOCKET) {
        *received = -1;
        *error = WSAENOTSOCK;
        return true;
    }
    *received = udpSocketApi->recvfrom(s, reinterpret_cast<char*>(buffer), size, 0, nullptr, nullptr);
    *error = *received < 0 ? udpSocketApi->WSAGetLastError() : 0;
    return true;
}

void SerialQueue::ReceiveLoop(uint32_t open, uint32_t generation)
{
    DebugPrintf("rxThread starting");
    {
        CriticalSectionGuard guard(WaitMaskLock());
        pendingReadRequest = nullptr;
    }
    rxStarted = true;
    uint8_t buffer[RX_BUFFER_SIZE];
    // A later start (the next open's) replaces this thread, also when the close's stop did not
    // wait long enough for it.
    while (!rxStop.load() && rxGeneration.load() == generation) {
        int received = 0;
        int error = 0;
        if (!ReceiveDatagram(open, buffer, sizeof buffer, &received, &error))
            break;   // the close has begun: its stop follows
        if (received > 0) {
            if (SerialQueue* q = lastSerialQueue.load()) {
                const ReceiveParams params = {&q->pendingWaitRequest, &q->pendingReadRequest,
                                              static_cast<uint64_t>(received), static_cast<uint64_t>(received),
                                              buffer, q};
                // Stored, and waits completed, in the thread's open only: a datagram received
                // across the close is not the next open's.
                if (!WhileSessionLasts(open, [&] { CallProcRead(RowForControlId(q->ControlId()), params); }))
                    DebugPrintf("RxdThread: a datagram of an ended open dropped");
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
    uint32_t running = generation;
    rxRunningGeneration.compare_exchange_strong(running, 0);
    DebugPrintf("rxThread stopping");
}
