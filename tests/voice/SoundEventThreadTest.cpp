// The thread that takes a sound device's returns, on its own: a stop ends it after the handling
// it is in.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "SoundEventThread.h"
#include "Wait.h"

using namespace kvt::voice;

namespace {

// The first handling holds the thread until the test releases it.
struct HeldTarget {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> calls{0};
  ~HeldTarget() {
    CloseHandle(entered);
    CloseHandle(release);
  }
};

void Handle(void* target) {
  auto* held = static_cast<HeldTarget*>(target);
  if (++held->calls > 1) return;
  SetEvent(held->entered);
  WaitForSingleObject(held->release, INFINITE);
}

}  // namespace

// The device sets the event again while the thread handles its last setting, and the stop comes
// before the thread is back at its wait: that setting is not handled.
TEST(SoundEventThread, AStopDuringAHandlingLeavesTheEventSetMeanwhile) {
  HeldTarget target;
  SoundEventThread* thread = SoundEventThread::Start(&Handle, &target);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(SetEvent(thread->event()));
  ASSERT_EQ(WaitForSingleObject(target.entered, static_cast<DWORD>(kvttest::HANG_BOUND.count())), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(thread->event()));
  thread->RequestQuit();
  SetEvent(target.release);
  SoundEventThread::End(thread);
  EXPECT_EQ(target.calls.load(), 1);
}
