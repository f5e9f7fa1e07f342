// The session store on a clock of the test's own: identifiers, the idle and
// absolute limits, log-out and the bound on the number of sessions.
#include "kelvara/pages/sessions.hpp"

#include <set>

#include <gtest/gtest.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Clock = SessionStore::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(SessionsTest, IdentifiersAreLongRandomAndDistinct) {
  // The bound of 1000 lies above the 200 sessions created, so none is pushed out and the final
  // size must be 200.
  SessionStore store({}, 1000);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = store.Create(t0);
    ASSERT_TRUE(id) << id.error().message();
    // 64 hexadecimal digits stand for 32 bytes, or 256 bits.
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
  }
  EXPECT_EQ(store.Size(), 200u);
}

TEST(SessionsTest, LimitsAndLogOut) {
  struct Case {
    const char *name;
    // Each entry counts from the log-in, not from the request before it.
    std::vector<std::chrono::minutes> uses; ///< requests after the log-in, in order
    bool live;                              ///< after the last of them
  };
  // Limits: 10 minutes idle, 60 minutes from the log-in.
  const Case cases[] = {
      {"right after the log-in", {0min}, true},
      {"just before the idle limit", {9min}, true},
      {"at the idle limit", {10min}, false},
      {"kept alive by use", {9min, 18min, 27min, 36min}, true},
      {"kept alive, then idle", {9min, 18min, 28min + 1min}, false},
      {"in use, but past the absolute limit",
       {9min, 18min, 27min, 36min, 45min, 54min, 60min},
       false},
  };
  // Both limits are exclusive: a session is gone once exactly 10 idle minutes have passed. Uses 9
  // minutes apart keep restarting the idle time, and the step from 18 to 29 minutes is 11 and ends
  // it. From 54 to 60 is only 6 idle minutes, but the 60 from the log-in are used up.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store({10min, 60min});
    auto id = store.Create(t0);
    ASSERT_TRUE(id);
    std::optional<Session> last;
    for (auto at : c.uses)
      last = store.Touch(*id, t0 + at);
    EXPECT_EQ(last.has_value(), c.live);
    if (!c.live) {
      // Nothing but Touch has run since the log-in, so Touch itself must remove the expired entry.
      EXPECT_EQ(store.Size(), 0u) << "an expired session is dropped";
    }
  }

  SessionStore store;
  auto kept = store.Create(t0, Session{"$y$renewed"});
  auto ended = store.Create(t0);
  ASSERT_TRUE(kept && ended);
  ASSERT_TRUE(store.Touch(*ended, t0));
  store.Remove(*ended);
  EXPECT_FALSE(store.Touch(*ended, t0 + 1s)) << "log-out ends it at once";
  auto session = store.Touch(*kept, t0 + 1s);
  ASSERT_TRUE(session) << "other sessions stay";
  // Data given to Create comes back with each successful Touch.
  EXPECT_EQ(session->renewedPasswordHash, "$y$renewed");
  // Only the complete identifier matches: neither an empty one, nor one short of its first digit,
  // nor one with a digit appended.
  EXPECT_FALSE(store.Touch("", t0));
  EXPECT_FALSE(store.Touch(kept->substr(1), t0));
  EXPECT_FALSE(store.Touch(*kept + "0", t0));
}

TEST(SessionsTest, FullStoreEndsTheLeastRecentlyUsed) {
  SessionStore store({}, 3);
  auto a = store.Create(t0);
  auto b = store.Create(t0 + 1s);
  auto c = store.Create(t0 + 2s);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(store.Touch(*a, t0 + 3s)); // b is now the least recently used
  // The store is full, so this log-in has to end one session. Last uses are a at 3s, b at 1s and c
  // at 2s, creation counting as a use, so b goes although a is older.
  auto d = store.Create(t0 + 4s);
  ASSERT_TRUE(d);
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_TRUE(store.Touch(*a, t0 + 5s));
  EXPECT_FALSE(store.Touch(*b, t0 + 5s));
  EXPECT_TRUE(store.Touch(*c, t0 + 5s));
  EXPECT_TRUE(store.Touch(*d, t0 + 5s));
}

} // namespace
} // namespace kelvara
