/*
 * Tests that the log and status callbacks get what RtpLog and ReportStatus produce. Each line must
 * arrive with "[RTP] " in front and its wide-text and number arguments filled in, and be cut at
 * 2041 characters. A zero first argument to StoreClientCallbacks must silence the log while
 * statuses still pass, and null callbacks must report nothing. The callbacks record into
 * file-level vectors that SetUp empties.
 */
#include "ClientCallbacks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VoiceConstants.h"

using namespace kvt::voice;

namespace {

// Plain function callbacks cannot capture, so what they record lives at file scope and is shared
// by every test here.
std::vector<std::wstring> lines;
std::vector<std::pair<int32_t, int32_t>> statuses;

void KeepLine(const wchar_t* text) { lines.emplace_back(text); }
void KeepStatus(int32_t code, int32_t value) { statuses.emplace_back(code, value); }

class ClientCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    statuses.clear();
  }
  // Stores logging off and no callbacks, so nothing after this test reaches the vectors above.
  void TearDown() override { StoreClientCallbacks(0, nullptr, nullptr); }
};

}  // namespace

TEST_F(ClientCallbacksTest, LinesCarryThePrefixAndWideTexts) {
  StoreClientCallbacks(1, KeepStatus, KeepLine);
  RtpLog(L"WaveIn::StartCapture %s", L"True");
  RtpLog(L"waveInAddBuffer failed %d %u", -3, 4000000000u);
  RtpLog(L"WaweIn::notify failed to add buffer %u (hWave=%ld)", 5u, -7L);
  RtpLog(L"Mic=%s, Speaker=%s", L"USB Mic \u00e9", L"");
  EXPECT_EQ(lines, (std::vector<std::wstring>{
                       L"[RTP] WaveIn::StartCapture True",
                       L"[RTP] waveInAddBuffer failed -3 4000000000",
                       L"[RTP] WaweIn::notify failed to add buffer 5 (hWave=-7)",
                       L"[RTP] Mic=USB Mic \u00e9, Speaker=",
                   }));
}

TEST_F(ClientCallbacksTest, LongTextIsCutAt2041Characters) {
  StoreClientCallbacks(1, nullptr, KeepLine);
  // 2040 and 2041 characters must arrive whole; 2042 and 5000 must lose everything after the
  // 2041st.
  for (size_t length : {2040u, 2041u, 2042u, 5000u}) {
    const std::wstring text(length, L'x');
    RtpLog(L"%s", text.c_str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), L"[RTP] " + text.substr(0, 2041)) << length;
  }
  // The cut applies to the formatted text: 2040 'y' followed by "12345" is 2045 characters, so
  // only the "1" of the number is expected to survive.
  RtpLog(L"%s%d", std::wstring(2040, L'y').c_str(), 12345);
  EXPECT_EQ(lines.back(), L"[RTP] " + std::wstring(2040, L'y') + L"1");
}

TEST_F(ClientCallbacksTest, LogEnableZeroSilencesTheLogButNotTheStatus) {
  StoreClientCallbacks(0, KeepStatus, KeepLine);
  RtpLog(L"nobody hears %d", 1);
  ReportStatus(RTP_STATUS_OUTPUT_LEVEL, 3);
  EXPECT_TRUE(lines.empty());
  // The status arrives unchanged as its code's value 7 with value 3, although the line was
  // dropped.
  EXPECT_EQ(statuses, (std::vector<std::pair<int32_t, int32_t>>{{7, 3}}));
}

TEST_F(ClientCallbacksTest, NullCallbacksReportNothing) {
  StoreClientCallbacks(1, nullptr, nullptr);
  RtpLog(L"line %s", L"x");
  ReportStatus(RTP_STATUS_OPENED, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(statuses.empty());
  // A later store replaces both.
  StoreClientCallbacks(1, KeepStatus, KeepLine);
  ReportStatus(RTP_STATUS_NOT_OPEN, 0);
  RtpLog(L"back");
  // Only the status sent after the second store is kept; the one sent while both callbacks were
  // null is not.
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"[RTP] back"}));
}
