// Received-data framing by the Mode's stop character, the arcp_480 carriage-return rule in both
// directions, the write frame limits and the line-control translation, each against a plain
// reference written here: what is stored, what is skipped, and that no copy leaves its buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Framing.h"
#include "FuzzCheck.h"
#include "RingBuffer.h"
#include "handlers/Arcp480Framing.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint8_t ReferenceStop(int32_t mode) {
  if (mode == 2) return 0xFD;
  if (mode == 4) return ';';
  return 0x00;
}

// The data after the Kind byte up to and including the first stop character; nothing when the
// datagram has under 2 bytes or no stop character after its first byte.
Bytes ReferenceFramed(const Bytes& datagram, uint8_t stop) {
  if (datagram.size() < 2) return {};
  for (size_t i = 1; i < datagram.size(); ++i) {
    if (datagram[i] == stop) return Bytes(datagram.begin() + 1, datagram.begin() + i + 1);
  }
  return {};
}

// Scan from `first` once; a carriage return directly behind a stop character is erased, and the
// scan goes on with the byte that followed it.
Bytes ReferenceRemoveCr(Bytes bytes, uint8_t stop, size_t first) {
  for (size_t at = first; at < bytes.size(); ++at) {
    if (bytes[at] == stop && at + 1 < bytes.size() && bytes[at + 1] == 0x0D)
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return bytes;
}

// What the ring holds after one store of `data`, read back whole.
Bytes ThroughRing(const uint8_t* data, size_t count) {
  RingBuffer ring;
  FUZZ_CHECK(ring.Allocate(), "ring allocation");
  if (count > 0) FUZZ_CHECK(ring.Write(data, count) == 0, "ring write");
  Bytes out(RingBuffer::DEFAULT_SIZE);
  uint64_t got = 0;
  FUZZ_CHECK(ring.Read(out.data(), out.size(), &got) == 0, "ring read");
  out.resize(got);
  return out;
}

void CheckFraming(const Bytes& datagram, int32_t mode, uint8_t anyStop) {
  const uint8_t stop = framing::StopCharacter(mode);
  FUZZ_CHECK(stop == ReferenceStop(mode), "stop character of Mode %d", mode);
  for (const uint8_t s : {stop, anyStop}) {
    const size_t at = framing::FindStopCharacter(datagram.data(), datagram.size(), s);
    const Bytes expected = ReferenceFramed(datagram, s);
    if (expected.empty()) {
      FUZZ_CHECK(at == 0, "stop %02X found at %zu where there is none", s, at);
      continue;
    }
    FUZZ_CHECK(at == expected.size(), "stop %02X at %zu, reference %zu", s, at, expected.size());
    FUZZ_CHECK(at < datagram.size() && datagram[at] == s, "position does not hold the stop");
    // The store the procread handlers make: from after the Kind byte, `at` bytes; the ring keeps
    // at most 1023 and drops the rest.
    Bytes stored = ThroughRing(datagram.data() + 1, at);
    Bytes want = expected;
    if (want.size() > RingBuffer::DEFAULT_SIZE - 1) want.resize(RingBuffer::DEFAULT_SIZE - 1);
    FUZZ_CHECK(stored == want, "ring holds %zu bytes, reference %zu", stored.size(), want.size());
  }
  FUZZ_CHECK(framing::FindStopCharacter(nullptr, datagram.size(), stop) == 0, "null datagram");
}

void CheckCarriageReturns(const Bytes& datagram, int32_t mode, uint8_t anyStop, size_t anyFirst) {
  struct Case {
    Bytes bytes;
    uint8_t stop;
    size_t first;
  };
  const uint8_t stop = framing::StopCharacter(mode);
  Bytes received(datagram.size() > 1 ? datagram.begin() + 1 : datagram.end(), datagram.end());
  const Case cases[] = {
      {received, stop, 0},     // procread: the datagram's data
      {datagram, stop, 1},     // onwrite: the application's bytes, first byte never examined
      {datagram, anyStop, anyFirst},
  };
  for (const Case& c : cases) {
    // An exact-size heap copy, so a look at a byte beyond the sequence is caught.
    auto* buffer = new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)];
    std::copy(c.bytes.begin(), c.bytes.end(), buffer);
    const size_t kept = framing::RemoveCrAfterStop(buffer, c.bytes.size(), c.stop, c.first);
    const Bytes expected = ReferenceRemoveCr(c.bytes, c.stop, c.first);
    FUZZ_CHECK(kept == expected.size(), "kept %zu of %zu, reference %zu (stop %02X, first %zu)", kept,
               c.bytes.size(), expected.size(), c.stop, c.first);
    FUZZ_CHECK(Bytes(buffer, buffer + kept) == expected, "bytes after removal (stop %02X, first %zu)",
               c.stop, c.first);
    delete[] buffer;
  }
  FUZZ_CHECK(framing::RemoveCrAfterStop(nullptr, 5, stop, 0) == 5, "null sequence");
}

