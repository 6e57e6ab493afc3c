#include "ControlReader.h"

#include "ControlDevice.h"
#include "ControlPlatform.h"

#include <atomic>

namespace {

enum ReaderStart : LONG { READER_STARTING = 0, READER_RUNNING = 1, READER_ABANDONED = 2 };

struct CallbackRecord {
    ControlEventCallback callback;
    // Set by the reader as its very last act; manual reset, private to this process.
    HANDLE endedEvent;
    // Set by the reader as its first act; manual reset.
    HANDLE startedEvent;
    // Whether the reader began before init3916DLL gave up waiting for it (ReaderStart).
    volatile LONG start;
    // A reference to this library, held for a reader that has not begun: it may begin only after
    // init3916DLL gave up on it and the client unloaded, and must not begin in unmapped code.
    HMODULE module;
};

// One reader per loaded library. The reader notes its own id before its first callback, which may
// call init3916DLL before CreateThread has even returned.
std::atomic<DWORD> readerThreadId;
CallbackRecord* callbackRecord;
HANDLE readerThread;
// Written by the reader, read by the unload: atomic so the unload either signals it or the
// reader sees unloadRequested before it waits.
std::atomic<HANDLE> unloadEvent;
HANDLE dataInEvent;
BYTE* reportBuffer;
std::atomic<bool> unloadRequested;
// Set by the reader just before its last callback, after which it only sets endedEvent.
std::atomic<bool> readerFinishing;
uint32_t shutdownWaitMs = SHUTDOWN_WAIT_MS;
uint32_t startWaitMs = READER_START_WAIT_MS;
// Held by init3916DLL from its probe to its result: of calls from several threads at once one
// starts the reader and the others then find it running. A mutex, so that a thread waiting for it
// still handles the messages sent to it; made by the first init, closed by the unload.
std::atomic<HANDLE> startLock{nullptr};
// The thread that holds startLock. A message it handles during one of init's waits may run client
// code that calls init again on it.
std::atomic<DWORD> startLockOwner{0};

// Waits for one object, at most ms, handling meanwhile the messages other threads send to this
// thread: a client's callback that hands a notice to this thread's window with SendMessage returns
// instead of waiting for the end of this wait. Posted messages stay for the thread's own loop. The
// handle comes by value, read before any message can run client code, so the wait never reads a
// record that such code could change.
DWORD WaitHandlingSentMessages(HANDLE object, DWORD ms)
{
    const ControlPlatform& os = Os();
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        DWORD left = INFINITE;
        if (ms != INFINITE) {
            const ULONGLONG now = GetTickCount64();
            left = now >= end ? 0 : static_cast<DWORD>(end - now);
        }
        const DWORD woken = os.MsgWaitForMultipleObjects(1, &object, FALSE, left, QS_SENDMESSAGE);
        if (woken != WAIT_OBJECT_0 + 1)
            return woken;
        MSG message;
        os.PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// The start lock, made at the first call; null when it cannot be made.
HANDLE StartLock()
{
    if (HANDLE lock = startLock.load())
        return lock;
    HANDLE made = Os().CreateMutexW(nullptr, FALSE, nullptr);
    if (!made)
        return nullptr;
    HANDLE already = nullptr;
    if (startLock.compare_exchange_strong(already, made))
        return made;
    Os().CloseHandle(made);  // another thread's first call made it meanwhile
    return already;
}

void Report(const CallbackRecord* record, int code, int value)
{
    if (record->callback)
        record->callback(code, value);
}

void FreeRecord(CallbackRecord* record)
{
    const ControlPlatform& os = Os();
    if (record->startedEvent)
        os.CloseHandle(record->startedEvent);
    if (record->endedEvent)
        os.CloseHandle(record->endedEvent);
    os.HeapFree(GetProcessHeap(), 0, record);
}

// Releases the report buffer and the reader's two events, each only when set.
void FreeReaderResources()
{
    const ControlPlatform& os = Os();
    if (reportBuffer) {
        os.free(reportBuffer);
        reportBuffer = nullptr;
    }
    if (HANDLE unload = unloadEvent.exchange(nullptr))
        os.CloseHandle(unload);
    if (dataInEvent) {
        os.CloseHandle(dataInEvent);
        dataInEvent = nullptr;
    }
}

// The size of one input report, from the device's capabilities.
int ReadInputReportLength(HANDLE device, DWORD* length)
{
    const ControlPlatform& os = Os();
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!os.HidD_GetPreparsedData(device, &preparsed))
        return CTRL_ERR_PREPARSED;
    HIDP_CAPS caps{};
    const NTSTATUS status = os.HidP_GetCaps(preparsed, &caps);
    os.HidD_FreePreparsedData(preparsed);
    // A report too short to carry a value byte after its id would never reach the client.
    if (status != HIDP_STATUS_SUCCESS || caps.InputReportByteLength < CTRL_MIN_REPORT_BYTES)
        return CTRL_ERR_CAPS;
    *length = caps.InputReportByteLength;
    return CTRL_OK;
}

// Starts one overlapped read; true when it is in flight (or already done and its event set).
bool StartRead(HANDLE device, DWORD length, OVERLAPPED* overlapped)
{
    reportBuffer[0] = 0;
    *overlapped = OVERLAPPED{};
    overlapped->hEvent = dataInEvent;
    return Os().ReadFile(device, reportBuffer, length, nullptr, overlapped) || GetLastError() == ERROR_IO_PENDING;
}

// The buffer and the overlapped record must outlive a read the device still holds. The read's
// event may be what made the wait fail; then only the record itself tells when the read ended.
void EndRead(HANDLE device, OVERLAPPED* overlapped, bool inFlight)
{
    if (!inFlight)
        return;
    const ControlPlatform& os = Os();
    os.CancelIo(device);
    DWORD ignored;
    while (!os.GetOverlappedResult(device, overlapped, &ignored, TRUE) && !HasOverlappedIoCompleted(overlapped))
        Sleep(WAIT_RETRY_PAUSE_MS);
}

int PumpReports(HANDLE device, DWORD length, const CallbackRecord* record)
{
    const ControlPlatform& os = Os();
    const HANDLE events[2] = {unloadEvent.load(), dataInEvent};
    OVERLAPPED overlapped;
    bool waitFailureReported = false;
    while (!unloadRequested.load()) {
        const bool inFlight = StartRead(device, length, &overlapped);
        const DWORD woken = os.WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 + 1) {
            waitFailureReported = false;
            DWORD received = 0;
            if (inFlight && os.GetOverlappedResult(device, &overlapped, &received, TRUE)
                && received >= CTRL_MIN_REPORT_BYTES)
                Report(record, CTRL_EVENT_DATA, reportBuffer[1]);
            continue;
        }
        EndRead(device, &overlapped, inFlight);
        if (woken == WAIT_OBJECT_0)
            break;
        // One report per run of failures, and a pause, so a wait that keeps failing neither floods
        // the client nor spins.
        if (!waitFailureReported)
            Report(record, CTRL_EVENT_WAIT_FAILED, 0);
        waitFailureReported = true;
        Sleep(WAIT_RETRY_PAUSE_MS);
    }
    return CTRL_OK;
}

