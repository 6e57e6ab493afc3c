#include "RtpSocket.h"

#include <iphlpapi.h>

#include <cwchar>
#include <random>

#include "ClientCallbacks.h"
#include "VoiceClock.h"
#include "VoiceConstants.h"
#include "WinThread.h"

namespace kvt::voice {
namespace {

// The first row of the host's IPv4 address table, as the table holds it.
uint32_t FirstHostAddress() {
  alignas(MIB_IPADDRTABLE) unsigned char area[1024];
  ULONG size = sizeof area;
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(area);
  if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR || table->dwNumEntries == 0) {
    return SSRC_FALLBACK;
  }
  return table->table[0].dwAddr;
}

// Each receive re-arms the socket's read notice while a datagram waits, so more than one per
// notice would let notices pile up ahead of the worker's other messages during a flood.
constexpr int RX_DATAGRAMS_PER_NOTICE = 1;

}  // namespace

uint32_t MakeSsrc() {
  return MakeSsrc(FirstHostAddress(), GetTickCount(), GetCurrentProcessId(), GetCurrentThreadId());
}

RTPSocket::RTPSocket() : clientWindow_(FindWindowW(nullptr, kClientWindowTitle)) {
  counters_.ssrc = MakeSsrc();
  // Any start serves; a random one keeps streams of successive sessions apart.
  counters_.timestamp = std::random_device{}();
}

RTPSocket::~RTPSocket() {
  callback = nullptr;
  if (m_hSocket != INVALID_SOCKET) Close();
}

bool RtpUnicastRxTx::Open(uint32_t address, uint16_t localPort, uint16_t remotePort) {
  if (!Create(localPort, SOCK_DGRAM, FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE)) {
    RtpLog(L"Failed to create RTP socket on port local %d, remote %d", localPort, remotePort);
    return false;
  }
  RtpLog(L"Ports used: local %d, remote %d", localPort, remotePort);
  remotePort_ = remotePort;
  sockaddr_in box{};
  box.sin_family = AF_INET;
  box.sin_port = htons(remotePort);
  box.sin_addr.s_addr = address;
  if (!ConnectHelper(reinterpret_cast<const SOCKADDR*>(&box), sizeof box)) {
    RtpLog(L"Connect to remote host failed");
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  wchar_t text[16];
  swprintf(text, 16, L"%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  m_remoteAddress = text;
  return true;
}

void RTPSocket::SendPacket(const RtpHeader& header, const uint8_t* payload) {
  if (!(mode_ & MODE_TX)) return;
  uint8_t datagram[RTP_HEADER_SIZE + RTP_MAX_PAYLOAD];
  size_t size = 0;
  switch (BuildRtpDatagram(header, payload, counters_, datagram, size)) {
    case RtpSendResult::TooLong:
      RtpLog(L"RTP data too long");
      return;
    case RtpSendResult::InvalidPayload:
      RtpLog(L"Invalid RTP payload");
      return;
    case RtpSendResult::Sent:
      break;
  }
  SendTo(datagram, static_cast<int>(size), remotePort_, m_remoteAddress.c_str());
}

void RTPSocket::OnReceive(int) {
  uint8_t datagram[RTP_RX_BUFFER_SIZE];
  std::wstring source;
  // The worker runs at time-critical priority: a flood from the box's address must leave it to
  // its other messages (push-to-talk, capture, close). What stays waiting is read at the
  // socket's next read notice, which the socket layer posts behind the messages already queued.
  for (int taken = 0; taken < RX_DATAGRAMS_PER_NOTICE; ++taken) {
    // A stopped worker takes no more datagrams.
    if (AfxQuitRequested()) return;
    UINT sourcePort = 0;
    const int got = ReceiveFrom(datagram, sizeof datagram, source, sourcePort);
    if (got == SOCKET_ERROR || got <= 0) return;
    remotePort_ = sourcePort;
    const uint64_t t0 = voiceClock->NowMs();
    if (!(mode_ & MODE_RX)) {
      RtpLog(L"RtpSocket !MODE_RX");
      continue;
    }
    RtpHeader header;
    size_t payloadOffset = 0;
    const RtpReceiveCheck check = ParseRtpDatagram(datagram, static_cast<size_t>(got),
                                                   source == m_remoteAddress, header, payloadOffset);
    if (check != RtpReceiveCheck::Accepted) {
      RtpLog(L"%s", ReceiveCheckText(check));
      continue;
    }
    if (callback) callback->OnPacket(header, datagram + payloadOffset);
    const long elapsed = static_cast<long>(voiceClock->NowMs() - t0);
    // Without a client window there is nobody to tell; a null window would post to this thread.
    if (elapsed >= static_cast<long>(RX_SLOW_MS) && clientWindow_) {
      PostMessageW(clientWindow_, WM_RTP_RX_SLOW, 0, elapsed);
    }
    SwitchToThread();
  }
}

}  // namespace kvt::voice
