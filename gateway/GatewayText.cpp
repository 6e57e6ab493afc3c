/*
 * Pure helpers that work only on buffers and sizes the caller passes in, and keep their output
 * terminated wherever there is room.
 */
#include "gateway/GatewayText.h"

#include <cstdio>
#include <cstring>

namespace gateway {

bool RegistryTextFits(const void* data, size_t length, size_t size) {
  if (size == 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t chars = 0;
  while (chars < length && bytes[chars] != 0) ++chars;
  return chars < size;
}

namespace {
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  // Upper-case letters are folded to lower case, so one range test covers both.
  if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}
}  // namespace

void ParseTerminator(const char* text, uint8_t term[TERM_SIZE]) {
  std::memset(term, 0, TERM_SIZE);
  const size_t length = std::strlen(text);
  size_t k = 0;
  // Two characters make one byte: "1F2" gives {0x1F, 0x20}. Digits beyond TERM_SIZE bytes are
  // ignored, and an empty text leaves all zeros.
  for (size_t i = 0; i < length && k < TERM_SIZE; i += 2, ++k) {
    const uint8_t high = HexValue(text[i]);
    const uint8_t low = i + 1 < length ? HexValue(text[i + 1]) : 0;
    term[k] = static_cast<uint8_t>(high * 16 + low);
  }
}

size_t FormatLogLine(char* out, size_t size, int32_t seconds, const char* text) {
  if (size == 0) return 0;
  char head[24];
  // %10ld pads the count to ten characters, so the head is at least 12 characters long; 24 bytes
  // hold any long value.
  const int headLength = std::snprintf(head, sizeof head, "%10ld: ", static_cast<long>(seconds));
  size_t used = 0;
  auto put = [&](const char* piece, size_t n) {
    std::memcpy(out + used, piece, n);
    used += n;
  };
  const size_t room = size - 1;  // the terminator
  // The line must have room for the head and "\r\n". If it does not, the output is an empty string
  // and the length is 0.
  if (room < static_cast<size_t>(headLength) + 2) {
    out[0] = 0;
    return 0;
  }
  put(head, static_cast<size_t>(headLength));
  size_t textLength = std::strlen(text);
  // The text is cut so that "\r\n" always fits. With size 20 and a 12-character head, room is 19
  // and textRoom is 5, so "hello world" becomes "hello".
  const size_t textRoom = room - used - 2;
  if (textLength > textRoom) textLength = textRoom;
  put(text, textLength);
  put("\r\n", 2);
  out[used] = 0;
  return used;
}

namespace {
template <typename Char>
size_t AppendHex(Char* out, size_t size, size_t used, const void* data, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The test keeps room for three characters plus a terminator. Starting empty with size 10, three
  // pieces are written (ending at 9) and the terminator goes at index 9.
  for (size_t i = 0; i < count && used + 3 < size; ++i) {
    out[used++] = static_cast<Char>(digits[bytes[i] >> 4]);
    out[used++] = static_cast<Char>(digits[bytes[i] & 15]);
    out[used++] = static_cast<Char>(' ');
  }
  // The output stays terminated even when no piece fits.
  if (used < size) out[used] = 0;
  return used;
}
}  // namespace

size_t AppendHexPieces(char* out, size_t size, size_t used, const void* data, size_t count) {
  return AppendHex(out, size, used, data, count);
}

size_t AppendHexPieces(wchar_t* out, size_t size, size_t used, const void* data, size_t count) {
  return AppendHex(out, size, used, data, count);
}

namespace {
template <typename Char>
size_t AppendText(Char* out, size_t size, size_t used, const Char* text, bool& fits) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  // The strict comparison keeps one place for the terminator.
  fits = used + length < size;
  if (!fits) return used;
  for (size_t i = 0; i < length; ++i) out[used++] = text[i];
  out[used] = 0;
  return used;
}
}  // namespace

size_t AppendWhole(char* out, size_t size, size_t used, const char* text, bool& fits) {
  return AppendText(out, size, used, text, fits);
}

size_t AppendWhole(wchar_t* out, size_t size, size_t used, const wchar_t* text, bool& fits) {
  return AppendText(out, size, used, text, fits);
}

bool IsLoopbackAddress(uint32_t networkOrderAddress) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&networkOrderAddress);
  // In network order the first byte in memory is the first octet, so any 127.x.x.x address counts
  // as loopback.
  return bytes[0] == 127;
}

Received ClassifyReceive(int result, int error, size_t capacity) {
  // A result above capacity means the extra byte was filled, so the datagram is oversize.
  if (result > 0) return static_cast<size_t>(result) > capacity ? Received::Oversize : Received::Data;
  if (result == 0) return Received::Empty;
  // Where the platform reports the size error instead of truncating, the result is oversize as
  // well.
  if (error == ERROR_MESSAGE_SIZE) return Received::Oversize;
  return IsSocketFailure(error) ? Received::Failed : Received::Nothing;
}

bool IsSocketFailure(int error) {
  switch (error) {
    case 10009:  // WSAEBADF
    case 10038:  // WSAENOTSOCK
    case 10050:  // WSAENETDOWN
    case 10058:  // WSAESHUTDOWN
    case 10093:  // WSANOTINITIALISED
      return true;
    default:
      return false;
  }
}

}  // namespace gateway
