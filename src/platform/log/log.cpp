/*
 * Builds each log line whole in memory, stamp first, then hands it straight to the standard error
 * descriptor, with no stdio buffer in between that could hold it back.
 */
#include "platform/log/log.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace logline {

std::string_view FormatStamp(long long unix_seconds, char (&buffer)[32]) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  const int n =
      std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The view points into the caller's buffer and lasts only as long as it does.
  return {buffer, n > 0 ? static_cast<std::size_t>(n) : 0};
}

namespace {

void WriteLine(std::string_view first, std::string_view second, bool two_parts) {
  char stamp[32];
  std::string line(FormatStamp(static_cast<long long>(std::time(nullptr)), stamp));
  line += ' ';
  line += first;
  // A flag rather than a test for empty text: an empty second part still gets its space.
  if (two_parts) {
    line += ' ';
    line += second;
  }
  line += '\n';
  std::string_view rest = line;
  // write may take only part of the line, so the loop goes on from the first unsent byte.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0)
      return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

void Print(std::string_view message) {
  WriteLine(message, {}, false);
}
void Print(std::string_view first, std::string_view second) {
  WriteLine(first, second, true);
}

} // namespace logline
