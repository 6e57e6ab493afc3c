#include "gateway/PortRefusal.h"

#include "LinkRecords.h"

namespace gateway {

namespace {
// Bound by the gateway (CW, settings) or listened on by its peers on this host (the debug sink,
// the client's CW acknowledgements). The log stream's port is TCP and clashes with no UDP port.
constexpr uint16_t OWN_PORTS[] = {UDP_PORT_DEBUG, UDP_PORT_CW, UDP_PORT_CW_ACK, UDP_PORT_SETTINGS};

bool IsOwnPort(uint32_t port) {
  for (uint16_t own : OWN_PORTS)
    if (port == own) return true;
  return false;
}
}  // namespace

bool BoxPortInRange(uint32_t port) { return port >= 1 && port <= 0xFFFF; }

PortClash BoxPortClash(uint32_t port) {
  return BoxPortInRange(port) && !IsOwnPort(port) ? PortClash::None : PortClash::OwnPort;
}

PortClash DataPortClash(unsigned index, const PortValues* ports, unsigned count, uint32_t boxPort,
                        unsigned& clashIndex) {
  const uint16_t dataPort = ComDataPort(ports[index].comNumber);
  if (dataPort == 0) return PortClash::NoPort;
  if (IsOwnPort(dataPort)) return PortClash::OwnPort;
  if (BoxPortClash(boxPort) == PortClash::None && dataPort == boxPort) return PortClash::BoxPort;
  // The lower index keeps a shared data port, as the settings service answers it first.
  for (unsigned j = 0; j < index && j < count; ++j) {
    if (ports[j].mode != 0 && ComDataPort(ports[j].comNumber) == dataPort) {
      clashIndex = j;
      return PortClash::OtherPort;
    }
  }
  return PortClash::None;
}

}  // namespace gateway
