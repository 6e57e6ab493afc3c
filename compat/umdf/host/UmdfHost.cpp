/*
 * Stands in for the framework's request side: it makes requests for create, read, write and device
 * I/O control, and hands each one to the matching callback on the default queue. Each callback
 * runs on a worker thread, and requests track completion, cancellation and forwarding under
 * per-request locks. Host owns every queue it creates and keeps a reference on every request it
 * makes, both until it is destroyed. Contract failures become text breaches rather than errors.
 * Queues hold the requests a driver forwards into a manual queue until the driver retrieves them
 * or Host::Cancel takes them out.
 */
#include "UmdfHost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace umdfhost {

namespace {

const char* KindName(HostRequest::Kind kind)
{
    switch (kind) {
    case HostRequest::Kind::Create: return "create";
    case HostRequest::Kind::Read: return "read";
    case HostRequest::Kind::Write: return "write";
    case HostRequest::Kind::DeviceIoControl: return "device I/O control";
    }
    return "?";
}

// For example: "request #3 (read): completed twice". Text longer than 159 characters is cut short
// by snprintf.
std::string Describe(const HostRequest& request, const char* what)
{
    char text[160];
    std::snprintf(text, sizeof text, "request #%d (%s): %s", request.Id(), KindName(request.RequestKind()), what);
    return text;
}

// The memory object of one of a request's buffers. Holds a reference on its request.
class HostMemory final : public SelfReleasing<IWDFMemory> {
public:
    HostMemory(HostRequest& request, std::vector<uint8_t>& buffer, std::mutex& lock)
        : request(request), buffer(buffer), lock(lock)
    {
        request.AddRef();
    }
    ~HostMemory() override { request.Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        return AnswerQuery<IWDFMemory>(this, IID_IWDFMemory, iid, object);
    }

    void* STDMETHODCALLTYPE GetDataBuffer(SIZE_T* bufferSize) override
    {
        if (bufferSize != nullptr)
            *bufferSize = buffer.size();
        // The raw pointer is handed out without the lock, unlike the two copy methods.
        return buffer.data();
    }

    HRESULT STDMETHODCALLTYPE CopyToBuffer(SIZE_T srcOffset, void* destination, SIZE_T count) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // Out-of-range copies, and null pointers with a nonzero count, change nothing and return
        // E_WDF_BUFFER_TOO_SMALL. A zero count at the buffer's end is allowed.
        if (!Fits(srcOffset, count) || (destination == nullptr && count != 0))
            return E_WDF_BUFFER_TOO_SMALL;
        if (count != 0)
            std::memcpy(destination, buffer.data() + srcOffset, count);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CopyFromBuffer(SIZE_T destOffset, const void* source, SIZE_T count) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!Fits(destOffset, count) || (source == nullptr && count != 0))
            return E_WDF_BUFFER_TOO_SMALL;
        if (count != 0)
            std::memcpy(buffer.data() + destOffset, source, count);
        return S_OK;
    }

private:
    bool Fits(SIZE_T offset, SIZE_T count) const
    {
        // This is written as a subtraction so that offset plus count cannot overflow. For an
        // 8-byte buffer: offset 6 with count 2 fits, offset 6 with count 3 does not, and offset 9
        // fails at once.
        return offset <= buffer.size() && count <= buffer.size() - offset;
    }

    HostRequest& request;
    std::vector<uint8_t>& buffer;
    std::mutex& lock;
};

class HostFile final : public HostOwned<IWDFFile> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        return AnswerQuery<IWDFFile>(this, IID_IWDFFile, iid, object);
    }
};

// One uncounted file object is shared by every create request the host sends.
HostFile theFile;

template <typename Interface>
Interface* CallbackOf(HostQueue* queue, REFIID iid)
{
    // Returns null when there is no default queue, when the queue has no callback object, or when
    // that object refuses the interface.
    if (queue == nullptr || queue->Callbacks() == nullptr)
        return nullptr;
    void* object = nullptr;
    if (FAILED(queue->Callbacks()->QueryInterface(iid, &object)) || object == nullptr)
        return nullptr;
    // The callback object outlives its queue's requests; the reference taken here is given back.
    static_cast<IUnknown*>(object)->Release();
    return static_cast<Interface*>(object);
}

}  // namespace

// ---- HostRequest ----

HostRequest::HostRequest(Host& host, int id, Kind kind, std::vector<uint8_t> inputBytes, bool hasInput,
                         size_t outputSize, bool hasOutput)
    : host(host), id(id), kind(kind), input(std::move(inputBytes)), output(outputSize, 0),
      hasInput(hasInput), hasOutput(hasOutput)
{
}

