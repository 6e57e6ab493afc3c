/*
 * Wraps a connected, non-blocking UDP socket whose every socket call goes through the udpSocketApi
 * table. Connect stores host and port before opening, so Send can rebuild the socket after a hard
 * error by calling Connect again. Receive only closes on an error other than would-block and
 * leaves reconnecting to its caller.
 */
#include "UdpClient.h"

#include <ws2tcpip.h>

#include <cstring>

namespace {

constexpr int kWouldBlock = 10035; // WSAEWOULDBLOCK
constexpr int kDisconnected = 10101; // WSAEDISCON

} // namespace

// The entries are positional and must follow the member order of UdpSocketApi.
const UdpSocketApi realUdpSocketApi = {
    ::socket, ::setsockopt, ::ioctlsocket, ::connect, ::recvfrom, ::send, ::closesocket, ::WSAGetLastError,
    ::gethostname, ::gethostbyname, ::WSAIoctl, ::sendto,
};

const UdpSocketApi* udpSocketApi = &realUdpSocketApi;

UdpClient::UdpClient() = default;

UdpClient::~UdpClient()
{
    Close();
}

bool UdpClient::Connect(const char* host, uint16_t port)
{
    port_ = port;
    // Zeroing first and copying at most 255 characters keeps host_ terminated; a longer host is
    // cut.
    std::memset(host_, 0, sizeof(host_));
    if (host != nullptr)
        std::strncpy(host_, host, kHostCapacity - 1);
    Close();

    const UdpSocketApi& api = *udpSocketApi;
    // Close already ran, so on any failure below socket_ stays INVALID_SOCKET.
    SOCKET s = api.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return false;

    BOOL reuse = TRUE;
    u_long nonBlocking = 1;
    api.setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof(reuse));
    api.ioctlsocket(s, FIONBIO, &nonBlocking);

    std::memset(&peer_, 0, sizeof(peer_));
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(port_);
    peer_.sin_addr.s_addr = inet_addr(host_);

    // Connecting a UDP socket fixes the peer that send uses and limits receives to that peer.
    if (api.connect(s, reinterpret_cast<const sockaddr*>(&peer_), sizeof(peer_)) != 0) {
        api.closesocket(s);
        return false;
    }
    socket_ = s;
    return true;
}

int UdpClient::Receive(void* buffer, int size)
{
    if (socket_ == INVALID_SOCKET)
        return 0;
    sockaddr_in from{};
    int fromLength = sizeof(from);
    int n = udpSocketApi->recvfrom(socket_, static_cast<char*>(buffer), size, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n != SOCKET_ERROR)
        return n;
    if (udpSocketApi->WSAGetLastError() != kWouldBlock)
        Close(); // includes WSAEMSGSIZE: the datagram did not fit and is lost
    return 0;
}

int UdpClient::Send(const void* buffer, int length)
{
    if (socket_ == INVALID_SOCKET)
        return 0;
    int n = udpSocketApi->send(socket_, static_cast<const char*>(buffer), length, 0);
    if (n != SOCKET_ERROR)
        return n;
    int error = udpSocketApi->WSAGetLastError();
    // These errors keep the socket; the datagram is dropped.
    if (error == kWouldBlock || error == kDisconnected)
        return 0;
    // Connect closes the broken socket first; the datagram itself is not sent again.
    char host[kHostCapacity];
    // Connect clears host_ before reading its argument, so passing host_ itself would connect to
    // an empty host.
    std::memcpy(host, host_, sizeof(host));
    Connect(host, port_);
    return 0;
}

void UdpClient::Close()
{
    if (socket_ == INVALID_SOCKET)
        return;
    udpSocketApi->closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

bool LocalHostIPv4Address(std::string& text)
{
    // Set first so every failure path leaves the loopback text.
    text = "127.0.0.1";
    char name[256] = {};
    // The buffer is one byte larger than passed, so the name stays terminated.
    if (udpSocketApi->gethostname(name, sizeof(name) - 1) != 0)
        return false;
    const hostent* entry = udpSocketApi->gethostbyname(name);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
        return false;
    in_addr address;
    std::memcpy(&address, entry->h_addr_list[0], sizeof(address));
    // inet_ntoa returns a shared buffer; it is copied into the string at once.
    text = inet_ntoa(address);
    return true;
}