// Sets up the events and the buffer, then reads until the unload. Result CTRL_OK after the unload
// or a set-up code; what was set up stays for the unload (or the next init) to release.
int ReadReports(HANDLE device, const CallbackRecord* record)
{
    const ControlPlatform& os = Os();
    HANDLE unload = os.CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!unload)
        return CTRL_ERR_UNLOAD_EVENT;
    unloadEvent.store(unload);
    dataInEvent = os.CreateEventW(nullptr, FALSE, TRUE, nullptr);
    if (!dataInEvent)
        return CTRL_ERR_DATAIN_EVENT;
    DWORD length = 0;
    if (const int code = ReadInputReportLength(device, &length); code != CTRL_OK)
        return code;
    reportBuffer = static_cast<BYTE*>(os.malloc(length));
    if (!reportBuffer)
        return CTRL_ERR_REPORT_MEMORY;
    return PumpReports(device, length, record);
}

bool ReaderEnded()
{
    return Os().WaitForSingleObject(callbackRecord->endedEvent, 0) == WAIT_OBJECT_0;
}

// Only for a reader that has ended: it no longer touches any of these.
void ReleaseEndedReader()
{
    const ControlPlatform& os = Os();
    // The id first: once the handle is closed the system may give the id to a new thread, which
    // would then pass for the reader and skip the start lock.
    readerThreadId.store(0);
    os.CloseHandle(readerThread);
    readerThread = nullptr;
    FreeRecord(callbackRecord);
    callbackRecord = nullptr;
    readerFinishing.store(false);
    FreeReaderResources();
}

