// The whole serial chain with the real programs: porthost.exe, a serial program on a port of the
// real KVTPort.dll, opens the port (the settings exchange with the real KVTGateway.exe, which
// reads them from the registry), sets baud rate, time-outs and wait mask, writes; the driver sends
// to the gateway, which relays to the box; the box answers; the gateway hands the answer back to
// the driver, whose family frames it by the Mode's stop character for the serial program's wait
// and reads. Each run opens the port twice on one loaded driver: close and reopen keep the road.
#include <gtest/gtest.h>

#include "Wait.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "GatewayProcess.h"
#include "PortHostRun.h"

namespace {

// How each family's read tells that the port holds nothing more (porthost's lines).
const std::string READ_NONE = "the port holds no more data: a read returned none";
const std::string READ_FAILED = "the port holds no more data: a read failed (status 0x800703E3)";
const std::string TIMED_OUT = "the port holds no more data: a read timed out (status 0x10000102)";
const std::string KEPT = "a read stays pending in the driver";
const std::string ENDED_AT_CLOSE = "the pending read ended at the close (status 0x800703E3)";

// What a serial program writes and what the box answers, by Mode: Modes 1 and 3 stop at 00,
// Mode 2 (the CI-V frames) at FD, Mode 4 at ';'. Each answer carries bytes behind its stop
// character, with a carriage return first (arcp_480 removes a carriage return that follows the
// stop character, in both directions).
const std::string CIV_COMMAND("\xFE\xFE\x94\xE0\x03\xFD", 6);
const std::string CIV_ANSWER("\xFE\xFE\xE0\x94\x03\x00\x50\x42\x14\x00\xFD", 11);
const std::string ZERO_ANSWER("ABC\0", 4);
const std::string CAT_ANSWER = "FA00014250000;";
const std::string TAIL_CIV("\r\x01", 2), TAIL = "\rDE";

struct ChainCase {
  const char* name;
  uint32_t control;        // registry "control": the driver's ControlID
  uint32_t mode;           // registry "com0_mode": the driver's Mode
  unsigned readTimeoutMs;  // porthost's read time-out (0: reads return at once)
  std::string sent;        // what the serial program writes
  std::string atBox;       // what reaches the box behind the port's kind
  std::string answer;      // what the box answers behind the kind
  std::string read;        // what the serial program must read
  uint32_t events;         // the wait's events for a mask of RXCHAR | RXFLAG
  std::string emptyRing;   // how the family's read tells that the port holds nothing more
};

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

const ChainCase CASES[] = {
    // HRD (ControlID 0): whole datagrams in Modes 1 and 3, framed in 2 and 4; a read on an empty
    // ring is parked without a read time-out (the close ends it) and polls for one with it.
    {"HrdMode1", 0, 1, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER + TAIL, 0x1, KEPT},
    {"HrdMode2", 0, 2, 0, CIV_COMMAND, CIV_COMMAND, CIV_ANSWER + TAIL_CIV, CIV_ANSWER, 0x1, KEPT},
    {"HrdMode3", 0, 3, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER + TAIL, 0x1, KEPT},
    {"HrdMode4", 0, 4, 0, "FA;", "FA;", CAT_ANSWER + TAIL, CAT_ANSWER, 0x1, KEPT},
    {"HrdMode4ReadTimeOut", 0, 4, 200, "FA;", "FA;", CAT_ANSWER + TAIL, CAT_ANSWER, 0x1, TIMED_OUT},
    // arcp_480 (1): no framing, a carriage return after the stop character removed both ways; a
    // read on an empty ring fails.
    {"Arcp480Mode1", 1, 1, 0, std::string("PING\0\r", 6), std::string("PING\0", 5), ZERO_ANSWER + TAIL,
     ZERO_ANSWER + "DE", 0x1, READ_FAILED},
    {"Arcp480Mode2", 1, 2, 0, CIV_COMMAND + "\r", CIV_COMMAND, CIV_ANSWER + TAIL_CIV, CIV_ANSWER + "\x01", 0x1,
     READ_FAILED},
    {"Arcp480Mode3", 1, 3, 0, std::string("PING\0\r", 6), std::string("PING\0", 5), ZERO_ANSWER + TAIL,
     ZERO_ANSWER + "DE", 0x1, READ_FAILED},
    {"Arcp480Mode4", 1, 4, 0, "FA;\r", "FA;", CAT_ANSWER + TAIL, CAT_ANSWER + "DE", 0x1, READ_FAILED},
    // icom_rs_ba1 (2): framed, the received characters reported alone; an empty ring reads none.
    {"IcomMode1", 2, 1, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER, 0x1, READ_NONE},
    {"IcomMode2", 2, 2, 0, CIV_COMMAND, CIV_COMMAND, CIV_ANSWER + TAIL_CIV, CIV_ANSWER, 0x1, READ_NONE},
    {"IcomMode3", 2, 3, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER, 0x1, READ_NONE},
    {"IcomMode4", 2, 4, 0, "FA;", "FA;", CAT_ANSWER + TAIL, CAT_ANSWER, 0x1, READ_NONE},
    // DEFAULT (3): framed, the stop character reported too; an empty ring reads none.
    {"DefaultMode1", 3, 1, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER, 0x3, READ_NONE},
    {"DefaultMode2", 3, 2, 0, CIV_COMMAND, CIV_COMMAND, CIV_ANSWER + TAIL_CIV, CIV_ANSWER, 0x3, READ_NONE},
    {"DefaultMode3", 3, 3, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER, 0x3, READ_NONE},
    {"DefaultMode4", 3, 4, 0, "FA;", "FA;", CAT_ANSWER + TAIL, CAT_ANSWER, 0x3, READ_NONE},
    // PCC (4): framed, no event of its own; a read on an empty ring fails.
    {"PccMode1", 4, 1, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER, 0x1, READ_FAILED},
    {"PccMode2", 4, 2, 0, CIV_COMMAND, CIV_COMMAND, CIV_ANSWER + TAIL_CIV, CIV_ANSWER, 0x1, READ_FAILED},
    {"PccMode3", 4, 3, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER, 0x1, READ_FAILED},
    {"PccMode4", 4, 4, 0, "FA;", "FA;", CAT_ANSWER + TAIL, CAT_ANSWER, 0x1, READ_FAILED},
};

std::string Datagram(uint8_t kind, const std::string& data) { return std::string(1, static_cast<char>(kind)) + data; }

// The lines one open of porthost prints for the case, in order.
std::vector<std::string> OpenLines(int open, const ChainCase& c) {
  const std::string prefix = "open " + std::to_string(open) + ": ";
  char events[16];
  snprintf(events, sizeof events, "0x%X", c.events);
  std::vector<std::string> lines = {
      prefix + "opened",
      prefix + "sent " + std::to_string(c.sent.size()) + " bytes: " + Printed(c.sent),
      prefix + "wait ended with events " + events,
      prefix + c.emptyRing,
      prefix + "read " + std::to_string(c.read.size()) + " bytes: " + Printed(c.read),
      prefix + "closed"};
  // A read the driver kept is ended by the close, as every parked read is.
  if (c.emptyRing == KEPT) lines.push_back(prefix + ENDED_AT_CLOSE);
  return lines;
}

// Every line in the output, in this order.
void ExpectLinesInOrder(const std::string& output, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = output.find(line + "\n", at);
    EXPECT_NE(found, std::string::npos) << "missing \"" << line << "\" in:\n" << output;
    if (found != std::string::npos) at = found + line.size();
  }
}

