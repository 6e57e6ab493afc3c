/*
 * Stands in for the Windows SetupAPI, HID, file, wait, thread and memory calls that the library
 * reaches through a ControlPlatform table, with all state in one process-wide object guarded by
 * one mutex. Tests script devices and failures, deliver or fail reports, and hold searches or
 * thread starts; they then read counters, open resources and violation texts. Each fake checks its
 * arguments against one expected form and records a violation instead of failing the test. A read
 * lives in `pending` from Read until Deliver, FailRead, Unplug, Cancel or the helper thread
 * completes it through Complete, which fills the OVERLAPPED and sets its event for GetResult.
 * Events, mutexes and threads are real handles so real waits work; device handles, the device list
 * and preparsed data are only tokens.
 */
#include "FakeHid.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

// The fake's own interface class, so a library that searched another class would find nothing.
constexpr GUID fakeHidGuid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// Token returned as the device list; it is never dereferenced, only compared by EnumInterfaces,
// GetInterfaceDetail and DestroyList.
const HDEVINFO fakeList = reinterpret_cast<HDEVINFO>(0x5000);
constexpr LONG_PTR STATUS_OK = 0;
constexpr LONG_PTR STATUS_READ_FAILED = static_cast<LONG>(0xC000009D);  // device not connected
// GetResult turns this status into ERROR_OPERATION_ABORTED; every other status that is not
// STATUS_OK becomes ERROR_DEVICE_NOT_CONNECTED.
constexpr LONG_PTR STATUS_READ_CANCELLED = static_cast<LONG>(0xC0000120);
// Read requires exactly this buffer length, and GetCaps reports it as the input report length
// unless ShortReport is scripted.
constexpr USHORT fakeReportLength = 8;

// Token for preparsed data: GetCaps and FreePreparsed accept only this pointer, and
// preparsedOutstanding counts how many times it was handed out.
const PHIDP_PREPARSED_DATA preparsedToken = reinterpret_cast<PHIDP_PREPARSED_DATA>(0x6000);

}  // namespace

// Every entry is a static member that finds the singleton through Instance(), so the library's
// calls, including malloc and free, are all recorded in one place.
const ControlPlatform FakeHid::table = {
    .HidD_GetHidGuid = GetHidGuid,
    .SetupDiGetClassDevsW = GetClassDevs,
    .SetupDiEnumDeviceInterfaces = EnumInterfaces,
    .SetupDiGetDeviceInterfaceDetailW = GetInterfaceDetail,
    .SetupDiDestroyDeviceInfoList = DestroyList,
    .CreateFileW = OpenFile,
    .HidD_GetAttributes = GetAttributes,
    .HidD_GetPreparsedData = GetPreparsed,
    .HidD_FreePreparsedData = FreePreparsed,
    .HidP_GetCaps = GetCaps,
    .ReadFile = Read,
    .GetOverlappedResult = GetResult,
    .CancelIo = Cancel,
    .CloseHandle = Close,
    .CreateEventW = MakeEvent,
    .WaitForMultipleObjects = Wait,
    .WaitForSingleObject = WaitOne,
    .MsgWaitForMultipleObjects = WaitHearingMessages,
    .PeekMessageW = PeekMessages,
    .CreateMutexW = MakeMutex,
    .ReleaseMutex = GiveBackMutex,
    .CreateThread = StartThread,
    .GetCurrentThreadId = ThreadId,
    .HeapAlloc = AllocHeap,
    .HeapFree = FreeHeap,
    .malloc = Allocate,
    .free = Release,
};

FakeHid& FakeHid::Instance()
{
    // Never destroyed: a reader that never ended may still be blocked in it at exit.
    static FakeHid& fake = *new FakeHid;
    return fake;
}

FakeHid::FakeHid()
{
    // A new thread must pass the loader's lock before it runs, and the library's load and unload
    // hold that lock: a helper that had not yet begun when a test unloaded the library could not
    // complete the cancel the unload waits for. So it is started, and has begun, before any test
    // loads the library.
    std::thread([this] { CompleteCancelledReads(); }).detach();
    // Instance() does not return until the helper has set helperBegun, so no test can load the
    // library before the helper has started.
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return helperBegun; });
}

// Finishes cancels that take their time: it sleeps until Cancel sets `cancelling`, then waits
// until cancelDue. If `cancelling` is cleared first (Reset does this), it goes back to waiting.
// For example, a Cancel at time t sets cancelDue to t+150ms, and the read completes as cancelled
// at t+150ms.
void FakeHid::CompleteCancelledReads()
{
    std::unique_lock guard(lock);
    helperBegun = true;
    changed.notify_all();
    for (;;) {
        changed.wait(guard, [this] { return cancelling != nullptr; });
        if (changed.wait_until(guard, cancelDue, [this] { return cancelling == nullptr; }))
            continue;
        // If Deliver or a failure already completed that read, pending no longer holds its
        // OVERLAPPED, and nothing is completed.
        if (pending.overlapped == cancelling)
            Complete(STATUS_READ_CANCELLED, {});
        cancelling = nullptr;
    }
}