// Whether a new reader may start, releasing one that has ended. A reader that has begun its last
// callback is waited for, bounded, unless this is its own thread: only its end remains.
bool MakeWayForReader()
{
    if (!callbackRecord)
        return true;
    if (readerFinishing.load() && Os().GetCurrentThreadId() != readerThreadId.load())
        WaitHandlingSentMessages(callbackRecord->endedEvent, shutdownWaitMs);
    if (!ReaderEnded())
        return false;
    ReleaseEndedReader();
    return true;
}

// A counted reference to this library, so it stays mapped until the reference is released.
HMODULE ReferenceThisLibrary()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ReferenceThisLibrary),
                       &module);
    return module;
}

// Waits, bounded, for a new reader to begin. True when it has; false when init gives it up, and
// the reader, whenever it begins, then releases its record and the library reference itself.
bool AwaitReaderStart(CallbackRecord* record)
{
    if (WaitHandlingSentMessages(record->startedEvent, startWaitMs) == WAIT_OBJECT_0)
        return true;
    // The reader may have begun since the wait ran out: then it is kept, as if it had begun in time.
    return InterlockedCompareExchange(&record->start, READER_ABANDONED, READER_STARTING) == READER_RUNNING;
}

}  // namespace

// The reader's work; gives the event that ReaderThread signals last.
extern "C" HANDLE RunReader(CallbackRecord* record)
{
    if (InterlockedCompareExchange(&record->start, READER_RUNNING, READER_STARTING) == READER_ABANDONED) {
        // init3916DLL has given this reader up and told the client so: nothing of it may remain.
        const HMODULE module = record->module;
        FreeRecord(record);
        FreeLibraryAndExitThread(module, 0);
    }
    SetEvent(record->startedEvent);
    readerThreadId.store(Os().GetCurrentThreadId());
    HANDLE device;
    int code = FindControlDevice(false, &device);
    if (code == CTRL_OK) {
        code = ReadReports(device, record);
        Os().CloseHandle(device);
        if (code == CTRL_OK)
            code = CTRL_EVENT_READER_ENDED;
    }
    const HANDLE ended = record->endedEvent;
    readerFinishing.store(true);
    Report(record, code, 0);
    return ended;
}

// The reader thread's routine. Once endedEvent is set the unload may unmap this library, so no
// instruction of it may run afterwards: the routine jumps into SetEvent, which returns straight to
// the system's thread start-up code, and that ends the thread.
extern "C" DWORD WINAPI ReaderThread(void* record);
asm(R"(
    .text
    .p2align 4
    .def ReaderThread; .scl 2; .type 32; .endef
    .globl ReaderThread
    .seh_proc ReaderThread
ReaderThread:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    call RunReader
    movq %rax, %rcx
    addq $40, %rsp
    rex.W jmp *__imp_SetEvent(%rip)
    .seh_endproc
)");

