// CW keying messages between the client and the box: 7-byte UDP_MSG_CW messages from the client
// on UDP_PORT_CW go to the box; the box's acknowledgements go whole to 127.0.0.1:UDP_PORT_CW_ACK.
#pragma once

#include "gateway/Sockets.h"

namespace gateway {

constexpr int CW_MESSAGE_SIZE = 7;

class RemoteForwarder {
 public:
  RemoteForwarder() = default;
  virtual ~RemoteForwarder() = default;
  // At most one CW message from the client per call, sent from the box socket to the box.
  void Poll(int boxPortValue);

  BoxSocket cwSocket;
};

void ForwardCwAck(const void* data, int length);

}  // namespace gateway
