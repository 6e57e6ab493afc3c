// The arcp_480 family through the framework host: the carriage-return rule in both directions,
// unframed datagrams, reads and what completes a kept wait (a read on an empty ring is in
// EmptyRingReadTest, its handshake commands in HandshakeCommandsTest, its wait-on-mask in EventsTest);
// and the data slots of each family's row reaching that family's handlers.
#include "FamilyFixture.h"

#include "HandlerSlots.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class Arcp480Test : public FamilyPortTest {
protected:
    void SetUp() override
    {
        FamilyPortTest::SetUp();
        OpenAs(FAMILY_ARCP_480);
    }
};

// The write's path through the carriage-return rule: the rule's own cases are in Arcp480FramingTest.
TEST_F(Arcp480Test, AWriteLosesTheCarriageReturnBehindTheStopAndCompletesWithItsFullLength)
{
    const struct {
        const char* name;
        int32_t mode;
        std::string written;
        std::string sent;
        const char* dump;
    } table[] = {
        {"Mode 4 command", 4, "FA;\r", "FA;", "arcp_480_onwrite 46 41 3B 0D [4]"},
        {"the first byte is not looked at", 4, ";\rX", ";\rX", "arcp_480_onwrite 3B 0D 58 [3]"},
        // The Mode's own stop, and a Mode whose frames go out unstaged.
        {"stop 0 in Mode 1", 1, std::string("A\0\rB", 4), std::string("A\0B", 3), "arcp_480_onwrite 41 00 0D 42 [4]"},
    };
    for (const auto& row : table) {
        UseMode(row.mode);
        debugLines.Take();
        HostRequest* write = WriteDone(row.written);
        EXPECT_EQ(write->Status(), S_OK) << row.name;
        EXPECT_EQ(write->Information(), row.written.size()) << row.name;
        const auto datagram = data.Next(HANG_MS);
        ASSERT_TRUE(datagram) << row.name;
        EXPECT_EQ(*datagram, std::string(1, '\0') + row.sent) << row.name;
        EXPECT_TRUE(debugLines.WaitFor({row.dump})) << row.name;
    }
    UseMode(4);
    WriteDone("marker;");   // sent behind any datagram too many
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0marker;", 8));
}

TEST_F(Arcp480Test, DatagramsGoToTheRingWholeLessTheCarriageReturnsBehindTheStop)
{
    const struct {
        const char* name;
        int32_t mode;
        std::string datagram;
        std::string stored;   // empty: nothing stored
        std::vector<const char*> lines;
        bool sizeDiffLine;
    } table[] = {
        {"Mode 4 command", 4, std::string("\0FA;\r", 5), "FA;", {"MSGSIZE diff = 2", "arcp_480_procread: bytes=3+1"},
         true},
        {"without a carriage return", 4, std::string("\0FA;", 4), "FA;", {"arcp_480_procread: bytes=3+1"}, false},
        {"no stop character needed", 4, std::string("\0FA", 3), "FA", {"arcp_480_procread: bytes=2+1"}, false},
        {"bytes behind the stop stay", 4, std::string("\0FA;\rIF;", 8), "FA;IF;",
         {"MSGSIZE diff = 2", "arcp_480_procread: bytes=6+1"}, true},
        {"Mode 2", 2, std::string("\0\xFE\xFD\r\x01", 5), "\xFE\xFD\x01", {"arcp_480_procread: bytes=3+1"}, true},
        {"stop 0 in Mode 3", 3, std::string("\0A\0\rB", 5), std::string("A\0B", 3), {"arcp_480_procread: bytes=3+1"},
         true},
        {"a datagram of 1 byte", 4, std::string("\0", 1), "", {"arcp_480_procread: Skipped 1 bytes"}, false},
    };
    SetBaudRate(9600);
    for (const auto& row : table) {
        UseMode(row.mode);
        debugLines.Take();
        SendToPort(row.datagram);
        for (const char* line : row.lines)
            EXPECT_TRUE(debugLines.WaitFor({line})) << row.name << ": " << line;
        if (!row.stored.empty()) {
            ASSERT_TRUE(WaitRing(row.stored.size())) << row.name;
            EXPECT_TRUE(debugLines.WaitFor({"arcp_480_procread:", "[" + std::to_string(row.stored.size()) + "]"}))
                << row.name;
        }
        EXPECT_EQ(TakeRing(), row.stored) << row.name;
        EXPECT_EQ(debugLines.Count("MSGSIZE diff"), row.sizeDiffLine ? 1 : 0) << row.name;
    }
}

