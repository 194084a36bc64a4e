#include "platform/wildcard.h"

#include <algorithm>
#include <vector>

namespace filecsv {

bool has_wildcards(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

static bool continuation(std::string_view name, std::size_t at, unsigned char low = 0x80,
                         unsigned char high = 0xBF) {
  if (at >= name.size()) return false;
  const auto byte = static_cast<unsigned char>(name[at]);
  return byte >= low && byte <= high;
}

// Length in bytes of the character at NAME[AT]: a whole well-formed UTF-8 sequence, otherwise 1.
static std::size_t character_length(std::string_view name, std::size_t at) {
  const auto lead = static_cast<unsigned char>(name[at]);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(name, at + 1) ? 2 : 1;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // Overlong forms and UTF-16 surrogates are not characters.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(name, at + 1, low, high) && continuation(name, at + 2) ? 3 : 1;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(name, at + 1, low, high) && continuation(name, at + 2) &&
                   continuation(name, at + 3)
               ? 4
               : 1;
  }
  return 1;
}

// Walks the pattern once, keeping the set of name positions the pattern so far can end at; no
// backtracking, so a hostile pattern costs no more than its length times the name's.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  const std::size_t n = name.size();
  std::vector<unsigned char> live(n + 1, 0);
  std::vector<unsigned char> next(n + 1, 0);
  live[0] = 1;
  std::size_t lowest = 0;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const char token = pattern[k];
    if (token == '*') {
      while (k + 1 < pattern.size() && pattern[k + 1] == '*') ++k;
      for (std::size_t i = lowest; i < n; ++i)
        if (live[i]) live[i + character_length(name, i)] = 1;
      continue;
    }
    std::fill(next.begin() + static_cast<std::ptrdiff_t>(lowest), next.end(), 0);
    std::size_t new_lowest = n + 1;
    for (std::size_t i = lowest; i < n; ++i) {
      if (!live[i]) continue;
      std::size_t to = 0;
      if (token == '?')
        to = i + character_length(name, i);
      else if (name[i] == token)
        to = i + 1;
      else
        continue;
      next[to] = 1;
      new_lowest = std::min(new_lowest, to);
    }
    if (new_lowest > n) return false;
    live.swap(next);
    lowest = new_lowest;
  }
  return live[n] != 0;
}

}  // namespace filecsv
