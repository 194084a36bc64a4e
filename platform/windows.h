// Inside the Windows platform: the search's state and the text conversions that the search, the
// opening of its entries and the rest share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace filecsv {

struct SearchState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found{};
  std::wstring open_prefix;  // the pattern's directory part, which every entry is opened through
  std::string prefix;        // the same as the user named it, in the ANSI code page, for messages
  bool taken = false;        // `found` went out: the next call moves on; until then it is retried
  std::string read_failure;  // why the directory's read failed part way, if it did
};

// UTF-8 as the system's wide characters.
std::wstring widen(std::string_view utf8);

// WIDE in CODE_PAGE, with FLAGS for the characters it cannot hold.
std::string narrow(std::wstring_view wide, UINT code_page, DWORD flags);

// WIDE in the ANSI code page, as the listing writes names: a character that code page cannot hold
// becomes '?', never a look-alike ("best fit"), which could be the name of another file.
std::string ansi(std::wstring_view wide);

// PATH as it can be opened: as it is while it is short enough, otherwise in its long form.
std::wstring openable(const std::wstring& path);

// A FILETIME counts 100-nanosecond steps.
inline constexpr std::int64_t TICKS_PER_SECOND = 10000000;
std::uint64_t ticks_of(const FILETIME& time);

}  // namespace filecsv
