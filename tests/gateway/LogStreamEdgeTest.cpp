// The log stream under a client that stops reading: a line is never cut (the rest of a partly
// sent line goes before the next one), and a client that takes nothing for CLIENT_STALL_MS is
// closed so the next waiting client is served. The stall bound runs on the time SendAt is given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayTestSupport.h"
#include "InProcessSupport.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "Wait.h"
#include "gateway/LogServer.h"

using namespace gateway;

namespace {

// Enough lines to fill any socket buffers between the server and a client that does not read.
constexpr int FILL_LINES = 30000;
constexpr uint64_t T0 = 5000000;

std::string Numbered(int i) {
  char head[32];
  snprintf(head, sizeof head, "line %06d ", i);
  return head + std::string(900, 'x');
}

// A local log client with a small receive buffer, read on a thread of its own once started.
class Client {
 public:
  Client() {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int small = 4096;
    setsockopt(s_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(TCP_PORT_LOG);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    closesocket(s_);
    if (reader_.joinable()) reader_.join();
  }
  bool Connected() const { return connected_; }
  // Reads everything until the server closes.
  void StartReading() {
    reader_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        const int got = recv(s_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        std::lock_guard<std::mutex> hold(lock_);
        text_.append(buffer, static_cast<size_t>(got));
      }
      ended_ = true;
    });
  }
  // Reads what arrived within ms, without a reader thread.
  std::string ReadFor(int ms) {
    fd_set read;
    FD_ZERO(&read);
    FD_SET(s_, &read);
    timeval wait{0, ms * 1000};
    char buffer[4096];
    if (select(0, &read, nullptr, nullptr, &wait) != 1) return "";
    const int got = recv(s_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }
  bool Ended() const { return ended_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
  std::atomic<bool> ended_{false};
};

// Every line of `text` as "%10ld: <text>\r\n", its text kept; "?" and the raw line otherwise.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const bool field = line.size() >= 12 && line.compare(10, 2, ": ") == 0 &&
                       line.find_first_not_of(" 0123456789") >= 10;
    lines.push_back(field ? line.substr(12) : "?" + line);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return lines;
}

class LogStreamEdgeTest : public LogServerTest {
 protected:
  // Sends `text` until the client has read it: the server has taken the client.
  ::testing::AssertionResult Served(Client& client, const std::string& text, uint64_t now) {
    std::string got;
    return kvttest::WaitUntil(
        [&] {
          log->SendAt(text.c_str(), now);
          got += client.ReadFor(5);
          return got.find(text) != std::string::npos;
        },
        "the client to be served");
  }
  void Fill(uint64_t now) {
    for (int i = 0; i < FILL_LINES; ++i) log->SendAt(Numbered(i).c_str(), now);
  }
};

}  // namespace

TEST_F(LogStreamEdgeTest, AClientThatFallsBehindGetsWholeLinesOnlyAndIsKeptOnceItReadsAgain) {
  Client client;
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(Served(client, "first", T0));
  Fill(T0);
  client.StartReading();
  // Just inside the bound since the client stopped taking lines: it is kept.
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] {
        log->SendAt("marker", T0 + CLIENT_STALL_MS - 1);
        return client.Has("marker\r\n") || client.Ended();
      },
      "the marker behind the lines the client took"));
  ASSERT_FALSE(client.Ended()) << "closed before it had taken nothing for the bound";
  // It read again, so the stall is over: long after, it is still served.
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] {
        log->SendAt("late", T0 + 10 * CLIENT_STALL_MS);
        return client.Has("late\r\n");
      },
      "a line long after the stall"));
  int last = -1;
  int numbered = 0;
  for (const std::string& line : Lines(client.Text())) {
    if (line == "first" || line == "marker" || line == "late") continue;
    int n = -1;
    ASSERT_EQ(sscanf(line.c_str(), "line %6d ", &n), 1) << "not a whole line: " << line.substr(0, 80);
    ASSERT_EQ(line, Numbered(n)) << "line " << n << " cut or glued";
    ASSERT_GT(n, last);
    last = n;
    ++numbered;
  }
  EXPECT_GT(numbered, 0);
  EXPECT_LT(numbered, FILL_LINES) << "the client did not fall behind: nothing was tested";
  printf("[ figures ] %d of %d lines reached the client that stopped reading, each whole\n", numbered, FILL_LINES);
}

TEST_F(LogStreamEdgeTest, AClientThatTakesNothingForTheBoundIsClosedAndTheNextOneServed) {
  Client stalled;
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(Served(stalled, "first", T0));
  Client next;  // waits its turn
  ASSERT_TRUE(next.Connected());
  Fill(T0);
  log->SendAt("still the first", T0 + CLIENT_STALL_MS - 1);
  log->SendAt("stalled too long", T0 + CLIENT_STALL_MS);
  // Closed by that line at the bound, not by any later one: nothing is sent until it has ended.
  // It gets what was already on its way, whole, and then the end; only a line that was under way
  // when it was closed stops short.
  stalled.StartReading();
  ASSERT_TRUE(kvttest::WaitUntil([&] { return stalled.Ended(); }, "the stalled client's end"));
  next.StartReading();
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] {
        log->SendAt("to the next", T0 + CLIENT_STALL_MS + 1);
        return next.Has("to the next\r\n");
      },
      "the waiting client to be served"));
  EXPECT_EQ(Lines(next.Text()).front(), "to the next") << "the next client got lines before its turn";
  const std::vector<std::string> lines = Lines(stalled.Text());
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "first") continue;  // the lines that showed it was served, still on their way
    int n = -1;
    ASSERT_EQ(sscanf(lines[i].c_str(), "line %6d ", &n), 1) << lines[i].substr(0, 80);
    if (i + 1 == lines.size()) {
      ASSERT_EQ(Numbered(n).rfind(lines[i], 0), 0u) << "the last line is not a part of its own";
    } else {
      ASSERT_EQ(lines[i], Numbered(n)) << "line " << n << " cut or glued";
    }
  }
  printf("[ figures ] the stalled client got %zu whole lines, then was closed at the bound\n", lines.size());
}
