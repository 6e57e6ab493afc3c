// Which ports the gateway refuses to bind: a gateway port whose data port would share a port
// with another of the gateway's sockets (every socket binds with address reuse, so the bind
// would succeed and the two sockets would take each other's datagrams), and a box port or data
// port that is no port at all (0, or a box port above 65535, would bind a port the system picks).
#pragma once

#include <cstdint>

namespace gateway {

enum class PortClash {
  None,
  NoPort,     // the data port wraps to 0, which would bind a port the system picks
  OwnPort,    // a fixed port of the gateway, its client or the debug sink
  BoxPort,    // the box socket's port
  OtherPort,  // the data port of an enabled gateway port of lower index
};

// An enabled gateway port's registry values, as a clash check sees them.
struct PortValues {
  int32_t mode = 0;
  uint32_t comNumber = 0;
};

// Why the data port of gateway port `index` (enabled or not) cannot be bound, given all ports'
// values and the box port; `clashIndex` names the other port for OtherPort.
PortClash DataPortClash(unsigned index, const PortValues* ports, unsigned count, uint32_t boxPort,
                        unsigned& clashIndex);
// Why the box socket cannot be bound on `port`: OwnPort also for a value outside 1-65535.
PortClash BoxPortClash(uint32_t port);
bool BoxPortInRange(uint32_t port);

}  // namespace gateway
