// The data link's life: the socket layer, connecting the link to the port's data port on the
// gateway (its address looked up first), taking it for one socket call, replacing a broken one
// and closing it.
#include "SerialQueue.h"

#include <new>
#include <string>

#include "Diagnostics.h"
#include "DriverConstants.h"
#include "DriverState.h"

void SerialQueue::StartSocketLayer()
{
    if (socketLayerStarted)
        return;
    WSADATA data;
    socketLayerStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void SerialQueue::StopSocketLayer()
{
    if (!socketLayerStarted)
        return;
    WSACleanup();
    socketLayerStarted = false;
}

bool SerialQueue::InitGatewaySocket(uint32_t open)
{
    bool made = false;
    const std::shared_ptr<UdpClient> link = OpenDataLink(open, "Creating KVTGateway connection", &made);
    if (link == nullptr) {
        LogEvent(L"InitGatewaySocket:  No GATEWAY available!", EVENT_TYPE_ERROR);
        return false;
    }
    if (made)
        DebugPrintf("Connected to %s:%u", link->Host(), static_cast<unsigned>(link->Port()));
    return true;
}

std::shared_ptr<UdpClient> SerialQueue::TakeDataLink()
{
    std::lock_guard<std::mutex> guard(dataLinkLock);
    return dataLink;
}

namespace {

// A link connected to the port's data port on the gateway; null when out of memory or the
// connect failed.
std::shared_ptr<UdpClient> ConnectedDataLink(uint16_t portNumber, const std::string& address)
{
    std::shared_ptr<UdpClient> link;
    try {
        link = std::make_shared<UdpClient>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const bool connected = link->Connect(address.c_str(), ComDataPort(portNumber));
    DebugPrintf("STARTING UDP %s:%u", address.c_str(), static_cast<unsigned>(UDP_PORT_COM_BASE + portNumber));
    return connected ? link : nullptr;
}

}  // namespace

std::shared_ptr<UdpClient> SerialQueue::OpenDataLink(uint32_t open, const char* firstLine, bool* made)
{
    if (std::shared_ptr<UdpClient> current = TakeDataLink())
        return current;
    // The host-name look-up may take long: it is made before the locks, so no send, receive or
    // close waits for it.
    const std::string address = GatewayAddress();
    std::shared_ptr<UdpClient> link;
    // Made in the open only: the next open makes its own.
    WhileSessionLasts(open, [&] {
        std::shared_ptr<UdpClient> connected;
        {
            std::lock_guard<std::mutex> guard(dataLinkLock);
            if (dataLink == nullptr) {
                if (firstLine != nullptr)
                    DebugPrintf("%s", firstLine);
                dataLink = ConnectedDataLink(portNumber, address);
                connected = dataLink;
                if (made != nullptr)
                    *made = true;
            }
            link = dataLink;
        }
        // Whatever made it (the open, a read, a write, the receive thread's start): until the
        // gateway hears from it, the box's data goes to the link before it.
        if (connected != nullptr)
            AnnounceDataLink(connected);
    });
    return link;
}

void SerialQueue::ReplaceBrokenDataLink(const std::shared_ptr<UdpClient>& broken)
{
    const std::string address = GatewayAddress();   // before the lock, as for every connect
    std::shared_ptr<UdpClient> connected;
    {
        // Still the broken link: no close has come since its send (the close takes it away).
        std::lock_guard<std::mutex> guard(dataLinkLock);
        if (dataLink != broken)
            return;
        dataLink = ConnectedDataLink(portNumber, address);
        connected = dataLink;
    }
    // The gateway still sends the box's data to the broken link: the new one claims it now, not
    // at the next write.
    if (connected != nullptr)
        AnnounceDataLink(connected);
}

void SerialQueue::CloseDataLink()
{
    std::shared_ptr<UdpClient> closed;
    {
        std::lock_guard<std::mutex> guard(dataLinkLock);
        closed.swap(dataLink);
    }
    // The socket closes here unless a receive or send still holds the link: then when it ends.
}

SOCKET SerialQueue::DataLinkSocket()
{
    const std::shared_ptr<UdpClient> link = TakeDataLink();
    return link != nullptr ? link->Socket() : INVALID_SOCKET;
}

void SerialQueue::AnnounceDataLink(const std::shared_ptr<UdpClient>& link)
{
    if (udpSocketApi->send(link->Socket(), "", 0, 0) != SOCKET_ERROR)
        return;
    DebugPrintf("Announcing the data link failed: error %d", udpSocketApi->WSAGetLastError());
}