void FakeHid::Reset()
{
    // ReleaseIdReuser takes the lock and joins a thread that itself takes the lock, so it must run
    // before the guard below is taken.
    if (reuser.joinable())
        ReleaseIdReuser();
    std::lock_guard guard(lock);
    // One default device is listed after a reset.
    devices = {FakeDevice{}};
    searchFailure = SearchFailure::None;
    // A scripted search failure strikes the first search unless a test picks another number.
    failingSearch = 1;
    setupFailure = SetupFailure::None;
    heapAllocFails = createThreadFails = false;
    cancelMode = CancelMode::Immediate;
    listed.clear();
    searches = 0;
    inSearch = false;
    holdFrom = 0;
    reads = waits = cancels = threadsCreated = waitFailures = 0;
    unplugged = readerWaiting = dataEventGone = holdThreads = false;
    heldThreads.clear();
    // These are the SYNCHRONIZE duplicates made in StartThread. They are closed with the real
    // CloseHandle so that Close's bookkeeping is not touched.
    for (HANDLE thread : madeThreads)
        ::CloseHandle(thread);
    madeThreads.clear();
    waitTimes.clear();
    threadHandles.clear();
    threads.clear();
    inside.clear();
    opened.clear();
    readDevices.clear();
    openDevices.clear();
    listsOpen = preparsedOutstanding = 0;
    events.clear();
    blocks.clear();
    heapBlocks.clear();
    queued.clear();
    pending = {};
    cancelling = nullptr;
    violations.clear();
    locks.clear();
    waiting.clear();
    waitsBegun.clear();
    beginHeldAtNextWait = false;
    threadsBegun.clear();
    reuseAtThread = -1;
    reuserInit = nullptr;
    reuserCallback = nullptr;
    reuserRealId = reusedId = 0;
    reuserReached = Reuser::NotStarted;
    reuserReleased = false;
    reuserResult = -1;
}

// The path is made from the device's index in `listed`. GetInterfaceDetail builds it from the
// index kept in Reserved, and OpenFile finds a device by comparing against it; index 2 gives a
// path ending in "#2".
std::wstring FakeHid::DevicePath(size_t index)
{
    return L"\\\\?\\hid#vid_fake&pid_fake#" + std::to_wstring(index);
}

void FakeHid::Violation(std::string text)
{
    violations.push_back(std::move(text));
}

// Hands back one counted resource. An unknown token, or a count already at zero, records the
// violation and leaves the count alone; for example, listsOpen 1 becomes 0, and a second destroy
// is a violation.
bool FakeHid::TakeBack(bool known, int& outstanding, const char* violation)
{
    if (!known || outstanding == 0) {
        Violation(violation);
        return false;
    }
    --outstanding;
    return true;
}

bool FakeHid::SearchFailsNow(SearchFailure failure)
{
    // Only the search numbered failingSearch fails. With failingSearch 2, search 1 succeeds,
    // search 2 fails and search 3 succeeds again. Later calls in the same search (detail,
    // allocation) see the same number.
    return searchFailure == failure && searches == failingSearch;
}

// The caller holds the lock and a read must be pending. It copies min(buffer length, report size)
// bytes: an 8-byte buffer and a 10-byte report give 8 bytes and InternalHigh 8, and an empty
// report gives 0.
void FakeHid::Complete(LONG_PTR status, const std::vector<uint8_t>& report)
{
    const DWORD count = std::min<DWORD>(pending.length, static_cast<DWORD>(report.size()));
    if (count)
        std::memcpy(pending.buffer, report.data(), count);
    OVERLAPPED* overlapped = pending.overlapped;
    overlapped->InternalHigh = count;
    overlapped->Internal = static_cast<ULONG_PTR>(status);
    // pending is cleared before the event is set, so a new Read started by the woken reader does
    // not see a read in flight.
    pending = {};
    SetEvent(overlapped->hEvent);
    changed.notify_all();
}

// --- driving and observing ---------------------------------------------------------------------

void FakeHid::Deliver(std::vector<uint8_t> report)
{
    std::lock_guard guard(lock);
    // With no read in flight, the report waits in a FIFO, and the next Read completes with it at
    // once.
    if (pending.overlapped)
        Complete(STATUS_OK, report);
    else
        queued.push_back(std::move(report));
}

void FakeHid::FailRead()
{
    std::lock_guard guard(lock);
    // Only a read in flight is failed; with none, nothing is recorded for later.
    if (pending.overlapped)
        Complete(STATUS_READ_FAILED, {});
}

void FakeHid::Unplug()
{
    std::lock_guard guard(lock);
    // Sticky until Reset: every later Read fails at once with ERROR_DEVICE_NOT_CONNECTED.
    unplugged = true;
    if (pending.overlapped)
        Complete(STATUS_READ_FAILED, {});
}

