// The DEFAULT serial settings handlers: records the program reads and writes, line-control
// translation, time-outs, commands without data, and purge (the handshake commands are in
// HandshakeCommandsTest).
#include "PortFixture.h"

#include <cstring>

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class DefaultHandlersTest : public PortTest {
protected:
    // A fatal failure in SetUp keeps the test body from running when the open fails.
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_EQ(Open(), S_OK);
    }
    // Reads a record through an ioctl with no input and an output buffer of size bytes, and checks
    // that it succeeded and reported exactly size bytes.
    std::vector<uint8_t> Get(uint32_t code, size_t size)
    {
        HostRequest* request = IoctlDone(code, {}, size, false, true);
        EXPECT_EQ(request->Status(), S_OK) << std::hex << code;
        EXPECT_EQ(request->Information(), size) << std::hex << code;
        return request->Output();
    }
    // Gives back only the status, for setters whose result is just accepted or refused.
    HRESULT Set(uint32_t code, const std::vector<uint8_t>& input) { return IoctlDone(code, input, 0)->Status(); }
};

TEST_F(DefaultHandlersTest, GettersOnAFreshPort)
{
    PutInRing("1234567");
    // The third field is the count of bytes waiting in the ring, 7 after the PutInRing above.
    const SERIAL_STATUS status = {0, 0, 7, 0, 0, 0, {0, 0}};
    const struct { const char* name; uint32_t code; std::vector<uint8_t> expected; } table[] = {
        {"handflow", IOCTL_SERIAL_GET_HANDFLOW, Bytes(SERIAL_HANDFLOW{1, 0x40, 8, 2})},
        {"modem status", IOCTL_SERIAL_GET_MODEMSTATUS, U32(0)},
        {"properties", IOCTL_SERIAL_GET_PROPERTIES, Bytes(BuildCommProp({1024, 1024}))},
        {"comm status with 7 bytes in the ring", IOCTL_SERIAL_GET_COMMSTATUS, Bytes(status)},
        {"chars", IOCTL_SERIAL_GET_CHARS, {0x1A, 0, 0, 0, 0x11, 0x13}},
        {"baud rate", IOCTL_SERIAL_GET_BAUD_RATE, U32(9600)},
        {"line control", IOCTL_SERIAL_GET_LINE_CONTROL, {0, 0, 8}},
        {"time-outs", IOCTL_SERIAL_GET_TIMEOUTS, std::vector<uint8_t>(20, 0)},
    };
    // Each row reads with its expected record's own size, so Get also checks that the handler
    // fills exactly that many bytes.
    for (const auto& row : table)
        EXPECT_EQ(Get(row.code, row.expected.size()), row.expected) << row.name;
    // Byte-exact properties as a serial program sees them.
    const std::vector<uint8_t> properties = Get(IOCTL_SERIAL_GET_PROPERTIES, 64);
    // Compares the start of the raw 64-byte record byte for byte, so its header layout is checked,
    // not only the fields compared above.
    const uint8_t head[] = {0x40, 0, 2, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, memcmp(properties.data(), head, sizeof head));
}

TEST_F(DefaultHandlersTest, SettersStoreWhatThePortKeeps)
{
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{4096, 2048})), S_OK);
    SERIAL_COMMPROP properties;
    memcpy(&properties, Get(IOCTL_SERIAL_GET_PROPERTIES, 64).data(), 64);
    // The port reports one less than each size it was given: 4096 reads back 4095 and 2048 reads
    // back 2047.
    EXPECT_EQ(properties.CurrentRxQueue, 4095u);
    EXPECT_EQ(properties.CurrentTxQueue, 2047u);
    EXPECT_EQ(properties.MaxBaud, 0x00020000u);

    // The port keeps its handshake and special characters: those records are read and dropped.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{9, 9, 9, 9})), S_OK);
    // Stays 8, the fresh port's value, not the 9 just sent.
    EXPECT_EQ(ReportedHandflow().XonLimit, 8);
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_CHARS, {1, 2, 3, 4, 5, 6}), S_OK);
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_CHARS, 6), std::vector<uint8_t>({0x1A, 0, 0, 0, 0x11, 0x13}));

    EXPECT_EQ(Set(IOCTL_SERIAL_SET_FIFO_CONTROL, U32(0xC7)), S_OK);
    EXPECT_EQ(device->serial.fifoControl.load(), 0xC7u);

    // A rate of zero is stored, not refused.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, U32(0)), S_OK);   // accepted
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_BAUD_RATE, 4), U32(0));
    // Two bytes are shorter than the four-byte rate, so the handler refuses the record and the
    // zero stored above stays.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, {0x80, 0x25}), E_WDF_BUFFER_TOO_SMALL);
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_BAUD_RATE, 4), U32(0));   // a short record stores nothing
}

