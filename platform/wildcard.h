// Wildcards: whether a pattern has any, and matching for the directory search on systems without
// one of their own.
#pragma once

#include <cstddef>
#include <string_view>

namespace filecsv {

// True when TEXT holds a '*' or a '?'.
bool has_wildcards(std::string_view text);

// True when all of NAME matches PATTERN: '*' matches any run of characters, none included; '?' exactly
// one character; any other byte itself, case included. Time is bounded by their lengths' product.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace filecsv
