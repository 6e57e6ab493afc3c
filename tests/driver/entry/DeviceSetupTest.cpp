// The driver linked into the test and started by the driver host: a device's set-up (port name,
// COM-port interface, link, SERIALCOMM entry, queue), its failures, and its clean-up callbacks.
#include <gtest/gtest.h>

#include <algorithm>

#include "Diagnostics.h"
#include "DriverHost.h"
#include "DriverIds.h"
#include "EntryTestSupport.h"
#include "NetTestSupport.h"
#include "PortFixture.h"
#include "SerialDevice.h"
#include "SetupApiCalls.h"

// The driver's class-object entry point, linked into the test binary; the host calls it to create
// the driver.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** object);

namespace {

using umdfhost::DeviceSetup;
using umdfhost::DriverHost;
using umdfhost::HostOp;
using umdfhost::PortNameForm;

// The device-object name the fake SetupAPI reports; the SERIALCOMM value is keyed by it, so SetUp
// and TearDown delete it to start clean.
constexpr const wchar_t* PDO_NAME = L"\\Device\\KvtEntryTest0";
// A failure status that FailAt injects and that Add is expected to return unchanged.
constexpr HRESULT FRAMEWORK_FAILURE = static_cast<HRESULT>(0x8007001F);

// ---- a SetupAPI that knows the device's physical-device-object name ----

enum class PdoAnswer { Name, NoSuchProperty, SecondCallDenied, SizeQueryDenied, SizeQueryWithoutError };
// Chooses how FakeProperty answers in the current case; SetUp resets it to Name.
PdoAnswer pdoAnswer = PdoAnswer::Name;
// Counts FakeProperty calls, so a case can show whether the set-up went on to the second read.
int propertyCalls = 0;
// The handle FakeCreateList hands out; FakeOpen and FakeDestroy accept only this value.
const HDEVINFO FAKE_LIST = reinterpret_cast<HDEVINFO>(0x5EED);
// Lists created minus lists destroyed; TearDown expects zero, which catches a list left open on
// any path.
int listsOpen = 0;

HDEVINFO WINAPI FakeCreateList(const GUID*, HWND)
{
    ++listsOpen;
    return FAKE_LIST;
}

// Succeeds only for the fake list, a non-null id and a record whose cbSize is 32.
BOOL WINAPI FakeOpen(HDEVINFO list, PCWSTR id, HWND, DWORD, SP_DEVINFO_DATA* data)
{
    return list == FAKE_LIST && id != nullptr && data->cbSize == 32;
}

// Follows the two-call pattern: a size query with no buffer sets required and fails with
// ERROR_INSUFFICIENT_BUFFER, then a call with enough room copies the name. Each PdoAnswer breaks
// one step: NoSuchProperty fails at once, the two size-query answers fail the first call with or
// without an error code, and SecondCallDenied fails only the read.
BOOL WINAPI FakeProperty(HDEVINFO, SP_DEVINFO_DATA*, DWORD property, DWORD*, BYTE* buffer, DWORD size, DWORD* required)
{
    // The name's length in bytes, terminator included.
    const DWORD bytes = static_cast<DWORD>((wcslen(PDO_NAME) + 1) * sizeof(wchar_t));
    ++propertyCalls;
    if (property != SPDRP_PHYSICAL_DEVICE_OBJECT_NAME || pdoAnswer == PdoAnswer::NoSuchProperty) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (buffer == nullptr && pdoAnswer == PdoAnswer::SizeQueryDenied) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (buffer == nullptr && pdoAnswer == PdoAnswer::SizeQueryWithoutError)
        return FALSE;   // as Wine does: no error code set
    *required = bytes;
    if (buffer == nullptr || size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (pdoAnswer == PdoAnswer::SecondCallDenied) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    memcpy(buffer, PDO_NAME, bytes);
    return TRUE;
}

BOOL WINAPI FakeDestroy(HDEVINFO list)
{
    // The comparison counts as 1 only for the fake list, so other handles leave the count alone.
    listsOpen -= list == FAKE_LIST;
    return TRUE;
}

const SetupApiCalls fakeSetupApi = {FakeCreateList, FakeOpen, FakeProperty, FakeDestroy};

// The symbolic-link path expected for a port name; COM7 gives \DosDevices\Global\COM7.
std::wstring Link(const std::wstring& portName)
{
    return L"\\DosDevices\\Global\\" + portName;
}

class DeviceSetupTest : public testing::Test {
protected:
    void SetUp() override
    {
        RequireHostNameIsLoopback();
        ASSERT_TRUE(debugLines.Bound()) << "port 11178 is taken";
        debugEnabled = true;
        debugPort = -1;
        pdoAnswer = PdoAnswer::Name;
        setupApi = &fakeSetupApi;
        // A value left from an earlier run would make the checks for an absent value fail.
        DeleteSerialCommValue(PDO_NAME);
        RestartHost();
    }

    // A started host of its own (for each row of a table), with the events from here on captured.
    void RestartHost()
    {
        // Any previous host is destroyed when the new one replaces it, before Start is called.
        host.reset(new DriverHost());
        ASSERT_EQ(host->Start(DllGetClassObject, CLSID_KVTPortDriver), S_OK);
        CaptureEvents();
    }

    // The end of a row: the device removed, and the host's findings checked now.
    void EndRow()
    {
        RemoveDevice();
        // Checks this row's findings, then clears them so that TearDown does not check the same
        // list again.
        EXPECT_TRUE(porttest::ContractHeld(breaches));
        breaches.clear();
    }

    void TearDown() override
    {
        host.reset();
        StopCapturingEvents();
        setupApi = &realSetupApi;
        DeleteSerialCommValue(PDO_NAME);
        // Every list the fake created must have been destroyed; the count is reset so one leak
        // does not fail later tests.
        EXPECT_EQ(listsOpen, 0) << "a device-information list was not destroyed";
        listsOpen = 0;
        // Checks the findings RemoveDevice kept, which are empty when EndRow has already checked
        // them.
        EXPECT_TRUE(porttest::ContractHeld(breaches));
    }

    // Removes the device and keeps the host's findings for TearDown.
    void RemoveDevice()
    {
        host->RemoveDevice();
        breaches = host->Breaches();
    }

    SerialDevice* Device()
    {
        // The host returns the device callbacks as a PortDevice; they are cast down to
        // SerialDevice to reach portNumber, queue and the SERIALCOMM state.
        return static_cast<SerialDevice*>(static_cast<PortDevice*>(host->DeviceCallbacks()));
    }

    // The form decides how PortName is stored; only String is read successfully, and the other
    // forms make the read fail.
    HRESULT Add(const std::wstring& portName, PortNameForm form = PortNameForm::String)
    {
        DeviceSetup setup;
        setup.portName = portName;
        setup.portNameForm = form;
        return host->AddDevice(setup);
    }

    // The entries from the first one with the text on.
    std::vector<EventEntry> EventsFrom(const std::string& first)
    {
        // If no entry matches, find_if gives end() and the result is empty.
        std::vector<EventEntry> all = CapturedEvents();
        auto start = std::find_if(all.begin(), all.end(), [&](const EventEntry& e) { return e.first == first; });
        return std::vector<EventEntry>(start, all.end());
    }

    WinsockScope winsock;
    porttest::Collector debugLines{UDP_PORT_DEBUG};
    std::unique_ptr<DriverHost> host;
    std::vector<std::string> breaches;
};

TEST_F(DeviceSetupTest, TheComPortAppearsAndItsSerialCommEntryGoesAtCleanup)
{
    ASSERT_EQ(Add(L"COM7"), S_OK);

    EXPECT_EQ(host->PowerPolicyOwnership(), 1);
    const auto interfaces = host->DeviceInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].first, COMPORT_INTERFACE_CLASS);
    EXPECT_TRUE(host->DeviceInterfaceWithoutReference());
    EXPECT_EQ(host->SymbolicLinks(), std::vector<std::wstring>{Link(L"COM7")});
    EXPECT_EQ(Device()->portNumber, 7);
    EXPECT_EQ(Device()->FrameworkDevice(), host->Device());
    ASSERT_NE(Device()->queue, nullptr);
    EXPECT_EQ(SerialCommValue(PDO_NAME), std::optional<std::wstring>(L"COM7"));

