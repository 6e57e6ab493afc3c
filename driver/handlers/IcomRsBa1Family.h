// The icom_rs_ba1 family (ControlID 2): its own read, write and receive handlers; every serial
// I/O-control slot of its row is DEFAULT's.
#pragma once

#include "Dispatch.h"

// A read takes what the ring holds and never waits; an empty ring succeeds with no data and is
// reported in the event log.
void icom_rs_ba1_onread(const IoRequestParams& p);
void icom_rs_ba1_onwrite(const IoRequestParams& p);
// Frames as DEFAULT does, but a completed wait carries no RXFLAG. Always false.
bool icom_rs_ba1_procread(const ReceiveParams& p);