namespace {

int StartReaderLocked(ControlEventCallback callback)
{
    HANDLE probe;
    if (const int code = FindControlDevice(true, &probe); code != CTRL_OK)
        return code;
    // One reader at a time: a running one keeps its device, events and callback; one still in its
    // last callback (init called from inside it) cannot be replaced yet.
    if (!MakeWayForReader())
        return readerFinishing.load() ? CTRL_ERR_THREAD : CTRL_OK;

    const ControlPlatform& os = Os();
    auto* record = static_cast<CallbackRecord*>(os.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(CallbackRecord)));
    if (!record)
        return CTRL_ERR_NO_MEMORY;
    record->callback = callback;
    record->endedEvent = os.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    record->startedEvent = os.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    record->module = ReferenceThisLibrary();
    if (!record->endedEvent || !record->startedEvent || !record->module) {
        if (record->module)
            FreeLibrary(record->module);
        FreeRecord(record);
        return CTRL_ERR_THREAD;
    }
    callbackRecord = record;
    readerThread = os.CreateThread(nullptr, 0, ReaderThread, record, 0, nullptr);
    if (!readerThread) {
        callbackRecord = nullptr;
        FreeLibrary(record->module);
        FreeRecord(record);
        return CTRL_ERR_THREAD;
    }
    if (!AwaitReaderStart(record)) {
        // The record and the library reference now belong to the reader that has not begun.
        callbackRecord = nullptr;
        os.CloseHandle(readerThread);
        readerThread = nullptr;
        return CTRL_ERR_THREAD;
    }
    // The reader runs; the client's own reference keeps the library from here on.
    FreeLibrary(record->module);
    return CTRL_OK;
}

}  // namespace

int StartReader(ControlEventCallback callback)
{
    // During the unload (from a message its wait handled, or from the reader's end notice) the
    // reader being stopped is not touched and nothing is started in a library about to be unmapped.
    if (unloadRequested.load())
        return CTRL_ERR_THREAD;
    // A call from the reader's own callback starts nothing (its reader runs, or is in its last
    // call) and must not wait for the call of another thread, which may be waiting for this
    // reader to end.
    const ControlPlatform& os = Os();
    const DWORD self = os.GetCurrentThreadId();
    if (self == readerThreadId.load())
        return StartReaderLocked(callback);
    // From a message this thread handles while its own init waits, holding the lock: that init
    // owns the reader it waits for, and the lock would be waited for by its own holder.
    if (self == startLockOwner.load())
        return CTRL_ERR_THREAD;
    const HANDLE lock = StartLock();
    if (!lock)
        return CTRL_ERR_THREAD;
    // A holder ended inside init without giving the lock back (WAIT_ABANDONED): the lock is this
    // call's all the same, rather than no call's ever again.
    const DWORD taken = WaitHandlingSentMessages(lock, INFINITE);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED_0)
        return CTRL_ERR_THREAD;
    startLockOwner.store(self);
    const int code = StartReaderLocked(callback);
    startLockOwner.store(0);
    os.ReleaseMutex(lock);
    return code;
}

namespace {

void StopReader()
{
    unloadRequested.store(true);
    if (HANDLE unload = unloadEvent.load())
        SetEvent(unload);
    // Not the thread handle: under the loader lock a thread cannot finish ending, so the reader
    // reports its end itself. Its end notice may be sent on to this thread's window.
    if (WaitHandlingSentMessages(callbackRecord->endedEvent, shutdownWaitMs) == WAIT_OBJECT_0) {
        ReleaseEndedReader();
        return;
    }
    // Still running: its record, buffer and events stay, as it may yet use them.
    Os().CloseHandle(readerThread);
    readerThread = nullptr;
}

}  // namespace

void ShutdownReader()
{
    if (callbackRecord)
        StopReader();
    if (HANDLE lock = startLock.exchange(nullptr))
        Os().CloseHandle(lock);
}

void SetShutdownWait(uint32_t milliseconds)
{
    shutdownWaitMs = milliseconds;
}

void SetStartWait(uint32_t milliseconds)
{
    startWaitMs = milliseconds;
}
