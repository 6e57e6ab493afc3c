// The whole serial chain, timed (prints figures; not a test): a serial program on a port of the
// real KVTPort.dll (hosted here by the framework stand-in, as porthost does) writes a command; the
// driver sends it to the real KVTGateway.exe, which relays it to the box simulator; the box echoes;
// the gateway hands the answer back to the driver's receive thread, whose framing puts it in the
// ring; the program's pending wait ends and its read takes the answer.
//   - round trip from the write to the read of the whole answer, median and 99th percentile over
//     1000 commands, against a raw UDP echo between the same two processes (this one and the box);
//   - the target: the median within the waits on the path plus 1 ms over the raw echo. The waits
//     are those the design dictates, each at most one whole period as measured in this same run: the
//     gateway's two waits for its next pass (the pass of the gateway's timing build, recorded while
//     the commands ran) and the receive thread's wait for its next poll (a receive on an empty
//     socket and its 1 ms pause, timed here while the port is open);
//   - commands lost at 100 commands a second for 10 s.
// Run with tests/driver/bench/run-chain.sh (Wine, private network namespace, box simulator there).
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "DriverHost.h"
#include "DriverIds.h"
#include "GatewayProcess.h"
#include "GatewayTestSupport.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "PassTiming.h"
#include "SerialDefs.h"

using namespace serial;

namespace {

constexpr int COMMANDS = 1000;
constexpr int RATE = 100;  // commands a second in the loss run
constexpr int RATE_SECONDS = 10;
constexpr unsigned STEP_MS = 15000;
const std::vector<uint8_t> COMMAND = {'F', 'A', ';'};

std::wstring Wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

std::string WindowsPath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
}

std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The raw echo: a UDP socket of this process and the box, which answers every datagram.
class RawEcho {
 public:
  RawEcho() {
    s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    box_.sin_family = AF_INET;
    box_.sin_port = htons(BOX_PORT);
    box_.sin_addr.s_addr = inet_addr(BOX_ADDRESS);
  }
  ~RawEcho() { closesocket(s_); }
  // Microseconds from the send to the echo; -1 when none came.
  double RoundTrip(int i) {
    const std::string data = std::string(1, '\0') + "FA" + std::to_string(i) + ";";
    const double start = NowUs();
    sendto(s_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&box_), sizeof box_);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s_, &readable);
    timeval timeout{1, 0};
    if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return -1;
    char buffer[2048];
    const int n = recv(s_, buffer, sizeof buffer, 0);
    return n == static_cast<int>(data.size()) && std::memcmp(buffer, data.data(), data.size()) == 0 ? NowUs() - start
                                                                                                   : -1;
  }

 private:
  SOCKET s_;
  sockaddr_in box_{};
};

// A serial program on the hosted port.
class SerialProgram {
 public:
  explicit SerialProgram(umdfhost::Host& requests) : requests_(requests) {}

  bool Done(umdfhost::HostRequest* request) {
    return request->WaitCompleted(STEP_MS) && request->Status() == S_OK && requests_.WaitCallbacksReturned(STEP_MS);
  }

