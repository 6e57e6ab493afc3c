// Requests of one open that act only after their close and the next open: each request kind at
// each point where it acts on the port, under each family whose path differs, with the close and
// the next open landed there through the request's held step (its handler called with the open it
// was dispatched in once the next open has begun, or one of its framework calls), the socket
// layer, the clock or the event log. Each request completes as one on a closed port (0x800703E3,
// nothing taken or sent) with its line, and the next open's ring, read queue, link, pending wait
// and settings are as they were. Each row fails when the check at its point is gone.
#include "FamilyFixture.h"
#include "SteppedRequest.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HandlerSlots.h"
#include "Wait.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

// Where the close and the next open land, and the request that meets them.
enum class Landing {
    ReadAtHandler,            // a read's handler runs once the next open has begun
    ReadDispatchedClosed,     // the same for a read dispatched while the port was closed
    HrdReadParking,           // an HRD read held in its own step before it parks (read totals 0)
    HrdReadPolling,           // the same before it polls (a read total), "new;" on the next open's link
    WriteAtHandler,
    WriteBetweenFrames,       // a write of two frames paused after its first
    WriteAfterSettings,       // a write whose settings exchange found no gateway
    ReadAfterSettingsReply,   // a read whose settings exchange got its reply
    IoctlAtHandler,           // a device-I/O-control's handler runs once the next open has begun
    SetterAfterItsInput,      // a setter held in its own step as it reads its input
};

struct Row {
    const char* name;
    Landing landing;
    int32_t controlId;
    uint32_t code = 0;                // of the device-I/O-control
    std::vector<uint8_t> input = {};
    // The next open parks a read of its own (HRD, read totals 0) instead of holding "new;".
    bool nextOpenParks = false;
    // The next open found no gateway: its settings are still needed.
    bool nextOpenWithoutSettings = false;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The settings the next open reports; a stale setter must leave every one as it is.
struct Reported {
    std::vector<uint8_t> timeouts, waitMask, handflow, baud, lineControl, properties;
    uint32_t fifo;
    int32_t mode, controlId;
    bool receiving;
    bool operator==(const Reported&) const = default;
};

// ---- seams ----

// A clock of the stepped kind (time moves only by the pauses taken on it) whose pause on one
// thread runs a step first: at once, or once a settings answer has been received on that thread.
std::function<void()> pauseStep;
std::atomic<DWORD> steppingThread{0};
std::atomic<bool> stepAfterAnswer{false};
std::atomic<bool> answerReceived{false};
std::atomic<uint64_t> now{1000000};

uint64_t LandingNowMs()
{
    return now.load();
}

void LandingSleepMs(uint32_t milliseconds)
{
    now += milliseconds;
    if (GetCurrentThreadId() == steppingThread.load() && pauseStep && (!stepAfterAnswer || answerReceived)) {
        const std::function<void()> step = std::move(pauseStep);
        pauseStep = nullptr;
        step();
    }
    Sleep(0);
}

const DriverClock landingClock = {LandingNowMs, LandingSleepMs};

int WSAAPI NotingRecvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    const int received = realUdpSocketApi.recvfrom(s, buffer, length, flags, from, fromLength);
    if (received == static_cast<int>(GATEWAY_SETTINGS_SIZE) && GetCurrentThreadId() == steppingThread.load())
        answerReceived = true;
    return received;
}

const UdpSocketApi* NotingSocketApi()
{
    static const UdpSocketApi api = [] {
        UdpSocketApi noting = realUdpSocketApi;
        noting.recvfrom = NotingRecvfrom;
        return noting;
    }();
    return &api;
}

// An event-log writer that runs a step at the entry with the given text.
std::function<void()> eventStep;
std::wstring eventStepText;

void SteppingEventWriter(const wchar_t* text, uint16_t)
{
    if (eventStep && eventStepText == text) {
        const std::function<void()> step = std::move(eventStep);
        eventStep = nullptr;
        step();
    }
}

