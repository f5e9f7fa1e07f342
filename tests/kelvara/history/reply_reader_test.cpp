// Tests of reading a whole history reply.
#include "kelvara/history/reply_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvara/history/history_test_support.hpp"

namespace kelvara {
namespace {

using namespace historytest;
using ktime::Instant;
using ktime::Zone;

// ---- Reading a reply ----

TEST(ParseHistoryReplyTest, ReadsTheShapeOfTheReply) {
  // Half a second past 08:00 at +02:00, which is what the text 2023-05-01T08:00:00.5+02:00 in the
  // rows below must give; a reader that drops the fraction yields another instant and fails.
  const Instant t0 = Instant::FromCivil(2023, 5, 1, 8, 0, 0, 500'000'000, Zone::Fixed(7200));
  // The samples in want are compared for rows with error false; in the error rows want stays empty
  // and the loop moves on before looking at it.
  struct Case {
    const char *name;
    std::string body;
    bool error;
    HistoryResult want;
  };
  // Two series succeed with no samples, the same outcome as an empty list, even when the second
  // series is empty. That verdict has to wait for the end of the body: a wrong shape inside the
  // second series, or a stray bracket after two good ones, is still an error. A field that is not
  // given keeps its default, so a null sample has a default Instant and an empty state, while a
  // null after "1" leaves the "1" in place.
  const Case cases[] = {
      {"one series, keys in any order, fraction and offset kept",
       std::string(kOneSample),
       false,
       {{t0, "41.5"}}},
      {"empty list", "[]", false, {}},
      {"null", "null", false, {}},
      {"null with whitespace around", " \r\n\tnull \n", false, {}},
      {"one empty series", "[[]]", false, {}},
      {"one null series", "[null]", false, {}},
      {"two series", R"([[{"state":"1"}],[{"state":"2"}]])", false, {}},
      {"a second empty series", R"([[{"state":"1"}],[]])", false, {}},
      {"a null element is an empty sample", "[[null]]", false, {{Instant(), ""}}},
      {"keys matched without regard to case",
       R"([[{"STATE":"1","Last_Updated":"2023-05-01T08:00:00.5+02:00"}]])",
       false,
       {{t0, "1"}}},
      {"the long s folds to s", "[[{\"\xC5\xBFtate\":\"3\"}]]", false, {{Instant(), "3"}}},
      {"escaped key and value", R"([[{"st\u0061te":"4\u0030"}]])", false, {{Instant(), "40"}}},
      {"other keys skipped however deep",
       R"([[{"attributes":{"state":"9","a":[1,2.5,-3e400,{"b":[true,false,null,"x"]}]},"state":"2",)"
       R"("context":[[[]]],"n":12345678901234567890123}]])",
       false,
       {{Instant(), "2"}}},
      {"a repeated key: the last wins",
       R"([[{"state":"1","state":"2"}]])",
       false,
       {{Instant(), "2"}}},
      {"null leaves a field as it was",
       R"([[{"state":"1","state":null,"last_updated":null}]])",
       false,
       {{Instant(), "1"}}},
      {"an unknown word as state",
       R"([[{"state":"unavailable"},{"state":""}]])",
       false,
       {{Instant(), "unavailable"}, {Instant(), ""}}},
      // Errors: not JSON, or JSON of another shape.
      {"empty body", "", true, {}},
      {"not JSON", "<html><body>Not JSON</body></html>", true, {}},
      {"cut short", R"([[{"state":"1"})", true, {}},
      {"trailing garbage", "[] x", true, {}},
      {"two values", "[][]", true, {}},
      {"a later JSON error wins over two series",
       R"([[{"state":"1"}],[{"state":"2"}]] ])",
       true,
       {}},
      {"trailing comma", R"([[{"state":"1"},]])", true, {}},
      {"comment", "[] // done", true, {}},
      {"object at the top", R"({"message":"Invalid datetime"})", true, {}},
      {"string at the top", R"("[]")", true, {}},
      {"number at the top", "200", true, {}},
      {"number as a series", "[1]", true, {}},
      {"object as a series", R"([{"state":"1"}])", true, {}},
      {"number as a sample", "[[1]]", true, {}},
      {"string as a sample", R"([["1"]])", true, {}},
      {"array as a sample", "[[[]]]", true, {}},
      {"bad shape in a second series", R"([[],[true]])", true, {}},
      {"number as state", R"([[{"state":41.5}]])", true, {}},
      {"object as state", R"([[{"state":{}}]])", true, {}},
      {"bool as state", R"([[{"state":true}]])", true, {}},
      {"number as last_updated", R"([[{"last_updated":1682928000}]])", true, {}},
      {"array as last_updated", R"([[{"last_updated":[]}]])", true, {}},
      {"last_updated not RFC 3339", R"([[{"last_updated":"2023-05-01 08:00:00"}]])", true, {}},
      {"last_updated without a zone", R"([[{"last_updated":"2023-05-01T08:00:00"}]])", true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseHistoryReply(c.body);
    // ASSERT leaves the whole test, so a wrong verdict also ends the run for the rows after it;
    // the trace names the row. The conditional keeps error() from being called on a result that
    // holds samples.
    ASSERT_EQ(!got, c.error) << (got ? "no error" : got.error().message());
    if (!got) {
      // The wording of the message is left open; what counts is that there is one.
      EXPECT_FALSE(got.error().message().empty());
      continue;
    }
    // This has to be an ASSERT: the loop below runs to the size of got and indexes c.want with it,
    // so a surplus sample would read past the end of want.
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].LastUpdated, c.want[i].LastUpdated) << Show((*got)[i].LastUpdated);
      EXPECT_EQ((*got)[i].State, c.want[i].State);
    }
  }
}

} // namespace
} // namespace kelvara
