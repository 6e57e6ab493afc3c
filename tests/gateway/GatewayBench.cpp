// Figures of KVTGateway.exe under Wine (not a test; see run-bench.sh):
// - the gateway's hop: round trips driver -> gateway -> box -> gateway -> driver against raw UDP
//   round trips between the same processes (driver -> box -> driver), median and 99th percentile;
//   the hop is half the difference, printed in microseconds and in passes of the main loop;
// - the pass, measured during that same relay by the benchmark's timing build of the gateway
//   (KVTGateway_timed.exe, the shipped sources with the main loop's step marks recorded), with the
//   time of each step and how long a datagram waited for the step that takes it;
// - both with debug output off and on ("debugGate", "debug" and DebugCOM<N> set, a debug sink on
//   the debug port and a client on the TCP log stream taking every line);
// - the highest rate per port, on all three ports at once for 10 s, that arrives without loss;
// - a port's commands at 100 a second through the shipped gateway to an echoing box, first alone,
//   then beside a stranger's flood of thousands of small datagrams a second at the box port: the
//   share echoed and the round trip, both in the same run.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "GatewayProcess.h"
#include "PassTiming.h"

namespace {

using namespace gateway;

constexpr uint16_t PORTS[3] = {11185, 11186, 11187};
constexpr int ROUND_TRIPS = 1000;  // half raw, half through the gateway

void WriteRegistry(kvttest::ClientRegistry& registry, bool debug) {
  ClearGatewayValues(registry);
  registry.Text("ip", BOX_ADDRESS);
  registry.Dword("port", BOX_PORT);
  registry.Dword("connected", 1);
  registry.Dword("debugGate", debug);
  registry.Dword("debug", debug);
  for (int n = 0; n < 3; ++n) {
    registry.Dword("com" + std::to_string(n) + "_port", 3 + n);
    registry.Dword("com" + std::to_string(n) + "_mode", 1);
    registry.Dword("DebugCOM" + std::to_string(n), debug);
  }
}

// What a user with debug output on runs beside the gateway: a sink for the debug lines and a client
// of the TCP log stream, both taking everything the gateway writes.
class DebugReaders {
 public:
  DebugReaders() : sink_(UDP_PORT_DEBUG, true) {}
  ~DebugReaders() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Once the gateway listens: connects to the log stream and starts taking both.
  void Start() {
    log_ = std::make_unique<LogClient>();
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sink_.Next(5)) ++lines_;
        if (log_->Connected()) bytes_ += static_cast<long>(log_->Read(5).size());
      }
    });
  }
  long Lines() const { return lines_; }
  long LogBytes() const { return bytes_; }

 private:
  UdpListener sink_;
  std::unique_ptr<LogClient> log_;
  std::atomic<bool> stop_{false};
  std::atomic<long> lines_{0}, bytes_{0};
  std::thread thread_;
};

// One gateway round trip as the benchmark saw it: when the driver sent, when the box sent the
// answer back, when the driver got it.
struct Trip {
  double sent, boxSent, back;
};

struct RoundTrips {
  std::vector<double> raw, gateway;
  std::vector<Trip> trips;
};

// One round trip: the driver sends, the box gets it and sends it back at once.
bool RoundTrip(BoxSimulator& box, DriverPort& driver, bool throughGateway, int i, Trip& trip) {
  const std::string data = std::string(1, '\0') + "rt " + std::to_string(i);
  trip.sent = NowUs();
  if (throughGateway) {
    driver.SendTo(PORTS[0], data);
  } else {
    driver.SendTo(BOX_PORT, data, BOX_ADDRESS);
  }
  auto atBox = box.Next(1000);
  if (!atBox) return false;
  trip.boxSent = NowUs();
  if (throughGateway) {
    box.Send(*atBox);
  } else {
    box.Send(*atBox, BoxSimulator::From::Box, "127.0.0.1", driver.Port());
  }
  auto back = driver.Next(1000);
  trip.back = NowUs();
  return back && *back == data;
}

