#include "SerialQueue.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "Diagnostics.h"
#include "Dispatch.h"
#include "DriverClock.h"
#include "DriverConstants.h"
#include "DriverState.h"
#include "LogFormat.h"
#include "SerialDefs.h"

using namespace serial;

SerialQueue::SerialQueue(PortDevice* portDevice)
    : device(portDevice), staging(STAGING_CAPACITY, 0)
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
    LogEvent(L"SerialQueue Destructor - Rxd thread stopped!", EVENT_TYPE_INFORMATION);
    ring.Free();
    {
        std::lock_guard<std::mutex> guard(dataLinkLock);
        dataLink.Close();
    }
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
    else if (iid == IID_IQueueCallbackCreate)
        *object = static_cast<IQueueCallbackCreate*>(this);
    else
        return QueryInterfaceBase(iid, object);
    AddRefBase();
    return S_OK;
}

// ---- settings ----

GatewaySettings SerialQueue::Settings()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return settings;
}

int32_t SerialQueue::ControlId()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return settings.ControlID;
}

int32_t SerialQueue::Mode()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return settings.Mode;
}

void SerialQueue::SetSettings(const GatewaySettings& value)
{
    std::lock_guard<std::mutex> guard(settingsLock);
    settings = value;
}

bool SerialQueue::RequestGatewaySettings(UdpClient* link, uint32_t comNumber, GatewaySettings* reply)
{
    CriticalSectionGuard guard(SettingsLock());
    if (link == nullptr || link->Socket() == INVALID_SOCKET)
        return false;
    uint8_t request[SETTINGS_REQUEST_SIZE];
    PackSettingsRequest(comNumber, request);
    bool replied = false;
    for (int cycle = 0; cycle < SETTINGS_REQUEST_CYCLES && !replied; ++cycle) {
        link->Send(request, sizeof request);
        const uint64_t start = driverClock->NowMs();
        while (driverClock->NowMs() - start < SETTINGS_CYCLE_MS && !replied) {
            uint8_t answer[GATEWAY_SETTINGS_SIZE];
            // A shorter answer is ignored; a longer one is a receive error that closes the link.
            if (link->Receive(answer, sizeof answer) == static_cast<int>(GATEWAY_SETTINGS_SIZE))
                replied = UnpackGatewaySettings(answer, sizeof answer, *reply);
            driverClock->SleepMs(SETTINGS_POLL_MS);
        }
    }
    return replied;
}

bool SerialQueue::AskGatewayOnce()
{
    CriticalSectionGuard guard(SettingsLock());
    if (settingsLink == nullptr) {
        settingsLink = new (std::nothrow) UdpClient();
        if (settingsLink != nullptr)
            settingsLink->Connect(GatewayAddress().c_str(), UDP_PORT_SETTINGS);
    }
    GatewaySettings reply;
    if (!RequestGatewaySettings(settingsLink, portNumber, &reply))
        return false;
    SetSettings(reply);
    return true;
}

bool SerialQueue::RequestSettingsIfNeeded()
{
    if (settingsNeeded.load())
        settingsNeeded = !AskGatewayOnce();
    return !settingsNeeded.load();
}

void SerialQueue::ApplyDefaultSettings()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    settings.Debug = DEFAULT_SETTINGS_DEBUG;
    settings.Port = DEFAULT_SETTINGS_PORT;
    settings.Mode = DEFAULT_SETTINGS_MODE;
    settings.Timeout = DEFAULT_SETTINGS_TIMEOUT;
    std::fill(std::begin(settings.Term), std::end(settings.Term), 0);
    // ControlID keeps the value of the last reply on this queue.
}

// ---- open and close ----

void SerialQueue::DrainRing()
{
    uint8_t discard[256];
    uint64_t got = 0;
    do {
        got = 0;
        if (ring.Read(discard, sizeof discard, &got) != HR_OK)
            break;
    } while (got != 0);
}

