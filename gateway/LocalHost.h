// Which senders the gateway accepts on its local sockets: the local host's own IPv4 addresses
// (those of the local host name, which the driver uses) and the loopback range.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace gateway {

// Address in network byte order. Safe from any thread. An address not yet known makes the
// host name be looked up again, at most once a second, so a newly added address is learnt.
bool IsLocalHostAddress(uint32_t networkOrderAddress);
// The same for a datagram's source: the sender check of the settings, port and CW sockets.
bool FromLocalHost(const sockaddr_in& from);

}  // namespace gateway
