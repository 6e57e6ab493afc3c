/*
 * Gives each thread that creates sockets a hidden message-only window, and keeps a map from socket
 * handle to object in that window's user data. Create asks WSAAsyncSelect to post the socket's
 * events to the window and adds the socket to the map. SinkProc looks each posted event up and
 * calls OnReceive, and Close removes the entry. ThreadWindow builds the window on first use, and
 * AfxSocketWindowsEnd frees the map and destroys the calling thread's window.
 */
#include "AsyncSocket.h"

#include <ws2tcpip.h>

#include <map>

#include "SocketLayer.h"
#include "ThreadSlot.h"

namespace {

constexpr UINT WM_SOCKET_NOTIFY = WM_USER + 0x373;
constexpr wchar_t kWindowClass[] = L"KvtAsyncSocketSink";

using SocketMap = std::map<SOCKET, CAsyncSocket*>;

// Each thread's notification window; the window holds the map of that thread's sockets.
ThreadSlot<HWND> threadWindow;

// Valid only once ThreadWindow has made the calling thread's window, because the map pointer is
// read from that window's user data.
SocketMap& ThreadSockets() {
  return *reinterpret_cast<SocketMap*>(GetWindowLongPtrW(threadWindow.Get(), GWLP_USERDATA));
}

// Finds the module holding this code by the address of this function, without taking a reference,
// so registration and unregistration use the same instance handle.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

LRESULT CALLBACK SinkProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_SOCKET_NOTIFY) return DefWindowProcW(window, message, wParam, lParam);
  // A socket closed since the event was posted is no longer in the map: the event is dropped.
  const SocketMap& sockets = ThreadSockets();
  const auto found = sockets.find(static_cast<SOCKET>(wParam));
  // Only FD_READ reaches the object. The other requested events are consumed here, and
  // WSAGETSELECTERROR passes on the error part of the event.
  if (found != sockets.end() && WSAGETSELECTEVENT(lParam) == FD_READ) {
    found->second->OnReceive(WSAGETSELECTERROR(lParam));
  }
  return 0;
}

HWND ThreadWindow() {
  if (HWND window = threadWindow.Get()) return window;
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = SinkProc;
  cls.hInstance = ThisModule();
  cls.lpszClassName = kWindowClass;
  // A later thread's registration fails with ERROR_CLASS_ALREADY_EXISTS, which is accepted because
  // every thread shares the module's one class.
  if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  // HWND_MESSAGE makes a window that only receives messages, and it belongs to this thread, so its
  // events are dispatched by this thread's message loop.
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                cls.hInstance, nullptr);
  if (!window) return nullptr;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new SocketMap));
  threadWindow.Set(window);
  return window;
}

}  // namespace

void AfxSocketWindowsEnd() {
  HWND window = threadWindow.Get();
  if (!window) return;
  delete &ThreadSockets();
  DestroyWindow(window);
  threadWindow.Set(nullptr);
}

void AfxSocketClassEnd() { UnregisterClassW(kWindowClass, ThisModule()); }

CAsyncSocket::~CAsyncSocket() {
  // A qualified call: a derived Close is already destroyed by this point.
  if (m_hSocket != INVALID_SOCKET) CAsyncSocket::Close();
}

BOOL CAsyncSocket::Create(UINT port, int type, long events, const wchar_t* address) {
  HWND window = ThreadWindow();
  // Refuses a second Create on an object that already holds a socket.
  if (!window || m_hSocket != INVALID_SOCKET) return FALSE;
  SOCKET s = socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return FALSE;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address && *address && InetPtonW(AF_INET, address, &local.sin_addr) != 1) {
    closesocket(s);
    return FALSE;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      WSAAsyncSelect(s, window, WM_SOCKET_NOTIFY, events) != 0) {
    closesocket(s);
    return FALSE;
  }
  m_hSocket = s;
  // Registered only after bind and WSAAsyncSelect succeed, so SinkProc never sees a half-made
  // socket.
  ThreadSockets()[s] = this;
  return TRUE;
}

BOOL CAsyncSocket::ConnectHelper(const SOCKADDR* address, int length) {
  // Non-blocking after WSAAsyncSelect; a datagram socket connects at once.
  return connect(m_hSocket, address, length) == 0 ? TRUE : FALSE;
}

int CAsyncSocket::ReceiveFrom(void* buffer, int length, std::wstring& address, UINT& port,
                              int flags) {
  sockaddr_in from{};
  int fromLength = sizeof from;
  const int got = recvfrom(m_hSocket, static_cast<char*>(buffer), length, flags,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got == SOCKET_ERROR) return SOCKET_ERROR;
  wchar_t text[INET_ADDRSTRLEN] = {};
  InetNtopW(AF_INET, &from.sin_addr, text, INET_ADDRSTRLEN);
  address = text;
  port = ntohs(from.sin_port);
  return got;
}

int CAsyncSocket::SendTo(const void* data, int length, UINT port, const wchar_t* host,
                         int flags) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  // Host names are not resolved: a null or non-dotted host gives WSAEINVAL without sending.
  if (!host || InetPtonW(AF_INET, host, &to.sin_addr) != 1) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  return sendto(m_hSocket, static_cast<const char*>(data), length, flags,
                reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void CAsyncSocket::Close() {
  if (m_hSocket == INVALID_SOCKET) return;
  // With the handle gone from the map, events already queued for it are dropped in SinkProc.
  if (threadWindow.Get()) ThreadSockets().erase(m_hSocket);
  closesocket(m_hSocket);
  m_hSocket = INVALID_SOCKET;
}

void CAsyncSocket::OnReceive(int) {}
