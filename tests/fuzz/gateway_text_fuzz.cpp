// The gateway's text rules against references written here: registry text fit, com<N>_terminator
// parsing, the TCP log line (at most 1023 bytes, always ending in CR LF), hex pieces and whole
// appends (only whole pieces, never past the buffer), and the receive and send outcome rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "gateway/GatewayText.h"

using namespace gateway;

namespace {

// The reference counts characters up to the first zero byte, or all of the data when it holds no
// zero, and a text fits only when that count leaves one byte for a terminator. For example, with
// size 5, "abcd" fits (4 ≤ 4) and "abcde" does not.
void CheckRegistryText(FuzzedDataProvider& in) {
  const size_t size = in.ConsumeIntegralInRange<size_t>(0, 120);
  // The read's data: at most `size` bytes, as the registry read hands them over.
  const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, size));
  size_t characters = 0;
  while (characters < data.size() && data[characters] != 0) ++characters;
  // Testing size > 0 first keeps size - 1 from wrapping around to SIZE_MAX when the buffer has no
  // bytes.
  const bool expected = size > 0 && characters <= size - 1;
  FUZZ_CHECK(RegistryTextFits(data.data(), data.size(), size) == expected,
             "%zu characters in %zu bytes of data for a buffer of %zu", characters, data.size(), size);
}

// Any character that is not a hex digit counts as 0 in the reference. So "zz" expects a zero byte,
// not a refusal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The reference reads the text up to its first NUL, two characters per byte with the high digit
// first, and stops after TERM_SIZE bytes. An odd last character becomes a high nibble with a low
// nibble of 0, so "0D0A7" gives 0x0D, 0x0A, 0x70 and then zeros.
void CheckTerminator(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRandomLengthString(40);
  // The registry holds at most 11 characters; longer texts are fuzzed too, for the bound of Term.
  const std::string parsed = text.substr(0, std::strlen(text.c_str()));
  // Bytes past the parsed pairs stay zero, so ParseTerminator must also clear every byte it does
  // not fill.
  uint8_t expected[TERM_SIZE] = {};
  for (size_t i = 0, k = 0; i < parsed.size() && k < TERM_SIZE; i += 2, ++k) {
    const int second = i + 1 < parsed.size() ? HexValue(parsed[i + 1]) : 0;
    expected[k] = static_cast<uint8_t>(16 * HexValue(parsed[i]) + second);
  }
  // The heap block is exactly TERM_SIZE bytes, so a write past Term leaves the allocation. The
  // 0xEE fill makes any byte left untouched differ from the expected zeros.
  auto* term = new uint8_t[TERM_SIZE];
  std::memset(term, 0xEE, TERM_SIZE);
  ParseTerminator(text.c_str(), term);
  FUZZ_CHECK(std::memcmp(term, expected, TERM_SIZE) == 0, "terminator \"%s\"", parsed.c_str());
  delete[] term;
}

// The size is either 1024 or a small 0..40, so truncation is reached often. The expected line is
// the seconds right-aligned in 10 columns, then ": ", then as much text as leaves room for CR LF
// and a terminator. Example: size 20 and seconds 5 give a 12-character head, room = 20-1-12-2 = 5,
// so "hello world" yields head + "hello" + CR LF, 19 bytes. When even the head and CR LF do not
// fit, the expected line is empty and the length must be 0.
void CheckLogLine(FuzzedDataProvider& in) {
  const size_t size = in.ConsumeBool() ? 1024 : in.ConsumeIntegralInRange<size_t>(0, 40);
  const auto seconds = in.ConsumeIntegral<int32_t>();
  const std::string text = in.ConsumeRandomLengthString(2000);
  // The 0x7F fill is not zero, so a missing terminator shows.
  std::vector<char> out(size, '\x7F');
  const size_t length = FormatLogLine(out.data(), size, seconds, text.c_str());

  char head[32];
  // The most negative int32 prints 11 digits, so the head reaches at most 13 characters and always
  // fits 32.
  std::snprintf(head, sizeof head, "%10ld: ", static_cast<long>(seconds));
  const std::string textBefore(text.c_str());
  std::string expected;
  if (size > 0 && std::strlen(head) + 2 <= size - 1) {
    const size_t room = size - 1 - std::strlen(head) - 2;
    expected = head + textBefore.substr(0, room) + "\r\n";
  }
  FUZZ_CHECK(length == expected.size(), "line of %zu bytes, reference %zu", length, expected.size());
  // A zero-size buffer must not be touched, so only the returned length is checked.
  if (size == 0) return;
  FUZZ_CHECK(length <= size - 1 && out[length] == 0, "line not terminated in its buffer");
  FUZZ_CHECK(std::string(out.data(), length) == expected, "line text");
  // With the full 1024 bytes the head and CR LF always fit, so the line must end in CR LF within
  // 1023 bytes.
  if (size == 1024) {
    FUZZ_CHECK(length <= 1023 && length >= 2 && out[length - 2] == '\r' && out[length - 1] == '\n',
               "log line of %zu bytes", length);
  }
}

