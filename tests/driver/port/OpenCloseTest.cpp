// The open with its settings exchange, one open at a time, the close, and reopening.
#include "PortFixture.h"


namespace porttest {
namespace {

using namespace serial;

TEST_F(PortTest, ReplyIsAppliedFieldByFieldWithTheDebugSwitchAndLabel)
{
    GatewaySettings reply = Settings(3, 2, 1, 9);
    reply.Timeout = 55;
    reply.Term[0] = 0xAB;
    reply.Term[1] = 0xCD;
    reply.Term[11] = 0x7F;
    gateway.AnswerWith(reply);
    ASSERT_EQ(Open(), S_OK);

    const GatewaySettings applied = queue->Settings();
    EXPECT_EQ(applied.Debug, 1);
    EXPECT_EQ(applied.Port, 9);
    EXPECT_EQ(applied.Mode, 2);
    EXPECT_EQ(applied.Timeout, 55);
    EXPECT_EQ(0, memcmp(applied.Term, reply.Term, sizeof reply.Term));
    EXPECT_EQ(applied.ControlID, 3);
    EXPECT_FALSE(queue->SettingsNeeded());
    EXPECT_TRUE(debugEnabled.load());
    EXPECT_EQ(debugPort.load(), 9);
    EXPECT_EQ(EventCount("Port=9, Mode=2, Timeout=55, Term=ab.cd, Debug=1, ControlID=3"), 1);
    EXPECT_EQ(EventCount("COM port opened, driver version: 1.4.0.0\n"), 1);
    EXPECT_TRUE(debugLines.WaitFor({"[COM--1] Driver version 1.4.0.0"}));
    EXPECT_TRUE(debugLines.WaitFor({"[COM--1] Requesting settings from Gateway 1"}));
    EXPECT_EQ(gateway.Requests(), 1);

    // From here on the lines carry the label of the reply.
    IoctlDone(IOCTL_SERIAL_LSRMST_INSERT, {}, 0);
    EXPECT_TRUE(debugLines.WaitFor({"[COM-9] IOCTL = 1769596"}));
}

TEST_F(PortTest, ReplyWithDebugZeroSilencesTheLines)
{
    gateway.AnswerWith(Settings(3, 4, 0, 9));
    ASSERT_EQ(Open(), S_OK);
    EXPECT_FALSE(debugEnabled.load());
    debugLines.Take();
    IoctlDone(IOCTL_SERIAL_LSRMST_INSERT, {}, 0);
    EXPECT_TRUE(debugLines.Take().empty());
}

TEST_F(PortTest, AShortAnswerIsIgnoredAndPollingGoesOn)
{
    // The 31 bytes differ from the reply in every field they hold.
    GatewaySettings shortOne = Settings(2, 2, 0, 8);
    shortOne.Timeout = 99;
    shortOne.Term[0] = 0x11;
    const std::string valid = PackedSettings(Settings(3, 1, 1, 7));
    gateway.AnswerWithRaw({PackedSettings(shortOne).substr(0, 31), valid});
    ASSERT_EQ(Open(), S_OK);
    const GatewaySettings applied = queue->Settings();
    EXPECT_EQ(applied.Mode, 1);
    EXPECT_EQ(applied.Port, 7);
    EXPECT_EQ(applied.Debug, 1);
    EXPECT_EQ(applied.Timeout, 40);
    EXPECT_EQ(applied.Term[0], 0);
    EXPECT_EQ(applied.ControlID, 3);
    EXPECT_EQ(gateway.Requests(), 1);
}

TEST_F(PortTest, NoAnswerGivesTheDefaultsAfterFourAttemptsAndKeepsControlId)
{
    // A first open learns ControlID 3; the next open hears nothing.
    ASSERT_EQ(Open(), S_OK);
    Close();
    gateway.Silence();
    const int before = gateway.Requests();
    debugLines.Take();
    UseSteppedClock();
    ASSERT_EQ(Open(), S_OK);

    const GatewaySettings applied = queue->Settings();
    EXPECT_EQ(applied.Debug, 1);
    EXPECT_EQ(applied.Port, 3);
    EXPECT_EQ(applied.Mode, 4);
    EXPECT_EQ(applied.Timeout, 40);
    EXPECT_EQ(applied.Term[0], 0);
    EXPECT_EQ(applied.ControlID, 3);
    EXPECT_TRUE(queue->SettingsNeeded());
    EXPECT_EQ(debugPort.load(), 3);
    EXPECT_EQ(gateway.Requests() - before, 12);   // 4 attempts of 3 requests
    EXPECT_TRUE(debugLines.WaitFor({"Requesting settings from Gateway 4"}));
    EXPECT_EQ(debugLines.Count("Requesting settings from Gateway 5"), 0);
    // Still under the label of the open before: the defaults are not applied yet.
    EXPECT_TRUE(debugLines.WaitFor({"[COM-9] Did not receive settings from KVTGateway. Aborting"}));
    EXPECT_EQ(EventCount("SerialQueue OnCreateFile: Failed getting settings, aborting!"), 1);
    EXPECT_EQ(EventCount("Port=3, Mode=4, Timeout=40, Term=00.00, Debug=1, ControlID=3"), 1);
}

TEST_F(PortTest, ALongAnswerClosesTheSettingsLinkUntilTheNextRequest)
{
    ASSERT_EQ(Open(), S_OK);   // ControlID 3
    Close();
    gateway.AnswerWithRaw({PackedSettings(Settings(2, 1)) + "x", PackedSettings(Settings(2, 1))});
    const int before = gateway.Requests();
    UseSteppedClock();
    ASSERT_EQ(Open(), S_OK);
    UseRealClock();
    // Each request goes out on the link connected again, and each long answer closes it again
    // (the good answer behind it is lost with the socket).
    EXPECT_EQ(gateway.Requests() - before, 12);
    EXPECT_EQ(queue->Settings().Mode, 4);         // defaults
    EXPECT_EQ(queue->Settings().ControlID, 3);    // kept
    EXPECT_TRUE(queue->SettingsNeeded());

    // After the open, the settings-needed rule connects the link again: a gateway that answers
    // now (one started after the open, say) is found.
    gateway.AnswerWith(Settings(2, 1));
    EXPECT_TRUE(queue->RequestSettingsIfNeeded(queue->Session()));
    // One request, or two when a long answer of the open's last request was still waiting and
    // closed the link first.
    EXPECT_GE(gateway.Requests() - before, 13);
    EXPECT_LE(gateway.Requests() - before, 14);
    EXPECT_EQ(queue->Settings().Mode, 1);
    EXPECT_EQ(queue->Settings().ControlID, 2);
}

TEST_F(PortTest, SettingsNeededRuleAsksOnceMoreAndLeavesTheDebugSwitchAlone)
{
    gateway.Silence();
    UseFastClock(100);
    ASSERT_EQ(Open(), S_OK);
    UseRealClock();
    ASSERT_TRUE(queue->SettingsNeeded());
    gateway.AnswerWith(Settings(3, 2, 0, 12));
    const int before = gateway.Requests();

    EXPECT_TRUE(queue->RequestSettingsIfNeeded(queue->Session()));
    EXPECT_FALSE(queue->SettingsNeeded());
    EXPECT_EQ(queue->Settings().Mode, 2);
    EXPECT_EQ(queue->Settings().Port, 12);
    EXPECT_TRUE(debugEnabled.load());   // only an open sets the switch and the label
    EXPECT_EQ(debugPort.load(), 3);
    EXPECT_EQ(gateway.Requests() - before, 1);

    EXPECT_TRUE(queue->RequestSettingsIfNeeded(queue->Session()));   // settings in place: no further request
    EXPECT_EQ(gateway.Requests() - before, 1);
}

TEST_F(PortTest, OfConcurrentOpensExactlyOneWins)
{
    constexpr int opens = 8;
    std::vector<umdfhost::HostRequest*> requests;
    for (int i = 0; i < opens; ++i)
        requests.push_back(host.Create());
    int won = 0, refused = 0;
    for (umdfhost::HostRequest* request : requests) {
        ASSERT_TRUE(request->WaitCompleted(HANG_MS));
        won += request->Status() == S_OK;
        refused += request->Status() == HR_ABORTED;
    }
    open = true;
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, opens - 1);
    EXPECT_EQ(EventCount("SerialQueue OnCreateFile: COM port already open! Aborting!!"), opens - 1);
    EXPECT_EQ(EventCount("COM port opened, driver version: 1.4.0.0\n"), opens);
    EXPECT_EQ(gateway.Requests(), 1);
}

TEST_F(PortTest, ARefusedOpenLeavesTheSwitchAndLabel)
{
    gateway.AnswerWith(Settings(3, 4, 1, 9));
    ASSERT_EQ(Open(), S_OK);
    gateway.AnswerWith(Settings(3, 4, 0, 11));
    EXPECT_EQ(Open(), HR_ABORTED);
    EXPECT_TRUE(debugEnabled.load());
    EXPECT_EQ(debugPort.load(), 9);
    EXPECT_EQ(queue->Settings().Port, 9);
}

TEST_F(PortTest, CloseCompletesAPendingWaitExactlyOnceAndTheSameRequestNeverAgain)
{
    ASSERT_EQ(Open(), S_OK);
    ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR), 0)->Status(), S_OK);
    umdfhost::HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    ASSERT_TRUE(WaitPending(wait));
    Close();
    ASSERT_TRUE(wait->IsCompleted());
    EXPECT_EQ(wait->Status(), HR_ABORTED);
    EXPECT_EQ(EventCount("COM port doCleanUp"), 1);
    EXPECT_TRUE(queue->IsPortClosed());
    EXPECT_FALSE(host.Cancel(wait));   // already completed: a late cancel finds nothing
}

