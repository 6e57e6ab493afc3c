// The session's one UDP socket: builds the RTP header of every datagram sent, checks every
// datagram received and hands the accepted ones to the session; tells the client window when
// handling one took long. RtpUnicastRxTx binds it to the audio port and connects it to the box.
#pragma once

#include <cstdint>
#include <string>

#include "AsyncSocket.h"
#include "RtpPacket.h"
#include "RtpWire.h"

namespace kvt::voice {

class RTPCallback {
 public:
  // `payload` holds header.payloadLength bytes and is valid only during the call.
  virtual void OnPacket(const RtpHeader& header, const uint8_t* payload) = 0;

 protected:
  ~RTPCallback() = default;
};

class RTPSocket : public CAsyncSocket {
 public:
  static constexpr uint32_t MODE_RX = 1;
  static constexpr uint32_t MODE_TX = 2;

  RTPSocket();
  ~RTPSocket() override;

  // Sends one datagram numbered and stamped by this socket; refusals send nothing.
  void SendPacket(const RtpHeader& header, const uint8_t* payload);
  // Takes a bounded number of waiting datagrams; the rest wait for the next read notice.
  void OnReceive(int errorCode) override;

  RTPCallback* callback = nullptr;

 protected:
  RtpSendCounters counters_;
  uint32_t mode_ = MODE_RX | MODE_TX;
  std::wstring m_remoteAddress;
  uint32_t remotePort_ = 11000;
  HWND clientWindow_;
};

class RtpUnicastRxTx : public RTPSocket {
 public:
  // `address`: the box's IPv4 address in network byte order.
  bool Open(uint32_t address, uint16_t localPort, uint16_t remotePort);
};

// The SSRC of this host, process and thread now.
uint32_t MakeSsrc();

}  // namespace kvt::voice
