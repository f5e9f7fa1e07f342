// The benchmarks' view of their own memory: resident sizes from
// /proc/self/status and a reset of the peak, Linux only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

/// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

/// Sets VmHWM back to the current resident size.
inline void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

} // namespace bench
