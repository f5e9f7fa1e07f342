// The exchange's one deadline against peers that never stop sending: the
// clock is asked on every read and write, so a flood is cut at the same
// moment as a stall. And framing that no real reply can have (lengths beyond
// what 64 bits or any reply can hold) fails at once instead of being waited
// for.
#include "platform/httpclient/deadline.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/httpclient/connection.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpclient/test_support.hpp"
#include "support/fake_home_assistant.hpp"

namespace {

using namespace httpclient_test;
using fakeha::FakeHomeAssistant;
using fakeha::Fault;

// Kept percent-encoded because the client sends the target as written: %3A is a colon and %2B a
// plus, which a server could read as a space if it stood bare in the query.
constexpr const char *kTarget =
    "/api/history/period/2023-05-01T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.energy"
    "&end_time=2023-05-01T23%3A59%3A59%2B02%3A00";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the body without keeping it.
struct Counted {
  std::size_t bytes = 0;
  // The returned function holds a pointer to this object, which must therefore outlive the Get
  // call. An empty Status tells the client to go on; bytes adds up over all exchanges that use the
  // same object.
  httpclient::BodySink Sink() {
    return [this](std::string_view piece) -> base::Status {
      bytes += piece.size();
      return {};
    };
  }
};

TEST(HttpClientDeadlineTest, APeerThatKeepsSendingIsCutAtTheDeadline) {
  NoProxyEnv env;
  const ktime::Duration limit = 1 * ktime::kSecond * testsupport::SlowdownFactor();
  const double limitSeconds = static_cast<double>(limit) / ktime::kSecond;
  FakeHomeAssistant healthy;
  ASSERT_TRUE(healthy.Start());
  struct Case {
    const char *name;
    Fault fault;
    // Says how far the exchange gets: endless interim replies lead to no final head, so that case
    // expects the message about no complete reply, while the other three reach the body and must
    // have fed the sink.
    bool inBody;
  } cases[] = {
      {"endless 100 Continue", Fault::kEndlessInterim, false},
      {"endless body", Fault::kEndlessBody, true},
      {"gzip bomb of ordinary rows", Fault::kGzipBombRows, true},
      {"endless attribute", Fault::kLongAttribute, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeAssistant hostile;
    ASSERT_TRUE(hostile.Start());
    hostile.SetFault(c.fault);
    Counted body;
    const auto start = std::chrono::steady_clock::now();
    auto r =
        httpclient::Get(request(hostile.BaseURL() + kTarget, "test-token", limit), body.Sink());
    const double took = secondsSince(start);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(httpclient::errTimeout)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.inBody ? "the body did not arrive"
                                                : "no complete reply arrived"),
              std::string::npos)
        << r.error().message();
    // With a limit of 1 s the call must take at least 0.99 s and less than 3 s. The lower bound
    // rules out an earlier failure of another kind; the upper one leaves room for a busy machine.
    EXPECT_GE(took, limitSeconds * 0.99);
    EXPECT_LT(took, limitSeconds + 2.0 * testsupport::SlowdownFactor());
    if (c.inBody) {
      // Has to be checked before the next Get, which adds to the same counter. It also shows that
      // a failed exchange may already have handed over part of a body.
      EXPECT_GT(body.bytes, 0u);
    }

    // Nothing of the cut exchange is left holding the next one up.
    const auto next = std::chrono::steady_clock::now();
    auto ok = httpclient::Get(request(healthy.BaseURL() + "/api/"), body.Sink());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
    EXPECT_LT(secondsSince(next), 1.0 * testsupport::SlowdownFactor());
  }
}

TEST(HttpClientDeadlineTest, ReadsAndWritesAskTheClockEvenWithBytesWaiting) {
  NoProxyEnv env;
  // A peer that has sent more than the client will ever ask for.
  LoopbackServer server([](int c, int listener) {
    std::string lots(256 * 1024, 'x');
    (void)::send(c, lots.data(), lots.size(), MSG_NOSIGNAL);
    // Waiting on the listener keeps the handler from returning for up to 5 s, while the client
    // makes its checks.
    pollfd p{listener, POLLIN, 0};
    (void)::poll(&p, 1, 5000);
  });
  const auto soon = httpclient::Deadline::After(5 * ktime::kSecond);
  auto connection = httpclient::Connection::Open("127.0.0.1", std::to_string(server.port()), soon);
  ASSERT_TRUE(connection) << connection.error().message();
  char buffer[16];
  auto got = (*connection)->Read(buffer, sizeof buffer, soon);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GT(*got, 0u);

  // Already 1 ms in the past. Bytes are waiting in the socket, so a plain read would succeed at
  // once; only a look at the clock gives errTimeout here and for the one-byte write.
  const httpclient::Deadline over(httpclient::Clock::now() - std::chrono::milliseconds(1));
  auto late = (*connection)->Read(buffer, sizeof buffer, over);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(httpclient::errTimeout)) << late.error().message();
  auto written = (*connection)->Write("a", over);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(httpclient::errTimeout)) << written.error().message();
  EXPECT_FALSE(over.Check());
  EXPECT_TRUE(soon.Check());
}

TEST(HttpClientFramingTest, ImpossibleLengthsAreMalformedAtOnce) {
  NoProxyEnv env;
  FakeHomeAssistant hugeChunk;
  ASSERT_TRUE(hugeChunk.Start());
  hugeChunk.SetFault(Fault::kHugeChunkSize);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The sizes sit on the edges of 64-bit arithmetic: ffffffffffffffff is 2^64-1, where adding the
  // two bytes of the closing CRLF would wrap to 1, and one digit more is 2^64, which no longer
  // fits. The second-chunk case has a good first chunk, so the check must hold for later size
  // lines too.
  struct Case {
    const char *name;
    std::string reply; ///< sent, then the server waits: only a check ends it early
  } cases[] = {
      {"chunk size of 64 bits", chunked + "ffffffffffffffff\r\nab"},
      {"chunk size beyond 64 bits", chunked + "10000000000000000\r\nab"},
      {"chunk size of 2^60", chunked + "1000000000000000\r\nab"},
      {"second chunk size of 2^63", chunked + "2\r\nab\r\n8000000000000000\r\nab"},
      {"Content-Length of 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615"
                                    "\r\n\r\nab"},
      {"Content-Length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: "
                                        "18446744073709551616\r\n\r\nab"},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nab"},
  };
  // The server holds the connection for up to 15 s, the client's limit is 10 s, and the error must
  // come within 2 s. A client that waited for the promised bytes would end with a timeout instead,
  // and too late.
  const ktime::Duration limit = 10 * ktime::kSecond;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c](int conn, int listener) {
      (void)ReadHead(conn);
      (void)::send(conn, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      pollfd p{listener, POLLIN, 0};
      (void)::poll(&p, 1, 15000);
    });
    Counted body;
    const auto start = std::chrono::steady_clock::now();
    auto r = httpclient::Get(
        request("http://127.0.0.1:" + std::to_string(server.port()) + "/", "t", limit),
        body.Sink());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("malformed reply"), std::string::npos)
        << r.error().message();
    EXPECT_LT(secondsSince(start), 2.0 * testsupport::SlowdownFactor());
  }
  // The fake's hostile form of it, as a Home Assistant reply.
  Counted body;
  const auto start = std::chrono::steady_clock::now();
  auto r =
      httpclient::Get(request(hugeChunk.BaseURL() + kTarget, "test-token", limit), body.Sink());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("malformed reply"), std::string::npos) << r.error().message();
  EXPECT_LT(secondsSince(start), 2.0 * testsupport::SlowdownFactor());
}

} // namespace
