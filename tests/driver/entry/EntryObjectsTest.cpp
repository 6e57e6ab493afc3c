// The driver's framework objects on their own: DllGetClassObject, the class factory, the driver
// object's interface rules and reference counts, and its initialise and deinitialise callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ClassFactory.h"
#include "Diagnostics.h"
#include "DriverIds.h"
#include "EntryTestSupport.h"
#include "SerialDevice.h"
#include "SerialDriver.h"
#include "WudfDriver.h"

// Declared here with C linkage, so the tests call the driver's exported entry point by its plain
// name, the way a host finds it.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** object);

// Live heap blocks of this program, so a test can see that an object it never holds was freed.
namespace {

// Blocks handed out by the replacement operator new minus blocks given back to operator delete. It
// is atomic because driver objects may allocate or free on other threads while a test reads it.
std::atomic<long> liveBlocks{0};


__attribute__((noinline)) void* AllocateBlock(size_t size)
{
    // A zero-byte request still takes one byte, so each new expression gets its own non-null
    // block. Only successful allocations are counted.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr)
        ++liveBlocks;
    return block;
}

__attribute__((noinline)) void FreeBlock(void* block)
{
    // Freeing null counts nothing, so a delete of a null pointer leaves the balance unchanged.
    if (block != nullptr)
        --liveBlocks;
    std::free(block);
}

}  // namespace

