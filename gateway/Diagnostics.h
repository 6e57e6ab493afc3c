// Debug lines of the gateway: one "[GATEWAY] " datagram per line to the debug sink on
// 127.0.0.1:UDP_PORT_DEBUG, written from the main thread while the debugGate switch is on.
#pragma once

#include <cstddef>

namespace gateway {

// The debugGate switch, read at start-up and at every settings load.
extern bool debugGate;

void GatewayDebugPrintf(const wchar_t* format, ...);
void SendGatewayDebugLine(const wchar_t* text);
void GatewayDebugHexDump(const wchar_t* label, const void* data, size_t count);

}  // namespace gateway