class ReopenLandingTest : public FamilyPortTest, public testing::WithParamInterface<Row> {
protected:
    void TearDown() override
    {
        pauseStep = nullptr;
        eventStep = nullptr;
        steppingThread = 0;
        FamilyPortTest::TearDown();
    }

    // The close as the framework's clean-up runs it and the next open, on this thread; then what
    // the next open holds: a pending wait for TXEMPTY, and "new;" in its ring or a parked read.
    void CloseAndReopen(bool openHere = false)
    {
        queue->doCleanUp();
        open = false;
        Reopen(openHere);
    }
    void Reopen(bool openHere = false)
    {
        if (GetParam().nextOpenWithoutSettings) {
            gateway.Silence();
            driverClock = &landingClock;   // the open's 30 s search on a clock that only pauses move
            ASSERT_EQ(Open(), S_OK);
            ASSERT_TRUE(queue->SettingsNeeded());
            queue->SetSettings(Settings(GetParam().controlId));
        } else if (openHere) {
            // The request that lands here holds the settings exchange's lock, which an open takes.
            HostRequest* create = host.Undispatched(HostRequest::Kind::Create, 0);
            queue->OnCreateFile(host.DefaultQueue(), create, nullptr);
            ASSERT_EQ(create->Status(), S_OK);
            open = true;
            std::optional<std::string> datagram;
            do
                datagram = data.Next(HANG_MS);
            while (datagram.has_value() && !datagram->empty());
        } else {
            ASSERT_EQ(Open(), S_OK);
        }
        SetWaitMask(SERIAL_EV_TXEMPTY);
        nextWait = PendingWait();
        if (GetParam().nextOpenParks) {
            SetTimeouts(0, 0, 0);
            nextRead = host.Read(10);
            ASSERT_TRUE(WaitParked(1));
        } else if (GetParam().landing == Landing::HrdReadPolling) {
            // On the next open's link: a poll that received there would take it from that open.
            SendToPort(std::string("\0new;", 5));
            ASSERT_TRUE(kvttest::WaitUntil(
                [this] {
                    u_long waiting = 0;
                    return ioctlsocket(queue->DataLinkSocket(), FIONREAD, &waiting) == 0 && waiting != 0;
                },
                "the datagram to wait on the next open's link"));
        } else if (GetParam().landing != Landing::HrdReadParking) {
            PutInRing("new;");
        }
        reported = Report();
        asked = gateway.Requests();
    }

    Reported Report()
    {
        Reported now;
        now.timeouts = IoctlDone(IOCTL_SERIAL_GET_TIMEOUTS, {}, sizeof(SERIAL_TIMEOUTS), false)->Output();
        now.waitMask = IoctlDone(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, false)->Output();
        now.handflow = IoctlDone(IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(SERIAL_HANDFLOW), false)->Output();
        now.baud = IoctlDone(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(SERIAL_BAUD_RATE), false)->Output();
        now.lineControl = IoctlDone(IOCTL_SERIAL_GET_LINE_CONTROL, {}, sizeof(SERIAL_LINE_CONTROL), false)->Output();
        now.properties = IoctlDone(IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP), false)->Output();
        now.fifo = device->serial.fifoControl.load();
        now.mode = queue->Mode();
        now.controlId = queue->ControlId();
        now.receiving = queue->RxThreadRunning();
        return now;
    }

    // The request's handler called as its open's dispatch would have called it.
    void ReadWithOpen(HostRequest* request, uint32_t open, uint64_t length)
    {
        CallOnRead(RowForControlId(queue->ControlId()), {host.DefaultQueue(), request, length, queue, open});
    }
    void WriteWithOpen(HostRequest* request, uint32_t open, uint64_t length)
    {
        CallOnWrite(RowForControlId(queue->ControlId()), {host.DefaultQueue(), request, length, queue, open});
    }
    void IoctlWithOpen(HostRequest* request, uint32_t open)
    {
        const Row& row = GetParam();
        const IoctlParams params = {host.DefaultQueue(), request, row.code, row.input.size(), 0, queue, open};
        CallIoctlSlot(RowForControlId(queue->ControlId()), SlotForIoctl(row.code), params);
    }

    // The landing of the row; returns the request that met it, completed.
    HostRequest* Land();

    HostRequest* nextWait = nullptr;
    HostRequest* nextRead = nullptr;
    Reported reported;
    int asked = 0;
};

