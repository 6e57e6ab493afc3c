// The shipped library under Wine's own SetupAPI and HID: no control device is present, so
// init3916DLL reports "no device" and leaves no thread behind; and get3916DLLVersion.
#include "ControlTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <atomic>
#include <thread>

using ::testing::IsEmpty;

namespace {

using NtQueryInformationThreadFn = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int THREAD_START_ADDRESS_CLASS = 9;  // the thread's start routine as the creator gave it

// Threads of this process whose start routine lies in the given module.
int ThreadsStartedIn(HMODULE module)
{
    static const auto query =
        ProcAddress<NtQueryInformationThreadFn>(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread");
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        void* start = nullptr;
        if (thread && query(thread, THREAD_START_ADDRESS_CLASS, &start, sizeof start, nullptr) == 0) {
            MEMORY_BASIC_INFORMATION region{};
            if (VirtualQuery(start, &region, sizeof region) && region.AllocationBase == module)
                ++count;
        }
        if (thread)
            CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

class ControlRealStack : public ::testing::Test {
protected:
    void SetUp() override { firstLog.Clear(); }
    ControlLibrary library{KVT_CONTROL_DLL_PATH};
};

TEST(ControlThreadCount, FindsAThreadOfTheGivenModule)
{
    // The thread look-up below is only worth something if it sees a thread that does run.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop)
            Sleep(10);
    });
    EXPECT_GE(ThreadsStartedIn(GetModuleHandleW(nullptr)), 1);
    stop = true;
    worker.join();
}

TEST_F(ControlRealStack, NoDeviceIsReportedAndNoThreadStarted)
{
    ASSERT_TRUE(library.Loaded());
    EXPECT_EQ(library.init(RecordFirst), CTRL_ERR_NO_DEVICE);
    EXPECT_EQ(library.init(RecordFirst), CTRL_ERR_NO_DEVICE);
    // A thread that init had made would be listed from its creation on: no pause is needed.
    EXPECT_EQ(ThreadsStartedIn(library.module), 0);
    // With no reader to wait for, the unload never reaches its own wait's bound.
    EXPECT_LT(library.Unload(), SHUTDOWN_WAIT_MS);
    EXPECT_THAT(firstLog.Pairs(), IsEmpty());
}

struct VersionCase {
    const char* name;
    bool given[4];
    uint8_t expected[4];  // 0xAA: left untouched
    friend void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }
};

class ControlVersion : public ControlRealStack, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ControlVersion, WritesOnlyThroughTheGivenPointers)
{
    ASSERT_TRUE(library.Loaded());
    uint8_t parts[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint8_t* pointers[4];
    for (int i = 0; i < 4; ++i)
        pointers[i] = GetParam().given[i] ? &parts[i] : nullptr;
    library.version(pointers[0], pointers[1], pointers[2], pointers[3]);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(parts[i], GetParam().expected[i]) << "part " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, ControlVersion,
    ::testing::Values(VersionCase{"All", {true, true, true, true}, {1, 0, 1, 0}},
                      VersionCase{"FirstAndThirdNull", {false, true, false, true}, {0xAA, 0, 0xAA, 0}},
                      VersionCase{"OnlyFirst", {true, false, false, false}, {1, 0xAA, 0xAA, 0xAA}},
                      VersionCase{"AllNull", {false, false, false, false}, {0xAA, 0xAA, 0xAA, 0xAA}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
