// The one random generator of the tests and benchmarks: the same numbers from the same seed on every
// system (splitmix64).
#pragma once

#include <cstddef>
#include <cstdint>

namespace filecsv::test {

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from LOW to HIGH, both included.
  std::size_t between(std::size_t low, std::size_t high) {
    return low + static_cast<std::size_t>(next() % (high - low + 1));
  }
};

}  // namespace filecsv::test
