// The one addition of the test build of the library: tests install the fake device's table and a
// shorter shutdown wait. The shipped library has no such export.
#include "ControlPlatform.h"
#include "ControlReader.h"

extern "C" void SetControlPlatformForTest(const ControlPlatform* table, uint32_t shutdownWaitMs)
{
    SetControlPlatform(table);
    SetShutdownWait(shutdownWaitMs);
}
