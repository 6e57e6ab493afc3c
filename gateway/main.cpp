// KVTGateway: a single-instance program with a hidden window that runs the relay loop until
// its process is ended from outside.
#include <windows.h>
#include <mmsystem.h>

#include "gateway/CwForwarder.h"
#include "gateway/Gateway.h"
#include "gateway/MainLoop.h"
#include "gateway/Settings.h"

using namespace gateway;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (FindWindowA(nullptr, GATEWAY_WINDOW_TITLE)) return 0;
  // The loop's 1 ms pause must be 1 ms, not the default timer tick of 15.6 ms.
  timeBeginPeriod(1);
  RegisterGatewayClass(instance);
  if (!InitGateway(instance)) {
    timeEndPeriod(1);
    return 0;
  }
  LoadSettings();
  forwarder = new RemoteForwarder();
  forwarder->cwSocket.Open(UDP_PORT_CW);
  for (;;) RunPass();
}
