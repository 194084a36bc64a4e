// The text measures done the slow, literal way: translate the bytes, cut pieces, look at them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace filecsv::model {

// Only a CR directly before an LF is dropped, so "\r\r\n" becomes "\r\n" and a CR last in the text
// stays. Ctrl-Z ends the text even mid-line.
inline std::string translate(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1A') break;
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  return text;
}

// The LF counts towards the 255: 254 characters and LF make one piece, 255 and LF make two.
inline std::vector<std::string> pieces(std::string_view raw) {
  const std::string text = translate(raw);
  std::vector<std::string> out;
  std::string piece;
  for (const char c : text) {
    piece.push_back(c);
    if (c == '\n' || piece.size() == 255) out.push_back(std::move(piece)), piece.clear();
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

inline std::uint64_t count_lines(std::string_view raw) { return pieces(raw).size(); }

inline int first_line_width(std::string_view raw) {
  const std::vector<std::string> all = pieces(raw);
  if (all.empty()) return 0;
  // Stops at a zero byte, so "ab\0c\n" gives 2, and 0 when that byte comes first.
  const std::size_t n = std::strlen(all[0].c_str());
  if (n > 0 && (all[0][n - 1] == '\r' || all[0][n - 1] == '\n')) return static_cast<int>(n - 1);
  return static_cast<int>(n);
}

}  // namespace filecsv::model
