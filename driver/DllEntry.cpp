// The library's entry points: DllMain registers the driver as an event-tracing provider (it writes
// no trace messages; the registration only makes it known to trace controllers), and
// DllGetClassObject hands out the class factory for the driver's one class id.
#include <winsock2.h>
#include <windows.h>
#include <evntrace.h>

#include "ClassFactory.h"
#include "DriverIds.h"
#include "WudfDriver.h"

extern "C" {
extern const WDF_UMDF_VERSION Microsoft_WDF_UMDF_Version;
const WDF_UMDF_VERSION Microsoft_WDF_UMDF_Version = {1, 9};

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** object);
}

namespace {

TRACEHANDLE traceRegistration = 0;

// What an enabling trace controller asked for; kept for as long as it is enabled.
struct TraceEnable {
    TRACEHANDLE logger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
} traceEnable;

ULONG WINAPI TraceControl(WMIDPREQUESTCODE request, PVOID, ULONG*, PVOID buffer)
{
    switch (request) {
    case WMI_ENABLE_EVENTS:
        traceEnable.logger = GetTraceLoggerHandle(buffer);
        traceEnable.level = GetTraceEnableLevel(traceEnable.logger);
        traceEnable.flags = GetTraceEnableFlags(traceEnable.logger);
        return ERROR_SUCCESS;
    case WMI_DISABLE_EVENTS:
        traceEnable = {};
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void RegisterTracing()
{
    TRACE_GUID_REGISTRATION registration = {&KVT_TRACE_CONTROL_GUID, nullptr};
    TRACEHANDLE handle = 0;
    // A failed registration is ignored: tracing is optional.
    if (RegisterTraceGuidsW(TraceControl, nullptr, &KVT_TRACE_CONTROL_GUID, 1, &registration, nullptr, nullptr,
                            &handle) == ERROR_SUCCESS)
        traceRegistration = handle;
}

void UnregisterTracing()
{
    if (traceRegistration != 0)
        UnregisterTraceGuids(traceRegistration);
    traceRegistration = 0;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        RegisterTracing();
    else if (reason == DLL_PROCESS_DETACH)
        UnregisterTracing();
    return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (classId != CLSID_KVTPortDriver)
        return CLASS_E_CLASSNOTAVAILABLE;
    return CreateAndQuery<ClassFactory>(iid, object);
}
