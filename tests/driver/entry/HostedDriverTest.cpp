// The shipped KVTPort.dll under the driver host: its version resource, and a port that a serial
// program opens against a simulated gateway. Wine's SetupAPI knows no physical-device-object
// name, so this program loads a SetupAPI stand-in first (Wine takes it through this program's
// DLL override, which the test set-up writes).
#include <gtest/gtest.h>

#include "DriverHost.h"
#include "DriverIds.h"
#include "EntryTestSupport.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "PortFixture.h"
#include "HandlerSlots.h"
#include "SerialDefs.h"

using namespace serial;

namespace {

// The same name the SetupAPI replacement reports for every device. The driver's SERIALCOMM value
// is stored under it.
constexpr const wchar_t* HOSTED_PDO_NAME = L"\\Device\\KvtHostedPort0";
// The port number shared by the gateway's settings and the data-link UDP port.
constexpr uint32_t COM = 5;

// Looks up a version string in the block whose key matches the translation checked below. It
// returns "(none)" when the string is absent, so a mismatch reads plainly in the failure.
std::wstring VersionString(const std::vector<BYTE>& info, const wchar_t* name)
{
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || value == nullptr)
        return L"(none)";
    // The pointer refers into `info`, so the text is copied into the returned string while the
    // buffer is still alive.
    return static_cast<const wchar_t*>(value);
}

TEST(HostedDriverTest, TheLibraryCarriesItsVersionResource)
{
    // A size of 0 means the file could not be read or carries no version resource.
    const DWORD size = GetFileVersionInfoSizeW(KVT_DRIVER_DLL_PATH, nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(KVT_DRIVER_DLL_PATH, 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010003u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00020000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010003u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00020000u);
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0x8u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, 2u);
    EXPECT_EQ(VersionString(info, L"FileDescription"), L"UDMF KVTPort Driver");
    EXPECT_EQ(VersionString(info, L"InternalName"), L"KVTPort");
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"KVTPort.dll");
    EXPECT_EQ(VersionString(info, L"ProductName"), L"KVTPort driver");
    DWORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    EXPECT_EQ(*translation, 0x04B00409u);   // language 0x0409, code page 1200
}

TEST(HostedDriverTest, ASerialProgramOpensSetsUpAndWritesToThePort)
{
    RequireHostNameIsLoopback();
    // The replacement must already be loaded before the driver is, so the driver's SetupAPI calls
    // bind to it. The handle check proves the process's setupapi.dll is this module.
    HMODULE fakeSetupApi = LoadLibraryW(KVT_FAKE_SETUPAPI_PATH);
    ASSERT_NE(fakeSetupApi, nullptr);
    ASSERT_EQ(GetModuleHandleW(L"setupapi.dll"), fakeSetupApi)
        << "Wine loaded its own SetupAPI: the DLL override of this program is missing";

    WinsockScope winsock;
    porttest::Collector debugLines(UDP_PORT_DEBUG);
    porttest::SettingsGateway gateway;
    UdpListener data(ComDataPort(COM));
    // These UDP ports are fixed, so another process holding one stops the test here instead of
    // giving misleading results.
    ASSERT_TRUE(debugLines.Bound() && gateway.Bound() && data.Bound()) << "a fixed port is taken";
    gateway.AnswerWith(porttest::Settings(FAMILY_DEFAULT, 4, 1, COM));
    // Clears any value a previous run left, so the checks after AddDevice and RemoveDevice see
    // only what this run did.
    DeleteSerialCommValue(HOSTED_PDO_NAME);

    // Filled inside the scope but checked after it, so the check runs only once the host has been
    // torn down.
    std::vector<std::string> breaches;
    {
        umdfhost::DriverHost host;
        ASSERT_EQ(host.Load(KVT_DRIVER_DLL_PATH, CLSID_KVTPortDriver), S_OK);
        ASSERT_NE(host.Version(), nullptr);
        EXPECT_EQ(host.Version()->Major, 1u);
        EXPECT_EQ(host.Version()->Minor, 9u);

        umdfhost::DeviceSetup setup;
        setup.portName = L"COM5";
        ASSERT_EQ(host.AddDevice(setup), S_OK);
        // Before the open has fetched settings, the line carries -1 as its port number.
        EXPECT_TRUE(debugLines.WaitFor({"[COM--1] SerialDevice Initialize OK"}));
        EXPECT_EQ(host.SymbolicLinks(), std::vector<std::wstring>{L"\\DosDevices\\Global\\COM5"});
        // Adding the device publishes the port twice: a global DOS link and a SERIALCOMM value
        // keyed by the device object's name.
        EXPECT_EQ(SerialCommValue(HOSTED_PDO_NAME), std::optional<std::wstring>(L"COM5"));

        umdfhost::Host& requests = host.Requests();
        umdfhost::HostRequest* open = requests.Create();
        ASSERT_TRUE(open->WaitCompleted(HANG_MS));
        EXPECT_EQ(open->Status(), S_OK);
        EXPECT_GE(gateway.Requests(), 1);
        EXPECT_EQ(data.Next(0), std::string()) << "the open announces its data link";

        umdfhost::HostRequest* set = requests.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, porttest::U32(SERIAL_EV_RXCHAR), 0);
        ASSERT_TRUE(set->WaitCompleted(HANG_MS));
        EXPECT_EQ(set->Status(), S_OK);
        // The setter completes its request before it stores the mask.
        ASSERT_TRUE(requests.WaitCallbacksReturned(HANG_MS));
        umdfhost::HostRequest* get = requests.Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4);
        ASSERT_TRUE(get->WaitCompleted(HANG_MS));
        EXPECT_EQ(get->Status(), S_OK);
        EXPECT_EQ(get->Information(), 4u);
        EXPECT_EQ(get->OutputU32(), SERIAL_EV_RXCHAR);
        // The first baud-rate setting also starts the port's receive thread, which the close stops.
        umdfhost::HostRequest* baud = requests.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, porttest::U32(19200), 0);
        ASSERT_TRUE(baud->WaitCompleted(HANG_MS));
        EXPECT_EQ(baud->Status(), S_OK);
        // As with the wait mask, the get must not run until the setter's callback has stored the
        // rate.
        ASSERT_TRUE(requests.WaitCallbacksReturned(HANG_MS));
        umdfhost::HostRequest* rate = requests.Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
        ASSERT_TRUE(rate->WaitCompleted(HANG_MS));
        EXPECT_EQ(rate->Status(), S_OK);
        EXPECT_EQ(rate->OutputU32(), 19200u);

        umdfhost::HostRequest* write = requests.Write({'A', 'B', '\r'});
        ASSERT_TRUE(write->WaitCompleted(HANG_MS));
        EXPECT_EQ(write->Status(), S_OK);
        // The datagram carries a leading zero byte before the written bytes, and the carriage
        // return is kept.
        EXPECT_EQ(data.Next(HANG_MS), std::optional<std::string>(std::string("\0AB\r", 4)));

        // After the open the lines carry the port of the gateway's settings.
        EXPECT_TRUE(debugLines.WaitFor({"[COM-5] "}));

        // The file is closed before the device is removed. Removing the device must also delete
        // the SERIALCOMM value, which is checked before the host stops.
        host.CloseFile();
        host.RemoveDevice();
        EXPECT_EQ(SerialCommValue(HOSTED_PDO_NAME), std::nullopt);
        host.Stop();
        // Copied out while the host is still alive, since the host is destroyed at the end of this
        // scope.
        breaches = host.Breaches();
    }
    EXPECT_TRUE(porttest::ContractHeld(breaches));
}

}  // namespace
