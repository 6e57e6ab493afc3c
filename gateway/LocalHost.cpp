#include "gateway/LocalHost.h"

#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <vector>

#include "UdpClient.h"
#include "gateway/GatewayText.h"
#include "gateway/Sockets.h"

namespace gateway {

namespace {
// An unknown sender makes the host name be looked up again at most this often.
constexpr uint64_t LOOKUP_INTERVAL_MS = 1000;

std::mutex lock;
std::vector<uint32_t> hostAddresses;
uint64_t lastLookup = 0;
bool looked = false;

// A look-up that fails keeps the addresses known so far: a passing resolver failure must not
// make the gateway deaf to its own drivers.
void LookUpHostName() {
  char name[256] = {};
  if (udpSocketApi->gethostname(name, sizeof name - 1) != 0) return;
  const hostent* host = udpSocketApi->gethostbyname(name);
  if (!host || host->h_addrtype != AF_INET || host->h_length != 4) return;
  std::vector<uint32_t> found;
  for (char** entry = host->h_addr_list; *entry; ++entry) {
    uint32_t address = 0;
    memcpy(&address, *entry, 4);
    found.push_back(address);
  }
  if (!found.empty()) hostAddresses.swap(found);
}

bool Known(uint32_t address) {
  for (uint32_t a : hostAddresses)
    if (a == address) return true;
  return false;
}
}  // namespace

bool IsLocalHostAddress(uint32_t networkOrderAddress) {
  if (IsLoopbackAddress(networkOrderAddress)) return true;
  std::lock_guard<std::mutex> guard(lock);
  if (Known(networkOrderAddress)) return true;
  const uint64_t now = NowMs();
  if (looked && now - lastLookup < LOOKUP_INTERVAL_MS) return false;
  looked = true;
  lastLookup = now;
  LookUpHostName();
  return Known(networkOrderAddress);
}

bool FromLocalHost(const sockaddr_in& from) { return IsLocalHostAddress(from.sin_addr.s_addr); }

}  // namespace gateway
