// Windows directory search: the system's own wildcard search, entries in the order it gives them.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <string>

#include "platform/windows.h"

namespace filecsv {

void SearchStateDeleter::operator()(SearchState* state) const {
  if (state->handle != INVALID_HANDLE_VALUE) FindClose(state->handle);
  delete state;
}

namespace {

bool is_dot_or_dot_dot(std::wstring_view name) { return name == L"." || name == L".."; }

// directory_end of a wide PATTERN.
std::size_t wide_directory_end(std::wstring_view pattern) {
  const std::size_t separator = pattern.find_last_of(L"/\\:");
  return separator == std::wstring_view::npos ? 0 : separator + 1;
}

EntryKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::other;
  // A link says nothing of what it leads to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::unknown;
  return EntryKind::regular;
}

// The search's directory as the user named it, without the separator after it unless that is all.
std::string directory_named(const SearchState& state) {
  std::string dir = state.prefix.empty() ? std::string(".") : state.prefix;
  if (dir.size() > 1 && dir.back() != ':' && dir[dir.size() - 2] != ':') dir.pop_back();
  return dir;
}

// After FindNextFileW failed: anything but the end of the directory cuts the listing short.
void note_read_failure(SearchState& state) {
  const DWORD why = GetLastError();
  if (why == ERROR_NO_MORE_FILES) return;
  state.read_failure = "cannot read directory '" + directory_named(state) + "': " + error_text(why);
}

// Takes the entry in the record, or the first one after it that is not "." or "..".
bool take_entry(SearchState& state, Found& found) {
  while (is_dot_or_dot_dot(state.found.cFileName))
    if (!FindNextFileW(state.handle, &state.found)) {
      note_read_failure(state);
      return false;
    }
  const std::wstring_view name(state.found.cFileName);
  found.name = ansi(name);
  found.kind = kind_of(state.found.dwFileAttributes);
  found.native.assign(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(wchar_t));
  return true;
}

}  // namespace

std::size_t directory_end(std::string_view pattern) {
  const std::size_t separator = pattern.find_last_of("/\\:");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

std::vector<std::string> program_arguments(int, char**) {
  // The narrow arguments hold only what the ANSI code page can, with look-alikes for the rest.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; wide != nullptr && i < count; ++i)
    arguments.push_back(narrow(wide[i], CP_UTF8, 0));
  LocalFree(wide);
  return arguments;
}

Search find_first(const char* pattern, Found& found, SearchNote& note) {
  note = {};
  std::string& error = note.said;
  if (pattern == nullptr || *pattern == '\0') return nullptr;
  const std::wstring whole = widen(pattern);
  const std::size_t end = wide_directory_end(whole);
  // The system resolves a last component of "." or ".." to the directory itself; they are never listed.
  if (is_dot_or_dot_dot(std::wstring_view(whole).substr(end))) return nullptr;
  Search search(new SearchState);
  search->open_prefix = whole.substr(0, end);
  search->prefix = ansi(search->open_prefix);
  search->handle = FindFirstFileExW(openable(whole).c_str(), FindExInfoBasic, &search->found,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search->handle == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why != ERROR_FILE_NOT_FOUND && why != ERROR_NO_MORE_FILES) {
      error = "cannot open directory '" + directory_named(*search) + "': " + error_text(why);
      note.failed = true;
    }
    return nullptr;
  }
  if (!take_entry(*search, found)) {
    error = search->read_failure;
    note.cut_short = !error.empty();
    return nullptr;
  }
  search->taken = true;
  return search;
}

bool find_next(SearchState& search, Found& found) {
  if (search.taken) {
    if (!FindNextFileW(search.handle, &search.found)) {
      note_read_failure(search);
      return false;
    }
    search.taken = false;
  }
  search.taken = take_entry(search, found);
  return search.taken;
}

std::string read_failure(const SearchState& search) { return search.read_failure; }

std::string entry_path(const SearchState& search, const Found& found) {
  return search.prefix + found.name;
}

}  // namespace filecsv
