// The HRD handler family (ControlID 0, so also in force on a port that never got settings). A read
// that finds the ring empty waits for data: it polls the data link itself for the read's total
// time-out (taking also what the receive thread stores meanwhile), or, when that total is 0, is
// parked in the port's manual read queue until data arrives. In Modes 1 and 3 a datagram is kept
// whole instead of cut after the stop character.
#pragma once

#include "Dispatch.h"

void hrd_onread(const IoRequestParams& p);
void hrd_onwrite(const IoRequestParams& p);
// True when this call completed the read request of p.pendingReadSlot (and emptied the slot).
bool hrd_procread(const ReceiveParams& p);
