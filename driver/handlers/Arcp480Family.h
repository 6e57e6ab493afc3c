// The arcp_480 handler family (ControlID 1). A carriage return that directly follows the port's
// stop character is dropped in both directions, and received datagrams are not framed: all their
// data goes into the ring. A read on an empty ring fails at once. Its wait-on-mask and the
// handshake commands are its own; resetting the device also switches on the CTS, DSR and DCD
// handshakes.
#pragma once

#include "Dispatch.h"

void arcp_480_wait_on_mask(const IoctlParams& p);
void arcp_480_reset_device(const IoctlParams& p);
void arcp_480_set_dtr(const IoctlParams& p);
void arcp_480_clr_dtr(const IoctlParams& p);
void arcp_480_set_rts(const IoctlParams& p);
void arcp_480_clr_rts(const IoctlParams& p);
void arcp_480_onread(const IoRequestParams& p);
void arcp_480_onwrite(const IoRequestParams& p);
// Never completes a read request: always false.
bool arcp_480_procread(const ReceiveParams& p);
