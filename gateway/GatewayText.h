// Text and datagram rules of the gateway that need no Windows API: registry text, terminator
// parsing, the log-line and hex-dump builders, sender checks and receive outcomes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "LinkRecords.h"

namespace gateway {

constexpr size_t TERM_SIZE = GATEWAY_SETTINGS_TERM_SIZE;

// True when registry data holds a text that fits a buffer of `size` bytes with its terminator:
// at most size - 1 characters before the first zero byte (or the end of the data).
bool RegistryTextFits(const void* data, size_t length, size_t size);

// com<N>_terminator: hex digit pairs into `term`; an odd last digit is the high half of its byte,
// anything that is not a hex digit counts as 0.
void ParseTerminator(const char* text, uint8_t term[TERM_SIZE]);

// "%10ld: %s\r\n" into `out` (terminated), the text cut so that the line fits `size` - 1 bytes.
// Returns the line's length.
size_t FormatLogLine(char* out, size_t size, int32_t seconds, const char* text);

// Appends "%02X " per byte after `used` characters of `out` (size in characters, terminator
// included), each piece only when it fits whole. Returns the new length.
size_t AppendHexPieces(char* out, size_t size, size_t used, const void* data, size_t count);
size_t AppendHexPieces(wchar_t* out, size_t size, size_t used, const void* data, size_t count);

// Appends `text` after `used` characters when it fits whole; `fits` tells whether it did.
size_t AppendWhole(char* out, size_t size, size_t used, const char* text, bool& fits);
size_t AppendWhole(wchar_t* out, size_t size, size_t used, const wchar_t* text, bool& fits);

// Addresses in network byte order, as the socket layer hands them over.
bool IsLoopbackAddress(uint32_t networkOrderAddress);

// What one non-blocking receive into a buffer of `capacity` + 1 bytes yielded. The extra byte
// shows a datagram too long for `capacity` even where the platform truncates silently. Only a
// failure of the socket itself (IsSocketFailure) is Failed; any other error, an ICMP report
// about an earlier send among them, is Nothing and leaves the waiting datagrams in place.
// Foreign is never a classification: ReceiveAccepted yields it when it took only datagrams from
// senders the socket does not accept (and dropped them).
enum class Received { Data, Nothing, Empty, Oversize, Failed, Foreign };
Received ClassifyReceive(int result, int error, size_t capacity);

// A send or receive error that says the socket itself is broken, not that this datagram could not go.
bool IsSocketFailure(int error);

// Socket error codes the gateway tells apart.
constexpr int ERROR_WOULD_BLOCK = 10035;   // WSAEWOULDBLOCK
constexpr int ERROR_MESSAGE_SIZE = 10040;  // WSAEMSGSIZE
constexpr int ERROR_NET_RESET = 10052;     // WSAENETRESET: an ICMP time exceeded about an earlier send
constexpr int ERROR_CONN_RESET = 10054;    // WSAECONNRESET: an ICMP unreachable from a closed peer
constexpr int ERROR_DISCONNECTED = 10101;  // WSAEDISCON

}  // namespace gateway
