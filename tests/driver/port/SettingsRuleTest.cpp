// A port opened while the gateway was silent asks again at its reads, writes and baud-rate
// settings, through the real requests, until one reply arrives; and a write after a receive error
// closed the data link opens it again.
#include "PortFixture.h"

#include "HandlerSlots.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class SettingsRuleTest : public PortTest {
protected:
    // Opens while the gateway is silent: the port runs on the defaults and still needs settings.
    void OpenSilently()
    {
        gateway.Silence();
        UseFastClock(100);   // each unanswered exchange lasts 90 ms instead of 9 s
        ASSERT_EQ(Open(), S_OK);
        ASSERT_TRUE(queue->SettingsNeeded());
        debugLines.Take();
    }
};

enum class Operation { Write, Read, BaudRate };

TEST_F(SettingsRuleTest, ReadsWritesAndBaudRatesAskUntilAReplyComes)
{
    const struct {
        Operation operation;
        const char* name;
        int silentRequests;                    // one exchange is 3 requests
        std::vector<std::string> silentLines;  // debug lines
        std::vector<std::string> silentEvents;
        std::vector<std::string> answeredLines;
    } table[] = {
        {Operation::Write, "write", 6,
         {"Requesting settings from KVTGateway", "Did not get any GatewaySettings from GateWay. Using old settings.",
          "Using Port=3, Mode=4, Timeout=40, Term=00.00, Debug=1, ControlID=0"},
         {"SerialQueue OnWrite: Failed getting settings!", "SerialQueue ProcessWriteBytes: Failed getting settings!"},
         {"Requesting settings from KVTGateway", "Using Port=9, Mode=1, Timeout=40, Term=00.00, Debug=1, ControlID=3"}},
        {Operation::Read, "read", 3, {}, {"SerialQueue OnRead: Failed getting settings!"}, {}},
        {Operation::BaudRate, "baud rate", 3, {}, {"default_set_baud_rate: Failed getting settings!"}, {}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        OpenSilently();
        auto operate = [&] {
            if (row.operation == Operation::Write) {
                EXPECT_EQ(WriteDone("FA;")->Status(), S_OK);
                EXPECT_TRUE(data.Next(HANG_MS).has_value()) << "the write still leaves";
            } else if (row.operation == Operation::Read) {
                PutInRing("IF;");
                HostRequest* read = ReadDone(10);
                EXPECT_EQ(read->Status(), S_OK);
                EXPECT_EQ(read->Information(), 3u) << "the read still gets the data";
            } else {
                SetBaudRate(9600);
            }
        };
        const int before = gateway.Requests();
        operate();
        EXPECT_EQ(gateway.Requests() - before, row.silentRequests);
        EXPECT_TRUE(queue->SettingsNeeded());
        for (const std::string& line : row.silentLines)
            EXPECT_TRUE(debugLines.WaitFor({line})) << line;
        for (const std::string& event : row.silentEvents)
            EXPECT_EQ(EventCount(event), 1) << event;

        gateway.AnswerWith(Settings(3, 1, 1, 9));
        // On the fast clock an exchange waits 30 ms for the answer: a loaded machine can take longer
        // and a second request would go out.
        UseRealClock();
        debugLines.Take();
        const int answered = gateway.Requests();
        operate();
        EXPECT_EQ(gateway.Requests() - answered, 1);
        EXPECT_FALSE(queue->SettingsNeeded());
        EXPECT_EQ(queue->Mode(), 1);
        EXPECT_EQ(queue->ControlId(), 3);
        for (const std::string& line : row.answeredLines)
            EXPECT_TRUE(debugLines.WaitFor({line})) << line;
        for (const std::string& event : row.silentEvents)
            EXPECT_EQ(EventCount(event), 1) << event << ": no failure once answered";

        const int settled = gateway.Requests();
        operate();
        EXPECT_EQ(gateway.Requests(), settled) << "settings in place: no further request";
        debugLines.Take();
        Close();
        UseRealClock();
    }
}

}  // namespace
}  // namespace porttest
