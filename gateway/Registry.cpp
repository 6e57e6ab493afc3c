#include "gateway/Registry.h"

#include <windows.h>

#include <cstring>
#include <memory>

#include "gateway/GatewayNames.h"
#include "gateway/GatewayText.h"

namespace gateway {

namespace {
HKEY OpenKey(REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, REGISTRY_KEY, 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// The key for queries stays open between reads: under Wine an open and a close cost two trips to
// the wineserver each, twice what the query itself costs, on every one of the loop's reads. A key
// the client deleted (and perhaps made again) answers ERROR_KEY_DELETED; it is then opened afresh,
// so every read still sees the key as it stands at that moment.
HKEY queryKey = nullptr;

LONG QueryValue(const char* name, BYTE* data, DWORD& length) {
  const DWORD room = length;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!queryKey) queryKey = OpenKey(KEY_QUERY_VALUE);
    if (!queryKey) return ERROR_FILE_NOT_FOUND;
    length = room;
    const LONG status = RegQueryValueExA(queryKey, name, nullptr, nullptr, data, &length);
    if (status != ERROR_KEY_DELETED) return status;
    RegCloseKey(queryKey);
    queryKey = nullptr;
  }
  return ERROR_KEY_DELETED;
}
}  // namespace

bool ReadRegistryString(const char* name, char* buffer, size_t size) {
  memset(buffer, 0, size);
  auto data = std::make_unique<BYTE[]>(size);
  DWORD length = static_cast<DWORD>(size);
  const LONG status = QueryValue(name, data.get(), length);
  if (status != ERROR_SUCCESS || !RegistryTextFits(data.get(), length, size)) return false;
  memcpy(buffer, data.get(), length);
  buffer[size - 1] = 0;
  return true;
}

bool ReadRegistryDWORD(const char* name, uint32_t& out, uint32_t defaultValue) {
  DWORD value = 0;
  DWORD length = sizeof value;
  const LONG status = QueryValue(name, reinterpret_cast<BYTE*>(&value), length);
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
