/*
 * Checks how serial I/O control codes are routed to handler slots and the byte layout of the
 * communications-properties record. Each code in kSerialRoutes must reach its listed slot, the
 * listed codes must not share a slot, and unrouted codes must go to SLOT_UNKNOWN. BuildCommProp
 * must match a fixed 64-byte image exactly.
 */
#include "HandlerSlots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "SerialDefs.h"
#include "../SerialRoutes.h"

namespace {

using namespace serial;

using drivertest::Route;
using drivertest::kSerialRoutes;

TEST(HandlerSlots, EverySerialCodeReachesItsOwnSlot)
{
    std::set<int> slots;
    for (const Route& route : kSerialRoutes) {
        EXPECT_EQ(SlotForIoctl(route.code), route.slot) << std::hex << route.code;
        slots.insert(route.slot);
    }
    EXPECT_EQ(slots.size(), std::size(kSerialRoutes));   // no two codes share a slot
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
    // The current queue sizes come out one below the sizes passed in: 4096 gives 4095 and 2048
    // gives 2047. The zero case below gives 0xFFFFFFFF, which matches zero minus one in 32-bit
    // unsigned arithmetic.
    EXPECT_EQ(resized.CurrentRxQueue, 4095u);
    EXPECT_EQ(resized.CurrentTxQueue, 2047u);
    EXPECT_EQ(BuildCommProp({0, 0}).CurrentRxQueue, 0xFFFFFFFFu);
}

}  // namespace
