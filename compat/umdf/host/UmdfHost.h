// A framework host for tests and tools: it makes the device on which a driver creates its queues,
// plays a serial program's requests (create, read, write, device I/O control, cancel, file
// clean-up) against the default queue's callbacks, each on a thread of its own as the framework's
// parallel queue does, keeps the manual queues, and checks the framework's contract:
//   - every request is completed exactly once, and never while it is still marked cancelable;
//   - MarkCancelable on a request already cancelled calls the cancel callback at once;
//   - UnmarkCancelable fails once a cancel has begun;
//   - requests the driver still holds after its file clean-up are reported.
// Every breach is recorded; a test fails on any (see Breaches).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostUnknown.h"
#include "Wudf.h"

namespace umdfhost {

class Host;

// One request of the serial program. Lives as long as its host.
class HostRequest final : public SelfReleasing<IWDFIoRequest> {
public:
    enum class Kind { Create, Read, Write, DeviceIoControl };

    HostRequest(Host& host, int id, Kind kind, std::vector<uint8_t> input, bool hasInput,
                size_t outputSize, bool hasOutput);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    // IWDFIoRequest
    void STDMETHODCALLTYPE Complete(HRESULT status) override;
    void STDMETHODCALLTYPE CompleteWithInformation(HRESULT status, SIZE_T information) override;
    void STDMETHODCALLTYPE GetInputMemory(IWDFMemory** memory) override;
    void STDMETHODCALLTYPE GetOutputMemory(IWDFMemory** memory) override;
    void STDMETHODCALLTYPE GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) override;
    void STDMETHODCALLTYPE MarkCancelable(IRequestCallbackCancel* callback) override;
    HRESULT STDMETHODCALLTYPE UnmarkCancelable() override;
    HRESULT STDMETHODCALLTYPE ForwardToIoQueue(IWDFIoQueue* queue) override;

    // For the test.
    int Id() const { return id; }
    Kind RequestKind() const { return kind; }
    bool WaitCompleted(unsigned timeoutMs);
    bool IsCompleted();
    bool IsCancelable();
    HRESULT Status();
    size_t Information();
    // The output buffer as the driver left it (its full size).
    std::vector<uint8_t> Output();
    // The first 4 output bytes as a little-endian value (a completed wait's events).
    uint32_t OutputU32();

    // For the host.
    bool RequestCancel();   // false when already completed
    bool IsForwarded();
    void SetForwarded(bool value);
    size_t Length() const { return length; }
    void SetLength(size_t value) { length = value; }

private:
    friend class HostMemory;
    void DoComplete(HRESULT status, SIZE_T information);

    Host& host;
    const int id;
    const Kind kind;
    size_t length = 0;
    std::mutex lock;
    std::condition_variable completedSignal;
    std::vector<uint8_t> input, output;
    bool hasInput, hasOutput;
    bool completed = false;
    HRESULT status = 0;
    size_t information = 0;
    IRequestCallbackCancel* cancelCallback = nullptr;
    bool cancelable = false;
    bool cancelRequested = false;
    bool cancelRunning = false;
    bool forwarded = false;
};

// A framework queue: the default queue (with its callback object) or a manual queue.
class HostQueue final : public IWDFIoQueue {
public:
    HostQueue(Host& host, IUnknown* callbacks, bool defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE type);
    ~HostQueue();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE ConfigureRequestDispatching(WDF_REQUEST_TYPE type, BOOL forward) override;
    HRESULT STDMETHODCALLTYPE RetrieveNextRequest(IWDFIoRequest** request) override;

    bool IsDefault() const { return defaultQueue; }
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType() const { return type; }
    IUnknown* Callbacks() const { return callbacks; }
    void Enqueue(HostRequest* request);
    std::vector<HostRequest*> TakeAll();
    size_t Count();

private:
    Host& host;
    IUnknown* callbacks;
    const bool defaultQueue;
    const WDF_IO_QUEUE_DISPATCH_TYPE type;
    std::mutex lock;
    std::deque<HostRequest*> held;
    LONG references = 1;
};

// The device and the dispatcher. Make one per test; a driver creates its queues on Device().
class Host final : public HostOwned<IWDFDevice> {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue,
                                            WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, BOOL powerManaged,
                                            BOOL allowZeroLengthRequests, IWDFIoQueue** queue) override;

    IWDFDevice* Device() { return this; }
    HostQueue* DefaultQueue();
    HostQueue* ManualQueue();   // the first manual queue created, or null

    // The serial program's requests, each dispatched on a thread of its own; the call returns at
    // once. hasInput/hasOutput false give a request without that buffer.
    HostRequest* Create();
    HostRequest* Read(size_t length);
    HostRequest* Write(const std::vector<uint8_t>& bytes);
    HostRequest* Ioctl(uint32_t code, const std::vector<uint8_t>& input, size_t outputSize,
                       bool hasInput = true, bool hasOutput = true);
    // A request the framework holds without dispatching it: a test parks it in a queue itself, or
    // calls a callback with it on a thread of its own choosing. An empty input gives none.
    HostRequest* Undispatched(HostRequest::Kind kind, size_t outputSize, const std::vector<uint8_t>& input = {});
    // Cancels on the calling thread; false when the request was already completed.
    bool Cancel(HostRequest* request);

    // File clean-up: runs the driver's clean-up callback, waits for the callbacks in flight, and
    // reports what the driver still holds, in its manual queues too.
    void FileCleanup(const std::function<void()>& driverCleanup);
    // Waits until every dispatched callback has returned (at most timeoutMs); false on time-out.
    bool WaitCallbacksReturned(unsigned timeoutMs);

    void Breach(const std::string& text);
    std::vector<std::string> Breaches();
    // Every request of this host not completed yet.
    std::vector<HostRequest*> Uncompleted();

private:
    HostRequest* NewRequest(HostRequest::Kind kind, std::vector<uint8_t> input, bool hasInput,
                            size_t outputSize, bool hasOutput);
    void Dispatch(HostRequest* request, std::function<void()> call);
    void Worker();

    std::mutex lock;
    std::condition_variable idleSignal;
    int inFlight = 0;
    // Callbacks run on pooled threads, as the framework's own pool runs them: a thread waiting for
    // work takes the next one, and a callback that finds none waiting gets a new thread, so every
    // callback starts at once, whatever the others do.
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> work;
    std::condition_variable workReady;
    int waitingThreads = 0;
    bool stopping = false;
    std::vector<HostRequest*> requests;
    std::vector<HostQueue*> queues;
    std::vector<std::string> breaches;
    int nextId = 1;
};

}  // namespace umdfhost