    // The set-up opens two stores in order: the hardware key with normal flags, then the legacy
    // SERIALCOMM key, created volatile so it does not persist past a restart.
    const auto stores = host->StoreRequests();
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0].lengthCB, 24u);
    EXPECT_EQ(stores[0].rootClass, WdfPropertyStoreRootClassHardwareKey);
    EXPECT_EQ(stores[0].qualifier, L"\\");
    EXPECT_EQ(stores[0].flags, WdfPropertyStoreNormal);
    EXPECT_EQ(stores[0].access, 1u);
    EXPECT_EQ(stores[1].lengthCB, 24u);
    EXPECT_EQ(stores[1].rootClass, WdfPropertyStoreRootClassLegacyHardwareKey);
    EXPECT_EQ(stores[1].qualifier, L"SERIALCOMM");
    EXPECT_EQ(stores[1].flags, WdfPropertyStoreCreateVolatile);
    EXPECT_EQ(stores[1].access, 2u);
    EXPECT_FALSE(stores[0].subkeyGiven || stores[1].subkeyGiven);

    const std::vector<EventEntry> expected = {
        {"SerialDevice Initialize OK", EVENT_TYPE_INFORMATION},
        {"SerialDriver CreateInstance OK", EVENT_TYPE_INFORMATION},
        {"SerialQueue CreateInstance", EVENT_TYPE_INFORMATION},
    };
    // Only the first three events and the last are fixed; whatever falls between them is left
    // free.
    const auto events = CapturedEvents();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<EventEntry>(events.begin(), events.begin() + 3), expected);
    EXPECT_EQ(events.back(), EventEntry("SerialDevice Configure OK", EVENT_TYPE_INFORMATION));
    // Before any open the mirror lines carry the label -1.
    EXPECT_TRUE(debugLines.WaitFor({"[COM--1] SerialDevice Initialize OK"}));
    EXPECT_TRUE(debugLines.WaitFor({"[COM--1] SerialDevice Configure OK"}));

    RemoveDevice();
    // Removing the device runs its clean-up, which deletes the SERIALCOMM value the device wrote.
    EXPECT_EQ(SerialCommValue(PDO_NAME), std::nullopt);
}

