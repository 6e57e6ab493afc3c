// A read on an empty ring under each family: how it ends, how long it waited, and what it leaves in
// the debug lines and the event log. HRD polls the data link for the read's total time-out; the
// others complete at once, DEFAULT and icom_rs_ba1 with success and no data, arcp_480 and PCC as a
// failure.
#include "FamilyFixture.h"

#include <chrono>

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

struct Family {
    const char* name;
    int32_t controlId;
    uint32_t readTotalConstant;   // set before the reads; 0: the port's own time-outs (all zero)
    HRESULT status;
    int64_t atLeastMs;            // each read ends no sooner
    const char* line;             // a debug line of the read; nullptr: none looked for
    const char* event;            // one event-log entry per read; nullptr: none looked for
};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.name;
}

class EmptyRingReadTest : public FamilyRowTest<Family> {};

// A program polling an idle port: each read the same, none kept waiting in the read queue.
TEST_P(EmptyRingReadTest, EndsAsTheFamilyEndsIt)
{
    const Family& family = GetParam();
    if (family.readTotalConstant != 0)
        SetTimeouts(0, 0, family.readTotalConstant);
    for (int i = 1; i <= 3; ++i) {
        debugLines.Take();
        const auto start = std::chrono::steady_clock::now();
        HostRequest* read = host.Read(10);
        ASSERT_TRUE(read->WaitCompleted(HANG_MS)) << "read " << i << " not completed";
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(read->Status(), family.status) << "read " << i;
        EXPECT_EQ(read->Information(), 0u) << "read " << i;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), family.atLeastMs)
            << "read " << i;
        EXPECT_EQ(host.ManualQueue()->Count(), 0u) << "read " << i;
        EXPECT_EQ(queue->ring.DataCount(), 0u) << "read " << i;
        if (family.line != nullptr) {
            EXPECT_TRUE(debugLines.WaitFor({family.line})) << "read " << i;
        }
        if (family.event != nullptr) {
            EXPECT_EQ(EventCount(family.event), i) << "read " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, EmptyRingReadTest,
    testing::Values(Family{"HRD", FAMILY_HRD, 100, HR_TIMEOUT, 95, nullptr, nullptr},
                    Family{"arcp_480", FAMILY_ARCP_480, 0, HR_ABORTED, 0, "-> ringbuffer empty", nullptr},
                    Family{"icom_rs_ba1", FAMILY_ICOM_RS_BA1, 0, S_OK, 0, nullptr, "icom_rs_ba1_onread: NO DATA!"},
                    Family{"DEFAULT", FAMILY_DEFAULT, 0, S_OK, 0, "DEFAULT onread: No data", nullptr},
                    Family{"PCC", FAMILY_PCC, 0, HR_ABORTED, 0, "PCC onread", "PCC onread: NO DATA!"}),
    [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
