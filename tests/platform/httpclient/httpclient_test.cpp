// Tests of httpclient::Get against servers on 127.0.0.1: the fake Home
// Assistant for the ordinary exchanges and its faults, and a canned server
// that answers fixed bytes for replies the fake cannot shape (missing reason
// phrases, a pre-compressed body, a redirect back to the first host). Tests
// whose names contain "Concurrency" run several threads and are meant for the
// ThreadSanitizer build as well.
#include "platform/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/test_support.hpp"
#include "support/fake_home_assistant.hpp"

namespace {

using namespace httpclient_test;
using fakeha::FakeHomeAssistant;
using fakeha::Fault;
using fakeha::State;

// The window is one local day at +02:00, in UTC from 2023-04-30 22:00:00 to 2023-05-01 21:59:59.
// Of the fixture's three samples the first lies before it and the other two inside.
constexpr const char *kTarget =
    "/api/history/period/2023-05-01T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.fossil"
    "&end_time=2023-05-01T23%3A59%3A59%2B02%3A00";

// A bad literal is reported with EXPECT and yields a default Instant, because the ASSERT macros
// return without a value and so cannot be used in a function that returns one.
ktime::Instant utc(const char *rfc3339) {
  auto t = ktime::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : ktime::Instant();
}

class HttpClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    // The second sample has microseconds and a state that is no number; the streaming test looks
    // for that exact fraction in the body.
    fake.SetSeries("sensor.fossil", {{utc("2023-04-30T12:00:00Z"), "41.5"},
                                     {utc("2023-05-01T06:30:00.123456Z"), "unavailable"},
                                     {utc("2023-05-01T07:00:00Z"), "38.25"}});
  }

  [[nodiscard]] std::string url(std::string_view target = kTarget) const {
    return fake.BaseURL() + std::string(target);
  }

  // Declared before the fake, so it is constructed first and destroyed last, and covers the
  // server's whole life.
  NoProxyEnv env;
  FakeHomeAssistant fake;
};

TEST_F(HttpClientTest, SendsTheRequestLineAndHeadersAsGiven) {
  Body body;
  auto r = httpclient::Get(request(url()), body.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, std::string("GET ") + kTarget + " HTTP/1.1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-token");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  // Nothing else of our own: no Accept, no User-Agent.
  std::vector<std::string> names;
  for (const auto &[name, value] : reqs[0].headers)
    names.push_back(name);
  // Sorted because the order of the headers is not part of the check. The comparison is with the
  // full list, so one extra header from the client or its library fails the test.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Authorization", "Host"}));
}

