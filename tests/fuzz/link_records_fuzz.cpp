// Link records: a SettingsRequest and a GatewaySettings arrive as datagrams of any length. Unpack
// accepts only 4 and 32 bytes, reads every field little-endian, and pack then unpack is the identity.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "LinkRecords.h"

namespace {

// The reference reads little-endian on its own, independent of the code under test.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool SameSettings(const GatewaySettings& a, const GatewaySettings& b) {
  return a.Debug == b.Debug && a.Port == b.Port && a.Mode == b.Mode && a.Timeout == b.Timeout &&
         std::memcmp(a.Term, b.Term, sizeof a.Term) == 0 && a.ControlID == b.ControlID;
}

// Only exactly SETTINGS_REQUEST_SIZE bytes may be accepted. The 0x5A pattern shows that a refused
// call left its output alone. An accepted request must hold the first four bytes little-endian,
// and packing it again must give the input back.
void CheckSettingsRequest(const uint8_t* data, size_t size) {
  uint32_t com = 0x5A5A5A5A;
  const bool accepted = UnpackSettingsRequest(data, size, com);
  FUZZ_CHECK(accepted == (size == SETTINGS_REQUEST_SIZE), "request of %zu bytes", size);
  if (!accepted) {
    FUZZ_CHECK(com == 0x5A5A5A5A, "a refused request changed its output");
    return;
  }
  FUZZ_CHECK(com == Le32(data), "request number");
  uint8_t packed[SETTINGS_REQUEST_SIZE];
  PackSettingsRequest(com, packed);
  FUZZ_CHECK(std::memcmp(packed, data, SETTINGS_REQUEST_SIZE) == 0, "request pack after unpack");
}

// Every length except GATEWAY_SETTINGS_SIZE must be refused with the record untouched. When
// accepted, the fields sit at offsets 0, 4, 8, 12, the Term at 16..27 and ControlID at 28.
void CheckGatewaySettings(const uint8_t* data, size_t size) {
  GatewaySettings marker;
  marker.Debug = marker.Port = marker.Mode = marker.Timeout = marker.ControlID = 0x5A5A5A5A;
  std::memset(marker.Term, 0x5A, sizeof marker.Term);
  GatewaySettings got = marker;
  const bool accepted = UnpackGatewaySettings(data, size, got);
  FUZZ_CHECK(accepted == (size == GATEWAY_SETTINGS_SIZE), "settings of %zu bytes", size);
  if (!accepted) {
    FUZZ_CHECK(SameSettings(got, marker), "refused settings changed the record");
    return;
  }
  // The wire layout, read independently: five little-endian int32 around 12 terminator bytes.
  FUZZ_CHECK(got.Debug == static_cast<int32_t>(Le32(data)), "Debug");
  FUZZ_CHECK(got.Port == static_cast<int32_t>(Le32(data + 4)), "Port");
  FUZZ_CHECK(got.Mode == static_cast<int32_t>(Le32(data + 8)), "Mode");
  FUZZ_CHECK(got.Timeout == static_cast<int32_t>(Le32(data + 12)), "Timeout");
  FUZZ_CHECK(std::memcmp(got.Term, data + 16, 12) == 0, "Term");
  FUZZ_CHECK(got.ControlID == static_cast<int32_t>(Le32(data + 28)), "ControlID");
  uint8_t packed[GATEWAY_SETTINGS_SIZE];
  PackGatewaySettings(got, packed);
  FUZZ_CHECK(std::memcmp(packed, data, GATEWAY_SETTINGS_SIZE) == 0, "settings pack after unpack");
}

// Records built from the input's bytes: pack, then unpack, gives the same record.
void CheckRoundTrips(const uint8_t* data, size_t size) {
  if (size == 0) return;
  auto byte = [&](size_t i) { return data[i % size]; };
  auto word = [&](size_t i) {
    return static_cast<int32_t>(uint32_t{byte(i)} | uint32_t{byte(i + 1)} << 8 |
                                uint32_t{byte(i + 2)} << 16 | uint32_t{byte(i + 3)} << 24);
  };
  GatewaySettings s;
  s.Debug = word(0);
  s.Port = word(4);
  s.Mode = word(8);
  s.Timeout = word(12);
  for (size_t i = 0; i < sizeof s.Term; ++i) s.Term[i] = byte(16 + i);
  s.ControlID = word(28);
  std::vector<uint8_t> wire(GATEWAY_SETTINGS_SIZE);
  PackGatewaySettings(s, wire.data());
  GatewaySettings back;
  FUZZ_CHECK(UnpackGatewaySettings(wire.data(), wire.size(), back), "own settings refused");
  FUZZ_CHECK(SameSettings(back, s), "settings round trip");

  const auto com = static_cast<uint32_t>(word(3));
  std::vector<uint8_t> request(SETTINGS_REQUEST_SIZE);
  PackSettingsRequest(com, request.data());
  uint32_t comBack = 0;
  FUZZ_CHECK(UnpackSettingsRequest(request.data(), request.size(), comBack), "own request refused");
  FUZZ_CHECK(comBack == com, "request round trip");
  // A port's data socket: the sum wraps in 16 bits.
  FUZZ_CHECK(ComDataPort(com) == static_cast<uint16_t>((11182u + com) & 0xFFFFu), "data port of %u", com);
}

}  // namespace

// The same input goes through every check. A null pointer paired with the correct size must still
// be refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer's buffer is exactly `size` bytes long, so a read past the datagram is caught.
  CheckSettingsRequest(data, size);
  CheckGatewaySettings(data, size);
  uint32_t com = 0;
  GatewaySettings settings;
  FUZZ_CHECK(!UnpackSettingsRequest(nullptr, SETTINGS_REQUEST_SIZE, com), "null request accepted");
  FUZZ_CHECK(!UnpackGatewaySettings(nullptr, GATEWAY_SETTINGS_SIZE, settings), "null settings accepted");
  CheckRoundTrips(data, size);
  return 0;
}
