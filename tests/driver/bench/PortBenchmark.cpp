// Port receive benchmark (prints figures; not a test). Two processes: this one hosts the port, a
// child plays the gateway (settings answer and data sender). It measures, from the moment this
// process asks the child to send a datagram:
//   - the completion of a pending wait (RXCHAR) and of a read that returns the data,
//   - against a raw UDP echo between the same two processes;
// then the largest datagram rate the port takes for 10 s with no loss.
// Run with tests/driver/bench/run-benchmark.sh: Wine in a private network namespace (it binds 11181
// and the port's data port).
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "Diagnostics.h"
#include "LinkRecords.h"
#include "PortDevice.h"
#include "SerialDefs.h"
#include "SerialQueue.h"
#include "SettingsWire.h"
#include "UmdfHost.h"

namespace {

constexpr uint16_t COM = 5;
constexpr int SAMPLES = 300;
constexpr int RATE_SECONDS = 10;

SOCKET Bound(uint16_t port)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "cannot bind 127.0.0.1:%u\n", port);
        std::exit(2);
    }
    int big = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
    return s;
}

uint16_t LocalPort(SOCKET s)
{
    sockaddr_in local{};
    int size = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

void SendTo(SOCKET s, uint16_t port, const std::string& data)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// One datagram within waitMs; the sender's port in *from.
bool Receive(SOCKET s, std::string& data, int waitMs, uint16_t* from = nullptr)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &timeout) != 1)
        return false;
    char buffer[2048];
    sockaddr_in sender{};
    int size = sizeof sender;
    const int n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
    if (n < 0)
        return false;
    data.assign(buffer, n);
    if (from != nullptr)
        *from = ntohs(sender.sin_port);
    return true;
}

// ---- the gateway's side ----

int RunGateway(uint16_t parentPort)
{
    SOCKET settings = Bound(UDP_PORT_SETTINGS);
    SOCKET data = Bound(ComDataPort(COM));
    SOCKET control = Bound(0);
    SendTo(control, parentPort, "ready");
    GatewaySettings answer;
    answer.Debug = 0;   // no debug lines: they would be measured too
    answer.Port = COM;
    answer.Mode = 4;
    answer.Timeout = 40;
    answer.ControlID = 3;
    const std::string wire = PackedSettings(answer);
    for (;;) {
        std::string message;
        uint16_t from = 0;
        if (Receive(settings, message, 0, &from) && message.size() == SETTINGS_REQUEST_SIZE)
            SendTo(settings, from, wire);
        if (!Receive(control, message, 1))
            continue;
        const char command = message[0];
        if (command == 'Q')
            return 0;
        if (command == 'E') {   // raw echo
            SendTo(control, parentPort, message);
            continue;
        }
        unsigned portToSend = 0, rate = 0, seconds = 0;
        if (command == 'S' && std::sscanf(message.c_str() + 1, "%u", &portToSend) == 1) {
            SendTo(data, static_cast<uint16_t>(portToSend), std::string("\0x;", 3));
        } else if (command == 'R' && std::sscanf(message.c_str() + 1, "%u %u %u", &portToSend, &rate, &seconds) == 3) {
            const double start = NowUs();
            const unsigned total = rate * seconds;
            for (unsigned seq = 0; seq < total; ++seq) {
                const double due = start + seq * 1e6 / rate;
                while (NowUs() < due)
                    Sleep(NowUs() + 1500 < due ? 1 : 0);
                char frame[16];
                const int n = std::snprintf(frame + 1, sizeof frame - 1, "%06u;", seq) + 1;
                frame[0] = UDP_MSG_RADIO;
                SendTo(data, static_cast<uint16_t>(portToSend), std::string(frame, n));
            }
            SendTo(control, parentPort, "D" + std::to_string(total));
        }
    }
}

// ---- the port's side ----

void NoEventLog(const wchar_t*, uint16_t) {}

struct Figures {
    double median, p99;
};

Figures Summarise(std::vector<double> samples)
{
    return {Percentile(samples, 0.5), Percentile(samples, 0.99)};
}

class Bench {
public:
    Bench(SOCKET control, uint16_t childPort) : control(control), childPort(childPort) {}

    bool Open()
    {
        device = new PortDevice();
        device->portNumber = COM;
        if (FAILED(SerialQueue::CreateInstance(device, host.Device(), &queue)))
            return false;
        umdfhost::HostRequest* open = host.Create();
        if (!open->WaitCompleted(60000) || FAILED(open->Status()))
            return false;
        Ioctl(serial::IOCTL_SERIAL_SET_BAUD_RATE, 115200);   // starts the receive thread
        portDataPort = LocalPort(queue->DataLinkSocket());
        return queue->RxThreadRunning() && queue->Mode() == 4;
    }

    void Close()
    {
        host.FileCleanup([this] { queue->doCleanUp(); });
        queue->Release();
        device->Release();
    }

    Figures RawEcho()
    {
        std::vector<double> samples;
        std::string reply;
        for (int i = 0; i < SAMPLES; ++i) {
            const double start = NowUs();
            SendTo(control, childPort, "E" + std::to_string(i));
            while (Receive(control, reply, 1000) && reply != "E" + std::to_string(i)) {
            }
            samples.push_back(NowUs() - start);
        }
        return Summarise(samples);
    }