std::string Letters(size_t length)
{
    std::string bytes;
    for (size_t i = 0; i < length; ++i)
        bytes.push_back(static_cast<char>('A' + i % 26));
    return bytes;
}

HostRequest* ReopenLandingTest::Land()
{
    const Row& row = GetParam();
    const uint32_t first = queue->Session();
    const std::vector<uint8_t> written = {'F', 'A', ';'};
    switch (row.landing) {
    case Landing::ReadAtHandler: {
        CloseAndReopen();
        HostRequest* read = host.Undispatched(HostRequest::Kind::Read, 10);
        ReadWithOpen(read, first, 10);
        return read;
    }
    case Landing::ReadDispatchedClosed: {
        Close();
        const uint32_t closed = queue->Session();
        Reopen();
        HostRequest* read = host.Undispatched(HostRequest::Kind::Read, 10);
        ReadWithOpen(read, closed, 10);
        return read;
    }
    case Landing::HrdReadParking:
    case Landing::HrdReadPolling: {
        SetTimeouts(0, 0, row.landing == Landing::HrdReadParking ? 0 : 5000);
        HostRequest* read = host.Undispatched(HostRequest::Kind::Read, 10);
        SteppedRequest stepped(read, [this] { CloseAndReopen(); });
        queue->OnRead(host.DefaultQueue(), &stepped, 10);
        return read;
    }
    case Landing::WriteAtHandler: {
        CloseAndReopen();
        HostRequest* write = host.Undispatched(HostRequest::Kind::Write, 0, written);
        WriteWithOpen(write, first, written.size());
        return write;
    }
    case Landing::WriteBetweenFrames: {
        // Mode 4 stages each frame and pauses after it: the close and the next open come in the
        // pause after the first of two.
        const std::string bytes = Letters(1500);
        HostRequest* write = host.Undispatched(HostRequest::Kind::Write, 0, {bytes.begin(), bytes.end()});
        steppingThread = GetCurrentThreadId();
        pauseStep = [this] { CloseAndReopen(); };
        driverClock = &landingClock;
        queue->OnWrite(host.DefaultQueue(), write, bytes.size());
        return write;
    }
    case Landing::WriteAfterSettings: {
        // The first open found no gateway: the write asks again, finds none, and logs it.
        HostRequest* write = host.Undispatched(HostRequest::Kind::Write, 0, written);
        eventStepText = L"SerialQueue OnWrite: Failed getting settings!";
        eventStep = [this, &row] {
            gateway.AnswerWith(Settings(row.controlId));
            CloseAndReopen();
        };
        SetEventLogWriter(SteppingEventWriter);
        queue->OnWrite(host.DefaultQueue(), write, written.size());
        return write;
    }
    case Landing::ReadAfterSettingsReply: {
        // The first open found no gateway; the read's exchange gets Mode 1, and the close and the
        // next open (which gets Mode 2) come in the pause after that answer, before it is stored.
        gateway.AnswerWith(Settings(row.controlId, 1));
        HostRequest* read = host.Undispatched(HostRequest::Kind::Read, 10);
        steppingThread = GetCurrentThreadId();
        answerReceived = false;
        stepAfterAnswer = true;
        pauseStep = [this, &row] {
            gateway.AnswerWith(Settings(row.controlId, 2));
            CloseAndReopen(true);
        };
        udpSocketApi = NotingSocketApi();
        queue->OnRead(host.DefaultQueue(), read, 10);
        stepAfterAnswer = false;
        return read;
    }
    case Landing::IoctlAtHandler: {
        CloseAndReopen();
        HostRequest* request = host.Undispatched(HostRequest::Kind::DeviceIoControl, 4, row.input);
        IoctlWithOpen(request, first);
        return request;
    }
    case Landing::SetterAfterItsInput: {
        HostRequest* request = host.Undispatched(HostRequest::Kind::DeviceIoControl, 0, row.input);
        SteppedRequest stepped(request, [this] { CloseAndReopen(); });
        queue->OnDeviceIoControl(host.DefaultQueue(), &stepped, row.code, row.input.size(), 0);
        return request;
    }
    }
    return nullptr;
}

