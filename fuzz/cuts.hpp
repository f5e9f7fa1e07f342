// Where the reply fuzzers cut their input: pieces of 1 to 64 bytes from a
// generator seeded by the input itself, so that a crash reproduces from the
// input alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzzcuts {

class Cuts {
public:
  explicit Cuts(std::string_view body) {
    for (char c : body)
      state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  }
  std::size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + state_ % 64;
  }

private:
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

} // namespace fuzzcuts
