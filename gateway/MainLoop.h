// The gateway's main loop: one pass polls the registry, the window messages and every socket,
// then pauses 1 ms.
#pragma once

#include <winsock2.h>

#include "gateway/CwForwarder.h"

namespace gateway {

// The one CW forwarder of the run, made by the start sequence.
extern RemoteForwarder* forwarder;

void RunPass();
// The settings service, the box receive with its dispatch and the COM relay; each handles at most
// one datagram per socket.
void ServeSettingsRequest();
void ReceiveFromBox();
void RelayFromPorts();

// Sends one datagram from the box socket: the count sent, 0 when nothing left. A failure loses
// that datagram and is logged; only a failure of the socket itself closes it for a later reopen.
int SendToBox(const sockaddr_in& to, const void* data, int length);

}  // namespace gateway
