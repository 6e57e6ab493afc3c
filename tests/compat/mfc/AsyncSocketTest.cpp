// The asynchronous socket: bound without address reuse, notifications on the creating thread,
// receive and send of datagrams, connected peers, close.
#include "AsyncSocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SocketLayer.h"
#include "Wait.h"
#include "WinThread.h"

namespace {

constexpr UINT WM_TEST_RUN = WM_USER + 9;
constexpr UINT kPort = 5030;

// Drains every datagram at each notification, keeping text, source and thread.
class RecordingSocket : public CAsyncSocket {
 public:
  void OnReceive(int) override {
    char buffer[16];
    for (;;) {
      std::wstring from;
      UINT port = 0;
      const int got = ReceiveFrom(buffer, sizeof buffer, from, port);
      if (got == SOCKET_ERROR || got <= 0) {
        std::lock_guard<std::mutex> hold(lock);
        ++endedPasses;
        return;
      }
      std::lock_guard<std::mutex> hold(lock);
      texts.emplace_back(buffer, got);
      sources.push_back(from);
      sourcePorts.push_back(port);
      threads.push_back(GetCurrentThreadId());
    }
  }
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<std::wstring> sources;
  std::vector<UINT> sourcePorts;
  std::vector<DWORD> threads;
  int endedPasses = 0;
};

class SocketThread : public CWinThread {
  DECLARE_DYNCREATE(SocketThread)
 public:
  SocketThread() { m_bAutoDelete = FALSE; }
  BOOL InitInstance() override { return AfxSocketInit(); }
  int ExitInstance() override {
    AfxSocketTerm();
    return CWinThread::ExitInstance();
  }
  void RunOnThread(const std::function<void()>& work) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::pair<const std::function<void()>*, HANDLE> item{&work, done};
    if (PostThreadMessage(WM_TEST_RUN, 0, reinterpret_cast<LPARAM>(&item))) {
      WaitForSingleObject(done, INFINITE);
    }
    CloseHandle(done);
  }
  void Stop() {
    PostThreadMessage(WM_QUIT, 0, 0);
    WaitForSingleObject(m_hThread, INFINITE);
  }

