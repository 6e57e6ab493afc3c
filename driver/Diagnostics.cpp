/*
 * Sends the driver's debug lines as UDP datagrams to a loopback port and mirrors logged events to
 * a replaceable event-log writer. Every formatted text funnels into SendDebugLine, which tags it
 * with the port number in one shared line buffer, guarded by the log lock once CreateLogLock has
 * made it; debugEnabled stops output before any formatting.
 */
#include "Diagnostics.h"

#include "DebugText.h"
#include "LinkRecords.h"
#include "UdpClient.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

std::atomic<bool> debugEnabled{true};
std::atomic<int32_t> debugPort{-1};

namespace {

CRITICAL_SECTION logCriticalSection;
std::atomic<bool> logLockExists{false};
// Shared by every caller of SendDebugLine; only the log lock keeps two threads from writing it at
// once.
char lineBuffer[DEBUG_LINE_SIZE];

void WriteToEventLog(const wchar_t* text, uint16_t type)
{
    HANDLE source = RegisterEventSourceW(nullptr, KVT_EVENT_SOURCE);
    if (source == nullptr)
        return;
    const wchar_t* strings[] = {text};
    ReportEventW(source, type, 0, KVT_EVENT_ID, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// Atomic so SetEventLogWriter may swap it while LogEvent calls it; the system event log by
// default.
std::atomic<EventLogWriter> eventLogWriter{WriteToEventLog};

class LogLockScope {
public:
    // Whether the lock exists is read once, so the destructor leaves only a section this scope
    // entered; before CreateLogLock or after DeleteLogLock, lines go out unguarded.
    LogLockScope() : held_(logLockExists.load())
    {
        if (held_)
            EnterCriticalSection(&logCriticalSection);
    }
    ~LogLockScope()
    {
        if (held_)
            LeaveCriticalSection(&logCriticalSection);
    }

private:
    bool held_;
};

void SendLine(const char* line, size_t length)
{
    // A fresh socket for each line, non-blocking, so a sink that is not listening or a full buffer
    // never holds up the caller.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return; // no socket layer in this process yet: the line is lost
    BOOL reuse = TRUE;
    u_long nonBlocking = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof(reuse));
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in sink{};
    sink.sin_family = AF_INET;
    sink.sin_port = htons(UDP_PORT_DEBUG);
    sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, line, static_cast<int>(length), 0, reinterpret_cast<const sockaddr*>(&sink), sizeof(sink));
    closesocket(s);
}

// Formats into the text buffer; a text that does not fit leaves it empty.
void FormatText(char (&text)[DEBUG_TEXT_SIZE], const char* format, va_list args)
{
    int n = std::vsnprintf(text, sizeof(text), format, args);
    // A negative result or a cut text both leave the buffer empty, which SendDebugLine then
    // ignores.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text))
        text[0] = '\0';
}

} // namespace

void SendDebugLine(const char* text)
{
    if (text == nullptr || text[0] == '\0' || !debugEnabled.load())
        return;
    LogLockScope lock;
    size_t length = FormatDebugLine(debugPort.load(), text, lineBuffer);
    SendLine(lineBuffer, length);
}

void DebugPrintf(const char* format, ...)
{
    if (!debugEnabled.load())
        return;
    char text[DEBUG_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    FormatText(text, format, args);
    va_end(args);
    SendDebugLine(text); // an empty text, also one that did not fit, sends nothing
}

void DebugHexDump(const char* prefix, const void* data, size_t count)
{
    if (!debugEnabled.load())
        return;
    // On the heap; when that allocation fails the dump is dropped.
    std::unique_ptr<char[]> text(new (std::nothrow) char[DEBUG_TEXT_SIZE]);
    if (!text)
        return;
    FormatHexDump(prefix, data, count, text.get(), DEBUG_TEXT_SIZE);
    SendDebugLine(text.get());
}

void DebugWaitMask(const char* prefix, uint32_t mask)
{
    // No debugEnabled check here: SendDebugLine makes it, after the mask is formatted.
    char text[DEBUG_WAIT_MASK_SIZE];
    FormatWaitMask(prefix, mask, text, sizeof(text));
    SendDebugLine(text);
}

void DebugLastError(uint32_t code, const char* format, ...)
{
    if (!debugEnabled.load())
        return;
    char operation[DEBUG_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    FormatText(operation, format, args);
    va_end(args);

    char* message = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&message),
                   0, nullptr);
    const char* messageText = message != nullptr ? message : "no message text for this code";
    const char* pattern = "%s failed with error %d: %s";
    // The pattern's own length covers its three placeholders, and 16 more bytes hold the error
    // number (at most 11 characters as an int) and the terminator.
    size_t size = std::strlen(operation) + std::strlen(messageText) + std::strlen(pattern) + 16;
    std::unique_ptr<char[]> line(new (std::nothrow) char[size]());
    if (line) {
        std::snprintf(line.get(), size, pattern, operation, static_cast<int>(code), messageText);
        SendDebugLine(line.get());
    }
    if (message != nullptr)
        LocalFree(message);
}

void LogEvent(const wchar_t* text, uint16_t type)
{
    if (text == nullptr)
        return;
    char mirror[1024] = {};
    // At most 1023 bytes are converted, and the last byte is forced to a terminator.
    WideCharToMultiByte(CP_ACP, 0, text, -1, mirror, sizeof(mirror) - 1, nullptr, nullptr);
    mirror[sizeof(mirror) - 1] = '\0';
    DebugPrintf("%s", mirror); // the text is data, never a format
    eventLogWriter.load()(text, type);
}

void CreateLogLock()
{
    if (logLockExists.load())
        return;
    InitializeCriticalSection(&logCriticalSection);
    logLockExists.store(true);
}

void DeleteLogLock()
{
    if (!logLockExists.load())
        return;
    // The flag falls first, so a scope begun from here on skips the section being deleted.
    logLockExists.store(false);
    DeleteCriticalSection(&logCriticalSection);
}

bool LogLockExists()
{
    return logLockExists.load();
}

void SetEventLogWriter(EventLogWriter writer)
{
    // A null writer restores the event-log default.
    eventLogWriter.store(writer != nullptr ? writer : WriteToEventLog);
}

std::string GatewayAddress()
{
    std::string address;
    // On failure the address left behind is still returned and logged.
    if (!LocalHostIPv4Address(address))
        DebugPrintf("The local host name has no IPv4 address; using %s for the gateway", address.c_str());
    return address;
}
