/*
 * Runs the gateway as a polling loop. Each RunPass follows the box address and port in the
 * registry, reads the control value, polls the CW forwarder, handles one window message and
 * reloads settings when asked. Only while "connected" is nonzero does it also serve one settings
 * request, reconfigure the ports, take one box datagram and relay one datagram per port. Box data
 * reaches a port's driver through channel.peer, which a settings request or the driver's own data
 * link sets. The settings step runs before the box receive, so a peer learnt from a request is
 * already used for box data in the same pass.
 */
#include "gateway/MainLoop.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "LinkRecords.h"
#include "UdpClient.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayClock.h"
#include "gateway/LocalHost.h"
#include "gateway/LogServer.h"
#include "gateway/PassSteps.h"
#include "gateway/Registry.h"
#include "gateway/Settings.h"

namespace gateway {

RemoteForwarder* forwarder = nullptr;

namespace {

// Shared by the box receive and the relay, one at a time; the extra byte shows an oversize datagram.
uint8_t receiveBuffer[MAX_UDP_MESSAGE_SIZE + 1];

// Indexed like channels: a datagram relayed from port j has its first byte overwritten with
// PORT_KINDS[j], so port 0 reaches the box as radio data and ports 1 and 2 as COM1 and COM2 data.
constexpr uint8_t PORT_KINDS[GATEWAY_PORTS] = {UDP_MSG_RADIO, UDP_MSG_COM1, UDP_MSG_COM2};
constexpr const char* PORT_DATA_LABELS[GATEWAY_PORTS] = {"DATA from COM-0", "DATA from COM-1", "DATA from COM-2"};

// Instance makes the server on first use, so these calls work even before Start; Printf and
// HexDump return at once while the server is disabled.
LogServer& Log() { return *LogServer::Instance(); }

// Send does not check enabled itself, unlike Printf and HexDump, so plain lines are gated here.
void SendLine(const char* text) {
  if (Log().enabled) Log().Send(text);
}

// Step 1 and 2 of a pass: follow "ip" and "port"; a box socket that failed comes back here too.
void FollowBoxAddress() {
  char address[BOX_ADDRESS_SIZE];
  ReadRegistryString(REG_IP, address, sizeof address);
  const uint32_t port = RegistryDWORD(REG_PORT);
  // The memcmp over the whole buffer holds because ReadRegistryString zero-fills it: equal texts
  // leave equal bytes after the terminator. Any change of address or port rebinds the box socket
  // once and logs it.
  if (port != boxPort || std::memcmp(address, boxAddress, sizeof address) != 0) {
    std::memcpy(boxAddress, address, sizeof address);
    Log().Printf("KVT IP = %s", boxAddress);
    boxPort = port;
    Log().Printf("Restarting UDP server on port %d", static_cast<int>(boxPort));
    // When RefuseBoxPort returns true, the new port is not bound.
    if (RefuseBoxPort()) return;
    if (!boxSocket.Open(static_cast<int>(boxPort)))
      Log().Printf("Failed to restart UDP server on port %d", static_cast<int>(boxPort));
    return;
  }
  // With address and port unchanged, only a closed socket whose reopen is due is tried again, and
  // a failed try is passed to Fail.
  if (boxSocket.IsOpen() || !boxSocket.ReopenDue()) return;
  if (boxSocket.Open(static_cast<int>(boxPort))) {
    GatewayDebugPrintf(L"KVTBOX socket reopened on port %d", static_cast<int>(boxPort & 0xFFFF));
  } else {
    boxSocket.Fail();
  }
}

// At most one message per pass, so a burst of messages takes one pass, with its 1 ms pause, for
// each message.
void HandleWindowMessage() {
  MSG msg;
  if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// Box data for gateway port i, sent to the driver address the port learnt.
void SendToPort(int i, const uint8_t* data, int length) {
  ComChannel& channel = channels[i];
  // peer is set by AnswerSettingsRequest or RelayFromPorts; until a driver has been heard on
  // either, box data for the port is dropped.
  if (PeerAddressIsZero(channel.peer)) {
    GatewayDebugPrintf(L"COM%d has no driver address yet: box data dropped", channel.Port);
    return;
  }
  const int sent = channel.server.SendTo(channel.peer, data, length);
  // Only port 0's sends are counted on the log stream.
  if (i == 0) Log().Printf("%ld of %ld bytes sent to COM%d", static_cast<long>(sent), static_cast<long>(length), channel.Port);
}

void DispatchBoxData(const uint8_t* data, int length) {
  const auto count = static_cast<size_t>(length);
  // The first byte is the message kind, and the whole datagram, kind byte included, goes on to the
  // port. Radio data for a closed port 0 is reported on the log stream, while COM1 or COM2 data
  // for a closed port is dropped silently. Kinds the gateway does not serve are only dumped, and
  // HexDump does nothing while the log is disabled.
  switch (data[0]) {
    case UDP_MSG_RADIO:
      if (settingsRecords[0].Debug) Log().HexDump("RX UDP_MSG_RADIO", data, count);
      if (!channels[0].server.IsOpen()) {
        SendLine("COMPORT SOCKET CLOSED");
      } else {
        SendToPort(0, data, length);
      }
      break;
    case UDP_MSG_IN_OUTPUT:
      Log().HexDump("RX UDP_MSG_IN_OUTPUT (not supported)", data, count);
      break;
    case UDP_MSG_CONNECTION:
      Log().HexDump("RX UDP_MSG_CONNECTION (not supported)", data, count);
      break;
    case UDP_MSG_COM1:
    // Both COM1 kinds go to port 1 unchanged; only the dump label tells them apart.
    case UDP_MSG_COM1_CTS_RTS:
      if (settingsRecords[1].Debug)
        Log().HexDump(data[0] == UDP_MSG_COM1 ? "RX UDP_MSG_COM1" : "RX UDP_MSG_COM1_CTS_RTS", data, count);
      if (channels[1].server.IsOpen()) SendToPort(1, data, length);
      break;
    case UDP_MSG_KEYER:
      Log().HexDump("RX UDP_MSG_KEYER  (not supported)", data, count);
      break;
    case UDP_MSG_COM2:
      if (settingsRecords[2].Debug) Log().HexDump("RX UDP_MSG_COM2", data, count);
      if (channels[2].server.IsOpen()) SendToPort(2, data, length);
      break;
    case UDP_MSG_ICOM_MIC:
      Log().HexDump("RX UDP_MSG_ICOM_MIC (not supported)", data, count);
      break;
    case UDP_MSG_CW:
      Log().HexDump("RX UDP_MSG_CW", data, count);
      ForwardCwAck(data, length);
      break;
    default:
      break;  // kinds above 8 are dropped
  }
}

void ReportBoxSocketError() {
  const int error = WSAGetLastError();
  if (error != ERROR_WOULD_BLOCK) Log().Printf("KVT SOCKET ERROR %X", static_cast<unsigned>(error));
}

// Passed to ReceiveAccepted as the sender check: only the exact address and port of BoxDestination
// match.
bool FromBox(const sockaddr_in& from) {
  const sockaddr_in box = BoxDestination();
  return from.sin_addr.s_addr == box.sin_addr.s_addr && from.sin_port == box.sin_port;
}

void ReopenSettingsSocketWhenDue() {
  if (!settingsSocket->ReopenDue()) return;
  if (settingsSocket->Open(UDP_PORT_SETTINGS)) {
    GatewayDebugPrintf(L"Settings socket reopened");
  } else {
    settingsSocket->Fail(WSAGetLastError());
  }
}

void AnswerSettingsRequest(uint32_t comNumber, const sockaddr_in& from) {
  SendLine("REQUEST from COMUDP");
  // Only the first record whose Port is the asked COM number, whose Mode is above 0 and whose
  // channel is not refused answers. For example, with records 0 and 2 both on COM5, only record 0
  // replies; with no match, the driver gets no answer.
  for (int i = 0; i < GATEWAY_PORTS; ++i) {
    GatewaySettings& record = settingsRecords[i];
    if (record.Port != static_cast<int32_t>(comNumber) || record.Mode <= 0) continue;
    // A refused port is off: its data port would be another socket of the gateway.
    if (channels[i].refused) continue;
    // ControlID carries the "control" value RunPass read earlier in this pass, stamped into the
    // stored record as well as into the reply.
    record.ControlID = controlValue;
    // The driver asks from its settings link, which reads no serial data: only a port that has not
    // heard from a driver's data link yet sends its box data there.
    if (!channels[i].peerFromDataLink) channels[i].peer = from;
    char text[512];
    snprintf(text, sizeof text, "Port=%d, Mode=%d, Timeout=%d, Term=%02x.%02x, Debug=%d, ControlID=%d", record.Port,
             record.Mode, record.Timeout, record.Term[0], record.Term[1], record.Debug, record.ControlID);
    Log().Printf("KVTGateway Sending setting[%d]=%s to COM%d", i, text, static_cast<int>(comNumber));
    uint8_t wire[GATEWAY_SETTINGS_SIZE];
    PackGatewaySettings(record, wire);
    settingsSocket->SendTo(from, wire, sizeof wire);
    return;
  }
}

}  // namespace

int SendToBox(const sockaddr_in& to, const void* data, int length) {
  if (!boxSocket.IsOpen()) return 0;
  const int sent = udpSocketApi->sendto(boxSocket.socket, static_cast<const char*>(data), length, 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent == 0) GatewayDebugPrintf(L"KVTBOX send: Socket closed");
  if (sent != SOCKET_ERROR) return sent;
  const int error = WSAGetLastError();
  // A full send buffer loses only this datagram, silently; for any other error, IsSocketFailure
  // decides whether the socket is closed.
  if (error == ERROR_WOULD_BLOCK) return 0;
  GatewayDebugPrintf(L"KVTBOX send: Socket error %ld", static_cast<long>(error));
  if (IsSocketFailure(error)) boxSocket.Fail();
  return 0;
}

void ServeSettingsRequest() {
  if (!settingsSocket->IsOpen()) ReopenSettingsSocketWhenDue();
  if (!settingsSocket->IsOpen()) return;
  // One byte past the largest request, as with receiveBuffer.
  uint8_t request[SETTINGS_REQUEST_SIZE + 1] = {};
  const Receipt r = ReceiveAccepted(settingsSocket->socket, request, SETTINGS_REQUEST_SIZE, FromLocalHost);
  // A datagram from another host, or none waiting, is ignored without a log line.
  if (r.outcome == Received::Nothing || r.outcome == Received::Foreign) return;
  if (r.outcome == Received::Failed) {
    // A receive failure closes the socket; the next call's ReopenSettingsSocketWhenDue brings it
    // back.
    GatewayDebugPrintf(L"Settings socket error %ld: closed", static_cast<long>(r.error));
    settingsSocket->Fail(r.error);
    return;
  }
  if (DroppedAsBad(r, L"Settings request", SETTINGS_REQUEST_SIZE)) return;
  uint32_t comNumber = 0;
  // A request that does not unpack gets no answer.
  if (UnpackSettingsRequest(request, static_cast<size_t>(r.length), comNumber)) AnswerSettingsRequest(comNumber, r.from);
}

void ReceiveFromBox() {
  if (!boxSocket.IsOpen()) {
    ReportBoxSocketError();
    return;
  }
  const Receipt r = ReceiveAccepted(boxSocket.socket, receiveBuffer, MAX_UDP_MESSAGE_SIZE, FromBox);
  if (r.outcome == Received::Nothing) {
    ReportBoxSocketError();
  } else if (r.outcome == Received::Failed) {
    GatewayDebugPrintf(L"KVTBOX read: Socket error %ld", static_cast<long>(r.error));
    boxSocket.Fail();
    // GatewayDebugPrintf and Fail run between the receive and the report, so the receive's error
    // is put back for ReportBoxSocketError to read.
    WSASetLastError(r.error);
    ReportBoxSocketError();
  } else if (r.outcome != Received::Foreign && !DroppedAsBad(r, L"KVTBOX read", MAX_UDP_MESSAGE_SIZE)) {
    DispatchBoxData(receiveBuffer, r.length);
    KVT_PASS_EVENT(PASS_BOX_DATA_DISPATCHED);
  }
}

void RelayFromPorts() {
  for (int j = 0; j < GATEWAY_PORTS; ++j) {
    ComChannel& channel = channels[j];
    if (!channel.server.IsOpen()) continue;
    // Each open port gets one receive per pass into the shared receiveBuffer; the datagram is sent
    // on before the next port's receive reuses the buffer.
    const Receipt r = ReceiveAccepted(channel.server.socket, receiveBuffer, MAX_UDP_MESSAGE_SIZE, FromLocalHost);
    if (r.outcome == Received::Nothing || r.outcome == Received::Foreign) continue;
    if (r.outcome == Received::Failed) {
      GatewayDebugPrintf(L"COM%d socket error %ld: closed", channel.Port, static_cast<long>(r.error));
      channel.server.Fail(r.error);
      continue;
    }
    // Whatever the datagram's length: a driver announces its data link with an empty one.
    channel.peer = r.from;
    channel.peerFromDataLink = true;
    wchar_t source[32];
    swprintf(source, 32, L"COM%d read", channel.Port);
    if (DroppedAsBad(r, source, MAX_UDP_MESSAGE_SIZE)) continue;
    const auto count = static_cast<size_t>(r.length);
    if (settingsRecords[j].Debug) Log().HexDump(PORT_DATA_LABELS[j], receiveBuffer, count);
    // The driver's first byte is replaced by the port's kind, so the first dump shows the bytes as
    // received and the second shows them as they go to the box.
    receiveBuffer[0] = PORT_KINDS[j];
    if (settingsRecords[j].Debug) Log().HexDump((std::string("DATA to KVT at ") + boxAddress).c_str(), receiveBuffer, count);
    // With the box socket closed, the datagram is lost, though the driver's address was still
    // learnt above.
    if (boxSocket.IsOpen()) SendToBox(BoxDestination(), receiveBuffer, r.length);
    KVT_PASS_EVENT(PASS_PORT_DATA_RELAYED);
  }
}

// Registry values are read again on every pass, so a change by the client takes effect within one
// pass.
void RunPass() {
  KVT_PASS_STEP(PASS_BEGIN);
  FollowBoxAddress();
  KVT_PASS_STEP(PASS_BOX_ADDRESS);
  controlValue = static_cast<int32_t>(RegistryDWORD(REG_CONTROL));
  KVT_PASS_STEP(PASS_CONTROL);
  // forwarder is dereferenced unchecked: the start sequence must make it before the first pass.
  forwarder->Poll(static_cast<int>(boxPort));
  KVT_PASS_STEP(PASS_CW);
  HandleWindowMessage();
  KVT_PASS_STEP(PASS_WINDOW);
  // Resetting "newsettings" to 0 after the reload makes one request cause one reload.
  if (RegistryDWORD(REG_NEW_SETTINGS) != 0) {
    LoadSettings();
    ResetNewSettings();
  }
  KVT_PASS_STEP(PASS_NEW_SETTINGS);
  // While "connected" is 0, the settings, box and port sockets are not read and the ports are not
  // reconfigured.
  if (RegistryDWORD(REG_CONNECTED) != 0) {
    KVT_PASS_STEP(PASS_CONNECTED);
    ServeSettingsRequest();
    KVT_PASS_STEP(PASS_SETTINGS);
    ReconfigurePorts();
    KVT_PASS_STEP(PASS_RECONFIGURE);
    ReceiveFromBox();
    KVT_PASS_STEP(PASS_BOX_RECEIVE);
    RelayFromPorts();
    KVT_PASS_STEP(PASS_RELAY);
  }
  // The pause runs on every pass, connected or not.
  gatewayClock->SleepMs(1);
  KVT_PASS_STEP(PASS_PAUSE);
}

}  // namespace gateway