RoundTrips MeasureRoundTrips(BoxSimulator& box) {
  DriverPort driver;
  driver.SendTo(PORTS[0], std::string("\0hello", 6));  // the gateway learns the driver's address
  box.Drain(200);
  RoundTrips r;
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    const bool gateway = i % 2 == 1;
    Trip trip{};
    if (!RoundTrip(box, driver, gateway, i, trip)) continue;
    (gateway ? r.gateway : r.raw).push_back(trip.back - trip.sent);
    if (gateway) r.trips.push_back(trip);
  }
  return r;
}

// The passes the timing build recorded between two times.
std::vector<PassRecord> PassesBetween(const PassTimingShared& shared, double from, double to) {
  std::vector<PassRecord> passes;
  const int64_t begun = shared.passes;
  for (int64_t n = std::max<int64_t>(0, begun - PASS_RING + 1); n < begun - 1; ++n) {
    const PassRecord& p = shared.ring[n % PASS_RING];
    if (p.at[PASS_BEGIN] >= from && p.at[PASS_PAUSE] <= to) passes.push_back(p);
  }
  return passes;
}

// How long, in passes, a datagram sent at `at` waited until the step that took it (the first pass
// with `event` after `at`): whole passes began meanwhile plus the fraction of the pass it arrived in.
double WaitInPasses(const std::vector<PassRecord>& passes, double at, PassEvent event, double passUs) {
  for (const PassRecord& p : passes)
    if (p.event[event] > at) return (p.event[event] - at) / passUs;
  return -1;
}

const char* STEP_NAMES[PASS_STEP_COUNT] = {"",
                                           "1-2 \"ip\", \"port\"",
                                           "3   \"control\"",
                                           "4   CW from the client",
                                           "5   window message",
                                           "6   \"newsettings\"",
                                           "7   \"connected\"",
                                           "7.1 settings request",
                                           "7.2 port reconfigure",
                                           "7.3 box receive",
                                           "7.4 COM relay",
                                           "8   pause (Sleep 1 ms)"};

void PrintPassSteps(const std::vector<PassRecord>& passes) {
  std::vector<double> length;
  for (const PassRecord& p : passes) length.push_back(p.at[PASS_PAUSE] - p.at[PASS_BEGIN]);
  printf("    %zu passes during the round trips: median %.0f us, p99 %.0f us\n", passes.size(),
         Percentile(length, 0.5), Percentile(length, 0.99));
  printf("    %-26s %8s %8s %8s\n", "step of the pass", "median", "p99", "mean us");
  for (int s = PASS_BEGIN + 1; s < PASS_STEP_COUNT; ++s) {
    std::vector<double> d;
    double sum = 0;
    for (const PassRecord& p : passes) {
      d.push_back(p.at[s] - p.at[s - 1]);
      sum += d.back();
    }
    printf("    %-26s %8.0f %8.0f %8.0f\n", STEP_NAMES[s], Percentile(d, 0.5), Percentile(d, 0.99),
           sum / static_cast<double>(d.size()));
  }
}

struct HopFigures {
  double hopMedianUs = 0, hopP99Us = 0, passMedianUs = 0;
};

