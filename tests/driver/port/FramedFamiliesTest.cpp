// What the icom_rs_ba1 and PCC families share, run under each: datagrams framed by the Mode's stop
// character into the ring (DEFAULT too, with lines of its own), waits completed by data without an
// RXFLAG of their own, a failing ring, and writes.
#include "FamilyFixture.h"

#include <algorithm>

#include "handlers/IcomRsBa1Family.h"
#include "handlers/PccFamily.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

// A port opened as the row's family, with its receive thread started.
template <typename Row>
class ReceivingRowTest : public FamilyRowTest<Row> {
protected:
    void SetUp() override
    {
        FamilyRowTest<Row>::SetUp();
        this->SetBaudRate(9600);   // starts the receive thread
    }
};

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

class FramedFamiliesTest : public ReceivingRowTest<Family> {
protected:
    std::string Line(const std::string& text) const { return std::string(GetParam().procread) + ": " + text; }
    // Waits until exactly count entries with the text were written.
    static bool WaitEvents(const std::string& text, int count)
    {
        EXPECT_TRUE(kvttest::WaitUntil([&] { return EventCount(text) >= count; }, "event \"" + text + "\""));
        return EventCount(text) == count;
    }
};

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

// The families that frame a datagram by the Mode's stop character, and the lines each gives.
struct Framer {
    const char* name;
    int32_t controlId;
    const char* skipped;        // its line for a datagram it drops, up to the byte count
    const char* notFound;       // its line for a missing stop character, up to the character
    bool skipsAfterNotFound;    // a missing stop character gives the skipped line too, after its own
    const char* storedDump;     // its dump of what it stored, up to the bytes; nullptr: none
};

void PrintTo(const Framer& framer, std::ostream* out)
{
    *out << framer.name;
}

class StopCharacterFramingTest : public ReceivingRowTest<Framer> {
protected:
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

TEST_P(StopCharacterFramingTest, DatagramsAreFramedByTheModesStopCharacter)
{
    const Framer& framer = GetParam();
    std::string large(1400, 'a');
    large[0] = '\0';
    large[1399] = ';';
    const struct {
        const char* name;
        int32_t mode;
        std::string datagram;
        std::string stored;     // empty: dropped
        std::string notFound;   // the missing stop character when dropped for want of one
        const char* dump;       // the bytes of the stored dump, where a row looks at them
    } table[] = {
        {"Mode 4, bytes after the stop dropped", 4, std::string("\x00" "IF;X", 5), "IF;", "", nullptr},
        {"Mode 2 frame", 2, std::string("\x00\xFE\x94\x0E\x00\xFD", 6), std::string("\xFE\x94\x0E\x00\xFD", 5), "",
         "FE 94 0E 00 FD [5]"},
        {"Mode 2, the Kind byte is not looked at", 2, std::string("\xFD\xFD", 2), std::string("\xFD", 1), "", "FD [1]"},
        {"Mode 7 stops at 0", 7, std::string("\x05" "AB\0C", 5), std::string("AB\0", 3), "", nullptr},
        {"1400 bytes fill the ring", 4, large, std::string(1023, 'a'), "", nullptr},
        {"Mode 4 without a stop", 4, std::string("\x00" "IF", 3), "", "3B", nullptr},
        {"Mode 2 without FD", 2, std::string("\x00\x41\x42", 3), "", "FD", nullptr},
        {"Mode 1, stop 00 not after the Kind byte", 1, std::string("\x00" "AB", 3), "", "00", nullptr},
        {"Mode 1, stop 00 not found before a carriage return", 1, std::string("\x00" "AB\r", 4), "", "00", nullptr},
        {"datagram of 1 byte", 4, std::string("\x00", 1), "", "", nullptr},
    };
    for (const auto& row : table) {
        UseMode(row.mode);
        debugLines.Take();
        SendToPort(row.datagram);
        if (!row.stored.empty()) {
            ASSERT_TRUE(WaitRing(row.stored.size())) << row.name;
            HostRequest* read = ReadDone(2000);
            EXPECT_EQ(read->Status(), S_OK) << row.name;
            EXPECT_EQ(Taken(read), row.stored) << row.name;
            if (framer.storedDump != nullptr) {
                const std::string dump = row.dump != nullptr ? std::string(framer.storedDump) + " " + row.dump
                                                             : std::string(framer.storedDump);
                EXPECT_TRUE(debugLines.WaitFor({dump})) << row.name;
            }
            continue;
        }
        const std::string skipped = framer.skipped + std::to_string(row.datagram.size()) + " bytes";
        const std::string notFound = framer.notFound + row.notFound;
        // The drop's last line: after it nothing more of this datagram comes.
        const bool skips = row.notFound.empty() || framer.skipsAfterNotFound;
        ASSERT_TRUE(debugLines.WaitFor({skips ? skipped : notFound})) << row.name;
        std::vector<std::string> lines = debugLines.Take();
        // Whatever more the family says of this datagram comes before what it says of the next:
        // a datagram of one byte behind it, whose skip line closes the list.
        const std::string closing = framer.skipped + std::string("1 bytes");
        SendToPort(std::string(1, '\0'));
        ASSERT_TRUE(debugLines.WaitFor({closing})) << row.name;
        for (const std::string& line : debugLines.Take()) {
            if (line.find(closing) != std::string::npos)
                break;
            lines.push_back(line);
        }
        if (!row.notFound.empty()) {
            const int notFoundAt = IndexOf(lines, notFound);
            EXPECT_GE(notFoundAt, 0) << row.name;
            if (skips)
                EXPECT_LT(notFoundAt, IndexOf(lines, skipped)) << row.name;
            else
                EXPECT_EQ(IndexOf(lines, framer.skipped), -1) << row.name;
        }
        EXPECT_EQ(queue->ring.DataCount(), 0u) << row.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, StopCharacterFramingTest,
    testing::Values(Framer{"icom_rs_ba1", FAMILY_ICOM_RS_BA1, "icom_rs_ba1_procread: Skipped ",
                           "icom_rs_ba1_procread: Could not find Stop-Character ", true, nullptr},
                    Framer{"PCC", FAMILY_PCC, "pcc_procread: Skipped ", "pcc_procread: Could not find Stop-Character ",
                           true, nullptr},
                    Framer{"DEFAULT", FAMILY_DEFAULT, "-> skipped ", "-> Could not find Stop-Character ", false,
                           "-> written to ringbuffer:"}),
    [](const testing::TestParamInfo<Framer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