// Every global allocation and deallocation form below goes through AllocateBlock and FreeBlock.
// The throwing forms turn a null block into std::bad_alloc, and the nothrow forms hand the null
// back.
void* operator new(size_t size)
{
    if (void* block = AllocateBlock(size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    if (void* block = AllocateBlock(size))
        return block;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateBlock(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateBlock(size); }
// Sized and nothrow deletes ignore their extra argument and lower the same counter, so the balance
// holds whichever form the compiler picks.
void operator delete(void* block) noexcept { FreeBlock(block); }
void operator delete[](void* block) noexcept { FreeBlock(block); }
void operator delete(void* block, size_t) noexcept { FreeBlock(block); }
void operator delete[](void* block, size_t) noexcept { FreeBlock(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { FreeBlock(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { FreeBlock(block); }

namespace {

// An interface id that no object in these tests answers.
constexpr IID IID_Unanswered = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The count an object holds: one more reference, then back.
ULONG CountOf(IUnknown* object)
{
    // Release returns the count left after it, so this AddRef and Release pair reports the count
    // the object held and leaves it unchanged. For example, a count of 1 goes to 2 and back, and 1
    // is returned.
    object->AddRef();
    return object->Release();
}

TEST(DllGetClassObjectTest, TheDriverClassGivesAFactoryHoldingOnlyTheCallersReference)
{
    IClassFactory* factory = reinterpret_cast<IClassFactory*>(0x1);
    ASSERT_EQ(DllGetClassObject(CLSID_KVTPortDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_NE(factory, nullptr);
    // A count of 1 means the factory keeps no reference of its own, so the single Release below
    // takes it to 0.
    EXPECT_EQ(CountOf(factory), 1u);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST(DllGetClassObjectTest, RefusalsLeaveANullPointerAndNoObject)
{
    constexpr CLSID otherClass = {0x6B2E91A4, 0x3D07, 0x4C5F, {0x8E, 0x1B, 0xA9, 0x4D, 0x0C, 0x72, 0xF5, 0x14}};
    // Each refusal must return its own status, write null to the out pointer over the non-null
    // seed, and leave the heap balance where it was. Any object made during the call must already
    // be freed.
    struct Case {
        const char* name;
        const CLSID& classId;
        const IID& iid;
        HRESULT status;
    } cases[] = {
        {"another class", otherClass, IID_IClassFactory, static_cast<HRESULT>(0x80040111)},
        {"an unanswered interface", CLSID_KVTPortDriver, IID_Unanswered, static_cast<HRESULT>(0x80004002)},
        {"the driver-entry interface", CLSID_KVTPortDriver, IID_IDriverEntry, static_cast<HRESULT>(0x80004002)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = reinterpret_cast<void*>(0x1);
        // Sampled just before the call, so any block the call allocates and keeps shows up as a
        // difference.
        const long before = liveBlocks.load();
        EXPECT_EQ(DllGetClassObject(c.classId, c.iid, &object), c.status);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(liveBlocks.load(), before) << "an object was left behind";
    }
}

// This uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
// returning void. On failure it returns null, and the caller's ASSERT_NE stops the test.
IClassFactory* Factory()
{
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_KVTPortDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    return factory;
}

TEST(ClassFactoryTest, CreatesTheDriverWithOrWithoutAnOuterObject)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    // The driver is made with no outer object and with the factory passed as the outer one. Either
    // way it must come back with only the caller's reference.
    for (IUnknown* outer : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(factory)}) {
        SCOPED_TRACE(outer == nullptr ? "no outer object" : "an outer object");
        IDriverEntry* driver = nullptr;
        ASSERT_EQ(factory->CreateInstance(outer, IID_IDriverEntry, reinterpret_cast<void**>(&driver)), S_OK);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(CountOf(driver), 1u);
        EXPECT_EQ(driver->Release(), 0u);

        // Asking the factory for an interface the driver lacks must fail without a pointer and
        // free the object it built.
        void* object = reinterpret_cast<void*>(0x1);
        const long before = liveBlocks.load();
        EXPECT_EQ(factory->CreateInstance(outer, IID_IClassFactory, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(liveBlocks.load(), before);
    }
    // The factory's count reaching 0 shows that neither CreateInstance call kept a reference to
    // the factory or to the outer object.
    EXPECT_EQ(factory->Release(), 0u);
}

TEST(ClassFactoryTest, LockServerCountsBothWaysAndAlwaysSucceeds)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    // serverLockCount is process-wide, so the test checks changes relative to its value at the
    // start, not absolute numbers.
    const LONG start = serverLockCount.load();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(serverLockCount.load(), start + 2);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(serverLockCount.load(), start);
    factory->Release();
}

// Each object answers its own ids (with the interface part and a new reference) and IUnknown,
// and nothing else.
template <typename Object>
void CheckInterfaces(Object* object, std::vector<std::pair<const IID*, void*>> answered)
{
    // Held for the whole check. Each successful query adds a reference, so the releases below
    // should return counts one above the caller's original reference.
    IUnknown* identity = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->Release(), 1u);
    for (auto [iid, expected] : answered) {
        void* part = nullptr;
        ASSERT_EQ(object->QueryInterface(*iid, &part), S_OK);
        // The pointer must be exactly the expected base-class pointer, not merely some pointer
        // into the object.
        EXPECT_EQ(part, expected);
        // The part leads to the same object: same identity, same count.
        IUnknown* again = nullptr;
        ASSERT_EQ(static_cast<IUnknown*>(part)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
        EXPECT_EQ(again, identity);
        // This returns 2 because `part` and the caller's original reference are still held.
        EXPECT_EQ(again->Release(), 2u);
        EXPECT_EQ(static_cast<IUnknown*>(part)->Release(), 1u);
    }
    // Every id the object does not list among its own must be refused with a null pointer.
    for (const IID* other : {&IID_Unanswered, &IID_IClassFactory, &IID_IDriverEntry, &IID_IObjectCleanup}) {
        bool own = false;
        for (auto [iid, expected] : answered)
            own = own || *iid == *other;
        if (own)
            continue;
        void* part = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(object->QueryInterface(*other, &part), E_NOINTERFACE);
        EXPECT_EQ(part, nullptr);
    }
    // A final count of 1 shows that no query, answered or refused, left a reference behind.
    EXPECT_EQ(CountOf(identity), 1u);
}

TEST(InterfaceRulesTest, FactoryDriverAndDeviceAnswerTheirOwnIdsAndTheBase)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    CheckInterfaces(static_cast<ClassFactory*>(factory), {{&IID_IClassFactory, factory}});
    factory->Release();

    // Made directly with new, so it starts with the one reference that the final Release removes.
    auto* driver = new SerialDriver();
    CheckInterfaces(driver, {{&IID_IDriverEntry, static_cast<IDriverEntry*>(driver)}});
    EXPECT_EQ(driver->Release(), 0u);

    auto* device = new SerialDevice();
    // The device derives from several interfaces. Each static_cast yields that interface's own
    // subobject address, and QueryInterface must return exactly those.
    CheckInterfaces(device, {{&IID_IObjectCleanup, static_cast<IObjectCleanup*>(device)},
                             {&IID_IFileCallbackCleanup, static_cast<IFileCallbackCleanup*>(device)},
                             {&IID_IFileCallbackClose, static_cast<IFileCallbackClose*>(device)}});
    EXPECT_EQ(device->Release(), 0u);
}

// The base's rules on an object whose destruction the test can see.
class Watched final : public RefCountedObject, public IUnknown {
public:
    explicit Watched(bool& destroyed) : destroyed(destroyed) {}
    ~Watched() override { destroyed = true; }
    KVT_REFCOUNTED_IUNKNOWN

protected:
    // The base answers IID_IUnknown with this pointer, which the test below compares against the
    // object's IUnknown subobject.
    IUnknown* UnknownPart() override { return this; }

private:
    // A reference to the caller's flag, so the flag must outlive the object. The test's local bool
    // does.
    bool& destroyed;
};

TEST(RefCountedObjectTest, CountsFromOneAndTheLastReleaseDestroys)
{
    bool destroyed = false;
    // New objects start at a count of 1. AddRef makes it 2, and the successful query makes it 3.
    // The two Releases then return 2 and 1.
    auto* object = new Watched(destroyed);
    EXPECT_EQ(object->AddRef(), 2u);
    IUnknown* same = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&same)), S_OK);
    EXPECT_EQ(same, static_cast<IUnknown*>(object));
    EXPECT_EQ(object->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_FALSE(destroyed);
    void* none = reinterpret_cast<void*>(0x1);
    // A refused query adds no reference, so the final Release still takes the count to 0 and runs
    // the destructor.
    EXPECT_EQ(object->QueryInterface(IID_Unanswered, &none), static_cast<HRESULT>(0x80004002));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(SerialDriverTest, InitialiseCreatesTheLogLockOnceAndDeinitialiseDeletesIt)
{
    // Removes any log lock an earlier test left, so the first initialise is the one that creates
    // it.
    DeleteLogLock();
    auto* driver = new SerialDriver();
    // Null is passed as the framework driver object, so these callbacks must succeed without one.
    EXPECT_EQ(driver->OnInitialize(nullptr), S_OK);
    EXPECT_TRUE(LogLockExists());
    // A second initialise keeps the lock; lines are still sent under it.
    EXPECT_EQ(driver->OnInitialize(nullptr), S_OK);
    EXPECT_TRUE(LogLockExists());
    SendDebugLine("under the log lock");
    driver->OnDeinitialize(nullptr);
    EXPECT_FALSE(LogLockExists());
    // A second deinitialise with no lock present must be harmless, and lines can still be sent
    // without the lock.
    driver->OnDeinitialize(nullptr);
    EXPECT_FALSE(LogLockExists());
    SendDebugLine("without the log lock");
    driver->Release();
}

// Per the cases, parsing starts at index 3 whatever the first three characters are. Leading
// whitespace and a sign are accepted, and parsing stops at the first non-digit. Results clamp to
// the int32_t range, and names with no digits there, or shorter than four characters, give 0.
TEST(PortNameTest, TheComNumberIsReadFromTheFourthCharacterOn)
{
    struct Case {
        const wchar_t* name;
        int32_t number;
    } cases[] = {
        {L"COM7", 7},      {L"COM12", 12},   {L"COM", 0},        {L"CO", 0},       {L"", 0},
        {L"COMX7", 0},     {L"COM 9", 9},    {L"COM\t+4", 4},    {L"COM-3", -3},   {L"COM7A", 7},
        {L"ABC255", 255},  {L"COM99999999999", INT32_MAX},       {L"COM-99999999999", INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortNumberFromName(c.name), c.number) << Narrow(c.name);
    EXPECT_EQ(PortNumberFromName(nullptr), 0);
}

}  // namespace
