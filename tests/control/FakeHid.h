// A fake control device behind the library's table of operating-system functions: a list of HID
// devices to search, input reports delivered on demand, injected failures, and checks that the
// library never frees or reuses what a read in flight still holds, never frees a reader's heap
// record while that reader is inside a call, and closes every thread handle it gets. It also shows
// which thread waits inside the library, and on what, and checks that those waits let through only
// the messages sent to the thread.
#pragma once

#include "ControlCodes.h"
#include "ControlPlatform.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct FakeDevice {
    uint16_t vendor = CTRL_DEVICE_VENDOR_ID;
    uint16_t product = CTRL_DEVICE_PRODUCT_ID;
    bool opens = true;
    bool attributesReadable = true;
};

// A failure of one whole search (the probe in init3916DLL is search 1, the reader's is search 2).
enum class SearchFailure { None, List, DetailSize, Detail, DetailMemory, Vanished };
// A failure of the reader's set-up, after it opened the device.
enum class SetupFailure { None, UnloadEvent, DataInEvent, Preparsed, CapsStatus, ShortReport, ReportMemory };
// How a cancelled read ends: at once, 150 ms later, or never.
enum class CancelMode { Immediate, Delayed, Never };
inline void PrintTo(CancelMode mode, std::ostream* out) { *out << static_cast<int>(mode); }

class FakeHid {
public:
    static FakeHid& Instance();
    static const ControlPlatform table;

    // Configuration; set before init3916DLL.
    void Reset();
    std::vector<FakeDevice> devices{FakeDevice{}};
    SearchFailure searchFailure = SearchFailure::None;
    int failingSearch = 1;
    SetupFailure setupFailure = SetupFailure::None;
    bool heapAllocFails = false;
    bool createThreadFails = false;
    CancelMode cancelMode = CancelMode::Immediate;

    // Driving the device while the reader runs.
    void Deliver(std::vector<uint8_t> report);  // completes the read in flight, or is queued for the next
    void FailRead();                            // the read in flight completes with an error
    void Unplug();                              // the read in flight fails, and every later one at once
    // The next count waits of the reader fail; with eventGone, as if the read's event were no
    // longer valid: until FailWaits(0), waiting for a read's result fails at once while it runs.
    void FailWaits(int count, bool eventGone = false);
    void HoldThreadStarts();                    // threads made from now on wait to begin
    void ReleaseThreads();                      // ... until this
    void HoldSearchesFrom(int search);          // searches from this number block until released
    void ReleaseSearches();
    bool WaitForPendingRead(int ms);            // a read in flight and the reader waiting for it
    // The reader inside a wait that began after the first `waitsBefore` waits.
    bool WaitForReaderWaitingAfter(int waitsBefore, int ms);
    bool WaitThreadsEnded(int ms);              // every thread made since the reset has ended
    // What a client's thread waits for inside the library: the start lock, or an object of a
    // reader (its start or its end).
    enum class Waiting { ForStartLock, ForReader };
    friend void PrintTo(Waiting what, std::ostream* out)
    {
        *out << (what == Waiting::ForStartLock ? "for the start lock" : "for a reader");
    }
    // Whether the given thread is now waiting so; waits for that at most ms.
    bool WaitForWaitBy(DWORD thread, Waiting what, int ms);
    int WaitsBy(DWORD thread);                  // waits of either kind the thread has begun
    // The next wait for a reader (init's wait for the reader to begin) lets the held threads go
    // and, once each has begun (asked for its own id), ends as if its time had run out.
    void BeginHeldThreadsAsTheNextWaitRunsOut();

    // The system may give the id of a thread that has ended, once its last handle is closed, to
    // a new thread. When the handle of the made thread number `thread` (0 for the first) is
    // closed, a new thread that the library sees with that thread's id calls init there and
    // then; the close returns once that call has reached the start lock or, past it, the device
    // search, where it is held until ReleaseIdReuser.
    enum class Reuser { NotStarted, AtStartLock, InSearchPastTheLock };
    friend void PrintTo(Reuser reached, std::ostream* out)
    {
        static const char* const names[] = {"not started", "at the start lock", "in the search past the lock"};
        *out << names[static_cast<int>(reached)];
    }
    void ReuseIdAtHandleClose(int thread, int (*init)(ControlEventCallback), ControlEventCallback callback);
    Reuser IdReuserReached();
    int ReleaseIdReuser();                      // the reuser's init result, once it has returned

    // What the library did.
    int Searches();
    int Reads();
    int Waits();
    std::vector<std::chrono::steady_clock::time_point> WaitTimes();  // when each wait began
    int Cancels();
    int ThreadsCreated();
    std::vector<int> Opened();              // device indices, in the order they were opened
    std::vector<int> OpenNow();             // devices whose handles are open
    std::vector<int> ReadDevices();         // the device of every read started
    int PreparsedOutstanding();
    std::vector<std::string> Violations();
    std::string Outstanding();              // everything not yet released, empty when all is
    int ThreadHandlesOpen();
    int StartLocksOpen();                   // the library's start lock lives until its unload

private:
    struct PendingRead {
        HANDLE device = nullptr;
        BYTE* buffer = nullptr;
        DWORD length = 0;
        OVERLAPPED* overlapped = nullptr;
    };

    FakeHid();
    struct Thread {
        void* parameter;
        DWORD id;
    };
    // Marks the calling thread as inside a call of the table for the scope's life.
    class Inside {
    public:
        explicit Inside(FakeHid& fake);
        ~Inside();
    private:
        FakeHid& fake;
        DWORD id;
    };

