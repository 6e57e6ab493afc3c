// The reader thread and its lifetime: started by init3916DLL, stopped by the library's unload.
#pragma once

#include "ControlCodes.h"

#include <cstdint>

// init3916DLL: probes for the device and starts the reader, returning CTRL_OK only once the
// reader thread has begun to run. While a reader runs, a further call probes again and starts
// nothing; a call after the reader has ended releases what it left. Calls from several threads at
// once take turns, so one starts the reader and the others find it running. Every wait of the
// calling thread handles the messages sent to it; a call that those messages make on a thread
// already inside init, or that comes during the unload, starts nothing and gives CTRL_ERR_THREAD.
int StartReader(ControlEventCallback callback);

// At unload: asks the reader to stop and waits for its end, at most the shutdown wait, handling
// the messages sent to the unloading thread, then releases whatever the reader can no longer use.
void ShutdownReader();

// Tests shorten the shutdown and start waits; the shipped library keeps SHUTDOWN_WAIT_MS and
// READER_START_WAIT_MS.
void SetShutdownWait(uint32_t milliseconds);
void SetStartWait(uint32_t milliseconds);
