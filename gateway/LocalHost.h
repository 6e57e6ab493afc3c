// Which senders the gateway accepts on its local sockets: the local host's own IPv4 addresses
// (those of the local host name, which the driver uses) and the loopback range.
#pragma once

#include <cstdint>

namespace gateway {

// Address in network byte order. Safe from any thread. An address not yet known makes the
// host name be looked up again, at most once a second, so a newly added address is learnt.
bool IsLocalHostAddress(uint32_t networkOrderAddress);

}  // namespace gateway
