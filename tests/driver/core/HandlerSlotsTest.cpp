#include "HandlerSlots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "SerialDefs.h"

namespace {

using namespace serial;

struct Route { uint32_t code; HandlerSlot slot; };

// Every serial code the port emulates, with the slot it must reach.
const Route kRoutes[] = {
    {0x1B0060, SLOT_GET_HANDFLOW}, {0x1B0064, SLOT_SET_HANDFLOW}, {0x1B0068, SLOT_GET_MODEMSTATUS},
    {0x1B0074, SLOT_GET_PROPERTIES}, {0x1B006C, SLOT_GET_COMMSTATUS}, {0x1B0058, SLOT_GET_CHARS},
    {0x1B005C, SLOT_SET_CHARS}, {0x1B0048, SLOT_WAIT_ON_MASK}, {0x1B004C, SLOT_PURGE},
    {0x1B0044, SLOT_SET_WAIT_MASK}, {0x1B0040, SLOT_GET_WAIT_MASK}, {0x1B0004, SLOT_SET_BAUD_RATE},
    {0x1B0050, SLOT_GET_BAUD_RATE}, {0x1B0098, SLOT_SET_MODEM_CONTROL},
    {0x1B0094, SLOT_GET_MODEM_CONTROL}, {0x1B009C, SLOT_SET_FIFO_CONTROL},
    {0x1B0054, SLOT_GET_LINE_CONTROL}, {0x1B000C, SLOT_SET_LINE_CONTROL},
    {0x1B0020, SLOT_GET_TIMEOUTS}, {0x1B001C, SLOT_SET_TIMEOUTS}, {0x1B0008, SLOT_SET_QUEUE_SIZE},
    {0x1B002C, SLOT_RESET_DEVICE}, {0x1B0024, SLOT_SET_DTR}, {0x1B0028, SLOT_CLR_DTR},
    {0x1B0030, SLOT_SET_RTS}, {0x1B0034, SLOT_CLR_RTS}, {0x1B0038, SLOT_SET_XOFF},
    {0x1B003C, SLOT_SET_XON}, {0x1B0070, SLOT_XOFF_COUNTER}, {0x1B0078, SLOT_GET_DTRRTS},
    {0x1B0010, SLOT_SET_BREAK_ON}, {0x1B0014, SLOT_SET_BREAK_OFF}, {0x1B0018, SLOT_IMMEDIATE_CHAR},
    {0x1B0080, SLOT_CONFIG_SIZE}, {0x1B0084, SLOT_GET_COMMCONFIG}, {0x1B0088, SLOT_SET_COMMCONFIG},
    {0x1B008C, SLOT_GET_STATS}, {0x1B0090, SLOT_CLEAR_STATS},
};

TEST(HandlerSlots, EverySerialCodeReachesItsOwnSlot)
{
    std::set<int> slots;
    for (const Route& route : kRoutes) {
        EXPECT_EQ(SlotForIoctl(route.code), route.slot) << std::hex << route.code;
        slots.insert(route.slot);
    }
    EXPECT_EQ(slots.size(), std::size(kRoutes));   // no two codes share a slot
}

TEST(HandlerSlots, CodesWithoutASlotGoToUnknown)
{
    for (uint32_t code : {IOCTL_SERIAL_LSRMST_INSERT, 0x1B0000u, 0x1B00A0u, 0x2D0004u, 0x1B0005u, 0u})
        EXPECT_EQ(SlotForIoctl(code), SLOT_UNKNOWN) << std::hex << code;
}

TEST(SerialRecords, GetPropertiesAnswerIsByteExact)
{
    const SERIAL_COMMPROP p = BuildCommProp({1024, 1024});
    const uint8_t expected[64] = {
        0x40, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0xCB, 0x01, 0, 0,
        0x7F, 0, 0, 0, 0x40, 0x6B, 0x06, 0, 0x0F, 0, 0x07, 0x1F, 0xFF, 0x03, 0, 0,
        0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(&p, expected, 64));
    const SERIAL_COMMPROP resized = BuildCommProp({4096, 2048});
    EXPECT_EQ(resized.CurrentRxQueue, 4095u);
    EXPECT_EQ(resized.CurrentTxQueue, 2047u);
    EXPECT_EQ(BuildCommProp({0, 0}).CurrentRxQueue, 0xFFFFFFFFu);
}

}  // namespace
