// A port opened under one handler family, and what the family tests do to it: reads and writes
// through the host, requests without a buffer handed to a handler directly, datagrams from the
// gateway.
#pragma once

#include "PortFixture.h"

#include "Dispatch.h"

namespace porttest {

class FamilyPortTest : public PortTest {
protected:
    // Opens the port with the gateway's answer for the family and Mode.
    void OpenAs(int32_t controlId, int32_t mode = 4)
    {
        gateway.AnswerWith(Settings(controlId, mode));
        ASSERT_EQ(Open(), S_OK);
        ASSERT_EQ(queue->ControlId(), controlId);
    }
    // A read or write request without a buffer, handed to the handler as OnRead and OnWrite do.
    umdfhost::HostRequest* WithoutMemory(IoRequestHandler handler, umdfhost::HostRequest::Kind kind, uint64_t length)
    {
        umdfhost::HostRequest* request = host.Undispatched(kind, 0);
        handler({host.DefaultQueue(), request, length, queue, queue->Session()});
        EXPECT_TRUE(request->IsCompleted());
        return request;
    }
    // A wait-on-mask request, once it is pending.
    umdfhost::HostRequest* PendingWait()
    {
        umdfhost::HostRequest* wait = WaitOnMask();
        EXPECT_TRUE(WaitPending(wait));
        return wait;
    }
};

// A family test run once for each row of a table, each case on a port opened as its row's family
// (the row's controlId).
template <typename Row>
class FamilyRowTest : public FamilyPortTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        FamilyPortTest::SetUp();
        OpenAs(this->GetParam().controlId);
    }
};

}  // namespace porttest
