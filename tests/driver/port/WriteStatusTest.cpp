// What a write reports when the socket refuses its frames: the bytes of the frames that went, or
// 0x800703E3 when none went, with a debug line naming the send error; never the whole length for
// bytes the gateway did not get. Over send errors, Modes and every family's write handler.
#include "FamilyFixture.h"

#include <string>

#include "ArrangedSockets.h"
#include "HandlerSlots.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

struct WriteStatusRow {
    const char* name;
    int32_t controlId;
    int32_t mode;
    int error;            // of the refused send
    int failingFrame;     // 1 for the write's first frame
    size_t length;        // of the write
    bool crAfterStop;     // ";\r" at bytes 1 and 2, which arcp_480 sends without the "\r"
    HRESULT status;
    size_t written;       // the count the write completes with
    size_t frameSent;     // bytes of the one datagram that reaches the gateway; 0 for none
};

void PrintTo(const WriteStatusRow& row, std::ostream* out)
{
    *out << row.name;
}

class WriteStatusTest : public FamilyRowTest<WriteStatusRow> {
protected:
    void SetUp() override
    {
        FamilyRowTest::SetUp();
        UseRecordingClock();   // the line-time pauses are recorded, not slept
    }
    void TearDown() override
    {
        sockets.Release();
        FamilyRowTest::TearDown();
    }
    SocketArrangement sockets;
};

std::string Payload(const WriteStatusRow& row)
{
    std::string bytes;
    for (size_t i = 0; i < row.length; ++i)
        bytes.push_back(static_cast<char>('A' + i % 26));
    if (row.crAfterStop) {
        bytes[1] = ';';
        bytes[2] = '\r';
    }
    return bytes;
}

TEST_P(WriteStatusTest, AWriteCountsOnlyTheFramesThatWent)
{
    const WriteStatusRow& row = GetParam();
    UseMode(row.mode);
    sockets.Arrange(queue->DataLinkSocket());
    sockets.FailSend(row.failingFrame, row.error);
    debugLines.Take();

    HostRequest* write = WriteDone(Payload(row));
    EXPECT_FALSE(sockets.SendFailurePending()) << "the arranged send was never made";
    EXPECT_EQ(write->Status(), row.status);
    EXPECT_EQ(write->Information(), row.written);
    EXPECT_TRUE(debugLines.WaitFor({"TO GATEWAY: send of ", " bytes failed, error " + std::to_string(row.error)}));
    if (row.written == 0) {
        EXPECT_TRUE(debugLines.WaitFor({"Write of " + std::to_string(row.length) + " bytes failed: nothing sent"}));
    } else {
        EXPECT_TRUE(debugLines.WaitFor({"Write of " + std::to_string(row.length) + " bytes: only " +
                                        std::to_string(row.written) + " sent"}));
    }

    // The gateway got the frames that went and nothing after them: the next datagram is a
    // marker written now. A hard error makes the link again, and the new link claims the box's
    // data at once with an empty datagram from its own socket.
    if (row.frameSent != 0) {
        EXPECT_EQ(data.Next(HANG_MS).value_or("").size(), row.frameSent);
    }
    if (row.error != WSAEWOULDBLOCK) {
        EXPECT_EQ(data.Next(HANG_MS).value_or("(none)"), "") << "the new link was not announced";
        EXPECT_EQ(ntohs(data.LastSender().sin_port), BoundPort(queue->DataLinkSocket()));
    }
    UseMode(1);
    EXPECT_EQ(WriteDone("marker")->Status(), S_OK);
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0marker", 7));
}

INSTANTIATE_TEST_SUITE_P(
    SendErrors, WriteStatusTest,
    testing::Values(
        // A one-frame write whose frame the socket refused, in Modes 1 and 4.
        WriteStatusRow{"NetReset_Mode1", FAMILY_DEFAULT, 1, WSAENETRESET, 1, 3, false, HR_ABORTED, 0, 0},
        WriteStatusRow{"NoBuffers_Mode1", FAMILY_DEFAULT, 1, WSAENOBUFS, 1, 3, false, HR_ABORTED, 0, 0},
        WriteStatusRow{"ConnReset_Mode1", FAMILY_DEFAULT, 1, WSAECONNRESET, 1, 3, false, HR_ABORTED, 0, 0},
        WriteStatusRow{"WouldBlock_Mode1", FAMILY_DEFAULT, 1, WSAEWOULDBLOCK, 1, 3, false, HR_ABORTED, 0, 0},
        WriteStatusRow{"NetReset_Mode4", FAMILY_DEFAULT, 4, WSAENETRESET, 1, 3, false, HR_ABORTED, 0, 0},
        WriteStatusRow{"NoBuffers_Mode4", FAMILY_DEFAULT, 4, WSAENOBUFS, 1, 3, false, HR_ABORTED, 0, 0},
        WriteStatusRow{"ConnReset_Mode4", FAMILY_DEFAULT, 4, WSAECONNRESET, 1, 3, false, HR_ABORTED, 0, 0},
        WriteStatusRow{"WouldBlock_Mode4", FAMILY_DEFAULT, 4, WSAEWOULDBLOCK, 1, 3, false, HR_ABORTED, 0, 0},
        // A write of two frames whose second was refused: the first frame's bytes were written.
        WriteStatusRow{"SecondFrame_Mode1_DEFAULT", FAMILY_DEFAULT, 1, WSAECONNRESET, 2, 1500, false, S_OK, 1399, 1400},
        WriteStatusRow{"SecondFrame_Mode4_HRD", FAMILY_HRD, 4, WSAENOBUFS, 2, 1500, false, S_OK, 1023, 1024},
        // A write of three frames whose second was refused: the third does not follow it.
        WriteStatusRow{"MiddleFrame_Mode4_DEFAULT", FAMILY_DEFAULT, 4, WSAECONNRESET, 2, 3000, false, S_OK, 1023,
                       1024},
        WriteStatusRow{"SecondFrame_Mode4_icom_rs_ba1", FAMILY_ICOM_RS_BA1, 4, WSAENETRESET, 2, 1500, false, S_OK, 1023,
                       1024},
        WriteStatusRow{"SecondFrame_Mode1_PCC", FAMILY_PCC, 1, WSAEWOULDBLOCK, 2, 1500, false, S_OK, 1399, 1400},
        // Counted in the bytes the program wrote: the carriage return left out of the first frame
        // is one of them.
        WriteStatusRow{"SecondFrame_Mode4_arcp_480", FAMILY_ARCP_480, 4, WSAECONNRESET, 2, 1500, true, S_OK, 1024,
                       1024},
        WriteStatusRow{"FirstFrame_Mode4_arcp_480", FAMILY_ARCP_480, 4, WSAECONNRESET, 1, 3, false, HR_ABORTED, 0, 0}),
    [](const testing::TestParamInfo<WriteStatusRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