TEST_P(ReopenLandingTest, ARequestOfAClosedOpenLeavesTheNextOpenAlone)
{
    const Row& row = GetParam();
    const bool noSettingsAtFirst =
        row.landing == Landing::WriteAfterSettings || row.landing == Landing::ReadAfterSettingsReply;
    if (noSettingsAtFirst) {
        gateway.Silence();
        now = 1000000;
        driverClock = &landingClock;   // the open's 30 s search on a clock that only pauses move
        ASSERT_EQ(Open(), S_OK);
        ASSERT_TRUE(queue->SettingsNeeded());
        queue->SetSettings(Settings(row.controlId));   // the family, with settings still needed
    } else {
        OpenAs(row.controlId);
    }
    debugLines.Take();

    HostRequest* stale = Land();
    ASSERT_NE(stale, nullptr);
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    SetEventLogWriter(nullptr);
    udpSocketApi = &realUdpSocketApi;
    UseRealClock();
    ASSERT_NE(nextWait, nullptr) << "the close and the next open never came";

    ASSERT_TRUE(stale->IsCompleted());
    EXPECT_EQ(stale->Status(), HR_ABORTED);
    // A write of two frames counts the first, which went in its own open.
    EXPECT_EQ(stale->Information(), row.landing == Landing::WriteBetweenFrames ? 1023u : 0u);
    EXPECT_TRUE(debugLines.WaitFor({"the request's open has ended, completed as on a closed port"}));

    // The next open's settings, pending wait, read queue and link are as it left them.
    EXPECT_TRUE(Report() == reported) << "a setting of the next open changed";
    EXPECT_EQ(gateway.Requests(), asked) << "the gateway was asked for settings";
    gateway.AnswerWith(Settings(row.controlId));
    EXPECT_TRUE(nextWait->IsCancelable() && !nextWait->IsCompleted()) << "the next open's wait was answered";
    SetTimeouts(0, 0, 1);   // an HRD read the ring cannot serve ends at once
    if (row.nextOpenParks) {
        EXPECT_EQ(host.ManualQueue()->Count(), 1u) << "the next open's parked read was ended";
        PutInRing("new;");
        ReadDone(10);
        ASSERT_TRUE(nextRead->WaitCompleted(HANG_MS));
        EXPECT_EQ(Taken(nextRead), "new;");
    } else {
        // "new;" comes once the read has passed the point it parks at.
        if (row.landing == Landing::HrdReadParking)
            PutInRing("new;");
        EXPECT_EQ(host.ManualQueue()->Count(), 0u) << "the read was parked in the next open";
        HostRequest* next = ReadDone(10);
        EXPECT_EQ(next->Status(), S_OK);
        EXPECT_EQ(Taken(next), "new;") << "the next open's ring";
    }
    // Nothing went out on the next open's link: the marker written now is the first datagram.
    UseMode(1);
    SetWaitMask(0);
    EXPECT_EQ(WriteDone("marker")->Status(), S_OK);
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0marker", 7));
}

SERIAL_TIMEOUTS StaleTimeouts()
{
    return {7, 7, 7, 7, 7};
}

SERIAL_HANDFLOW StaleHandflow()
{
    SERIAL_HANDFLOW handflow = {};
    handflow.ControlHandShake = 0x3;
    handflow.FlowReplace = 0x80;
    handflow.XonLimit = 11;
    handflow.XoffLimit = 12;
    return handflow;
}

