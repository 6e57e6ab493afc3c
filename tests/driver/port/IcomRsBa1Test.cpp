// The icom_rs_ba1 family's own reads and writes: reads take what the ring holds (a read on an empty
// ring is in EmptyRingReadTest), and the dumps carry the byte counts.
#include "FamilyFixture.h"

#include "handlers/IcomRsBa1Family.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

// Each test runs on a port opened under the icom_rs_ba1 family. Tests fill the ring, then issue a
// read or write through the family's handlers. They check the status, the bytes taken, what stays
// in the ring, and the debug dump, which names the byte count at both ends.
class IcomRsBa1Test : public FamilyPortTest {
protected:
    void SetUp() override
    {
        FamilyPortTest::SetUp();
        OpenAs(FAMILY_ICOM_RS_BA1);
    }
};

TEST_F(IcomRsBa1Test, ReadsTakeWhatTheRingHolds)
{
    const struct {
        const char* ring;
        size_t length;
        const char* taken;
        const char* dump;
        uint64_t left;
    } table[] = {
        {"ABCDEFG", 100, "ABCDEFG", "icom_rs_ba1_onread COMPLETE 7 bytes 41 42 43 44 45 46 47 [7]", 0},
        {"0123456789", 4, "0123", "icom_rs_ba1_onread COMPLETE 4 bytes 30 31 32 33 [4]", 6},
    };
    for (const auto& row : table) {
        // Each row starts from an empty ring, so DataCount shows only what its read left: in row
        // two, 10 bytes in minus 4 read leaves 6.
        queue->ring.Clear();
        PutInRing(row.ring);
        // Drops earlier lines so WaitFor must find this row's own dump.
        debugLines.Take();
        HostRequest* read = ReadDone(row.length);
        EXPECT_EQ(read->Status(), S_OK) << row.ring;
        EXPECT_EQ(Taken(read), row.taken);
        EXPECT_EQ(queue->ring.DataCount(), row.left) << row.ring;
        EXPECT_TRUE(debugLines.WaitFor({row.dump})) << row.dump;
    }
    // Both rows had data, so no empty-ring event is logged.
    EXPECT_EQ(EventCount("icom_rs_ba1_onread: NO DATA!"), 0);
}

TEST_F(IcomRsBa1Test, AReadWithoutOutputMemoryIsCompletedByTheMemoryHelperAndLeavesTheRing)
{
    PutInRing("IF;");
    HostRequest* read = WithoutMemory(icom_rs_ba1_onread, HostRequest::Kind::Read, 10);
    EXPECT_EQ(read->Status(), HR_INVALID_DATA);
    EXPECT_EQ(read->Information(), 0u);
    // Failing with no bytes taken, the read leaves all three bytes of "IF;".
    EXPECT_EQ(queue->ring.DataCount(), 3u);
}

TEST_F(IcomRsBa1Test, AWriteDumpsItsLengthAndBytes)
{
    HostRequest* write = WriteDone("ABCDE");
    EXPECT_EQ(write->Status(), S_OK);
    EXPECT_EQ(write->Information(), 5u);
    EXPECT_TRUE(debugLines.WaitFor({"icom_rs_ba1_onwrite 5 bytes 41 42 43 44 45 [5]"}));
    // The datagram is a leading zero byte and the five written bytes, six in all.
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0ABCDE", 6));
    EXPECT_EQ(debugLines.Count("DEFAULT onwrite"), 0);
}

}  // namespace
}  // namespace porttest
