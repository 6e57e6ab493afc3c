// A connected, non-blocking UDP socket that remembers its peer, so that it can connect again after a hard
// send error. The driver uses it for both links to the gateway; the gateway for its CW acknowledgements.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>

// The socket calls UdpClient and the gateway's own sockets make. Tests point udpSocketApi at their own table
// to inject errors that the socket layer cannot be made to produce; the shipped code never changes it.
struct UdpSocketApi {
    SOCKET(WSAAPI* socket)(int af, int type, int protocol);
    int(WSAAPI* setsockopt)(SOCKET s, int level, int name, const char* value, int length);
    int(WSAAPI* ioctlsocket)(SOCKET s, long command, u_long* argument);
    int(WSAAPI* connect)(SOCKET s, const sockaddr* address, int length);
    int(WSAAPI* recvfrom)(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
    int(WSAAPI* send)(SOCKET s, const char* buffer, int length, int flags);
    int(WSAAPI* closesocket)(SOCKET s);
    int(WSAAPI* WSAGetLastError)();
    int(WSAAPI* gethostname)(char* name, int length);
    hostent*(WSAAPI* gethostbyname)(const char* name);
    int(WSAAPI* WSAIoctl)(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned, WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
    int(WSAAPI* sendto)(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
};

extern const UdpSocketApi realUdpSocketApi;
extern const UdpSocketApi* udpSocketApi;

class UdpClient {
public:
    UdpClient();
    virtual ~UdpClient();

    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    // Opens a fresh socket connected to host:port; host is dotted-decimal text.
    bool Connect(const char* host, uint16_t port);
    // Bytes of one datagram, 0 for nothing. Any error but would-block closes the socket, and so does a
    // datagram longer than size (it is lost).
    int Receive(void* buffer, int size);
    // Bytes sent, 0 for nothing. A hard error closes the socket and connects again; the datagram is dropped.
    int Send(const void* buffer, int length);
    void Close();

    SOCKET Socket() const { return socket_; }
    const char* Host() const { return host_; }
    uint16_t Port() const { return port_; }

private:
    static constexpr int kHostCapacity = 256;

    SOCKET socket_ = INVALID_SOCKET;
    sockaddr_in peer_{};
    uint16_t port_ = 0;
    char host_[kHostCapacity] = {};
};

// The first IPv4 address of the local computer's own host name, as dotted-decimal text. Returns false, and
// leaves "127.0.0.1" in the text, when the name has no IPv4 address.
bool LocalHostIPv4Address(std::string& text);