// One relay session of the gateway program `exe` with debug output off or on.
HopFigures MeasureHop(const char* exe, bool timed, bool debug) {
  HopFigures f;
  kvttest::ClientRegistry registry;
  WriteRegistry(registry, debug);
  std::unique_ptr<DebugReaders> readers;
  if (debug) readers = std::make_unique<DebugReaders>();
  BoxSimulator box(BOX_ADDRESS, BOX_PORT, 300);
  ClientWindow client;
  GatewayProcess gateway(exe);
  if (!box.Ready() || !gateway.Started() || !client.WaitFor(0xA122, 0, HANG_MS) || !WaitForUdpPort(UDP_PORT_CW)) {
    printf("  cannot start the box simulator or the gateway\n");
    return f;
  }
  if (readers) readers->Start();
  Sleep(200);

  const double idleStart = NowUs();
  Sleep(1000);
  const double idleEnd = NowUs();
  const double start = NowUs();
  const RoundTrips r = MeasureRoundTrips(box);
  const double end = NowUs();
  if (r.raw.empty() || r.gateway.empty()) {
    printf("  no round trip came back\n");
    return f;
  }
  const double rawMedian = Percentile(r.raw, 0.5), rawP99 = Percentile(r.raw, 0.99);
  const double gwMedian = Percentile(r.gateway, 0.5), gwP99 = Percentile(r.gateway, 0.99);
  f.hopMedianUs = (gwMedian - rawMedian) / 2;
  f.hopP99Us = (gwP99 - rawP99) / 2;
  printf("  raw UDP (driver -> box -> driver):      median %6.0f us, p99 %6.0f us (%zu samples)\n", rawMedian, rawP99,
         r.raw.size());
  printf("  through the gateway, both directions:   median %6.0f us, p99 %6.0f us (%zu samples)\n", gwMedian, gwP99,
         r.gateway.size());
  printf("  the gateway's hop (half the difference): median %6.0f us, p99 %6.0f us\n", f.hopMedianUs, f.hopP99Us);
  if (readers) printf("  debug output taken: %ld debug lines, %ld bytes of TCP log\n", readers->Lines(), readers->LogBytes());
  if (!timed) return f;

  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, PASS_TIMING_MAPPING);
  const auto* shared = mapping ? static_cast<const PassTimingShared*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                               : nullptr;
  if (!shared) {
    printf("  the timing build's step times cannot be read\n");
    return f;
  }
  const std::vector<PassRecord> passes = PassesBetween(*shared, start, end);
  if (passes.empty()) {
    printf("  no pass recorded during the round trips\n");
    return f;
  }
  std::vector<double> length;
  for (const PassRecord& p : passes) length.push_back(p.at[PASS_PAUSE] - p.at[PASS_BEGIN]);
  f.passMedianUs = Percentile(length, 0.5);
  std::vector<double> idle;
  for (const PassRecord& p : PassesBetween(*shared, idleStart, idleEnd)) idle.push_back(p.at[PASS_PAUSE] - p.at[PASS_BEGIN]);
  if (!idle.empty())
    printf("    %zu passes in the second before, with no traffic: median %.0f us\n", idle.size(), Percentile(idle, 0.5));
  PrintPassSteps(passes);
  std::vector<double> toBox, toDriver;
  for (const Trip& t : r.trips) {
    const double up = WaitInPasses(passes, t.sent, PASS_PORT_DATA_RELAYED, f.passMedianUs);
    const double down = WaitInPasses(passes, t.boxSent, PASS_BOX_DATA_DISPATCHED, f.passMedianUs);
    if (up >= 0) toBox.push_back(up);
    if (down >= 0) toDriver.push_back(down);
  }
  if (!toBox.empty() && !toDriver.empty()) {
    printf("  from a datagram's send to the step that relays it, in passes:\n");
    printf("    driver -> box (sent until 7.4 relayed it):      median %.2f, p99 %.2f\n", Percentile(toBox, 0.5),
           Percentile(toBox, 0.99));
    printf("    box -> driver (box sent until 7.3 passed it on): median %.2f, p99 %.2f\n", Percentile(toDriver, 0.5),
           Percentile(toDriver, 0.99));
  }
  UnmapViewOfFile(shared);
  CloseHandle(mapping);
  return f;
}

// Median cost of `call` over many calls.
template <typename F>
double MedianCallUs(F call) {
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    const double start = NowUs();
    call();
    us.push_back(NowUs() - start);
  }
  return Percentile(us, 0.5);
}

