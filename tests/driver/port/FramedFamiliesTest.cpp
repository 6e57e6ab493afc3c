// What the icom_rs_ba1 and PCC families share, run under each: datagrams framed by the Mode's stop
// character into the ring, waits completed by data without an RXFLAG of their own, a failing ring,
// and writes.
#include "FamilyFixture.h"

#include <algorithm>

#include "handlers/IcomRsBa1Family.h"
#include "handlers/PccFamily.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

struct Family {
    const char* name;
    int32_t controlId;
    const char* procread;   // the name its receive lines begin with
    IoRequestHandler onwrite;
};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.name;
}

class FramedFamiliesTest : public FamilyPortTest, public testing::WithParamInterface<Family> {
protected:
    void SetUp() override
    {
        FamilyPortTest::SetUp();
        OpenAs(GetParam().controlId);
        SetBaudRate(9600);   // starts the receive thread
    }
    std::string Line(const std::string& text) const { return std::string(GetParam().procread) + ": " + text; }
    // Waits until exactly count entries with the text were written.
    static bool WaitEvents(const std::string& text, int count)
    {
        EXPECT_TRUE(kvttest::WaitUntil([&] { return EventCount(text) >= count; }, "event \"" + text + "\""));
        return EventCount(text) == count;
    }
    // Position of the first collected line containing the text, -1 when none.
    static int IndexOf(const std::vector<std::string>& lines, const std::string& text)
    {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }
};

TEST_P(FramedFamiliesTest, DatagramsAreFramedByTheModesStopCharacter)
{
    const struct {
        const char* name;
        int32_t mode;
        std::string datagram;
        std::string stored;            // empty: dropped
        std::string notFound;          // the stop character's line when dropped for want of one
    } table[] = {
        {"Mode 4, bytes after the stop dropped", 4, std::string("\x00" "IF;X", 5), "IF;", ""},
        {"Mode 2 frame", 2, std::string("\x00\xFE\x94\x0E\x00\xFD", 6), std::string("\xFE\x94\x0E\x00\xFD", 5), ""},
        {"Mode 2, the Kind byte is not looked at", 2, std::string("\xFD\xFD", 2), std::string("\xFD", 1), ""},
        {"Mode 4 without a stop", 4, std::string("\x00" "IF", 3), "", "Could not find Stop-Character 3B"},
        {"Mode 1, stop 00 not after the Kind byte", 1, std::string("\x00" "AB", 3), "", "Could not find Stop-Character 00"},
        {"datagram of 1 byte", 4, std::string("\x00", 1), "", ""},
    };
    for (const auto& row : table) {
        UseMode(row.mode);
        debugLines.Take();
        SendToPort(row.datagram);
        if (!row.stored.empty()) {
            ASSERT_TRUE(WaitRing(row.stored.size())) << row.name;
            HostRequest* read = ReadDone(100);
            EXPECT_EQ(read->Status(), S_OK) << row.name;
            EXPECT_EQ(Taken(read), row.stored) << row.name;
            continue;
        }
        const std::string skipped = Line("Skipped " + std::to_string(row.datagram.size()) + " bytes");
        ASSERT_TRUE(debugLines.WaitFor({skipped})) << row.name;
        const std::vector<std::string> lines = debugLines.Take();
        if (!row.notFound.empty()) {
            const int notFound = IndexOf(lines, Line(row.notFound));
            EXPECT_GE(notFound, 0) << row.name;
            EXPECT_LT(notFound, IndexOf(lines, skipped)) << row.name;
        }
        EXPECT_EQ(queue->ring.DataCount(), 0u) << row.name;
    }
}

TEST_P(FramedFamiliesTest, DataCompletesAPendingWaitWithoutAnEventOfItsOwn)
{
    UseMode(4);
    const struct { uint32_t mask; uint32_t events; } table[] = {
        {SERIAL_EV_RXCHAR, SERIAL_EV_RXCHAR},
        {SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG, SERIAL_EV_RXCHAR},   // DEFAULT would add RXFLAG
        {SERIAL_EV_RXFLAG, 0},
    };
    for (const auto& row : table) {
        queue->ring.Clear();
        SetWaitMask(row.mask);
        HostRequest* wait = PendingWait();
        SendToPort(std::string("\x00" "IF;X", 5));
        ASSERT_TRUE(wait->WaitCompleted(HANG_MS)) << std::hex << row.mask;
        EXPECT_EQ(wait->Status(), S_OK);
        EXPECT_EQ(wait->Information(), 4u);
        EXPECT_EQ(wait->OutputU32(), row.events) << "mask " << std::hex << row.mask;
        EXPECT_TRUE(WaitRing(3));
    }
}

TEST_P(FramedFamiliesTest, AFailingRingAbortsThePendingWaitAndTheNextDatagramIsStoredAgain)
{
    UseMode(4);
    SetWaitMask(SERIAL_EV_RXCHAR);
    queue->ring.Free();   // an unsound ring refuses every write
    HostRequest* wait = PendingWait();
    SendToPort(std::string("\x00" "IF;", 4));
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), HR_ABORTED);
    EXPECT_EQ(wait->Information(), 0u);
    EXPECT_TRUE(debugLines.WaitFor({Line("RINGBUFFER Write Failed")}));
    EXPECT_TRUE(WaitEvents(Line("RINGBUFFER Write Failed"), 1));

    // Without a pending wait the failure is only reported.
    SendToPort(std::string("\x00" "IF;", 4));
    EXPECT_TRUE(WaitEvents(Line("RINGBUFFER Write Failed"), 2));

    ASSERT_TRUE(queue->ring.Allocate());
    SendToPort(std::string("\x00" "OK;", 4));
    EXPECT_TRUE(WaitRing(3));
}

TEST_P(FramedFamiliesTest, WritesSendCompleteAndAnswerATxemptyWait)
{
    UseMode(4);
    SetWaitMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
    HostRequest* wait = PendingWait();
    HostRequest* write = WriteDone("ABCDE");
    EXPECT_EQ(write->Status(), S_OK);
    EXPECT_EQ(write->Information(), 5u);
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0ABCDE", 6));
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), S_OK);
    EXPECT_EQ(wait->OutputU32(), SERIAL_EV_TXEMPTY);

    // A longer write leaves whole, in frames within the Mode's limit.
    const std::string payload(1500, 'w');
    EXPECT_EQ(WriteDone(payload)->Information(), 1500u);
    EXPECT_EQ(data.Next(HANG_MS).value_or("").size(), 1024u);
    EXPECT_EQ(data.Next(HANG_MS).value_or("").size(), 478u);

    // A write without input memory sends nothing and is completed as the memory helper does.
    HostRequest* bare = WithoutMemory(GetParam().onwrite, HostRequest::Kind::Write, 5);
    EXPECT_EQ(bare->Status(), HR_INVALID_DATA);
    EXPECT_EQ(bare->Information(), 0u);
    WriteDone("marker;");   // sent behind whatever the bare write might have sent
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0marker;", 8));
    EXPECT_TRUE(debugLines.WaitFor({"GetInputMemory failed with error 13"}));
}

INSTANTIATE_TEST_SUITE_P(Families, FramedFamiliesTest,
                         testing::Values(Family{"icom_rs_ba1", FAMILY_ICOM_RS_BA1, "icom_rs_ba1_procread",
                                                icom_rs_ba1_onwrite},
                                         Family{"PCC", FAMILY_PCC, "pcc_procread", pcc_onwrite}),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
