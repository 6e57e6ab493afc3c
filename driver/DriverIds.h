// The driver's identity towards the system: its class id, its tracing provider, the COM-port
// interface class it registers and the names under which the port appears.
#pragma once

#include <winsock2.h>
#include <windows.h>

constexpr CLSID CLSID_KVTPortDriver = {0x6B2E91A4, 0x3D07, 0x4C5F, {0x8E, 0x1B, 0xA9, 0x4D, 0x0C, 0x72, 0xF5, 0x13}};
constexpr GUID KVT_TRACE_CONTROL_GUID = {0x0E7D4A28, 0xB615, 0x4F3C, {0x9A, 0x27, 0x5C, 0x8E, 0x13, 0xB6, 0xD0, 0x49}};
constexpr GUID COMPORT_INTERFACE_CLASS = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

constexpr const wchar_t* LINK_NAME_PREFIX = L"\\DosDevices\\Global\\";
constexpr const wchar_t* PORT_NAME_VALUE = L"PortName";
constexpr const wchar_t* HARDWARE_KEY_ITSELF = L"\\";
constexpr const wchar_t* SERIALCOMM_MAP = L"SERIALCOMM";

// Property store access the device asks for.
constexpr REGSAM STORE_ACCESS_QUERY = 1;
constexpr REGSAM STORE_ACCESS_SET = 2;