// The buffer before an append: `used` characters of text, a terminator, filler behind it.
template <typename Char>
std::vector<Char> Prefilled(size_t size, size_t used) {
  // The filler 0x7E differs from both the letters and the terminator, and the letters cycle
  // through a..z. Callers keep used ≤ size - 1, so the terminator at used always exists.
  std::vector<Char> out(size, static_cast<Char>(0x7E));
  for (size_t i = 0; i < used && i < size; ++i) out[i] = static_cast<Char>('a' + i % 26);
  if (used < size) out[used] = 0;
  return out;
}

// The reference counts whole three-character pieces while one more still leaves a byte for the
// terminator. Example: size 10, used 2 and 3 data bytes give 2+3=5 ≤ 9, 2+6=8 ≤ 9, 2+9=11 > 9, so
// 2 pieces and a length of 8.
template <typename Char>
void CheckHexPieces(FuzzedDataProvider& in) {
  // Keeping used below size guarantees a terminated buffer. The wide buffer uses 2048, the debug
  // line's size.
  const size_t size = in.ConsumeBool() ? (sizeof(Char) == 1 ? 1024 : 2048) : in.ConsumeIntegralInRange<size_t>(1, 40);
  const size_t used = in.ConsumeIntegralInRange<size_t>(0, size - 1);
  const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 800));
  std::vector<Char> out = Prefilled<Char>(size, used);
  const std::vector<Char> before = out;
  const size_t length = AppendHexPieces(out.data(), size, used, data.data(), data.size());

  // A piece of two digits and a blank goes in only whole, the terminator behind it.
  size_t pieces = 0;
  while (pieces < data.size() && used + 3 * (pieces + 1) <= size - 1) ++pieces;
  FUZZ_CHECK(length == used + 3 * pieces, "length %zu, reference %zu", length, used + 3 * pieces);
  FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used), before.begin()),
             "the text before the pieces changed");
  // Pieces are two uppercase hex digits and a blank, so byte 0x3F must read "3F ".
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < pieces; ++i) {
    const Char* piece = out.data() + used + 3 * i;
    FUZZ_CHECK(piece[0] == static_cast<Char>(digits[data[i] >> 4]) &&
                   piece[1] == static_cast<Char>(digits[data[i] & 15]) && piece[2] == static_cast<Char>(' '),
               "piece %zu", i);
  }
  // The terminator follows the last piece. With no pieces it stays at used.
  FUZZ_CHECK(out[length] == 0, "pieces not terminated");
  // Every slot behind the terminator must still hold the prefill, so nothing is written past the
  // returned length.
  for (size_t i = length + 1; i < size; ++i) FUZZ_CHECK(out[i] == before[i], "wrote behind the terminator");
}

// A text fits only when used plus its length leaves one slot for the terminator. Example: size 8
// and used 3 accept "abcd" (7 ≤ 7) but refuse "abcde". A refused text must leave both the length
// and the whole buffer unchanged, with no partial append.
template <typename Char>
void CheckWhole(FuzzedDataProvider& in) {
  const size_t size = in.ConsumeIntegralInRange<size_t>(1, 64);
  const size_t used = in.ConsumeIntegralInRange<size_t>(0, size - 1);
  const std::string source = in.ConsumeRandomLengthString(80);
  std::basic_string<Char> text;
  for (char c : source) {
    if (c == 0) break;
    // The cast goes through unsigned char so bytes of 0x80 and above widen to 128..255, not to
    // negative values.
    text.push_back(static_cast<Char>(static_cast<unsigned char>(c)));
  }
  std::vector<Char> out = Prefilled<Char>(size, used);
  const std::vector<Char> before = out;
  // fits starts false, and it is compared in both outcomes, so AppendWhole must set it either way.
  bool fits = false;
  const size_t length = AppendWhole(out.data(), size, used, text.c_str(), fits);
  const bool expected = used + text.size() <= size - 1;
  FUZZ_CHECK(fits == expected, "fit of %zu after %zu in %zu", text.size(), used, size);
  if (!expected) {
    FUZZ_CHECK(length == used && out == before, "a text that does not fit changed the buffer");
    return;
  }
  FUZZ_CHECK(length == used + text.size(), "length");
  FUZZ_CHECK(std::basic_string<Char>(out.data() + used, text.size()) == text && out[length] == 0,
             "appended text");
}

