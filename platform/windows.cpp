// Windows: the system's own wildcard search, file handles, and the C runtime's local time.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace filecsv {

struct SearchState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found{};
  std::wstring open_prefix;  // the pattern's directory part, which every entry is opened through
  std::string prefix;        // the same as the user named it, in the ANSI code page, for messages
  bool taken = false;        // `found` went out: the next call moves on; until then it is retried
};

void SearchStateDeleter::operator()(SearchState* state) const {
  if (state->handle != INVALID_HANDLE_VALUE) FindClose(state->handle);
  delete state;
}

namespace {

bool is_dot_or_dot_dot(std::wstring_view name) { return name == L"." || name == L".."; }

// Where PATTERN's directory part ends: just after its last '/', '\\' or drive ':', or 0 when it has
// none.
std::size_t directory_end(std::wstring_view pattern) {
  const std::size_t separator = pattern.find_last_of(L"/\\:");
  return separator == std::wstring_view::npos ? 0 : separator + 1;
}

std::wstring widen(std::string_view utf8) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view wide, UINT code_page, DWORD flags) {
  const int size = WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), text.data(),
                      size, nullptr, nullptr);
  return text;
}

// WIDE in the ANSI code page, as the listing writes names: a character that code page cannot hold
// becomes '?', never a look-alike ("best fit"), which could be the name of another file.
std::string ansi(std::wstring_view wide) {
  const UINT code_page = GetACP();
  return narrow(wide, code_page, code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS);
}

// PATH as the system takes it past MAX_PATH characters: absolute, in the \\?\ form.
std::wstring long_form(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
  if (full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// PATH as it can be opened: as it is while it is short enough, otherwise in its long form.
std::wstring openable(const std::wstring& path) {
  return path.size() < MAX_PATH ? path : long_form(path);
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
    if (!FindNextFileW(state.handle, &state.found)) return false;
  const std::wstring_view name(state.found.cFileName);
  found.name = ansi(name);
  found.kind = kind_of(state.found.dwFileAttributes);
  found.native.assign(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(wchar_t));
  return true;
}

std::wstring native_name(const Found& found) {
  std::wstring name(found.native.size() / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), found.native.data(), name.size() * sizeof(wchar_t));
  return name;
}

// A FILETIME counts 100-nanosecond steps.
constexpr std::int64_t TICKS_PER_SECOND = 10000000;
std::uint64_t ticks_of(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Seconds since 1970 of a FILETIME (steps since 1601), rounded down.
std::int64_t unix_seconds(const FILETIME& time) {
  const std::int64_t since_1970 = static_cast<std::int64_t>(ticks_of(time)) - 116444736000000000LL;
  const std::int64_t per_second = TICKS_PER_SECOND;
  return since_1970 / per_second - (since_1970 % per_second < 0 ? 1 : 0);
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Opened open_regular_wide(const std::wstring& path, File& file, FileInfo& info,
                         std::uint32_t& error) {
  const HANDLE handle = CreateFileW(openable(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Directories and a file gone meanwhile are no files to speak of.
    const DWORD why = GetLastError();
    if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return Opened::not_file;
    error = why;
    return Opened::error;
  }
  // Names such as con, nul or com1 open devices: checked before anything is read from them.
  BY_HANDLE_FILE_INFORMATION status;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &status) ||
      (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return Opened::not_file;
  }
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  info.size = (static_cast<std::uint64_t>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
  info.last_write_time = unix_seconds(status.ftLastWriteTime);
  return Opened::file;
}

}  // namespace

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

Search find_first(const char* pattern, Found& found, std::string& error) {
  error.clear();
  if (pattern == nullptr || *pattern == '\0') return nullptr;
  const std::wstring whole = widen(pattern);
  const std::size_t end = directory_end(whole);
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
      const std::string reason = error_text(why);
      // The directory as the user named it, without the separator after it unless that is all.
      std::string dir = end == 0 ? std::string(".") : search->prefix;
      if (dir.size() > 1 && dir.back() != ':' && dir[dir.size() - 2] != ':') dir.pop_back();
      error = "cannot open directory '" + dir + "': " + reason;
    }
    return nullptr;
  }
  if (!take_entry(*search, found)) return nullptr;
  search->taken = true;
  return search;
}

bool find_next(SearchState& search, Found& found) {
  if (search.taken) {
    if (!FindNextFileW(search.handle, &search.found)) return false;
    search.taken = false;
  }
  search.taken = take_entry(search, found);
  return search.taken;
}

File::~File() {
  if (handle != -1) CloseHandle(as_handle(handle));
}

std::string entry_path(const SearchState& search, const Found& found) {
  return search.prefix + found.name;
}

Opened open_entry(const SearchState& search, const Found& found, File& file, FileInfo& info,
                  std::uint32_t& error) {
  if (found.kind == EntryKind::other) return Opened::not_file;
  return open_regular_wide(search.open_prefix + native_name(found), file, info, error);
}

// No requests together here: every entry is opened and read on its own.
struct Together {};
void TogetherDeleter::operator()(Together* together) const { delete together; }
TogetherHandle start_together(std::size_t) { return nullptr; }
bool opens_plainly(const SearchState&, const Found&) { return false; }
bool regular_files_open_plainly(const SearchState&) { return false; }
Opened finish_open(const SearchState&, const Found&, std::intptr_t, File&, FileInfo&,
                   std::uint32_t&) {
  return Opened::not_file;
}
void open_together(Together&, const SearchState&, const Found* const*, std::size_t,
                   std::intptr_t*) {}
void read_together(Together&, const File* const*, unsigned char* const*, const std::size_t*,
                   std::ptrdiff_t*, std::uint32_t*, std::size_t) {}
void close_together(Together&, File* const*, std::size_t) {}

std::uint32_t last_error() { return GetLastError(); }

std::string error_text(std::uint32_t code) {
  char text[512];
  DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text, nullptr);
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == ' ' ||
                      text[size - 1] == '.'))
    --size;
  if (size == 0) return std::string("error ").append(std::to_string(code));
  return std::string(text, size);
}

