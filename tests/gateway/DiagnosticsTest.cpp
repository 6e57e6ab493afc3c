// Debug lines as the sink on 11178 receives them, and the TCP log stream as a client reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GatewayTestSupport.h"
#include "InProcessSupport.h"
#include "NetTestSupport.h"
#include "LinkRecords.h"
#include "gateway/Diagnostics.h"
#include "gateway/LogServer.h"

using namespace gateway;

namespace {

class DebugLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink.Bound());
    debugGate = true;
  }
  WinsockScope winsock;
  UdpListener sink{UDP_PORT_DEBUG};
};

// A seconds field: ten characters, blanks then at least one digit, then ": ". A loaded machine may
// take many seconds, so the number of digits is not fixed.
bool SecondsField(const std::string& line) {
  if (line.size() < 12 || line.compare(10, 2, ": ") != 0) return false;
  const size_t digits = line.find_first_not_of(' ');
  if (digits == 0 || digits >= 10) return false;
  for (size_t i = digits; i < 10; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  return true;
}

// The lines with their seconds field checked and replaced by "S", so "         0: text\r\n" reads
// "S: text\r\n".
std::string Seconds(const std::string& lines) {
  std::string out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find("\r\n", at);
    end = end == std::string::npos ? lines.size() : end + 2;
    const std::string line = lines.substr(at, end - at);
    out += SecondsField(line) ? "S" + line.substr(10) : "?" + line;
    at = end;
  }
  return out;
}

class LogStreamTest : public LogServerTest {
 protected:
  // Lines reach only a client the accept thread has taken: sends probe lines until one arrives,
  // then a numbered marker, and takes everything up to it, so the next read starts clean.
  void WaitUntilServed(LogClient& client) {
    EXPECT_TRUE(kvttest::WaitUntil(
        [&] {
          log->Send("probe");
          return !client.Read(1).empty();
        },
        "the log client to be served"));
    const std::string marker = "served " + std::to_string(++markers);
    log->Send(marker.c_str());
    const std::string got = client.ReadUntil(": " + marker + "\r\n");
    EXPECT_NE(got.find(": " + marker + "\r\n"), std::string::npos) << got;
  }
  // What reaches the client up to a closing line sent behind it (the line is not returned).
  std::string ReadToEnd(LogClient& client) {
    log->Send("end");
    const std::string got = client.ReadUntil(": end\r\n");
    const size_t line = got.rfind("\r\n", got.size() - 3);
    EXPECT_NE(got.find(": end\r\n"), std::string::npos) << "the closing line never came: " << got;
    return line == std::string::npos ? std::string() : got.substr(0, line + 2);
  }
  int markers = 0;
};

}  // namespace

TEST_F(DebugLineTest, PrefixAndFormattedText) {
  GatewayDebugPrintf(L"KVTBOX send: Socket error %ld", 10054L);
  GatewayDebugPrintf(L"COMSTATE %d=%ld", 2, 1L);
  EXPECT_EQ(DebugLinesSoFar(sink),
            (std::vector<std::string>{"[GATEWAY] KVTBOX send: Socket error 10054", "[GATEWAY] COMSTATE 2=1"}));
}

TEST_F(DebugLineTest, NothingWhileTheSwitchIsOff) {
  debugGate = false;
  GatewayDebugPrintf(L"hidden");
  GatewayDebugHexDump(L"hidden", "\x01", 1);
  EXPECT_TRUE(DebugLinesSoFar(sink).empty());
}

TEST_F(DebugLineTest, LongTextIsCutAt1400BytesNeverSentEmpty) {
  const std::wstring text(3000, L'w');
  GatewayDebugPrintf(L"%ls", text.c_str());
  const auto lines = DebugLinesSoFar(sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[GATEWAY] " + std::string(1390, 'w'));
}

TEST_F(DebugLineTest, HexDumpLine) {
  GatewayDebugHexDump(L"CW from KVT-Client", "\x08\x01\x02", 3);
  GatewayDebugHexDump(L"empty", "", 0);
  EXPECT_EQ(DebugLinesSoFar(sink),
            (std::vector<std::string>{"[GATEWAY] CW from KVT-Client 08 01 02 ", "[GATEWAY] empty "}));
}

TEST_F(DebugLineTest, LongHexDumpIsCutAt1400Bytes) {
  const std::string data(1400, '\xAB');
  GatewayDebugHexDump(L"DATA", data.data(), data.size());
  const auto lines = DebugLinesSoFar(sink);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 1400u);
  std::string expected = "[GATEWAY] DATA ";
  while (expected.size() < 1400) expected += "AB ";
  EXPECT_EQ(lines[0], expected.substr(0, 1400));
}

TEST_F(LogStreamTest, LinesOfTheOneClient) {
  LogClient client;
  ASSERT_TRUE(client.Connected());
  WaitUntilServed(client);
  log->Printf("KVT listens to port %d", 11300);
  log->HexDump("RX UDP_MSG_CW", "\x08\x00\x01", 3);
  log->Send("REQUEST from COMUDP");
  EXPECT_EQ(Seconds(ReadToEnd(client)),
            "S: KVT listens to port 11300\r\n"
            "S: RX UDP_MSG_CW: 08 00 01 \r\n"
            "S: REQUEST from COMUDP\r\n");
}