void CheckWriteFrames(int32_t mode) {
  const bool big = mode == 1 || mode == 3;
  const bool staged = mode == 2 || mode == 4 || mode == 5;
  FUZZ_CHECK(framing::WriteFrameLimit(mode) == (big ? 1399u : staged ? 1023u : 0u), "limit of Mode %d", mode);
  FUZZ_CHECK(framing::UsesStaging(mode) == staged, "staging of Mode %d", mode);
}

void CheckLineControl(uint8_t stopBits, uint8_t parity, uint8_t word, uint32_t old) {
  const serial::SERIAL_LINE_CONTROL record{stopBits, parity, word};
  uint32_t lineControl = 0xA5A5A5A5;
  uint8_t bits = 0xA5;
  const bool valid = word >= 5 && word <= 8 &&
                     (stopBits == 0 || (stopBits == 1 && word == 5) || (stopBits == 2 && word >= 6));
  const bool took = framing::LineControlFromSerial(record, old, &lineControl, &bits);
  FUZZ_CHECK(took == valid, "record %u %u %u", stopBits, parity, word);
  if (!valid) {
    FUZZ_CHECK(lineControl == 0xA5A5A5A5 && bits == 0xA5, "an invalid record changed the outputs");
  } else {
    static const uint32_t parityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
    const uint32_t expected = (old & 0x40) | (word - 5u) | (stopBits ? 0x04u : 0u) |
                              (parity <= 4 ? parityBits[parity] : 0u);
    FUZZ_CHECK(lineControl == expected, "lineControl %X, reference %X", lineControl, expected);
    FUZZ_CHECK(bits == word + (stopBits == 2 ? 2 : 1), "bitsPerChar %u", bits);
    const serial::SERIAL_LINE_CONTROL back = framing::LineControlToSerial(lineControl);
    FUZZ_CHECK(back.WordLength == word && back.StopBits == stopBits &&
                   back.Parity == (parity <= 4 ? parity : 0),
               "read back %u %u %u", back.StopBits, back.Parity, back.WordLength);
  }
  // Reading back any stored value.
  const serial::SERIAL_LINE_CONTROL any = framing::LineControlToSerial(old);
  const uint32_t pattern = old & 0x38;
  const uint8_t parityBack = pattern == 0x08 ? 1 : pattern == 0x18 ? 2 : pattern == 0x28 ? 3 : pattern == 0x38 ? 4 : 0;
  const uint8_t wordBack = static_cast<uint8_t>((old & 3) + 5);
  FUZZ_CHECK(any.WordLength == wordBack && any.Parity == parityBack &&
                 any.StopBits == ((old & 4) ? (wordBack == 5 ? 1 : 2) : 0),
             "read back of %X", old);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t mode = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, 7) : in.ConsumeIntegral<int32_t>();
  const uint8_t anyStop = in.ConsumeIntegral<uint8_t>();
  const size_t anyFirst = in.ConsumeIntegralInRange<size_t>(0, 8);
  const uint8_t stopBits = in.ConsumeIntegral<uint8_t>() % 4;
  const uint8_t parity = in.ConsumeIntegral<uint8_t>() % 8;
  const uint8_t word = in.ConsumeIntegral<uint8_t>() % 11;
  const uint32_t old = in.ConsumeIntegral<uint32_t>();
  const Bytes datagram = in.ConsumeRemainingBytes<uint8_t>();
  CheckFraming(datagram, mode, anyStop);
  CheckCarriageReturns(datagram, mode, anyStop, anyFirst);
  CheckWriteFrames(mode);
  CheckLineControl(stopBits, parity, word, old);
  return 0;
}