bool out_of_descriptors(std::uint32_t code) { return code == ERROR_TOO_MANY_OPEN_FILES; }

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

void prepare_local_time() { _tzset(); }

bool local_time(std::int64_t seconds, std::tm& parts) {
  const __time64_t clock = seconds;
  return _localtime64_s(&parts, &clock) == 0;
}

namespace {

unsigned __stdcall run_thread(void* thread) {
  const Thread& started = *static_cast<const Thread*>(thread);
  started.run(started.argument);
  return 0;
}

}  // namespace

// STACK_SIZE is reserved, not committed: the system commits pages as the stack grows.
bool start_thread(Thread& thread, void (*run)(void*), void* argument, std::size_t stack_size) {
  thread.run = run;
  thread.argument = argument;
  const std::uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_thread, &thread,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return false;
  thread.id = handle;
  thread.stack_size = stack_size;
  return true;
}

void join_thread(Thread& thread) {
  if (thread.id == 0) return;
  WaitForSingleObject(reinterpret_cast<HANDLE>(thread.id), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(thread.id));
  thread.id = 0;
}

void prepare_memory() {}

int available_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<int>(std::popcount(static_cast<std::uint64_t>(process)));
  return std::max<int>(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

double process_processor_seconds() {
  FILETIME created, ended, system, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &system, &user)) return 0;
  return static_cast<double>(ticks_of(user) + ticks_of(system)) / TICKS_PER_SECOND;
}

double processor_clock_step() {
  // Processor times advance with the clock's interrupt, 15.6 ms by default.
  DWORD adjustment = 0;
  DWORD increment = 0;
  BOOL disabled = FALSE;
  if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0)
    return 0.015625;
  return static_cast<double>(increment) / TICKS_PER_SECOND;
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

bool entry_exists(const std::string& path) {
  return GetFileAttributesW(openable(widen(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool single_quotes_reach_the_program() { return true; }

bool standard_error_is_terminal() { return _isatty(2) != 0; }

void write_standard_error(std::string_view text) {
  if (!text.empty()) (void)_write(2, text.data(), static_cast<unsigned>(text.size()));
}

}  // namespace filecsv
