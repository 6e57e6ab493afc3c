// The write path: a write's bytes framed by the port's Mode and sent to the gateway on the data
// link, one write's frames at a time.
#include "SerialQueue.h"

#include <algorithm>
#include <cstring>

#include "Diagnostics.h"
#include "DriverClock.h"
#include "DriverConstants.h"
#include "Framing.h"

bool SerialQueue::SendFrame(uint32_t open, const uint8_t* frame, size_t length)
{
    std::shared_ptr<UdpClient> link;
    bool sent = false;
    int error = 0;
    // The link and the send are the write's open's: the next open's link is not its.
    const bool current = WhileSessionLasts(open, [&] {
        link = TakeDataLink();
        if (link == nullptr)
            return;
        sent = udpSocketApi->send(link->Socket(), reinterpret_cast<const char*>(frame), static_cast<int>(length),
                                  0) != SOCKET_ERROR;
        if (!sent)
            error = udpSocketApi->WSAGetLastError();
    });
    if (!current) {
        DebugPrintf("TO GATEWAY: the write's open has ended, %u bytes not sent", static_cast<unsigned>(length));
        return false;
    }
    if (link == nullptr) {
        DebugPrintf("TO GATEWAY: no data link, %u bytes not sent", static_cast<unsigned>(length));
        return false;
    }
    if (sent)
        return true;
    DebugPrintf("TO GATEWAY: send of %u bytes failed, error %d", static_cast<unsigned>(length), error);
    // As UdpClient's own send: a hard error connects the link again and the frame is dropped.
    if (error != WSAEWOULDBLOCK && error != WSAEDISCON)
        ReplaceBrokenDataLink(link);
    return false;
}

bool SerialQueue::SendWriteFrame(uint32_t open, int32_t mode, const uint8_t* frame, size_t length)
{
    if (!framing::UsesStaging(mode)) {
        DebugHexDump("TO GATEWAY", frame, length);
        return SendFrame(open, frame, length);
    }
    std::memcpy(staging.data(), frame, length);
    const bool sent = SendFrame(open, staging.data(), length);
    driverClock->SleepMs(1);   // on the clock seam, so a test sees each frame's pause
    std::fill(staging.begin(), staging.end(), 0);
    return sent;
}

uint64_t SerialQueue::ProcessWriteBytes(uint32_t open, const uint8_t* bytes, uint64_t count)
{
    framing::PlainBytes source(bytes, count);
    return ProcessWriteBytes(open, source);
}

uint64_t SerialQueue::ProcessWriteBytes(uint32_t open, framing::ByteSource& source)
{
    const int32_t mode = Mode();   // a reply got below takes effect with the next write
    if (OpenDataLink(open) == nullptr) {
        LogEvent(L"SerialQueue ProcessWriteBytes:  No GATEWAY available!", EVENT_TYPE_ERROR);
        DebugPrintf("ProcessWriteBytes No GATEWAY available");
        return 0;
    }
    if (settingsNeeded.load()) {
        DebugPrintf("Requesting settings from KVTGateway");
        if (!RequestSettingsIfNeeded(open))
            LogEvent(L"SerialQueue ProcessWriteBytes: Failed getting settings!", EVENT_TYPE_ERROR);
    }
    const size_t limit = framing::WriteFrameLimit(mode);
    if (limit == 0) {
        DebugPrintf("ProcessWriteBytes: Unknown mode %d", mode);
        return 0;
    }
    // A longer write goes out whole, as consecutive frames within the Mode's limit; concurrent
    // writes of the port never interleave their frames.
    std::lock_guard<std::mutex> guard(writeLock);
    uint8_t frame[MAX_UDP_MESSAGE_SIZE];
    uint64_t went = 0;
    for (size_t data = source.Take(frame + 1, limit); data != 0; data = source.Take(frame + 1, limit)) {
        frame[0] = UDP_MSG_RADIO;
        // The frames behind one that did not go out would leave a hole in the stream: the write
        // ends with the bytes before it.
        if (!SendWriteFrame(open, mode, frame, data + 1))
            break;
        went = source.Consumed();
    }
    return went;
}
