/*
 * Test helpers shared by the driver-entry tests. Event-log lines are captured into a mutex-guarded
 * list by installing Capture as the diagnostics writer; CaptureEvents clears the list first, and
 * StopCapturingEvents removes the writer. The SERIALCOMM helpers read, write and delete values
 * under one HKLM key. Narrow turns wide text into bytes for comparisons and messages.
 */
#include "EntryTestSupport.h"

#include <mutex>

#include "Diagnostics.h"

namespace {

constexpr const wchar_t* SERIALCOMM_KEY = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::mutex eventsLock;
std::vector<EventEntry> events;

void Capture(const wchar_t* text, uint16_t type)
{
    // The writer can be called from driver threads while a test reads the list, so every access
    // takes eventsLock.
    std::lock_guard<std::mutex> guard(eventsLock);
    events.emplace_back(Narrow(text), type);
}

}  // namespace

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    // Each wide character is truncated to one byte, so only ASCII text comes through unchanged.
    for (wchar_t c : text)
        narrow.push_back(static_cast<char>(c));
    return narrow;
}

void CaptureEvents()
{
    {
        std::lock_guard<std::mutex> guard(eventsLock);
        // Cleared before the writer is installed, so the list holds only lines from this capture
        // on.
        events.clear();
    }
    SetEventLogWriter(Capture);
}

void StopCapturingEvents()
{
    SetEventLogWriter(nullptr);
}

std::vector<EventEntry> CapturedEvents()
{
    std::lock_guard<std::mutex> guard(eventsLock);
    return events;
}

std::optional<std::wstring> SerialCommValue(const std::wstring& name)
{
    // Zero-filled, with the size leaving one character spare, so the text is terminated even if
    // the value fills the buffer. Any failure, including a value too long or not a REG_SZ, gives
    // nullopt.
    wchar_t text[256] = {};
    DWORD size = sizeof(text) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, name.c_str(), RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(text);
}

void SetSerialCommValue(const std::wstring& name, const std::wstring& value)
{
    HKEY key = nullptr;
    // The key is created volatile if it is missing, so it does not outlast a restart. If it cannot
    // be opened, the value is silently not written.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void DeleteSerialCommValue(const std::wstring& name)
{
    // The result is ignored, so deleting a value that is not there is not an error.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, name.c_str());
}
