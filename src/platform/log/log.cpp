/*
 * Builds the whole line, stamp and newline included, in one string before handing it to standard
 * error.
 */
#include "platform/log/log.hpp"

#include <ctime>
#include <string>
#include <unistd.h>

#include "platform/time/format.hpp"

namespace logline {

namespace {

void WriteLine(std::string_view first, std::string_view second, bool two_parts) {
  std::string line = ktime::FormatLogStamp(static_cast<std::int64_t>(std::time(nullptr)));
  line += ' ';
  line += first;
  // A flag, not a test for emptiness: an empty `second` still gets its space.
  if (two_parts) {
    line += ' ';
    line += second;
  }
  line += '\n';
  std::string_view rest = line;
  // A short write resumes at the first unsent byte; an error drops the rest.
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