TEST_F(HttpClientTest, KeepsPathAndQueryExactlyAsWritten) {
  // Each target holds something a URL normaliser would change: the escaped plus %2B beside a bare
  // comma, the segments "." and "..", and %7E, which stands for a tilde, next to mixed case and a
  // bare plus.
  const char *targets[] = {
      "/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id=a,b&end_time=x%2By",
      "/api/./history/../history/period?filter_entity_id=sensor.x",
      "/api/history/period/%7Etilde?filter_entity_id=SeNsOr.X&end_time=a+b",
  };
  for (const char *t : targets) {
    SCOPED_TRACE(t);
    fake.ClearRequests();
    Body body;
    auto r = httpclient::Get(request(url(t)), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(fake.Requests().size(), 1u);
    EXPECT_EQ(fake.Requests()[0].target, t);
  }
}

TEST_F(HttpClientTest, StreamsA200BodyToTheSink) {
  Body small;
  auto r = httpclient::Get(request(url()), small.Sink());
  ASSERT_TRUE(r) << r.error().message();
  // The 34 characters end inside the name of the second key, so this pins the start of the body
  // without depending on what follows.
  EXPECT_EQ(small.text.substr(0, 34), R"([[{"entity_id":"sensor.fossil","st)");
  EXPECT_NE(small.text.find(R"("last_updated":"2023-05-01T06:30:00.123456+00:00")"),
            std::string::npos);

  // A reply of several MB arrives in many pieces, none of them the whole.
  fake.SetGenerator(fakeha::SyntheticGenerator(10));
  Body big;
  r = httpclient::Get(
      request(url("/api/history/period/2023-01-01T00%3A00%3A00Z?filter_entity_id=sensor.energy"
                  "&end_time=2023-01-03T00%3A00%3A00Z")),
      big.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(big.text.size(), 4'000'000u);
  // The number of sink calls is the proof of streaming: a client that collected the reply first
  // would pass the size check above but call the sink once.
  EXPECT_GT(big.chunks, 10);
  EXPECT_TRUE(big.text.ends_with("}]]"));
}

TEST_F(HttpClientTest, OtherStatusesAreReturnedWithoutReadingTheBody) {
  struct Case {
    const char *name;
    Fault fault;
    std::string token;
    int status;
    const char *text;
  } cases[] = {
      {"wrong token", Fault::kNone, "nope", 401, "401 Unauthorized"},
      {"server error", Fault::k500, "test-token", 500, "500 Internal Server Error"},
      {"stopping", Fault::k503, "test-token", 503, "503 Service Unavailable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetFault(c.fault);
    // The sink only records that it was called. It must stay unused, since the body of a reply
    // other than 200 is not handed over.
    bool called = false;
    auto r = httpclient::Get(request(url(), c.token), [&](std::string_view) -> base::Status {
      called = true;
      return {};
    });
    // An HTTP status such as 401 or 500 is a successful Get. Callers have to look at status as
    // well; an error means that no usable reply came.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->statusText, c.text);
    EXPECT_FALSE(called);
  }
  Body body;
  auto r = httpclient::Get(request(url("/nowhere")), body.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusText, "404 Not Found");
}

TEST(HttpClientStatusTest, ReasonPhraseFromTheStatusLineOrTheStandardOne) {
  NoProxyEnv env;
  // The expected text is the code, a space and the phrase. Without a phrase the standard one is
  // filled in, and for a code that has none the text is the bare number, "599", with no space
  // after it.
  struct Case {
    const char *name;
    const char *statusLine;
    int status;
    const char *text;
  } cases[] = {
      {"server's own phrase", "HTTP/1.1 401 Go Away", 401, "401 Go Away"},
      {"no phrase", "HTTP/1.1 401", 401, "401 Unauthorized"},
      {"empty phrase", "HTTP/1.1 503 ", 503, "503 Service Unavailable"},
      {"HTTP/1.0", "HTTP/1.0 404 Not Found", 404, "404 Not Found"},
      {"older name kept", "HTTP/1.1 413", 413, "413 Request Entity Too Large"},
      {"registered code new to HTTP libraries", "HTTP/1.1 425", 425, "425 Too Early"},
      {"unregistered code", "HTTP/1.1 599", 599, "599"},
      {"unregistered code with a common name", "HTTP/1.1 499", 499, "499"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.statusLine;
    // The handler refers to line, which is declared first and so outlives the server. The five
    // bytes of "body!" match the Content-Length, so there is a real body that the client could
    // wrongly pass on.
    CannedServer server([&](const std::string &) {
      return line + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbody!";
    });
    bool called = false;
    auto r = httpclient::Get(request("http://127.0.0.1:" + std::to_string(server.port()) + "/"),
                             [&](std::string_view) -> base::Status {
                               called = true;
                               return {};
                             });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->statusText, c.text);
    EXPECT_FALSE(called);
  }
}

TEST(HttpClientStatusTest, InterimResponseIsNotTheAnswer) {
  NoProxyEnv env;
  // Both heads arrive in one reply, so the client must keep the bytes after the first blank line
  // and parse them as a new head. Dropping them would leave it waiting for an answer already
  // received.
  CannedServer server([](const std::string &) {
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  Body body;
  auto r = httpclient::Get(request("http://127.0.0.1:" + std::to_string(server.port()) + "/"),
                           body.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(body.text, "ok");
}

TEST_F(HttpClientTest, FollowsNineRedirectsInARowAndFailsOnTheTenth) {
  // Fetched before any redirect is set, as the reference for what each followed chain must
  // deliver.
  Body direct;
  ASSERT_TRUE(httpclient::Get(request(url()), direct.Sink()));
  struct Case {
    int redirects;
    int status;
    bool ok;
  } cases[] = {{1, 302, true}, {9, 302, true}, {10, 302, false}, {3, 301, true},
               {3, 303, true}, {3, 307, true}, {3, 308, true},   {10, 307, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.redirects) + " x " + std::to_string(c.status));
    fake.ClearRequests();
    fake.SetRedirects(c.redirects, c.status);
    Body body;
    auto r = httpclient::Get(request(url()), body.Sink());
    // The limit amounts to ten requests. Nine redirects take 9 + 1 = 10 requests and succeed; with
    // ten, the tenth request is answered by another redirect, which is not followed, so the fake
    // again sees 10.
    EXPECT_EQ(fake.Requests().size(), static_cast<std::size_t>(c.ok ? c.redirects + 1 : 10));
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("redirects"), std::string::npos) << r.error().message();
      EXPECT_TRUE(body.text.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body.text, direct.text);
    for (const auto &req : fake.Requests())
      EXPECT_EQ(req.Header("Authorization"), "Bearer test-token") << req.line;
  }
}

TEST_F(HttpClientTest, RedirectStatusesWithoutLocationAreAnswers) {
  // With no Location there is nowhere to go, so the 302 comes back as the reply itself and not as
  // an error.
  CannedServer server([](const std::string &) {
    return std::string("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
  });
  Body body;
  auto r = httpclient::Get(request("http://127.0.0.1:" + std::to_string(server.port()) + "/"),
                           body.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusText, "302 Found");
}

TEST_F(HttpClientTest, AuthorizationFollowsOnlyTheFirstHostAndItsSubDomains) {
  FakeHomeAssistant other;
  ASSERT_TRUE(other.Start());
  other.SetSeries("sensor.fossil", {{utc("2023-04-30T12:00:00Z"), "41.5"}});
  // Reusing the fake's port lets most cases differ in the host name alone. They need the names
  // under localhost to reach this machine.
  std::string port = std::to_string(fake.port());
  struct Case {
    const char *name;
    std::string first;  // base of the first URL
    std::string second; // where its redirect goes
    FakeHomeAssistant *final;
    bool kept;
  } cases[] = {
      {"same host and port", fake.BaseURL(), fake.BaseURL(), &fake, true},
      {"sub-domain, same port", "http://localhost:" + port, "http://api.localhost:" + port, &fake,
       true},
      {"other host name", fake.BaseURL(), "http://localhost:" + port, &fake, false},
      {"parent of the first host", "http://api.localhost:" + port, "http://localhost:" + port,
       &fake, false},
      {"look-alike suffix", "http://host.localhost:" + port, "http://evilhost.localhost:" + port,
       &fake, false},
      {"same host, other port", fake.BaseURL(), other.BaseURL(), &other, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    other.ClearRequests();
    fake.SetRedirectTo(c.second);
    Body body;
    auto r = httpclient::Get(request(c.first + kTarget), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    // The fake answers 401 to a request without the token, so the status confirms from the
    // server's side what the header check below sees.
    EXPECT_EQ(r->status, c.kept ? 200 : 401);
    auto reqs = c.final->Requests();
    ASSERT_FALSE(reqs.empty());
    // Only the last request counts: the first one goes to the original host and carries the header
    // in every case.
    EXPECT_EQ(reqs.back().Header("Authorization").has_value(), c.kept);
  }
}

TEST_F(HttpClientTest, AuthorizationStaysOffAfterLeavingTheFirstHost) {
  // first host → another host → back to the first host
  std::string back = fake.BaseURL() + "/r/0" + kTarget;
  CannedServer away([&](const std::string &) {
    return "HTTP/1.1 302 Found\r\nLocation: " + back + "\r\nContent-Length: 0\r\n\r\n";
  });
  fake.SetRedirectTo("http://localhost:" + std::to_string(away.port()));
  Body body;
  auto r = httpclient::Get(request(url()), body.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 401);
  auto heads = away.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].find("Authorization"), std::string::npos) << heads[0];
  auto reqs = fake.Requests();
  // One request is the original and the other the return from the second server. A client that
  // compared each hop with the first host alone would send the token again on the return and get
  // 200 here.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].Header("Authorization").has_value());
}

TEST_F(HttpClientTest, DecodesGzipReplies) {
  // Must be fetched before SetGzip, so that the comparison is between an uncompressed reply and a
  // decoded one.
  Body plain;
  ASSERT_TRUE(httpclient::Get(request(url()), plain.Sink()));

  fake.SetGzip(true);
  Body fromFake;
  auto r = httpclient::Get(request(url()), fromFake.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fromFake.text, plain.text);

  // A body certainly compressed, so the decoding is not taken on trust.
  std::string text(100000, 'x');
  // Content-Length below is the size of these packed bytes, not of the 100000 decoded ones: it
  // counts what travels on the connection, and the client must not hold the decoded text against
  // it.
  std::string packed = gzipped(text);
  CannedServer server([&](const std::string &) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed;
  });
  Body unpacked;
  r = httpclient::Get(request("http://127.0.0.1:" + std::to_string(server.port()) + "/"),
                      unpacked.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(unpacked.text, text);
}

TEST_F(HttpClientTest, TransportFailuresAreErrors) {
  struct Case {
    const char *name;
    Fault fault;
    const char *expect; // part of the message
  } cases[] = {
      {"no answer in time", Fault::kSlow, "Timeout"},
      {"stalls mid-body", Fault::kStallBody, "Timeout"},
      {"body cut short", Fault::kCutShort, "transfer closed"},
      {"chunked body cut short", Fault::kCutShortChunked, "transfer closed"},
  };
  fake.SetDelay(30 * ktime::kSecond); // ended by the fake's Stop, never waited out
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetFault(c.fault);
    Body body;
    auto r = httpclient::Get(request(url(), "test-token", 300 * ktime::kMillisecond), body.Sink());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }
}

TEST(HttpClientErrorsTest, RefusedConnectionAndBadInput) {
  NoProxyEnv env;
  std::string closed;
  {
    // Starting a server and letting it go out of scope gives a port that was free a moment ago and
    // has no listener now, so the connection is refused. The URL is copied out while the server
    // still exists.
    FakeHomeAssistant gone;
    ASSERT_TRUE(gone.Start());
    closed = gone.BaseURL() + "/api/";
  }
  struct Case {
    const char *name;
    httpclient::Request req;
  } cases[] = {
      {"refused", request(closed)},
      {"not a URL", request("not a url")},
      {"no scheme", request("127.0.0.1:8123/api/")},
      {"other scheme", request("ftp://127.0.0.1/api/")},
      {"no host", request("http:///api/")},
      {"space in URL", request("http://127.0.0.1:1/api/a b")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Body body;
    auto r = httpclient::Get(c.req, body.Sink());
    // Bad input comes back as an error like any transport failure. The text is left open here, but
    // it must not be empty.
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST_F(HttpClientTest, HeadersThatWouldBreakTheRequestAreRefusedUnsent) {
  struct Case {
    const char *name;
    std::string header, value;
  } cases[] = {
      {"CR LF in a value", "Authorization", "Bearer x\r\nX-Injected: 1"},
      {"LF in a value", "Authorization", "Bearer x\nX-Injected: 1"},
      {"colon in a name", "X-A:B", "c"},
      {"space in a name", "X A", "c"},
      {"empty name", "", "c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Body body;
    auto r = httpclient::Get({.url = url(), .headers = {{c.header, c.value}}}, body.Sink());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("header"), std::string::npos) << r.error().message();
  }
  // Checked once after all five cases: the headers are examined before anything is sent, so the
  // server has seen no request at all.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(HttpClientTest, SinkErrorStopsTheTransferAndIsReturned) {
  fake.SetGenerator(fakeha::SyntheticGenerator(10));
  // A month of data is asked for, so much is still to come when the sink fails on its first piece.
  // The count must stay at 1: after an error the sink is not called again, and its message reaches
  // the caller unchanged.
  int calls = 0;
  auto r = httpclient::Get(
      request(url("/api/history/period/2023-01-01T00%3A00%3A00Z?filter_entity_id=sensor.energy"
                  "&end_time=2023-02-01T00%3A00%3A00Z")),
      [&](std::string_view) -> base::Status {
        ++calls;
        return base::Fail("parser gave up");
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parser gave up");
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, ReusesIdleConnections) {
  for (int i = 0; i < 5; ++i) {
    Body body;
    auto r = httpclient::Get(request(url()), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
  }
  // The server is new for this test, so the count covers just these five exchanges. One connection
  // for all of them means that each body was read to its end and the connection kept.
  EXPECT_EQ(fake.Connections(), 1);
}

TEST_F(HttpClientTest, ConcurrencyManyThreadsAtOnce) {
  Body expected;
  ASSERT_TRUE(httpclient::Get(request(url()), expected.Sink()));
  // Switched on after the plain reference was taken and before the threads start, so each accepted
  // reply also goes through a decoder while others run.
  fake.SetGzip(true);
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Body body;
        // Every third request is refused by the token, so aborted and reused
        // connections mix.
        bool wrong = (t + i) % 3 == 0;
        auto r = httpclient::Get(request(url(), wrong ? "bad" : "test-token"), body.Sink());
        // A refused request must leave the body empty, an accepted one must match the reference
        // exactly. Threads only raise the counter; it is compared after the joins, where 8 x 10 =
        // 80 is expected.
        if (r && r->status == (wrong ? 401 : 200) && body.text == (wrong ? "" : expected.text))
          ++good;
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(good, kThreads * kEach);
}

// More exchanges at once than handles are kept: the extra handles are freed
// when their exchanges end, each exchange has a connection of its own, and
// afterwards a kept handle's connection is reused.
TEST_F(HttpClientTest, ConcurrencyBurstBeyondThePoolThenReuse) {
  Body expected;
  ASSERT_TRUE(httpclient::Get(request(url()), expected.Sink()));
  fake.SetDelay(20 * ktime::kMillisecond); // keeps the exchanges overlapping
  // The delay of 20 ms makes each answer late but well within the time limit, unlike the 30 s used
  // for the timeout cases.
  fake.SetFault(Fault::kSlow);
  constexpr int kThreads = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        Body body;
        auto r = httpclient::Get(request(url()), body.Sink());
        if (r && r->status == 200 && body.text == expected.text)
          ++good;
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(good, kThreads * 3);
  fake.SetFault(Fault::kNone);
  int opened = fake.Connections();
  // Without this the reuse check below could pass for the wrong reason: a single connection would
  // mean that the exchanges did not overlap.
  EXPECT_GT(opened, 1);
  for (int i = 0; i < 3; ++i) {
    Body body;
    ASSERT_TRUE(httpclient::Get(request(url()), body.Sink()));
  }
  // Three exchanges one after another must not open a connection, so at least one from the burst
  // was kept and is picked up again.
  EXPECT_EQ(fake.Connections(), opened);
}

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate for
// 127.0.0.1 and localhost: valid in every way except that no trusted root
// vouches for it. It answers 200 "ok" to whoever completes the handshake.
class SelfSignedTlsServer {
public:
  SelfSignedTlsServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3, the first that allows
    // extensions such as the subject alternative name below.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME *name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    // The issuer is the certificate's own subject, which together with signing by its own key
    // makes it self-signed. The name pointer belongs to cert_ and is not freed here.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION *san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // X509_add_ext stores a copy, so the extension is still owned here and has to be freed.
    X509_add_ext(cert_, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers the fields set above, so it comes after them; a later change to the
    // certificate would make it invalid.
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    // Started last, because serve() uses ctx_ as soon as a client connects.
    server_.emplace([this](int c, int) { serve(c); });
  }
  ~SelfSignedTlsServer() {
    // Stops the server before the context it uses is freed. Left to the member's own destruction
    // it would end only after this body, with ctx_ already gone. The context holds its own
    // references to certificate and key, so all three are freed here.
    server_.reset();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  // A copy would free the same key, certificate and context a second time.
  SelfSignedTlsServer(const SelfSignedTlsServer &) = delete;
  SelfSignedTlsServer &operator=(const SelfSignedTlsServer &) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] int Handshakes() const { return handshakes_; }

private:
  void serve(int c) {
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // SSL_accept returns 1 only for a completed handshake, so a client that rejects the
    // certificate is not counted and gets no reply.
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      char buf[4096];
      (void)SSL_read(ssl, buf, sizeof buf);
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)SSL_write(ssl, reply, sizeof reply - 1);
      SSL_shutdown(ssl);
    }
    // A failed handshake leaves entries in the thread's OpenSSL error queue, where they could be
    // taken for the result of a later call on the same thread.
    ERR_clear_error();
    SSL_free(ssl);
  }

  EVP_PKEY *key_ = nullptr;
  X509 *cert_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
  // Optional so that the constructor can start it after the context is ready and the destructor
  // can end it first.
  std::optional<LoopbackServer> server_;
};

TEST(HttpClientTlsTest, RefusesACertificateNoTrustedRootVouchesFor) {
  NoProxyEnv env;
  SelfSignedTlsServer server;
  // Both names are in the certificate, so a mismatch of the host cannot be the reason for the
  // refusal.
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Body body;
    auto r = httpclient::Get(
        request("https://" + std::string(host) + ":" + std::to_string(server.port()) + "/"),
        body.Sink());
    ASSERT_FALSE(r) << r->statusText;
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    EXPECT_TRUE(body.text.empty());
  }
  EXPECT_EQ(server.Handshakes(), 0);
}

class HttpClientProxyTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(proxy.Start()); }
  NoProxyEnv env;
  FakeHomeAssistant proxy; // records what reaches it; answers 400 to proxy requests
};

TEST_F(HttpClientProxyTest, ProxyFromTheEnvironment) {
  struct Case {
    const char *name;
    const char *variable;
    const char *url;
    const char *expectLine; // start of the line the proxy sees
  } cases[] = {
      {"HTTP_PROXY", "HTTP_PROXY", "http://ha.invalid/api/", "GET http://ha.invalid/api/ HTTP/1.1"},
      {"http_proxy", "http_proxy", "http://ha.invalid/api/", "GET http://ha.invalid/api/ HTTP/1.1"},
      {"HTTPS_PROXY", "HTTPS_PROXY", "https://ha.invalid/api/", "CONNECT ha.invalid:443 HTTP/1.1"},
      {"https_proxy", "https_proxy", "https://ha.invalid:8443/api/",
       "CONNECT ha.invalid:8443 HTTP/1.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    proxy.ClearRequests();
    ScopedEnv set(c.variable, proxy.BaseURL().c_str());
    Body body;
    auto r = httpclient::Get(request(c.url), body.Sink());
    auto reqs = proxy.Requests();
    // The result of Get is not checked, since the proxy refuses the request; what matters is the
    // one line that reached it.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].line, c.expectLine);
  }
}

TEST_F(HttpClientProxyTest, NoProxyAndLoopbackGoDirect) {
  FakeHomeAssistant ha;
  ASSERT_TRUE(ha.Start());
  ScopedEnv set("HTTP_PROXY", proxy.BaseURL().c_str());
  // Loopback is never sent through a proxy.
  Body body;
  auto r = httpclient::Get(request(ha.BaseURL() + "/api/"), body.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ha.Requests().size(), 1u);
  // A host in NO_PROXY is asked directly (and does not resolve here).
  for (const char *variable : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(variable);
    // The host stands second, so the list has to be split at the comma to find it.
    ScopedEnv noProxy(variable, "example.com,ha.invalid");
    auto failed =
        httpclient::Get(request("http://ha.invalid/api/", "t", 3 * ktime::kSecond), body.Sink());
    // Through the proxy this would be a successful Get with status 400. A failure means that the
    // client tried the name itself, and the empty request list at the end confirms it.
    EXPECT_FALSE(failed);
  }
  EXPECT_TRUE(proxy.Requests().empty());
}

} // namespace
