// The client's environment look-up (proxy settings, certificate locations).
#pragma once

#include <cstdlib>
#include <string>

namespace httpclient {

/// The variable's value; empty when it is unset.
inline std::string Getenv(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

} // namespace httpclient