// The two lines the gateway builds from a label and bytes: the TCP log's (label, ": ", pieces, in
// 1024 bytes) and the debug line's (10 prefix characters, label, blank, pieces, in 2048 wide ones).
void CheckDumpLines(FuzzedDataProvider& in) {
  // A label of up to 2100 characters can overflow the 1024-byte line on its own. Each later append
  // runs only while the earlier ones fit.
  const std::string label = in.ConsumeRandomLengthString(2100);
  const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1400));
  const std::string labelText(label.c_str());
  std::vector<char> line(1024, '\x7F');
  // The line starts as an empty terminated string, since AppendWhole appends at used 0.
  line[0] = 0;
  bool fits = false;
  size_t used = AppendWhole(line.data(), line.size(), 0, labelText.c_str(), fits);
  if (fits) used = AppendWhole(line.data(), line.size(), used, ": ", fits);
  if (fits) used = AppendHexPieces(line.data(), line.size(), used, data.data(), data.size());
  // strlen must equal the returned length, which means the result always points at the terminator.
  const size_t length = std::strlen(line.data());
  FUZZ_CHECK(length <= 1023 && length == used, "log dump of %zu characters", length);
  // This runs only when the label and ": " fit. The rest must then be whole pieces that stop only
  // when one more would pass 1023. Example: a 1000-character label leaves 1002 used, 7 pieces
  // reach 1023, and an 8th would need 1026.
  if (labelText.size() + 2 <= 1023) {
    FUZZ_CHECK(std::string(line.data(), labelText.size() + 2) == labelText + ": ", "label");
    FUZZ_CHECK((length - labelText.size() - 2) % 3 == 0, "a piece was cut");
    const size_t pieces = (length - labelText.size() - 2) / 3;
    FUZZ_CHECK(pieces == data.size() || length + 3 > 1023, "a whole piece that fits was left out");
  }

  // The 10-character prefix is copied without its terminator. The zero already at index 10 ends
  // it.
  std::vector<wchar_t> wide(2048, 0);
  const wchar_t prefix[] = L"[GATEWAY] ";
  std::copy(prefix, prefix + 10, wide.begin());
  const std::wstring wideLabel(labelText.begin(), labelText.end());
  used = AppendWhole(wide.data(), wide.size(), 10, wideLabel.c_str(), fits);
  if (fits) used = AppendWhole(wide.data(), wide.size(), used, L" ", fits);
  if (fits) AppendHexPieces(wide.data(), wide.size(), used, data.data(), data.size());
  const size_t wideLength = std::wcslen(wide.data());
  FUZZ_CHECK(wideLength <= 2047 && std::wstring(wide.data(), 10) == prefix, "debug dump");
  // The 11 here is the prefix plus the blank after the label.
  if (10 + wideLabel.size() + 1 <= 2047) {
    FUZZ_CHECK((wideLength - wideLabel.size() - 11) % 3 == 0, "a wide piece was cut");
    const size_t pieces = (wideLength - wideLabel.size() - 11) / 3;
    FUZZ_CHECK(pieces == data.size() || wideLength + 3 > 2047, "a whole wide piece that fits was left out");
  }
}

// The address is read as it lies in memory, so bytes 7F 00 00 01 form a loopback address.
void CheckSocketRules(FuzzedDataProvider& in) {
  const uint32_t address = in.ConsumeIntegral<uint32_t>();
  uint8_t first = 0;
  std::memcpy(&first, &address, 1);  // network order: the first byte in memory is the top one
  FUZZ_CHECK(IsLoopbackAddress(address) == (first == 127), "loopback of %08X", address);

  const int result = in.ConsumeIntegralInRange<int>(-2, 1500);
  // Half the errors fall in the narrow band 10000..10110, so the listed codes come up often.
  const int error = in.ConsumeBool() ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange<int>(10000, 10110);
  const size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 1500);
  // Only an error of the socket itself fails it, on receive as on send; any other is nothing received.
  const bool broken = error == 10009 || error == 10038 || error == 10050 || error == 10058 || error == 10093;
  // A positive result above capacity is Oversize, otherwise Data, and zero is Empty. For a
  // negative result, error 10040 gives Oversize, the listed codes give Failed, and anything else
  // gives Nothing. Example: result 1500 with capacity 1400 is Oversize, and result -1 with error
  // 10038 is Failed.
  Received expected;
  if (result > 0) expected = static_cast<size_t>(result) > capacity ? Received::Oversize : Received::Data;
  else if (result == 0) expected = Received::Empty;
  else if (error == 10040) expected = Received::Oversize;
  else expected = broken ? Received::Failed : Received::Nothing;
  FUZZ_CHECK(ClassifyReceive(result, error, capacity) == expected, "receive %d, error %d, capacity %zu",
             result, error, capacity);
  // The send rule uses the same set of failing codes as receive.
  FUZZ_CHECK(IsSocketFailure(error) == broken, "send error %d", error);
}

}  // namespace

// Each pass picks one check, which consumes its own share of the input. After the bytes run out
// the provider returns zeros and empty values, so the last check still runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: CheckRegistryText(in); break;
      case 1: CheckTerminator(in); break;
      case 2: CheckLogLine(in); break;
      case 3: CheckHexPieces<char>(in); break;
      case 4: CheckHexPieces<wchar_t>(in); break;
      // The narrow and wide checks run back to back on consecutive input.
      case 5: CheckWhole<char>(in); CheckWhole<wchar_t>(in); break;
      case 6: CheckDumpLines(in); break;
      default: CheckSocketRules(in); break;
    }
  }
  return 0;
}
