// One virtual COM port: the framework's create, device-I/O-control and cancel callbacks, the open
// with its settings exchange, the close, the two links to the gateway, the receive ring and the
// state every handler family works on. The handlers reach into the public state directly.
// Its methods live in one file per job, named beside each group of private members below.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "DriverConstants.h"
#include "Framing.h"
#include "LinkRecords.h"
#include "PortDevice.h"
#include "RefCountedObject.h"
#include "RingBuffer.h"
#include "UdpClient.h"
#include "Wudf.h"

class SerialQueue final : public RefCountedObject,
                          public IQueueCallbackDeviceIoControl,
                          public IQueueCallbackRead,
                          public IQueueCallbackWrite,
                          public IQueueCallbackCreate,
                          public IRequestCallbackCancel {
public:
    // Builds and initialises the port's queue on the device; on success the caller holds the
    // one reference.
    static HRESULT CreateInstance(PortDevice* device, IWDFDevice* frameworkDevice, SerialQueue** queue);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefBase(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseBase(); }

    void STDMETHODCALLTYPE OnCreateFile(IWDFIoQueue* queue, IWDFIoRequest* request, IWDFFile* file) override;
    void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG ioControlCode,
                                             SIZE_T inputSize, SIZE_T outputSize) override;
    void STDMETHODCALLTYPE OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length) override;
    void STDMETHODCALLTYPE OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length) override;
    void STDMETHODCALLTYPE OnCancel(IWDFIoRequest* request) override;

    // Starts a receive thread for the open unless one of that open runs: a thread of an ended open
    // that has not stopped yet does not count. Nothing once the open has ended.
    void StartRxThread(uint32_t open);
    // Whether the receive thread started last runs.
    bool RxThreadRunning() const { return rxRunningGeneration.load() != 0; }
    bool RxThreadServes(uint32_t open) const { return RxThreadRunning() && rxSession.load() == open; }
    // Frames the bytes by the port's Mode and sends them to the gateway in the write's open, as
    // many frames as the Mode's frame limit asks, up to the first that does not go out. The bytes
    // whose frames went out: 0 when nothing could be sent (no data link, a Mode that has no
    // frames, a refused send, an open that has ended).
    uint64_t ProcessWriteBytes(uint32_t open, const uint8_t* bytes, uint64_t count);
    // The same for bytes that the source hands out as the frames are filled; the count is the
    // source's own bytes.
    uint64_t ProcessWriteBytes(uint32_t open, framing::ByteSource& source);

    // The close: the device's file clean-up calls it.
    void doCleanUp();

    // Opens the data link if it is closed, in the open, and announces a link it made; whether a
    // link is open now.
    bool InitGatewaySocket(uint32_t open);
    // The settings-needed rule: while no settings have arrived since the open, one more request
    // to the gateway, on a settings link made or connected again for it; a reply is stored only
    // while the open lasts. Returns whether settings are in place now.
    bool RequestSettingsIfNeeded(uint32_t open);
    // A new settings link to the gateway's settings port; null when out of memory. A failed
    // connect leaves the link closed.
    static UdpClient* CreateSettingsLink();
    // One exchange on a settings link: up to 3 requests, each polled for 3000 ms, each sent on
    // the link connected again when an error closed it. False at once when the link is absent.
    static bool RequestGatewaySettings(UdpClient* link, uint32_t comNumber, GatewaySettings* reply);

    GatewaySettings Settings();
    int32_t ControlId();
    int32_t Mode();
    void SetSettings(const GatewaySettings& value);
    // The data link's current socket handle (INVALID_SOCKET when closed).
    SOCKET DataLinkSocket();
    // The receive thread's id (0 before its first start).
    DWORD ReceiveThreadId();
    // One datagram from the data link of the open: the link is taken in the open, the receive made
    // on it without the lock. False, with nothing received, once the open has ended. *received is
    // the receive's result, with its error in *error when < 0 (WSAENOTSOCK while the link is
    // closed). An error leaves the link as it is.
    bool ReceiveDatagram(uint32_t open, uint8_t* buffer, int size, int* received, int* error);
    // Up to count bytes of the ring into destination, their number in *taken: true when at least
    // one byte was read. A failed ring read writes "-> ringbuffer read failed".
    bool ReadRing(uint8_t* destination, uint64_t count, uint64_t* taken);
    // Stores received bytes in the ring (the ring's status); bytes that do not fit are dropped
    // with a debug line naming their number, and GET_COMMSTATUS reports the overrun once.
    int32_t StoreReceived(const uint8_t* bytes, uint64_t count);
    bool IsPortClosed() const { return portClosed.load(); }
    // The open a request arrives in (its session), taken as it is dispatched: every open, every
    // close and every failed open moves it on, so a request of one open never acts in the next.
    uint32_t Session() const { return session.load(); }
    // Whether the open of the session has ended: its close has begun, or the port is closed.
    bool SessionEnded(uint32_t of) const
    {
        return closeStarted.load() || portClosed.load() || session.load() != of;
    }
    // Runs act unless the open of the session has ended, under the lock the close takes to mark
    // its start, so that no close begins while it runs. Whether it ran. Every request acts on the
    // port (its ring, queues, link, waits and settings) only through here; act never comes back
    // here, and it may take the read queue's mutex, the wait-mask lock, the ring's, the receive
    // thread's and the data link's locks, which are never held while this one is taken.
    template <class Act>
    bool WhileSessionLasts(uint32_t of, Act&& act)
    {
        std::lock_guard<std::mutex> guard(sessionLock);
        if (SessionEnded(of))
            return false;
        act();
        return true;
    }
    // Completes every read parked in the manual read queue with 0x800703E3 (purge and close).
    void AbortParkedReads();
    bool SettingsNeeded() const { return settingsNeeded.load(); }

    // ---- port state ----
    PortDevice* const device;                    // reference held
    IWDFIoQueue* defaultQueue = nullptr;         // no reference held
    IWDFIoQueue* readQueue = nullptr;            // the manual queue; no reference held
    // Made and closed by SerialQueue.cpp; held by the families' read handlers while they park or
    // take reads of the manual queue, and by the close while it ends the parked ones.
    HANDLE readQueueMutex = nullptr;
    uint16_t portNumber = 0;
    RingBuffer ring;
    std::atomic<uint64_t> CurrentInQueueSize{0};
    std::atomic<uint32_t> waitMaskCopy{0};
    std::atomic<uint8_t> bitsPerChar{8};
    // Pending requests; guarded by WaitMaskLock() (DriverState.h), which the handlers, the open,
    // the close and the cancel (SerialQueue.cpp) and the receive loop take.
    IWDFIoRequest* pendingReadRequest = nullptr;
    IWDFIoRequest* pendingWaitRequest = nullptr;
    // Receive-thread flags: rxStop ends every receive thread.
    std::atomic<bool> rxStarted{false}, rxStop{false};

