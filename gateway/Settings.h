// Per-port settings from the registry and the notifications to the client window.
#pragma once

namespace gateway {

// Fills the three settings records and the debugGate switch, then tells the client window the
// port states and the version.
void LoadSettings();
// WM_GATEWAY_COMSTATE for ports 0, 1, 2 (lParam 1 when the port's socket is open).
void SendCOMSTATE();
void SendVersion();
// Makes the three port sockets follow the registry; the client window hears of it only when a
// port's Mode, Port or open state differs from what it was last told, so a port that cannot be
// bound is tried again at every call without a message each time.
void ReconfigurePorts();
// Whether a port's Mode, Port or open state differs from what the client window was last told.
bool PortStatesUntold();

}  // namespace gateway
