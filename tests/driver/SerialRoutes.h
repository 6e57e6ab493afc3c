// Every serial I/O control code the port emulates, with the slot it must reach: the tests' own
// table, written out by value so that neither the driver's code constants nor its routing table
// can supply what they are checked against.
#pragma once

#include <cstdint>

#include "HandlerSlots.h"

namespace drivertest {

struct Route {
    uint32_t code;
    HandlerSlot slot;
};

inline constexpr Route kSerialRoutes[] = {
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

}  // namespace drivertest