HRESULT STDMETHODCALLTYPE HostRequest::QueryInterface(REFIID iid, void** object)
{
    return AnswerQuery<IWDFIoRequest>(this, IID_IWDFIoRequest, iid, object);
}

void HostRequest::DoComplete(HRESULT newStatus, SIZE_T newInformation)
{
    std::string breach;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A second completion keeps the first status and information and is only reported.
        if (completed) {
            breach = Describe(*this, "completed twice");
        } else {
            // Completing while still cancelable is a breach, except from inside a running cancel
            // callback, where completion is expected.
            if (cancelable && !cancelRunning)
                breach = Describe(*this, "completed while still marked cancelable");
            completed = true;
            status = newStatus;
            information = newInformation;
            cancelable = false;
        }
    }
    // This wakes every WaitCompleted caller even after a duplicate completion. Their predicate
    // decides.
    completedSignal.notify_all();
    // The breach is reported after the request lock is dropped, so this lock is never held while
    // the host's lock is taken.
    if (!breach.empty())
        host.Breach(breach);
}

void STDMETHODCALLTYPE HostRequest::Complete(HRESULT newStatus)
{
    DoComplete(newStatus, 0);
}

void STDMETHODCALLTYPE HostRequest::CompleteWithInformation(HRESULT newStatus, SIZE_T newInformation)
{
    DoComplete(newStatus, newInformation);
}

void STDMETHODCALLTYPE HostRequest::GetInputMemory(IWDFMemory** memory)
{
    *memory = hasInput ? new HostMemory(*this, input, lock) : nullptr;
}

void STDMETHODCALLTYPE HostRequest::GetOutputMemory(IWDFMemory** memory)
{
    *memory = hasOutput ? new HostMemory(*this, output, lock) : nullptr;
}

void STDMETHODCALLTYPE HostRequest::GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key)
{
    // The size is the length set by SetLength. The offset and key are always zero.
    if (size != nullptr)
        *size = length;
    if (offset != nullptr)
        *offset = 0;
    if (key != nullptr)
        *key = 0;
}

void STDMETHODCALLTYPE HostRequest::MarkCancelable(IRequestCallbackCancel* callback)
{
    std::unique_lock<std::mutex> guard(lock);
    // Marking after completion, or marking twice, is only reported. The first callback stays in
    // place.
    if (completed || cancelable) {
        const char* what = completed ? "marked cancelable after completion" : "marked cancelable twice";
        guard.unlock();
        host.Breach(Describe(*this, what));
        return;
    }
    if (cancelRequested) {
        // Already cancelled: the framework calls the cancel callback at once.
        cancelRunning = true;
        guard.unlock();
        callback->OnCancel(this);
        return;
    }
    cancelCallback = callback;
    cancelable = true;
}

HRESULT STDMETHODCALLTYPE HostRequest::UnmarkCancelable()
{
    std::lock_guard<std::mutex> guard(lock);
    // Once a cancel callback has started, the driver cannot take the request back. It has to let
    // that callback complete it.
    if (cancelRunning)
        return E_WDF_CANCEL_UNDER_WAY;
    cancelable = false;
    cancelCallback = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE HostRequest::ForwardToIoQueue(IWDFIoQueue* queue)
{
    HostQueue* target = nullptr;
    // Only the host's default and manual queues are looked for. If both are the same object, the
    // later match wins with the same result.
    for (HostQueue* candidate : {host.DefaultQueue(), host.ManualQueue()}) {
        if (candidate != nullptr && static_cast<IWDFIoQueue*>(candidate) == queue)
            target = candidate;
    }
    if (target == nullptr || target->DispatchType() != WdfIoQueueDispatchManual)
        return E_INVALIDARG;
    if (IsCompleted()) {
        host.Breach(Describe(*this, "forwarded after completion"));
        return E_INVALIDARG;
    }
    // The flag is set before the request enters the queue. A concurrent Host::Cancel that finds it
    // in the queue therefore also finds it marked.
    SetForwarded(true);
    target->Enqueue(this);
    return S_OK;
}

bool HostRequest::WaitCompleted(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    // Returns false when the timeout passes without a completion, and true at once when the
    // request is already completed.
    return completedSignal.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return completed; });
}

bool HostRequest::IsCompleted()
{
    std::lock_guard<std::mutex> guard(lock);
    return completed;
}

bool HostRequest::IsCancelable()
{
    std::lock_guard<std::mutex> guard(lock);
    return cancelable;
}

