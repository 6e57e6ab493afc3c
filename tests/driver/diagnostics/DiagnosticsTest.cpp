/*
 * Runs the debug-line and event-log paths end to end. Lines go out over UDP to UDP_PORT_DEBUG,
 * where the fixture's listener reads them back, and event-log writes go through SetEventLogWriter
 * into a captured list. The globals debugEnabled and debugPort decide whether lines are sent and
 * which COM label they carry, so SetUp and TearDown reset both. To prove that no line was sent, a
 * test sends a marker line and checks that nothing arrived ahead of it.
 */
#include "Diagnostics.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "UdpClient.h"
#include "Wait.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char MARKER[] = "marker";
// The marker as it arrives: debugPort -1 gives the "[COM--1] " label.
constexpr char MARKER_LINE[] = "[COM--1] marker";

struct Entry {
    std::wstring text;
    uint16_t type;
};
// CaptureEntry runs on whichever thread logs, so the shared list is guarded by this mutex.
std::mutex entriesLock;
std::vector<Entry> entries;

void CaptureEntry(const wchar_t* text, uint16_t type)
{
    std::lock_guard<std::mutex> lock(entriesLock);
    entries.push_back({text, type});
}

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The listener must own the debug port, or no line could be read back.
        ASSERT_TRUE(sink.Bound()) << "port 11178 is taken";
        debugEnabled = true;
        debugPort = -1;
        entries.clear();
        // Events are sent to CaptureEntry instead of the system log; passing nullptr in TearDown
        // goes back to the real writer, as the real event-log test relies on.
        SetEventLogWriter(CaptureEntry);
    }
    void TearDown() override
    {
        SetEventLogWriter(nullptr);
        debugEnabled = true;
        debugPort = -1;
    }

    // Every line the sink got before a marker line sent now (with the lines switched on): the
    // marker goes out behind whatever the test sent, so nothing still on its way is missed and no
    // quiet time is waited for.
    std::vector<std::string> LinesBeforeMarker()
    {
        debugEnabled = true;
        debugPort = -1;
        SendDebugLine(MARKER);
        std::vector<std::string> lines;
        // Lines are read until the marker arrives; if a read waits HANG_MS with nothing, the
        // marker is taken as lost and the test fails.
        for (std::optional<std::string> line = sink.Next(HANG_MS); line; line = sink.Next(HANG_MS)) {
            if (*line == MARKER_LINE)
                return lines;
            lines.push_back(*line);
        }
        ADD_FAILURE() << "the marker line never came";
        return lines;
    }

    WinsockScope winsock;
    UdpListener sink{UDP_PORT_DEBUG};
};

TEST_F(DiagnosticsTest, LinesCarryTheLabelAndAreCutAt1399Bytes)
{
    SendDebugLine("before any open");
    EXPECT_EQ(sink.Next(HANG_MS).value_or(""), "[COM--1] before any open");

    debugPort = 7;
    std::string longText(2000, 'z');
    SendDebugLine(longText.c_str());
    auto line = sink.Next(HANG_MS);
    ASSERT_TRUE(line);
    // The 8-character label "[COM-7] " plus 2000 characters is cut to 1399.
    EXPECT_EQ(line->size(), 1399u);
    EXPECT_EQ(*line, ("[COM-7] " + longText).substr(0, 1399));
}

TEST_F(DiagnosticsTest, EmptyTextAndOversizePrintfSendNothing)
{
    SendDebugLine("");
    DebugPrintf("%s", "");
    // An empty line and a printf that expands to 2048 characters send nothing; the next case shows
    // that 2047 characters is still sent and then cut to 1399.
    DebugPrintf("%s", std::string(2048, 'a').c_str());
    EXPECT_EQ(LinesBeforeMarker(), std::vector<std::string>{});

    DebugPrintf("%s", std::string(2047, 'b').c_str());
    auto line = sink.Next(HANG_MS);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), 1399u);
    DebugPrintf("value %d of %s", 42, "x");
    EXPECT_EQ(sink.Next(HANG_MS).value_or(""), "[COM--1] value 42 of x");
}

TEST_F(DiagnosticsTest, HexDumpAndWaitMaskLines)
{
    const uint8_t bytes[] = {0x00, 0x41, 0x0D};
    DebugHexDump("TO GATEWAY", bytes, 3);
    DebugHexDump("TO GATEWAY", bytes, 0);
    DebugWaitMask("completeWaitOnMask", 0);
    DebugWaitMask("DEFAULT set_wait_mask: ", 0x5);
    DebugWaitMask("wait", 0x2000);
    // 1000 bytes make a dump too long for one line, so the sixth line is cut to 1399 characters
    // with its start intact.
    std::vector<uint8_t> big(1000, 0xAB);
    DebugHexDump("FROM GATEWAY", big.data(), big.size());

    auto lines = LinesBeforeMarker();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[COM--1] TO GATEWAY 00 41 0D [3]");
    EXPECT_EQ(lines[1], "[COM--1] TO GATEWAY [0]");
    EXPECT_EQ(lines[2], "[COM--1] completeWaitOnMask<none>");
    EXPECT_EQ(lines[3], "[COM--1] DEFAULT set_wait_mask: : RXCHAR TXEMPTY ");
    EXPECT_EQ(lines[4], "[COM--1] wait: ");
    EXPECT_EQ(lines[5].size(), 1399u);
    EXPECT_EQ(lines[5].rfind("[COM--1] FROM GATEWAY AB AB ", 0), 0u);
}

