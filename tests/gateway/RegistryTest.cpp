// Registry reading against Wine's real registry, as the gateway reads the client's key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GatewayTestSupport.h"
#include "gateway/Registry.h"

using namespace gateway;

namespace {
constexpr const char* VALUE = "kvtTestValue";

// Stores the test value with this type and data; type 0: the value is missing.
void Store(RegistryValues& registry, DWORD type, const std::string& data) {
  if (type == 0) {
    registry.Delete(VALUE);
  } else {
    registry.Raw(VALUE, type, data.data(), data.size());
  }
}
}  // namespace

TEST(RegistryDword, ReadsAtMostFourBytesOfAnyType) {
  struct Case {
    const char* what;
    DWORD type;
    std::string data;  // empty with type 0: the value is missing
    bool read;
    uint32_t expected;
  } cases[] = {
      {"REG_DWORD", REG_DWORD, std::string("\x78\x56\x34\x12", 4), true, 0x12345678},
      {"REG_SZ \"1\"", REG_SZ, std::string("1\0", 2), true, 0x31},
      {"2-byte binary", REG_BINARY, std::string("\x01\x02", 2), true, 0x0201},
      {"8-byte binary", REG_BINARY, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), false, 77},
      {"missing", 0, "", false, 77},
  };
  for (const Case& c : cases) {
    RegistryValues registry;
    Store(registry, c.type, c.data);
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(ReadRegistryDWORD(VALUE, value, 77), c.read) << c.what;
    EXPECT_EQ(value, c.expected) << c.what;
    EXPECT_EQ(RegistryDWORD(VALUE), c.read ? c.expected : 0u) << c.what;
  }
}

TEST(RegistryString, TextMustLeaveRoomForItsTerminator) {
  const std::string ninetyNine(99, 'a');
  struct Case {
    const char* what;
    DWORD type;
    std::string data;
    size_t size;
    bool read;
    std::string expected;
  } cases[] = {
      {"99 characters", REG_SZ, ninetyNine + '\0', 100, true, ninetyNine},
      {"99 characters stored unterminated", REG_BINARY, ninetyNine, 100, true, ninetyNine},
      {"100 bytes unterminated", REG_BINARY, std::string(100, 'b'), 100, false, ""},
      {"100 characters", REG_SZ, std::string(100, 'c') + '\0', 100, false, ""},
      {"11-character terminator", REG_SZ, std::string("0D0A0D0A0D0\0", 12), 12, true, "0D0A0D0A0D0"},
      {"12-character terminator", REG_SZ, std::string("0D0A0D0A0D0A\0", 13), 12, false, ""},
      {"12 bytes unterminated", REG_BINARY, "0D0A0D0A0D0A", 12, false, ""},
      {"empty", REG_SZ, std::string("\0", 1), 12, true, ""},
      {"missing", 0, "", 12, false, ""},
  };
  for (const Case& c : cases) {
    RegistryValues registry;
    Store(registry, c.type, c.data);
    char buffer[100];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(ReadRegistryString(VALUE, buffer, c.size), c.read) << c.what;
    EXPECT_EQ(std::string(buffer), c.expected) << c.what;
    for (size_t i = c.expected.size(); i < c.size; ++i) ASSERT_EQ(buffer[i], 0) << c.what << " at " << i;
  }
}

TEST(RegistryReset, NewSettingsIsWrittenBackAsDwordZero) {
  RegistryValues registry;
  registry.Text("newsettings", "1");
  ResetNewSettings();
  auto value = registry.ReadDword("newsettings");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 0u);
  uint32_t read = 5;
  EXPECT_TRUE(ReadRegistryDWORD("newsettings", read, 9));
  EXPECT_EQ(read, 0u);
}
