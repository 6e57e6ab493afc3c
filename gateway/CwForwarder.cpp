/*
 * Relays CW keying messages between the local client and the box. Poll reopens the CW socket when
 * it has failed and its reopen is due, takes at most one datagram from a local sender, and
 * forwards it only when it is exactly CW_MESSAGE_SIZE bytes and starts with UDP_MSG_CW.
 * ForwardCwAck opens a fresh UDP client for each acknowledgement, sends it whole to the local ack
 * port and closes the client again.
 */
#include "gateway/CwForwarder.h"

#include "LinkRecords.h"
#include "UdpClient.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/LocalHost.h"
#include "gateway/MainLoop.h"

namespace gateway {

namespace {
// The buffer is one byte longer than a message, so a datagram that is too long shows up as
// oversize and is not silently cut to seven bytes.
bool TakeMessage(BoxSocket& cw, uint8_t (&buffer)[CW_MESSAGE_SIZE + 1], int& length) {
  const Receipt r = ReceiveAccepted(cw.socket, buffer, CW_MESSAGE_SIZE, FromLocalHost);
  if (r.outcome == Received::Nothing || r.outcome == Received::Foreign) return false;
  if (r.outcome == Received::Failed) {
    GatewayDebugPrintf(L"CW socket error %ld: closed", static_cast<long>(r.error));
    // Marking the socket failed lets a later Poll reopen it once its reopen is due.
    cw.Fail();
    return false;
  }
  if (DroppedAsBad(r, L"CW from KVT-Client", CW_MESSAGE_SIZE)) return false;
  length = r.length;
  return true;
}
}  // namespace

void RemoteForwarder::Poll(int boxPortValue) {
  if (!cwSocket.IsOpen()) {
    if (!cwSocket.ReopenDue()) return;
    if (!cwSocket.Open(UDP_PORT_CW)) {
      cwSocket.Fail();
      return;
    }
    GatewayDebugPrintf(L"CW socket reopened");
  }
  uint8_t buffer[CW_MESSAGE_SIZE + 1];
  int n = 0;
  if (!TakeMessage(cwSocket, buffer, n)) return;
  GatewayDebugHexDump(L"CW from KVT-Client", buffer, n);
  // The check comes after the first dump, so rejected messages still appear in the debug output.
  if (n != CW_MESSAGE_SIZE || buffer[0] != UDP_MSG_CW) return;
  GatewayDebugHexDump(L"Dispatching CW to KVT-Box", buffer, n);
  sockaddr_in to = BoxDestination();
  // The caller's port, cut to its low 16 bits, replaces the port that BoxDestination set.
  to.sin_port = htons(static_cast<u_short>(boxPortValue & 0xFFFF));
  if (SendToBox(to, buffer, n) != n) GatewayDebugPrintf(L"UDP write error");
}

void ForwardCwAck(const void* data, int length) {
  // A null pointer or a zero length sends nothing and opens no client.
  if (!data || length == 0) return;
  UdpClient client;
  if (!client.Connect("127.0.0.1", UDP_PORT_CW_ACK)) return;
  GatewayDebugHexDump(L"CW ACK from KVT-Box. Forwarding to KVT-Client", data, static_cast<size_t>(length));
  client.Send(data, length);
  client.Close();
}

}  // namespace gateway
