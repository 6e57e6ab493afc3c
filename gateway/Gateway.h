// The gateway's global state, its start-up and its window.
#pragma once

#include <windows.h>

#include <cstdint>

#include "gateway/GatewayNames.h"
#include "gateway/Sockets.h"
#include "LinkRecords.h"

namespace gateway {

// Built at load in this order, so the exit clean-up closes the ports before the box socket.
extern BoxSocket boxSocket;
extern GatewaySettings settingsRecords[GATEWAY_PORTS];
extern ComChannel channels[GATEWAY_PORTS];

extern char boxAddress[BOX_ADDRESS_SIZE];
extern uint32_t boxPort;
extern int32_t controlValue;
extern UdpServer* settingsSocket;

void RegisterGatewayClass(HINSTANCE instance);
bool InitGateway(HINSTANCE instance);
LRESULT CALLBACK GatewayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A box port ("port") that the box socket must not bind: its log line, the box socket closed,
// true. The box relay and CW forwarding stay off until the value changes.
bool RefuseBoxPort();

// The box's address and port as the box socket sends to them and accepts datagrams from.
sockaddr_in BoxDestination();

}  // namespace gateway
