// The session's RTP socket on its own, unconnected on loopback so that datagrams can come from
// any source: where its answers go after a datagram it refuses, and whom it tells of slow handling.
// The receive pass runs on the test's thread, so whatever it posts is in this thread's queue when
// it returns.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ClientCallbacks.h"
#include "RtpSocket.h"
#include "SocketLayer.h"
#include "TestWindow.h"
#include "TestWorker.h"
#include "VoiceClock.h"
#include "VoiceConstants.h"
#include "VoiceTestSupport.h"
#include "Wait.h"

using namespace kvt::voice;
using kvt::voice::test::HasLine;

namespace {

// The library's clock, moved only by the test.
uint64_t steppedNowMs = 0;
uint64_t SteppedNowMs() { return steppedNowMs; }
const VoiceClock steppedClock = {SteppedNowMs};

// Counts the datagrams handed on, and the payload of the last; the clock moves by `slowMs` while
// each is handled, which is the handling time reported.
struct Receiver : RTPCallback {
  void OnPacket(const RtpHeader& header, const uint8_t* payload) override {
    ++handed;
    last.assign(payload, payload + header.payloadLength);
    steppedNowMs += slowMs;
  }
  int handed = 0;
  std::vector<uint8_t> last;
  uint64_t slowMs = 0;
};

// The socket bound to an ephemeral port, taking the box to be at `box`, not connected.
class LoopbackRtpSocket : public RTPSocket {
 public:
  bool Open(const wchar_t* box) {
    if (!Create(0, SOCK_DGRAM)) return false;
    m_remoteAddress = box;
    return true;
  }
  uint16_t Port() const {
    sockaddr_in bound{};
    int length = sizeof bound;
    getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
  }
};

SOCKET BoundUdp(const char* address, uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = inet_addr(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void SendTo(SOCKET from, uint16_t port, const std::vector<uint8_t>& data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(from, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
         reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Which of `sockets` a datagram arrives on first (its index), or -1 when none within the bound.
int FirstReadable(const std::vector<SOCKET>& sockets) {
  fd_set read;
  FD_ZERO(&read);
  for (SOCKET s : sockets) FD_SET(s, &read);
  const auto bound = kvttest::HANG_BOUND.count();
  timeval wait{static_cast<long>(bound / 1000), 0};
  if (select(0, &read, nullptr, nullptr, &wait) <= 0) return -1;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (FD_ISSET(sockets[i], &read)) return static_cast<int>(i);
  }
  return -1;
}

// Whether a datagram waits on `s` now.
bool Waiting(SOCKET s) {
  fd_set read;
  FD_ZERO(&read);
  FD_SET(s, &read);
  timeval now{0, 0};
  return select(0, &read, nullptr, nullptr, &now) == 1;
}

// Takes one waiting datagram off `s` and returns its length.
int Take(SOCKET s) {
  char buffer[2048];
  return recv(s, buffer, sizeof buffer, 0);
}

const std::vector<uint8_t> kGood{0x80, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};

// The socket on loopback with its receiver, and a box socket on loopback to send to it from.
struct RtpOnLoopback {
  RtpOnLoopback() {
    rtp.callback = &receiver;
    opened = rtp.Open(L"127.0.0.1");
    box = BoundUdp("127.0.0.1", 0);
  }
  ~RtpOnLoopback() { closesocket(box); }
  RtpOnLoopback(const RtpOnLoopback&) = delete;
  RtpOnLoopback& operator=(const RtpOnLoopback&) = delete;

  bool Ready() const { return opened && box != INVALID_SOCKET; }
  // A datagram from the box to the socket.
  void BoxSends(const std::vector<uint8_t>& datagram) { SendTo(box, rtp.Port(), datagram); }

  LoopbackRtpSocket rtp;
  Receiver receiver;
  bool opened = false;
  SOCKET box = INVALID_SOCKET;
};

class RtpSocketReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AfxSocketInit());
    test::RecordClientCallbacks();
    steppedNowMs = 1000;
    voiceClock = &steppedClock;
  }
  void TearDown() override {
    voiceClock = &realVoiceClock;
    StoreClientCallbacks(0, nullptr, nullptr);
    AfxSocketTerm();
  }

  // One receive pass, once the datagram sent to the socket is waiting.
  void ReceivePass(LoopbackRtpSocket& rtp) {
    ASSERT_EQ(FirstReadable({rtp.m_hSocket}), 0) << "the datagram never reached the socket";
    rtp.OnReceive(0);
  }

  // A 12-byte audio datagram from the socket; the index of the socket in `sockets` it reached.
  int Answer(LoopbackRtpSocket& rtp, const std::vector<SOCKET>& sockets) {
    RtpHeader header;
    header.payloadType = 8;
    header.payloadLength = 4;
    const uint8_t payload[4] = {0, 0x80, 0, 0};
    rtp.SendPacket(header, payload);
    const int which = FirstReadable(sockets);
    if (which >= 0) Take(sockets[which]);
    return which;
  }
};

// Every datagram the socket takes, refused or not, names the port its answers go to: one from a
// new source moves them there even when its checks refuse it.
TEST_F(RtpSocketReceive, ADatagramFromANewSourceMovesTheAnswersThereEvenWhenRefused) {
  struct Row {
    const char* what;
    std::vector<uint8_t> datagram;
    const wchar_t* refusal;  // the line that refuses it; none when it is handed on
  };
  std::vector<uint8_t> version1 = kGood, csrc = kGood;
  version1[0] = 0x40;
  csrc[0] = 0x81;
  const Row rows[] = {
      {"accepted", kGood, nullptr},
      {"11 bytes", std::vector<uint8_t>(kGood.begin(), kGood.end() - 1),
       L"[RTP] RtpSocket not an RTP header"},
      {"version 1", version1, L"[RTP] RtpSocket !RTP_VERSION_2"},
      {"a CSRC", csrc, L"[RTP] RtpSocket RTP_CSRCCOUNT_MASK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RtpOnLoopback loop;
    ASSERT_TRUE(loop.Ready());
    // The box as it was: its datagram is handed on and the answer goes back to it.
    loop.BoxSends(kGood);
    ReceivePass(loop.rtp);
    ASSERT_EQ(loop.receiver.handed, 1);
    ASSERT_EQ(Answer(loop.rtp, {loop.box}), 0);

    // A new source on the box's address: only its port is new.
    SOCKET source = BoundUdp("127.0.0.1", 0);
    ASSERT_NE(source, INVALID_SOCKET);
    SendTo(source, loop.rtp.Port(), row.datagram);
    ReceivePass(loop.rtp);
    if (row.refusal) {
      EXPECT_TRUE(HasLine(row.refusal));
      EXPECT_EQ(loop.receiver.handed, 1);
    } else {
      EXPECT_EQ(loop.receiver.handed, 2);
    }
    EXPECT_EQ(Answer(loop.rtp, {source, loop.box}), 0) << "the answer went back to the old source";
    closesocket(source);
  }
}

// Handling that took long is posted to the client window found when the socket was made, from
// 15 ms on; with none then, it is posted nowhere: not to this thread, nor to a client window that
// came later.
TEST_F(RtpSocketReceive, SlowHandlingIsToldOnlyToTheClientWindowFoundAtTheStart) {
  auto makeClient = [] {
    return kvttest::MakeWindow(L"KvtRtpSocketTestClient", DefWindowProcW, kClientWindowTitle);
  };
  struct Case {
    bool windowAtStart;
    uint64_t handlingMs;
    bool told;
  };
  for (const Case& c : {Case{true, 15, true}, Case{true, 14, false}, Case{true, 4000, true}, Case{false, 15, false}}) {
    SCOPED_TRACE(std::string(c.windowAtStart ? "client window at the start, " : "no client window at the start, ") +
                 std::to_string(c.handlingMs) + " ms");
    ASSERT_EQ(FindWindowW(nullptr, kClientWindowTitle), nullptr) << "another client window is open";
    HWND early = c.windowAtStart ? makeClient() : nullptr;
    RtpOnLoopback loop;
    loop.receiver.slowMs = c.handlingMs;
    ASSERT_TRUE(loop.Ready());
    HWND late = c.windowAtStart ? nullptr : makeClient();
    ASSERT_NE(early ? early : late, nullptr);

    loop.BoxSends(kGood);
    ReceivePass(loop.rtp);
    ASSERT_EQ(loop.receiver.handed, 1);  // the handling took place

    std::vector<MSG> posted;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_RTP_RX_SLOW, WM_RTP_RX_SLOW, PM_REMOVE)) posted.push_back(msg);
    if (c.told) {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].hwnd, early);
      EXPECT_EQ(posted[0].wParam, 0u);
      EXPECT_EQ(posted[0].lParam, static_cast<LPARAM>(c.handlingMs));
    } else {
      EXPECT_TRUE(posted.empty()) << "posted to " << posted[0].hwnd << ", the late window is " << late;
    }
    DestroyWindow(early ? early : late);
  }
}

