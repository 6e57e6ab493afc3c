// Shared by the driver-entry tests: event-log capture with the entry types, the SERIALCOMM map in
// the registry, and a port hosted by the driver host.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Event-log entries written in this process, as (text, type).
using EventEntry = std::pair<std::string, uint16_t>;
void CaptureEvents();
void StopCapturingEvents();
std::vector<EventEntry> CapturedEvents();

// A value of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
std::optional<std::wstring> SerialCommValue(const std::wstring& name);
void SetSerialCommValue(const std::wstring& name, const std::wstring& value);
void DeleteSerialCommValue(const std::wstring& name);

std::string Narrow(const std::wstring& text);