HRESULT HostRequest::Status()
{
    std::lock_guard<std::mutex> guard(lock);
    return status;
}

size_t HostRequest::Information()
{
    std::lock_guard<std::mutex> guard(lock);
    return information;
}

std::vector<uint8_t> HostRequest::Output()
{
    std::lock_guard<std::mutex> guard(lock);
    return output;
}

uint32_t HostRequest::OutputU32()
{
    std::lock_guard<std::mutex> guard(lock);
    uint32_t value = 0;
    // Copies min(4, size) bytes into a zeroed value. An empty output gives 0.
    std::memcpy(&value, output.data(), std::min<size_t>(4, output.size()));
    return value;
}

bool HostRequest::RequestCancel()
{
    IRequestCallbackCancel* callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns false only for a request that is already completed.
        if (completed)
            return false;
        cancelRequested = true;
        // A request that is not cancelable keeps cancelRequested set, so its next MarkCancelable
        // runs the callback at once. The call still returns true.
        if (cancelable) {
            cancelable = false;
            cancelRunning = true;
            callback = cancelCallback;
        }
    }
    // The callback runs outside the lock so it can complete the request, and DoComplete takes that
    // lock.
    if (callback != nullptr)
        callback->OnCancel(this);
    return true;
}

bool HostRequest::IsForwarded()
{
    std::lock_guard<std::mutex> guard(lock);
    return forwarded;
}

void HostRequest::SetForwarded(bool value)
{
    std::lock_guard<std::mutex> guard(lock);
    forwarded = value;
}

// ---- HostQueue ----

HostQueue::HostQueue(Host& host, IUnknown* callbacks, bool defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE type)
    : host(host), callbacks(callbacks), defaultQueue(defaultQueue), type(type)
{
}

// The queue does not release its held requests. Host's destructor releases every request it made.
HostQueue::~HostQueue() = default;

HRESULT STDMETHODCALLTYPE HostQueue::QueryInterface(REFIID iid, void** object)
{
    return AnswerQuery<IWDFIoQueue>(this, IID_IWDFIoQueue, iid, object);
}

// The host owns its queues for its whole life; references only count.
ULONG STDMETHODCALLTYPE HostQueue::AddRef()
{
    return InterlockedIncrement(&references);
}

ULONG STDMETHODCALLTYPE HostQueue::Release()
{
    return InterlockedDecrement(&references);
}

HRESULT STDMETHODCALLTYPE HostQueue::ConfigureRequestDispatching(WDF_REQUEST_TYPE requestType, BOOL)
{
    // Only read, write and device I/O control are accepted. The power-managed flag is ignored.
    return requestType == WdfRequestRead || requestType == WdfRequestWrite ||
                   requestType == WdfRequestDeviceIoControl
               ? S_OK
               : E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE HostQueue::RetrieveNextRequest(IWDFIoRequest** request)
{
    *request = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (held.empty())
        return E_WDF_NO_MORE_ITEMS;
    // Requests come out in the order they were forwarded. Each one leaves the queue unmarked as
    // forwarded and carries a reference for the driver.
    HostRequest* next = held.front();
    held.pop_front();
    next->SetForwarded(false);
    next->AddRef();
    *request = next;
    return S_OK;
}

void HostQueue::Enqueue(HostRequest* request)
{
    std::lock_guard<std::mutex> guard(lock);
    held.push_back(request);
}

std::vector<HostRequest*> HostQueue::TakeAll()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<HostRequest*> all(held.begin(), held.end());
    held.clear();
    return all;
}

size_t HostQueue::Count()
{
    std::lock_guard<std::mutex> guard(lock);
    return held.size();
}

// ---- Host ----

Host::Host() = default;

Host::~Host()
{
    // Callbacks still running get up to 60 seconds before the workers are told to stop. The result
    // is ignored here.
    WaitCallbacksReturned(60000);
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        finished.swap(threads);
    }
    // Idle workers wake, find no work with stopping set, and return. A worker still inside a
    // callback is joined once it finishes.
    workReady.notify_all();
    for (std::thread& thread : finished)
        thread.join();
    // This gives back the reference each request was created with. A request the driver still
    // holds lives on until its last release.
    for (HostRequest* request : requests)
        request->Release();
    // Queues are deleted whatever their reference counts show.
    for (HostQueue* queue : queues)
        delete queue;
}

HRESULT STDMETHODCALLTYPE Host::QueryInterface(REFIID iid, void** object)
{
    return AnswerQuery<IWDFDevice>(this, IID_IWDFDevice, iid, object);
}

