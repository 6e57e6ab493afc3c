// Registry reading against Wine's real registry, as the gateway reads the client's key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GatewayTestSupport.h"
#include "gateway/Registry.h"

using namespace gateway;

namespace {
constexpr const char* VALUE = "kvtTestValue";

// Stores the test value with this type and data; type 0: the value is missing.
void Store(kvttest::ClientRegistry& registry, DWORD type, const std::string& data) {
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
    kvttest::ClientRegistry registry;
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
    kvttest::ClientRegistry registry;
    Store(registry, c.type, c.data);
    char buffer[100];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(ReadRegistryString(VALUE, buffer, c.size), c.read) << c.what;
    EXPECT_EQ(std::string(buffer), c.expected) << c.what;
    for (size_t i = c.expected.size(); i < c.size; ++i) ASSERT_EQ(buffer[i], 0) << c.what << " at " << i;
  }
}

TEST(RegistryReset, NewSettingsIsWrittenBackAsDwordZero) {
  kvttest::ClientRegistry registry;
  registry.Text("newsettings", "1");
  ResetNewSettings();
  auto value = registry.ReadDword("newsettings");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 0u);
  uint32_t read = 5;
  EXPECT_TRUE(ReadRegistryDWORD("newsettings", read, 9));
  EXPECT_EQ(read, 0u);
}

// The client may delete its key and make it again while the gateway runs: every read must see the
// key as it stands at that moment, never the deleted one.
TEST(RegistryKey, EveryReadSeesTheKeyAsItStandsThen) {
  constexpr const char* KEY = "Software\\Halvoren\\Wireloom";
  struct Saved {
    std::string name;
    DWORD type;
    std::string data;
  };
  // What other programs keep under the key comes back afterwards.
  std::vector<Saved> saved;
  {
    kvttest::ClientRegistry registry;
    registry.Dword(VALUE, 5);
    uint32_t value = 0;
    ASSERT_TRUE(ReadRegistryDWORD(VALUE, value, 77));
    ASSERT_EQ(value, 5u);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, KEY, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    for (DWORD i = 0;; ++i) {
      char name[256];
      BYTE data[2048];
      DWORD nameLength = sizeof name, dataLength = sizeof data, type = 0;
      if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) break;
      if (std::string(name) != VALUE) saved.push_back({name, type, std::string(reinterpret_cast<char*>(data), dataLength)});
    }
    RegCloseKey(key);
  }
  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, KEY), ERROR_SUCCESS);
  uint32_t value = 0;
  EXPECT_FALSE(ReadRegistryDWORD(VALUE, value, 77));
  EXPECT_EQ(value, 77u);

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  for (const Saved& s : saved)
    RegSetValueExA(key, s.name.c_str(), 0, s.type, reinterpret_cast<const BYTE*>(s.data.data()),
                   static_cast<DWORD>(s.data.size()));
  const DWORD six = 6;
  RegSetValueExA(key, VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&six), sizeof six);
  EXPECT_TRUE(ReadRegistryDWORD(VALUE, value, 77));
  EXPECT_EQ(value, 6u);
  // The same with the key deleted and made again between two reads.
  RegCloseKey(key);
  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, KEY), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  for (const Saved& s : saved)
    RegSetValueExA(key, s.name.c_str(), 0, s.type, reinterpret_cast<const BYTE*>(s.data.data()),
                   static_cast<DWORD>(s.data.size()));
  const DWORD seven = 7;
  RegSetValueExA(key, VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), sizeof seven);
  char text[8];
  EXPECT_FALSE(ReadRegistryString("kvtTestMissing", text, sizeof text));
  EXPECT_TRUE(ReadRegistryDWORD(VALUE, value, 77));
  EXPECT_EQ(value, 7u);
  RegDeleteValueA(key, VALUE);
  RegCloseKey(key);
}
