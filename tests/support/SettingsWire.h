// The settings exchange's wire bytes as the tests build them: a request and the 32-byte answer.
#pragma once

#include <cstdint>
#include <string>

#include "LinkRecords.h"

inline std::string PackedSettings(const GatewaySettings& settings) {
  uint8_t wire[GATEWAY_SETTINGS_SIZE];
  PackGatewaySettings(settings, wire);
  return std::string(reinterpret_cast<const char*>(wire), sizeof wire);
}

inline std::string PackedSettingsRequest(uint32_t comNumber) {
  uint8_t request[SETTINGS_REQUEST_SIZE];
  PackSettingsRequest(comNumber, request);
  return std::string(reinterpret_cast<const char*>(request), sizeof request);
}
