// The library's entry point and its two exports.
#include "ControlCodes.h"
#include "ControlReader.h"

#include <windows.h>

extern "C" int init3916DLL(ControlEventCallback callback)
{
    return StartReader(callback);
}

extern "C" void get3916DLLVersion(uint8_t* major, uint8_t* minor, uint8_t* release, uint8_t* build)
{
    uint8_t* const parts[4] = {major, minor, release, build};
    for (int i = 0; i < 4; ++i) {
        if (parts[i])
            *parts[i] = CTRL_VERSION[i];
    }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // A null reserved pointer means FreeLibrary. At process exit (non-null) the system has already
    // ended the reader, and waiting for it would only hold up the exit.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        ShutdownReader();
    return TRUE;
}
