// The PCC family's own handlers: the handflow it stores and reports with the CTS and DSR
// handshake forced on, reads, and its character dumps (a read on an empty ring is in
// EmptyRingReadTest, its handshake commands in HandshakeCommandsTest).
#include "FamilyFixture.h"

#include <cstring>

#include "handlers/PccFamily.h"

// Compared and printed by the checks; looked up beside the record.
namespace serial {

// Equality compares the two records byte for byte, so every field must match, including the sign
// of the negative limits in the set steps.
bool operator==(const SERIAL_HANDFLOW& a, const SERIAL_HANDFLOW& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The two bit masks print in hex and the limits in decimal (std::dec is restored before XonL), so
// a failed comparison shows the masks as the driver's log lines do.
std::ostream& operator<<(std::ostream& out, const SERIAL_HANDFLOW& h)
{
    return out << std::hex << "{CH " << h.ControlHandShake << ", FR " << h.FlowReplace << std::dec << ", XonL "
               << h.XonLimit << ", XoffL " << h.XoffLimit << "}";
}

}  // namespace serial

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class PccTest : public FamilyPortTest {
protected:
    void SetUp() override
    {
        FamilyPortTest::SetUp();
        OpenAs(FAMILY_PCC);
    }
    // Copies the handflow under the device's record lock, so the test reads whole records as the
    // handlers store them.
    SERIAL_HANDFLOW Stored()
    {
        std::lock_guard<std::mutex> guard(device->serial.recordLock);
        return device->serial.handflow;
    }
};

// The forced bits are 0x18: the default 0x01 is reported as 0x01|0x18 = 0x19, while the record
// itself still holds 0x01.
TEST_F(PccTest, TheHandflowIsStoredAndReportedWithTheHandshakeBitsForced)
{
    // The default handflow is reported with the bits, and kept without them.
    EXPECT_EQ(ReportedHandflow(), (SERIAL_HANDFLOW{0x19, 0x40, 8, 2}));
    EXPECT_TRUE(debugLines.WaitFor({"PCC get_handflow: CH=19h FR=40h XonL=8 XofL=2"}));
    EXPECT_EQ(Stored(), (SERIAL_HANDFLOW{0x01, 0x40, 8, 2}));

    // The steps run in order on one port, so each failing step checks that the record the first
    // step stored ({0x19, 0x40, 2048, 512}) is left untouched.
    const struct {
        const char* name;
        std::vector<uint8_t> input;
        bool hasInput;
        HRESULT status;
        const char* line;
        SERIAL_HANDFLOW stored;
    } steps[] = {
        {"stored with the bits", Bytes(SERIAL_HANDFLOW{0x01, 0x40, 2048, 512}), true, S_OK, "PCC set_handflow:",
         {0x19, 0x40, 2048, 512}},
        {"12-byte input", std::vector<uint8_t>(12, 0x77), true, E_WDF_BUFFER_TOO_SMALL,
         "PCC set_handflow FAILED 8007007A", {0x19, 0x40, 2048, 512}},
        {"no input", {}, false, HR_INVALID_DATA, "PCC set_handflow FAILED 8007000D", {0x19, 0x40, 2048, 512}},
        {"negative limits and every other bit kept", Bytes(SERIAL_HANDFLOW{0x80000002, 0xFFFFFFFF, -1, -7}), true, S_OK,
         "PCC set_handflow:", {0x8000001A, 0xFFFFFFFF, -1, -7}},
        {"a longer input: its first 16 bytes", std::vector<uint8_t>(24, 0x00), true, S_OK, "PCC set_handflow:",
         {0x18, 0, 0, 0}},
    };
    for (const auto& step : steps) {
        // Discards the lines of earlier steps, so WaitFor can only match this step's own line.
        debugLines.Take();
        HostRequest* set = IoctlDone(IOCTL_SERIAL_SET_HANDFLOW, step.input, 0, step.hasInput, false);
        EXPECT_EQ(set->Status(), step.status) << step.name;
        EXPECT_EQ(set->Information(), 0u) << step.name;
        EXPECT_TRUE(debugLines.WaitFor({step.line})) << step.name;
        EXPECT_EQ(Stored(), step.stored) << step.name;
        // The report ORs the same bits into a record that already holds them, so it equals the
        // stored record.
        EXPECT_EQ(ReportedHandflow(), step.stored) << step.name;
    }
}

TEST_F(PccTest, AGetHandflowWithoutRoomFailsAndChangesNothing)
{
    // With no output buffer the get fails as invalid data, and with 8 bytes as too small; in both
    // cases the output stays all zeros, because nothing is copied.
    const struct { const char* name; size_t outputSize; bool hasOutput; HRESULT status; const char* line; } cases[] = {
        {"no output", 0, false, HR_INVALID_DATA, "PCC get_handflow FAILED 8007000D"},
        {"8-byte output", 8, true, E_WDF_BUFFER_TOO_SMALL, "PCC get_handflow FAILED 8007007A"},
    };
    for (const auto& c : cases) {
        debugLines.Take();
        HostRequest* get = IoctlDone(IOCTL_SERIAL_GET_HANDFLOW, {}, c.outputSize, false, c.hasOutput);
        EXPECT_EQ(get->Status(), c.status) << c.name;
        EXPECT_EQ(get->Information(), 0u) << c.name;
        EXPECT_EQ(get->Output(), std::vector<uint8_t>(c.outputSize, 0)) << c.name;
        EXPECT_TRUE(debugLines.WaitFor({c.line})) << c.name;
    }
    // The failed gets leave the default record as it was, still without the forced bits.
    EXPECT_EQ(Stored(), (SERIAL_HANDFLOW{0x01, 0x40, 8, 2}));
}

TEST_F(PccTest, ReadsTakeWhatTheRingHolds)
{
    // Builds "0123456789" ten times over; the 10-byte read takes the first ten bytes and leaves 90
    // in the ring.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred.push_back(static_cast<char>('0' + i % 10));
    PutInRing(hundred);
    debugLines.Take();
    HostRequest* read = ReadDone(10);
    EXPECT_EQ(read->Status(), S_OK);
    EXPECT_EQ(Taken(read), "0123456789");
    EXPECT_EQ(queue->ring.DataCount(), 90u);
    EXPECT_TRUE(debugLines.WaitFor({"PCC onread"}));
    EXPECT_TRUE(debugLines.WaitFor({"PCC RD: 0123456789[10]"}));

    // A read without output memory is completed by the memory helper and takes nothing.
    HostRequest* bare = WithoutMemory(pcc_onread, HostRequest::Kind::Read, 10);
    EXPECT_EQ(bare->Status(), HR_INVALID_DATA);
    EXPECT_EQ(queue->ring.DataCount(), 90u);
    // The bare request was refused before the handler reached its no-data path, so that event is
    // never logged.
    EXPECT_EQ(EventCount("PCC onread: NO DATA!"), 0);
}

TEST_F(PccTest, DumpsShowTheBytesAsCharacters)
{
    UseRecordingClock();   // the line-time pauses are recorded, not slept
    // The dump lines below carry the "[COM-9]" label.
    UseMode(1);
    std::string big(2100, 'x');
    const struct {
        const char* name;
        bool write;
        std::string bytes;
        std::string line;   // the whole line, label included
    } table[] = {
        {"read with a zero byte", false, std::string("A\0B", 3), "[COM-9] PCC RD: AB[3]"},
        {"write", true, "FA;", "[COM-9] PCC WR: FA;[3]"},
        // A dump longer than a line is cut with the line, never beyond its buffer.
        {"write of 2100 bytes", true, big, "[COM-9] PCC WR: " + std::string(1399 - 16, 'x')},
    };
    for (const auto& row : table) {
        debugLines.Take();
        if (row.write) {
            EXPECT_EQ(WriteDone(row.bytes)->Information(), row.bytes.size()) << row.name;
            data.Drain(50);
        } else {
            PutInRing(row.bytes);
            EXPECT_EQ(Taken(ReadDone(100)), row.bytes) << row.name;
        }
        const std::string prefix = row.write ? "PCC WR:" : "PCC RD:";
        ASSERT_TRUE(debugLines.WaitFor({prefix})) << row.name;
        std::vector<std::string> dumps;
        // Keeps only the dump lines of this row; exactly one dump per row shows that a long dump
        // is cut rather than spread over several lines.
        for (const std::string& line : debugLines.Take()) {
            if (line.find(prefix) != std::string::npos)
                dumps.push_back(line);
        }
        ASSERT_EQ(dumps.size(), 1u) << row.name;
        EXPECT_EQ(dumps[0], row.line) << row.name;
    }
}

TEST_F(PccTest, DatagramsAndWritesShowTheFamilysLines)
{
    SetBaudRate(9600);
    // The gateway's datagram starts with a zero byte: the handler reports all 5 bytes received and
    // requested, and the ring is to end up with exactly 3.
    SendToPort(std::string("\x00" "IF;X", 5));
    EXPECT_TRUE(debugLines.WaitFor({"PCC procread rx=5, rq=5"}));
    ASSERT_TRUE(WaitRing(3));
    WriteDone("FA;");
    EXPECT_TRUE(debugLines.WaitFor({"PCC onwrite"}));
    // The port's datagram puts the same leading zero byte before the written bytes; value_or("")
    // turns a missing datagram into a failed comparison.
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0FA;", 4));
}

}  // namespace
}  // namespace porttest