INSTANTIATE_TEST_SUITE_P(
    Landings, ReopenLandingTest,
    testing::Values(
        // A read takes the ring's bytes only in its own open, under every family's read.
        Row{"Read_DEFAULT", Landing::ReadAtHandler, FAMILY_DEFAULT},
        Row{"Read_PCC", Landing::ReadAtHandler, FAMILY_PCC},
        Row{"Read_icom_rs_ba1", Landing::ReadAtHandler, FAMILY_ICOM_RS_BA1},
        Row{"Read_arcp_480", Landing::ReadAtHandler, FAMILY_ARCP_480},
        Row{"Read_HRD", Landing::ReadAtHandler, FAMILY_HRD},
        Row{"ReadDispatchedWhileClosed", Landing::ReadDispatchedClosed, FAMILY_DEFAULT},
        Row{"HrdReadParking", Landing::HrdReadParking, FAMILY_HRD},
        Row{"HrdReadPolling", Landing::HrdReadPolling, FAMILY_HRD},
        Row{"ReadAfterSettingsReply", Landing::ReadAfterSettingsReply, FAMILY_DEFAULT},
        // A write sends and answers a TXEMPTY wait only in its own open, under each write path.
        Row{"Write_DEFAULT", Landing::WriteAtHandler, FAMILY_DEFAULT},
        Row{"Write_HRD", Landing::WriteAtHandler, FAMILY_HRD},
        Row{"Write_arcp_480", Landing::WriteAtHandler, FAMILY_ARCP_480},
        Row{"WriteBetweenFrames", Landing::WriteBetweenFrames, FAMILY_DEFAULT},
        Row{"WriteAfterSettings", Landing::WriteAfterSettings, FAMILY_DEFAULT},
        // Purges, setters and waits change only their own open.
        Row{"Purge_DEFAULT", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_PURGE,
            U32(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)},
        Row{"Purge_HRD", Landing::IoctlAtHandler, FAMILY_HRD, IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXABORT), true},
        Row{"SetTimeouts", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_TIMEOUTS, Bytes(StaleTimeouts())},
        Row{"SetTimeoutsAfterItsInput", Landing::SetterAfterItsInput, FAMILY_DEFAULT, IOCTL_SERIAL_SET_TIMEOUTS,
            Bytes(StaleTimeouts())},
        Row{"SetWaitMask", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_WAIT_MASK,
            U32(SERIAL_EV_RXCHAR)},
        Row{"SetBaudRate", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_BAUD_RATE, U32(1200)},
        // Nor does it ask the gateway for the next open's settings.
        Row{"SetBaudRateWithSettingsNeeded", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_BAUD_RATE,
            U32(1200), false, true},
        // Nor start the next open's receive thread.
        Row{"SetTimeoutsOfZeroReadTotals", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_TIMEOUTS,
            Bytes(SERIAL_TIMEOUTS{0xFFFFFFFF, 0, 0, 7, 7})},
        Row{"SetLineControl", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_LINE_CONTROL,
            Bytes(SERIAL_LINE_CONTROL{2, 2, 7})},
        Row{"SetQueueSize", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_QUEUE_SIZE,
            Bytes(SERIAL_QUEUE_SIZE{4096, 4096})},
        Row{"SetFifoControl", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_FIFO_CONTROL, U32(0xC7)},
        Row{"SetDtr_DEFAULT", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_SET_DTR},
        Row{"SetRts_arcp_480", Landing::IoctlAtHandler, FAMILY_ARCP_480, IOCTL_SERIAL_SET_RTS},
        Row{"SetHandflow_PCC", Landing::IoctlAtHandler, FAMILY_PCC, IOCTL_SERIAL_SET_HANDFLOW, Bytes(StaleHandflow())},
        Row{"SetHandflowAfterItsInput_PCC", Landing::SetterAfterItsInput, FAMILY_PCC, IOCTL_SERIAL_SET_HANDFLOW,
            Bytes(StaleHandflow())},
        Row{"WaitOnMask_DEFAULT", Landing::IoctlAtHandler, FAMILY_DEFAULT, IOCTL_SERIAL_WAIT_ON_MASK},
        Row{"WaitOnMask_arcp_480", Landing::IoctlAtHandler, FAMILY_ARCP_480, IOCTL_SERIAL_WAIT_ON_MASK}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