HRESULT STDMETHODCALLTYPE Host::CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue,
                                              WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, BOOL, BOOL,
                                              IWDFIoQueue** queue)
{
    *queue = nullptr;
    // A manual queue must have no callback object. Every other dispatch type needs one.
    if (dispatchType == WdfIoQueueDispatchManual ? callbacks != nullptr : callbacks == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock);
    if (defaultQueue) {
        for (HostQueue* existing : queues) {
            if (existing->IsDefault())
                return E_INVALIDARG;   // one default queue per device
        }
    }
    // The power-managed and zero-length flags are not kept.
    HostQueue* created = new HostQueue(*this, callbacks, defaultQueue != FALSE, dispatchType);
    queues.push_back(created);
    *queue = created;
    return S_OK;
}

HostQueue* Host::DefaultQueue()
{
    std::lock_guard<std::mutex> guard(lock);
    // Each of these lookups returns the first match in creation order.
    for (HostQueue* queue : queues) {
        if (queue->IsDefault())
            return queue;
    }
    return nullptr;
}

HostQueue* Host::ManualQueue()
{
    std::lock_guard<std::mutex> guard(lock);
    for (HostQueue* queue : queues) {
        if (queue->DispatchType() == WdfIoQueueDispatchManual)
            return queue;
    }
    return nullptr;
}

HostRequest* Host::NewRequest(HostRequest::Kind kind, std::vector<uint8_t> input, bool hasInput,
                              size_t outputSize, bool hasOutput)
{
    std::lock_guard<std::mutex> guard(lock);
    // Ids count up from nextId, so the first request gets nextId's starting value. The host keeps
    // the request's first reference until the host is destroyed.
    HostRequest* request = new HostRequest(*this, nextId++, kind, std::move(input), hasInput, outputSize, hasOutput);
    requests.push_back(request);
    return request;
}

void Host::Dispatch(HostRequest* request, std::function<void()> call)
{
    (void)request;
    std::lock_guard<std::mutex> guard(lock);
    // inFlight counts dispatched callbacks that have not yet returned, including those still
    // waiting for a thread.
    ++inFlight;
    work.push_back(std::move(call));
    // An idle worker is reused if there is one. Otherwise a new thread is started. Either way each
    // callback gets its own thread, so a callback that blocks never holds up another one.
    if (waitingThreads > 0) {
        --waitingThreads;   // that thread is promised to this callback
        workReady.notify_one();
    } else {
        threads.emplace_back([this] { Worker(); });
    }
}

void Host::Worker()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        workReady.wait(guard, [this] { return stopping || !work.empty(); });
        // Only reached with stopping set and no work left, because the wait returns otherwise only
        // when there is work. Queued work is still run after stopping begins.
        if (work.empty())
            return;
        std::function<void()> call = std::move(work.front());
        work.pop_front();
        guard.unlock();
        call();
        guard.lock();
        // The worker counts itself idle and signals idleSignal, which is what
        // WaitCallbacksReturned waits on.
        --inFlight;
        ++waitingThreads;
        idleSignal.notify_all();
    }
}

HostRequest* Host::Create()
{
    HostRequest* request = NewRequest(HostRequest::Kind::Create, {}, false, 0, false);
    HostQueue* queue = DefaultQueue();
    auto* callback = CallbackOf<IQueueCallbackCreate>(queue, IID_IQueueCallbackCreate);
    // Without a create callback on the default queue, the request completes at once with
    // E_WDF_INVALID_FUNCTION and never reaches the driver.
    if (callback == nullptr) {
        request->Complete(E_WDF_INVALID_FUNCTION);
        return request;
    }
    Dispatch(request, [=] { callback->OnCreateFile(queue, request, &theFile); });
    return request;
}

HostRequest* Host::Read(size_t length)
{
    HostRequest* request = NewRequest(HostRequest::Kind::Read, {}, false, length, true);
    request->SetLength(length);
    HostQueue* queue = DefaultQueue();
    auto* callback = CallbackOf<IQueueCallbackRead>(queue, IID_IQueueCallbackRead);
    // The zero-length check comes first. A zero-length read succeeds with 0 bytes even when the
    // queue has no read callback.
    if (length == 0) {
        request->CompleteWithInformation(S_OK, 0);   // zero-length requests never reach the driver
    } else if (callback == nullptr) {
        request->Complete(E_WDF_INVALID_FUNCTION);
    } else {
        Dispatch(request, [=] { callback->OnRead(queue, request, length); });
    }
    return request;
}

