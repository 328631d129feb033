// The application's owned threads: a stop request wakes their pauses and
// child waits, the group reports a thread that does not end, and nothing
// starts once the group is stopping.
#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/test_support.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThreadGroup, AStopRequestWakesPausesAndChildWaitsAndJoinsEveryThread) {
  ThreadGroup group;
  std::atomic<int> woke{0};
  std::atomic<bool> child_killed{false};
  ASSERT_TRUE(group.start("a long pause", [&](std::stop_token stop) {
    if (!sleep_unless_stopped(std::chrono::hours(1), stop)) ++woke;
  }));
  ASSERT_TRUE(group.start("a child wait", [&](std::stop_token stop) {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"600"};
    auto child = spawn(o);
    ASSERT_TRUE(child);
    if (!wait_child(*child, stop)) child_killed = true;
  }));
  EXPECT_EQ(group.join(50ms).size(), 2u) << "both threads still wait";

  auto start = Clock::now();
  group.request_stop();
  EXPECT_TRUE(group.join(5s).empty());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(child_killed);

  // Winding down: nothing new starts.
  EXPECT_FALSE(group.start("too late", [](std::stop_token) {}));
}

TEST(ThreadGroup, NamesAThreadThatIgnoresTheStopAndSurvivesAThrowingOne) {
  ThreadGroup group;
  std::atomic<bool> release{false};
  ASSERT_TRUE(group.start("the stubborn one", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(group.start("the throwing one", [](std::stop_token) { throw std::runtime_error("bad"); }));
  group.request_stop();
  EXPECT_EQ(group.join(100ms), std::vector<std::string>{"the stubborn one"});
  release = true;
  EXPECT_TRUE(group.join(5s).empty());
}

TEST(ThreadGroup, WaitChildReportsHowAShortChildEnded) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exit 3"};
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto ended = wait_child(*child, std::stop_token{});
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 3);
}

}  // namespace
}  // namespace merivane
