// Windows: the system's own wildcard search, file handles, and the C runtime's local time.
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace filecsv {

struct SearchState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA found{};
  std::string prefix;  // the pattern's directory part, which every entry is opened through
};

void SearchStateDeleter::operator()(SearchState* state) const {
  if (state->handle != INVALID_HANDLE_VALUE) FindClose(state->handle);
  delete state;
}

namespace {

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// Where PATTERN's directory part ends: just after its last '/', '\\' or drive ':', or 0 when it has
// none.
std::size_t directory_end(std::string_view pattern) {
  const std::size_t separator = pattern.find_last_of("/\\:");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

EntryKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::other;
  // A link says nothing of what it leads to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::unknown;
  return EntryKind::regular;
}

// Takes the entry in the record, or the first one after it that is not "." or "..".
bool take_entry(SearchState& state, Found& found) {
  while (is_dot_or_dot_dot(state.found.cFileName))
    if (!FindNextFileA(state.handle, &state.found)) return false;
  found.name.assign(state.found.cFileName);
  found.kind = kind_of(state.found.dwFileAttributes);
  return true;
}

// Seconds since 1970 of a FILETIME (100-nanosecond steps since 1601), rounded down.
std::int64_t unix_seconds(const FILETIME& time) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const std::int64_t since_1970 = ticks - 116444736000000000LL;
  const std::int64_t per_second = 10000000;
  return since_1970 / per_second - (since_1970 % per_second < 0 ? 1 : 0);
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Search find_first(const char* pattern, Found& found, std::string& error) {
  error.clear();
  if (pattern == nullptr || *pattern == '\0') return nullptr;
  // The system resolves a last component of "." or ".." to the directory itself; they are never listed.
  const std::string_view whole(pattern);
  const std::size_t end = directory_end(whole);
  if (is_dot_or_dot_dot(whole.substr(end))) return nullptr;
  Search search(new SearchState);
  search->prefix.assign(whole.substr(0, end));
  search->handle = FindFirstFileA(pattern, &search->found);
  if (search->handle == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why != ERROR_FILE_NOT_FOUND && why != ERROR_NO_MORE_FILES) {
      const std::string reason = last_error_text();
      // The directory as the user named it, without the separator after it unless that is all.
      std::string dir = end == 0 ? std::string(".") : std::string(whole.substr(0, end));
      if (dir.size() > 1 && dir.back() != ':' && dir[dir.size() - 2] != ':') dir.pop_back();
      error = "cannot open directory '" + dir + "': " + reason;
    }
    return nullptr;
  }
  if (!take_entry(*search, found)) return nullptr;
  return search;
}

bool find_next(SearchState& search, Found& found) {
  return FindNextFileA(search.handle, &search.found) && take_entry(search, found);
}

File::~File() {
  if (handle != -1) CloseHandle(as_handle(handle));
}

bool open_regular_file(const char* path, File& file, FileInfo& info) {
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Names such as con, nul or com1 open devices: checked before anything is read from them.
  BY_HANDLE_FILE_INFORMATION status;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &status) ||
      (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    SetLastError(ERROR_SUCCESS);  // not a file: nothing failed
    return false;
  }
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  info.size = (static_cast<std::uint64_t>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
  info.last_write_time = unix_seconds(status.ftLastWriteTime);
  return true;
}

std::string entry_path(const SearchState& search, const Found& found) {
  return search.prefix + found.name;
}

bool open_entry(const SearchState& search, const Found& found, File& file, FileInfo& info,
                std::string& error) {
  if (found.kind == EntryKind::other) return false;
  if (open_regular_file(entry_path(search, found).c_str(), file, info)) return true;
  // Devices and directories are not files to speak of; a file gone meanwhile is no entry either.
  const DWORD why = GetLastError();
  if (why != ERROR_SUCCESS && why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND)
    error = last_error_text();
  return false;
}

std::string last_error_text() {
  const DWORD code = GetLastError();
  char text[512];
  DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text, nullptr);
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == ' ' ||
                      text[size - 1] == '.'))
    --size;
  if (size == 0) return std::string("error ").append(std::to_string(code));
  return std::string(text, size);
}

std::ptrdiff_t read_file_at(const File& file, void* buffer, std::size_t size,
                            std::uint64_t offset) {
  DWORD got = 0;
  const DWORD asked = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!ReadFile(as_handle(file.handle), buffer, asked, &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<std::ptrdiff_t>(got);
}

bool local_time(std::int64_t seconds, std::tm& parts) {
  static const bool zone_read = (_tzset(), true);
  (void)zone_read;
  const __time64_t clock = seconds;
  return _localtime64_s(&parts, &clock) == 0;
}

void prepare_standard_output() { _setmode(1, _O_BINARY); }

std::string write_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned step = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int put = _write(1, data, step);
    if (put < 0) return std::strerror(errno);
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

std::string close_standard_output() {
  if (_close(1) != 0) return std::strerror(errno);
  return {};
}

bool standard_error_is_terminal() { return _isatty(2) != 0; }

void write_standard_error(std::string_view text) {
  if (!text.empty()) (void)_write(2, text.data(), static_cast<unsigned>(text.size()));
}

}  // namespace filecsv
