/*
 * Checks the text formatters behind the debug lines. FormatDebugLine puts a "[COM-n] " label in
 * front of the text and cuts the result to 1399 characters. FormatHexDump writes a prefix, one "XX
 * " group per byte and a "[count]" tail, and when it runs out of room it cuts whole groups and
 * marks the cut with "... ". FormatWaitMask writes the names of the set event bits after a prefix.
 * Outputs are compared exactly, so spacing and trailing spaces matter.
 */
#include "DebugText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DebugText, LineCarriesTheLabelAndIsCutAt1399Bytes)
{
    char line[DEBUG_LINE_SIZE];
    // Port -1 gives the 9-character label "[COM--1] ", and with the 5 characters of "hello" the
    // returned length is 14.
    EXPECT_EQ(FormatDebugLine(-1, "hello", line), 14u);
    EXPECT_STREQ(line, "[COM--1] hello");

    const std::string label = "[COM-12] ";
    // With the 9-character label these lengths make lines of 1390, 1399, 1400 and 3009 characters;
    // the first two fit and the last two are cut to 1399.
    for (size_t textLength : {1390 - label.size(), 1399 - label.size(), 1400 - label.size(), size_t{3000}}) {
        std::string text(textLength, 'x');
        size_t n = FormatDebugLine(12, text.c_str(), line);
        size_t expected = std::min<size_t>(label.size() + textLength, 1399);
        EXPECT_EQ(n, expected) << textLength;
        EXPECT_EQ(std::string(line), (label + text).substr(0, expected)) << textLength;
    }
}

TEST(DebugText, HexDump)
{
    char out[DEBUG_TEXT_SIZE];
    const uint8_t bytes[] = {0x00, 0x41, 0x0D};
    FormatHexDump("TO GATEWAY", bytes, 3, out, sizeof(out));
    EXPECT_STREQ(out, "TO GATEWAY 00 41 0D [3]");
    FormatHexDump("TO GATEWAY", bytes, 0, out, sizeof(out));
    EXPECT_STREQ(out, "TO GATEWAY [0]");
}

TEST(DebugText, LongHexDumpIsCutCleanlyAndKeepsTheCount)
{
    std::vector<uint8_t> data(1400);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    char out[DEBUG_TEXT_SIZE];
    FormatHexDump("FROM GATEWAY", data.data(), data.size(), out, sizeof(out));
    std::string text(out);
    ASSERT_LT(text.size(), sizeof(out));
    EXPECT_EQ(text.rfind("FROM GATEWAY 00 01 02 ", 0), 0u);
    // The count in the tail is the full 1400, even though the groups were cut.
    EXPECT_EQ(text.substr(text.size() - 10), "... [1400]");
    // Whole pieces only: the body is a run of "XX " groups in order.
    std::string body = text.substr(13, text.size() - 13 - 10);
    ASSERT_EQ(body.size() % 3, 0u);
    for (size_t i = 0; i < body.size() / 3; ++i) {
        char expected[4];
        // Byte i of the data is i modulo 256, so group i must show that value as two hex digits.
        std::snprintf(expected, sizeof(expected), "%02X ", static_cast<unsigned>(i & 0xFF));
        ASSERT_EQ(body.substr(i * 3, 3), expected) << i;
    }
}

// A dump that fits whole, up to its last free byte, is shown whole and without "... ".
TEST(DebugText, HexDumpThatJustFitsIsWhole)
{
    struct Case { const char* prefix; std::vector<uint8_t> data; size_t capacity; };
    // 680 bytes give 2 for "p " + 680 × 3 + 5 for "[680]" = 2047 characters, and 679 bytes give 2
    // + 2037 + 5 = 2044.
    const Case cases[] = {
        {"p", std::vector<uint8_t>(680, 0x41), DEBUG_TEXT_SIZE},   // 2047 characters
        {"p", std::vector<uint8_t>(679, 0x41), DEBUG_TEXT_SIZE},   // 2044 characters
        {"\xC2\x9C", {0x6C, 0x00, 0xDD, 0xFF}, 21},                   // 18 characters
    };
    for (const Case& c : cases) {
        std::string expected = std::string(c.prefix) + " ";
        for (uint8_t byte : c.data) {
            char piece[4];
            std::snprintf(piece, sizeof(piece), "%02X ", byte);
            expected += piece;
        }
        expected += "[" + std::to_string(c.data.size()) + "]";
        ASSERT_LT(expected.size(), c.capacity);
        std::vector<char> out(c.capacity);
        FormatHexDump(c.prefix, c.data.data(), c.data.size(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), expected) << c.data.size();
    }
}

TEST(DebugText, WaitMaskNames)
{
    struct Case { const char* prefix; uint32_t mask; const char* text; };
    const Case cases[] = {
        {"completeWaitOnMask", 0, "completeWaitOnMask<none>"},
        {"mask", 0x2000, "mask: "},
        {"mask", 0xFFFFE000, "mask: "},
        {"mask", 0x1FFF, "mask: RXCHAR RXFLAG TXEMPTY CTS DSR RLSD BREAK ERR RING PERR RX80FULL EVENT1 EVENT2 "},
        {"DEFAULT set_wait_mask: ", 0x5, "DEFAULT set_wait_mask: : RXCHAR TXEMPTY "},
        {"", 0x1002, ": RXFLAG EVENT2 "},
    };
    for (const auto& c : cases) {
        char out[DEBUG_WAIT_MASK_SIZE];
        FormatWaitMask(c.prefix, c.mask, out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.prefix << " " << c.mask;
    }
}
