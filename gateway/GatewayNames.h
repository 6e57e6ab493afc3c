// The gateway's fixed names and numbers: registry key and values, window titles and messages.
#pragma once

#include <cstdint>

namespace gateway {

constexpr const char* REGISTRY_KEY = "Software\\Halvoren\\Wireloom";
constexpr const char* REG_IP = "ip";
constexpr const char* REG_PORT = "port";
constexpr const char* REG_CONTROL = "control";
constexpr const char* REG_NEW_SETTINGS = "newsettings";
constexpr const char* REG_CONNECTED = "connected";
constexpr const char* REG_DEBUG_GATE = "debugGate";
constexpr const char* REG_DEBUG = "debug";
// Per gateway port, formatted with the port index.
constexpr const char* REG_COM_PORT = "com%d_port";
constexpr const char* REG_COM_MODE = "com%d_mode";
constexpr const char* REG_COM_TIMEOUT = "com%d_timeout";
constexpr const char* REG_COM_TERMINATOR = "com%d_terminator";
constexpr const char* REG_DEBUG_COM = "DebugCOM%d";

constexpr uint32_t DEFAULT_TIMEOUT = 40;
constexpr unsigned BOX_ADDRESS_SIZE = 100;  // "ip": 99 characters and the terminator
constexpr unsigned TERMINATOR_TEXT_SIZE = 12;

constexpr const char* GATEWAY_WINDOW_TITLE = "KVTGateway";
constexpr const char* GATEWAY_WINDOW_CLASS = "KVTGateway";
constexpr const char* CLIENT_WINDOW_TITLE = "Halvoren KVT Client";
constexpr int GATEWAY_ICON = 108;

constexpr unsigned WM_GATEWAY_COMSTATE = 0xA121;
constexpr unsigned WM_GATEWAY_VERSION = 0xA122;
constexpr uintptr_t GATEWAY_VERSION_WPARAM = 0x100;
constexpr intptr_t GATEWAY_VERSION_LPARAM = 6;

constexpr int GATEWAY_PORTS = 3;

// Datagrams from senders a socket does not accept that one receive of a pass drops before it
// gives up for that pass: enough that a flood of thousands a second does not outgrow the passes it
// lengthens, few enough that a flood at every socket still ends each pass (under Wine a receive is
// a trip to the wineserver, so 256 of them take some 5 to 30 ms).
constexpr int MAX_FOREIGN_DROPS_PER_PASS = 256;

}  // namespace gateway