private:
    explicit SerialQueue(PortDevice* device);
    ~SerialQueue() override;

    // ---- the queue, the open and the close (SerialQueue.cpp) ----
    IUnknown* UnknownPart() override { return static_cast<IQueueCallbackCreate*>(this); }
    HRESULT Initialize(IWDFDevice* frameworkDevice);
    // The 1 ms timer resolution, asked for once per open and given back once.
    void HoldTimerResolution();
    void ReleaseTimerResolution();
    void UndoOpen();

    // The three change together under sessionLock.
    std::atomic<bool> portClosed{true};
    std::atomic<uint32_t> session{0};      // moved on by every open, close and failed open
    std::atomic<bool> closeStarted{false};   // from the start of a close to the next open
    // Taken by the open, the close and a failed open to change the three above, and by
    // WhileSessionLasts around every act of a request.
    std::mutex sessionLock;
    std::atomic<bool> timerResolutionHeld{false};

    // ---- the settings search (SettingsSearch.cpp) ----
    // Asks the gateway once on the settings link (made first if there is none); stores a reply,
    // and marks settings as in place, while the open lasts. Whether it stored one.
    bool AskGatewayOnce(uint32_t open);
    // The open's search: asks the gateway until settings arrive or the search time has passed;
    // the defaults when none came.
    void SearchSettingsAtOpen(uint32_t open);
    void ApplyDefaultSettings();
    void FreeSettingsLink();

    std::atomic<bool> settingsNeeded{true};
    // Taken only here, for one read or change of the settings record.
    std::mutex settingsLock;               // guards settings
    GatewaySettings settings;
    // SettingsLock() (DriverState.h) is the settings search's own: it makes each exchange with the
    // gateway one at a time. The open and the close in SerialQueue.cpp take it too, around their
    // change of the settings link and the socket layer.
    UdpClient* settingsLink = nullptr;     // guarded by SettingsLock()

    // ---- the data link (DataLink.cpp) ----
    void StartSocketLayer();
    void StopSocketLayer();
    // The gateway sends the port's box data to the socket it last heard from on the port's data
    // port: an empty datagram from every data link made makes that one the link at once, before
    // the program has written anything. Call in the open that made the link.
    void AnnounceDataLink(const std::shared_ptr<UdpClient>& link);
    // The data link as it is now (null when closed), for one socket call made without the lock.
    std::shared_ptr<UdpClient> TakeDataLink();
    // The data link, connected first (after the debug line, when one is given) and announced when
    // it is closed and the open lasts; null when it cannot be. *made tells whether it was
    // connected now.
    std::shared_ptr<UdpClient> OpenDataLink(uint32_t open, const char* firstLine = nullptr, bool* made = nullptr);
    // Replaces a link whose send failed hard with a newly connected one and announces it, unless
    // another thread has replaced or closed it meanwhile.
    void ReplaceBrokenDataLink(const std::shared_ptr<UdpClient>& broken);
    void CloseDataLink();

    bool socketLayerStarted = false;       // guarded by SettingsLock(), which its callers hold
    // Taken only in DataLink.cpp, to take, replace or close the data link, never across a socket
    // call on it: a receive that waits for the gateway must not hold up a send, a close or a
    // replacement. A thread holds the link it took, so its socket closes only once the last user
    // lets it go.
    std::mutex dataLinkLock;
    std::shared_ptr<UdpClient> dataLink;   // null while closed

    // ---- the receive thread and the ring (ReceiveLoop.cpp) ----
    void DrainRing();
    // Stops the receive threads (waits about 2 s); false when the one started last still runs.
    bool StopRxThread();
    // Closes the handles of receive threads that have ended.
    void ForgetEndedRxThreads();
    // Waits for every receive thread to end and closes its handle (the queue's end).
    void JoinRxThreads();
    static DWORD WINAPI RxdThread(void* start);
    // Hands each datagram of the data link to the family's receive handler in the open the thread
    // serves, until it is stopped or a later start replaces it.
    void ReceiveLoop(uint32_t open, uint32_t generation);

    // Owned by ReceiveLoop.cpp: guards the thread handles and id and every thread start.
    std::mutex rxThreadLock;
    HANDLE rxThreadHandle = nullptr;       // of the thread started last
    DWORD rxThreadId = 0;
    // Threads of ended opens that still ran when the next open started its own: each ends at its
    // next turn, and the queue's end waits for them.
    std::vector<HANDLE> lateRxThreads;
    // Each start's number (never 0); the running thread's, 0 once the thread started last ends;
    // the open that thread serves.
    std::atomic<uint32_t> rxGeneration{0};
    std::atomic<uint32_t> rxRunningGeneration{0};
    std::atomic<uint32_t> rxSession{0};

    // ---- the write path (WritePath.cpp) ----
    // One frame on the data link, sent in the open; false, with a debug line naming the error or
    // the ended open, when it did not go out.
    bool SendFrame(uint32_t open, const uint8_t* frame, size_t length);
    // One frame of a write, through the staging buffer where the Mode asks for it.
    bool SendWriteFrame(uint32_t open, int32_t mode, const uint8_t* frame, size_t length);

    std::mutex writeLock;                  // taken only here: one write's frames at a time; guards staging
    // A member, not a heap buffer: building the queue allocates nothing that could throw.
    std::array<uint8_t, STAGING_CAPACITY> staging{};
};

// Completes the wait request in the slot with the events (adding RXCHAR when the wait mask asks for
// it and the ring holds data). True when the queue has no pending wait afterwards, false when there
// was nothing to complete. A pending wait whose cancel is under way is only taken out of the slot:
// its cancel callback completes it.
bool completeWaitOnMask(SerialQueue* queue, IWDFIoRequest** slot, uint32_t events);

// Keeps the wait request as the port's one pending wait, cancelable. Call in the request's open
// (WhileSessionLasts: the close, which marks its start under that lock, then ends it) with
// WaitMaskLock() held.
void KeepWaitPending(SerialQueue* queue, IWDFIoRequest* request);

// Completes the request of a pending slot with the status and empties the slot; call with
// WaitMaskLock() held. A request whose cancel is under way is left to its cancel callback.
void CompletePendingSlot(IWDFIoRequest** slot, HRESULT status);
