// What the voice tests share: the client's callbacks recorded, and test signals.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ClientCallbacks.h"

namespace kvt::voice::test {

// Stores recording callbacks for the test and forgets earlier records.
void RecordClientCallbacks();
std::vector<std::wstring>& Lines();
std::vector<std::pair<int32_t, int32_t>>& Statuses();
bool HasLine(const std::wstring& line);

// `bytes` bytes of 16-bit samples counting up from `first`, none of them zero.
std::vector<uint8_t> Ramp(size_t bytes, int16_t first);

}  // namespace kvt::voice::test
