/*
 * Checks the rule that decides whether a page is loaded again after its web process ends: ended()
 * answers true until a third end falls within one minute, then false until enough earlier ends
 * have aged out or reset() is called. The tests pass in the time points, so no test waits for real
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/page_restarts.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using Clock = PageRestarts::Clock;

// Each case: the seconds (from a start) at which the web process ends, and after each end
// whether the page is loaded again by itself.
TEST(PageRestarts, ThreeEndsWithinAMinuteStopTheReloads) {
  struct Case {
    const char* name;
    std::vector<int> ends;
    std::vector<bool> reload;
  };
  // An end exactly 60 seconds old no longer counts. With 0, 40, 70, 80, the end at 70 has only 40
  // beside it, while 80 is the third after 40 and 70.
  const std::vector<Case> cases = {
      {"one end", {0}, {true}},
      {"three ends in quick succession", {0, 1, 2}, {true, true, false}},
      {"the third end just inside the minute", {0, 30, 59}, {true, true, false}},
      {"the first end a full minute old", {0, 30, 60}, {true, true, true}},
      {"ends a minute apart never stop", {0, 61, 122, 183}, {true, true, true, true}},
      {"further ends while stopped", {0, 1, 2, 3}, {true, true, false, false}},
      {"the window slides past the oldest end", {0, 40, 70, 80}, {true, true, true, false}},
  };
  const Clock::time_point start = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRestarts restarts;
    std::vector<bool> got;
    for (int second : c.ends) got.push_back(restarts.ended(start + std::chrono::seconds(second)));
    EXPECT_EQ(got, c.reload);
  }
}

TEST(PageRestarts, TheUsersReloadStartsTheCountOver) {
  const Clock::time_point start = Clock::now();
  PageRestarts restarts;
  ASSERT_TRUE(restarts.ended(start));
  ASSERT_TRUE(restarts.ended(start + 1s));
  ASSERT_FALSE(restarts.ended(start + 2s));
  restarts.reset();
  // Without the reset this would be a fourth end within three seconds and be refused.
  EXPECT_TRUE(restarts.ended(start + 3s));
  EXPECT_TRUE(restarts.ended(start + 4s));
  EXPECT_FALSE(restarts.ended(start + 5s));
}

}  // namespace
}  // namespace shell
