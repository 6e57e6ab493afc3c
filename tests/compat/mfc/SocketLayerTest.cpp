#include "SocketLayer.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include "Wait.h"

namespace {

bool SocketsUsable() {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    return false;
  }
  closesocket(s);
  return true;
}

}  // namespace

TEST(SocketLayer, StartOnceAndEndOncePerThread) {
  ASSERT_FALSE(SocketsUsable());
  ASSERT_TRUE(AfxSocketInit());
  ASSERT_TRUE(AfxSocketInit());  // second start on the same thread adds nothing
  EXPECT_TRUE(SocketsUsable());
  AfxSocketTerm();
  EXPECT_FALSE(SocketsUsable());
  AfxSocketTerm();  // nothing left to end
  EXPECT_FALSE(SocketsUsable());
}

TEST(SocketLayer, EachThreadEndsOnlyItsOwnStart) {
  ASSERT_TRUE(AfxSocketInit());
  HANDLE other = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        AfxSocketTerm();  // this thread never started: must not end the main thread's start
        const BOOL ok = AfxSocketInit();
        AfxSocketTerm();
        return ok ? 0 : 1;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(WaitForSingleObject(other, HANG_MS), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(other, &code);
  CloseHandle(other);
  EXPECT_EQ(code, 0u);  // its own start worked after the stray end
  EXPECT_TRUE(SocketsUsable());
  AfxSocketTerm();
  EXPECT_FALSE(SocketsUsable());
}