class PortHostChainTest : public GatewayTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(PortHostChainTest, CommandsAndAnswersGoThroughTheGatewayAndTheBoxFramedByTheFamily) {
  const ChainCase& c = GetParam();
  registry.Dword("control", c.control);
  registry.Dword("com0_mode", c.mode);
  ASSERT_TRUE(Start());

  PortHostRun run("COM3", c.sent, {"--opens", "2", "--read-timeout-ms", std::to_string(c.readTimeoutMs)});
  ASSERT_TRUE(run.Started());
  AnsweringBox answering(*box, [&c](const std::string& datagram) { return Datagram(datagram[0], c.answer); });
  EXPECT_TRUE(answering.ServeUntilEnded({&run}, 60000)) << run.Output();
  const std::string output = run.Output();
  EXPECT_EQ(run.ExitCode(), 0) << output;

  for (int open = 1; open <= 2; ++open) ExpectLinesInOrder(output, OpenLines(open, c));
  EXPECT_NE(output.find("porthost: device removed, driver unloaded: OK"), std::string::npos) << output;
  // Each open's write reached the box once, as serial data of gateway port 0: once anything the
  // driver sent last is through the gateway and the box, no third one is on its way.
  ASSERT_TRUE(answering.ServeUntilRelayed({ComDataPort(3)}));
  EXPECT_EQ(answering.Received(), std::vector<std::string>(2, Datagram(0, c.atBox)));
}

