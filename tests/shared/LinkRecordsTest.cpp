/*
 * Checks the shared link helpers against exact bytes: the COM-to-data-port mapping, the four-byte
 * settings request and the 32-byte GatewaySettings record, and that refused input leaves the
 * output untouched.
 */
#include "LinkRecords.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

TEST(LinkRecords, ComDataPortWrapsIn16Bits)
{
    struct Case { uint32_t com; uint16_t port; };
    // The data port is 11182 plus the COM number, cut to 16 bits: 54354 + 11182 = 65536 wraps to
    // 0, and 65000 + 11182 = 76182, less 65536, gives 10646.
    const Case cases[] = {{0, 11182}, {1, 11183}, {7, 11189}, {54353, 65535}, {54354, 0}, {65000, 10646}};
    for (const auto& c : cases)
        EXPECT_EQ(ComDataPort(c.com), c.port) << "COM " << c.com;
}

TEST(LinkRecords, SettingsRequestIsLittleEndianAndExactlyFourBytes)
{
    uint8_t wire[SETTINGS_REQUEST_SIZE];
    PackSettingsRequest(7, wire);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 4), (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00}));
    PackSettingsRequest(0x1234, wire);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 4), (std::vector<uint8_t>{0x34, 0x12, 0x00, 0x00}));

    // 99 is a marker: lengths 3 and 5 and the null buffer are refused and must leave it unchanged.
    uint32_t com = 99;
    const uint8_t five[5] = {3, 0, 0, 0, 0};
    EXPECT_FALSE(UnpackSettingsRequest(five, 3, com));
    EXPECT_FALSE(UnpackSettingsRequest(five, 5, com));
    EXPECT_FALSE(UnpackSettingsRequest(nullptr, 4, com));
    EXPECT_EQ(com, 99u);
    ASSERT_TRUE(UnpackSettingsRequest(five, 4, com));
    EXPECT_EQ(com, 3u);
}

TEST(LinkRecords, GatewaySettingsWireFormByteForByte)
{
    GatewaySettings s;
    s.Debug = 1;
    s.Port = 0x0102;
    s.Mode = -1;
    s.Timeout = 40;
    // The final 0x7F shows that all 12 bytes travel, with no terminator forced in.
    const uint8_t term[12] = {0x0D, 0x0A, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F};
    std::memcpy(s.Term, term, sizeof(term));
    s.ControlID = 4;

    uint8_t wire[GATEWAY_SETTINGS_SIZE];
    PackGatewaySettings(s, wire);
    // Debug, Port, Mode and Timeout take four little-endian bytes each, then the 12 Term bytes,
    // then ControlID; Mode -1 becomes FF FF FF FF.
    const std::array<uint8_t, 32> expected = {
        1, 0, 0, 0,  0x02, 0x01, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF,  40, 0, 0, 0,
        0x0D, 0x0A, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F,  4, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 32), std::vector<uint8_t>(expected.begin(), expected.end()));

    GatewaySettings back;
    ASSERT_TRUE(UnpackGatewaySettings(wire, sizeof(wire), back));
    EXPECT_EQ(back.Debug, 1);
    EXPECT_EQ(back.Port, 0x0102);
    EXPECT_EQ(back.Mode, -1);
    EXPECT_EQ(back.Timeout, 40);
    EXPECT_EQ(0, std::memcmp(back.Term, term, sizeof(term)));
    EXPECT_EQ(back.ControlID, 4);
}

TEST(LinkRecords, GatewaySettingsOnlyExactly32Bytes)
{
    // Byte 4 is Port's low byte, so only an accepted unpack can give Port 9.
    uint8_t wire[33] = {};
    wire[4] = 9;
    GatewaySettings s;
    s.Port = 5;
    for (size_t length : {size_t{0}, size_t{31}, size_t{33}}) {
        EXPECT_FALSE(UnpackGatewaySettings(wire, length, s)) << length;
        EXPECT_EQ(s.Port, 5) << "a refused record must leave the settings alone";
    }
    EXPECT_TRUE(UnpackGatewaySettings(wire, 32, s));
    EXPECT_EQ(s.Port, 9);
}
