// The port's queue object and the framework's callbacks on it: creation, the open with its
// settings exchange and the close, device-I/O-control, read, write and cancel. The settings
// search, the data link, the receive thread and the write path each live in a file of their own.
#include "SerialQueue.h"

#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "Diagnostics.h"
#include "Dispatch.h"
#include "Framing.h"
#include "DriverClock.h"
#include "DriverConstants.h"
#include "DriverState.h"
#include "LogFormat.h"
#include "SerialDefs.h"

using namespace serial;

SerialQueue::SerialQueue(PortDevice* portDevice)
    : device(portDevice)
{
    LogEvent(L"SerialQueue Constructor", EVENT_TYPE_INFORMATION);
    lastSerialQueue.store(this);
    if (device == nullptr)
        std::abort();   // a queue always belongs to a device
    device->AddRefBase();
    WaitMaskLock();
}

SerialQueue::~SerialQueue()
{
    LogEvent(L"SerialQueue Destructor", EVENT_TYPE_INFORMATION);
    SerialQueue* self = this;
    lastSerialQueue.compare_exchange_strong(self, nullptr);
    FreeSettingsLink();
    if (!StopRxThread())
        LogEvent(L"SerialQueue Failed stopping the Rxd thread!", EVENT_TYPE_ERROR);
    // Nothing the threads use may go before they have ended.
    JoinRxThreads();
    LogEvent(L"SerialQueue Destructor - Rxd thread stopped!", EVENT_TYPE_INFORMATION);
    ReleaseTimerResolution();   // a port that was never closed
    ring.Free();
    CloseDataLink();
    if (readQueueMutex != nullptr)
        CloseHandle(readQueueMutex);
    if (device->queue == this)
        device->queue = nullptr;
    device->ReleaseBase();
}

HRESULT SerialQueue::CreateInstance(PortDevice* device, IWDFDevice* frameworkDevice, SerialQueue** queue)
{
    *queue = nullptr;
    LogEvent(L"SerialQueue CreateInstance", EVENT_TYPE_INFORMATION);
    SerialQueue* created = new (std::nothrow) SerialQueue(device);
    if (created == nullptr) {
        LogEvent(L"SerialQueue CreateInstance FAILED!", EVENT_TYPE_ERROR);
        return HR_OUT_OF_MEMORY;
    }
    const HRESULT status = created->Initialize(frameworkDevice);
    if (FAILED(status)) {
        created->ReleaseBase();
        LogEvent(L"SerialQueue Failed init the queues", EVENT_TYPE_ERROR);
        if (device->queue == created)
            device->queue = nullptr;
        LogEvent(L"SerialQueue CreateInstance FAILED!", EVENT_TYPE_ERROR);
        return status;
    }
    SettingsLock();
    *queue = created;
    return status;
}

HRESULT SerialQueue::Initialize(IWDFDevice* frameworkDevice)
{
    LogEvent(L"SerialQueue Initialize", EVENT_TYPE_INFORMATION);
    {
        CriticalSectionGuard guard(WaitMaskLock());
        pendingWaitRequest = nullptr;
    }
    settingsNeeded = true;
    portClosed = true;
    if (!ring.Allocate())
        return HR_OUT_OF_MEMORY;

    IWDFIoQueue* queue = nullptr;
    HRESULT status = frameworkDevice->CreateIoQueue(static_cast<IQueueCallbackCreate*>(this), TRUE,
                                                    WdfIoQueueDispatchParallel, TRUE, FALSE, &queue);
    if (SUCCEEDED(status)) {
        queue->ConfigureRequestDispatching(WdfRequestRead, TRUE);
        defaultQueue = queue;
        queue->Release();   // the framework keeps its queues
    } else {
        LogEvent(L"SerialQueue Initialize: Failed initialize the default queue", EVENT_TYPE_ERROR);
    }

    queue = nullptr;
    status = frameworkDevice->CreateIoQueue(nullptr, FALSE, WdfIoQueueDispatchManual, FALSE, FALSE, &queue);
    if (SUCCEEDED(status)) {
        readQueue = queue;
        queue->Release();
    } else {
        LogEvent(L"SerialQueue Initialize: Failed initialize the read queue", EVENT_TYPE_ERROR);
    }

    std::fill(staging.begin(), staging.end(), 0);
    settingsNeeded = true;

    wchar_t mutexName[51];
    swprintf(mutexName, 51, L"3916ReadQueueMutex_%u", static_cast<unsigned>(device->portNumber));
    readQueueMutex = CreateMutexW(nullptr, FALSE, mutexName);
    if (readQueueMutex == nullptr)
        LogEvent(L"SerialQueue Initialize: Failed initialize the queue mutex", EVENT_TYPE_ERROR);

    device->queue = this;
    return status;
}

