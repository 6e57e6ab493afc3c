// The PCC family (ControlID 4): its own handflow, read, write and receive handlers; the other
// serial I/O-control slots of its row are DEFAULT's.
#pragma once

#include <cstddef>

#include "Dispatch.h"

// The handshake bits PCC always reports and stores: CTS and DSR handshake.
constexpr uint32_t PCC_FORCED_HANDSHAKE = 0x18;

// The stored handflow with the forced bits; the stored value itself is not changed.
void pcc_get_handflow(const IoctlParams& p);
// Stores the program's handflow with the forced bits.
void pcc_set_handflow(const IoctlParams& p);
// A read takes what the ring holds and never waits; an empty ring fails with 0x800703E3 and is
// reported in the event log.
void pcc_onread(const IoRequestParams& p);
void pcc_onwrite(const IoRequestParams& p);
// Frames as DEFAULT does, but a completed wait carries no RXFLAG. Always false.
bool pcc_procread(const ReceiveParams& p);

// "<prefix> <the bytes as characters>[<count>]": a zero byte adds nothing. When the bytes do not
// fit the 2048-byte line, as many as fit are shown, then "... " and the count.
void DebugCharDump(const char* prefix, const void* data, size_t count);