INSTANTIATE_TEST_SUITE_P(Chain, PortHostChainTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

// One port of the tests below: the COM number the gateway knows, the kind its data carries to the
// box and the kind the box answers it with, and the case its porthost runs.
struct PortRun {
  const char* com;
  uint8_t toBox;
  uint8_t back;
  ChainCase chain;
  std::vector<std::string> options;
};

std::vector<std::unique_ptr<PortHostRun>> StartAll(const std::vector<PortRun>& ports,
                                                   const std::vector<std::string>& common) {
  std::vector<std::unique_ptr<PortHostRun>> runs;
  for (const PortRun& port : ports) {
    std::vector<std::string> options = common;
    options.insert(options.end(), port.options.begin(), port.options.end());
    runs.push_back(std::make_unique<PortHostRun>(port.com, port.chain.sent, options));
  }
  return runs;
}

std::vector<PortHostRun*> Pointers(const std::vector<std::unique_ptr<PortHostRun>>& runs) {
  std::vector<PortHostRun*> all;
  for (const auto& run : runs) all.push_back(run.get());
  return all;
}

// The box: serial data answered by the port's kind, CW messages acknowledged by sending them back.
AnsweringBox::Answer AnswerByKind(const std::vector<PortRun>& ports) {
  return [&ports](const std::string& datagram) -> std::string {
    if (datagram[0] == UDP_MSG_CW) return datagram;
    for (const PortRun& port : ports)
      if (static_cast<uint8_t>(datagram[0]) == port.toBox) return Datagram(port.back, port.chain.answer);
    return "";
  };
}

// The gateway's data ports of the runs' COM numbers.
std::vector<uint16_t> GatewayPorts(const std::vector<PortRun>& ports) {
  std::vector<uint16_t> all;
  for (const PortRun& port : ports) all.push_back(ComDataPort(static_cast<uint32_t>(std::atoi(port.com + 3))));  // "COM3": 3
  return all;
}

// Each port's porthost ended well, with the lines of both opens, and each open's write reached
// the box once with the port's kind (the caller has let everything on its way arrive).
void ExpectEveryPortServed(const std::vector<PortRun>& ports, const std::vector<std::unique_ptr<PortHostRun>>& runs,
                           const std::vector<std::string>& atBox) {
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string output = runs[i]->Output();
    EXPECT_EQ(runs[i]->ExitCode(), 0) << ports[i].com << ":\n" << output;
    for (int open = 1; open <= 2; ++open) ExpectLinesInOrder(output, OpenLines(open, ports[i].chain));
    EXPECT_EQ(std::count(atBox.begin(), atBox.end(), Datagram(ports[i].toBox, ports[i].chain.atBox)), 2)
        << ports[i].com;
  }
}

}  // namespace

