// The whole chain with the real programs: porthost.exe, a serial program on a port of the real
// KVTPort.dll, writes; the driver sends to the real KVTGateway.exe, which relays to the box; the
// box echoes; the gateway hands the echo back to the driver, whose framing stores it for the
// serial program's read. The port's settings come from the registry through the gateway: the
// Mode's stop character frames the echo and the ControlID picks the family whose wait events and
// reads the serial program sees. Each run opens the port twice on one loaded driver.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "GatewayProcess.h"

namespace {

struct ChainCase {
    const char* name;
    uint32_t control;         // registry "control": the driver's ControlID
    uint32_t mode;            // registry "com0_mode": the driver's Mode
    unsigned readTimeoutMs;   // porthost's read time-out (0: reads return at once)
    std::string sent;         // what the serial program writes
    std::string pastStop;     // what the box adds to its echo behind the stop character
    std::string read;         // what the serial program must read
    uint32_t events;          // the wait's events for a mask of RXCHAR | RXFLAG
    std::string emptyRing;    // how the family's read tells that the port holds nothing more
};

const std::string READ_NONE = "the port holds no more data: a read returned none";
const std::string READ_FAILED = "the port holds no more data: a read failed (status 0x800703E3)";
const std::string TIMED_OUT = "the port holds no more data: a read timed out (status 0x10000102)";
const std::string KEPT = "the port keeps a read pending until data comes";

// Mode 2 stops at FD, Mode 4 at ';'. The driver's defaults without an answer would be Mode 4 and
// ControlID 0, so only the HRD cases could pass without the gateway's answer, and they need Mode 2.
const ChainCase CASES[] = {
    // HRD without read time-outs parks a read on an empty ring; the close ends it.
    {"HrdFamilyMode2", 0, 2, 0, std::string("\xFE\xFE\x94\xE0\x03\xFD", 6), "\x01",
     std::string("\xFE\xFE\x94\xE0\x03\xFD", 6), 0x1, KEPT},
    // HRD with a read time-out polls the data link for it, then times out.
    {"HrdFamilyReadTimeOutMode2", 0, 2, 200, std::string("\xFE\xFE\x94\xE0\x03\xFD", 6), "\x01",
     std::string("\xFE\xFE\x94\xE0\x03\xFD", 6), 0x1, TIMED_OUT},
    // arcp_480 keeps all the data, less a carriage return right after the stop character, and
    // fails a read on an empty ring.
    {"Arcp480FamilyMode4", 1, 4, 0, "FA;", "\rXY", "FA;XY", 0x1, READ_FAILED},
    // icom_rs_ba1 reports the received characters alone.
    {"IcomFamilyMode2", 2, 2, 0, std::string("\xFE\xFE\x94\xE0\x03\xFD", 6), "",
     std::string("\xFE\xFE\x94\xE0\x03\xFD", 6), 0x1, READ_NONE},
    // DEFAULT also reports the stop character; the box's bytes behind it are dropped.
    {"DefaultFamilyMode4", 3, 4, 0, "FA;", "XY", "FA;", 0x3, READ_NONE},
    // PCC frames as DEFAULT does, reports no event of its own and fails a read on an empty ring.
    {"PccFamilyMode4", 4, 4, 0, "FA;", "XY", "FA;", 0x1, READ_FAILED},
};

// As porthost prints bytes: "46 41 3B".
std::string Printed(const std::string& bytes) {
    std::string text;
    char item[4];
    for (unsigned char b : bytes) {
        snprintf(item, sizeof item, "%s%02X", text.empty() ? "" : " ", b);
        text += item;
    }
    return text;
}

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

std::string Windows(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}

// Runs porthost.exe with COM3 and the bytes, echoing every datagram that reaches the box while it
// runs. Gives the exit code (-1: still running after a minute) and fills its output and the box's
// datagrams.
long RunPortHost(BoxSimulator& box, const ChainCase& c, std::string& output, std::vector<std::string>& atBox) {
    char dir[MAX_PATH], file[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "phs", 0, file);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return -2;
    const std::string exe = Windows(KVT_PORTHOST_EXE);
    std::string command = "\"" + exe + "\" COM3 " + Hex(c.sent) + " --opens 2 --read-timeout-ms " +
                          std::to_string(c.readTimeoutMs);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    si.hStdInput = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    if (!started) return -3;
    CloseHandle(pi.hThread);
    DWORD code = static_cast<DWORD>(-1);
    for (int waited = 0; waited < 60000; waited += 100) {
        while (std::optional<std::string> datagram = box.Next(0)) {
            atBox.push_back(*datagram);
            box.Send(*datagram + c.pastStop);
        }
        if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) {
            GetExitCodeProcess(pi.hProcess, &code);
            break;
        }
    }
    if (code == static_cast<DWORD>(-1)) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    HANDLE in = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    char buffer[4096];
    DWORD got = 0;
    while (in != INVALID_HANDLE_VALUE && ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0)
        for (DWORD i = 0; i < got; ++i)
            if (buffer[i] != '\r') output += buffer[i];  // the console's line ends
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    DeleteFileA(file);
    return static_cast<long>(static_cast<int32_t>(code));
}

class PortHostChainTest : public GatewayTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(PortHostChainTest, BytesGoThroughTheGatewayAndTheBoxAndBackToTheSerialProgram) {
    const ChainCase& c = GetParam();
    registry.Dword("control", c.control);
    registry.Dword("com0_mode", c.mode);
    ASSERT_TRUE(Start());

    std::string output;
    std::vector<std::string> atBox;
    const long code = RunPortHost(*box, c, output, atBox);
    EXPECT_EQ(code, 0) << output;

    for (int open = 1; open <= 2; ++open) {
        const std::string prefix = "open " + std::to_string(open) + ": ";
        char events[16];
        snprintf(events, sizeof events, "0x%X", c.events);
        for (const std::string& line :
             {prefix + "opened", prefix + "sent " + std::to_string(c.sent.size()) + " bytes: " + Printed(c.sent),
              prefix + "wait ended with events " + events,
              prefix + c.emptyRing, prefix + "read " + std::to_string(c.read.size()) + " bytes: " + Printed(c.read),
              prefix + "closed"})
            EXPECT_NE(output.find(line + "\n"), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
        // A read the driver kept is ended by the close, as every parked read is.
        const std::string endedAtClose = prefix + "the pending read ended at the close (status 0x800703E3)\n";
        EXPECT_EQ(output.find(endedAtClose) != std::string::npos, c.emptyRing == KEPT) << output;
    }
    EXPECT_NE(output.find("porthost: device removed, driver unloaded: OK"), std::string::npos) << output;
    // Each open's write reached the box once, as serial data of gateway port 0.
    EXPECT_EQ(atBox, std::vector<std::string>(2, std::string(1, '\0') + c.sent));
}

INSTANTIATE_TEST_SUITE_P(Chain, PortHostChainTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

}  // namespace