// Marks the calling thread as inside a blocking fake call (GetClassDevs, GetResult or Wait) for as
// long as the scope lives; FreeHeap checks this set.
FakeHid::Inside::Inside(FakeHid& fake) : fake(fake), id(GetCurrentThreadId())
{
    std::lock_guard guard(fake.lock);
    fake.inside.insert(id);
}

FakeHid::Inside::~Inside()
{
    std::lock_guard guard(fake.lock);
    // Only one entry, found by iterator, is removed.
    if (const auto found = fake.inside.find(id); found != fake.inside.end())
        fake.inside.erase(found);
}

void FakeHid::FailWaits(int count, bool eventGone)
{
    std::lock_guard guard(lock);
    // The next `count` Wait calls return WAIT_FAILED.
    waitFailures = count;
    // dataEventGone makes GetResult on a read still pending fail with ERROR_INVALID_HANDLE. It is
    // not counted down, so it stays until the next FailWaits or Reset.
    dataEventGone = count > 0 && eventGone;
}

void FakeHid::HoldThreadStarts()
{
    std::lock_guard guard(lock);
    // Threads created from now on stay suspended until ReleaseThreads or WaitRunsOutNow resumes
    // them.
    holdThreads = true;
}

void FakeHid::ReleaseThreads()
{
    std::lock_guard guard(lock);
    holdThreads = false;
    // These are the fake's own duplicates; closing them does not touch the handles the library
    // holds.
    for (HANDLE thread : heldThreads) {
        ResumeThread(thread);
        ::CloseHandle(thread);
    }
    heldThreads.clear();
}

void FakeHid::HoldSearchesFrom(int search)
{
    std::lock_guard guard(lock);
    // Searches numbered at or above `search` block in GetClassDevs; 0 means none.
    // HoldSearchesFrom(3) lets searches 1 and 2 pass and holds search 3.
    holdFrom = search;
}

void FakeHid::ReleaseSearches()
{
    std::lock_guard guard(lock);
    holdFrom = 0;
    changed.notify_all();
}

bool FakeHid::WaitForPendingRead(int ms)
{
    std::unique_lock guard(lock);
    // True once a read is in flight and a reader is blocked in Wait; false when ms runs out first.
    return changed.wait_for(guard, std::chrono::milliseconds(ms),
                            [this] { return pending.overlapped != nullptr && readerWaiting; });
}

int FakeHid::WaitsBy(DWORD thread)
{
    std::lock_guard guard(lock);
    const auto found = waitsBegun.find(thread);
    // Counts every WaitingScope this thread began; the counts are never lowered, only cleared by
    // Reset.
    return found == waitsBegun.end() ? 0 : found->second;
}

int FakeHid::Searches() { std::lock_guard guard(lock); return searches; }
int FakeHid::Reads() { std::lock_guard guard(lock); return reads; }
int FakeHid::Waits() { std::lock_guard guard(lock); return waits; }
std::vector<std::chrono::steady_clock::time_point> FakeHid::WaitTimes()
{
    std::lock_guard guard(lock);
    return waitTimes;
}

bool FakeHid::WaitForReaderWaitingAfter(int waitsBefore, int ms)
{
    std::unique_lock guard(lock);
    // waitsBefore is a snapshot of Waits(), so this needs a Wait that began after the snapshot and
    // is still blocking.
    return changed.wait_for(guard, std::chrono::milliseconds(ms),
                            [&] { return readerWaiting && waits > waitsBefore; });
}

bool FakeHid::WaitThreadsEnded(int ms)
{
    // The handles are copied under the lock and waited on outside it, so that ending threads can
    // still take the lock in fake calls.
    std::vector<HANDLE> made;
    {
        std::lock_guard guard(lock);
        made = madeThreads;
    }
    // True with no threads made, or when all of them end within ms; WAIT_TIMEOUT and WAIT_FAILED
    // both compare at or above the bound and give false.
    return made.empty()
           || ::WaitForMultipleObjects(static_cast<DWORD>(made.size()), made.data(), TRUE, static_cast<DWORD>(ms))
                  < WAIT_OBJECT_0 + made.size();
}
bool FakeHid::WaitForWaitBy(DWORD thread, Waiting what, int ms)
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return waiting.count({thread, what}) != 0; });
}

void FakeHid::BeginHeldThreadsAsTheNextWaitRunsOut()
{
    std::lock_guard guard(lock);
    // A one-shot flag read by WaitRunsOutNow.
    beginHeldAtNextWait = true;
}

// When the library closes the handle of the thread-th created thread (0 is the first), Close
// starts a reuser thread. That thread reports the closed thread's id as its own and calls
// init(callback).
void FakeHid::ReuseIdAtHandleClose(int thread, int (*init)(ControlEventCallback), ControlEventCallback callback)
{
    std::lock_guard guard(lock);
    reuseAtThread = thread;
    reuserInit = init;
    reuserCallback = callback;
}

