// The client program's registry key, as the Wine-side tests write it: each value written (or
// deleted) is removed again when the object goes, so a test leaves the key as it found it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvttest {

class ClientRegistry {
 public:
  ClientRegistry() {
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Halvoren\\Wireloom", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
  ~ClientRegistry() {
    for (const std::string& name : written_) RegDeleteValueA(key_, name.c_str());
    if (key_) RegCloseKey(key_);
  }
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  bool Opened() const { return key_ != nullptr; }
  // True when the value was written.
  bool Raw(const std::string& name, DWORD type, const void* data, size_t length) {
    written_.push_back(name);
    return RegSetValueExA(key_, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                          static_cast<DWORD>(length)) == ERROR_SUCCESS;
  }
  bool Dword(const std::string& name, uint32_t value) { return Raw(name, REG_DWORD, &value, 4); }
  // REG_SZ with its terminator.
  bool Text(const std::string& name, const std::string& text) {
    return Raw(name, REG_SZ, text.c_str(), text.size() + 1);
  }
  void Delete(const std::string& name) {
    RegDeleteValueA(key_, name.c_str());
    written_.push_back(name);
  }
  std::optional<uint32_t> ReadDword(const std::string& name) const {
    DWORD value = 0;
    DWORD length = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &length) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }

 private:
  HKEY key_ = nullptr;
  std::vector<std::string> written_;
};

}  // namespace kvttest
