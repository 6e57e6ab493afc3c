// Stand-in for MFC's asynchronous socket: a Windows socket whose notifications arrive as calls
// of its virtual handlers on the thread that created it. Each thread that creates sockets gets
// a hidden message-only window; WSAAsyncSelect posts the socket events to it and the thread's
// message loop dispatches them. AfxSocketTerm on that thread destroys the window.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

class CAsyncSocket {
 public:
  CAsyncSocket() = default;
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;
  virtual ~CAsyncSocket();

  // Makes the socket and binds it to `port` on `address` (every local address when none),
  // without address reuse, asking for the notifications in `events` (FD_READ ... FD_CLOSE).
  BOOL Create(UINT port = 0, int type = SOCK_STREAM,
              long events = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
              const wchar_t* address = nullptr);
  BOOL Connect(const SOCKADDR* address, int length) { return ConnectHelper(address, length); }
  // One datagram into `buffer`: its length, or SOCKET_ERROR when none waits, on an error or
  // when it was longer than the buffer (it is then discarded). The source as dotted text and
  // port in host order.
  int ReceiveFrom(void* buffer, int length, std::wstring& address, UINT& port, int flags = 0);
  // One datagram to the dotted IPv4 `host` and `port`.
  int SendTo(const void* data, int length, UINT port, const wchar_t* host, int flags = 0);
  virtual void Close();

  // Called on the creating thread when a datagram waits.
  virtual void OnReceive(int errorCode);

  SOCKET m_hSocket = INVALID_SOCKET;

 protected:
  virtual BOOL ConnectHelper(const SOCKADDR* address, int length);
};
