// I/O-control dispatch: which slot of which family's row each code reaches, codes the port does not
// emulate, and requests with missing or short buffers.
#include "PortFixture.h"

#include "HandlerSlots.h"
#include "../SerialRoutes.h"

#include <cstring>

namespace porttest {
namespace {

using namespace serial;

using drivertest::Route;
using drivertest::kSerialRoutes;

// The slot's name as the handlers are named after it, and the family's name: the parts of the
// debug line by which a reached handler shows itself.
const char* SlotName(HandlerSlot slot)
{
    static const char* const names[SLOT_COUNT] = {
        "get_handflow", "set_handflow", "get_modemstatus", "get_properties", "get_commstatus",
        "get_chars", "set_chars", "wait_on_mask", "purge", "set_wait_mask", "get_wait_mask",
        "set_baud_rate", "get_baud_rate", "set_modem_control", "get_modem_control",
        "set_fifo_control", "get_line_control", "set_line_control", "get_timeouts", "set_timeouts",
        "set_queue_size", "reset_device", "set_dtr", "clr_dtr", "set_rts", "clr_rts", "set_xoff",
        "set_xon", "xoff_counter", "get_dtrrts", "set_break_on", "set_break_off", "immediate_char",
        "config_size", "get_commconfig", "set_commconfig", "get_stats", "clear_stats", "unknown",
        "ignored", "onread", "onwrite", "procread"};
    return slot >= 0 && slot < SLOT_COUNT ? names[slot] : "?";
}

const char* FamilyName(int32_t controlId)
{
    static const char* const names[FAMILY_COUNT] = {"HRD", "arcp_480", "icom_rs_ba1", "DEFAULT", "PCC"};
    return controlId >= 0 && controlId < FAMILY_COUNT ? names[controlId] : "?";
}

// The slots a family fills with its own handlers; every other slot of its row is DEFAULT's.
bool FamilyOwns(int32_t controlId, HandlerSlot slot)
{
    switch (controlId) {
    case FAMILY_ARCP_480:
        return slot == SLOT_WAIT_ON_MASK || (slot >= SLOT_RESET_DEVICE && slot <= SLOT_CLR_RTS);
    case FAMILY_PCC:
        return slot == SLOT_GET_HANDFLOW || slot == SLOT_SET_HANDFLOW;
    default:
        return false;
    }
}

// The debug line by which the reached handler shows itself: the handler's family and slot name.
std::vector<std::string> Signature(int32_t controlId, HandlerSlot slot)
{
    if (slot == SLOT_PURGE && !FamilyOwns(controlId, slot))
        return {"DEFALT purge"};
    const std::string family = FamilyOwns(controlId, slot) ? FamilyName(controlId) : "DEFAULT";
    return {family, SlotName(slot)};
}

class DispatchTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_EQ(Open(), S_OK);
    }
    void UseControlId(int32_t controlId) { queue->SetSettings(Settings(controlId)); }
};

TEST_F(DispatchTest, EverySerialCodeReachesItsSlotUnderEachControlId)
{
    for (int32_t controlId : {0, 1, 2, 3, 4, 7}) {
        UseControlId(controlId);
        const int eventsBefore = EventCount("SerialQueue OnDeviceIoControl: No drivers functions!");
        for (const Route& route : kSerialRoutes) {
            debugLines.Take();
            // The two handlers that write no line show themselves by what they store.
            const uint32_t marker = 0x1000 + static_cast<uint32_t>(controlId);
            if (route.slot == SLOT_SET_FIFO_CONTROL || route.slot == SLOT_SET_TIMEOUTS) {
                std::vector<uint8_t> input(64, 0);
                memcpy(input.data(), &marker, sizeof marker);
                IoctlDone(route.code, input, 0);
                const uint32_t stored = route.slot == SLOT_SET_FIFO_CONTROL
                                            ? device->serial.fifoControl.load()
                                            : device->serial.timeouts.ReadIntervalTimeout;
                EXPECT_EQ(stored, marker) << "ControlID " << controlId << " " << SlotName(route.slot);
                continue;
            }
            IoctlDone(route.code, std::vector<uint8_t>(64, 0), 64);
            EXPECT_TRUE(debugLines.WaitFor(Signature(controlId, route.slot)))
                << "ControlID " << controlId << ", code 0x" << std::hex << route.code << " should reach "
                << Signature(controlId, route.slot)[0] << " " << SlotName(route.slot);
        }
        // A ControlID without a row is logged for every request and served by the DEFAULT row.
        const int expectedEvents = controlId == 7 ? static_cast<int>(std::size(kSerialRoutes)) : 0;
        EXPECT_EQ(EventCount("SerialQueue OnDeviceIoControl: No drivers functions!") - eventsBefore, expectedEvents);
    }
}