HRESULT STDMETHODCALLTYPE SerialQueue::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IQueueCallbackDeviceIoControl)
        *object = static_cast<IQueueCallbackDeviceIoControl*>(this);
    else if (iid == IID_IQueueCallbackRead)
        *object = static_cast<IQueueCallbackRead*>(this);
    else if (iid == IID_IQueueCallbackWrite)
        *object = static_cast<IQueueCallbackWrite*>(this);
    else if (iid == IID_IQueueCallbackCreate)
        *object = static_cast<IQueueCallbackCreate*>(this);
    else
        return QueryInterfaceBase(iid, object);
    AddRefBase();
    return S_OK;
}

// ---- open and close ----

void STDMETHODCALLTYPE SerialQueue::OnCreateFile(IWDFIoQueue*, IWDFIoRequest* request, IWDFFile*)
{
    LogEventf(EVENT_TYPE_INFORMATION, "COM port opened, driver version: %s\n", DRIVER_VERSION_TEXT);
    DebugPrintf("Driver version %s", DRIVER_VERSION_TEXT);

    // The already-open test and its set are one step: of two opens at once exactly one wins. The
    // open begins a session of its own: requests of the last one act no more.
    bool closed = true;
    uint32_t open = 0;
    {
        std::lock_guard<std::mutex> guard(sessionLock);
        if (portClosed.compare_exchange_strong(closed, false)) {
            closeStarted = false;
            open = ++session;
        }
    }
    if (!closed) {
        LogEvent(L"SerialQueue OnCreateFile: COM port already open! Aborting!!", EVENT_TYPE_ERROR);
        request->Complete(HR_ABORTED);
        return;
    }
    {
        // The close has ended whatever was kept; a request still here would otherwise never end.
        CriticalSectionGuard guard(WaitMaskLock());
        CompletePendingSlot(&pendingReadRequest, HR_ABORTED);
        CompletePendingSlot(&pendingWaitRequest, HR_ABORTED);
    }
    CurrentInQueueSize = 0;
    bitsPerChar = 8;
    DrainRing();
    ring.TakeOverrun();   // an overrun of the last session is not this one's

    HoldTimerResolution();
    {
        // Every open starts the socket layer and makes both links afresh: a request that came
        // after the last close may have left a link made while the layer was stopped.
        CriticalSectionGuard guard(SettingsLock());
        StartSocketLayer();
        FreeSettingsLink();
        settingsLink = CreateSettingsLink();
    }
    CloseDataLink();
    portNumber = static_cast<uint16_t>(device->portNumber);
    settingsNeeded = true;

    SearchSettingsAtOpen(open);

    const GatewaySettings applied = Settings();
    LogEventf(EVENT_TYPE_INFORMATION, "Port=%d, Mode=%d, Timeout=%d, Term=%02x.%02x, Debug=%d, ControlID=%d",
              applied.Port, applied.Mode, applied.Timeout, applied.Term[0], applied.Term[1], applied.Debug,
              applied.ControlID);
    debugEnabled = applied.Debug != 0;
    debugPort = applied.Port;

    if (InitGatewaySocket(open)) {   // announced as it is made
        request->Complete(HR_OK);
        return;
    }
    DebugPrintf("OnCreateFile No GATEWAY available");
    LogEvent(L"SerialQueue OnCreateFile: No GATEWAY available", EVENT_TYPE_ERROR);
    // A failed open is undone so the port can be opened again without a clean-up.
    UndoOpen();
    request->Complete(HR_ABORTED);
}

void SerialQueue::UndoOpen()
{
    {
        // A polling read of this open ends, also when the next open follows at once.
        std::lock_guard<std::mutex> guard(sessionLock);
        ++session;
    }
    FreeSettingsLink();
    CloseDataLink();
    {
        CriticalSectionGuard guard(SettingsLock());
        StopSocketLayer();
    }
    ReleaseTimerResolution();
    std::lock_guard<std::mutex> guard(sessionLock);
    portClosed = true;
}

void SerialQueue::HoldTimerResolution()
{
    bool held = false;
    if (!timerResolutionHeld.compare_exchange_strong(held, true))
        return;
    // Only a begin that succeeded is ended: an end without its begin would take back what
    // another program of the system asked for.
    if (timerResolution->Begin(PORT_TIMER_RESOLUTION_MS) != TIMERR_NOERROR)
        timerResolutionHeld = false;
}

void SerialQueue::ReleaseTimerResolution()
{
    bool held = true;
    if (timerResolutionHeld.compare_exchange_strong(held, false))
        timerResolution->End(PORT_TIMER_RESOLUTION_MS);
}