TEST_F(Arcp480Test, AReadTakesWhatTheRingHolds)
{
    const struct {
        const char* name;
        std::string ring;
        size_t length;
        HRESULT status;
        std::string data;
        const char* line;
    } table[] = {
        {"3 bytes, read 10", "abc", 10, S_OK, "abc", "arcp_480_onread COMPLETE 61 62 63 [3]"},
        {"10 bytes, read 4", "0123456789", 4, S_OK, "0123", "arcp_480_onread COMPLETE 30 31 32 33 [4]"},
    };
    for (const auto& row : table) {
        queue->ring.Clear();
        PutInRing(row.ring);
        debugLines.Take();
        HostRequest* read = ReadDone(row.length);
        EXPECT_EQ(read->Status(), row.status) << row.name;
        EXPECT_EQ(read->Information(), row.data.size()) << row.name;
        const std::vector<uint8_t> out = read->Output();
        EXPECT_EQ(std::string(out.begin(), out.begin() + row.data.size()), row.data) << row.name;
        EXPECT_EQ(TakeRing(), row.ring.substr(row.data.size())) << row.name;
        EXPECT_TRUE(debugLines.WaitFor({row.line})) << row.name;
    }
}

// How its wait handler answers is in EventsTest's table; here what completes a wait it keeps: its own
// receive path and a write; and after a cancel the port still receives.
TEST_F(Arcp480Test, AKeptWaitIsCompletedByDataOrByAWriteAndDataStillArrivesAfterACancel)
{
    SetBaudRate(9600);
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* wait = WaitOnMask();
    ASSERT_TRUE(WaitPending(wait));
    SendToPort(std::string("\0FA;\r", 5));
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), S_OK);
    EXPECT_EQ(wait->OutputU32(), SERIAL_EV_RXCHAR);   // the family adds no event of its own
    EXPECT_EQ(TakeRing(), "FA;");

    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* cancelled = WaitOnMask();
    ASSERT_TRUE(WaitPending(cancelled));
    EXPECT_TRUE(host.Cancel(cancelled));
    ASSERT_TRUE(cancelled->IsCompleted());
    EXPECT_EQ(cancelled->Status(), HR_ABORTED);

    // A mask without RXCHAR keeps the wait too, for the write that reports TXEMPTY.
    SetWaitMask(SERIAL_EV_TXEMPTY);
    HostRequest* txempty = WaitOnMask();
    ASSERT_TRUE(WaitPending(txempty));
    WriteDone("FA;");
    ASSERT_TRUE(txempty->IsCompleted());
    EXPECT_EQ(txempty->Status(), S_OK);
    EXPECT_EQ(txempty->OutputU32(), SERIAL_EV_TXEMPTY);

    // The port still receives after the cancel.
    SendToPort(std::string("\0IF;", 4));
    ASSERT_TRUE(WaitRing(3));
    EXPECT_EQ(TakeRing(), "IF;");
}

// Each family's row sends reads, writes and datagrams to that family's own handlers.
TEST_F(PortTest, TheDataSlotsReachTheFamilyOfTheControlId)
{
    ASSERT_EQ(Open(), S_OK);
    SetBaudRate(9600);
    const struct {
        int32_t controlId;
        const char* read;
        const char* write;
        const char* datagram;   // empty: the family says nothing for a stored datagram
    } table[] = {
        {FAMILY_HRD, "HRD RD:", "HRD WR:", ""},
        {FAMILY_ARCP_480, "arcp_480_onread COMPLETE", "arcp_480_onwrite", "arcp_480_procread: bytes="},
        {FAMILY_DEFAULT, "DEFAULT onread:", "DEFAULT onwrite", "-> written to ringbuffer:"},
        // No family has these: the DEFAULT handlers serve, and each use says so in the event log.
        {5, "DEFAULT onread:", "DEFAULT onwrite", "-> written to ringbuffer:"},
        {-1, "DEFAULT onread:", "DEFAULT onwrite", "-> written to ringbuffer:"},
    };
    for (const auto& row : table) {
        queue->SetSettings(Settings(row.controlId, 4));
        debugLines.Take();
        SendToPort(std::string("\0FA;", 4));
        ASSERT_TRUE(WaitRing(3)) << row.controlId;
        HostRequest* read = ReadDone(10);
        EXPECT_EQ(read->Status(), S_OK) << row.controlId;
        EXPECT_EQ(read->Information(), 3u) << row.controlId;
        EXPECT_EQ(WriteDone("IF;")->Status(), S_OK) << row.controlId;
        EXPECT_TRUE(data.Next(HANG_MS)) << row.controlId;
        EXPECT_TRUE(debugLines.WaitFor({row.read})) << row.controlId;
        EXPECT_TRUE(debugLines.WaitFor({row.write})) << row.controlId;
        if (*row.datagram != '\0') {
            EXPECT_TRUE(debugLines.WaitFor({row.datagram})) << row.controlId;
        } else {
            // A line the family gave after storing the datagram could still be on its way: the
            // receive thread stores the next one only once it is through with this one.
            SendToPort(std::string("\0FA;", 4));
            ASSERT_TRUE(WaitRing(3)) << row.controlId;
            queue->ring.Clear();
            EXPECT_EQ(debugLines.Count("procread"), 0) << row.controlId;
        }
        const int unknown = EventCount("SerialQueue OnDeviceIoControl: No drivers functions!");
        if (row.controlId >= 0 && row.controlId < FAMILY_COUNT)
            EXPECT_EQ(unknown, 0) << row.controlId;
        else
            EXPECT_GE(unknown, 3) << row.controlId << ": the datagram, the read and the write";
    }
}

}  // namespace
}  // namespace porttest
