/*
 * Wraps the client's registry key in open-read-close helpers, each opening the key with only the
 * access it needs. Any failure, from a key that will not open to a value too long for the buffer,
 * is reported as a missing value with a default or zero-filled result.
 */
#include "gateway/Registry.h"

#include <windows.h>

#include <cstring>
#include <memory>

#include "gateway/GatewayNames.h"
#include "gateway/GatewayText.h"

namespace gateway {

namespace {
// Null on any failure; callers treat a key that will not open like a missing value.
HKEY OpenKey(REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, REGISTRY_KEY, 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}
}  // namespace

bool ReadRegistryString(const char* name, char* buffer, size_t size) {
  memset(buffer, 0, size);
  HKEY key = OpenKey(KEY_QUERY_VALUE);
  if (!key) return false;
  // A separate buffer of the same size: a value longer than size fails with ERROR_MORE_DATA, and
  // only data with room for the terminator reaches buffer.
  auto data = std::make_unique<BYTE[]>(size);
  DWORD length = static_cast<DWORD>(size);
  const LONG status = RegQueryValueExA(key, name, nullptr, nullptr, data.get(), &length);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || !RegistryTextFits(data.get(), length, size)) return false;
  memcpy(buffer, data.get(), length);
  buffer[size - 1] = 0;
  return true;
}

bool ReadRegistryDWORD(const char* name, uint32_t& out, uint32_t defaultValue) {
  HKEY key = OpenKey(KEY_QUERY_VALUE);
  if (!key) {
    out = defaultValue;
    return false;
  }
  // Zeroed first, so shorter data fills only the low bytes: a 2-byte value 0x1234 reads as
  // 0x00001234.
  DWORD value = 0;
  DWORD length = sizeof value;
  const LONG status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &length);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    out = defaultValue;
    return false;
  }
  out = value;
  return true;
}

uint32_t RegistryDWORD(const char* name) {
  uint32_t value = 0;
  ReadRegistryDWORD(name, value, 0);
  return value;
}

void ResetNewSettings() {
  HKEY key = OpenKey(KEY_SET_VALUE);
  if (!key) return;
  const DWORD zero = 0;
  RegSetValueExA(key, REG_NEW_SETTINGS, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  RegCloseKey(key);
}

}  // namespace gateway