void SerialQueue::doCleanUp()
{
    LogEvent(L"COM port OnCleanUp", EVENT_TYPE_INFORMATION);
    LogEvent(L"COM port doCleanUp", EVENT_TYPE_INFORMATION);
    {
        // Waits for the acts of requests under way; from here on no request of this open acts on
        // the port: no receive thread starts, no wait or read is kept or parked, nothing is sent.
        std::lock_guard<std::mutex> guard(sessionLock);
        closeStarted = true;
        ++session;
    }
    if (!StopRxThread())
        LogEvent(L"OnCleanUp, Failed stopping the Rxd thread!", EVENT_TYPE_ERROR);
    ForgetEndedRxThreads();
    {
        CriticalSectionGuard guard(WaitMaskLock());
        CompletePendingSlot(&pendingReadRequest, HR_ABORTED);
        CompletePendingSlot(&pendingWaitRequest, HR_ABORTED);
    }
    // Reads parked from now on are refused (their open has ended), so none is left behind.
    AbortParkedReads();
    UndoOpen();
}

void SerialQueue::AbortParkedReads()
{
    if (readQueue == nullptr)
        return;
    DWORD waited = WAIT_FAILED;
    if (readQueueMutex != nullptr)
        waited = WaitForSingleObject(readQueueMutex, READ_QUEUE_MUTEX_WAIT_MS);
    const bool locked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!locked)
        LogEvent(L"SerialQueue AbortParkedReads: Wait for mutex FAILED!", EVENT_TYPE_ERROR);
    // Without the mutex all the same: the queue hands each request out once, and a read must not
    // stay parked forever.
    IWDFIoRequest* parked = nullptr;
    while (SUCCEEDED(readQueue->RetrieveNextRequest(&parked)) && parked != nullptr) {
        parked->Complete(HR_ABORTED);
        parked->Release();
        parked = nullptr;
    }
    if (locked)
        ReleaseMutex(readQueueMutex);
}

// ---- dispatch and cancel ----

void STDMETHODCALLTYPE SerialQueue::OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG ioControlCode,
                                                      SIZE_T inputSize, SIZE_T outputSize)
{
    if (request == nullptr)
        return;   // the framework never delivers one
    const uint32_t open = Session();
    // A port must not go deaf: a baud-rate setting starts the receive thread whenever none of
    // its open runs.
    if (ioControlCode == IOCTL_SERIAL_SET_BAUD_RATE && !RxThreadServes(open))
        StartRxThread(open);
    const HandlerRow& row = RowForControlId(ControlId());
    const IoctlParams params = {queue, request, ioControlCode, inputSize, outputSize, this, open};
    const HandlerSlot slot = SlotForIoctl(ioControlCode);
    if (slot == SLOT_UNKNOWN)
        DebugPrintf("IOCTL = %d", static_cast<int>(ioControlCode));
    CallIoctlSlot(row, slot, params);
}

void STDMETHODCALLTYPE SerialQueue::OnCancel(IWDFIoRequest* request)
{
    LogEvent(L"COM port OnCancel", EVENT_TYPE_INFORMATION);
    {
        CriticalSectionGuard guard(WaitMaskLock());
        if (request == pendingReadRequest)
            pendingReadRequest = nullptr;
        if (request == pendingWaitRequest)
            pendingWaitRequest = nullptr;
    }
    request->Complete(HR_ABORTED);
}

void CompletePendingSlot(IWDFIoRequest** slot, HRESULT status)
{
    IWDFIoRequest* request = *slot;
    if (request == nullptr)
        return;
    *slot = nullptr;
    if (SUCCEEDED(request->UnmarkCancelable()))
        request->Complete(status);
}

// ---- read and write ----

void STDMETHODCALLTYPE SerialQueue::OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length)
{
    const uint32_t open = Session();
    if (settingsNeeded.load()) {
        DebugPrintf("Requesting settings from KVTGateway");
        if (!RequestSettingsIfNeeded(open)) {
            DebugPrintf("Did not get any GatewaySettings from GateWay. Using old settings.");
            LogEvent(L"SerialQueue OnWrite: Failed getting settings!", EVENT_TYPE_ERROR);
        }
        const GatewaySettings held = Settings();
        char text[512];
        std::snprintf(text, sizeof text, "Port=%d, Mode=%d, Timeout=%d, Term=%02x.%02x, Debug=%d, ControlID=%d",
                      held.Port, held.Mode, held.Timeout, held.Term[0], held.Term[1], held.Debug, held.ControlID);
        DebugPrintf("Using %s", text);
    }
    CallOnWrite(RowForControlId(ControlId()), {queue, request, length, this, open});
    // The line time of the written bytes, after the completion: it holds only this callback.
    driverClock->SleepMs(framing::LineTimePauseMs(device->serial.baudRate.load(), bitsPerChar.load(), length));
}

void STDMETHODCALLTYPE SerialQueue::OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length)
{
    const uint32_t open = Session();
    if (!InitGatewaySocket(open)) {
        request->Complete(HR_ABORTED);
        return;
    }
    if (settingsNeeded.load() && !RequestSettingsIfNeeded(open))
        LogEvent(L"SerialQueue OnRead: Failed getting settings!", EVENT_TYPE_ERROR);
    CallOnRead(RowForControlId(ControlId()), {queue, request, length, this, open});
}
