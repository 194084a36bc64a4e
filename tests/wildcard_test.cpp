#include "platform/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace filecsv {
namespace {

struct MatchCase {
  std::string pattern;
  std::string name;
  bool matches;
};

TEST(Wildcard, Matches) {
  const std::string e_acute = "\xC3\xA9";    // é, two bytes
  const std::string kanji = "\xE6\xBC\xA2";  // 漢, three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";
  const MatchCase cases[] = {
      {"*", "a", true},
      {"*", ".hidden", true},
      {"*", "", true},
      {"*.txt", "a.txt", true},
      {"*.txt", ".txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "a.TXT", false},
      {"a*", "a", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "acb", false},
      {"*a*a*a*a*b", std::string(200, 'a'), false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"??", "ab", true},
      {"?", e_acute, true},
      {"??", e_acute, false},
      {"?", kanji, true},
      {"?", emoji, true},
      {"?.txt", kanji + ".txt", true},
      {"*?", e_acute, true},
      {"*??", e_acute, false},
      {"?", "\xC3", true},            // a lone lead byte is one character
      {"??", "\xC3(", true},          // a lead byte without its continuation
      {"??", "\xE0\x80\x80", false},  // overlong: three characters, not one
      {"???", "\xE0\x80\x80", true},
      {"???", "\xED\xA0\x80", true},  // a UTF-16 surrogate is no character
      {"??", "\x83\x74", true},       // Shift_JIS bytes are not UTF-8
      {"[a]", "[a]", true},
      {"[a]", "a", false},
      {"a\\b", "a\\b", true},
      {"\xC3*", e_acute, true},   // literal bytes match bytes
      {"*\xA9", e_acute, false},  // '*' does not split a character
      {"a,b*", "a,b.txt", true},
      {"***", "x", true},
      {std::string(1000, '?'), "short", false},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
}

}  // namespace
}  // namespace filecsv