// The platform calls a pass is made of, each timed alone in this process while nothing else runs.
void PrintPlatformCalls() {
  kvttest::ClientRegistry registry;
  registry.Dword("connected", 1);
  const double registryRead = MedianCallUs([] {
    HKEY key = nullptr;
    DWORD value = 0, length = sizeof value;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Halvoren\\Wireloom", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      RegQueryValueExA(key, "connected", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &length);
      RegCloseKey(key);
    }
  });
  HKEY open = nullptr;
  RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Halvoren\\Wireloom", 0, KEY_QUERY_VALUE, &open);
  const double registryQuery = MedianCallUs([open] {
    DWORD value = 0, length = sizeof value;
    RegQueryValueExA(open, "connected", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &length);
  });
  RegCloseKey(open);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  const double emptyReceive = MedianCallUs([s] {
    char buffer[1401];
    sockaddr_in from{};
    int fromLength = sizeof from;
    recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  });
  const double pending = MedianCallUs([s] {
    u_long bytes = 0;
    ioctlsocket(s, FIONREAD, &bytes);
  });
  closesocket(s);
  const double peek = MedianCallUs([] {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
  });
  timeBeginPeriod(1);
  std::vector<double> sleeps;
  for (int i = 0; i < 500; ++i) {
    const double start = NowUs();
    Sleep(1);
    sleeps.push_back(NowUs() - start);
  }
  timeEndPeriod(1);
  printf("  registry open, query, close:         %5.0f us\n", registryRead);
  printf("  registry query of a key kept open:   %5.0f us\n", registryQuery);
  printf("  receive on an empty socket:          %5.0f us\n", emptyReceive);
  printf("  bytes waiting on a socket (FIONREAD): %5.0f us\n", pending);
  printf("  window message look (none waiting):  %5.0f us\n", peek);
  printf("  Sleep(1):                            %5.0f us\n", Percentile(sleeps, 0.5));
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

void MeasureLossFreeRate() {
  kvttest::ClientRegistry registry;
  WriteRegistry(registry, false);
  BoxSimulator box(BOX_ADDRESS, BOX_PORT, 600);
  ClientWindow client;
  GatewayProcess gateway(KVT_GATEWAY_EXE);
  if (!box.Ready() || !gateway.Started() || !client.WaitFor(0xA122, 0, 10000)) {
    printf("  cannot start the box simulator or the gateway\n");
    return;
  }
  Sleep(200);
  int best = 0;
  for (int rate : {300, 400, 500, 700, 900}) {
    const long lost = LossAtRate(box, rate, 10);
    printf("  %4d datagrams/s per port: %ld of %d lost\n", rate, lost, rate * 30);
    fflush(stdout);
    if (lost != 0) break;
    best = rate;
  }
  printf("  highest rate per port relayed for 10 s with no loss: %d datagrams/s\n", best);
}

// The echoing box that run-bench.sh runs beside the benchmark (boxsim.py --echo), on a port of its
// own so that it never meets the box simulators of the other figures.
constexpr uint16_t ECHO_BOX_PORT = 11370;
constexpr int COMMANDS = 1000;          // each way of relaying them, one every 10 ms
constexpr double COMMAND_SPACING_US = 10000;
constexpr int FLOOD_RATE = 5000;        // the stranger's datagrams a second
constexpr const char* STRANGER_ADDRESS = "127.0.0.3";

// A stranger flooding the gateway's box port from an address of its own (flood.py, a native
// program, for the address); it ends by itself after its time.
class Stranger {
 public:
  Stranger(int rate, int seconds) {
    result_ = "/tmp/kvt-flood-" + std::to_string(GetCurrentProcessId());
    std::string command = std::string("/usr/bin/python3 ") + KVT_FLOOD_SCRIPT + " " + STRANGER_ADDRESS +
                          " 127.0.0.1 " + std::to_string(ECHO_BOX_PORT) + " --rate " + std::to_string(rate) +
                          " --seconds " + std::to_string(seconds) + " --result " + result_;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    started_ = true;
  }
  // Once its first datagram has gone.
  bool WaitFlooding() { return started_ && ReadResult(result_ + ".started", HANG_MS).has_value(); }
  // "<sent> <seconds>" once it has ended.
  std::optional<std::string> Result(int waitMs) { return ReadResult(result_, waitMs); }

 private:
  // A file the native program writes whole, read through Wine's drive for the Unix root.
  static std::optional<std::string> ReadResult(const std::string& unixPath, int waitMs) {
    std::string path = "Z:" + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    for (int waited = 0; waited < waitMs; waited += 20) {
      HANDLE in = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (in != INVALID_HANDLE_VALUE) {
        char text[128] = {};
        DWORD got = 0;
        ReadFile(in, text, sizeof text - 1, &got, nullptr);
        CloseHandle(in);
        DeleteFileA(path.c_str());
        return std::string(text, got);
      }
      Sleep(20);
    }
    return std::nullopt;
  }
  std::string result_;
  bool started_ = false;
};

