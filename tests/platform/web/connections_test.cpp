// The registry of connections: which ones the sweep closes under nginx's
// default limits, which ones make room when descriptors run out and in what
// order, and what a clean stop closes and waits for.
#include "platform/web/connections.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using web::detail::Clock;
using web::detail::Connection;
using web::detail::Connections;
using Phase = Connection::Phase;
using namespace std::chrono_literals;

// Stands in for a real connection: Close and CloseIfQuiet only set flags. The fake stays in the
// phase it entered, so a test can see exactly whom the registry picked, and a picked one does not
// leave the registry by itself.
class FakeConnection : public Connection {
public:
  explicit FakeConnection(Phase phase) {
    Enter(phase);
    std::this_thread::sleep_for(1ms); // each one entered its phase later than the one before
  }
  void Close() override { closed = true; }
  void CloseIfQuiet() override { quietClose = true; }
  bool closed = false;
  bool quietClose = false;
};

// Pairs the registry under test with a list of its fakes in the order they were added. The list
// shares ownership, so the flags stay readable whatever the registry does with its own entries.
struct Registry {
  Connections connections;
  std::vector<std::shared_ptr<FakeConnection>> all;

  // The reference stays valid when `all` grows: the vector moves only its shared pointers, not the
  // fakes they own.
  FakeConnection &add(Phase phase) {
    all.push_back(std::make_shared<FakeConnection>(phase));
    connections.Add(all.back());
    return *all.back();
  }
  // Position i is the fake added i-th, so an expected list reads in the same order as the add
  // calls.
  std::vector<bool> closed() const {
    std::vector<bool> flags;
    for (const auto &c : all)
      flags.push_back(c->closed);
    return flags;
  }
};

TEST(ConnectionsTest, SweepClosesWhatIsPastItsLimit) {
  const web::Timeouts defaults;
  EXPECT_EQ(defaults.idle, 75s);
  EXPECT_EQ(defaults.header, 60s);
  EXPECT_EQ(defaults.progress, 60s);
  struct Case {
    const char *name;
    std::chrono::seconds later;
    std::vector<bool> closed; ///< idle, header, body, handler, write, linger
  };
  // The times lie beside the limits, not on them, because some milliseconds pass between entering
  // a phase and the sweep. At 61 s the 60 s limits are past but the 75 s idle limit is not; at 76
  // s both are. The handler phase has no limit here, so even a day later it stays open.
  const Case cases[] = {
      {"at once", 0s, {false, false, false, false, false, false}},
      {"59 s", 59s, {false, false, false, false, false, false}},
      {"61 s", 61s, {false, true, true, false, true, true}},
      {"76 s", 76s, {true, true, true, false, true, true}},
      {"a day", 86400s, {true, true, true, false, true, true}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, since a closed flag once set is never cleared.
    Registry r;
    for (Phase p : {Phase::kIdle, Phase::kHeader, Phase::kBody, Phase::kHandler, Phase::kWrite,
                    Phase::kLinger})
      r.add(p);
    // The sweep takes the current time as an argument, so a day can pass without any waiting.
    const auto swept = r.connections.Sweep(defaults, Clock::now() + c.later);
    EXPECT_EQ(r.closed(), c.closed);
    EXPECT_EQ(swept, static_cast<std::size_t>(std::count(c.closed.begin(), c.closed.end(), true)));
  }
}

TEST(ConnectionsTest, ProgressRestartsTheLimit) {
  Registry r;
  auto &body = r.add(Phase::kBody);
  std::this_thread::sleep_for(20ms);
  // The body phase is already about 20 ms old, past the 15 ms limit used below. Only this call
  // makes the first sweep spare it.
  body.Progress();
  r.connections.Sweep({75s, 60s, 15ms}, Clock::now());
  EXPECT_FALSE(body.closed);
  // No progress follows this time, so the same limit that spared the connection now closes it.
  std::this_thread::sleep_for(20ms);
  r.connections.Sweep({75s, 60s, 15ms}, Clock::now());
  EXPECT_TRUE(body.closed);
}

// Idle and lingering ones go first, then half-sent ones, the oldest first;
// a request being served is never given up.
TEST(ConnectionsTest, ShedIdleFirstThenHalfSentOldestFirst) {
  // The order of the add calls is the order of age, because each fake enters its phase at least 1
  // ms after the one before.
  Registry r;
  r.add(Phase::kHeader);  // 0: the oldest half-sent
  r.add(Phase::kHandler); // 1
  r.add(Phase::kIdle);    // 2: the oldest idle
  r.add(Phase::kHeader);  // 3
  r.add(Phase::kLinger);  // 4
  r.add(Phase::kBody);    // 5
  r.add(Phase::kIdle);    // 6
  r.add(Phase::kWrite);   // 7
  // Idle and lingering ones form one group ordered by age: 2 and 4 go, while 6, also idle but
  // younger, has to wait.
  EXPECT_EQ(r.connections.Shed(2), 2u);
  EXPECT_EQ(r.closed(), (std::vector<bool>{false, false, true, false, true, false, false, false}));
  // The request spans two groups: 6 is the last of the idle and lingering ones, then 0 is the
  // oldest still sending its headers.
  EXPECT_EQ(r.connections.Shed(2), 2u);
  EXPECT_EQ(r.closed(), (std::vector<bool>{true, false, true, false, true, false, true, false}));
  // The result counts those actually closed, not those wanted. Only 3 is left to give up; 5
  // (body), 1 (handler) and 7 (write) count as being served and stay open even though ten were
  // asked for.
  EXPECT_EQ(r.connections.Shed(10), 1u) << "each is asked once; served ones stay";
  EXPECT_EQ(r.closed(), (std::vector<bool>{true, false, true, true, true, false, true, false}));
}

TEST(ConnectionsTest, CleanStopAsksThoseBetweenRequests) {
  Registry r;
  for (Phase p :
       {Phase::kIdle, Phase::kHeader, Phase::kBody, Phase::kHandler, Phase::kWrite, Phase::kLinger})
    r.add(p);
  // This goes through CloseIfQuiet and not Close, leaving the last word to each connection. Of the
  // six phases only idle and linger are asked.
  r.connections.CloseQuiet();
  std::vector<bool> asked;
  for (const auto &c : r.all)
    asked.push_back(c->quietClose);
  EXPECT_EQ(asked, (std::vector<bool>{true, false, false, false, false, true}));
  EXPECT_EQ(r.closed(), std::vector<bool>(6, false)) << "only when quiet, decided by each";
}

TEST(ConnectionsTest, GoneConnectionsAreForgotten) {
  Connections connections;
  auto c = std::make_shared<FakeConnection>(Phase::kIdle);
  connections.Add(c);
  EXPECT_EQ(connections.size(), 1u);
  // The test still holds `c`, so the size falls because of Remove and not because the object died.
  // Shed(1) then finds nobody, although an idle connection would have been its first choice.
  connections.Remove(c.get());
  EXPECT_EQ(connections.size(), 0u);
  EXPECT_EQ(connections.Shed(1), 0u);
}

} // namespace