// Three ports at once, one serial program each, on gateway ports 0, 1 and 2 (kinds 0, 3 and 6 on
// the way to the box; the box answers port 1 with kind 4, which reaches it too), while CW messages
// from the client go to the box and its acknowledgements come back beside them.
TEST_F(GatewayTest, ThreePortsAtOnceWithCwBothWaysBesideThem) {
  registry.Dword("control", 0);  // HRD: each program's last read stays parked until its close
  registry.Dword("com0_mode", 4);
  registry.Dword("com1_mode", 2);
  registry.Dword("com2_mode", 1);
  ASSERT_TRUE(Start());
  UdpListener acks(UDP_PORT_CW_ACK);
  ASSERT_TRUE(acks.Bound());
  DriverPort cw;  // the client's CW socket

  const std::vector<PortRun> ports = {
      {"COM3", 0, 0, {"Port0", 0, 4, 0, "FA;", "FA;", CAT_ANSWER + TAIL, CAT_ANSWER, 0x1, KEPT}, {}},
      {"COM4", 3, 4, {"Port1", 0, 2, 0, CIV_COMMAND, CIV_COMMAND, CIV_ANSWER + TAIL_CIV, CIV_ANSWER, 0x1, KEPT}, {}},
      {"COM5", 6, 6, {"Port2", 0, 1, 0, "PING", "PING", ZERO_ANSWER + TAIL, ZERO_ANSWER + TAIL, 0x1, KEPT}, {}},
  };
  auto runs = StartAll(ports, {"--opens", "2"});
  AnsweringBox answering(*box, AnswerByKind(ports));
  // One CW message every 50 ms for as long as a serial program runs.
  std::vector<std::string> cwSent;
  const ULONGLONG end = GetTickCount64() + 60000;
  for (bool running = true; running && GetTickCount64() < end;) {
    const std::string message = Datagram(UDP_MSG_CW, "cw" + std::to_string(10000 + cwSent.size()).substr(1));
    ASSERT_EQ(message.size(), 7u);
    cw.SendTo(UDP_PORT_CW, message);
    cwSent.push_back(message);
    answering.Serve(50);
    running = false;
    for (const auto& run : runs) running = running || run->Running();
  }
  // A last message behind the others: once the box has it, and its acknowledgement is back, every
  // message and acknowledgement before it has come.
  const std::string last = Datagram(UDP_MSG_CW, "cwlast");
  cw.SendTo(UDP_PORT_CW, last);
  cwSent.push_back(last);
  const auto cwAtBox = [&] {
    std::vector<std::string> atBox;
    for (const std::string& datagram : answering.Received())
      if (datagram[0] == UDP_MSG_CW) atBox.push_back(datagram);
    return atBox;
  };
  EXPECT_TRUE(kvttest::WaitUntil([&] {
    answering.Serve(10);
    return std::find(answering.Received().begin(), answering.Received().end(), last) != answering.Received().end();
  }, "the last CW message at the box"));

  ASSERT_TRUE(answering.ServeUntilRelayed(GatewayPorts(ports)));
  ExpectEveryPortServed(ports, runs, answering.Received());
  EXPECT_EQ(cwAtBox(), cwSent);
  std::vector<std::string> acked;
  for (size_t i = 0; i < cwSent.size(); ++i) {
    std::optional<std::string> ack = acks.Next(HANG_MS);
    if (!ack) break;
    acked.push_back(*ack);
  }
  EXPECT_EQ(acked, cwSent);
}

