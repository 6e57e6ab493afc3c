// Records that travel between the driver, the gateway and the box, and the local port numbers.
// Platform-free: the wire forms are little-endian whatever the host is.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t UDP_PORT_DEBUG = 11178;
constexpr uint16_t UDP_PORT_CW = 11179;
constexpr uint16_t UDP_PORT_CW_ACK = 11180;
constexpr uint16_t UDP_PORT_SETTINGS = 11181;
constexpr uint16_t UDP_PORT_COM_BASE = 11182;
constexpr uint16_t TCP_PORT_LOG = 11200;

constexpr size_t MAX_UDP_MESSAGE_SIZE = 1400;

enum UdpMsgKind : uint8_t {
    UDP_MSG_RADIO = 0,
    UDP_MSG_IN_OUTPUT = 1,
    UDP_MSG_CONNECTION = 2,
    UDP_MSG_COM1 = 3,
    UDP_MSG_COM1_CTS_RTS = 4,
    UDP_MSG_KEYER = 5,
    UDP_MSG_COM2 = 6,
    UDP_MSG_ICOM_MIC = 7,
    UDP_MSG_CW = 8,
};

// One datagram of serial data: the kind byte, then the data; the datagram's length gives the data length.
struct UdpMessage {
    uint8_t Kind;
    uint8_t Data[MAX_UDP_MESSAGE_SIZE - 1];
};
static_assert(sizeof(UdpMessage) == MAX_UDP_MESSAGE_SIZE);

// The data port of the port with this COM number; the sum wraps in 16 bits.
uint16_t ComDataPort(uint32_t comNumber);

constexpr size_t SETTINGS_REQUEST_SIZE = 4;
void PackSettingsRequest(uint32_t comNumber, uint8_t out[SETTINGS_REQUEST_SIZE]);
// Accepts only a datagram of exactly SETTINGS_REQUEST_SIZE bytes.
bool UnpackSettingsRequest(const void* data, size_t length, uint32_t& comNumber);

constexpr size_t GATEWAY_SETTINGS_SIZE = 32;
constexpr size_t GATEWAY_SETTINGS_TERM_SIZE = 12;

// One gateway port's settings, fields in host order; the wire form is GATEWAY_SETTINGS_SIZE bytes.
struct GatewaySettings {
    int32_t Debug = 0;
    int32_t Port = 0;
    int32_t Mode = 0;
    int32_t Timeout = 0;
    uint8_t Term[GATEWAY_SETTINGS_TERM_SIZE] = {};
    int32_t ControlID = 0;
};

void PackGatewaySettings(const GatewaySettings& settings, uint8_t out[GATEWAY_SETTINGS_SIZE]);
// Accepts only a datagram of exactly GATEWAY_SETTINGS_SIZE bytes.
bool UnpackGatewaySettings(const void* data, size_t length, GatewaySettings& settings);