 protected:
  void OnRun(WPARAM, LPARAM param) {
    auto* item = reinterpret_cast<std::pair<const std::function<void()>*, HANDLE>*>(param);
    (*item->first)();
    SetEvent(item->second);
  }
  DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNCREATE(SocketThread)
BEGIN_MESSAGE_MAP(SocketThread, CWinThread)
  ON_THREAD_MESSAGE(WM_TEST_RUN, &SocketThread::OnRun)
END_MESSAGE_MAP()

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AfxSocketInit());
    thread_ = static_cast<SocketThread*>(AfxBeginThread(RUNTIME_CLASS(SocketThread)));
    ASSERT_NE(thread_, nullptr);
    peer_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(peer_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int length = sizeof local;
    getsockname(peer_, reinterpret_cast<sockaddr*>(&local), &length);
    peerPort_ = ntohs(local.sin_port);
  }
  void TearDown() override {
    thread_->RunOnThread([&] { socket_.reset(); });
    thread_->Stop();
    delete thread_;
    closesocket(peer_);
    AfxSocketTerm();
  }
  void PeerSends(const std::string& text, SOCKET from = INVALID_SOCKET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(from == INVALID_SOCKET ? peer_ : from, text.data(), static_cast<int>(text.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  size_t Received() {
    std::lock_guard<std::mutex> hold(socket_->lock);
    return socket_->texts.size();
  }
  int EndedPasses() {
    std::lock_guard<std::mutex> hold(socket_->lock);
    return socket_->endedPasses;
  }
  ::testing::AssertionResult WaitReceived(size_t n) {
    return kvttest::WaitUntil([&] { return Received() >= n; },
                              std::to_string(n) + " datagram(s) received");
  }

  SocketThread* thread_ = nullptr;
  std::unique_ptr<RecordingSocket> socket_;
  SOCKET peer_ = INVALID_SOCKET;
  UINT peerPort_ = 0;
};

TEST_F(AsyncSocketTest, DatagramsAreReceivedOnTheCreatingThreadWithTheirSource) {
  bool created = false;
  thread_->RunOnThread([&] {
    socket_ = std::make_unique<RecordingSocket>();
    created = socket_->Create(kPort, SOCK_DGRAM);
  });
  ASSERT_TRUE(created);
  PeerSends("one");
  PeerSends("two");
  ASSERT_TRUE(WaitReceived(2));
  std::lock_guard<std::mutex> hold(socket_->lock);
  EXPECT_EQ(socket_->texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(socket_->sources[0], L"127.0.0.1");
  EXPECT_EQ(socket_->sourcePorts[0], peerPort_);
  for (DWORD id : socket_->threads) EXPECT_EQ(id, thread_->m_nThreadID);
}

TEST_F(AsyncSocketTest, APortInUseIsRefusedWithoutAddressReuse) {
  bool first = false, second = true;
  thread_->RunOnThread([&] {
    socket_ = std::make_unique<RecordingSocket>();
    first = socket_->Create(kPort, SOCK_DGRAM);
    CAsyncSocket other;
    second = other.Create(kPort, SOCK_DGRAM);
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST_F(AsyncSocketTest, TooLongDatagramIsDiscardedAndTheNextOneArrives) {
  thread_->RunOnThread([&] {
    socket_ = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(socket_->Create(kPort, SOCK_DGRAM));
  });
  PeerSends(std::string(40, 'x'));  // longer than the 16-byte buffer
  // The pass that met it has ended: the long datagram has been read (and refused) alone.
  ASSERT_TRUE(kvttest::WaitUntil([&] { return EndedPasses() >= 1; }, "the long datagram's pass"));
  PeerSends("short");
  // The long one came first, so anything it left would stand before "short".
  ASSERT_TRUE(WaitReceived(1));
  std::lock_guard<std::mutex> hold(socket_->lock);
  EXPECT_EQ(socket_->texts, std::vector<std::string>{"short"});
}

TEST_F(AsyncSocketTest, AConnectedSocketHearsOnlyItsPeerAndSendsByDottedText) {
  thread_->RunOnThread([&] {
    socket_ = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(socket_->Create(kPort, SOCK_DGRAM));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(peerPort_));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(socket_->Connect(reinterpret_cast<SOCKADDR*>(&peer), sizeof peer));
    EXPECT_EQ(socket_->SendTo("hi", 2, peerPort_, L"127.0.0.1"), 2);
    EXPECT_EQ(socket_->SendTo("hi", 2, peerPort_, L"not an address"), SOCKET_ERROR);
  });
  char buffer[8] = {};
  DWORD timeout = HANG_MS;
  setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), sizeof timeout);
  EXPECT_EQ(recv(peer_, buffer, sizeof buffer, 0), 2);
  SOCKET stranger = socket(AF_INET, SOCK_DGRAM, 0);
  // The stranger's datagram goes first; the peer's behind it is the marker that it had its chance.
  PeerSends("stranger", stranger);
  PeerSends("peer");
  ASSERT_TRUE(WaitReceived(1));
  closesocket(stranger);
  std::lock_guard<std::mutex> hold(socket_->lock);
  EXPECT_EQ(socket_->texts, std::vector<std::string>{"peer"});
}

TEST_F(AsyncSocketTest, AfterCloseNothingIsDeliveredAndThePortIsFree) {
  // A second socket on the same thread: its datagram, sent behind the late one, is the marker
  // that the thread has had every notification the late one could have caused.
  RecordingSocket witness;
  UINT witnessPort = 0;
  thread_->RunOnThread([&] {
    socket_ = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(socket_->Create(kPort, SOCK_DGRAM));
    socket_->Close();
    ASSERT_TRUE(witness.Create(0, SOCK_DGRAM));
    sockaddr_in bound{};
    int length = sizeof bound;
    getsockname(witness.m_hSocket, reinterpret_cast<sockaddr*>(&bound), &length);
    witnessPort = ntohs(bound.sin_port);
  });
  ASSERT_NE(witnessPort, 0u);
  PeerSends("late");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(witnessPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(peer_, "marker", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(witness.lock);
        return !witness.texts.empty();
      },
      "the marker on the second socket"));
  thread_->RunOnThread([&] { witness.Close(); });
  EXPECT_EQ(Received(), 0u);
  bool again = false;
  thread_->RunOnThread([&] {
    CAsyncSocket other;
    again = other.Create(kPort, SOCK_DGRAM);
  });
  EXPECT_TRUE(again);
}

}  // namespace

// The read notice of a datagram that came before the socket was closed arrives after the close:
// it is dropped, as the socket is no longer the thread's.
TEST_F(AsyncSocketTest, ANoticeQueuedBeforeTheCloseIsDropped) {
  thread_->RunOnThread([&] {
    socket_ = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(socket_->Create(kPort, SOCK_DGRAM));
  });
  // On the socket's thread: the close comes once the datagram's notice is queued there.
  bool queued = false;
  thread_->RunOnThread([&] {
    PeerSends("late");
    MSG msg;
    queued = kvttest::WaitUntil([&] { return PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE; },
                                "the read notice queued on the socket's thread");
    socket_->Close();
  });
  ASSERT_TRUE(queued);
  // This work item is handled after the notice queued before it.
  thread_->RunOnThread([] {});
  EXPECT_EQ(EndedPasses(), 0);
  EXPECT_EQ(Received(), 0u);
}
