// Figures of the real KVTGateway.exe under Wine (not a test; see run-bench.sh):
// - passes of the main loop per second while "connected" is nonzero, from the rate at which a
//   queue of settings requests is answered (one per pass);
// - round trip driver -> gateway -> box -> gateway -> driver against a raw UDP round trip between
//   the same processes (driver -> box -> driver), median and 99th percentile, and the gateway's
//   cost per direction: half the difference;
// - the highest rate per port, on all three ports at once for 10 s, that arrives without loss.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "GatewayProcess.h"

namespace {

constexpr uint16_t PORTS[3] = {11185, 11186, 11187};

double NowUs() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void WriteRegistry(RegistryValues& registry) {
  ClearGatewayValues(registry);
  registry.Text("ip", BOX_ADDRESS);
  registry.Dword("port", BOX_PORT);
  registry.Dword("connected", 1);
  for (int n = 0; n < 3; ++n) {
    registry.Dword("com" + std::to_string(n) + "_port", 3 + n);
    registry.Dword("com" + std::to_string(n) + "_mode", 1);
  }
}

double PassesPerSecond() {
  DriverPort driver;
  const int requests = 300;
  for (int i = 0; i < requests; ++i) driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
  double first = 0, last = 0;
  int answers = 0;
  while (auto answer = driver.Next(1000)) {
    last = NowUs();
    if (answers++ == 0) first = last;
  }
  printf("  %d of %d queued settings requests answered\n", answers, requests);
  return answers > 1 ? (answers - 1) * 1e6 / (last - first) : 0;
}

struct RoundTrips {
  std::vector<double> raw, gateway;
};

// One round trip: the driver sends, the box gets it and sends it back at once.
double RoundTrip(BoxSimulator& box, DriverPort& driver, bool throughGateway, int i) {
  const std::string data = std::string(1, '\0') + "rt " + std::to_string(i);
  const double start = NowUs();
  if (throughGateway) {
    driver.SendTo(PORTS[0], data);
  } else {
    driver.SendTo(BOX_PORT, data, BOX_ADDRESS);
  }
  auto atBox = box.Next(1000);
  if (!atBox) return -1;
  if (throughGateway) {
    box.Send(*atBox);
  } else {
    box.Send(*atBox, BoxSimulator::From::Box, "127.0.0.1", driver.Port());
  }
  auto back = driver.Next(1000);
  return back && *back == data ? NowUs() - start : -1;
}

RoundTrips MeasureRoundTrips(BoxSimulator& box) {
  DriverPort driver;
  driver.SendTo(PORTS[0], std::string("\0hello", 6));  // the gateway learns the driver's address
  box.Drain(200);
  RoundTrips r;
  for (int i = 0; i < 1000; ++i) {
    const bool gateway = i % 2 == 1;
    const double us = RoundTrip(box, driver, gateway, i);
    if (us >= 0) (gateway ? r.gateway : r.raw).push_back(us);
  }
  return r;
}

// Sends `rate` datagrams per second on each of the three ports for `seconds`; the datagrams lost.
long LossAtRate(BoxSimulator& box, int rate, int seconds) {
  DriverPort drivers[3];
  std::atomic<long> received{0};
  std::atomic<bool> sending{true};
  std::thread counter([&] {
    for (;;) {
      const bool more = sending.load();
      if (box.Next(more ? 50 : 1000)) {
        ++received;
      } else if (!more) {
        return;  // a second of quiet after the last send
      }
    }
  });
  const long total = static_cast<long>(rate) * seconds;
  const double start = NowUs();
  const std::string data = std::string(1, '\0') + std::string(40, 'r');
  for (long i = 0; i < total; ++i) {
    const double due = start + static_cast<double>(i) * 1e6 / rate;
    while (NowUs() < due) {
      if (due - NowUs() > 2000) Sleep(1);
    }
    for (DriverPort& d : drivers) d.SendTo(PORTS[&d - drivers], data);
  }
  sending.store(false);
  counter.join();
  return total * 3 - received.load();
}

}  // namespace

int main() {
  WinsockScope winsock;
  RegistryValues registry;
  WriteRegistry(registry);
  BoxSimulator box(BOX_ADDRESS, BOX_PORT, 600);
  ClientWindow client;
  GatewayProcess gateway;
  if (!box.Ready() || !gateway.Started() || !client.WaitFor(0xA122, 0, 10000)) {
    fprintf(stderr, "cannot start the box simulator or the gateway\n");
    return 1;
  }
  Sleep(200);

  printf("gateway main loop\n");
  const double passes = PassesPerSecond();
  printf("  passes per second while \"connected\" is 1: %.0f (%.3f ms per pass)\n", passes, 1000 / passes);

  printf("round trips, 500 each, driver port <-> box\n");
  const RoundTrips r = MeasureRoundTrips(box);
  const double rawMedian = Percentile(r.raw, 0.5), rawP99 = Percentile(r.raw, 0.99);
  const double gwMedian = Percentile(r.gateway, 0.5), gwP99 = Percentile(r.gateway, 0.99);
  printf("  raw UDP (driver -> box -> driver):        median %7.0f us, p99 %7.0f us (%zu samples)\n", rawMedian,
         rawP99, r.raw.size());
  printf("  through the gateway, both directions:     median %7.0f us, p99 %7.0f us (%zu samples)\n", gwMedian,
         gwP99, r.gateway.size());
  printf("  one-way latency through the gateway:      median %7.0f us, p99 %7.0f us (half the round trip)\n",
         gwMedian / 2, gwP99 / 2);
  printf("  gateway cost per direction (vs raw):      median %7.0f us, p99 %7.0f us\n", (gwMedian - rawMedian) / 2,
         (gwP99 - rawP99) / 2);
  printf("  one pass of the loop:                            %7.0f us -> at the median one hop costs %.2f passes\n",
         1e6 / passes, (gwMedian - rawMedian) / 2 / (1e6 / passes));

  printf("relay without loss, all three ports at once, 10 s per rate\n");
  int best = 0;
  for (int rate : {300, 400, 500, 700, 900}) {
    const long lost = LossAtRate(box, rate, 10);
    printf("  %4d datagrams/s per port: %ld of %d lost\n", rate, lost, rate * 30);
    fflush(stdout);
    if (lost != 0) break;
    best = rate;
  }
  printf("  highest rate per port relayed for 10 s with no loss: %d datagrams/s\n", best);
  return 0;
}