  bool Open() {
    const SERIAL_TIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 0};  // reads return at once
    std::vector<uint8_t> timeoutBytes(sizeof timeouts);
    std::memcpy(timeoutBytes.data(), &timeouts, sizeof timeouts);
    return Done(requests_.Create()) && Done(requests_.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, U32(19200), 0)) &&
           Done(requests_.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, timeoutBytes, 0)) &&
           Done(requests_.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG), 0));
  }

  // Everything the ring holds now.
  std::string ReadAll() {
    std::string got;
    for (;;) {
      umdfhost::HostRequest* read = requests_.Read(1024);
      if (!read->WaitCompleted(STEP_MS) || read->Status() != S_OK || read->Information() == 0) return got;
      const std::vector<uint8_t> out = read->Output();
      got.append(out.begin(), out.begin() + static_cast<long>(read->Information()));
    }
  }

  // Reads until `count` bytes came or the ring is empty.
  std::string ReadUpTo(size_t count) {
    std::string got;
    while (got.size() < count) {
      umdfhost::HostRequest* read = requests_.Read(count - got.size());
      if (!read->WaitCompleted(STEP_MS) || read->Status() != S_OK || read->Information() == 0) break;
      const std::vector<uint8_t> out = read->Output();
      got.append(out.begin(), out.begin() + static_cast<long>(read->Information()));
    }
    return got;
  }

  // One command: the wait is pending before the write, as a serial program has it. Microseconds
  // from the write to the read that completes the answer; -1 when it did not come.
  double Command() {
    umdfhost::HostRequest* wait = requests_.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    while (!wait->IsCancelable() && !wait->IsCompleted()) Sleep(0);
    const double start = NowUs();
    umdfhost::HostRequest* write = requests_.Write(COMMAND);
    std::string answer;
    while (answer.size() < COMMAND.size()) {
      if (!wait->WaitCompleted(2000) || wait->Status() != S_OK) return -1;
      answer += ReadUpTo(COMMAND.size() - answer.size());
      if (answer.size() < COMMAND.size()) wait = requests_.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    }
    const double us = NowUs() - start;
    if (!write->WaitCompleted(STEP_MS)) return -1;
    return answer == std::string(COMMAND.begin(), COMMAND.end()) ? us : -1;
  }

  // What a read costs the framework stand-in when the ring is empty: its own share of each read.
  double EmptyRead() {
    const double start = NowUs();
    umdfhost::HostRequest* read = requests_.Read(1024);
    read->WaitCompleted(STEP_MS);
    return NowUs() - start;
  }

  // Writes RATE commands a second for RATE_SECONDS while another thread reads; answers counted.
  std::pair<long, long> AtRate() {
    std::atomic<bool> writing{true};
    std::atomic<long> answers{0};
    std::atomic<double> quietSince{0};  // set when the writing ends, then at each answer
    std::thread reader([&] {
      auto count = [&](const std::string& bytes) {
        for (char c : bytes) answers += c == ';';
        if (!bytes.empty() && !writing) quietSince = NowUs();
      };
      for (;;) {
        umdfhost::HostRequest* wait = requests_.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
        count(ReadAll());  // what came before the wait was parked
        while (!wait->WaitCompleted(100)) {
          // A second without an answer after the last write: the rest is lost. The close ends the wait.
          if (!writing && NowUs() - quietSince > 1e6) return;
        }
        count(ReadAll());
      }
    });
    const long total = static_cast<long>(RATE) * RATE_SECONDS;
    const double start = NowUs();
    long sent = 0;
    for (long i = 0; i < total; ++i) {
      const double due = start + static_cast<double>(i) * 1e6 / RATE;
      while (NowUs() < due) Sleep(NowUs() + 2000 < due ? 1 : 0);
      if (Done(requests_.Write(COMMAND))) ++sent;
    }
    quietSince = NowUs();
    writing = false;
    reader.join();
    return {sent, answers.load()};
  }

 private:
  umdfhost::Host& requests_;
};

// One poll of the driver's receive thread, as it makes it: a receive on its non-blocking socket
// that finds nothing, then its 1 ms pause. Median over 300.
double ReceivePoll() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  std::vector<double> us;
  char buffer[1480];
  for (int i = 0; i < 300; ++i) {
    const double start = NowUs();
    recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
    Sleep(1);
    us.push_back(NowUs() - start);
  }
  closesocket(s);
  return Percentile(us, 0.5);
}

// Median length of the gateway's passes that the timing build recorded between two times; 0 when
// none can be read.
double PassMedian(double from, double to, size_t* count) {
  *count = 0;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, PASS_TIMING_MAPPING);
  const auto* shared =
      mapping ? static_cast<const PassTimingShared*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
  if (!shared) return 0;
  std::vector<double> length;
  const int64_t begun = shared->passes;
  for (int64_t n = std::max<int64_t>(0, begun - PASS_RING + 1); n < begun - 1; ++n) {
    const PassRecord& p = shared->ring[n % PASS_RING];
    if (p.at[gateway::PASS_BEGIN] >= from && p.at[gateway::PASS_PAUSE] <= to)
      length.push_back(p.at[gateway::PASS_PAUSE] - p.at[gateway::PASS_BEGIN]);
  }
  UnmapViewOfFile(shared);
  CloseHandle(mapping);
  *count = length.size();
  return length.empty() ? 0 : Percentile(length, 0.5);
}