// A line's seconds are the whole seconds since the server started, on the gateway's clock (a
// calendar clock set back or forward moves none of them): one millisecond short of a second
// counts as the second before.
class SteppedLogStreamTest : public LogStreamTest {
 protected:
  SteppedClock clock;  // made before SetUp starts the server
};

TEST_F(SteppedLogStreamTest, TheSecondsFieldCountsWholeSecondsOfTheGatewaysClock) {
  LogClient client;
  ASSERT_TRUE(client.Connected());
  WaitUntilServed(client);
  log->Send("at the start");
  clock.Advance(999);
  log->Send("at 999 ms");
  clock.Advance(1);
  log->Send("at 1 s");
  clock.Advance(3998);
  log->Send("at 4998 ms");
  clock.Advance(1);
  log->Send("at 4999 ms");
  clock.Advance(1);
  log->Send("at 5 s");
  clock.Advance(12345678000 - 5000);
  log->Send("at 12345678 s");
  EXPECT_EQ(ReadToEnd(client),
            "         0: at the start\r\n"
            "         0: at 999 ms\r\n"
            "         1: at 1 s\r\n"
            "         4: at 4998 ms\r\n"
            "         4: at 4999 ms\r\n"
            "         5: at 5 s\r\n"
            "  12345678: at 12345678 s\r\n");
}

TEST_F(LogStreamTest, ALongLineIsCutTo1023Bytes) {
  LogClient client;
  WaitUntilServed(client);
  const std::string text(3000, 't');
  log->Printf("%s", text.c_str());
  const std::string data(600, '\x5A');
  log->HexDump("RX", data.data(), data.size());
  const std::string got = Seconds(ReadToEnd(client));
  const std::string printed = "S: " + std::string(1009, 't') + "\r\n";
  std::string dump = "RX: ";
  while (dump.size() + 3 <= 1023) dump += "5A ";
  const std::string dumped = "S: " + dump.substr(0, 1023 - 12 - 2) + "\r\n";
  EXPECT_EQ(got, printed + dumped);  // each line 1023 bytes with its 12-byte field
}

TEST_F(LogStreamTest, NothingWhenNotEnabled) {
  log->enabled = false;
  LogClient client;
  ASSERT_TRUE(client.Connected());
  WaitUntilServed(client);  // the client is served: a line would reach it
  log->Printf("hidden %d", 1);
  log->HexDump("hidden", "\x01", 1);
  EXPECT_EQ(ReadToEnd(client), "");
}

TEST_F(LogStreamTest, ASecondClientIsServedAfterTheFirstLeaves) {
  LogClient first;
  WaitUntilServed(first);
  LogClient second;  // waits its turn
  log->Send("to the first");
  EXPECT_EQ(Seconds(ReadToEnd(first)), "S: to the first\r\n");
  first.Close();
  // The first failing send drops the gone client; the next one is then taken. Its stream begins
  // with a line sent after the first left.
  std::string got;
  EXPECT_TRUE(kvttest::WaitUntil(
      [&] {
        log->Send("later");
        got += second.Read(1);
        return !got.empty();
      },
      "the second client to be served"));
  EXPECT_EQ(Seconds(got).substr(0, 10), "S: later\r\n");
}

// A client from another host is closed at once, whether or not a local client is served, and
// takes no slot: a local client that comes later is served, one served before stays served.
TEST_F(LogStreamTest, AClientFromAnotherHostIsClosedAtOnce) {
  SecondHost remote;
  ASSERT_TRUE(remote.Up()) << "cannot make the second network namespace";
  ASSERT_EQ(remote.TcpReachesUs(), "open 0") << "the second host must reach a listener that keeps it";
  for (bool localServed : {false, true}) {
    SCOPED_TRACE(localServed ? "while a local client is served" : "with no client");
    std::optional<LogClient> local;
    if (localServed) {
      local.emplace();
      ASSERT_TRUE(local->Connected());
      WaitUntilServed(*local);
    }
    // Lines go out while the probe waits: a remote client taken as the one served would get them.
    std::atomic<bool> probed{false};
    std::thread writer([&] {
      while (!probed.load()) {
        log->Send("line");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Kept open instead, the probe would see no end and say "open".
    const std::string probe = remote.TcpProbe(TCP_PORT_LOG);
    probed.store(true);
    writer.join();
    EXPECT_EQ(probe, "closed 0");
    if (!localServed) {
      LogClient later;  // the refused client took no slot
      WaitUntilServed(later);
      continue;
    }
    log->Send("after");
    const std::string after = ReadToEnd(*local);
    EXPECT_EQ(after.substr(after.size() < 9 ? 0 : after.size() - 9), ": after\r\n") << "the local client is still served";
  }
}
