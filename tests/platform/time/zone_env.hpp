// A test's TZ: set for the test's lifetime, the previous value restored after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/time/instant.hpp"

namespace ktime {

// Runs a test with TZ set to a named zone and restores the previous TZ.
class ZoneEnv {
public:
  explicit ZoneEnv(const char *tz) {
    if (const char *old = std::getenv("TZ"))
      old_ = old;
    setenv("TZ", tz, 1);
    ResetLocalZone();
  }
  ~ZoneEnv() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    ResetLocalZone();
  }
  ZoneEnv(const ZoneEnv &) = delete;
  ZoneEnv &operator=(const ZoneEnv &) = delete;

private:
  std::optional<std::string> old_;
};

} // namespace ktime