// What follows the fixed header and an extension header, short of the padding, is handed on;
// a datagram whose extension or padding runs past its end is refused with its line.
TEST_F(RtpSocketReceive, TheSessionGetsOnlyThePayloadBetweenExtensionAndPadding) {
  RtpOnLoopback loop;
  ASSERT_TRUE(loop.Ready());
  std::vector<uint8_t> both = kGood;
  both[0] = 0xB0;
  both.insert(both.end(), {0xBE, 0xDE, 0, 1, 0xE1, 0xE2, 0xE3, 0xE4, 0, 0x80, 2, 0, 0x31, 0x32, 0xF0, 0xF0, 3});
  loop.BoxSends(both);
  ReceivePass(loop.rtp);
  ASSERT_EQ(loop.receiver.handed, 1);
  EXPECT_EQ(loop.receiver.last, (std::vector<uint8_t>{0, 0x80, 2, 0, 0x31, 0x32}));

  std::vector<uint8_t> longExtension = both, longPadding = both;
  longExtension[15] = 4;
  longPadding.back() = 14;
  loop.BoxSends(longExtension);
  ReceivePass(loop.rtp);
  loop.BoxSends(longPadding);
  ReceivePass(loop.rtp);
  EXPECT_EQ(loop.receiver.handed, 1);
  EXPECT_TRUE(HasLine(L"[RTP] RtpSocket RTP_EXTENSION past the end"));
  EXPECT_TRUE(HasLine(L"[RTP] RtpSocket RTP_PADDING past the end"));
}

// A worker whose stop came after the read notice and before the receive takes no datagram: it
// stays in the socket.
TEST_F(RtpSocketReceive, AWorkerStoppedBeforeTheReceiveTakesNoDatagram) {
  test::TestWorker* worker = test::TestWorker::Start();
  ASSERT_NE(worker, nullptr);
  int handed = -1;
  bool readable = false, stillWaiting = false;
  worker->RunOnThread([&] {
    {
      RtpOnLoopback loop;
      if (loop.Ready()) {
        loop.BoxSends(kGood);
        readable = FirstReadable({loop.rtp.m_hSocket}) == 0;
        worker->RequestQuit();
        loop.rtp.OnReceive(0);
        handed = loop.receiver.handed;
        stillWaiting = Waiting(loop.rtp.m_hSocket);
      }
      loop.rtp.Close();
    }
    AfxSocketTerm();  // the thread's notification window
  });
  worker->Stop();
  delete worker;
  ASSERT_TRUE(readable) << "the datagram never reached the socket";
  EXPECT_EQ(handed, 0);
  EXPECT_TRUE(stillWaiting);
}

}  // namespace