// Whether the driver holds a start of the socket layer: the test gives back its own start for a
// moment, and a socket can then be made only while the driver holds one. Asked only where the
// driver must hold one: without it the socket layer ends for a moment, which closes every socket
// of the process, the fixture's too.
bool DriverHoldsTheSocketLayer()
{
    WSACleanup();
    const SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
    const bool held = probe != INVALID_SOCKET;
    if (held)
        closesocket(probe);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    return held;
}

TEST_F(PortTest, EveryOpenStartsTheSocketLayerWhateverLinksALateRequestLeft)
{
    // Without an answer the settings stay needed; a write after the close is one on a closed
    // port all the same: it asks the gateway nothing and makes no link.
    gateway.Silence();
    UseFastClock(100);
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(queue->SettingsNeeded());
    EXPECT_TRUE(DriverHoldsTheSocketLayer());
    Close();
    const int asked = gateway.Requests();
    EXPECT_EQ(WriteDone("late")->Status(), HR_ABORTED);
    EXPECT_EQ(gateway.Requests(), asked) << "the late write asked the gateway";
    EXPECT_EQ(queue->DataLinkSocket(), INVALID_SOCKET) << "the late write made a data link";

    gateway.AnswerWith(Settings(3));
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(DriverHoldsTheSocketLayer()) << "the open ran without the socket layer";
}