// The port's path through the translation; the translation's own cases are in FramingTest.
TEST_F(DefaultHandlersTest, LineControlTranslationBothWays)
{
    const struct {
        SERIAL_LINE_CONTROL set;
        uint32_t lineControl;
        uint8_t bitsPerChar;
        std::vector<uint8_t> readBack;
    } table[] = {
        {{0, 2, 7}, 0x1A, 8, {0, 2, 7}},
        {{0, 0, 9}, 0x1A, 8, {0, 2, 7}},   // invalid: completed, nothing changes
    };
    // Rows run in order on the same port: the invalid second row keeps what the first stored, so
    // its expected values repeat the first row's.
    for (const auto& row : table) {
        HostRequest* set = IoctlDone(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(row.set), 0);
        EXPECT_EQ(set->Status(), S_OK);
        // Completes with the record's size, 3, even when the record is invalid.
        EXPECT_EQ(set->Information(), 3u);
        EXPECT_EQ(device->serial.lineControl.load(), row.lineControl);
        EXPECT_EQ(queue->bitsPerChar.load(), row.bitsPerChar);
        EXPECT_EQ(Get(IOCTL_SERIAL_GET_LINE_CONTROL, 3), row.readBack);
    }
    device->serial.lineControl = 0x40 | 0x30 | 0x02;   // bit 6 and a parity pattern without a name
    // The unnamed pattern still reads back as a record with parity 0 and 7 data bits.
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_LINE_CONTROL, 3), std::vector<uint8_t>({0, 0, 7}));
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{0, 1, 8})), S_OK);
    // Parity 1 and 8 bits rewrite the low bits while bit 6 stays: 0x40 | 0x0B gives 0x4B.
    EXPECT_EQ(device->serial.lineControl.load(), 0x4Bu);   // bit 6 kept
}

TEST_F(DefaultHandlersTest, TimeoutsAllFiveAtMaximumAreRefusedAndZeroReadTotalsStartTheReceiveThread)
{
    // Distinct values, so any two fields swapped by the handler would show in the byte-for-byte
    // read-back.
    const SERIAL_TIMEOUTS stored = {10, 20, 30, 40, 50};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(stored)), S_OK);
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_TIMEOUTS, 20), Bytes(stored));
    // Nonzero read totals do not start the receive thread.
    EXPECT_FALSE(queue->RxThreadRunning());

    // All five fields at 0xFFFFFFFF are refused with an invalid argument, and the record stored
    // before is kept.
    HostRequest* refused = IoctlDone(IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(20, 0xFF), 0);
    EXPECT_EQ(refused->Status(), HR_INVALID_ARG);
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_TIMEOUTS, 20), Bytes(stored));

    // Nineteen bytes, one short of the 20-byte record, fail with buffer-too-small.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(19, 0)), E_WDF_BUFFER_TOO_SMALL);
    // The first field at its maximum with zero read totals is accepted and starts the receive
    // thread, which then names itself in a debug line.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{0xFFFFFFFF, 0, 0, 0, 0})), S_OK);
    EXPECT_TRUE(queue->RxThreadRunning());
    EXPECT_TRUE(debugLines.WaitFor({"--- RX THREAD STARTED ---"}));
}

TEST_F(DefaultHandlersTest, CommandsWithoutDataSucceedWithNone)
{
    for (uint32_t code : {IOCTL_SERIAL_GET_MODEM_CONTROL, IOCTL_SERIAL_GET_DTRRTS, IOCTL_SERIAL_CONFIG_SIZE,
                          IOCTL_SERIAL_GET_COMMCONFIG, IOCTL_SERIAL_GET_STATS, IOCTL_SERIAL_SET_MODEM_CONTROL,
                          IOCTL_SERIAL_SET_XOFF, IOCTL_SERIAL_SET_XON, IOCTL_SERIAL_XOFF_COUNTER,
                          IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_IMMEDIATE_CHAR,
                          IOCTL_SERIAL_SET_COMMCONFIG, IOCTL_SERIAL_CLEAR_STATS}) {
        // Each code gets a 16-byte output buffer and must succeed, report 0 bytes and leave the
        // buffer zero.
        HostRequest* request = IoctlDone(code, {}, 16, false, true);
        EXPECT_EQ(request->Status(), S_OK) << std::hex << code;
        EXPECT_EQ(request->Information(), 0u) << std::hex << code;
        EXPECT_EQ(request->Output(), std::vector<uint8_t>(16, 0)) << std::hex << code;
    }
    // The handshake record still reports 1 afterwards, so none of these commands changed it.
    EXPECT_EQ(ReportedHandflow().ControlHandShake, 1u);
}

TEST_F(DefaultHandlersTest, PurgeClearsTheRingAndAbortsParkedReads)
{
    PutInRing("0123456789");
    // Purging only the sending side leaves all ten ring bytes in place.
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR)), S_OK);
    EXPECT_EQ(queue->ring.DataCount(), 10u);   // nothing to abort on the sending side

    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXCLEAR)), S_OK);
    EXPECT_EQ(queue->ring.DataCount(), 0u);
    // The ring is empty after RXCLEAR, so the read completes with 0 bytes.
    HostRequest* read = ReadDone(10);
    EXPECT_EQ(read->Information(), 0u);

    // Reads parked in the port's manual queue (by the families that park them).
    HostRequest* parked[2];
    for (HostRequest*& request : parked) {
        request = host.Undispatched(umdfhost::HostRequest::Kind::Read, 8);
        // Forwarded straight into the read queue without passing the read handler, so they sit
        // there parked.
        ASSERT_EQ(request->ForwardToIoQueue(queue->readQueue), S_OK);
    }
    // RXABORT completes each parked read as aborted and leaves the manual queue empty.
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXABORT)), S_OK);
    for (HostRequest* request : parked) {
        ASSERT_TRUE(request->IsCompleted());
        EXPECT_EQ(request->Status(), HR_ABORTED);
    }
    EXPECT_EQ(host.ManualQueue()->Count(), 0u);
}

}  // namespace
}  // namespace porttest