TEST_F(DispatchTest, CodesThePortDoesNotEmulateSucceedWithNoData)
{
    struct Unknown { uint32_t code; const char* line; };
    const Unknown codes[] = {{IOCTL_SERIAL_LSRMST_INSERT, "IOCTL = 1769596"},
                             {0x2D0004, "IOCTL = 2949124"},     // another device type
                             {0x1B00A0, "IOCTL = 1769632"}};    // above the serial codes
    for (int32_t controlId : {0, 1, 2, 3, 4}) {
        UseControlId(controlId);
        for (const Unknown& unknown : codes) {
            debugLines.Take();
            umdfhost::HostRequest* request = IoctlDone(unknown.code, {1, 2, 3, 4}, 8);
            EXPECT_EQ(request->Status(), S_OK);
            EXPECT_EQ(request->Information(), 0u);
            EXPECT_EQ(request->Output(), std::vector<uint8_t>(8, 0));
            EXPECT_TRUE(debugLines.WaitFor({unknown.line})) << unknown.line;
            EXPECT_TRUE(debugLines.WaitFor({"DEFAULT unknown"}));
        }
    }
}

TEST_F(DispatchTest, MissingAndShortBuffers)
{
    ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, U32(0x5), 0)->Status(), S_OK);
    struct Case {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> input;
        size_t outputSize;
        bool hasInput, hasOutput;
        HRESULT status;
        size_t information;
        const char* line;
    };
    const Case cases[] = {
        {"getter without output", IOCTL_SERIAL_GET_WAIT_MASK, {}, 0, false, false, HR_INVALID_DATA, 0,
         "GetOutputMemory failed with error 13: "},
        {"getter with 2-byte output", IOCTL_SERIAL_GET_WAIT_MASK, {}, 2, false, true, E_WDF_BUFFER_TOO_SMALL, 0,
         "BufToMem failed with error 13: "},
        {"getter with long output", IOCTL_SERIAL_GET_WAIT_MASK, {}, 16, false, true, S_OK, 4,
         "DEFAULT get_wait_mask: : RXCHAR TXEMPTY "},
        {"setter without input", IOCTL_SERIAL_SET_WAIT_MASK, {}, 0, false, false, HR_INVALID_DATA, 0,
         "GetInputMemory failed with error 13: "},
        {"setter with 2-byte input", IOCTL_SERIAL_SET_WAIT_MASK, {1, 0}, 0, true, false, E_WDF_BUFFER_TOO_SMALL, 0,
         "MemToBuf failed with error 13: "},
    };
    for (const Case& c : cases) {
        debugLines.Take();
        umdfhost::HostRequest* request = IoctlDone(c.code, c.input, c.outputSize, c.hasInput, c.hasOutput);
        EXPECT_EQ(request->Status(), c.status) << c.name;
        EXPECT_EQ(request->Information(), c.information) << c.name;
        EXPECT_TRUE(debugLines.WaitFor({c.line})) << c.name;
    }
    // The failed setters stored nothing.
    EXPECT_EQ(device->serial.waitMask.load(), 0x5u);
    EXPECT_EQ(IoctlDone(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4)->OutputU32(), 0x5u);
}

}  // namespace
}  // namespace porttest
