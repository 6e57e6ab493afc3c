// The driver's debug-line builders against references written here: the line "[COM-n] text" cut at
// 1399 bytes in its zeroed 1400-byte buffer, hex dumps within their buffer (2048 bytes) that show
// whole pieces of the first bytes and always end with the count, and wait-mask names for any mask.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DebugText.h"
#include "FuzzCheck.h"

namespace {

void CheckDebugLine(FuzzedDataProvider& in) {
  const auto port = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, 300) : in.ConsumeIntegral<int32_t>();
  const std::string text = in.ConsumeRandomLengthString(3000);
  auto* line = new char[DEBUG_LINE_SIZE];
  std::memset(line, 0x7F, DEBUG_LINE_SIZE);
  const size_t length = FormatDebugLine(port, text.c_str(), *reinterpret_cast<char(*)[DEBUG_LINE_SIZE]>(line));
  std::string expected = "[COM-" + std::to_string(port) + "] " + std::string(text.c_str());
  if (expected.size() > 1399) expected.resize(1399);
  FUZZ_CHECK(length == expected.size(), "line of %zu bytes, reference %zu", length, expected.size());
  FUZZ_CHECK(std::string(line, length) == expected, "line text");
  for (size_t i = length; i < DEBUG_LINE_SIZE; ++i) FUZZ_CHECK(line[i] == 0, "byte %zu behind the line not zero", i);
  delete[] line;
}

std::string Hex(const std::vector<uint8_t>& bytes, size_t count) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(piece, sizeof piece, "%02X ", bytes[i]);
    out += piece;
  }
  return out;
}

void CheckHexDump(FuzzedDataProvider& in) {
  const size_t capacity = in.ConsumeBool() ? DEBUG_TEXT_SIZE : in.ConsumeIntegralInRange<size_t>(1, 200);
  const std::string prefix = in.ConsumeRandomLengthString(in.ConsumeBool() ? 40 : 2100);
  const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1500));
  std::vector<char> out(capacity, '\x7F');
  FormatHexDump(prefix.c_str(), data.data(), data.size(), out.data(), capacity);

  const size_t length = strnlen(out.data(), capacity);
  FUZZ_CHECK(length < capacity, "dump not terminated in its %zu bytes", capacity);
  const std::string got(out.data(), length);
  const std::string count = "[" + std::to_string(data.size()) + "]";
  // The prefix and its blank, when they fit with the terminator.
  const std::string head = std::strlen(prefix.c_str()) + 1 <= capacity - 1 ? std::string(prefix.c_str()) + " " : "";
  const std::string whole = head + Hex(data, data.size()) + count;
  if (whole.size() <= capacity - 1) {
    FUZZ_CHECK(got == whole, "a dump that fits in %zu bytes was not shown whole: \"%s\", whole \"%s\"",
               capacity, got.c_str(), whole.c_str());
    return;
  }
  // Cut: as many whole pieces as fit before "... " and the count.
  const std::string tail = "... " + count;
  if (head.size() + tail.size() > capacity - 1) return;  // not even the tail fits: only the bound holds
  const size_t shown = std::min(data.size(), (capacity - 1 - head.size() - tail.size()) / 3);
  const std::string expected = head + Hex(data, shown) + tail;
  FUZZ_CHECK(got == expected, "cut dump \"%s\", reference \"%s\"", got.c_str(), expected.c_str());
}

void CheckWaitMask(FuzzedDataProvider& in) {
  static const char* const names[] = {"RXCHAR ", "RXFLAG ", "TXEMPTY ", "CTS ", "DSR ", "RLSD ", "BREAK ",
                                      "ERR ", "RING ", "PERR ", "RX80FULL ", "EVENT1 ", "EVENT2 "};
  const auto mask = in.ConsumeIntegral<uint32_t>();
  const std::string prefix = in.ConsumeRandomLengthString(in.ConsumeBool() ? 40 : 1100);
  const size_t capacity = in.ConsumeBool() ? DEBUG_WAIT_MASK_SIZE : in.ConsumeIntegralInRange<size_t>(1, 120);
  std::vector<char> out(capacity, '\x7F');
  FormatWaitMask(prefix.c_str(), mask, out.data(), capacity);

  // The prefix, cut to the buffer; then each later piece only whole.
  std::string expected = std::string(prefix.c_str()).substr(0, capacity - 1);
  auto append = [&](const char* piece) {
    if (expected.size() + std::strlen(piece) <= capacity - 1) expected += piece;
  };
  if (mask == 0) {
    append("<none>");
  } else {
    append(": ");
    for (int bit = 0; bit < 13; ++bit) {
      if (mask & (1u << bit)) append(names[bit]);
    }
  }
  const size_t length = strnlen(out.data(), capacity);
  FUZZ_CHECK(length < capacity, "wait-mask line not terminated");
  FUZZ_CHECK(std::string(out.data(), length) == expected, "mask %08X: \"%s\", reference \"%s\"", mask,
             out.data(), expected.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: CheckDebugLine(in); break;
      case 1: CheckHexDump(in); break;
      default: CheckWaitMask(in); break;
    }
  }
  return 0;
}
