// The gateway's global objects, built when the program loads.
#include "gateway/Gateway.h"

namespace gateway {

BoxSocket boxSocket;
GatewaySettings settingsRecords[GATEWAY_PORTS];
ComChannel channels[GATEWAY_PORTS];

char boxAddress[BOX_ADDRESS_SIZE] = {};
uint32_t boxPort = 0;
int32_t controlValue = 0;
UdpServer* settingsSocket = nullptr;

sockaddr_in BoxDestination() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr(boxAddress);
  to.sin_port = htons(static_cast<u_short>(boxPort & 0xFFFF));
  return to;
}

}  // namespace gateway
