// The receive ring: any sequence of writes, reads, clears and re-allocations of any sizes, against a
// std::deque holding what the ring should hold. A ring of n bytes keeps one free, so it holds n - 1.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzCheck.h"
#include "RingBuffer.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFF);
constexpr uint8_t kCanary = 0xC5;

struct Model {
  bool sound = false;  // storage allocated
  uint64_t capacity = 0;
  std::deque<uint8_t> bytes;
};

uint64_t PickSize(FuzzedDataProvider& in) {
  // Mostly the driver's 1024; small rings wrap at every few bytes.
  return in.ConsumeBool() ? RingBuffer::DEFAULT_SIZE : in.ConsumeIntegralInRange<uint64_t>(1, 48);
}

uint64_t PickCount(FuzzedDataProvider& in, const Model& m) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<uint64_t>(1, 8);
    case 1: return in.ConsumeIntegralInRange<uint64_t>(1, 2100);
    case 2: return m.capacity > m.bytes.size() ? m.capacity - m.bytes.size() : 1;  // exactly the room
    default: return m.bytes.empty() ? 1 : m.bytes.size();                         // exactly the fill
  }
}

void CheckCounts(RingBuffer& ring, const Model& m) {
  const uint64_t count = ring.DataCount();
  const uint64_t free = ring.FreeSpace();
  FUZZ_CHECK(count == m.bytes.size(), "DataCount %llu, model %zu", (unsigned long long)count, m.bytes.size());
  const uint64_t expectedFree = m.sound ? m.capacity - m.bytes.size() : 0;
  FUZZ_CHECK(free == expectedFree, "FreeSpace %llu, model %llu", (unsigned long long)free,
             (unsigned long long)expectedFree);
}

void Write(FuzzedDataProvider& in, RingBuffer& ring, Model& m) {
  const uint64_t n = PickCount(in, m);
  std::vector<uint8_t> source(n);
  for (auto& b : source) b = in.ConsumeIntegral<uint8_t>();
  const int32_t status = ring.Write(source.data(), n);
  if (!m.sound) {
    FUZZ_CHECK(status == kUnexpected, "write to a ring without storage gave %d", status);
    return;
  }
  FUZZ_CHECK(status == kOk, "write gave %d", status);
  // As much as fits is stored, the rest is dropped without a sign.
  const uint64_t room = m.capacity - m.bytes.size();
  for (uint64_t i = 0; i < n && i < room; ++i) m.bytes.push_back(source[i]);
}

void Read(FuzzedDataProvider& in, RingBuffer& ring, Model& m) {
  const uint64_t n = PickCount(in, m);
  // A destination of exactly n bytes plus canaries behind what should be filled.
  std::vector<uint8_t> destination(n, kCanary);
  uint64_t got = 0xDEADBEEF;
  const int32_t status = ring.Read(destination.data(), n, &got);
  if (!m.sound) {
    FUZZ_CHECK(status == kUnexpected, "read from a ring without storage gave %d", status);
    return;
  }
  FUZZ_CHECK(status == kOk, "read gave %d", status);
  const uint64_t expected = n < m.bytes.size() ? n : m.bytes.size();
  FUZZ_CHECK(got == expected, "read %llu of %llu, model %llu", (unsigned long long)got,
             (unsigned long long)n, (unsigned long long)expected);
  for (uint64_t i = 0; i < expected; ++i) {
    FUZZ_CHECK(destination[i] == m.bytes.front(), "byte %llu read", (unsigned long long)i);
    m.bytes.pop_front();
  }
  for (uint64_t i = expected; i < n; ++i)
    FUZZ_CHECK(destination[i] == kCanary, "read wrote past its count at %llu", (unsigned long long)i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RingBuffer ring;
  Model m;
  // A ring not yet allocated is unsound: every access fails, nothing is held.
  CheckCounts(ring, m);
  const uint64_t first = PickSize(in);
  FUZZ_CHECK(ring.Allocate(first), "allocation of %llu bytes", (unsigned long long)first);
  m = Model{true, first - 1, {}};
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: case 1: case 2: case 3:
        Write(in, ring, m);
        break;
      case 4: case 5: case 6: case 7:
        Read(in, ring, m);
        break;
      case 8:
        ring.Clear();
        m.bytes.clear();
        break;
      default:
        if (in.ConsumeIntegralInRange(0, 3) == 0) {
          ring.Free();
          m = Model{};
        } else {
          const uint64_t next = PickSize(in);
          FUZZ_CHECK(ring.Allocate(next), "allocation of %llu bytes", (unsigned long long)next);
          m = Model{true, next - 1, {}};
        }
        break;
    }
    CheckCounts(ring, m);
  }
  return 0;
}
