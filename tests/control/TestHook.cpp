// The one addition of the test build of the library: tests install the fake device's table and
// shorter shutdown and start waits. The shipped library has no such export.
#include "ControlPlatform.h"
#include "ControlReader.h"

extern "C" void SetControlPlatformForTest(const ControlPlatform* table, uint32_t shutdownWaitMs, uint32_t startWaitMs)
{
    SetControlPlatform(table);
    SetShutdownWait(shutdownWaitMs);
    SetStartWait(startWaitMs);
}
