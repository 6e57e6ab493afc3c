// The gateway's platform-free rules: terminator parsing, registry text, log lines, hex pieces,
// receive outcomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "gateway/GatewayText.h"

using namespace gateway;

namespace {
// Guard bytes behind the record catch a write past its 12 bytes, on every platform.
std::vector<uint8_t> Term(const char* text) {
  uint8_t term[TERM_SIZE + 4];
  std::memset(term, 0xEE, sizeof term);
  ParseTerminator(text, term);
  EXPECT_EQ(std::vector<uint8_t>(term + TERM_SIZE, term + sizeof term), std::vector<uint8_t>(4, 0xEE))
      << "written past the record: \"" << text << '"';
  return std::vector<uint8_t>(term, term + TERM_SIZE);
}
std::vector<uint8_t> Expect(std::vector<uint8_t> head) {
  head.resize(TERM_SIZE, 0);
  return head;
}
}  // namespace

TEST(Terminator, ParsesHexPairsAsTheClientWritesThem) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"", {}},
      {"0D0A", {0x0D, 0x0A}},
      {"fd", {0xFD}},
      {"FD", {0xFD}},
      {"3B", {0x3B}},
      {"d", {0xD0}},       // a single last digit is the high half
      {"7", {0x70}},
      {"0x0D", {0x00, 0x0D}},  // 'x' is no digit: 0
      {"g1", {0x01}},
      {"0D0A0D0A0D0", {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x00}},  // 11 characters: 6 bytes
      {"zz", {0x00}},
      // The digit ranges at their ends, and the characters just outside them.
      {"0919", {0x09, 0x19}},
      {"aAfF", {0xAA, 0xFF}},
      {"/:@G`g", {0x00, 0x00, 0x00}},
      {":/G@g`", {0x00, 0x00, 0x00}},
      // 24 digits fill the twelve bytes; what follows is dropped.
      {"0102030405060708090A0B0C", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"0102030405060708090A0B0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}},
      {"0102030405060708090A0B0C0D", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"0102030405060708090A0B0C0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) EXPECT_EQ(Term(c.text), Expect(c.bytes)) << '"' << c.text << '"';
}

TEST(RegistryText, FitsOnlyWithRoomForTheTerminator) {
  const std::string ninetyNine(99, 'a');
  const std::string hundred(100, 'a');
  std::string terminated = ninetyNine + '\0';
  EXPECT_TRUE(RegistryTextFits(terminated.data(), terminated.size(), 100));
  EXPECT_TRUE(RegistryTextFits(ninetyNine.data(), ninetyNine.size(), 100));  // stored without its zero
  EXPECT_FALSE(RegistryTextFits(hundred.data(), hundred.size(), 100));       // no room for the zero
  std::string early = "ab";
  early += '\0';
  early += std::string(97, 'x');  // data after the text's end does not count
  EXPECT_TRUE(RegistryTextFits(early.data(), early.size(), 100));
  EXPECT_TRUE(RegistryTextFits("", 0, 12));
  EXPECT_FALSE(RegistryTextFits("0D0A0D0A0D0A", 12, 12));
  EXPECT_TRUE(RegistryTextFits("0D0A0D0A0D0", 12, 12));
}

TEST(LogLine, SecondsFieldTextAndLineEnd) {
  char out[1024];
  EXPECT_EQ(FormatLogLine(out, sizeof out, 5, "hello"), 19u);
  EXPECT_STREQ(out, "         5: hello\r\n");
  FormatLogLine(out, sizeof out, -3, "x");
  EXPECT_STREQ(out, "        -3: x\r\n");
  FormatLogLine(out, sizeof out, INT32_MIN, "");
  EXPECT_STREQ(out, "-2147483648: \r\n");
}

TEST(LogLine, LongTextIsCutSoTheLineFits1023Bytes) {
  char out[1024];
  const std::string text(3000, 'q');
  const size_t length = FormatLogLine(out, sizeof out, 7, text.c_str());
  EXPECT_EQ(length, 1023u);
  EXPECT_EQ(std::strlen(out), 1023u);
  EXPECT_EQ(std::string(out, 12), "         7: ");
  EXPECT_EQ(std::string(out + 1021), "\r\n");
  EXPECT_EQ(std::string(out + 12, 1009), std::string(1009, 'q'));
}

// The head "         7: " is 12 characters: with the line end and the terminator a line needs 15.
TEST(LogLine, LinesAtTheEdgeOfTheBuffer) {
  struct Case {
    size_t size;
    const char* text;
    const char* line;
  } cases[] = {
      {14, "abc", ""},  // no room for the head and the line end
      {15, "abc", "         7: \r\n"},
      {16, "abc", "         7: a\r\n"},
      {17, "abc", "         7: ab\r\n"},
      {18, "abc", "         7: abc\r\n"},
      {19, "abc", "         7: abc\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size + 4, 'Z');
    const size_t length = FormatLogLine(out.data(), c.size, 7, c.text);
    EXPECT_EQ(length, std::strlen(c.line)) << c.size;
    EXPECT_STREQ(out.data(), c.line) << c.size;
    EXPECT_EQ(std::string(out.data() + c.size, 4), "ZZZZ") << "written past the buffer: " << c.size;
  }
  // A text that fills the 1023 bytes exactly is whole; one character more is cut.
  char out[1024];
  EXPECT_EQ(FormatLogLine(out, sizeof out, 7, std::string(1009, 'q').c_str()), 1023u);
  EXPECT_EQ(std::string(out + 12, 1009), std::string(1009, 'q'));
  EXPECT_EQ(FormatLogLine(out, sizeof out, 7, std::string(1010, 'r').c_str()), 1023u);
  EXPECT_EQ(std::string(out + 12), std::string(1009, 'r') + "\r\n");
}

// A piece needs its three characters and the terminator; a text its characters and the terminator.
TEST(HexPieces, PiecesAndTextsAtTheEdgeOfTheBuffer) {
  const uint8_t data[] = {0xA5, 0x5A};
  struct Case {
    size_t used;
    const char* result;
  } cases[] = {
      {11, "xxxxxxxxxxxA5 "},   // 14 characters: the second piece does not fit
      {12, "xxxxxxxxxxxxA5 "},  // 15 characters and the terminator: full
      {13, "xxxxxxxxxxxxx"},    // the piece would leave no room for the terminator
  };
  for (const Case& c : cases) {
    char out[20];
    std::memset(out, 'Z', sizeof out);
    std::memset(out, 'x', c.used);
    out[c.used] = 0;
    EXPECT_EQ(AppendHexPieces(out, 16, c.used, data, sizeof data), std::strlen(c.result)) << c.used;
    EXPECT_STREQ(out, c.result) << c.used;
    EXPECT_EQ(std::string(out + 16, 4), "ZZZZ") << c.used;
    wchar_t wide[16];
    for (size_t i = 0; i < c.used; ++i) wide[i] = L'x';
    wide[c.used] = 0;
    AppendHexPieces(wide, 16, c.used, data, sizeof data);
    EXPECT_EQ(std::wstring(wide), std::wstring(c.result, c.result + std::strlen(c.result))) << c.used;
  }
  for (const char* text : {"1234567", "12345678"}) {
    char out[8] = "";
    bool fits = false;
    const size_t used = AppendWhole(out, sizeof out, 0, text, fits);
    EXPECT_EQ(fits, std::strlen(text) < sizeof out) << text;
    EXPECT_EQ(used, fits ? std::strlen(text) : 0u) << text;
    EXPECT_STREQ(out, fits ? text : "") << text;
  }
  for (const wchar_t* text : {L"abc", L"abcd"}) {
    wchar_t out[8] = L"xxx";
    bool fits = false;
    AppendWhole(out, 7, 3, text, fits);
    EXPECT_EQ(fits, std::wcslen(text) == 3) << std::wcslen(text);
  }
}

TEST(HexPieces, AppendOnlyWholePieces) {
  char out[16];
  bool fits = false;
  size_t used = AppendWhole(out, sizeof out, 0, "L: ", fits);
  ASSERT_TRUE(fits);
  const uint8_t data[] = {0x08, 0x00, 0xAB, 0xFF, 0x10};
  used = AppendHexPieces(out, sizeof out, used, data, sizeof data);
  // 3 + 4 * 3 = 15 characters and the terminator; the fifth byte does not fit whole.
  EXPECT_EQ(used, 15u);
  EXPECT_STREQ(out, "L: 08 00 AB FF ");
  wchar_t wide[8];
  used = AppendWhole(wide, 8, 0, L"ab", fits);
  used = AppendHexPieces(wide, 8, used, data, 3);
  EXPECT_EQ(std::wstring(wide), L"ab08 ");
  used = AppendWhole(wide, 8, used, L"toolong", fits);
  EXPECT_FALSE(fits);
  EXPECT_EQ(std::wstring(wide), L"ab08 ");
}

TEST(Receive, OutcomesOfOneNonBlockingReceive) {
  struct Case {
    int result, error;
    Received expected;
  } cases[] = {
      {1, 0, Received::Data},
      {1400, 0, Received::Data},
      {1401, 0, Received::Oversize},  // the extra byte of the buffer was filled
      {0, 0, Received::Empty},
      {-1, ERROR_WOULD_BLOCK, Received::Nothing},
      {-1, ERROR_CONN_RESET, Received::Nothing},  // an ICMP report, not a datagram
      {-1, ERROR_NET_RESET, Received::Nothing},
      {-1, 10065, Received::Nothing},  // host unreachable: about a send, not this socket
      {-1, 10055, Received::Nothing},  // no buffer space for now
      {-1, ERROR_MESSAGE_SIZE, Received::Oversize},
      {-1, 10009, Received::Failed},
      {-1, 10038, Received::Failed},
      {-1, 10050, Received::Failed},
      {-1, 10058, Received::Failed},
      {-1, 10093, Received::Failed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyReceive(c.result, c.error, 1400), c.expected) << c.result << " " << c.error;
}

TEST(SendErrors, OnlyErrorsOfTheSocketItselfCountAsFailure) {
  for (int error : {10009, 10038, 10050, 10058, 10093}) EXPECT_TRUE(IsSocketFailure(error)) << error;
  for (int error : {10022, 10035, 10101, 10049, 10051, 10065, 10040, 10054, 10055, 10013})
    EXPECT_FALSE(IsSocketFailure(error)) << error;
}

TEST(Senders, LoopbackRangeIsLocal) {
  auto address = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t v;
    uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&v, bytes, 4);
    return v;
  };
  EXPECT_TRUE(IsLoopbackAddress(address(127, 0, 0, 1)));
  EXPECT_TRUE(IsLoopbackAddress(address(127, 255, 3, 9)));
  EXPECT_FALSE(IsLoopbackAddress(address(198, 51, 100, 2)));
  EXPECT_FALSE(IsLoopbackAddress(address(0, 0, 0, 0)));
  EXPECT_FALSE(IsLoopbackAddress(address(126, 255, 255, 255)));
  EXPECT_FALSE(IsLoopbackAddress(address(128, 0, 0, 1)));
  EXPECT_FALSE(IsLoopbackAddress(address(1, 0, 0, 127)));  // the first byte on the wire decides
}
