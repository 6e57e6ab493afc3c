// Reads of the client's registry key "Software\Halvoren\Wireloom" (HKEY_CURRENT_USER). Each read
// opens the key, reads one value and closes it again; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gateway {

// A text value of any type into a zero-filled buffer; a value that leaves no room for the
// terminator counts as missing (empty text, false).
bool ReadRegistryString(const char* name, char* buffer, size_t size);
// At most 4 bytes into a zeroed 32-bit value, whatever the value's type; longer data counts as
// missing. On false, `out` holds the default.
bool ReadRegistryDWORD(const char* name, uint32_t& out, uint32_t defaultValue);
// The same, 0 when missing.
uint32_t RegistryDWORD(const char* name);
// "newsettings" = 0 as REG_DWORD.
void ResetNewSettings();

}  // namespace gateway