void SerialQueue::StartSocketLayer()
{
    if (socketLayerStarted)
        return;
    WSADATA data;
    socketLayerStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void SerialQueue::StopSocketLayer()
{
    if (!socketLayerStarted)
        return;
    WSACleanup();
    socketLayerStarted = false;
}

void SerialQueue::FreeSettingsLink()
{
    CriticalSectionGuard guard(SettingsLock());
    if (settingsLink != nullptr) {
        settingsLink->Close();
        delete settingsLink;
        settingsLink = nullptr;
    }
}

void STDMETHODCALLTYPE SerialQueue::OnCreateFile(IWDFIoQueue*, IWDFIoRequest* request, IWDFFile*)
{
    LogEventf(EVENT_TYPE_INFORMATION, "COM port opened, driver version: %s\n", DRIVER_VERSION_TEXT);
    DebugPrintf("Driver version %s", DRIVER_VERSION_TEXT);

    // The already-open test and its set are one step: of two opens at once exactly one wins.
    bool closed = true;
    if (!portClosed.compare_exchange_strong(closed, false)) {
        LogEvent(L"SerialQueue OnCreateFile: COM port already open! Aborting!!", EVENT_TYPE_ERROR);
        request->Complete(HR_ABORTED);
        return;
    }
    {
        CriticalSectionGuard guard(WaitMaskLock());
        pendingReadRequest = nullptr;
        pendingWaitRequest = nullptr;
    }
    CurrentInQueueSize = 0;
    bitsPerChar = 8;
    DrainRing();

    {
        CriticalSectionGuard guard(SettingsLock());
        if (settingsLink == nullptr) {
            StartSocketLayer();
            settingsLink = new (std::nothrow) UdpClient();
            if (settingsLink != nullptr)
                settingsLink->Connect(GatewayAddress().c_str(), UDP_PORT_SETTINGS);
        }
    }
    portNumber = static_cast<uint16_t>(device->portNumber);
    settingsNeeded = true;

    const uint64_t start = driverClock->NowMs();
    int attempt = 1;
    while (driverClock->NowMs() - start < OPEN_SETTINGS_SEARCH_S * 1000 && settingsNeeded.load()) {
        DebugPrintf("Requesting settings from Gateway %d", attempt++);
        settingsNeeded = !AskGatewayOnce();
    }
    if (settingsNeeded.load()) {
        DebugPrintf("Did not receive settings from KVTGateway. Aborting");
        LogEvent(L"SerialQueue OnCreateFile: Failed getting settings, aborting!", EVENT_TYPE_ERROR);
        ApplyDefaultSettings();
    }

    const GatewaySettings applied = Settings();
    LogEventf(EVENT_TYPE_INFORMATION, "Port=%d, Mode=%d, Timeout=%d, Term=%02x.%02x, Debug=%d, ControlID=%d",
              applied.Port, applied.Mode, applied.Timeout, applied.Term[0], applied.Term[1], applied.Debug,
              applied.ControlID);
    debugEnabled = applied.Debug != 0;
    debugPort = applied.Port;

    if (InitGatewaySocket()) {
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
    FreeSettingsLink();
    {
        std::lock_guard<std::mutex> guard(dataLinkLock);
        dataLink.Close();
    }
    {
        CriticalSectionGuard guard(SettingsLock());
        StopSocketLayer();
    }
    portClosed = true;
}

bool SerialQueue::InitGatewaySocket()
{
    std::lock_guard<std::mutex> guard(dataLinkLock);
    if (dataLink.Socket() == INVALID_SOCKET) {
        DebugPrintf("Creating KVTGateway connection");
        const std::string address = GatewayAddress();
        const uint16_t dataPort = ComDataPort(portNumber);
        dataLink.Connect(address.c_str(), dataPort);
        DebugPrintf("STARTING UDP %s:%u", address.c_str(), static_cast<unsigned>(UDP_PORT_COM_BASE + portNumber));
        if (dataLink.Socket() == INVALID_SOCKET) {
            LogEvent(L"InitGatewaySocket:  No GATEWAY available!", EVENT_TYPE_ERROR);
            return false;
        }
        DebugPrintf("Connected to %s:%u", dataLink.Host(), static_cast<unsigned>(dataLink.Port()));
    }
    return true;
}

SOCKET SerialQueue::DataLinkSocket()
{
    std::lock_guard<std::mutex> guard(dataLinkLock);
    return dataLink.Socket();
}

bool SerialQueue::StopRxThread()
{
    rxStop = true;
    for (int check = 0; check < RX_STOP_CHECKS && rxRunning.load(); ++check)
        driverClock->SleepMs(RX_STOP_CHECK_MS);
    return !rxRunning.load();
}

void SerialQueue::doCleanUp()
{
    LogEvent(L"COM port OnCleanUp", EVENT_TYPE_INFORMATION);
    LogEvent(L"COM port doCleanUp", EVENT_TYPE_INFORMATION);
    if (!StopRxThread())
        LogEvent(L"OnCleanUp, Failed stopping the Rxd thread!", EVENT_TYPE_ERROR);
    {
        CriticalSectionGuard guard(WaitMaskLock());
        CompletePendingSlot(&pendingReadRequest, HR_ABORTED);
        CompletePendingSlot(&pendingWaitRequest, HR_ABORTED);
    }
    UndoOpen();
}

// ---- dispatch and cancel ----

void STDMETHODCALLTYPE SerialQueue::OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG ioControlCode,
                                                      SIZE_T inputSize, SIZE_T outputSize)
{
    if (request == nullptr)
        return;   // the framework never delivers one
    const HandlerRow& row = RowForControlId(ControlId());
    const IoctlParams params = {queue, request, ioControlCode, inputSize, outputSize, this};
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
