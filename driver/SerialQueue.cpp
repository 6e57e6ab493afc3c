#include "SerialQueue.h"

#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
    // Nothing the thread uses may go before it has ended.
    {
        std::lock_guard<std::mutex> guard(rxThreadLock);
        if (rxThreadHandle != nullptr) {
            WaitForSingleObject(rxThreadHandle, INFINITE);
            CloseHandle(rxThreadHandle);
            rxThreadHandle = nullptr;
        }
    }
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
    if (link == nullptr)
        return false;
    uint8_t request[SETTINGS_REQUEST_SIZE];
    PackSettingsRequest(comNumber, request);
    bool replied = false;
    for (int cycle = 0; cycle < SETTINGS_REQUEST_CYCLES && !replied; ++cycle) {
        // A receive error (no gateway listening yet, an over-long answer) closed the link: each
        // request goes out on a link connected again, so a gateway started meanwhile is found.
        // A link that cannot be made still waits out the cycle's time.
        if (link->Socket() == INVALID_SOCKET)
            link->Connect(GatewayAddress().c_str(), UDP_PORT_SETTINGS);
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

UdpClient* SerialQueue::CreateSettingsLink()
{
    UdpClient* link = new (std::nothrow) UdpClient();
    if (link != nullptr)
        link->Connect(GatewayAddress().c_str(), UDP_PORT_SETTINGS);
    return link;
}

bool SerialQueue::AskGatewayOnce()
{
    CriticalSectionGuard guard(SettingsLock());
    if (settingsLink == nullptr)
        settingsLink = CreateSettingsLink();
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
        std::lock_guard<std::mutex> guard(rxThreadLock);
        closeStarted = false;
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

    const uint64_t start = driverClock->NowMs();
    int attempt = 1;
    while (driverClock->NowMs() - start < OPEN_SETTINGS_SEARCH_S * 1000 && settingsNeeded.load()) {
        DebugPrintf("Requesting settings from Gateway %d", attempt++);
        const uint64_t attemptStart = driverClock->NowMs();
        settingsNeeded = !AskGatewayOnce();
        const uint64_t spent = driverClock->NowMs() - attemptStart;
        if (settingsNeeded.load() && spent < SETTINGS_ATTEMPT_MS)
            driverClock->SleepMs(static_cast<uint32_t>(SETTINGS_ATTEMPT_MS - spent));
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
        AnnounceDataLink();
        request->Complete(HR_OK);
        return;
    }
    DebugPrintf("OnCreateFile No GATEWAY available");
    LogEvent(L"SerialQueue OnCreateFile: No GATEWAY available", EVENT_TYPE_ERROR);
    // A failed open is undone so the port can be opened again without a clean-up.
    UndoOpen();
    request->Complete(HR_ABORTED);
}

void SerialQueue::AnnounceDataLink()
{
    const std::shared_ptr<UdpClient> link = TakeDataLink();
    if (link == nullptr || udpSocketApi->send(link->Socket(), "", 0, 0) != SOCKET_ERROR)
        return;
    DebugPrintf("Announcing the data link failed: error %d", udpSocketApi->WSAGetLastError());
}

void SerialQueue::UndoOpen()
{
    ++session;   // a polling read of this open ends, also when the next open follows at once
    FreeSettingsLink();
    CloseDataLink();
    {
        CriticalSectionGuard guard(SettingsLock());
        StopSocketLayer();
    }
    ReleaseTimerResolution();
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

bool SerialQueue::InitGatewaySocket()
{
    bool made = false;
    const std::shared_ptr<UdpClient> link = OpenDataLink("Creating KVTGateway connection", &made);
    if (link == nullptr) {
        LogEvent(L"InitGatewaySocket:  No GATEWAY available!", EVENT_TYPE_ERROR);
        return false;
    }
    if (made)
        DebugPrintf("Connected to %s:%u", link->Host(), static_cast<unsigned>(link->Port()));
    return true;
}

std::shared_ptr<UdpClient> SerialQueue::TakeDataLink()
{
    std::lock_guard<std::mutex> guard(dataLinkLock);
    return dataLink;
}

namespace {

// A link connected to the port's data port on the gateway; null when out of memory or the
// connect failed.
std::shared_ptr<UdpClient> ConnectedDataLink(uint16_t portNumber, const std::string& address)
{
    std::shared_ptr<UdpClient> link;
    try {
        link = std::make_shared<UdpClient>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const bool connected = link->Connect(address.c_str(), ComDataPort(portNumber));
    DebugPrintf("STARTING UDP %s:%u", address.c_str(), static_cast<unsigned>(UDP_PORT_COM_BASE + portNumber));
    return connected ? link : nullptr;
}

}  // namespace

std::shared_ptr<UdpClient> SerialQueue::OpenDataLink(const char* firstLine, bool* made)
{
    if (std::shared_ptr<UdpClient> open = TakeDataLink())
        return open;
    // The host-name look-up may take long: it is made before the lock, so no send, receive or
    // close waits for it.
    const std::string address = GatewayAddress();
    std::lock_guard<std::mutex> guard(dataLinkLock);
    if (dataLink == nullptr) {
        if (firstLine != nullptr)
            DebugPrintf("%s", firstLine);
        dataLink = ConnectedDataLink(portNumber, address);
        if (made != nullptr)
            *made = true;
    }
    return dataLink;
}

void SerialQueue::ReplaceBrokenDataLink(const std::shared_ptr<UdpClient>& broken)
{
    const std::string address = GatewayAddress();   // before the lock, as for every connect
    std::lock_guard<std::mutex> guard(dataLinkLock);
    if (dataLink == broken)
        dataLink = ConnectedDataLink(portNumber, address);
}

void SerialQueue::CloseDataLink()
{
    std::shared_ptr<UdpClient> closed;
    {
        std::lock_guard<std::mutex> guard(dataLinkLock);
        closed.swap(dataLink);
    }
    // The socket closes here unless a receive or send still holds the link: then when it ends.
}

SOCKET SerialQueue::DataLinkSocket()
{
    const std::shared_ptr<UdpClient> link = TakeDataLink();
    return link != nullptr ? link->Socket() : INVALID_SOCKET;
}

DWORD SerialQueue::ReceiveThreadId()
{
    std::lock_guard<std::mutex> guard(rxThreadLock);
    return rxThreadId;
}

bool SerialQueue::ReadRing(uint8_t* destination, uint64_t count, uint64_t* taken)
{
    *taken = 0;
    if (ring.Read(destination, count, taken) != HR_OK) {
        DebugPrintf("-> ringbuffer read failed");
        return false;
    }
    return *taken != 0;
}

int32_t SerialQueue::StoreReceived(const uint8_t* bytes, uint64_t count)
{
    uint64_t dropped = 0;
    const int32_t status = ring.Write(bytes, count, &dropped);
    if (dropped != 0)
        DebugPrintf("Ring buffer full: %llu of %llu received bytes dropped", static_cast<unsigned long long>(dropped),
                    static_cast<unsigned long long>(count));
    return status;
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
    {
        // A baud-rate setting still being handled can no longer start the thread once this is set;
        // nor can a wait or a read be kept any longer.
        std::lock_guard<std::mutex> guard(rxThreadLock);
        closeStarted = true;
        ++session;
    }
    if (!StopRxThread())
        LogEvent(L"OnCleanUp, Failed stopping the Rxd thread!", EVENT_TYPE_ERROR);
    ForgetEndedRxThread();
    {
        CriticalSectionGuard guard(WaitMaskLock());
        CompletePendingSlot(&pendingReadRequest, HR_ABORTED);
        CompletePendingSlot(&pendingWaitRequest, HR_ABORTED);
    }
    // Reads parked from now on are refused (closeStarted), so none is left behind.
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
    // A port must not go deaf: a baud-rate setting starts the receive thread whenever none runs.
    if (ioControlCode == IOCTL_SERIAL_SET_BAUD_RATE && !rxRunning.load())
        StartRxThread();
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

// ---- write path ----

void STDMETHODCALLTYPE SerialQueue::OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length)
{
    if (settingsNeeded.load()) {
        DebugPrintf("Requesting settings from KVTGateway");
        if (!RequestSettingsIfNeeded()) {
            DebugPrintf("Did not get any GatewaySettings from GateWay. Using old settings.");
            LogEvent(L"SerialQueue OnWrite: Failed getting settings!", EVENT_TYPE_ERROR);
        }
        const GatewaySettings held = Settings();
        char text[512];
        std::snprintf(text, sizeof text, "Port=%d, Mode=%d, Timeout=%d, Term=%02x.%02x, Debug=%d, ControlID=%d",
                      held.Port, held.Mode, held.Timeout, held.Term[0], held.Term[1], held.Debug, held.ControlID);
        DebugPrintf("Using %s", text);
    }
    CallOnWrite(RowForControlId(ControlId()), {queue, request, length, this});
    // The line time of the written bytes, after the completion: it holds only this callback.
    driverClock->SleepMs(framing::LineTimePauseMs(device->serial.baudRate.load(), bitsPerChar.load(), length));
}

bool SerialQueue::SendFrame(const uint8_t* frame, size_t length)
{
    const std::shared_ptr<UdpClient> link = TakeDataLink();
    if (link == nullptr) {
        DebugPrintf("TO GATEWAY: no data link, %u bytes not sent", static_cast<unsigned>(length));
        return false;
    }
    if (udpSocketApi->send(link->Socket(), reinterpret_cast<const char*>(frame), static_cast<int>(length), 0) !=
        SOCKET_ERROR)
        return true;
    const int error = udpSocketApi->WSAGetLastError();
    DebugPrintf("TO GATEWAY: send of %u bytes failed, error %d", static_cast<unsigned>(length), error);
    // As UdpClient's own send: a hard error connects the link again and the frame is dropped.
    if (error != WSAEWOULDBLOCK && error != WSAEDISCON)
        ReplaceBrokenDataLink(link);
    return false;
}

bool SerialQueue::SendWriteFrame(int32_t mode, const uint8_t* frame, size_t length)
{
    if (!framing::UsesStaging(mode)) {
        DebugHexDump("TO GATEWAY", frame, length);
        return SendFrame(frame, length);
    }
    std::memcpy(staging.data(), frame, length);
    const bool sent = SendFrame(staging.data(), length);
    driverClock->SleepMs(1);   // on the clock seam, so a test sees each frame's pause
    std::fill(staging.begin(), staging.end(), 0);
    return sent;
}

uint64_t SerialQueue::ProcessWriteBytes(const uint8_t* bytes, uint64_t count)
{
    framing::PlainBytes source(bytes, count);
    return ProcessWriteBytes(source);
}

uint64_t SerialQueue::ProcessWriteBytes(framing::ByteSource& source)
{
    const int32_t mode = Mode();   // a reply got below takes effect with the next write
    if (OpenDataLink() == nullptr) {
        LogEvent(L"SerialQueue ProcessWriteBytes:  No GATEWAY available!", EVENT_TYPE_ERROR);
        DebugPrintf("ProcessWriteBytes No GATEWAY available");
        return 0;
    }
    if (settingsNeeded.load()) {
        DebugPrintf("Requesting settings from KVTGateway");
        if (!RequestSettingsIfNeeded())
            LogEvent(L"SerialQueue ProcessWriteBytes: Failed getting settings!", EVENT_TYPE_ERROR);
    }
    const size_t limit = framing::WriteFrameLimit(mode);
    if (limit == 0) {
        DebugPrintf("ProcessWriteBytes: Unknown mode %d", mode);
        return 0;
    }
    // A longer write goes out whole, as consecutive frames within the Mode's limit; concurrent
    // writes of the port never interleave their frames.
    std::lock_guard<std::mutex> guard(writeLock);
    uint8_t frame[MAX_UDP_MESSAGE_SIZE];
    uint64_t went = 0;
    for (size_t data = source.Take(frame + 1, limit); data != 0; data = source.Take(frame + 1, limit)) {
        frame[0] = UDP_MSG_RADIO;
        // The frames behind one that did not go out would leave a hole in the stream: the write
        // ends with the bytes before it.
        if (!SendWriteFrame(mode, frame, data + 1))
            break;
        went = source.Consumed();
    }
    return went;
}

// ---- receive path ----

void STDMETHODCALLTYPE SerialQueue::OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length)
{
    if (!InitGatewaySocket()) {
        request->Complete(HR_ABORTED);
        return;
    }
    if (settingsNeeded.load() && !RequestSettingsIfNeeded())
        LogEvent(L"SerialQueue OnRead: Failed getting settings!", EVENT_TYPE_ERROR);
    CallOnRead(RowForControlId(ControlId()), {queue, request, length, this});
}

void SerialQueue::StartRxThread()
{
    // Under the lock the close takes to mark its start: a start either comes before the close's
    // stop, which then ends the thread, or sees the close and starts nothing.
    std::lock_guard<std::mutex> guard(rxThreadLock);
    if (closeStarted.load())
        return;
    InitGatewaySocket();
    // Exactly one receive thread per port: claiming the running flag is the start.
    bool running = false;
    if (!rxRunning.compare_exchange_strong(running, true)) {
        DebugPrintf("RX THREAD aleady running");
        return;
    }
    rxStarted = false;
    rxStop = false;
    if (rxThreadHandle != nullptr) {
        // The previous thread has ended (the flag was clear): only its handle is left.
        WaitForSingleObject(rxThreadHandle, INFINITE);
        CloseHandle(rxThreadHandle);
    }
    rxThreadHandle = CreateThread(nullptr, 0, RxdThread, this, 0, &rxThreadId);
    if (rxThreadHandle == nullptr) {
        rxRunning = false;
        LogEvent(L"Setting timeouts: Failed starting receive thread", EVENT_TYPE_ERROR);
        return;
    }
    DebugPrintf("--- RX THREAD STARTED ---");
}

void SerialQueue::ForgetEndedRxThread()
{
    std::lock_guard<std::mutex> guard(rxThreadLock);
    if (rxThreadHandle != nullptr && !rxRunning.load()) {
        WaitForSingleObject(rxThreadHandle, INFINITE);
        CloseHandle(rxThreadHandle);
        rxThreadHandle = nullptr;
    }
}

DWORD WINAPI SerialQueue::RxdThread(void* queue)
{
    static_cast<SerialQueue*>(queue)->ReceiveLoop();
    return 0;
}

int SerialQueue::ReceiveDatagram(uint8_t* buffer, int size, int* error)
{
    // The link taken is held for the call, so its socket is never one that was closed or reused
    // meanwhile.
    const std::shared_ptr<UdpClient> link = TakeDataLink();
    const SOCKET s = link != nullptr ? link->Socket() : INVALID_SOCKET;
    if (s == INVALID_SOCKET) {
        *error = WSAENOTSOCK;
        return -1;
    }
    const int received = udpSocketApi->recvfrom(s, reinterpret_cast<char*>(buffer), size, 0, nullptr, nullptr);
    *error = received < 0 ? udpSocketApi->WSAGetLastError() : 0;
    return received;
}

void SerialQueue::ReceiveLoop()
{
    DebugPrintf("rxThread starting");
    rxRunning = true;
    {
        CriticalSectionGuard guard(WaitMaskLock());
        pendingReadRequest = nullptr;
    }
    rxStarted = true;
    uint8_t buffer[RX_BUFFER_SIZE];
    while (!rxStop.load()) {
        int error = 0;
        const int received = ReceiveDatagram(buffer, sizeof buffer, &error);
        if (received > 0) {
            if (SerialQueue* q = lastSerialQueue.load()) {
                const ReceiveParams params = {&q->pendingWaitRequest, &q->pendingReadRequest,
                                              static_cast<uint64_t>(received), static_cast<uint64_t>(received),
                                              buffer, q};
                CallProcRead(RowForControlId(q->ControlId()), params);
            }
        } else if (received == 0) {
            DebugPrintf("RxThread: Socket gracefully closed");
        } else if (error == WSAENOTSOCK) {
            DebugPrintf("RxdThread: Socket is invalid");
        } else if (error == WSAEDISCON) {
            DebugPrintf("RxdThread: socket disconnected");
        } else if (error == 0) {
            DebugPrintf("RxdThread: unknown error");
        } else if (error != WSAEWOULDBLOCK) {
            DebugPrintf("RxdThread: socket error %d", error);
        }
        Sleep(1);
    }
    rxRunning = false;
    DebugPrintf("rxThread stopping");
}
