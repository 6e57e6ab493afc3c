// The driver's two reporting channels: debug lines (UDP datagrams to 127.0.0.1:11178, only while the debug
// switch is on) and event-log entries under the source "KVTPort" (always, each mirrored as a debug line).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint16_t EVENT_TYPE_ERROR = 1;
constexpr uint16_t EVENT_TYPE_INFORMATION = 4;
constexpr uint32_t KVT_EVENT_ID = 60000;
constexpr const wchar_t* KVT_EVENT_SOURCE = L"KVTPort";

// Process-wide: one driver host process serves one port. Set at every accepted open.
extern std::atomic<bool> debugEnabled;
extern std::atomic<int32_t> debugPort;

void SendDebugLine(const char* text);
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugHexDump(const char* prefix, const void* data, size_t count);
void DebugWaitMask(const char* prefix, uint32_t mask);
void DebugLastError(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogEvent(const wchar_t* text, uint16_t type);

// The lock that serialises SendDebugLine exists between the driver's initialise and deinitialise callbacks.
void CreateLogLock();
void DeleteLogLock();
bool LogLockExists();

// Where event-log entries go. Tests capture them here (Wine keeps no event log); nullptr restores the
// real event log.
using EventLogWriter = void (*)(const wchar_t* text, uint16_t type);
void SetEventLogWriter(EventLogWriter writer);

// The gateway's address: the first IPv4 address of the local host name, or 127.0.0.1 (with a debug line)
// when the name has none.
std::string GatewayAddress();
