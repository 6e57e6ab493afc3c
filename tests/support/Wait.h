// Waiting for an event in a test: the test goes on the moment the event is seen, so a loaded machine
// only makes it slower, never changes its outcome. The bound is there only so a real hang ends the
// test with a message saying what it waited for; no test may rely on it passing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace kvttest {

// Generous enough that only a hang reaches it, even when every program of the run takes seconds
// to start.
inline constexpr std::chrono::milliseconds HANG_BOUND{60000};

// Polls condition until it holds. The result prints what was waited for when it never held:
//   ASSERT_TRUE(kvttest::WaitUntil([&] { return thread->window != nullptr; }, "the thread's window"));
template <class Condition>
::testing::AssertionResult WaitUntil(Condition&& condition, const std::string& what,
                                     std::chrono::milliseconds bound = HANG_BOUND)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition())
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "gave up after " << bound.count() << " ms waiting for " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kvttest

// The same bound in milliseconds, for the calls that take a number.
constexpr int HANG_MS = static_cast<int>(kvttest::HANG_BOUND.count());