TEST_F(DiagnosticsTest, LastErrorLineCarriesTheSystemText)
{
    char* message = nullptr;
    // The expected wording is fetched from the system for the same error code, so the check holds
    // whatever language or wording the system uses.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, 13, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&message), 0,
                   nullptr);
    ASSERT_NE(message, nullptr);
    std::string systemText(message);
    LocalFree(message);
    ASSERT_FALSE(systemText.empty());

    DebugLastError(13, "%s", "GetInputMemory");
    EXPECT_EQ(sink.Next(HANG_MS).value_or(""), "[COM--1] GetInputMemory failed with error 13: " + systemText);
}

TEST_F(DiagnosticsTest, SwitchOffSilencesLinesButNotTheEventLog)
{
    // With lines switched off, LogEvent still reaches its writer, but its mirrored line is
    // suppressed along with the others.
    debugEnabled = false;
    const uint8_t byte = 1;
    SendDebugLine("line");
    DebugPrintf("printf");
    DebugHexDump("dump", &byte, 1);
    DebugWaitMask("mask", 1);
    DebugLastError(13, "op");
    LogEvent(L"SerialQueue OnCreateFile OK", EVENT_TYPE_INFORMATION);
    EXPECT_EQ(LinesBeforeMarker(), std::vector<std::string>{});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, L"SerialQueue OnCreateFile OK");
    EXPECT_EQ(entries[0].type, EVENT_TYPE_INFORMATION);
}

TEST_F(DiagnosticsTest, EventTextIsMirroredAsDataNeverAsAFormat)
{
    // The text contains printf directives; the mirrored line must match it character for
    // character.
    LogEvent(L"bad %s %n %d text", EVENT_TYPE_ERROR);
    EXPECT_EQ(sink.Next(HANG_MS).value_or(""), "[COM--1] bad %s %n %d text");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, EVENT_TYPE_ERROR);
}

TEST_F(DiagnosticsTest, RealEventLogCallsDoNotFail)
{
    SetEventLogWriter(nullptr);
    LogEvent(L"SerialDevice Initialize OK", EVENT_TYPE_INFORMATION);
    EXPECT_EQ(sink.Next(HANG_MS).value_or(""), "[COM--1] SerialDevice Initialize OK");
}

TEST_F(DiagnosticsTest, ConcurrentLinesUnderTheLockArriveWhole)
{
    CreateLogLock();
    CreateLogLock(); // a second creation changes nothing
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                DebugPrintf("thread %d line %d %s", t, i, std::string(100 + t, 'a' + t).c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Deleting the lock twice must be as harmless as creating it twice.
    DeleteLogLock();
    DeleteLogLock();

    // Lines from different threads can arrive in any order, so they are compared as sets; a line
    // mixed with another thread's output would match no expected entry.
    std::set<std::string> expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            expected.insert("[COM--1] thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(100 + t, 'a' + t));
    auto lines = LinesBeforeMarker();
    std::set<std::string> got(lines.begin(), lines.end());
    EXPECT_EQ(got, expected);
}

// Put in place of gethostbyname through udpSocketApi so that the gateway's host name resolves to
// nothing.
hostent* WSAAPI NoAddress(const char*) { return nullptr; }

TEST_F(DiagnosticsTest, GatewayAddressFallsBackToLoopbackWithALine)
{
    RequireHostNameIsLoopback();
    // A resolvable host name gives a loopback address and sends no line.
    EXPECT_EQ(GatewayAddress().rfind("127.", 0), 0u);
    EXPECT_EQ(LinesBeforeMarker(), std::vector<std::string>{}) << "a resolvable name needs no line";

    UdpSocketApi api = realUdpSocketApi;
    api.gethostbyname = NoAddress;
    // The failing table is restored right after the call, before any check could return early and
    // leave it in place.
    udpSocketApi = &api;
    std::string address = GatewayAddress();
    udpSocketApi = &realUdpSocketApi;
    EXPECT_EQ(address, "127.0.0.1");
    auto line = sink.Next(HANG_MS);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("127.0.0.1"), std::string::npos) << *line;
}

} // namespace