    Figures WaitCompletion()
    {
        std::vector<double> samples;
        for (int i = 0; i < SAMPLES; ++i) {
            Ioctl(serial::IOCTL_SERIAL_SET_WAIT_MASK, serial::SERIAL_EV_RXCHAR);
            umdfhost::HostRequest* wait = host.Ioctl(serial::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
            while (!wait->IsCancelable())
                Sleep(0);
            const double start = NowUs();
            AskForDatagram();
            wait->WaitCompleted(5000);
            samples.push_back(NowUs() - start);
            Drain();
        }
        return Summarise(samples);
    }

    Figures ReadCompletion()
    {
        std::vector<double> samples;
        for (int i = 0; i < SAMPLES; ++i) {
            const double start = NowUs();
            AskForDatagram();
            while (Read().empty()) {
            }
            samples.push_back(NowUs() - start);
        }
        return Summarise(samples);
    }

    // Datagrams sent and taken at the rate for RATE_SECONDS.
    std::pair<unsigned, unsigned> Rate(unsigned rate)
    {
        SendTo(control, childPort,
               "R" + std::to_string(portDataPort) + " " + std::to_string(rate) + " " + std::to_string(RATE_SECONDS));
        std::set<unsigned> seen;
        std::string partial, reply;
        unsigned sent = 0;
        double quietSince = 0;
        for (;;) {
            const std::string bytes = Read();
            partial += bytes;
            size_t end;
            while ((end = partial.find(';')) != std::string::npos) {
                seen.insert(static_cast<unsigned>(std::strtoul(partial.substr(0, end).c_str(), nullptr, 10)));
                partial.erase(0, end + 1);
            }
            if (sent == 0 && Receive(control, reply, 0) && reply[0] == 'D')
                sent = static_cast<unsigned>(std::strtoul(reply.c_str() + 1, nullptr, 10));
            if (sent != 0) {
                if (!bytes.empty())
                    quietSince = NowUs();
                else if (quietSince == 0)
                    quietSince = NowUs();
                else if (NowUs() - quietSince > 300000)
                    break;
            }
            if (bytes.empty())
                Sleep(1);
        }
        return {sent, static_cast<unsigned>(seen.size())};
    }

    void Quit() { SendTo(control, childPort, "Q"); }

private:
    void Ioctl(uint32_t code, uint32_t value)
    {
        std::vector<uint8_t> input(4);
        std::memcpy(input.data(), &value, 4);
        host.Ioctl(code, input, 0)->WaitCompleted(20000);
        host.WaitCallbacksReturned(20000);
    }
    void AskForDatagram() { SendTo(control, childPort, "S" + std::to_string(portDataPort)); }
    std::string Read()
    {
        umdfhost::HostRequest* read = host.Read(1023);
        read->WaitCompleted(5000);
        const std::vector<uint8_t> out = read->Output();
        return std::string(out.begin(), out.begin() + read->Information());
    }
    void Drain()
    {
        for (int i = 0; i < 50 && queue->ring.DataCount() == 0; ++i)
            Sleep(1);
        Read();
    }

    SOCKET control;
    uint16_t childPort;
    uint16_t portDataPort = 0;
    umdfhost::Host host;
    PortDevice* device = nullptr;
    SerialQueue* queue = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (argc == 3 && std::strcmp(argv[1], "--gateway") == 0)
        return RunGateway(static_cast<uint16_t>(std::atoi(argv[2])));

    SetEventLogWriter(NoEventLog);
    CreateLogLock();
    SOCKET control = Bound(0);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gateway " + std::to_wstring(LocalPort(control));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        std::fprintf(stderr, "cannot start the gateway process\n");
        return 1;
    }
    std::string ready;
    uint16_t childPort = 0;
    if (!Receive(control, ready, 20000, &childPort) || ready != "ready") {
        std::fprintf(stderr, "the gateway process did not start\n");
        return 1;
    }
    Bench bench(control, childPort);
    if (!bench.Open()) {
        std::fprintf(stderr, "the port did not open with the gateway's settings\n");
        return 1;
    }
    const Figures raw = bench.RawEcho();
    const Figures wait = bench.WaitCompletion();
    const Figures read = bench.ReadCompletion();
    std::printf("latency from the gateway's datagram, %d samples each (microseconds):\n", SAMPLES);
    std::printf("  raw UDP echo          median %8.0f  p99 %8.0f\n", raw.median, raw.p99);
    std::printf("  pending wait complete median %8.0f  p99 %8.0f  (median over raw: %+.0f)\n", wait.median, wait.p99,
                wait.median - raw.median);
    std::printf("  read returns the data median %8.0f  p99 %8.0f  (median over raw: %+.0f)\n", read.median, read.p99,
                read.median - raw.median);
    std::printf("datagram rate for %d s (7-byte frames):\n", RATE_SECONDS);
    unsigned best = 0;
    for (unsigned rate : {250u, 500u, 750u, 900u, 1000u, 1500u}) {
        const auto [sent, taken] = bench.Rate(rate);
        std::printf("  %5u/s: sent %6u, taken %6u, lost %6u\n", rate, sent, taken, sent - taken);
        if (sent == 0 || taken != sent)
            break;
        best = rate;
    }
    std::printf("largest rate with no loss: %u datagrams/s\n", best);
    bench.Quit();
    bench.Close();
    WaitForSingleObject(child.hProcess, 5000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    DeleteLogLock();
    return 0;
}