struct EchoFigures {
  int echoed = 0;
  std::vector<double> roundTrips;  // microseconds, of the echoed commands
};

// COMMANDS commands from one driver port to gateway port 0, one every 10 ms on a thread of their
// own, while this thread takes the echoes; a command counts as echoed when its echo came back
// within a second of the last send.
EchoFigures RelayCommands(DriverPort& driver, char round) {
  std::vector<double> sentAt(COMMANDS, 0), backAt(COMMANDS, 0);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const double start = NowUs();
    for (int i = 0; i < COMMANDS; ++i) {
      const double due = start + i * COMMAND_SPACING_US;
      while (NowUs() < due) {
        if (due - NowUs() > 2000) Sleep(1);
      }
      sentAt[static_cast<size_t>(i)] = NowUs();
      driver.SendTo(PORTS[0], std::string(1, '\0') + round + std::to_string(i));
    }
    sending.store(false);
  });
  double quietFrom = 0;
  for (;;) {
    if (auto echo = driver.Next(20)) {
      if (echo->size() >= 3 && (*echo)[1] == round) {
        const int i = std::atoi(echo->c_str() + 2);
        if (i >= 0 && i < COMMANDS && backAt[static_cast<size_t>(i)] == 0) backAt[static_cast<size_t>(i)] = NowUs();
      }
    }
    if (sending.load()) continue;
    if (quietFrom == 0) quietFrom = NowUs();
    if (NowUs() - quietFrom > 1e6) break;
  }
  sender.join();
  EchoFigures f;
  for (int i = 0; i < COMMANDS; ++i) {
    if (backAt[static_cast<size_t>(i)] == 0) continue;
    ++f.echoed;
    f.roundTrips.push_back(backAt[static_cast<size_t>(i)] - sentAt[static_cast<size_t>(i)]);
  }
  return f;
}

void PrintEchoes(const char* what, const EchoFigures& f) {
  printf("  %-44s echoed %4d of %d", what, f.echoed, COMMANDS);
  if (!f.roundTrips.empty())
    printf(", round trip median %6.0f us, p99 %7.0f us", Percentile(f.roundTrips, 0.5), Percentile(f.roundTrips, 0.99));
  printf("\n");
}

// The timing build's passes between two times: how long they took and how long their box receive
// (with the strangers' datagrams it drops) took.
void PrintPassesBetween(const char* what, double from, double to) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, PASS_TIMING_MAPPING);
  const auto* shared = mapping ? static_cast<const PassTimingShared*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                               : nullptr;
  if (!shared) {
    printf("  the timing build's step times cannot be read\n");
    if (mapping) CloseHandle(mapping);
    return;
  }
  std::vector<double> pass, boxReceive;
  for (const PassRecord& p : PassesBetween(*shared, from, to)) {
    pass.push_back(p.at[PASS_PAUSE] - p.at[PASS_BEGIN]);
    boxReceive.push_back(p.at[PASS_BOX_RECEIVE] - p.at[PASS_RECONFIGURE]);
  }
  if (!pass.empty())
    printf("    %-42s %5zu passes, median %5.0f us (p99 %6.0f); box receive step median %5.0f us (p99 %6.0f)\n", what,
           pass.size(), Percentile(pass, 0.5), Percentile(pass, 0.99), Percentile(boxReceive, 0.5),
           Percentile(boxReceive, 0.99));
  UnmapViewOfFile(shared);
  CloseHandle(mapping);
}