    void CompleteCancelledReads();  // the device's side of a slow cancel, on a thread of its own

    static std::wstring DevicePath(size_t index);
    void Violation(std::string text);
    void Complete(LONG_PTR status, const std::vector<uint8_t>& report);  // lock held
    bool SearchFailsNow(SearchFailure failure);                           // lock held
    bool TakeBack(bool known, int& outstanding, const char* violation);   // lock held

    // The table's functions.
    static void WINAPI GetHidGuid(LPGUID guid);
    static HDEVINFO WINAPI GetClassDevs(const GUID* guid, PCWSTR enumerator, HWND parent, DWORD flags);
    static BOOL WINAPI EnumInterfaces(HDEVINFO list, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index,
                                      PSP_DEVICE_INTERFACE_DATA data);
    static BOOL WINAPI GetInterfaceDetail(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                          PSP_DEVINFO_DATA info);
    static BOOL WINAPI DestroyList(HDEVINFO list);
    static HANDLE WINAPI OpenFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile);
    static BOOLEAN NTAPI GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes);
    static BOOLEAN NTAPI GetPreparsed(HANDLE device, PHIDP_PREPARSED_DATA* preparsed);
    static BOOLEAN NTAPI FreePreparsed(PHIDP_PREPARSED_DATA preparsed);
    static NTSTATUS NTAPI GetCaps(PHIDP_PREPARSED_DATA preparsed, PHIDP_CAPS caps);
    static BOOL WINAPI Read(HANDLE device, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped);
    static BOOL WINAPI GetResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
    static BOOL WINAPI Cancel(HANDLE device);
    static BOOL WINAPI Close(HANDLE handle);
    static HANDLE WINAPI MakeEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
    static DWORD WINAPI Wait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms);
    static DWORD WINAPI WaitOne(HANDLE handle, DWORD ms);
    static DWORD WINAPI WaitHearingMessages(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, DWORD wake);
    static BOOL WINAPI PeekMessages(LPMSG message, HWND window, UINT first, UINT last, UINT flags);
    static HANDLE WINAPI MakeMutex(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name);
    static BOOL WINAPI GiveBackMutex(HANDLE mutex);
    // Marks the calling thread as waiting so for the scope's life.
    class WaitingScope {
    public:
        WaitingScope(FakeHid& fake, Waiting what);
        ~WaitingScope();
    private:
        FakeHid& fake;
        std::pair<DWORD, Waiting> entry;
    };
    // Whether this wait for a reader is to end as if its time had run out (the test asked for it);
    // then the held threads have been let go and each has begun. Lock held.
    bool WaitRunsOutNow(std::unique_lock<std::mutex>& guard);
    static HANDLE WINAPI StartThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                     LPVOID parameter, DWORD flags, LPDWORD id);
    static DWORD WINAPI ThreadId();
    void StartIdReuser(DWORD reusedId);         // lock not held
    static LPVOID WINAPI AllocHeap(HANDLE heap, DWORD flags, SIZE_T size);
    static BOOL WINAPI FreeHeap(HANDLE heap, DWORD flags, LPVOID block);
    static void* Allocate(size_t size);
    static void Release(void* block);

    std::mutex lock;
    std::condition_variable changed;
    bool helperBegun = false;  // the cancel helper runs, so it can complete a cancel during an unload
    // Devices seen by the current search (a vanished search sees none).
    std::vector<FakeDevice> listed;
    int searches = 0;
    bool inSearch = false;
    int holdFrom = 0;
    int reads = 0, waits = 0, cancels = 0, threadsCreated = 0;
    int waitFailures = 0;
    bool dataEventGone = false;
    bool holdThreads = false;
    std::vector<HANDLE> heldThreads;
    std::vector<HANDLE> madeThreads;          // the fake's own handles of the threads made
    std::vector<std::chrono::steady_clock::time_point> waitTimes;
    std::map<HANDLE, Thread> threadHandles;  // open handles of the threads made
    std::vector<Thread> threads;              // every thread made since the reset
    std::multiset<DWORD> inside;              // threads now inside a blocking call of the table
    bool unplugged = false;
    bool readerWaiting = false;
    std::vector<int> opened;
    std::vector<int> readDevices;
    std::map<HANDLE, int> openDevices;
    uintptr_t nextHandle = 0x7000;
    int listsOpen = 0;
    int preparsedOutstanding = 0;
    std::set<HANDLE> events;
    std::set<void*> blocks;
    std::set<void*> heapBlocks;
    std::deque<std::vector<uint8_t>> queued;
    PendingRead pending;
    OVERLAPPED* cancelling = nullptr;
    std::chrono::steady_clock::time_point cancelDue;
    std::vector<std::string> violations;
    std::set<HANDLE> locks;                   // start locks made and not yet closed
    std::multiset<std::pair<DWORD, Waiting>> waiting;  // client threads now waiting, and on what
    std::map<DWORD, int> waitsBegun;
    bool beginHeldAtNextWait = false;
    std::set<DWORD> threadsBegun;             // made threads that asked for their own id
    int reuseAtThread = -1;
    int (*reuserInit)(ControlEventCallback) = nullptr;
    ControlEventCallback reuserCallback = nullptr;
    std::thread reuser;
    DWORD reuserRealId = 0;
    DWORD reusedId = 0;
    Reuser reuserReached = Reuser::NotStarted;
    bool reuserReleased = false;
    int reuserResult = -1;
};
