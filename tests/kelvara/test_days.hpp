// Instants and day keys written the short way, for the cache and dashboard
// tests (which run their process in UTC unless they say otherwise).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/time/instant.hpp"

namespace kelvara::testdays {

/// An RFC 3339 text as an instant in the local zone (the zero instant, and a
/// failed expectation, when it does not parse).
inline ktime::Instant At(const char *rfc3339) {
  auto t = ktime::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->In(ktime::Zone::Local()) : ktime::Instant();
}

/// Unix seconds of a UTC date's midnight in 2023: the day key in a process in UTC.
inline std::int64_t Day(int month, int day) {
  return ktime::Instant::FromCivil(2023, month, day, 0, 0, 0, 0, ktime::Zone::UTC()).Unix();
}

} // namespace kelvara::testdays
