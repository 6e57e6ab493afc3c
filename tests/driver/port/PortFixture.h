// A port hosted by the framework stand-in against a simulated gateway on loopback: the settings
// port 11181 answers as the test says (HostedPortTest: no gateway there until the test starts one),
// the data port 11182+N is a plain listener, debug lines on 11178 and event-log entries are
// collected.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics.h"
#include "DriverClock.h"
#include "Wait.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "PortDevice.h"
#include "SerialDefs.h"
#include "SerialQueue.h"
#include "SettingsWire.h"
#include "UmdfHost.h"
#include "Wait.h"

namespace porttest {

using Collector = DatagramCollector;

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

GatewaySettings Settings(int32_t controlId, int32_t mode = 4, int32_t debug = 1, int32_t port = 9);
std::vector<uint8_t> U32(uint32_t value);
// A record's bytes, as a request carries it.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record)
{
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Fails the running test with each breach of the framework's contract that a host found.
testing::AssertionResult ContractHeld(const std::vector<std::string>& breaches);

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
// A clock that never moves (its pauses are real): a polled read then ends only by what it polls
// for, never by its time-out, however slowly the machine runs.
void UseFrozenClock();

// Another holder of the port's named read-queue mutex (COM 5's): a thread of its own takes it and
// keeps it until Release, or until the object goes.
class ReadQueueMutexHolder {
public:
    ReadQueueMutexHolder() : mutex_(CreateMutexW(nullptr, FALSE, L"3916ReadQueueMutex_5"))
    {
        if (mutex_ == nullptr)
            return;
        thread_ = std::thread([this] {
            WaitForSingleObject(mutex_, INFINITE);
            held_ = true;
            while (!release_.load())
                Sleep(5);
            ReleaseMutex(mutex_);
        });
    }
    ~ReadQueueMutexHolder() { Release(); }
    ReadQueueMutexHolder(const ReadQueueMutexHolder&) = delete;
    ReadQueueMutexHolder& operator=(const ReadQueueMutexHolder&) = delete;

    // Waits until the thread holds the mutex.
    testing::AssertionResult Holds()
    {
        if (mutex_ == nullptr)
            return testing::AssertionFailure() << "the mutex could not be made: " << GetLastError();
        return kvttest::WaitUntil([this] { return held_.load(); }, "the other holder to take the mutex");
    }
    void Release()
    {
        release_ = true;
        if (thread_.joinable())
            thread_.join();
        if (mutex_ != nullptr)
            CloseHandle(mutex_);
        mutex_ = nullptr;
    }

private:
    HANDLE mutex_;
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// A port of the framework stand-in, with no gateway on the settings port.
class HostedPortTest : public testing::Test {
public:
    static constexpr uint16_t COM = 5;

protected:
    void SetUp() override;
    void TearDown() override;

    // Opens and returns the completion status, or E_PENDING when the open has not completed
    // within timeoutMs. The default is the hang bound: an open searches
    // for its settings for up to 30 s on the real clock, and a loaded machine adds to that.
    HRESULT Open(unsigned timeoutMs = HANG_MS);
    void Close();
    // Waits until the driver's manual read queue holds count parked reads.
    testing::AssertionResult WaitParked(size_t count);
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
    // The bytes a completed read returned.
    static std::string Taken(umdfhost::HostRequest* read)
    {
        const std::vector<uint8_t> out = read->Output();
        return std::string(out.begin(), out.begin() + std::min(read->Information(), out.size()));
    }
    // The handflow record the port reports.
    serial::SERIAL_HANDFLOW ReportedHandflow()
    {
        umdfhost::HostRequest* get =
            IoctlDone(serial::IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(serial::SERIAL_HANDFLOW), false, true);
        EXPECT_EQ(get->Status(), S_OK);
        EXPECT_EQ(get->Information(), sizeof(serial::SERIAL_HANDFLOW));
        serial::SERIAL_HANDFLOW handflow = {};
        std::memcpy(&handflow, get->Output().data(), sizeof handflow);
        return handflow;
    }
    // Takes what the ring holds (up to 2000 bytes).
    std::string TakeRing()
    {
        std::string bytes(2000, '\0');
        uint64_t taken = 0;
        queue->ring.Read(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &taken);
        return bytes.substr(0, taken);
    }
    // A wait-on-mask request.
    umdfhost::HostRequest* WaitOnMask(size_t outputSize = 4, bool hasOutput = true)
    {
        return Ioctl(serial::IOCTL_SERIAL_WAIT_ON_MASK, {}, outputSize, false, hasOutput);
    }
    // Sends a datagram from the gateway's data port to the port's data link (or to the given
    // socket of it).
    void SendToPort(const std::string& datagram);
    void SendToLink(SOCKET link, const std::string& datagram);
    // Starts the receive thread the way a serial program does.
    void SetBaudRate(uint32_t baud);
    // Waits until a read's poll of the data link has gone round twice since the call: the read is
    // polling now. Counts through the socket seam the receives that carry a sender address; the
    // receive thread's carry none.
    testing::AssertionResult WaitPolling();
    // Returns once the receive thread is done with the datagram it was handling at the call (its
    // bytes may be in the ring before it has completed a wait for them).
    testing::AssertionResult WaitReceivePassed();
    // Waits until the ring holds count bytes; false when it came to hold more.
    testing::AssertionResult WaitRing(uint64_t count);
    // Waits until the request is pending and cancelable; false when it completed instead.
    testing::AssertionResult WaitPending(umdfhost::HostRequest* request);
    // The port's family under a new Mode, as a settings reply would give it.
    void UseMode(int32_t mode) { queue->SetSettings(Settings(queue->ControlId(), mode)); }
    void SetWaitMask(uint32_t mask)
    {
        ASSERT_EQ(IoctlDone(serial::IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0)->Status(), S_OK);
    }
    void SetTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant)
    {
        const serial::SERIAL_TIMEOUTS timeouts = {interval, multiplier, constant, 0, 0};
        std::vector<uint8_t> input(sizeof timeouts);
        std::memcpy(input.data(), &timeouts, sizeof timeouts);
        ASSERT_EQ(IoctlDone(serial::IOCTL_SERIAL_SET_TIMEOUTS, input, 0)->Status(), S_OK);
    }

    WinsockScope winsock;
    Collector debugLines{UDP_PORT_DEBUG};
    UdpListener data{ComDataPort(COM)};
    umdfhost::Host host;
    PortDevice* device = nullptr;
    SerialQueue* queue = nullptr;
    bool open = false;
};

// The port with the gateway's settings port answering: DEFAULT in Mode 4 unless the test says.
class PortTest : public HostedPortTest {
protected:
    void SetUp() override;

    SettingsGateway gateway;
};

}  // namespace porttest
