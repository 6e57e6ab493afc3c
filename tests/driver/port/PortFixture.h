// A port hosted by the framework stand-in against a simulated gateway on loopback: the settings
// port 11181 answers as the test says, the data port 11182+N is a plain listener, debug lines on
// 11178 and event-log entries are collected.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics.h"
#include "DriverClock.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "PortDevice.h"
#include "SerialDefs.h"
#include "SerialQueue.h"
#include "UmdfHost.h"

namespace porttest {

// Collects the datagrams of a listener on a thread of its own.
class Collector {
public:
    explicit Collector(uint16_t port);
    ~Collector();
    // Every datagram sent to the port before the call (and clears them).
    std::vector<std::string> Take();
    // Waits for a datagram containing every text; true when one came within timeoutMs.
    bool WaitFor(const std::vector<std::string>& texts, int timeoutMs);
    int Count(const std::string& text);
    // The count once it reached `expected` or timeoutMs passed: lines arrive on the collector's
    // thread, a little after what they report.
    int CountWithin(const std::string& text, int expected, int timeoutMs);
    bool Bound() const { return listener.Bound(); }

private:
    UdpListener listener;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::string> items;
    int markers = 0;
    std::thread thread;
};

// The gateway's settings port. Each 4-byte request for the port's COM number gets the answers
// that Answer() gives (none: silent).
class SettingsGateway {
public:
    SettingsGateway();
    ~SettingsGateway();
    void AnswerWith(const GatewaySettings& settings);
    void AnswerWithRaw(std::vector<std::string> datagrams);   // sent in order for each request
    void Silence();
    // Requests counted so far, once every datagram already sent to the port has been taken: a
    // marker sent now comes after them, so the count is whole when the marker is seen.
    int Requests();
    bool Bound() const { return listener.Bound(); }

private:
    UdpListener listener;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::atomic<int> markers{0};
    std::mutex lock;
    std::vector<std::string> answers;
    std::thread thread;
};

std::string Packed(const GatewaySettings& settings);
GatewaySettings Settings(int32_t controlId, int32_t mode = 4, int32_t debug = 1, int32_t port = 9);
std::vector<uint8_t> U32(uint32_t value);

// Event-log entries, captured process-wide.
std::vector<std::string> EventTexts();
int EventCount(const std::string& text);

// A clock that runs `scale` times faster than real time, for the long settings waits.
void UseFastClock(int scale);
void UseRealClock();
// A clock that only moves by the pauses taken on it: each pause returns at once and advances it by
// its length, so time-bounded loops run the same number of rounds however loaded the machine is.
void UseSteppedClock();
// A clock whose pauses return at once and are recorded (the settings waits then spin through).
void UseRecordingClock();
std::vector<uint32_t> RecordedPauses();

class PortTest : public testing::Test {
public:
    static constexpr uint16_t COM = 5;

protected:

    void SetUp() override;
    void TearDown() override;

    // Opens and returns the completion status (waits up to timeoutMs).
    HRESULT Open(unsigned timeoutMs = 20000);
    void Close();
    // Waits until the driver's manual read queue holds count parked reads.
    bool WaitParked(size_t count);
    // Runs each call on a thread of its own and the port's close on this one, all released
    // together by a start gate; once every call has returned, the framework's clean-up checks.
    void CloseRacing(const std::vector<std::function<void()>>& calls);
    umdfhost::HostRequest* Ioctl(uint32_t code, const std::vector<uint8_t>& input, size_t outputSize,
                                 bool hasInput = true, bool hasOutput = true)
    {
        return host.Ioctl(code, input, outputSize, hasInput, hasOutput);
    }
    // Sends the request and waits for its completion.
    umdfhost::HostRequest* IoctlDone(uint32_t code, const std::vector<uint8_t>& input, size_t outputSize,
                                     bool hasInput = true, bool hasOutput = true);
    void PutInRing(const std::string& bytes);
    umdfhost::HostRequest* WriteDone(const std::string& bytes);
    umdfhost::HostRequest* ReadDone(size_t length);
    // Sends a datagram from the gateway's data port to the port's data link.
    void SendToPort(const std::string& datagram);
    // Starts the receive thread the way a serial program does.
    void SetBaudRate(uint32_t baud);
    // Waits until the ring holds count bytes.
    bool WaitRing(uint64_t count, int timeoutMs = 3000);
    // Waits until the request is pending and cancelable.
    bool WaitPending(umdfhost::HostRequest* request, int timeoutMs = 5000);

    WinsockScope winsock;
    Collector debugLines{UDP_PORT_DEBUG};
    SettingsGateway gateway;
    UdpListener data{ComDataPort(COM)};
    umdfhost::Host host;
    PortDevice* device = nullptr;
    SerialQueue* queue = nullptr;
    bool open = false;
};

}  // namespace porttest