// Ports opened while no gateway runs: each open waits out its settings search and goes on with the
// defaults (HRD, Mode 4). Once the gateway runs, each finds it at the first baud-rate setting,
// write or read that follows, so the registry's family (DEFAULT) and Mode (2) frame its answer;
// the second open gets them at once.
TEST_F(GatewayTest, PortsOpenedBeforeTheGatewayFindItAtTheirNextBaudRateWriteOrRead) {
  registry.Dword("control", 3);
  for (const char* mode : {"com0_mode", "com1_mode", "com2_mode"}) registry.Dword(mode, 2);
  box = std::make_unique<BoxSimulator>(BOX_ADDRESS, BOX_PORT);
  ASSERT_TRUE(box->Ready());
  client = std::make_unique<ClientWindow>();
  const std::string goName = "kvt-porthost-go-" + std::to_string(GetCurrentProcessId());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, goName.c_str());
  ASSERT_NE(go, nullptr);

  const ChainCase framed = {"", 3, 2, 0, CIV_COMMAND, CIV_COMMAND, CIV_ANSWER + TAIL_CIV, CIV_ANSWER, 0x3, READ_NONE};
  const std::vector<PortRun> ports = {
      {"COM3", 0, 0, framed, {}},                                   // first: the baud-rate setting
      {"COM4", 3, 3, framed, {"--skip-baud-rate"}},                 // first: the write
      {"COM5", 6, 6, framed, {"--skip-baud-rate", "--read-first"}},  // first: a read
  };
  auto runs = StartAll(ports, {"--opens", "2", "--go-event", goName});
  AnsweringBox answering(*box, AnswerByKind(ports));
  for (size_t i = 0; i < runs.size(); ++i)
    ASSERT_TRUE(answering.ServeUntilPrinted(*runs[i], "open 1: opened\n", 90000)) << ports[i].com << ":\n"
                                                                                   << runs[i]->Output();
  gateway = std::make_unique<GatewayProcess>();
  ASSERT_TRUE(gateway->Started() && client->WaitFor(0xA122, 0, HANG_MS) &&
              WaitForUdpPort(UDP_PORT_CW, HANG_MS));
  DatagramCollector lines{UDP_PORT_DEBUG};  // from here on: the searches of the opens are over
  ASSERT_TRUE(lines.Bound());
  SetEvent(go);
  EXPECT_TRUE(answering.ServeUntilEnded(Pointers(runs), 60000));
  CloseHandle(go);

  ASSERT_TRUE(answering.ServeUntilRelayed(GatewayPorts(ports)));
  ExpectEveryPortServed(ports, runs, answering.Received());
  // A write that still needs the settings says so: only the port whose first request was its
  // write did; the baud-rate setting and the read had found the gateway before theirs.
  EXPECT_EQ(lines.Count("] Requesting settings from KVTGateway"), 1) << "the drivers' debug lines:\n" << lines.Text();
  // The read before the write found the gateway: DEFAULT answered it, where HRD would have kept it.
  EXPECT_NE(runs[2]->Output().find("open 1: go\nopen 1: " + READ_NONE + "\nopen 1: read before writing 0 bytes: \n"),
            std::string::npos)
      << runs[2]->Output();
}

// A program that only reads, on a port whose box talks first (a radio's own reports, one every
// 100 ms from before the first open to after the last close): each open's first read gets the
// reports, also after a close and reopen. The driver announces its data link at every open, so the
// gateway sends the port's box data there from then on; no announcement goes on to the box.
TEST_F(GatewayTest, AProgramThatOnlyReadsHearsTheBoxThatTalksFirstAtEveryOpen) {
  registry.Dword("control", 0);    // HRD: a read on an empty port waits up to its read time-out
  registry.Dword("com0_mode", 4);  // received data kept up to ';'
  ASSERT_TRUE(Start());
  const std::string report = "IF00014250000;";
  AnsweringBox answering(*box, [](const std::string&) { return std::string(); });
  PortHostRun run("COM3", "3B", {"--opens", "3", "--listen", "--read-timeout-ms", "3000"});
  ASSERT_TRUE(run.Started());
  const ULONGLONG end = GetTickCount64() + 90000;
  while (run.Running() && GetTickCount64() < end) {
    box->Send(Datagram(0, report));
    answering.Serve(100);  // the box's next report comes 100 ms later
  }
  const std::string output = run.Output();
  EXPECT_EQ(run.ExitCode(), 0) << output;
  for (int open = 1; open <= 3; ++open) {
    const std::string line = "open " + std::to_string(open) + ": listened: read ";
    const size_t at = output.find(line);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string rest = output.substr(at + line.size(), output.find('\n', at) - at - line.size());
    EXPECT_NE(rest.find("(status 0x00000000): " + Printed(report)), std::string::npos) << "open " << open << ": " << rest;
  }
  ASSERT_TRUE(answering.ServeUntilRelayed({ComDataPort(3)}));
  EXPECT_TRUE(answering.Received().empty()) << "an announcement reached the box";
}
