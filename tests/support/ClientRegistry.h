// The client program's registry key, as the Wine-side tests write it: each value written (or
// deleted) is removed again when the object goes, so a test leaves the key as it found it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvttest {

class ClientRegistry {
 public:
  ClientRegistry() {
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Halvoren\\Wireloom", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
  ~ClientRegistry() {
    for (const std::wstring& name : written_) RegDeleteValueW(key_, name.c_str());
    if (key_) RegCloseKey(key_);
  }
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  bool Opened() const { return key_ != nullptr; }
  // True when the value was written.
  bool Raw(const std::wstring& name, DWORD type, const void* data, size_t length) {
    written_.push_back(name);
    return RegSetValueExW(key_, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                          static_cast<DWORD>(length)) == ERROR_SUCCESS;
  }
  bool Dword(const std::wstring& name, uint32_t value) { return Raw(name, REG_DWORD, &value, 4); }
  void Delete(const std::wstring& name) {
    RegDeleteValueW(key_, name.c_str());
    written_.push_back(name);
  }

 private:
  HKEY key_ = nullptr;
  std::vector<std::wstring> written_;
};

}  // namespace kvttest