TEST_F(PortTest, ReopenDrainsTheRing)
{
    ASSERT_EQ(Open(), S_OK);
    Close();
    PutInRing("stale bytes");
    ASSERT_EQ(queue->ring.DataCount(), 11u);
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(queue->ring.DataCount(), 0u);
}

// Makes the data link's connect fail while the settings link still works.
int WSAAPI RefuseDataPortConnect(SOCKET s, const sockaddr* address, int length)
{
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (ntohs(in->sin_port) == ComDataPort(PortTest::COM))
        return SOCKET_ERROR;
    return realUdpSocketApi.connect(s, address, length);
}

TEST_F(PortTest, AFailedOpenIsUndoneSoThePortOpensAgain)
{
    UdpSocketApi refusing = realUdpSocketApi;
    refusing.connect = RefuseDataPortConnect;
    udpSocketApi = &refusing;
    EXPECT_EQ(Open(), HR_ABORTED);
    EXPECT_EQ(EventCount("SerialQueue OnCreateFile: No GATEWAY available"), 1);
    EXPECT_EQ(EventCount("InitGatewaySocket:  No GATEWAY available!"), 1);
    EXPECT_TRUE(queue->IsPortClosed());

    udpSocketApi = &realUdpSocketApi;
    EXPECT_EQ(Open(), S_OK);   // no clean-up in between
    EXPECT_NE(queue->DataLinkSocket(), INVALID_SOCKET);
    EXPECT_EQ(gateway.Requests(), 2);   // the second open made a new settings link and asked again
}

}  // namespace
}  // namespace porttest