FakeHid::Reuser FakeHid::IdReuserReached()
{
    std::lock_guard guard(lock);
    return reuserReached;
}

// Lets a reuser held in GetHidGuid go on. The join runs outside the lock because the reuser takes
// the lock to store its result. Returns -1 if no reuser ever returned a result.
int FakeHid::ReleaseIdReuser()
{
    {
        std::lock_guard guard(lock);
        reuserReleased = true;
        changed.notify_all();
    }
    if (reuser.joinable())
        reuser.join();
    std::lock_guard guard(lock);
    return reuserResult;
}

// Called from Close after the real close and outside its lock.
void FakeHid::StartIdReuser(DWORD reused)
{
    std::unique_lock guard(lock);
    reusedId = reused;
    // The new thread blocks on the lock until the wait below releases it. Recording its real id
    // makes ThreadId answer with reusedId for it.
    reuser = std::thread([this] {
        int (*init)(ControlEventCallback) = nullptr;
        ControlEventCallback callback = nullptr;
        {
            std::lock_guard inner(lock);
            reuserRealId = ::GetCurrentThreadId();
            init = reuserInit;
            callback = reuserCallback;
        }
        const int result = init(callback);
        std::lock_guard inner(lock);
        reuserResult = result;
    });
    // Returns once the reuser is held in GetHidGuid or waits at a start lock in
    // WaitHearingMessages; WaitingScope's notify wakes this wait in the second case.
    changed.wait(guard, [this] { return reuserReached != Reuser::NotStarted; });
}

int FakeHid::Cancels() { std::lock_guard guard(lock); return cancels; }
int FakeHid::ThreadsCreated() { std::lock_guard guard(lock); return threadsCreated; }
std::vector<int> FakeHid::Opened() { std::lock_guard guard(lock); return opened; }
std::vector<int> FakeHid::ReadDevices() { std::lock_guard guard(lock); return readDevices; }
int FakeHid::PreparsedOutstanding() { std::lock_guard guard(lock); return preparsedOutstanding; }
std::vector<std::string> FakeHid::Violations() { std::lock_guard guard(lock); return violations; }
int FakeHid::StartLocksOpen() { std::lock_guard guard(lock); return static_cast<int>(locks.size()); }
int FakeHid::ThreadHandlesOpen() { std::lock_guard guard(lock); return static_cast<int>(threadHandles.size()); }

std::vector<int> FakeHid::OpenNow()
{
    std::lock_guard guard(lock);
    std::vector<int> indices;
    for (const auto& [handle, index] : openDevices)
        indices.push_back(index);
    // Sorted, so tests can compare against a fixed list whatever the handle order.
    std::sort(indices.begin(), indices.end());
    return indices;
}

// An empty string means nothing is left open.
std::string FakeHid::Outstanding()
{
    std::lock_guard guard(lock);
    std::ostringstream text;
    if (!openDevices.empty())
        text << openDevices.size() << " device handle(s) open; ";
    if (listsOpen)
        text << listsOpen << " interface list(s) not destroyed; ";
    if (preparsedOutstanding)
        text << preparsedOutstanding << " preparsed data not freed; ";
    if (!events.empty())
        text << events.size() << " event(s) not closed; ";
    if (!blocks.empty())
        text << blocks.size() << " block(s) not freed; ";
    if (!heapBlocks.empty())
        text << heapBlocks.size() << " heap record(s) not freed; ";
    if (!threadHandles.empty())
        text << threadHandles.size() << " thread handle(s) not closed; ";
    return text.str();
}

// --- SetupAPI ----------------------------------------------------------------------------------

void WINAPI FakeHid::GetHidGuid(LPGUID guid)
{
    FakeHid& fake = Instance();
    {
        std::unique_lock guard(fake.lock);
        if (::GetCurrentThreadId() == fake.reuserRealId && fake.reuserReached == Reuser::NotStarted) {
            // The reuser got past the start lock without taking it: held here, out of the way of
            // the init that closed the handle, until the test lets it go.
            fake.reuserReached = Reuser::InSearchPastTheLock;
            fake.changed.notify_all();
            // Other threads pass straight through to the GUID below.
            fake.changed.wait(guard, [&] { return fake.reuserReleased; });
        }
    }
    *guid = fakeHidGuid;
}

