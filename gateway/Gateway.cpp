#include "gateway/Gateway.h"

#include "gateway/Diagnostics.h"
#include "gateway/LogServer.h"
#include "gateway/Registry.h"

namespace gateway {

void RegisterGatewayClass(HINSTANCE instance) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &GatewayWindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(GATEWAY_ICON));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = GATEWAY_WINDOW_CLASS;
  RegisterClassExA(&wc);
}

bool InitGateway(HINSTANCE instance) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  LogServer& log = *LogServer::Instance();
  log.Start();
  uint32_t gate = 0;
  ReadRegistryDWORD(REG_DEBUG_GATE, gate, 0);
  debugGate = gate != 0;
  if (debugGate) log.enabled = true;
  if (log.enabled) log.Send("Starting KVTGateway");

  HWND window = CreateWindowExA(WS_EX_TOPMOST, GATEWAY_WINDOW_CLASS, GATEWAY_WINDOW_TITLE, 0, 0, 0, 32, 8, nullptr,
                                nullptr, instance, nullptr);
  if (!window) {
    if (log.enabled) log.Send("KVTGateway failed to create window");
    LogServer::Release();
    return false;
  }

  settingsSocket = new UdpServer();
  // A settings socket that cannot be bound now is tried again by the main loop.
  if (!settingsSocket->Open(UDP_PORT_SETTINGS)) settingsSocket->Fail(WSAGetLastError());
  for (unsigned n = 0; n < GATEWAY_PORTS; ++n) channels[n].Reconfigure(n);

  boxPort = RegistryDWORD(REG_PORT);
  ReadRegistryString(REG_IP, boxAddress, sizeof boxAddress);
  controlValue = static_cast<int32_t>(RegistryDWORD(REG_CONTROL));
  log.Printf("KVT listens to port %d", static_cast<int>(boxPort));
  if (!boxSocket.Open(static_cast<int>(boxPort))) {
    log.Printf("Failed to create UDP server %s:%d", boxAddress, static_cast<int>(boxPort));
    LogServer::Release();
    return false;
  }
  return true;
}

LRESULT CALLBACK GatewayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_QUIT) return DefWindowProcA(window, message, wParam, lParam);
  for (ComChannel& channel : channels) channel.server.Close();
  boxSocket.Close();
  return 0;
}

}  // namespace gateway