HostRequest* Host::Write(const std::vector<uint8_t>& bytes)
{
    HostRequest* request = NewRequest(HostRequest::Kind::Write, bytes, true, 0, false);
    request->SetLength(bytes.size());
    HostQueue* queue = DefaultQueue();
    auto* callback = CallbackOf<IQueueCallbackWrite>(queue, IID_IQueueCallbackWrite);
    const size_t length = bytes.size();
    if (length == 0) {
        request->CompleteWithInformation(S_OK, 0);
    } else if (callback == nullptr) {
        request->Complete(E_WDF_INVALID_FUNCTION);
    } else {
        Dispatch(request, [=] { callback->OnWrite(queue, request, length); });
    }
    return request;
}

HostRequest* Host::Ioctl(uint32_t code, const std::vector<uint8_t>& input, size_t outputSize, bool hasInput,
                         bool hasOutput)
{
    HostRequest* request = NewRequest(HostRequest::Kind::DeviceIoControl, input, hasInput, outputSize, hasOutput);
    HostQueue* queue = DefaultQueue();
    auto* callback = CallbackOf<IQueueCallbackDeviceIoControl>(queue, IID_IQueueCallbackDeviceIoControl);
    if (callback == nullptr) {
        request->Complete(E_WDF_INVALID_FUNCTION);
        return request;
    }
    // An absent buffer is reported to the driver as size 0, whatever size the caller gave.
    const SIZE_T inputSize = hasInput ? input.size() : 0;
    const SIZE_T outputBytes = hasOutput ? outputSize : 0;
    Dispatch(request, [=] { callback->OnDeviceIoControl(queue, request, code, inputSize, outputBytes); });
    return request;
}

HostRequest* Host::Undispatched(HostRequest::Kind kind, size_t outputSize, const std::vector<uint8_t>& input)
{
    // Builds a request without sending it to any callback, for a test to hand to the driver
    // directly. An input or output buffer exists only when it has a nonzero size.
    HostRequest* request = NewRequest(kind, input, !input.empty(), outputSize, outputSize != 0);
    request->SetLength(outputSize);
    return request;
}

bool Host::Cancel(HostRequest* request)
{
    if (request->IsForwarded()) {
        // Sitting in a manual queue: the framework takes it out and cancels it itself.
        for (HostQueue* queue : {ManualQueue()}) {
            if (queue == nullptr)
                continue;
            // All held requests are taken out and the others are put back in their original order.
            // A request that is not found is left alone, and Cancel still returns true.
            std::vector<HostRequest*> all = queue->TakeAll();
            for (HostRequest* held : all) {
                if (held == request) {
                    held->SetForwarded(false);
                    // The framework completes a forwarded request itself, with
                    // E_WDF_CANCEL_UNDER_WAY, and no driver callback runs.
                    held->Complete(E_WDF_CANCEL_UNDER_WAY);
                } else {
                    queue->Enqueue(held);
                }
            }
        }
        return true;
    }
    // Requests that are not in a manual queue follow the request's own cancel path: the callback
    // runs now if the request is cancelable, or later when it is marked cancelable.
    return request->RequestCancel();
}

bool Host::WaitCallbacksReturned(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    return idleSignal.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return inFlight == 0; });
}

void Host::FileCleanup(const std::function<void()>& driverCleanup)
{
    // The driver's clean-up runs first, and every callback it started gets up to 30 seconds to
    // return before requests are checked.
    driverCleanup();
    if (!WaitCallbacksReturned(30000))
        Breach("callbacks still running 30 s after file clean-up");
    // The driver's own clean-up must end the reads it parked in its manual queues: nothing here
    // empties them for it.
    for (HostRequest* request : Uncompleted())
        Breach(Describe(*request, request->IsForwarded() ? "still parked in a manual queue after file clean-up"
                                                         : "still held by the driver after file clean-up"));
}

void Host::Breach(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock);
    breaches.push_back(text);
}

std::vector<std::string> Host::Breaches()
{
    std::lock_guard<std::mutex> guard(lock);
    return breaches;
}

std::vector<HostRequest*> Host::Uncompleted()
{
    std::vector<HostRequest*> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The list is copied under the host lock, and each request is asked outside it, since
        // IsCompleted takes that request's own lock.
        all = requests;
    }
    std::vector<HostRequest*> open;
    for (HostRequest* request : all) {
        if (!request->IsCompleted())
            open.push_back(request);
    }
    return open;
}

}  // namespace umdfhost