// The gateway program `exe` relays the commands alone, then beside the stranger's flood; the
// timing build also tells how long its passes took meanwhile.
void MeasureFlood(const char* exe, bool timed) {
  kvttest::ClientRegistry registry;
  WriteRegistry(registry, false);
  registry.Dword("port", ECHO_BOX_PORT);
  ClientWindow client;
  GatewayProcess gateway(exe);
  if (!gateway.Started() || !client.WaitFor(0xA122, 0, HANG_MS) || !WaitForUdpPort(UDP_PORT_CW)) {
    printf("  cannot start the gateway\n");
    return;
  }
  DriverPort driver;
  bool echoing = false;
  for (int i = 0; i < 20 && !echoing; ++i) {  // the gateway learns the driver's address
    driver.SendTo(PORTS[0], std::string("\0hello", 6));
    echoing = driver.Next(500).has_value();
  }
  if (!echoing) {
    printf("  no echo: run through run-bench.sh, which starts the echoing box on 127.0.0.2:%u\n", ECHO_BOX_PORT);
    return;
  }
  const double quietFrom = NowUs();
  const EchoFigures quiet = RelayCommands(driver, 'q');
  const double quietTo = NowUs();
  if (timed) PrintPassesBetween("alone:", quietFrom, quietTo);
  Stranger stranger(FLOOD_RATE, static_cast<int>(COMMANDS * COMMAND_SPACING_US / 1e6) + 4);
  if (!stranger.WaitFlooding()) {
    printf("  the stranger did not start (%s)\n", KVT_FLOOD_SCRIPT);
    return;
  }
  const double floodFrom = NowUs();
  const EchoFigures flooded = RelayCommands(driver, 'f');
  if (timed) PrintPassesBetween("beside the flood:", floodFrom, NowUs());
  const std::optional<std::string> sent = stranger.Result(30000);
  long count = 0;
  double seconds = 0;
  if (!sent || sscanf(sent->c_str(), "%ld %lf", &count, &seconds) != 2 || seconds <= 0) {
    printf("  the stranger gave no figures\n");
    return;
  }
  PrintEchoes("alone:", quiet);
  char flood[96];
  snprintf(flood, sizeof flood, "beside %.0f datagrams/s from %s:", count / seconds, STRANGER_ADDRESS);
  PrintEchoes(flood, flooded);
  printf("  (the stranger sent %ld datagrams of 4 bytes in %.1f s to the box port %u)\n", count, seconds, ECHO_BOX_PORT);
}

void MeasureFloods() {
  printf("a port's commands, %d at 100 a second, through the gateway to an echoing box\n", COMMANDS);
  printf(" shipped KVTGateway.exe\n");
  MeasureFlood(KVT_GATEWAY_EXE, false);
  fflush(stdout);
  printf(" timing build (the same sources, each step of a pass timed)\n");
  MeasureFlood(KVT_GATEWAY_TIMED_EXE, true);
  fflush(stdout);
}

}  // namespace

// --hop: only the hop figures; --flood: only the figures beside a stranger's flood.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const bool hopOnly = only == "--hop";
  WinsockScope winsock;
  if (only == "--flood") {
    MeasureFloods();
    return 0;
  }
  printf("platform calls of a pass, each alone, median\n");
  PrintPlatformCalls();
  for (bool debug : {false, true}) {
    printf("the gateway's hop, debug output %s, %d round trips (half raw, half through the gateway)\n",
           debug ? "on" : "off", ROUND_TRIPS);
    printf(" shipped KVTGateway.exe\n");
    const HopFigures shipped = MeasureHop(KVT_GATEWAY_EXE, false, debug);
    fflush(stdout);
    printf(" timing build (the same sources, each step of a pass timed)\n");
    const HopFigures timed = MeasureHop(KVT_GATEWAY_TIMED_EXE, true, debug);
    if (timed.passMedianUs > 0) {
      printf(" the hop in passes: median %.2f passes (hop %.0f us over the pass of %.0f us, both measured during the"
             " timing build's relay)\n",
             timed.hopMedianUs / timed.passMedianUs, timed.hopMedianUs, timed.passMedianUs);
      printf("   the shipped program's hop of its own relay over that pass: %.2f passes\n",
             shipped.hopMedianUs / timed.passMedianUs);
    }
    fflush(stdout);
  }
  if (hopOnly) return 0;
  MeasureFloods();
  printf("relay without loss, shipped KVTGateway.exe, all three ports at once, 10 s per rate\n");
  MeasureLossFreeRate();
  return 0;
}