TEST_F(DeviceSetupTest, ADeviceThatCannotBeCreatedIsGivenUp)
{
    // The failure comes at device creation, so neither Configure nor the queue is reached and the
    // host ends up with no device.
    host->FailAt(HostOp::CreateDevice, FRAMEWORK_FAILURE);
    EXPECT_EQ(Add(L"COM7"), FRAMEWORK_FAILURE);
    EXPECT_EQ(host->Device(), nullptr);
    const std::vector<EventEntry> expected = {
        {"SerialDevice Initialize FAILED!", EVENT_TYPE_ERROR},
        {"SerialDriver CreateInstance FAILED!", EVENT_TYPE_ERROR},
    };
    EXPECT_EQ(CapturedEvents(), expected);
}

// A failing step ends the set-up with its status; what came before it stays, nothing it opened
// is left referenced (the host reports leaks at removal).
TEST_F(DeviceSetupTest, EachFailingStepEndsTheSetUpWithItsStatus)
{
    struct Case {
        const char* name;
        HostOp op;
        PortNameForm form;
        HRESULT status;
        bool numbered;   // the COM number is taken before the link is made
        // True when the symbolic link already exists by the time the step fails.
        bool linked;
    } cases[] = {
        {"device interface", HostOp::CreateDeviceInterface, PortNameForm::String, FRAMEWORK_FAILURE, false, false},
        {"property-store factory", HostOp::QueryPropertyStoreFactory, PortNameForm::String, FRAMEWORK_FAILURE, false,
         false},
        {"hardware key", HostOp::RetrieveHardwareStore, PortNameForm::String, FRAMEWORK_FAILURE, false, false},
        {"PortName read", HostOp::GetNamedValue, PortNameForm::String, FRAMEWORK_FAILURE, false, false},
        {"PortName missing", HostOp::GetNamedValue, PortNameForm::Missing, static_cast<HRESULT>(0x80070002), false,
         false},
        {"PortName null", HostOp::GetNamedValue, PortNameForm::NullString, static_cast<HRESULT>(0x80070057), false,
         false},
        {"PortName a number", HostOp::GetNamedValue, PortNameForm::Number, static_cast<HRESULT>(0x80070057), false,
         false},
        {"symbolic link", HostOp::CreateSymbolicLink, PortNameForm::String, FRAMEWORK_FAILURE, true, false},
        {"instance id", HostOp::RetrieveDeviceInstanceId, PortNameForm::String, FRAMEWORK_FAILURE, true, true},
        {"SERIALCOMM map", HostOp::RetrieveLegacyStore, PortNameForm::String, FRAMEWORK_FAILURE, true, true},
        {"SERIALCOMM value", HostOp::SetNamedValue, PortNameForm::String, FRAMEWORK_FAILURE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartHost();
        // The "PortName" forms fail on their own.
        if (c.form == PortNameForm::String)
            host->FailAt(c.op, c.status);
        EXPECT_EQ(Add(L"COM12", c.form), c.status);

        const std::vector<EventEntry> expected = {
            {"SerialDevice Initialize OK", EVENT_TYPE_INFORMATION},
            {"SerialDriver CreateInstance OK", EVENT_TYPE_INFORMATION},
            {"SerialDevice Configure FAILED!", EVENT_TYPE_ERROR},
            {"SerialDriver CreateInstance FAILED!", EVENT_TYPE_ERROR},
        };
        EXPECT_EQ(CapturedEvents(), expected);
        EXPECT_EQ(host->SymbolicLinks().size(), c.linked ? 1u : 0u);
        // portNumber is 12 (from COM12) only in rows that fail after the name has been read and
        // the number taken; in the others it stays 0.
        EXPECT_EQ(Device()->portNumber, c.numbered ? 12 : 0);
        EXPECT_EQ(Device()->queue, nullptr);
        EXPECT_FALSE(Device()->SerialCommCreated());
        EXPECT_EQ(SerialCommValue(PDO_NAME), std::nullopt);

        // The framework gives the device up; its clean-up finds nothing to remove.
        SetSerialCommValue(PDO_NAME, L"COM99");
        EndRow();
        // COM99 surviving shows that the clean-up deletes only a value the device itself created.
        EXPECT_EQ(SerialCommValue(PDO_NAME), std::optional<std::wstring>(L"COM99"));
        DeleteSerialCommValue(PDO_NAME);
    }
}

TEST_F(DeviceSetupTest, AFailedQueueLeavesTheSerialCommEntryForTheCleanup)
{
    host->FailAt(HostOp::CreateManualQueue, FRAMEWORK_FAILURE);
    EXPECT_EQ(Add(L"COM7"), FRAMEWORK_FAILURE);
    const std::vector<EventEntry> tail = {
        {"SerialQueue CreateInstance FAILED!", EVENT_TYPE_ERROR},
        {"SerialDevice Configure FAILED!", EVENT_TYPE_ERROR},
        {"SerialDriver CreateInstance FAILED!", EVENT_TYPE_ERROR},
    };
    EXPECT_EQ(EventsFrom("SerialQueue CreateInstance FAILED!"), tail);
    EXPECT_EQ(Device()->queue, nullptr);
    // The SERIALCOMM value is written before the queue is made, so a queue failure leaves it in
    // place, marked as created, for removal to delete.
    EXPECT_TRUE(Device()->SerialCommCreated());
    EXPECT_EQ(SerialCommValue(PDO_NAME), std::optional<std::wstring>(L"COM7"));

    RemoveDevice();
    EXPECT_EQ(SerialCommValue(PDO_NAME), std::nullopt);
}

TEST_F(DeviceSetupTest, ASecondObjectCleanupDeletesNothing)
{
    ASSERT_EQ(Add(L"COM7"), S_OK);
    SerialDevice* device = Device();
    // A direct clean-up call deletes the SERIALCOMM value the device made.
    device->OnCleanup(nullptr);
    EXPECT_EQ(SerialCommValue(PDO_NAME), std::nullopt);
    // A value of the same name made since then is not the device's to delete.
    SetSerialCommValue(PDO_NAME, L"COM7");
    device->OnCleanup(nullptr);
    EXPECT_EQ(SerialCommValue(PDO_NAME), std::optional<std::wstring>(L"COM7"));
    // Removal runs the clean-up once more and still leaves the recreated value alone.
    RemoveDevice();
    EXPECT_EQ(SerialCommValue(PDO_NAME), std::optional<std::wstring>(L"COM7"));
}

TEST_F(DeviceSetupTest, SetupApiFailuresGiveTheirErrors)
{
    // The name is read only after the size query failed for want of room.
    struct Case {
        const char* name;
        PdoAnswer answer;
        HRESULT status;
        // How many times FakeProperty is called: two only when the size query failed for want of
        // room and the read was then tried.
        int calls;
    } cases[] = {
        {"no such property", PdoAnswer::NoSuchProperty, static_cast<HRESULT>(0x8007000D), 1},
        {"size query refused", PdoAnswer::SizeQueryDenied, static_cast<HRESULT>(0x80070005), 1},
        {"size query failed without an error", PdoAnswer::SizeQueryWithoutError, E_FAIL, 1},
        {"name read refused", PdoAnswer::SecondCallDenied, static_cast<HRESULT>(0x80070005), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartHost();
        pdoAnswer = c.answer;
        propertyCalls = 0;
        // A failure that set an error code gives its matching status from the table; one that set
        // no code gives E_FAIL, and no SERIALCOMM value is written in any case.
        EXPECT_EQ(Add(L"COM7"), c.status);
        EXPECT_EQ(propertyCalls, c.calls);
        EXPECT_EQ(SerialCommValue(PDO_NAME), std::nullopt);
        EndRow();
    }
}

// Wine's own SetupAPI: it has no physical-device-object name for any device and fails that call
// without an error code, and it knows no device that is not there.
TEST_F(DeviceSetupTest, WinesSetupApiGivesNoNameAndTheSetUpFails)
{
    // Uses the real SetupAPI. The first present device's instance id gives one row a device that
    // exists, while the other row names one that does not.
    setupApi = &realSetupApi;
    HDEVINFO present = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(present, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    wchar_t id[512] = {};
    const bool found = SetupDiEnumDeviceInfo(present, 0, &data) &&
                       SetupDiGetDeviceInstanceIdW(present, &data, id, 512, nullptr);
    SetupDiDestroyDeviceInfoList(present);
    ASSERT_TRUE(found) << "Wine shows no device at all";

    struct Case {
        std::wstring instanceId;
        HRESULT status;
    } cases[] = {
        {id, E_FAIL},
        {L"ROOT\\KVT_NO_SUCH_DEVICE\\0000", static_cast<HRESULT>(0xE000020B)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.instanceId));
        RestartHost();
        DeviceSetup setup;
        setup.portName = L"COM7";
        setup.instanceId = c.instanceId;
        EXPECT_EQ(host->AddDevice(setup), c.status);
        // The link is already made when the name lookup fails, so it is present in both rows while
        // no SERIALCOMM value is created.
        EXPECT_EQ(host->SymbolicLinks(), std::vector<std::wstring>{Link(L"COM7")});
        EXPECT_EQ(CapturedEvents().back(), EventEntry("SerialDriver CreateInstance FAILED!", EVENT_TYPE_ERROR));
        EXPECT_FALSE(Device()->SerialCommCreated());
        EndRow();
    }
}

TEST_F(DeviceSetupTest, FileCleanupBeforeTheQueueExistsDoesNothing)
{
    host->FailAt(HostOp::CreateSymbolicLink, FRAMEWORK_FAILURE);
    // Failing at the link leaves no queue, so the file clean-up that follows must cope with a null
    // queue.
    ASSERT_EQ(Add(L"COM7"), FRAMEWORK_FAILURE);
    ASSERT_EQ(Device()->queue, nullptr);
    host->CloseFile();
    RemoveDevice();
}

TEST_F(DeviceSetupTest, FileCleanupClosesThePortSoItOpensAgain)
{
    // The open needs the settings gateway to answer on its port and a listener bound to COM7's
    // data port.
    porttest::SettingsGateway gateway;
    ASSERT_TRUE(gateway.Bound()) << "port 11181 is taken:\n" << UdpPortHolders(UDP_PORT_SETTINGS);
    UdpListener data(ComDataPort(7));
    ASSERT_TRUE(data.Bound());
    gateway.AnswerWith(porttest::Settings(3, 4, 1, 7));
    ASSERT_EQ(Add(L"COM7"), S_OK);

    umdfhost::Host& requests = host->Requests();
    umdfhost::HostRequest* open = requests.Create();
    ASSERT_TRUE(open->WaitCompleted(HANG_MS));
    EXPECT_EQ(open->Status(), S_OK);
    umdfhost::HostRequest* second = requests.Create();
    ASSERT_TRUE(second->WaitCompleted(HANG_MS));
    // A second open while the first is still open is refused with this status.
    EXPECT_EQ(second->Status(), static_cast<HRESULT>(0x800703E3));

    // Closing the file runs its clean-up, which marks the port closed, so the next open succeeds.
    host->CloseFile();
    EXPECT_TRUE(Device()->queue->IsPortClosed());
    umdfhost::HostRequest* again = requests.Create();
    ASSERT_TRUE(again->WaitCompleted(HANG_MS));
    EXPECT_EQ(again->Status(), S_OK);
    // The reopened file is closed before the device is removed.
    host->CloseFile();
    RemoveDevice();
}

}  // namespace
