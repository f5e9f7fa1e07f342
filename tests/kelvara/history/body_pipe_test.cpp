// Tests of reading a reply on a thread of its own while it arrives.
#include "kelvara/history/body_pipe.hpp"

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
#include "kelvara/history/reduction.hpp"
#include "kelvara/history/reply_reader.hpp"

namespace kelvara {
namespace {

using namespace historytest;
using ktime::Instant;
using ktime::Zone;

// The reply read on a second thread gives what reading it on the receiving
// thread gives: the same days, or the same error, whatever the cuts of the
// pieces and blocks and whether the transfer itself fails.
TEST(BodyPipeTest, PipelinedReadingEqualsReadingOnTheReceivingThread) {
  ScopedZone zone("Europe/Berlin");
  const std::string good = RealisticReply(false);
  // Not JSON at the start of the second sample, and of the last.
  std::string badEarly = good;
  badEarly[good.find("},{") + 2] = '#';
  std::string badLate = good;
  badLate[good.rfind("},{") + 2] = '#';
  const std::string bodies[] = {
      good,
      badEarly,
      badLate,
      good.substr(0, good.size() / 2), // cut short: the reader fails at its end
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00Z"}],[1]])",
      R"([[{"state":"40","last_updated":"yesterday"}]])",
      "",
  };
  struct Outcome {
    base::Result<httpclient::Response> response;
    std::string seen;     ///< the bytes the reader was given, in order
    std::size_t sent = 0; ///< the bytes the transfer handed to its sink
    std::optional<base::Result<std::vector<DayData>>> days;
  };
  const auto run = [](bool pipelined, const std::string &body, std::size_t piece, std::size_t block,
                      bool transferFails) {
    Outcome out{base::Fail("not run"), {}, 0, std::nullopt};
    ReplyReducer reducer(Rule::kDelta, ReplyReducer::Form::kByDay);
    const std::size_t end = transferFails ? body.size() * 2 / 3 : body.size();
    out.response = receiveInto(
        pipelined,
        [&](std::string_view p) {
          out.seen.append(p);
          return reducer.Feed(p);
        },
        [&](const httpclient::BodySink &sink) -> base::Result<httpclient::Response> {
          for (std::size_t at = 0; at < end; at += piece) {
            const std::string_view p = std::string_view(body).substr(at, std::min(piece, end - at));
            out.sent += p.size();
            if (auto s = sink(p); !s)
              return base::Fail(s.error());
          }
          if (transferFails)
            return base::Fail("GET \"x\": transfer closed before the end of the body");
          return httpclient::Response{200, "200 OK"};
        },
        block);
    if (out.response)
      out.days = reducer.Finish();
    return out;
  };
  for (std::size_t b = 0; b < std::size(bodies); ++b) {
    const std::string &body = bodies[b];
    for (bool transferFails : {false, true}) {
      for (std::size_t piece :
           {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size() + 1}) {
        const Outcome want = run(false, body, piece, 0, transferFails);
        for (std::size_t block : {std::size_t{7}, std::size_t{1000}, kBodyBlockSize}) {
          SCOPED_TRACE("body " + std::to_string(b) + ", pieces of " + std::to_string(piece) +
                       ", blocks of " + std::to_string(block) +
                       (transferFails ? ", transfer fails" : ""));
          const Outcome got = run(true, body, piece, block, transferFails);
          ASSERT_EQ(got.response.has_value(), want.response.has_value());
          if (!want.response) {
            EXPECT_EQ(got.response.error().message(), want.response.error().message());
          } else {
            EXPECT_EQ(got.response->statusText, want.response->statusText);
            EXPECT_EQ(got.seen, want.seen);
            ASSERT_EQ(got.days->has_value(), want.days->has_value());
            if (*want.days) {
              ExpectSameDays(**got.days, **want.days);
            } else {
              EXPECT_EQ(got.days->error().message(), want.days->error().message());
            }
          }
          EXPECT_EQ(got.seen, body.substr(0, got.seen.size()));
          // An early error stops the transfer, a few blocks after it at most.
          if (b == 1 && block == 1000 && piece < 4096) {
            EXPECT_LT(got.sent, 10 * block);
          }
        }
      }
    }
  }
}

} // namespace
} // namespace kelvara