HDEVINFO WINAPI FakeHid::GetClassDevs(const GUID* guid, PCWSTR enumerator, HWND parent, DWORD flags)
{
    FakeHid& fake = Instance();
    Inside busy(fake);
    std::unique_lock guard(fake.lock);
    // Every search is numbered, even one that is held or then fails.
    const int search = ++fake.searches;
    // A held search waits here until ReleaseSearches sets holdFrom back to 0.
    fake.changed.wait(guard, [&] { return fake.holdFrom == 0 || search < fake.holdFrom; });
    if (!guid || *guid != fakeHidGuid || enumerator || parent || flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
        fake.Violation("device list asked for with other arguments");
    if (fake.SearchFailsNow(SearchFailure::List)) {
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    // The list is a snapshot of the devices; Vanished makes it empty, so enumeration finds none.
    fake.listed = fake.SearchFailsNow(SearchFailure::Vanished) ? std::vector<FakeDevice>{} : fake.devices;
    // While inSearch is true, Allocate applies DetailMemory instead of ReportMemory.
    fake.inSearch = true;
    ++fake.listsOpen;
    return fakeList;
}

BOOL WINAPI FakeHid::EnumInterfaces(HDEVINFO list, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index,
                                    PSP_DEVICE_INTERFACE_DATA data)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    if (list != fakeList || info || !guid || *guid != fakeHidGuid || data->cbSize != sizeof *data)
        fake.Violation("interface enumerated with other arguments");
    // The first index past the end ends enumeration, as the real call does.
    if (index >= fake.listed.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // The index is kept in Reserved, where GetInterfaceDetail reads it back.
    data->Reserved = index;
    return TRUE;
}

BOOL WINAPI FakeHid::GetInterfaceDetail(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                        PSP_DEVINFO_DATA info)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    if (list != fakeList || info)
        fake.Violation("interface detail asked for with other arguments");
    const std::wstring path = DevicePath(data->Reserved);
    // For index 0 the path has 27 characters, so needed is the DevicePath offset (4) plus 28 * 2
    // bytes, which is 60.
    const DWORD needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(wchar_t);
    // The first of the two calls asks only for the size and must fail. DetailSize makes it fail
    // with an unexpected error instead of ERROR_INSUFFICIENT_BUFFER.
    if (!detail) {
        if (required)
            *required = needed;
        SetLastError(fake.SearchFailsNow(SearchFailure::DetailSize) ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (fake.SearchFailsNow(SearchFailure::Detail)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The buffer must have come from the fake malloc and be large enough.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || size < needed || !fake.blocks.count(detail)) {
        fake.Violation("interface detail read into a wrong buffer");
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return TRUE;
}

BOOL WINAPI FakeHid::DestroyList(HDEVINFO list)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    // The search ends even when the list is unknown.
    fake.inSearch = false;
    return fake.TakeBack(list == fakeList, fake.listsOpen, "an unknown device list destroyed");
}

// --- files and HID -----------------------------------------------------------------------------

HANDLE WINAPI FakeHid::OpenFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    if (access != GENERIC_READ || share != (FILE_SHARE_READ | FILE_SHARE_WRITE) || security
        || disposition != OPEN_EXISTING || flags != FILE_FLAG_OVERLAPPED || templateFile)
        fake.Violation("device opened with other arguments");
    for (size_t index = 0; index < fake.listed.size(); ++index) {
        // The path must match one made by DevicePath for an index in the current snapshot.
        if (DevicePath(index) != path)
            continue;
        // A listed device with `opens` false, like a path that is not listed, gives
        // ERROR_ACCESS_DENIED.
        if (!fake.listed[index].opens)
            break;
        // Handles are counter tokens that are never real handles; Close only erases them.
        const HANDLE handle = reinterpret_cast<HANDLE>(fake.nextHandle += 4);
        fake.openDevices[handle] = static_cast<int>(index);
        fake.opened.push_back(static_cast<int>(index));
        return handle;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

BOOLEAN NTAPI FakeHid::GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    const auto open = fake.openDevices.find(device);
    if (open == fake.openDevices.end() || attributes->Size != sizeof(HIDD_ATTRIBUTES)) {
        fake.Violation("attributes asked for with other arguments");
        return FALSE;
    }
    const FakeDevice& listed = fake.listed[open->second];
    // An unreadable device fails without a violation, since the call itself was correct.
    if (!listed.attributesReadable)
        return FALSE;
    attributes->VendorID = listed.vendor;
    attributes->ProductID = listed.product;
    attributes->VersionNumber = 0x0100;
    return TRUE;
}

BOOLEAN NTAPI FakeHid::GetPreparsed(HANDLE device, PHIDP_PREPARSED_DATA* preparsed)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    if (!fake.openDevices.count(device))
        fake.Violation("preparsed data asked of a device not open");
    // A scripted failure hands nothing out and counts nothing.
    if (fake.setupFailure == SetupFailure::Preparsed)
        return FALSE;
    ++fake.preparsedOutstanding;
    *preparsed = preparsedToken;
    return TRUE;
}

BOOLEAN NTAPI FakeHid::FreePreparsed(PHIDP_PREPARSED_DATA preparsed)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    return fake.TakeBack(preparsed == preparsedToken, fake.preparsedOutstanding, "unknown preparsed data freed");
}

NTSTATUS NTAPI FakeHid::GetCaps(PHIDP_PREPARSED_DATA preparsed, PHIDP_CAPS caps)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    if (preparsed != preparsedToken || fake.preparsedOutstanding == 0)
        fake.Violation("capabilities asked of unknown preparsed data");
    *caps = HIDP_CAPS{};
    caps->UsagePage = 0x0C;
    // The caps are zeroed first, so only these two fields are set. ShortReport reports a 1-byte
    // input report.
    caps->InputReportByteLength = fake.setupFailure == SetupFailure::ShortReport ? 1 : fakeReportLength;
    // CapsStatus returns an error status even though the caps were filled.
    return fake.setupFailure == SetupFailure::CapsStatus ? HIDP_STATUS_INVALID_PREPARSED_DATA : HIDP_STATUS_SUCCESS;
}

