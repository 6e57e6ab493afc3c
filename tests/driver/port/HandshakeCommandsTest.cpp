// The handshake commands (DTR, RTS, reset) under each family that serves them with handlers of its
// own: the handflow the family keeps after each command, as a program reads it back.
#include "FamilyFixture.h"

#include <cstring>

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

struct Step {
    uint32_t code;
    uint32_t controlHandShake, flowReplace;   // read back after the command
    const char* line;                         // the command's debug line; nullptr: the family has none
};

struct Family {
    const char* name;
    int32_t controlId;
    std::vector<uint8_t> handflowSet;   // set before the commands; empty: the port's own
    uint32_t controlHandShakeBefore;    // read back before the first command
    int32_t xonLimit, xoffLimit;        // no command changes them
    std::vector<Step> steps;
};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.name;
}

class HandshakeCommandsTest : public FamilyRowTest<Family> {
protected:
};

TEST_P(HandshakeCommandsTest, ChangeTheHandflowTheFamilyKeeps)
{
    const Family& family = GetParam();
    if (!family.handflowSet.empty()) {
        ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_HANDFLOW, family.handflowSet, 0)->Status(), S_OK);
    }
    ASSERT_EQ(ReportedHandflow().ControlHandShake, family.controlHandShakeBefore);
    for (const Step& step : family.steps) {
        debugLines.Take();
        HostRequest* command = IoctlDone(step.code, {}, 0, false, false);   // no buffer is read
        EXPECT_EQ(command->Status(), S_OK) << std::hex << step.code;
        EXPECT_EQ(command->Information(), 0u) << std::hex << step.code;
        if (step.line != nullptr) {
            EXPECT_TRUE(debugLines.WaitFor({step.line})) << step.line;
        }
        const SERIAL_HANDFLOW handflow = ReportedHandflow();
        EXPECT_EQ(handflow.ControlHandShake, step.controlHandShake) << std::hex << step.code;
        EXPECT_EQ(handflow.FlowReplace, step.flowReplace) << std::hex << step.code;
        EXPECT_EQ(handflow.XonLimit, family.xonLimit) << std::hex << step.code;
        EXPECT_EQ(handflow.XoffLimit, family.xoffLimit) << std::hex << step.code;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, HandshakeCommandsTest,
    testing::Values(
        Family{"DEFAULT", FAMILY_DEFAULT, {}, 0x01, 8, 2,
               {{IOCTL_SERIAL_CLR_DTR, 0x02, 0x40, nullptr},
                {IOCTL_SERIAL_SET_DTR, 0x01, 0x40, nullptr},
                {IOCTL_SERIAL_CLR_RTS, 0x01, 0x80, nullptr},
                {IOCTL_SERIAL_SET_RTS, 0x01, 0x40, nullptr},
                {IOCTL_SERIAL_CLR_RTS, 0x01, 0x80, nullptr},
                {IOCTL_SERIAL_RESET_DEVICE, 0x01, 0x40, nullptr}}},
        // Reports the stored bits with the handshake bits 0x38 forced on.
        Family{"arcp_480", FAMILY_ARCP_480, {}, 0x01, 8, 2,
               {{IOCTL_SERIAL_RESET_DEVICE, 0x39, 0x40, "arcp_480_reset_device"},
                {IOCTL_SERIAL_CLR_DTR, 0x3A, 0x40, "arcp_480_clr_dtr"},
                {IOCTL_SERIAL_SET_DTR, 0x39, 0x40, "arcp_480_set_dtr"},
                {IOCTL_SERIAL_CLR_RTS, 0x39, 0x80, "arcp_480_clr_rts"},
                {IOCTL_SERIAL_SET_RTS, 0x39, 0x40, "arcp_480_set_rts"},
                {IOCTL_SERIAL_CLR_RTS, 0x39, 0x80, "arcp_480_clr_rts"},
                {IOCTL_SERIAL_RESET_DEVICE, 0x39, 0x40, "arcp_480_reset_device"}}},
        // Stores and reports the CTS and DSR handshake bits 0x18 forced on; from a handflow of zeros.
        Family{"PCC", FAMILY_PCC, Bytes(SERIAL_HANDFLOW{0, 0, 100, 50}), 0x18, 100, 50,
               {{IOCTL_SERIAL_CLR_DTR, 0x1A, 0x00, nullptr},
                {IOCTL_SERIAL_SET_DTR, 0x19, 0x00, nullptr},
                {IOCTL_SERIAL_CLR_RTS, 0x19, 0x80, nullptr},
                {IOCTL_SERIAL_SET_RTS, 0x19, 0x40, nullptr},
                {IOCTL_SERIAL_RESET_DEVICE, 0x19, 0x40, nullptr}}}),
    [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