void WriteRegistry(kvttest::ClientRegistry& registry, uint32_t control) {
  ClearGatewayValues(registry);
  registry.Text("ip", BOX_ADDRESS);
  registry.Dword("port", BOX_PORT);
  registry.Dword("connected", 1);
  registry.Dword("control", control);
  registry.Dword("com0_port", 3);
  registry.Dword("com0_mode", 4);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  WinsockScope winsock;
  // No timer resolution of its own: the port asks for what it needs while it is open.
  const uint32_t control = 3;  // DEFAULT: a read with nothing waiting returns at once
  kvttest::ClientRegistry registry;
  WriteRegistry(registry, control);
  GatewayProcess gateway(KVT_GATEWAY_TIMED_EXE);  // the timing build: its passes are recorded
  if (!gateway.Started() || !WaitForUdpPort(UDP_PORT_SETTINGS, 10000) || !WaitForUdpPort(UDP_PORT_CW, 10000)) {
    printf("cannot start KVTGateway.exe\n");
    return 1;
  }
  HMODULE setupApi = LoadLibraryW(Wide(WindowsPath(KVT_SETUPAPI_STAND_IN).c_str()).c_str());
  if (!setupApi || GetModuleHandleW(L"setupapi.dll") != setupApi) {
    printf("the SetupAPI stand-in is missing or not the one Wine uses (see run-chain.sh)\n");
    return 1;
  }
  int rc = 0;
  {
    umdfhost::DriverHost host;
    umdfhost::DeviceSetup setup;
    setup.portName = L"COM3";
    if (host.Load(Wide(WindowsPath(KVT_PORT_DLL).c_str()), CLSID_KVTPortDriver) != S_OK ||
        host.AddDevice(setup) != S_OK) {
      printf("cannot load KVTPort.dll or add its device\n");
      return 1;
    }
    SerialProgram program(host.Requests());
    RawEcho raw;
    if (!program.Open() || program.Command() < 0 || raw.RoundTrip(0) < 0) {
      printf("the chain does not answer: port COM3 (Mode 4, ControlID %u) -> gateway -> box\n", control);
      rc = 1;
    } else {
      printf("serial chain: port COM3 of KVTPort.dll (Mode 4, ControlID %u DEFAULT) -> KVTGateway.exe -> box echo\n",
             control);
      std::vector<double> chain, echo, emptyRead;
      int lost = 0;
      const double commandsStart = NowUs();
      for (int i = 0; i < COMMANDS; ++i) {
        const double r = raw.RoundTrip(i);
        if (r >= 0) echo.push_back(r);
        const double c = program.Command();
        if (c >= 0) {
          chain.push_back(c);
        } else {
          ++lost;
        }
        emptyRead.push_back(program.EmptyRead());
      }
      const double commandsEnd = NowUs();
      size_t passes = 0;
      const double pass = PassMedian(commandsStart, commandsEnd, &passes);
      const double poll = ReceivePoll();
      const double chainMedian = Percentile(chain, 0.5), echoMedian = Percentile(echo, 0.5);
      printf("  %d commands \"FA;\", one at a time, %d without an answer within 2 s\n", COMMANDS, lost);
      printf("  raw UDP echo, this process <-> box:        median %6.0f us, p99 %6.0f us (%zu)\n", echoMedian,
             Percentile(echo, 0.99), echo.size());
      printf("  write -> box -> read of the answer:         median %6.0f us, p99 %6.0f us (%zu)\n", chainMedian,
             Percentile(chain, 0.99), chain.size());
      printf("  the framework stand-in's own share of a read (a read of an empty port): median %.0f us\n",
             Percentile(emptyRead, 0.5));
      printf("  the gateway's pass during the commands (timing build): median %.0f us over %zu passes\n", pass, passes);
      printf("  the receive thread's poll (empty receive + Sleep(1), port open): median %.0f us\n", poll);
      if (pass <= 0) printf("  the gateway's passes cannot be read: the target below counts them as 0\n");
      const double waits = 2 * pass + poll;
      const double allowed = echoMedian + waits + 1000;
      printf("  target: median <= raw echo + the waits (2 passes + 1 poll = %.0f us) + 1 ms = %.0f us: %s"
             " (%.0f us over the raw echo, %.0f us beyond the waits)\n",
             waits, allowed, chainMedian <= allowed ? "met" : "NOT met", chainMedian - echoMedian,
             chainMedian - echoMedian - waits);
      // A command passes two dispatches of the stand-in (its write, its read), which the framework
      // itself makes in microseconds.
      const double product = chainMedian - 2 * Percentile(emptyRead, 0.5);
      printf("  less the stand-in's two dispatches: median %.0f us, %.0f us over the raw echo: target %s\n", product,
             product - echoMedian, product <= allowed ? "met" : "NOT met");
      const auto [sent, answered] = program.AtRate();
      printf("  %d commands/s for %d s: %ld written, %ld answers read, %ld lost\n", RATE, RATE_SECONDS, sent,
             answered, sent - answered);
    }
    host.CloseFile();
    host.RemoveDevice();
    host.Stop();
    for (const std::string& breach : host.Breaches()) printf("framework contract breached: %s\n", breach.c_str());
  }
  FreeLibrary(setupApi);
  return rc;
}