BOOL WINAPI FakeHid::Read(HANDLE device, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    // Every call is counted, but only reads with correct arguments are added to readDevices.
    ++fake.reads;
    const auto open = fake.openDevices.find(device);
    if (open == fake.openDevices.end() || !overlapped || read || length != fakeReportLength || !fake.blocks.count(buffer))
        fake.Violation("read started with other arguments");
    else
        fake.readDevices.push_back(open->second);
    // The new read still replaces the earlier one in pending.
    if (fake.pending.overlapped)
        fake.Violation("read started while another was in flight");
    // The event is cleared before anything else, as the real overlapped read does.
    ResetEvent(overlapped->hEvent);
    // An unplugged device fails at once, and nothing is left pending.
    if (fake.unplugged) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    overlapped->Internal = STATUS_PENDING;
    fake.pending = {device, static_cast<BYTE*>(buffer), length, overlapped};
    // Wakes WaitForPendingRead.
    fake.changed.notify_all();
    if (!fake.queued.empty()) {
        // A queued report completes the read at once, so the call returns TRUE.
        fake.Complete(STATUS_OK, fake.queued.front());
        fake.queued.pop_front();
        return TRUE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL WINAPI FakeHid::GetResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait)
{
    FakeHid& fake = Instance();
    Inside busy(fake);
    std::unique_lock guard(fake.lock);
    if (!fake.openDevices.count(device))
        fake.Violation("result asked of a device not open");
    // Internal still holds STATUS_PENDING until Complete writes the final status.
    if (overlapped->Internal == STATUS_PENDING) {
        if (fake.dataEventGone) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // The lock is released while waiting because completing the read needs it.
        guard.unlock();
        WaitForSingleObject(overlapped->hEvent, INFINITE);
        guard.lock();
    }
    *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (overlapped->Internal != STATUS_OK) {
        SetLastError(overlapped->Internal == static_cast<ULONG_PTR>(STATUS_READ_CANCELLED) ? ERROR_OPERATION_ABORTED
                                                                                          : ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FakeHid::Cancel(HANDLE device)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    ++fake.cancels;
    // Cancel returns TRUE whatever happens. Only the pending read on this device is affected, and
    // Never leaves it in flight.
    if (fake.pending.device != device || fake.cancelMode == CancelMode::Never)
        return TRUE;
    if (fake.cancelMode == CancelMode::Immediate) {
        fake.Complete(STATUS_READ_CANCELLED, {});
        return TRUE;
    }
    // The device takes its time to give the read back.
    fake.cancelling = fake.pending.overlapped;
    // The helper completes the read at this time unless Reset clears `cancelling` first.
    fake.cancelDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    fake.changed.notify_all();
    return TRUE;
}

BOOL WINAPI FakeHid::Close(HANDLE handle)
{
    FakeHid& fake = Instance();
    DWORD reused = 0;
    {
        std::lock_guard guard(fake.lock);
        if (fake.pending.overlapped && (fake.pending.device == handle || fake.pending.overlapped->hEvent == handle))
            fake.Violation("a handle closed that a read in flight still uses");
        // Device tokens are dropped and never passed to the real CloseHandle.
        if (fake.openDevices.erase(handle))
            return TRUE;
        fake.events.erase(handle);
        fake.locks.erase(handle);
        if (const auto thread = fake.threadHandles.find(handle); thread != fake.threadHandles.end()) {
            // reuseAtThread indexes `threads` in creation order and is cleared so the reuser
            // starts only once.
            const int index = fake.reuseAtThread;
            if (index >= 0 && index < static_cast<int>(fake.threads.size())
                && fake.threads[index].id == thread->second.id) {
                reused = thread->second.id;
                fake.reuseAtThread = -1;
            }
            fake.threadHandles.erase(thread);
        }
    }
    // The reuser is started after the real close and outside the lock, because StartIdReuser takes
    // the lock and blocks until the reuser reaches its point.
    const BOOL closed = ::CloseHandle(handle);
    if (reused != 0)
        fake.StartIdReuser(reused);
    return closed;
}

// --- events, threads and memory ----------------------------------------------------------------

HANDLE WINAPI FakeHid::MakeEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    if (name)
        fake.Violation("a named event, which other processes could signal");
    // The reader's "Unload" starts clear, its "DataIn" starts set; both reset themselves.
    if (!manualReset && ((fake.setupFailure == SetupFailure::UnloadEvent && !initialState)
                         || (fake.setupFailure == SetupFailure::DataInEvent && initialState))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const HANDLE event = ::CreateEventW(security, manualReset, initialState, name);
    fake.events.insert(event);
    return event;
}

DWORD WINAPI FakeHid::Wait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms)
{
    FakeHid& fake = Instance();
    Inside busy(fake);
    {
        std::lock_guard guard(fake.lock);
        // Injected failures are also counted and timed.
        ++fake.waits;
        fake.waitTimes.push_back(std::chrono::steady_clock::now());
        if (fake.waitFailures > 0) {
            --fake.waitFailures;
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // readerWaiting is true only during the real wait below, and the lock is not held during
        // it.
        fake.readerWaiting = true;
        fake.changed.notify_all();
    }
    const DWORD woken = ::WaitForMultipleObjects(count, handles, all, ms);
    std::lock_guard guard(fake.lock);
    fake.readerWaiting = false;
    return woken;
}

FakeHid::WaitingScope::WaitingScope(FakeHid& fake, Waiting what) : fake(fake), entry(::GetCurrentThreadId(), what)
{
    std::lock_guard guard(fake.lock);
    fake.waiting.insert(entry);
    // waitsBegun is never lowered here, so WaitsBy counts every wait a thread has begun.
    ++fake.waitsBegun[entry.first];
    fake.changed.notify_all();
}

FakeHid::WaitingScope::~WaitingScope()
{
    std::lock_guard guard(fake.lock);
    // Only one entry is removed.
    fake.waiting.erase(fake.waiting.find(entry));
}

// One-shot: resumes every held thread, stops holding new ones, and waits until each resumed thread
// has called ThreadId. The wait releases the caller's lock. Then the caller returns WAIT_TIMEOUT
// without really waiting.
bool FakeHid::WaitRunsOutNow(std::unique_lock<std::mutex>& guard)
{
    if (!beginHeldAtNextWait)
        return false;
    beginHeldAtNextWait = false;
    std::vector<DWORD> ids;
    for (HANDLE thread : heldThreads) {
        // The id is read before the handle is closed.
        ids.push_back(::GetThreadId(thread));
        ResumeThread(thread);
        ::CloseHandle(thread);
    }
    heldThreads.clear();
    holdThreads = false;
    changed.wait(guard, [&] {
        return std::all_of(ids.begin(), ids.end(), [&](DWORD id) { return threadsBegun.count(id) != 0; });
    });
    return true;
}

// The library only looks through it; a wait through it would not hear the messages sent to its
// thread, and tests still see it as a wait for a reader.
DWORD WINAPI FakeHid::WaitOne(HANDLE handle, DWORD ms)
{
    FakeHid& fake = Instance();
    // A zero wait is not recorded as a wait for a reader.
    if (ms == 0)  // a look, not a wait
        return ::WaitForSingleObject(handle, 0);
    WaitingScope scope(fake, Waiting::ForReader);
    {
        std::unique_lock guard(fake.lock);
        if (fake.WaitRunsOutNow(guard))
            return WAIT_TIMEOUT;
    }
    return ::WaitForSingleObject(handle, ms);
}

DWORD WINAPI FakeHid::WaitHearingMessages(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, DWORD wake)
{
    FakeHid& fake = Instance();
    bool forLock = false;
    {
        std::unique_lock guard(fake.lock);
        if (wake != QS_SENDMESSAGE)
            fake.Violation("a wait woken by other messages than those sent to the thread");
        // A single handle that is a known mutex counts as a wait for the start lock.
        forLock = count == 1 && fake.locks.count(handles[0]) != 0;
        // Only a reuser that has not yet reached any point is marked here; WaitingScope's notify
        // wakes StartIdReuser.
        if (forLock && ::GetCurrentThreadId() == fake.reuserRealId && fake.reuserReached == Reuser::NotStarted)
            fake.reuserReached = Reuser::AtStartLock;
    }
    WaitingScope scope(fake, forLock ? Waiting::ForStartLock : Waiting::ForReader);
    // Only waits for a reader may be cut short by WaitRunsOutNow.
    if (!forLock) {
        std::unique_lock guard(fake.lock);
        if (fake.WaitRunsOutNow(guard))
            return WAIT_TIMEOUT;
    }
    return ::MsgWaitForMultipleObjects(count, handles, all, ms, wake);
}

BOOL WINAPI FakeHid::PeekMessages(LPMSG message, HWND window, UINT first, UINT last, UINT flags)
{
    FakeHid& fake = Instance();
    {
        std::lock_guard guard(fake.lock);
        // PM_REMOVE and PM_NOYIELD may vary. PM_NOREMOVE is zero, so the rest must be exactly
        // PM_QS_SENDMESSAGE.
        if ((flags & ~(PM_REMOVE | PM_NOYIELD)) != (PM_NOREMOVE | PM_QS_SENDMESSAGE))
            fake.Violation("a look at other messages than those sent to the thread");
    }
    return ::PeekMessageW(message, window, first, last, flags);
}

HANDLE WINAPI FakeHid::MakeMutex(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    if (name)
        fake.Violation("a named mutex, which other processes could take");
    const HANDLE mutex = ::CreateMutexW(security, owned, name);
    // Recorded so that WaitHearingMessages can recognise start-lock waits and StartLocksOpen can
    // count them.
    fake.locks.insert(mutex);
    return mutex;
}

BOOL WINAPI FakeHid::GiveBackMutex(HANDLE mutex)
{
    FakeHid& fake = Instance();
    // The real release runs first and outside the lock; a failed release or an unknown mutex is a
    // violation.
    const BOOL released = ::ReleaseMutex(mutex);
    std::lock_guard guard(fake.lock);
    if (!fake.locks.count(mutex) || !released)
        fake.Violation("a start lock given back that this thread did not hold");
    return released;
}

DWORD WINAPI FakeHid::ThreadId()
{
    FakeHid& fake = Instance();
    const DWORD real = ::GetCurrentThreadId();
    std::lock_guard guard(fake.lock);
    // The reuser is given the closed thread's id.
    if (real == fake.reuserRealId)
        return fake.reusedId;
    for (const Thread& thread : fake.threads) {
        // Any call from a created thread marks it as begun, which WaitRunsOutNow waits for.
        if (thread.id == real) {
            fake.threadsBegun.insert(real);
            fake.changed.notify_all();
        }
    }
    return real;
}

HANDLE WINAPI FakeHid::StartThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                   LPVOID parameter, DWORD flags, LPDWORD id)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    // A scripted failure is not counted in threadsCreated.
    if (fake.createThreadFails) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++fake.threadsCreated;
    DWORD threadId = 0;
    // The thread is always created suspended, so its records exist before its routine can call the
    // fake.
    const HANDLE thread = ::CreateThread(security, stack, routine, parameter, flags | CREATE_SUSPENDED, &threadId);
    if (!thread)
        return nullptr;
    fake.threadHandles[thread] = {parameter, threadId};
    fake.threads.push_back({parameter, threadId});
    HANDLE made;
    // This SYNCHRONIZE duplicate lets WaitThreadsEnded wait for the thread after the library has
    // closed its own handle.
    if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &made, SYNCHRONIZE, FALSE, 0))
        fake.madeThreads.push_back(made);
    // A held thread keeps a full-access duplicate for the later resume. Otherwise the thread is
    // resumed unless the caller itself asked for it suspended.
    if (fake.holdThreads) {
        HANDLE own;
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
        fake.heldThreads.push_back(own);
    } else if (!(flags & CREATE_SUSPENDED)) {
        ResumeThread(thread);
    }
    if (id)
        *id = threadId;
    return thread;
}

