/*
 * Loads the three per-port settings records from the registry, numbering each value name with the
 * port index, and keeps the client window told of the ports' states. LoadSettings rebuilds every
 * record from defaults, rechecks the box port while its socket is closed, then sends the states
 * and the version. ReconfigurePorts sends the states again only when a port changed and the
 * window's last report is out of date, with NoteTold marking what was reported.
 */
#include "gateway/Settings.h"

#include <windows.h>

#include <cstdio>

#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayText.h"
#include "gateway/PortRefusal.h"
#include "gateway/Registry.h"

namespace gateway {

namespace {
// Formats the value name from format and n, then reads it; a missing value yields defaultValue.
uint32_t PortValue(const char* format, int n, uint32_t defaultValue) {
  char name[32];
  snprintf(name, sizeof name, format, n);
  uint32_t value = 0;
  ReadRegistryDWORD(name, value, defaultValue);
  return value;
}

void LoadRecord(int n, bool debug) {
  GatewaySettings& record = settingsRecords[n];
  record.Port = static_cast<int32_t>(PortValue(REG_COM_PORT, n, 0));
  record.Mode = static_cast<int32_t>(PortValue(REG_COM_MODE, n, 0));
  record.Timeout = static_cast<int32_t>(PortValue(REG_COM_TIMEOUT, n, DEFAULT_TIMEOUT));
  char name[32];
  char terminator[TERMINATOR_TEXT_SIZE];
  snprintf(name, sizeof name, REG_COM_TERMINATOR, n);
  ReadRegistryString(name, terminator, sizeof terminator);
  ParseTerminator(terminator, record.Term);
  record.ControlID = 0;
  const bool debugCom = PortValue(REG_DEBUG_COM, n, 0) != 0;
  // A port dumps its traffic only when the global debug value, its own debug value and debugGate
  // are all nonzero, so debugGate must be read before the records load.
  record.Debug = debug && debugCom && debugGate ? 1 : 0;
}
}  // namespace

void LoadSettings() {
  const bool debug = RegistryDWORD(REG_DEBUG) != 0;
  uint32_t gate = 0;
  ReadRegistryDWORD(REG_DEBUG_GATE, gate, 0);
  debugGate = gate != 0;
  for (GatewaySettings& record : settingsRecords) record = GatewaySettings{};
  for (int n = 0; n < GATEWAY_PORTS; ++n) LoadRecord(n, debug);
  // Each load names again what stays refused: the ports at their next reconfiguration.
  for (ComChannel& channel : channels) channel.refusalLogged = false;
  // The box port is rechecked here only while its socket is closed; an open socket is left bound.
  if (!boxSocket.IsOpen() && BoxPortClash(boxPort) != PortClash::None) RefuseBoxPort();
  SendCOMSTATE();
  SendVersion();
}

void SendCOMSTATE() {
  HWND client = FindWindowA(nullptr, CLIENT_WINDOW_TITLE);
  // Whether or not anyone heard it, this is the state the gateway has reported.
  for (ComChannel& channel : channels) channel.NoteTold();
  if (!client) {
    GatewayDebugPrintf(L"SendCOMSTATE could not find KVT Client");
    return;
  }
  for (int i = 0; i < GATEWAY_PORTS; ++i) {
    const long state = channels[i].server.IsOpen() ? 1 : 0;
    GatewayDebugPrintf(L"KVTGateway Sending COMSTATE %d=%ld", i, state);
    SendMessageA(client, WM_GATEWAY_COMSTATE, static_cast<WPARAM>(i), static_cast<LPARAM>(state));
  }
}

void SendVersion() {
  HWND client = FindWindowA(nullptr, CLIENT_WINDOW_TITLE);
  if (client) {
    SendMessageA(client, WM_GATEWAY_VERSION, GATEWAY_VERSION_WPARAM, GATEWAY_VERSION_LPARAM);
  } else {
    GatewayDebugPrintf(L"SendVersion could not find KVT Client");
  }
}

void ReconfigurePorts() {
  int changed = 0;
  // |= rather than ||, so every channel is reconfigured even after one has reported a change.
  for (unsigned n = 0; n < GATEWAY_PORTS; ++n) changed |= channels[n].Reconfigure(n);
  if (changed && PortStatesUntold()) SendCOMSTATE();
}

bool PortStatesUntold() {
  for (const ComChannel& channel : channels)
    if (channel.Untold()) return true;
  return false;
}

}  // namespace gateway
