/*
 * Starts the gateway. RegisterGatewayClass must run before InitGateway, because InitGateway
 * creates its window from that class. InitGateway brings up Winsock and the log server, reads the
 * debug switch, creates the window, opens the settings socket, configures each channel, and then
 * binds the box socket unless the box port is refused. RefuseBoxPort is the check that closes the
 * box socket and logs why. The window procedure closes every channel socket and the box socket on
 * WM_QUIT.
 */
#include "gateway/Gateway.h"

#include <cstdio>

#include "gateway/Diagnostics.h"
#include "gateway/LogServer.h"
#include "gateway/PortRefusal.h"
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
  // The debug switch forces the log server on; when the switch is off, enabled keeps whatever
  // Start left.
  if (debugGate) log.enabled = true;
  if (log.enabled) log.Send("Starting KVTGateway");

  HWND window = CreateWindowExA(WS_EX_TOPMOST, GATEWAY_WINDOW_CLASS, GATEWAY_WINDOW_TITLE, 0, 0, 0, 32, 8, nullptr,
                                nullptr, instance, nullptr);
  if (!window) {
    if (log.enabled) log.Send("KVTGateway failed to create window");
    // Each failing return releases the log server before it returns false.
    LogServer::Release();
    return false;
  }

  settingsSocket = new UdpServer();
  // A settings socket that cannot be bound now is tried again by the main loop.
  if (!settingsSocket->Open(UDP_PORT_SETTINGS)) settingsSocket->Fail(WSAGetLastError());
  // Read before the ports are bound, so a data port on the box port is refused.
  boxPort = RegistryDWORD(REG_PORT);
  for (unsigned n = 0; n < GATEWAY_PORTS; ++n) channels[n].Reconfigure(n);

  ReadRegistryString(REG_IP, boxAddress, sizeof boxAddress);
  controlValue = static_cast<int32_t>(RegistryDWORD(REG_CONTROL));
  log.Printf("KVT listens to port %d", static_cast<int>(boxPort));
  // The relay stays off until "port" names a port of its own; the rest of the gateway runs.
  if (RefuseBoxPort()) return true;
  if (!boxSocket.Open(static_cast<int>(boxPort))) {
    log.Printf("Failed to create UDP server %s:%d", boxAddress, static_cast<int>(boxPort));
    LogServer::Release();
    return false;
  }
  return true;
}

bool RefuseBoxPort() {
  // Any clash other than None refuses the port, and every refusal closes the box socket.
  if (BoxPortClash(boxPort) == PortClash::None) return false;
  boxSocket.Close();
  char text[96];
  // The buffer is 96 bytes and the longest line, with a ten-digit port, is under 60 characters.
  if (BoxPortInRange(boxPort)) {
    snprintf(text, sizeof text, "Box port %u refused: a fixed port of the gateway", static_cast<unsigned>(boxPort));
  } else {
    snprintf(text, sizeof text, "Box port %u refused: outside 1-65535", static_cast<unsigned>(boxPort));
  }
  ReportPortRefusal(text);
  return true;
}

LRESULT CALLBACK GatewayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_QUIT is the only message handled here; every other message goes to the default procedure.
  if (message != WM_QUIT) return DefWindowProcA(window, message, wParam, lParam);
  for (ComChannel& channel : channels) channel.server.Close();
  boxSocket.Close();
  return 0;
}

}  // namespace gateway