LPVOID WINAPI FakeHid::AllocHeap(HANDLE heap, DWORD flags, SIZE_T size)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    // A scripted failure returns null without touching the heap.
    if (fake.heapAllocFails)
        return nullptr;
    void* block = ::HeapAlloc(heap, flags, size);
    fake.heapBlocks.insert(block);
    return block;
}

BOOL WINAPI FakeHid::FreeHeap(HANDLE heap, DWORD flags, LPVOID block)
{
    FakeHid& fake = Instance();
    {
        std::lock_guard guard(fake.lock);
        for (const Thread& thread : fake.threads) {
            // A thread's parameter is its heap record; freeing it while that thread is inside a
            // blocking fake call is a violation.
            if (thread.parameter == block && fake.inside.count(thread.id))
                fake.Violation("a heap record freed while its reader runs");
        }
        // An unknown block is not passed to the real HeapFree.
        if (!fake.heapBlocks.erase(block)) {
            fake.Violation("an unknown heap record freed");
            return FALSE;
        }
    }
    return ::HeapFree(heap, flags, block);
}

void* FakeHid::Allocate(size_t size)
{
    FakeHid& fake = Instance();
    std::lock_guard guard(fake.lock);
    // During a search, DetailMemory fails only in the failing search. Outside a search,
    // ReportMemory fails every allocation.
    const bool fails = fake.inSearch ? fake.SearchFailsNow(SearchFailure::DetailMemory)
                                     : fake.setupFailure == SetupFailure::ReportMemory;
    if (fails)
        return nullptr;
    void* block = std::malloc(size);
    fake.blocks.insert(block);
    return block;
}

void FakeHid::Release(void* block)
{
    FakeHid& fake = Instance();
    {
        std::lock_guard guard(fake.lock);
        // This violation is recorded, but the block is still freed below.
        if (fake.pending.buffer && fake.pending.buffer == block)
            fake.Violation("the report buffer freed while a read into it was in flight");
        // An unknown block is never passed to the real free.
        if (!fake.blocks.erase(block)) {
            fake.Violation("an unknown block freed");
            return;
        }
    }
    std::free(block);
}
